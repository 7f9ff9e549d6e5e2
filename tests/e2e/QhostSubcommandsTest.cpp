// The main job as a user does it from the command line, with the built
// programs only: a sample licensing service, the client installed, a report
// protected through the ribbon, opened by a reader and refused for a user
// without rights, its protection removed by its owner; and the reasons the
// subcommands give for what they refuse, leaving every file as it was.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "OutsideTools.h"
#include "StateDir.h"

namespace {

namespace fs = std::filesystem;

// Result of one program run. The status stays -1 unless the shell was started and exited normally,
// so a test that expects 0, 1 or 2 also fails when nothing ran at all. The tests use 0 for
// success, 1 for a request that was refused and 2 for a command line that could not be used.
struct Outcome {
  int status = -1;
  std::string out;  // standard output and error together
};

// Runs the text through the shell, so leading NAME='value' words become the environment of that
// one program, and paths need quotes from the caller.
Outcome Command(const std::string& command) {
  Outcome run;
  // Standard error is folded into the one pipe, since the tests look for refusals and results in
  // the same text. Input from /dev/null gives a program that asks a question an immediate end of
  // file instead of letting the test hang.
  FILE* pipe = popen((command + " 2>&1 < /dev/null").c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, got);
  // The pipe has been read to its end before this wait. Closing it earlier could kill a program
  // still writing, and waiting without reading could block both sides once the pipe is full.
  const int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

// Binary mode keeps every byte, which the before-and-after comparisons rest on. A file that cannot
// be opened reads as an empty string rather than as an error, so existence needs a check of its
// own.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Two lifetimes meet here: the licensing service and its users are set up once and shared by the
// suite, while each test works in a folder of its own. A test that changed the users or templates
// would therefore change them for the tests after it.
class QhostSubcommandsTest : public ::testing::Test {
 protected:
  // Carol and Dave are added as known users, so when they are refused later it is for want of
  // rights and not because the service has never heard of them. Each ASSERT ends the setup at the
  // first step that fails.
  static void SetUpTestSuite() {
    state_ = new std::string(qtest::MakeScratchDir("qhost-state"));
    ASSERT_EQ(Admin("init --sample").status, 0);
    ASSERT_EQ(Admin("add-user carol@example.com").status, 0);
    ASSERT_EQ(Admin("add-user dave@example.com").status, 0);
    ASSERT_EQ(Admin("register").status, 0);
  }
  // Frees only the string; the directory it names is not removed here.
  static void TearDownTestSuite() { delete state_; }
  // The folder takes its name from the running test, which keeps the outputs of the tests apart.
  // Each test gets a fresh copy of the sample, because some commands are pointed at the report
  // itself. copy_file throws if report.pdf is already there, so the folder has to start without
  // one.
  void SetUp() override {
    folder_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    report_ = folder_ + "/report.pdf";
    fs::copy_file(QUELT_SAMPLE_PDF, report_);
  }
  // Puts the service's state and the machine's own state under the suite's directory. The trailing
  // blank lets a program path, or a further NAME='value' word, be appended directly.
  static std::string Env() { return "QUELT_STATE_DIR='" + *state_ + "' QUELT_MACHINE_DIR='" + *state_ + "/machine' "; }
  static Outcome Admin(const std::string& args) { return Command(Env() + QUELT_MSIPCADMIN + " " + args); }
  // The arguments reach the shell as they are: a path or template name with blanks must come
  // already in single quotes, and must not contain one.
  static Outcome Qhost(const std::string& args) { return Command(Env() + QUELT_QHOST + " " + args); }
  // Nothing half-written is left in the folder.
  void ExpectNoLeftovers() const {
    // Looks at the folder's direct entries only, not into subfolders. rfind with position 0
    // matches only at the start of the name, so ".report.pdf" fails while "report.pdf" passes.
    for (const auto& entry : fs::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.rfind(".", 0), std::string::npos) << name;
    }
  }

  // Set by SetUpTestSuite before the first test. Env() dereferences it, so no command may be built
  // before then.
  static std::string* state_;
  std::string folder_;
  std::string report_;
};
std::string* QhostSubcommandsTest::state_ = nullptr;

// One protected file carries the whole test: Alice makes it, Bob opens it, Carol is refused, Bob
// fails to unprotect it and Alice succeeds. The ASSERTs stand where later steps need the file or
// output just made.
TEST_F(QhostSubcommandsTest, TheMainJobThroughTheRibbon) {
  Outcome run = Qhost("templates");
  ASSERT_EQ(run.status, 0) << run.out;
  // The newline right after the name pins the heading line. Without it the indented template line
  // "  Example Corporation - Confidential View Only" would satisfy the search as well.
  EXPECT_NE(run.out.find("Example Corporation\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Example Partners\n"), std::string::npos);
  EXPECT_NE(run.out.find("  Example Partners - Project Team"), std::string::npos);
  EXPECT_NE(run.out.find("  Example Corporation - Confidential View Only"), std::string::npos);

  // Taken before the protect run, to be compared with the report afterwards.
  const std::string original = ReadFile(report_);
  const std::string out = folder_ + "/protected.pdf";
  run = Qhost("protect '" + report_ + "' --template 'Example Partners - Project Team' --as alice@example.com -o '" +
              out + "'");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Protected " + report_ + " with \"Example Partners - Project Team\": " + out),
            std::string::npos)
      << run.out;
  EXPECT_EQ(ReadFile(report_), original) << "-o leaves the document itself alone";
  EXPECT_EQ(qtest::QpdfCheck(out), 0);
  // The same phrase is looked for again in the text of the unprotected copy at the end, which
  // shows that the content came back.
  EXPECT_EQ(ReadFile(out).find("Revenue grew"), std::string::npos) << "the content is not in the clear";

  // Who protects the file, as the host found it, in both ways of opening it
  // (without extended rights the plug-in writes the interoperable filter).
  const std::string protectedBy =
      ": 1 page, protected by the plug-in QueltInnerPluginQueltRMS_V2 (its security handler of the filter "
      "MicrosoftIRMServices; "
      "permissions 0xFFFFF1E0), read through the file handler of the plug-in QueltInnerPluginQueltRMS_V2\n";
  run = Qhost("open '" + out + "' --as bob@example.com");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Opened " + out + " as bob@example.com" + protectedBy), std::string::npos) << run.out;
  const Outcome listed = Command("QUELT_USER_PRINCIPAL=bob@example.com " + Env() + QUELT_QHOST + " --open '" + out + "'");
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("Opened " + out + protectedBy), std::string::npos) << listed.out;
  // The newline closes the list, so any further right after fill-forms, such as print, would fail
  // the test.
  EXPECT_NE(run.out.find("may              view, annotate, fill-forms\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("permission bits  0xFFFFF1E0"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("message bar      AD RMS Protection: Example Partners - Project Team - Alice and Bob may "
                         "view and comment."),
            std::string::npos)
      << run.out;
  // The security page's pane, as Bob sees it.
  auto paneRow = [](const std::string& name, const std::string& value) {
    return "    " + name + std::string(name.size() < 34 ? 34 - name.size() : 0, ' ') + " " + value + "\n";
  };
  EXPECT_NE(run.out.find("  permission pane  Example Partners - Project Team - Alice and Bob may view and comment.\n"), std::string::npos)
      << run.out;
  // The rows must agree with the rights listed above: viewing, commenting and form filling are
  // allowed, printing is not. The row that was looked for is put into the failure message, since
  // the loop's line number would not tell which one is missing.
  for (const std::string& row : {paneRow("viewed as", "bob@example.com"), paneRow("Full Control", "Not Allowed"),
                                 paneRow("View Document", "Allowed"), paneRow("Printing", "Not Allowed"),
                                 paneRow("Commenting", "Allowed"), paneRow("Filling of Form Fields", "Allowed"),
                                 std::string("    Request additional permissions...\n")})
    EXPECT_NE(run.out.find(row), std::string::npos) << row << run.out;

  run = Qhost("open '" + out + "' --as carol@example.com");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("qhost: " + out + ": You need permission to open this document."), std::string::npos)
      << run.out;

  // Being able to open the file is not enough to unprotect it. Bob's refused run must leave no
  // output, also because Alice's run next uses the same path and gives no --yes to replace a file.
  const std::string plain = folder_ + "/plain.pdf";
  run = Qhost("unprotect '" + out + "' --as bob@example.com -o '" + plain + "'");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("only the document's owner may remove its protection"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(plain));
  run = Qhost("unprotect '" + out + "' --as alice@example.com -o '" + plain + "'");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(qtest::ToolOutput("qpdf --show-encryption '" + plain + "'").find("File is not encrypted"),
            std::string::npos);
  EXPECT_NE(qtest::ToolOutput("pdftotext '" + plain + "' -").find("Revenue grew"), std::string::npos);
  ExpectNoLeftovers();
}

