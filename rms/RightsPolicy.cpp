/*
 * Holds the terms of an RMS licence in memory and moves them between the RMS client and the
 * plug-in. A policy starts from licence bytes, from a template id or from scratch; reading fetches
 * one property at a time and a Take method copies it into the members, whichever source it came
 * from. The editing methods change members alone. Serialize and SerializeForTemplate pass them to
 * the licence through Commit, for a policy from scratch only, and then ask the client for the
 * bytes. The lists own their entries, and lookups walk them from the end.
 */
#include "rms/RightsPolicy.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include "policyui/RightsTemplate.h"
#include "rms/RmsClientApi.h"
#include "rms/UsageRights.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

constexpr UINT kErrorIcon = 0x10;
// FILETIME counts in units of 100 nanoseconds.
constexpr uint64_t kTicksPerSecond = 10'000'000;
constexpr uint64_t kTicksPerMinute = 60 * kTicksPerSecond;
// The year a calendar time before 1900 is counted as.
constexpr WORD kEarliestCalendarYear = 1900;

// Returns the host string's own buffer, never null. It is not a copy, so the string must stay
// alive and unchanged while the pointer is used, as Commit needs it to.
const WCHAR* TextOf(WStr text) {
  const WCHAR* buffer = text ? HostWideStringGetBuffer(text) : nullptr;
  return buffer ? buffer : u"";
}

bool IsEmpty(const WCHAR* text) { return !text || !*text; }

// A null host string matches nothing, not even empty text.
bool SameText(WStr text, const WCHAR* other) { return text && HostWideStringCompareTextEx(text, other) == 0; }

// The caller owns the copy and frees it with delete[]. Empty text gives a string of just the
// terminator.
WCHAR* NewCopy(std::u16string_view text) {
  auto* copy = new WCHAR[text.size() + 1];
  std::copy(text.begin(), text.end(), copy);
  copy[text.size()] = 0;
  return copy;
}

// The host array stores untyped pointers, so `Entry` must be the type the list was filled with;
// nothing checks it.
template <class Entry>
Entry* EntryAt(PtrArray list, int32_t index) {
  return static_cast<Entry*>(HostPtrArrayGetAt(list, index));
}

// Deletes the entries as their real type, so that their destructors release the host strings, and
// only then the array. The list is null afterwards.
template <class Entry>
void DestroyList(PtrArray& list) {
  if (!list) return;
  const int32_t count = HostPtrArrayGetSize(list);
  for (int32_t i = 0; i < count; ++i) delete EntryAt<Entry>(list, i);
  HostPtrArrayDestroy(list);
  list = nullptr;
}

// Looks for exactly this right; holding the owner right does not count as holding the others.
bool HoldsRight(const UserRightsEntry& user, const WCHAR* right) {
  const int32_t count = HostWideStringArrayGetSize(user.rights);
  for (int32_t i = 0; i < count; ++i)
    if (SameText(HostWideStringArrayGetAt(user.rights, i), right)) return true;
  return false;
}

// Does not look for duplicates; GrantUserRight asks HoldsRight first.
void AddRight(UserRightsEntry& user, const WCHAR* right) {
  CHostWideString text(right, -1);
  HostWideStringArrayAdd(user.rights, text);
}

// The licence bytes as the client takes them; false when there are none.
bool AsBuffer(BStr licenseBytes, IPC_BUFFER* buffer) {
  if (!licenseBytes || HostByteStringIsEmpty(licenseBytes)) return false;
  const int32_t length = HostByteStringGetLength(licenseBytes);
  const char* data = HostByteStringGetCStr(licenseBytes);
  if (length <= 0 || !data) return false;
  // The buffer points into the byte string and copies nothing, so it is good only while that
  // string lives unchanged. The cast is needed because the client's structure has a non-const
  // pointer.
  buffer->data = const_cast<char*>(data);
  buffer->size = static_cast<DWORD>(length);
  return true;
}

// One property of licence bytes, released after `take` has read it.
template <class Take>
HRESULT WithSerializedProperty(BStr licenseBytes, IPC_KEY_HANDLE key, DWORD property, Take take) {
  // `take` must copy what it needs, because the value is freed right after it. It is not called
  // when the client fails or gives no value, so the members then keep what they held and `take`
  // may rely on a non-null pointer.
  IPC_BUFFER buffer{};
  if (!AsBuffer(licenseBytes, &buffer)) return E_INVALIDARG;
  LPVOID value = nullptr;
  const HRESULT hr = rmsclient::IpcGetSerializedLicenseProperty(&buffer, property, key, 0, &value);
  if (SUCCEEDED(hr) && value) take(value);
  if (value) rmsclient::IpcFreeMemory(value);
  return hr;
}

// One property of a licence handle, released after `take` has read it.
template <class Take>
HRESULT WithHandleProperty(IPC_LICENSE_HANDLE license, DWORD property, Take take) {
  // The same contract as for licence bytes, for a policy whose licence handle may be null after a
  // failed creation.
  if (!license) return E_INVALIDARG;
  LPVOID value = nullptr;
  const HRESULT hr = rmsclient::IpcGetLicenseProperty(license, property, 0, &value);
  if (SUCCEEDED(hr) && value) take(value);
  if (value) rmsclient::IpcFreeMemory(value);
  return hr;
}

IPC_PROMPT_CONTEXT MainWindowPrompt() {
  IPC_PROMPT_CONTEXT prompt{};
  prompt.size = sizeof prompt;
  prompt.parentWindow = HostAppGetMainWindow();
  return prompt;
}

