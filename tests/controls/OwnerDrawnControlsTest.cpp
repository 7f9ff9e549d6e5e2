// The owner-drawn controls in a dialog: what their pictures show (the PNG
// images' own pixels, drawn by the host), what they record, and what the
// scripted user can do with them.
#include <string>

#include "ControlsTestSupport.h"
#include "ScopedSetting.h"
#include "controls/ColorButton.h"
#include "controls/PngControls.h"
#include "controls/WideComboBox.h"

namespace {

using ctest::BoxOf;
using ctest::ControlsTest;
using ctest::TestDialog;

// These ids must match the controls of the kButtonsDialog template, because DDX_Control finds each
// window by its id.
constexpr int kImageButton = 201, kTextButton = 202, kPicture = 203, kColor = 204, kWide = 205;
// These are the colours the tests look for in the captures: red and blue come from the normal
// image, green from the checked one and grey from the disabled one. A changed test image needs a
// matching change here.
constexpr COLORREF kRed = RGB(255, 0, 0), kBlue = RGB(0, 0, 255), kGreen = RGB(0, 255, 0), kGrey = RGB(128, 128, 128);

// The dialog ties the controls under test to their windows in exchange and gives them their images
// in onInit, so each test starts with loaded pictures and changes only what it checks.
struct ButtonsDialog : TestDialog {
  ButtonsDialog() : TestDialog(ctest::kButtonsDialog) {
    exchange = [this](TestDialog&, CDataExchange* dx) {
      DDX_Control(dx, kImageButton, imageButton);
      DDX_Control(dx, kTextButton, textButton);
      DDX_Control(dx, kPicture, picture);
      DDX_Control(dx, kColor, color);
      DDX_Control(dx, kWide, wide);
    };
    onInit = [this](TestDialog&) {
      // The argument order is disabled, normal, checked. Swapping two of them still compiles, and
      // only the colour checks would notice.
      imageButton.SetImages(ctest::kDisabledImage, ctest::kNormalImage, ctest::kCheckedImage);
      textButton.SetImages(ctest::kDisabledImage, ctest::kNormalImage, ctest::kCheckedImage);
      // TRUE keeps the picture under high contrast. The high contrast test later passes FALSE to
      // see it replaced.
      picture.SetImage(ctest::kNormalImage, TRUE);
    };
  }
  CPNGButton imageButton;
  CPNGButton textButton;
  CPNGStatic picture;
  CColorButton color;
  CAutoAdjustWideComboBox wide;
};

// Returns copies of the recorded calls with the given op, in the order they were drawn. Because
// they are copies, callers may pass a temporary capture and still index the result afterwards.
std::vector<qw::DrawCall> CallsOf(const qw::Capture& picture, const std::string& op) {
  std::vector<qw::DrawCall> calls;
  for (const qw::DrawCall& c : picture.calls)
    if (c.op == op) calls.push_back(c);
  return calls;
}

class OwnerDrawnControlsTest : public ControlsTest {
 protected:
  // The baselines are taken once the base class has set up the host and before a test creates a
  // dialog, so TearDown compares only what the test itself left alive.
  void SetUp() override {
    ControlsTest::SetUp();
    bitmaps_ = host().Handles().live["HostBitmap"];
    devices_ = host().Handles().live["RenderDevice"];
  }
  // By now the test body has ended and its dialog is gone. The counts are compared before the base
  // class tears down, while the host is still in its test state.
  void TearDown() override {
    // Every paint released the host's bitmap and device.
    EXPECT_EQ(host().Handles().live["HostBitmap"], bitmaps_);
    EXPECT_EQ(host().Handles().live["RenderDevice"], devices_);
    ControlsTest::TearDown();
  }
  int bitmaps_ = 0, devices_ = 0;
};

TEST_F(OwnerDrawnControlsTest, APngButtonDrawsItsImageCentredWithARaisedBorder) {
  ButtonsDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    const qw::Capture shot = qw::CaptureWindow(user.Item(kImageButton));  // 60 x 33 pixels
    ASSERT_EQ(shot.width, 60);
    EXPECT_EQ(BoxOf(shot, kRed).left, 22);  // (60 - 16) / 2
    EXPECT_EQ(BoxOf(shot, kRed).top, 8);    // (33 - 16) / 2, cut
    EXPECT_EQ(BoxOf(shot, kRed).right - BoxOf(shot, kRed).left, 16);
    // Blue starts 4 pixels inside the image, 22 + 4 = 26, which shows that the picture is drawn
    // unscaled.
    EXPECT_EQ(BoxOf(shot, kBlue).left, 26);
    // (59, 32) is the last pixel of the 60 x 33 button. Shadow there and highlight near the top
    // left make the border look raised.
    EXPECT_EQ(shot.Color(59, 32), GetSysColor(COLOR_BTNSHADOW));
    EXPECT_EQ(shot.Color(1, 1), GetSysColor(COLOR_BTNHIGHLIGHT));

    // Pressed: one pixel right and down, the border sunken.
    dialog.imageButton.SetState(TRUE);
    const qw::Capture pressed = qw::CaptureWindow(user.Item(kImageButton));
    EXPECT_EQ(BoxOf(pressed, kRed).left, 23);
    EXPECT_EQ(BoxOf(pressed, kRed).top, 9);
    // The pressed border swaps the colours, so the top left is now in shadow.
    EXPECT_EQ(pressed.Color(1, 1), GetSysColor(COLOR_BTNSHADOW));
    dialog.imageButton.SetState(FALSE);

    // Checked, then disabled: the disabled image wins, with no border.
    dialog.imageButton.SetChecked(TRUE);
    EXPECT_EQ(BoxOf(qw::CaptureWindow(user.Item(kImageButton)), kGreen).left, 22);
    dialog.imageButton.EnableWindow(FALSE);
    // The button is still checked here, so finding grey rather than green shows that the disabled
    // state is looked at first.
    const qw::Capture disabled = qw::CaptureWindow(user.Item(kImageButton));
    EXPECT_EQ(BoxOf(disabled, kGrey).left, 22);
    EXPECT_EQ(disabled.Color(59, 32), RGB(255, 255, 255)) << "no border";
    EXPECT_TRUE(CallsOf(disabled, "FocusRect").empty());
    user.Cancel();
  });
}

