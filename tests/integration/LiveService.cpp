#include "LiveService.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "win32/text.h"

extern char** environ;

namespace itest {
namespace {

// How long a stopping service may take to finish requests it is answering.
constexpr auto kStopGrace = std::chrono::seconds(10);

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

LiveService::LiveService(const std::string& stateDir, const std::string& bind) : bind_(bind) {
  logPath_ = stateDir + ".log";
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> args{QUELT_EXTSERVICE_BIN, "--state", stateDir, "--port", "0", "--bind", bind};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    pid_ = -1;
    return;
  }
  // The service writes nothing after this line; the pipe stays open so that
  // it never meets a closed standard output.
  outFd_ = out[0];
  char c = 0;
  while (read(outFd_, &c, 1) == 1 && c != '\n') readyLine_ += c;
  const std::string prefix = "listening on " + bind + ":";
  if (readyLine_.rfind(prefix, 0) == 0) port_ = std::stoi(readyLine_.substr(prefix.size()));
}

LiveService::~LiveService() { Stop(); }

std::u16string LiveService::Url() const {
  return qw::Utf8ToWide("http://" + bind_ + ":" + std::to_string(port_) + "/qxrmsext/qxrmsextservice.asmx");
}

int LiveService::Stop() {
  int result = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    } else if (done == pid_ && WIFEXITED(status)) {
      result = WEXITSTATUS(status);
    }
    pid_ = -1;
  }
  if (outFd_ >= 0) {
    close(outFd_);
    outFd_ = -1;
  }
  return result;
}

void LiveService::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (outFd_ >= 0) {
    close(outFd_);
    outFd_ = -1;
  }
}

std::string LiveService::Log() const { return ReadWhole(logPath_); }

bool LiveService::WaitForLog(const std::string& text, std::chrono::seconds patience, int times) const {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  const auto count = [&] {
    const std::string log = Log();
    int found = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++found;
    return found;
  };
  while (count() < times) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace itest
