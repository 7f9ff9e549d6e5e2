// The folder picker: the shell's item dialog, and the Open dialog adapted
// to folders where the item dialog cannot be made, both played by the
// scripted user on real folders.
#include "controls/FolderPicker.h"

#include <string>

#include "ControlsTestSupport.h"
#include "win32/commdlg.h"
#include "win32/files.h"
#include "win32/shobjidl.h"

namespace {

using ctest::ControlsTest;

// Drives the folder picker through both of its dialogs against real folders in the temporary
// directory. Each test queues a script, calls Browse, which blocks until the script ends the
// dialog, and then reads the result and m_chosenFolder. Browse gives 1 for a choice and 2 for a
// cancel. Making the item dialog's COM class unavailable forces the Open dialog instead; that
// switch outlives a test, so teardown turns it back on and also compares the count of live COM
// objects with the one taken at setup.
class FolderPickerTest : public ControlsTest {
 protected:
  void SetUp() override {
    ControlsTest::SetUp();
    WCHAR temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    // Named after the running test, so that tests don't see each other's folders.
    root_ = std::u16string(temp) + u"picker-" +
            qw::Utf8ToWide(::testing::UnitTest::GetInstance()->current_test_info()->name());
    CreateDirectoryW(root_.c_str(), nullptr);
    for (const char16_t* name : {u"\\Alpha", u"\\Beta"}) CreateDirectoryW((root_ + name).c_str(), nullptr);
    // A file the folder-only filter never lists.
    HANDLE file = CreateFileW((root_ + u"\\notes.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(file);
    comObjects_ = qw::LiveComObjects();
  }
  void TearDown() override {
    qw::SetComClassAvailable(CLSID_FileOpenDialog, true);
    EXPECT_EQ(qw::LiveComObjects(), comObjects_) << "every COM object released";
    ControlsTest::TearDown();
  }
  std::u16string root_;
  size_t comObjects_ = 0;
};

TEST_F(FolderPickerTest, TheItemDialogOpensAtTheInitialFolderAndGivesTheChosenOne) {
  CXFolderDlg picker(root_.c_str());
  qw::QueueDialogScript(qw::kFolderPickerTemplate, [&](qw::DialogUser& user) {
    EXPECT_EQ(user.Caption(), u"Select Folder");
    EXPECT_EQ(user.Text(qw::kFolderPickerPathBox), root_);
    user.Type(qw::kFolderPickerPathBox, root_ + u"\\Missing");
    user.Ok();
    EXPECT_FALSE(user.Ended()) << "a folder that does not exist is not taken";
    user.Type(qw::kFolderPickerPathBox, root_ + u"\\Beta");
    user.Ok();
  });
  EXPECT_EQ(picker.Browse(nullptr), 1);
  EXPECT_EQ(picker.m_chosenFolder, root_ + u"\\Beta");
  // Still set after Browse returns: the picker itself keeps the library's handle.
  EXPECT_NE(picker.m_shell, nullptr) << "the shell's library came through the host";
}

TEST_F(FolderPickerTest, CancelAndFoldersWithoutAPathAreTold) {
  CXFolderDlg picker(nullptr);
  qw::QueueDialogScript(qw::kFolderPickerTemplate, [&](qw::DialogUser& user) {
    EXPECT_EQ(user.Text(qw::kFolderPickerPathBox), u"") << "a null folder opens at the default place";
    user.Cancel();
  });
  EXPECT_EQ(picker.BrowseWithItemDialog(nullptr), 2);
  EXPECT_EQ(picker.m_chosenFolder, u"");
  // A virtual folder is chosen, but has no path.
  qw::QueueDialogScript(qw::kFolderPickerTemplate, [&](qw::DialogUser& user) {
    user.Type(qw::kFolderPickerPathBox, u"shell:MyComputerFolder");
    user.Ok();
  });
  EXPECT_EQ(picker.Browse(nullptr), 1);
  // The result is 1 although the path is empty, so a caller must check m_chosenFolder as well as
  // the result.
  EXPECT_EQ(picker.m_chosenFolder, u"");
}

TEST_F(FolderPickerTest, LongPathsAreKeptWholeAndOverLongOnesRefused) {
  // Deeper than the old 260-character limit: kept whole.
  std::u16string deep = root_;
  // Six levels of a separator and 50 letters add 306 characters to the root, while each single
  // name stays well within the usual 255-character limit.
  for (int i = 0; i < 6; ++i) {
    deep += u"\\" + std::u16string(50, static_cast<char16_t>(u'a' + i));
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr));
  }
  ASSERT_GT(deep.size(), 300u);
  CXFolderDlg picker(deep.c_str());
  qw::QueueDialogScript(qw::kFolderPickerTemplate, [&](qw::DialogUser& user) {
    EXPECT_EQ(user.Text(qw::kFolderPickerPathBox), deep);
    user.Ok();
  });
  EXPECT_EQ(picker.Browse(nullptr), 1);
  EXPECT_EQ(picker.m_chosenFolder, deep);
  // An initial folder past what the platform takes is not used at all.
  const std::u16string tooLong = u"C:\\" + std::u16string(CXFolderDlg::kMaxPath, u'x');
  CXFolderDlg refused(tooLong.c_str());
  EXPECT_EQ(refused.m_initialFolder, u"");
}

TEST_F(FolderPickerTest, WithoutTheItemDialogTheOpenDialogShowsAndTakesFoldersOnly) {
  qw::SetComClassAvailable(CLSID_FileOpenDialog, false);
  CXFolderDlg picker(root_.c_str());
  // Called directly, the first way reports -1 and shows nothing, which is why no script is queued
  // yet. Browse below meets the same failure and goes on to the Open dialog.
  EXPECT_EQ(picker.BrowseWithItemDialog(nullptr), -1);
  qw::QueueDialogScript(qw::kOpenFileTemplate, [&](qw::DialogUser& user) {
    EXPECT_EQ(user.ListItems(lst1), (std::vector<std::u16string>{u"Alpha", u"Beta"})) << "no file is listed";
    for (int hidden : {stc2, cmb1, edt1, chx1}) EXPECT_FALSE(user.IsVisible(hidden)) << hidden;
    EXPECT_EQ(user.Text(stc3), u"Folder Name:");
    RECT r;
    GetWindowRect(user.Dialog(), &r);
    EXPECT_EQ(r.bottom - r.top, 309 - 30);  // 190 dialog units, 30 pixels shorter
    // Choosing a folder shows its name; OK takes it.
    EXPECT_TRUE(user.ChooseInList(lst1, u"Alpha"));
    EXPECT_EQ(user.Text(cmb13), u"Alpha");
    user.Ok();
  });
  EXPECT_EQ(picker.Browse(nullptr), 1);
  EXPECT_EQ(picker.m_chosenFolder, root_ + u"\\Alpha");
}

TEST_F(FolderPickerTest, AFolderThatDoesNotExistIsWarnedAboutAndTheDialogStays) {
  qw::SetComClassAvailable(CLSID_FileOpenDialog, false);
  CXFolderDlg picker(root_.c_str());
  qw::QueueDialogScript(qw::kOpenFileTemplate, [&](qw::DialogUser& user) {
    // Queued from inside the outer script and before its OK, because that OK opens the message
    // box, which must be answered before user.Ok() can return.
    qw::QueueDialogScript(qw::kMessageBoxTemplate, [&](qw::DialogUser& box) {
      EXPECT_EQ(box.Caption(), u"Warning");
      EXPECT_EQ(box.Text(qw::kMessageBoxText), root_ + u"\\Gamma doesn't exist!\r\nPlease choose again!");
      EXPECT_EQ(box.Text(qw::kMessageBoxIcon), u"exclamation");
      box.Ok();
    });
    user.Type(cmb13, u"Gamma");
    user.Ok();
    EXPECT_FALSE(user.Ended());
    // A double click opens a folder; its content is listed.
    EXPECT_TRUE(user.DoubleClickInList(lst1, u"Beta"));
    // Beta was created empty, so an empty list shows that the dialog has moved into it.
    EXPECT_TRUE(user.ListItems(lst1).empty());
    user.Cancel();
  });
  EXPECT_EQ(picker.Browse(nullptr), 2);
  const auto records = qw::DialogRecords();
  ASSERT_EQ(records.size(), 2u);
  // The message box comes first in the records although it opened second, as it was the first of
  // the two to end.
  EXPECT_EQ(records[0].templateId, qw::kMessageBoxTemplate);
}

}  // namespace
