/*
 * Runs the dialog for a document's access restrictions and can save the same settings as a custom
 * template. OnInitDialog turns the public members into rows and check boxes; the click handlers
 * then update members and set m_changed. The user rows are the working copy, and SaveAndValidate
 * rebuilds the user lists from them on OK. OnSaveAsTemplate goes through the same validation, then
 * builds a policy, writes it to the template folder and registers it. After the dialog,
 * CopyMoreOptionsResult carries the members to the caller's values.
 */
#include "policyui/MoreOptionsDlg.h"

#include <memory>
#include <vector>

#include "commands/RestrictPolicy.h"
#include "commands/RibbonManager.h"
#include "extpolicy/ExtendedPolicyDlg.h"
#include "policyui/IdentificationSettingDlg.h"
#include "policyui/RestrictOptions.h"
#include "policyui/RightsTemplate.h"
#include "policyui/TemplateStore.h"
#include "rms/LicenceAppData.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsClientApi.h"
#include "rms/RmsClientLoader.h"
#include "rms/TemplateLists.h"
#include "shell/Helpers.h"
#include "shell/DialogLayout.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/scroll.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

constexpr int kGroup = 1103, kRestrict = 1101, kUsersLabel = 1112, kUserList = 1029, kAdd = 1113, kRemove = 1027;
constexpr int kExtrasLabel = 1114, kExpires = 1115, kExpiryDate = 1126, kExpiryClock = 1128, kPrint = 22121;
constexpr int kCopy = 1118, kComment = 22123, kProgrammatic = 1119, kLink = 1151, kSettingsLabel = 1120;
constexpr int kRequest = 1121, kRequestAddress = 1122, kRequireConnection = 1123, kWatermark = 1080;
constexpr int kWatermarkName = 1081, kSelect = 1013, kSetDefaults = 1124, kSaveAsTemplate = 1033;

constexpr UINT kInformation = 64, kWarning = 48;
constexpr UINT kStringAnyone = 1014, kStringInvalidAddress = 1015, kStringRead = 1016, kStringChange = 1017;
constexpr UINT kStringFullControl = 1018, kStringSetDefaults = 1019, kStringOwnLevel = 1020;
constexpr UINT kStringBadExpiry = 1080, kStringLinkText = 1116, kStringNoRequestAddress = 1117;
constexpr UINT kStringNoDefaultWatermark = 1118, kStringNoWatermark = 1143, kStringTemplateSaved = 1161;
constexpr UINT kStringTemplateNotSaved = 1162;
constexpr UINT kStringAnyoneFullControl = 1402;
constexpr UINT kStringNotWebAddress = 1403;
// Carries a user name in lParam; OnIsCurrentUser answers whether it is the current user.
constexpr UINT kIsCurrentUserMessage = 0x469;

constexpr char kSettingSection[] = "RMS\\Setting";
constexpr char kWatermarkSection[] = "RMS\\Setting\\DynamicWatermark";

// Stays null until SetAddUsersDialogRunner is called; the Add button does nothing before that.
AddUsersDialogRunner g_addUsersRunner = nullptr;

// White space inside the text is kept; a text of nothing else becomes empty.
std::u16string Trimmed(const std::u16string& text) {
  size_t start = 0, end = text.size();
  while (start < end && qw::IsWhiteSpace(text[start])) ++start;
  while (end > start && qw::IsWhiteSpace(text[end - 1])) --end;
  return text.substr(start, end - start);
}

// The ';'-entries of a list, blanks trimmed, empty ones skipped.
std::vector<std::u16string> Entries(const std::u16string& list) {
  std::vector<std::u16string> entries;
  std::u16string token;
  // The index counts the pieces, and the loop ends when GetSemicolonToken reports no more.
  for (int i = 0; GetSemicolonToken(list.c_str(), i, token); ++i) {
    const std::u16string entry = Trimmed(token);
    if (!entry.empty()) entries.push_back(entry);
  }
  return entries;
}

bool SameText(const std::u16string& a, const std::u16string& b) { return qw::EqualsNoCase(a, b); }

// Year, month, day, hour, minute as one comparable number.
long long MinuteKey(const SYSTEMTIME& t) {
  // Each factor is larger than the biggest value of its field (month below 13, day below 32), so
  // keys compare in calendar order. Seconds are left out. The difference of two keys is no number
  // of minutes, since every month counts 32 days.
  return (((static_cast<long long>(t.wYear) * 13 + t.wMonth) * 32 + t.wDay) * 24 + t.wHour) * 60 + t.wMinute;
}

