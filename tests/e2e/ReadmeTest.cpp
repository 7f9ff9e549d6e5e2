// The README as a newcomer follows it: every command of its shell blocks,
// taken from the README itself, run in order in one shell, in a copy of the
// repository whose build-run/bin holds this build's programs. Only what
// builds, runs the tests or times (cmake, ctest, the benchmarks) is a
// stand-in; the rest runs as written, on private ports and state folders.
// The demo of `scripts/dev.sh run` shows exactly the commands of "A first
// session".
#include <gtest/gtest.h>
#include <sys/stat.h>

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

std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteScript(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << text;
  chmod(path.c_str(), 0755);
}

// A shell block of the README, with the section it stands in.
struct Block {
  std::string section;
  std::vector<std::string> commands;  // continuation lines joined, comments and blank lines left out
};

std::vector<Block> ShellBlocks(const std::string& markdown) {
  std::vector<Block> blocks;
  std::istringstream in(markdown);
  std::string section;
  bool inBlock = false;
  std::string pending;
  for (std::string line; std::getline(in, line);) {
    if (!inBlock) {
      if (line.rfind("## ", 0) == 0) section = line.substr(3);
      if (line == "```sh") {
        inBlock = true;
        blocks.push_back({section, {}});
      }
      continue;
    }
    if (line == "```") {
      inBlock = false;
      continue;
    }
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos || line[first] == '#') continue;
    if (!pending.empty()) line = line.substr(first);
    if (!line.empty() && line.back() == '\\') {
      line.pop_back();
      pending += line;
      continue;
    }
    blocks.back().commands.push_back(pending + line);
    pending.clear();
  }
  return blocks;
}

// What one command printed (both streams) and how it ended.
struct Ran {
  std::string command;
  std::string output;
  int status = -1;
};

class ReadmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qtest::MakeScratchDir("readme");
    repo_ = dir_ + "/repo";
    fs::create_directories(repo_ + "/scripts");
    fs::copy_file(std::string(QUELT_SOURCE_DIR) + "/README.md", repo_ + "/README.md");
    for (const char* script : {"dev.sh", "setup.sh"})
      fs::copy_file(std::string(QUELT_SOURCE_DIR) + "/scripts/" + script, repo_ + "/scripts/" + script);
    // build-run/bin as `scripts/dev.sh run` leaves it: this build's programs.
    const std::string bin = repo_ + "/build-run/bin";
    fs::create_directories(bin);
    for (const auto& entry : fs::directory_iterator(QUELT_BIN_DIR)) {
      const std::string name = entry.path().filename().string();
      if (name != "quelt_benchmarks") fs::create_symlink(entry.path(), bin + "/" + name);
    }
    calls_ = dir_ + "/calls.log";
    WriteScript(bin + "/quelt_benchmarks", "echo \"quelt_benchmarks $*\" >> '" + calls_ + "'\n");
    tools_ = dir_ + "/tools";
    WriteScript(tools_ + "/dpkg-query", "echo 'install ok installed'\n");
    WriteScript(tools_ + "/cmake", "echo \"cmake $*\" >> '" + calls_ +
                                       "'\nwhile [ $# -gt 0 ]; do [ \"$1\" = -B ] && mkdir -p \"$2\"; shift; done\n");
    WriteScript(tools_ + "/ctest", "echo \"ctest in $(pwd)\" >> '" + calls_ + "'\n");
    // Fuzzing runs for minutes; the stand-in only says it was asked.
    WriteScript(repo_ + "/scripts/fuzz.sh", "echo \"fuzz.sh $*\" >> '" + calls_ + "'\n");
    fs::create_directories(dir_ + "/home");
  }

  // Runs the commands in order in one bash, from the repository's folder, as
  // a newcomer with a fresh home and none of the programs' settings.
  std::vector<Ran> RunInOneShell(const std::vector<std::string>& commands, std::string* jobsLeft) {
    std::string script =
        "for name in $(env | sed -n 's/^\\(QUELT_[A-Z_]*\\)=.*/\\1/p'); do unset \"$name\"; done\n"
        "export HOME=" + Quote(dir_ + "/home") + " PATH=" + Quote(tools_) + ":\"$PATH\"\n"
        "cd " + Quote(repo_) + "\n";
    for (size_t i = 0; i < commands.size(); ++i) {
      script += "printf '\\n@@@ command " + std::to_string(i) + "\\n'\n" + commands[i] + "\nprintf '\\n@@@ status " +
                std::to_string(i) + " %d\\n' \"$?\"\n";
    }
    // What the README left running (given a moment to end after its stop)
    // is named, and stopped here.
    script +=
        "for i in $(seq 50); do\n"
        "  alive=; for pid in $(jobs -p); do kill -0 \"$pid\" 2>/dev/null && alive=\"$alive$pid \"; done\n"
        "  [ -z \"$alive\" ] && break; sleep 0.1\n"
        "done\n"
        "printf '\\n@@@ jobs %s\\n' \"$alive\"\nkill $(jobs -p) 2>/dev/null\nwait\n";
    std::ofstream(dir_ + "/readme.sh") << script;
    const CommandResult run = RunShell("bash " + Quote(dir_ + "/readme.sh") + " 2>&1");
    std::vector<Ran> ran;
    const std::string& out = run.out;
    for (size_t i = 0; i < commands.size(); ++i) {
      const std::string begin = "@@@ command " + std::to_string(i) + "\n";
      const std::string end = "\n@@@ status " + std::to_string(i) + " ";
      const size_t from = out.find(begin);
      const size_t to = from == std::string::npos ? from : out.find(end, from);
      Ran one{commands[i], "", -1};
      if (to != std::string::npos) {
        one.output = out.substr(from + begin.size(), to - from - begin.size());
        one.status = std::atoi(out.c_str() + to + end.size());
      }
      ran.push_back(one);
    }
    const size_t jobs = out.find("@@@ jobs ");
    *jobsLeft = jobs == std::string::npos ? "(the run did not end)" : out.substr(jobs + 9, out.find('\n', jobs) - jobs - 9);
    return ran;
  }

  std::string dir_;
  std::string repo_;
  std::string tools_;
  std::string calls_;
};

