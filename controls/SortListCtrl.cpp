/*
 * Runs a two-column list of users and access levels that sorts by column and changes a level
 * through a drop-down laid over the row under the pointer. Each row's item data owns copies of its
 * texts, which CompareRows needs, so shown text and copies must change together. Hit tests move
 * the drop-down; its window procedure draws a button in the frame and runs the level menu. The
 * menu reports to the list by messages: the list notes the row when the menu opens, and a posted
 * message applies the choice after it has closed. WM_DESTROY frees the row data, the drop-down and
 * its font.
 */
#include "controls/SortListCtrl.h"

#include <cstring>

#include "policyui/DpiFont.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/memory.h"
#include "win32/module.h"
#include "win32/text.h"

namespace {

constexpr UINT kAnyone = 1014;
constexpr UINT kRead = 1016;
constexpr UINT kChange = 1017;
constexpr UINT kFullControl = 1018;
constexpr UINT kCannotChangeOwnLevel = 1020;
constexpr UINT kNameHeading = 1021;
constexpr UINT kLevelHeading = 1022;
constexpr UINT kArrowDown = 1046;  // an ascending sort
constexpr UINT kArrowUp = 1047;
constexpr COLORREF kSelectedText = 0xFFFFFF;
// A COLORREF keeps red in its lowest byte: this is red 0x31, green 0x6A, blue 0xC5.
constexpr COLORREF kSelectedBack = 0xC56A31;

// A string that cannot be had comes back empty, never as a null pointer.
std::u16string ResText(UINT id) {
  CHostWideString text;
  LoadResString(id, text);
  return text.Text() ? std::u16string(text.Text()) : std::u16string();
}

// The copy includes the terminator and belongs to the row data; it is released with delete[] in
// FreeRowData or SetCellText.
WCHAR* CopyOf(const std::u16string& text) {
  auto* copy = new WCHAR[text.size() + 1];
  std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return copy;
}

// Accepts null, for rows without data. The caller must clear the item data itself, or the row
// keeps a dangling pointer.
void FreeRowData(SortListRowData* data) {
  if (!data) return;
  for (int i = 0; i < data->count; ++i) delete[] data->texts[i];
  delete[] data->texts;
  delete data;
}

// Compares by code unit, so case counts and "Z" sorts before "a". A null text counts as empty.
int Ordinal(const WCHAR* a, const WCHAR* b) {
  const std::u16string_view x(a ? a : u""), y(b ? b : u"");
  return x.compare(y);
}

// Turns a menu command into the id of its level's text; 0 stands for no level, which includes a
// dismissed menu.
UINT LevelText(UINT command) {
  switch (command) {
    case kLevelRead: return kRead;
    case kLevelChange: return kChange;
    case kLevelFullControl: return kFullControl;
    default: return 0;
  }
}

// ---- the drop-down window

RECT ButtonRect(HWND window, const LevelDropButtonState& s) {
  // The result is in screen coordinates and uses the border widths measured in WM_NCCALCSIZE. With
  // a window from 100 to 200, a right border of 1 and a button width of 18, the button runs from
  // 181 to 199; right-to-left it starts at the left border instead.
  RECT r;
  GetWindowRect(window, &r);
  RECT button{0, r.top + s.borderTop, 0, r.bottom - s.borderBottom};
  if (s.rightToLeft) {
    button.left = r.left + s.borderLeft;
    button.right = button.left + s.buttonWidth;
  } else {
    button.right = r.right - s.borderRight;
    button.left = button.right - s.buttonWidth;
  }
  return button;
}

void DrawButton(HWND window, LevelDropButtonState& s) {
  HDC dc = GetWindowDC(window);
  // The rectangle below is measured from the window's left edge, so a mirrored context is switched
  // to left-to-right while drawing and then put back.
  const DWORD layout = s.rightToLeft ? SetLayout(dc, 0) : 0;
  RECT screen = ButtonRect(window, s);
  RECT windowRect;
  GetWindowRect(window, &windowRect);
  // A window context has its origin at the window's corner, hence the shift from screen
  // coordinates.
  RECT r = {screen.left - windowRect.left, screen.top - windowRect.top, screen.right - windowRect.left,
            screen.bottom - windowRect.top};
  // BF_ADJUST shrinks r to the area inside the edge, so the fill that follows leaves the edge
  // visible.
  DrawEdge(dc, &r, EDGE_RAISED, s.pressed ? (BF_RECT | BF_FLAT | BF_ADJUST) : (BF_RECT | BF_ADJUST));
  FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
  if (s.pressed) OffsetRect(&r, 1, 1);
  // The arrow scales with the button and points down. For an inner area of 15 by 16 at the origin,
  // w3 is 5 and h4 is 4, and the corners are (4, 6), (11, 6) and (7, 12).
  const LONG l = r.left, t = r.top, w3 = (r.right - r.left) / 3, h4 = (r.bottom - r.top) / 4;
  const POINT triangle[] = {{l - 1 + w3, t - 2 + 2 * h4}, {l + 1 + 2 * w3, t - 2 + 2 * h4}, {l + (3 * w3) / 2, t + 3 * h4}};
  HRGN region = CreatePolygonRgn(triangle, 3, WINDING);
  FillRgn(dc, region, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  DeleteObject(region);
  if (s.rightToLeft) SetLayout(dc, layout);
  ReleaseDC(window, dc);
}

// Expects a screen point; handlers that receive client points convert them first.
bool InButton(HWND window, const LevelDropButtonState& s, POINT screen) {
  const RECT button = ButtonRect(window, s);
  return PtInRect(&button, screen) != FALSE;
}

// Loads, translates and runs the level menu; the drop-down's text follows
// the choice, and the list is told either way.
void RunLevelMenu(HWND window, LevelDropButtonState& s, int x, UINT extraFlags) {
  // Makes this module's MFC state current for the time of the call, as a window procedure may be
  // entered under another module's state.
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  HWND list = GetParent(window);
  HMENU menu = LoadMenuW(GetPluginInstanceHandle(), MAKEINTRESOURCEW(kLevelMenu));
  if (!menu) return;
  HostLangTranslateMenu(g_resourceProvider, menu, kLevelMenu);
  s.menu = GetSubMenu(menu, 0);
  RECT r;
  GetWindowRect(window, &r);
  UINT command = 0;
  if (s.menu) {
    if (SendMessageW(list, WM_LEVELDROP_QUERYANYONE, MAKEWPARAM(0, static_cast<WORD>(r.top)), 0))
      DeleteMenu(s.menu, 2, MF_BYPOSITION);  // "Anyone" never has Full Control
    // Sent before the menu opens, so that the list notes the row and leaves the drop-down in place
    // during the menu's message loop.
    SendMessageW(list, WM_LEVELDROP_MENUSTATE, 0x10000, 0);
    // TPM_RETURNCMD gives the choice as the return value, 0 when the menu was dismissed, instead
    // of sending WM_COMMAND.
    command = static_cast<UINT>(TrackPopupMenu(s.menu, TPM_RETURNCMD | extraFlags, x, r.bottom, 0, window, nullptr));
    if (command) {
      const UINT level = LevelText(command);
      if (level) SetWindowTextW(window, ResText(level).c_str());
    }
  }
  DestroyMenu(menu);
  s.menu = nullptr;
  // Posted, so the list handles it only after this function has ended. The message sent next
  // arrives earlier and clears the open-menu flag, while the noted row stays for the posted one. A
  // dismissed menu is reported too, with command 0.
  PostMessageW(list, WM_LEVELDROP_SELECTED, MAKEWPARAM(static_cast<WORD>(command), static_cast<WORD>(r.top)), 0);
  SendMessageW(list, WM_LEVELDROP_MENUSTATE, 0, 0);
}

// The flags are cleared before drawing, so the button is painted raised.
void EndTracking(HWND window, LevelDropButtonState& s) {
  ReleaseCapture();
  s.pressed = FALSE;
  s.tracking = FALSE;
  DrawButton(window, s);
}

LRESULT LevelDropButtonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* s = reinterpret_cast<LevelDropButtonState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!s) return DefWindowProcW(window, message, wParam, lParam);
  // Copied out because WM_NCDESTROY frees the state and still has to call the previous procedure.
  const WNDPROC previous = s->previous;
  switch (message) {
    case WM_NCCALCSIZE: {
      auto* rect = reinterpret_cast<RECT*>(lParam);
      // The previous procedure shrinks the rectangle in place, so the original is kept for
      // measuring the borders. If 100 to 200 becomes 101 to 199, both side borders are 1, and a
      // button 18 wide then moves the right edge to 181. With wParam TRUE the cast still holds, as
      // NCCALCSIZE_PARAMS begins with this rectangle.
      const RECT before = rect ? *rect : RECT{};
      CallWindowProcW(previous, window, message, wParam, lParam);
      if (!rect) return 0;
      s->borderLeft = rect->left - before.left;
      s->borderTop = rect->top - before.top;
      s->borderRight = before.right - rect->right;
      s->borderBottom = before.bottom - rect->bottom;
      if (s->rightToLeft)
        rect->left += s->buttonWidth;
      else
        rect->right -= s->buttonWidth;
      return 0;
    }
    case WM_NCPAINT:
      CallWindowProcW(previous, window, message, wParam, lParam);
      DrawButton(window, *s);
      return 0;
    case WM_NCHITTEST:
      // A frame hit code makes a left press on the button arrive as WM_NCLBUTTONDOWN, which is
      // handled below.
      if (InButton(window, *s, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)})) return HTBORDER;
      return CallWindowProcW(previous, window, message, wParam, lParam);
    case WM_NCLBUTTONDOWN:
    case WM_NCLBUTTONDBLCLK:
      if (InButton(window, *s, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)})) {
        // With the capture set, moves and the release arrive as client messages even though the
        // button lies in the frame.
        SetCapture(window);
        s->pressed = TRUE;
        s->tracking = TRUE;
        DrawButton(window, *s);
      }
      return CallWindowProcW(previous, window, message, wParam, lParam);
    case WM_MOUSEMOVE:
      if (s->tracking) {
        // The button is outside the client area, so these coordinates can be negative or beyond
        // its size and must be read as signed.
        POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        ClientToScreen(window, &at);
        const BOOL pressed = InButton(window, *s, at) ? TRUE : FALSE;
        // Redraws only when the pointer crosses the button's edge, not on each move.
        if (pressed != s->pressed) {
          s->pressed = pressed;
          DrawButton(window, *s);
        }
      }
      return CallWindowProcW(previous, window, message, wParam, lParam);
    case WM_LBUTTONUP: {
      POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      ClientToScreen(window, &at);
      // The menu opens only when the left button is released over the drop-down button.
      // EndTracking comes afterwards, so the button looks pressed while the menu is open.
      if (InButton(window, *s, at)) {
        RECT r;
        GetWindowRect(window, &r);
        RunLevelMenu(window, *s, s->rightToLeft ? r.right : r.left, 0);
      }
      EndTracking(window, *s);
      return CallWindowProcW(previous, window, message, wParam, lParam);
    }
    case WM_RBUTTONDOWN:
      SetCapture(window);
      s->pressed = TRUE;
      s->tracking = TRUE;
      DrawButton(window, *s);
      return CallWindowProcW(previous, window, message, wParam, lParam);
    case WM_RBUTTONUP: {
      POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      ClientToScreen(window, &at);
      RECT r;
      GetWindowRect(window, &r);
      // A right click opens the menu from anywhere in the window, not just from the button.
      if (PtInRect(&r, at)) RunLevelMenu(window, *s, r.left, s->rightToLeft ? TPM_LAYOUTRTL : 0);
      EndTracking(window, *s);
      return 1;
    }
    case WM_SETFOCUS:
      // Kept from the previous procedure, so the drop-down does not react to getting the focus.
      return 0;
    case WM_SETCURSOR:
      // A nonzero result ends the cursor handling, so the cursor is left as it is.
      return 1;
    case WM_NCDESTROY: {
      // The pointer is cleared before the state is freed; a later message would then go to
      // DefWindowProcW.
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      HeapFree(GetProcessHeap(), 0, s);
      return CallWindowProcW(previous, window, message, wParam, lParam);
    }
    default:
      return CallWindowProcW(previous, window, message, wParam, lParam);
  }
}

}  // namespace

