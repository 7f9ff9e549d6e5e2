// The tree view: items with texts, parameters and an expanded state, kept
// in one table keyed by window under a lock never held while a message is
// sent. A paint draws each shown item on a line of the item height,
// indented by its depth.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win32/commctrl.h"
#include "win32/gdi.h"
#include "win32/text.h"
#include "window_internal.h"

namespace {

struct Node {
  std::u16string text;
  LPARAM param = 0;
  UINT state = 0;
  Node* parent = nullptr;
  std::vector<std::unique_ptr<Node>> children;
};

struct Tree {
  Node root;
  int itemHeight = 16;
};

struct Table {
  std::mutex mu;
  std::map<HWND, Tree> trees;
};

Table& Trees() {
  static auto* table = new Table;  // outlives every static destructor
  return *table;
}

template <class R, class F>
R With(HWND hwnd, R fallback, F f) {
  Table& t = Trees();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.trees.find(hwnd);
  return it == t.trees.end() ? fallback : f(it->second);
}

HTREEITEM Handle(Node* node) { return reinterpret_cast<HTREEITEM>(node); }

// The node of a handle, when it is one of this tree's.
Node* Find(Node& under, HTREEITEM item) {
  for (auto& child : under.children) {
    if (Handle(child.get()) == item) return child.get();
    if (Node* found = Find(*child, item)) return found;
  }
  return nullptr;
}

Node* NodeOf(Tree& tree, HTREEITEM item) {
  if (item == TVI_ROOT || item == nullptr) return &tree.root;
  return Find(tree.root, item);
}

size_t CountUnder(const Node& node) {
  size_t n = 0;
  for (const auto& child : node.children) n += 1 + CountUnder(*child);
  return n;
}

void CopyText(const std::u16string& text, LPWSTR out, int size) {
  if (!out || size <= 0) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), out);
  out[n] = 0;
}

struct Line {
  std::u16string text;
  int depth;
};

void ShownLines(const Node& node, int depth, std::vector<Line>& lines) {
  for (const auto& child : node.children) {
    lines.push_back({child->text, depth});
    if (child->state & TVIS_EXPANDED) ShownLines(*child, depth + 1, lines);
  }
}

