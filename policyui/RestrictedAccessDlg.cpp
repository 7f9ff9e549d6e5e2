/*
 * Runs the dialog that restricts a document to lists of read and change users, or to anyone.
 * OnInitDialog fills the fields from preferences or an existing policy, then shows them in the two
 * boxes. The button handlers move text between boxes and fields, and TakeList copies and checks it
 * again before closing. While an "anyone" option holds, its box shows a label or nothing, so box
 * text counts as a user list only while that box is enabled. A name check started in
 * StartNameCheck comes back later through window messages that rewrite the checked box.
 */
#include "policyui/RestrictedAccessDlg.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "commands/Predicates.h"
#include "com/outlook.h"
#include "policyui/DirectoryPicker.h"
#include "policyui/OutlookAddressBook.h"
#include "rms/CQSDataProcess.h"
#include "rms/RightsPolicy.h"
#include "shell/DialogLayout.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "watermark/WatermarkMarkupParse.h"
#include "watermark/WatermarkProfiles.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

constexpr int kRestrictCheck = 1101;
constexpr int kInstructions = 1102;
constexpr int kReadBookButton = 1027;
constexpr int kReadBoxId = 1041;
constexpr int kCheckReadButton = 1013;
constexpr int kAnyoneReadButton = 1110;
constexpr int kReadStatic = 1106;
constexpr int kChangeBookButton = 1109;
constexpr int kChangeBoxId = 1042;
constexpr int kCheckChangeButton = 1033;
constexpr int kAnyoneChangeButton = 1111;
constexpr int kChangeStatic = 1107;
constexpr int kMoreOptionsButton = 1108;

constexpr UINT kOutlookErrorString = 1007;
constexpr UINT kReadButtonString = 1012;
constexpr UINT kAddUsersString = 1013;
constexpr UINT kAnyoneString = 1014;
constexpr UINT kInvalidAddressString = 1015;
constexpr UINT kReadLabelString = 1016;
constexpr UINT kChangeLabelString = 1017;
constexpr UINT kChangeButtonString = 1026;
constexpr UINT kAddressBookTip = 1152;
constexpr UINT kMoreOptionsTip = 1153;
constexpr UINT kAnyoneReadTip = 1154;
constexpr UINT kAnyoneChangeTip = 1155;
constexpr UINT kCheckNamesTip = 1156;
constexpr UINT kInstructionsString = 1165;

// Only the two "anyone" buttons toggle, so only they have a third picture; the others pass their
// normal picture twice to SetImages.
constexpr UINT kBookImageDisabled = 1012, kBookImage = 1011;
constexpr UINT kAnyoneImageDisabled = 1014, kAnyoneImage = 1013, kAnyoneImageChecked = 1015;
constexpr UINT kCheckImageDisabled = 1075, kCheckImage = 1074;

constexpr int kWaitCursor = 9;
// Win32 error 1722 (0x6BA), RPC server unavailable, in HRESULT form; OnAddressBookResult reports
// it instead of touching the lists.
constexpr HRESULT kRpcServerUnavailable = static_cast<HRESULT>(0x800706BA);

constexpr char kSettingSection[] = "RMS\\Setting";
constexpr char kWatermarkSection[] = "RMS\\Setting\\DynamicWatermark";
constexpr char16_t kDefaultProfileName[] = u"Watermark Template";
constexpr char16_t kDefaultProfileFile[] = u"Watermark Template.xml";

// A missing preference and one without text both come back as an empty string, so callers cannot
// tell them apart.
std::u16string PrefString(const char* section, const char* name) {
  CHostWideString text;
  if (!HostAppGetPrefString(section, name, text)) return {};
  return text.Text() ? text.Text() : u"";
}

// Walks the value names of the section, ignoring case, to learn whether a value exists at all.
// Reading the number could not tell a stored 0 from a value that was never written.
bool HasPrefValue(const char* section, const char* name) {
  const int32_t count = HostAppCountPrefValues(section);
  for (int32_t i = 0; i < count; ++i) {
    CHostWideString valueName;
    if (HostAppGetPrefValueName(section, i, valueName) && valueName.Text() &&
        qw::EqualsNoCase(valueName.Text(), qw::Utf8ToWide(name)))
      return true;
  }
  return false;
}