// The high half is widened before the shift, which would otherwise lose it: high 1 and low 0 are
// 4294967296 ticks.
uint64_t Ticks(const FILETIME& time) { return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime; }

// Seconds of a calendar time read as local time; false for invalid fields.
bool LocalCalendarSeconds(const SYSTEMTIME& time, int64_t* seconds) {
  // The year is raised in a copy, leaving the caller's time as it was. The seconds count from the
  // FILETIME epoch, and SetValidityRange uses just the difference between two of them.
  SYSTEMTIME calendar = time;
  if (calendar.wYear < kEarliestCalendarYear) calendar.wYear = kEarliestCalendarYear;
  FILETIME local{};
  FILETIME universal{};
  if (!SystemTimeToFileTime(&calendar, &local) || !LocalFileTimeToFileTime(&local, &universal)) return false;
  *seconds = static_cast<int64_t>(Ticks(universal) / kTicksPerSecond);
  return true;
}

}  // namespace

// ---- Entries

UserRightsEntry::UserRightsEntry() : userId(HostWideStringNew()), rights(HostWideStringArrayNew()) {}

UserRightsEntry::~UserRightsEntry() {
  if (userId) HostWideStringDestroy(userId);
  if (rights) HostWideStringArrayDestroy(rights);
}

AppDataEntry::AppDataEntry() : name(HostWideStringNew()), value(HostWideStringNew()) {}

AppDataEntry::~AppDataEntry() {
  if (name) HostWideStringDestroy(name);
  if (value) HostWideStringDestroy(value);
}

DescriptorEntry::DescriptorEntry()
    : name(HostWideStringNew()),
      description(HostWideStringNew()),
      issuerDisplayName(HostWideStringNew()),
      languageName(HostWideStringNew()) {}

DescriptorEntry::~DescriptorEntry() {
  if (name) HostWideStringDestroy(name);
  if (description) HostWideStringDestroy(description);
  if (issuerDisplayName) HostWideStringDestroy(issuerDisplayName);
  if (languageName) HostWideStringDestroy(languageName);
}

// ---- Construction

void RightsPolicy::Init() {
  // The lists must exist before anything is read, since the Take methods append to them.
  m_users = HostPtrArrayNew();
  m_appData = HostPtrArrayNew();
  m_descriptors = HostPtrArrayNew();
}

// Without `readAll` just the connection addresses are read. This constructor makes no licence
// handle, so Serialize answers 1 unless one is set. The service address is derived last, as it is
// built from the addresses just read.
RightsPolicy::RightsPolicy(BStr licenseBytes, IPC_KEY_HANDLE key, BOOL readAll) {
  Init();
  m_kind = kPolicyFromLicense;
  if (readAll)
    ReadAllFromBytes(licenseBytes, key);
  else
    ReadConnectionInfo(licenseBytes, key);
  DeriveServiceUrl();
}

// A failure still leaves a constructed object with a null licence, so the caller has to look at
// `result`. The issuer's addresses are copied and need not outlive the call.
RightsPolicy::RightsPolicy(const IPC_TEMPLATE_ISSUER* templateIssuer, HRESULT* result) {
  Init();
  m_kind = kPolicyFromScratch;
  const HRESULT hr = rmsclient::IpcCreateLicenseFromScratch(templateIssuer, 0, &m_license);
  if (FAILED(hr)) m_license = nullptr;
  if (templateIssuer)
    SetConnectionInfo(templateIssuer->connectionInfo.intranetUrl, templateIssuer->connectionInfo.extranetUrl);
  DeriveServiceUrl();
  if (result) *result = hr;
}

// After a failure nothing is read and no service address is derived.
RightsPolicy::RightsPolicy(const WCHAR* templateId, BOOL readAll, HRESULT* result) {
  Init();
  m_kind = kPolicyFromTemplate;
  const HRESULT hr = rmsclient::IpcCreateLicenseFromTemplateID(templateId, 0, &m_license);
  if (FAILED(hr)) {
    m_license = nullptr;
  } else {
    if (readAll)
      ReadAllFromHandle();
    else
      WithHandleProperty(m_license, IPC_LICENSE_PROP_CONNECTION_INFO,
                         [this](const void* value) { TakeConnectionInfo(value); });
    DeriveServiceUrl();
  }
  if (result) *result = hr;
}

RightsPolicy::~RightsPolicy() {
  if (m_license) rmsclient::IpcCloseHandle(m_license);
  DestroyList<UserRightsEntry>(m_users);
  DestroyList<AppDataEntry>(m_appData);
  DestroyList<DescriptorEntry>(m_descriptors);
}

// Both addresses are changed only together here, because m_connectionInfo points into the two
// strings. Changing either string without rebuilding the structure could leave it with a dangling
// pointer.
void RightsPolicy::SetConnectionInfo(const WCHAR* intranet, const WCHAR* extranet) {
  m_intranetUrl = intranet ? intranet : u"";
  m_extranetUrl = extranet ? extranet : u"";
  m_connectionInfo = {m_intranetUrl.c_str(), m_extranetUrl.c_str()};
}

std::u16string MakeExtendedServiceUrl(const std::u16string& licensingUrl) {
  // The last path segment is replaced: "a/b/licensing" becomes "a/b" followed by
  // kExtendedServicePath. An address without a slash, an empty one included, gives that path
  // alone.
  const size_t slash = licensingUrl.rfind(u'/');
  std::u16string url = slash == std::u16string::npos ? std::u16string() : licensingUrl.substr(0, slash);
  return url + kExtendedServicePath;
}

