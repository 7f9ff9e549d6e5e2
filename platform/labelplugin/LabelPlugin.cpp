// The sibling sensitivity-label plug-in: a plug-in of its own that publishes
// "RIVEzeru Extension HFT" version 1. Entry 0 tells whether a document is
// protected by a label; entry 1 is the follow-up test that may stop another
// protection. Their answers come from the settings LABEL_PROTECTED and
// LABEL_ALLOW_PROTECT, so tests can play either case.
#include <cstring>
#include <string>

#include "host/entries.h"
#include "host/plugin_abi.h"
#include "win32/registry.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace {

Hft g_core = nullptr;
int32_t g_id = 0;

template <class Entry>
typename Entry::Fn Resolve() {
  if (!g_core) return nullptr;
  auto resolve = reinterpret_cast<HostResolveProc>(reinterpret_cast<void* const*>(g_core)[kCoreHftResolveSlot]);
  return reinterpret_cast<typename Entry::Fn>(resolve(Entry::category, Entry::selector, g_id));
}

bool SettingIsOn(const char* name, const char* fallback) { return qw::GetSetting(name, fallback) == "1"; }

// Entry 0: non-zero when the document carries a label that protects it.
int32_t IsDocumentLabelProtected(HostDocument) { return SettingIsOn("LABEL_PROTECTED", "0") ? 1 : 0; }
// Entry 1: 0 stops the other protection.
int32_t AllowOtherProtection(HostDocument) { return SettingIsOn("LABEL_ALLOW_PROTECT", "1") ? 1 : 0; }

std::string TokenKey() {
  std::string key = kDefaultTokenKey;
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTokenKeyRegistryPath, 0, KEY_QUERY_VALUE, &handle) == ERROR_SUCCESS) {
    WCHAR buffer[130] = {};
    DWORD size = sizeof buffer - sizeof(WCHAR);
    DWORD type = 0;
    if (RegQueryValueExW(handle, kTokenKeyValueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ && buffer[0]) {
      key = qw::WideToUtf8(buffer);
    }
    RegCloseKey(handle);
  }
  return key;
}

int32_t Token(const uint8_t* source, uint8_t* destination, uint32_t count) {
  if (!destination && count) return 0;
  if (count) {
    if (source) {
      std::memmove(destination, source, count);
    } else {
      std::memset(destination, 0, count);
    }
  }
  auto cipher = Resolve<qhost::entries::HostCryptStreamCipher>();
  if (!cipher) return 0;
  const std::string key = TokenKey();
  return cipher(reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint32_t>(key.size()), destination, count);
}

int32_t ExportTables() {
  auto hftNew = Resolve<qhost::entries::HostHftNew>();
  auto hftRegister = Resolve<qhost::entries::HostHftRegister>();
  auto hftSetEntry = Resolve<qhost::entries::HostHftSetEntry>();
  if (!hftNew || !hftRegister || !hftSetEntry) return 0;
  Hft table = hftNew(2);
  if (!table || !hftRegister("RIVEzeru Extension HFT", 1, table)) return 0;
  hftSetEntry(table, 0, reinterpret_cast<void*>(&IsDocumentLabelProtected));
  hftSetEntry(table, 1, reinterpret_cast<void*>(&AllowOtherProtection));
  return 1;
}

int32_t Setup(int32_t version, HostSetup* setup) {
  if (version != kHostInterfaceVersion || !setup) return 0;
  setup->SetNames(setup, "QueltInnerPluginRIVEzeru", u"RIVEzeru");
  setup->RegisterExportHfts(setup, &ExportTables);
  return 1;
}

int32_t Handshake(int32_t version, HostHandshake* handshake) {
  if (version != kHostInterfaceVersion || !handshake) return 0;
  g_core = handshake->GetCoreHft(handshake);
  g_id = handshake->GetPluginId(handshake);
  handshake->RegisterTokenCallback(handshake, &Token);
  handshake->RegisterSetup(handshake, &Setup);
  return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t PlugInMain(int32_t* version, PluginHandshakeProc* entry) {
  if (!version || !entry) return 0;
  if (*version > kHostInterfaceVersion) *version = kHostInterfaceVersion;
  *entry = &Handshake;
  return 1;
}
