/*
 * Holds the security state of one protected document and decides whether it opens and what the
 * user may do with it. LoadSecurityData reads the encryption dictionary, then Open obtains the
 * key, derives the permissions from it and applies the extended policy of the licence, with server
 * calls where the policy needs them. The remaining getters read the licence on first use and keep
 * the result in members. Nearly all of this rests on m_key and on the licence bytes from
 * GetLicenseBytes. A context marked as a copy works on a preset licence and a borrowed key.
 */
#include "rms/RmsSecurityContext.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "extpolicy/ExtensionConfigStore.h"
#include "extpolicy/RightsExtension.h"
#include "extpolicy/ServiceClient.h"
#include "rms/CQSDataProcess.h"
#include "rms/DocumentRecords.h"
#include "rms/EncryptionDict.h"
#include "rms/LicenceAppData.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsClientApi.h"
#include "rms/UsageRights.h"
#include "shell/CallbackTables.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/system.h"
#include "win32/text.h"
#include "win32/window.h"

// Both are written by Open when it has a file record or a path; an open with neither leaves the
// values of an earlier one in place.
int32_t g_openedTempCopy = 0;
int32_t g_openedNumberedCopy = 0;

namespace {

constexpr UINT kErrorIcon = 0x10;
constexpr UINT kInformationIcon = 0x40;

constexpr UINT kStringNever = 1027;
constexpr UINT kStringRestrictedAccessDescription = 1031;
constexpr UINT kStringRestrictedAccess = 1032;
constexpr UINT kStringServerNotAccessible = 1037;
constexpr UINT kStringOpensExceeded = 1231;
constexpr UINT kStringContentRevoked = 1233;
constexpr UINT kStringUserRevoked = 1234;
constexpr UINT kStringAddressRefused = 1235;
constexpr UINT kStringExtendedPolicyUnreadable = 1401;

constexpr const WCHAR* kRestrictedAccessName = u"Restricted Access";
constexpr const WCHAR* kTempFolderMarker = u"\\AppData\\Local\\Temp";
constexpr const WCHAR* kRefreshServerName = u"ADRMS";
constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// The hidden-page profile: one "hide page" markup, red, centred, in the
// compressed Base64 form of its UTF-16LE text.
constexpr const WCHAR* kHiddenPageProfile =
    u"eJyFkt1Og0AQhc+jbPoAxTaaeFHbGBOvNJpiYrzEgkAKbINQq0/vmVkQClVDyP7MN2dnzu4CKxyQI4PBHhFKvCOFRYErTDDDFGccV1higWcEqJTJOSux"
    u"hc9VxS8lHzPztMZEs58YOZC9b3Jr7MgXXOWMCJkwK+TcMBJQL9LMFyrV3As5Cm+pYcgGepawrqKUp7bnGjJWq0kZ/dB1okSnPWVNt0qLXs0xVKVMu3EV"
    u"Se9GVb+anTnOda9ft49PMuJMzpWn3d5QOeNfki2bzAt+khv3tF9/5t6RS9daR6y97HlWxgqjAbtWLwL13/5JPmjXG3IVax1yM5Id65OTaDTiLnvUY+Pi"
    u"mmOhM6Pau4FzNTsc77/RE0u32vfh7qtduRPuuLM56q6v425Bbk166pQT9Vzua+xF+zqrX33yTr5SF/n/9S/xDU25ihc=";
// The child of the profile's markup that holds its page range (the
// markup's text counts as child 0).
constexpr int32_t kProfilePageRangeChild = 7;

// Null until SetRequestPermissionHook is called; AcquireKeyWithUi then returns the missing-rights
// error without any prompt.
RequestPermissionProc g_requestPermission = nullptr;

// Owned client buffers.
struct ClientMemory {
  // Filled by the client through its address and given back when the scope ends. Do not copy the
  // struct, since both copies would free the same block.
  LPVOID value = nullptr;
  ~ClientMemory() {
    if (value) rmsclient::IpcFreeMemory(value);
  }
};

// Borrows the bytes without copying them, so the licence string must outlive the buffer. The cast
// only satisfies the structure's non-const pointer.
IPC_BUFFER LicenseBuffer(BStr licenseBytes) {
  return IPC_BUFFER{const_cast<char*>(HostByteStringGetCStr(licenseBytes)),
                    static_cast<DWORD>(HostByteStringGetLength(licenseBytes))};
}

std::u16string TextOf(WStr text) {
  const WCHAR* buffer = text ? HostWideStringGetBuffer(text) : nullptr;
  return buffer ? std::u16string(buffer) : std::u16string();
}

// An empty result covers a missing key, a failed query and a key without a user, so callers cannot
// tell these apart.
std::u16string KeyUserOf(IPC_KEY_HANDLE key) {
  if (!key) return {};
  ClientMemory user;
  if (FAILED(rmsclient::IpcGetKeyProperty(key, IPC_KEY_PROP_USER_ID, 0, &user.value)) || !user.value) return {};
  return static_cast<const WCHAR*>(user.value);
}

// The resource string with its one "%s" filled, shown with the information
// icon over the dialog parent.
void ShowPolicyMessage(UINT id, const WCHAR* argument) {
  CHostWideString format;
  LoadResString(id, format);
  // Without an argument the resource text is shown unformatted, which suits messages that have no
  // placeholder.
  const std::u16string text = argument ? qw::FormatWide(format.Text(), argument) : TextOf(format);
  ShowPluginMessageBox(text.c_str(), nullptr, kInformationIcon, GetDialogParentWindow());
}

// The request of one method, built from the document's record.
std::u16string RequestText(const RightsExtension& record, int32_t selector, const std::u16string& serviceUrl) {
  return record.BuildRequestText(selector, serviceUrl.c_str());
}

// Open and EnforceExtendedPolicy take the record added last for the document being opened, so that
// record has to be added before they run. Null when the list is empty or the record cannot be
// fetched.
ProtectedFileRecord* LastFileRecord() {
  const int32_t count = theApp.GetFileRecordCount();
  if (count <= 0) return nullptr;
  ProtectedFileRecord* record = nullptr;
  if (theApp.GetFileRecordAt(count - 1, &record) != 0) return nullptr;
  return record;
}

std::u16string DocumentPath(HostDocument document) {
  CHostWideString path;
  if (document) HostDocGetFilePath(document, path);
  return TextOf(path);
}

void AddContentView(int32_t contentAllowed, int32_t cover, int32_t reopen, const std::u16string& path) {
  auto* record = new ContentViewRecord;
  record->contentAllowed = contentAllowed;
  record->cover = cover;
  record->switchRequested = 0;
  record->reopen = reopen;
  record->path = path;
  // theApp keeps the record when it accepts it; a refused one is still owned here and is deleted.
  if (!theApp.AddContentViewRecord(record)) delete record;
}

// A decimal integer read from the text's leading characters: blanks and a
// sign allowed, 0 when no digit follows.
long long LeadingInteger(const std::u16string& text) {
  size_t i = 0;
  while (i < text.size() && qw::IsWhiteSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  long long value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i] - u'0');
    // Checked after each digit, so the value stays near 10^12 at most and the multiplication
    // cannot overflow however long the digits run.
    if (value > 100000000000LL) break;  // far beyond any accepted value
  }
  return negative ? -value : value;
}

