// qhost restrict with the extended options, as a user runs it against the
// real extended-policy service on loopback: the open and print limits, the
// pages and the address range go through the More Options and Extended
// Policy dialogs into the licence, the watermark through the watermark
// manager; the reader's opens then honour them, and values the dialogs do
// not take protect nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "OutsideTools.h"
#include "PngPixels.h"
#include "StateDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using e2etest::CommandResult;
using e2etest::Quote;

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A watermark profile file as the manager imports it (UTF-16 with its mark).
void WriteProfile(const std::string& path, const std::string& xml) {
  std::string bytes = "\xFF\xFE";
  for (char c : xml) bytes += std::string{c, '\0'};
  std::ofstream(path, std::ios::binary) << bytes;
}

// How many pixels of the picture have the colour.
enum class Hue { kRed, kGreen, kBlue };
int Pixels(const wmtest::Picture& picture, Hue hue) {
  int count = 0;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const uint8_t* p = picture.At(x, y);
      const bool red = p[0] > 200 && p[1] < 90 && p[2] < 90;
      const bool green = p[1] > 120 && p[0] < 80 && p[2] < 80;
      const bool blue = p[2] > 150 && p[0] < 80;  // the sample report's bars
      if ((hue == Hue::kRed && red) || (hue == Hue::kGreen && green) || (hue == Hue::kBlue && blue)) ++count;
    }
  }
  return count;
}

class QhostRestrictExtendedTest : public ::testing::Test {
 protected:
  // One licensing service and one extended-policy service for the suite:
  // the issuer "Example Local" sends its documents to the service, which
  // lets them carry extended rights; the plug-in trusts its configuration.
  static void SetUpTestSuite() {
    state_ = new std::string(qtest::MakeScratchDir("restrict-extended-state"));
    ext_ = new std::string(*state_ + "/ext");
    for (const char* args : {"init --sample", "add-user carol@example.com", "register"})
      ASSERT_EQ(Run(std::string(QUELT_MSIPCADMIN) + " " + args).status, 0) << args;
    const std::string log = *state_ + "/ext.log";
    const std::string program = QUELT_EXTSERVICE;
    std::vector<std::string> words = {program, "serve", "--state", *ext_};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    const int spawned = posix_spawn(&service_, program.c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    ASSERT_EQ(spawned, 0);
    // `address` waits for the service to listen.
    const CommandResult address = Run(program + " address --state " + Quote(*ext_));
    ASSERT_EQ(address.status, 0) << address.err << ReadFile(log);
    const std::string url = address.out.substr(0, address.out.find('\n'));
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    ASSERT_EQ(Run(program + " server --state " + Quote(*ext_) + " --extended-rights 1").status, 0);
    ASSERT_EQ(Run(std::string(QUELT_MSIPCADMIN) + " add-issuer 'Example Local' " + Quote(url + "/licensing")).status, 0);
    const CommandResult key = Run(program + " public-key --state " + Quote(*ext_));
    ASSERT_EQ(key.status, 0) << key.err;
    ASSERT_EQ(Qhost("settings add TrustedServiceKeys " + Quote(key.out.substr(0, key.out.find('\n')))).status, 0);
  }
  static void TearDownTestSuite() {
    if (service_ > 0) {
      kill(service_, SIGTERM);
      int status = 0;
      waitpid(service_, &status, 0);
      service_ = -1;
    }
    delete ext_;
    delete state_;
  }
  void SetUp() override {
    folder_ = qtest::MakeScratchDir(std::string("restrict-extended-") +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    report_ = folder_ + "/report.pdf";
    fs::copy_file(QUELT_SAMPLE_PDF, report_);
  }

  // The programs with the suite's state, on a machine whose address is 127.0.0.1.
  static CommandResult Run(const std::string& command) {
    return e2etest::RunShell("QUELT_STATE_DIR=" + Quote(*state_) + " QUELT_MACHINE_DIR=" + Quote(*state_ + "/machine") +
                             " QUELT_HOST_NAME=localhost " + command);
  }
  static CommandResult Qhost(const std::string& args) { return Run(std::string(QUELT_QHOST) + " " + args); }
  // Alice restricts `file` to reader Bob through the issuer of the service.
  CommandResult Restrict(const std::string& file, const std::string& out, const std::string& options) const {
    return Qhost("restrict " + Quote(file) + " --issuer 'Example Local' --as alice@example.com --read bob@example.com " +
                 options + " -o " + Quote(out) + " --yes");
  }
  // The page as `user` sees it, at 36 dots per inch.
  wmtest::Picture Render(const std::string& file, int page, const std::string& user) const {
    const std::string png = folder_ + "/page-" + std::to_string(page) + "-" + user + ".png";
    const CommandResult run =
        Qhost("render " + Quote(file) + " --page " + std::to_string(page) + " --as " + user + " --dpi 36 -o " + Quote(png));
    EXPECT_EQ(run.status, 0) << run.err;
    return wmtest::ReadPng(png);
  }

  static std::string* state_;
  static std::string* ext_;
  static pid_t service_;
  std::string folder_;
  std::string report_;
};
std::string* QhostRestrictExtendedTest::state_ = nullptr;
std::string* QhostRestrictExtendedTest::ext_ = nullptr;
pid_t QhostRestrictExtendedTest::service_ = -1;

// Three opens and one print for each reader, counted by the service: the
// second print and the fourth open are refused; the owner is held to nothing.
TEST_F(QhostRestrictExtendedTest, OpensAndPrintsAreCountedToTheirLimits) {
  const std::string out = folder_ + "/limited.pdf";
  CommandResult run = Restrict(report_, out, "--print --open-limit 3 --print-limit 1");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Restricted " + report_ + " to the people named: " + out), std::string::npos) << run.out;
  EXPECT_EQ(qtest::QpdfCheck(out), 0);

  run = Qhost("open " + Quote(out) + " --as bob@example.com");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("  may              view, print, print-high\n"), std::string::npos) << run.out;
  run = Qhost("print " + Quote(out) + " --as bob@example.com -o " + Quote(folder_ + "/first.pdf"));
  EXPECT_EQ(run.status, 0) << run.err;
  run = Qhost("print " + Quote(out) + " --as bob@example.com -o " + Quote(folder_ + "/second.pdf"));
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.err.find("the print was refused: You have exceeded the allowed number of prints for this document."),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(folder_ + "/second.pdf"));
  run = Qhost("open " + Quote(out) + " --as bob@example.com");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.err.find("You have exceeded the allowed number of accesses for this document."), std::string::npos)
      << run.err;
  for (int open = 0; open < 2; ++open) EXPECT_EQ(Qhost("open " + Quote(out) + " --as alice@example.com").status, 0);
}