BOOL AttachLevelDropButton(HWND window, int buttonWidth) {
  // Zeroed memory gives no borders and an unpressed button until the first WM_NCCALCSIZE. The
  // state belongs to the window and is freed in WM_NCDESTROY.
  auto* s = static_cast<LevelDropButtonState*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(LevelDropButtonState)));
  if (!s) return FALSE;
  s->buttonWidth = buttonWidth;
  s->rightToLeft = HostAppIsRightToLeftUI();
  s->previous = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC));
  // Set before the procedure is replaced, so that LevelDropButtonProc finds its state from the
  // first message on.
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(s));
  SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&LevelDropButtonProc));
  // The frame with the button is made now.
  SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  return TRUE;
}

// ---- the header

BEGIN_MESSAGE_MAP(CSortHeaderCtrl, CHeaderCtrl)
  ON_WM_MOUSEMOVE()
END_MESSAGE_MAP()

void CSortHeaderCtrl::OnMouseMove(UINT, CPoint point) {
  // The list places its drop-down by screen positions: the header's point
  // is given in those, and lies on no row, so the drop-down hides.
  POINT screen = point;
  ::ClientToScreen(m_hWnd, &screen);
  ::PostMessageW(::GetParent(m_hWnd), WM_NCHITTEST, 0, MAKELPARAM(screen.x, screen.y));
  Default();
}