// The first run writes the default watermark profile as the user's default
// watermark; a missing or invalid file writes nothing, to be tried again.
void ImportDefaultWatermark() {
  // A stored 0 also ends the import here, so a user who has switched the watermark off does not
  // get the default back.
  if (HasPrefValue(kWatermarkSection, "DYNAMICWATERMARK")) return;
  std::u16string folder;
  if (GetWatermarkFolder(&folder) != 0) return;
  // The file name is joined without a separator, so the folder has to end with one.
  const std::u16string path = folder + kDefaultProfileFile;
  BYTE* bytes = nullptr;
  DWORD size = 0;
  if (FAILED(ReadWholeFile(path.c_str(), &bytes, &size)) || !bytes) return;
  std::unique_ptr<BYTE[]> owned(bytes);
  // The byte-order mark goes only when there is one to skip.
  if (size < 2) return;
  // Two leading bytes are left out and the rest is counted in UTF-16 units: a file of 102 bytes
  // gives 50 characters. An odd last byte is dropped by the division, which keeps the copy below
  // inside the buffer.
  const size_t characters = (size - 2) / sizeof(char16_t);
  std::u16string text(characters, u'\0');
  std::memcpy(text.data(), bytes + 2, characters * sizeof(char16_t));
  CQSWatermarkMarkupParse parse(text.c_str());
  if (!parse.IsValid()) return;
  CHostWideString encoded;
  // The length is in bytes and leaves out the terminator: 50 characters are passed as 100.
  CQSDataProcess::EncodeDataW(text.data(), static_cast<uint32_t>(text.size() * sizeof(char16_t)), encoded);
  // This is the value the test at the top looks for, so later runs stop there.
  HostAppSetPrefInt(kWatermarkSection, "DYNAMICWATERMARK", 1);
  HostAppSetPrefString(kWatermarkSection, "DWMName", kDefaultProfileName);
  HostAppSetPrefString(kWatermarkSection, "DWMContent", encoded.Text() ? encoded.Text() : u"");
}

bool DiffersIgnoringCase(const std::u16string& a, const std::u16string& b) { return !qw::EqualsNoCase(a, b); }

// Puts ';' only between entries: "a@x" and then "b@x" give "a@x;b@x". A null name adds an empty
// entry.
void AppendName(std::u16string& list, const WCHAR* name) {
  if (!list.empty()) list += u";";
  list += name ? name : u"";
}

// The search resumes at the place of the erased pair, so breaks in a row all go: "a\r\n\r\nb"
// becomes "ab". A single "\r" or "\n" stays.
void StripLineBreaks(std::u16string& text) {
  size_t at = 0;
  while ((at = text.find(u"\r\n", at)) != std::u16string::npos) text.erase(at, 2);
}

}  // namespace

IMPLEMENT_DYNAMIC(CRestrictedAccessDlg, CDialog)

BEGIN_MESSAGE_MAP(CRestrictedAccessDlg, CDialog)
ON_BN_CLICKED(kRestrictCheck, &CRestrictedAccessDlg::OnRestrictClicked)
ON_BN_CLICKED(kAnyoneReadButton, &CRestrictedAccessDlg::OnAnyoneRead)
ON_BN_CLICKED(kAnyoneChangeButton, &CRestrictedAccessDlg::OnAnyoneChange)
ON_BN_CLICKED(kReadBookButton, &CRestrictedAccessDlg::OnReadAddressBook)
ON_BN_CLICKED(kChangeBookButton, &CRestrictedAccessDlg::OnChangeAddressBook)
ON_BN_CLICKED(kCheckReadButton, &CRestrictedAccessDlg::OnCheckReadNames)
ON_BN_CLICKED(kCheckChangeButton, &CRestrictedAccessDlg::OnCheckChangeNames)
ON_BN_CLICKED(kMoreOptionsButton, &CRestrictedAccessDlg::OnMoreOptions)
ON_NOTIFY(EN_PROTECTED, kReadBoxId, &CRestrictedAccessDlg::OnReadProtected)
ON_NOTIFY(EN_PROTECTED, kChangeBoxId, &CRestrictedAccessDlg::OnChangeProtected)
ON_MESSAGE(WM_NCCREATE, &CRestrictedAccessDlg::OnNcCreate)
ON_MESSAGE(kNameCheckResultMessage, &CRestrictedAccessDlg::OnNameCheckResult)
ON_MESSAGE(kNameCheckDoneMessage, &CRestrictedAccessDlg::OnNameCheckDone)
ON_WM_DESTROY()
END_MESSAGE_MAP()

CRestrictedAccessDlg::CRestrictedAccessDlg(CWnd* parent)
    : CDialog(kRestrictedAccessTemplate, parent), m_watermarkMarkup(HostWideStringNew()) {}

// The destructor releases the dialog's own reference to m_outlook; calls that hand the pointer on
// add another one first. Finish may already have run in OnNameCheckDone or OnDestroy, so it has to
// bear repeated calls.
CRestrictedAccessDlg::~CRestrictedAccessDlg() {
  m_nameCheck.Finish();
  if (m_outlook) m_outlook->Release();
  if (m_watermarkMarkup) HostWideStringDestroy(m_watermarkMarkup);
}

