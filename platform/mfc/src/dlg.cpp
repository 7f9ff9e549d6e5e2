// Dialogs, controls and dialog data exchange.

#include <cstdio>

#include "mfc/afxwin.h"
#include "qmfc_internal.h"
#include "win32/module.h"

namespace {

// Every message of a bound dialog goes through its message map first; the
// dialog procedure has nothing left to do.
INT_PTR AfxDlgProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }


}  // namespace

// ---- dialogs ----

IMPLEMENT_DYNAMIC(CDialog, CWnd)

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_MESSAGE(WM_INITDIALOG, &CDialog::HandleInitDialog)
ON_COMMAND(IDOK, &CDialog::OnOK)
ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

CDialog::~CDialog() = default;

// Runs the template as a modal dialog and returns what EndDialog was given. An object that already
// has a window, or a template id of 0, yields -1 before anything is hooked.
INT_PTR CDialog::DoModal() {
  if (m_hWnd || m_nIDTemplate == 0) return -1;
  HWND parent = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
  qmfc::MessageFilterScope filter;
  // The hook has to be in place before the call, because the window is made and WM_INITDIALOG
  // delivered inside DialogBoxParamW. Without it HandleInitDialog would not be reached through the
  // message map.
  qmfc::HookWindowCreate(this);
  const INT_PTR result =
      ::DialogBoxParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(m_nIDTemplate), parent, &AfxDlgProc, 0);
  qmfc::UnhookWindowCreate();
  return result;
}

// Modeless counterpart of DoModal: the template and parent given here replace those from the
// constructor, and the call returns while the dialog is still up. An object that already has a
// window is refused and left unchanged.
BOOL CDialog::Create(UINT nIDTemplate, CWnd* pParentWnd) {
  if (m_hWnd) return FALSE;
  m_nIDTemplate = nIDTemplate;
  m_pParentWnd = pParentWnd;
  qmfc::HookWindowCreate(this);
  HWND hWnd = ::CreateDialogParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(nIDTemplate),
                                   pParentWnd ? pParentWnd->m_hWnd : nullptr, &AfxDlgProc, 0);
  qmfc::UnhookWindowCreate();
  if (!hWnd) return FALSE;
  // Taken only once the window exists, so the failure path has nothing to give back. DoModal can
  // use a scope object instead because it outlasts its dialog; here the flag records that this
  // object still holds the filter.
  qmfc::AcquireMessageFilter();
  m_bHoldsMsgFilter = true;
  return TRUE;
}

// Fills the controls from the members. Returning TRUE lets the system give the first control the
// focus; an override that sets the focus itself returns FALSE.
BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

// The default handling runs first, so an OnInitDialog override works on a dialog that has been
// through it. The override's return value becomes the result of WM_INITDIALOG.
LRESULT CDialog::HandleInitDialog(WPARAM, LPARAM) {
  Default();
  return OnInitDialog();
}

void CDialog::EndDialog(int nResult) { ::EndDialog(m_hWnd, nResult); }

void CDialog::OnOK() {
  // A failed exchange leaves the dialog open, so the user can correct the input.
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

// Closes without UpdateData, so edits still in the controls are not copied to the members.
void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// ---- controls ----

IMPLEMENT_DYNAMIC(CButton, CWnd)
IMPLEMENT_DYNAMIC(CComboBox, CWnd)
IMPLEMENT_DYNAMIC(CStatic, CWnd)
IMPLEMENT_DYNAMIC(CEdit, CWnd)
IMPLEMENT_DYNAMIC(CToolTipCtrl, CWnd)

BOOL CButton::Create(LPCWSTR lpszCaption, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
  return CWnd::Create(WC_BUTTONW, lpszCaption, dwStyle, rect, pParentWnd, nID);
}
int CButton::GetCheck() const { return static_cast<int>(SendMessage(BM_GETCHECK)); }
void CButton::DrawItem(LPDRAWITEMSTRUCT) {}
// Takes the owner-draw request passed back to the button and hands it to the virtual DrawItem. It
// is reported as handled even when DrawItem is the empty default, so an owner-drawn button without
// an override stays blank.
BOOL CButton::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  if (message != WM_DRAWITEM) return CWnd::OnChildNotify(message, wParam, lParam, pResult);
  DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
  *pResult = TRUE;
  return TRUE;
}
void CButton::SetCheck(int nCheck) { SendMessage(BM_SETCHECK, static_cast<WPARAM>(nCheck)); }

