// Thread-local last error and the one mapping from errno to Windows error
// codes, shared by the stand-in's sources.
#pragma once

#include <string>

#include "win32/types.h"

namespace qw::detail {

// The Windows error for an errno value. ENOENT becomes ERROR_PATH_NOT_FOUND
// when `nativePath` is given and its folder does not exist, as Windows tells
// a missing file from a missing folder.
DWORD WinErrorFromErrno(int error, const std::string* nativePath = nullptr);

// Sets the last error from errno (or the given value); always returns false,
// so failure paths can `return FailErrno(...)`.
bool FailErrno(int error, const std::string* nativePath = nullptr);
bool Fail(DWORD error);

}  // namespace qw::detail
