/*
 * Creates one temporary folder for the process, publishes its path through settings and
 * environment variables, and deletes it at the end; MakeStateDir has to run first, since the other
 * functions use the path it stores.
 */
#include "StateDir.h"

#include <stdlib.h>

#include <filesystem>

#include "win32/settings.h"

namespace qtest {
namespace {

std::string g_stateDir;

}  // namespace

const std::string& StateDir() { return g_stateDir; }

std::string MakeScratchDir(const std::string& name) {
  const std::string dir = g_stateDir + "/scratch/" + name;
  std::error_code ec;
  // Removing first empties a folder whose name was used before.
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

bool MakeStateDir() {
  // A writable array, because mkdtemp fills in the X's in place.
  char pattern[] = "/tmp/quelt-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) return false;
  g_stateDir = made;
  qw::SetSetting("STATE_DIR", g_stateDir);
  qw::SetSetting("MACHINE_DIR", g_stateDir + "/machine");
  // Child processes see the same folders.
  setenv("QUELT_STATE_DIR", g_stateDir.c_str(), 1);
  setenv("QUELT_MACHINE_DIR", (g_stateDir + "/machine").c_str(), 1);
  return true;
}

void RemoveStateDir() {
  std::error_code ec;
  if (!g_stateDir.empty() && !getenv("QUELT_KEEP_TEST_STATE")) std::filesystem::remove_all(g_stateDir, ec);
}

}  // namespace qtest