// Only attaches the control objects to their windows. No user list is exchanged here, which is why
// TakeList reads the boxes itself.
void CRestrictedAccessDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, kReadBoxId, m_readBox);
  DDX_Control(pDX, kChangeBoxId, m_changeBox);
  DDX_Control(pDX, kRestrictCheck, m_restrictCheck);
  DDX_Control(pDX, kAnyoneReadButton, m_anyoneReadButton);
  DDX_Control(pDX, kReadBookButton, m_readBookButton);
  DDX_Control(pDX, kMoreOptionsButton, m_moreOptionsButton);
  DDX_Control(pDX, kAnyoneChangeButton, m_anyoneChangeButton);
  DDX_Control(pDX, kChangeBookButton, m_changeBookButton);
  DDX_Control(pDX, kCheckReadButton, m_checkReadButton);
  DDX_Control(pDX, kCheckChangeButton, m_checkChangeButton);
}

// Default() lets Windows handle the message first, and its result is handed to the mirroring step.
LRESULT CRestrictedAccessDlg::OnNcCreate(WPARAM, LPARAM) { return MirrorForRightToLeft(*this, Default()); }

// Mouse moves over a button go to the button's window, not to the dialog, so the tooltip gets them
// here, before they are dispatched. Until OnInitDialog has created the tooltip there is nothing to
// relay to.
BOOL CRestrictedAccessDlg::PreTranslateMessage(MSG* pMsg) {
  if (pMsg->message == WM_MOUSEMOVE && m_toolTip.m_hWnd) m_toolTip.RelayEvent(pMsg);
  return CDialog::PreTranslateMessage(pMsg);
}

void CRestrictedAccessDlg::Redraw(CWnd& control) {
  if (control.m_hWnd) control.Invalidate();
}

// An id without a control in the dialog is passed over, so callers can loop over fixed id lists.
void CRestrictedAccessDlg::Enable(int id, BOOL enable) {
  if (CWnd* control = GetDlgItem(id)) {
    control->EnableWindow(enable);
    Redraw(*control);
  }
}

void CRestrictedAccessDlg::ShowInRead(const std::u16string& text) { m_readBox.SetPlainText(text); }
void CRestrictedAccessDlg::ShowInChange(const std::u16string& text) { m_changeBox.SetPlainText(text); }

BOOL CRestrictedAccessDlg::OnInitDialog() {
  // The base call runs DoDataExchange; before it the control members have no windows, and the
  // calls below would have nothing to act on.
  CDialog::OnInitDialog();
  HostLangTranslateDialog(g_resourceProvider, m_hWnd, kRestrictedAccessTemplate);
  HostUIPrepareDialog(m_hWnd);

  SetDlgItemTextW(m_hWnd, kInstructions, LoadResText(kInstructionsString).c_str());
  m_readBookButton.SetImages(kBookImageDisabled, kBookImage, kBookImage);
  m_readBookButton.SetText(LoadResText(kReadButtonString).c_str());
  m_changeBookButton.SetImages(kBookImageDisabled, kBookImage, kBookImage);
  m_changeBookButton.SetText(LoadResText(kChangeButtonString).c_str());
  m_anyoneReadButton.SetImages(kAnyoneImageDisabled, kAnyoneImage, kAnyoneImageChecked);
  m_anyoneChangeButton.SetImages(kAnyoneImageDisabled, kAnyoneImage, kAnyoneImageChecked);
  m_checkReadButton.SetImages(kCheckImageDisabled, kCheckImage, kCheckImage);
  m_checkChangeButton.SetImages(kCheckImageDisabled, kCheckImage, kCheckImage);

  if (!m_outlook) {
    // Without the mail program there is no name check: the boxes take the
    // room of its buttons.
    m_checkReadButton.ShowWindow(SW_HIDE);
    m_checkChangeButton.ShowWindow(SW_HIDE);
    RECT box{}, button{};
    m_readBox.GetWindowRect(&box);
    m_checkReadButton.GetWindowRect(&button);
    const bool rightToLeft = HostAppIsRightToLeftUI();
    // The gain is the distance between the outer edges of box and button in screen coordinates:
    // left to right, a box ending at 300 and a button ending at 330 give 30. Hidden buttons still
    // report their rectangle, and the read side's measure serves both boxes.
    const LONG widen = rightToLeft ? box.left - button.left : button.right - box.right;
    for (CRichEditCtrlEx* edit : {&m_readBox, &m_changeBox}) {
      RECT r{};
      edit->GetWindowRect(&r);
      ScreenToClient(&r);
      if (rightToLeft) r.left -= widen;
      else r.right += widen;
      edit->MoveWindow(&r);
    }
  }

  EnableControls(m_restrict);
  LoadDefaults();
  // The current user's address is the fallback when no request address is set. It has to come
  // before LoadFromPolicy, which may set the option back to 0 for a policy without a referral
  // address; afterwards the fallback would undo that.
  if (m_requestPermission == 0) {
    m_requestPermission = 1;
    m_requestPermissionUrl = u"mailto:" + m_currentUser;
  }
  if (m_newProtection == 0) LoadFromPolicy(m_policy);
  if (m_addUsersMode) {
    m_restrictCheck.ShowWindow(SW_HIDE);
    m_moreOptionsButton.ShowWindow(SW_HIDE);
    SetWindowText(LoadResText(kAddUsersString).c_str());
  }

  const std::u16string anyone = LoadResText(kAnyoneString);
  // EnableControls ran before the policy was read, so the "anyone" flags found there are applied
  // here. The button that set the option stays enabled, as it is the way to switch it off again.
  // With anyone allowed to change, the read box is left empty, a state OnAnyoneRead relies on.
  if (m_anyoneChange) {
    for (int id : {kReadBookButton, kChangeBookButton, kReadBoxId, kChangeBoxId, kCheckReadButton, kCheckChangeButton})
      Enable(id, FALSE);
    Enable(kAnyoneChangeButton, TRUE);
    m_anyoneChangeButton.SetChecked(TRUE);
    ShowInChange(anyone);
  } else {
    ShowInChange(m_changeUsers);
    if (m_anyoneRead) {
      for (int id : {kReadBookButton, kReadBoxId, kCheckReadButton}) Enable(id, FALSE);
      Enable(kAnyoneReadButton, TRUE);
      m_anyoneReadButton.SetChecked(TRUE);
      ShowInRead(anyone);
    } else {
      ShowInRead(m_readUsers);
    }
  }

  m_toolTip.Create(this);
  m_toolTip.Activate(TRUE);
  m_toolTip.AddTool(&m_readBookButton, kAddressBookTip);
  m_toolTip.AddTool(&m_changeBookButton, kAddressBookTip);
  m_toolTip.AddTool(&m_moreOptionsButton, kMoreOptionsTip);
  m_toolTip.AddTool(&m_anyoneReadButton, kAnyoneReadTip);
  m_toolTip.AddTool(&m_anyoneChangeButton, kAnyoneChangeTip);
  m_toolTip.AddTool(&m_checkReadButton, kCheckNamesTip);
  m_toolTip.AddTool(&m_checkChangeButton, kCheckNamesTip);

  // With m_newProtection at 0 the dialog only serves to load the policy into the fields: it ends
  // during its own initialization, with the same result 0 that OnMoreOptions gives.
  if (m_newProtection == 0) {
    EndDialog(0);
    return TRUE;
  }
  m_readBox.InitFormat();
  m_changeBox.InitFormat();
  return TRUE;
}

