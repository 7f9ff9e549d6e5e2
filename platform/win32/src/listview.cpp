// The list view in report view and its header. Their state lives in one
// table keyed by window, under a lock never held while a message is sent.

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "win32/commctrl.h"
#include "win32/input.h"
#include "win32/text.h"
#include "window_internal.h"

namespace {

// One row of the list. texts[0] is the row's own text and texts[n] that of subitem n; the vector
// may be shorter than the number of columns, and readers treat a missing entry as empty. param is
// the caller's value, handed back in notifications and to the sort comparison.
struct Row {
  std::vector<std::u16string> texts;
  LPARAM param = 0;
  UINT state = 0;
  int image = 0;
};

struct HeaderItem {
  std::u16string text;
  int width = 0;
  int fmt = 0;
  HBITMAP bitmap = nullptr;
  LPARAM param = 0;
};

// One type serves both window classes: a list uses the fields down to top, a header only items.
// The columns therefore live in the header's state, and the list reaches them through its header
// window.
struct State {
  // A list.
  HWND header = nullptr;
  std::vector<Row> rows;
  DWORD exStyle = 0;
  LPARAM smallImages = 0;
  int top = 0;  // the first row shown
  // A header.
  std::vector<HeaderItem> items;
};

struct Table {
  std::mutex mu;
  std::map<HWND, State> states;
};

Table& Lists() {
  static auto* table = new Table;  // outlives every static destructor
  return *table;
}

// Runs f on the window's state under the lock and returns its result, or fallback when the window
// has no state (before WM_NCCREATE, after WM_NCDESTROY, or for a null handle). f must not send
// messages or call With again: the mutex is not recursive, so that would deadlock. Callers copy
// out what they need and act on it afterwards.
template <class R, class F>
R With(HWND hwnd, R fallback, F f) {
  Table& t = Lists();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.states.find(hwnd);
  return it == t.states.end() ? fallback : f(it->second);
}

// Called on WM_NCCREATE, the first message that needs state, so every later message finds an
// entry. Assigning a fresh State also clears anything left under a reused handle value.
void Create(HWND hwnd) {
  Table& t = Lists();
  std::lock_guard<std::mutex> lock(t.mu);
  t.states[hwnd] = State{};
}

// Called on WM_NCDESTROY, after WM_DESTROY has reported the rows to the parent. Erasing earlier
// would leave those notifications without rows to read.
void Drop(HWND hwnd) {
  Table& t = Lists();
  std::lock_guard<std::mutex> lock(t.mu);
  t.states.erase(hwnd);
}

// Falls back to the stock GUI font while no font has been set, so measuring and drawing have a
// font from the start.
HFONT FontOf(HWND hwnd) {
  auto* font = static_cast<HFONT>(qw::detail::WindowFont(hwnd));
  return font ? font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

// The height of a line of text plus 4 pixels: a font measuring 13 gives rows of 17. Painting, hit
// testing and item rectangles all use this, so they stay in step when the font changes.
int RowHeight(HWND list) { return static_cast<int>(qw::MeasureText(FontOf(list), u"Xg").cy) + 4; }

// LPSTR_TEXTCALLBACKW is a marker, not an address to read, so it must be caught before the string
// is built. It is stored as empty text, just like null.
std::u16string TextArg(LPCWSTR text) { return text && text != LPSTR_TEXTCALLBACKW ? std::u16string(text) : u""; }

// Fills in the common header and sends WM_NOTIFY to the parent. NMHDR is the first member of each
// larger structure passed here, so the parent can cast the pointer back. The send is synchronous:
// the structure may live on the caller's stack, and what the parent writes into it can be read
// afterwards. Without a parent the result is 0, which for custom drawing means default drawing.
// Call it without the lock.
LRESULT Notify(HWND from, UINT code, NMHDR* header) {
  HWND parent = GetParent(from);
  if (!parent) return 0;
  header->hwndFrom = from;
  header->idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(from));
  header->code = code;
  return SendMessageW(parent, WM_NOTIFY, header->idFrom, reinterpret_cast<LPARAM>(header));
}

// ---- the header

std::vector<int> Widths(HWND header) {
  return With(header, std::vector<int>{}, [](State& s) {
    std::vector<int> widths;
    for (const HeaderItem& i : s.items) widths.push_back(i.width);
    return widths;
  });
}

// The left edge is the sum of the widths before the item: with widths 50, 80 and 30, item 1 spans
// 50 to 130. An index past the end gives an empty rectangle at the right of the last item, here at
// 160.
RECT HeaderItemRect(HWND header, int index) {
  const std::vector<int> widths = Widths(header);
  int left = 0;
  for (int i = 0; i < index && i < static_cast<int>(widths.size()); ++i) left += widths[static_cast<size_t>(i)];
  const int width = index >= 0 && index < static_cast<int>(widths.size()) ? widths[static_cast<size_t>(index)] : 0;
  return {left, 0, left + width, qw::kListHeaderHeight};
}

void PaintHeader(HWND header) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(header, &paint);
  if (!dc) return;
  RECT client;
  GetClientRect(header, &client);
  FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
  // The header draws with its list's font, so a WM_SETFONT sent to the list changes both.
  SelectObject(dc, FontOf(GetParent(header)));
  SetBkMode(dc, TRANSPARENT);
  // The items are copied out because HeaderItemRect takes the lock again for each of them.
  const std::vector<HeaderItem> items = With(header, std::vector<HeaderItem>{}, [](State& s) { return s.items; });
  for (size_t i = 0; i < items.size(); ++i) {
    RECT r = HeaderItemRect(header, static_cast<int>(i));
    FrameRect(dc, &r, GetSysColorBrush(COLOR_BTNSHADOW));
    RECT text = r;
    InflateRect(&text, -6, 0);
    DrawTextW(dc, items[i].text.c_str(), -1, &text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    if (items[i].fmt & (HDF_SORTUP | HDF_SORTDOWN)) {
      // A small triangle pointing up or down at the item's right.
      const LONG x = r.right - 14, y = r.top + qw::kListHeaderHeight / 2;
      const bool up = (items[i].fmt & HDF_SORTUP) != 0;
      // The flat side lies 2 pixels below the middle when pointing up and 2 above when pointing
      // down. With r.right = 100 the triangle runs from 86 to 94, which leaves 6 pixels to the
      // edge.
      const POINT triangle[] = {{x, up ? y + 2 : y - 2}, {x + 8, up ? y + 2 : y - 2}, {x + 4, up ? y - 2 : y + 2}};
      HGDIOBJ old = SelectObject(dc, GetStockObject(BLACK_BRUSH));
      Polygon(dc, triangle, 3);
      SelectObject(dc, old);
    }
    if ((items[i].fmt & HDF_BITMAP) && items[i].bitmap) {
      BITMAP bm{};
      GetObjectW(items[i].bitmap, sizeof bm, &bm);
      HDC memory = CreateCompatibleDC(dc);
      HGDIOBJ old = SelectObject(memory, items[i].bitmap);
      const LONG x = (items[i].fmt & HDF_BITMAP_ON_RIGHT) ? r.right - bm.bmWidth - 4 : r.left + 4;
      // Centred vertically: a bitmap 10 high in a header 24 high would start at 7. It sits 4
      // pixels from the left edge, or from the right with HDF_BITMAP_ON_RIGHT.
      BitBlt(dc, x, (qw::kListHeaderHeight - bm.bmHeight) / 2, bm.bmWidth, bm.bmHeight, memory, 0, 0, SRCCOPY);
      // The bitmap must leave the memory DC before that DC is deleted, since a bitmap can be
      // selected into only one DC at a time. It belongs to whoever set it and is not deleted here.
      SelectObject(memory, old);
      DeleteDC(memory);
    }
  }
  EndPaint(header, &paint);
}

// Copies at most max - 1 characters and always ends them with a null: "Name" into a buffer of 3
// becomes "Na". A null buffer or a max of 0 or less writes nothing.
void CopyText(const std::u16string& text, LPWSTR buffer, int max) {
  if (!buffer || max <= 0) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(max - 1));
  std::memcpy(buffer, text.data(), n * sizeof(WCHAR));
  buffer[n] = 0;
}