BOOL CComboBox::Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
  return CWnd::Create(WC_COMBOBOXW, nullptr, dwStyle, rect, pParentWnd, nID);
}
// Returns the index the string landed at, which in a sorted box need not be the last one, or a
// negative error code.
int CComboBox::AddString(LPCWSTR lpszString) {
  return static_cast<int>(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(lpszString)));
}
// Index -1 appends. Unlike AddString, this does not sort, even in a box with the sort style.
int CComboBox::InsertString(int nIndex, LPCWSTR lpszString) {
  return static_cast<int>(
      SendMessage(CB_INSERTSTRING, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(lpszString)));
}
int CComboBox::DeleteString(UINT nIndex) { return static_cast<int>(SendMessage(CB_DELETESTRING, nIndex)); }
void CComboBox::ResetContent() { SendMessage(CB_RESETCONTENT); }
int CComboBox::GetCount() const { return static_cast<int>(SendMessage(CB_GETCOUNT)); }
int CComboBox::GetCurSel() const { return static_cast<int>(SendMessage(CB_GETCURSEL)); }
// Passing -1 clears the selection, and the control then answers -1 as well, so that result alone
// does not mean failure.
int CComboBox::SetCurSel(int nSelect) {
  return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(nSelect)));
}
// An error comes back as -1 converted to DWORD_PTR, which looks the same as a stored value with
// all bits set.
DWORD_PTR CComboBox::GetItemData(int nIndex) const {
  return static_cast<DWORD_PTR>(SendMessage(CB_GETITEMDATA, static_cast<WPARAM>(nIndex)));
}
int CComboBox::SetItemData(int nIndex, DWORD_PTR dwItemData) {
  return static_cast<int>(SendMessage(CB_SETITEMDATA, static_cast<WPARAM>(nIndex), static_cast<LPARAM>(dwItemData)));
}
// The search starts after nIndexStart and wraps round to the top, so -1 covers the whole list from
// its first item.
int CComboBox::FindStringExact(int nIndexStart, LPCWSTR lpszFind) const {
  return static_cast<int>(
      SendMessage(CB_FINDSTRINGEXACT, static_cast<WPARAM>(nIndexStart), reinterpret_cast<LPARAM>(lpszFind)));
}
int CComboBox::GetLBTextLen(int nIndex) const {
  return static_cast<int>(SendMessage(CB_GETLBTEXTLEN, static_cast<WPARAM>(nIndex)));
}
// The message carries no buffer size: lpszText must have room for GetLBTextLen(nIndex) characters
// plus the terminator. The CString overload below does that sizing itself.
int CComboBox::GetLBText(int nIndex, LPWSTR lpszText) const {
  return static_cast<int>(SendMessage(CB_GETLBTEXT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(lpszText)));
}

BOOL CStatic::Create(LPCWSTR lpszText, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
  return CWnd::Create(WC_STATICW, lpszText, dwStyle, rect, pParentWnd, nID);
}
HICON CStatic::SetIcon(HICON hIcon) {
  return reinterpret_cast<HICON>(SendMessage(STM_SETICON, reinterpret_cast<WPARAM>(hIcon)));
}
HICON CStatic::GetIcon() const { return reinterpret_cast<HICON>(SendMessage(STM_GETICON)); }
void CStatic::DrawItem(LPDRAWITEMSTRUCT) {}
BOOL CStatic::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  if (message != WM_DRAWITEM) return CWnd::OnChildNotify(message, wParam, lParam, pResult);
  DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
  *pResult = TRUE;
  return TRUE;
}

IMPLEMENT_DYNAMIC(CListBox, CWnd)