// Preferences for the options apply only to a new protection, while the save-as-copy choice at the
// end is worked out in both cases.
void CRestrictedAccessDlg::LoadDefaults() {
  if (m_newProtection == 1) {
    if (m_restrictCheck.m_hWnd) m_restrictCheck.SetCheck(m_restrict);
    m_requestPermission = HostAppGetPrefInt(kSettingSection, "RequestPermission");
    if (m_requestPermission) m_requestPermissionUrl = PrefString(kSettingSection, "RequestPermissionURL");
    m_requireConnection = HostAppGetPrefInt(kSettingSection, "RequireConnection");
    // A set preference clears the flag; an unset one leaves the field as it was.
    if (HostAppGetPrefInt(kSettingSection, "2048-bit")) m_deprecatedEncryption = 0;
    // Must precede the reads below, so that the default watermark written on a first run is
    // already used in this dialog.
    ImportDefaultWatermark();
    if (!theApp.GetRmsInteroperability()) {
      m_useWatermark = HostAppGetPrefInt(kWatermarkSection, "DYNAMICWATERMARK");
      if (m_useWatermark) {
        m_watermarkName = PrefString(kWatermarkSection, "DWMName");
        HostWideStringSetText(m_watermarkMarkup, PrefString(kWatermarkSection, "DWMContent").c_str());
      }
    }
  }
  const int forced = theApp.GetSaveAsCopyNamePolicy();
  // A policy value other than -1 wins over the preference: policy 1 with preference 0 gives 1.
  // Without a policy, only a preference of exactly 1 turns the option on. The document management
  // test comes last because it overrides both.
  m_saveAsCopy = forced != -1 ? forced : (HostAppGetPrefInt(kSettingSection, "SaveAsCopyName") == 1 ? 1 : 0);
  if (IsDocumentManagementContext()) m_saveAsCopy = 0;
}