// Seconds since 1601 of a calendar time (no zone applied).
long long Seconds(const SYSTEMTIME& t) {
  FILETIME file{};
  SYSTEMTIME plain = t;
  plain.wMilliseconds = 0;
  // A time that is no valid date counts as 0.
  if (!SystemTimeToFileTime(&plain, &file)) return 0;
  // A FILETIME counts steps of 100 nanoseconds, ten million to the second.
  const unsigned long long ticks = (static_cast<unsigned long long>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
  return static_cast<long long>(ticks / 10000000ull);
}

// The reverse of Seconds, again without a time zone, so a local time that goes through both comes
// back as local time.
SYSTEMTIME FromSeconds(long long seconds) {
  const unsigned long long ticks = static_cast<unsigned long long>(seconds) * 10000000ull;
  FILETIME file{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME t{};
  FileTimeToSystemTime(&file, &t);
  return t;
}

// The 1970 epoch in seconds since 1601.
constexpr long long kUnixEpoch = 11644473600LL;

// A time of the expiry controls: the date of one, the time of day of the other.
SYSTEMTIME Combine(const SYSTEMTIME& date, const SYSTEMTIME& clock) {
  // Takes year, month and day from the first picker; its own time of day is overwritten below.
  SYSTEMTIME t = date;
  t.wHour = clock.wHour;
  t.wMinute = clock.wMinute;
  t.wSecond = clock.wSecond;
  t.wMilliseconds = 0;
  return t;
}

std::u16string TextOf(WStr text) {
  const WCHAR* buffer = text ? HostWideStringGetBuffer(text) : nullptr;
  return buffer ? buffer : u"";
}

void ShowMessage(UINT id, UINT icon, HWND owner) { ShowPluginMessageBoxById(id, icon, owner, FALSE); }

// The RMS client's text for a failure, when it has one; a result that is
// no failure HRESULT (the issuer list's 1) shows the template message.
void ShowClientFailure(HRESULT result, HWND owner) {
  if (FAILED(result)) ShowRmsClientError(result, kWarning, owner);
  else ShowMessage(kStringTemplateNotSaved, kWarning, owner);
}

}  // namespace

void SetAddUsersDialogRunner(AddUsersDialogRunner runner) { g_addUsersRunner = runner; }

void CopyMoreOptionsResult(const CRestrictedAccessMoreOptionsDlg& d, RestrictDialogValues* values) {
  // A null target is ignored.
  if (!values) return;
  values->restrict = d.m_restrict;
  values->ownerName = d.m_currentUser;
  values->readAnyone = d.m_anyoneRead;
  values->changeAnyone = d.m_anyoneChange;
  values->readList = d.m_readUsers;
  values->changeList = d.m_changeUsers;
  values->fullControlList = d.m_fullControlUsers;
  values->expiry = d.m_expires;
  values->expiryMinutes = d.m_validityMinutes;
  values->print = d.m_allowPrint;
  values->copy = d.m_allowCopy;
  values->programmaticAccess = d.m_allowProgrammatic;
  values->comment = d.m_allowCommentAndFill;
  values->requestPermission = d.m_requestPermission;
  values->requestAddress = d.m_requestPermissionUrl;
  values->requireConnection = d.m_requireConnection;
  values->saveAsCopy = d.m_saveAsCopy;
  values->deprecatedEncryption = d.m_deprecatedEncryption;
  values->watermark = d.m_useWatermark;
  values->watermarkName = d.m_watermarkName;
  // The text is copied out of the dialog's handle, which the destructor frees.
  values->watermarkMarkup = TextOf(d.m_watermarkMarkup);
  values->extendedPolicy = d.m_hasExtendedPolicy;
  values->extendedPolicyValue = d.m_extendedPolicyText;
}

// Gives the minutes from now to the chosen time, or false when that time is not at least in the
// next calendar minute. The output is written only on success and may be null.
bool ExpiryValidityMinutes(const SYSTEMTIME& chosen, const SYSTEMTIME& now, int32_t* minutes) {
  // Compared by minute first: at 12:00:10, a choice of 12:00:50 is refused although it lies 40
  // seconds ahead.
  if (MinuteKey(chosen) <= MinuteKey(now)) return false;
  const long long seconds = Seconds(chosen) - Seconds(now);
  if (seconds <= 0) return false;
  // Part of a minute counts as a whole one: from 12:00:30 to 12:02:00 are 90 seconds, 60 / 60 + 1
  // = 2 minutes.
  const long long value = seconds / 60 + (seconds % 60 ? 1 : 0);
  // A span too long for int32_t is held at its largest value instead of wrapping to a negative
  // one.
  if (minutes) *minutes = static_cast<int32_t>(value > 0x7FFFFFFF ? 0x7FFFFFFF : value);
  return true;
}

BEGIN_MESSAGE_MAP(CRestrictedAccessMoreOptionsDlg, CDialog)
  ON_BN_CLICKED(kRestrict, &CRestrictedAccessMoreOptionsDlg::OnRestrictClicked)
  ON_BN_CLICKED(kExpires, &CRestrictedAccessMoreOptionsDlg::OnExpiresClicked)
  ON_BN_CLICKED(kPrint, &CRestrictedAccessMoreOptionsDlg::OnPrintClicked)
  ON_BN_CLICKED(kCopy, &CRestrictedAccessMoreOptionsDlg::OnCopyClicked)
  ON_BN_CLICKED(kProgrammatic, &CRestrictedAccessMoreOptionsDlg::OnProgrammaticClicked)
  ON_BN_CLICKED(kComment, &CRestrictedAccessMoreOptionsDlg::OnCommentClicked)
  ON_BN_CLICKED(kRequireConnection, &CRestrictedAccessMoreOptionsDlg::OnRequireConnectionClicked)
  ON_BN_CLICKED(kRequest, &CRestrictedAccessMoreOptionsDlg::OnRequestClicked)
  ON_BN_CLICKED(kWatermark, &CRestrictedAccessMoreOptionsDlg::OnWatermarkClicked)
  ON_BN_CLICKED(kSelect, &CRestrictedAccessMoreOptionsDlg::OnSelectWatermark)
  ON_BN_CLICKED(kAdd, &CRestrictedAccessMoreOptionsDlg::OnAddUsers)
  ON_BN_CLICKED(kRemove, &CRestrictedAccessMoreOptionsDlg::OnRemoveUser)
  ON_BN_CLICKED(kSetDefaults, &CRestrictedAccessMoreOptionsDlg::OnSetDefaults)
  ON_BN_CLICKED(kSaveAsTemplate, &CRestrictedAccessMoreOptionsDlg::OnSaveAsTemplate)
  ON_EN_CHANGE(kRequestAddress, &CRestrictedAccessMoreOptionsDlg::OnRequestAddressChanged)
  ON_NOTIFY(LVN_ITEMCHANGED, kUserList, &CRestrictedAccessMoreOptionsDlg::OnUserListItemChanged)
  ON_NOTIFY(DTN_DATETIMECHANGE, kExpiryDate, &CRestrictedAccessMoreOptionsDlg::OnExpiryDateChange)
  ON_NOTIFY(DTN_DATETIMECHANGE, kExpiryClock, &CRestrictedAccessMoreOptionsDlg::OnExpiryTimeChange)
  ON_MESSAGE(kIsCurrentUserMessage, &CRestrictedAccessMoreOptionsDlg::OnIsCurrentUser)
  ON_MESSAGE(WM_VSCROLL, &CRestrictedAccessMoreOptionsDlg::OnVScroll)
  ON_MESSAGE(WM_NCCREATE, &CRestrictedAccessMoreOptionsDlg::OnNcCreate)
END_MESSAGE_MAP()

CRestrictedAccessMoreOptionsDlg::CRestrictedAccessMoreOptionsDlg(CWnd* parent)
    : CDialog(kMoreOptionsTemplate, parent) {
  // Gives ExpiryChanged a valid time to compare with before InitControls sets the one shown.
  GetLocalTime(&m_expiryShown);
  // Created here so that the handle exists for the watermark chooser; the destructor frees it.
  m_watermarkMarkup = HostWideStringNew();
}

CRestrictedAccessMoreOptionsDlg::~CRestrictedAccessMoreOptionsDlg() {
  if (m_watermarkMarkup) HostWideStringDestroy(m_watermarkMarkup);
  if (m_outlook) m_outlook->Release();
}

INT_PTR CRestrictedAccessMoreOptionsDlg::DoModal() { return CDialog::DoModal(); }

// Only a plain tick gives 1; an undetermined state or a missing box gives 0.
int CRestrictedAccessMoreOptionsDlg::Checked(int id) const {
  return IsDlgButtonChecked(m_hWnd, id) == BST_CHECKED ? 1 : 0;
}
void CRestrictedAccessMoreOptionsDlg::SetChecked(int id, int checked) {
  CheckDlgButton(m_hWnd, id, checked ? BST_CHECKED : BST_UNCHECKED);
}
void CRestrictedAccessMoreOptionsDlg::Enable(int id, BOOL enable) {
  // A control that the template lacks is passed over.
  if (HWND item = ::GetDlgItem(m_hWnd, id)) ::EnableWindow(item, enable);
}
std::u16string CRestrictedAccessMoreOptionsDlg::ItemText(int id) const {
  HWND item = ::GetDlgItem(m_hWnd, id);
  // A missing control reads as an empty text.
  if (!item) return {};
  const int length = ::GetWindowTextLengthW(item);
  std::u16string text(static_cast<size_t>(length) + 1, u'\0');
  ::GetWindowTextW(item, text.data(), length + 1);
  text.resize(static_cast<size_t>(length));
  return text;
}

void CRestrictedAccessMoreOptionsDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, kExpiryDate, m_expiryDate);
  DDX_Control(pDX, kUserList, m_userList);
  DDX_Control(pDX, kRequestAddress, m_requestAddressEdit);
  DDX_Control(pDX, kWatermarkName, m_watermarkNameEdit);
  DDX_Control(pDX, kExpiryClock, m_expiryClock);
  DDX_Control(pDX, kLink, m_extendedPolicyLink);
}