void Paint(HWND hwnd) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd, &paint);
  if (!dc) return;
  RECT client;
  GetClientRect(hwnd, &client);
  FillRect(dc, &client, GetSysColorBrush(COLOR_WINDOW));
  std::vector<Line> lines;
  const int height = With(hwnd, 16, [&](Tree& t) {
    ShownLines(t.root, 0, lines);
    return t.itemHeight;
  });
  auto* font = static_cast<HFONT>(qw::detail::WindowFont(hwnd));
  SelectObject(dc, font ? font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  for (size_t i = 0; i < lines.size(); ++i) {
    RECT r{static_cast<LONG>(4 + 19 * (lines[i].depth + 1)), static_cast<LONG>(i) * height, client.right,
           static_cast<LONG>(i + 1) * height};
    DrawTextW(dc, lines[i].text.c_str(), -1, &r, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
  }
  EndPaint(hwnd, &paint);
}

LRESULT TreeProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE: {
      Table& t = Trees();
      std::lock_guard<std::mutex> lock(t.mu);
      t.trees[hwnd];
      return TRUE;
    }
    case WM_NCDESTROY: {
      Table& t = Trees();
      std::lock_guard<std::mutex> lock(t.mu);
      t.trees.erase(hwnd);
      return 0;
    }
    case WM_SETFONT:
      qw::detail::SetWindowFont(hwnd, reinterpret_cast<void*>(wParam));
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(qw::detail::WindowFont(hwnd));
    case TVM_INSERTITEMW: {
      const auto* insert = reinterpret_cast<const TVINSERTSTRUCTW*>(lParam);
      if (!insert) return 0;
      const LRESULT item = With(hwnd, LRESULT{0}, [&](Tree& t) {
        Node* parent = NodeOf(t, insert->hParent);
        if (!parent) return LRESULT{0};
        auto node = std::make_unique<Node>();
        if ((insert->item.mask & TVIF_TEXT) && insert->item.pszText) node->text = insert->item.pszText;
        if (insert->item.mask & TVIF_PARAM) node->param = insert->item.lParam;
        if (insert->item.mask & TVIF_STATE) node->state = insert->item.state & insert->item.stateMask;
        node->parent = parent;
        Node* made = node.get();
        auto where = parent->children.end();
        if (insert->hInsertAfter == TVI_FIRST) {
          where = parent->children.begin();
        } else if (insert->hInsertAfter != TVI_LAST && insert->hInsertAfter != TVI_ROOT) {
          for (auto it = parent->children.begin(); it != parent->children.end(); ++it)
            if (Handle(it->get()) == insert->hInsertAfter) where = it + 1;
        }
        parent->children.insert(where, std::move(node));
        return reinterpret_cast<LRESULT>(Handle(made));
      });
      InvalidateRect(hwnd, nullptr, TRUE);
      return item;
    }
    case TVM_DELETEITEM: {
      const auto item = reinterpret_cast<HTREEITEM>(lParam);
      const LRESULT done = With(hwnd, LRESULT{FALSE}, [&](Tree& t) {
        if (item == TVI_ROOT || item == nullptr) {
          t.root.children.clear();
          return LRESULT{TRUE};
        }
        Node* node = Find(t.root, item);
        if (!node) return LRESULT{FALSE};
        auto& siblings = node->parent->children;
        siblings.erase(std::find_if(siblings.begin(), siblings.end(), [&](auto& c) { return c.get() == node; }));
        return LRESULT{TRUE};
      });
      InvalidateRect(hwnd, nullptr, TRUE);
      return done;
    }
    case TVM_EXPAND: {
      const auto item = reinterpret_cast<HTREEITEM>(lParam);
      const LRESULT done = With(hwnd, LRESULT{FALSE}, [&](Tree& t) {
        Node* node = item == TVI_ROOT ? nullptr : Find(t.root, item);
        if (!node || node->children.empty()) return LRESULT{FALSE};
        if (wParam & TVE_EXPAND) node->state |= TVIS_EXPANDED;
        else if (wParam & TVE_COLLAPSE) node->state &= ~TVIS_EXPANDED;
        return LRESULT{TRUE};
      });
      InvalidateRect(hwnd, nullptr, TRUE);
      return done;
    }
    case TVM_GETCOUNT:
      return With(hwnd, LRESULT{0}, [](Tree& t) { return static_cast<LRESULT>(CountUnder(t.root)); });
    case TVM_GETNEXTITEM: {
      const auto item = reinterpret_cast<HTREEITEM>(lParam);
      return With(hwnd, LRESULT{0}, [&](Tree& t) {
        Node* node = NodeOf(t, item);
        if (wParam == TVGN_ROOT)
          return t.root.children.empty() ? LRESULT{0} : reinterpret_cast<LRESULT>(Handle(t.root.children[0].get()));
        if (!node) return LRESULT{0};
        if (wParam == TVGN_CHILD)
          return node->children.empty() ? LRESULT{0} : reinterpret_cast<LRESULT>(Handle(node->children[0].get()));
        if (wParam == TVGN_NEXT && node->parent) {
          auto& siblings = node->parent->children;
          for (size_t i = 0; i + 1 < siblings.size(); ++i)
            if (siblings[i].get() == node) return reinterpret_cast<LRESULT>(Handle(siblings[i + 1].get()));
        }
        return LRESULT{0};
      });
    }
    case TVM_GETITEMW: {
      auto* item = reinterpret_cast<TVITEMW*>(lParam);
      if (!item) return FALSE;
      return With(hwnd, LRESULT{FALSE}, [&](Tree& t) {
        Node* node = Find(t.root, item->hItem);
        if (!node) return LRESULT{FALSE};
        if (item->mask & TVIF_TEXT) CopyText(node->text, item->pszText, item->cchTextMax);
        if (item->mask & TVIF_PARAM) item->lParam = node->param;
        if (item->mask & TVIF_STATE) item->state = node->state & item->stateMask;
        item->cChildren = static_cast<int>(node->children.size());
        return LRESULT{TRUE};
      });
    }
    case TVM_SETITEMHEIGHT:
      return With(hwnd, LRESULT{0}, [&](Tree& t) {
        const int old = t.itemHeight;
        const int height = static_cast<int>(static_cast<short>(LOWORD(wParam)));
        t.itemHeight = height == -1 ? 16 : std::max(1, height);
        return static_cast<LRESULT>(old);
      });
    case TVM_GETITEMHEIGHT:
      return With(hwnd, LRESULT{16}, [](Tree& t) { return static_cast<LRESULT>(t.itemHeight); });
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