// Translates the policy's users, rights and limits into the dialog's fields. Names are appended,
// so the lists should be empty on entry. Returns 0 without a policy or when an entry cannot be
// read, in which case the names gathered so far stay in the lists; otherwise 1.
int CRestrictedAccessDlg::LoadFromPolicy(const RightsPolicy* policy) {
  if (!policy) return 0;
  m_restrict = 1;
  // The window test lets the fields be loaded before the dialog has its controls.
  if (m_newProtection == 1 && m_restrictCheck.m_hWnd) m_restrictCheck.SetCheck(1);
  int32_t count = 0;
  policy->GetUserRightsCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    UserRightsEntry* entry = nullptr;
    if (policy->GetUserRightsAt(i, &entry) != 0 || !entry) return 0;
    const WCHAR* id = HostWideStringGetBuffer(entry->userId);
    if (!id) continue;
    int32_t level = 0;
    // The special "anyone" user becomes a flag and never an entry in a list, where it would later
    // be checked as an e-mail address.
    if (qw::EqualsNoCase(id, kSpecialUserAnyone)) {
      policy->GetUserLevel(id, &level);
      if (level == kUserLevelChange) m_anyoneChange = 1;
      if (level == kUserLevelRead) m_anyoneRead = 1;
      continue;
    }
    // The current user is left out of the lists whatever the level; an empty m_currentUser matches
    // no one.
    if (!m_currentUser.empty() && qw::EqualsNoCase(id, m_currentUser)) continue;
    policy->GetUserLevel(id, &level);
    if (level == kUserLevelRead) {
      AppendName(m_readUsers, id);
    } else if (level == kUserLevelChange) {
      AppendName(m_changeUsers, id);
    } else if (level == kUserLevelFullControl && !qw::EqualsNoCase(id, kSpecialUserOwner)) {
      AppendName(m_fullControlUsers, id);
    }
  }
  int32_t ownerType = 0;
  WCHAR* owner = nullptr;
  if (policy->GetOwner(&ownerType, &owner) == 0 && owner) {
    // The owner joins the full-control users only as an e-mail user other than the current one.
    // With no current user known, the owner is not added.
    if (ownerType == kUserTypeEmail && *owner && !m_currentUser.empty() && !qw::EqualsNoCase(owner, m_currentUser))
      AppendName(m_fullControlUsers, owner);
  }
  // The string belongs to the caller. After a failed call it may still be null, which delete[]
  // accepts, so no extra branch is needed.
  delete[] owner;
  // Change rights for anyone cover reading too, so both lists and the read flag go. Read rights
  // for anyone make only the read list needless, and the named change users stay.
  if (m_anyoneChange) {
    m_changeUsers.clear();
    m_readUsers.clear();
    m_anyoneRead = 0;
  } else if (m_anyoneRead) {
    m_readUsers.clear();
  }

  SYSTEMTIME start{};
  uint32_t minutes = 0;
  // A length of 0 minutes counts as no expiry.
  if (policy->GetValidity(&start, &minutes) == 0 && minutes > 0) {
    m_expires = 1;
    int64_t seconds = 0;
    FILETIME file{};
    // A start year below 1900 is taken as no start time. The seconds then stay 0 and m_expiryTime
    // holds just the length of the period.
    if (start.wYear >= 1900 && SystemTimeToFileTime(&start, &file)) {
      const uint64_t ticks = (uint64_t{file.dwHighDateTime} << 32) | file.dwLowDateTime;
      // FILETIME counts 100-nanosecond steps from 1601; dividing gives seconds, and 11644473600 is
      // the distance to 1970. For 2 January 1970 the ticks are 116445600000000000, which gives
      // 11644560000 - 11644473600 = 86400. With a length of 90 minutes, m_expiryTime becomes 86400
      // + 5400 = 91800.
      seconds = static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
    }
    m_expiryTime = seconds + static_cast<int64_t>(minutes) * 60;
  }
  // One of the three print rights is enough, and so is one of the two script rights below, while
  // copying needs both EXPORT and EXTRACT, and commenting both ANNOTATE and FILLFORM.
  if (policy->AnyUserHasRight(u"PRINTLOW") || policy->AnyUserHasRight(u"PRINTHIGH") ||
      policy->AnyUserHasRight(u"PRINT"))
    m_allowPrint = 1;
  if (policy->AnyUserHasRight(u"EXPORT") && policy->AnyUserHasRight(u"EXTRACT")) m_allowCopy = 1;
  m_allowProgrammatic = policy->AnyUserHasRight(u"RUNJAVASCRIPT") || policy->AnyUserHasRight(u"OBJMODEL") ? 1 : 0;
  if (policy->AnyUserHasRight(u"ANNOTATE") && policy->AnyUserHasRight(u"FILLFORM")) m_allowCommentAndFill = 1;

  WCHAR* referral = nullptr;
  if (policy->GetReferralUrl(&referral) == 0 && referral && *referral) {
    m_requestPermission = 1;
    m_requestPermissionUrl = referral;
  } else {
    m_requestPermission = 0;
  }
  delete[] referral;

  WCHAR* noCache = nullptr;
  int32_t days = 0;
  // The mere presence of NOLICCACHE demands a connection; its value is not looked at. Without it
  // the interval decides: 0 days demands a connection, 30 days does not.
  if (policy->GetAppDataValue(u"NOLICCACHE", &noCache) == 0) {
    m_requireConnection = 1;
  } else if (policy->GetIntervalTime(&days) == 0) {
    m_requireConnection = days == 0 ? 1 : 0;
  } else {
    m_requireConnection = 0;
  }
  delete[] noCache;
  int32_t deprecated = 0;
  policy->GetDeprecatedEncryption(&deprecated);
  m_deprecatedEncryption = deprecated;

  std::u16string name, markup;
  if (policy->FindDynamicWatermark(&name, &markup) == 0) {
    m_useWatermark = 1;
    m_watermarkName = name;
    HostWideStringSetText(m_watermarkMarkup, markup.c_str());
  }
  return 1;
}

