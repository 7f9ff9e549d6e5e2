// The tree view. Its items live in one table keyed by window, under a lock
// never held while a message is sent; an item handle is its node's address,
// checked against the tree's live nodes before use.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "win32/gdi.h"
#include "win32/input.h"
#include "win32/text.h"
#include "win32/treeview.h"
#include "window_internal.h"

namespace {

// State::nodes alone owns a node; parent, children, roots and caret are plain pointers to it.
// Whatever frees a node must first take it out of its sibling list and clear the caret if it
// points there, as Delete does.
struct Node {
  Node* parent = nullptr;
  // In display order: Insert picks the place, and Next steps through it to find siblings.
  std::vector<Node*> children;
  std::u16string text;
  LPARAM param = 0;
  int image = 0;
  int selectedImage = 0;
  bool expanded = false;
};

struct State {
  std::vector<std::unique_ptr<Node>> nodes;  // every node, in no order
  std::vector<Node*> roots;
  // Null or a node held in nodes, so it can be dereferenced under the lock without asking Live.
  Node* caret = nullptr;
  HWND edit = nullptr;
  // Kept for its address. EndEdit turns it back into a handle and asks Live before reading the
  // node, which may be gone by then.
  Node* editing = nullptr;
  // The procedure the edit had before EditProc replaced it. EndEdit leaves it set, because
  // messages sent while the edit is being destroyed still pass through EditProc.
  WNDPROC editProc = nullptr;
  int itemHeight = 0;  // TVM_SETITEMHEIGHT; 0: from the font
};

struct Table {
  std::mutex mu;
  std::map<HWND, State> states;
};

Table& Trees() {
  static auto* table = new Table;  // outlives every static destructor
  return *table;
}

// Runs f on the window's state under the lock, or returns fallback when the window has no entry,
// as after WM_NCDESTROY. The mutex is not recursive, so f must not call With again, nor send a
// message whose handler might. Callers copy out what they need and notify, measure or repaint
// afterwards.
template <class R, class F>
R With(HWND hwnd, R fallback, F f) {
  Table& t = Trees();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.states.find(hwnd);
  return it == t.states.end() ? fallback : f(it->second);
}

HTREEITEM Handle(Node* node) { return reinterpret_cast<HTREEITEM>(node); }

// Compares addresses only, so a stale or made-up handle is never dereferenced. The scan is linear
// in the number of nodes, and the result holds only while the lock does.
Node* Live(State& s, HTREEITEM item) {
  for (const auto& n : s.nodes)
    if (Handle(n.get()) == item) return n.get();
  return nullptr;
}

// The list a node sits in: its parent's children, or the roots when the parent is null. Every node
// is in exactly one such list.
std::vector<Node*>& Siblings(State& s, Node* parent) { return parent ? parent->children : s.roots; }

// The lines shown: every item whose ancestors are all expanded, in order.
void Visible(const std::vector<Node*>& level, int depth, std::vector<std::pair<Node*, int>>* out) {
  // Goes depth first, each parent before its children, so an entry's index is its row on screen.
  // With A expanded over B, and C beside A, the result is A at 0, B at 1, C at 0. The node
  // pointers are good only under the caller's lock.
  for (Node* n : level) {
    out->emplace_back(n, depth);
    if (n->expanded) Visible(n->children, depth + 1, out);
  }
}

HFONT FontOf(HWND hwnd) {
  auto* font = static_cast<HFONT>(qw::detail::WindowFont(hwnd));
  return font ? font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}
int LineHeight(HWND tree) {
  // A height that was set wins; otherwise it is the font's measured height plus 4 pixels. The
  // measuring happens after With has released the lock.
  const int set = With(tree, 0, [](State& s) { return s.itemHeight; });
  return set > 0 ? set : static_cast<int>(qw::MeasureText(FontOf(tree), u"Xg").cy) + 4;
}
constexpr int kIndent = 19;

// The item's line, or its label alone; empty when it is not shown.
RECT ItemRect(HWND tree, HTREEITEM item, bool textOnly) {
  // Taken before the With below, since LineHeight locks the table itself.
  const int height = LineHeight(tree);
  const auto found = With(tree, std::pair<int, std::pair<int, std::u16string>>{-1, {0, u""}}, [&](State& s) {
    std::vector<std::pair<Node*, int>> lines;
    Visible(s.roots, 0, &lines);
    for (size_t i = 0; i < lines.size(); ++i)
      if (Handle(lines[i].first) == item)
        return std::pair<int, std::pair<int, std::u16string>>{static_cast<int>(i), {lines[i].second, lines[i].first->text}};
    return std::pair<int, std::pair<int, std::u16string>>{-1, {0, u""}};
  });
  if (found.first < 0) return RECT{};
  RECT client{};
  GetClientRect(tree, &client);
  const bool atRoot = (GetWindowLongPtrW(tree, GWL_STYLE) & TVS_LINESATROOT) != 0;
  // With 20-pixel lines, an item at depth 1 in row 3 of a tree with TVS_LINESATROOT gets left (1 +
  // 1) * 19 + 2 = 40 and top 3 * 20 = 60. A label 50 pixels wide then ends at 40 + 50 + 4 = 94.
  const int left = (found.second.first + (atRoot ? 1 : 0)) * kIndent + 2;
  const int top = found.first * height;
  if (!textOnly) return RECT{0, top, client.right, top + height};
  const SIZE text = qw::MeasureText(FontOf(tree), found.second.second);
  return RECT{left, top, left + static_cast<int>(text.cx) + 4, top + height};
}

// Sends WM_NOTIFY and returns the parent's answer, or 0 without a parent. The header must be the
// first member of the caller's larger structure, as the parent casts the pointer back to it. The
// call is synchronous, so that structure may live on the stack, but the lock must be free because
// the parent may send messages back to the tree.
LRESULT Notify(HWND from, UINT code, NMHDR* header) {
  HWND parent = GetParent(from);
  if (!parent) return 0;
  header->hwndFrom = from;
  header->idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(from));
  header->code = code;
  return SendMessageW(parent, WM_NOTIFY, header->idFrom, reinterpret_cast<LPARAM>(header));
}

