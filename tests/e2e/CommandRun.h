// Runs a program of the build as a user types it, with its two output
// streams kept apart.
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "StateDir.h"

namespace e2etest {

struct CommandResult {
  int status = -1;  // the exit status; -1 when it did not exit
  std::string out;
  std::string err;
};

// `command` is a shell command line; `input` is its standard input.
inline CommandResult RunShell(const std::string& command, const std::string& input = "") {
  static int count = 0;
  const std::string base = qtest::StateDir() + "/command-" + std::to_string(getpid()) + "-" + std::to_string(++count);
  std::ofstream(base + ".in", std::ios::binary) << input;
  CommandResult result;
  const int raw =
      std::system(("{ " + command + "\n} <'" + base + ".in' >'" + base + ".out' 2>'" + base + ".err'").c_str());
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  auto slurp = [](const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  };
  result.out = slurp(base + ".out");
  result.err = slurp(base + ".err");
  for (const char* suffix : {".in", ".out", ".err"}) std::remove((base + suffix).c_str());
  return result;
}

// A word for the shell, quoted.
inline std::string Quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace e2etest
