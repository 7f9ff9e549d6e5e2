// scripts/dev.sh as a user runs it, on a copy of the scripts with stand-ins
// for the build tools on the PATH that record how they were called: `run`
// and `test` keep their own build folders, and `run` hands qhost the
// caller's relative paths unchanged, from the caller's folder; `test` builds
// and runs the plain, sanitizer, ThreadSanitizer and fuzz builds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "StateDir.h"

namespace e2etest {
namespace {

namespace fs = std::filesystem;

void WriteScript(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << text;
  chmod(path.c_str(), 0755);
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

class DevScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qtest::MakeScratchDir("dev-script");
    repo_ = dir_ + "/repo";
    for (const char* script : {"dev.sh", "setup.sh", "fuzz.sh"}) {
      fs::create_directories(repo_ + "/scripts");
      fs::copy_file(std::string(QUELT_SOURCE_DIR) + "/scripts/" + script, repo_ + "/scripts/" + script);
    }
    const std::string tools = dir_ + "/tools";
    log_ = dir_ + "/calls.log";
    // Every package is there; the build tools only say how they were called.
    WriteScript(tools + "/dpkg-query", "echo 'install ok installed'\n");
    WriteScript(tools + "/cmake", "echo \"cmake $*\" >> '" + log_ +
                                      "'\nwhile [ $# -gt 0 ]; do [ \"$1\" = -B ] && mkdir -p \"$2\"; shift; done\n");
    WriteScript(tools + "/ctest", "echo \"ctest in $(pwd)\" >> '" + log_ + "'\n");
    // The program a build would have made, wherever the script looks for it.
    for (const char* folder : {"build", "build-run"}) {
      WriteScript(repo_ + "/" + folder + "/bin/qhost", "echo \"qhost of " + std::string(folder) +
                                                           " in $(pwd) with $*\"\n");
    }
    path_ = "PATH=" + Quote(tools) + ":\"$PATH\" ";
  }

  // The folders the calls configured (-B), each with its options.
  std::vector<std::string> Configured() const {
    std::vector<std::string> configured;
    for (const auto& line : Lines(log_)) {
      if (line.find(" -S ") != std::string::npos || line.find(" -B ") != std::string::npos) configured.push_back(line);
    }
    return configured;
  }

  std::string dir_;
  std::string repo_;
  std::string log_;
  std::string path_;
};

TEST_F(DevScriptTest, RunAndTestKeepTheirOwnBuildFolders) {
  // The demo (run without arguments) runs the built programs: the README's
  // test runs it. Here run hands its arguments to run's own qhost.
  CommandResult run = RunShell(path_ + Quote(repo_ + "/scripts/dev.sh") + " run templates");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto runs = Configured();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].find("-B " + repo_ + "/build-run "), std::string::npos) << runs[0];
  EXPECT_NE(runs[0].find("-DQUELT_WERROR=OFF"), std::string::npos) << runs[0];
  EXPECT_NE(run.out.find("qhost of build-run in "), std::string::npos) << run.out;

  fs::remove(log_);
  run = RunShell(path_ + Quote(repo_ + "/scripts/dev.sh") + " test");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto tests = Configured();
  ASSERT_EQ(tests.size(), 4u);
  EXPECT_NE(tests[0].find("-B " + repo_ + "/build "), std::string::npos) << tests[0];
  EXPECT_NE(tests[1].find("-B " + repo_ + "/build-sanitize "), std::string::npos) << tests[1];
  EXPECT_NE(tests[1].find("-DQUELT_SANITIZE=ON"), std::string::npos) << tests[1];
  EXPECT_NE(tests[2].find("-B " + repo_ + "/build-tsan "), std::string::npos) << tests[2];
  EXPECT_NE(tests[2].find("-DQUELT_TSAN=ON"), std::string::npos) << tests[2];
  EXPECT_NE(tests[3].find("-B " + repo_ + "/build-fuzz "), std::string::npos) << tests[3];
  EXPECT_NE(tests[3].find("-DQUELT_FUZZ=ON"), std::string::npos) << tests[3];
  // The fuzz build makes only the fuzz targets; each build's tests run in it.
  const std::vector<std::string> calls = Lines(log_);
  const auto called = [&](const std::string& start, const std::string& end) {
    return std::any_of(calls.begin(), calls.end(), [&](const std::string& line) {
      return line.rfind(start, 0) == 0 && line.size() >= end.size() &&
             line.compare(line.size() - end.size(), end.size(), end) == 0;
    });
  };
  EXPECT_TRUE(called("cmake --build " + repo_ + "/build-fuzz ", " --target quelt_fuzzers"));
  for (const char* folder : {"/build", "/build-sanitize", "/build-tsan", "/build-fuzz"})
    EXPECT_TRUE(called("ctest in " + repo_ + folder, repo_ + folder)) << folder;
  for (const auto& line : tests) {
    EXPECT_NE(line.find("-DQUELT_WERROR=ON"), std::string::npos) << line;
    EXPECT_EQ(line.find("build-run"), std::string::npos) << "test never touches run's folder: " << line;
  }
}

TEST_F(DevScriptTest, RunTakesRelativePathsFromTheCallersFolder) {
  fs::create_directories(dir_ + "/work/files");
  const CommandResult run =
      RunShell("cd " + Quote(dir_ + "/work") + " && " + path_ + Quote(repo_ + "/scripts/dev.sh") +
               " run --open files/x.pdf");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "qhost of build-run in " + dir_ + "/work with --open files/x.pdf\n");
}

}  // namespace
}  // namespace e2etest