TEST_F(OwnerDrawnControlsTest, ButtonImagesScaleWithTheScreenButStaticsDoNot) {
  // Declared before the dialog, so it is in force when the controls are created and outlives them,
  // as locals are destroyed in reverse order.
  qtest::ScopedSetting dpi("SCREEN_DPI", "144");
  ButtonsDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    const RECT button = BoxOf(qw::CaptureWindow(user.Item(kImageButton)), kRed);
    // 16 * 144 / 96 = 24 pixels, and centring that in 60 pixels gives the left edge (60 - 24) / 2
    // = 18.
    EXPECT_EQ(button.right - button.left, 24);
    EXPECT_EQ(button.left, 18);
    dialog.picture.SetDrawMode(1);
    const RECT still = BoxOf(qw::CaptureWindow(user.Item(kPicture)), kRed);
    // The static keeps the image's own 16 pixels at this resolution and, unstretched, draws it
    // from the left edge.
    EXPECT_EQ(still.right - still.left, 16);
    EXPECT_EQ(still.left, 0);
    user.Cancel();
  });
}

TEST_F(OwnerDrawnControlsTest, AButtonWithTextDrawsImageAndTextAsOneGroup) {
  ButtonsDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    dialog.textButton.SetText(u"Refresh");
    // A null text leaves the earlier one in place, which is why "Refresh" is still expected below.
    dialog.textButton.SetText(nullptr);  // ignored
    dialog.textButton.SetTextColor(RGB(0, 0, 255));
    const qw::Capture shot = qw::CaptureWindow(user.Item(kTextButton));  // 180 x 33
    const std::vector<qw::DrawCall> texts = CallsOf(shot, "Text");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, u"Refresh");
    EXPECT_EQ(texts[0].color, RGB(0, 0, 255));
    // The text width is read from the recorded rectangle, so the expected positions hold for
    // whatever font is in use.
    const LONG t = texts[0].rect.right - texts[0].rect.left;
    // Image, a gap of a quarter of the image (4) and text are centred together, then moved 2
    // pixels left. With a text 60 wide: (180 - 4 - 60 - 16) / 2 - 2 = 48, and the text starts at
    // 68.
    const LONG imageLeft = (180 - 16 / 4 - t - 16) / 2 - 2;
    EXPECT_EQ(BoxOf(shot, kRed).left, imageLeft);
    EXPECT_EQ(texts[0].rect.left, imageLeft + 20);  // five quarters of the image's height
    EXPECT_EQ(texts[0].format, static_cast<UINT>(DT_SINGLELINE | DT_VCENTER));
    // Disabled: grey text.
    dialog.textButton.EnableWindow(FALSE);
    // The grey wins over the blue set with SetTextColor.
    EXPECT_EQ(CallsOf(qw::CaptureWindow(user.Item(kTextButton)), "Text")[0].color, GetSysColor(COLOR_GRAYTEXT));
    // Focused: the focus rectangle 3 pixels inside.
    dialog.textButton.EnableWindow(TRUE);
    ::SetFocus(user.Item(kTextButton));
    // The button had to be enabled again first, since a disabled window cannot take the keyboard
    // focus.
    const std::vector<qw::DrawCall> focus = CallsOf(qw::CaptureWindow(user.Item(kTextButton)), "FocusRect");
    ASSERT_EQ(focus.size(), 1u);
    EXPECT_EQ(focus[0].rect.left, 3);
    // The button is 33 pixels high, so 3 pixels inside its lower edge is 30.
    EXPECT_EQ(focus[0].rect.bottom, 30);
    user.Cancel();
  });
}

