// The administrator's configuration, read once at Init from the host's
// managed preference store.
#include "shell/HostHft.h"
#include "shell/QIPCPlgApp.h"
#include "win32/system.h"

namespace {

constexpr const WCHAR* kPath = u"RMS\\Preferences";
constexpr const WCHAR* kSection = u"Preferences";

// The value, or `fallback` when the administrator set none.
int32_t ReadAdminInt(void* store, const WCHAR* valueName, const WCHAR* element, const char* attribute,
                     int32_t fallback) {
  // The value counts only when the read reports success, so a configured 0 is kept apart from an
  // unset one.
  int32_t value = 0;
  return HostExtReadPreferenceInt(store, kPath, valueName, kSection, element, attribute, &value, 0) ? value
                                                                                                     : fallback;
}

}  // namespace

// Maps NT versions to a small code: 5.1 gives 2, 5.2 gives 3, 6.0 gives 4 and 6.1 gives 5. A
// failed query or another version, such as 6.2, gives 0.
int GetWindowsVersionKind() {
  OSVERSIONINFOEXW info{};
  // 276 bytes is the plain OSVERSIONINFOW layout (five 4-byte fields and 128 UTF-16 units), so the
  // extended fields stay zero.
  info.dwOSVersionInfoSize = 276;
  if (!GetVersionExW(&info) || info.dwPlatformId != VER_PLATFORM_WIN32_NT) return 0;
  if (info.dwMajorVersion == 5 && info.dwMinorVersion == 1) return 2;
  if (info.dwMajorVersion == 5 && info.dwMinorVersion == 2) return 3;
  if (info.dwMajorVersion == 6 && info.dwMinorVersion == 0) return 4;
  if (info.dwMajorVersion == 6 && info.dwMinorVersion == 1) return 5;
  return 0;
}

// Reads the store at each call; only the value 1 counts.
bool IsAipSyncAuthApp() {
  return ReadAdminInt(HostExtGetPreferenceStore(), u"AIPSyncAuthApp", u"AIPSyncAuthApp", "Mode", 0) == 1;
}

bool CQIPCPlgApp::LoadAdminPreferences() {
  const int kind = GetWindowsVersionKind();
  // Kinds 2 and 3 leave before the store is touched, so the members keep their earlier values.
  if (kind == 2 || kind == 3) return false;
  void* store = HostExtGetPreferenceStore();
  m_allowSaveAs = ReadAdminInt(store, u"AllowSaveAs", u"RMSSetting", "AllowSaveAs", 0);
  // A fallback of -1 stays distinct from a configured 0.
  m_saveAsCopyName = ReadAdminInt(store, u"SaveAsCopyName", u"RMSSetting", "SaveAsCopyName", -1);
  m_encryptMetadata = ReadAdminInt(store, u"EncryptMetadata", u"RMSSetting", "EncryptMetadata", -1);
  m_azureAreaType = ReadAdminInt(store, u"AzureAreaType", u"RMSSetting", "AzureAreaType", -1);
  m_rmsInteroperability = ReadAdminInt(store, u"RMSInteroperability", u"RMSInteroperability", "Enable", 0);
  m_useMicrosoftIrmV1 = ReadAdminInt(store, u"UseMicrosoftIRMV1", u"UseMicrosoftIRMV1", "Enable", 2);
  return true;
}
