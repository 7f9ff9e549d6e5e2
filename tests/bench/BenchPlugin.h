// The plug-in linked into the benchmark program, bonded with the host once
// for every benchmark of the program.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

// Summaries the program prints after every benchmark ran (the tables of
// medians the rows of a benchmark make).
inline std::vector<std::function<void()>>& Summaries() {
  static std::vector<std::function<void()>> summaries;
  return summaries;
}
inline void AddSummary(std::function<void()> print) { Summaries().push_back(std::move(print)); }

}  // namespace qbench
