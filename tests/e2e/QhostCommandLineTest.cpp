// The command-line host as a user runs it: the one convention of every
// program (usage, version, exit statuses, errors naming their word) and the
// reason of every file that does not open, said by the host itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "HandWrittenPdf.h"
#include "OutsideTools.h"
#include "StateDir.h"
#include "win32/registry.h"

namespace e2etest {
namespace {

std::string Qhost(const std::string& args) { return std::string(QUELT_QHOST) + " " + args; }

TEST(QhostCommandLineTest, HelpVersionAndUsageErrors) {
  for (const char* args : {"--help", "-h", "help"}) {
    SCOPED_TRACE(args);
    const CommandResult run = RunShell(Qhost(args));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("usage: qhost", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("Exit status: 0 done, 1 failed, 2 bad arguments."), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
  const CommandResult version = RunShell(Qhost("--version"));
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("qhost " QUELT_VERSION " (host ", 0), 0u) << version.out;

  const CommandResult unknown = RunShell(Qhost("help frobnicate"));
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "qhost: frobnicate: unknown subcommand (see `qhost --help`)\n");
}

// Each file that does not open gets its own reason, on standard error after
// the file's name, and the exit status 1; the rest of the run goes on.
TEST(QhostCommandLineTest, EachFileThatDoesNotOpenSaysWhy) {
  const std::string dir = qtest::MakeScratchDir("qhost-reasons");
  const std::string plain = dir + "/plain.pdf";
  ASSERT_EQ(qtest::RunTool("qpdf --empty --pages " + Quote(QUELT_COVER_1045) + " -- " + Quote(plain)), 0);
  ASSERT_EQ(RunShell("gzip -c " + Quote(plain) + " > " + Quote(dir + "/plain.pdf.gz")).status, 0);
  ASSERT_EQ(RunShell("head -c 900 " + Quote(plain) + " > " + Quote(dir + "/truncated.pdf")).status, 0);
  ASSERT_EQ(qtest::RunTool("qpdf --encrypt user owner 256 -- " + Quote(plain) + " " + Quote(dir + "/password.pdf")), 0);
  ASSERT_EQ(
      qtest::RunTool("qpdf --encrypt '' owner 256 --print=none -- " + Quote(plain) + " " + Quote(dir + "/owner.pdf")),
      0);
  std::ofstream(dir + "/notes.txt") << "Meeting notes, not a PDF\n";
  std::filesystem::create_directory(dir + "/folder");

  const struct {
    std::string file;
    std::string reason;
  } cases[] = {
      {dir + "/missing.pdf", "no such file"},
      {dir + "/folder", "a folder, not a file"},
      {dir + "/notes.txt", "a text file, not a PDF"},
      {dir + "/plain.pdf.gz", "a gzip-compressed file, not a PDF (decompress it first)"},
      {dir + "/truncated.pdf", "a truncated PDF file: it ends after 900 bytes without its end-of-file marker"},
      {dir + "/password.pdf",
       "protected with a password by the standard security handler: it opens only with its password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const CommandResult run = RunShell(Qhost("--open " + Quote(c.file) + " --open " + Quote(plain)));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("qhost: " + c.file + ": " + c.reason + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Could not open"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("Opened " + plain + ": 1 page, not protected\n"), std::string::npos) << run.out;
  }

  // Which kind of protection an opened file has.
  const CommandResult owner = RunShell(Qhost("--open " + Quote(dir + "/owner.pdf")));
  EXPECT_EQ(owner.status, 0) << owner.err;
  EXPECT_NE(owner.out.find("Opened " + dir +
                           "/owner.pdf: 1 page, protected by a standard password security handler (revision 6): it "
                           "opens without a password, and an owner password limits it to permissions 0x"),
            std::string::npos)
      << owner.out;
}

// A one-page PDF written by hand, with an encryption dictionary (object 4)
// that its trailer may name.
std::string HandWrittenPdf(const std::string& trailerExtra) {
  return qtest::PdfFromObjects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
                                "<< /Filter /QueltRMS /V 4 >>"},
                               trailerExtra);
}

