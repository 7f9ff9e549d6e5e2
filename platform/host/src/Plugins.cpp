/*
 * Exposes the host's function tables and plug-in records as entries: thin functions check their
 * arguments, turn wide names into UTF-8 and pass the call on to the single Host. Nothing is stored
 * here, so what one entry registers is visible to the others only through Host. The entries can be
 * resolved only after the two Define functions at the end have run.
 */
#include <filesystem>

#include "Handles.h"
#include "win32/text.h"

namespace qhost {
namespace {

Hft HftNew(int32_t entryCount) { return Host::Instance().NewHft(entryCount); }
BOOL HftRegister(const char* name, int32_t version, Hft table) {
  return name && Host::Instance().RegisterHft(name, version, table);
}
Hft HftFind(const char* name, int32_t version) {
  if (!name) return nullptr;
  // Noted before the lookup, so the journal also shows tables that were asked for and not found.
  Host::Instance().Note(std::string("hft.Find ") + name + " v" + std::to_string(version));
  return Host::Instance().FindHft(name, version);
}
void HftSetEntry(Hft table, int32_t index, void* entry) { Host::Instance().SetHftEntry(table, index, entry); }

void PluginsLoad(const char* internalName) {
  if (internalName) Host::Instance().LoadPluginByName(internalName);
}
// An unloaded plug-in's record stays for inspection but it is not loaded.
BOOL PluginsIsLoaded(const char* internalName) {
  const PluginRecord* plugin = internalName ? Host::Instance().FindPlugin(internalName) : nullptr;
  return plugin && !plugin->unloaded;
}
BOOL PluginsIsLoadedW(const WCHAR* internalName) {
  return internalName && PluginsIsLoaded(qw::WideToUtf8(internalName).c_str());
}
// Returns 0 when the file is there and 1 otherwise, the reverse of the BOOL entries above.
int32_t PluginsIsInstalled(const WCHAR* fileName) {
  if (!fileName) return 1;
  const std::string name = qw::WideToUtf8(fileName);
  // Only a bare file name is accepted, since a separator could lead out of the plug-ins folder.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) return 1;
  std::error_code ec;
  // With the error code passed, a failing lookup counts as not installed instead of throwing.
  return std::filesystem::is_regular_file(Host::Instance().PluginsFolderNative() + "/" + name, ec) ? 0 : 1;
}

}  // namespace

void DefineHftEntries(Host& host) {
  using namespace entries;
  host.Define<HostHftNew>(&HftNew);
  host.Define<HostHftRegister>(&HftRegister);
  host.Define<HostHftFind>(&HftFind);
  host.Define<HostHftSetEntry>(&HftSetEntry);
}

void DefinePluginsEntries(Host& host) {
  using namespace entries;
  host.Define<HostPluginsLoad>(&PluginsLoad);
  host.Define<HostPluginsIsLoaded>(&PluginsIsLoaded);
  host.Define<HostPluginsIsLoadedW>(&PluginsIsLoadedW);
  host.Define<HostPluginsIsInstalled>(&PluginsIsInstalled);
}

}  // namespace qhost