BOOL CRestrictedAccessMoreOptionsDlg::OnInitDialog() {
  // The base class runs DoDataExchange, so the member controls below are usable only after this
  // call.
  CDialog::OnInitDialog();
  HostLangTranslateDialog(g_resourceProvider, m_hWnd, kMoreOptionsTemplate);
  HostUIPrepareDialog(m_hWnd);
  // From now (the system's time read as a local calendar time) to 2038,
  // and wide enough for the expiry of the licence being changed: a picker
  // refuses a date outside its range and keeps today, which beside the
  // expiry's own time of day OK would take as a new expiry nobody chose.
  // OK still refuses an expiry that has passed.
  SYSTEMTIME earliest{}, latest{};
  GetSystemTime(&earliest);
  latest.wYear = 2038, latest.wMonth = 1, latest.wDay = 1;
  if (!m_newProtection && m_expires) {
    // m_expiryTime counts seconds since 1970, while FromSeconds wants them since 1601.
    const SYSTEMTIME expiry = FromSeconds(m_expiryTime + kUnixEpoch);
    if (Seconds(expiry) <= Seconds(earliest)) earliest = expiry;
    // A licence that runs until 2040, for example, moves the upper end from 1 January 2038 to its
    // own expiry.
    if (Seconds(expiry) > Seconds(latest)) latest = expiry;
  }
  // The range must be set before InitControls shows the expiry in the picker.
  m_expiryDate.SetRange(&earliest, &latest);
  m_userList.SetExtendedStyle(m_userList.GetExtendedStyle() | LVS_EX_FULLROWSELECT);
  m_userList.InsertUserColumns();
  // The current user gets the first row with Full Control; FillUserList leaves this name out of
  // the change and read rows.
  if (!m_currentUser.empty()) m_userList.AddUser(m_currentUser.c_str(), LoadResText(kStringFullControl).c_str());
  FillUserList();
  InitControls();
  SetChecked(kRestrict, m_restrict);
  // Runs after InitControls because it reads the expiry and request boxes that InitControls ticks.
  EnableControls(m_restrict);
  if (theApp.GetRmsInteroperability()) m_extendedPolicyLink.ShowWindow(SW_HIDE);
  // Comes last because InitControls may have made the window shorter.
  FitVerticalScrollBar(this);
  return TRUE;
}

// Adds rows from the member lists without clearing the control, so the caller removes outdated
// rows first. Rows come in the order Full Control, change, read.
void CRestrictedAccessMoreOptionsDlg::FillUserList() {
  const std::u16string full = LoadResText(kStringFullControl), change = LoadResText(kStringChange);
  const std::u16string read = LoadResText(kStringRead), anyone = LoadResText(kStringAnyone);
  for (const std::u16string& user : Entries(m_fullControlUsers)) m_userList.AddUser(user.c_str(), full.c_str());
  // Once anyone may change, separate change and read rows add nothing, so the filling ends here.
  if (m_anyoneChange) {
    m_userList.AddUser(anyone.c_str(), change.c_str());
    return;
  }
  for (const std::u16string& user : Entries(m_changeUsers))
    if (!SameText(user, m_currentUser)) m_userList.AddUser(user.c_str(), change.c_str());
  // Change rows are already in place at this point; only the named readers are replaced by the one
  // row for anyone.
  if (m_anyoneRead) {
    m_userList.AddUser(anyone.c_str(), read.c_str());
    return;
  }
  for (const std::u16string& user : Entries(m_readUsers))
    if (!SameText(user, m_currentUser)) m_userList.AddUser(user.c_str(), read.c_str());
}