// With visual themes the arrow is a format flag of the header item; without them it is a bitmap.
// In both cases an ascending sort shows the arrow pointing down, and a column out of range only
// removes the arrows.
void ShowHeaderSortArrow(CHeaderCtrl* header, int column, BOOL ascending) {
  if (!header) return;
  const int count = header->GetItemCount();
  if (IsVisualThemeActive()) {
    for (int i = 0; i < count; ++i) {
      HDITEMW item{};
      item.mask = HDI_FORMAT;
      header->GetItem(i, &item);
      // Both flags are cleared on each column, so at most one column keeps an arrow.
      item.fmt &= ~(HDF_SORTUP | HDF_SORTDOWN);
      if (i == column) item.fmt |= ascending ? HDF_SORTDOWN : HDF_SORTUP;
      header->SetItem(i, &item);
    }
    return;
  }
  for (int i = 0; i < count; ++i) {
    HDITEMW item{};
    item.mask = HDI_FORMAT | HDI_BITMAP;
    header->GetItem(i, &item);
    // A bitmap on the right is taken for an arrow set by an earlier call and deleted; other header
    // bitmaps are left alone.
    if ((item.fmt & HDF_BITMAP) && (item.fmt & HDF_BITMAP_ON_RIGHT)) {
      if (item.hbm) DeleteObject(item.hbm);
      item.hbm = nullptr;
      item.fmt &= ~(HDF_BITMAP | HDF_BITMAP_ON_RIGHT);
      header->SetItem(i, &item);
    }
  }
  if (column < 0 || column >= count) return;
  HDITEMW item{};
  item.mask = HDI_FORMAT | HDI_BITMAP;
  header->GetItem(column, &item);
  item.fmt |= HDF_BITMAP | HDF_BITMAP_ON_RIGHT;
  // The header does not free this bitmap: the next call here deletes it, or the list's OnDestroy
  // does.
  item.hbm = static_cast<HBITMAP>(LoadImageW(GetPluginInstanceHandle(), MAKEINTRESOURCEW(ascending ? kArrowDown : kArrowUp),
                                             IMAGE_BITMAP, 0, 0, LR_LOADMAP3DCOLORS));
  header->SetItem(column, &item);
}

