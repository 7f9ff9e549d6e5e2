// The filtered edits in a dialog, typed into by the scripted user.
#include "controls/NumericEdits.h"

#include <string>

#include "ControlsTestSupport.h"
#include "host/host.h"

namespace {

using ctest::ControlsTest;
using ctest::TestDialog;

constexpr int kInteger = 101, kUInteger = 102, kFloat = 103, kPages = 104, kFontSize = 105;

struct EditsDialog : TestDialog {
  EditsDialog() : TestDialog(ctest::kEditsDialog) {
    exchange = [this](TestDialog&, CDataExchange* dx) {
      DDX_Control(dx, kInteger, integer);
      DDX_Control(dx, kUInteger, uinteger);
      DDX_Control(dx, kFloat, decimal);
      DDX_Control(dx, kPages, pages);
      DDX_Control(dx, kFontSize, fontSize);
    };
  }
  CIntegerEdit integer;
  CUIntegerEdit uinteger;
  CFloatEdit decimal;
  CPageNoInputEdit pages;
  CFontSizeComboBox fontSize;
};

class NumericEditsTest : public ControlsTest {
 protected:
  void TearDown() override {
    host().SetUiLanguage(1033);
    ControlsTest::TearDown();
  }
};

TEST_F(NumericEditsTest, PageRangesAreTypedKeyByKey) {
  EditsDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    user.TypeKeys(kPages, u"1-");
    EXPECT_EQ(dialog.pages.CheckText(), kTextIncomplete);
    user.TypeKeys(kPages, u"3");
    EXPECT_EQ(dialog.pages.CheckText(), kTextComplete);
    user.TypeKeys(kPages, u",5,9-* -3");  // the blank beeps, the second range cannot follow a star
    EXPECT_EQ(user.Text(kPages), u"1-3,5,9-*");
    EXPECT_EQ(qw::Beeps(), std::vector<UINT>{0});
    user.SelectText(kPages, 0, -1);
    user.TypeKeys(kPages, u"0");  // no page starts with 0
    EXPECT_EQ(user.Text(kPages), u"1-3,5,9-*");
    user.TypeKeys(kPages, u"10");
    EXPECT_EQ(user.Text(kPages), u"10");
    user.Ok();
  });
}

TEST_F(NumericEditsTest, IntegersTakeASignAndReadBackTheirValue) {
  EditsDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    user.TypeKeys(kInteger, u"-");
    EXPECT_EQ(dialog.integer.CheckText(), kTextIncomplete);
    EXPECT_EQ(dialog.integer.GetValue(), 0);
    user.TypeKeys(kInteger, u"4-5x");  // a minus after a digit is dropped, a letter beeps
    EXPECT_EQ(user.Text(kInteger), u"-45");
    EXPECT_EQ(qw::Beeps().size(), 1u);
    dialog.integer.SetValue(45, kDegreeSign);
    EXPECT_EQ(user.Text(kInteger), u"45\u00BA");
    EXPECT_EQ(dialog.integer.CheckText(), kTextComplete);
    EXPECT_EQ(dialog.integer.GetValue(), 45);
    // A pasted number far beyond int is clamped, not overflowed.
    dialog.integer.SetWindowText(u"-99999999999999999999");
    EXPECT_EQ(dialog.integer.GetValue(), INT32_MIN);
    // Selecting everything and pressing the backspace empties an integer edit.
    user.SelectText(kInteger, 0, -1);
    user.TypeKeys(kInteger, u"\b");
    EXPECT_EQ(user.Text(kInteger), u"");

    dialog.uinteger.SetValue(50, u'%');
    EXPECT_EQ(user.Text(kUInteger), u"50%");
    EXPECT_EQ(dialog.uinteger.GetValue(), 50u);
    user.SelectText(kUInteger, 0, -1);
    user.TypeKeys(kUInteger, u"%7");  // "%" cannot come before a digit
    EXPECT_EQ(user.Text(kUInteger), u"7");
    user.Ok();
  });
}

TEST_F(NumericEditsTest, DecimalsFollowTheLanguagesSeparator) {
  host().SetUiLanguage(49009);  // a host language that writes decimals with a comma
  EditsDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    dialog.decimal.SetValue(1.5f);
    EXPECT_EQ(user.Text(kFloat), u"1,50");
    user.SelectText(kFloat, 0, -1);
    user.TypeKeys(kFloat, u"2.");  // the point is dropped without a beep
    EXPECT_EQ(user.Text(kFloat), u"2");
    EXPECT_TRUE(qw::Beeps().empty());
    user.TypeKeys(kFloat, u",346");
    EXPECT_NEAR(dialog.decimal.GetValue(), 2.35f, 1e-5f);
    dialog.decimal.SetWindowText(u"2,344");
    EXPECT_NEAR(dialog.decimal.GetValue(), 2.34f, 1e-5f);
    dialog.decimal.SetWindowText(u"5,");
    EXPECT_EQ(dialog.decimal.CheckText(), kTextIncomplete);
    EXPECT_EQ(dialog.decimal.GetValue(), 0.0f);
    // The float edit classifies the backspace: emptying the text is refused.
    user.SelectText(kFloat, 0, -1);
    user.TypeKeys(kFloat, u"\b");
    EXPECT_EQ(user.Text(kFloat), u"5,");
    user.Ok();
  });
}

TEST_F(NumericEditsTest, TheFontSizeBoxFiltersItsEditPart) {
  EditsDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    // The edit part asked for its colours when the dialog was first painted.
    ASSERT_NE(dialog.fontSize.m_edit.m_hWnd, nullptr);
    user.TypeKeys(kFontSize, u"1a2%");
    EXPECT_EQ(user.Text(kFontSize), u"12%");
    EXPECT_EQ(dialog.fontSize.m_edit.GetValue(), 12u);
    EXPECT_EQ(qw::Beeps().size(), 1u);
    user.Ok();
  });
  EXPECT_EQ(dialog.fontSize.m_edit.m_hWnd, nullptr) << "unbound when the box went";
}

}  // namespace