// A dotted IPv4 address in host byte order; false for anything else.
bool ParseIPv4(const std::u16string& text, uint32_t* value) {
  const std::u16string trimmed(qw::Trim(text));
  if (trimmed.empty()) return false;
  char* ansi = nullptr;
  if (!WideToAnsiBuffer(&ansi, trimmed.c_str()) || !ansi) return false;
  in_addr address{};
  const bool parsed = inet_pton(AF_INET, ansi, &address) == 1;
  // Freed before the outcome is tested, so both exits release it.
  delete[] ansi;
  if (!parsed) return false;
  *value = ntohl(address.s_addr);
  return true;
}

// The decoded UTF-16LE text of a compressed Base64 value.
void DecodeWideValue(const WCHAR* value, WStr out) {
  HostWideStringSetText(out, CQSDataProcess::DecodeWideText(value).c_str());
}

}  // namespace

void SetRequestPermissionHook(RequestPermissionProc request) { g_requestPermission = request; }

bool Time64ToLocalSystemTime(int64_t seconds, SYSTEMTIME* local) {
  if (!local) return false;
  // 100 ns ticks from 1601 to 1970.
  constexpr int64_t kEpochTicks = 116444736000000000LL;
  constexpr int64_t kTicksPerSecond = 10000000LL;
  // Tested before the multiplication, so neither it nor the addition can overflow. The lowest
  // accepted value, -11644473600, gives exactly 0 ticks, the start of 1601; 0 gives the start of
  // 1970 in UTC.
  if (seconds < -kEpochTicks / kTicksPerSecond || seconds > (INT64_MAX - kEpochTicks) / kTicksPerSecond) return false;
  const uint64_t ticks = static_cast<uint64_t>(seconds * kTicksPerSecond + kEpochTicks);
  const FILETIME universal{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  FILETIME localTime{};
  if (!FileTimeToLocalFileTime(&universal, &localTime)) return false;
  if (!FileTimeToSystemTime(&localTime, local)) return false;
  local->wMilliseconds = 0;
  return true;
}

// Returns the client's result unchanged after telling the user about a failure, so Open shows
// nothing more for it. The cover mark is passed on to the permission hook and is not touched
// otherwise.
HRESULT AcquireKeyWithUi(BStr licenseBytes, IPC_KEY_HANDLE* key, BOOL redactionProtected, int32_t* coverMark) {
  IPC_BUFFER licence = LicenseBuffer(licenseBytes);
  HWND parent = GetDialogParentWindow();
  IPC_PROMPT_CONTEXT prompt{sizeof(IPC_PROMPT_CONTEXT), 0, parent, nullptr, nullptr, nullptr};

  // The client's dialogues are modal to the parent.
  EnableWindow(parent, FALSE);
  const HRESULT hr = rmsclient::IpcGetKey(&licence, 0, &prompt, nullptr, key);
  // Enabled again on success and failure alike, before any message below; an exit placed between
  // the two calls would leave the window locked.
  EnableWindow(parent, TRUE);
  if (SUCCEEDED(hr)) return hr;

  if (hr == IPC_E_NO_RIGHTS) {
    if (g_requestPermission) g_requestPermission(licenseBytes, redactionProtected, coverMark);
  } else if (hr == IPC_E_SERVER_UNREACHABLE) {
    // An unreachable server gets the plug-in's own text, other errors the client's. A cancelled
    // prompt stays silent because the user closed it knowingly.
    ShowPluginMessageBoxById(kStringServerNotAccessible, kErrorIcon, nullptr, FALSE);
  } else if (hr != IPC_E_CANCELLED) {
    LPWSTR text = nullptr;
    if (SUCCEEDED(rmsclient::IpcGetErrorMessageText(hr, 0, &text)) && text) {
      ShowPluginMessageBox(text, nullptr, kErrorIcon, nullptr);
    }
    if (text) rmsclient::IpcFreeMemory(text);
  }
  return hr;
}

// ---- construction

RmsSecurityContext::RmsSecurityContext(int32_t copy) : m_copy(copy) {
  currentStreamObject = 0;
  // The strings are created here and live as long as the context. Getters return these handles
  // themselves, so a caller must not destroy them or keep them beyond the context.
  m_policyName = HostWideStringNew();
  m_policyDescription = HostWideStringNew();
  m_issuerDisplayName = HostWideStringNew();
  m_policyCaption = HostWideStringNew();
  m_expirationText = HostWideStringNew();
  m_intervalText = HostWideStringNew();
  m_userName = HostWideStringNew();
  m_author = HostWideStringNew();
  m_dateText = HostWideStringNew();
  m_timeText = HostWideStringNew();
  m_title = HostWideStringNew();
  m_contentId = HostWideStringNew();
  m_presetLicense = HostByteStringNew();
  // A copy gets no callback table; the destructor's delete then meets a null pointer, which is
  // harmless.
  if (!m_copy) InitCryptHandlerTable();
}

RmsSecurityContext::~RmsSecurityContext() {
  // A copy only borrows its key from the caller of InitFromLicense, so closing it here would break
  // the context that owns it.
  if (m_key && !m_copy) rmsclient::IpcCloseHandle(m_key);
  m_key = nullptr;
  delete m_securityData;
  delete[] m_connection[0];
  delete[] m_connection[1];
  delete m_cryptTable;
  delete m_watermarkTime;
  delete m_hiddenPageTime;
  for (WStrArray array : {m_watermarkTexts, m_hiddenPageTexts}) {
    // These arrays exist only once the matching watermark getter has succeeded.
    if (!array) continue;
    HostWideStringArrayRemoveAll(array);
    HostWideStringArrayDestroy(array);
  }
  for (WStr text : {m_policyName, m_policyDescription, m_issuerDisplayName, m_policyCaption, m_expirationText,
                    m_intervalText, m_userName, m_author, m_dateText, m_timeText, m_title, m_contentId}) {
    if (text) HostWideStringDestroy(text);
  }
  if (m_presetLicense) HostByteStringDestroy(m_presetLicense);
}

void RmsSecurityContext::InitCryptHandlerTable() {
  if (!m_cryptTable) m_cryptTable = new CryptHandlerCallbacks{};
  // Cleared before filling, so a callback that FillCryptHandlerCallbacks does not set is null. An
  // existing table is reused, which keeps its address the same when this runs again.
  std::memset(static_cast<void*>(m_cryptTable), 0, sizeof(CryptHandlerCallbacks));
  m_cryptTable->header.size = static_cast<uint32_t>(sizeof(CryptHandlerCallbacks));
  m_cryptTable->clientData = nullptr;
  FillCryptHandlerCallbacks(m_cryptTable);
}

// ---- loading and opening

int32_t RmsSecurityContext::LoadSecurityData(HostPdfDoc document, PdfDict encryptDict) {
  m_document = document;
  delete m_securityData;
  m_securityData = new RmsSecurityData;
  const int32_t result = m_securityData->ReadEncryptDict(encryptDict);
  m_dynamicRevocation = m_securityData->GetDynamicRevocationStatus();
  m_encryptDict = encryptDict;
  if (encryptDict && HostPdfDictKeyExist(encryptDict, "EncryptMetadata"))
    m_encryptMetadata = HostPdfDictGetBoolean(encryptDict, "EncryptMetadata") ? 1 : 0;
  return result;
}

// A copy reports 0 even when its preset licence is empty and the output was left alone, which is
// why callers test for an empty licence as well as for the result.
int32_t RmsSecurityContext::GetLicenseBytes(BStr out) const {
  if (m_copy) {
    if (out && m_presetLicense && !HostByteStringIsEmpty(m_presetLicense)) HostByteStringCopy(out, m_presetLicense);
    return 0;
  }
  if (!m_securityData || !out) return 1;
  m_securityData->GetLicense(out);
  return 0;
}

void RmsSecurityContext::InitFromLicense(BStr licenseBytes, IPC_KEY_HANDLE key, WStr userName) {
  // Set together with the key: this mark is what keeps the destructor from closing a key that
  // belongs to the caller.
  m_copy = 1;
  if (licenseBytes) HostByteStringCopy(m_presetLicense, licenseBytes);
  if (userName) HostWideStringCopy(m_userName, userName);
  m_key = key;
}

std::u16string RmsSecurityContext::KeyUser() const { return KeyUserOf(m_key); }

// Returns 0 when the content may be shown and 1 when it may not. The order matters: the key comes
// first, the permissions follow from it and set m_owner, and both the content view record and the
// extended policy depend on m_owner. A refusal does not return early, because the view record and
// the service address are still wanted.
int32_t RmsSecurityContext::Open(const OpenScope& scope) {
  if (!m_securityData) return 1;
  CHostByteString licence;
  GetLicenseBytes(licence);
  const BOOL redaction = IsRedactionProtected() ? TRUE : FALSE;
  int32_t coverMark = 0;
  int32_t result = 0;

  const HRESULT hr = AcquireKeyWithUi(licence, &m_key, redaction, &coverMark);
  if (SUCCEEDED(hr) && m_key) {
    // A failure here refuses the open but keeps the key, so permissions and user name are still
    // filled in.
    if (FAILED(PrepareStreamStates(m_key))) result = 1;
    HostWideStringSetText(m_userName, KeyUser().c_str());
  } else {
    m_key = nullptr;
    result = 1;
    // Without a key, a redaction-protected document is left with its cover.
    if (redaction) coverMark = 1;
    WCHAR principal[260] = {};
    ULONG size = 260;
    // No key means no user from the licence, so the name falls back to the principal name of the
    // logged-on user; when that is missing too, m_userName keeps its text.
    if (GetUserNameExW(NameUserPrincipal, principal, &size)) HostWideStringSetText(m_userName, principal);
  }

  ComputePermissions(&m_permissions);
  LoadDocumentTitle();

  // A named file is not taken yet: no record of it exists, and the last
  // one added belongs to another document.
  ProtectedFileRecord* record = scope.path ? nullptr : LastFileRecord();
  std::u16string path;
  if (scope.path) path = scope.path;
  else if (record) path = DocumentPath(record->document);
  if (record || scope.path) {
    g_openedTempCopy = IsTempFolderPath(path.c_str()) ? 1 : 0;
    g_openedNumberedCopy = IsNumberedCopyName(path.c_str()) ? 1 : 0;
    // The owner of a redaction-protected document first sees its cover,
    // unless it is a copy being worked on or the content was asked for.
    ContentViewRecord* view = nullptr;
    if (coverMark == 0 && redaction && IsCurrentUserLicenseOwner() && !g_openedTempCopy && !g_openedNumberedCopy &&
        !HostAppIsNoUIMode() && !theApp.FindContentViewRecord(path.c_str(), &view)) {
      // The result is set as well, so the content stays closed although the key was granted; the
      // condition below then records the view with the cover mark.
      coverMark = 1;
      result = 1;
    }
  }

  if (result != 0 && redaction && !HostAppIsNoUIMode()) AddContentView(m_owner, 1, coverMark, path);

  // The extended policy is enforced whenever the signed licence carries one,
  // whatever the file's own entries claim.
  if (scope.extendedChecks && (record || m_key) && EnforceExtendedPolicy() == 0) {
    if (record) {
      ContentViewRecord* view = nullptr;
      // A view recorded earlier for this path is changed in place, so the path does not get a
      // second one; otherwise a view is added with neither content nor cover allowed.
      if (theApp.FindContentViewRecord(path.c_str(), &view) && view) {
        view->showBar = 0;
      } else if (redaction && !HostAppIsNoUIMode()) {
        AddContentView(0, 0, 1, path);
      }
    }
    result = 1;
  }

  RightsPolicy policy(licence, m_key, FALSE);
  const std::u16string serviceUrl = policy.GetServiceUrl();
  if (record) {
    record->serverName = serviceUrl;
    m_serviceUrl = serviceUrl;
    if (result == 0 && theApp.m_configStore && !serviceUrl.empty()) {
      bool known = false;
      {
        // The lock covers the lookup only and ends with the block, before RefreshServer is called.
        // The server pointer must not be used past it; only the yes or no in "known" is carried
        // out.
        ExtensionConfigLock lock(*theApp.m_configStore);
        ExtensionServerConfig* server = nullptr;
        known = theApp.m_configStore->FindServer(serviceUrl.c_str(), &server) && server;
      }
      if (!known) theApp.m_configStore->RefreshServer(kRefreshServerName, serviceUrl.c_str(), nullptr);
    }
  }
  return result;
}

// ---- rights and permissions

bool RmsSecurityContext::CheckRight(IPC_KEY_HANDLE key, const WCHAR* right) {
  if (!key || !right) return false;
  BOOL granted = FALSE;
  return SUCCEEDED(rmsclient::IpcAccessCheck(key, right, &granted)) && granted;
}

bool RmsSecurityContext::HasRight(const WCHAR* right) const {
  if (!m_key || !right) return false;
  return CheckRight(m_key, right);
}

// Adds bits to the value passed in and never removes any, so a second call cannot take back what
// the first one granted. It also sets m_owner, m_canModify and m_javaScript. Without a key nothing
// changes.
void RmsSecurityContext::ComputePermissions(uint32_t* permissions) {
  if (!permissions || !m_key) return;
  uint32_t p = *permissions | kPermissionKeyHeld;
  // The owner needs no further queries: 0xF3C is the union of all the masks below, for example
  // 0x528 | 0x804 | 0x210. A right added later with a new bit has to be added here as well.
  if (CheckRight(m_key, kRightOwner)) {
    *permissions = p | 0xF3C;
    m_owner = 1;
    m_canModify = 1;
    m_javaScript = 1;
    return;
  }
  // Limited editing cancels only the bits of the two editing rights that follow; other rights
  // still add theirs. A key with edit, limited edit and comment gets 0x120 from the comment right
  // and not 0x528.
  const bool limitedEdit = CheckRight(m_key, kRightLimitedEdit);
  if (CheckRight(m_key, kRightEdit) && !limitedEdit) {
    p |= 0x528;
    m_canModify = 1;
  }
  if (CheckRight(m_key, kRightDocEdit) && !limitedEdit) {
    p |= 0x528;
    m_canModify = 1;
  }
  // 0x804 contains the 0x4 of low-quality printing, so a key with both rights ends up with 0x804.
  if (CheckRight(m_key, kRightPrintHigh) || CheckRight(m_key, kRightPrint)) p |= 0x804;
  if (CheckRight(m_key, kRightPrintLow)) p |= 0x4;
  if (CheckRight(m_key, kRightFillForm)) {
    p |= 0x100;
    m_canModify = 1;
  }
  if (CheckRight(m_key, kRightAnnotate) || CheckRight(m_key, kRightComment)) {
    p |= 0x120;
    m_canModify = 1;
  }
  if (CheckRight(m_key, kRightAssemble)) {
    p |= 0x400;
    m_canModify = 1;
  }
  if (CheckRight(m_key, kRightModify)) {
    p |= 0x508;
    m_canModify = 1;
  }
  // 0x210 contains the 0x200 that the narrower extraction right adds on its own.
  if (CheckRight(m_key, kRightExtract) || CheckRight(m_key, kRightExport)) p |= 0x210;
  if (CheckRight(m_key, kRightExtractAccess)) p |= 0x200;
  m_javaScript = (CheckRight(m_key, kRightRunJavaScript) || CheckRight(m_key, kRightObjModel)) ? 1 : 0;
  *permissions = p;
}

uint32_t RmsSecurityContext::GetPermissions(HostDocument document) const {
  // Asking for the permissions also passes the script right on to the host's document, so the call
  // has an effect beyond its result.
  if (document) HostDocSetExtendedPermissions(document, m_javaScript ? TRUE : FALSE);
  return m_permissions;
}

void RmsSecurityContext::SetPermissionFilter(uint32_t mask) {
  // 0 and an unchanged mask are ignored. Only m_canModify follows the mask: it is cleared when the
  // modify bit is absent, set again when the key granted that bit, and otherwise left alone.
  // m_permissions keeps what the key granted, which makes the restoring possible.
  if (mask == 0 || mask == m_permissionMask) return;
  m_permissionMask = mask;
  if (!(mask & kPermissionModify))
    m_canModify = 0;
  else if (m_permissions & kPermissionModify)
    m_canModify = 1;
}

int32_t RmsSecurityContext::IsMakerFilter() const { return m_securityData ? m_securityData->IsMakerFilter() : 0; }

bool RmsSecurityContext::IsRedactionProtected() const {
  return m_securityData && m_securityData->GetRedactionProtection() != 0;
}

void RmsSecurityContext::SetRedactionProtected(int32_t flag) {
  if (m_securityData) m_securityData->SetRedactionProtection(flag);
}

// Compares the key's user with the owner named in the licence. This is not m_owner, which says
// that the key carries the owner right, possibly for another user. Any failed query answers false.
bool RmsSecurityContext::IsCurrentUserLicenseOwner() const {
  if (!m_key) return false;
  const std::u16string user = KeyUser();
  if (user.empty()) return false;
  CHostByteString licence;
  GetLicenseBytes(licence);
  IPC_BUFFER buffer = LicenseBuffer(licence);
  ClientMemory owner;
  if (FAILED(rmsclient::IpcGetSerializedLicenseProperty(&buffer, IPC_LICENSE_PROP_OWNER, m_key, 0, &owner.value)) ||
      !owner.value)
    return false;
  // Points into memory held by the client buffer above, so it is valid only until this method
  // returns.
  const auto* ownerUser = static_cast<const IPC_USER*>(owner.value);
  return ownerUser->id && qw::EqualsNoCase(user, ownerUser->id);
}

bool RmsSecurityContext::IsTempFolderPath(const WCHAR* path) {
  // The folder may stand anywhere in the path, but upper and lower case must match the marker.
  return path && std::u16string_view(path).find(kTempFolderMarker) != std::u16string_view::npos;
}

// True for a file name with a number on both sides of its last underscore: 12_3.pdf gives 12 and 3
// and passes, while report_2.pdf gives 0 before the underscore and fails.
bool RmsSecurityContext::IsNumberedCopyName(const WCHAR* path) {
  if (!path) return false;
  const std::u16string text(path);
  const size_t slash = text.rfind(u'\\');
  const size_t dot = text.rfind(u'.');
  // A dot before the last separator belongs to a folder name, so a file without an extension is no
  // numbered copy.
  if (slash == std::u16string::npos || dot == std::u16string::npos || dot < slash) return false;
  const std::u16string name = text.substr(slash + 1, dot - slash - 1);
  const size_t underscore = name.rfind(u'_');
  if (underscore == std::u16string::npos) return false;
  const long long before = LeadingInteger(name.substr(0, underscore));
  const long long after = LeadingInteger(name.substr(underscore + 1));
  // The lower bound of 1 also rejects the 0 that LeadingInteger returns for text without digits.
  auto inRange = [](long long v) { return v >= 1 && v <= 10000000; };
  return inRange(before) && inRange(after);
}

// ---- extended policy

bool RmsSecurityContext::IpRangeAdmits(const std::u16string& from, const std::u16string& to,
                                       std::u16string* address) const {
  // Filled before any check, so the caller can name the local address in its refusal message.
  GetLocalIPv4Address(*address);
  uint32_t low = 0, high = 0, local = 0;
  // An address or bound that does not read refuses: the range cannot be
  // shown to hold.
  if (!ParseIPv4(from, &low) || !ParseIPv4(to, &high) || !ParseIPv4(*address, &local)) return false;
  if (low > high) std::swap(low, high);
  return local >= low && local <= high;
}

// Returns 1 to admit and 0 to refuse. Revocation is checked first and applies to the owner too;
// open count, address range and hidden pages follow for everyone else. A server call that fails
// refuses the open, since the limit it stands for could not be confirmed.
int32_t RmsSecurityContext::EnforceExtendedPolicy() {
  if (!m_key) return 0;
  CHostByteString licence;
  GetLicenseBytes(licence);

  RightsPolicy policy(licence, m_key, FALSE);
  policy.ReadOwner(licence, m_key);
  const std::u16string user = KeyUser();
  CHostWideString contentId;
  policy.ReadContentId(licence, m_key, contentId);
  RightsExtension rights(contentId.Text(), nullptr, user.c_str(), nullptr);
  m_serviceUrl = policy.GetServiceUrl();
  policy.ReadAppData(licence, m_key);

  // Only the signed licence can lift checks; the dictionary's own entries
  // and the server's configuration can only add them.
  CHostWideString extension;
  const bool serverRevokes = !m_serviceUrl.empty() && theApp.ServerHasDynamicRevocation(m_serviceUrl.c_str());
  if (policy.FindExtendedPolicy(extension) == 0) {
    CHostWideString text;
    DecodeWideValue(extension.Text(), text);
    // A signed policy that does not read cannot be honoured: the open is
    // refused, and the user told why.
    if (!rights.ParseRightInfoText(text.Text())) {
      ShowPolicyMessage(kStringExtendedPolicyUnreadable, nullptr);
      return 0;
    }
  } else if (m_dynamicRevocation || serverRevokes) {
    // Reached only without a signed policy and with revocation in force. The dictionary keeps its
    // data as plain bytes with a length, so it is parsed directly and not decoded first.
    BStr data = m_securityData ? m_securityData->GetExtension() : nullptr;
    if (data && !HostByteStringIsEmpty(data))
      rights.ParseRightInfo(HostByteStringGetCStr(data), static_cast<uint32_t>(HostByteStringGetLength(data)));
  } else {
    // No signed policy and no revocation leave nothing to enforce.
    return 1;
  }
  // Only ever switched on here; a licence that does not ask for revocation cannot clear a mark set
  // by the dictionary.
  if (rights.GetDynamicRevocation() || serverRevokes) m_dynamicRevocation = 1;

  const int32_t openTimes = rights.GetOpenTimes();
  const int32_t printTimes = rights.GetPrintTimes();

  if (m_dynamicRevocation) {
    ProtectedFileRecord* record = LastFileRecord();
    // The content check needs the record's document, so without a record revocation cannot be
    // verified and the open is refused.
    if (!record) return 0;
    m_contentRevokedRequest = RequestText(rights, RightsExtension::kIsContentRevoked, m_serviceUrl);
    int32_t revoked = 0;
    if (CallIsContentRevoked(m_contentRevokedRequest.c_str(), m_serviceUrl.c_str(), record->document, &revoked,
                             FALSE) != 0)
      return 0;
    if (revoked) {
      CHostWideString fileName;
      GetDocumentFileName(record->document, fileName);
      ShowPolicyMessage(kStringContentRevoked, fileName.Text());
      return 0;
    }
    m_userRevokedRequest = RequestText(rights, RightsExtension::kIsUserRevoked, m_serviceUrl);
    revoked = 0;
    if (CallIsUserRevoked(m_userRevokedRequest.c_str(), m_serviceUrl.c_str(), &revoked, FALSE) != 0) return 0;
    if (revoked) {
      ShowPolicyMessage(kStringUserRevoked, nullptr);
      return 0;
    }
    int32_t interval = 0;
    const std::u16string intervalRequest = RequestText(rights, RightsExtension::kGetRevocationIntervalTime, m_serviceUrl);
    if (CallGetRevocationIntervalTime(intervalRequest.c_str(), m_serviceUrl.c_str(), &interval) != 0) return 0;
    // An interval of 0 or less leaves the present m_revocationInterval in force.
    if (interval > 0) m_revocationInterval = static_cast<uint32_t>(interval);
  }

  // The owner passes once revocation is settled, so no open is counted and no address range, page
  // list or print request is set up.
  if (m_owner) return 1;

  // -1 stands for no limit, and the server is then not asked for a count.
  if (openTimes != -1) {
    ProtectedFileRecord* record = LastFileRecord();
    if (!record) return 0;
    const std::u16string request = RequestText(rights, RightsExtension::kGetDocOpenTimes, m_serviceUrl);
    if (CallGetDocOpenTimes(request.c_str(), m_serviceUrl.c_str(), record->document, &m_remainingOpens) != 0) return 0;
    if (m_remainingOpens < 1) {
      ShowPolicyMessage(kStringOpensExceeded, nullptr);
      return 0;
    }
  }

  CHostWideString from, to;
  rights.GetIpRange(from, to);
  // The range counts only when both bounds are present; a single one is ignored.
  if (!HostWideStringIsEmpty(from) && !HostWideStringIsEmpty(to)) {
    std::u16string address;
    if (!IpRangeAdmits(TextOf(from), TextOf(to), &address)) {
      ShowPolicyMessage(kStringAddressRefused, address.c_str());
      return 0;
    }
  }

  if (printTimes != -1) m_printTimesRequest = RequestText(rights, RightsExtension::kGetDocPrintTimes, m_serviceUrl);

  CHostWideString pages;
  rights.GetPages(pages);
  m_hiddenPages = TextOf(pages);
  if (!m_hiddenPages.empty()) m_hiddenRangeType = kPageRangeList;

  // Taken off last, so an open refused by one of the checks above does not use up one of the
  // remaining opens. If the server does not confirm the deduction, the open is refused.
  if (m_remainingOpens > 0) {
    const std::u16string request = RequestText(rights, RightsExtension::kDecreaseOpenTimes, m_serviceUrl);
    if (CallDecreaseOpenTimes(request.c_str(), m_serviceUrl.c_str()) != 0) return 0;
  }

  m_decreasePrintTimesRequest = RequestText(rights, RightsExtension::kDecreasePrintTimes, m_serviceUrl);
  return 1;
}

bool RmsSecurityContext::IsPageRangeRestricted() const { return !m_owner && !m_hiddenPages.empty(); }

// ---- document services

void RmsSecurityContext::LoadDocumentTitle() {
  if (!m_key || !m_document) return;
  CHostByteString licence;
  if (GetLicenseBytes(licence) != 0 || HostByteStringIsEmpty(licence)) return;
  PdfDict info = HostPdfDocGetInfo(m_document);
  if (info) HostPdfDictGetUnicodeText(info, "Title", m_title);
}

// Shared by both watermark getters. It also refreshes m_contentId. False means there was no
// licence, and then nothing has been added to the array; a licence without an owner or watermarks
// still gives true.
bool RmsSecurityContext::ReadWatermarkSources(bool* ownerIsEmail, std::u16string* owner, WStrArray appData) {
  CHostByteString licence;
  if (GetLicenseBytes(licence) != 0 || HostByteStringIsEmpty(licence)) return false;
  RightsPolicy policy(licence, m_key, FALSE);
  policy.ReadAppData(licence, m_key);
  policy.ReadOwner(licence, m_key);
  policy.ReadContentId(licence, m_key, m_contentId);
  int32_t ownerType = 0;
  WCHAR* ownerId = nullptr;
  if (policy.GetOwner(&ownerType, &ownerId) == 0 && ownerId) {
    *ownerIsEmail = ownerType == kUserTypeEmail;
    *owner = ownerId;
  }
  // The owner text was allocated for this caller, and deleting null is harmless when there was
  // none.
  delete[] ownerId;
  int32_t count = 0;
  policy.GetAppDataCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    AppDataEntry* entry = nullptr;
    if (policy.GetAppDataAt(i, &entry) != 0 || !entry) continue;
    // Only position 0 qualifies: the entry's name must begin with the prefix, not merely contain
    // it.
    if (HostWideStringFind(entry->name, kDynamicWatermarkPrefix, 0) != 0) continue;
    CHostWideString text;
    DecodeWideValue(HostWideStringGetBuffer(entry->value), text);
    HostWideStringArrayAdd(appData, text);
  }
  return true;
}