// Builds one file for each kind of unusable input, then asks both protect and open about it. Every
// refusal must name the path and the reason, exit with 1 and leave the bytes alone.
TEST_F(QhostSubcommandsTest, RefusalsSayWhyAndChangeNothing) {
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before any program reads it. The other files written this way rely on the same thing.
  std::ofstream(folder_ + "/text.pdf") << "not a PDF at all";
  {
    const std::string whole = ReadFile(report_);
    // Keeps the first third of the bytes: of 3000, bytes 0 to 999. The header survives, but the
    // end of the file, where a PDF reader looks for the cross-reference and trailer, is gone.
    std::ofstream(folder_ + "/truncated.pdf", std::ios::binary) << whole.substr(0, whole.size() / 3);
  }
  // Object 2 is a page tree node that lists itself as its only child. A reader that followed the
  // children without keeping track would never finish, so the run must end with a refusal.
  std::ofstream(folder_ + "/loop.pdf") << "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                                          "2 0 obj << /Type /Pages /Kids [2 0 R] /Count 1 >> endobj\n"
                                          "trailer << /Root 1 0 R /Size 3 >>\n%%EOF\n";
  // The trailer has no /Root entry, so nothing leads to a catalog although the objects are
  // readable.
  std::ofstream(folder_ + "/nocatalog.pdf") << "%PDF-1.4\n1 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n"
                                               "trailer << /Size 2 >>\n%%EOF\n";
  // The same word serves as user and owner password, so the file cannot be opened without it.
  ASSERT_EQ(qtest::RunTool("qpdf --encrypt secret secret 256 -- '" + report_ + "' '" + folder_ + "/password.pdf'"), 0);
  fs::create_directory(folder_ + "/folder.pdf");
  struct Case {
    std::string file;
    std::string reason;
  };
  // missing.pdf is the one name that is never created. The reasons are matched directly after
  // "qhost: PATH: ", so a reason printed for another file does not count.
  const Case cases[] = {
      {"missing.pdf", "no such file"},
      {"folder.pdf", "a folder, not a file"},
      {"text.pdf", "a text file, not a PDF"},
      {"truncated.pdf", "a truncated PDF file"},
      {"loop.pdf", "a damaged PDF file"},
      {"nocatalog.pdf", "a damaged PDF file"},
      {"password.pdf", "protected with a password"},
  };
  for (const Case& c : cases) {
    const std::string path = folder_ + "/" + c.file;
    // A folder or a missing file has no bytes to compare and gets the empty string.
    const std::string before = fs::is_regular_file(path) ? ReadFile(path) : "";
    // The template name is a valid one, so the refusal has to come from the file and not from the
    // other argument.
    for (const std::string& command : {"protect '" + path + "' --template 'Example Partners - Project Team'",
                                       "open '" + path + "'"}) {
      const Outcome run = Qhost(command);
      EXPECT_EQ(run.status, 1) << command << "\n" << run.out;
      EXPECT_NE(run.out.find("qhost: " + path + ": " + c.reason), std::string::npos) << command << "\n" << run.out;
    }
    // Asked again after the runs: had one of them created missing.pdf with some content, it would
    // now be compared with the empty string and fail.
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(ReadFile(path), before) << c.file;
    }
  }
  // A template that does not exist, and an output that does.
  Outcome run = Qhost("protect '" + report_ + "' --template 'No such template'");
  // The status is 1 and not 2: the command line is well formed, and only the lookup of the
  // template fails.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("no template \"No such template\""), std::string::npos) << run.out;
  std::ofstream(folder_ + "/taken.pdf") << "mine";
  // No --yes is given, so the existing file must win, and its four bytes are checked below.
  run = Qhost("protect '" + report_ + "' --template 'Example Partners - Project Team' -o '" + folder_ + "/taken.pdf'");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("exists (give --yes to replace it)"), std::string::npos) << run.out;
  EXPECT_EQ(ReadFile(folder_ + "/taken.pdf"), "mine");
  // Not protected: nothing to remove.
  run = Qhost("unprotect '" + report_ + "'");
  // This also shows that the two refused protect runs on the same report did not protect it after
  // all.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("qhost: " + report_ + ": not protected"), std::string::npos) << run.out;
  ExpectNoLeftovers();
}