// Handles the header's messages. Item changes run inside With, while painting, invalidating and
// notifying the parent happen outside the lock. The calls it makes to itself skip the message
// machinery but still take the lock, so they too must stay outside With.
LRESULT HeaderProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      Create(hwnd);
      return TRUE;
    case WM_NCDESTROY:
      Drop(hwnd);
      return 0;
    case HDM_GETITEMCOUNT:
      return With(hwnd, LRESULT{-1}, [](State& s) { return static_cast<LRESULT>(s.items.size()); });
    case HDM_INSERTITEMW: {
      const auto* item = reinterpret_cast<const HDITEMW*>(lParam);
      if (!item) return -1;
      HeaderItem h;
      if (item->mask & HDI_TEXT) h.text = TextArg(item->pszText);
      if (item->mask & HDI_WIDTH) h.width = item->cxy;
      if (item->mask & HDI_FORMAT) h.fmt = item->fmt;
      if (item->mask & HDI_BITMAP) h.bitmap = item->hbm;
      return With(hwnd, LRESULT{-1}, [&](State& s) {
        // An index past the end appends: 9 in a header of 3 items inserts at 3, and the real
        // position is returned. wParam is unsigned, so -1 appends as well.
        const size_t at = std::min(static_cast<size_t>(wParam), s.items.size());
        s.items.insert(s.items.begin() + static_cast<std::ptrdiff_t>(at), h);
        return static_cast<LRESULT>(at);
      });
    }
    case HDM_DELETEITEM:
      return With(hwnd, LRESULT{FALSE}, [&](State& s) {
        if (wParam >= s.items.size()) return LRESULT{FALSE};
        s.items.erase(s.items.begin() + static_cast<std::ptrdiff_t>(wParam));
        return LRESULT{TRUE};
      });
    case HDM_GETITEMW: {
      auto* item = reinterpret_cast<HDITEMW*>(lParam);
      if (!item) return FALSE;
      return With(hwnd, LRESULT{FALSE}, [&](State& s) {
        if (wParam >= s.items.size()) return LRESULT{FALSE};
        const HeaderItem& h = s.items[wParam];
        if (item->mask & HDI_TEXT) CopyText(h.text, item->pszText, item->cchTextMax);
        if (item->mask & HDI_WIDTH) item->cxy = h.width;
        if (item->mask & HDI_FORMAT) item->fmt = h.fmt;
        if (item->mask & HDI_BITMAP) item->hbm = h.bitmap;
        return LRESULT{TRUE};
      });
    }
    case HDM_SETITEMW: {
      const auto* item = reinterpret_cast<const HDITEMW*>(lParam);
      if (!item) return FALSE;
      const LRESULT done = With(hwnd, LRESULT{FALSE}, [&](State& s) {
        if (wParam >= s.items.size()) return LRESULT{FALSE};
        HeaderItem& h = s.items[wParam];
        // Only the fields named in the mask change, so the list can set a width without losing the
        // text, format or bitmap.
        if (item->mask & HDI_TEXT) h.text = TextArg(item->pszText);
        if (item->mask & HDI_WIDTH) h.width = item->cxy;
        if (item->mask & HDI_FORMAT) h.fmt = item->fmt;
        if (item->mask & HDI_BITMAP) h.bitmap = item->hbm;
        return LRESULT{TRUE};
      });
      // Left until With has returned, as the lock must not be held while calling into the window
      // core.
      InvalidateRect(hwnd, nullptr, TRUE);
      return done;
    }
    case HDM_GETITEMRECT: {
      auto* rect = reinterpret_cast<RECT*>(lParam);
      const int count = static_cast<int>(HeaderProc(hwnd, HDM_GETITEMCOUNT, 0, 0));
      if (!rect || static_cast<int>(wParam) >= count) return FALSE;
      *rect = HeaderItemRect(hwnd, static_cast<int>(wParam));
      return TRUE;
    }
    case WM_LBUTTONUP: {
      const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      const int count = static_cast<int>(HeaderProc(hwnd, HDM_GETITEMCOUNT, 0, 0));
      for (int i = 0; i < count; ++i) {
        const RECT r = HeaderItemRect(hwnd, i);
        // PtInRect leaves out the right and bottom edges, so the pixel shared by two columns
        // belongs to the right one, and a column of width 0 cannot be hit.
        if (!PtInRect(&r, at)) continue;
        NMHEADERW click{};
        click.iItem = i;
        // The header's parent is the list, whose WM_NOTIFY case turns this into LVN_COLUMNCLICK
        // for its own parent.
        Notify(hwnd, HDN_ITEMCLICKW, &click.hdr);
        break;
      }
      return 0;
    }
    case WM_PAINT:
      PaintHeader(hwnd);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