// A copy of the handle and param that stays usable once the lock is released or the node is freed.
// A null node gives a zero handle and param, which means no item in a notification. Call it under
// the lock.
TVITEMW ItemOf(Node* node) {
  TVITEMW item{};
  item.mask = TVIF_HANDLE | TVIF_PARAM;
  item.hItem = Handle(node);
  item.lParam = node ? node->param : 0;
  return item;
}

// Makes `item` the caret (null: none), its ancestors expanded, and tells
// the parent when the caret moved.
BOOL Select(HWND tree, HTREEITEM item, UINT action) {
  bool changed = false;
  TVITEMW oldItem{}, newItem{};
  const BOOL ok = With(tree, FALSE, [&](State& s) {
    Node* node = item ? Live(s, item) : nullptr;
    // A null handle clears the caret, while a handle that matches no live node fails and changes
    // nothing.
    if (item && !node) return FALSE;
    for (Node* up = node ? node->parent : nullptr; up; up = up->parent) up->expanded = true;
    // Selecting the current caret succeeds without a notification.
    if (s.caret == node) return TRUE;
    oldItem = ItemOf(s.caret);
    newItem = ItemOf(node);
    s.caret = node;
    changed = true;
    return TRUE;
  });
  // The notification waits until the lock is free and the new caret is stored, so a parent that
  // asks for TVGN_CARET in its handler gets the new item.
  if (changed) {
    NMTREEVIEWW info{};
    info.action = action;
    info.itemOld = oldItem;
    info.itemNew = newItem;
    Notify(tree, TVN_SELCHANGEDW, &info.hdr);
    InvalidateRect(tree, nullptr, TRUE);
  }
  return ok;
}