void CSortHeaderCtrl::SetSortArrow(int column, BOOL ascending) {
  m_sortColumn = column;
  m_ascending = ascending;
  ShowHeaderSortArrow(this, column, ascending);
}

// ---- the list

BEGIN_MESSAGE_MAP(CSortListCtrl, CListCtrl)
  ON_NOTIFY_REFLECT(LVN_COLUMNCLICK, &CSortListCtrl::OnColumnClick)
  ON_NOTIFY_REFLECT(NM_CUSTOMDRAW, &CSortListCtrl::OnCustomDraw)
  ON_WM_DESTROY()
  ON_WM_NCHITTEST()
  ON_WM_MOUSEMOVE()
  ON_WM_MOUSELEAVE()
  ON_MESSAGE(WM_LEVELDROP_SELECTED, &CSortListCtrl::OnLevelSelected)
  ON_MESSAGE(WM_LEVELDROP_QUERYANYONE, &CSortListCtrl::OnQueryAnyone)
  ON_MESSAGE(WM_LEVELDROP_MENUSTATE, &CSortListCtrl::OnMenuState)
END_MESSAGE_MAP()

CSortListCtrl::~CSortListCtrl() = default;

void CSortListCtrl::PreSubclassWindow() {
  CListCtrl::PreSubclassWindow();
  if (CHeaderCtrl* header = GetHeaderCtrl()) {
    // Nothing is attached when the member already holds the header's window.
    if (header != &m_header) m_header.SubclassWindow(header->m_hWnd);
  }
}