// A file of the plug-in's own filter that its security handler cannot open
// says that it is the plug-in's protection.
TEST(QhostCommandLineTest, AFileUnderThePluginsProtectionSaysWhoseItIs) {
  const std::string dir = qtest::MakeScratchDir("qhost-plugin-filter");
  std::ofstream(dir + "/plain.pdf", std::ios::binary) << HandWrittenPdf("");
  std::ofstream(dir + "/foreign.pdf", std::ios::binary) << HandWrittenPdf("/Encrypt 4 0 R /ID [<00> <00>]");
  CommandResult run = RunShell(Qhost("--open " + Quote(dir + "/plain.pdf")));
  ASSERT_EQ(run.status, 0) << run.err;
  run = RunShell(Qhost("--open " + Quote(dir + "/foreign.pdf")));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("qhost: " + dir +
                         "/foreign.pdf: protected by the plug-in QueltInnerPluginQueltRMS_V2, whose security handler "
                         "of the filter QueltRMS refused to open it\n"),
            std::string::npos)
      << run.err << run.out;
}

// Relative names are the caller's: taken from the folder qhost runs in.
TEST(QhostCommandLineTest, RelativePathsAreTakenFromTheCallersFolder) {
  const std::string dir = qtest::MakeScratchDir("qhost-relative");
  std::filesystem::create_directory(dir + "/files");
  ASSERT_EQ(qtest::RunTool("qpdf --empty --pages " + Quote(QUELT_COVER_1045) + " -- " + Quote(dir + "/files/x.pdf")),
            0);
  const CommandResult run = RunShell("cd " + Quote(dir) + " && " + Qhost("--open files/x.pdf"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Opened files/x.pdf: 1 page, not protected"), std::string::npos) << run.out;
}

// The plug-in's registry settings set without writing the registry by hand;
// secrets go in only through standard input and never come out.
TEST(QhostCommandLineTest, SettingsAreSetGotAndListedByName) {
  CommandResult run = RunShell(Qhost("settings add TrustedServiceKeys QUJD"));
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(RunShell(Qhost("settings add trustedservicekeys REVG")).status, 0);
  ASSERT_EQ(RunShell(Qhost("settings add TrustedServiceKeys QUJD")).status, 0) << "a key already there stays once";
  run = RunShell(Qhost("settings get TrustedServiceKeys"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "QUJD\nREVG\n");

  // Where the plug-in reads it: one REG_MULTI_SZ value.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Policies\\Quelt\\Vavuzo\\RMS", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  char16_t data[64] = {};
  DWORD size = sizeof data;
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"TrustedServiceKeys", nullptr, &type, reinterpret_cast<BYTE*>(data), &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
  EXPECT_EQ(std::u16string(data, size / 2), std::u16string(u"QUJD\0REVG\0\0", 11));

  const std::string secret = "abcdefghijklmnopqrstuvwx";
  run = RunShell(Qhost("settings set ServiceRequestKey " + secret));
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("qhost: ServiceRequestKey: a secret is read from standard input"), std::string::npos)
      << run.err;
  run = RunShell(Qhost("settings set ServiceRequestKey --stdin"), "too short\n");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err.find("too short"), std::string::npos) << "a secret is not repeated: " << run.err;
  ASSERT_EQ(RunShell(Qhost("settings set ServiceRequestKey --stdin"), secret + "\n").status, 0);
  for (const char* args : {"settings get ServiceRequestKey", "settings list"}) {
    run = RunShell(Qhost(args));
    EXPECT_EQ(run.status, 0) << args;
    EXPECT_EQ(run.out.find(secret), std::string::npos) << args << "\n" << run.out;
    EXPECT_NE(run.out.find("(set: 24 characters, not shown)"), std::string::npos) << args << "\n" << run.out;
  }

  struct Case {
    std::string args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"settings set Frobnicate 1", 2, "qhost: Frobnicate: no such setting"},
      {"settings set TrustedServiceKeys 'not base64!'", 2, "qhost: not base64!: not Base64"},
      {"settings set ClientId one two", 2, "qhost: ClientId: takes one value"},
      {"settings set InstallLocation /tmp", 1, "qhost: InstallLocation: set by `msipcadmin register`"},
      {"settings get RedirectUri", 1, "qhost: RedirectUri: not set"},
      {"settings rename ClientId", 2, "qhost: rename: unknown settings command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    run = RunShell(Qhost(c.args));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
  }
  ASSERT_EQ(RunShell(Qhost("settings unset TrustedServiceKeys")).status, 0);
  EXPECT_EQ(RunShell(Qhost("settings get TrustedServiceKeys")).status, 1);
  EXPECT_EQ(RunShell(Qhost("help settings")).out.rfind("usage: qhost settings list", 0), 0u);
}


// The subcommands `qhost --help` lists, in its order.
std::vector<std::string> ListedSubcommands() {
  const CommandResult help = RunShell(Qhost("--help"));
  std::vector<std::string> names;
  std::istringstream in(help.out);
  bool listing = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "subcommands:") {
      listing = true;
    } else if (listing && line.rfind("  ", 0) == 0) {
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
    } else if (listing) {
      break;
    }
  }
  return names;
}

