// The plug-in linked into the benchmark program, bonded with the host once
// for every benchmark of the program.
#pragma once

#include <filesystem>
#include <string>

#include "host/host.h"
#include "shell/PluginEntry.h"
#include "win32/settings.h"

namespace qbench {

// True once the plug-in is bonded, with no sibling plug-ins.
inline bool BondPlugin() {
  static const bool bonded = [] {
    const std::string plugins = qw::GetSetting("STATE_DIR") + "/no-plugins";
    std::filesystem::create_directories(plugins);
    qhost::Host::Instance().SetPluginsFolderNative(plugins);
    std::string error;
    return qhost::Host::Instance().LoadPluginEntry(&PlugInMain, "in-process plug-in", &error) != nullptr;
  }();
  return bonded;
}

}  // namespace qbench
