// The protection state of one open protected document: the content key the
// RMS client granted, the values of its encryption dictionary, the host
// permission bits derived from the granted rights, the applied policy's
// texts, the extended-policy state with the web-service requests prepared
// when it was opened, and the inputs of its watermarks.
//
// The security handler makes one per protected PDF, loads it from the
// encryption dictionary and opens it; the ".ppdf" handler makes a copy
// context around a key and licence it already holds. The host hands the
// context back to the document's own crypt-handler table as handler context.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_types.h"
#include "msipc/msipc.h"
#include "rms/CryptHandler.h"
#include "win32/types.h"

class RmsSecurityData;
struct CryptHandlerCallbacks;

inline constexpr uint32_t kDefaultRevocationCheckInterval = 30000;

// Host permission bits (those of the PDF standard security handler).
inline constexpr uint32_t kPermissionsBase = 0xFFFFF0C0u;
inline constexpr uint32_t kPermissionPrint = 0x4;
inline constexpr uint32_t kPermissionModify = 0x8;
inline constexpr uint32_t kPermissionCopy = 0x10;
inline constexpr uint32_t kPermissionAnnotate = 0x20;
inline constexpr uint32_t kPermissionFillForms = 0x100;
inline constexpr uint32_t kPermissionAccessibility = 0x200;
inline constexpr uint32_t kPermissionAssemble = 0x400;
inline constexpr uint32_t kPermissionPrintHigh = 0x800;
// Set once a content key is held.
inline constexpr uint32_t kPermissionKeyHeld = 0x10000000u;

// Hidden-page range types.
inline constexpr int32_t kPageRangeAll = 0;
inline constexpr int32_t kPageRangeList = 2;

// What the watermark renderer draws from. The handles belong to the security
// context that filled the record.
struct WatermarkRenderData {
  WStrArray texts = nullptr;  // "WatermarkSettings" documents; null until built
  WStr author = nullptr;
  WStr currentUser = nullptr;
  WStr title = nullptr;
  SYSTEMTIME* time = nullptr;  // owned by the context
  WStr dateText = nullptr;
  WStr timeText = nullptr;
  WStr contentId = nullptr;
};

// A revocation that found a modal dialog open and waits for it to end: the
// host's close flags and the reason to show.
struct PendingDenial {
  int32_t pending = 0;
  int32_t closeFlag1 = 0;
  int32_t closeFlag2 = 0;
  int32_t code = 0;
  std::u16string text;
};

// Seconds since 1970 as local time; false when the conversion fails.
bool Time64ToLocalSystemTime(int64_t seconds, SYSTEMTIME* local);

// The RMS client's key acquisition with its dialogues allowed, owned by the
// dialog parent window (disabled meanwhile). Failures are shown as the
// client's result asks; returns the client's result. On "no rights" the
// author may be asked for permission; that request sets `coverMark` for a
// redaction-protected document.
HRESULT AcquireKeyWithUi(BStr licenseBytes, IPC_KEY_HANDLE* key, BOOL redactionProtected, int32_t* coverMark);

// The permission request to the licence's author for a user who holds no
// right (licence, redaction flag, cover mark). The slot stays empty until the
// request flow is installed; while it is empty nothing is offered.
typedef void (*RequestPermissionProc)(BStr licenseBytes, BOOL redactionProtected, int32_t* coverMark);
void SetRequestPermissionHook(RequestPermissionProc request);

// The result of the last Open's tests of the opened file's path.
extern int32_t g_openedTempCopy;
extern int32_t g_openedNumberedCopy;

class RmsSecurityContext : public CryptHandlerContext {
 public:
  // `copy`: key and licence belong to someone else; the key is never closed
  // and no crypt-handler table is made.
  explicit RmsSecurityContext(int32_t copy = 0);
  ~RmsSecurityContext() override;
  RmsSecurityContext(const RmsSecurityContext&) = delete;
  RmsSecurityContext& operator=(const RmsSecurityContext&) = delete;

  // ---- opening