void RightsPolicy::DeriveServiceUrl() {
  // The intranet address wins; the extranet one is used when the other is empty.
  m_serviceUrl = MakeExtendedServiceUrl(m_intranetUrl.empty() ? m_extranetUrl : m_intranetUrl);
}

void RightsPolicy::ReadAllFromHandle() {
  WithHandleProperty(m_license, IPC_LICENSE_PROP_VALIDITY, [this](const void* v) { TakeValidity(v); });
  WithHandleProperty(m_license, IPC_LICENSE_PROP_INTERVAL, [this](const void* v) { TakeInterval(v); });
  WithHandleProperty(m_license, IPC_LICENSE_PROP_OWNER, [this](const void* v) { TakeOwner(v); });
  WithHandleProperty(m_license, IPC_LICENSE_PROP_USER_RIGHTS, [this](const void* v) { TakeUsers(v); });
  WithHandleProperty(m_license, IPC_LICENSE_PROP_APP_DATA, [this](const void* v) { TakeAppData(v); });
  WithHandleProperty(m_license, IPC_LICENSE_PROP_CONNECTION_INFO, [this](const void* v) { TakeConnectionInfo(v); });
  // A handle has no licence bytes to search, so a descriptor lacking its name or description is
  // kept with empty texts.
  WithHandleProperty(m_license, IPC_LICENSE_PROP_DESCRIPTOR,
                     [this](const void* v) { TakeDescriptor(v, FALSE, nullptr); });
  WithHandleProperty(m_license, IPC_LICENSE_PROP_REFERRAL_URL, [this](const void* v) { TakeReferralUrl(v); });
}

// The properties are read independently, so one that fails does not stop the rest. The list
// readers append without clearing, so a second call would hold the users, application data and
// descriptors twice.
void RightsPolicy::ReadAllFromBytes(BStr licenseBytes, IPC_KEY_HANDLE key) {
  ReadValidity(licenseBytes, key);
  ReadIntervalTime(licenseBytes, key);
  ReadOwner(licenseBytes, key);
  ReadUsers(licenseBytes, key);
  ReadAppData(licenseBytes, key);
  ReadConnectionInfo(licenseBytes, key);
  ReadDescriptor(licenseBytes, key);
  ReadReferralUrl(licenseBytes, key);
}

// Meant for a policy built without `readAll`; after a full read it would add the same entries
// again.
void RightsPolicy::ReadAppDataFromHandle() {
  WithHandleProperty(m_license, IPC_LICENSE_PROP_APP_DATA, [this](const void* v) { TakeAppData(v); });
}

// With valid arguments the policy is handed out even when the client failed, and the caller must
// delete it. The two template functions below set it to null instead.
HRESULT CreateRightsPolicyFromScratch(RightsPolicy** policy, const IPC_TEMPLATE_ISSUER* templateIssuer) {
  if (!policy || !templateIssuer) return 1;
  HRESULT hr = S_OK;
  *policy = new RightsPolicy(templateIssuer, &hr);
  return hr;
}

HRESULT CreateRightsPolicyFromTemplate(RightsPolicy** policy, const WCHAR* templateId, HWND owner) {
  if (!policy) return 1;
  *policy = nullptr;
  HRESULT hr = S_OK;
  auto* made = new RightsPolicy(templateId, FALSE, &hr);
  if (FAILED(hr)) {
    delete made;
    // An expired template has a text of its own in the plug-in; for other errors the client is
    // asked for one, and if it has none no box is shown.
    if (hr == IPC_E_TEMPLATE_EXPIRED) {
      ShowPluginMessageBoxById(kTemplateExpiredString, kErrorIcon, owner, FALSE);
    } else {
      LPWSTR text = nullptr;
      if (SUCCEEDED(rmsclient::IpcGetErrorMessageText(hr, 0, &text)) && text)
        ShowPluginMessageBox(text, nullptr, kErrorIcon, owner);
      if (text) rmsclient::IpcFreeMemory(text);
    }
    return hr;
  }
  // The policy was built without `readAll` and holds only the connection addresses so far, so the
  // application data is added here once.
  made->ReadAppDataFromHandle();
  *policy = made;
  return hr;
}

HRESULT CreateRightsPolicyFromCustomTemplate(RightsPolicy** policy, const WCHAR* templatePath, HWND /*owner*/,
                                             const IPC_TEMPLATE_ISSUER* templateIssuer) {
  if (!policy || IsEmpty(templatePath) || !templateIssuer) return 1;
  *policy = nullptr;
  HRESULT hr = S_OK;
  auto* made = new RightsPolicy(templateIssuer, &hr);
  if (FAILED(hr)) {
    delete made;
    return hr;
  }
  RightsTemplateRecord record;
  hr = record.LoadFromFile(templatePath);
  // The comparison is with S_OK and not with FAILED, because functions here answer 1 for bad
  // arguments, which FAILED takes for success.
  if (hr == S_OK) hr = record.ApplyToPolicy(made);
  if (hr != S_OK) {
    delete made;
    return hr;
  }
  *policy = made;
  return S_OK;
}

// ---- Editing

UserRightsEntry* RightsPolicy::FindLastUser(const WCHAR* userId, int32_t userType) const {
  // Walks from the end, so of several entries with the same id the one added last is found. A
  // `userType` of 0 matches every type.
  for (int32_t i = HostPtrArrayGetSize(m_users) - 1; i >= 0; --i) {
    UserRightsEntry* user = EntryAt<UserRightsEntry>(m_users, i);
    if (user && (userType == 0 || user->userType == userType) && SameText(user->userId, userId)) return user;
  }
  return nullptr;
}

