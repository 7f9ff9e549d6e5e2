// The sortable list of users and levels: adding users, sorting by the
// headers (with and without visual styles), the row colours, and the level
// drop-down driven by the scripted user's mouse and menu choices.
#include "controls/SortListCtrl.h"

#include <string>
#include <vector>

#include "ControlsTestSupport.h"
#include "ScopedSetting.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/menu.h"

namespace {

using ctest::ControlsTest;
using ctest::TestDialog;

constexpr int kList = 301;
// The template must hold a list control with the id kList, or DDX_Control has nothing to bind.
constexpr UINT kListsDialog = 9102;
using Rows = std::vector<std::vector<std::u16string>>;

// The dialog is the list's parent and plays the part of its owner. When a level is about to
// change, the drop-down's query arrives here, is recorded in askedFor and is answered by comparing
// the name with lockedUser.
class ListDialog : public TestDialog {
 public:
  ListDialog() : TestDialog(kListsDialog) {
    exchange = [this](TestDialog&, CDataExchange* dx) { DDX_Control(dx, kList, list); };
    // The columns go in during initialisation because inserting them needs the list's window.
    onInit = [this](TestDialog&) { list.InsertUserColumns(); };
  }
  CSortListCtrl list;
  // Left empty, it matches no named user, so every row a test adds can be changed. Set it before
  // Run to lock a row.
  std::u16string lockedUser;             // the row the dialog answers for
  std::vector<std::u16string> askedFor;  // the rows it was asked about