  // A fresh record of the dictionary's values; 0 when it holds a licence.
  int32_t LoadSecurityData(HostPdfDoc document, PdfDict encryptDict);
  // Who an open is for. By default the file the host is opening (the file
  // record added last), with the extended checks. A check of a file before
  // any handler took it names that file and leaves the extended checks out:
  // they count an open on the service, and the real open counts it again.
  struct OpenScope {
    const WCHAR* path = nullptr;  // null: the last file record's document
    bool extendedChecks = true;
  };
  // Acquires the key and derives everything else: 0 opened, else not.
  int32_t Open() { return Open(OpenScope{}); }
  int32_t Open(const OpenScope& scope);
  // Adds the bits of the granted rights to `permissions` and sets the flags.
  void ComputePermissions(uint32_t* permissions);
  void RecomputePermissions() { ComputePermissions(&m_permissions); }
  // Makes this a copy context around a key someone else holds.
  void InitFromLicense(BStr licenseBytes, IPC_KEY_HANDLE key, WStr userName);
  // 0 with the licence bytes; 1 without security data or out string.
  int32_t GetLicenseBytes(BStr out) const;

  // ---- rights and permissions

  // With a document, first tells the host whether JavaScript may run.
  uint32_t GetPermissions(HostDocument document) const;
  void SetPermissionFilter(uint32_t mask);
  bool AllowsCopy() const { return (m_permissions & kPermissionCopy) != 0; }
  int32_t IsOwner() const { return m_owner; }
  int32_t HasOwnerRight() const { return m_owner; }
  int32_t CanModify() const { return m_canModify; }
  int32_t AllowsJavaScript() const { return m_javaScript; }
  IPC_KEY_HANDLE GetKeyHandle() const override { return m_key; }
  uint8_t GetEncryptMetadata() const { return m_encryptMetadata; }
  int32_t IsMakerFilter() const override;
  bool IsRedactionProtected() const;
  void SetRedactionProtected(int32_t flag);
  static bool CheckRight(IPC_KEY_HANDLE key, const WCHAR* right);
  bool HasRight(const WCHAR* right) const;
  bool IsCurrentUserLicenseOwner() const;
  static bool IsTempFolderPath(const WCHAR* path);
  static bool IsNumberedCopyName(const WCHAR* path);
  RmsSecurityData* GetSecurityData() const { return m_securityData; }
  int32_t IsCopy() const { return m_copy; }
  WStr GetUserName() const { return m_userName; }

  // ---- extended policy

  // 1 when the extended policy lets the user open the document; 0 when it
  // refuses (after its message) or there is no key.
  int32_t EnforceExtendedPolicy();
  int32_t IsDynamicRevocationEnabled() const { return m_dynamicRevocation; }
  bool IsPageRangeRestricted() const;
  int32_t GetRemainingOpens() const { return m_remainingOpens; }
  int32_t GetHiddenPageRangeType() const { return m_hiddenRangeType; }
  const std::u16string& GetHiddenPages() const { return m_hiddenPages; }

  // Milliseconds between revocation checks.
  uint32_t GetRevocationCheckInterval() const { return m_revocationInterval; }
  void SetRevocationCheckInterval(uint32_t milliseconds) { m_revocationInterval = milliseconds; }
  // The extended-policy service of the document's licence.
  std::u16string GetServiceUrl() const { return m_serviceUrl; }
  void SetServiceUrl(std::u16string url) { m_serviceUrl = std::move(url); }
  // The prepared request texts; empty when not prepared.
  std::u16string GetContentRevokedRequest() const { return m_contentRevokedRequest; }
  std::u16string GetUserRevokedRequest() const { return m_userRevokedRequest; }
  std::u16string GetPrintTimesRequest() const { return m_printTimesRequest; }
  std::u16string GetDecreasePrintTimesRequest() const { return m_decreasePrintTimesRequest; }
  void SetRevocationRequests(std::u16string content, std::u16string user) {
    m_contentRevokedRequest = std::move(content);
    m_userRevokedRequest = std::move(user);
  }
  const PendingDenial& GetPendingDenial() const { return m_pendingDenial; }
  void SetPendingDenial(PendingDenial denial) { m_pendingDenial = std::move(denial); }

