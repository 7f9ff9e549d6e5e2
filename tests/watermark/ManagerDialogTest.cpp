// The watermark manager as a user runs it from the ribbon: the profiles of
// the folder with their markups, what each selection enables and previews,
// new profiles named by editing their label, renames refused and taken,
// deletion, import and export through the file and folder dialogs, the keys
// that never close it, and the profile chosen for a protection. The folder
// is checked after each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "PluginFixture.h"
#include "WatermarkDialogFixture.h"
#include "StateDir.h"
#include "WatermarkTestSupport.h"
#include "commands/RestrictPolicy.h"
#include "rms/CQSDataProcess.h"
#include "shell/HostStrings.h"
#include "watermark/WatermarkManageDlg.h"
#include "watermark/WatermarkProfiles.h"
#include "win32/dialog_user.h"
#include "win32/commdlg.h"
#include "win32/gdi.h"
#include "win32/paths.h"
#include "win32/shobjidl.h"

namespace {

namespace fs = std::filesystem;
using wmtest::Markup;
using wmtest::MarkupXml;
using wmtest::FileOf;
using wmtest::Profile;
using wmtest::ReadBytes;


// Drives the watermark manager through scripted users and checks what the tree, the buttons, the
// preview, the message boxes and the folder show. The dialog runs inside the call that opens it,
// so each test first queues its dialog scripts, file dialog answers and message box answers, then
// starts the manager. The script acts on the open dialog and closes it; the checks after the call
// read the files and boxes it left. The queues are shared with the dialogs, so SetUp empties the
// one for file dialogs and TearDown requires that it was used up.
class ManagerDialogTest : public wmtest::WatermarkDialogTest {
 protected:
  // outside_ lies apart from the folder the manager lists, so import sources and exported files
  // don't turn up in Files().
  void SetUp() override {
    WatermarkDialogTest::SetUp();
    outside_ = qtest::MakeScratchDir("outside");
    qw::ClearFileDialogs();
  }
  // An answer still queued here means that a file dialog the test counted on never opened.
  void TearDown() override {
    EXPECT_EQ(qw::PendingFileDialogAnswers(), 0u);
    WatermarkDialogTest::TearDown();
  }
  // Runs the manager from the ribbon's command with the script.
  static void RunManager(qw::DialogScript script) {
    // The script must be waiting before the launch, which returns only when the dialog has closed.
    // The scripts passed here end with Cancel, so the 0 expected below doesn't mean that OK was
    // pressed.
    qw::QueueDialogScript(kWatermarkManagerTemplate, std::move(script));
    EXPECT_EQ(LaunchWatermarkManager(), 0);
  }
  // Hides the base's two-argument form and fixes the control. Being static, it can be called from
  // scripts that capture nothing.
  static int PreviewInk(qw::DialogUser& user) { return WatermarkDialogTest::PreviewInk(user, kManagerPreviewControl); }

