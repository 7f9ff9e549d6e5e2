// qhost watermarks as an administrator uses it: the profiles listed from the
// manager, a picture of its preview, and import and export through its
// buttons, with the watermark folder checked after each; and the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "CommandRun.h"
#include "StateDir.h"

namespace {

namespace fs = std::filesystem;
using e2etest::Quote;

// Reads in binary so the bytes come back unchanged. A file that cannot be opened gives an empty
// string rather than an error, so callers check the command's status first.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}
// Gives the bytes of a UTF-16LE file: the mark FF FE, then each character followed by a zero byte,
// so "<" becomes 3C 00. This holds for ASCII input alone.
std::string Utf16File(const std::string& ascii) {
  std::string bytes = "\xFF\xFE";
  for (char c : ascii) bytes += std::string{c, '\0'};
  return bytes;
}

// Each test gets two scratch folders named after itself: state_ is what qhost works on, folder_
// holds the files passed in and out. Keeping them apart lets Profiles() search state_ without
// meeting exported or prepared files.
class QhostWatermarksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = qtest::MakeScratchDir(std::string("wm-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    folder_ = qtest::MakeScratchDir(std::string("wm-files-") +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // The two variables are set for this one command, so the test's own environment stays as it is.
  // args goes into the shell line unquoted: callers must quote profile names with spaces and paths
  // themselves.
  e2etest::CommandResult Qhost(const std::string& args) const {
    return e2etest::RunShell("QUELT_STATE_DIR=" + Quote(state_) + " QUELT_MACHINE_DIR=" + Quote(state_ + "/machine") +
                             " " + QUELT_QHOST + " watermarks " + args);
  }
  // The watermark folder's files (the plug-in writes the default profile at start-up).
  std::vector<std::string> Profiles() const {
    std::vector<std::string> names;
    // The search is recursive and filters on the parent folder's name, so the tests need not know
    // where below state_ the Watermark folder lies.
    for (const auto& entry : fs::recursive_directory_iterator(state_)) {
      if (entry.path().parent_path().filename() == "Watermark") names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order; sorting lets the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string state_;
  std::string folder_;
};

TEST_F(QhostWatermarksTest, ListShowAndPreviewTheProfiles) {
  const auto list = Qhost("list");
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "Watermark Template (3 markups)\n  Highly Confidential\n  Open time\n  Current User\n");
  const auto show = Qhost("show 'Watermark Template'");
  EXPECT_EQ(show.status, 0) << show.err;
  // Markups are numbered from 1 in the order that list prints them, so Open time, the second of
  // three, is shown as 2.
  EXPECT_NE(show.out.find("  2. Open time\n"), std::string::npos) << show.out;
  const std::string png = folder_ + "/preview.png";
  const auto preview = Qhost("preview 'Watermark Template' -o " + Quote(png));
  ASSERT_EQ(preview.status, 0) << preview.err;
  EXPECT_NE(preview.out.find("written to " + png), std::string::npos) << preview.out;
  const std::string all = ReadFile(png);
  // rfind with position 0 can match at the start alone, which makes it a "starts with" test; the
  // bytes are the beginning of the PNG signature.
  EXPECT_EQ(all.rfind("\x89PNG", 0), 0u);
  const auto one = Qhost("preview 'Watermark Template' --markup 'Open time' -o " + Quote(folder_ + "/one.png"));
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_LT(ReadFile(folder_ + "/one.png").size(), all.size()) << "one markup draws less than three";
  // Refusals that concern a missing profile or markup end with status 1 and name what was missing
  // on the error stream.
  for (const auto& [args, message] : std::vector<std::pair<std::string, std::string>>{
           {"preview Nothing -o " + Quote(folder_ + "/x.png"), "Nothing: no such watermark profile"},
           {"preview 'Watermark Template' --markup Nope -o " + Quote(folder_ + "/x.png"), "has no markup Nope"},
           {"show Nothing", "Nothing: no such watermark profile"}}) {
    const auto run = Qhost(args);
    EXPECT_EQ(run.status, 1) << args;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
  }
  // Both refused previews were aimed at x.png, so a refusal must come before the output file is
  // created.
  EXPECT_FALSE(fs::exists(folder_ + "/x.png"));
  EXPECT_EQ(Profiles(), std::vector<std::string>{"Watermark Template.xml"});
}

TEST_F(QhostWatermarksTest, ImportTakesProfilesOnlyAndNeverReplacesOne) {
  // Runs qhost once first, so that the default profile is already in the folder when the imports
  // begin.
  ASSERT_EQ(Qhost("list").status, 0);
  // The stream is a temporary, closed at the end of the statement; the file is therefore complete
  // on disk before qhost reads it. A settings element without markups is still a valid profile.
  std::ofstream(folder_ + "/Extra.xml", std::ios::binary)
      << Utf16File("<?xml version=\"1.0\"?><WatermarkSettings version=\"1\"/>");
  // Well-formed XML with a different root element, so the refusal below is about the content and
  // not about the parsing.
  std::ofstream(folder_ + "/bad.xml", std::ios::binary) << Utf16File("<Other/>");
  std::ofstream(folder_ + "/notes.txt") << "text";
  const auto first = Qhost("import " + Quote(folder_ + "/Extra.xml"));
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("as the profile Extra (0 markups)"), std::string::npos) << first.out;
  // Importing the same file again must keep the first profile, so the second gets the next free
  // name, Extra(1).
  const auto second = Qhost("import " + Quote(folder_ + "/Extra.xml"));
  EXPECT_NE(second.out.find("as the profile Extra(1)"), std::string::npos) << second.out;
  const auto bad = Qhost("import " + Quote(folder_ + "/bad.xml"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("The imported watermark file is invalid."), std::string::npos) << bad.err;
  const auto text = Qhost("import " + Quote(folder_ + "/notes.txt"));
  EXPECT_EQ(text.status, 1);
  const auto missing = Qhost("import " + Quote(folder_ + "/missing.xml"));
  EXPECT_EQ(missing.status, 1);
  // The sorted order puts "Extra(1).xml" first because "(" (0x28) comes before "." (0x2E). None of
  // the three refused imports has added a file.
  EXPECT_EQ(Profiles(), (std::vector<std::string>{"Extra(1).xml", "Extra.xml", "Watermark Template.xml"}));
}

TEST_F(QhostWatermarksTest, ExportWritesEitherFormAndAsksBeforeReplacing) {
  ASSERT_EQ(Qhost("list").status, 0);
  // With a folder as the target, the file name is made from the profile's name plus .xml.
  const auto xml = Qhost("export 'Watermark Template' -o " + Quote(folder_));
  ASSERT_EQ(xml.status, 0) << xml.err;
  const std::string written = ReadFile(folder_ + "/Watermark Template.xml");
  EXPECT_EQ(written.rfind("\xFF\xFE<\0?\0x\0m\0l\0", 0), 0u);
  // A target ending in .txt selects the encoded form, a UTF-16 text that opens with a Name: line.
  const auto encoded = Qhost("export 'Watermark Template' -o " + Quote(folder_ + "/Watermark Template.txt"));
  ASSERT_EQ(encoded.status, 0) << encoded.err;
  EXPECT_EQ(ReadFile(folder_ + "/Watermark Template.txt").rfind(Utf16File("Name:\r\nQXRMSDWM-Watermark Template\r\n"), 0),
            0u);
  // It exists now: kept unless --yes.
  std::ofstream(folder_ + "/Watermark Template.txt", std::ios::binary | std::ios::trunc) << "old";
  const auto kept = Qhost("export 'Watermark Template' -o " + Quote(folder_ + "/Watermark Template.txt"));
  EXPECT_EQ(kept.status, 1);
  EXPECT_NE(kept.err.find("exists (give --yes to replace it)"), std::string::npos) << kept.err;
  // The status alone would not show that the file was left alone, so its content is compared too.
  EXPECT_EQ(ReadFile(folder_ + "/Watermark Template.txt"), "old");
  const auto replaced = Qhost("export 'Watermark Template' -o " + Quote(folder_ + "/Watermark Template.txt") + " --yes");
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_NE(ReadFile(folder_ + "/Watermark Template.txt"), "old");
  // An .xml file path as target is answered with 2, the status of the usage errors in
  // UsageAndHelp, and not with the 1 of a refused operation.
  const auto named = Qhost("export 'Watermark Template' -o " + Quote(folder_ + "/other.xml"));
  EXPECT_EQ(named.status, 2);
  const auto nobody = Qhost("export Nobody -o " + Quote(folder_));
  EXPECT_EQ(nobody.status, 1);
  EXPECT_NE(nobody.err.find("Nobody: no such watermark profile"), std::string::npos) << nobody.err;
  EXPECT_EQ(Profiles(), std::vector<std::string>{"Watermark Template.xml"});
  // Neither the successful exports nor the refused ones may leave a temporary file beside the
  // target.
  for (const auto& entry : fs::directory_iterator(folder_)) {
    EXPECT_EQ(entry.path().extension().string() == ".tmp", false) << entry.path();
  }
}

TEST_F(QhostWatermarksTest, UsageAndHelp) {
  // Help that was asked for is a success and goes to standard output, unlike the hint after a
  // usage error.
  for (const char* help : {"--help", "-h", "help"}) {
    const auto run = Qhost(help);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("usage: qhost watermarks list", 0), 0u) << run.out;
  }
  // Covers no command, an unknown one, surplus and missing arguments, an option of another command
  // and an unknown option. All must end with 2 and point to the help on the error stream.
  for (const char* args : {"", "frob", "list extra", "show", "preview X", "export X", "import a b", "list --markup M",
                           "list --shiny"}) {
    const auto run = Qhost(args);
    EXPECT_EQ(run.status, 2) << args;
    EXPECT_NE(run.err.find("see `qhost watermarks --help`"), std::string::npos) << args << ": " << run.err;
  }
}

}  // namespace
