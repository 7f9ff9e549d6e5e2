// Windows-form paths over the Linux file system. Drive Z: is the Linux root
// (/home/u/a.pdf is Z:\home\u\a.pdf); drive C: is a per-user Windows-style
// tree in the user's state folder.
#pragma once

#include <string>
#include <string_view>

#include "win32/types.h"

namespace qw {

// Native path of a Windows-form path; false for a drive that is not mapped or
// a relative path.
bool WinPathToNative(std::u16string_view winPath, std::string* nativePath);
// Windows-form path of a native absolute path: under the C: tree it becomes a
// C: path, anything else a Z: path.
std::u16string NativePathToWin(std::string_view nativePath);

// Folders of the current user's profile, in Windows form; created on demand.
std::u16string ProfileFolder();            // C:\users\<name>
std::u16string RoamingAppDataFolder();     // ...\AppData\Roaming
std::u16string LocalAppDataFolder();       // ...\AppData\Local
std::u16string TempFolder();               // ...\AppData\Local\Temp\ (trailing "\")
std::u16string ProgramFilesFolder();       // C:\Program Files

}  // namespace qw