 protected:
  // lParam carries a pointer to the row's user name. The name is copied at once, so askedFor stays
  // valid after the sender's buffer is gone. Returning 1 locks the row, 0 allows the change.
  LRESULT OnQueryLocked(WPARAM, LPARAM lParam) {
    const std::u16string name(reinterpret_cast<const WCHAR*>(lParam));
    askedFor.push_back(name);
    return name == lockedUser ? 1 : 0;
  }
  DECLARE_MESSAGE_MAP()
};
// Naming TestDialog as the base passes messages not listed here on to its own map.
BEGIN_MESSAGE_MAP(ListDialog, TestDialog)
  ON_MESSAGE(WM_LEVELDROP_QUERYLOCKED, &ListDialog::OnQueryLocked)
END_MESSAGE_MAP()

class SortListCtrlTest : public ControlsTest {
 protected:
  void SetUp() override {
    ControlsTest::SetUp();
    // The list's texts come through this global, so it has to be set before a dialog runs.
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    // Dropping the menus of earlier tests lets a test count its own from zero.
    qw::ClearMenuRecords();
  }
  // A menu that opened without a script fails the test, and so does a script that no menu used up;
  // both would otherwise go unseen. The translator is then released and the global cleared, so no
  // later code finds a dangling pointer.
  void TearDown() override {
    for (const qw::MenuRecord& m : qw::MenuRecords()) EXPECT_FALSE(m.unexpected);
    EXPECT_EQ(qw::PendingMenuScripts(), 0u);
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    ControlsTest::TearDown();
  }
  // The centre of a row's "Access Level" cell, in the list's client coordinates.
  static POINT LevelCell(CSortListCtrl& list, int row) {
    CRect bounds;
    list.GetItemRect(row, &bounds, LVIR_BOUNDS);
    // x lies 10 pixels into the second column and y halfway down the row. With a row starting at 0
    // and a first column of 100 pixels, x is 110.
    return {bounds.left + list.GetColumnWidth(0) + 10, (bounds.top + bounds.bottom) / 2};
  }
  // Points at a row's level and presses the drop-down's arrow button.
  static void OpenLevelMenu(qw::DialogUser& user, CSortListCtrl& list, int row) {
    const POINT cell = LevelCell(list, row);
    // Moving the mouse over the cell is what creates the drop-down and places it on the row, so
    // this has to come before m_dropDown is used.
    user.PointAt(kList, cell.x, cell.y);
    ASSERT_NE(list.m_dropDown, nullptr);
    CRect client;
    list.m_dropDown->GetClientRect(&client);
    // The arrow button lies in the frame, right of the client area.
    user.LeftClickAtWindow(list.m_dropDown->m_hWnd, client.right + 5, client.bottom / 2);
  }
};

TEST_F(SortListCtrlTest, AddingAUserAgainOnlyEverRaisesTheLevel) {
  ListDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    CSortListCtrl& list = dialog.list;
    EXPECT_EQ(list.m_columnCount, 2);
    CRect window;
    list.GetWindowRect(&window);
    // The two columns share the window's width less 4 pixels: a list 204 wide gives 100 each.
    EXPECT_EQ(list.GetColumnWidth(0), (window.Width() - 4) / 2);
    struct Step {
      const char16_t* name;
      const char16_t* level;
      const char16_t* after;
    };
    // The steps run in order on one row, each starting from the level the one before left. The
    // names differ only in case, so the row must be found regardless of case and must keep its
    // first spelling.
    const Step steps[] = {
        {u"alice@example.org", u"Change", u"Change"},
        {u"Alice@Example.org", u"Read", u"Change"},          // Read never lowers
        {u"ALICE@example.org", u"Full Control", u"Full Control"},
        {u"alice@example.org", u"Read", u"Full Control"},     // Full Control stays
        {u"alice@example.org", u"Change", u"Full Control"},
    };
    for (const Step& s : steps) {
      // AddUser returns the row's index for an existing user as well as for a new one, here 0 each
      // time.
      EXPECT_EQ(list.AddUser(s.name, s.level), 0);
      EXPECT_EQ(user.ListViewRows(kList), (Rows{{u"alice@example.org", s.after}})) << qw::WideToUtf8(s.name);
    }
    EXPECT_EQ(list.AddUser(u"bob@example.org", u"Read"), 1);
    // Bob is found again at row 1, and Change raises his Read.
    EXPECT_EQ(list.AddUser(u"bob@example.org", u"Change"), 1);
    EXPECT_EQ(list.GetItemText(1, 1), u"Change");
    // The list keeps its own copy of each row's texts, indexed by column. Cell and copy must be
    // changed together.
    WCHAR** texts = list.GetRowTexts(1);
    ASSERT_NE(texts, nullptr);
    EXPECT_EQ(std::u16string(texts[1]), u"Change") << "the copies follow the cells";
    // Only rows 0 and 1 exist, so asking for row 2 yields null rather than a stray pointer.
    EXPECT_EQ(list.GetRowTexts(2), nullptr);
    // Deleting row 0 moves the rows below it up, so indexes held from before are no longer valid.
    list.DeleteRow(0);
    EXPECT_EQ(user.ListViewRows(kList), (Rows{{u"bob@example.org", u"Change"}}));
    user.Ok();
  });
}

TEST_F(SortListCtrlTest, HeaderClicksSortOrdinallyAndShowTheArrow) {
  ListDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    CSortListCtrl& list = dialog.list;
    list.AddUser(u"bob", u"Read");
    list.AddUser(u"Carol", u"Full Control");
    list.AddUser(u"alice", u"Change");
    EXPECT_EQ(user.ListViewRows(kList)[0][0], u"bob") << "nothing sorts before the first click";
    auto names = [&] {
      std::vector<std::u16string> order;
      for (const auto& row : user.ListViewRows(kList)) order.push_back(row[0]);
      return order;
    };
    // The mask asks for the format alone, so only fmt is meaningful afterwards.
    auto format = [&](int column) {
      HDITEMW item{};
      item.mask = HDI_FORMAT;
      list.m_header.GetItem(column, &item);
      return item.fmt;
    };
    user.ClickColumn(kList, 0);
    // Ordinal order compares character codes: "C" is 0x43 and "a" is 0x61, so Carol comes before
    // alice. A language-aware sort would put her last.
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"Carol", u"alice", u"bob"})) << "upper case first";
    EXPECT_EQ(format(0) & (HDF_SORTUP | HDF_SORTDOWN), HDF_SORTDOWN) << "an ascending column shows the downward mark";
    user.ClickColumn(kList, 0);
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"bob", u"alice", u"Carol"}));
    EXPECT_EQ(format(0) & (HDF_SORTUP | HDF_SORTDOWN), HDF_SORTUP);
    // A click on another column starts ascending again, although the first column was last sorted
    // descending, and it takes the mark away from that column.
    user.ClickColumn(kList, 1);
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"alice", u"Carol", u"bob"})) << "Change, Full Control, Read";
    EXPECT_EQ(format(0) & (HDF_SORTUP | HDF_SORTDOWN), 0);
    EXPECT_TRUE(list.m_ascending);
    user.Ok();
  });
}