TEST_F(QhostSubcommandsTest, UsageAndHelp) {
  // Each subcommand must take all three spellings of help, exit with 0 and show its own usage, not
  // the general one.
  for (const char* sub : {"templates", "protect", "open", "unprotect", "print"}) {
    for (const char* help : {"--help", "-h", "help"}) {
      const Outcome run = Qhost(std::string(sub) + " " + help);
      EXPECT_EQ(run.status, 0) << sub << " " << help;
      EXPECT_NE(run.out.find(std::string("usage: qhost ") + sub), std::string::npos) << run.out;
    }
  }
  // With no subcommand before it, the same three words give the general help with the list of
  // subcommands.
  for (const char* help : {"--help", "-h", "help"}) {
    const Outcome run = Qhost(help);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("subcommands:"), std::string::npos) << run.out;
  }
  // A command line and the text its output must contain. Some messages are only the beginning of
  // what is printed.
  struct Case {
    const char* args;
    const char* message;
  };
  // Each error names the word it is about, and where the usage is.
  for (const Case& c : {Case{"protect", "qhost: protect: FILE is missing (see `qhost protect --help`)"},
                        Case{"protect a.pdf", "qhost: protect: --template is missing"},
                        Case{"protect a.pdf --template", "qhost: --template: needs a name or identifier"},
                        Case{"protect a.pdf -o", "qhost: -o: needs a file"},
                        Case{"open", "qhost: open: FILE is missing"},
                        Case{"open a.pdf --as", "qhost: --as: needs a user (see `qhost open --help`)"},
                        Case{"open a.pdf --frobnicate", "qhost: --frobnicate: unknown option (see `qhost open --help`)"},
                        Case{"templates extra", "qhost: extra: unexpected argument (see `qhost templates --help`)"},
                        Case{"templates --all", "qhost: --all: unknown option"},
                        Case{"unprotect a.pdf b.pdf", "qhost: b.pdf: one FILE only (a.pdf is the FILE)"}}) {
    const Outcome run = Qhost(c.args);
    // The test never creates a.pdf or b.pdf, yet the status is 2 and not the 1 given for a missing
    // file: the words are judged before the file is looked for.
    EXPECT_EQ(run.status, 2) << c.args << "\n" << run.out;
    EXPECT_NE(run.out.find(c.message), std::string::npos) << c.args << "\n" << run.out;
  }
}

