// The watermark editor as a user runs it from the manager: what it shows for
// a new markup, one table of field edits (each field in and out of its
// range) with the profile's markup XML after each OK, the checks of OK,
// cancel leaving the profile file as it was, the colour dialog and its
// stored custom colours, and the markups added and edited through the
// manager with the folder checked after each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "WatermarkDialogFixture.h"
#include "StateDir.h"
#include "WatermarkTestSupport.h"
#include "commands/RestrictPolicy.h"
#include "controls/EditGrammar.h"
#include "shell/Helpers.h"
#include "shell/HostStrings.h"
#include "watermark/WatermarkManageDlg.h"
#include "watermark/WatermarkMarkupParse.h"
#include "watermark/WatermarkProfiles.h"
#include "watermark/WatermarkSettingDlg.h"
#include "win32/commdlg.h"
#include "win32/dialog_user.h"
#include "win32/gdi.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/shobjidl.h"
#include "win32/updown.h"

namespace {

namespace fs = std::filesystem;
using wmtest::FileOf;
using wmtest::Markup;
using wmtest::MarkupXml;
using wmtest::Profile;
using wmtest::ReadBytes;

// The key, under HKEY_CURRENT_USER, where the colour test plants and reads back the custom
// colours.
constexpr const char16_t* kRegistryPath = u"Software\\Quelt\\Quelt PDF Vavuzo\\GlobalData";

class SettingDialogTest : public wmtest::WatermarkDialogTest {
 protected:
  void TearDown() override {
    // Looks at the dialogs recorded during the test before the base class tears down, so that a
    // dialog a script forgot to close fails the test that opened it.
    for (const qw::DialogRecord& r : qw::DialogRecords()) EXPECT_FALSE(r.leftOpen) << r.templateId;
    WatermarkDialogTest::TearDown();
  }
  // Writes the one profile these tests work on. Its file name gives the tree its label "Marks",
  // which RunEditor clicks.
  void Write(const std::u16string& text) const { WatermarkDialogTest::Write("Marks.xml", text); }
  std::string Path() const { return folder_ + "/Marks.xml"; }
  std::u16string Saved() const {
    const std::string bytes = ReadBytes(Path());
    // Without this check size() - 2 would wrap around for a file of 0 or 1 bytes. Otherwise the
    // two-byte mark is skipped and the rest is read as UTF-16, so 10 bytes give 4 units.
    if (bytes.size() < 2) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
  }
  // The manager from the ribbon, the markup `name` of "Marks" edited (or,
  // with an empty name, a markup added to it) by `editor`; the manager then
  // closes.
  static void RunEditor(const std::u16string& name, qw::DialogScript editor,
                        std::function<void(qw::DialogUser&)> afterwards = nullptr) {
    // Both scripts have to be queued before the launch, which returns after the manager has
    // closed. The editor's script runs nested, inside the click on Add or Edit.
    qw::QueueDialogScript(kWatermarkManagerTemplate, [name, afterwards](qw::DialogUser& user) {
      if (name.empty()) {
        // A failing ASSERT in a lambda leaves that lambda alone. The code of RunEditor after it
        // still runs.
        ASSERT_TRUE(user.ClickTreeItem(kProfileTreeControl, {u"Marks"}));
        user.Click(kAddMarkupButton);
      } else {
        ASSERT_TRUE(user.ClickTreeItem(kProfileTreeControl, {u"Marks", name}));
        user.Click(kEditMarkupButton);
      }
      // The click above returns once the editor has closed, so this callback sees the tree as the
      // editor left it.
      if (afterwards) afterwards(user);
      // The editor's OK has already saved the profile, so cancelling the manager does not undo the
      // change.
      user.Cancel();
    });
    qw::QueueDialogScript(kWatermarkSettingTemplate, std::move(editor));
    EXPECT_EQ(LaunchWatermarkManager(), 0);
  }
};

// The user leaves the box: the focus moves on from it, as Tab does.
void Leave(qw::DialogUser& user, int box) {
  // The box needs the focus before it can lose it. The focus then goes to the text box, or to the
  // name box when the text box is the one being left.
  user.Focus(box);
  user.Focus(box == kMarkupTextBox ? kMarkupNameBox : kMarkupTextBox);
}

// The upper half of a vertical up-down control steps up and the lower half down, so the click
// lands one pixel from the top or two from the bottom edge, in the middle of the width.
void StepSpin(qw::DialogUser& user, int spin, bool up) {
  RECT rect{};
  GetClientRect(user.Item(spin), &rect);
  user.LeftClickAtWindow(user.Item(spin), rect.right / 2, up ? 1 : rect.bottom - 2);
}

// Selecting from 0 to -1 takes the whole content, so the first key typed replaces the old value
// and the new digits are not appended to it.
void Retype(qw::DialogUser& user, int box, std::u16string_view keys) {
  user.SelectText(box, 0, -1);
  user.TypeKeys(box, keys);
}

TEST_F(SettingDialogTest, ANewMarkupStartsFromTheDefaultsInTheHostsUnit) {
  Write(Profile(MarkupXml(Markup{})));
  RunEditor(u"", [](qw::DialogUser& user) {
    EXPECT_EQ(user.Caption(), u"Create Security Watermark");
    EXPECT_EQ(user.Text(kMarkupNameBox), u"");
    EXPECT_EQ(user.Text(kMarkupTextBox), u"");
    EXPECT_EQ(user.SelectedText(kDynamicTextList), u"---Select dynamic variable---");
    // The prompt that is selected at the start counts as one of the 13 entries.
    EXPECT_EQ(user.Items(kDynamicTextList).size(), 13u);
    EXPECT_EQ(user.Text(kFontSizeBox), u"24");
    EXPECT_EQ(user.Items(kFontSizeBox).size(), 16u);
    // The sign is U+00BA, the ordinal indicator, and not the degree sign U+00B0. An expected text
    // with the other character would not match.
    EXPECT_EQ(user.Text(kRotationBox), u"0\u00BA");
    EXPECT_TRUE(user.IsChecked(kRotationNone));
    EXPECT_EQ(user.Text(kOpacityBox), u"100%");
    EXPECT_FALSE(user.IsChecked(kScaleCheck));
    // The box shows its value while disabled. Ticking the check without typing saves this 50, as
    // the row "scale on" shows.
    EXPECT_EQ(user.Text(kScaleBox), u"50%");
    EXPECT_FALSE(user.IsEnabled(kScaleBox));
    // The host measures in inches unless the user chose otherwise.
    EXPECT_EQ(user.SelectedText(kVerticalUnitList), u"Inches");
    EXPECT_EQ(user.SelectedText(kHorizontalUnitList), u"Inches");
    EXPECT_EQ(user.SelectedText(kVerticalAnchorList), u"Center");
    EXPECT_EQ(user.SelectedText(kHorizontalAnchorList), u"Center");
    EXPECT_EQ(user.Text(kVerticalBox), u"0.00");
    EXPECT_TRUE(user.IsChecked(kAllPagesRadio));
    EXPECT_FALSE(user.IsEnabled(kPageFromBox));
    EXPECT_FALSE(user.IsEnabled(kPageListBox));
    // The page boxes hold 1 even while the choice is all pages, so switching to a range starts
    // from pages 1 to 1.
    EXPECT_EQ(user.Text(kPageFromBox), u"1");
    EXPECT_EQ(user.Text(kPageToBox), u"1");
    EXPECT_EQ(user.SelectedText(kSubsetList), u"All pages in range");
    user.Cancel();
  });
}

// One field edit: what the user does in the editor of markup "M", and how
// the saved markup differs from the one it started from.
struct FieldEdit {
  // The label goes into the trace, so a failure names its row. `expected` receives a copy of the
  // base markup and changes just the fields that the edit should change.
  const char* what;
  std::function<void(qw::DialogUser&)> edit;
  std::function<void(Markup&)> expected;
};

TEST_F(SettingDialogTest, EachFieldEditIsWrittenIntoTheMarkupAndOutOfRangeValuesAreCorrected) {
  Markup base;
  // The row that changes nothing expects this name back from the font list, so it has to be a font
  // the editor can offer.
  base.font = u"DejaVu Sans";
  base.unit = 5;
  const std::vector<FieldEdit> edits = {
      {"nothing changed", [](qw::DialogUser&) {}, [](Markup&) {}},
      {"name", [](qw::DialogUser& u) { u.Type(kMarkupNameBox, u"Renamed"); },
       [](Markup& m) { m.name = u"Renamed"; }},
      {"text of two lines", [](qw::DialogUser& u) { u.Type(kMarkupTextBox, u"Line one\r\nLine two"); },
       [](Markup& m) { m.text = u"Line one\r\nLine two"; }},
      {"Enter in the text starts a line",
       [](qw::DialogUser& u) {
         // Position 4 is the end of the text "TEXT". Enter has to put CR LF there and not press
         // the dialog's OK button.
         u.SelectText(kMarkupTextBox, 4, 4);
         u.TypeKeys(kMarkupTextBox, u"\r!");
       },
       [](Markup& m) { m.text = u"TEXT\r\n!"; }},
      {"dynamic text replaces the selection",
       [](qw::DialogUser& u) {
         // Characters 1 to 3 of "TEXT" are "EX". The variable takes their place between the two
         // T's, and the list's label "Author" stands for $AUTHOR_EMAIL$.
         u.SelectText(kMarkupTextBox, 1, 3);
         u.Choose(kDynamicTextList, u"Author");
       },
       [](Markup& m) { m.text = u"T$AUTHOR_EMAIL$T"; }},
      {"font", [](qw::DialogUser& u) { u.Choose(kFontList, u"DejaVu Serif"); },
       [](Markup& m) { m.font = u"DejaVu Serif"; }},
      {"size chosen", [](qw::DialogUser& u) { u.Choose(kFontSizeBox, u"36"); }, [](Markup& m) { m.size = 36; }},
      {"size typed", [](qw::DialogUser& u) { u.Type(kFontSizeBox, u"30"); }, [](Markup& m) { m.size = 30; }},
      {"size 0 is no size",
       [](qw::DialogUser& u) {
         u.Type(kFontSizeBox, u"0");
         // The size is corrected when the box loses the focus. It returns to 24, the size the
         // markup already has, so the saved XML is unchanged.
         Leave(u, kFontSizeBox);
         EXPECT_EQ(u.Text(kFontSizeBox), u"24");
       },
       [](Markup&) {}},
      {"underline", [](qw::DialogUser& u) { u.Click(kUnderlineButton); }, [](Markup& m) { m.underline = 1; }},
      {"underline twice",
       [](qw::DialogUser& u) {
         // The button is a toggle, and the second click brings the markup back to where it
         // started.
         u.Click(kUnderlineButton);
         u.Click(kUnderlineButton);
       },
       [](Markup&) {}},
      {"colour",
       [](qw::DialogUser& u) {
         // The script is queued before the click, because the click runs the colour dialog to its
         // end.
         qw::QueueDialogScript(qw::kChooseColorTemplate, [](qw::DialogUser& color) {
           EXPECT_EQ(color.Text(COLOR_RED_BOX), u"0");
           color.Type(COLOR_RED_BOX, u"200");
           color.Type(COLOR_BLUE_BOX, u"40");
           color.Ok();
         });
         u.Click(kColorButton);
       },
       [](Markup& m) {
         // Green was not typed and keeps its value, so red and blue are the two differences.
         m.r = 200;
         m.b = 40;
       }},
      {"colour cancelled",
       [](qw::DialogUser& u) {
         qw::QueueDialogScript(qw::kChooseColorTemplate, [](qw::DialogUser& color) {
           color.Type(COLOR_RED_BOX, u"200");
           color.Cancel();
         });
         u.Click(kColorButton);
       },
       [](Markup&) {}},
      {"centred", [](qw::DialogUser& u) { u.Click(kAlignCenterButton); }, [](Markup& m) { m.align = 1; }},
      {"right", [](qw::DialogUser& u) { u.Click(kAlignRightButton); }, [](Markup& m) { m.align = 2; }},
      {"rotation -45",
       [](qw::DialogUser& u) {
         u.Click(kRotationMinus45);
         EXPECT_EQ(u.Text(kRotationBox), u"-45\u00BA");
       },
       [](Markup& m) { m.rotation = -45; }},
      {"rotation 45", [](qw::DialogUser& u) { u.Click(kRotation45); }, [](Markup& m) { m.rotation = 45; }},
      {"rotation typed 30 is custom",
       [](qw::DialogUser& u) {
         // 30 is none of the angles with a button of their own, so the custom button is checked
         // while the number is typed. The sign is added on leaving the box.
         u.Type(kRotationBox, u"30");
         EXPECT_TRUE(u.IsChecked(kRotationCustom));
         EXPECT_FALSE(u.IsChecked(kRotationNone));
         Leave(u, kRotationBox);
         EXPECT_EQ(u.Text(kRotationBox), u"30\u00BA");
       },
       [](Markup& m) { m.rotation = 30; }},
      {"rotation -45 typed checks its button",
       [](qw::DialogUser& u) {
         u.Type(kRotationBox, u"-45");
         EXPECT_TRUE(u.IsChecked(kRotationMinus45));
       },
       [](Markup& m) { m.rotation = -45; }},
      {"rotation 400 is 360",
       [](qw::DialogUser& u) {
         // The limit acts during typing: the box already reads 360 with its sign, though the focus
         // has not moved.
         u.Type(kRotationBox, u"400");
         EXPECT_EQ(u.Text(kRotationBox), u"360\u00BA");
       },
       [](Markup& m) { m.rotation = 360; }},
      {"rotation -1000 is -360", [](qw::DialogUser& u) { u.Type(kRotationBox, u"-1000"); },
       [](Markup& m) { m.rotation = -360; }},
      {"rotation not a number",
       [](qw::DialogUser& u) {
         u.Type(kRotationBox, u"abc");
         // Text that is no number is replaced by 0 on leaving. The markup's own rotation is 0 too,
         // so nothing differs in the file.
         Leave(u, kRotationBox);
         EXPECT_EQ(u.Text(kRotationBox), u"0\u00BA");
       },
       [](Markup&) {}},
      {"rotation spin up twice",
       [](qw::DialogUser& u) {
         StepSpin(u, kRotationSpin, true);
         StepSpin(u, kRotationSpin, true);
         EXPECT_EQ(u.Text(kRotationBox), u"2\u00BA");
       },
       [](Markup& m) { m.rotation = 2; }},
      {"rotation spin stops at 360",
       [](qw::DialogUser& u) {
         // At the upper limit a step up does nothing. In particular it does not wrap round to
         // -360.
         u.Type(kRotationBox, u"360");
         StepSpin(u, kRotationSpin, true);
       },
       [](Markup& m) { m.rotation = 360; }},
      {"opacity typed", [](qw::DialogUser& u) { u.Type(kOpacityBox, u"40"); }, [](Markup& m) { m.opacity = 40; }},
      {"opacity 150 is 100",
       [](qw::DialogUser& u) {
         // 50 comes first to move the slider away from 100, where it starts. Otherwise the
         // position check below would pass even if the slider ignored the box.
         u.Type(kOpacityBox, u"50");
         u.Type(kOpacityBox, u"150");
         EXPECT_EQ(SendMessageW(u.Item(kOpacitySlider), TBM_GETPOS, 0, 0), 100);
         Leave(u, kOpacityBox);
         EXPECT_EQ(u.Text(kOpacityBox), u"100%");
       },
       [](Markup&) {}},
      {"opacity by the slider",
       [](qw::DialogUser& u) {
         // Home takes the slider to 0 and the right arrow one step on to 1. The box has to follow,
         // just as the slider follows the box in the row before.
         u.PressKeyOn(kOpacitySlider, VK_HOME);
         u.PressKeyOn(kOpacitySlider, VK_RIGHT);
         EXPECT_EQ(u.Text(kOpacityBox), u"1%");
       },
       [](Markup& m) { m.opacity = 1; }},
      {"opacity spin down", [](qw::DialogUser& u) { StepSpin(u, kOpacitySpin, false); },
       [](Markup& m) { m.opacity = 99; }},
      {"scale on", [](qw::DialogUser& u) { u.Click(kScaleCheck); }, [](Markup& m) { m.scale = 50; }},
      {"scale 30",
       [](qw::DialogUser& u) {
         // The scale box is disabled until the check is ticked, so the click has to come before
         // the typing.
         u.Click(kScaleCheck);
         u.Type(kScaleBox, u"30");
       },
       [](Markup& m) { m.scale = 30; }},
      {"scale 0 is 1",
       [](qw::DialogUser& u) {
         u.Click(kScaleCheck);
         u.Type(kScaleBox, u"0");
         Leave(u, kScaleBox);
         EXPECT_EQ(u.Text(kScaleBox), u"1%");
       },
       [](Markup& m) { m.scale = 1; }},
      {"scale 250 is 100",
       [](qw::DialogUser& u) {
         u.Click(kScaleCheck);
         // There is no Leave here: the limit of 100 has to hold when OK follows the typing
         // directly.
         u.Type(kScaleBox, u"250");
       },
       [](Markup& m) { m.scale = 100; }},
      {"a size turns the scale off",
       [](qw::DialogUser& u) {
         // A fixed size and a scale exclude each other. Choosing 12 unticks the check, disables
         // the box and saves the markup without a scale.
         u.Click(kScaleCheck);
         u.Choose(kFontSizeBox, u"12");
         EXPECT_FALSE(u.IsChecked(kScaleCheck));
         EXPECT_FALSE(u.IsEnabled(kScaleBox));
       },
       [](Markup& m) { m.size = 12; }},
      {"focusing the size turns the scale off",
       [](qw::DialogUser& u) {
         u.Click(kScaleCheck);
         // Moving the focus is enough, with no size chosen. The markup is then saved with both its
         // size and its scale as they were.
         u.Focus(kFontSizeBox);
         EXPECT_FALSE(u.IsChecked(kScaleCheck));
       },
       [](Markup&) {}},
      {"vertical distance", [](qw::DialogUser& u) { u.Type(kVerticalBox, u"1.5"); },
       [](Markup& m) { m.vertical = 1.5f; }},
      {"horizontal distance", [](qw::DialogUser& u) { u.Type(kHorizontalBox, u"-2.25"); },
       [](Markup& m) { m.horizontal = -2.25f; }},
      {"distance incomplete",
       [](qw::DialogUser& u) {
         // "1." lacks its decimals and does not count as 1. On leaving, the box goes back to 0.00.
         u.Type(kVerticalBox, u"1.");
         Leave(u, kVerticalBox);
         EXPECT_EQ(u.Text(kVerticalBox), u"0.00");
       },
       [](Markup&) {}},
      {"distance spin up", [](qw::DialogUser& u) { StepSpin(u, kHorizontalSpin, true); },
       // 0.1 as the decimal edit rounds it to two places.
       [](Markup& m) { m.horizontal = FloatTextValue(u"0.10"); }},
      {"unit",
       [](qw::DialogUser& u) {
         // A markup stores one unit for both distances, so a choice in either list has to show in
         // the other.
         u.Choose(kHorizontalUnitList, u"Centimeters");
         EXPECT_EQ(u.SelectedText(kVerticalUnitList), u"Centimeters");
       },
       [](Markup& m) { m.unit = 2; }},
      {"vertical anchor", [](qw::DialogUser& u) { u.Choose(kVerticalAnchorList, u"Bottom"); },
       [](Markup& m) { m.locationType = 2; }},
      {"horizontal anchor", [](qw::DialogUser& u) { u.Choose(kHorizontalAnchorList, u"Right"); },
       [](Markup& m) { m.locationType = 6; }},
      {"page list",
       [](qw::DialogUser& u) {
         // Each radio button enables its own boxes, so the list can be typed while the from and to
         // boxes stay disabled.
         u.Click(kPageListRadio);
         EXPECT_TRUE(u.IsEnabled(kPageListBox));
         EXPECT_FALSE(u.IsEnabled(kPageFromBox));
         u.Type(kPageListBox, u"1-3,5");
       },
       [](Markup& m) {
         m.rangeType = 2;
         m.pages = u"1-3,5";
       }},
      {"pages from 5 to 3 are from 5 to 5",
       [](qw::DialogUser& u) {
         u.Click(kPageFromToRadio);
         Retype(u, kPageFromBox, u"5");
         // With an end before the start, the end is raised: 5 to 3 becomes 5 to 5, and not 3 to 3.
         Retype(u, kPageToBox, u"3");
         Leave(u, kPageToBox);
       },
       [](Markup& m) {
         m.rangeType = 1;
         m.from = 5;
         m.to = 5;
       }},
      {"a page typed just before OK",
       [](qw::DialogUser& u) {
         u.Click(kPageFromToRadio);
         // The focus stays in the box, so OK itself has to take up the number. A correction that
         // ran only when the box was left would miss the 4.
         Retype(u, kPageToBox, u"4");
       },
       [](Markup& m) {
         m.rangeType = 1;
         m.to = 4;
       }},
      {"page 0 is 1",
       [](qw::DialogUser& u) {
         u.Click(kPageFromToRadio);
         Retype(u, kPageToBox, u"0");
         // The 0 becomes 1 while the user types, before the box is left.
         EXPECT_EQ(u.Text(kPageToBox), u"1");
       },
       [](Markup& m) { m.rangeType = 1; }},
      {"page spins",
       [](qw::DialogUser& u) {
         u.Click(kPageFromToRadio);
         // Two steps take the end from 1 to 3. The step down on the start then meets the lower
         // limit and leaves it at 1.
         StepSpin(u, kPageToSpin, true);
         StepSpin(u, kPageToSpin, true);
         StepSpin(u, kPageFromSpin, false);  // not below 1
       },
       [](Markup& m) {
         m.rangeType = 1;
         m.to = 3;
       }},
      {"subset", [](qw::DialogUser& u) { u.Choose(kSubsetList, u"Odd pages only"); },
       [](Markup& m) { m.subtype = 2; }},
  };
  for (const FieldEdit& row : edits) {
    SCOPED_TRACE(row.what);
    // The profile is written anew for each row, so an edit cannot carry over into the next one.
    Write(Profile(MarkupXml(base)));
    // Capturing the row by reference is fine, because RunEditor returns after the dialogs have
    // closed.
    RunEditor(u"M", [&row](qw::DialogUser& user) {
      EXPECT_EQ(user.Caption(), u"Edit Security Watermark");
      row.edit(user);
      user.Ok();
      // A refused OK would leave the editor open and the file unchanged, so this tells a refusal
      // apart from a wrong value.
      EXPECT_TRUE(user.Ended());
    });
    Markup expected = base;
    row.expected(expected);
    // Compares the whole profile, so a field that changed by accident fails the row as well. UTF-8
    // makes the printed difference readable.
    EXPECT_EQ(qw::WideToUtf8(Saved()), qw::WideToUtf8(Profile(MarkupXml(expected))));
  }
}

TEST_F(SettingDialogTest, AStoredMarkupOpensInTheBoxesFormsAndIsSavedSo) {
  Markup stored;
  // The size box takes whole numbers: 10.5 opens as 10, and OK then stores the 10.
  stored.size = 10.5f;
  stored.rotation = 900;  // from a licence: beyond any box
  stored.opacity = -5;
  stored.from = 0;
  Write(Profile(MarkupXml(stored)));
  // Nothing is edited here. The values are brought into range as the editor opens, and OK alone is
  // enough to write them back.
  RunEditor(u"M", [](qw::DialogUser& user) {
    EXPECT_EQ(user.Text(kFontSizeBox), u"10");
    EXPECT_EQ(user.Text(kRotationBox), u"360\u00BA");
    EXPECT_EQ(user.Text(kOpacityBox), u"0%");
    EXPECT_FALSE(user.IsChecked(kScaleCheck));
    EXPECT_EQ(user.Text(kScaleBox), u"50%");
    EXPECT_EQ(user.Text(kPageFromBox), u"1");
    user.Ok();
  });
  // The four values as the boxes showed them. The rest of the markup has to come back unchanged.
  stored.size = 10;
  stored.rotation = 360;
  stored.opacity = 0;
  stored.from = 1;
  EXPECT_EQ(Saved(), Profile(MarkupXml(stored)));
}

TEST_F(SettingDialogTest, OkRefusesMissingNamesAndTextsDuplicatesAndBadPageRanges) {
  Markup first;
  first.name = u"First";
  Markup second;
  second.name = u"Second";
  Write(Profile(MarkupXml(first) + MarkupXml(second)));
  const std::u16string before = Saved();
  // One answer for each of the five refused OKs below.
  for (int i = 0; i < 5; ++i) host().QueueMessageBoxAnswer({IDOK, false});
  RunEditor(u"", [](qw::DialogUser& user) {
    // Each step repairs what the step before it was refused for and leaves one new fault, so the
    // boxes follow the order of the steps.
    user.Type(kMarkupTextBox, u"X");
    user.Ok();  // no name
    user.Type(kMarkupNameBox, u"   ");
    user.Ok();  // spaces only
    // "Second" exists already. Names are compared without regard to case, so this spelling is
    // refused too.
    user.Type(kMarkupNameBox, u"sECOND");
    user.Ok();  // a duplicate in other capitals
    user.Type(kMarkupNameBox, u"Third");
    user.Type(kMarkupTextBox, u"  ");
    user.Ok();  // text of spaces
    user.Type(kMarkupTextBox, u"X");
    user.Click(kPageListRadio);
    // The range has a start but no end.
    user.Type(kPageListBox, u"2-");
    user.Ok();  // an incomplete range
    // Five refusals have left the dialog open. The Cancel that follows must not write any of the
    // typed values.
    EXPECT_FALSE(user.Ended());
    user.Cancel();
  });
  EXPECT_EQ(Saved(), before);
  const auto boxes = host().MessageBoxes();
  ASSERT_EQ(boxes.size(), 5u);
  EXPECT_EQ(boxes[0].text, u"Watermark name is required to proceed.");
  EXPECT_EQ(boxes[1].text, u"Watermark name is required to proceed.");
  EXPECT_EQ(boxes[2].text, u"Watermark name cannot be a duplicate of existing name.");
  EXPECT_EQ(boxes[2].caption, u"Create Security Watermark");
  EXPECT_EQ(boxes[3].text, u"Watermark content cannot be empty.");
  EXPECT_EQ(boxes[4].text, u"Please specify a valid page range.");
  // In edit mode the markup's own name is no duplicate.
  RunEditor(u"Second", [](qw::DialogUser& user) {
    user.Type(kMarkupNameBox, u"SECOND");
    user.Ok();
    EXPECT_TRUE(user.Ended());
  });
  // The new capitals are saved although they match the old name, and the other markup is
  // untouched.
  second.name = u"SECOND";
  EXPECT_EQ(Saved(), Profile(MarkupXml(first) + MarkupXml(second)));
}

TEST_F(SettingDialogTest, ThePreviewFollowsTheWorkingValuesAndShowsNothingWithoutText) {
  Write(Profile(MarkupXml(Markup{})));
  host().QueueMessageBoxAnswer({IDOK, false});
  RunEditor(u"M", [](qw::DialogUser& user) {
    // The ink at the opening size, 24, is the measure for the larger size below.
    const int small = PreviewInk(user, kEditorPreviewControl);
    EXPECT_GT(small, 20) << "the markup as it opens";
    user.Choose(kFontSizeBox, u"72");
    const int large = PreviewInk(user, kEditorPreviewControl);
    // Three times the size would give about nine times the area. Asking for more than twice leaves
    // room for what the preview cuts off or scales.
    EXPECT_GT(large, 2 * small);
    user.Type(kMarkupTextBox, u"");
    EXPECT_EQ(PreviewInk(user, kEditorPreviewControl), 0) << "no text, no mark";
    user.Ok();
    EXPECT_FALSE(user.Ended()) << "content cannot be empty";
    user.Type(kMarkupTextBox, u"TEXT");
    // The same text at size 72 gives exactly the same ink, so neither emptying the text nor the
    // refused OK has disturbed the other working values.
    EXPECT_EQ(PreviewInk(user, kEditorPreviewControl), large);
    user.Cancel();
  });
  ASSERT_EQ(host().MessageBoxes().size(), 1u);
  EXPECT_EQ(host().MessageBoxes()[0].text, u"Watermark content cannot be empty.");
}

TEST_F(SettingDialogTest, CancelLeavesTheProfileFileByteForByte) {
  Write(wmtest::DefaultProfile());
  fs::rename(folder_ + "/Marks.xml", folder_ + "/Marks.xml");
  const std::string before = ReadBytes(Path());
  // Escape and the Cancel button are both tried, one after the other on the same file, which the
  // first pass must already have left intact.
  for (const bool escape : {false, true}) {
    RunEditor(u"Open time", [escape](qw::DialogUser& user) {
      // Changes several kinds of field, so that a value written before OK would show up in the
      // file.
      user.Type(kMarkupNameBox, u"Changed");
      user.Type(kMarkupTextBox, u"Other");
      user.Click(kUnderlineButton);
      user.Type(kRotationBox, u"90");
      user.Choose(kSubsetList, u"Even pages only");
      if (escape) user.PressKey(VK_ESCAPE);
      else user.Cancel();
      EXPECT_TRUE(user.Ended());
    }, [](qw::DialogUser& manager) {
      // The two leading spaces mark a markup below its profile. The manager has to show the old
      // name "Open time" and not "Changed".
      EXPECT_EQ(manager.TreeItems(kProfileTreeControl),
                (std::vector<std::u16string>{u"Marks", u"  Highly Confidential", u"  Open time", u"  Current User"}));
    });
    EXPECT_EQ(ReadBytes(Path()), before);
  }
}

TEST_F(SettingDialogTest, TheManagerAddsAndEditsMarkupsThroughTheEditorAndSavesTheProfile) {
  Write(Profile(MarkupXml(Markup{})));
  RunEditor(u"", [](qw::DialogUser& user) {
    user.Type(kMarkupNameBox, u"Added");
    user.Type(kMarkupTextBox, u"ADDED $DATE$");
    user.Ok();
  }, [this](qw::DialogUser& manager) {
    // The new markup goes after the existing ones and becomes the selected item.
    EXPECT_EQ(manager.TreeItems(kProfileTreeControl), (std::vector<std::u16string>{u"Marks", u"  M", u"  Added"}));
    EXPECT_EQ(manager.SelectedTreeItem(kProfileTreeControl), u"Added");
    // Saving leaves the one profile file and nothing beside it.
    EXPECT_EQ(Files(), std::vector<std::string>{"Marks.xml"});
  });
  // Parsed again from the file, so the checks below see what was saved and not what the dialogs
  // hold in memory.
  CQSWatermarkMarkupParse saved(Saved().c_str());
  ASSERT_EQ(saved.GetMarkupCount(), 2);
  // The index counts from 0, so 1 is the added markup. The getters below read the markup selected
  // here.
  saved.SelectMarkup(1);
  EXPECT_EQ(saved.GetName(), u"Added");
  EXPECT_EQ(saved.GetText(), u"ADDED $DATE$");
  EXPECT_EQ(saved.GetLocationType(), 4) << "center, center";
  EXPECT_EQ(saved.GetLocationUnit(), kUnitInches);
  // Edited, the label follows the new name.
  RunEditor(u"Added", [](qw::DialogUser& user) {
    EXPECT_EQ(user.Text(kMarkupNameBox), u"Added");
    EXPECT_EQ(user.Text(kMarkupTextBox), u"ADDED $DATE$");
    user.Type(kMarkupNameBox, u"Edited");
    user.Ok();
  }, [](qw::DialogUser& manager) {
    // The edit replaces the markup in its place. A third entry would mean that it had been added
    // as a new one.
    EXPECT_EQ(manager.TreeItems(kProfileTreeControl), (std::vector<std::u16string>{u"Marks", u"  M", u"  Edited"}));
  });
  CQSWatermarkMarkupParse edited(Saved().c_str());
  edited.SelectMarkup(1);
  EXPECT_EQ(edited.GetName(), u"Edited");
}

TEST_F(SettingDialogTest, TheColourDialogKeepsItsCustomColoursInTheHostsSettingsOnlyWhenThereAreSixteen) {
  Write(Profile(MarkupXml(Markup{})));
  // A stored value of another size is ignored, and then replaced.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRegistryPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // A colour takes four bytes, so this value holds two and a full set of sixteen takes 64. If it
  // were read, the first custom colour would be "1, 2, 3".
  const BYTE shortValue[8] = {1, 2, 3, 0, 4, 5, 6, 0};
  RegSetValueExW(key, kCustomColorsValue, 0, REG_BINARY, shortValue, sizeof shortValue);
  RegCloseKey(key);
  RunEditor(u"M", [](qw::DialogUser& user) {
    qw::QueueDialogScript(qw::kChooseColorTemplate, [](qw::DialogUser& color) {
      EXPECT_EQ(color.ListItems(COLOR_CUSTOM1)[0], u"0, 0, 0") << "the short value is not read";
      // Red and blue are left at 0, so adding the colour puts 0, 128, 0 into the first custom
      // place.
      color.Type(COLOR_GREEN_BOX, u"128");
      color.Click(COLOR_ADD);
      color.Ok();
    });
    user.Click(kColorButton);
    // When the colour dialog closes, the focus returns to the button that opened it.
    EXPECT_EQ(GetFocus(), user.Item(kColorButton));
    // OK saves the green into the markup, and the second run below expects to find it there.
    user.Ok();
  });
  // The buffer is twice the expected 64 bytes, so a value that is somewhat too long shows up in
  // the size check.
  BYTE stored[128] = {};
  DWORD size = sizeof stored;
  ASSERT_TRUE(ReadRegistryBinary(HKEY_CURRENT_USER, kRegistryPath, kCustomColorsValue, &size, stored));
  ASSERT_EQ(size, 64u);
  // The bytes of a colour are red, green, blue and a zero, so 128 stands at index 1.
  EXPECT_EQ(stored[0], 0);
  EXPECT_EQ(stored[1], 128);
  EXPECT_EQ(stored[2], 0);
  // Sixteen stored colours are what the dialog offers next time.
  RunEditor(u"M", [](qw::DialogUser& user) {
    qw::QueueDialogScript(qw::kChooseColorTemplate, [](qw::DialogUser& color) {
      EXPECT_EQ(color.ListItems(COLOR_CUSTOM1)[0], u"0, 128, 0");
      EXPECT_EQ(color.Text(COLOR_GREEN_BOX), u"128") << "the markup's colour";
      color.Cancel();
    });
    user.Click(kColorButton);
    user.Cancel();
  });
}

}  // namespace