// Only page 1 for the reader (page 2 is covered by the plug-in's notice, the
// owner sees it), and only from the addresses of the range.
TEST_F(QhostRestrictExtendedTest, PagesAndTheAddressRangeHoldAtOpen) {
  const std::string two = folder_ + "/two.pdf";
  ASSERT_EQ(qtest::RunTool("qpdf --empty --pages " + Quote(report_) + " " + Quote(report_) + " -- " + Quote(two)), 0);
  const std::string out = folder_ + "/pages.pdf";
  CommandResult run = Restrict(two, out, "--pages 1 --ip 127.0.0.1-127.0.0.9");
  ASSERT_EQ(run.status, 0) << run.err;
  run = Qhost("open " + Quote(out) + " --as bob@example.com");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(": 2 pages, protected"), std::string::npos) << run.out;

  const wmtest::Picture shown = Render(out, 1, "bob@example.com");
  const wmtest::Picture hidden = Render(out, 2, "bob@example.com");
  const wmtest::Picture owners = Render(out, 2, "alice@example.com");
  ASSERT_TRUE(shown.ok() && hidden.ok() && owners.ok());
  EXPECT_GT(Pixels(shown, Hue::kBlue), 1000) << "page 1 as it is";
  EXPECT_EQ(Pixels(shown, Hue::kRed), 0);
  EXPECT_EQ(Pixels(hidden, Hue::kBlue), 0) << "page 2's content is covered";
  EXPECT_GT(Pixels(hidden, Hue::kRed), 50) << "the notice that the page may not be viewed";
  EXPECT_GT(Pixels(owners, Hue::kBlue), 1000) << "the owner sees page 2";

  // The owner changes the permission with an open limit: the licence keeps
  // its pages and range and gains the limit.
  run = Qhost("restrict " + Quote(out) + " --read bob@example.com --open-limit 1 --as alice@example.com --yes");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Changed the permission of " + out), std::string::npos) << run.out;
  EXPECT_GT(Pixels(Render(out, 2, "bob@example.com"), Hue::kRed), 50);
  run = Qhost("open " + Quote(out) + " --as bob@example.com");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.err.find("You have exceeded the allowed number of accesses"), std::string::npos) << run.err;

  // From outside the range the reader is refused, with the address named.
  const std::string far = folder_ + "/far.pdf";
  ASSERT_EQ(Restrict(report_, far, "--ip 10.0.0.1-10.0.0.9").status, 0);
  run = Qhost("open " + Quote(far) + " --as bob@example.com");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.err.find("Your current IP address (127.0.0.1) has not been granted access to this file."),
            std::string::npos)
      << run.err;
  EXPECT_EQ(Qhost("open " + Quote(far) + " --as alice@example.com").status, 0);
}