// Hands over the context's own handles, so the values are valid only while the context lives. Both
// sets share m_dateText and m_timeText, which each getter formats anew when it builds its set.
void RmsSecurityContext::FillRenderValues(WatermarkRenderData* values, WStrArray texts) {
  values->texts = texts;
  values->author = m_author;
  values->currentUser = m_userName;
  values->title = m_title;
  values->dateText = m_dateText;
  values->timeText = m_timeText;
  values->contentId = m_contentId;
}

const WatermarkRenderData* RmsSecurityContext::GetDynamicWatermarkValues() {
  // The array doubles as the "already built" mark, so date and time stay those of the first
  // successful call. After a failure it is still null and the next call tries again.
  if (m_watermarkTexts) return &m_watermarkValues;
  WStrArray texts = HostWideStringArrayNew();
  bool ownerIsEmail = false;
  std::u16string owner;
  if (!ReadWatermarkSources(&ownerIsEmail, &owner, texts)) {
    HostWideStringArrayDestroy(texts);
    return &m_watermarkValues;
  }
  if (!m_copy && m_securityData) m_securityData->GetDynamicWatermarks(texts);
  m_watermarkTexts = texts;
  if (ownerIsEmail) HostWideStringSetText(m_author, owner.c_str());
  if (!m_watermarkTime) m_watermarkTime = new SYSTEMTIME{};
  GetLocalTime(m_watermarkTime);
  FormatDate(m_watermarkTime, m_dateText);
  FormatTime(m_watermarkTime, m_timeText);
  FillRenderValues(&m_watermarkValues, m_watermarkTexts);
  m_watermarkValues.time = m_watermarkTime;
  return &m_watermarkValues;
}