// Appends without looking for an entry with the same id; a second call for one user makes a second
// entry, which then hides the first from FindLastUser. A user always starts with a right, the view
// right if none is given.
int32_t RightsPolicy::AddUser(int32_t userType, const WCHAR* userId, const WCHAR* firstRight) {
  if (userType == 0 || IsEmpty(userId)) return 1;
  auto* user = new UserRightsEntry;
  user->userType = userType;
  HostWideStringSetText(user->userId, userId);
  AddRight(*user, IsEmpty(firstRight) ? kRightView : firstRight);
  HostPtrArrayAdd(m_users, user);
  return 0;
}

// An unknown id is added as an e-mail user with the view right first. Granting the edit right to a
// new user thus leaves view and edit, while granting view to that user leaves view once.
int32_t RightsPolicy::GrantUserRight(const WCHAR* userId, const WCHAR* right) {
  if (IsEmpty(userId) || IsEmpty(right)) return 1;
  UserRightsEntry* user = FindLastUser(userId, 0);
  if (!user) {
    AddUser(kUserTypeEmail, userId, kRightView);
    user = FindLastUser(userId, 0);
    if (!user) return 1;
  }
  if (!HoldsRight(*user, right)) AddRight(*user, right);
  return 0;
}

int32_t RightsPolicy::GrantAnyoneRight(const WCHAR* right) {
  if (IsEmpty(right)) return 1;
  // The entry is made here with the special type, because GrantUserRight would add an unknown id
  // as an e-mail user. As the newest entry it is also the one GrantUserRight then finds.
  if (!HasAnyone()) AddUser(kUserTypeSpecial, kSpecialUserAnyone, kRightView);
  return GrantUserRight(kSpecialUserAnyone, right);
}

// The issuer name is optional; language, name and description are required. A second descriptor
// for a language does not replace the first, but FindDescriptor then returns the later one.
int32_t RightsPolicy::AddDescriptor(LCID lcid, const WCHAR* name, const WCHAR* description,
                                    const WCHAR* issuerDisplayName) {
  if (lcid == 0 || IsEmpty(name) || IsEmpty(description)) return 1;
  auto* entry = new DescriptorEntry;
  entry->lcid = lcid;
  HostWideStringSetText(entry->name, name);
  HostWideStringSetText(entry->description, description);
  if (issuerDisplayName) HostWideStringSetText(entry->issuerDisplayName, issuerDisplayName);
  HostPtrArrayAdd(m_descriptors, entry);
  return 0;
}

// Stored only; Commit turns an e-mail owner into a user entry with the owner right.
int32_t RightsPolicy::SetOwner(int32_t ownerType, const WCHAR* ownerId) {
  if (ownerType == kOwnerNone || IsEmpty(ownerId)) return 1;
  m_ownerType = ownerType;
  m_ownerId = ownerId;
  return 0;
}

int32_t RightsPolicy::SetReferralUrl(const WCHAR* url) {
  if (IsEmpty(url)) return 1;
  m_referralUrl = url;
  return 0;
}

int32_t RightsPolicy::SetIntervalTime(int32_t days) {
  // Every negative value is stored as -1, meaning no interval. 0 is a real value and Commit writes
  // it.
  m_interval = days < 0 ? -1 : days;
  return 0;
}

int32_t RightsPolicy::SetValidityMinutes(uint32_t minutes) {
  // Widened first, so that even the largest minute count fits: 4294967295 * 600000000 is about
  // 2.6e18. 0 minutes means no validity term. No start is set here, so Commit uses the current
  // time unless SetValidityRange gave one.
  m_duration = uint64_t{minutes} * kTicksPerMinute;
  return 0;
}

int32_t RightsPolicy::SetValidityRange(const SYSTEMTIME* from, const SYSTEMTIME* to) {
  // All checks come before the first member is changed, so a rejected range leaves the former term
  // in place.
  if (!from || !to) return 1;
  int64_t fromSeconds = 0;
  int64_t toSeconds = 0;
  FILETIME start{};
  if (!LocalCalendarSeconds(*from, &fromSeconds) || !LocalCalendarSeconds(*to, &toSeconds) ||
      !SystemTimeToFileTime(from, &start))
    return 1;
  // An empty or reversed range would read as "no validity term" or as a
  // term that wrapped around; neither is what the caller meant.
  if (toSeconds <= fromSeconds) return 1;
  // Keeps Commit from replacing this start with the current time.
  m_startGiven = 1;
  m_start = start;
  // From 10:00 to 11:30 on one day is 5400 seconds, or 54000000000 ticks, which GetValidity gives
  // back as 90 minutes.
  m_duration = static_cast<uint64_t>(toSeconds - fromSeconds) * kTicksPerSecond;
  return 0;
}

int32_t RightsPolicy::GetDeprecatedEncryption(int32_t* flag) const {
  if (flag) *flag = m_deprecatedEncryption;
  return 0;
}

// ---- Reading from licence bytes

void RightsPolicy::TakeValidity(const void* value) {
  const auto* term = static_cast<const IPC_TERM*>(value);
  m_start = term->start;
  m_duration = term->duration;
}

void RightsPolicy::TakeInterval(const void* value) {
  const DWORD days = *static_cast<const DWORD*>(value);
  // A larger count would turn negative in the cast and then read as no interval; 0xFFFFFFFF, for
  // one, would become -1. It is held at 2147483647 instead.
  m_interval = days > static_cast<DWORD>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                              : static_cast<int32_t>(days);
}