// Every subcommand qhost lists keeps the one convention: each way of asking
// prints its usage on standard output; an option it does not know is a
// usage error on standard error alone that names the option and where the
// usage is; a FILE that is not there fails and makes nothing.
TEST(QhostCommandLineTest, EverySubcommandKeepsTheConvention) {
  const std::vector<std::string> subcommands = ListedSubcommands();
  for (const char* known : {"open", "print", "protect", "render", "settings", "templates", "unprotect"}) {
    EXPECT_NE(std::find(subcommands.begin(), subcommands.end(), known), subcommands.end()) << known;
  }
  const std::string dir = qtest::MakeScratchDir("qhost-convention");
  const std::string here = "cd " + Quote(dir) + " && ";
  // How each subcommand that takes a FILE is given one, with what else it needs.
  const std::map<std::string, std::string> withMissingFile = {
      {"open", "open missing.pdf"},
      {"print", "print missing.pdf -o out.pdf"},
      {"protect", "protect missing.pdf --template 'Example Partners - Project Team' -o out.pdf"},
      {"render", "render missing.pdf -o page.png"},
      {"request-permission", "request-permission missing.pdf --as carol@example.com"},
      {"restrict", "restrict missing.pdf --read bob@example.com -o out.pdf"},
      {"unprotect", "unprotect missing.pdf -o out.pdf"},
  };
  for (const std::string& sub : subcommands) {
    SCOPED_TRACE(sub);
    for (const std::string& args : {sub + " --help", sub + " -h", sub + " help", "help " + sub}) {
      const CommandResult run = RunShell(here + Qhost(args));
      EXPECT_EQ(run.status, 0) << args;
      EXPECT_EQ(run.out.rfind("usage: qhost " + sub + " ", 0), 0u) << args << "\n" << run.out;
      EXPECT_EQ(run.err, "") << args;
    }
    const std::string usage = RunShell(Qhost(sub + " --help")).out;

    const CommandResult unknown = RunShell(here + Qhost(sub + " --no-such-option"));
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err.rfind("qhost: --no-such-option: ", 0), 0u) << unknown.err;
    const std::string see = " (see `qhost " + sub + " --help`)\n";
    EXPECT_TRUE(unknown.err.size() > see.size() && unknown.err.ends_with(see)) << unknown.err;
    EXPECT_EQ(std::count(unknown.err.begin(), unknown.err.end(), '\n'), 1) << unknown.err;

    const auto file = withMissingFile.find(sub);
    EXPECT_EQ(file != withMissingFile.end(), usage.rfind("usage: qhost " + sub + " FILE", 0) == 0)
        << "a subcommand on a FILE, with no case here, or the reverse:\n" << usage;
    if (file == withMissingFile.end()) continue;
    const CommandResult missing = RunShell(here + Qhost(file->second));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "qhost: missing.pdf: no such file\n");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "a refused command made something";
}

}  // namespace
}  // namespace e2etest