HTREEITEM Insert(HWND tree, const TVINSERTSTRUCTW* insert) {
  if (!insert) return nullptr;
  HTREEITEM made = With(tree, static_cast<HTREEITEM>(nullptr), [&](State& s) -> HTREEITEM {
    // Null and TVI_ROOT both mean the top level. Any other parent must be live, or the insert
    // fails before anything is created.
    Node* parent = insert->hParent && insert->hParent != TVI_ROOT ? Live(s, insert->hParent) : nullptr;
    if (insert->hParent && insert->hParent != TVI_ROOT && !parent) return nullptr;
    auto node = std::make_unique<Node>();
    node->parent = parent;
    const TVITEMW& item = insert->item;
    if ((item.mask & TVIF_TEXT) && item.pszText) node->text = item.pszText;
    if (item.mask & TVIF_PARAM) node->param = item.lParam;
    if (item.mask & TVIF_IMAGE) node->image = item.iImage;
    if (item.mask & TVIF_SELECTEDIMAGE) node->selectedImage = item.iSelectedImage;
    if ((item.mask & TVIF_STATE) && (item.stateMask & TVIS_EXPANDED)) node->expanded = (item.state & TVIS_EXPANDED) != 0;
    std::vector<Node*>& level = Siblings(s, parent);
    // The end is the default, so TVI_LAST, null and a handle not found among these siblings all
    // append. With siblings A and B, inserting after A gives A, new, B.
    auto at = level.end();
    if (insert->hInsertAfter == TVI_FIRST) {
      at = level.begin();
    } else if (insert->hInsertAfter != TVI_LAST && insert->hInsertAfter) {
      const auto after = std::find(level.begin(), level.end(), reinterpret_cast<Node*>(insert->hInsertAfter));
      if (after != level.end()) at = after + 1;
    }
    // The raw pointer is taken before ownership moves into nodes. The node stays at the same
    // address when that vector grows, which is what lets the address serve as the handle.
    level.insert(at, node.get());
    s.nodes.push_back(std::move(node));
    return Handle(s.nodes.back().get());
  });
  if (made) InvalidateRect(tree, nullptr, TRUE);
  return made;
}

void EndEdit(HWND tree, bool cancel);

BOOL Delete(HWND tree, HTREEITEM item) {
  // An open label edit is cancelled first, whichever item is being deleted. This comes before the
  // lock is taken below, because EndEdit notifies the parent.
  if (With(tree, false, [&](State& s) { return s.editing != nullptr; })) EndEdit(tree, true);
  std::vector<TVITEMW> gone;
  HTREEITEM caretAfter = nullptr;
  bool caretGone = false;
  const BOOL ok = With(tree, FALSE, [&](State& s) {
    std::vector<Node*> doomed;
    Node* node = nullptr;
    if (!item || item == TVI_ROOT) {
      // Each node goes in the doomed list, so clearing the roots is enough; the children lists go
      // with their nodes.
      for (const auto& n : s.nodes) doomed.push_back(n.get());
      s.roots.clear();
    } else {
      node = Live(s, item);
      if (!node) return FALSE;
      // The item first, then its children in order.
      const auto collect = [&doomed](Node* n, const auto& self) -> void {
        doomed.push_back(n);
        for (Node* child : n->children) self(child, self);
      };
      collect(node, collect);
      std::vector<Node*>& level = Siblings(s, node->parent);
      const auto at = std::find(level.begin(), level.end(), node);
      // The caret, when it goes, moves to the next item, else the one
      // before, else the parent.
      if (at != level.end()) {
        // Picked while the sibling list is still whole. Among A, B, C, deleting B picks C and
        // deleting C picks B; an only child picks its parent, and an only root picks null. The
        // choice is used only if the caret was in the deleted subtree.
        if (at + 1 != level.end()) caretAfter = Handle(*(at + 1));
        else if (at != level.begin()) caretAfter = Handle(*(at - 1));
        else caretAfter = Handle(node->parent);
        level.erase(at);
      }
    }
    caretGone = std::find(doomed.begin(), doomed.end(), s.caret) != doomed.end();
    if (caretGone) s.caret = nullptr;
    // The notifications need each handle and param after the nodes are freed, so these are copied
    // before the erase.
    for (Node* n : doomed) gone.push_back(ItemOf(n));
    s.nodes.erase(std::remove_if(s.nodes.begin(), s.nodes.end(),
                                 [&](const std::unique_ptr<Node>& n) {
                                   return std::find(doomed.begin(), doomed.end(), n.get()) != doomed.end();
                                 }),
                  s.nodes.end());
    return TRUE;
  });
  // By now the nodes are gone: the parent can match the handle or free what the param refers to,
  // but sending the handle back to the tree finds nothing.
  for (const TVITEMW& old : gone) {
    NMTREEVIEWW info{};
    info.itemOld = old;
    Notify(tree, TVN_DELETEITEMW, &info.hdr);
  }
  if (caretGone) {
    // The parent hears of the caret's move from the gone item.
    TVITEMW none{};
    NMTREEVIEWW info{};
    info.itemOld = none;
    // Select checks the handle again, since a handler above may have deleted that item too. Its
    // own notification has an empty old item because the caret is already null.
    if (caretAfter) {
      Select(tree, caretAfter, TVC_UNKNOWN);
    } else {
      info.action = TVC_UNKNOWN;
      Notify(tree, TVN_SELCHANGEDW, &info.hdr);
    }
  }
  InvalidateRect(tree, nullptr, TRUE);
  return ok;
}

