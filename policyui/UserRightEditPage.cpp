/*
 * Keeps one heap record per user with the names of the rights granted to it, and ties each row of
 * the user list to its record through the row's item data. Records may be made before the window
 * exists; SetUpPage then gives them their rows, so loading has to come first. A tick in the rights
 * list goes from the selected rows to their records, and RefreshRights redraws caption, ticks and
 * buttons from the records. WriteToPolicy reads only the records and the stored request address,
 * which therefore has to be taken from the edit field beforehand.
 */
#include "policyui/UserRightEditPage.h"

#include <algorithm>

#include "policyui/AddUserOrGroupDlg.h"
#include "policyui/OutlookAddressBook.h"
#include "policyui/RestrictOptions.h"
#include "policyui/RightsTemplate.h"
#include "rms/RightsPolicy.h"
#include "rms/UsageRights.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/text.h"

namespace {

constexpr int kUserList = 1048, kAddButton = 1013, kRemoveButton = 1033, kRightsCaption = 1049;
constexpr int kRightsList = 1050, kRequestBox = 1051, kAddressEdit = 1052;
constexpr UINT kAnyoneString = 1095, kRightsForString = 1119, kSelectedUsersString = 1120, kUserString = 1122;
constexpr UINT kInvalidAddressString = 1015, kAddressMissingString = 1117;
constexpr UINT kUserWithoutRightString = 1141, kNoUserString = 1142;
constexpr int kStep = 2;
constexpr char16_t kAnyone[] = u"ANYONE";
constexpr char16_t kOwner[] = u"OWNER";

struct RightRow {
  UINT text;
  const WCHAR* right;
};
// Each row of the check list carries its index in this table as item data, so code maps a list row
// to a right through GetItemData and not through the row number.
constexpr RightRow kRightRows[] = {
    {1073, kRightOwner},         {1075, kRightView},          {1065, kRightPrintLow},      {1066, kRightPrintHigh},
    {1264, kRightModify},        {1265, kRightAssemble},      {1072, kRightExtract},       {1071, kRightExtractAccess},
    {1068, kRightAnnotate},      {1067, kRightFillForm},      {1166, kRightRunJavaScript},
};

// A null string or buffer reads as empty text, so callers can compare or pass on the result
// without a check.
const WCHAR* Text(WStr text) {
  const WCHAR* buffer = text ? HostWideStringGetBuffer(text) : nullptr;
  return buffer ? buffer : u"";
}

// Tests for the right by its own name only. Implied below also accepts a held right that brings
// this one with it; the ticks follow Implied, while granting follows Holds.
bool Holds(const UserRightsEntry* user, const WCHAR* right) {
  for (int32_t i = 0, n = HostWideStringArrayGetSize(user->rights); i < n; ++i)
    if (qw::EqualsNoCase(Text(HostWideStringArrayGetAt(user->rights, i)), right)) return true;
  return false;
}

bool Implied(const UserRightsEntry* user, const WCHAR* right) {
  for (int32_t i = 0, n = HostWideStringArrayGetSize(user->rights); i < n; ++i)
    if (RightImplies(Text(HostWideStringArrayGetAt(user->rights, i)), right)) return true;
  return false;
}

// Adding a right that is already held, in whatever case, changes nothing, so callers may grant the
// same right repeatedly.
void Grant(UserRightsEntry* user, const WCHAR* right) {
  if (Holds(user, right)) return;
  CHostWideString text(right, -1);
  HostWideStringArrayAdd(user->rights, text);
}

// Removes the right's last occurrence.
void Revoke(UserRightsEntry* user, const WCHAR* right) {
  // The host array is emptied and refilled, so the names are first copied into strings of their
  // own.
  std::vector<std::u16string> kept;
  for (int32_t i = 0, n = HostWideStringArrayGetSize(user->rights); i < n; ++i)
    kept.emplace_back(Text(HostWideStringArrayGetAt(user->rights, i)));
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!qw::EqualsNoCase(*it, right)) continue;
    // A reverse iterator's base() lies one past the element it names, hence the step. With three
    // names and a match on the last, it.base() is index 3 (the end), and std::next(it).base() is
    // index 2, the match.
    kept.erase(std::next(it).base());
    break;
  }
  HostWideStringArrayRemoveAll(user->rights);
  // Refilling through Grant also merges names that were in the array twice.
  for (const auto& k : kept) Grant(user, k.c_str());
}