void RightsPolicy::TakeOwner(const void* value) {
  const auto* user = static_cast<const IPC_USER*>(value);
  m_ownerType = static_cast<int32_t>(user->type);
  // A missing id is stored as empty, for which GetOwner answers that there is no owner.
  m_ownerId = user->id ? user->id : u"";
}

void RightsPolicy::TakeUsers(const void* value) {
  const auto* list = static_cast<const IPC_USER_RIGHTS_LIST*>(value);
  // Entries are appended last first, so users A, B, C of the licence are stored as C, B, A.
  // FindLastUser walks from the end and so meets the licence's first entry for an id first. Users
  // without an id are dropped.
  for (DWORD i = list->count; i-- > 0;) {
    const IPC_USER_RIGHTS& source = list->entries[i];
    if (IsEmpty(source.user.id)) continue;
    auto* user = new UserRightsEntry;
    user->userType = static_cast<int32_t>(source.user.type);
    HostWideStringSetText(user->userId, source.user.id);
    // Rights are reversed in the same way, which HoldsRight does not mind. A null list gives a
    // user with no rights.
    for (DWORD r = source.rightCount; source.rights && r-- > 0;)
      if (!IsEmpty(source.rights[r])) AddRight(*user, source.rights[r]);
    HostPtrArrayAdd(m_users, user);
  }
}

void RightsPolicy::TakeAppData(const void* value) {
  const auto* list = static_cast<const IPC_NAME_VALUE_LIST*>(value);
  // Stored last first, like the users. An entry needs a name, but a missing value is kept as empty
  // text.
  for (DWORD i = list->count; i-- > 0;) {
    const IPC_NAME_VALUE& source = list->entries[i];
    if (IsEmpty(source.name)) continue;
    auto* entry = new AppDataEntry;
    HostWideStringSetText(entry->name, source.name);
    entry->lcid = source.lcid;
    HostWideStringSetText(entry->value, source.value ? source.value : u"");
    HostPtrArrayAdd(m_appData, entry);
  }
}

void RightsPolicy::TakeConnectionInfo(const void* value) {
  const auto* info = static_cast<const IPC_CONNECTION_INFO*>(value);
  SetConnectionInfo(info->intranetUrl, info->extranetUrl);
}

// Always adds exactly one entry. `copyFromTemplate` decides whether the template flag is taken
// over; `licenseBytes` may be null and is used only when the client's texts are incomplete.
void RightsPolicy::TakeDescriptor(const void* value, BOOL copyFromTemplate, BStr licenseBytes) {
  const auto* info = static_cast<const IPC_TEMPLATE_INFO*>(value);
  auto* entry = new DescriptorEntry;
  if (info->issuerDisplayName) HostWideStringSetText(entry->issuerDisplayName, info->issuerDisplayName);
  if (copyFromTemplate) entry->fromTemplate = info->fromTemplate ? 1 : 0;
  // Both texts are needed. If either is missing, neither is taken: the language becomes the system
  // default and the texts are searched for in the licence bytes, staying empty if they are not
  // found there.
  if (!IsEmpty(info->name) && !IsEmpty(info->description)) {
    entry->lcid = info->lcid;
    HostWideStringSetText(entry->name, info->name);
    HostWideStringSetText(entry->description, info->description);
  } else {
    entry->lcid = GetSystemDefaultLCID();
    IPC_BUFFER buffer{};
    if (AsBuffer(licenseBytes, &buffer)) {
      std::u16string name;
      std::u16string description;
      ExtractDescriptorTexts(static_cast<const char*>(buffer.data), buffer.size, &name, &description);
      HostWideStringSetText(entry->name, name.c_str());
      HostWideStringSetText(entry->description, description.c_str());
    }
  }
  HostPtrArrayAdd(m_descriptors, entry);
}

// The pointer can't be null here, since the property helpers call a Take method only with a value.
void RightsPolicy::TakeReferralUrl(const void* value) { m_referralUrl = static_cast<const WCHAR*>(value); }

// This and the next readers drop the client's result; after a failure the members simply stay as
// they were.
void RightsPolicy::ReadValidity(BStr licenseBytes, IPC_KEY_HANDLE key) {
  WithSerializedProperty(licenseBytes, key, IPC_LICENSE_PROP_VALIDITY, [this](const void* v) { TakeValidity(v); });
}

void RightsPolicy::ReadIntervalTime(BStr licenseBytes, IPC_KEY_HANDLE key) {
  WithSerializedProperty(licenseBytes, key, IPC_LICENSE_PROP_INTERVAL, [this](const void* v) { TakeInterval(v); });
}

void RightsPolicy::ReadOwner(BStr licenseBytes, IPC_KEY_HANDLE key) {
  WithSerializedProperty(licenseBytes, key, IPC_LICENSE_PROP_OWNER, [this](const void* v) { TakeOwner(v); });
}

void RightsPolicy::ReadUsers(BStr licenseBytes, IPC_KEY_HANDLE key) {
  WithSerializedProperty(licenseBytes, key, IPC_LICENSE_PROP_USER_RIGHTS, [this](const void* v) { TakeUsers(v); });
}

void RightsPolicy::ReadAppData(BStr licenseBytes, IPC_KEY_HANDLE key) {
  WithSerializedProperty(licenseBytes, key, IPC_LICENSE_PROP_APP_DATA, [this](const void* v) { TakeAppData(v); });
}

