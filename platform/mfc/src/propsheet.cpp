// Property sheets and their pages over the system's sheet.

#include <algorithm>

#include "mfc/afxcmn.h"
#include "mfc/afxdlgs.h"
#include "qmfc_internal.h"
#include "win32/module.h"
#include "win32/resources.h"

namespace {

// Every message of a bound page goes through its message map first.
INT_PTR PageDlgProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

// The sheet makes a page's window: it is bound to its object from its first
// message on; the sheet's release of the page ends the binding's hook.
UINT PageCallback(HWND, UINT message, PROPSHEETPAGEW* record) {
  if (message == PSPCB_CREATE) {
    // DoModal stores the page object in lParam, which is how the callback finds the object to
    // bind.
    qmfc::HookWindowCreate(reinterpret_cast<CPropertyPage*>(record->lParam));
    return TRUE;
  }
  if (message == PSPCB_RELEASE) qmfc::UnhookWindowCreate();
  return 0;
}


// With a buffer length of 0, LoadStringW stores a pointer to the resource text itself instead of
// copying it. That text need not be zero-terminated, so the string is built from the returned
// length. A missing id gives an empty string.
std::u16string LoadText(UINT id) {
  const WCHAR* text = nullptr;
  const int n = LoadStringW(AfxGetResourceHandle(), id, reinterpret_cast<LPWSTR>(&text), 0);
  return n > 0 && text ? std::u16string(text, static_cast<size_t>(n)) : std::u16string();
}

}  // namespace

// ---- pages

IMPLEMENT_DYNAMIC(CPropertyPage, CDialog)

CPropertyPage::CPropertyPage(UINT nIDTemplate, UINT nIDCaption) : CDialog(nIDTemplate) {
  // With caption id 0 the caption stays empty, and DoModal then leaves the title to the page's
  // template.
  if (nIDCaption) m_caption = LoadText(nIDCaption);
}

CPropertyPage::~CPropertyPage() = default;

void CPropertyPage::SetModified(BOOL bChanged) {
  // The sheet is the parent of the page's window, so the call has no effect before that window
  // exists.
  HWND sheet = m_hWnd ? ::GetParent(m_hWnd) : nullptr;
  if (sheet) ::SendMessageW(sheet, bChanged ? PSM_CHANGED : PSM_UNCHANGED, reinterpret_cast<WPARAM>(m_hWnd), 0);
}

void CPropertyPage::CancelToClose() {
  HWND sheet = m_hWnd ? ::GetParent(m_hWnd) : nullptr;
  if (sheet) ::SendMessageW(sheet, PSM_CANCELTOCLOSE, 0, 0);
}

BOOL CPropertyPage::OnSetActive() {
  // The first activation follows WM_INITDIALOG, where CDialog::OnInitDialog has already filled the
  // controls. Later ones load them again, to show what other pages may have changed in the
  // members.
  if (m_bFirstSetActive)
    m_bFirstSetActive = false;
  else
    UpdateData(FALSE);
  return TRUE;
}

// Saves the controls to the members; when that fails, OnNotify tells the sheet to stay on this
// page.
BOOL CPropertyPage::OnKillActive() { return UpdateData(TRUE); }

BOOL CPropertyPage::OnApply() {
  OnOK();
  return TRUE;
}

void CPropertyPage::OnReset() { OnCancel(); }
// Empty on purpose: CDialog's versions of OnOK and OnCancel call EndDialog, but closing is up to
// the sheet, not to one page.
void CPropertyPage::OnOK() {}
void CPropertyPage::OnCancel() {}
BOOL CPropertyPage::OnQueryCancel() { return TRUE; }
LRESULT CPropertyPage::OnWizardBack() { return 0; }
LRESULT CPropertyPage::OnWizardNext() { return 0; }
BOOL CPropertyPage::OnWizardFinish() { return TRUE; }