// Goes from an unprotected report to a protected one that only its owner may print, and ends with
// page choices the document cannot meet and arguments that cannot be read.
TEST_F(QhostSubcommandsTest, PrintWritesTheSheetsAUserMayPrint) {
  // Not protected: every page, once per copy.
  const std::string sheets = folder_ + "/sheets.pdf";
  // The report has one page, so two copies make two sheets. The progress line "printing page 2 of
  // 2" counts these sheets, not the pages of the document.
  Outcome run = Qhost("print '" + report_ + "' --copies 2 -o '" + sheets + "'");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Printed " + report_ + " on Quelt PDF Printer to " + sheets), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("printing page 2 of 2"), std::string::npos) << run.out;
  EXPECT_EQ(Command("qpdf --check '" + sheets + "'").status, 0);
  EXPECT_NE(Command("qpdf --show-npages '" + sheets + "'").out.find("2"), std::string::npos);

  // Bob may read Alice's protected report, not print it; Alice prints it.
  const std::string out = folder_ + "/protected.pdf";
  run = Qhost("protect '" + report_ + "' --template 'Example Partners - Project Team' --as alice@example.com -o '" +
              out + "'");
  ASSERT_EQ(run.status, 0) << run.out;
  // A separate output name for each user, so that the check for Bob's missing file cannot be
  // confused by what Alice prints.
  const std::string bobs = folder_ + "/bobs.pdf";
  run = Qhost("print '" + out + "' --as bob@example.com -o '" + bobs + "'");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("qhost: " + out + ": the document's permissions do not allow printing"), std::string::npos)
      << run.out;
  EXPECT_FALSE(fs::exists(bobs));
  const std::string alices = folder_ + "/alices.pdf";
  // The owner prints under the same template that refused Bob. Naming a printer changes the one
  // reported, which was "Quelt PDF Printer" when none was given.
  run = Qhost("print '" + out + "' --as alice@example.com --pages 1 --printer 'Office Printer' -o '" + alices + "'");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("on Office Printer"), std::string::npos) << run.out;
  EXPECT_EQ(Command("qpdf --check '" + alices + "'").status, 0);

  // Choices the document cannot meet, and command lines that say nothing.
  run = Qhost("print '" + report_ + "' --pages 2-3 -o '" + folder_ + "/none.pdf'");
  // The range 2-3 is well formed, so this is a refusal with status 1 once the document is known.
  // The message names page 2, the first one asked for that the one-page report lacks.
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("the document has no page 2 (it has 1)"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(folder_ + "/none.pdf"));
  struct Case {
    const char* args;
    const char* message;
  };
  // These are refused with status 2, without regard to a document: pages start at 1, a range may
  // not run backwards, and copies start at 1.
  for (const Case& c : {Case{"print", "FILE is missing"}, Case{"print a.pdf", "no output given"},
                        Case{"print a.pdf -o x.pdf --pages 0", "not a page range: 0"},
                        Case{"print a.pdf -o x.pdf --pages 3-1", "not a page range: 3-1"},
                        Case{"print a.pdf -o x.pdf --copies 0", "copies must be 1 to 999"},
                        Case{"print a.pdf -o", "needs a value"}}) {
    run = Qhost(c.args);
    EXPECT_EQ(run.status, 2) << c.args << "\n" << run.out;
    EXPECT_NE(run.out.find(c.message), std::string::npos) << c.args << "\n" << run.out;
  }
  // The shared check looks only for names that begin with a dot; this one catches ".part" anywhere
  // in a name.
  for (const auto& entry : fs::directory_iterator(folder_))
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
  ExpectNoLeftovers();
}