  std::string outside_;
};

TEST_F(ManagerDialogTest, TheTreeListsEachProfileWithItsMarkupsAndEachSelectionEnablesWhatFits) {
  // The second file is sound XML with another root. It gets no entry in the tree, yet it must
  // still be in the folder at the end.
  Write("Watermark Template.xml", wmtest::DefaultProfile());
  Write("broken.xml", u"<Other/>");
  RunManager([](qw::DialogUser& user) {
    // Two leading spaces mark a markup under its profile, and the profile's label is the file name
    // without its extension.
    EXPECT_EQ(user.TreeItems(kProfileTreeControl),
              (std::vector<std::u16string>{u"Watermark Template", u"  Highly Confidential", u"  Open time",
                                           u"  Current User"}));
    // The first profile is selected on opening, before any click.
    EXPECT_EQ(user.SelectedTreeItem(kProfileTreeControl), u"Watermark Template");
    EXPECT_FALSE(user.IsEnabled(kEditMarkupButton));
    EXPECT_TRUE(user.IsEnabled(kExportButton));
    // With a profile selected the preview draws all its markups; this count is the yardstick for
    // the single markup below.
    const int all = PreviewInk(user);
    EXPECT_GT(all, 200) << "every markup of the profile";
    EXPECT_TRUE(user.ClickTreeItem(kProfileTreeControl, {u"Watermark Template", u"Open time"}));
    EXPECT_TRUE(user.IsEnabled(kEditMarkupButton));
    // Export works on a whole profile, so selecting a markup turns it off, while adding a markup
    // stays possible.
    EXPECT_FALSE(user.IsEnabled(kExportButton));
    EXPECT_TRUE(user.IsEnabled(kAddMarkupButton));
    const int one = PreviewInk(user);
    EXPECT_GT(one, 20);
    EXPECT_LT(one, all) << "only the selected markup";
    // Enter and Esc leave the dialog open.
    user.PressKey(VK_RETURN);
    user.PressKey(VK_ESCAPE);
    EXPECT_FALSE(user.Ended());
    user.Cancel();
  });
  // Selecting, previewing and cancelling neither add nor remove a file, not even the one the tree
  // leaves out.
  EXPECT_EQ(Files(), (std::vector<std::string>{"Watermark Template.xml", "broken.xml"}));
}

// Both markups carry the same name, so a deletion that looked its target up by name could take
// FIRST. Only the position in the tree tells them apart, and the file must end up with FIRST
// alone.
TEST_F(ManagerDialogTest, MarkupsAreFoundByTheirPlaceNotTheirName) {
  Markup first;
  first.name = u"Same";
  first.text = u"FIRST";
  Markup second;
  second.name = u"Same";
  second.text = u"SECOND";
  second.locationType = 8;
  Write("Twins.xml", Profile(MarkupXml(first) + MarkupXml(second)));
  // Answers the confirmation that Delete asks for in the middle of the click.
  host().QueueMessageBoxAnswer({IDYES, false});
  RunManager([](qw::DialogUser& user) {
    // The second of the two: deleting it leaves the first.
    ASSERT_TRUE(user.ClickTreeItem(kProfileTreeControl, {u"Twins", u"Same"}));
    // The label path is the same for both twins, so the second is reached by handles instead: root
    // item, its first child, then that child's next sibling.
    const HWND tree = user.Item(kProfileTreeControl);
    HTREEITEM profile = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
    HTREEITEM child = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(profile)));
    HTREEITEM next = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(child)));
    // Moving the caret is what makes the tree report a changed selection; Delete then acts on this
    // item.
    SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(next));
    user.Pump();
    user.Click(kDeleteButton);
    user.Cancel();
  });
  const std::string text = ReadBytes(folder_ + "/Twins.xml");
  // Skips the two-byte mark at the start of the file and halves the remaining bytes into UTF-16
  // units: a file of 202 bytes gives 100 characters.
  CQSWatermarkMarkupParse markups(std::u16string(reinterpret_cast<const char16_t*>(text.data() + 2), (text.size() - 2) / 2).c_str());
  ASSERT_TRUE(markups.IsValid());
  EXPECT_EQ(markups.GetMarkupCount(), 1);
  // A newly built parser has its first markup selected, so this reads the one that survived.
  EXPECT_EQ(markups.GetText(), u"FIRST");
}

// The second new profile gets three bad names in turn: one that is taken, one with a separator and
// one of spaces alone. After each refusal the label is "New Profile" again, which is why the next
// double click can find it by that name.
TEST_F(ManagerDialogTest, NewProfilesAreNamedByTheirLabelAndRenamesMayBeRefused) {
  Write("Existing.xml", Profile(u""));
  RunManager([](qw::DialogUser& user) {
    // A new profile opens its label for editing at once.
    user.Click(kNewProfileButton);
    EXPECT_TRUE(user.TypeTreeLabel(kProfileTreeControl, u"Confidential"));
    user.PressKey(VK_RETURN);
    // One more, renamed to a name that exists, then to one with a separator.
    user.Click(kNewProfileButton);
    user.TypeTreeLabel(kProfileTreeControl, u"Existing");
    user.PressKey(VK_ESCAPE);  // ends the editing too, keeping the text
    EXPECT_TRUE(user.DoubleClickTreeItem(kProfileTreeControl, {u"New Profile"}));
    // The label becomes a file name, so a backslash in it would point into another folder.
    user.TypeTreeLabel(kProfileTreeControl, u"a\\b");
    user.PressKey(VK_RETURN);
    EXPECT_TRUE(user.DoubleClickTreeItem(kProfileTreeControl, {u"New Profile"}));
    user.TypeTreeLabel(kProfileTreeControl, u"   ");
    user.PressKey(VK_RETURN);
    // Enter and Esc ended the label editing each time, not the dialog.
    EXPECT_FALSE(user.Ended());
    // New profiles go to the end of the tree in the order they were made, whereas Files() below
    // gives them by name.
    EXPECT_EQ(user.TreeItems(kProfileTreeControl),
              (std::vector<std::u16string>{u"Existing", u"Confidential", u"New Profile"}));
    user.Cancel();
  });
  EXPECT_EQ(Files(), (std::vector<std::string>{"Confidential.xml", "Existing.xml", "New Profile.xml"}));
}