BOOL CPropertyPage::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  // The message map may take any notification first.
  if (CDialog::OnNotify(wParam, lParam, pResult)) return TRUE;
  const auto* header = reinterpret_cast<const NMHDR*>(lParam);
  // Only the page itself and its sheet send the notifications below; those of other controls are
  // left unhandled.
  if (header->hwndFrom != m_hWnd && header->hwndFrom != ::GetParent(m_hWnd)) return FALSE;
  // The sheet's answers often run opposite to the handlers'. If OnKillActive returns FALSE, the
  // result is TRUE, which keeps the page; if OnSetActive returns FALSE, the result is -1, which
  // refuses the activation.
  switch (header->code) {
    case PSN_SETACTIVE:
      *pResult = OnSetActive() ? 0 : -1;
      return TRUE;
    case PSN_KILLACTIVE:
      *pResult = OnKillActive() ? FALSE : TRUE;
      return TRUE;
    case PSN_APPLY:
      *pResult = OnApply() ? PSNRET_NOERROR : PSNRET_INVALID_NOCHANGEPAGE;
      return TRUE;
    case PSN_RESET:
      OnReset();
      return TRUE;
    case PSN_QUERYCANCEL:
      *pResult = OnQueryCancel() ? FALSE : TRUE;
      return TRUE;
    case PSN_WIZBACK:
      *pResult = OnWizardBack();
      return TRUE;
    case PSN_WIZNEXT:
      *pResult = OnWizardNext();
      return TRUE;
    case PSN_WIZFINISH:
      *pResult = OnWizardFinish() ? FALSE : TRUE;
      return TRUE;
    default:
      return FALSE;
  }
}

// ---- sheets

IMPLEMENT_DYNAMIC(CPropertySheet, CWnd)

BEGIN_MESSAGE_MAP(CPropertySheet, CWnd)
ON_MESSAGE(WM_INITDIALOG, &CPropertySheet::HandleInitDialog)
ON_MESSAGE(WM_DESTROY, &CPropertySheet::HandleDestroy)
END_MESSAGE_MAP()

CPropertySheet::CPropertySheet() { m_psh.dwSize = sizeof m_psh; }

// The temporary string lives until the constructor it is passed to has finished, and that one
// copies the text into m_caption.
CPropertySheet::CPropertySheet(UINT nIDCaption, CWnd* pParentWnd, UINT iSelectPage)
    : CPropertySheet(LoadText(nIDCaption).c_str(), pParentWnd, iSelectPage) {}

CPropertySheet::CPropertySheet(LPCWSTR pszCaption, CWnd* pParentWnd, UINT iSelectPage)
    : m_caption(pszCaption ? pszCaption : u""), m_pParentWnd(pParentWnd) {
  m_psh.dwSize = sizeof m_psh;
  m_psh.nStartPage = iSelectPage;
}

CPropertySheet::~CPropertySheet() = default;

void CPropertySheet::AddPage(CPropertyPage* pPage) {
  // Null and pages already in the list are ignored. The sheet keeps bare pointers and does not
  // delete them, so each page must outlive its use here.
  if (pPage && std::find(m_pages.begin(), m_pages.end(), pPage) == m_pages.end()) m_pages.push_back(pPage);
}

CPropertyPage* CPropertySheet::GetPage(int nPage) const {
  return nPage >= 0 && nPage < GetPageCount() ? m_pages[static_cast<size_t>(nPage)] : nullptr;
}

int CPropertySheet::GetPageIndex(const CPropertyPage* pPage) const {
  const auto it = std::find(m_pages.begin(), m_pages.end(), pPage);
  return it == m_pages.end() ? -1 : static_cast<int>(it - m_pages.begin());
}

// Before the sheet has a window this is the page it will start on. After that the sheet is asked
// for the current page's window and then for that window's index.
int CPropertySheet::GetActiveIndex() const {
  if (!m_hWnd) return static_cast<int>(m_psh.nStartPage);
  const auto page = static_cast<WPARAM>(SendMessage(PSM_GETCURRENTPAGEHWND));
  return static_cast<int>(SendMessage(PSM_HWNDTOINDEX, page));
}

CPropertyPage* CPropertySheet::GetActivePage() const { return GetPage(GetActiveIndex()); }

BOOL CPropertySheet::SetActivePage(int nPage) {
  if (!m_hWnd) {
    // Without a window the choice is kept as the start page for DoModal, with negative numbers
    // raised to 0.
    m_psh.nStartPage = static_cast<UINT>(std::max(nPage, 0));
    return TRUE;
  }
  return static_cast<BOOL>(SendMessage(PSM_SETCURSEL, static_cast<WPARAM>(nPage)));
}

BOOL CPropertySheet::SetActivePage(CPropertyPage* pPage) {
  const int index = GetPageIndex(pPage);
  // The check matters before the window exists: an unknown page has index -1, which the other
  // overload would turn into page 0.
  return index >= 0 && SetActivePage(index);
}

void CPropertySheet::SetTitle(LPCWSTR lpszText, UINT) {
  m_caption = lpszText ? lpszText : u"";
  if (m_hWnd) SendMessage(PSM_SETTITLEW, 0, reinterpret_cast<LPARAM>(m_caption.c_str()));
}

void CPropertySheet::SetWizardButtons(DWORD dwFlags) {
  // Posted, not sent, so the change arrives after the handler that asked for it, such as
  // OnSetActive, has returned. Before the window exists the request is dropped.
  if (m_hWnd) PostMessage(PSM_SETWIZBUTTONS, 0, static_cast<LPARAM>(dwFlags));
}

