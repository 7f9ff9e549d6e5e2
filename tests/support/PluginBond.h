// Bonds the plug-in linked into this program with the host stand-in
// through the real handshake and setup, so plug-in code reaches the host's
// function table. Tests use it through PluginFixture.h; the fuzz targets
// directly.
#pragma once

#include <string>

#include "host/host.h"

namespace qtest {

// Runs the module's own initialisation (as loading the module does), then
// the handshake, setup and the tables' export and import, leaving Init to
// the caller. Null with `error` on failure.
qhost::PluginRecord* BondPluginEntry(const std::string& pluginsFolder, std::string* error);

// What Init sets up for opening documents: the plug-in's strings and record
// arrays, and its tables registered as Init registers them (document
// events, both file handlers, both security handlers). False when the
// tables cannot be built.
bool RegisterTablesAsInit();

}  // namespace qtest