// Sets the whole group first and then takes back what an "anyone" option blocks, so the order
// matters. The restrict check box is not in the group, or it could not be ticked again.
void CRestrictedAccessDlg::EnableControls(BOOL enable) {
  for (int id : {kInstructions, kReadBookButton, kChangeBookButton, kReadBoxId, kChangeBoxId, kAnyoneReadButton,
                 kAnyoneChangeButton, kReadStatic, kChangeStatic, kCheckReadButton, kCheckChangeButton,
                 kMoreOptionsButton})
    Enable(id, enable);
  if (!enable) return;
  if (m_anyoneChange) {
    for (int id : {kReadBookButton, kChangeBookButton, kReadBoxId, kChangeBoxId, kCheckReadButton, kCheckChangeButton})
      Enable(id, FALSE);
  } else if (m_anyoneRead) {
    for (int id : {kReadBookButton, kReadBoxId, kCheckReadButton}) Enable(id, FALSE);
  }
}

void CRestrictedAccessDlg::OnRestrictClicked() {
  // The field is flipped, not read from the check box, so code that sets m_restrict must keep the
  // box in step.
  m_restrict = !m_restrict;
  EnableControls(m_restrict);
}

// The read box tells which of three states holds: enabled means a user list, disabled with text
// means the "anyone" label, and disabled but empty means that anyone may change. The button then
// switches the option on, off, or over from the change option.
void CRestrictedAccessDlg::OnAnyoneRead() {
  const bool readWasEnabled = m_readBox.IsWindowEnabled();
  m_anyoneReadButton.ToggleChecked();
  const BOOL book = m_addressBookAvailable ? TRUE : FALSE;
  if (readWasEnabled) {
    // The typed names must be saved before the label replaces them; switching off shows them again
    // from m_readUsers.
    m_readUsers = m_readBox.Text();
    if (book) {
      Enable(kReadBookButton, FALSE);
      Enable(kCheckReadButton, FALSE);
    }
    Enable(kReadBoxId, FALSE);
    Enable(kReadStatic, FALSE);
    ShowInRead(LoadResText(kAnyoneString));
    m_anyoneRead = 1;
  } else if (!m_readBox.Text().empty()) {
    if (book) {
      Enable(kReadBookButton, TRUE);
      Enable(kCheckReadButton, TRUE);
    }
    Enable(kReadBoxId, TRUE);
    Enable(kReadStatic, TRUE);
    ShowInRead(m_readUsers);
    m_anyoneRead = 0;
  } else {
    // Reached while anyone may change, as the read box is then empty. m_readUsers is left alone,
    // so the names saved earlier survive the switch.
    ShowInRead(LoadResText(kAnyoneString));
    m_anyoneRead = 1;
  }
  // Read access for anyone and change access for anyone exclude each other, so a blocked change
  // side is opened again with its saved list.
  if (!m_changeBox.IsWindowEnabled()) {
    if (book) {
      Enable(kChangeBookButton, TRUE);
      Enable(kCheckChangeButton, TRUE);
    }
    Enable(kChangeBoxId, TRUE);
    Enable(kChangeStatic, TRUE);
    ShowInChange(m_changeUsers);
    m_anyoneChange = 0;
    m_anyoneChangeButton.SetChecked(FALSE);
    Redraw(m_anyoneChangeButton);
  }
  Redraw(m_anyoneReadButton);
  m_changed = 1;
}

void CRestrictedAccessDlg::OnAnyoneChange() {
  // Both states are taken before any control is switched, since the Enable calls below alter what
  // IsWindowEnabled returns.
  const bool turningOn = m_changeBox.IsWindowEnabled();
  const bool readWasEnabled = m_readBox.IsWindowEnabled();
  m_anyoneChangeButton.ToggleChecked();
  if (turningOn) {
    m_changeUsers = m_changeBox.Text();
    ShowInChange(LoadResText(kAnyoneString));
    m_anyoneChange = 1;
  } else {
    ShowInChange(m_changeUsers);
    m_anyoneChange = 0;
  }
  const BOOL enable = turningOn ? FALSE : TRUE;
  if (m_addressBookAvailable) {
    Enable(kChangeBookButton, enable);
    Enable(kCheckChangeButton, enable);
    Enable(kReadBookButton, enable);
    Enable(kCheckReadButton, enable);
  }
  Enable(kChangeBoxId, enable);
  Enable(kChangeStatic, enable);
  // A read box that was already disabled shows the "anyone" label, which must not replace the
  // saved names.
  if (turningOn && readWasEnabled) m_readUsers = m_readBox.Text();
  Enable(kReadBoxId, enable);
  Enable(kReadStatic, enable);
  if (m_readBox.IsWindowEnabled()) {
    ShowInRead(m_readUsers);
    m_anyoneRead = 0;
  } else {
    ShowInRead(u"");
    // Set although the box is empty: OnMoreOptions then skips the read box and keeps m_readUsers.
    // Switching the option off brings back the named readers, even if anyone could read before.
    m_anyoneRead = 1;
  }
  m_anyoneReadButton.SetChecked(FALSE);
  Redraw(m_anyoneReadButton);
  Redraw(m_anyoneChangeButton);
  m_changed = 1;
}