void RightsPolicy::ReadConnectionInfo(BStr licenseBytes, IPC_KEY_HANDLE key) {
  WithSerializedProperty(licenseBytes, key, IPC_LICENSE_PROP_CONNECTION_INFO,
                         [this](const void* v) { TakeConnectionInfo(v); });
}

void RightsPolicy::ReadDescriptor(BStr licenseBytes, IPC_KEY_HANDLE key) {
  WithSerializedProperty(licenseBytes, key, IPC_LICENSE_PROP_DESCRIPTOR,
                         [this, licenseBytes](const void* v) { TakeDescriptor(v, TRUE, licenseBytes); });
}

void RightsPolicy::ReadReferralUrl(BStr licenseBytes, IPC_KEY_HANDLE key) {
  WithSerializedProperty(licenseBytes, key, IPC_LICENSE_PROP_REFERRAL_URL,
                         [this](const void* v) { TakeReferralUrl(v); });
}

// Writes to the caller's string and leaves the policy alone. Unlike the other readers it reports
// the result, and after a failure the string is unchanged.
HRESULT RightsPolicy::ReadContentId(BStr licenseBytes, IPC_KEY_HANDLE key, WStr contentId) const {
  if (!contentId) return E_INVALIDARG;
  return WithSerializedProperty(licenseBytes, key, IPC_LICENSE_PROP_CONTENT_ID, [contentId](const void* v) {
    HostWideStringSetText(contentId, static_cast<const WCHAR*>(v));
  });
}

void ExtractDescriptorTexts(const char* bytes, size_t length, std::u16string* name, std::u16string* description) {
  if (!bytes) return;
  // The view is bounded by `length`, so the bytes need no terminator. Only the first DESCRIPTOR
  // element is looked at.
  const std::string_view licence(bytes, length);
  const size_t open = licence.find("<DESCRIPTOR>");
  if (open == std::string_view::npos) return;
  const size_t close = licence.find("</DESCRIPTOR>", open);
  if (close == std::string_view::npos) return;
  const std::string_view element = licence.substr(open, close - open);

  constexpr std::string_view kName = ":NAME ";
  constexpr std::string_view kDescription = ":DESCRIPTION ";
  // An element holding ":NAME Secret:DESCRIPTION Staff only;" gives "Secret" and "Staff only". The
  // description marker is searched for behind the name marker, so the length between them can't be
  // negative.
  const size_t nameAt = element.find(kName);
  if (nameAt == std::string_view::npos) return;
  const size_t nameStart = nameAt + kName.size();
  const size_t descriptionAt = element.find(kDescription, nameStart);
  if (descriptionAt == std::string_view::npos) return;
  if (name) *name = qw::Utf8ToWide(element.substr(nameStart, descriptionAt - nameStart));
  const size_t descriptionStart = descriptionAt + kDescription.size();
  // The description ends at the first semicolon, even one inside its text. Without a semicolon the
  // name has already been stored and the description stays untouched.
  const size_t end = element.find(';', descriptionStart);
  if (end == std::string_view::npos) return;
  if (description) *description = qw::Utf8ToWide(element.substr(descriptionStart, end - descriptionStart));
}

// ---- Queries

int32_t RightsPolicy::GetUserRightsCount(int32_t* count) const {
  if (count) *count = HostPtrArrayGetSize(m_users);
  return 0;
}

// The entry still belongs to the policy: the caller must not delete it or use it after the policy
// is gone.
int32_t RightsPolicy::GetUserRightsAt(int32_t index, UserRightsEntry** entry) const {
  if (!entry || index < 0 || index >= HostPtrArrayGetSize(m_users)) return 1;
  *entry = EntryAt<UserRightsEntry>(m_users, index);
  return 0;
}

int32_t RightsPolicy::FindUserRights(const WCHAR* userId, UserRightsEntry** entry) const {
  if (IsEmpty(userId) || !entry) return 1;
  UserRightsEntry* user = FindLastUser(userId, 0);
  if (!user) return 1;
  *entry = user;
  return 0;
}

int32_t RightsPolicy::GetUserLevel(const WCHAR* userId, int32_t* level) const {
  UserRightsEntry* user = nullptr;
  if (!level || FindUserRights(userId, &user) != 0) return 1;
  // The highest level wins, so the tests run from the strongest right down: view and edit together
  // give the change level. A user without any of these rights counts as a reader, even without the
  // view right.
  if (HoldsRight(*user, kRightOwner))
    *level = kUserLevelFullControl;
  else if (HoldsRight(*user, kRightEdit) || HoldsRight(*user, kRightDocEdit) || HoldsRight(*user, kRightModify))
    *level = kUserLevelChange;
  else
    *level = kUserLevelRead;
  return 0;
}

// Asks for the special type too, so an e-mail user with the same id does not count.
BOOL RightsPolicy::HasAnyone() const { return FindLastUser(kSpecialUserAnyone, kUserTypeSpecial) != nullptr; }

BOOL RightsPolicy::AnyUserHasRight(const WCHAR* right) const {
  if (IsEmpty(right)) return FALSE;
  for (int32_t i = HostPtrArrayGetSize(m_users) - 1; i >= 0; --i) {
    UserRightsEntry* user = EntryAt<UserRightsEntry>(m_users, i);
    // The special owner user is passed over because Commit always gives it the owner right, which
    // would otherwise answer for real users.
    if (!user || SameText(user->userId, kSpecialUserOwner)) continue;
    if (HoldsRight(*user, right)) return TRUE;
  }
  return FALSE;
}

int32_t RightsPolicy::GetDescriptorCount(int32_t* count) const {
  if (count) *count = HostPtrArrayGetSize(m_descriptors);
  return 0;
}