TEST_F(SortListCtrlTest, WithoutVisualStylesTheArrowIsABitmapOnTheRight) {
  qtest::ScopedSetting classic("VISUAL_STYLES", "0");
  // Checks that the setting took effect; with visual styles on, the header would use the sort
  // flags and not a bitmap.
  EXPECT_FALSE(IsVisualThemeActive());
  // Counted before the dialog exists. The inner block destroys the dialog and its list before the
  // count is compared.
  const size_t gdi = qw::GdiObjectCount();
  {
    ListDialog dialog;
    Run(dialog, [&](qw::DialogUser& user) {
      dialog.list.AddUser(u"a", u"Read");
      user.ClickColumn(kList, 0);
      HDITEMW item{};
      // The bitmap handle is filled in only if HDI_BITMAP is in the mask.
      item.mask = HDI_FORMAT | HDI_BITMAP;
      dialog.list.m_header.GetItem(0, &item);
      EXPECT_EQ(item.fmt & (HDF_BITMAP | HDF_BITMAP_ON_RIGHT), HDF_BITMAP | HDF_BITMAP_ON_RIGHT);
      ASSERT_NE(item.hbm, nullptr);
      BITMAP bm{};
      GetObjectW(item.hbm, sizeof bm, &bm);
      EXPECT_EQ(bm.bmWidth, 14);
      // Another column takes the arrow; the first loses its bitmap.
      user.ClickColumn(kList, 1);
      dialog.list.m_header.GetItem(0, &item);
      EXPECT_EQ(item.fmt & HDF_BITMAP, 0);
      user.Ok();
    });
  }
  EXPECT_EQ(qw::GdiObjectCount(), gdi) << "the arrows and the drop-down's font went with the list";
}

TEST_F(SortListCtrlTest, TheFirstSelectedRowIsWhiteOnBlue) {
  ListDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    dialog.list.AddUser(u"a", u"Read");
    dialog.list.AddUser(u"b", u"Change");
    user.ClickRow(kList, 1);
    const qw::Capture shot = qw::CaptureWindow(user.Item(kList));
    int selectedCells = 0, plainCells = 0;
    for (const qw::DrawCall& c : shot.calls) {
      // Header captions and other drawn texts are skipped, leaving the four cell texts.
      if (c.op != "Text" || (c.text != u"a" && c.text != u"b" && c.text != u"Read" && c.text != u"Change")) continue;
      // All four texts differ, so a text alone tells which row it belongs to.
      const bool second = c.text == u"b" || c.text == u"Change";
      EXPECT_EQ(c.color, second ? 0xFFFFFFu : 0u) << qw::WideToUtf8(c.text);
      (second ? selectedCells : plainCells)++;
    }
    // Without these counts the loop would also pass if no cell had been drawn.
    EXPECT_EQ(selectedCells, 2);
    EXPECT_EQ(plainCells, 2);
    // The background at the row's right end, clear of any text whatever the UI font.
    CRect row;
    dialog.list.GetItemRect(1, &row, LVIR_BOUNDS);
    // A COLORREF holds blue, green, red from the high byte down, so 0xC56A31 is red 49, green 106,
    // blue 197.
    EXPECT_EQ(shot.Color(row.right - 2, (row.top + row.bottom) / 2), static_cast<COLORREF>(0xC56A31))
        << "the selected row's background";
    user.Ok();
  });
}

