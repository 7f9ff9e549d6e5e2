#include "PluginFixture.h"

#include "StateDir.h"
#include "shell/PluginEntry.h"
#include "win32/module.h"

namespace qtest {

qhost::PluginRecord* BondPlugin() {
  static qhost::PluginRecord* plugin = [] {
    // The application object's own initialisation, as loading the module runs it.
    qw::RunProgramModuleEntries(DLL_PROCESS_ATTACH);
    qhost::Host& host = qhost::Host::Instance();
    // No sibling plug-ins unless a test installs them.
    host.SetPluginsFolderNative(MakeScratchDir("no-plugins"));
    std::string error;
    qhost::Host::LoadOptions options;
    options.runInit = false;
    qhost::PluginRecord* record = host.LoadPluginEntry(&PlugInMain, "in-process plug-in", &error, options);
    EXPECT_NE(record, nullptr) << error;
    if (!record) return record;
    // Tables are exported and imported as the host does, but the plug-in's
    // Init is left to the tests that are about it: the others set up only
    // the objects they need.
    const PluginEntryProc init = record->init;
    record->init = nullptr;
    EXPECT_TRUE(host.InitPlugin(record, &error)) << error;
    record->init = init;
    return record;
  }();
  return plugin;
}

}  // namespace qtest
