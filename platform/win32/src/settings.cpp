/*
 * Resolves named string settings and derives the two state folders from them. A lookup tries the
 * in-process overrides first, then the environment under a QUELT_ prefix, then the caller's
 * fallback. The folder functions build on that lookup, so an override redirects them too. One
 * mutex guards the override map.
 */
#include "win32/settings.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

namespace qw {
namespace {

std::mutex& SettingsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, std::string>& Overrides() {
  static std::map<std::string, std::string> overrides;
  return overrides;
}

// An absolute folder without trailing "/"; empty when the value is not usable.
std::string CleanFolder(const std::string& value) {
  // Empty is the signal that makes callers try their next source, so it must not be resolved to a
  // folder.
  if (value.empty()) return {};
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(value, ec);
  if (ec) return {};
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::string GetSetting(const std::string& name, const std::string& fallback) {
  {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    auto it = Overrides().find(name);
    // Presence decides, not content: an override set to an empty string still hides the
    // environment.
    if (it != Overrides().end()) return it->second;
  }
  if (const char* env = getenv(("QUELT_" + name).c_str())) return env;
  return fallback;
}

void SetSetting(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  Overrides()[name] = value;
}

void ClearSetting(const std::string& name) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  Overrides().erase(name);
}

std::string UserStateDir() {
  std::string dir = CleanFolder(GetSetting("STATE_DIR"));
  if (!dir.empty()) return dir;
  const char* home = getenv("HOME");
  if (home && *home) {
    dir = CleanFolder(std::string(home) + "/.local/state/quelt");
    if (!dir.empty()) return dir;
  }
  // The user id keeps users without a usable home folder apart.
  return "/tmp/quelt-" + std::to_string(getuid());
}

std::string MachineStateDir() {
  std::string dir = CleanFolder(GetSetting("MACHINE_DIR"));
  if (!dir.empty()) return dir;
  // Following UserStateDir means that moving STATE_DIR moves this folder as well.
  return UserStateDir() + "/machine";
}

}  // namespace qw