const WatermarkRenderData* RmsSecurityContext::GetPageRangeWatermarkValues() {
  if (m_hiddenPageTexts) return &m_hiddenPageValues;
  WStrArray licenceTexts = HostWideStringArrayNew();
  bool ownerIsEmail = false;
  std::u16string owner;
  const bool read = ReadWatermarkSources(&ownerIsEmail, &owner, licenceTexts);
  // The licence's own watermark texts are not wanted here; the read serves only for the owner and
  // the content identifier.
  HostWideStringArrayRemoveAll(licenceTexts);
  HostWideStringArrayDestroy(licenceTexts);
  if (!read) return &m_hiddenPageValues;

  WStrArray texts = HostWideStringArrayNew();
  CHostWideString profile;
  DecodeWideValue(kHiddenPageProfile, profile);
  // Must run before the profile is added to the array, and the result is kept from then on: later
  // changes to m_hiddenPages or the range members do not reach markup already built.
  FillPageRangeMarkup(profile);
  HostWideStringArrayAdd(texts, profile);
  if (!m_copy && m_securityData) m_securityData->GetDynamicWatermarks(texts);
  m_hiddenPageTexts = texts;
  if (ownerIsEmail) HostWideStringSetText(m_author, owner.c_str());
  if (!m_hiddenPageTime) m_hiddenPageTime = new SYSTEMTIME{};
  GetLocalTime(m_hiddenPageTime);
  FormatDate(m_hiddenPageTime, m_dateText);
  FormatTime(m_hiddenPageTime, m_timeText);
  FillRenderValues(&m_hiddenPageValues, m_hiddenPageTexts);
  m_hiddenPageValues.time = m_hiddenPageTime;
  return &m_hiddenPageValues;
}

