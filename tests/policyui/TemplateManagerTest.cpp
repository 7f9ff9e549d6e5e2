// The custom template manager as the ribbon's "Custom Templates" opens it:
// the store's templates sorted by name, the buttons that follow the
// selection (official templates are neither edited nor deleted), deletion
// after one question, and a file that will not go.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PluginFixture.h"
#include "StateDir.h"
#include "TemplateTestSupport.h"
#include "commands/RestrictPolicy.h"
#include "policyui/PolicyTemplateManagerDlg.h"
#include "shell/Helpers.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/dialog_user.h"
#include "win32/files.h"
#include "win32/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace templatetest;

constexpr int kList = 1007, kCreate = 1033, kEdit = 1071, kDelete = 1072;
constexpr char16_t kQuestion[] = u"The selected template will be deleted, are you sure?";

// Each test gets a folder with exactly three templates and its own translator. A test queues its
// dialog scripts first and then runs the manager, which plays them; TearDown checks that the
// dialogs went as scripted.
class TemplateManagerTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    std::u16string folder;
    // A failed assertion in SetUp keeps the test body from running, but TearDown still runs, so it
    // has to cope with a half-finished setup.
    ASSERT_TRUE(GetUnofficialTemplatesFolder(folder));
    winFolder_ = folder;
    // Both forms of the path are kept: the native one for std::filesystem, the Windows one for
    // holding a file and for the expected message.
    ASSERT_TRUE(qw::WinPathToNative(folder, &folder_));
    // The tests compare the whole folder listing, so files left from earlier runs would make them
    // fail.
    for (const auto& entry : fs::directory_iterator(folder_)) fs::remove_all(entry.path());
    qw::ClearDialogRecords();
    // Three templates, one of them official.
    Write("b.xml", "Microsoft Rights Template", "{22222222-2222-4222-8222-222222222222}", "Budget");
    // By file name the order is Wages, Budget, Archive, the reverse of the sorted names, so a list
    // left in file order would not pass.
    Write("a.xml", "Microsoft Official Rights Template", "{11111111-1111-4111-8111-111111111111}", "Wages");
    Write("c.xml", "Microsoft Rights Template", "{33333333-3333-4333-8333-333333333333}", "Archive");
  }
  // Faults are cleared first, so a file still marked as held does not stay so for the next test. A
  // script still pending means that a dialog the test expected never opened.
  void TearDown() override {
    qw::ClearFileFaults();
    for (const qw::DialogRecord& r : qw::DialogRecords()) {
      EXPECT_FALSE(r.unexpected) << r.templateId;
      EXPECT_FALSE(r.leftOpen) << r.templateId;
      EXPECT_TRUE(r.refused.empty()) << r.templateId << ": " << (r.refused.empty() ? "" : r.refused[0]);
    }
    EXPECT_EQ(qw::PendingDialogScripts(), 0u);
    qw::ClearDialogScripts();
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    PluginTest::TearDown();
  }
  void Write(const std::string& file, const std::string& type, const std::string& id, const std::string& name) const {
    XrmlText t;
    t.type = type;
    t.descriptor = "<DESCRIPTOR><OBJECT><ID type=\"MS-GUID\">" + id + "</ID><NAME>LCID 1033:NAME " + name +
                   ":DESCRIPTION About " + name + ";</NAME></OBJECT></DESCRIPTOR>";
    const std::u16string text = t.Wide();
    std::ofstream out(folder_ + "/" + file, std::ios::binary);
    // The little-endian UTF-16 mark; the text follows as raw char16_t memory, two bytes each, so
    // this relies on a little-endian machine.
    out.write("\xFF\xFE", 2);
    out.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size() * 2));
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Inside the fixture this hides the templatetest helper of the same name, so an unqualified call
  // reads the list's first column.
  static std::vector<std::u16string> Names(qw::DialogUser& user) {
    std::vector<std::u16string> names;
    for (const auto& row : user.ListViewRows(kList)) names.push_back(row[0]);
    return names;
  }
  std::string folder_;
  std::u16string winFolder_;
};

