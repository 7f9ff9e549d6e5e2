/*
 * Shows the whole text of list items and combo box entries in tooltips. The check list box leaves
 * timing and display to MFC and supplies the text when asked, with the item index as the tool id.
 * Combo boxes have their list and edit windows subclassed: mouse moves arm a hover request through
 * TrackHover, and ShowTip then measures the text and either places the popup or hides it. The
 * popup, its font, the replaced window procedures and the hover state are static, so all boxes
 * work on one set. The first constructor creates the popup, and the destructor that leaves no list
 * or edit registered destroys it.
 */
#include "controls/TooltipLists.h"

#include <string>

#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/text.h"

namespace {

constexpr UINT kContentCopyingForAccessibility = 1071;
constexpr UINT kContentCopying = 1072;
constexpr UINT kCopyingExplained = 1267;
constexpr UINT kAccessibilityExplained = 1268;
constexpr UINT_PTR kHideTimer = 1;
constexpr UINT kShownFor = 9000;
constexpr UINT kTipFormat = DT_NOPREFIX | DT_SINGLELINE | DT_VCENTER | DT_CENTER;

// A null Text() yields an empty string, because constructing a std::u16string from null is
// undefined.
std::u16string ResText(UINT id) {
  CHostWideString text;
  LoadResString(id, text);
  return text.Text() ? std::u16string(text.Text()) : std::u16string();
}

// The buffer has one extra unit for the terminator that GetWindowTextW writes; the resize to the
// returned count drops it again.
std::u16string TextOf(HWND window) {
  const int n = GetWindowTextLengthW(window);
  std::u16string text(static_cast<size_t>(n < 0 ? 0 : n) + 1, u'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), n + 1)));
  return text;
}

// A window without an entry in s_procs falls back to DefWindowProcW, so the subclass procedures
// always have something to call.
WNDPROC PreviousProc(HWND window) {
  auto it = CTTComboBox::s_procs.find(window);
  return it == CTTComboBox::s_procs.end() ? &DefWindowProcW : it->second;
}

void HideTip() {
  if (IsWindow(CTTComboBox::s_tooltip)) ShowWindow(CTTComboBox::s_tooltip, SW_HIDE);
}

// Shows the whole text over the source rectangle (client coordinates of
// `source`) when it does not fit there; hides the tooltip otherwise.
void ShowTip(HWND source, RECT from, const std::u16string& text, bool keepBottom, bool captureMouse) {
  HWND tip = CTTComboBox::s_tooltip;
  if (!IsWindow(tip)) return;
  HDC dc = GetDC(tip);
  HGDIOBJ old = SelectObject(dc, CTTComboBox::s_font);
  RECT measured{from.left, from.top, from.left, from.top};
  DrawTextW(dc, text.c_str(), -1, &measured, DT_CALCRECT | kTipFormat);
  SelectObject(dc, old);
  ReleaseDC(tip, dc);
  // The measured rectangle starts at the source's left edge, so comparing right edges compares
  // widths. With a source from 0 to 100, a text 100 wide fits and hides the tip; one 140 wide
  // gives a tip from -2 to 142 after the inflation.
  if (measured.right <= from.right) {
    ShowWindow(tip, SW_HIDE);
    return;
  }
  if (keepBottom) measured.bottom = from.bottom;
  InflateRect(&measured, 2, 2);
  MapWindowPoints(source, nullptr, reinterpret_cast<POINT*>(&measured), 2);
  SetWindowTextW(tip, text.c_str());
  // Hiding comes before SetCapture: hiding a visible tip sends it WM_SHOWWINDOW, whose handler
  // releases the capture, so the reverse order would lose the capture just taken.
  ShowWindow(tip, SW_HIDE);
  // The tip lies over the source, so without the capture the mouse moves would go to the tip. With
  // it the source keeps receiving them, even from outside its client area, where TrackHover turns
  // them into a leave.
  if (captureMouse) SetCapture(source);
  SetWindowPos(tip, HWND_TOPMOST, measured.left, measured.top, measured.right - measured.left,
               measured.bottom - measured.top, SWP_SHOWWINDOW | SWP_NOACTIVATE);
  // Reusing the timer id restarts the countdown when the tip moves on to another text.
  SetTimer(tip, kHideTimer, kShownFor, nullptr);
}

void TrackHover(HWND window, LPARAM point) {
  RECT client;
  GetClientRect(window, &client);
  // While the mouse is captured, moves arrive with points outside the client area; the leave is
  // sent at once, which clears s_hoverTracking before the test below.
  if (!PtInRect(&client, POINT{GET_X_LPARAM(point), GET_Y_LPARAM(point)})) SendMessageW(window, WM_MOUSELEAVE, 0, 0);
  if (!CTTComboBox::s_hoverTracking) {
    TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_HOVER | TME_LEAVE, window, HOVER_DEFAULT};
    TrackMouseEvent(&track);
    CTTComboBox::s_hoverTracking = TRUE;
  }
}

void Left() {
  CTTComboBox::s_hoverTracking = FALSE;
  HideTip();
  // Forgetting the item lets the same item show its tip again when the pointer comes back.
  CTTComboBox::s_tooltipItem = -1;
}

LRESULT TTComboListProc(HWND list, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_MOUSEMOVE: {
      TrackHover(list, lParam);
      RECT client;
      GetClientRect(list, &client);
      const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      if (PtInRect(&client, at)) {
        // LB_ITEMFROMPOINT returns the nearest item in the low word and a nonzero high word when
        // the point is outside the client area. The count test also rejects the index given for an
        // empty list.
        const LRESULT hit = CallWindowProcW(PreviousProc(list), list, LB_ITEMFROMPOINT, 0, lParam);
        const int item = LOWORD(hit);
        const int count = static_cast<int>(CallWindowProcW(PreviousProc(list), list, LB_GETCOUNT, 0, 0));
        // Moves within one item stop here, so the tip neither flickers nor has its timer
        // restarted.
        if (!HIWORD(hit) && item < count && item != CTTComboBox::s_tooltipItem) {
          CTTComboBox::s_tooltipItem = item;
          RECT r{};
          CallWindowProcW(PreviousProc(list), list, LB_GETITEMRECT, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&r));
          const LRESULT length = CallWindowProcW(PreviousProc(list), list, LB_GETTEXTLEN, static_cast<WPARAM>(item), 0);
          std::u16string text(static_cast<size_t>(length < 0 ? 0 : length) + 1, u'\0');
          CallWindowProcW(PreviousProc(list), list, LB_GETTEXT, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(text.data()));
          text.resize(static_cast<size_t>(length < 0 ? 0 : length));
          // The capture is taken only if the list does not already hold it.
          ShowTip(list, r, text, false, GetCapture() != list);
        }
      }
      break;
    }
    case WM_MOUSELEAVE:
      Left();
      break;
    case WM_CAPTURECHANGED:
      // Not passed on, so the list's own procedure does not react when hiding the tip releases the
      // capture.
      return 1;
    default:
      break;
  }
  return CallWindowProcW(PreviousProc(list), list, message, wParam, lParam);
}