// Replaces the page range of the decoded profile with the context's own. When the text does not
// parse or has no TextMarkup element, the markup stays as it came in.
void RmsSecurityContext::FillPageRangeMarkup(WStr markup) const {
  CHostByteString utf8;
  HostWideStringToUTF8(markup, utf8);
  XmlElem root = HostXmlParse(HostByteStringGetCStr(utf8), static_cast<uint32_t>(HostByteStringGetLength(utf8)), 0,
                              nullptr);
  if (!root) return;
  XmlElem textMarkup = HostXmlFindChild(root, nullptr, "TextMarkup");
  if (textMarkup) {
    // The index relies on the child order of the built-in profile, so a changed profile needs
    // kProfilePageRangeChild checked. The new range goes to the end, not into the old place.
    HostXmlRemoveChild(textMarkup, kProfilePageRangeChild);
    XmlElem range = HostXmlNewElement("PageRange");
    HostXmlSetAttrInt(range, "type", m_hiddenRangeType);
    if (m_hiddenRangeType == kPageRangeList) HostXmlSetAttr(range, "pages", m_hiddenPages.c_str());
    HostXmlSetAttrInt(range, "subtype", 0);
    HostXmlSetAttrInt(range, "from", m_hiddenFrom);
    HostXmlSetAttrInt(range, "to", m_hiddenTo);
    HostXmlAppendChild(textMarkup, range);
    CHostByteString serialised;
    HostXmlSerialize(root, serialised);
    std::string text = kXmlDeclaration;
    text.append(HostByteStringGetCStr(serialised), static_cast<size_t>(HostByteStringGetLength(serialised)));
    HostWideStringFromUTF8(markup, text.c_str(), static_cast<int32_t>(text.size()));
  }
  HostXmlRelease(root);
}

