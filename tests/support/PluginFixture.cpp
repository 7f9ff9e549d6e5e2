#include "PluginFixture.h"

#include "StateDir.h"
#include "shell/PluginEntry.h"

namespace qtest {

qhost::PluginRecord* BondPlugin() {
  static qhost::PluginRecord* plugin = [] {
    // No sibling plug-ins unless a test installs them.
    qhost::Host::Instance().SetPluginsFolderNative(MakeScratchDir("no-plugins"));
    std::string error;
    qhost::PluginRecord* record = qhost::Host::Instance().LoadPluginEntry(&PlugInMain, "in-process plug-in", &error);
    EXPECT_NE(record, nullptr) << error;
    return record;
  }();
  return plugin;
}

}  // namespace qtest