TEST_F(TemplateManagerTest, TheButtonsFollowTheSelectionAndOfficialTemplatesStay) {
  qw::QueueDialogScript(kTemplateManagerTemplate, [&](qw::DialogUser& user) {
    EXPECT_EQ(user.Caption(), u"Manage Custom Rights Policy Templates");
    EXPECT_EQ(Names(user), (std::vector<std::u16string>{u"Archive", u"Budget", u"Wages"}));
    EXPECT_EQ(user.ListViewRows(kList)[0][1], u"About Archive");
    // No template issuer is known: no template can be made; the others follow the selection.
    EXPECT_FALSE(user.IsEnabled(kCreate));
    EXPECT_FALSE(user.IsEnabled(kEdit));
    EXPECT_FALSE(user.IsEnabled(kDelete));
    EXPECT_TRUE(user.ClickRow(kList, 0));
    EXPECT_TRUE(user.IsEnabled(kEdit));
    EXPECT_TRUE(user.IsEnabled(kDelete));
    EXPECT_TRUE(user.ClickRow(kList, 2));  // the official one
    EXPECT_FALSE(user.IsEnabled(kEdit));
    EXPECT_FALSE(user.IsEnabled(kDelete));
    // Adds Archive to the selected official row. Archive alone could be edited and deleted, so one
    // official row is enough to disable both buttons.
    EXPECT_TRUE(user.ControlClickRow(kList, 0));
    EXPECT_FALSE(user.IsEnabled(kEdit));
    EXPECT_FALSE(user.IsEnabled(kDelete)) << "not with an official template among them";
    // A double click on the official one edits nothing.
    EXPECT_TRUE(user.DoubleClickRow(kList, 2));
    // Sorting by the header.
    EXPECT_TRUE(user.ClickColumn(kList, 0));
    EXPECT_TRUE(user.ClickColumn(kList, 0));
    // The list opened in ascending order; after two clicks on the header it is descending.
    EXPECT_EQ(Names(user), (std::vector<std::u16string>{u"Wages", u"Budget", u"Archive"}));
    EXPECT_TRUE(user.Ok());
  });
  EXPECT_EQ(RunTemplateManager(), IDOK);
  EXPECT_EQ(Files(), (std::vector<std::string>{"a.xml", "b.xml", "c.xml"}));
}

TEST_F(TemplateManagerTest, DeletingAsksOnceAndAFileThatStaysIsReported) {
  // Answers are used up in order across both dialogs: No, then Yes for the pair, Yes for the held
  // file, and OK for the report about it.
  host().QueueMessageBoxAnswer({IDNO, false});
  host().QueueMessageBoxAnswer({IDYES, false});
  host().QueueMessageBoxAnswer({IDYES, false});
  host().QueueMessageBoxAnswer({IDOK, false});
  qw::QueueDialogScript(kTemplateManagerTemplate, [&](qw::DialogUser& user) {
    EXPECT_TRUE(user.ClickRow(kList, 0));
    EXPECT_TRUE(user.ControlClickRow(kList, 1));
    EXPECT_TRUE(user.Click(kDelete));  // No
    EXPECT_EQ(Names(user).size(), 3u);
    EXPECT_EQ(GetFocus(), user.Item(kList)) << "No gives the list the focus back";
    EXPECT_TRUE(user.Click(kDelete));  // Yes: both go
    EXPECT_EQ(Names(user), (std::vector<std::u16string>{u"Wages"}));
    EXPECT_EQ(Files(), (std::vector<std::string>{"a.xml"}));
    EXPECT_TRUE(user.Ok());
  });
  EXPECT_EQ(RunTemplateManager(), IDOK);
  // A file another program holds cannot go: the row goes, and the user hears of it.
  Write("d.xml", "Microsoft Rights Template", "{44444444-4444-4444-8444-444444444444}", "Drafts");
  qw::QueueDialogScript(kTemplateManagerTemplate, [&](qw::DialogUser& user) {
    EXPECT_EQ(Names(user), (std::vector<std::u16string>{u"Drafts", u"Wages"}));
    // Set inside the script, when the list is already filled, so the file appears as a row and
    // only its deletion fails.
    qw::SetHeldByOtherProgram(winFolder_ + u"\\d.xml", true);
    EXPECT_TRUE(user.ClickRow(kList, 0));
    EXPECT_TRUE(user.Click(kDelete));
    EXPECT_EQ(Names(user), (std::vector<std::u16string>{u"Wages"}));
    EXPECT_TRUE(user.Ok());
  });
  EXPECT_EQ(RunTemplateManager(), IDOK);
  EXPECT_EQ(Files(), (std::vector<std::string>{"a.xml", "d.xml"}));
  const auto boxes = host().MessageBoxes();
  // Checked before indexing. Four boxes also prove that deleting two rows asked one question and
  // not two.
  ASSERT_EQ(boxes.size(), 4u);
  for (int i : {0, 1, 2}) {
    EXPECT_EQ(boxes[i].text, kQuestion);
    EXPECT_EQ(boxes[i].flags, MB_YESNO | MB_ICONQUESTION);
  }
  EXPECT_EQ(boxes[3].text, u"The template file could not be deleted; it will be listed again:\n" + winFolder_ + u"\\d.xml");
}

}  // namespace
