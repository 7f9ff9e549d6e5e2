// The tree view: items inserted in place, the caret and what the parent
// hears of it, deletion moving the caret on, double clicks, and labels
// edited in place (committed, cancelled, refused, kept or not by the parent).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "win32/controls.h"
#include "win32/dialog_user.h"
#include "win32/input.h"
#include "win32/treeview.h"

namespace {

// The answers are what ParentProc returns for the matching notification, and a test changes them
// to play another parent. By default editing may begin, the new text is kept and a double click is
// left to the tree.
struct Heard {
  std::vector<std::string> events;
  LRESULT beginAnswer = 0;
  LRESULT endAnswer = 1;
  LRESULT doubleClickAnswer = 0;
};
// A window procedure is a plain function and cannot see the fixture, so it reaches the log through
// this pointer. While it is null, ParentProc passes notifications to DefWindowProcW.
Heard* g_heard = nullptr;

// A cancelled edit arrives with a null text, which must not be used to build a string; it is
// logged as (none).
std::u16string Label(const TVITEMW& item) { return item.pszText ? std::u16string(item.pszText) : u"(none)"; }

// The notification code decides which structure lParam points to, so the code is read through the
// common NMHDR first. Items are logged by the number given to Add: a selection carries it in
// itemNew, a deletion in itemOld.
LRESULT ParentProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NOTIFY && g_heard) {
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (header->code == TVN_SELCHANGEDW) {
      const auto* info = reinterpret_cast<const NMTREEVIEWW*>(lParam);
      g_heard->events.push_back("selected " + std::to_string(info->itemNew.lParam));
    } else if (header->code == TVN_DELETEITEMW) {
      g_heard->events.push_back("deleted " + std::to_string(reinterpret_cast<const NMTREEVIEWW*>(lParam)->itemOld.lParam));
    } else if (header->code == TVN_BEGINLABELEDITW) {
      g_heard->events.push_back("begin edit");
      return g_heard->beginAnswer;
    } else if (header->code == TVN_ENDLABELEDITW) {
      const auto* info = reinterpret_cast<const NMTVDISPINFOW*>(lParam);
      const std::u16string text = Label(info->item);
      // Copying character by character narrows the text and suits ASCII alone, which the labels
      // typed in these tests are.
      g_heard->events.push_back("end edit " + std::string(text.begin(), text.end()));
      return g_heard->endAnswer;
    } else if (header->code == NM_DBLCLK) {
      g_heard->events.push_back("double click");
      return g_heard->doubleClickAnswer;
    }
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

class TreeView : public ::testing::Test {
 protected:
  void SetUp() override {
    g_heard = &heard_;
    WNDCLASSW wc{};
    wc.lpfnWndProc = &ParentProc;
    wc.lpszClassName = u"QueltTreeParent";
    RegisterClassW(&wc);
    parent_ = CreateWindowExW(0, u"QueltTreeParent", u"", WS_POPUP | WS_VISIBLE, 0, 0, 300, 300, nullptr, nullptr,
                              nullptr, nullptr);
    tree_ = CreateWindowExW(0, WC_TREEVIEWW, nullptr, WS_CHILD | WS_VISIBLE | TVS_EDITLABELS | TVS_LINESATROOT, 0, 0,
                            300, 300, parent_, reinterpret_cast<HMENU>(7), nullptr, nullptr);
  }
  // The parent goes first, taking the tree along, since a class cannot be unregistered while it
  // has windows. The log pointer is cleared last because destruction may still send notifications.
  void TearDown() override {
    DestroyWindow(parent_);
    UnregisterClassW(u"QueltTreeParent", nullptr);
    g_heard = nullptr;
  }
  // Returns the handle of the new item, or null when the parent is not an item of the tree. The
  // param doubles as the item's name in the log. The cast drops const because the structure's text
  // field is also used for reading labels back.
  HTREEITEM Add(const char16_t* text, LPARAM param, HTREEITEM parent = TVI_ROOT, HTREEITEM after = TVI_LAST) {
    TVINSERTSTRUCTW insert{};
    insert.hParent = parent;
    insert.hInsertAfter = after;
    insert.item.mask = TVIF_TEXT | TVIF_PARAM;
    insert.item.pszText = const_cast<LPWSTR>(text);
    insert.item.lParam = param;
    return reinterpret_cast<HTREEITEM>(SendMessageW(tree_, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&insert)));
  }
  HTREEITEM Caret() { return reinterpret_cast<HTREEITEM>(SendMessageW(tree_, TVM_GETNEXTITEM, TVGN_CARET, 0)); }
  // Lists the labels from top to bottom with two spaces for each level. Children of a collapsed
  // item are listed too, so this shows the structure and not what is on screen.
  std::vector<std::u16string> Items() {
    qw::DialogUser user(parent_);
    return user.TreeItems(7);
  }

  Heard heard_;
  HWND parent_ = nullptr;
  HWND tree_ = nullptr;
};