void CRestrictedAccessMoreOptionsDlg::InitControls() {
  // Seconds are not shown, which fits the comparison by minute in ExpiryChanged.
  m_expiryClock.SetFormat(u"HH:mm");
  SYSTEMTIME now{};
  GetLocalTime(&now);
  // Adding 86400 seconds keeps the time of day and crosses month ends correctly: 31 January
  // becomes 1 February.
  const SYSTEMTIME tomorrow = FromSeconds(Seconds(now) + 86400);
  auto showTomorrow = [&] {
    m_expiryDate.SetTime(&tomorrow);
    m_expiryClock.SetTime(&tomorrow);
    m_expiryShown = tomorrow;
  };
  // A new protection starts from the preset members and a suggested expiry; a licence being
  // changed shows its own settings.
  if (m_newProtection) {
    SetChecked(kProgrammatic, m_allowProgrammatic);
    if (!m_requestPermission) {
      m_requestPermission = 1;
      // Set before the edit is filled: the edit's change message compares its text with this
      // member, and equal texts leave m_changed alone.
      m_requestPermissionUrl = qw::FormatWide(u"mailto:%s", m_currentUser.c_str());
    }
    SetChecked(kRequest, m_requestPermission);
    if (m_requestPermission) m_requestAddressEdit.SetWindowText(m_requestPermissionUrl.c_str());
    SetChecked(kRequireConnection, m_requireConnection);
    SetChecked(kComment, m_allowCommentAndFill);
    showTomorrow();
  } else {
    if (m_expires) {
      SetChecked(kExpires, 1);
      const SYSTEMTIME expiry = FromSeconds(m_expiryTime + kUnixEpoch);
      m_expiryDate.SetTime(&expiry);
      m_expiryClock.SetTime(&expiry);
      // What the controls show is the reference for a change, also for an
      // expiry that has passed: showing it changes nothing.
      SYSTEMTIME date{}, clock{};
      // Read back from the pickers, so the reference is what they really accepted.
      if (m_expiryDate.GetTime(&date) == GDT_VALID && m_expiryClock.GetTime(&clock) == GDT_VALID)
        m_expiryShown = Combine(date, clock);
    } else {
      showTomorrow();
    }
    SetChecked(kPrint, m_allowPrint);
    SetChecked(kCopy, m_allowCopy);
    SetChecked(kProgrammatic, m_allowProgrammatic ? 1 : 0);
    SetChecked(kComment, m_allowCommentAndFill);
    if (m_requestPermission) {
      SetChecked(kRequest, 1);
      if (!m_requestPermissionUrl.empty()) m_requestAddressEdit.SetWindowText(m_requestPermissionUrl.c_str());
    }
    if (m_requireConnection) SetChecked(kRequireConnection, 1);
  }
  if (theApp.GetRmsInteroperability()) {
    // Templates and watermarks are not offered in interoperability mode; hiding the row leaves a
    // gap that HideWatermarkRow closes.
    for (int id : {kWatermark, kWatermarkName, kSelect, kSaveAsTemplate}) ::ShowWindow(::GetDlgItem(m_hWnd, id), SW_HIDE);
    HideWatermarkRow();
  } else if (m_useWatermark) {
    SetChecked(kWatermark, 1);
    m_watermarkNameEdit.SetWindowText(m_watermarkName.c_str());
  }
  // The link's callback gets this pointer as its argument and finds the dialog through it.
  m_extendedPolicyLink.SetCallbackParam(reinterpret_cast<LONG_PTR>(this));
  m_extendedPolicyLink.ModifyStyle(0, SS_NOTIFY | SS_OWNERDRAW);
  m_extendedPolicyLink.SetThemeMode(HostAppIsRibbonUI());
  m_extendedPolicyLink.SetText(LoadResText(kStringLinkText).c_str());
  m_extendedPolicyLink.SetHot();
  m_extendedPolicyLink.SetAction(CLink::kCallback, u"", &CRestrictedAccessMoreOptionsDlg::OnExtendedPolicy);
}