TEST_F(SortListCtrlTest, TheDropDownChangesALevelFromItsMenu) {
  ListDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    CSortListCtrl& list = dialog.list;
    list.AddUser(u"alice", u"Read");
    list.AddUser(u"bob", u"Read");
    const POINT cell = LevelCell(list, 1);
    user.PointAt(kList, cell.x, cell.y);
    ASSERT_NE(list.m_dropDown, nullptr);
    EXPECT_TRUE(list.m_dropDown->IsWindowVisible());
    EXPECT_EQ(list.m_dropDownRow, 1);
    CString text;
    list.m_dropDown->GetWindowText(text);
    EXPECT_EQ(text, u"Read");
    EXPECT_EQ(list.m_dropDown->GetDlgCtrlID(), kLevelDropId);
    // It covers the row's level cell, less a pixel on each side.
    CRect bounds, drop;
    list.GetItemRect(1, &bounds, LVIR_BOUNDS);
    list.m_dropDown->GetWindowRect(&drop);
    // GetWindowRect gives screen coordinates while the row's bounds are in the list's client
    // coordinates, so one has to be converted before they can be compared.
    list.ScreenToClient(&drop);
    EXPECT_EQ(drop.left, bounds.left + 1 + list.GetColumnWidth(0));
    EXPECT_EQ(drop.top, bounds.top + 1);
    // Its arrow button is 18 pixels wide at 96 pixels per inch.
    CRect client;
    list.m_dropDown->GetClientRect(&client);
    // The arrow button belongs to the frame, so its width is the difference between window and
    // client area.
    EXPECT_EQ(drop.Width() - client.Width(), 18);

    // The script stands in for the user's choice: it is handed the open menu and returns the id of
    // the item to pick.
    qw::QueueMenuScript([](const qw::MenuView& menu) {
      EXPECT_EQ(menu.items.size(), 3u);
      return menu.IdOf(u"Change");
    });
    OpenLevelMenu(user, list, 1);
    EXPECT_EQ(user.ListViewRows(kList)[1][1], u"Change");
    // The change has to reach the list's own copy too, or later sorting and reading would disagree
    // with the cell.
    EXPECT_EQ(std::u16string(list.GetRowTexts(1)[1]), u"Change");
    EXPECT_TRUE(list.m_levelsChanged);
    // The owner is asked once, and about the row under the drop-down, not the first row.
    EXPECT_EQ(dialog.askedFor, std::vector<std::u16string>{u"bob"});
    EXPECT_FALSE(list.m_levelMenuOpen);
    const std::vector<qw::MenuRecord> menus = qw::MenuRecords();
    ASSERT_EQ(menus.size(), 1u);
    // With TPM_RETURNCMD the chosen id comes back from the call itself and no WM_COMMAND is sent.
    EXPECT_EQ(menus[0].view.flags, static_cast<UINT>(TPM_RETURNCMD));
    RECT screen;
    list.m_dropDown->GetWindowRect(&screen);
    EXPECT_EQ(menus[0].view.x, screen.left);
    // The menu's corner is the drop-down's lower left, in screen coordinates.
    EXPECT_EQ(menus[0].view.y, screen.bottom);
    user.Ok();
  });
}