// The list checks every right a user's rights imply, so a user read from a
// file holding "OWNER" (or "PRINT") alone shows rights it does not hold by
// name. Before a change they are held by name, or taking one right away
// would leave the user without the others it still shows.
void HoldWhatIsShown(UserRightsEntry* user) {
  for (const RightRow& row : kRightRows)
    if (Implied(user, row.right)) Grant(user, row.right);
}

std::u16string Trimmed(const std::u16string& text) { return std::u16string(qw::Trim(text)); }

}  // namespace

IMPLEMENT_DYNAMIC(CUserRightEditPage, CTemplateEditPage)

BEGIN_MESSAGE_MAP(CUserRightEditPage, CTemplateEditPage)
ON_CONTROL(LBN_SELCHANGE, kUserList, &CUserRightEditPage::OnUsersChanged)
ON_BN_CLICKED(kAddButton, &CUserRightEditPage::OnAdd)
ON_BN_CLICKED(kRemoveButton, &CUserRightEditPage::OnRemove)
ON_CONTROL(CLBN_CHKCHANGE, kRightsList, &CUserRightEditPage::OnRightChanged)
ON_BN_CLICKED(kRequestBox, &CUserRightEditPage::OnRequestClicked)
ON_EN_CHANGE(kAddressEdit, &CUserRightEditPage::OnAddressChanged)
END_MESSAGE_MAP()

CUserRightEditPage::CUserRightEditPage() : CTemplateEditPage(kUserRightPageTemplate, kStep), m_users(HostPtrArrayNew()) {}

CUserRightEditPage::~CUserRightEditPage() {
  // The host array holds plain pointers, so the records are deleted one by one before the array
  // goes.
  for (int32_t i = 0, n = HostPtrArrayGetSize(m_users); i < n; ++i)
    delete static_cast<UserRightsEntry*>(HostPtrArrayGetAt(m_users, i));
  HostPtrArrayDestroy(m_users);
}

int32_t CUserRightEditPage::GetUserCount() const { return HostPtrArrayGetSize(m_users); }

// The page owns the record as soon as it is in the array. No row is made and no duplicate is
// looked for here; AddUsers and AddAnyone search first and add the row when the list exists.
UserRightsEntry* CUserRightEditPage::NewUser(int32_t type, const WCHAR* id) {
  auto* user = new UserRightsEntry();
  user->userType = type;
  HostWideStringSetText(user->userId, id);
  HostPtrArrayAdd(m_users, user);
  return user;
}

// Fills records only, without rows, so it must run before SetUpPage. In the wizard, or without a
// template, the page stays as it is.
void CUserRightEditPage::LoadFromTemplate(const RightsTemplateRecord* tpl) {
  if (m_wizard || !tpl) return;
  int32_t count = 0;
  tpl->GetUserCount(&count);
  // Runs from the last user to the first, so users 0, 1, 2 of the template become records 2, 1, 0
  // here.
  for (int32_t i = count - 1; i >= 0; --i) {
    UserRightsEntry* source = nullptr;
    if (tpl->GetUser(i, &source) != 0 || !source) continue;
    // The OWNER entry gets no record: it is not listed on the page, and WriteToPolicy has no
    // branch for it.
    if (source->userType == kUserTypeSpecial && qw::EqualsNoCase(Text(source->userId), kOwner)) continue;
    UserRightsEntry* user = NewUser(source->userType, Text(source->userId));
    for (int32_t r = 0, n = HostWideStringArrayGetSize(source->rights); r < n; ++r)
      HostWideStringArrayAdd(user->rights, HostWideStringArrayGetAt(source->rights, r));
  }
  WCHAR* referral = nullptr;
  if (tpl->GetReferralAddress(&referral) == 0 && referral) {
    m_requestPermission = 1;
    m_requestAddress = referral;
    // The address arrives as a new[] array that is freed here; the assignment above has already
    // copied its text.
    delete[] referral;
  }
}

