/*
 * Edits the limits of a policy: a range of IPv4 addresses, a page range, and how often a document
 * may be opened and printed. The members hold the values as text; on opening, InitControls derives
 * the ticks from which texts are filled, and the data exchange then shows them. OK takes the
 * controls back into the members, validates a snapshot of them and, if nothing is wrong, builds
 * the result as one value. The check handlers enable or disable the fields that belong to their
 * box.
 */
#include "extpolicy/ExtendedPolicyDlg.h"

#include "controls/BidiText.h"
#include "policyui/RestrictOptions.h"
#include "shell/DialogLayout.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/text.h"

namespace {

// The message map and the data exchange find the controls by these ids, so they must agree with
// the dialog template.
constexpr int kIpCheck = 1067;
constexpr int kIpFrom = 1137;
constexpr int kIpTo = 1138;
constexpr int kPageCheck = 1140;
constexpr int kPageEdit = 1075;
constexpr int kSample = 1141;
constexpr int kOpenCheck = 1085;
constexpr int kOpenCount = 1070;
constexpr int kPrintCheck = 22122;
constexpr int kPrintCount = 1071;
constexpr UINT kCountLimit = 4;
constexpr UINT kInformation = 64;

// Text beyond 511 characters is cut off; the zeroed buffer makes a failed read an empty text.
std::u16string ItemText(HWND dialog, int id) {
  WCHAR text[512] = {};
  GetDlgItemTextW(dialog, id, text, 512);
  return text;
}

std::u16string DottedAddress(DWORD address) {
  return qw::FormatWide(u"%u.%u.%u.%u", FIRST_IPADDRESS(address), SECOND_IPADDRESS(address),
                        THIRD_IPADDRESS(address), FOURTH_IPADDRESS(address));
}

// Returns 0 when no document is active or the active one has no PDF behind it.
int32_t ActiveDocumentPageCount() {
  HostDocument doc = HostAppGetActiveDoc();
  HostPdfDoc pdf = doc ? HostDocGetPdfDoc(doc) : nullptr;
  return pdf ? HostPdfDocGetPageCount(pdf) : 0;
}

}  // namespace

BEGIN_MESSAGE_MAP(CExtendedPolicyDlg, CDialog)
  ON_BN_CLICKED(IDOK, &CExtendedPolicyDlg::OnBnClickedOk)
  ON_BN_CLICKED(kIpCheck, &CExtendedPolicyDlg::OnIpCheck)
  ON_BN_CLICKED(kPageCheck, &CExtendedPolicyDlg::OnPageCheck)
  ON_BN_CLICKED(kOpenCheck, &CExtendedPolicyDlg::OnOpenCheck)
  ON_BN_CLICKED(kPrintCheck, &CExtendedPolicyDlg::OnPrintCheck)
  ON_EN_CHANGE(kIpFrom, &CExtendedPolicyDlg::OnFieldChanged)
  ON_EN_CHANGE(kIpTo, &CExtendedPolicyDlg::OnFieldChanged)
  ON_EN_CHANGE(kPageEdit, &CExtendedPolicyDlg::OnFieldChanged)
  ON_EN_CHANGE(kOpenCount, &CExtendedPolicyDlg::OnOpenCountChanged)
  ON_EN_CHANGE(kPrintCount, &CExtendedPolicyDlg::OnPrintCountChanged)
  ON_MESSAGE(WM_NCCREATE, &CExtendedPolicyDlg::OnNcCreate)
END_MESSAGE_MAP()

CExtendedPolicyDlg::CExtendedPolicyDlg(CWnd* parent) : CDialog(kExtendedPolicyTemplate, parent) {}

CExtendedPolicyDlg::~CExtendedPolicyDlg() = default;

ExtendedPolicyValues CExtendedPolicyDlg::Values() const {
  ExtendedPolicyValues values;
  values.openCount = m_openCount;
  values.printCount = m_printCount;
  values.pages = m_pages;
  values.ipFrom = m_ipFrom;
  values.ipTo = m_ipTo;
  values.openCheck = m_openCheck;
  values.printCheck = m_printCheck;
  values.ipCheck = m_ipCheck;
  values.pageCheck = m_pageCheck;
  return values;
}

void CExtendedPolicyDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, kIpFrom, m_ipFromCtrl);
  DDX_Control(pDX, kIpTo, m_ipToCtrl);
  DDX_Control(pDX, kPageEdit, m_pageEdit);
  DDX_Check(pDX, kOpenCheck, m_openCheck);
  DDX_Check(pDX, kPrintCheck, m_printCheck);
  DDX_Check(pDX, kIpCheck, m_ipCheck);
  DDX_Check(pDX, kPageCheck, m_pageCheck);
  // The addresses are missing here because they do not travel with UpdateData: InitControls sets
  // their controls and TakeControls reads them.
  if (pDX->m_bSaveAndValidate) {
    m_pages = ItemText(m_hWnd, kPageEdit);
    m_openCount = ItemText(m_hWnd, kOpenCount);
    m_printCount = ItemText(m_hWnd, kPrintCount);
  } else {
    SetDlgItemTextW(m_hWnd, kPageEdit, m_pages.c_str());
    SetDlgItemTextW(m_hWnd, kOpenCount, m_openCount.c_str());
    SetDlgItemTextW(m_hWnd, kPrintCount, m_printCount.c_str());
  }
}

BOOL CExtendedPolicyDlg::OnInitDialog() {
  // The base call runs a first data exchange, which attaches the control members that InitControls
  // uses below.
  CDialog::OnInitDialog();
  HostLangTranslateDialog(g_resourceProvider, m_hWnd, kExtendedPolicyTemplate);
  HostUIPrepareDialog(m_hWnd);
  // A page count that was set before the dialog opened is kept.
  if (m_pageCount <= 0) m_pageCount = ActiveDocumentPageCount();
  // The limit holds for what the user enters; a longer count set by the program is not cut.
  SendDlgItemMessageW(m_hWnd, kOpenCount, EM_LIMITTEXT, kCountLimit, 0);
  SendDlgItemMessageW(m_hWnd, kPrintCount, EM_LIMITTEXT, kCountLimit, 0);
  if (HostAppIsRightToLeftUI()) {
    const std::u16string sample = InsertLrmBefore(ItemText(m_hWnd, kSample), u"1-3, 5, 9-*");
    SetDlgItemTextW(m_hWnd, kSample, sample.c_str());
  }
  // Must come before UpdateData, which shows the check members set here; in the other order the
  // boxes would stay unticked beside filled fields.
  InitControls();
  UpdateData(FALSE);
  return TRUE;
}

void CExtendedPolicyDlg::InitControls() {
  uint32_t from = 0, to = 0;
  // Both ends are needed: with only one address given, the two controls are cleared and disabled
  // as if there were none.
  if (!m_ipFrom.empty() && !m_ipTo.empty()) {
    m_ipCheck = 1;
    // A text that is no address leaves its control blank (OK then refuses it).
    if (ParseIpv4(m_ipFrom, &from)) m_ipFromCtrl.SetAddress(from);
    if (ParseIpv4(m_ipTo, &to)) m_ipToCtrl.SetAddress(to);
  } else {
    m_ipFromCtrl.ClearAddress();
    m_ipToCtrl.ClearAddress();
    m_ipFromCtrl.EnableWindow(FALSE);
    m_ipToCtrl.EnableWindow(FALSE);
  }
  if (!m_pages.empty()) m_pageCheck = 1;
  else m_pageEdit.EnableWindow(FALSE);
  if (!m_openCount.empty()) m_openCheck = 1;
  else ::EnableWindow(GetDlgItem(kOpenCount)->m_hWnd, FALSE);
  if (!m_printCount.empty()) m_printCheck = 1;
  else ::EnableWindow(GetDlgItem(kPrintCount)->m_hWnd, FALSE);
  // OK writes counts only while extended rights are on plug-in wide: rows
  // shown without it would take a count and drop it from the licence.
  if (!m_showCounts || !theApp.IsExtendedRightsEnabled()) {
    // The rows are hidden but still exist, so the data exchange goes on reading and writing them.
    for (int id : {kOpenCheck, kPrintCheck, kOpenCount, kPrintCount}) ::ShowWindow(GetDlgItem(id)->m_hWnd, SW_HIDE);
  }
}