BOOL CSortListCtrl::InsertUserColumns() {
  CRect rect;
  GetWindowRect(&rect);
  // Half of the window's width less 4 pixels: a list 304 wide gets two columns of 150.
  const int width = (rect.Width() - 4) / 2;
  InsertColumn(0, ResText(kNameHeading).c_str(), LVCFMT_LEFT, width, 0);
  // AddUser sizes each row's text array by this count.
  ++m_columnCount;
  InsertColumn(1, ResText(kLevelHeading).c_str(), LVCFMT_LEFT, width, 1);
  ++m_columnCount;
  return TRUE;
}

// Adds a user once: a name already present, compared without regard to case, keeps its row, and
// its level is only ever raised. Returns the user's row, or a negative number when the insertion
// fails.
int CSortListCtrl::AddUser(LPCWSTR name, LPCWSTR level) {
  const std::u16string user(name ? name : u""), wanted(level ? level : u"");
  const std::u16string read = ResText(kRead), change = ResText(kChange), full = ResText(kFullControl);
  const int count = GetItemCount();
  for (int row = 0; row < count; ++row) {
    if (!qw::EqualsNoCase(GetItemText(row, 0).Str(), user)) continue;
    const std::u16string current = GetItemText(row, 1).Str();
    bool raise = false;
    // Full control stays, change gives way only to full control, and other levels give way to
    // whatever is not read. So a request for read on a change row leaves change, while full
    // control replaces it.
    if (qw::EqualsNoCase(current, full))
      raise = false;
    else if (qw::EqualsNoCase(current, change))
      raise = qw::EqualsNoCase(wanted, full);
    else
      raise = !qw::EqualsNoCase(wanted, read);
    if (raise) SetCellText(row, 1, wanted.c_str());
    return row;
  }
  // The row is requested at the end and no sort is run here, even when the list was sorted before.
  const int row = InsertItem(count, user.c_str());
  if (row < 0) return row;
  SetItemText(row, 1, wanted.c_str());
  // Two cells at least: a list whose columns were inserted another way
  // still keeps both texts.
  auto* data = new SortListRowData{nullptr, std::max(m_columnCount, 2)};
  data->texts = new WCHAR*[static_cast<size_t>(data->count)];
  for (int i = 0; i < data->count; ++i) data->texts[i] = CopyOf(i == 0 ? user : i == 1 ? wanted : std::u16string());
  SetItemData(row, reinterpret_cast<DWORD_PTR>(data));
  return row;
}

