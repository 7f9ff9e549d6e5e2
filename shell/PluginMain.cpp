// Entry points: the exported functions, the handshake and the setup.
#include <cstring>

#include "rms/RmsClientLoader.h"
#include "shell/CallbackTables.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/PluginEntry.h"
#include "shell/QIPCPlgApp.h"
#include "win32/registry.h"
#include "win32/text.h"

// Both globals keep these values until PluginHandshake fills them.
Hft g_coreHft = nullptr;
int32_t g_pluginId = 0;

void* ResolveHostEntry(int32_t category, int32_t selector) {
  if (!g_coreHft) return nullptr;
  // The core table is read as a plain array of pointers, one of which is the host's resolver. A
  // null table or slot gives null, so callers must test the result before calling through it.
  auto resolve = reinterpret_cast<HostResolveProc>(reinterpret_cast<void* const*>(g_coreHft)[kCoreHftResolveSlot]);
  return resolve ? resolve(category, selector, g_pluginId) : nullptr;
}

namespace {

constexpr char kInternalName[] = "QueltInnerPluginQueltRMS_V2";
constexpr WCHAR kDisplayName[] = u"QueltRMS_V2";
constexpr char kSdkVersion[] = "2026.2.0";
constexpr uint32_t kDeclaredVersion = 0x0B000000;

void LifecycleNothing() {}

int32_t ExportHftsEntry() {
  ExportRmsExtensionHft();
  return 1;
}

int32_t ImportHftsEntry() {
  theApp.ImportRivEzeruHft();
  return 1;
}

// Any version other than kHostInterfaceVersion, or a null setup, returns 0 before anything is
// registered.
int32_t PluginSetup(int32_t version, HostSetup* setup) {
  if (version != kHostInterfaceVersion || !setup) return 0;
  setup->SetNames(setup, kInternalName, kDisplayName);
  setup->RegisterExportHfts(setup, &ExportHftsEntry);
  setup->RegisterImportHfts(setup, &ImportHftsEntry);
  setup->RegisterInit(setup, &PluginInit);
  // A record of this call only: the host copies it.
  AppLifecycleCallbacks lifecycle;
  BuildAppLifecycleCallbacks(&lifecycle);
  setup->RegisterLifecycleCallbacks(setup, &lifecycle);
  setup->RegisterUnload(setup, &PluginUnload);
  return 1;
}

}  // namespace

std::string PluginTokenKey() {
  const std::u16string stored = ReadRegistryString(HKEY_LOCAL_MACHINE, kTokenKeyRegistryPath, kTokenKeyValueName);
  // The registry is read again on each call, so a changed value applies to the next token; an
  // empty result selects the built-in key.
  return stored.empty() ? std::string(kDefaultTokenKey) : qw::WideToUtf8(stored);
}

// Copies source to destination, then runs the cipher over destination in place. A null source
// stands for count zero bytes, and a null destination is accepted only with a count of 0.
int32_t PluginTokenCallback(const uint8_t* source, uint8_t* destination, uint32_t count) {
  if (!destination && count) return 0;
  if (count) {
    if (source) {
      // memmove keeps the copy correct when the two buffers overlap or are the same one.
      std::memmove(destination, source, count);
    } else {
      std::memset(destination, 0, count);
    }
  }
  const std::string key = PluginTokenKey();
  return HostCryptStreamCipher(reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint32_t>(key.size()),
                               destination, count);
}

int32_t PluginHandshake(int32_t version, HostHandshake* handshake) {
  if (version != kHostInterfaceVersion || !handshake) return 0;
  // Stored before the setup function is registered, so that ResolveHostEntry already works when
  // the host calls PluginSetup.
  g_coreHft = handshake->GetCoreHft(handshake);
  g_pluginId = handshake->GetPluginId(handshake);
  handshake->RegisterTokenCallback(handshake, &PluginTokenCallback);
  handshake->RegisterSetup(handshake, &PluginSetup);
  handshake->DeclareVersion(handshake, kDeclaredVersion);
  return 1;
}

void BuildAppLifecycleCallbacks(AppLifecycleCallbacks* table) {
  // Clearing comes first because it also wipes the header. Slots are numbered from 1, hence the
  // subtractions below; slot 7 is not assigned and stays null.
  std::memset(table, 0, sizeof *table);
  table->header.size = sizeof *table;
  table->slots[1 - 1] = reinterpret_cast<void*>(&LifecycleNothing);
  table->slots[2 - 1] = reinterpret_cast<void*>(&OnAppStopWorkers);
  table->slots[3 - 1] = reinterpret_cast<void*>(&LifecycleNothing);
  table->slots[4 - 1] = reinterpret_cast<void*>(&OnAppStopWorkers);
  table->slots[5 - 1] = reinterpret_cast<void*>(&OnFrameCreated);
  table->slots[6 - 1] = reinterpret_cast<void*>(&LifecycleNothing);
  table->slots[8 - 1] = reinterpret_cast<void*>(&OnFrameDestroyed);
}

extern "C" QW_API int32_t PlugInMain(int32_t* version, PluginHandshakeProc* entry) {
  if (!version || !entry) return 0;
  // A newer host is answered with kHostInterfaceVersion. An older number is left as it came, and
  // PluginHandshake refuses a version that does not match.
  if (*version >= kHostInterfaceVersion) *version = kHostInterfaceVersion;
  *entry = &PluginHandshake;
  return 1;
}

extern "C" QW_API const char* QueltGetPluginSDKVersion() { return kSdkVersion; }
