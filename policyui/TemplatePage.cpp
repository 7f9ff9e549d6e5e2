/*
 * Gives the template pages their common window behaviour, with m_wizard choosing between two ways
 * of working. When a wizard page becomes active it is placed beside the step panel, refreshes its
 * buttons and sends its step to the sheet, which redraws the banner and labels. In the editor a
 * change marks the page modified, and OK goes through OnApply, which can refuse it. OnInitDialog
 * records the client size that OnSize later scales the child controls from.
 */
#include "policyui/TemplatePage.h"

#include "policyui/DpiFont.h"
#include "policyui/TemplateSheets.h"
#include "shell/DialogLayout.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/scroll.h"

namespace {

constexpr UINT kExpirationInvalidString = 1080;
constexpr UINT kWizardTabTitleString = 1103;

int Trunc(double value) { return static_cast<int>(value); }

// A window without a DC gives 0, since the metrics start zeroed.
int LineHeight(HWND window) {
  HDC dc = GetDC(window);
  TEXTMETRICW metrics{};
  if (dc) {
    GetTextMetricsW(dc, &metrics);
    ReleaseDC(window, dc);
  }
  return metrics.tmHeight + metrics.tmExternalLeading;
}

}  // namespace

// 144 dots per inch give 1.5; without a DC the scale falls back to 1.0.
double ScreenScaleOf(HWND window) {
  HDC dc = GetDC(window);
  const double scale = dc ? GetDeviceCaps(dc, LOGPIXELSX) / 96.0 : 1.0;
  if (dc) ReleaseDC(window, dc);
  return scale;
}


void SetDlgItemFont(HWND dialog, int controlId, HFONT font) {
  if (HWND control = GetDlgItem(dialog, controlId))
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

void PlaceWizardPage(HWND page) {
  HWND sheet = GetParent(page);
  if (!sheet) return;
  RECT window;
  GetWindowRect(sheet, &window);
  const double scale = ScreenScaleOf(sheet);
  SCROLLINFO info{};
  info.cbSize = sizeof info;
  info.fMask = SIF_POS;
  const int position = GetScrollInfo(sheet, SB_VERT, &info) ? info.nPos : 0;
  const int x = 27 + Trunc(3.0 * (window.right - window.left) / 10.0);
  // The sheet's scroll position counts text lines, so it is turned into pixels here: at scale 1.5,
  // scrolled by 2 lines of 16 pixels, y is 96 - 32 = 64.
  const int y = Trunc(64 * scale) - position * LineHeight(sheet);
  SetWindowPos(page, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void SetWizardTabTitle(HWND sheet) {
  HWND tab = reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETTABCONTROL, 0, 0));
  if (!tab) return;
  const int current = static_cast<int>(SendMessageW(tab, TCM_GETCURSEL, 0, 0));
  std::u16string title = LoadResText(kWizardTabTitleString);
  TCITEMW item{};
  item.mask = TCIF_TEXT;
  item.pszText = title.data();
  SendMessageW(tab, TCM_SETITEMW, static_cast<WPARAM>(current), reinterpret_cast<LPARAM>(&item));
}

IMPLEMENT_DYNAMIC(CTemplateEditPage, CPropertyPage)

BEGIN_MESSAGE_MAP(CTemplateEditPage, CPropertyPage)
ON_WM_SIZE()
ON_MESSAGE(WM_NCCREATE, &CTemplateEditPage::OnNcCreate)
END_MESSAGE_MAP()

CTemplateEditPage::CTemplateEditPage(UINT templateId, int step)
    : CPropertyPage(templateId), m_pageTemplate(templateId), m_step(step) {}

// WM_SETFONT hands no ownership to the controls, so the page deletes the font itself.
CTemplateEditPage::~CTemplateEditPage() {
  if (m_font) DeleteObject(m_font);
}

BOOL CTemplateEditPage::OnInitDialog() {
  CDialog::OnInitDialog();
  HostLangTranslatePropertyPage(g_resourceProvider, m_hWnd, m_pageTemplate, 0);
  HostUIPrepareDialog(m_hWnd);
  SetUpPage();
  GetClientRect(&m_clientRect);
  return TRUE;
}

CPropertySheet* CTemplateEditPage::Sheet() const { return dynamic_cast<CPropertySheet*>(GetParent()); }

void CTemplateEditPage::PostWizardButtons(DWORD flags) {
  if (CWnd* sheet = GetParent()) sheet->PostMessage(PSM_SETWIZBUTTONS, 0, static_cast<LPARAM>(flags));
}

void CTemplateEditPage::NoteChange() {
  if (m_wizard)
    UpdateWizardButtons();
  else
    SetModified();
}

BOOL CTemplateEditPage::OnSetActive() {
  CPropertyPage::OnSetActive();
  if (m_wizard) {
    PlaceWizardPage(m_hWnd);
    UpdateWizardButtons();
    if (CWnd* sheet = GetParent()) {
      sheet->SendMessage(kWizardStepMessage, 0, MAKELPARAM(m_step, m_step));
      SetWizardTabTitle(sheet->m_hWnd);
    }
  }
  return TRUE;
}

BOOL CTemplateEditPage::OnApply() {
  // In the wizard the cast gives null and the date test is skipped; CTemplatePages::Save tests the
  // date there.
  if (auto* editor = dynamic_cast<CPolicyTemplateEditSheet*>(GetParent()); editor && !editor->CheckExpirationDate()) {
    ShowPluginMessageBox(LoadResText(kExpirationInvalidString).c_str(), nullptr, MB_ICONEXCLAMATION, m_hWnd);
    editor->SetActivePage(&editor->m_expiration);
    return FALSE;
  }
  if (!ApplyChecks()) return FALSE;
  return CPropertyPage::OnApply();
}

void CTemplateEditPage::OnSize(UINT nType, int cx, int cy) {
  Default();
  (void)nType;
  if (!m_font) m_font = CreateDpiScaledFont(m_hWnd, FALSE);
  const int w0 = m_clientRect.right - m_clientRect.left;
  const int h0 = m_clientRect.bottom - m_clientRect.top;
  if (w0 > 0 && h0 > 0) {
    // Both edges are scaled and the width follows from them, so controls that touch still touch
    // afterwards. From a client width of 400 to 600, a child from 100 to 200 goes to 150 to 300.
    for (HWND child = ::GetWindow(m_hWnd, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
      ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), TRUE);
      RECT r;
      ::GetWindowRect(child, &r);
      POINT topLeft{r.left, r.top}, bottomRight{r.right, r.bottom};
      ::ScreenToClient(m_hWnd, &topLeft);
      ::ScreenToClient(m_hWnd, &bottomRight);
      int left = topLeft.x, right = bottomRight.x;
      if (!KeepsHorizontalPlace(::GetDlgCtrlID(child))) {
        left = left * cx / w0;
        right = right * cx / w0;
      }
      const int top = topLeft.y * cy / h0, bottom = bottomRight.y * cy / h0;
      ::MoveWindow(child, left, top, right - left, bottom - top, TRUE);
    }
  }
  // The next resize starts from this size because the children now stand in proportion to it. A
  // WM_SIZE that comes before any size is known moves nothing and only records it here.
  GetClientRect(&m_clientRect);
}

LRESULT CTemplateEditPage::OnNcCreate(WPARAM, LPARAM) { return MirrorForRightToLeft(*this, Default()); }