void CRestrictedAccessDlg::OnReadAddressBook() { OnAddressBook(true); }
void CRestrictedAccessDlg::OnChangeAddressBook() { OnAddressBook(false); }

// Tries Outlook's address book first, which edits both lists at once, or only the change list
// while the read side is blocked. Only the directory picker, the fallback, uses `readButton` to
// choose the box.
void CRestrictedAccessDlg::OnAddressBook(bool readButton) {
  std::u16string readList, changeList;
  m_readBox.GetNameList(m_readBox.Text(), readList);
  m_changeBox.GetNameList(m_changeBox.Text(), changeList);
  const bool readEnabled = m_readBookButton.IsWindowEnabled();
  const int mode = readEnabled ? 1 : 2;
  const std::u16string toLabel = LoadResText(readEnabled ? kReadLabelString : kChangeLabelString);
  const std::u16string ccLabel = readEnabled ? LoadResText(kChangeLabelString) : std::u16string();
  if (m_outlook) m_outlook->AddRef();
  int usedOutlook = 0;
  const HRESULT result =
      ShowOutlookSelectNames(m_outlook, mode, toLabel.c_str(), ccLabel.c_str(), readList, changeList, &usedOutlook);
  // This flag decides, not the result: once Outlook was used, even a failure goes to
  // OnAddressBookResult, and no second picker opens.
  if (usedOutlook) {
    OnAddressBookResult(result, readList, changeList);
    return;
  }
  std::u16string picked;
  const HRESULT picker = PickDirectoryUsers(m_hWnd, nullptr, picked);
  if (picker == S_OK) {
    CRichEditCtrlEx& box = readButton ? m_readBox : m_changeBox;
    std::u16string& list = readButton ? m_readUsers : m_changeUsers;
    std::u16string text = box.Text();
    // Picked names are added to the typed ones, with ';' only when both sides have text.
    if (!text.empty() && !picked.empty()) text += u";";
    text += picked;
    list = text;
    box.SetPlainText(text);
    m_changed = 1;
  } else if (FAILED(picker)) {
    // A failing picker means there is no address book to offer. The cleared flag keeps the
    // "anyone" handlers from enabling these buttons again. Success codes other than S_OK change
    // nothing.
    for (int id : {kReadBookButton, kChangeBookButton, kCheckReadButton, kCheckChangeButton}) Enable(id, FALSE);
    m_addressBookAvailable = 0;
  }
}