HTREEITEM Next(HWND tree, UINT code, HTREEITEM item) {
  return With(tree, static_cast<HTREEITEM>(nullptr), [&](State& s) -> HTREEITEM {
    // The root and caret queries ignore the item argument; the relations below need a live item
    // and return null without one.
    if (code == TVGN_ROOT) return s.roots.empty() ? nullptr : Handle(s.roots.front());
    if (code == TVGN_CARET) return Handle(s.caret);
    Node* node = Live(s, item);
    if (!node) return nullptr;
    if (code == TVGN_PARENT) return Handle(node->parent);
    if (code == TVGN_CHILD) return node->children.empty() ? nullptr : Handle(node->children.front());
    std::vector<Node*>& level = Siblings(s, node->parent);
    const auto at = std::find(level.begin(), level.end(), node);
    if (code == TVGN_NEXT) return at + 1 < level.end() ? Handle(*(at + 1)) : nullptr;
    if (code == TVGN_PREVIOUS) return at != level.begin() ? Handle(*(at - 1)) : nullptr;
    return nullptr;
  });
}

void CopyText(const std::u16string& text, LPWSTR buffer, int max) {
  if (!buffer || max <= 0) return;
  // One place is kept for the terminator: with max 5, "folder" gives min(6, 4) = 4 characters, so
  // the buffer holds "fold" and a zero.
  const size_t n = std::min(text.size(), static_cast<size_t>(max - 1));
  std::memcpy(buffer, text.data(), n * sizeof(WCHAR));
  buffer[n] = 0;
}

void Paint(HWND tree) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(tree, &paint);
  if (!dc) return;
  RECT client;
  GetClientRect(tree, &client);
  FillRect(dc, &client, GetSysColorBrush(COLOR_WINDOW));
  SelectObject(dc, FontOf(tree));
  SetBkMode(dc, TRANSPARENT);
  struct Line {
    HTREEITEM item;
    std::u16string text;
    bool selected;
  };
  // The lines are copied out first because ItemRect, called for each one below, takes the lock
  // itself.
  const std::vector<Line> lines = With(tree, std::vector<Line>{}, [](State& s) {
    std::vector<std::pair<Node*, int>> shown;
    Visible(s.roots, 0, &shown);
    std::vector<Line> out;
    for (const auto& [node, depth] : shown) out.push_back({Handle(node), node->text, node == s.caret});
    return out;
  });
  for (const Line& line : lines) {
    RECT r = ItemRect(tree, line.item, true);
    if (line.selected) {
      FillRect(dc, &r, GetSysColorBrush(COLOR_HIGHLIGHT));
      SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
    } else {
      SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    }
    RECT text = r;
    // Takes back the 4 pixels ItemRect adds to the measured width, leaving 2 on each side of the
    // text inside the highlight.
    InflateRect(&text, -2, 0);
    DrawTextW(dc, line.text.c_str(), -1, &text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
  }
  EndPaint(tree, &paint);
}