// Fills name, issuer, description, caption, origin and language in one pass from the descriptor
// for the system's default language. Without a licence or a descriptor all of them stay as they
// are, so the getters below try again on their next call.
void RmsSecurityContext::LoadPolicyTexts() {
  CHostByteString licence;
  if (GetLicenseBytes(licence) != 0 || HostByteStringIsEmpty(licence)) return;
  RightsPolicy policy(licence, m_key, FALSE);
  policy.ReadDescriptor(licence, m_key);
  DescriptorEntry* descriptor = nullptr;
  if (policy.FindDescriptor(GetSystemDefaultLCID(), &descriptor) != 0 || !descriptor) return;
  const std::u16string name = TextOf(descriptor->name);
  // In a copy, any spelling that differs only in case is replaced by the fixed one.
  if (m_copy && qw::EqualsNoCase(name, kRestrictedAccessName))
    HostWideStringSetText(m_policyName, kRestrictedAccessName);
  else
    HostWideStringSetText(m_policyName, name.c_str());
  HostWideStringSetText(m_issuerDisplayName, TextOf(descriptor->issuerDisplayName).c_str());
  HostWideStringSetText(m_policyDescription, TextOf(descriptor->description).c_str());
  // Built from the members just set: the name "Internal" with the description "Staff only" gives
  // "Internal - Staff only".
  const std::u16string caption =
      qw::FormatWide(u"%s - %s", TextOf(m_policyName).c_str(), TextOf(m_policyDescription).c_str());
  HostWideStringSetText(m_policyCaption, caption.c_str());
  m_fromTemplate = descriptor->fromTemplate;
  m_policyLcid = static_cast<int32_t>(descriptor->lcid);
}