TEST_F(TreeView, ItemsGoWhereTheyAreInsertedAndTheCaretMovesOnWhenItGoes) {
  HTREEITEM a = Add(u"A", 1);
  HTREEITEM c = Add(u"C", 3);
  // A and C were appended, so inserting B after A puts it between them.
  Add(u"B", 2, TVI_ROOT, a);
  Add(u"first", 0, TVI_ROOT, TVI_FIRST);
  HTREEITEM child = Add(u"a1", 11, a);
  Add(u"a2", 12, a);
  EXPECT_EQ(Items(), (std::vector<std::u16string>{u"first", u"A", u"  a1", u"  a2", u"B", u"C"}));
  EXPECT_EQ(SendMessageW(tree_, TVM_GETCOUNT, 0, 0), 6);
  // The address of the log serves as a handle that the tree never gave out; the insertion must
  // fail and leave the count at 6.
  EXPECT_EQ(Add(u"orphan", 9, reinterpret_cast<HTREEITEM>(&heard_)), nullptr) << "no such parent";

  // Selecting a child shows it: its parent is expanded.
  EXPECT_TRUE(SendMessageW(tree_, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(child)));
  EXPECT_EQ(Caret(), child);
  TVITEMW state{};
  state.mask = TVIF_STATE | TVIF_HANDLE;
  state.hItem = a;
  state.stateMask = TVIS_EXPANDED;
  SendMessageW(tree_, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&state));
  EXPECT_EQ(state.state, TVIS_EXPANDED);
  // Deleting an item with its children tells of each; the caret moves to the next.
  EXPECT_TRUE(SendMessageW(tree_, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(a)));
  EXPECT_EQ(Items(), (std::vector<std::u16string>{u"first", u"B", u"C"}));
  // The caret stood on a1, inside the deleted branch. The deletions are told parent first, then
  // the children, and the new selection follows only after them: B, the next item beside A.
  EXPECT_EQ(heard_.events, (std::vector<std::string>{"selected 11", "deleted 1", "deleted 11", "deleted 12",
                                                     "selected 2"}));
  // The last of its level gives the caret to the one before.
  SendMessageW(tree_, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(c));
  heard_.events.clear();
  SendMessageW(tree_, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(c));
  EXPECT_EQ(heard_.events, (std::vector<std::string>{"deleted 3", "selected 2"}));
  EXPECT_FALSE(SendMessageW(tree_, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(c))) << "gone already";
  // TVI_ROOT stands for the whole tree: all items go and no caret remains.
  SendMessageW(tree_, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
  EXPECT_TRUE(Items().empty());
  EXPECT_EQ(Caret(), nullptr);
}

