// Where a protected file goes: the document itself, a "(protected)" copy or
// a ".ppdf" name; an existing file is replaced only when the user agrees,
// and never a folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "CoverTestSupport.h"
#include "PluginFixture.h"
#include "StateDir.h"
#include "commands/OutputPath.h"
#include "rms/DocumentRecords.h"
#include "shell/HostHft.h"
#include "shell/QIPCPlgApp.h"
#include "win32/commdlg.h"
#include "win32/paths.h"
#include "win32/settings.h"

namespace {

// These are the Win32 message box results IDYES and IDNO.
constexpr int32_t kYes = 6;
constexpr int32_t kNo = 7;

// Runs the path choice against a scratch folder, with queued answers standing in for the user.
// Message box answers go to the host and file dialog answers to the dialog layer, so each test can
// tell which of the two was asked.
class OutputPathTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    folder_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The translator is made anew for each test and stored in a global that the code under test
    // shares; the teardown destroys it and resets the pointer so that nothing keeps a dead one.
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    qw::ClearFileDialogs();
  }
  void TearDown() override {
    covertest::ClearAdminValues();
    // The preferences are loaded again after the values are removed, otherwise the application
    // would carry this test's format into the next.
    theApp.LoadAdminPreferences();
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    // An answer left in the queue means that an expected dialog was never shown, so this makes
    // such a test fail.
    EXPECT_EQ(qw::PendingFileDialogAnswers(), 0u);
    qtest::PluginTest::TearDown();
  }
  // The administrator's UseMicrosoftIRMV1: 0 asks for ".ppdf" files.
  static void UseFormat(int value) {
    covertest::Preferences preferences;
    preferences.useMicrosoftIrmV1 = value;
    covertest::ApplyPreferences(preferences);
  }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(folder_ + "/" + name); }
  void Touch(const std::string& name) const { std::ofstream(folder_ + "/" + name) << "x"; }

  // Opens the named document, asks for the output path and closes the document again. A non-zero
  // result becomes an empty optional. The marker text in `out` shows whether a failed call wrote
  // to it. An empty suggestion is passed on as null.
  std::optional<std::u16string> Choose(const std::string& document, int32_t copy, int32_t keepPdf = 0,
                                       const std::u16string& suggested = u"", int32_t confirm = 0) {
    HostDocument doc = host().OpenDocumentForTest(Win(document));
    std::u16string out = u"untouched";
    const int32_t result =
        ChooseProtectedOutputPath(doc, copy, &out, keepPdf, suggested.empty() ? nullptr : suggested.c_str(), confirm);
    host().CloseDocument(doc);
    if (result != 0) {
      EXPECT_EQ(out, u"untouched") << "the path is written only when one was chosen";
      return std::nullopt;
    }
    return out;
  }

  std::string folder_;
};

TEST_F(OutputPathTest, TheNameFollowsTheCopyChoiceAndTheFormat) {
  struct Case {
    const char* document;
    int format;  // UseMicrosoftIRMV1
    int32_t copy;
    int32_t keepPdf;
    const char* expected;
  };
  const Case cases[] = {
      {"a.pdf", 2, 1, 0, "a(protected).pdf"},
      {"a.pdf", 0, 1, 0, "a(protected).ppdf"},
      {"a.pdf", 2, 0, 0, "a.pdf"},  // over the document itself, no question
      {"a.pdf", 0, 0, 0, "a.ppdf"},
      {"a.pdf", 3, 0, 1, "a.pdf"},  // a watermark keeps it a PDF
      // The real suffix is cut in any case; a name without one keeps all of it.
      {"Report.PDF", 0, 0, 0, "Report.ppdf"},
      {"Report.Final.pdf", 2, 1, 0, "Report.Final(protected).pdf"},
      {"notes", 2, 1, 0, "notes(protected).pdf"},
      {"notes.txt", 2, 1, 0, "notes(protected).pdf"},
  };
  // For "Report.Final.pdf" only the last suffix goes, "(protected)" is added to "Report.Final" and
  // the format supplies ".pdf". With format 0 the suffix is ".ppdf" unless a PDF must be kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.document) + " format " + std::to_string(c.format));
    UseFormat(c.format);
    EXPECT_EQ(Choose(c.document, c.copy, c.keepPdf), Win(c.expected));
  }
  // None of the target files exists in the folder, so neither a question nor a save dialog may
  // appear.
  EXPECT_TRUE(host().MessageBoxes().empty());
  EXPECT_TRUE(qw::FileDialogRecords().empty());
}