// Returns 0 only for a null policy. A user without rights adds nothing, because each call to the
// policy carries one user and one right.
int32_t CUserRightEditPage::WriteToPolicy(RightsPolicy* policy) const {
  if (!policy) return 0;
  for (int32_t i = 0, n = HostPtrArrayGetSize(m_users); i < n; ++i) {
    const auto* user = static_cast<const UserRightsEntry*>(HostPtrArrayGetAt(m_users, i));
    const bool anyone = user->userType == kUserTypeSpecial && qw::EqualsNoCase(Text(user->userId), kAnyone);
    // Special users other than ANYONE and types other than e-mail are left out of the policy.
    if (!anyone && user->userType != kUserTypeEmail) continue;
    for (int32_t r = 0, rights = HostWideStringArrayGetSize(user->rights); r < rights; ++r) {
      const WCHAR* right = Text(HostWideStringArrayGetAt(user->rights, r));
      if (anyone)
        policy->GrantAnyoneRight(right);
      else
        policy->GrantUserRight(Text(user->userId), right);
    }
  }
  // Uses the stored address and not the edit field. OnOK, OnWizardNext and UpdateWizardButtons
  // bring the stored one up to date.
  if (m_requestPermission) policy->SetReferralUrl(m_requestAddress.c_str());
  return 1;
}

// Matches e-mail users only, so a typed name that equals the special user's ID does not find that
// record. A null or empty ID finds nothing.
UserRightsEntry* CUserRightEditPage::FindUser(const WCHAR* id) const {
  if (!id || !*id) return nullptr;
  for (int32_t i = HostPtrArrayGetSize(m_users) - 1; i >= 0; --i) {
    auto* user = static_cast<UserRightsEntry*>(HostPtrArrayGetAt(m_users, i));
    if (user->userType == kUserTypeEmail && HostWideStringCompareTextEx(user->userId, id) == 0) return user;
  }
  return nullptr;
}

UserRightsEntry* CUserRightEditPage::FindAnyone() const {
  for (int32_t i = HostPtrArrayGetSize(m_users) - 1; i >= 0; --i) {
    auto* user = static_cast<UserRightsEntry*>(HostPtrArrayGetAt(m_users, i));
    if (user->userType == kUserTypeSpecial && qw::EqualsNoCase(Text(user->userId), kAnyone)) return user;
  }
  return nullptr;
}

// Compares pointers, not IDs. The row that points to the record has to be gone first, as in
// OnRemove, or its item data would dangle.
void CUserRightEditPage::RemoveUser(UserRightsEntry* user) {
  for (int32_t i = 0, n = HostPtrArrayGetSize(m_users); i < n; ++i) {
    if (HostPtrArrayGetAt(m_users, i) != user) continue;
    HostPtrArrayRemoveAt(m_users, i, 1);
    delete user;
    // The count and the later indexes are out of date after the removal, so the loop ends here.
    return;
  }
}

int CUserRightEditPage::AddRow(UserRightsEntry* user) {
  const bool anyone = user->userType == kUserTypeSpecial;
  // The loaded text is a temporary that lives until the end of this statement, so its pointer must
  // not be kept for later use.
  const int row = m_userList.AddString(anyone ? LoadResText(kAnyoneString).c_str() : Text(user->userId));
  // Rows find their users by the record, never by their text.
  if (row >= 0) m_userList.SetItemData(row, reinterpret_cast<DWORD_PTR>(user));
  return row;
}

// Adds to the selection and clears nothing; callers drop the old selection first when they want
// only their own rows.
void CUserRightEditPage::SelectRowOf(const UserRightsEntry* user) {
  if (!m_userList.m_hWnd) return;
  for (int row = 0, n = m_userList.GetCount(); row < n; ++row)
    if (reinterpret_cast<const UserRightsEntry*>(m_userList.GetItemData(row)) == user)
      m_userList.SendMessage(LB_SETSEL, TRUE, row);
}

// Also works before the list window exists: then only records are made. Each new record can be
// found at once, so "ann;bob;ann" makes two records and the third name finds the first.
void CUserRightEditPage::AddUsers(const WCHAR* names) {
  std::vector<std::u16string> entries;
  SplitSemicolonList(names, entries);
  // An index of -1 makes LB_SETSEL act on every row, here to deselect them all.
  if (m_userList.m_hWnd) m_userList.SendMessage(LB_SETSEL, FALSE, -1);
  for (const std::u16string& name : entries) {
    UserRightsEntry* user = FindUser(name.c_str());
    if (!user) {
      user = NewUser(kUserTypeEmail, name.c_str());
      if (m_userList.m_hWnd) AddRow(user);
    }
    SelectRowOf(user);
  }
  // LB_SETSEL sends no LBN_SELCHANGE, so OnUsersChanged does not run and the rights are refreshed
  // by hand.
  if (m_userList.m_hWnd) RefreshRights();
}