WStr RmsSecurityContext::GetPolicyName() {
  if (HostWideStringIsEmpty(m_policyName)) LoadPolicyTexts();
  return m_policyName;
}

WStr RmsSecurityContext::GetIssuerDisplayName() {
  if (HostWideStringIsEmpty(m_issuerDisplayName)) LoadPolicyTexts();
  return m_issuerDisplayName;
}

WStr RmsSecurityContext::GetPolicyDescription() {
  // Tests the name, not the description, so a policy whose description is empty is not read again
  // on each call.
  if (HostWideStringIsEmpty(m_policyName)) LoadPolicyTexts();
  return m_policyDescription;
}

WStr RmsSecurityContext::GetPolicyCaption() {
  if (HostWideStringIsEmpty(m_policyCaption)) LoadPolicyTexts();
  return m_policyCaption;
}

int32_t RmsSecurityContext::GetPolicyLcid() {
  // -1 marks a language that has not been read yet.
  if (m_policyLcid == -1) LoadPolicyTexts();
  return m_policyLcid;
}

int32_t RmsSecurityContext::IsFromTemplate() {
  if (HostWideStringIsEmpty(m_policyName)) LoadPolicyTexts();
  return m_fromTemplate;
}

// Compares with the localised texts of the resources, both name and description and with case.
// Returns 0 only when both match.
int32_t RmsSecurityContext::DiffersFromRestrictedAccess() {
  CHostWideString name, description;
  LoadResString(kStringRestrictedAccess, name);
  LoadResString(kStringRestrictedAccessDescription, description);
  const bool same = TextOf(GetPolicyName()) == TextOf(name) && TextOf(GetPolicyDescription()) == TextOf(description);
  return same ? 0 : 1;
}

