/*
 * Draws a one-line link and runs its action. A click reflected back by the parent and a released
 * space bar both end in Run, which opens an address, starts a mail or calls the owner's function.
 * In a popup pane Run hides the pane's window first, acts, and then closes it. The hover state is
 * kept through the font: UseFont sets the underlined or plain font and records m_hot, and the
 * parent is told by WM_LINK_HOTCHANGED.
 */
#include "controls/Link.h"

#include "policyui/MapiMail.h"
#include "shell/HostHft.h"
#include "win32/shell.h"
#include "win32/text.h"

namespace {

constexpr COLORREF kThemeColor = 0x895433;
constexpr COLORREF kPlainColor = 0xAF2705;

// Only web pages and mail are opened: a link's target must not start a
// program or open a file.
bool IsOpenableAddress(const CString& target) {
  const std::u16string lower = qw::ToLower(target.Str());
  return lower.rfind(u"http://", 0) == 0 || lower.rfind(u"https://", 0) == 0 || lower.rfind(u"mailto:", 0) == 0;
}

}  // namespace

BEGIN_MESSAGE_MAP(CLink, CStatic)
  ON_STN_CLICKED_REFLECT(&CLink::OnClicked)
  ON_WM_MOUSEMOVE()
  ON_WM_MOUSELEAVE()
END_MESSAGE_MAP()

CLink::~CLink() { m_font.DeleteObject(); }

void CLink::SetAction(int action, LPCWSTR target, LinkCallback callback) {
  m_action = action;
  m_target = target;
  m_callback = callback;
}

void CLink::DrawItem(LPDRAWITEMSTRUCT item) {
  if (!item || m_text.IsEmpty()) return;
  CDC* dc = CDC::FromHandle(item->hDC);
  const int mode = dc->SetBkMode(TRANSPARENT);
  dc->SetTextColor(m_themeMode ? kThemeColor : kPlainColor);
  CRect rect(item->rcItem);
  dc->DrawText(m_text, &rect, DT_SINGLELINE | DT_VCENTER);
  dc->SetBkMode(mode);
}

BOOL CLink::PreTranslateMessage(MSG* pMsg) {
  if (pMsg->message == WM_KEYUP && pMsg->wParam == VK_SPACE && pMsg->hwnd == m_hWnd) {
    Run();
    return TRUE;
  }
  return CStatic::PreTranslateMessage(pMsg);
}

void CLink::OnClicked() { Run(); }

HWND CLink::PopupWindow() const {
  HWND window = m_hWnd;
  const int steps = m_themeMode ? 5 : 4;
  for (int i = 0; i < steps && window; ++i) {
    window = ::GetParent(window);
    // Reaching the desktop ends the walk, so a link with too few ancestors gives null.
    if (window == ::GetDesktopWindow()) window = nullptr;
  }
  // The walk counts windows of a pane the host made; whatever it meets, the
  // host's own main window is never hidden or closed.
  if (!window || window == HostAppGetMainWindow()) return nullptr;
  return window;
}

void CLink::Run() {
  // Found before the action runs, since the action may destroy the pane; afterwards only this
  // local handle is used, and IsWindow tests it again.
  HWND popup = m_inPopupPane ? PopupWindow() : nullptr;
  if (popup) ::ShowWindow(popup, SW_HIDE);
  switch (m_action) {
    case kOpen:
      if (IsOpenableAddress(m_target)) ShellExecuteW(nullptr, u"open", m_target, nullptr, nullptr, SW_SHOWNORMAL);
      break;
    case kMail:
      if (m_target) SendMailWithMapi(m_target);
      break;
    case kCallback:
      if (m_callback) m_callback(m_callbackArgument);
      break;
    default:
      break;
  }
  if (popup && ::IsWindow(popup)) ::SendMessageW(popup, WM_CLOSE, 0, 0);
}

void CLink::OnMouseMove(UINT, CPoint) {
  ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
  // Without the m_hot test every mouse move would build a font and post to the parent again.
  if (m_themeMode && !m_hot && m_inPopupPane) {
    SetHot();
    ::PostMessageW(::GetParent(m_hWnd), WM_LINK_HOTCHANGED, 0, 0);
  }
  // A TME_LEAVE request ends once WM_MOUSELEAVE is sent, so it is renewed on each move.
  TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE, m_hWnd, HOVER_DEFAULT};
  ::TrackMouseEvent(&track);
  Default();
}

void CLink::OnMouseLeave() {
  if (m_themeMode && m_inPopupPane) {
    ClearHot();
    ::PostMessageW(::GetParent(m_hWnd), WM_LINK_HOTCHANGED, 0, 0);
  }
  Default();
}

void CLink::UseFont(bool underline) {
  if (!m_hWnd) return;
  LOGFONTW font{};
  HGDIOBJ current = reinterpret_cast<HGDIOBJ>(SendMessage(WM_GETFONT));
  // A window without a font of its own starts from the stock GUI font.
  if (!current || !::GetObjectW(current, sizeof font, &font)) ::GetObjectW(::GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font);
  font.lfUnderline = underline ? 1 : 0;
  HostLangGetUIFont(&font);
  // The window lets go of the old font before it is deleted.
  CFont next;
  next.CreateFontIndirect(&font);
  SetFont(&next, TRUE);
  m_font.DeleteObject();
  // Detach leaves next empty, so its destructor does not delete the font now in use.
  m_font.Attach(next.Detach());
  Invalidate();
  m_hot = underline ? TRUE : FALSE;
}

void CLink::SetHot() { UseFont(true); }
void CLink::ClearHot() { UseFont(false); }