TEST_F(OwnerDrawnControlsTest, AMissingImageLeavesTheBackgroundAndTheBorder) {
  ButtonsDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    dialog.textButton.SetText(u"Gone");
    // The button is enabled and unchecked, so the middle id is the one used, and it names no
    // image.
    dialog.textButton.SetImages(0, 1, 0);
    const qw::Capture shot = qw::CaptureWindow(user.Item(kTextButton));
    EXPECT_TRUE(CallsOf(shot, "Text").empty()) << "the text goes with the image";
    EXPECT_EQ(shot.Color(179, 32), GetSysColor(COLOR_BTNSHADOW));
    user.Cancel();
  });
}

TEST_F(OwnerDrawnControlsTest, AStaticDrawsByItsMode) {
  ButtonsDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    HWND item = user.Item(kPicture);  // 180 x 65
    dialog.picture.SetDrawMode(1);
    dialog.picture.SetStretch(TRUE);
    const qw::Capture stretched = qw::CaptureWindow(item);
    // Stretched, the image fills all of the 180 x 65 control: red near the first corner and at the
    // last pixel (179, 64), blue in the centre.
    EXPECT_EQ(stretched.Color(2, 2), kRed);
    EXPECT_EQ(stretched.Color(90, 32), kBlue);
    EXPECT_EQ(stretched.Color(179, 64), kRed);

    // Two lines in the middle half, one per quarter; the indent moves them.
    dialog.picture.SetDrawMode(3);
    dialog.picture.SetStretch(FALSE);
    dialog.picture.SetTextColor(RGB(255, 255, 255));
    dialog.picture.SetTextIndent(35);
    dialog.picture.SetText(u"First line\r\nSecond line");
    std::vector<qw::DrawCall> texts = CallsOf(qw::CaptureWindow(item), "Text");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].text, u"First line");
    // A quarter of the height is 65 / 4 = 16, cut to whole pixels, so the lines take 16 to 32 and
    // 32 to 48.
    EXPECT_EQ(texts[0].rect.top, 16);
    EXPECT_EQ(texts[0].rect.bottom, 32);
    EXPECT_EQ(texts[1].text, u"Second line");
    EXPECT_EQ(texts[1].rect.top, 32);
    EXPECT_EQ(texts[1].rect.bottom, 48);
    EXPECT_EQ(texts[0].rect.left, 35);
    EXPECT_EQ(texts[0].color, RGB(255, 255, 255));
    // A transparent background mode keeps the text from painting a box over the picture behind it.
    EXPECT_EQ(texts[0].bkMode, TRANSPARENT);
    // Without CR LF: one line over the whole height.
    dialog.picture.SetText(u"One line");
    texts = CallsOf(qw::CaptureWindow(item), "Text");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rect.top, 0);
    EXPECT_EQ(texts[0].rect.bottom, 65);

    // The background fill leaves two pixels on each side.
    dialog.picture.EnableBackgroundFill();
    dialog.picture.SetDrawMode(0);
    const qw::Capture filled = qw::CaptureWindow(item);
    // Mode 0 draws neither picture nor text here, so only the fill shows. Column 2 is the first
    // filled one, and column 1 still has the button face colour.
    EXPECT_EQ(filled.Color(2, 50), GetSysColor(COLOR_INACTIVECAPTION));
    EXPECT_EQ(filled.Color(1, 50), GetSysColor(COLOR_BTNFACE));
    user.Cancel();
  });
}