const WCHAR* const* RmsSecurityContext::GetConnectionInfo() {
  if (!m_connection[0] && !m_connection[1]) {
    CHostByteString licence;
    if (GetLicenseBytes(licence) == 0 && !HostByteStringIsEmpty(licence)) {
      RightsPolicy policy(licence, m_key, FALSE);
      policy.ReadConnectionInfo(licence, m_key);
      const IPC_CONNECTION_INFO* info = policy.GetConnectionInfoPtr();
      // Index 0 is the intranet address, index 1 the extranet one; a missing address leaves its
      // slot null.
      const WCHAR* addresses[2] = {info->intranetUrl, info->extranetUrl};
      for (int i = 0; i < 2; ++i) {
        if (!addresses[i] || !*addresses[i]) continue;
        const size_t length = qw::WideLen(addresses[i]);
        // Copied because the connection information comes from the local policy object, while the
        // array returned lives with the context.
        m_connection[i] = new WCHAR[length + 1];
        std::memcpy(m_connection[i], addresses[i], (length + 1) * sizeof(WCHAR));
      }
    }
  }
  return m_connection;
}

WStr RmsSecurityContext::GetContentExpirationText() {
  if (!HostWideStringIsEmpty(m_expirationText)) return m_expirationText;
  CHostByteString licence;
  if (GetLicenseBytes(licence) != 0 || HostByteStringIsEmpty(licence)) return m_expirationText;
  RightsPolicy policy(licence, m_key, FALSE);
  policy.ReadValidity(licence, m_key);
  SYSTEMTIME start{};
  uint32_t minutes = 0;
  // A validity of 0 minutes or one that cannot be read is shown with the "never" text.
  if (policy.GetValidity(&start, &minutes) == 0 && minutes != 0) {
    int64_t seconds = 0;
    if (start.wYear >= 1900) {
      FILETIME localStart{}, universal{};
      // The start is taken as local time and moved to UTC seconds, and Time64ToLocalSystemTime
      // moves the sum back. A start on 1 March at 10:00 with 1440 minutes adds 86400 seconds and
      // ends on 2 March at 10:00.
      if (SystemTimeToFileTime(&start, &localStart) && LocalFileTimeToFileTime(&localStart, &universal)) {
        const int64_t ticks = static_cast<int64_t>((uint64_t{universal.dwHighDateTime} << 32) | universal.dwLowDateTime);
        seconds = (ticks - 116444736000000000LL) / 10000000LL;
      }
    }
    SYSTEMTIME end{};
    // Widened before multiplying, since a large count of minutes times 60 would not fit in 32
    // bits. If the conversion fails, the text stays empty and is worked out again on the next
    // call.
    if (Time64ToLocalSystemTime(seconds + int64_t{minutes} * 60, &end)) {
      CHostWideString date, time;
      FormatDate(&end, date);
      FormatTime(&end, time);
      const std::u16string text = TextOf(date) + u" " + TextOf(time);
      HostWideStringSetText(m_expirationText, text.c_str());
    }
  } else {
    LoadResString(kStringNever, m_expirationText);
  }
  return m_expirationText;
}

WStr RmsSecurityContext::GetLicenseIntervalText() {
  if (!HostWideStringIsEmpty(m_intervalText)) return m_intervalText;
  CHostByteString licence;
  if (GetLicenseBytes(licence) != 0 || HostByteStringIsEmpty(licence)) return m_intervalText;
  RightsPolicy policy(licence, m_key, FALSE);
  policy.ReadIntervalTime(licence, m_key);
  int32_t days = -1;
  // 0 days is a real interval and is shown as 0; a negative value or a failed read gives the
  // "never" text.
  if (policy.GetIntervalTime(&days) == 0 && days >= 0)
    HostWideStringSetText(m_intervalText, qw::FormatWide(u"%d", days).c_str());
  else
    LoadResString(kStringNever, m_intervalText);
  return m_intervalText;
}

int32_t RmsSecurityContext::UsesDeprecatedEncryption() {
  // A separate mark is needed because 0 is also a valid answer. It is set only after a licence was
  // available, so an early call does not fix the default for good.
  if (m_deprecatedEncryptionRead) return m_deprecatedEncryption;
  CHostByteString licence;
  if (GetLicenseBytes(licence) != 0 || HostByteStringIsEmpty(licence)) return m_deprecatedEncryption;
  RightsPolicy policy(licence, m_key, FALSE);
  int32_t flag = 0;
  policy.GetDeprecatedEncryption(&flag);
  m_deprecatedEncryption = flag;
  m_deprecatedEncryptionRead = 1;
  return m_deprecatedEncryption;
}