// The tree holds five files of which three can be protected. One is turned away when the batch is
// put together and one fails while it runs, and neither may stop the others.
TEST_F(QhostSubcommandsTest, BatchProtectsAFolderTreeAndReportsTheFilesItCannot) {
  fs::create_directories(folder_ + "/tree/sub");
  fs::copy_file(report_, folder_ + "/tree/a.pdf");
  fs::copy_file(report_, folder_ + "/tree/sub/b.pdf");
  std::ofstream(folder_ + "/tree/notes.txt") << "Notes of the day\n";
  // Has the first line of a PDF and nothing usable after it, so a look at the header alone would
  // take it for a good file.
  std::ofstream(folder_ + "/tree/sub/broken.pdf") << "%PDF-1.7\nnot a body\n";
  std::ofstream(folder_ + "/tree/sub/plan.docx") << "PK";
  fs::create_directories(folder_ + "/out");
  // Every source's bytes by path, taken before the first run. Outputs made later are not in the
  // map, so both comparison loops below look at the sources only.
  std::map<std::string, std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(folder_ + "/tree"))
    if (e.is_regular_file()) before[e.path().string()] = ReadFile(e.path().string());

  // A folder needs --recurse; the usage is checked before anything runs.
  Outcome run = Qhost("batch '" + folder_ + "/tree' --template 'Example Partners - Project Team'");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("give --recurse"), std::string::npos) << run.out;
  // With neither a file nor a template this is a usage error, status 2, unlike the folder without
  // --recurse just above, which gives 1.
  EXPECT_EQ(Qhost("batch --recurse").status, 2);

  run = Qhost("batch '" + folder_ + "/tree' --recurse --out '" + folder_ +
              "/out' --template 'Example Partners - Project Team' --as alice@example.com");
  // One failure is enough for status 1, even though three files are protected. The total is 4 and
  // not 5 because broken.pdf was never added; plan.docx was added and is counted, then fails.
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("Total 4 File(s)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("qhost: " + folder_ + "/tree/sub/broken.pdf: not added to the batch"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("protecting file 1 of 4"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("these files were not protected:\n  Document RMS encryption failed.\n    Document:"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("plan.docx\n    Command:Conversation in progress\n    Output:"), std::string::npos) << run.out;
  // The outputs lie directly in the out folder: sub/b.pdf becomes out/b.pdf, and notes.txt becomes
  // notes.pdf. Opening each as Bob shows that the template was really applied and not just
  // reported.
  for (const char* name : {"a.pdf", "b.pdf", "notes.pdf"}) {
    const std::string out = folder_ + "/out/" + name;
    EXPECT_NE(run.out.find("protected: " + out), std::string::npos) << run.out;
    const Outcome opened = Qhost("open '" + out + "' --as bob@example.com");
    EXPECT_EQ(opened.status, 0) << name << ": " << opened.out;
  }
  EXPECT_FALSE(fs::exists(folder_ + "/out/plan.pdf"));
  for (const auto& [path, bytes] : before) EXPECT_EQ(ReadFile(path), bytes) << path;

  // Files named one by one go beside their sources as protected copies;
  // the template by its identifier, as qhost templates lists it.
  const Outcome templates = Qhost("templates");
  // The two leading blanks and the full name find the template's own line, not the heading of its
  // server.
  const size_t line = templates.out.find("  Example Partners - Project Team");
  ASSERT_NE(line, std::string::npos) << templates.out;
  // Both searches start at the template's line, so they skip the identifiers of templates listed
  // earlier.
  const size_t open = templates.out.find('{', line), close = templates.out.find('}', line);
  // A missing '{' gives npos, the largest size_t, and fails here before substr could be called
  // with it.
  ASSERT_LT(open, close) << templates.out;
  // The + 1 keeps the closing brace: with '{' at 40 and '}' at 77 the identifier is 38 characters
  // long, both braces included.
  const std::string id = templates.out.substr(open, close - open + 1);
  run = Qhost("batch '" + folder_ + "/tree/a.pdf' '" + folder_ + "/tree/notes.txt' --template '" + id +
              "' --as alice@example.com");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("RMS encryption has been successfully applied to 2 PDF file(s)."), std::string::npos)
      << run.out;
  // Beside its source the copy of a.pdf needs another name, while notes.pdf does not clash with
  // notes.txt. With --out above, the same a.pdf kept its name.
  EXPECT_TRUE(fs::exists(folder_ + "/tree/a(protected).pdf"));
  EXPECT_TRUE(fs::exists(folder_ + "/tree/notes.pdf"));
  for (const auto& [path, bytes] : before) EXPECT_EQ(ReadFile(path), bytes) << path;
  ExpectNoLeftovers();
}