TEST_F(OwnerDrawnControlsTest, HighContrastReplacesOnlyPicturesThatMayGo) {
  qtest::ScopedSetting contrast("HOST_HIGH_CONTRAST", "1");
  ButtonsDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    HWND item = user.Item(kPicture);
    dialog.picture.SetDrawMode(1);
    EXPECT_EQ(BoxOf(qw::CaptureWindow(item), kRed).left, 0) << "kept";
    dialog.picture.SetImage(ctest::kNormalImage, FALSE);
    const qw::Capture block = qw::CaptureWindow(item);
    EXPECT_EQ(block.Color(90, 32), GetSysColor(COLOR_HIGHLIGHT));
    // A right edge of 0 stands for an empty box: no red pixel is left.
    EXPECT_EQ(BoxOf(block, kRed).right, 0);
    dialog.picture.SetDrawMode(2);
    dialog.picture.SetText(u"Label");
    EXPECT_EQ(CallsOf(qw::CaptureWindow(item), "Text")[0].color, GetSysColor(COLOR_HIGHLIGHTTEXT));
    user.Cancel();
  });
}

TEST_F(OwnerDrawnControlsTest, AColourButtonFollowsItsColourAndTheTextColour) {
  ButtonsDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    HWND item = user.Item(kColor);  // 60 x 33
    // Windows sends WM_DRAWITEM only for owner-drawn buttons, so without this type the colour
    // would not be drawn at all. The mask strips the other style bits.
    EXPECT_EQ(GetWindowLongPtrW(item, GWL_STYLE) & BS_TYPEMASK, static_cast<LONG_PTR>(BS_OWNERDRAW));
    dialog.color.m_color = RGB(0, 128, 0);
    qw::Capture shot = qw::CaptureWindow(item);
    EXPECT_EQ(shot.Color(30, 16), RGB(0, 128, 0));
    EXPECT_EQ(shot.Color(0, 0), RGB(0, 0, 0));  // the frame in the text colour
    EXPECT_EQ(shot.Color(3, 3), GetSysColor(COLOR_BTNFACE));
    // From the outside in come the frame, a ring of button face up to pixel 3, and the chosen
    // colour from pixel 4.
    EXPECT_EQ(shot.Color(4, 4), RGB(0, 128, 0));
    // Only the member is assigned, with no call to invalidate the window; the capture paints again
    // and picks up the new value.
    dialog.color.m_color = RGB(200, 0, 200);
    EXPECT_EQ(qw::CaptureWindow(item).Color(30, 16), RGB(200, 0, 200));
    {
      // The inner block limits high contrast to this one check.
      qtest::ScopedSetting contrast("HOST_HIGH_CONTRAST", "1");
      dialog.color.EnableWindow(FALSE);
      EXPECT_EQ(qw::CaptureWindow(item).Color(0, 0), GetSysColor(COLOR_GRAYTEXT));
      dialog.color.EnableWindow(TRUE);
    }
    user.Cancel();
  });
}

TEST_F(OwnerDrawnControlsTest, TheWideComboBoxWidensItsListBeforeItOpens) {
  ButtonsDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    const std::u16string longest = u"An entry far wider than its box";
    dialog.wide.AddString(u"short");
    dialog.wide.AddString(longest.c_str());
    EXPECT_TRUE(user.DropDown(kWide));
    auto font = static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
    // The longest entry decides: its width, plus 17 pixels, plus the width of one "0". With a text
    // of 200 and a digit of 8 that makes 225. Both are measured in the system font, so the sum
    // does not depend on a fixed text width.
    const LONG expected = qw::MeasureText(font, longest).cx + 17 + qw::MeasureText(font, u"0").cx;
    EXPECT_EQ(dialog.wide.GetDroppedWidth(), expected);
    user.Cancel();
  });
}

}  // namespace
