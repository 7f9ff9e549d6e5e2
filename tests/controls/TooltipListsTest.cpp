// Lists that show an item's whole text in a tooltip: the check list (MFC's
// tooltips, two rights explained) and the combo box's shared tooltip window
// for its text, its edit part and the items of its open list.
#include "controls/TooltipLists.h"

#include <memory>
#include <string>

#include "ControlsTestSupport.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"

namespace {

using ctest::ControlsTest;
using ctest::TestDialog;

constexpr UINT kListsDialog = 9102;
constexpr int kCheckList = 302, kDropList = 303, kDropDown = 304;
const std::u16string kLong = u"A rather long entry that cannot fit in the box";

struct TipsDialog : TestDialog {
  TipsDialog() : TestDialog(kListsDialog) {
    exchange = [this](TestDialog&, CDataExchange* dx) {
      DDX_Control(dx, kCheckList, rights);
      DDX_Control(dx, kDropList, names);
      DDX_Control(dx, kDropDown, typed);
    };
    onInit = [this](TestDialog&) {
      for (const char16_t* text : {u"Print", u"Content Copying", u"Content Copying for Accessibility"})
        rights.AddString(text);
      names.AddString(u"short");
      names.AddString(kLong.c_str());
    };
  }
  CTTCheckListBox rights;
  CTTComboBox names;
  CTTComboBox typed;
};

class TooltipListsTest : public ControlsTest {
 protected:
  void SetUp() override {
    ControlsTest::SetUp();
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
  }
  void TearDown() override {
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    ControlsTest::TearDown();
  }
  static POINT RowCentre(HWND list, int row) {
    RECT r{};
    SendMessageW(list, LB_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&r));
    return {r.left + 30, (r.top + r.bottom) / 2};
  }
  static std::u16string TipText() {
    WCHAR text[256] = {};
    GetWindowTextW(CTTComboBox::s_tooltip, text, 256);
    return text;
  }
};

TEST_F(TooltipListsTest, CheckListItemsShowTheirTextOrWhatTheRightMeans) {
  TipsDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    HWND list = user.Item(kCheckList);
    struct Case {
      int row;
      std::u16string tip;
    };
    const Case cases[] = {
        {0, u"Print"},
        {1, u"Enable copying of text, images and other content"},
        {2, u"Enable text access of screen reader devices for the visually impaired"},
    };
    for (const Case& c : cases) {
      const POINT at = RowCentre(list, c.row);
      user.PointAt(kCheckList, at.x, at.y);
      EXPECT_EQ(user.ShownToolTip(), c.tip) << c.row;
    }
    // Below every item the nearest one is the tool, but its rectangle is
    // the item's: nothing is shown there.
    RECT client;
    GetClientRect(list, &client);
    user.PointAt(kCheckList, 30, client.bottom - 2);
    EXPECT_EQ(user.ShownToolTip(), u"");
    // The box in front of an item checks it.
    const POINT box = RowCentre(list, 0);
    user.LeftClickAt(kCheckList, 4, box.y);
    EXPECT_EQ(dialog.rights.GetCheck(0), 1);
    user.LeftClickAt(kCheckList, 60, box.y);
    EXPECT_EQ(dialog.rights.GetCheck(0), 1) << "only the box toggles";
    user.Ok();
  });
}