LRESULT TTComboEditProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_MOUSEMOVE:
      TrackHover(edit, lParam);
      break;
    case WM_MOUSELEAVE:
      Left();
      break;
    case WM_MOUSEHOVER: {
      RECT client;
      GetClientRect(edit, &client);
      ShowTip(edit, client, TextOf(edit), true, true);
      break;
    }
    default:
      break;
  }
  return CallWindowProcW(PreviousProc(edit), edit, message, wParam, lParam);
}

LRESULT TTComboTooltipProc(HWND tip, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(tip, &paint);
      RECT client;
      GetClientRect(tip, &client);
      FillRect(dc, &client, GetSysColorBrush(COLOR_INFOBK));
      FrameRect(dc, &client, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
      SetTextColor(dc, GetSysColor(COLOR_INFOTEXT));
      SetBkMode(dc, TRANSPARENT);
      SelectObject(dc, CTTComboBox::s_font);
      const std::u16string text = TextOf(tip);
      DrawTextW(dc, text.c_str(), -1, &client, kTipFormat);
      EndPaint(tip, &paint);
      break;
    }
    case WM_TIMER:
      KillTimer(tip, wParam);
      ShowWindow(tip, SW_HIDE);
      break;
    case WM_SHOWWINDOW:
      // wParam is zero when the tip is being hidden, whether by timer, leave or a fitting text;
      // this ends the capture that ShowTip took.
      if (!wParam) ReleaseCapture();
      break;
    default:
      break;
  }
  return CallWindowProcW(PreviousProc(tip), tip, message, wParam, lParam);
}

}  // namespace

