#include "PluginFixture.h"

#include "PluginBond.h"
#include "StateDir.h"

namespace qtest {

qhost::PluginRecord* BondPlugin() {
  static qhost::PluginRecord* plugin = [] {
    std::string error;
    // No sibling plug-ins unless a test installs them. The tests about Init
    // run it themselves; the others set up only the objects they need.
    qhost::PluginRecord* record = BondPluginEntry(MakeScratchDir("no-plugins"), &error);
    EXPECT_NE(record, nullptr) << error;
    return record;
  }();
  return plugin;
}

}  // namespace qtest