TEST_F(ManagerDialogTest, DeletingAsksFirstAndTheLastProfileLeavesOnlyNewImportAndCancel) {
  Write("One.xml", wmtest::DefaultProfile());
  // The answers are used in the order of the clicks: No for the profile, Yes for the markup, Yes
  // for the profile.
  host().QueueMessageBoxAnswer({IDNO, false});
  host().QueueMessageBoxAnswer({IDYES, false});
  host().QueueMessageBoxAnswer({IDYES, false});
  RunManager([this](qw::DialogUser& user) {
    user.Click(kDeleteButton);
    // Reads the folder while the dialog is still open, hence the captured this.
    EXPECT_EQ(Files(), std::vector<std::string>{"One.xml"}) << "answered No";
    // A markup first: the file keeps the two others.
    ASSERT_TRUE(user.ClickTreeItem(kProfileTreeControl, {u"One", u"Open time"}));
    user.Click(kDeleteButton);
    EXPECT_EQ(user.TreeItems(kProfileTreeControl),
              (std::vector<std::u16string>{u"One", u"  Highly Confidential", u"  Current User"}));
    // Selects the profile itself again, so that the next Delete takes the whole file and not
    // another markup.
    ASSERT_TRUE(user.ClickTreeItem(kProfileTreeControl, {u"One"}));
    user.Click(kDeleteButton);
    EXPECT_TRUE(user.TreeItems(kProfileTreeControl).empty());
    // OK is off as well, since there is no profile left to choose.
    for (int id : {kAddMarkupButton, kEditMarkupButton, kDeleteButton, kExportButton, static_cast<int>(IDOK)}) {
      EXPECT_FALSE(user.IsEnabled(id)) << id;
    }
    EXPECT_TRUE(user.IsEnabled(kNewProfileButton));
    EXPECT_TRUE(user.IsEnabled(kImportButton));
    EXPECT_EQ(PreviewInk(user), 0);
    user.Cancel();
  });
  EXPECT_TRUE(Files().empty());
  const auto boxes = host().MessageBoxes();
  ASSERT_EQ(boxes.size(), 3u);
  // The wording tells a profile from a markup, which is called a node.
  EXPECT_EQ(boxes[0].text, u"The watermark 'One' will be deleted, are you sure?");
  EXPECT_EQ(boxes[1].text, u"The watermark node 'Open time' will be deleted, are you sure?");
}

TEST_F(ManagerDialogTest, ImportTakesProfilesOnlyAndNeverReplacesOne) {
  std::ofstream(outside_ + "/a.xml", std::ios::binary) << FileOf(wmtest::DefaultProfile());
  std::ofstream(outside_ + "/bad.xml", std::ios::binary) << FileOf(u"<NotAProfile/>");
  const std::u16string a = qw::NativePathToWin(outside_ + "/a.xml");
  // One answer for each of the four clicks: a new profile, the same file again, a file with
  // another root, and a dismissed dialog. The callback checks that the first was an open dialog
  // with a single filter, given as description and pattern.
  qw::QueueFileDialogAnswer(a, [](const qw::FileDialogRecord& record) {
    EXPECT_FALSE(record.save);
    EXPECT_EQ(record.filter, (std::vector<std::u16string>{u"XML Files (*.xml)", u"*.XML"}));
  });
  qw::QueueFileDialogAnswer(a);
  qw::QueueFileDialogAnswer(qw::NativePathToWin(outside_ + "/bad.xml"));
  qw::QueueFileDialogAnswer(std::nullopt);
  // Only bad.xml raises a box; the repeated import and the dismissed dialog raise none.
  host().QueueMessageBoxAnswer({IDOK, false});
  RunManager([](qw::DialogUser& user) {
    for (int i = 0; i < 4; ++i) user.Click(kImportButton);
    // The second import of the same file gets a number, "a(1)", and the first stays as it was.
    EXPECT_EQ(user.TreeItems(kProfileTreeControl),
              (std::vector<std::u16string>{u"a", u"  Highly Confidential", u"  Open time", u"  Current User", u"a(1)",
                                           u"  Highly Confidential", u"  Open time", u"  Current User"}));
    user.Cancel();
  });
  // Here "a(1).xml" comes first because "(" sorts before ".".
  EXPECT_EQ(Files(), (std::vector<std::string>{"a(1).xml", "a.xml"}));
  const auto boxes = host().MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"The imported watermark file is invalid.");
}

