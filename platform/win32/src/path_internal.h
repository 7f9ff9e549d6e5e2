// Path resolution shared by the file, folder and module functions.
#pragma once

#include <string>
#include <string_view>

#include "win32/types.h"

namespace qw::detail {

// The full Windows form of a path, as GetFullPathNameW makes it: relative
// paths are taken from the current folder, "." and ".." are resolved
// lexically (never above the drive's root), "/" becomes "\". A trailing
// separator is kept. False for an empty path.
bool FullWinPath(std::u16string_view path, std::u16string* full);

// The native path a file function works on: any Windows path (relative ones
// from the current folder) on a mapped drive. On failure sets the last
// error (ERROR_INVALID_PARAMETER for null, ERROR_PATH_NOT_FOUND otherwise).
bool ResolveNative(LPCWSTR path, std::string* native);

}  // namespace qw::detail