// ---- the list

HWND HeaderOf(HWND list) { return With(list, HWND{nullptr}, [](State& s) { return s.header; }); }

// Rows start below the header and are as wide as all columns together: at a height of 17, row 2
// begins 34 pixels under the header. The row number is not checked; callers test it against the
// count first.
RECT RowRect(HWND list, int row) {
  const std::vector<int> widths = Widths(HeaderOf(list));
  int total = 0;
  for (int w : widths) total += w;
  const int height = RowHeight(list);
  const LONG top = qw::kListHeaderHeight + row * height;
  return {0, top, total, top + height};
}

// Tells the parent of a state change, and stays silent when nothing changed. The row's param is
// read only now, under the lock, because an earlier notification may have changed the rows; a row
// that is gone reports 0.
void SendItemChanged(HWND list, int row, UINT before, UINT after) {
  if (before == after) return;
  NMLISTVIEW change{};
  change.iItem = row;
  change.uNewState = after;
  change.uOldState = before;
  change.uChanged = LVIF_STATE;
  change.lParam = With(list, LPARAM{0}, [&](State& s) {
    return row >= 0 && row < static_cast<int>(s.rows.size()) ? s.rows[static_cast<size_t>(row)].param : LPARAM{0};
  });
  Notify(list, LVN_ITEMCHANGED, &change.hdr);
}