HTREEITEM HitTest(HWND tree, POINT at) {
  const std::vector<HTREEITEM> shown = With(tree, std::vector<HTREEITEM>{}, [](State& s) {
    std::vector<std::pair<Node*, int>> lines;
    Visible(s.roots, 0, &lines);
    std::vector<HTREEITEM> out;
    for (const auto& line : lines) out.push_back(Handle(line.first));
    return out;
  });
  for (HTREEITEM item : shown) {
    // Tests the full-width line, not the label, so a click beside the text still hits the item.
    // PtInRect leaves out the bottom edge, so a point on the border of two lines belongs to the
    // lower one.
    const RECT r = ItemRect(tree, item, false);
    if (PtInRect(&r, at)) return item;
  }
  return nullptr;
}

LRESULT EditProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam) {
  HWND tree = GetParent(edit);
  const WNDPROC base = With(tree, static_cast<WNDPROC>(nullptr), [](State& s) { return s.editProc; });
  switch (message) {
    case WM_KEYDOWN:
      if (wParam == VK_RETURN || wParam == VK_ESCAPE) {
        // Enter commits and Escape cancels. EndEdit destroys this window, so the key must not be
        // passed on to the base procedure afterwards.
        EndEdit(tree, wParam == VK_ESCAPE);
        return 0;
      }
      break;
    case WM_KILLFOCUS:
      // The base procedure handles the focus loss first, while the edit still exists; EndEdit then
      // commits the text.
      if (base) CallWindowProcW(base, edit, message, wParam, lParam);
      EndEdit(tree, false);
      return 0;
    default:
      break;
  }
  return base ? CallWindowProcW(base, edit, message, wParam, lParam) : DefWindowProcW(edit, message, wParam, lParam);
}

HWND BeginEdit(HWND tree, HTREEITEM item) {
  if (!(GetWindowLongPtrW(tree, GWL_STYLE) & TVS_EDITLABELS)) return nullptr;
  // Only one label is edited at a time, so starting another commits the one that is open.
  if (With(tree, false, [](State& s) { return s.editing != nullptr; })) EndEdit(tree, false);
  std::u16string text;
  TVITEMW info{};
  const bool known = With(tree, false, [&](State& s) {
    Node* node = Live(s, item);
    if (!node) return false;
    // Text and item data are copied under the lock, so the parent can be asked about the edit with
    // the lock free.
    text = node->text;
    info = ItemOf(node);
    return true;
  });
  if (!known) return nullptr;
  info.mask |= TVIF_TEXT;
  info.pszText = text.data();
  NMTVDISPINFOW begin{};
  begin.item = info;
  // A nonzero answer from the parent refuses the edit, before any window is created.
  if (Notify(tree, TVN_BEGINLABELEDITW, &begin.hdr)) return nullptr;
  RECT r = ItemRect(tree, item, true);
  // Leaves room to type: a label rectangle 34 pixels wide becomes 80.
  r.right = std::max(r.right, r.left + 80);
  HWND edit = CreateWindowExW(0, WC_EDITW, text.c_str(), WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, r.left,
                              r.top, r.right - r.left, r.bottom - r.top, tree, nullptr, nullptr, nullptr);
  if (!edit) return nullptr;
  SendMessageW(edit, WM_SETFONT, reinterpret_cast<WPARAM>(FontOf(tree)), 0);
  const auto base = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&EditProc)));
  // Stored before the selection and focus calls below, because their messages already go through
  // EditProc, which looks up the base procedure here.
  With(tree, 0, [&](State& s) {
    s.edit = edit;
    s.editing = reinterpret_cast<Node*>(item);
    s.editProc = base;
    return 0;
  });
  SendMessageW(edit, EM_SETSEL, 0, -1);
  SetFocus(edit);
  return edit;
}