void CUserRightEditPage::AddAnyone() {
  if (m_userList.m_hWnd) m_userList.SendMessage(LB_SETSEL, FALSE, -1);
  UserRightsEntry* anyone = FindAnyone();
  if (!anyone) {
    anyone = NewUser(kUserTypeSpecial, kAnyone);
    if (m_userList.m_hWnd) AddRow(anyone);
  }
  SelectRowOf(anyone);
  if (m_userList.m_hWnd) RefreshRights();
}

void CUserRightEditPage::DoDataExchange(CDataExchange* pDX) {
  CTemplateEditPage::DoDataExchange(pDX);
  DDX_Control(pDX, kUserList, m_userList);
  DDX_Control(pDX, kRightsList, m_rights);
  DDX_Control(pDX, kRemoveButton, m_remove);
  DDX_Control(pDX, kAddressEdit, m_addressEdit);
}

void CUserRightEditPage::SetUpPage() {
  m_rights.EnableToolTips(TRUE);
  for (size_t i = 0; i < std::size(kRightRows); ++i) {
    const int row = m_rights.AddString(LoadResText(kRightRows[i].text).c_str());
    // This index is what RefreshRights and OnRightChanged later use to look up the right.
    m_rights.SetItemData(row, i);
  }
  for (int32_t i = 0, n = HostPtrArrayGetSize(m_users); i < n; ++i) AddRow(static_cast<UserRightsEntry*>(HostPtrArrayGetAt(m_users, i)));
  if (m_requestPermission) {
    CheckDlgButton(m_hWnd, kRequestBox, BST_CHECKED);
    m_addressEdit.SetWindowText(m_requestAddress.c_str());
  }
  m_remove.EnableWindow(FALSE);
  m_addressEdit.EnableWindow(m_requestPermission);
  // Comes last because it reads both lists. With no row selected yet, it clears and disables the
  // rights list.
  RefreshRights();
}

// LB_GETSEL gives a positive value for a selected row, 0 for others and -1 on error, so only
// values above 0 count. The pointers are the page's own records and go stale once RemoveUser
// deletes them.
std::vector<UserRightsEntry*> CUserRightEditPage::SelectedUsers() const {
  std::vector<UserRightsEntry*> users;
  for (int row = m_userList.GetCount() - 1; row >= 0; --row)
    if (m_userList.SendMessage(LB_GETSEL, row) > 0)
      users.push_back(reinterpret_cast<UserRightsEntry*>(m_userList.GetItemData(row)));
  return users;
}

void CUserRightEditPage::RefreshRights() {
  const std::vector<UserRightsEntry*> selected = SelectedUsers();
  std::u16string who;
  // For a single user the caption takes the text shown in the row, not the ID, so ANYONE appears
  // under its resource text.
  if (selected.size() == 1) {
    CString text;
    for (int row = 0; row < m_userList.GetCount(); ++row)
      if (m_userList.SendMessage(LB_GETSEL, row) > 0) m_userList.GetText(row, text);
    who = text.GetString();
  } else {
    who = LoadResText(selected.empty() ? kUserString : kSelectedUsersString);
  }
  SetDlgItemTextW(m_hWnd, kRightsCaption, (qw::FormatWide(LoadResText(kRightsForString).c_str(), who.c_str()) + u":").c_str());
  const bool any = m_userList.GetCount() > 0 && !selected.empty();
  m_rights.EnableWindow(any);
  m_remove.EnableWindow(any);
  for (int row = 0; row < m_rights.GetCount(); ++row) {
    const WCHAR* right = kRightRows[m_rights.GetItemData(row)].right;
    // Ticks appear only for a single user. With several selected every box is clear, even for
    // rights they all hold; m_clearOnFirstChange handles the first change made from that state.
    m_rights.SetCheck(row, any && selected.size() == 1 && Implied(selected.front(), right) ? 1 : 0);
  }
  m_rights.Invalidate();
  if (m_wizard) UpdateWizardButtons();
}