// Paints every row cell by cell and lets the parent take part through NM_CUSTOMDRAW. The parent is
// asked once for the whole list; its reply decides whether it is asked for each row, and the reply
// for a row decides whether it is asked for each cell.
void PaintList(HWND list) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(list, &paint);
  if (!dc) return;
  RECT client;
  GetClientRect(list, &client);
  FillRect(dc, &client, GetSysColorBrush(COLOR_WINDOW));
  SelectObject(dc, FontOf(list));
  NMLVCUSTOMDRAW draw{};
  draw.nmcd.hdc = dc;
  draw.nmcd.dwDrawStage = CDDS_PREPAINT;
  draw.nmcd.rc = client;
  const LRESULT whole = Notify(list, NM_CUSTOMDRAW, &draw.nmcd.hdr);
  // Painting works on a copy, because the parent may send messages to the list from its
  // custom-draw handler, and these need the lock and may change the rows.
  const std::vector<Row> rows = With(list, std::vector<Row>{}, [](State& s) { return s.rows; });
  const std::vector<int> widths = Widths(HeaderOf(list));
  // Without the focus the selection is hidden, unless the list has LVS_SHOWSELALWAYS. The rows
  // keep their state either way.
  const bool showSelection = GetFocus() == list || (GetWindowLongPtrW(list, GWL_STYLE) & LVS_SHOWSELALWAYS);
  for (size_t r = 0; r < rows.size(); ++r) {
    const RECT bounds = RowRect(list, static_cast<int>(r));
    LRESULT item = CDRF_DODEFAULT;
    if (whole & CDRF_NOTIFYITEMDRAW) {
      // Reset before each stage so that nothing the parent wrote into the structure earlier
      // carries over.
      draw = NMLVCUSTOMDRAW{};
      draw.nmcd.hdc = dc;
      draw.nmcd.dwDrawStage = CDDS_ITEMPREPAINT;
      draw.nmcd.rc = bounds;
      draw.nmcd.dwItemSpec = r;
      draw.nmcd.lItemlParam = rows[r].param;
      item = Notify(list, NM_CUSTOMDRAW, &draw.nmcd.hdr);
    }
    LONG left = 0;
    for (size_t c = 0; c < widths.size(); ++c) {
      const bool selected = (rows[r].state & LVIS_SELECTED) && showSelection;
      COLORREF text = GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT);
      COLORREF background = GetSysColor(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW);
      const RECT cell{left, bounds.top, left + widths[c], bounds.bottom};
      if (item & CDRF_NOTIFYSUBITEMDRAW) {
        draw = NMLVCUSTOMDRAW{};
        draw.nmcd.hdc = dc;
        draw.nmcd.dwDrawStage = CDDS_ITEMPREPAINT | CDDS_SUBITEM;
        draw.nmcd.rc = cell;
        draw.nmcd.dwItemSpec = r;
        draw.nmcd.lItemlParam = rows[r].param;
        draw.iSubItem = static_cast<int>(c);
        // The default colours go out in the structure and are read back below, so the parent can
        // recolour a cell by changing only clrText or clrTextBk.
        draw.clrText = text;
        draw.clrTextBk = background;
        const LRESULT cellResult = Notify(list, NM_CUSTOMDRAW, &draw.nmcd.hdr);
        if (cellResult & CDRF_SKIPDEFAULT) {
          // The parent has drawn this cell itself. The left edge must still move on, or the
          // following cells would be drawn one column too far left.
          left += widths[c];
          continue;
        }
        text = draw.clrText;
        background = draw.clrTextBk;
      }
      HBRUSH brush = CreateSolidBrush(background);
      FillRect(dc, &cell, brush);
      DeleteObject(brush);
      SetTextColor(dc, text);
      SetBkMode(dc, TRANSPARENT);
      RECT label = cell;
      InflateRect(&label, -6, 0);
      // A row may have fewer texts than there are columns. The conditional yields a temporary
      // string, which the reference keeps alive until the end of the loop body.
      const std::u16string& value = c < rows[r].texts.size() ? rows[r].texts[c] : std::u16string();
      DrawTextW(dc, value.c_str(), -1, &label, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
      left += widths[c];
    }
  }
  EndPaint(list, &paint);
}

// Must be sent while the row is still stored: the param is looked up by index, and the parent
// commonly uses it to free what it attached to the row.
void SendDeleteItem(HWND list, int row) {
  NMLISTVIEW deleted{};
  deleted.iItem = row;
  deleted.lParam = With(list, LPARAM{0}, [&](State& s) {
    return row >= 0 && row < static_cast<int>(s.rows.size()) ? s.rows[static_cast<size_t>(row)].param : LPARAM{0};
  });
  Notify(list, LVN_DELETEITEM, &deleted.hdr);
}