void CExtendedPolicyDlg::TakeControls() {
  UpdateData(TRUE);
  DWORD address = 0;
  m_ipFromCtrl.GetAddress(address);
  m_ipFrom = DottedAddress(address);
  address = 0;
  m_ipToCtrl.GetAddress(address);
  m_ipTo = DottedAddress(address);
}

void CExtendedPolicyDlg::OnIpCheck() {
  // Fetches the new tick into m_ipCheck first, as it decides the enabling below. Unticking only
  // disables the fields; what was typed in them stays. The other check handlers work the same way.
  UpdateData(TRUE);
  m_ipFromCtrl.EnableWindow(m_ipCheck);
  m_ipToCtrl.EnableWindow(m_ipCheck);
  m_modified = 1;
}

void CExtendedPolicyDlg::OnPageCheck() {
  UpdateData(TRUE);
  m_pageEdit.EnableWindow(m_pageCheck);
  m_modified = 1;
}

void CExtendedPolicyDlg::OnOpenCheck() {
  UpdateData(TRUE);
  ::EnableWindow(GetDlgItem(kOpenCount)->m_hWnd, m_openCheck);
  m_modified = 1;
}

void CExtendedPolicyDlg::OnPrintCheck() {
  UpdateData(TRUE);
  ::EnableWindow(GetDlgItem(kPrintCount)->m_hWnd, m_printCheck);
  m_modified = 1;
}

void CExtendedPolicyDlg::OnFieldChanged() { m_modified = 1; }

// No count starts with 0: a lone "0" is emptied again.
void CExtendedPolicyDlg::ClearLeadingZero(int id) {
  // Setting the text raises another change notification and leads back here once; the field is
  // empty then, so it ends.
  if (ItemText(m_hWnd, id) == u"0") SetDlgItemTextW(m_hWnd, id, u"");
  m_modified = 1;
}

void CExtendedPolicyDlg::OnOpenCountChanged() { ClearLeadingZero(kOpenCount); }

void CExtendedPolicyDlg::OnPrintCountChanged() { ClearLeadingZero(kPrintCount); }

void CExtendedPolicyDlg::OnBnClickedOk() {
  // Must run first, since Values copies the members and not the controls.
  TakeControls();
  const ExtendedPolicyValues values = Values();
  UINT message = ValidateExtendedPolicy(values, m_pageCount);
  // The page edit's own grammar holds too (an incomplete "1-" is no range),
  // checked where the pages are: after the address, before the counts.
  if (values.pageCheck && m_pageEdit.CheckText() != 1 && message != 1230) message = 1061;
  if (message) {
    ShowPluginMessageBoxById(message, kInformation, m_hWnd, FALSE);
    // Only a page error moves the focus, and it selects the whole text so that typing replaces it.
    if (message == 1061) {
      ::SetFocus(m_pageEdit.m_hWnd);
      m_pageEdit.SetSel(0, -1);
    }
    // Without EndDialog the dialog stays open with the entries as they are, and m_result is
    // untouched.
    return;
  }
  const bool counts = theApp.IsExtendedRightsEnabled();
  m_result = BuildExtendedPolicyValue(values, counts);
  EndDialog(IDOK);
}

std::u16string CExtendedPolicyDlg::BuildRightInfoText() const {
  // The :: is needed because the member of the same name hides the free function. The text
  // reflects the members, so edits not yet taken from the controls do not show in it.
  return ::BuildRightInfoText(Values(), theApp.IsExtendedRightsEnabled());
}

// Default() is evaluated as an argument, so the standard handling of the message is done before
// the mirroring starts.
LRESULT CExtendedPolicyDlg::OnNcCreate(WPARAM, LPARAM) { return MirrorForRightToLeft(*this, Default()); }
