/*
 * Keeps one last-error value per thread and turns errno values into Windows error codes. The
 * failure helpers store a code and return false, so a caller can report and leave in one
 * statement; success does not reset the stored value.
 */
#include "last_error.h"

#include <errno.h>
#include <sys/stat.h>

#include "win32/files.h"
#include "win32/registry.h"

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;

// Tests the folder part of the path: "/a/b.txt" checks "/a", and "/b.txt" checks "/". A path
// without a slash is relative to the current directory, which is taken to exist.
bool FolderExists(const std::string& nativePath) {
  const size_t slash = nativePath.find_last_of('/');
  if (slash == std::string::npos) return true;
  const std::string folder = slash == 0 ? std::string("/") : nativePath.substr(0, slash);
  struct stat st;
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

extern "C" DWORD GetLastError() { return t_lastError; }
extern "C" void SetLastError(DWORD error) { t_lastError = error; }

namespace qw::detail {

DWORD WinErrorFromErrno(int error, const std::string* nativePath) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT:
      // This calls stat, which may overwrite errno; the original value is already held in the
      // error parameter. Without a path the answer is ERROR_FILE_NOT_FOUND.
      return nativePath && !FolderExists(*nativePath) ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case EIO: return ERROR_WRITE_FAULT;
    default: return ERROR_GEN_FAILURE;
  }
}

bool FailErrno(int error, const std::string* nativePath) {
  SetLastError(WinErrorFromErrno(error, nativePath));
  return false;
}

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

}  // namespace qw::detail
