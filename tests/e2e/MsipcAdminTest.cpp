// The licensing service's administration command as a user runs it: its
// one command-line convention, a second init that would lose what was added,
// and the registration the plug-in finds the client by.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "CommandRun.h"
#include "StateDir.h"
#include "win32/registry.h"
#include "win32/text.h"

namespace e2etest {
namespace {

// Drives the administration command as a separate process for each step, so state passes between
// steps only through the service folder and the registry. Two tests name a scratch service with
// --dir; the registration test uses the machine's default one. Changes are then checked through a
// later `list` or `status`, or by reading the key file and the registry directly. Admin quotes the
// folder but hands `args` to the shell as it stands, so it can hold several words and quotes of
// its own.
std::string Admin(const std::string& dir, const std::string& args) {
  return std::string(QUELT_MSIPCADMIN) + " --dir " + Quote(dir) + " " + args;
}

// Binary mode and a plain byte copy keep zero bytes and line ends, so two reads of a key can be
// compared exactly. A file that cannot be opened gives an empty string.
std::string ReadBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(MsipcAdminTest, ASecondInitKeepsTheServiceUnlessToldToReplaceIt) {
  const std::string dir = qtest::MakeScratchDir("admin-init") + "/service";
  CommandResult run = RunShell(Admin(dir, "init --sample"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "created the service in " + dir + ": 2 issuers, 4 templates, 3 users\n");
  // One user and one issuer are added so that the service differs from the sample: 3 users become
  // 4 and 2 issuers become 3, the numbers the refusal below must report. Their names also show
  // later whether the replacement removed them.
  ASSERT_EQ(RunShell(Admin(dir, "add-user zed@example.com")).status, 0);
  ASSERT_EQ(RunShell(Admin(dir, "add-issuer Local http://127.0.0.1:1/_wmcs/licensing")).status, 0);
  const std::string before = RunShell(Admin(dir, "list")).out;
  const std::string key = ReadBytes(dir + "/service-key.bin");

  run = RunShell(Admin(dir, "init --sample"));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("msipcadmin: " + dir + ": a service exists already (3 issuers, 4 templates, 4 users)"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("--force"), std::string::npos) << run.err;
  EXPECT_EQ(RunShell(Admin(dir, "list")).out, before);
  // Without --sample the refusal must be the same: an existing service is protected from any init
  // that lacks --force.
  EXPECT_EQ(RunShell(Admin(dir, "init")).status, 1);
  EXPECT_EQ(RunShell(Admin(dir, "list")).out, before);

  run = RunShell(Admin(dir, "init --sample --force"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "replaced the service in " + dir + ": 2 issuers, 4 templates, 3 users (its key kept)\n");
  const std::string after = RunShell(Admin(dir, "list")).out;
  // Counts the listed lines that begin with two spaces and a brace; four matches the sample's four
  // templates, so the replacement neither doubled nor lost them.
  EXPECT_EQ(Count(after, "\n  {"), 4u) << after;
  EXPECT_EQ(after.find("zed@example.com"), std::string::npos) << after;
  EXPECT_EQ(after.find("Local"), std::string::npos) << after;
  // Files protected before the replacement still open with the same key.
  EXPECT_EQ(ReadBytes(dir + "/service-key.bin"), key);
}

TEST(MsipcAdminTest, FollowsTheCommandLineConvention) {
  const std::string dir = qtest::MakeScratchDir("admin-convention") + "/service";
  ASSERT_EQ(RunShell(Admin(dir, "init --sample")).status, 0);
  struct Case {
    std::string args;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // found in standard error
  };
  // Status 2 is for a command line that cannot be accepted, such as an unknown option, right or
  // grantee; 1 is for a well-formed request the service cannot meet, such as an issuer, user or
  // template it does not have. An empty `out` asks nothing of standard output, while an empty
  // `err` demands that standard error be empty.
  const Case cases[] = {
      {"", 0, "usage: msipcadmin", ""},
      {"help", 0, "usage: msipcadmin", ""},
      {"--help", 0, "usage: msipcadmin", ""},
      {"-h", 0, "usage: msipcadmin", ""},
      {"add-template --help", 0, "usage: msipcadmin", ""},
      {"--version", 0, "msipcadmin " QUELT_VERSION " (RMS client stand-in ", ""},
      {"frobnicate", 2, "", "msipcadmin: frobnicate: unknown command"},
      {"init --samples", 2, "", "msipcadmin: init: --samples: unknown option"},
      {"add-template 'Example Corporation' Flying --grant ANYONE=VIEW,FLY", 2, "", "msipcadmin: FLY: unknown right"},
      {"add-template 'Example Corporation' Flying --grant someone=VIEW", 2, "", "msipcadmin: someone: not a user"},
      {"add-template 'Example Corporation' Flying", 2, "", "needs at least one --grant"},
      {"add-template Nobody Flying --grant ANYONE=VIEW", 1, "", "msipcadmin: Nobody: no issuer of that name"},
      {"list extra", 2, "", "msipcadmin: list: wants no operands"},
      {"remove-user nobody@example.com", 1, "", "msipcadmin: nobody@example.com: not a user of the service"},
      {"remove-template {0}", 1, "", "msipcadmin: {0}: no template"},
  };
  // Taken once before the loop: the cases that succeed only print help or the version, so the
  // listing must be identical after all of them.
  const std::string listed = RunShell(Admin(dir, "list")).out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const CommandResult run = RunShell(Admin(dir, c.args));
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << run.out;
    // An empty string is found in every text, so a plain find could not tell that nothing was
    // written; this case needs its own comparison.
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
  }
  EXPECT_EQ(RunShell(Admin(dir, "list")).out, listed) << "a refused command changes nothing";

  const CommandResult missing = RunShell(Admin(dir + "-missing", "list"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find(dir + "-missing: no service here"), std::string::npos) << missing.err;
  // Asking about a folder that does not exist must not create it as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dir + "-missing"));
}

// The plug-in finds the client through the machine registry; registering it
// needs no hand-written hive, and status shows what the plug-in will find.
TEST(MsipcAdminTest, RegisterWritesWhereThePluginLooksAndStatusShowsIt) {
  // The service the client reads is the default one of this test's machine.
  const std::string dir = qtest::StateDir() + "/machine/msipc-service";
  const std::string admin = std::string(QUELT_MSIPCADMIN);
  // Has to run before anything is registered or created, as it expects status to report both as
  // absent and to exit with 1.
  CommandResult status = RunShell(admin + " status");
  EXPECT_EQ(status.status, 1);
  EXPECT_NE(status.out.find("  registered        no (run `msipcadmin register`)"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("  service           none (run `msipcadmin init --sample`)"), std::string::npos)
      << status.out;

  // An existing folder without the library and a folder that does not exist are refused with
  // different messages, so both are tried.
  const std::string empty = qtest::MakeScratchDir("no-client");
  CommandResult run = RunShell(admin + " register " + Quote(empty));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(empty + ": no RMS client library (MSIPC.dll) in this folder"), std::string::npos) << run.err;
  run = RunShell(admin + " register /nonexistent/client");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("/nonexistent/client: no such folder"), std::string::npos) << run.err;

  run = RunShell(admin + " register");
  ASSERT_EQ(run.status, 0) << run.err;
  // The command prints the resolved path, so symbolic links and dot segments in the configured one
  // are resolved before comparing.
  const std::string installed = std::filesystem::canonical(MSIPC_INSTALL_DIR).string();
  // Searching backwards from position 0 can only match at the start, so this checks how the output
  // begins.
  EXPECT_EQ(run.out.rfind("registered the RMS client in " + installed + "\n", 0), 0u) << run.out;
  ASSERT_EQ(RunShell(admin + " init --sample").status, 0);

  // The value the plug-in's loader reads: the folder in Windows form, with its separator.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\MSIPC\\CurrentVersion", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  WCHAR value[512] = {};
  // Leaves room for one 16-bit terminator, since registry data need not end in one. Of the 1024
  // bytes 1022 are offered, and the last element keeps the zero it was initialised with.
  DWORD size = sizeof value - 2;
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"InstallLocation", nullptr, &type, reinterpret_cast<BYTE*>(value), &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  std::string expected = "Z:" + installed + "/";
  for (char& c : expected) c = c == '/' ? '\\' : c;
  EXPECT_EQ(qw::WideToUtf8(value), expected);

  status = RunShell(admin + " status");
  EXPECT_EQ(status.status, 0) << status.out;
  // Each line is looked for with its line break, so extra text after the expected value fails. The
  // registered folder appears in Windows form, the library and the service folder in the system's
  // own form.
  for (const std::string& line :
       {"  registered        " + expected, "  library           " + installed + "/MSIPC.dll, file version " MSIPC_FILE_VERSION,
        "  folder            " + dir, std::string("  contents          2 issuers, 4 templates, 3 users")}) {
    EXPECT_NE(status.out.find(line + "\n"), std::string::npos) << line << "\n" << status.out;
  }
}

}  // namespace
}  // namespace e2etest
