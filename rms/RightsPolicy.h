// One publishing licence in the making or in the reading.
//
// The policy wraps the RMS client's licence handle and keeps its own copy of
// every property: properties are edited and queried here, and written to the
// client only when a policy built from scratch is committed (at
// serialisation). A policy read from licence bytes has no handle; it only
// reports what the licence carries.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_types.h"
#include "msipc/msipc.h"
#include "win32/types.h"

// Kinds of policy.
inline constexpr int32_t kPolicyFromScratch = 0;
inline constexpr int32_t kPolicyFromTemplate = 1;
inline constexpr int32_t kPolicyFromLicense = 2;

// User types (as the client names them).
inline constexpr int32_t kUserTypeEmail = 1;
inline constexpr int32_t kUserTypeSpecial = 2;
inline constexpr const WCHAR* kSpecialUserAnyone = u"ANYONE";
inline constexpr const WCHAR* kSpecialUserOwner = u"OWNER";

// Owner types.
inline constexpr int32_t kOwnerNone = 0;

// Access levels of GetUserLevel.
inline constexpr int32_t kUserLevelRead = 1;
inline constexpr int32_t kUserLevelChange = 2;
inline constexpr int32_t kUserLevelFullControl = 3;

// Where the extended-policy web service of a licensing server lives,
// relative to the server's licensing address.
inline constexpr const WCHAR* kExtendedServicePath = u"/qxrmsext/qxrmsextservice.asmx";

// The expiry message of an official template.
inline constexpr UINT kTemplateExpiredString = 1044;

// One user of a policy and the names of its rights. Owns its handles.
struct UserRightsEntry {
  UserRightsEntry();
  ~UserRightsEntry();
  UserRightsEntry(const UserRightsEntry&) = delete;
  UserRightsEntry& operator=(const UserRightsEntry&) = delete;

  int32_t userType = 0;     // kUserTypeEmail or kUserTypeSpecial
  WStr userId = nullptr;    // e-mail address, "ANYONE" or "OWNER"
  WStrArray rights = nullptr;
};

// One application-specific data entry. Owns its handles.
struct AppDataEntry {
  AppDataEntry();
  ~AppDataEntry();
  AppDataEntry(const AppDataEntry&) = delete;
  AppDataEntry& operator=(const AppDataEntry&) = delete;

  WStr name = nullptr;
  LCID lcid = 0;
  WStr value = nullptr;
};

// One localized descriptor: LCID 0, empty texts and flag 0 when new.
struct DescriptorEntry {
  DescriptorEntry();
  ~DescriptorEntry();
  DescriptorEntry(const DescriptorEntry&) = delete;
  DescriptorEntry& operator=(const DescriptorEntry&) = delete;

  LCID lcid = 0;
  WStr name = nullptr;
  WStr description = nullptr;
  WStr issuerDisplayName = nullptr;
  int32_t fromTemplate = 0;
  // The language's display name, for the lists that show entries.
  WStr languageName = nullptr;
};

class RightsPolicy {
 public:
  // Read from licence bytes (kind 2). With `readAll` every property is read
  // with the key; the service address is always derived.
  RightsPolicy(BStr licenseBytes, IPC_KEY_HANDLE key, BOOL readAll);
  // Built from scratch for an issuer (kind 0). `result` (may be null) gets
  // the client's result; on failure the policy has no handle.
  RightsPolicy(const IPC_TEMPLATE_ISSUER* templateIssuer, HRESULT* result);
  // Built from an official template (kind 1); with `readAll` every property
  // is read from the new handle.
  RightsPolicy(const WCHAR* templateId, BOOL readAll, HRESULT* result);
  // Closes the licence handle and releases everything.
  ~RightsPolicy();
  RightsPolicy(const RightsPolicy&) = delete;
  RightsPolicy& operator=(const RightsPolicy&) = delete;

  // ---- Editing (1 for a missing or empty argument, with nothing changed)