void CSortListCtrl::DeleteRow(int row) {
  // The data is freed and cleared first, so nothing reached through DeleteItem sees a freed
  // pointer. Rows have to be removed here, since DeleteItem alone would not free their texts.
  FreeRowData(reinterpret_cast<SortListRowData*>(GetItemData(row)));
  SetItemData(row, 0);
  DeleteItem(row);
}

BOOL CSortListCtrl::SetCellText(int row, int column, LPCWSTR text) {
  if (!SetItemText(row, column, text)) return FALSE;
  // The row's copy follows the shown text; otherwise the next sort would still compare the old
  // one.
  auto* data = reinterpret_cast<SortListRowData*>(GetItemData(row));
  if (data && column >= 0 && column < data->count) {
    delete[] data->texts[column];
    data->texts[column] = CopyOf(text ? text : u"");
  }
  return TRUE;
}

// The texts stay the list's property. A pointer from here is good until its cell is set through
// SetCellText, the row is deleted or the list is destroyed.
WCHAR** CSortListCtrl::GetRowTexts(int row) const {
  if (row < 0 || row >= GetItemCount()) return nullptr;
  auto* data = reinterpret_cast<SortListRowData*>(GetItemData(row));
  return data ? data->texts : nullptr;
}

void CSortListCtrl::SortByColumn(int column, BOOL ascending) {
  // Column and direction are stored before SortItems, because CompareRows reads them through the
  // list pointer.
  m_sortColumn = column;
  m_ascending = ascending;
  m_header.SetSortArrow(column, ascending);
  SortItems(&CSortListCtrl::CompareRows, reinterpret_cast<DWORD_PTR>(this));
}

// The list view passes the item data of two rows, not their indexes, which is why each row keeps
// copies of its texts.
int CSortListCtrl::CompareRows(LPARAM first, LPARAM second, LPARAM listParam) {
  const auto* list = reinterpret_cast<const CSortListCtrl*>(listParam);
  const auto* a = reinterpret_cast<const SortListRowData*>(first);
  const auto* b = reinterpret_cast<const SortListRowData*>(second);
  const int column = list ? list->m_sortColumn : 0;
  auto text = [&](const SortListRowData* d) -> const WCHAR* {
    // A row without data, or a column it does not have, compares as empty text.
    return d && column >= 0 && column < d->count ? d->texts[column] : u"";
  };
  // A descending sort swaps the two arguments instead of negating the result.
  return list && !list->m_ascending ? Ordinal(text(b), text(a)) : Ordinal(text(a), text(b));
}

void CSortListCtrl::OnColumnClick(NMHDR* pNMHDR, LRESULT* pResult) {
  const auto* click = reinterpret_cast<const NMLISTVIEW*>(pNMHDR);
  const int column = click->iSubItem;
  // A second click on the sorted column reverses it and another column starts ascending: clicks on
  // 1, 1 and 0 give ascending, descending, ascending.
  SortByColumn(column, column == m_sortColumn && m_ascending ? FALSE : TRUE);
  *pResult = 0;
}

// Each stage has to ask for the next: the control's stage asks for items, the item's stage for
// cells, and the colours are set only at the cell stage.
void CSortListCtrl::OnCustomDraw(NMHDR* pNMHDR, LRESULT* pResult) {
  auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(pNMHDR);
  switch (draw->nmcd.dwDrawStage) {
    case CDDS_PREPAINT:
      *pResult = CDRF_NOTIFYITEMDRAW;
      return;
    case CDDS_ITEMPREPAINT:
      *pResult = CDRF_NOTIFYSUBITEMDRAW;
      return;
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM: {
      // The search starts at the top, so only the first selected row gets the selected colours.
      const bool selected = static_cast<int>(draw->nmcd.dwItemSpec) == GetNextItem(-1, LVNI_SELECTED);
      draw->clrText = selected ? kSelectedText : 0;
      draw->clrTextBk = selected ? kSelectedBack : 0xFFFFFF;
      *pResult = CDRF_DODEFAULT;
      return;
    }
    default:
      *pResult = CDRF_DODEFAULT;
  }
}