BOOL CListBox::Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
  return CWnd::Create(WC_LISTBOXW, nullptr, dwStyle, rect, pParentWnd, nID);
}
void CListBox::GetText(int index, CString& text) const {
  const int n = GetTextLen(index);
  // A negative length means there is no such item; the caller then gets an empty string, not its
  // old text.
  if (n < 0) {
    text.Empty();
    return;
  }
  // One unit more than the text, for the terminator the control writes. A three-character item
  // gets four units and is cut back to three below, so the terminator does not become part of the
  // string.
  std::u16string buffer(static_cast<size_t>(n) + 1, u'\0');
  SendMessage(LB_GETTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer.data()));
  buffer.resize(static_cast<size_t>(n));
  text = CString(buffer);
}
// The control packs both answers into one value: the low word is the index of the nearest item,
// the high word is nonzero when the point lies outside the client area. The index is therefore
// filled in even for an outside point, and callers must check `outside`.
UINT CListBox::ItemFromPoint(CPoint point, BOOL& outside) const {
  const LRESULT hit = SendMessage(LB_ITEMFROMPOINT, 0, MAKELPARAM(point.x, point.y));
  outside = HIWORD(hit) != 0;
  return LOWORD(hit);
}
void CListBox::DrawItem(LPDRAWITEMSTRUCT) {}
BOOL CListBox::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  if (message != WM_DRAWITEM) return CWnd::OnChildNotify(message, wParam, lParam, pResult);
  DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
  *pResult = TRUE;
  return TRUE;
}

// The positions are fetched through pointers because the message's return value has only 16 bits
// for each. `end` is one past the last selected character, so equal values mean a bare caret.
void CEdit::GetSel(int& start, int& end) const {
  DWORD s = 0, e = 0;
  SendMessage(EM_GETSEL, reinterpret_cast<WPARAM>(&s), reinterpret_cast<LPARAM>(&e));
  start = static_cast<int>(s);
  end = static_cast<int>(e);
}

void CComboBox::GetLBText(int nIndex, CString& text) const {
  const int n = GetLBTextLen(nIndex);
  if (n < 0) {
    text.Empty();
    return;
  }
  std::u16string buffer(static_cast<size_t>(n) + 1, u'\0');
  GetLBText(nIndex, buffer.data());
  buffer.resize(static_cast<size_t>(n));
  text = CString(buffer);
}

BOOL CEdit::Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
  return CWnd::Create(WC_EDITW, nullptr, dwStyle, rect, pParentWnd, nID);
}

// Created with no size or position, since the control places and sizes itself when it shows a tip.
// The parent's handle becomes the owner of this popup.
BOOL CToolTipCtrl::Create(CWnd* pParentWnd, DWORD dwStyle) {
  return CreateEx(WS_EX_TOOLWINDOW, TOOLTIPS_CLASSW, nullptr, WS_POPUP | dwStyle, 0, 0, 0, 0,
                  pParentWnd ? pParentWnd->m_hWnd : nullptr, nullptr);
}

namespace {

// nIDTool 0: the tool is the window itself, within its parent; otherwise an
// area `nIDTool` of the window.
TOOLINFOW ToolFor(CWnd* pWnd, UINT_PTR nIDTool) {
  // The pair of hwnd and uId is what the control knows a tool by, so adding and deleting must both
  // build it here. For a button with nIDTool 0 the pair is its parent and the button's own handle;
  // for area 7 of a window it is that window and 7.
  TOOLINFOW info{};
  info.cbSize = sizeof info;
  HWND hWnd = pWnd ? pWnd->m_hWnd : nullptr;
  if (nIDTool == 0) {
    info.uFlags = TTF_IDISHWND;
    info.hwnd = ::GetParent(hWnd);
    info.uId = reinterpret_cast<UINT_PTR>(hWnd);
  } else {
    info.hwnd = hWnd;
    info.uId = nIDTool;
  }
  return info;
}

}  // namespace

BOOL CToolTipCtrl::AddTool(CWnd* pWnd, LPCWSTR lpszText, LPCRECT lpRectTool, UINT_PTR nIDTool) {
  if (!pWnd) return FALSE;
  TOOLINFOW info = ToolFor(pWnd, nIDTool);
  // Without a rectangle the control subclasses the tool's window and sees the mouse by itself.
  // With one, the caller has to pass mouse messages on through RelayEvent.
  if (!lpRectTool) info.uFlags |= TTF_SUBCLASS;
  if (lpRectTool) info.rect = *lpRectTool;
  info.lpszText = const_cast<LPWSTR>(lpszText);
  return SendMessage(TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info)) ? TRUE : FALSE;
}

BOOL CToolTipCtrl::AddTool(CWnd* pWnd, UINT nIDText, LPCRECT lpRectTool, UINT_PTR nIDTool) {
  if (!pWnd) return FALSE;
  TOOLINFOW info = ToolFor(pWnd, nIDTool);
  if (!lpRectTool) info.uFlags |= TTF_SUBCLASS;
  if (lpRectTool) info.rect = *lpRectTool;
  // With hinst set, lpszText carries a string id instead of a pointer, and the text comes from
  // that module's resources.
  info.hinst = AfxGetResourceHandle();
  info.lpszText = const_cast<LPWSTR>(MAKEINTRESOURCEW(nIDText));
  return SendMessage(TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info)) ? TRUE : FALSE;
}