// ---- CTTCheckListBox

IMPLEMENT_DYNAMIC(CTTCheckListBox, CCheckListBox)

BEGIN_MESSAGE_MAP(CTTCheckListBox, CCheckListBox)
  ON_NOTIFY_EX_RANGE(TTN_GETDISPINFOW, 0, 0xFFFF, &CTTCheckListBox::OnToolTipText)
END_MESSAGE_MAP()

void CTTCheckListBox::PreSubclassWindow() {
  CCheckListBox::PreSubclassWindow();
  EnableToolTips(TRUE);
}

INT_PTR CTTCheckListBox::OnToolHitTest(CPoint point, TOOLINFOW* pTI) const {
  BOOL outside = FALSE;
  const UINT item = ItemFromPoint(point, outside);
  RECT r{};
  GetItemRect(static_cast<int>(item), &r);
  pTI->cbSize = sizeof(TOOLINFOW);
  pTI->hwnd = m_hWnd;
  // The index serves as tool id and comes back as `id` in OnToolTipText, which is asked for the
  // text because of LPSTR_TEXTCALLBACKW.
  pTI->uId = item;
  pTI->rect = r;
  pTI->lpszText = LPSTR_TEXTCALLBACKW;
  return static_cast<INT_PTR>(item);
}

BOOL CTTCheckListBox::OnToolTipText(UINT id, NMHDR* pNMHDR, LRESULT* pResult) {
  auto* info = reinterpret_cast<NMTTDISPINFOW*>(pNMHDR);
  CString text;
  GetText(static_cast<int>(id), text);
  std::u16string shown = text.Str();
  // The rights are recognised by their displayed text, so the items must be filled with the same
  // resource strings.
  if (qw::EqualsNoCase(shown, ResText(kContentCopying)))
    shown = ResText(kCopyingExplained);
  else if (qw::EqualsNoCase(shown, ResText(kContentCopyingForAccessibility)))
    shown = ResText(kAccessibilityExplained);
  // szText holds 80 units including the terminator, so a text of 100 units is cut to 79.
  const size_t n = std::min<size_t>(shown.size(), 79);
  std::copy(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(n), info->szText);
  info->szText[n] = 0;
  info->lpszText = info->szText;
  *pResult = 0;
  return TRUE;
}

// ---- CTTComboBox

HWND CTTComboBox::s_tooltip = nullptr;
HFONT CTTComboBox::s_font = nullptr;
std::map<HWND, WNDPROC> CTTComboBox::s_procs;
std::map<HWND, CTTComboBox*> CTTComboBox::s_owners;
int CTTComboBox::s_tooltipItem = -1;
BOOL CTTComboBox::s_hoverTracking = FALSE;

BEGIN_MESSAGE_MAP(CTTComboBox, CComboBox)
  ON_WM_MOUSEMOVE()
  ON_WM_LBUTTONDOWN()
  ON_WM_MOUSEHOVER()
  ON_WM_MOUSELEAVE()
  ON_CBN_DROPDOWN_REFLECT(&CTTComboBox::OnDropDown)