TEST_F(TreeView, ClicksSelectAndDoubleClicksExpandUnlessTheParentTakesThem) {
  HTREEITEM a = Add(u"A", 1);
  Add(u"a1", 11, a);
  Add(u"B", 2);
  qw::DialogUser user(parent_);
  EXPECT_TRUE(user.ClickTreeItem(7, {u"B"}));
  EXPECT_EQ(user.SelectedTreeItem(7), u"B");
  // Clicks work on visible rows, so a1 cannot be hit until its parent is open.
  EXPECT_FALSE(user.ClickTreeItem(7, {u"A", u"a1"})) << "not shown while A is collapsed";
  EXPECT_TRUE(user.DoubleClickTreeItem(7, {u"A"}));
  EXPECT_TRUE(user.ClickTreeItem(7, {u"A", u"a1"})) << "the double click expanded A";
  // A nonzero answer to the double click stops the tree's own toggling. Without it the second
  // double click would collapse A, and a1 could not be clicked.
  heard_.doubleClickAnswer = 1;
  EXPECT_TRUE(user.DoubleClickTreeItem(7, {u"A"}));
  EXPECT_TRUE(user.ClickTreeItem(7, {u"A", u"a1"})) << "taken by the parent: A stays expanded";
  EXPECT_EQ(std::count(heard_.events.begin(), heard_.events.end(), "double click"), 2);
}

TEST_F(TreeView, LabelsAreEditedInPlace) {
  HTREEITEM a = Add(u"A", 1);
  qw::DialogUser user(parent_);
  // Enter commits; the parent keeps the text.
  HWND edit = reinterpret_cast<HWND>(SendMessageW(tree_, TVM_EDITLABELW, 0, reinterpret_cast<LPARAM>(a)));
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(reinterpret_cast<HWND>(SendMessageW(tree_, TVM_GETEDITCONTROL, 0, 0)), edit);
  EXPECT_TRUE(user.TypeTreeLabel(7, u"Renamed"));
  SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_FALSE(IsWindow(edit));
  EXPECT_EQ(Items(), std::vector<std::u16string>{u"Renamed"});
  // Esc cancels: the parent hears of no text.
  edit = reinterpret_cast<HWND>(SendMessageW(tree_, TVM_EDITLABELW, 0, reinterpret_cast<LPARAM>(a)));
  user.TypeTreeLabel(7, u"Other");
  SendMessageW(edit, WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_EQ(Items(), std::vector<std::u16string>{u"Renamed"});
  // A parent that does not keep the text leaves the label.
  heard_.endAnswer = 0;
  SendMessageW(tree_, TVM_EDITLABELW, 0, reinterpret_cast<LPARAM>(a));
  user.TypeTreeLabel(7, u"Refused");
  // FALSE means that the edit is not cancelled, so the text does reach the parent. Its answer of 0
  // then makes the tree keep Renamed.
  SendMessageW(tree_, TVM_ENDEDITLABELNOW, FALSE, 0);
  EXPECT_EQ(Items(), std::vector<std::u16string>{u"Renamed"});
  // The focus moving on ends the editing with the text.
  heard_.endAnswer = 1;
  SendMessageW(tree_, TVM_EDITLABELW, 0, reinterpret_cast<LPARAM>(a));
  user.TypeTreeLabel(7, u"Left");
  SetFocus(parent_);
  EXPECT_EQ(Items(), std::vector<std::u16string>{u"Left"});
  // A parent may refuse the editing.
  heard_.beginAnswer = 1;
  EXPECT_EQ(SendMessageW(tree_, TVM_EDITLABELW, 0, reinterpret_cast<LPARAM>(a)), 0);
  // Every attempt logs a begin, and every one that was allowed logs an end. The last begin stands
  // alone because the parent refused it and no edit control was made.
  EXPECT_EQ(heard_.events, (std::vector<std::string>{"begin edit", "end edit Renamed", "begin edit", "end edit (none)",
                                                     "begin edit", "end edit Refused", "begin edit", "end edit Left",
                                                     "begin edit"}));
  // Without TVS_EDITLABELS nothing is edited.
  SetWindowLongPtrW(tree_, GWL_STYLE, WS_CHILD | WS_VISIBLE);
  // The parent allows editing again, so the null result below can come only from the missing
  // style.
  heard_.beginAnswer = 0;
  EXPECT_EQ(SendMessageW(tree_, TVM_EDITLABELW, 0, reinterpret_cast<LPARAM>(a)), 0);
}

}  // namespace