void CRestrictedAccessDlg::OnAddressBookResult(HRESULT result, const std::u16string& readList,
                                               const std::u16string& changeList) {
  if (result == kRpcServerUnavailable) {
    ShowPluginMessageBox(LoadResText(kOutlookErrorString).c_str(), nullptr, MB_ICONERROR, m_hWnd);
    return;
  }
  struct Side {
    CPNGButton& button;
    CRichEditCtrlEx& box;
    std::u16string& field;
    const std::u16string& returned;
  };
  for (Side side : {Side{m_readBookButton, m_readBox, m_readUsers, readList},
                    Side{m_changeBookButton, m_changeBox, m_changeUsers, changeList}}) {
    // A disabled button marks a side held by an "anyone" option or one without an address book;
    // its saved list must not be overwritten.
    if (!side.button.IsWindowEnabled()) continue;
    // Compared before the assignment below, which would make the two equal.
    if (DiffersIgnoringCase(side.returned, side.field)) m_changed = 1;
    side.field = side.returned;
    // S_OK brings names that are already resolved. After E_FAIL they are shown as plain text and
    // go through the name check.
    if (result == S_OK) {
      side.box.SetResolvedNames(side.field);
    } else if (result == E_FAIL) {
      side.box.SetPlainText(side.field);
      StartNameCheck(side.box);
    }
  }
  SetWindowPos(&CWnd::wndTop, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
}

void CRestrictedAccessDlg::OnCheckReadNames() {
  if (m_outlook) StartNameCheck(m_readBox);
}

void CRestrictedAccessDlg::OnCheckChangeNames() {
  if (m_outlook) StartNameCheck(m_changeBox);
}

// Splits the box's text into names and has them resolved into the shared queue. The box is not
// rewritten here: OnNameCheckResult does that name by name, and OnNameCheckDone ends the check.
void CRestrictedAccessDlg::StartNameCheck(CRichEditCtrlEx& box) {
  std::u16string text = box.Text();
  const HCURSOR previous = HostUIGetCursor();
  HostUISetCursor(HostUILoadCursor(kWaitCursor));
  box.NormalizeNameText(text);
  std::vector<std::u16string> names;
  SplitSemicolonList(text.c_str(), names);
  m_nameCount = static_cast<unsigned>(names.size());
  // One check at a time: a second press while one runs does nothing.
  if (names.empty() || m_nameCheck.IsRunning() || !m_nameCheck.Start(m_hWnd, names.size())) {
    HostUISetCursor(previous);
    return;
  }
  // Set before the names are resolved, because the message handlers drop results while no box is
  // marked.
  m_checkedBox = &box;
  NameCheckQueue& queue = NameCheckQueue::Instance();
  if (m_outlook) m_outlook->AddRef();
  const bool resolved = ResolveRecipientNames(m_outlook, names, queue, m_hWnd);
  // With 5 names and only 3 results queued, the other 2 will not come, so the check is told to
  // stop expecting them.
  if (!resolved || queue.Count() < m_nameCount) m_nameCheck.CancelProducer();
  HostUISetCursor(previous);
}

LRESULT CRestrictedAccessDlg::OnNameCheckResult(WPARAM index, LPARAM serial) {
  // The serial number ties a message to the running check; one left over from an earlier check
  // would otherwise write its names into the wrong box.
  if (!m_checkedBox || serial != m_nameCheck.Serial()) return 0;
  NameCheckResult result;
  if (!NameCheckQueue::Instance().CopyResult(index, &result)) return 0;
  // The old text goes only when the first result is there, so a check that yields nothing leaves
  // the user's typing in place. Results have to arrive in index order for this.
  if (index == 0) m_checkedBox->ClearText();
  m_checkedBox->AppendName(result.text, result.resolved ? 1 : 0);
  return 0;
}

LRESULT CRestrictedAccessDlg::OnNameCheckDone(WPARAM handed, LPARAM serial) {
  if (!m_checkedBox || serial != m_nameCheck.Serial()) return 0;
  // With no name handed over the box still holds the user's own text, which must not be trimmed.
  if (handed > 0) m_checkedBox->RemoveTrailingSeparator();
  m_checkedBox = nullptr;
  m_nameCheck.Finish();
  return 0;
}

void CRestrictedAccessDlg::OnDestroy() {
  // The worker is stopped and joined before the boxes go.
  m_nameCheck.Finish();
  // Result messages handled after this point find no box and return.
  m_checkedBox = nullptr;
  CDialog::OnDestroy();
}

// The rich edit control reads the result: nonzero blocks the edit of protected text, 0 lets it
// through. The change box's handler works the same way.
void CRestrictedAccessDlg::OnReadProtected(NMHDR* header, LRESULT* result) {
  *result = m_readBox.OnProtected(reinterpret_cast<const ENPROTECTED*>(header));
}

void CRestrictedAccessDlg::OnChangeProtected(NMHDR* header, LRESULT* result) {
  *result = m_changeBox.OnProtected(reinterpret_cast<const ENPROTECTED*>(header));
}

// Copies a box into its field and checks the addresses. The field and m_changed are updated even
// when the check fails and the dialog stays open. A difference in letter case alone does not count
// as a change.
bool CRestrictedAccessDlg::TakeList(CRichEditCtrlEx& box, std::u16string& list, bool stripLineBreaks) {
  const std::u16string text = box.Text();
  if (DiffersIgnoringCase(text, list)) m_changed = 1;
  list = text;
  if (stripLineBreaks) StripLineBreaks(list);
  std::u16string invalid;
  // Going by its use here, the function returns false when it has found an invalid address.
  if (!FindInvalidEmailAddress(list.c_str(), invalid)) {
    ShowPluginMessageBox(LoadResText(kInvalidAddressString).c_str(), nullptr, MB_ICONERROR, m_hWnd);
    return false;
  }
  return true;
}

// Ends with 0 instead of IDOK, which lets the caller tell the two ways out apart. An invalid
// address on either side keeps the dialog open.
void CRestrictedAccessDlg::OnMoreOptions() {
  if (!m_anyoneRead && !TakeList(m_readBox, m_readUsers, false)) return;
  if (!m_anyoneChange && !TakeList(m_changeBox, m_changeUsers, false)) return;
  EndDialog(0);
}

void CRestrictedAccessDlg::OnOK() {
  const bool readEnabled = m_readBox.IsWindowEnabled(), changeEnabled = m_changeBox.IsWindowEnabled();
  // Without restriction the lists are neither read nor checked, so unfinished text cannot keep the
  // dialog from closing. Disabled boxes are skipped because they may hold the "anyone" label,
  // which is no address.
  if (m_restrict && (readEnabled || changeEnabled)) {
    if (readEnabled && !TakeList(m_readBox, m_readUsers, true)) return;
    if (changeEnabled && !TakeList(m_changeBox, m_changeUsers, true)) return;
  }
  EndDialog(IDOK);
}