  // Appends a user holding `firstRight`, or "VIEW"; never merges.
  int32_t AddUser(int32_t userType, const WCHAR* userId, const WCHAR* firstRight);
  // Grants the right to the last user with that id, appending an e-mail
  // user holding "VIEW" first when there is none.
  int32_t GrantUserRight(const WCHAR* userId, const WCHAR* right);
  // The same for the special user "ANYONE".
  int32_t GrantAnyoneRight(const WCHAR* right);
  // 1 when the LCID is 0 or the name or description is empty.
  int32_t AddDescriptor(LCID lcid, const WCHAR* name, const WCHAR* description,
                        const WCHAR* issuerDisplayName);
  int32_t SetOwner(int32_t ownerType, const WCHAR* ownerId);
  int32_t SetReferralUrl(const WCHAR* url);
  // Days a use licence may be used offline; negative means not set (-1).
  int32_t SetIntervalTime(int32_t days);
  // Validity of that many minutes from the start (the commit's time when no
  // start was given).
  int32_t SetValidityMinutes(uint32_t minutes);
  // Valid from `from` (taken as UTC) until `to`; 1 when either is missing or
  // invalid, or when `to` is not after `from`.
  int32_t SetValidityRange(const SYSTEMTIME* from, const SYSTEMTIME* to);
  void SetDeprecatedEncryption(int32_t flag) { m_deprecatedEncryption = flag; }
  int32_t GetDeprecatedEncryption(int32_t* flag) const;
  void SetSaveAsCopy(int32_t flag) { m_saveAsCopy = flag; }
  int32_t GetSaveAsCopy() const { return m_saveAsCopy; }

  // ---- Application data (values are compressed Base64 text)

  // Appends an entry (duplicates allowed); LCID 0 means the system default.
  int32_t AddAppData(const WCHAR* name, const WCHAR* value, LCID lcid);
  int32_t GetAppDataCount(int32_t* count) const;
  int32_t GetAppDataAt(int32_t index, AppDataEntry** entry) const;
  // A new[] copy of the value of the last entry named `name`; 1 when none.
  int32_t GetAppDataValue(const WCHAR* name, WCHAR** value) const;
  // The last entry whose name begins with "QXRMSDWM-": the name after the
  // prefix and the value; 1 when none.
  int32_t FindDynamicWatermark(std::u16string* name, std::u16string* value) const;
  // The value of the last entry whose name contains "QXRMSExtension" and
  // not "QXRMSDWM-"; 1 when none.
  int32_t FindExtendedPolicy(WStr value) const;
  // The dynamic-revocation extension for the content, compressed Base64 of
  // its UTF-8 text, into `out`.
  static void BuildDynamicRevocationExtension(WStr contentId, BStr out);

  // ---- Reading from licence bytes (empty bytes change nothing; a property
  // the client does not return leaves its field as it was)

  void ReadValidity(BStr licenseBytes, IPC_KEY_HANDLE key);
  void ReadIntervalTime(BStr licenseBytes, IPC_KEY_HANDLE key);
  void ReadOwner(BStr licenseBytes, IPC_KEY_HANDLE key);
  void ReadUsers(BStr licenseBytes, IPC_KEY_HANDLE key);
  void ReadAppData(BStr licenseBytes, IPC_KEY_HANDLE key);
  void ReadConnectionInfo(BStr licenseBytes, IPC_KEY_HANDLE key);
  void ReadDescriptor(BStr licenseBytes, IPC_KEY_HANDLE key);
  void ReadReferralUrl(BStr licenseBytes, IPC_KEY_HANDLE key);
  // Appends the application data of the licence handle (a policy made from
  // an official template), last first.
  void ReadAppDataFromHandle();
  // The content identifier into `contentId`; 0, or the client's failure.
  HRESULT ReadContentId(BStr licenseBytes, IPC_KEY_HANDLE key, WStr contentId) const;

  // ---- Queries (index getters give 1 when the index is out of range;
  // copies are new[] arrays the caller deletes)

  int32_t GetUserRightsCount(int32_t* count) const;
  int32_t GetUserRightsAt(int32_t index, UserRightsEntry** entry) const;
  int32_t FindUserRights(const WCHAR* userId, UserRightsEntry** entry) const;
  int32_t GetUserLevel(const WCHAR* userId, int32_t* level) const;
  BOOL HasAnyone() const;
  // Whether any user but the special "OWNER" holds the right.
  BOOL AnyUserHasRight(const WCHAR* right) const;
  int32_t GetDescriptorCount(int32_t* count) const;
  int32_t GetDescriptorAt(int32_t index, DescriptorEntry** entry) const;
  // The last descriptor of the LCID, else the first; 1 only when none.
  int32_t FindDescriptor(LCID lcid, DescriptorEntry** entry) const;
  // Start as local time and duration in whole minutes; 1 without a term.
  int32_t GetValidity(SYSTEMTIME* start, uint32_t* minutes) const;
  // -1 and 1 when not set.
  int32_t GetIntervalTime(int32_t* days) const;
  int32_t GetOwner(int32_t* ownerType, WCHAR** ownerId) const;
  int32_t GetReferralUrl(WCHAR** url) const;
  const IPC_CONNECTION_INFO* GetConnectionInfoPtr() const { return &m_connectionInfo; }
  void GetServiceUrl(std::u16string* url) const;
  const std::u16string& GetServiceUrl() const { return m_serviceUrl; }
  IPC_LICENSE_HANDLE GetLicenseHandle() const { return m_license; }
  int32_t GetKind() const { return m_kind; }

