/*
 * Answers application-level queries from plug-ins: product texts, folders, interface modes, stored
 * preferences and bundled libraries. Text results travel through host string handles that the
 * caller passes in, and a handle the string set cannot resolve gets nothing written. Preferences
 * are not cached here: a call opens the registry key built by PrefKey, does its work and closes
 * the key before returning, so a later call sees changes made elsewhere. The functions have
 * internal linkage and are reached only through the entries that DefineAppEntries registers at the
 * end.
 */
#include <filesystem>
#include <string>
#include <vector>

#include "Handles.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"
#include "win32/text.h"
#include "win32/window.h"

namespace qhost {
namespace {

void SetOut(WStr out, const std::u16string& text) {
  if (auto* s = WideStrings().Get(out, "HostApp folder")) s->text = text;
}

// Folders the host owns exist once it reports them.
bool ReportFolder(WStr out, const std::u16string& folder) {
  // The directory is created and tested under its native path, but the caller receives the Windows
  // form it was derived from. On failure `out` stays untouched.
  std::string native;
  if (!qw::WinPathToNative(folder, &native)) return false;
  std::error_code ec;
  std::filesystem::create_directories(native, ec);
  // Tested separately because create_directories also returns false for a folder that already
  // exists. The test further rejects a path occupied by a plain file, and the error_code overloads
  // keep exceptions from crossing into the plug-in.
  if (!std::filesystem::is_directory(native, ec)) return false;
  SetOut(out, folder);
  return true;
}

void SetBytesOut(BStr out, const std::u16string& text) {
  if (auto* s = ByteStrings().Get(out, "HostApp text")) s->bytes = qw::WideToUtf8(text);
}
void GetProductName(BStr out) { SetBytesOut(out, Host::Instance().ProductName()); }
void GetVersion(BStr out) { SetBytesOut(out, Host::Instance().VersionText()); }
// The edition the host was installed as.
void GetEdition(BStr out) {
  if (auto* s = ByteStrings().Get(out, "HostAppGetEdition")) s->bytes = qw::GetSetting("HOST_EDITION", "Standard");
}
void GetTitle(WStr out) { SetOut(out, Host::Instance().Title()); }
BOOL GetAppDataFolder(WStr out) {
  // The availability test comes first, so no folder is created when application data is
  // unavailable.
  return Host::Instance().AppDataAvailable() && ReportFolder(out, Host::Instance().AppDataFolder());
}
void GetUserDataFolder(WStr out) {
  if (ReportFolder(out, Host::Instance().UserDataFolder())) {
    // This folder is reported with a trailing backslash, unlike the application data and program
    // folders. It is appended only after ReportFolder succeeded, so a failure does not leave a
    // lone backslash in the string.
    if (auto* s = WideStrings().Get(out, "HostAppGetUserDataFolder")) s->text += u"\\";
  }
}
void GetProgramFolder(WStr out) { SetOut(out, Host::Instance().ProgramFolder()); }
// The main window of the frame the user works in (the first frame's unless
// another one is active or being built).
HWND GetMainWindow() { return Host::Instance().ActiveFrame(); }
// A host run inside another application's window (setting HOST_EMBEDDED).
BOOL IsEmbedded() { return qw::GetSetting("HOST_EMBEDDED", "0") == "1"; }

// Arabic, Hebrew, Urdu and Persian write right to left.
BOOL IsRightToLeftUi() {
  // The low ten bits of a Windows language identifier hold the primary language, so regional
  // variants compare equal: 0x0429 & 0x3FF gives 0x29, Persian.
  const int32_t primary = Host::Instance().UiLanguage() & 0x3FF;
  return primary == 0x01 || primary == 0x0D || primary == 0x20 || primary == 0x29;
}
// The command-line host's batch runs have no interactive interface.
// The frames show a ribbon unless the setting says the host has menus.
BOOL IsRibbonUi() { return qw::GetSetting("HOST_RIBBON_UI", "1") == "1"; }
// Only the exact text 1 switches the mode on; a value such as "true" counts as off.
BOOL IsNoUiMode() { return qw::GetSetting("HOST_NO_UI", "0") == "1"; }
// A deployment can run the host so that no document is changed.
BOOL IsReadOnlyMode() { return qw::GetSetting("HOST_READ_ONLY", "0") == "1"; }

// The preferences dialog shows the page it was given under its title.
void AddPreferencePage(HWND parent, HWND page, const WCHAR* title) {
  if (!page || !IsWindow(page)) return;
  // With a parent given, the page must already be its child window; with a null parent this check
  // is skipped.
  if (parent && GetParent(page) != parent) return;
  ShowWindow(page, SW_SHOW);
  Host::Instance().Note("app.AddPreferencePage " + qw::WideToUtf8(title ? title : u""));
}

// Preference stores live in the user's registry, one key per section.
std::u16string PrefKey(const char16_t* store, const char* section) {
  // A null or empty section addresses the store's own key, otherwise the section becomes a subkey:
  // store "Preferences" with section "Units" ends in \Preferences\Units. An empty store leaves the
  // trailing backslash in place, which GetRegistryRoot relies on.
  std::u16string key = u"Software\\Quelt\\Quelt PDF Vavuzo\\";
  key += store;
  if (section && *section) key += u"\\" + qw::Utf8ToWide(section);
  return key;
}

void SetPrefInt(const char16_t* store, const char* section, const char* name, int32_t value) {
  if (!name) return;
  HKEY key = nullptr;
  // Creates the key when it is missing, so the first write to a section needs no setup. A failure
  // is silent, as the function has no result.
  if (RegCreateKeyExW(HKEY_CURRENT_USER, PrefKey(store, section).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  // Negative numbers survive the round trip: -1 is stored as 0xFFFFFFFF and GetPrefInt casts it
  // back to -1.
  const DWORD data = static_cast<DWORD>(value);
  RegSetValueExW(key, qw::Utf8ToWide(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
  RegCloseKey(key);
}

int32_t GetPrefInt(const char16_t* store, const char* section, const char* name, int32_t fallback) {
  if (!name) return fallback;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, PrefKey(store, section).c_str(), 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return fallback;
  }
  DWORD data = 0;
  DWORD size = sizeof data;
  DWORD type = 0;
  const LONG result = RegQueryValueExW(key, qw::Utf8ToWide(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  RegCloseKey(key);
  // The type has to be checked as well as the result, because other data can fit the four bytes:
  // the REG_SZ text "1" with its terminator is exactly that long. Larger data fails the query
  // itself and also yields the fallback.
  return result == ERROR_SUCCESS && type == REG_DWORD ? static_cast<int32_t>(data) : fallback;
}

void AppSetPrefString(const char* section, const char* name, const WCHAR* value) {
  if (!name || !value) return;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, PrefKey(u"Preferences", section).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  const std::u16string text(value);
  // The size is in bytes and includes the terminator, as REG_SZ requires: "ab" is written as (2 +
  // 1) * 2 = 6 bytes.
  RegSetValueExW(key, qw::Utf8ToWide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
}

// False (and `out` untouched) when the value is missing or no text.
BOOL AppGetPrefString(const char* section, const char* name, WStr out) {
  if (!name || !out) return FALSE;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, PrefKey(u"Preferences", section).c_str(), 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return FALSE;
  }
  const std::u16string valueName = qw::Utf8ToWide(name);
  DWORD type = 0, size = 0;
  // The first query asks only for type and size, so the buffer can be allocated to fit. If the
  // value grows before the second query, that one fails and the function returns FALSE.
  LONG result = RegQueryValueExW(key, valueName.c_str(), nullptr, &type, nullptr, &size);
  std::u16string text(size / sizeof(char16_t), u'\0');
  if (result == ERROR_SUCCESS && type == REG_SZ)
    result = RegQueryValueExW(key, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS || type != REG_SZ) return FALSE;
  // The second query updates the size to what was really read. Stored terminators are then
  // dropped: 6 bytes give 3 characters and, for "ab", a final length of 2. An empty stored text
  // therefore succeeds with an empty result.
  text.resize(size / sizeof(char16_t));
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  auto* s = WideStrings().Get(out, "HostAppGetPrefString");
  if (!s) return FALSE;
  s->text = text;
  return TRUE;
}

void AppDeletePrefValue(const char* section, const char* name) {
  if (!name) return;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, PrefKey(u"Preferences", section).c_str(), 0, KEY_SET_VALUE, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  RegDeleteValueW(key, qw::Utf8ToWide(name).c_str());
  RegCloseKey(key);
}

int32_t GetMeasurementUnit() { return GetPrefInt(u"Preferences", "Units", "MeasurementUnit", 1); }

void GetRegistryRoot(WStr out) {
  const std::u16string key = PrefKey(u"", nullptr);
  std::u16string own = key.substr(0, key.size() - 1);  // without the trailing backslash
  HKEY global = nullptr;
  // The handle is opened only to make the GlobalData subkey exist and is closed at once. The root
  // path is reported even if this fails.
  if (RegCreateKeyExW(HKEY_CURRENT_USER, (own + u"\\GlobalData").c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                      &global, nullptr) == ERROR_SUCCESS) {
    RegCloseKey(global);
  }
  if (auto* s = WideStrings().Get(out, "HostAppGetRegistryRoot")) s->text = u"HKEY_CURRENT_USER\\" + own;
}

void AppSetPrefInt(const char* section, const char* name, int32_t value) {
  SetPrefInt(u"Preferences", section, name, value);
}
// A missing value reads as 0, the same as a stored 0; UserGetInt lets the caller choose the
// fallback instead.
int32_t AppGetPrefInt(const char* section, const char* name) { return GetPrefInt(u"Preferences", section, name, 0); }
void UserSetInt(const char* section, const char* name, int32_t value) {
  SetPrefInt(u"UserPreferences", section, name, value);
}
int32_t UserGetInt(const char* section, const char* name, int32_t fallback) {
  return GetPrefInt(u"UserPreferences", section, name, fallback);
}

// The names of a section's values, in the store's order.
std::vector<std::u16string> PrefValueNames(const char* section) {
  std::vector<std::u16string> names;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, PrefKey(u"Preferences", section).c_str(), 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return names;
  }
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    // Must be reset on each pass: the call takes the buffer's capacity in it, terminator included,
    // and overwrites it with the name's length without the terminator.
    DWORD length = 256;
    if (RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
  }
  RegCloseKey(key);
  return names;
}

int32_t AppCountPrefValues(const char* section) { return static_cast<int32_t>(PrefValueNames(section).size()); }

BOOL AppGetPrefValueName(const char* section, int32_t index, WStr out) {
  // The section is enumerated afresh here and in AppCountPrefValues, so an index is good only
  // while the section stays unchanged. Deleting values while counting upwards can skip names.
  const std::vector<std::u16string> names = PrefValueNames(section);
  if (index < 0 || static_cast<size_t>(index) >= names.size()) return FALSE;
  SetOut(out, names[static_cast<size_t>(index)]);
  return TRUE;
}

HMODULE LoadSystemLibrary(const WCHAR* name) {
  if (!name || !*name) return nullptr;
  const std::u16string file(name);
  // A system library is a bare file name: no folder may be named.
  if (file.find_first_of(u"\\/:") != std::u16string::npos) return nullptr;
  // The library is loaded from the "system" folder below the program folder. Names containing a
  // backslash, slash or colon have already returned null without a load attempt.
  return LoadLibraryW((Host::Instance().ProgramFolder() + u"\\system\\" + file).c_str());
}

}  // namespace

// Ties each entry tag to its function; a new function in this file stays unreachable for plug-ins
// until it gets a line here.
void DefineAppEntries(Host& host) {
  using namespace entries;
  host.Define<HostAppGetProductName>(&GetProductName);
  host.Define<HostAppGetVersion>(&GetVersion);
  host.Define<HostAppGetEdition>(&GetEdition);
  host.Define<HostAppGetTitle>(&GetTitle);
  host.Define<HostAppGetAppDataFolder>(&GetAppDataFolder);
  host.Define<HostAppGetUserDataFolder>(&GetUserDataFolder);
  host.Define<HostAppGetProgramFolder>(&GetProgramFolder);
  host.Define<HostAppGetMainWindow>(&GetMainWindow);
  host.Define<HostAppIsEmbedded>(&IsEmbedded);
  host.Define<HostAppIsRightToLeftUI>(&IsRightToLeftUi);
  host.Define<HostAppIsNoUIMode>(&IsNoUiMode);
  host.Define<HostAppIsRibbonUI>(&IsRibbonUi);
  host.Define<HostAppIsReadOnlyMode>(&IsReadOnlyMode);
  host.Define<HostAppAddPreferencePage>(&AddPreferencePage);
  host.Define<HostAppSetPrefInt>(&AppSetPrefInt);
  host.Define<HostAppGetPrefInt>(&AppGetPrefInt);
  host.Define<HostAppSetPrefString>(&AppSetPrefString);
  host.Define<HostAppGetPrefString>(&AppGetPrefString);
  host.Define<HostAppDeletePrefValue>(&AppDeletePrefValue);
  host.Define<HostAppGetMeasurementUnit>(&GetMeasurementUnit);
  host.Define<HostAppGetRegistryRoot>(&GetRegistryRoot);
  host.Define<HostUserPrefsSetInt>(&UserSetInt);
  host.Define<HostUserPrefsGetInt>(&UserGetInt);
  host.Define<HostAppLoadSystemLibrary>(&LoadSystemLibrary);
  host.Define<HostAppCountPrefValues>(&AppCountPrefValues);
  host.Define<HostAppGetPrefValueName>(&AppGetPrefValueName);
}

}  // namespace qhost