END_MESSAGE_MAP()

CTTComboBox::CTTComboBox() {
  if (!s_font) {
    LOGFONTW font{};
    font.lfHeight = -12;
    HostLangGetUIFont(&font);
    s_font = CreateFontIndirectW(&font);
  }
  // IsWindow rather than a null test, so a popup whose window has gone is created anew.
  if (!IsWindow(s_tooltip)) {
    s_tooltip = CreateWindowExW(WS_EX_TOOLWINDOW, AfxRegisterWndClass(0, LoadCursorW(nullptr, IDC_ARROW)), nullptr,
                                WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (s_tooltip)
      s_procs[s_tooltip] = reinterpret_cast<WNDPROC>(
          SetWindowLongPtrW(s_tooltip, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TTComboTooltipProc)));
  }
}

CTTComboBox::~CTTComboBox() {
  // Both handles stay null if PreSubclassWindow never filled m_info, and are then skipped.
  for (HWND part : {m_info.hwndList, m_info.hwndItem}) {
    if (!part) continue;
    auto proc = s_procs.find(part);
    // A part that outlives the box gets its own procedure back.
    if (proc != s_procs.end() && IsWindow(part)) SetWindowLongPtrW(part, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc->second));
    if (proc != s_procs.end()) s_procs.erase(proc);
    s_owners.erase(part);
  }
  // Only the popup's own entry is left, so no list or edit uses it any more. The maps are cleared
  // after DestroyWindow because the popup's last messages still look up its previous procedure.
  if (s_procs.size() == 1 && s_procs.count(s_tooltip)) {
    ::DestroyWindow(s_tooltip);
    s_tooltip = nullptr;
    s_procs.clear();
    s_owners.clear();
    // A box that went while the pointer was over it never heard the mouse
    // leave: the next box starts without its hover request.
    s_hoverTracking = FALSE;
    s_tooltipItem = -1;
  }
}

// FromHandle may return a temporary object, so callers should not keep the pointer.
CWnd* CTTComboBox::GetListBox() const { return IsWindow(m_info.hwndList) ? CWnd::FromHandle(m_info.hwndList) : nullptr; }

void CTTComboBox::PreSubclassWindow() {
  CComboBox::PreSubclassWindow();
  // GetComboBoxInfo requires cbSize to be set beforehand.
  m_info.cbSize = sizeof m_info;
  if (!GetComboBoxInfo(&m_info)) return;
  m_buttonRect = m_info.rcButton;
  if (m_info.hwndList) {
    s_procs[m_info.hwndList] = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(m_info.hwndList, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TTComboListProc)));
    s_owners[m_info.hwndList] = this;
  }
  if (m_info.hwndItem) {
    s_procs[m_info.hwndItem] = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(m_info.hwndItem, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TTComboEditProc)));
    s_owners[m_info.hwndItem] = this;
  }
}

void CTTComboBox::OnMouseMove(UINT, CPoint point) {
  TrackHover(m_hWnd, MAKELPARAM(point.x, point.y));
  Default();
}

void CTTComboBox::OnLButtonDown(UINT, CPoint) {
  // Gives up the capture held for the tip before the combo box handles the click.
  if (::IsWindowVisible(s_tooltip)) ReleaseCapture();
  Default();
}

void CTTComboBox::OnMouseHover(UINT, CPoint) {
  CRect client;
  GetClientRect(&client);
  client.DeflateRect(2, 2);
  // Leaves the area for the text: with a client 150 wide and a button 17 wide it runs from 2 to
  // 131, so a text of 129 fits and one of 130 brings up the tip.
  client.right -= m_buttonRect.right - m_buttonRect.left;
  CString text;
  GetWindowText(text);
  ShowTip(m_hWnd, client, text.Str(), true, true);
}

void CTTComboBox::OnMouseLeave() {
  s_hoverTracking = FALSE;
  HideTip();
}

void CTTComboBox::OnDropDown() {}