int32_t RightsPolicy::GetDescriptorAt(int32_t index, DescriptorEntry** entry) const {
  if (!entry || index < 0 || index >= HostPtrArrayGetSize(m_descriptors)) return 1;
  *entry = EntryAt<DescriptorEntry>(m_descriptors, index);
  return 0;
}

int32_t RightsPolicy::FindDescriptor(LCID lcid, DescriptorEntry** entry) const {
  const int32_t count = HostPtrArrayGetSize(m_descriptors);
  if (!entry || count <= 0) return 1;
  for (int32_t i = count - 1; i >= 0; --i) {
    DescriptorEntry* descriptor = EntryAt<DescriptorEntry>(m_descriptors, i);
    if (descriptor && descriptor->lcid == lcid) {
      *entry = descriptor;
      return 0;
    }
  }
  *entry = EntryAt<DescriptorEntry>(m_descriptors, 0);
  return 0;
}

int32_t RightsPolicy::GetValidity(SYSTEMTIME* start, uint32_t* minutes) const {
  // No duration or no start means no term. After SetValidityMinutes alone this can still answer 1,
  // because the start is first set by Commit.
  if (m_duration == 0 || m_start.dwLowDateTime == 0) return 1;
  FILETIME local{};
  SYSTEMTIME localStart{};
  if (!FileTimeToLocalFileTime(&m_start, &local) || !FileTimeToSystemTime(&local, &localStart)) return 1;
  if (start) *start = localStart;
  if (minutes) {
    // Rounds down, so a term of 150 seconds is 2 minutes; a count too large for the result is held
    // at its maximum.
    const uint64_t whole = m_duration / kTicksPerMinute;
    *minutes = whole > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                             : static_cast<uint32_t>(whole);
  }
  return 0;
}

int32_t RightsPolicy::GetIntervalTime(int32_t* days) const {
  // The value is written even when the answer is 1, so -1 can reach the caller.
  if (days) *days = m_interval;
  return m_interval < 0 ? 1 : 0;
}

// Either result may be null if it is not wanted. The id is a new copy that the caller frees with
// delete[].
int32_t RightsPolicy::GetOwner(int32_t* ownerType, WCHAR** ownerId) const {
  if (m_ownerType == kOwnerNone || m_ownerId.empty()) return 1;
  if (ownerType) *ownerType = m_ownerType;
  if (ownerId) *ownerId = NewCopy(m_ownerId);
  return 0;
}

int32_t RightsPolicy::GetReferralUrl(WCHAR** url) const {
  if (m_referralUrl.empty()) return 1;
  if (url) *url = NewCopy(m_referralUrl);
  return 0;
}

void RightsPolicy::GetServiceUrl(std::u16string* url) const {
  if (url) *url = m_serviceUrl;
}

// ---- Commit and serialisation

// The owner's entry holding "OWNER", appended unless an entry of that type
// and id holds it already: a policy serialised twice, or one that copied
// the users of a licence it re-protects, keeps a single owner entry.
void RightsPolicy::EnsureOwnerEntry(int32_t userType, const std::u16string& userId) {
  const int32_t count = HostPtrArrayGetSize(m_users);
  for (int32_t i = 0; i < count; ++i) {
    const UserRightsEntry* user = EntryAt<UserRightsEntry>(m_users, i);
    if (user && user->userType == userType && SameText(user->userId, userId.c_str()) &&
        HoldsRight(*user, kRightOwner))
      return;
  }
  AddUser(userType, userId.c_str(), kRightOwner);
}