void EndEdit(HWND tree, bool cancel) {
  HWND edit = nullptr;
  HTREEITEM item = nullptr;
  LPARAM param = 0;
  // Takes the edit out of the state before anything is sent. Destroying the focused edit raises
  // WM_KILLFOCUS, which calls EndEdit again; that inner call finds no edit and returns, so the
  // parent hears of the end once.
  With(tree, 0, [&](State& s) {
    edit = s.edit;
    item = Handle(s.editing);
    if (Node* node = Live(s, item)) param = node->param;
    s.edit = nullptr;
    s.editing = nullptr;
    return 0;
  });
  if (!edit) return;
  // Holds at most 1023 characters and the terminator; longer text is cut.
  WCHAR buffer[1024] = {};
  GetWindowTextW(edit, buffer, 1024);
  std::u16string text = buffer;
  NMTVDISPINFOW end{};
  end.item.mask = TVIF_HANDLE | TVIF_PARAM | TVIF_TEXT;
  end.item.hItem = item;
  end.item.lParam = param;
  // Null text tells the parent that the edit was cancelled.
  end.item.pszText = cancel ? nullptr : text.data();
  end.item.cchTextMax = static_cast<int>(text.size() + 1);
  const LRESULT keep = Notify(tree, TVN_ENDLABELEDITW, &end.hdr);
  // The new label is stored only if the parent answers nonzero. The item is looked up again
  // because the parent may have deleted it while handling the notification.
  if (keep && !cancel) {
    With(tree, 0, [&](State& s) {
      if (Node* node = Live(s, item)) node->text = text;
      return 0;
    });
  }
  DestroyWindow(edit);
  InvalidateRect(tree, nullptr, TRUE);
}