TEST_F(SortListCtrlTest, AnyoneNeverGetsFullControlAndLockedRowsStay) {
  ListDialog dialog;
  dialog.lockedUser = u"me@example.org";
  Run(dialog, [&](qw::DialogUser& user) {
    CSortListCtrl& list = dialog.list;
    list.AddUser(u"Anyone", u"Read");
    list.AddUser(u"me@example.org", u"Full Control");
    qw::QueueMenuScript([](const qw::MenuView& menu) {
      // IdOf gives 0 when the menu has no such item.
      EXPECT_EQ(menu.IdOf(u"Full Control"), 0u) << "no Full Control for Anyone";
      EXPECT_EQ(menu.items.size(), 2u);
      return 0u;  // dismissed
    });
    OpenLevelMenu(user, list, 0);
    EXPECT_EQ(user.ListViewRows(kList)[0][1], u"Read");
    // The dialog's own row: choosing a lower level tells why it stays.
    host().QueueMessageBoxAnswer({1, false});
    qw::QueueMenuScript([](const qw::MenuView& menu) { return menu.IdOf(u"Read"); });
    OpenLevelMenu(user, list, 1);
    EXPECT_EQ(user.ListViewRows(kList)[1][1], u"Full Control");
    const auto boxes = host().MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    // The first 36 characters are exactly this sentence; whatever follows it is not compared.
    EXPECT_EQ(boxes[0].text.substr(0, 36), u"You cannot change your access level.");
    // The mask 0xF0 keeps only the icon bits of the flags.
    EXPECT_EQ(boxes[0].flags & 0xF0u, static_cast<UINT>(MB_ICONINFORMATION));
    // Choosing Full Control for it says nothing.
    qw::QueueMenuScript([](const qw::MenuView& menu) { return menu.IdOf(u"Full Control"); });
    OpenLevelMenu(user, list, 1);
    // Still the one box from before: choosing the level the row already has is not treated as a
    // refused change.
    EXPECT_EQ(host().MessageBoxes().size(), 1u);
    // Covers all three menus: the dismissed one, the refused choice and the unchanged level.
    EXPECT_FALSE(list.m_levelsChanged) << "nothing changed";
    user.Ok();
  });
}

TEST_F(SortListCtrlTest, TheSameLevelLeavesTheChangedFlagAndRightClicksOpenTheMenuToo) {
  ListDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    CSortListCtrl& list = dialog.list;
    list.AddUser(u"alice", u"Change");
    qw::QueueMenuScript([](const qw::MenuView& menu) { return menu.IdOf(u"Change"); });
    OpenLevelMenu(user, list, 0);
    // The flag records a real change of level, not merely that a menu item was chosen.
    EXPECT_FALSE(list.m_levelsChanged);
    // A right click anywhere on the drop-down opens the menu as well.
    qw::QueueMenuScript([](const qw::MenuView& menu) { return menu.IdOf(u"Read"); });
    // The point (3, 3) is in the client area, away from the arrow. The drop-down is still on row 0
    // from the call above.
    user.RightClickAtWindow(list.m_dropDown->m_hWnd, 3, 3);
    EXPECT_EQ(user.ListViewRows(kList)[0][1], u"Read");
    EXPECT_TRUE(list.m_levelsChanged);
    user.Ok();
  });
}

TEST_F(SortListCtrlTest, TheDropDownHidesOffTheRowsAndStaysAwayWhenDisabled) {
  ListDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    CSortListCtrl& list = dialog.list;
    // Seven rows are needed because the strip on the right is left out only when there are more
    // than five.
    for (int i = 0; i < 7; ++i) list.AddUser((u"user" + qw::Utf8ToWide(std::to_string(i))).c_str(), u"Read");
    const POINT cell = LevelCell(list, 2);
    user.PointAt(kList, cell.x, cell.y);
    // The null test comes first, so a missing drop-down fails the assertion instead of being
    // dereferenced.
    ASSERT_TRUE(list.m_dropDown && list.m_dropDown->IsWindowVisible());
    // With more than five rows the scroll bar's strip is no row.
    CRect client;
    list.GetClientRect(&client);
    user.PointAt(kList, client.right - 5, cell.y);
    EXPECT_FALSE(list.m_dropDown->IsWindowVisible());
    // -1 means the drop-down belongs to no row; hiding it must reset this as well.
    EXPECT_EQ(list.m_dropDownRow, -1);
    // Over the header (the mouse's point made a screen position) it hides too.
    user.PointAt(kList, cell.x, cell.y);
    // Shown again first, so that the next check proves the header hid it.
    ASSERT_TRUE(list.m_dropDown->IsWindowVisible());
    user.PointAtWindow(list.m_header.m_hWnd, cell.x, 5);
    EXPECT_FALSE(list.m_dropDown->IsWindowVisible());
    // Read-only: nothing shows.
    list.m_dropDownEnabled = FALSE;
    // This is the same cell that showed the drop-down before, so only the switch can be keeping it
    // hidden.
    user.PointAt(kList, cell.x, cell.y);
    EXPECT_FALSE(list.m_dropDown->IsWindowVisible());
    user.Ok();
  });
}

}  // namespace