// Needs the same window and nIDTool as the AddTool call. For nIDTool 0 the parent is looked up
// afresh, so the window must still have the parent it had when it was added.
void CToolTipCtrl::DelTool(CWnd* pWnd, UINT_PTR nIDTool) {
  TOOLINFOW info = ToolFor(pWnd, nIDTool);
  SendMessage(TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&info));
}

int CToolTipCtrl::GetToolCount() const { return static_cast<int>(SendMessage(TTM_GETTOOLCOUNT)); }
int CToolTipCtrl::SetMaxTipWidth(int iWidth) { return static_cast<int>(SendMessage(TTM_SETMAXTIPWIDTH, 0, iWidth)); }
int CToolTipCtrl::GetMaxTipWidth() const { return static_cast<int>(SendMessage(TTM_GETMAXTIPWIDTH)); }
// Sets the initial, reshow and display times together, in proportion to nDelay.
void CToolTipCtrl::SetDelayTime(UINT nDelay) { SendMessage(TTM_SETDELAYTIME, TTDT_AUTOMATIC, MAKELPARAM(nDelay, 0)); }
// Despite its name, dwDuration selects which delay to set; iTime is the time in milliseconds. Only
// its low 16 bits are passed on.
void CToolTipCtrl::SetDelayTime(DWORD dwDuration, int iTime) {
  SendMessage(TTM_SETDELAYTIME, dwDuration, MAKELPARAM(iTime, 0));
}
int CToolTipCtrl::GetDelayTime(DWORD dwDuration) const {
  return static_cast<int>(SendMessage(TTM_GETDELAYTIME, dwDuration));
}
void CToolTipCtrl::Activate(BOOL bActivate) { SendMessage(TTM_ACTIVATE, static_cast<WPARAM>(bActivate)); }
void CToolTipCtrl::RelayEvent(LPMSG lpMsg) { SendMessage(TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(lpMsg)); }

// ---- dialog data exchange ----

HWND CDataExchange::PrepareCtrl(int nIDC) {
  // Looks up a control for the DDX functions. A missing one is logged and marks the exchange as
  // failed, and the null return makes the caller skip it, so its variable stays as it was.
  HWND control = m_pDlgWnd ? ::GetDlgItem(m_pDlgWnd->m_hWnd, nIDC) : nullptr;
  if (!control) {
    std::fprintf(stderr, "quelt_mfc: dialog data exchange names control %d, which the dialog does not have\n", nIDC);
    m_bFailed = TRUE;
  }
  return control;
}

void DDX_Check(CDataExchange* pDX, int nIDC, int& value) {
  HWND control = pDX->PrepareCtrl(nIDC);
  if (!control) return;
  // Saving reads the check state as it is. Loading accepts 0 to 2 and turns anything else into 0,
  // so a variable holding 5 shows as unchecked.
  if (pDX->m_bSaveAndValidate)
    value = static_cast<int>(::SendMessageW(control, BM_GETCHECK, 0, 0));
  else
    ::SendMessageW(control, BM_SETCHECK, static_cast<WPARAM>(value < 0 || value > 2 ? 0 : value), 0);
}

void DDX_CBIndex(CDataExchange* pDX, int nIDC, int& index) {
  HWND control = pDX->PrepareCtrl(nIDC);
  if (!control) return;
  // An index of -1 stands for no selection in both directions.
  if (pDX->m_bSaveAndValidate)
    index = static_cast<int>(::SendMessageW(control, CB_GETCURSEL, 0, 0));
  else
    ::SendMessageW(control, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl) {
  // The exchange runs again on each UpdateData, in either direction, so a control that is already
  // bound is left alone. Without this the second pass would try to subclass it again and mark the
  // exchange as failed.
  if (rControl.m_hWnd) return;
  HWND control = pDX->PrepareCtrl(nIDC);
  if (control && !rControl.SubclassWindow(control)) {
    std::fprintf(stderr, "quelt_mfc: control %d is bound to another object already\n", nIDC);
    pDX->m_bFailed = TRUE;
  }
}