LRESULT TreeProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE: {
      Table& t = Trees();
      std::lock_guard<std::mutex> lock(t.mu);
      t.states[hwnd] = State{};
      return TRUE;
    }
    case WM_NCDESTROY: {
      Table& t = Trees();
      std::lock_guard<std::mutex> lock(t.mu);
      // Erasing the entry frees all the nodes, and later calls to With for this window return
      // their fallback.
      t.states.erase(hwnd);
      return 0;
    }
    case TVM_INSERTITEMW:
      return reinterpret_cast<LRESULT>(Insert(hwnd, reinterpret_cast<const TVINSERTSTRUCTW*>(lParam)));
    case TVM_DELETEITEM:
      return Delete(hwnd, reinterpret_cast<HTREEITEM>(lParam));
    case TVM_GETCOUNT:
      return With(hwnd, LRESULT{0}, [](State& s) { return static_cast<LRESULT>(s.nodes.size()); });
    case TVM_SETIMAGELIST:
      return 0;
    case TVM_SETITEMHEIGHT: {
      // -1 goes back to the font's height.
      const int old = LineHeight(hwnd);
      // Read as a signed 16-bit value, so -1 arrives as -1 and not 65535. Zero and negative values
      // are stored as 0, which LineHeight takes as the font's height.
      const int height = static_cast<short>(LOWORD(wParam));
      With(hwnd, 0, [&](State& s) { return (s.itemHeight = height > 0 ? height : 0), 0; });
      InvalidateRect(hwnd, nullptr, TRUE);
      return old;
    }
    case TVM_GETITEMHEIGHT:
      return LineHeight(hwnd);
    case TVM_EXPAND: {
      const BOOL done = With(hwnd, FALSE, [&](State& s) {
        Node* node = Live(s, reinterpret_cast<HTREEITEM>(lParam));
        if (!node) return FALSE;
        // TVE_COLLAPSE is 1, TVE_EXPAND 2 and TVE_TOGGLE 3, so masking with TVE_TOGGLE keeps the
        // two action bits and drops extra flags.
        const UINT code = static_cast<UINT>(wParam) & TVE_TOGGLE;
        node->expanded = code == TVE_TOGGLE ? !node->expanded : code == TVE_EXPAND;
        return TRUE;
      });
      InvalidateRect(hwnd, nullptr, TRUE);
      return done;
    }
    case TVM_GETNEXTITEM:
      return reinterpret_cast<LRESULT>(Next(hwnd, static_cast<UINT>(wParam), reinterpret_cast<HTREEITEM>(lParam)));
    case TVM_SELECTITEM:
      return wParam == TVGN_CARET ? Select(hwnd, reinterpret_cast<HTREEITEM>(lParam), TVC_UNKNOWN) : FALSE;
    case TVM_GETITEMW: {
      auto* item = reinterpret_cast<TVITEMW*>(lParam);
      if (!item) return FALSE;
      return With(hwnd, LRESULT{FALSE}, [&](State& s) {
        Node* node = Live(s, item->hItem);
        if (!node) return LRESULT{FALSE};
        if (item->mask & TVIF_TEXT) CopyText(node->text, item->pszText, item->cchTextMax);
        if (item->mask & TVIF_PARAM) item->lParam = node->param;
        if (item->mask & TVIF_IMAGE) item->iImage = node->image;
        if (item->mask & TVIF_SELECTEDIMAGE) item->iSelectedImage = node->selectedImage;
        if (item->mask & TVIF_CHILDREN) item->cChildren = node->children.empty() ? 0 : 1;
        if (item->mask & TVIF_STATE) {
          const UINT state = (node == s.caret ? TVIS_SELECTED : 0u) | (node->expanded ? TVIS_EXPANDED : 0u);
          // Only the bits the caller asks for come back: for an expanded caret item and a
          // stateMask of TVIS_EXPANDED, the selected bit is left out.
          item->state = state & item->stateMask;
        }
        return LRESULT{TRUE};
      });
    }
    case TVM_SETITEMW: {
      const auto* item = reinterpret_cast<const TVITEMW*>(lParam);
      if (!item) return FALSE;
      const LRESULT done = With(hwnd, LRESULT{FALSE}, [&](State& s) {
        Node* node = Live(s, item->hItem);
        if (!node) return LRESULT{FALSE};
        if ((item->mask & TVIF_TEXT) && item->pszText) node->text = item->pszText;
        if (item->mask & TVIF_PARAM) node->param = item->lParam;
        if (item->mask & TVIF_IMAGE) node->image = item->iImage;
        if (item->mask & TVIF_SELECTEDIMAGE) node->selectedImage = item->iSelectedImage;
        if ((item->mask & TVIF_STATE) && (item->stateMask & TVIS_EXPANDED))
          node->expanded = (item->state & TVIS_EXPANDED) != 0;
        return LRESULT{TRUE};
      });
      InvalidateRect(hwnd, nullptr, TRUE);
      return done;
    }
    case TVM_GETITEMRECT: {
      auto* rect = reinterpret_cast<RECT*>(lParam);
      if (!rect) return FALSE;
      HTREEITEM item = nullptr;
      // The caller passes the item's handle in the first bytes of the RECT that receives the
      // answer, so it is read before the rectangle is written. memcpy avoids reading a RECT
      // through a handle pointer.
      std::memcpy(&item, rect, sizeof item);
      const RECT r = ItemRect(hwnd, item, wParam != 0);
      if (IsRectEmpty(&r)) return FALSE;
      *rect = r;
      return TRUE;
    }
    case TVM_HITTEST: {
      auto* info = reinterpret_cast<TVHITTESTINFO*>(lParam);
      if (!info) return 0;
      info->hItem = HitTest(hwnd, info->pt);
      info->flags = info->hItem ? TVHT_ONITEM : TVHT_NOWHERE;
      return reinterpret_cast<LRESULT>(info->hItem);
    }
    case TVM_EDITLABELW:
      return reinterpret_cast<LRESULT>(BeginEdit(hwnd, reinterpret_cast<HTREEITEM>(lParam)));
    case TVM_GETEDITCONTROL:
      return reinterpret_cast<LRESULT>(With(hwnd, static_cast<HWND>(nullptr), [](State& s) { return s.edit; }));
    case TVM_ENDEDITLABELNOW:
      EndEdit(hwnd, wParam != 0);
      return TRUE;
    case WM_LBUTTONDOWN: {
      SetFocus(hwnd);
      if (HTREEITEM item = HitTest(hwnd, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)})) {
        Select(hwnd, item, TVC_BYMOUSE);
      }
      return 0;
    }
    case WM_LBUTTONDBLCLK: {
      HTREEITEM item = HitTest(hwnd, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
      NMHDR header{};
      // The parent can suppress the toggle by returning nonzero. It may also delete the item in
      // its handler, in which case TVM_EXPAND finds no live node and does nothing.
      if (!Notify(hwnd, NM_DBLCLK, &header) && item) TreeProc(hwnd, TVM_EXPAND, TVE_TOGGLE, reinterpret_cast<LPARAM>(item));
      return 0;
    }
    case WM_PAINT:
      Paint(hwnd);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace

namespace qw::detail {

LRESULT TreeViewWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return TreeProc(hwnd, message, wParam, lParam);
}

}  // namespace qw::detail