  // ---- Serialising

  // Signed licence bytes and their content key. When the key is asked for,
  // `*licenseBytes` is replaced by a new byte string of the licence (the
  // previous one released). 1 without a licence handle.
  HRESULT Serialize(BStr* licenseBytes, IPC_KEY_HANDLE* key);
  // The policy as a rights-policy template (no key) into `out`.
  HRESULT SerializeForTemplate(BStr out);

 private:
  void Init();
  void ReadAllFromHandle();
  void ReadAllFromBytes(BStr licenseBytes, IPC_KEY_HANDLE key);
  void SetConnectionInfo(const WCHAR* intranet, const WCHAR* extranet);
  void DeriveServiceUrl();
  void Commit();
  void EnsureOwnerEntry(int32_t userType, const std::u16string& userId);
  UserRightsEntry* FindLastUser(const WCHAR* userId, int32_t userType) const;

  // Property values, from the handle or from licence bytes; each fills the
  // policy from one client value.
  void TakeValidity(const void* value);
  void TakeInterval(const void* value);
  void TakeOwner(const void* value);
  void TakeUsers(const void* value);
  void TakeAppData(const void* value);
  void TakeConnectionInfo(const void* value);
  void TakeDescriptor(const void* value, BOOL copyFromTemplate, BStr licenseBytes);
  void TakeReferralUrl(const void* value);

  int32_t m_kind = kPolicyFromScratch;
  IPC_LICENSE_HANDLE m_license = nullptr;
  std::u16string m_serviceUrl;
  int32_t m_startGiven = 0;
  FILETIME m_start{};
  uint64_t m_duration = 0;  // 100 ns; 0 = no validity term
  int32_t m_interval = -1;
  int32_t m_ownerType = kOwnerNone;
  std::u16string m_ownerId;
  PtrArray m_users = nullptr;       // UserRightsEntry*
  PtrArray m_appData = nullptr;     // AppDataEntry*
  int32_t m_deprecatedEncryption = 0;
  std::u16string m_intranetUrl;
  std::u16string m_extranetUrl;
  IPC_CONNECTION_INFO m_connectionInfo{};
  PtrArray m_descriptors = nullptr;  // DescriptorEntry*
  std::u16string m_referralUrl;
  int32_t m_saveAsCopy = 0;
};

// A kind-0 policy for the issuer, handed out whatever the client's result
// (without a handle when creation failed); 1 when an argument is missing.
HRESULT CreateRightsPolicyFromScratch(RightsPolicy** policy, const IPC_TEMPLATE_ISSUER* templateIssuer);
// A kind-1 policy with the template's application data; on failure none is
// handed out and the failure has been shown, owned by `owner`.
HRESULT CreateRightsPolicyFromTemplate(RightsPolicy** policy, const WCHAR* templateId, HWND owner);
// A kind-0 policy for the issuer filled from a custom template file; on
// failure none is handed out. Shows nothing.
HRESULT CreateRightsPolicyFromCustomTemplate(RightsPolicy** policy, const WCHAR* templatePath, HWND owner,
                                             const IPC_TEMPLATE_ISSUER* templateIssuer);

// The extended-policy service address for a licensing address: the text
// before its last "/" (nothing when it has none) and the service path.
std::u16string MakeExtendedServiceUrl(const std::u16string& licensingUrl);

// The name and description of a licence's identification text, read from
// its bytes (at most `length` of them) as the descriptor of a licence made
// elsewhere may need; a missing marker leaves the texts it bounds empty.
void ExtractDescriptorTexts(const char* bytes, size_t length, std::u16string* name, std::u16string* description);