void CUserRightEditPage::OnUsersChanged() {
  RefreshRights();
  // Set anew on each selection change by the user: with several users selected, the first tick
  // replaces their rights instead of adding to rights the list does not show.
  m_clearOnFirstChange = SelectedUsers().size() > 1;
}

// The module state entered here is left at the end, so an early return in between would leave the
// two calls unpaired.
void CUserRightEditPage::OnAdd() {
  theApp.EnterPluginModuleState();
  // The dialog holds a reference of its own to the mail program.
  outlook::_Application* outlook = CreateOutlookApplication();
  CAddUserOrGroupDlg dialog(this);
  if (outlook) outlook->AddRef();
  dialog.m_outlook = outlook;
  if (dialog.DoModal() == IDOK) {
    if (dialog.m_anyone)
      AddAnyone();
    else
      AddUsers(dialog.m_addresses.c_str());
    MarkChangedInEditor();
  }
  // Gives back the reference that came with CreateOutlookApplication, not the dialog's. The
  // pointer may be null, and the dialog opens without it.
  if (outlook) outlook->Release();
  theApp.LeavePluginModuleState();
}

void CUserRightEditPage::OnRemove() {
  // Goes upwards because DeleteString moves the later rows up by one. Going forward with rows 1
  // and 2 selected, deleting row 1 would turn row 2 into row 1, and the next step would miss it.
  for (int row = m_userList.GetCount() - 1; row >= 0; --row) {
    if (m_userList.SendMessage(LB_GETSEL, row) <= 0) continue;
    auto* user = reinterpret_cast<UserRightsEntry*>(m_userList.GetItemData(row));
    // The record pointer was read above, since the item data is lost with the row.
    m_userList.DeleteString(row);
    RemoveUser(user);
  }
  RefreshRights();
  MarkChangedInEditor();
}

// Changes records only; the caller keeps the ticks in step.
void CUserRightEditPage::ApplyRightToSelection(const WCHAR* right, bool grant) {
  for (UserRightsEntry* user : SelectedUsers()) {
    if (grant)
      Grant(user, right);
    else
      Revoke(user, right);
  }
}

void CUserRightEditPage::OnRightChanged() {
  // The caret row is taken as the one just toggled. If it is out of range the first row stands in,
  // and an empty list gives -1, which skips the change.
  int current = static_cast<int>(m_rights.SendMessage(LB_GETCARETINDEX));
  if (current < 0 || current >= m_rights.GetCount()) current = m_rights.GetCount() > 0 ? 0 : -1;
  if (current >= 0) {
    const std::vector<UserRightsEntry*> selected = SelectedUsers();
    // The boxes were all blank for this mixed selection, so the old rights are dropped once. The
    // flag is cleared at the same time, and the next tick adds to what this one gave.
    if (selected.size() > 1 && m_clearOnFirstChange) {
      m_clearOnFirstChange = 0;
      for (UserRightsEntry* user : selected) HostWideStringArrayRemoveAll(user->rights);
    }
    // Has to come before the change below, while each record still implies everything it shows.
    for (UserRightsEntry* user : selected) HoldWhatIsShown(user);
    const WCHAR* right = kRightRows[m_rights.GetItemData(current)].right;
    const bool checked = m_rights.GetCheck(current) != 0;
    ApplyRightToSelection(right, checked);
    for (int row = 0; row < m_rights.GetCount(); ++row) {
      if (row == current) continue;
      const WCHAR* other = kRightRows[m_rights.GetItemData(row)].right;
      // Ticking a right also grants the rights it implies. Unticking one also takes away every
      // right that implies it, since a stronger right left in a record would make RefreshRights
      // tick the box again.
      if (checked && RightImplies(right, other)) {
        m_rights.SetCheck(row, 1);
        ApplyRightToSelection(other, true);
      } else if (!checked && RightImplies(other, right)) {
        m_rights.SetCheck(row, 0);
        ApplyRightToSelection(other, false);
      }
    }
    m_rights.Invalidate();
  }
  NoteChange();
}

void CUserRightEditPage::OnRequestClicked() {
  // The flag is flipped and not read from the check box, so it relies on SetUpPage having started
  // both in the same state.
  m_requestPermission = !m_requestPermission;
  m_addressEdit.EnableWindow(m_requestPermission);
  if (m_requestAddress.empty()) m_addressEdit.SetWindowText(u"mailto:");
  NoteChange();
}