void CSortListCtrl::OnDestroy() {
  // The items still exist during WM_DESTROY, so their data can be reached and freed here.
  for (int row = 0; row < GetItemCount(); ++row) {
    FreeRowData(reinterpret_cast<SortListRowData*>(GetItemData(row)));
    SetItemData(row, 0);
  }
  // Deleting the object destroys its window, which frees the button's state. The font goes
  // afterwards, as the window was using it.
  delete m_dropDown;
  m_dropDown = nullptr;
  if (m_dropDownFont) DeleteObject(m_dropDownFont);
  m_dropDownFont = nullptr;
  // The header's sort arrow goes with the list.
  for (int i = 0; m_header.m_hWnd && i < m_header.GetItemCount(); ++i) {
    HDITEMW item{};
    item.mask = HDI_FORMAT | HDI_BITMAP;
    m_header.GetItem(i, &item);
    if ((item.fmt & HDF_BITMAP) && item.hbm) DeleteObject(item.hbm);
  }
  CListCtrl::OnDestroy();
}

// Finds the row whose level cell holds the point, and returns -1 over the name column or outside
// the rows. The rectangle in hit is written only when a row is found.
int CSortListCtrl::RowAt(POINT client, RECT* hit) const {
  const int count = GetItemCount();
  CRect clientRect;
  GetClientRect(&clientRect);
  // With a scroll bar (more than 5 rows), its strip is no row.
  if (count > 5 && client.x >= clientRect.right - GetSystemMetrics(SM_CXVSCROLL)) return -1;
  const int nameWidth = GetColumnWidth(0);
  for (int row = 0; row < count; ++row) {
    CRect bounds;
    if (!GetItemRect(row, &bounds, LVIR_BOUNDS)) continue;
    // Cuts off the name column and one pixel at each side. Bounds of 0 to 300 by 20 to 38 with a
    // name width of 148 give 149 to 299 by 21 to 37.
    const RECT r{bounds.left + 1 + nameWidth, bounds.top + 1, bounds.right - 1, bounds.bottom - 1};
    if (PtInRect(&r, client)) {
      *hit = r;
      return row;
    }
  }
  return -1;
}

void CSortListCtrl::HideDropDown() {
  if (m_dropDown && m_dropDown->m_hWnd) m_dropDown->ShowWindow(SW_HIDE);
  // Also needed when the window is already hidden: OnNcHitTest skips the row stored here, so an
  // old value would keep the drop-down from coming back on it.
  m_dropDownRow = -1;
}

// Needs an existing drop-down, which OnNcHitTest creates first. It takes the row's level as its
// text and covers the cell exactly.
void CSortListCtrl::PlaceDropDown(int row, const RECT& hit) {
  m_dropDownRow = row;
  m_dropDown->SetWindowText(GetItemText(row, 1));
  m_dropDown->MoveWindow(&hit);
  // Shown without activation, so moving the pointer over rows does not change the active window.
  m_dropDown->ShowWindow(SW_SHOWNA);
  // Created once, at first use, and kept until OnDestroy.
  if (!m_dropDownFont) m_dropDownFont = CreateDpiScaledFont(m_hWnd, FALSE);
  m_dropDown->SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(m_dropDownFont), TRUE);
}