// From the last row to the first, each told to the parent before it goes.
void DeleteAllRows(HWND list) {
  for (;;) {
    const int count = With(list, 0, [](State& s) { return static_cast<int>(s.rows.size()); });
    if (count == 0) return;
    SendDeleteItem(list, count - 1);
    With(list, 0, [&](State& s) {
      // The parent's handler ran without the lock and may have added or removed rows. The last row
      // is dropped only if the count is unchanged; otherwise the loop counts again. Three
      // untouched rows are reported as 2, 1, 0.
      if (static_cast<int>(s.rows.size()) == count) s.rows.pop_back();
      return 0;
    });
  }
}

// Handles the list's messages. Rows are read and changed inside With, and column requests are
// passed on to the header window. Notifications and InvalidateRect come after With returns, so the
// parent may call back into the list from its handler.
LRESULT ListProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      Create(hwnd);
      return TRUE;
    case WM_NCDESTROY:
      Drop(hwnd);
      return 0;
    case WM_CREATE: {
      const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      // Created outside With, because the new header's own WM_NCCREATE adds its state to the same
      // table and needs the lock.
      HWND header = CreateWindowExW(0, WC_HEADERW, nullptr, WS_CHILD | WS_VISIBLE, 0, 0, cs ? cs->cx : 0,
                                    qw::kListHeaderHeight, hwnd, nullptr, cs ? cs->hInstance : nullptr, nullptr);
      With(hwnd, 0, [&](State& s) { return (s.header = header), 0; });
      // Returning -1 from WM_CREATE makes the creation of the list fail, so a list does not exist
      // without its header.
      return header ? 0 : -1;
    }
    case WM_SETFONT:
      qw::detail::SetWindowFont(hwnd, reinterpret_cast<void*>(wParam));
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(qw::detail::WindowFont(hwnd));
    case LVM_GETHEADER:
      return reinterpret_cast<LRESULT>(HeaderOf(hwnd));
    case LVM_SETEXTENDEDLISTVIEWSTYLE:
      return With(hwnd, LRESULT{0}, [&](State& s) {
        const DWORD old = s.exStyle;
        // wParam selects the bits to change, and 0 means all of them. With an old style of 0x21, a
        // mask of 0x20 and a value of 0, the result is 0x01. The old style is returned.
        const DWORD mask = wParam ? static_cast<DWORD>(wParam) : 0xFFFFFFFFu;
        s.exStyle = (s.exStyle & ~mask) | (static_cast<DWORD>(lParam) & mask);
        return static_cast<LRESULT>(old);
      });
    case LVM_GETEXTENDEDLISTVIEWSTYLE:
      return With(hwnd, LRESULT{0}, [](State& s) { return static_cast<LRESULT>(s.exStyle); });
    case LVM_INSERTCOLUMNW: {
      const auto* column = reinterpret_cast<const LVCOLUMNW*>(lParam);
      if (!column) return -1;
      HDITEMW item{};
      // Translates the column into a header item. The format is always passed, left-aligned unless
      // the caller gives one; text and width count only when the column's mask names them.
      item.mask = HDI_FORMAT | ((column->mask & LVCF_TEXT) ? HDI_TEXT : 0u) | ((column->mask & LVCF_WIDTH) ? HDI_WIDTH : 0u);
      item.fmt = ((column->mask & LVCF_FMT) ? column->fmt : LVCFMT_LEFT) | HDF_STRING;
      item.pszText = column->pszText;
      item.cxy = column->cx;
      return SendMessageW(HeaderOf(hwnd), HDM_INSERTITEMW, wParam, reinterpret_cast<LPARAM>(&item));
    }
    case LVM_GETCOLUMNWIDTH: {
      HDITEMW item{};
      item.mask = HDI_WIDTH;
      return SendMessageW(HeaderOf(hwnd), HDM_GETITEMW, wParam, reinterpret_cast<LPARAM>(&item)) ? item.cxy : 0;
    }
    case LVM_SETCOLUMNWIDTH: {
      HDITEMW item{};
      item.mask = HDI_WIDTH;
      item.cxy = static_cast<int>(static_cast<short>(LOWORD(lParam)));
      return SendMessageW(HeaderOf(hwnd), HDM_SETITEMW, wParam, reinterpret_cast<LPARAM>(&item));
    }
    case LVM_GETITEMCOUNT:
      return With(hwnd, LRESULT{0}, [](State& s) { return static_cast<LRESULT>(s.rows.size()); });
    case LVM_INSERTITEMW: {
      const auto* item = reinterpret_cast<const LVITEMW*>(lParam);
      if (!item || item->iSubItem != 0) return -1;
      Row row;
      // A new row starts with its own text only; the texts of the other columns arrive later
      // through LVM_SETITEMW or LVM_SETITEMTEXTW.
      row.texts.push_back((item->mask & LVIF_TEXT) ? TextArg(item->pszText) : u"");
      if (item->mask & LVIF_PARAM) row.param = item->lParam;
      if (item->mask & LVIF_STATE) row.state = item->state & item->stateMask;
      if (item->mask & LVIF_IMAGE) row.image = item->iImage;
      const LRESULT at = With(hwnd, LRESULT{-1}, [&](State& s) {
        // A negative index or one past the end appends: 10 in a list of 4 rows inserts at 4. The
        // position actually used is returned.
        const size_t where = item->iItem < 0 ? s.rows.size() : std::min(static_cast<size_t>(item->iItem), s.rows.size());
        s.rows.insert(s.rows.begin() + static_cast<std::ptrdiff_t>(where), row);
        return static_cast<LRESULT>(where);
      });
      InvalidateRect(hwnd, nullptr, TRUE);
      return at;
    }
    case LVM_SETITEMW:
    case LVM_SETITEMTEXTW: {
      auto* item = reinterpret_cast<LVITEMW*>(lParam);
      if (!item) return FALSE;
      // The two messages differ only in where the row comes from and what may change:
      // LVM_SETITEMTEXTW takes the row from wParam and touches nothing but the text, whatever the
      // mask in the structure says.
      const int row = message == LVM_SETITEMTEXTW ? static_cast<int>(wParam) : item->iItem;
      const UINT mask = message == LVM_SETITEMTEXTW ? LVIF_TEXT : item->mask;
      const LRESULT done = With(hwnd, LRESULT{FALSE}, [&](State& s) {
        if (row < 0 || row >= static_cast<int>(s.rows.size()) || item->iSubItem < 0) return LRESULT{FALSE};
        Row& r = s.rows[static_cast<size_t>(row)];
        if (mask & LVIF_TEXT) {
          // Grows the row up to the subitem and leaves empty texts between: setting subitem 3 on a
          // row with one text gives four entries, with 1 and 2 empty.
          if (r.texts.size() <= static_cast<size_t>(item->iSubItem)) r.texts.resize(static_cast<size_t>(item->iSubItem) + 1);
          r.texts[static_cast<size_t>(item->iSubItem)] = TextArg(item->pszText);
        }
        // The param, state and image belong to the row as a whole, so they are taken only when
        // subitem 0 is addressed.
        if ((mask & LVIF_PARAM) && item->iSubItem == 0) r.param = item->lParam;
        if ((mask & LVIF_STATE) && item->iSubItem == 0) r.state = (r.state & ~item->stateMask) | (item->state & item->stateMask);
        if ((mask & LVIF_IMAGE) && item->iSubItem == 0) r.image = item->iImage;
        return LRESULT{TRUE};
      });
      InvalidateRect(hwnd, nullptr, TRUE);
      return done;
    }
    case LVM_GETITEMW: {
      auto* item = reinterpret_cast<LVITEMW*>(lParam);
      if (!item) return FALSE;
      return With(hwnd, LRESULT{FALSE}, [&](State& s) {
        if (item->iItem < 0 || item->iItem >= static_cast<int>(s.rows.size())) return LRESULT{FALSE};
        const Row& r = s.rows[static_cast<size_t>(item->iItem)];
        if (item->mask & LVIF_TEXT)
          CopyText(static_cast<size_t>(item->iSubItem) < r.texts.size() ? r.texts[static_cast<size_t>(item->iSubItem)] : u"",
                   item->pszText, item->cchTextMax);
        if (item->mask & LVIF_PARAM) item->lParam = r.param;
        // Only the bits the caller asks for in stateMask are returned.
        if (item->mask & LVIF_STATE) item->state = r.state & item->stateMask;
        if (item->mask & LVIF_IMAGE) item->iImage = r.image;
        return LRESULT{TRUE};
      });
    }
    case LVM_GETITEMTEXTW: {
      auto* item = reinterpret_cast<LVITEMW*>(lParam);
      if (!item) return 0;
      return With(hwnd, LRESULT{0}, [&](State& s) {
        const int row = static_cast<int>(wParam);
        if (row < 0 || row >= static_cast<int>(s.rows.size()) || item->iSubItem < 0) return LRESULT{0};
        const Row& r = s.rows[static_cast<size_t>(row)];
        const std::u16string text =
            static_cast<size_t>(item->iSubItem) < r.texts.size() ? r.texts[static_cast<size_t>(item->iSubItem)] : u"";
        CopyText(text, item->pszText, item->cchTextMax);
        // Returns the number of characters copied, without the null: a text of 10 with cchTextMax
        // 5 gives 4. A cchTextMax of 0 gives 0.
        return static_cast<LRESULT>(std::min(text.size(), static_cast<size_t>(std::max(0, item->cchTextMax - 1))));
      });
    }
    case LVM_DELETEITEM: {
      // The parent hears of the row while it is still there, as on Windows.
      const int count = static_cast<int>(ListProc(hwnd, LVM_GETITEMCOUNT, 0, 0));
      // wParam is unsigned, so an index of -1 becomes very large and is refused here as well.
      if (wParam >= static_cast<WPARAM>(count)) return FALSE;
      SendDeleteItem(hwnd, static_cast<int>(wParam));
      const LRESULT done = With(hwnd, LRESULT{FALSE}, [&](State& s) {
        // Checked again because the parent's handler for LVN_DELETEITEM may have removed rows in
        // the meantime.
        if (wParam >= s.rows.size()) return LRESULT{FALSE};
        s.rows.erase(s.rows.begin() + static_cast<std::ptrdiff_t>(wParam));
        return LRESULT{TRUE};
      });
      InvalidateRect(hwnd, nullptr, TRUE);
      return done;
    }
    case LVM_DELETEALLITEMS:
      DeleteAllRows(hwnd);
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    case LVM_SETIMAGELIST:
      return With(hwnd, LRESULT{0}, [&](State& s) {
        if (wParam != LVSIL_SMALL) return LRESULT{0};
        const LPARAM old = s.smallImages;
        s.smallImages = lParam;
        return static_cast<LRESULT>(old);
      });
    case LVM_ENSUREVISIBLE: {
      // Rows below the list's bottom scroll into view (the list keeps the first row shown).
      const int row = static_cast<int>(wParam);
      RECT client;
      GetClientRect(hwnd, &client);
      const int height = RowHeight(hwnd);
      // The inner max keeps the divisor above zero. The outer one counts at least one row as
      // shown, even when the window is no taller than its header.
      const int shown = std::max(1, (static_cast<int>(client.bottom) - qw::kListHeaderHeight) / std::max(height, 1));
      return With(hwnd, LRESULT{FALSE}, [&](State& s) {
        if (row < 0 || row >= static_cast<int>(s.rows.size())) return LRESULT{FALSE};
        if (row < s.top) s.top = row;
        if (row >= s.top + shown) s.top = row - shown + 1;
        return LRESULT{TRUE};
      });
    }
    case WM_KEYDOWN: {
      NMLVKEYDOWN key{};
      key.wVKey = static_cast<WORD>(wParam);
      Notify(hwnd, LVN_KEYDOWN, &key.hdr);
      return 0;
    }
    case WM_SETFOCUS: {
      NMHDR focus{};
      Notify(hwnd, NM_SETFOCUS, &focus);
      return 0;
    }
    case WM_DESTROY:
      // Every row is deleted with the list: its parent hears of each.
      DeleteAllRows(hwnd);
      return 0;
    case LVM_GETITEMRECT: {
      auto* rect = reinterpret_cast<RECT*>(lParam);
      const int row = static_cast<int>(wParam);
      const int count = static_cast<int>(ListProc(hwnd, LVM_GETITEMCOUNT, 0, 0));
      if (!rect || row < 0 || row >= count) return FALSE;
      // On input the left field carries the code for the part wanted, so it must be read before
      // the rectangle is overwritten.
      const LONG code = rect->left;
      *rect = RowRect(hwnd, row);
      // The label is the first column only; any other code gets the whole row.
      if (code == LVIR_LABEL) rect->right = rect->left + static_cast<LONG>(ListProc(hwnd, LVM_GETCOLUMNWIDTH, 0, 0));
      return TRUE;
    }
    case LVM_GETNEXTITEM: {
      const int start = static_cast<int>(static_cast<intptr_t>(wParam));
      const UINT flags = static_cast<UINT>(lParam);
      return With(hwnd, LRESULT{-1}, [&](State& s) {
        // The search begins after start, so -1 begins at row 0 and each result can be passed in to
        // continue. With rows 1 and 4 selected, LVNI_SELECTED gives 1, then 4, then -1. Without
        // that flag the next row matches.
        for (int i = start + 1; i < static_cast<int>(s.rows.size()); ++i)
          if (!(flags & LVNI_SELECTED) || (s.rows[static_cast<size_t>(i)].state & LVIS_SELECTED)) return LRESULT{i};
        return LRESULT{-1};
      });
    }
    case LVM_SETITEMSTATE: {
      const auto* item = reinterpret_cast<const LVITEMW*>(lParam);
      if (!item) return FALSE;
      const int target = static_cast<int>(static_cast<intptr_t>(wParam));
      // The states before and after are gathered under the lock and reported once it is released.
      // There is one entry per row, so the position in the vector is the row number.
      std::vector<std::pair<UINT, UINT>> changes;
      With(hwnd, 0, [&](State& s) {
        for (size_t i = 0; i < s.rows.size(); ++i) {
          const UINT before = s.rows[i].state;
          // A target of -1 applies the change to every row. Only bits in stateMask change: state 0
          // with mask LVIS_SELECTED deselects and keeps the focus bit.
          if (target == -1 || static_cast<int>(i) == target)
            s.rows[i].state = (before & ~item->stateMask) | (item->state & item->stateMask);
          changes.emplace_back(before, s.rows[i].state);
        }
        return 0;
      });
      // SendItemChanged drops the pairs that are equal, so the parent hears only of rows whose
      // state really changed.
      for (size_t i = 0; i < changes.size(); ++i) SendItemChanged(hwnd, static_cast<int>(i), changes[i].first, changes[i].second);
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case LVM_GETITEMSTATE:
      return With(hwnd, LRESULT{0}, [&](State& s) {
        return wParam < s.rows.size() ? static_cast<LRESULT>(s.rows[wParam].state & static_cast<UINT>(lParam)) : LRESULT{0};
      });
    case LVM_SORTITEMS: {
      const auto compare = reinterpret_cast<PFNLVCOMPARE>(lParam);
      if (!compare) return FALSE;
      // The comparison may send messages to the list: it runs on a copy, without the lock.
      std::vector<Row> rows = With(hwnd, std::vector<Row>{}, [](State& s) { return s.rows; });
      // The comparison receives the two params and the caller's wParam, not row numbers. The sort
      // is stable, so rows that compare equal keep their order; sorting by one column and then
      // another leaves ties in the first order.
      std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        return compare(a.param, b.param, static_cast<LPARAM>(wParam)) < 0;
      });
      // The sorted copy replaces all rows at once, so the comparison must only read: rows it
      // added, removed or changed would be overwritten here.
      With(hwnd, 0, [&](State& s) { return (s.rows = rows), 0; });
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHEADERW*>(lParam);
      // The code and sender are tested before iItem is read, because other notifications may carry
      // a smaller structure than NMHEADERW.
      if (header && header->hdr.code == HDN_ITEMCLICKW && header->hdr.hwndFrom == HeaderOf(hwnd)) {
        NMLISTVIEW click{};
        // A column click concerns no row, so the row is -1 and the column goes in iSubItem.
        click.iItem = -1;
        click.iSubItem = header->iItem;
        Notify(hwnd, LVN_COLUMNCLICK, &click.hdr);
      }
      return 0;
    }
    case WM_LBUTTONDBLCLK: {
      const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      NMITEMACTIVATE activate{};
      // Stays -1 when the double click misses every row; the notification is sent all the same, so
      // the parent must check it.
      activate.iItem = -1;
      activate.ptAction = at;
      const int count = static_cast<int>(ListProc(hwnd, LVM_GETITEMCOUNT, 0, 0));
      for (int i = 0; i < count; ++i) {
        const RECT r = RowRect(hwnd, i);
        if (PtInRect(&r, at)) activate.iItem = i;
      }
      Notify(hwnd, NM_DBLCLK, &activate.hdr);
      return 0;
    }
    case WM_LBUTTONDOWN: {
      // A click on a row selects it alone; with Ctrl held, in a list of
      // several selections, it toggles the row's selection.
      const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      const bool toggle = (wParam & MK_CONTROL) && !(GetWindowLongPtrW(hwnd, GWL_STYLE) & LVS_SINGLESEL);
      const int count = static_cast<int>(ListProc(hwnd, LVM_GETITEMCOUNT, 0, 0));
      for (int i = 0; i < count; ++i) {
        const RECT r = RowRect(hwnd, i);
        if (!PtInRect(&r, at)) continue;
        if (toggle) {
          LVITEMW flip{};
          flip.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
          const UINT now = static_cast<UINT>(ListProc(hwnd, LVM_GETITEMSTATE, static_cast<WPARAM>(i), LVIS_SELECTED));
          // The click flips only the selection and always gives the row the focus bit. The other
          // rows are left as they are.
          flip.state = (now & LVIS_SELECTED) ? LVIS_FOCUSED : (LVIS_SELECTED | LVIS_FOCUSED);
          ListProc(hwnd, LVM_SETITEMSTATE, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&flip));
          break;
        }
        LVITEMW none{};
        none.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        // Clears the selection and focus of every row first; the cast is undone in
        // LVM_SETITEMSTATE, which sees -1 again. Clicking a row that is already selected therefore
        // reports it twice, once as it loses the state and once as it regains it.
        ListProc(hwnd, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&none));
        LVITEMW one = none;
        one.state = LVIS_SELECTED | LVIS_FOCUSED;
        ListProc(hwnd, LVM_SETITEMSTATE, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&one));
        break;
      }
      // Done for a click on empty space too, which leaves the selection alone. If the list did not
      // have the focus, its WM_SETFOCUS case then sends NM_SETFOCUS to the parent, after the
      // selection notifications.
      SetFocus(hwnd);
      return 0;
    }
    case WM_PAINT:
      PaintList(hwnd);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace

namespace qw::detail {

// This and HeaderWindowProc give code outside this source a way to the two procedures, which are
// local to it.
LRESULT ListViewWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return ListProc(hwnd, message, wParam, lParam);
}
LRESULT HeaderWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return HeaderProc(hwnd, message, wParam, lParam);
}

}  // namespace qw::detail