BOOL CPropertySheet::PressButton(int nButton) {
  if (!m_hWnd) return FALSE;
  SendMessage(PSM_PRESSBUTTON, static_cast<WPARAM>(nButton));
  return TRUE;
}

CTabCtrl* CPropertySheet::GetTabControl() const {
  if (!m_hWnd) return nullptr;
  HWND tab = reinterpret_cast<HWND>(SendMessage(PSM_GETTABCONTROL));
  if (!tab) return nullptr;
  // One wrapper is kept and returned each time, and it is bound again only when the control's
  // handle has changed. The pointer belongs to the sheet.
  if (m_tabControl.m_hWnd != tab) {
    if (m_tabControl.m_hWnd) m_tabControl.Detach();
    if (!m_tabControl.Attach(tab)) return nullptr;
  }
  return &m_tabControl;
}

// The tab control goes with the sheet: it is let go before it is destroyed.
LRESULT CPropertySheet::HandleDestroy(WPARAM, LPARAM) {
  if (m_tabControl.m_hWnd) m_tabControl.Detach();
  return Default();
}

// The sheet's own initialization happens in this Default call, so an override has to call this
// version before it relies on the sheet being set up.
BOOL CPropertySheet::OnInitDialog() { return static_cast<BOOL>(Default()); }

LRESULT CPropertySheet::HandleInitDialog(WPARAM, LPARAM) { return OnInitDialog(); }

BOOL CPropertySheet::OnCommand(WPARAM wParam, LPARAM lParam) {
  if (CWnd::OnCommand(wParam, lParam)) return TRUE;
  // As MFC does: the push button last clicked is the sheet's result.
  HWND control = reinterpret_cast<HWND>(lParam);
  if (control && HIWORD(wParam) == BN_CLICKED) {
    const auto type = static_cast<DWORD>(::GetWindowLongPtrW(control, GWL_STYLE)) & BS_TYPEMASK;
    if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON || type == BS_OWNERDRAW) m_nModalResult = LOWORD(wParam);
  }
  // FALSE even after a click was recorded, so the sheet still acts on the button itself.
  return FALSE;
}

INT_PTR CPropertySheet::DoModal() {
  if (m_hWnd || m_pages.empty()) return -1;
  m_pageRecords.clear();
  for (CPropertyPage* page : m_pages) {
    PROPSHEETPAGEW record{};
    record.dwSize = sizeof record;
    record.dwFlags = PSP_USECALLBACK | (page->m_caption.empty() ? 0 : PSP_USETITLE);
    record.hInstance = AfxGetResourceHandle();
    record.pszTemplate = MAKEINTRESOURCEW(page->m_nIDTemplate);
    record.pszTitle = page->m_caption.empty() ? nullptr : page->m_caption.c_str();
    record.pfnDlgProc = &PageDlgProc;
    record.lParam = reinterpret_cast<LPARAM>(page);
    record.pfnCallback = &PageCallback;
    page->m_psp = record;
    // Reset on each run, since the page windows are made and initialized anew.
    page->m_bFirstSetActive = true;
    m_pageRecords.push_back(record);
  }
  m_psh.dwSize = sizeof m_psh;
  m_psh.dwFlags |= PSH_PROPSHEETPAGE;
  m_psh.hwndParent = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
  m_psh.hInstance = AfxGetResourceHandle();
  m_psh.pszCaption = m_caption.c_str();
  m_psh.nPages = static_cast<UINT>(m_pageRecords.size());
  // Taken only after the loop, because push_back may move the records while the vector grows.
  m_psh.ppsp = m_pageRecords.data();
  // OnCommand overwrites this with each push button clicked while the sheet is up.
  m_nModalResult = IDCANCEL;
  qmfc::MessageFilterScope filter;
  qmfc::HookWindowCreate(this);
  const INT_PTR result = ::PropertySheetW(&m_psh);
  qmfc::UnhookWindowCreate();
  // A negative result is a failure and 0 a cancelled sheet, whatever button was recorded. With a
  // positive one the recorded id counts only if it is IDOK or ID_WIZFINISH: a plain sheet ended
  // from code, with m_nModalResult still IDCANCEL, returns IDOK.
  if (result < 0) return -1;
  if (result == 0) return IDCANCEL;
  // Ended by OK or Finish, pressed or asked for.
  if (m_nModalResult != IDOK && m_nModalResult != ID_WIZFINISH) m_nModalResult = IsWizard() ? ID_WIZFINISH : IDOK;
  return m_nModalResult;
}