// A command the README shows failing, or whose output says what the README
// says it does: each applies to the next command, after the one before it,
// that contains `command`. Every other command exits 0.
struct Expected {
  std::string command;
  int status;
  std::vector<std::string> says;
};

TEST_F(ReadmeTest, EveryCommandRunsAsWrittenInOrder) {
  const std::vector<Block> blocks = ShellBlocks(ReadText(repo_ + "/README.md"));
  std::vector<std::string> commands;
  std::vector<std::string> session;  // "A first session" after the block that sets up its folder
  bool sessionSetUp = false;
  for (const Block& block : blocks) {
    commands.insert(commands.end(), block.commands.begin(), block.commands.end());
    if (block.section != "A first session") continue;
    if (sessionSetUp) session.insert(session.end(), block.commands.begin(), block.commands.end());
    sessionSetUp = true;
  }
  ASSERT_FALSE(session.empty()) << "no section \"A first session\" with its commands";
  for (const auto& command : commands) {
    EXPECT_EQ(command.find("8080"), std::string::npos) << "a fixed port: " << command;
  }

  std::string jobsLeft;
  const std::vector<Ran> ran = RunInOneShell(commands, &jobsLeft);
  EXPECT_EQ(jobsLeft, "") << "the README stops what it starts";

  const std::string plugin = "protected by the plug-in QueltInnerPluginQueltRMS_V2 (its security handler of the "
                             "filter QueltRMS";
  const std::vector<Expected> expected = {
      {"scripts/dev.sh run", 0, {"$ msipcadmin register", "Opened report-protected.pdf as bob@example.com: 1 page, "}},
      {"scripts/dev.sh run open build-run/bin/sample-report.pdf", 0,
       {"Opened build-run/bin/sample-report.pdf: 1 page, not protected"}},
      {"msipcadmin register", 0, {"registered the RMS client in "}},
      {"quelt_extservice address", 0, {"http://127.0.0.1:"}},
      {"quelt_extservice public-key", 0, {"\nqhost settings add TrustedServiceKeys MII"}},
      {"qhost settings add TrustedServiceKeys", 0, {"TrustedServiceKeys: 1 value"}},
      {"qhost", 0, {"Plug-in ", "QueltInnerPluginRIVEzeru.qpi", "callback tables", "left to the host"}},
      {"qhost templates", 0, {"Example Local\n  Example Local - Reviewers"}},
      {"qhost protect", 1,
       {"qhost: report.pdf: refused: This file will be saved with a dynamic security watermark or extended access "
        "rights"}},
      {"qhost protect", 0, {"Protected report.pdf with \"Example Local - Reviewers\": report-protected.pdf"}},
      {"--as bob@example.com", 0,
       {"Opened report-protected.pdf as bob@example.com: 1 page, " + plugin, "may              view, annotate",
        "message bar      AD RMS Protection: Example Local - Reviewers - Alice and Bob may view and comment."}},
      {"--as carol@example.com", 1, {"qhost: report-protected.pdf: You need permission to open this document."}},
      {"quelt_extservice show", 0, {"template = Example Local - Reviewers\ncreator = alice@example.com\nfile = "
                                    "report-protected.pdf\n"}},
      {"--as bob@example.com", 1, {"qhost: report-protected.pdf: Your certificate has been revoked."}},
      {"qhost unprotect", 0, {"Unprotected report-protected.pdf: report-unprotected.pdf"}},
      {"qhost render partners.pdf", 0, {"Rendered page 1 of partners.pdf, "}},
  };
  size_t next = 0;
  for (const Ran& one : ran) {
    const bool planned = next < expected.size() && one.command.find(expected[next].command) != std::string::npos &&
                         (expected[next].command != "qhost" || one.command == "qhost");
    const int status = planned ? expected[next].status : 0;
    EXPECT_EQ(one.status, status) << "$ " << one.command << "\n" << one.output;
    EXPECT_EQ(one.output.find("quelt_win32:"), std::string::npos) << "the stand-in's own complaints: $ " << one.command
                                                                  << "\n" << one.output;
    if (planned) {
      for (const auto& text : expected[next].says)
        EXPECT_NE(one.output.find(text), std::string::npos) << "$ " << one.command << "\n" << one.output;
      ++next;
    }
  }
  EXPECT_EQ(next, expected.size()) << "not run: " << (next < expected.size() ? expected[next].command : "");

  // The demo shows, one by one, the session's own commands.
  std::vector<std::string> shown;
  {
    std::istringstream demo(ran.front().output);
    for (std::string line; std::getline(demo, line);)
      if (line.rfind("$ ", 0) == 0) shown.push_back(line.substr(2));
  }
  EXPECT_EQ(shown, session);

  // What the session left: the protected file, not readable as it stands,
  // and the owner's plain copy.
  const std::string folder = repo_ + "/first-session";
  const std::string protectedFile = ReadText(folder + "/report-protected.pdf");
  EXPECT_NE(protectedFile.find("/QueltRMS"), std::string::npos);
  EXPECT_EQ(protectedFile.find("Revenue grew"), std::string::npos);
  EXPECT_NE(RunShell("pdftotext " + Quote(folder + "/report-unprotected.pdf") + " -").out.find("Revenue grew"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(folder + "/ext/address")) << "the stopped service took its address back";
  const std::string calls = ReadText(calls_);
  EXPECT_NE(calls.find("quelt_benchmarks --benchmark_filter=BM_Protect|BM_Open"), std::string::npos) << calls;
  EXPECT_NE(calls.find("-B " + repo_ + "/build-run "), std::string::npos) << calls;
  EXPECT_NE(calls.find("fuzz.sh --check"), std::string::npos) << calls;
  EXPECT_NE(calls.find("fuzz.sh 300"), std::string::npos) << calls;
}

}  // namespace
}  // namespace e2etest