// A person without rights asks the owner by mail: the request leaves through
// the mail program into its outbox, addressed to the policy's contact.
TEST_F(QhostSubcommandsTest, AStrangerRequestsPermissionByMail) {
  const std::string out = folder_ + "/report-protected.pdf";
  Outcome run = Qhost("protect '" + report_ + "' --template 'Example Partners - Project Team' --as alice@example.com -o '" +
                      out + "' --yes");
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string outbox = folder_ + "/outbox";
  // Ends in a blank like Env(), so the two can be joined in front of the program.
  const std::string mail = "QUELT_MAIL_OUTBOX='" + outbox + "' ";
  run = Command(Env() + mail + QUELT_QHOST + " request-permission '" + out + "' --as carol@example.com");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("carol@example.com asked for permission"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  to: alice@example.com\n"), std::string::npos) << run.out;
  std::vector<std::string> messages;
  // The test does not create the outbox itself, and directory_iterator throws on a folder that is
  // not there. The ASSERT on the status above stops the test first if the request failed.
  for (const auto& entry : fs::directory_iterator(outbox)) messages.push_back(entry.path().string());
  // An ASSERT, since messages[0] is read next.
  ASSERT_EQ(messages.size(), 1u);
  const std::string text = ReadFile(messages[0]);
  EXPECT_NE(text.find("\r\nFrom: carol@example.com\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nTo: alice@example.com\r\n"), std::string::npos) << text;

  // Someone who may open it has nothing to ask for; nothing is sent.
  run = Command(Env() + mail + QUELT_QHOST + " request-permission '" + out + "' --as bob@example.com");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("may open it already"), std::string::npos) << run.out;
  // Without --as there is nobody to ask for, which is a usage error and not a refusal.
  run = Command(Env() + mail + QUELT_QHOST + " request-permission '" + out + "'");
  EXPECT_EQ(run.status, 2) << run.out;
  messages.clear();
  for (const auto& entry : fs::directory_iterator(outbox)) messages.push_back(entry.path().string());
  // Still the one message from Carol: neither of the two failed requests put anything into the
  // outbox.
  EXPECT_EQ(messages.size(), 1u);
}