// The profile chosen in the watermark manager is drawn on the reader's page;
// without --watermark the user's default profile is (grey, no green).
TEST_F(QhostRestrictExtendedTest, TheChosenWatermarkProfileIsDrawn) {
  const std::string profile = folder_ + "/Board.xml";
  WriteProfile(profile,
               "<?xml version=\"1.0\"?><WatermarkSettings version=\"1\"><TextMarkup name=\"Board\">BOARD ONLY"
               "<Font underline=\"0\" size=\"48\" name=\"System\"/><Color r=\"0\" g=\"160\" b=\"0\"/>"
               "<TextAlign value=\"0\"/><Rotation value=\"0\"/><Opacity value=\"100\"/><Scale value=\"50\"/>"
               "<PageRange type=\"0\" subtype=\"0\" from=\"1\" to=\"1\"/>"
               "<Location type=\"4\" unit=\"1\" horizvalue=\"0\" vertvalue=\"0\"/></TextMarkup></WatermarkSettings>");
  CommandResult run = Qhost("watermarks import " + Quote(profile));
  ASSERT_EQ(run.status, 0) << run.err;

  const std::string board = folder_ + "/board.pdf";
  run = Restrict(report_, board, "--watermark Board");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string plain = folder_ + "/default.pdf";
  ASSERT_EQ(Restrict(report_, plain, "").status, 0);
  EXPECT_GT(Pixels(Render(board, 1, "bob@example.com"), Hue::kGreen), 200) << "BOARD ONLY in green";
  EXPECT_EQ(Pixels(Render(plain, 1, "bob@example.com"), Hue::kGreen), 0);
}

// What the dialogs do not take says why and protects nothing; the file
// stays as it was.
TEST_F(QhostRestrictExtendedTest, ValuesTheDialogsRefuseProtectNothing) {
  const std::string before = ReadFile(report_);
  const std::string out = folder_ + "/refused.pdf";
  struct Case {
    const char* options;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"--watermark Nothing", 1, "--watermark: no watermark profile \"Nothing\" (there are \""},
      {"--open-limit 0", 1, "--open-limit: the dialog takes a number from 1 to 9999, not \"0\""},
      {"--open-limit 12345", 1, "--open-limit: the dialog takes a number from 1 to 9999, not \"12345\""},
      {"--print --print-limit 2x", 1, "--print-limit: the dialog takes a number from 1 to 9999, not \"2x\""},
      {"--pages 2", 1, "the Extended Policy dialog refused the values: Please specify a valid page range."},
      {"--pages 1-", 1, "the Extended Policy dialog refused the values: Please specify a valid page range."},
      {"--pages first", 1, "--pages: the dialog takes page ranges as in 1-3, 5, 9-*, not \"first\""},
      {"--ip 10.0.0.9-10.0.0.1", 1, "the Extended Policy dialog refused the values: Please specify a valid IP address."},
      {"--ip 10.0.0-10.0.0.9", 1, "--ip: the dialog takes two IPv4 addresses"},
      {"--ip 10.0.0.256-10.0.0.9", 1, "--ip: the dialog takes two IPv4 addresses"},
      {"--ip 10.0.0.1", 2, "--ip: needs an address range FROM-TO"},
      {"--issuer 'Example Partners' --open-limit 2", 1,
       "--open-limit: the licensing server keeps no counts (its extended-policy service does not allow them)"},
      {"--print-limit 1", 2, "--print-limit: give --print too"},
      {"--open-limit ''", 2, "--open-limit: needs the number of opens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const CommandResult run = Restrict(report_, out, c.options);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_EQ(ReadFile(report_), before);
  for (const auto& entry : fs::directory_iterator(folder_))
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

// The finished file is renamed over the output path: a pipe (or a device)
// there is refused, before the document opens, and stays as it was.
TEST_F(QhostRestrictExtendedTest, OutputsThatAreNoRegularFilesStayAsTheyAre) {
  const std::string pipe = folder_ + "/pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  for (const std::string& args :
       {"restrict " + Quote(report_) + " --read bob@example.com --as alice@example.com --yes -o " + Quote(pipe),
        "render " + Quote(report_) + " -o " + Quote(pipe), "print " + Quote(report_) + " -o " + Quote(pipe),
        "watermarks preview 'Watermark Template' -o " + Quote(pipe)}) {
    SCOPED_TRACE(args);
    const CommandResult run = Qhost(args);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.err.find("qhost: " + pipe + ": not a regular file"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::is_fifo(pipe));
  }
}

}  // namespace