// Serves as the pointer tracker of the list. Besides the system's own hit tests it gets posted
// ones, from the header and after a level was chosen; every path returns the default result.
LRESULT CSortListCtrl::OnNcHitTest(CPoint point) {
  if (!m_dropDownEnabled) return Default();
  POINT client = point;
  ScreenToClient(&client);
  RECT hit{};
  const int row = RowAt(client, &hit);
  // While the pointer stays on the covered row, nothing is moved or set again.
  if (row >= 0 && row == m_dropDownRow) return Default();
  if (row >= 0 && !m_dropDown) {
    m_dropDown = new CStatic;
    m_dropDown->Create(u"", WS_CHILD, hit, this, kLevelDropId);
    HDC dc = ::GetDC(m_hWnd);
    // The button is 18 pixels wide at 96 dpi and 27 at 144.
    const int width = static_cast<int>(GetDeviceCaps(dc, LOGPIXELSX) / 96.0 * 18);
    ::ReleaseDC(m_hWnd, dc);
    AttachLevelDropButton(m_dropDown->m_hWnd, width);
    m_dropDown->ShowWindow(SW_HIDE);
  }
  // While the menu is open the drop-down must stay on the row the menu was opened for.
  if (m_levelMenuOpen) return Default();
  if (row >= 0) {
    // A negative key state means the button is down. The left button hides the drop-down; with the
    // right one down it is left where it is.
    if (GetKeyState(VK_LBUTTON) < 0)
      HideDropDown();
    else if (GetKeyState(VK_RBUTTON) >= 0)
      PlaceDropDown(row, hit);
  } else {
    HideDropDown();
  }
  return Default();
}

void CSortListCtrl::OnMouseMove(UINT, CPoint) { Default(); }
void CSortListCtrl::OnMouseLeave() { Default(); }

LRESULT CSortListCtrl::OnMenuState(WPARAM wParam, LPARAM) {
  m_levelMenuOpen = HIWORD(wParam) != 0 ? TRUE : FALSE;
  // The row is noted at opening because the drop-down may move before the posted choice arrives.
  // Closing leaves it set for OnLevelSelected.
  if (m_levelMenuOpen) m_menuRow = m_dropDownRow;
  return 0;
}

LRESULT CSortListCtrl::OnQueryAnyone(WPARAM, LPARAM) {
  // The row the drop-down covers, found by its index.
  if (m_dropDownRow < 0 || m_dropDownRow >= GetItemCount()) return 0;
  CHostWideString name(GetItemText(m_dropDownRow, 0), -1);
  // A result of 1 makes RunLevelMenu remove the third menu entry.
  return HostWideStringCompareTextEx(name, ResText(kAnyone).c_str()) == 0 ? 1 : 0;
}

LRESULT CSortListCtrl::OnLevelSelected(WPARAM wParam, LPARAM) {
  const UINT command = LOWORD(wParam);
  const int row = m_menuRow;
  // The noted row serves one choice only, so a later message cannot reuse it.
  m_menuRow = -1;
  POINT cursor{};
  // The row is checked again, because the list may have changed since the menu was opened.
  if (command != 0 && GetItemCount() > 0 && row >= 0 && row < GetItemCount()) {
    const std::u16string chosen = ResText(LevelText(command));
    const CString name = GetItemText(row, 0);
    // The parent decides by user name whether the level may change. The message is sent, not
    // posted, as the name pointer is valid only during this call.
    const LRESULT locked =
        ::SendMessageW(::GetParent(m_hWnd), WM_LEVELDROP_QUERYLOCKED, 0, reinterpret_cast<LPARAM>(name.GetString()));
    if (!locked) {
      CHostWideString current(GetItemText(row, 1), -1);
      // Choosing the level the row already has does not count as a change.
      if (HostWideStringCompareTextEx(current, chosen.c_str()) != 0) {
        SetCellText(row, 1, chosen.c_str());
        m_levelsChanged = TRUE;
      }
    } else if (command != kLevelFullControl) {
      // A locked row keeps its level. The message appears for commands other than full control,
      // which ends without one.
      ShowPluginMessageBoxById(kCannotChangeOwnLevel, MB_ICONINFORMATION, m_hWnd, FALSE);
    }
  }
  // The drop-down is placed again where the pointer is.
  GetCursorPos(&cursor);
  PostMessage(WM_NCHITTEST, 0, MAKELPARAM(cursor.x, cursor.y));
  return 0;
}