TEST_F(TooltipListsTest, ATruncatedListItemShowsItsWholeTextForNineSeconds) {
  TipsDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    ASSERT_TRUE(IsWindow(CTTComboBox::s_tooltip));
    HWND list = dialog.names.m_info.hwndList;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(dialog.names.GetListBox()->m_hWnd, list);
    user.DropDown(kDropList);
    const POINT longItem = RowCentre(list, 1);
    user.PointAtWindow(list, 5, longItem.y);
    EXPECT_TRUE(IsWindowVisible(CTTComboBox::s_tooltip));
    EXPECT_EQ(TipText(), kLong);
    EXPECT_EQ(CTTComboBox::s_tooltipItem, 1);
    // Two pixels larger than the text on every side, over the item.
    RECT tip, item{};
    GetWindowRect(CTTComboBox::s_tooltip, &tip);
    SendMessageW(list, LB_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&item));
    MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&item), 2);
    const SIZE text = qw::MeasureText(CTTComboBox::s_font, kLong);
    EXPECT_EQ(tip.left, item.left - 2);
    EXPECT_EQ(tip.right - tip.left, text.cx + 4);
    EXPECT_EQ(tip.bottom - tip.top, text.cy + 4);
    const qw::Capture shot = qw::CaptureWindow(CTTComboBox::s_tooltip);
    EXPECT_EQ(shot.Color(1, 1), GetSysColor(COLOR_INFOBK));
    EXPECT_EQ(shot.Color(0, 0), RGB(0, 0, 0)) << "framed in black";
    // Moving within the item shows nothing new; the item that fits hides it.
    ShowWindow(CTTComboBox::s_tooltip, SW_HIDE);
    user.PointAtWindow(list, 9, longItem.y + 1);
    EXPECT_FALSE(IsWindowVisible(CTTComboBox::s_tooltip));
    user.PointAtWindow(list, 5, RowCentre(list, 1).y);  // same item again: still nothing
    EXPECT_FALSE(IsWindowVisible(CTTComboBox::s_tooltip));
    user.PointAtWindow(list, 5, RowCentre(list, 0).y);
    EXPECT_FALSE(IsWindowVisible(CTTComboBox::s_tooltip));
    EXPECT_EQ(CTTComboBox::s_tooltipItem, 0);
    user.PointAtWindow(list, 5, longItem.y);
    EXPECT_TRUE(IsWindowVisible(CTTComboBox::s_tooltip));
    qw::AdvanceTimerClock(8999);
    user.Pump();
    EXPECT_TRUE(IsWindowVisible(CTTComboBox::s_tooltip));
    qw::AdvanceTimerClock(1);
    user.Pump();
    EXPECT_FALSE(IsWindowVisible(CTTComboBox::s_tooltip)) << "hidden after 9000 ms";
    user.Cancel();
  });
}

TEST_F(TooltipListsTest, TheBoxAndItsEditPartShowTheirTextWhenThePointerRests) {
  TipsDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    dialog.names.SetCurSel(1);
    user.PointAt(kDropList, 10, 5);
    user.RestPointer();
    EXPECT_TRUE(IsWindowVisible(CTTComboBox::s_tooltip));
    EXPECT_EQ(TipText(), kLong);
    user.PointAway();
    EXPECT_FALSE(IsWindowVisible(CTTComboBox::s_tooltip));
    // The edit part of a drop-down box.
    HWND edit = dialog.typed.m_info.hwndItem;
    ASSERT_NE(edit, nullptr);
    user.Type(kDropDown, kLong);
    user.PointAtWindow(edit, 5, 5);
    user.RestPointer();
    EXPECT_TRUE(IsWindowVisible(CTTComboBox::s_tooltip));
    EXPECT_EQ(TipText(), kLong);
    // A short text fits: no tooltip.
    user.PointAway();
    user.Type(kDropDown, u"12");
    user.PointAtWindow(edit, 5, 5);
    user.RestPointer();
    EXPECT_FALSE(IsWindowVisible(CTTComboBox::s_tooltip));
    user.Cancel();
  });
}

TEST_F(TooltipListsTest, ComboBoxesShareOneTooltipWindowWhileAnyIsLeft) {
  auto first = std::make_unique<CTTComboBox>();
  HWND shared = CTTComboBox::s_tooltip;
  ASSERT_TRUE(IsWindow(shared));
  auto second = std::make_unique<CTTComboBox>();
  EXPECT_EQ(CTTComboBox::s_tooltip, shared);
  CWnd parent;
  parent.CreateEx(0, nullptr, u"host", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200, nullptr, nullptr);
  // Bound to existing boxes, as a dialog's data exchange binds them (a box
  // the object creates has no parts yet when it is bound).
  auto make = [&](DWORD style, int y, int id) {
    return CreateWindowExW(0, WC_COMBOBOXW, nullptr, WS_CHILD | WS_VISIBLE | style, 0, y, 100, 24, parent.m_hWnd,
                           reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
  };
  ASSERT_TRUE(first->SubclassWindow(make(CBS_DROPDOWNLIST, 0, 1)));
  ASSERT_TRUE(second->SubclassWindow(make(CBS_DROPDOWN, 30, 2)));
  EXPECT_EQ(CTTComboBox::s_procs.size(), 4u) << "two lists, one edit and the tooltip";
  first.reset();
  EXPECT_TRUE(IsWindow(shared)) << "the second box still uses it";
  second.reset();
  EXPECT_FALSE(IsWindow(shared));
  EXPECT_EQ(CTTComboBox::s_tooltip, nullptr);
  EXPECT_TRUE(CTTComboBox::s_procs.empty());
  parent.DestroyWindow();
}

}  // namespace