void CUserRightEditPage::OnAddressChanged() { NoteChange(); }

std::u16string CUserRightEditPage::AddressFromEdit() const {
  CString text;
  m_addressEdit.GetWindowText(text);
  return Trimmed(text.GetString());
}

// Next needs at least one user, at least one right for each user and, with requests on, some
// address text. The form of the address is not tested here, so "mailto:" alone enables Next and is
// judged in OnWizardNext.
void CUserRightEditPage::UpdateWizardButtons() {
  bool complete = HostPtrArrayGetSize(m_users) > 0;
  for (int32_t i = 0, n = HostPtrArrayGetSize(m_users); i < n && complete; ++i)
    complete = HostWideStringArrayGetSize(static_cast<UserRightsEntry*>(HostPtrArrayGetAt(m_users, i))->rights) > 0;
  if (complete && m_requestPermission) {
    // Stores the address as a side effect, so the member follows the edit field in the wizard.
    m_requestAddress = AddressFromEdit();
    complete = !m_requestAddress.empty();
  }
  PostWizardButtons(complete ? (PSWIZB_BACK | PSWIZB_NEXT | PSWIZB_CANCEL) : (PSWIZB_BACK | PSWIZB_CANCEL));
}

int32_t CUserRightEditPage::ValidateRequestAddress(const std::u16string& address, CPropertySheet* sheet, int pageIndex) {
  // Fails without a message; ApplyChecks reports an empty address itself before it calls this.
  if (address.empty()) return 0;
  // One rule with the more-options dialog: a "mailto:" list of e-mail
  // addresses, or an absolute web address the shell may open.
  std::u16string invalid;
  if (CheckRequestAddress(address, &invalid) == RequestAddressCheck::kValid) return 1;
  // The page is brought up before the message, so the user sees the field it refers to. A wizard
  // already shows the page.
  if (sheet && !sheet->IsWizard()) sheet->SetActivePage(pageIndex);
  CHostWideString title;
  GetAppTitle(title);
  ShowPluginMessageBox(LoadResText(kInvalidAddressString).c_str(), Text(title), MB_ICONEXCLAMATION, m_hWnd);
  return 0;
}

LRESULT CUserRightEditPage::OnWizardNext() {
  if (!m_requestPermission) return 0;
  m_requestAddress = AddressFromEdit();
  // For a wizard page 0 lets the sheet move on and -1 keeps it here. The page index has no effect
  // in a wizard.
  return ValidateRequestAddress(m_requestAddress, Sheet(), 1) ? 0 : -1;
}

// Checks users, then their rights, then the address, and stops at the first failure, so one
// attempt shows one message.
BOOL CUserRightEditPage::ApplyChecks() {
  CPropertySheet* sheet = Sheet();
  // Switches to this page before showing the message and returns FALSE, so each check can return
  // its result directly.
  auto refuse = [&](UINT message, UINT icon) {
    if (sheet) sheet->SetActivePage(this);
    ShowPluginMessageBox(LoadResText(message).c_str(), nullptr, icon, m_hWnd);
    return FALSE;
  };
  if (m_userList.GetCount() == 0) return refuse(kNoUserString, MB_ICONEXCLAMATION);
  for (int32_t i = 0, n = HostPtrArrayGetSize(m_users); i < n; ++i)
    if (HostWideStringArrayGetSize(static_cast<UserRightsEntry*>(HostPtrArrayGetAt(m_users, i))->rights) == 0)
      return refuse(kUserWithoutRightString, MB_ICONEXCLAMATION);
  if (m_requestPermission) {
    const std::u16string address = AddressFromEdit();
    if (address.empty()) return refuse(kAddressMissingString, MB_ICONINFORMATION);
    if (!ValidateRequestAddress(address, sheet, sheet ? sheet->GetPageIndex(this) : 1)) return FALSE;
  }
  return TRUE;
}

void CUserRightEditPage::OnOK() {
  // The address is kept as checked: without the blanks around it.
  if (m_requestPermission && m_addressEdit.m_hWnd) m_requestAddress = AddressFromEdit();
  // Called after the address is stored. When the edit window was never made, the address loaded
  // from the template stays.
  CTemplateEditPage::OnOK();
}