  // ---- document services

  const WatermarkRenderData* GetDynamicWatermarkValues();
  const WatermarkRenderData* GetPageRangeWatermarkValues();
  void LoadDocumentTitle();
  WStr GetTitle() const { return m_title; }
  WStr GetPolicyName();
  WStr GetIssuerDisplayName();
  WStr GetPolicyCaption();
  WStr GetPolicyDescription();
  int32_t GetPolicyLcid();
  int32_t IsFromTemplate();
  int32_t DiffersFromRestrictedAccess();
  // (intranet, extranet) of the licence; either may be null.
  const WCHAR* const* GetConnectionInfo();
  WStr GetContentExpirationText();
  WStr GetLicenseIntervalText();
  int32_t UsesDeprecatedEncryption() override;
  void InitCryptHandlerTable();
  CryptHandlerCallbacks* GetCryptHandlerTable() const { return m_cryptTable; }
  // Puts the context's hidden-page range into the profile text's first markup.
  void FillPageRangeMarkup(WStr markup) const;

 private:
  void LoadPolicyTexts();
  // The licence's application data, owner and content ID, read once for
  // the watermark values; false without licence bytes.
  bool ReadWatermarkSources(bool* ownerIsEmail, std::u16string* owner, WStrArray appData);
  void FillRenderValues(WatermarkRenderData* values, WStrArray texts);
  std::u16string KeyUser() const;
  bool IpRangeAdmits(const std::u16string& from, const std::u16string& to, std::u16string* address) const;

  int32_t m_copy = 0;
  IPC_KEY_HANDLE m_key = nullptr;
  RmsSecurityData* m_securityData = nullptr;  // owned
  PdfDict m_encryptDict = nullptr;            // not owned
  uint32_t m_permissions = kPermissionsBase;
  int32_t m_javaScript = 0;
  int32_t m_owner = 0;
  int32_t m_canModify = 0;
  uint8_t m_encryptMetadata = 0;
  int32_t m_fromTemplate = 0;
  WCHAR* m_connection[2] = {nullptr, nullptr};  // owned new[] buffers
  WStr m_policyName = nullptr;
  WStr m_policyDescription = nullptr;
  WStr m_issuerDisplayName = nullptr;
  WStr m_policyCaption = nullptr;
  int32_t m_policyLcid = -1;
  WStr m_expirationText = nullptr;
  WStr m_intervalText = nullptr;
  int32_t m_deprecatedEncryption = 0;
  int32_t m_deprecatedEncryptionRead = 0;
  int32_t m_remainingOpens = -1;
  int32_t m_dynamicRevocation = 0;
  int32_t m_hiddenRangeType = kPageRangeAll;
  std::u16string m_hiddenPages;
  int32_t m_hiddenFrom = 0;
  int32_t m_hiddenTo = 0;
  uint32_t m_revocationInterval = kDefaultRevocationCheckInterval;
  std::u16string m_contentRevokedRequest;
  std::u16string m_userRevokedRequest;
  std::u16string m_printTimesRequest;
  std::u16string m_decreasePrintTimesRequest;
  std::u16string m_serviceUrl;
  uint32_t m_permissionMask = 0;
  CryptHandlerCallbacks* m_cryptTable = nullptr;  // owned
  WStr m_userName = nullptr;
  HostPdfDoc m_document = nullptr;
  WStrArray m_watermarkTexts = nullptr;  // built on demand
  WStr m_author = nullptr;
  WStr m_dateText = nullptr;
  WStr m_timeText = nullptr;
  SYSTEMTIME* m_watermarkTime = nullptr;
  WatermarkRenderData m_watermarkValues;
  WStr m_title = nullptr;
  WStr m_contentId = nullptr;
  WatermarkRenderData m_hiddenPageValues;
  WStrArray m_hiddenPageTexts = nullptr;  // built on demand
  SYSTEMTIME* m_hiddenPageTime = nullptr;
  BStr m_presetLicense = nullptr;
  PendingDenial m_pendingDenial;
};