// A document restricted to named people through the restrict-access dialog:
// the reader reads, the changer may change, anyone else is refused and asks
// the protecting user by mail.
TEST_F(QhostSubcommandsTest, RestrictToNamedPeople) {
  const std::string out = folder_ + "/restricted.pdf";
  // The common part of the three runs, ending in a blank so that each can add its people. It has
  // no --yes, so the last run also depends on the first two having written nothing.
  const std::string restrict = "restrict '" + report_ + "' --as alice@example.com -o '" + out + "' ";
  Outcome run = Qhost(restrict + "--read bob@example.com --change carol@example.com");
  // The sample service offers two licensing servers, and the program must not pick one by itself.
  // The message lists both names to choose from.
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("several licensing servers can restrict it: give --issuer (\"Example Corporation\", "
                         "\"Example Partners\")"),
            std::string::npos)
      << run.out;
  // An address the dialog does not take: nothing is protected.
  run = Qhost(restrict + "--issuer 'Example Partners' --read 'bob@example.com;not an address'");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("The email address you entered is invalid."), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(out));

  run = Qhost(restrict + "--issuer 'Example Partners' --read bob@example.com --change carol@example.com");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Restricted " + report_ + " to the people named: " + out), std::string::npos) << run.out;
  EXPECT_EQ(qtest::QpdfCheck(out), 0);

  run = Qhost("open '" + out + "' --as bob@example.com");
  ASSERT_EQ(run.status, 0) << run.out;
  // The newline makes this the complete list: a named reader may view and nothing else. Carol's
  // list below is matched without one, because a changer may have further rights after copy.
  EXPECT_NE(run.out.find("  may              view\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Restricted Access - Permission is currently restricted."), std::string::npos) << run.out;
  run = Qhost("open '" + out + "' --as carol@example.com");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("  may              view, modify, copy"), std::string::npos) << run.out;
  run = Qhost("open '" + out + "' --as dave@example.com");
  EXPECT_EQ(run.status, 1) << run.out;
  // Dave is known to the service but not named in the document. The contact offered is Alice, the
  // user who protected it, and the mail below must go to the same address.
  EXPECT_NE(run.out.find("request permission from alice@example.com?"), std::string::npos) << run.out;

  const std::string outbox = folder_ + "/outbox";
  run = Command(Env() + "QUELT_MAIL_OUTBOX='" + outbox + "' " + QUELT_QHOST + " request-permission '" + out +
                "' --as dave@example.com");
  ASSERT_EQ(run.status, 0) << run.out;
  std::vector<std::string> messages;
  for (const auto& entry : fs::directory_iterator(outbox)) messages.push_back(entry.path().string());
  ASSERT_EQ(messages.size(), 1u);
  const std::string mail = ReadFile(messages[0]);
  EXPECT_NE(mail.find("\r\nFrom: dave@example.com\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("\r\nTo: alice@example.com\r\n"), std::string::npos) << mail;
  ExpectNoLeftovers();
}


// The people's road in full: a reader with the print right and a changer,
// an expiry, a stranger who asks by mail, and the owner's change of the
// permission, which the next opening holds to.
TEST_F(QhostSubcommandsTest, RestrictChangeAndRequestPermission) {
  const std::string out = folder_ + "/restricted.pdf";
  const std::string restrict =
      "restrict '" + report_ + "' --issuer 'Example Partners' --as alice@example.com -o '" + out + "' ";
  // A date that has passed is not on offer in the dialog: nothing is written.
  Outcome run = Qhost(restrict + "--read bob@example.com --expires 2001-01-01");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("--expires: the dialog offers no such date"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(out));

  // The date has to lie ahead of the day of the run, or it would be turned down as 2001-01-01 was.
  // --print is given once and applies to readers and changers alike.
  run = Qhost(restrict + "--read bob@example.com --change carol@example.com --expires 2030-06-30 --print");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(qtest::QpdfCheck(out), 0);
  // Opens the file as the user and returns the text of the "may" line, or "refused" if the run
  // failed for whatever reason or printed no such line.
  auto may = [&](const std::string& user) {
    const Outcome opened = Qhost("open '" + out + "' --as " + user);
    const size_t at = opened.out.find("  may              ");
    // The label with its blanks is 19 characters long. With the label at 100 and the line's end at
    // 123, the text starts at 119 and is 123 - 100 - 19 = 4 characters long: "view".
    return opened.status != 0 || at == std::string::npos
               ? "refused"
               : opened.out.substr(at + 19, opened.out.find('\n', at) - at - 19);
  };
  EXPECT_EQ(may("bob@example.com"), "view, print, print-high") << "read-only, with the print right";
  // rfind at position 0 returning 0 means "begins with". Bob's list is compared whole, Carol's
  // only up to copy.
  EXPECT_EQ(may("carol@example.com").rfind("view, print, print-high, modify, copy", 0), 0u) << may("carol@example.com");
  EXPECT_EQ(may("dave@example.com"), "refused");

  const std::string outbox = folder_ + "/outbox";
  run = Command(Env() + "QUELT_MAIL_OUTBOX='" + outbox + "' " + QUELT_QHOST + " request-permission '" + out +
                "' --as dave@example.com");
  ASSERT_EQ(run.status, 0) << run.out;
  // A default-made directory_iterator is the end position, so the distance is the number of
  // entries. Exactly one is needed, because the next line reads the first entry.
  ASSERT_EQ(std::distance(fs::directory_iterator(outbox), fs::directory_iterator()), 1);
  const std::string mail = ReadFile(fs::directory_iterator(outbox)->path().string());
  EXPECT_NE(mail.find("\r\nTo: alice@example.com\r\n"), std::string::npos) << mail;

  // Only the owner may change it; she makes Dave the changer and Carol a reader.
  run = Qhost("restrict '" + out + "' --read carol@example.com --change dave@example.com --as bob@example.com");
  // Bob may still open the document at this point, so the refusal is about ownership and not about
  // access.
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("only its owner may change the permission"), std::string::npos) << run.out;
  // No -o is given: the document itself is changed, so may() keeps reading the same path.
  run = Qhost("restrict '" + out + "' --read carol@example.com --change dave@example.com --as alice@example.com");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Changed the permission of " + out), std::string::npos) << run.out;
  EXPECT_EQ(qtest::QpdfCheck(out), 0);
  // The new choice replaces the old one instead of adding to it. Without --print the print rights
  // are gone from Dave's and Carol's lists, Carol drops from changer to reader, and Bob, now named
  // in neither list, can no longer open the file.
  EXPECT_EQ(may("dave@example.com").rfind("view, modify, copy", 0), 0u) << may("dave@example.com");
  EXPECT_EQ(may("carol@example.com"), "view");
  EXPECT_EQ(may("bob@example.com"), "refused");
  ExpectNoLeftovers();
}

}  // namespace