// Writes the members into the licence handle. Except for the descriptors, each property is deleted
// first and then set only if there is a value, so something removed from the policy also leaves
// the licence. The client's results are not looked at.
void RightsPolicy::Commit() {
  // 1. Validity.
  rmsclient::IpcSetLicenseProperty(m_license, IPC_LICENSE_PROP_VALIDITY, TRUE, nullptr);
  if (m_duration != 0) {
    // Without a given start the term runs from this moment, so serialising again later moves it.
    if (!m_startGiven) GetSystemTimeAsFileTime(&m_start);
    const IPC_TERM term{m_start, m_duration};
    rmsclient::IpcSetLicenseProperty(m_license, IPC_LICENSE_PROP_VALIDITY, FALSE, &term);
  }

  // 2. Interval.
  rmsclient::IpcSetLicenseProperty(m_license, IPC_LICENSE_PROP_INTERVAL, TRUE, nullptr);
  if (m_interval >= 0) {
    const DWORD days = static_cast<DWORD>(m_interval);
    rmsclient::IpcSetLicenseProperty(m_license, IPC_LICENSE_PROP_INTERVAL, FALSE, &days);
  }

  // 3. Owner: carried by the users, not by the owner property.
  rmsclient::IpcSetLicenseProperty(m_license, IPC_LICENSE_PROP_OWNER, TRUE, nullptr);
  // Must come before the users are written, since it may append to them. An owner of another type
  // gets no entry of its own; the special owner user is ensured in either case.
  if (m_ownerType == kUserTypeEmail && !m_ownerId.empty()) EnsureOwnerEntry(kUserTypeEmail, m_ownerId);
  EnsureOwnerEntry(kUserTypeSpecial, kSpecialUserOwner);

  // 4. Users and rights.
  rmsclient::IpcSetLicenseProperty(m_license, IPC_LICENSE_PROP_USER_RIGHTS, TRUE, nullptr);
  const int32_t userCount = HostPtrArrayGetSize(m_users);
  if (userCount > 0) {
    const auto count = static_cast<DWORD>(userCount);
    // One block holds the list's header and all its entries, as the client expects them in a row.
    std::vector<unsigned char> memory(IpcListSize<IPC_USER_RIGHTS_LIST>(count));
    auto* list = reinterpret_cast<IPC_USER_RIGHTS_LIST*>(memory.data());
    list->size = sizeof(IPC_USER_RIGHTS_LIST);
    list->count = count;
    // Sized once for all users, and each inner list is filled before its data() is taken, so the
    // pointers in the entries stay good. These lists, the block and the users' host strings must
    // all live until the property is set.
    std::vector<std::vector<LPCWSTR>> names(count);
    for (DWORD i = 0; i < count; ++i) {
      const UserRightsEntry* user = EntryAt<UserRightsEntry>(m_users, static_cast<int32_t>(i));
      const int32_t rightCount = HostWideStringArrayGetSize(user->rights);
      for (int32_t r = 0; r < rightCount; ++r) names[i].push_back(TextOf(HostWideStringArrayGetAt(user->rights, r)));
      list->entries[i] = {{static_cast<DWORD>(user->userType), TextOf(user->userId)},
                          static_cast<DWORD>(names[i].size()), names[i].data()};
    }
    rmsclient::IpcSetLicenseProperty(m_license, IPC_LICENSE_PROP_USER_RIGHTS, FALSE, list);
  }

  // 5. Application data.
  rmsclient::IpcSetLicenseProperty(m_license, IPC_LICENSE_PROP_APP_DATA, TRUE, nullptr);
  const int32_t dataCount = HostPtrArrayGetSize(m_appData);
  if (dataCount > 0) {
    const auto count = static_cast<DWORD>(dataCount);
    std::vector<unsigned char> memory(IpcListSize<IPC_NAME_VALUE_LIST>(count));
    auto* list = reinterpret_cast<IPC_NAME_VALUE_LIST*>(memory.data());
    list->count = count;
    for (DWORD i = 0; i < count; ++i) {
      const AppDataEntry* entry = EntryAt<AppDataEntry>(m_appData, static_cast<int32_t>(i));
      list->entries[i] = {TextOf(entry->name), entry->lcid, TextOf(entry->value)};
    }
    rmsclient::IpcSetLicenseProperty(m_license, IPC_LICENSE_PROP_APP_DATA, FALSE, list);
  }

  // 6. Descriptors, last first.
  for (int32_t i = HostPtrArrayGetSize(m_descriptors) - 1; i >= 0; --i) {
    const DescriptorEntry* entry = EntryAt<DescriptorEntry>(m_descriptors, i);
    // The entry's own template flag is not passed on; the licence gets FALSE.
    const IPC_TEMPLATE_INFO info{u"", entry->lcid, TextOf(entry->name), TextOf(entry->description),
                                 TextOf(entry->issuerDisplayName), FALSE};
    rmsclient::IpcSetLicenseProperty(m_license, IPC_LICENSE_PROP_DESCRIPTOR, FALSE, &info);
  }

  // 7. Referral address.
  rmsclient::IpcSetLicenseProperty(m_license, IPC_LICENSE_PROP_REFERRAL_URL, TRUE, nullptr);
  if (!m_referralUrl.empty())
    rmsclient::IpcSetLicenseProperty(m_license, IPC_LICENSE_PROP_REFERRAL_URL, FALSE, m_referralUrl.c_str());
}

HRESULT RightsPolicy::Serialize(BStr* licenseBytes, IPC_KEY_HANDLE* key) {
  if (!m_license) return 1;
  // Only a policy from scratch is written back. For one from a template the licence is serialised
  // as the client made it, so edits to the members do not reach the bytes.
  if (m_kind == kPolicyFromScratch) Commit();
  const IPC_PROMPT_CONTEXT prompt = MainWindowPrompt();
  IPC_BUFFER* produced = nullptr;
  const HRESULT hr =
      rmsclient::IpcSerializeLicense(m_license, IPC_SERIALIZE_SOURCE_LICENSE_HANDLE, 0, &prompt, key, &produced);
  if (FAILED(hr)) return hr;
  // The bytes are handed out only when the key is asked for as well; otherwise the call still
  // answers S_OK and leaves `licenseBytes` alone. A string already there is destroyed and
  // replaced, and the caller owns the new one.
  if (produced && key && licenseBytes) {
    if (*licenseBytes) HostByteStringDestroy(*licenseBytes);
    *licenseBytes = HostByteStringNewFromBytes(static_cast<const uint8_t*>(produced->data), produced->size);
  }
  if (produced) rmsclient::IpcFreeMemory(produced);
  return S_OK;
}

// Fills the caller's existing string instead of replacing it, and asks for no key. After a failure
// the string is unchanged.
HRESULT RightsPolicy::SerializeForTemplate(BStr out) {
  if (!out || !m_license) return 1;
  if (m_kind == kPolicyFromScratch) Commit();
  const IPC_PROMPT_CONTEXT prompt = MainWindowPrompt();
  IPC_BUFFER* produced = nullptr;
  const HRESULT hr = rmsclient::IpcSerializeLicense(m_license, IPC_SERIALIZE_SOURCE_LICENSE_HANDLE,
                                                    IPC_SERIALIZE_FLAG_TEMPLATE, &prompt, nullptr, &produced);
  if (SUCCEEDED(hr) && produced) {
    HostByteStringSetBytes(out, static_cast<const uint8_t*>(produced->data), produced->size);
  }
  if (produced) rmsclient::IpcFreeMemory(produced);
  return hr;
}
