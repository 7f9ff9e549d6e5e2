/*
 * Lets the user choose between Anyone and a typed or browsed list of addresses, and leaves the
 * choice in m_anyone and m_addresses for the caller. Values set before the dialog is shown are put
 * into the controls by OnInitDialog. The handlers then carry changes from the controls to those
 * two fields, and EnableOk derives the state of the OK button from them.
 */
#include "policyui/AddUserOrGroupDlg.h"

#include "policyui/DirectoryPicker.h"
#include "policyui/OutlookAddressBook.h"
#include "shell/DialogLayout.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/controls.h"

namespace {

constexpr int kIntroduction = 1126, kAddressesRadio = 1067, kAddressEdit = 1068, kBrowse = 1013, kAnyoneRadio = 1002;
constexpr UINT kStringIntroduction = 1110, kStringAddLabel = 1089, kStringInvalidAddress = 1015;
constexpr UINT kError = 16;

}  // namespace

IMPLEMENT_DYNAMIC(CAddUserOrGroupDlg, CDialog)

BEGIN_MESSAGE_MAP(CAddUserOrGroupDlg, CDialog)
  ON_BN_CLICKED(kAnyoneRadio, &CAddUserOrGroupDlg::OnAnyone)
  ON_BN_CLICKED(kAddressesRadio, &CAddUserOrGroupDlg::OnAddresses)
  ON_EN_CHANGE(kAddressEdit, &CAddUserOrGroupDlg::OnAddressesChanged)
  ON_BN_CLICKED(kBrowse, &CAddUserOrGroupDlg::OnBrowse)
  ON_MESSAGE(WM_NCCREATE, &CAddUserOrGroupDlg::OnNcCreate)
END_MESSAGE_MAP()

CAddUserOrGroupDlg::CAddUserOrGroupDlg(CWnd* parent) : CDialog(kAddUserOrGroupTemplate, parent) {}

CAddUserOrGroupDlg::~CAddUserOrGroupDlg() {
  if (m_outlook) m_outlook->Release();
}

void CAddUserOrGroupDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, kAddressEdit, m_addressEdit);
}

std::u16string CAddUserOrGroupDlg::EditText() const {
  const int length = ::GetWindowTextLengthW(m_addressEdit.m_hWnd);
  // One unit more than the length leaves room for the terminator GetWindowTextW writes; the resize
  // cuts it off again. For "a;b" the buffer holds 4 units and the result 3.
  std::u16string text(static_cast<size_t>(length) + 1, u'\0');
  ::GetWindowTextW(m_addressEdit.m_hWnd, text.data(), length + 1);
  text.resize(static_cast<size_t>(length));
  return text;
}

void CAddUserOrGroupDlg::EnableOk() {
  // Any text will do at this point; its form is tested in OnOK.
  if (HWND ok = ::GetDlgItem(m_hWnd, IDOK)) ::EnableWindow(ok, m_anyone == 1 || !m_addresses.empty());
}

BOOL CAddUserOrGroupDlg::OnInitDialog() {
  // The base call runs DoDataExchange, which binds m_addressEdit; the code below and EditText need
  // that window.
  CDialog::OnInitDialog();
  HostLangTranslateDialog(g_resourceProvider, m_hWnd, kAddUserOrGroupTemplate);
  HostUIPrepareDialog(m_hWnd);
  SetDlgItemTextW(m_hWnd, kIntroduction, LoadResText(kStringIntroduction).c_str());
  // The edit is filled before UpdateControls, which in address mode reads the edit back into
  // m_addresses; the other way round a preset list would be lost.
  m_addressEdit.SetWindowText(m_addresses.c_str());
  UpdateControls();
  return TRUE;
}

void CAddUserOrGroupDlg::UpdateControls() {
  if (m_anyone == 1) {
    CheckDlgButton(m_hWnd, kAnyoneRadio, BST_CHECKED);
    CheckDlgButton(m_hWnd, kAddressesRadio, BST_UNCHECKED);
    m_addressEdit.EnableWindow(FALSE);
    ::EnableWindow(::GetDlgItem(m_hWnd, kBrowse), FALSE);
  } else {
    CheckDlgButton(m_hWnd, kAddressesRadio, BST_CHECKED);
    CheckDlgButton(m_hWnd, kAnyoneRadio, BST_UNCHECKED);
    m_addresses = EditText();
  }
  EnableOk();
}

void CAddUserOrGroupDlg::OnAnyone() {
  m_addressEdit.EnableWindow(FALSE);
  ::EnableWindow(::GetDlgItem(m_hWnd, kBrowse), FALSE);
  // m_addresses keeps its text, so a caller has to look at m_anyone first.
  m_anyone = 1;
  EnableOk();
}

void CAddUserOrGroupDlg::OnAddresses() {
  m_addressEdit.EnableWindow(TRUE);
  ::EnableWindow(::GetDlgItem(m_hWnd, kBrowse), TRUE);
  m_anyone = 0;
  m_addresses = EditText();
  EnableOk();
}

void CAddUserOrGroupDlg::OnAddressesChanged() {
  m_addresses = EditText();
  EnableOk();
}

void CAddUserOrGroupDlg::OnBrowse() {
  std::u16string first;
  std::u16string second = EditText();
  int usedOutlook = 0;
  if (m_outlook) m_outlook->AddRef();
  ShowOutlookSelectNames(m_outlook, 2, LoadResText(kStringAddLabel).c_str(), u"", first, second, &usedOutlook);
  if (usedOutlook) {
    m_addresses = second;
    m_addressEdit.SetWindowText(m_addresses.c_str());
    ::SetWindowPos(m_hWnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    return;
  }
  std::u16string picked;
  // A cancelled picker gives S_FALSE, which is a success code too, so the test is for S_OK itself.
  if (PickDirectoryUsers(m_hWnd, nullptr, picked) != S_OK) return;
  if (!m_addresses.empty()) m_addresses += u";";
  m_addresses += picked;
  m_addressEdit.SetWindowText(m_addresses.c_str());
}

void CAddUserOrGroupDlg::OnOK() {
  if (m_anyone != 1) {
    m_addresses = EditText();
    std::u16string invalid;
    if (!FindInvalidEmailAddress(m_addresses.c_str(), invalid)) {
      ShowPluginMessageBoxById(kStringInvalidAddress, kError, m_hWnd, FALSE);
      // Returning before EndDialog keeps the dialog open with the text as typed.
      return;
    }
  }
  EndDialog(IDOK);
}

// Default() runs first, as an argument, so the standard handling is done before the window is
// mirrored.
LRESULT CAddUserOrGroupDlg::OnNcCreate(WPARAM, LPARAM) { return MirrorForRightToLeft(*this, Default()); }