// Closes the gap of the hidden row by moving the buttons below it up and making the group box and
// the window shorter by the same height.
void CRestrictedAccessMoreOptionsDlg::HideWatermarkRow() {
  RECT check{}, name{};
  ::GetWindowRect(::GetDlgItem(m_hWnd, kWatermark), &check);
  ::GetWindowRect(::GetDlgItem(m_hWnd, kWatermarkName), &name);
  // From the top of the check box to the bottom of the name edit: 300 and 324 give 24 pixels.
  const int h = name.bottom - check.top;
  for (int id : {kSetDefaults, IDOK, IDCANCEL}) {
    HWND item = ::GetDlgItem(m_hWnd, id);
    RECT r{};
    ::GetWindowRect(item, &r);
    // GetWindowRect answers in screen coordinates, but a child window is placed in those of its
    // parent.
    POINT p{r.left, r.top};
    ::ScreenToClient(m_hWnd, &p);
    ::SetWindowPos(item, nullptr, p.x, p.y - h, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  HWND group = ::GetDlgItem(m_hWnd, kGroup);
  RECT g{};
  ::GetWindowRect(group, &g);
  ::SetWindowPos(group, nullptr, 0, 0, g.right - g.left, g.bottom - g.top - h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // The window shrinks last and keeps its top left corner.
  RECT window{};
  ::GetWindowRect(m_hWnd, &window);
  ::SetWindowPos(m_hWnd, nullptr, 0, 0, window.right - window.left, window.bottom - window.top - h,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Switches everything that depends on the restriction. The restriction box itself is not in the
// list, or it could not be ticked again.
void CRestrictedAccessMoreOptionsDlg::EnableControls(BOOL enable) {
  for (int id : {kUsersLabel, kUserList, kAdd, kExtrasLabel, kExpires, kPrint, kCopy, kProgrammatic, kComment,
                 kSettingsLabel, kRequest, kRequireConnection, kSetDefaults, kWatermark, kSaveAsTemplate, kLink})
    Enable(id, enable);
  // From here on a control needs a second condition as well, so these calls follow the general
  // loop: a selected row for Remove, a ticked option for the input fields.
  Enable(kRemove, enable && m_userList.GetNextItem(-1, LVNI_SELECTED) >= 0);
  Enable(kExpiryDate, enable && Checked(kExpires));
  Enable(kExpiryClock, enable && Checked(kExpires));
  Enable(kRequestAddress, enable && Checked(kRequest));
  Enable(kWatermarkName, enable && m_useWatermark);
  Enable(kSelect, enable && m_useWatermark);
}

// Gives the window a vertical scroll bar when it is taller than the work area. Range, page and
// position count text lines, not pixels.
void CRestrictedAccessMoreOptionsDlg::FitVerticalScrollBar(CWnd* window) {
  RECT work{}, rect{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  ::GetWindowRect(window->m_hWnd, &rect);
  HDC dc = ::GetDC(window->m_hWnd);
  TEXTMETRICW metrics{};
  // The dialog's font is selected for measuring and the former one put back before the device
  // context is released.
  HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageW(window->m_hWnd, WM_GETFONT, 0, 0)));
  ::GetTextMetricsW(dc, &metrics);
  ::SelectObject(dc, old);
  ::ReleaseDC(window->m_hWnd, dc);
  // At least 1, because the height is divided by it below.
  m_lineHeight = std::max<int>(1, metrics.tmHeight + metrics.tmExternalLeading);
  const int height = rect.bottom - rect.top, workHeight = work.bottom - work.top;
  SCROLLINFO info{};
  info.cbSize = sizeof info;
  info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  if (height > workHeight) {
    // With a height of 1000, a work area of 800, a caption of 24 and lines of 16 pixels, the range
    // is 62 and the page 776 / 16 = 48. OnVScroll then stops at 62 - 48 = 14.
    m_scrollMax = height / m_lineHeight;
    m_scrollPage = (workHeight - GetSystemMetrics(SM_CYCAPTION)) / m_lineHeight;
    m_scrollPos = 0;
    info.nMin = 0, info.nMax = m_scrollMax, info.nPage = static_cast<UINT>(m_scrollPage), info.nPos = 0;
    ::SetScrollInfo(window->m_hWnd, SB_VERT, &info, TRUE);
    ::ShowScrollBar(window->m_hWnd, SB_VERT, TRUE);
  } else {
    ::ShowScrollBar(window->m_hWnd, SB_VERT, FALSE);
  }
}

// Works out the new position in lines, limits it, then moves the window's contents and the thumb.
LRESULT CRestrictedAccessMoreOptionsDlg::OnVScroll(WPARAM wParam, LPARAM) {
  int position = m_scrollPos;
  switch (LOWORD(wParam)) {
    case SB_LINEUP: position -= 1; break;
    case SB_LINEDOWN: position += 1; break;
    case SB_PAGEUP: position -= m_scrollPage; break;
    case SB_PAGEDOWN: position += m_scrollPage; break;
    case SB_THUMBTRACK: position = HIWORD(wParam); break;
    case SB_TOP: position = 0; break;
    case SB_BOTTOM: position = m_scrollMax; break;
    default: break;
  }
  // The lower limit is applied last, so the result is never negative even if a page exceeds the
  // range.
  position = std::max(0, std::min(position, m_scrollMax - m_scrollPage));
  // Contents move against the position: going from 0 to 3 with lines of 16 pixels scrolls by -48,
  // which is upwards. An unchanged position moves nothing.
  if (position != m_scrollPos) {
    ::ScrollWindow(m_hWnd, 0, (m_scrollPos - position) * m_lineHeight, nullptr, nullptr);
    m_scrollPos = position;
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_POS;
    info.nPos = position;
    ::SetScrollInfo(m_hWnd, SB_VERT, &info, TRUE);
  }
  return 0;
}

// ---- the options

void CRestrictedAccessMoreOptionsDlg::OnRestrictClicked() {
  // The member is flipped rather than read from the box, so both must start alike; OnInitDialog
  // sees to that.
  m_restrict = !m_restrict;
  EnableControls(m_restrict);
  m_changed = 1;
}

void CRestrictedAccessMoreOptionsDlg::OnExpiresClicked() {
  // The validity itself is worked out only in SaveAndValidate; this stores the choice and opens or
  // closes the two pickers.
  m_expires = Checked(kExpires);
  Enable(kExpiryDate, m_expires);
  Enable(kExpiryClock, m_expires);
  m_changed = 1;
}

// This and the next handlers store the state of the box and set m_changed, which stays set even
// when a second click restores the old state.
void CRestrictedAccessMoreOptionsDlg::OnPrintClicked() { m_allowPrint = Checked(kPrint), m_changed = 1; }
void CRestrictedAccessMoreOptionsDlg::OnCopyClicked() { m_allowCopy = Checked(kCopy), m_changed = 1; }
void CRestrictedAccessMoreOptionsDlg::OnProgrammaticClicked() {
  m_allowProgrammatic = Checked(kProgrammatic), m_changed = 1;
}
void CRestrictedAccessMoreOptionsDlg::OnCommentClicked() { m_allowCommentAndFill = Checked(kComment), m_changed = 1; }
void CRestrictedAccessMoreOptionsDlg::OnRequireConnectionClicked() {
  m_requireConnection = Checked(kRequireConnection), m_changed = 1;
}

void CRestrictedAccessMoreOptionsDlg::OnRequestClicked() {
  m_requestPermission = Checked(kRequest);
  Enable(kRequestAddress, m_requestPermission);
  if (!m_requestPermission) {
    m_requestPermissionUrl.clear();  // the edit keeps its text
  } else if (ItemText(kRequestAddress).empty()) {
    // Only an empty edit gets the suggestion. If text was left in it, the member stays empty until
    // SaveAndValidate reads the edit.
    m_requestPermissionUrl = qw::FormatWide(u"mailto:%s", m_currentUser.c_str());
    m_requestAddressEdit.SetWindowText(m_requestPermissionUrl.c_str());
  }
  m_changed = 1;
}

void CRestrictedAccessMoreOptionsDlg::OnWatermarkClicked() {
  // Flipped like the restriction, so the box must show m_useWatermark from the start.
  m_useWatermark = !m_useWatermark;
  Enable(kWatermarkName, m_useWatermark);
  Enable(kSelect, m_useWatermark);
  m_changed = 1;
}

void CRestrictedAccessMoreOptionsDlg::OnSelectWatermark() {
  CHostWideString name;
  // Any result but 0 keeps the present name and leaves m_changed alone.
  if (ChooseWatermarkFromManager(name, m_watermarkMarkup) != 0) return;
  m_watermarkName = name.Text() ? name.Text() : u"";
  m_watermarkNameEdit.SetWindowText(m_watermarkName.c_str());
  m_changed = 1;
}

void CRestrictedAccessMoreOptionsDlg::OnRequestAddressChanged() {
  // Only notes the difference; the member takes over the text later, so typing the old address
  // again does not clear the mark.
  if (ItemText(kRequestAddress) != m_requestPermissionUrl) m_changed = 1;
}

void CRestrictedAccessMoreOptionsDlg::OnUserListItemChanged(NMHDR*, LRESULT* result) {
  // Remove needs a selected row and an active restriction.
  Enable(kRemove, m_restrict && m_userList.GetNextItem(-1, LVNI_SELECTED) >= 0);
  if (result) *result = 0;
}

// A null argument means that part did not change and is read from its control. The part that did
// change comes from the notification.
void CRestrictedAccessMoreOptionsDlg::ExpiryChanged(const SYSTEMTIME* date, const SYSTEMTIME* clock) {
  SYSTEMTIME d{}, c{};
  if (date) d = *date;
  else m_expiryDate.GetTime(&d);
  if (clock) c = *clock;
  else m_expiryClock.GetTime(&c);
  const SYSTEMTIME value = Combine(d, c);
  // Judged by minute, so a difference in seconds alone is no change.
  if (MinuteKey(value) != MinuteKey(m_expiryShown)) m_changed = 1;
  m_expiryShown = value;
}

void CRestrictedAccessMoreOptionsDlg::OnExpiryDateChange(NMHDR* header, LRESULT* result) {
  const auto* change = reinterpret_cast<const NMDATETIMECHANGE*>(header);
  // Without a valid time in the notification, both parts are read from the controls.
  ExpiryChanged(change && change->dwFlags == GDT_VALID ? &change->st : nullptr, nullptr);
  if (result) *result = 0;
}

void CRestrictedAccessMoreOptionsDlg::OnExpiryTimeChange(NMHDR* header, LRESULT* result) {
  const auto* change = reinterpret_cast<const NMDATETIMECHANGE*>(header);
  ExpiryChanged(nullptr, change && change->dwFlags == GDT_VALID ? &change->st : nullptr);
  if (result) *result = 0;
}

LRESULT CRestrictedAccessMoreOptionsDlg::OnIsCurrentUser(WPARAM, LPARAM lParam) {
  const auto* name = reinterpret_cast<const WCHAR*>(lParam);
  // Compared without regard to letter case; a null name answers 0.
  return name && SameText(name, m_currentUser) ? 1 : 0;
}

// ---- checks on OK

int CRestrictedAccessMoreOptionsDlg::ValidateRequestAddress(const std::u16string& address) {
  std::u16string invalid;
  switch (CheckRequestAddress(address, &invalid)) {
    case RequestAddressCheck::kValid:
      return 1;
    case RequestAddressCheck::kInvalidMailAddress:
      ShowMessage(kStringInvalidAddress, kWarning, m_hWnd);
      return 0;
    case RequestAddressCheck::kNotWebAddress:
      // Only a web address the shell may open, never a program or a file.
      ShowMessage(kStringNotWebAddress, kWarning, m_hWnd);
      return 0;
    // Shows nothing, because SaveAndValidate has already reported an empty address before it calls
    // this.
    case RequestAddressCheck::kEmpty:
      return 0;
  }
  return 0;
}

// Checks the input and brings the members up to date; 1 means all is well, 0 that a check refused
// it. The user lists are rebuilt only after the last check, so a refusal leaves them as they were.
int CRestrictedAccessMoreOptionsDlg::SaveAndValidate() {
  // Without a restriction nothing is checked and the members keep their values.
  if (!m_restrict) return 1;
  if (m_requestPermission) {
    // The edit is the source here, as typing does not update the member. Surrounding white space
    // is dropped before the address is checked.
    m_requestPermissionUrl = Trimmed(ItemText(kRequestAddress));
    if (m_requestPermissionUrl.empty()) {
      ShowMessage(kStringNoRequestAddress, kInformation, m_hWnd);
      return 0;
    }
    if (!ValidateRequestAddress(m_requestPermissionUrl)) return 0;
  }
  if (m_useWatermark && m_watermarkName.empty()) {
    ShowMessage(kStringNoWatermark, kInformation, m_hWnd);
    return 0;
  }
  if (m_expires) {
    SYSTEMTIME date{}, clock{}, now{};
    m_expiryDate.GetTime(&date);
    m_expiryClock.GetTime(&clock);
    GetLocalTime(&now);
    int32_t minutes = 0;
    // A date in the past, or this very minute, is refused; a time less than
    // a day away keeps its minutes.
    if (!ExpiryValidityMinutes(Combine(date, clock), now, &minutes)) {
      ShowMessage(kStringBadExpiry, kInformation, m_hWnd);
      return 0;
    }
    // Kept as a duration from this moment, not as a date; CopyMoreOptionsResult and the template
    // both use it in this form.
    m_validityMinutes = minutes;
  }
  // Levels are changed inside the list control, which keeps its own flag for this.
  if (m_userList.m_levelsChanged) m_changed = 1;
  // "Anyone" may read or change, never hold Full Control: the licence
  // would make every person its owner.
  const std::u16string read = LoadResText(kStringRead), change = LoadResText(kStringChange);
  const std::u16string anyone = LoadResText(kStringAnyone);
  const int rows = m_userList.GetItemCount();
  for (int row = 0; row < rows; ++row) {
    if (std::u16string(m_userList.GetItemText(row, 0).GetString()) != anyone) continue;
    const std::u16string level = m_userList.GetItemText(row, 1).GetString();
    if (level != read && level != change) {
      ShowMessage(kStringAnyoneFullControl, kInformation, m_hWnd);
      return 0;
    }
  }
  // The rows now replace whatever the members held, including names removed or given another level
  // since the dialog opened.
  m_anyoneRead = m_anyoneChange = 0;
  m_readUsers.clear(), m_changeUsers.clear(), m_fullControlUsers.clear();
  for (int row = 0; row < rows; ++row) {
    const std::u16string name = m_userList.GetItemText(row, 0).GetString();
    const std::u16string level = m_userList.GetItemText(row, 1).GetString();
    if (level == read) {
      // The row for anyone drops the readers collected so far and sets the flag instead of adding
      // a name.
      if (name == anyone) m_readUsers.clear(), m_anyoneRead = 1;
      else AppendListEntry(m_readUsers, name);
    } else if (level == change) {
      if (name == anyone) m_changeUsers.clear(), m_anyoneChange = 1;
      else AppendListEntry(m_changeUsers, name);
    } else {
      // Any level other than read or change counts as Full Control, so the current user's row ends
      // up here too.
      AppendListEntry(m_fullControlUsers, name);
    }
  }
  return 1;
}

void CRestrictedAccessMoreOptionsDlg::OnOK() {
  // After a refusal the dialog stays open with the input as it is.
  if (SaveAndValidate() == 1) EndDialog(IDOK);
}

// ---- users

void CRestrictedAccessMoreOptionsDlg::OnAddUsers() {
  if (!g_addUsersRunner) return;
  const std::u16string read = LoadResText(kStringRead), change = LoadResText(kStringChange);
  const std::u16string anyone = LoadResText(kStringAnyone), full = LoadResText(kStringFullControl);
  AddUsersLists lists;
  // The lists are taken from the rows, because the members may be older than what the user sees.
  for (int row = 0; row < m_userList.GetItemCount(); ++row) {
    const std::u16string name = m_userList.GetItemText(row, 0).GetString();
    const std::u16string level = m_userList.GetItemText(row, 1).GetString();
    // Full Control rows match neither level and are not handed over; they stay untouched in the
    // list.
    if (level == change) {
      if (name == anyone) lists.changeUsers.clear(), lists.anyoneChange = 1;
      else AppendListEntry(lists.changeUsers, name);
    } else if (level == read) {
      if (name == anyone) lists.readUsers.clear(), lists.anyoneRead = 1;
      else AppendListEntry(lists.readUsers, name);
    }
  }
  // Adds a reference for the call, beside the one the destructor releases.
  if (m_outlook) m_outlook->AddRef();
  if (g_addUsersRunner(this, m_outlook, &lists) != IDOK) return;
  // Goes from the last row down so that a deletion does not shift rows still to be visited. Full
  // Control rows stay because the returned lists do not carry them.
  for (int row = m_userList.GetItemCount() - 1; row >= 0; --row)
    if (std::u16string(m_userList.GetItemText(row, 1).GetString()) != full) m_userList.DeleteRow(row);
  // The members must hold the new lists before FillUserList, which builds the rows from them.
  m_anyoneRead = lists.anyoneRead, m_readUsers = lists.readUsers;
  m_anyoneChange = lists.anyoneChange, m_changeUsers = lists.changeUsers;
  FillUserList();
  if (lists.changed) m_changed = 1;
}

void CRestrictedAccessMoreOptionsDlg::OnRemoveUser() {
  // Only the first selected row is removed by one click.
  const int row = m_userList.GetNextItem(-1, LVNI_SELECTED);
  if (row >= 0) {
    const std::u16string name = m_userList.GetItemText(row, 0).GetString();
    // The current user's own row cannot be removed; a message says so instead.
    if (SameText(name, m_currentUser)) {
      WCHAR caption[256] = {};
      ::GetWindowTextW(m_hWnd, caption, 256);
      ShowPluginMessageBox(LoadResText(kStringOwnLevel).c_str(), caption, kInformation, m_hWnd);
    } else {
      // The whole entry, in any letter case, never a part of another.
      RemoveListEntry(m_fullControlUsers, name);
      // The Full Control list had to be updated as well, since FillUserList would bring the name
      // back after the next Add. The read and change lists are rebuilt from the rows.
      m_userList.DeleteRow(row);
      const int count = m_userList.GetItemCount();
      if (count > 0) {
        // The row that moved up is selected, or the new last one: of four rows, removing row 1
        // selects row 1, removing row 3 selects row 2.
        const int next = row < count ? row : count - 1;
        m_userList.SetItemState(next, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
      }
      m_changed = 1;
    }
  }
  ::SetFocus(m_userList.m_hWnd);
}

// ---- defaults, the extended policy, templates

void CRestrictedAccessMoreOptionsDlg::OnSetDefaults() {
  // Incomplete settings are turned away before the question, so an empty address or watermark name
  // never becomes a default.
  if (m_requestPermission && ItemText(kRequestAddress).empty()) {
    ShowMessage(kStringNoRequestAddress, kInformation, m_hWnd);
    return;
  }
  if (m_useWatermark && m_watermarkName.empty()) {
    ShowMessage(kStringNoDefaultWatermark, kInformation, m_hWnd);
    return;
  }
  const int32_t answer = ShowPluginMessageBoxById(kStringSetDefaults, kInformation | MB_OKCANCEL, m_hWnd, FALSE);
  m_requestPermissionUrl = ItemText(kRequestAddress);
  if (answer != IDOK) return;
  HostAppSetPrefInt(kSettingSection, "RequestPermission", m_requestPermission);
  // When permission requests are off, the stored address is deleted, so no outdated one stays
  // behind.
  if (m_requestPermission) HostAppSetPrefString(kSettingSection, "RequestPermissionURL", m_requestPermissionUrl.c_str());
  else HostAppDeletePrefValue(kSettingSection, "RequestPermissionURL");
  HostAppSetPrefInt(kSettingSection, "RequireConnection", m_requireConnection);
  // Stored the other way round: a set m_deprecatedEncryption writes 0, a clear one writes 1.
  HostAppSetPrefInt(kSettingSection, "2048-bit", m_deprecatedEncryption ? 0 : 1);
  HostAppSetPrefInt(kWatermarkSection, "DYNAMICWATERMARK", m_useWatermark);
  // Name and content are written or deleted together, so the stored pair always belongs to one
  // watermark.
  if (m_useWatermark) {
    HostAppSetPrefString(kWatermarkSection, "DWMName", m_watermarkName.c_str());
    HostAppSetPrefString(kWatermarkSection, "DWMContent", TextOf(m_watermarkMarkup).c_str());
  } else {
    HostAppDeletePrefValue(kWatermarkSection, "DWMName");
    HostAppDeletePrefValue(kWatermarkSection, "DWMContent");
  }
}

void CRestrictedAccessMoreOptionsDlg::OnExtendedPolicy(LONG_PTR argument) {
  // The callback has no object of its own; the argument is the pointer that InitControls gave to
  // the link.
  auto* self = reinterpret_cast<CRestrictedAccessMoreOptionsDlg*>(argument);
  if (!self) return;
  CExtendedPolicyDlg dialog(nullptr);
  // The present conditions go in, so the dialog opens with what was chosen before.
  dialog.m_openCount = self->m_openTimes;
  dialog.m_printCount = self->m_printTimes;
  dialog.m_pages = self->m_pageRange;
  dialog.m_ipFrom = self->m_ipFrom;
  dialog.m_ipTo = self->m_ipTo;
  dialog.m_showCounts = self->m_serverExtendedRights;
  // Cancel leaves every condition as it was.
  if (dialog.DoModal() != IDOK) return;
  self->m_extendedPolicyText = dialog.m_result;
  // A condition without a tick loses its text, so it does not return the next time the dialog
  // opens.
  self->m_openTimes = dialog.m_openCheck ? dialog.m_openCount : u"";
  self->m_printTimes = dialog.m_printCheck ? dialog.m_printCount : u"";
  self->m_pageRange = dialog.m_pageCheck ? dialog.m_pages : u"";
  self->m_ipFrom = dialog.m_ipCheck ? dialog.m_ipFrom : u"";
  self->m_ipTo = dialog.m_ipCheck ? dialog.m_ipTo : u"";
  // Only ever sets the mark: an earlier change survives an unmodified visit here.
  if (!self->m_changed) self->m_changed = dialog.m_modified;
  // One ticked condition is enough for the policy text to be passed on.
  self->m_hasExtendedPolicy =
      dialog.m_openCheck || dialog.m_printCheck || dialog.m_pageCheck || dialog.m_ipCheck ? 1 : 0;
}

void CRestrictedAccessMoreOptionsDlg::OnSaveAsTemplate() {
  // Needed first: the user lists and the validity used below are brought up to date there.
  if (!SaveAndValidate()) return;
  // Opened with an LCID of 0, no page and no template ID, so it asks for a new entry and compares
  // names with the store alone.
  CIdentificationSettingDlg identification(nullptr);
  if (identification.DoModal() != IDOK) return;
  RmsTemplateIssuerList* issuers = theApp.m_issuerList ? theApp.m_issuerList : GetSharedIssuerList();
  const IPC_TEMPLATE_ISSUER* issuer = nullptr;
  // Without an issuer list the result is 1, which is no failure code, so ShowClientFailure falls
  // back on the general message.
  const int32_t found = issuers ? issuers->GetIssuer(0, &issuer) : 1;
  if (found != 0 || !issuer) {
    ShowClientFailure(found, m_hWnd);
    return;
  }
  HRESULT result = S_OK;
  // The constructor reports through result, so the policy must not be used before the test below.
  std::unique_ptr<RightsPolicy> policy(new RightsPolicy(issuer, &result));
  if (FAILED(result)) {
    ShowClientFailure(result, m_hWnd);
    return;
  }
  policy->AddDescriptor(identification.m_lcid, identification.m_name.c_str(), identification.m_description.c_str(),
                        nullptr);
  if (!m_currentUser.empty()) policy->SetOwner(kUserTypeEmail, m_currentUser.c_str());
  for (const std::u16string& user : Entries(m_fullControlUsers)) policy->GrantUserRight(user.c_str(), u"OWNER");
  // Two sets for change: the short one serves anyone, and named users when anyone may read; the
  // longer one serves named users when neither applies.
  static const WCHAR* const kChange[] = {u"EDIT", u"EXTRACT", u"EXTRACTACCESS"};
  static const WCHAR* const kChangeForTemplate[] = {u"VIEW",   u"FILLFORM", u"ANNOTATE",     u"ASSEMBLE",
                                                    u"MODIFY", u"EXTRACT",  u"EXTRACTACCESS"};
  // When anyone may change, neither the change list nor the read list is granted separately.
  if (m_anyoneChange) {
    for (const WCHAR* right : kChange) policy->GrantAnyoneRight(right);
  } else if (m_anyoneRead) {
    policy->GrantAnyoneRight(u"VIEW");
    for (const std::u16string& user : Entries(m_changeUsers))
      for (const WCHAR* right : kChange) policy->GrantUserRight(user.c_str(), right);
  } else {
    for (const std::u16string& user : Entries(m_readUsers)) policy->GrantUserRight(user.c_str(), u"VIEW");
    for (const std::u16string& user : Entries(m_changeUsers))
      for (const WCHAR* right : kChangeForTemplate) policy->GrantUserRight(user.c_str(), right);
  }
  // Given as a duration, so the template holds no fixed date.
  if (m_expires && m_validityMinutes > 0) policy->SetValidityMinutes(static_cast<uint32_t>(m_validityMinutes));
  if (m_requestPermission && !m_requestPermissionUrl.empty()) policy->SetReferralUrl(m_requestPermissionUrl.c_str());
  // The interval is set only when a connection is required; otherwise the policy keeps its own.
  if (m_requireConnection) policy->SetIntervalTime(0);
  if (m_allowPrint || m_allowCopy || m_allowProgrammatic || m_allowCommentAndFill) {
    int32_t count = 0;
    policy->GetUserRightsCount(&count);
    std::vector<std::u16string> users;
    bool anyone = false;
    // The users are collected before anything is granted, because granting changes the very
    // entries this loop reads.
    for (int32_t i = 0; i < count; ++i) {
      UserRightsEntry* entry = nullptr;
      if (policy->GetUserRightsAt(i, &entry) != 0 || !entry) continue;
      const std::u16string id = TextOf(entry->userId);
      // Type and name must both fit, so a user who merely has this name is treated as a user.
      if (entry->userType == kUserTypeSpecial && SameText(id, u"ANYONE")) anyone = true;
      else users.push_back(id);
    }
    // Gives one right to everyone collected, which includes the Full Control users and the owner
    // wherever the policy lists them.
    auto grant = [&](const WCHAR* right) {
      for (const std::u16string& user : users) policy->GrantUserRight(user.c_str(), right);
      if (anyone) policy->GrantAnyoneRight(right);
    };
    if (m_allowPrint) grant(u"PRINT");
    // Copying stands for two rights, as do commenting and filling in below.
    if (m_allowCopy) grant(u"EXPORT"), grant(u"EXTRACT");
    if (m_allowProgrammatic) grant(u"RUNJAVASCRIPT");
    if (m_allowCommentAndFill) grant(u"FILLFORM"), grant(u"ANNOTATE");
  }
  // The profile's name is part of the entry's name, after the prefix; its markup is the value.
  if (m_useWatermark)
    policy->AddAppData((std::u16string(kDynamicWatermarkPrefix) + m_watermarkName).c_str(),
                       TextOf(m_watermarkMarkup).c_str(), 0);
  if (m_hasExtendedPolicy) policy->AddAppData(kExtendedPolicyName, m_extendedPolicyText.c_str(), 0);

  // Owned by this method, so it is destroyed on the failure path and again after the conversion on
  // the normal one.
  BStr bytes = HostByteStringNew();
  result = policy->SerializeForTemplate(bytes);
  if (FAILED(result)) {
    HostByteStringDestroy(bytes);
    ShowClientFailure(result, m_hWnd);
    return;
  }
  CHostWideString text;
  HostWideStringFromUTF8(text, HostByteStringGetCStr(bytes), HostByteStringGetLength(bytes));
  HostByteStringDestroy(bytes);
  // The text just made is parsed again to learn the template's ID, which becomes the file name.
  RightsTemplateRecord record;
  CHostWideString templateId;
  std::u16string folder;
  // The file name is the template's identifier: GUID characters only, so
  // no identifier can reach outside the folder.
  if (FAILED(record.LoadFromText(text.Text())) || record.GetTemplateId(templateId) != 0 ||
      !IsGuidText(TextOf(templateId)) || !GetUnofficialTemplatesFolder(folder)) {
    ShowMessage(kStringTemplateNotSaved, kWarning, m_hWnd);
    return;
  }
  const std::u16string path = folder + u"\\" + TextOf(templateId) + u".xml";
  // Written as UTF-16, two bytes for each unit: 1000 units make 2000 bytes. An existing file of
  // the same name is replaced.
  const std::u16string content = TextOf(text);
  if (FAILED(WriteWholeFile(path.c_str(), CREATE_ALWAYS, content.data(),
                            static_cast<DWORD>(content.size() * sizeof(char16_t)), TRUE))) {
    ShowMessage(kStringTemplateNotSaved, kWarning, m_hWnd);
    return;
  }
  TemplateStore store;
  // The store is given the path only after the file is completely written.
  const TemplateRecord* added = store.Add(path.c_str());
  if (!added) {
    ShowMessage(kStringTemplateNotSaved, kWarning, m_hWnd);
    return;
  }
  // Puts the new template into the menus at once; without a ribbon manager this step is left out.
  if (theApp.m_ribbonManager) theApp.m_ribbonManager->GetTemplateMenus()->AddCustomTemplateItem(added);
  ShowMessage(kStringTemplateSaved, kInformation, m_hWnd);
}

// Default() is evaluated first as an argument, so the normal creation handling is done before the
// mirroring helper gets its result.
LRESULT CRestrictedAccessMoreOptionsDlg::OnNcCreate(WPARAM, LPARAM) { return MirrorForRightToLeft(*this, Default()); }