TEST_F(ManagerDialogTest, ExportWritesTheChosenFormIntoTheChosenFolder) {
  Write("P.xml", wmtest::DefaultProfile());
  const std::u16string out = qw::NativePathToWin(outside_);
  // Captures the radio by value, since the script runs long after this helper has returned. It
  // also checks that XML is preset each time, even on the third run, which follows an encoded
  // export.
  const auto choose = [](int radio) {
    qw::QueueDialogScript(kExportWatermarkTemplate, [radio](qw::DialogUser& user) {
      EXPECT_TRUE(user.IsChecked(kExportXmlRadio));
      user.Click(radio);
      user.Ok();
    });
  };
  const auto folder = [](const std::u16string& path) {
    qw::QueueDialogScript(qw::kFolderPickerTemplate, [path](qw::DialogUser& user) {
      user.Type(1148, path);
      user.Ok();
    });
  };
  choose(kExportXmlRadio);
  folder(out);
  choose(kExportEncodedRadio);
  folder(out);
  // Again as XML: the file exists, and the user keeps it.
  choose(kExportXmlRadio);
  folder(out);
  // Two success messages, then No to the question about replacing P.xml.
  host().QueueMessageBoxAnswer({IDOK, false});
  host().QueueMessageBoxAnswer({IDOK, false});
  host().QueueMessageBoxAnswer({IDNO, false});
  RunManager([](qw::DialogUser& user) {
    for (int i = 0; i < 3; ++i) user.Click(kExportButton);
    user.Cancel();
  });
  EXPECT_EQ(ReadBytes(outside_ + "/P.xml"), FileOf(wmtest::DefaultProfile()));
  const std::string encoded = ReadBytes(outside_ + "/P.txt");
  // The encoded form is a text file that opens with the UTF-16 little-endian byte order mark.
  EXPECT_EQ(encoded.substr(0, 2), "\xFF\xFE");
  const auto boxes = host().MessageBoxes();
  // Three boxes for three exports: the refused one ends with its question and brings no success
  // message.
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].text, u"The watermark 'P' has been exported successfully.");
  EXPECT_NE(boxes[2].text.find(u"already exists. Do you want to replace it?"), std::u16string::npos);
}

TEST_F(ManagerDialogTest, TheChosenProfileGoesIntoTheProtectionEncoded) {
  Write("Chosen.xml", wmtest::DefaultProfile());
  // OK with a markup selected still chooses the profile that holds it, as the name and the full
  // text below show.
  qw::QueueDialogScript(kWatermarkManagerTemplate, [](qw::DialogUser& user) {
    ASSERT_TRUE(user.ClickTreeItem(kProfileTreeControl, {u"Chosen", u"Current User"}));
    user.Ok();
  });
  CHostWideString name, markup;
  ASSERT_EQ(ChooseWatermarkFromManager(name, markup), 0);
  EXPECT_EQ(std::u16string(name.Text()), u"Chosen");
  const std::u16string profile = wmtest::DefaultProfile();
  CHostWideString expected;
  // The length is in bytes, two for each UTF-16 unit, without the terminator.
  CQSDataProcess::EncodeDataW(profile.data(), static_cast<uint32_t>(profile.size() * 2), expected);
  EXPECT_EQ(std::u16string(markup.Text()), std::u16string(expected.Text()));
  // Cancelled: nothing is chosen.
  qw::QueueDialogScript(kWatermarkManagerTemplate, [](qw::DialogUser& user) { user.Cancel(); });
  // The return value tells the outcomes apart: 0 for a chosen profile, 1 for a cancelled dialog.
  EXPECT_EQ(ChooseWatermarkFromManager(name, markup), 1);
}

}  // namespace