TEST_F(OutputPathTest, AnotherFileOfThatNameIsReplacedOnlyWhenTheUserAgrees) {
  // With the ".ppdf" format the target differs from the document's own name, so an existing file
  // there is somebody else's and has to be asked about.
  UseFormat(0);
  Touch("a.ppdf");
  host().QueueMessageBoxAnswer({kYes, false});
  EXPECT_EQ(Choose("a.pdf", 0), Win("a.ppdf"));
  ASSERT_EQ(host().MessageBoxes().size(), 1u);
  EXPECT_EQ(host().MessageBoxes()[0].text, u"The file 'a.ppdf' already exists. Do you want to replace the existing file?");
  // In Win32 terms 36 is MB_YESNO (4) plus MB_ICONQUESTION (32).
  EXPECT_EQ(host().MessageBoxes()[0].flags, 36u);

  // No: the save dialog, for ".ppdf" files; its name is taken, or its cancel is the flow's.
  host().QueueMessageBoxAnswer({kNo, false});
  // The callback checks the dialog's request as the answer is delivered. The overwrite flag
  // matters because a name picked here is returned without a further question from the message
  // box.
  qw::QueueFileDialogAnswer(Win("elsewhere.ppdf"), [](const qw::FileDialogRecord& dialog) {
    EXPECT_TRUE(dialog.save);
    EXPECT_EQ(dialog.filter, (std::vector<std::u16string>{u"PPDF Files (*.ppdf)", u"*.ppdf"}));
    EXPECT_EQ(dialog.defaultExtension, u"ppdf");
    EXPECT_EQ(dialog.structSize, 152u);
    EXPECT_EQ(dialog.flags & (OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT), OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
  });
  EXPECT_EQ(Choose("a.pdf", 0), Win("elsewhere.ppdf"));
  host().QueueMessageBoxAnswer({kNo, false});
  // An empty answer means the user cancels the dialog.
  qw::QueueFileDialogAnswer(std::nullopt);
  EXPECT_EQ(Choose("a.pdf", 0), std::nullopt);
}

TEST_F(OutputPathTest, AFolderOfThatNameIsNeverReplaced) {
  UseFormat(2);
  // The folder takes exactly the name that "a.pdf" would get as a copy, so the choice has to go
  // straight to the save dialog.
  std::filesystem::create_directory(folder_ + "/a(protected).pdf");
  qw::QueueFileDialogAnswer(Win("b.pdf"));
  EXPECT_EQ(Choose("a.pdf", 1), Win("b.pdf"));
  EXPECT_TRUE(host().MessageBoxes().empty()) << "no offer to replace a folder";
  qw::QueueFileDialogAnswer(std::nullopt);
  EXPECT_EQ(Choose("a.pdf", 1), std::nullopt);
}

TEST_F(OutputPathTest, ADocumentFromAPpdfFileAndASuggestedTarget) {
  UseFormat(2);
  if (!theApp.m_docContexts) theApp.m_docContexts = HostPtrArrayNew();
  HostDocument doc = host().OpenDocumentForTest(Win("a.ppdf"));
  // Registering a context marks the open document as one that came from a protected file. Without
  // it "a.ppdf" would be an ordinary document name.
  auto* context = new RmsDocContext(1);
  context->document = doc;
  ASSERT_EQ(theApp.AddDocContext(context), 0);
  std::u16string out;
  // The format decides the suffix even for a ".ppdf" source: format 2 turns "a.ppdf" into "a.pdf",
  // and format 0 further down gives back the document's own name.
  ASSERT_EQ(ChooseProtectedOutputPath(doc, 0, &out, 0, nullptr, 0), 0);
  EXPECT_EQ(out, Win("a.pdf"));
  UseFormat(0);
  ASSERT_EQ(ChooseProtectedOutputPath(doc, 0, &out, 0, nullptr, 0), 0);
  EXPECT_EQ(out, Win("a.ppdf")) << "its own name, without a question";
  // The context is removed before the document closes, so the application holds no entry for a
  // closed document.
  theApp.RemoveDocContext(doc);
  host().CloseDocument(doc);

  // A suggested target that exists is confirmed even when unchanged.
  UseFormat(2);
  Touch("target.pdf");
  host().QueueMessageBoxAnswer({kYes, false});
  EXPECT_EQ(Choose("a.pdf", 0, 0, Win("target.pdf"), 1), Win("target.pdf"));
  EXPECT_EQ(host().MessageBoxes().size(), 1u);
  // No answer is queued for this call: a suggested name that does not exist is taken without
  // asking, even with confirmation requested.
  EXPECT_EQ(Choose("a.pdf", 0, 0, Win("new.pdf"), 1), Win("new.pdf"));
}

TEST_F(OutputPathTest, WithoutItsInteractiveInterfaceTheHostCannotProtect) {
  qw::SetSetting("HOST_NO_UI", "1");
  host().QueueMessageBoxAnswer({1, false});
  EXPECT_EQ(Choose("a.pdf", 0), std::nullopt);
  // Cleared before the assertions, since a failing ASSERT leaves the test at once and the setting
  // would stay on for later tests.
  qw::ClearSetting("HOST_NO_UI");
  ASSERT_EQ(host().MessageBoxes().size(), 1u);
  EXPECT_EQ(host().MessageBoxes()[0].text, u"Cannot support embedded PDF object.");
  // 64 is MB_ICONINFORMATION with a plain OK button, so the user is told and has nothing to
  // decide.
  EXPECT_EQ(host().MessageBoxes()[0].flags, 64u);
}

TEST_F(OutputPathTest, FiltersOfTheSaveDialog) {
  std::u16string filter = u"untouched";
  // A filter is a list of label and pattern pairs split by bars and closed by a double bar. The
  // last argument set to 1 adds the pair for all files.
  EXPECT_EQ(BuildFileFilter(u"PDF", u"pdf", &filter, 0), 0);
  EXPECT_EQ(filter, u"PDF Files (*.pdf)|*.pdf||");
  EXPECT_EQ(BuildFileFilter(u"PDF", u"pdf", &filter, 1), 0);
  EXPECT_EQ(filter, u"PDF Files (*.pdf)|*.pdf|All Files (*.*)|*.*||");
  filter = u"untouched";
  // A null name still returns 0, so the result alone does not tell that a filter was built; the
  // caller's string is left as it was.
  EXPECT_EQ(BuildFileFilter(nullptr, u"pdf", &filter, 0), 0);
  EXPECT_EQ(filter, u"untouched");
}

}  // namespace
