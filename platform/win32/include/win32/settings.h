// Stand-in settings: the values that a real machine would supply (user
// identity, connection state, time zone, locale, state folders). Each comes
// from an in-process override, else the environment variable QUELT_<NAME>,
// else its default, so tests and the command-line host can fix them.
#pragma once

#include <string>

namespace qw {

std::string GetSetting(const std::string& name, const std::string& fallback = {});
void SetSetting(const std::string& name, const std::string& value);
void ClearSetting(const std::string& name);

// The per-user state folder (native path): holds the C: drive tree and the
// current user's registry hive. Setting STATE_DIR, default ~/.local/state/quelt.
std::string UserStateDir();
// The machine folder (native path): holds the machine registry hive.
// Setting MACHINE_DIR, default <state>/machine.
std::string MachineStateDir();

}  // namespace qw
