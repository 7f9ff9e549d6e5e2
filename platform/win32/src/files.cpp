/*
 * Implements Win32 file, folder-listing and temp-name calls on top of POSIX descriptors and paths.
 * A Windows path is first turned into a native one by ResolveNative; an open then yields a
 * FileObject that is registered by device and inode and handed out as a handle, which later calls
 * look up again. The descriptor enforces neither Windows sharing rules nor attributes, so opens,
 * deletes and moves check both here under g_fileMutex. That mutex is not recursive: code holding
 * it must not call back into CreateFileW, ReadFile, CloseHandle or other functions that lock it.
 * Failures are reported through Fail or FailErrno, and tests can inject held files and byte limits
 * through the functions in qw.
 */
#include "win32/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel_handles.h"
#include "last_error.h"
#include "path_internal.h"
#include "win32/paths.h"
#include "win32/text.h"

namespace {

using qw::detail::Fail;
using qw::detail::FailErrno;

constexpr DWORD kDeleteAccess = 0x00010000u;
constexpr DWORD kGenericAll = 0x10000000u;
constexpr DWORD kGenericExecute = 0x20000000u;
constexpr DWORD kFileReadData = 0x1u;
constexpr DWORD kFileWriteData = 0x2u;
constexpr DWORD kFileAppendData = 0x4u;

// What an open does to the file's data, for the sharing rules.
enum : unsigned { kRead = 1, kWrite = 2, kDelete = 4 };

// Attributes kept by the stand-in; directory and "normal" come from the file itself.
constexpr DWORD kStoredAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | 0x4u /*system*/ |
                                    FILE_ATTRIBUTE_ARCHIVE | 0x100u /*temporary*/ | 0x1000u /*offline*/ |
                                    0x2000u /*not content indexed*/;
// The value under this name is the attribute mask as decimal text: read-only plus hidden, 1 | 2,
// is stored as the character 3. With no attribute set the entry is removed rather than stored as
// 0.
constexpr char kAttributeXattr[] = "user.quelt.attributes";

// Reduces a Win32 access mask to the three bits the sharing rules work with; generic execute
// counts as reading. An access with none of these rights gives 0, which SharingAllows lets coexist
// with everything and which ReadFile and WriteFile refuse.
unsigned AccessBits(DWORD access) {
  unsigned bits = 0;
  if (access & (GENERIC_READ | kGenericAll | kGenericExecute | kFileReadData)) bits |= kRead;
  if (access & (GENERIC_WRITE | kGenericAll | kFileWriteData | kFileAppendData)) bits |= kWrite;
  if (access & (kDeleteAccess | kGenericAll)) bits |= kDelete;
  return bits;
}

// Identifies a file by device and inode rather than by path, so two hard links or two spellings of
// one path share the same open list and fallback attributes. The ordering lets it serve as a map
// key.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

FileId IdOf(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

class FileObject;

// Every open file handle of the process by file, and the attribute store for
// file systems without user extended attributes. One mutex covers both and is
// held across each check-then-act on a file's name, so opens, deletes and
// moves within the process see each other atomically.
std::mutex g_fileMutex;
// The pointers do not own: a FileObject takes itself out in OnClose, and a key whose list becomes
// empty is erased with it, so a key being present means the file is open.
std::map<FileId, std::vector<FileObject*>> g_opens;
// Inode numbers are reused by file systems, so an entry has to go when a file's last name is
// removed and again when a new file is created; otherwise a new file would inherit a dead one's
// attributes.
std::map<FileId, DWORD> g_attributeFallback;

// Faults a test injected (guarded by g_fileMutex): files another program
// holds open, and write and read limits per path (an empty path stands for
// any).
std::vector<std::string> g_heldPaths;
struct ByteFault {
  std::string path;
  uint64_t afterBytes;
};
std::vector<ByteFault> g_writeFaults;
std::vector<ByteFault> g_readFaults;

// The caller holds g_fileMutex. The match is on the exact native path, so the same file reached
// through another hard link does not count as held.
bool HeldByOtherProgram(const std::string& native) {
  return std::find(g_heldPaths.begin(), g_heldPaths.end(), native) != g_heldPaths.end();
}

// How many bytes a handle on `native` may write (or read) in all, or UINT64_MAX.
uint64_t LimitFor(const std::vector<ByteFault>& faults, const std::string& native) {
  // With several matching faults the smallest limit wins: 500 for any path and 100 for this one
  // give 100.
  uint64_t limit = UINT64_MAX;
  for (const ByteFault& fault : faults) {
    if (fault.path.empty() || fault.path == native) limit = std::min(limit, fault.afterBytes);
  }
  return limit;
}

// How many of `wanted` bytes a handle on `native` that moved `already` may
// move before an injected fault stops it.
DWORD AllowedBytes(const std::vector<ByteFault>& faults, const std::string& native, uint64_t already, DWORD wanted) {
  // The mutex is taken here, so the caller must not hold it. It is released before any reading or
  // writing starts.
  uint64_t limit;
  {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    limit = LimitFor(faults, native);
  }
  if (limit == UINT64_MAX) return wanted;
  // With a limit of 100, 80 bytes moved and 50 wanted, 20 are allowed. Once the handle has moved
  // 100 or more the answer is 0; the comparison keeps the unsigned subtraction from wrapping.
  return static_cast<DWORD>(std::min<uint64_t>(wanted, limit > already ? limit - already : 0));
}

// One open file handle. OnClose ends its part in the sharing rules, while the descriptor is closed
// only in the destructor, when the last shared_ptr goes; a read still running on another thread
// therefore keeps a valid descriptor. The const fields can be read without a lock.
class FileObject : public qw::detail::KernelObject {
 public:
  FileObject(int fd, FileId id, unsigned bits, DWORD share, std::string path)
      : fd(fd), id(id), bits(bits), share(share), path(std::move(path)) {}
  ~FileObject() override {
    if (fd >= 0) ::close(fd);
  }
  // Takes g_fileMutex, so it must not run on a thread that already holds it. Finding no entry is
  // harmless, and the key is dropped with its last handle so that HasOpens stays correct.
  void OnClose() override {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    auto it = g_opens.find(id);
    if (it == g_opens.end()) return;
    auto& list = it->second;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i] == this) {
        list.erase(list.begin() + i);
        break;
      }
    }
    if (list.empty()) g_opens.erase(it);
  }

  const int fd;
  const FileId id;
  // The access the caller asked for, reduced by AccessBits. The descriptor can permit more than
  // this, so each call that reads or writes tests these bits first.
  const unsigned bits;
  const DWORD share;
  const std::string path;  // native path it was opened on
  // Counts over the handle's whole life, not the file position: seeking back and writing again
  // still uses up an injected limit.
  std::atomic<uint64_t> written{0};  // bytes written through this handle
  std::atomic<uint64_t> readCount{0};  // bytes read through this handle
};

// The state behind a find handle. It refuses CloseHandle, so FindClose is the call that releases
// it. For a single-entry search the list stays empty and the first FindNextFileW reports the end.
class FindObject : public qw::detail::KernelObject {
 public:
  bool ClosedByCloseHandle() const override { return false; }
  // A folder's listing: the entries after the first, handed out in turn.
  std::vector<WIN32_FIND_DATAW> rest;
  // Index in rest of the entry FindNextFileW returns next. ListFolder sets it to 1, because
  // rest[0] has already been given to the caller.
  size_t next = 0;
  // Guards next, so two threads stepping the same handle get different entries.
  std::mutex mu;
};

// Whether a new open with `bits` and `share` may coexist with the file's open handles.
bool SharingAllows(const FileId& id, unsigned bits, DWORD share) {
  // An open that neither reads, writes nor deletes, such as one that just queries, conflicts with
  // nothing; existing handles of that kind are skipped below for the same reason.
  if (bits == 0) return true;
  auto it = g_opens.find(id);
  if (it == g_opens.end()) return true;
  for (const FileObject* other : it->second) {
    if (other->bits == 0) continue;
    // The test runs both ways. These three lines ask whether the existing handle shares what the
    // new one wants to do.
    if ((bits & kRead) && !(other->share & FILE_SHARE_READ)) return false;
    if ((bits & kWrite) && !(other->share & FILE_SHARE_WRITE)) return false;
    if ((bits & kDelete) && !(other->share & FILE_SHARE_DELETE)) return false;
    // These three ask whether the new open tolerates what the existing handle does. If a writer
    // that shares reading is open, a reader sharing only FILE_SHARE_READ passes the lines above
    // but fails on the next one, because it does not share writing.
    if ((other->bits & kRead) && !(share & FILE_SHARE_READ)) return false;
    if ((other->bits & kWrite) && !(share & FILE_SHARE_WRITE)) return false;
    if ((other->bits & kDelete) && !(share & FILE_SHARE_DELETE)) return false;
  }
  return true;
}

bool HasOpens(const FileId& id) { return g_opens.count(id) != 0; }

// --- attribute store (caller holds g_fileMutex) ---

DWORD ParseAttributes(const char* text, ssize_t size) {
  // An extended attribute's value has no terminating zero, so it is copied into a string before
  // strtoul reads it. Empty or non-numeric text parses as 0, and the mask drops bits that are not
  // kept.
  std::string value(text, size > 0 ? static_cast<size_t>(size) : 0);
  char* end = nullptr;
  const unsigned long parsed = strtoul(value.c_str(), &end, 10);
  return static_cast<DWORD>(parsed) & kStoredAttributes;
}

// getxattr follows symbolic links, so st should describe the link's target, not the link, for the
// fallback lookup to concern the same file. An absent attribute or an error other than ENOTSUP
// reads as no attributes.
DWORD StoredAttributes(const std::string& native, const struct stat& st) {
  char text[32];
  const ssize_t size = ::getxattr(native.c_str(), kAttributeXattr, text, sizeof(text));
  if (size >= 0) return ParseAttributes(text, size);
  if (errno == ENOTSUP) {
    auto it = g_attributeFallback.find(IdOf(st));
    return it == g_attributeFallback.end() ? 0 : it->second;
  }
  return 0;
}

// Does the same through an open descriptor, so the answer concerns the file that was opened even
// if its name has since been given to another.
DWORD StoredAttributesFd(int fd, const struct stat& st) {
  char text[32];
  const ssize_t size = ::fgetxattr(fd, kAttributeXattr, text, sizeof(text));
  if (size >= 0) return ParseAttributes(text, size);
  if (errno == ENOTSUP) {
    auto it = g_attributeFallback.find(IdOf(st));
    return it == g_attributeFallback.end() ? 0 : it->second;
  }
  return 0;
}

// Returns 0 or an errno value.
int StoreAttributes(const std::string& native, int fd, const struct stat& st, DWORD attributes) {
  // Callers may pass a whole flags argument; everything outside the kept attributes is dropped
  // here.
  attributes &= kStoredAttributes;
  int result;
  if (attributes == 0) {
    // A descriptor of 0 or more takes precedence and the path is then unused, which is why
    // CopyFileW can pass an empty one.
    result = fd >= 0 ? ::fremovexattr(fd, kAttributeXattr) : ::removexattr(native.c_str(), kAttributeXattr);
    // Removing an attribute that was not there already gives the wanted state, so it counts as
    // success.
    if (result != 0 && errno == ENODATA) result = 0;
  } else {
    const std::string text = std::to_string(attributes);
    result = fd >= 0 ? ::fsetxattr(fd, kAttributeXattr, text.data(), text.size(), 0)
                     : ::setxattr(native.c_str(), kAttributeXattr, text.data(), text.size(), 0);
  }
  if (result == 0) {
    // The extended attribute now holds the value, so a leftover fallback entry must not remain.
    g_attributeFallback.erase(IdOf(st));
    return 0;
  }
  // Only a file system without such attributes sends the value to the in-memory map, where it
  // lasts no longer than the process. Other errors go back to the caller.
  if (errno != ENOTSUP) return errno;
  if (attributes == 0) {
    g_attributeFallback.erase(IdOf(st));
  } else {
    g_attributeFallback[IdOf(st)] = attributes;
  }
  return 0;
}

// FILE_ATTRIBUTE_NORMAL is reported only when nothing else is: a plain file with 0 stored gives
// NORMAL, while a hidden folder gives 0x2 | 0x10 = 0x12.
DWORD ReportedAttributes(DWORD stored, const struct stat& st) {
  DWORD attributes = stored;
  if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

bool EndsWithSeparator(LPCWSTR path) {
  const size_t n = qw::WideLen(path);
  return n > 0 && (path[n - 1] == u'\\' || path[n - 1] == u'/');
}

// Unix time 0 becomes 11644473600 * 10000000 = 116444736000000000 ticks, then split into low and
// high 32-bit halves.
FILETIME ToFileTime(const struct statx_timestamp& ts) {
  // 100-nanosecond intervals since 1601-01-01.
  const int64_t ticks = (static_cast<int64_t>(ts.tv_sec) + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
  // Times before 1601 have no representation in the unsigned result and become 0.
  const uint64_t value = ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
  return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

// A handle of another kind, such as a find handle, fails just like an unknown one. The returned
// shared_ptr keeps the object and its descriptor alive for the whole call, even if another thread
// closes the handle meanwhile.
std::shared_ptr<FileObject> LookupFile(HANDLE handle) {
  auto file = qw::detail::LookupHandleAs<FileObject>(handle);
  if (!file) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

}  // namespace

extern "C" {

// Opens first and judges afterwards: the read-only and sharing checks need the identity of the
// file actually opened, so truncation has to wait until they pass, and O_TRUNC cannot be used. The
// lock is held from before the open until the handle is registered, so no other open in the
// process slips between check and registration. The security attributes and template handle are
// ignored.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, SECURITY_ATTRIBUTES*, DWORD disposition,
                   DWORD flags, HANDLE) {
  std::string native;
  if (!qw::detail::ResolveNative(path, &native)) return INVALID_HANDLE_VALUE;
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    Fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const unsigned bits = AccessBits(access);
  // Truncating an existing file requires write access in the request itself, unlike CREATE_ALWAYS,
  // which may replace a file without it.
  if (disposition == TRUNCATE_EXISTING && !(bits & kWrite)) {
    Fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // The descriptor is writable when the handle writes or the disposition
  // truncates; the handle's own access is checked on every call.
  const bool needWrite = (bits & kWrite) || disposition == CREATE_ALWAYS;
  // Reading and writing gives O_RDWR, writing alone O_WRONLY. CREATE_ALWAYS without write access
  // also gets O_RDWR, since ftruncate needs a writable descriptor.
  const int mode = O_CLOEXEC | (needWrite ? ((bits & kRead) || !(bits & kWrite) ? O_RDWR : O_WRONLY) : O_RDONLY);

  if (EndsWithSeparator(path)) {
    // A name ending in a separator is a folder, never a file.
    struct stat st;
    // An existing folder gives ERROR_ACCESS_DENIED, as opening one without the separator does;
    // anything else is a bad name.
    Fail(::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }

  std::lock_guard<std::mutex> lock(g_fileMutex);
  // Tested before the open, so a refused call neither creates nor changes a file.
  if (HeldByOtherProgram(native)) {
    Fail(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  // A working file of sensitive content is created for its owner alone.
  const bool ownerOnly = (flags & FILE_ATTRIBUTE_TEMPORARY) != 0;
  // The process umask is still applied to these modes by open.
  const mode_t createMode = ownerOnly ? 0600 : 0666;
  bool created = false;
  int fd = -1;
  switch (disposition) {
    case CREATE_NEW:
      // O_EXCL makes the check for an existing name and the creation one step, also against other
      // processes.
      fd = ::open(native.c_str(), mode | O_CREAT | O_EXCL, createMode);
      created = fd >= 0;
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      // An exclusive create followed by a plain open reveals whether this call made the file,
      // which O_CREAT alone would not tell. If the file vanishes between the two, the next round
      // tries to create it again. The bound matters for a dangling symbolic link, which answers
      // EEXIST to the first open and ENOENT to the second every time.
      for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        fd = ::open(native.c_str(), mode | O_CREAT | O_EXCL, createMode);
        if (fd >= 0) {
          created = true;
        } else if (errno == EEXIST) {
          fd = ::open(native.c_str(), mode);
          if (fd < 0 && errno != ENOENT) break;  // gone again: try creating
        } else {
          break;
        }
      }
      break;
    // The range check above leaves OPEN_EXISTING and TRUNCATE_EXISTING for this case; neither may
    // create a file.
    default:
      fd = ::open(native.c_str(), mode);
      break;
  }
  if (fd < 0) {
    FailErrno(errno, &native);
    return INVALID_HANDLE_VALUE;
  }
  auto failWith = [fd](DWORD error) {
    ::close(fd);
    Fail(error);
    return INVALID_HANDLE_VALUE;
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    FailErrno(error);
    return INVALID_HANDLE_VALUE;
  }
  // A read-only open succeeds on a folder, so folders have to be turned away here.
  if (S_ISDIR(st.st_mode)) return failWith(ERROR_ACCESS_DENIED);
  const FileId id = IdOf(st);
  if (created) {
    // The new file may have received the inode number of a deleted one, whose attributes must not
    // carry over.
    g_attributeFallback.erase(id);
  } else {
    const bool replaces = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    // Read-only blocks writing, deleting and replacing. CREATE_ALWAYS is covered by replaces even
    // when the handle itself asks only to read.
    if ((StoredAttributesFd(fd, st) & FILE_ATTRIBUTE_READONLY) && ((bits & (kWrite | kDelete)) || replaces)) {
      return failWith(ERROR_ACCESS_DENIED);
    }
    if (!SharingAllows(id, bits, shareMode)) return failWith(ERROR_SHARING_VIOLATION);
    // Replacing a file with owner-only content takes the others' access
    // away before anything is written into it.
    if (replaces && ownerOnly && S_ISREG(st.st_mode) && ::fchmod(fd, 0600) != 0) {
      return failWith(ERROR_ACCESS_DENIED);
    }
    // Reached only after the checks above, so a refused open leaves the contents intact. Devices
    // such as /dev/null cannot be truncated and are left alone.
    if (replaces && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
      const int error = errno;
      ::close(fd);
      FailErrno(error);
      return INVALID_HANDLE_VALUE;
    }
  }
  // The attributes arrive in the same argument as the open flags, and StoreAttributes masks the
  // rest away. OPEN_ALWAYS on an existing file leaves its attributes as they were.
  if (created || disposition == CREATE_ALWAYS) StoreAttributes(native, fd, st, flags);

  auto file = std::make_shared<FileObject>(fd, id, bits, shareMode, native);
  g_opens[id].push_back(file.get());
  // The last error carries information on success too: ERROR_ALREADY_EXISTS together with a valid
  // handle tells the caller that the file was there before.
  SetLastError(!created && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                      : ERROR_SUCCESS);
  return qw::detail::InsertHandle(std::move(file));
}

// Keeps reading until the allowed count is reached or the file ends, so a short count with TRUE
// means end of file, and at the very end the result is TRUE with 0 bytes.
BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read, void* overlapped) {
  if (read) *read = 0;
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  if (overlapped || (!buffer && toRead > 0)) return Fail(ERROR_INVALID_PARAMETER);
  if (!(file->bits & kRead)) return Fail(ERROR_ACCESS_DENIED);
  // An injected read fault: what lies under the limit is read, then the
  // read fails.
  const DWORD allowed = AllowedBytes(g_readFaults, file->path, file->readCount.load(), toRead);
  DWORD done = 0;
  bool ended = false;
  while (done < allowed) {
    const ssize_t n = ::read(file->fd, static_cast<char*>(buffer) + done, allowed - done);
    if (n < 0) {
      // A signal interrupted the call before any byte arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      const int error = errno;
      // Bytes that arrived before the error still count towards the handle's total and are
      // reported to the caller.
      file->readCount += done;
      if (read) *read = done;
      return error == EIO ? Fail(ERROR_READ_FAULT) : FailErrno(error);
    }
    if (n == 0) {
      ended = true;  // end of file: success with what was there
      break;
    }
    done += static_cast<DWORD>(n);
  }
  file->readCount += done;
  if (read) *read = done;
  // With a limit of 100, 80 bytes already read and 50 wanted, up to 20 are read and then the fault
  // is reported with *read = 20. If the file ends within those 20 bytes the read succeeds, since
  // the fault was never reached.
  if (allowed < toRead && !ended) return Fail(ERROR_READ_FAULT);
  return TRUE;
}

// Mirrors ReadFile: loops until the allowed bytes are written, and sets *written on failure as
// well, so the caller can tell how much reached the file.
BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD toWrite, LPDWORD written, void* overlapped) {
  if (written) *written = 0;
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  if (overlapped || (!buffer && toWrite > 0)) return Fail(ERROR_INVALID_PARAMETER);
  if (!(file->bits & kWrite)) return Fail(ERROR_ACCESS_DENIED);
  // An injected disk-full: what fits under the limit is written, then the
  // write fails.
  const DWORD allowed = AllowedBytes(g_writeFaults, file->path, file->written.load(), toWrite);
  DWORD done = 0;
  while (done < allowed) {
    const ssize_t n = ::write(file->fd, static_cast<const char*>(buffer) + done, allowed - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 would make no progress and the loop would never end, so it is treated
    // as a full disk.
    if (n <= 0) {
      // A short write is a failure: the caller learns how much was written.
      const int error = n < 0 ? errno : ENOSPC;
      file->written += done;
      if (written) *written = done;
      return FailErrno(error);
    }
    done += static_cast<DWORD>(n);
  }
  file->written += done;
  if (written) *written = done;
  if (allowed < toWrite) return Fail(ERROR_DISK_FULL);
  return TRUE;
}

// Find handles are refused here and belong to FindClose. The result of RemoveHandle is checked
// too, for a handle that another thread closes after the lookup.
BOOL CloseHandle(HANDLE handle) {
  auto object = qw::detail::LookupHandle(handle);
  if (!object || !object->ClosedByCloseHandle() || !qw::detail::RemoveHandle(handle)) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  return TRUE;
}

// Splits the 64-bit size: 5368709120 bytes give a high part of 1 and a low part of 1073741824.
DWORD GetFileSize(HANDLE handle, LPDWORD sizeHigh) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle, &size)) return INVALID_FILE_SIZE;
  if (sizeHigh) *sizeHigh = static_cast<DWORD>(static_cast<uint64_t>(size.QuadPart) >> 32);
  const DWORD low = static_cast<DWORD>(size.QuadPart & 0xFFFFFFFFu);
  // A file of 4294967295 bytes has a low part equal to the failure value. Clearing the last error
  // is what lets the caller tell the two apart.
  if (low == INVALID_FILE_SIZE) SetLastError(ERROR_SUCCESS);
  return low;
}

BOOL GetFileSizeEx(HANDLE handle, LARGE_INTEGER* size) {
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (::fstat(file->fd, &st) != 0) return FailErrno(errno);
  size->QuadPart = st.st_size;
  return TRUE;
}

// Works out the absolute position first and seeks once, so a rejected request leaves the file
// pointer where it was. Positions past the end are accepted and the file does not grow until
// something is written there.
BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method) {
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  int64_t base;
  if (method == FILE_BEGIN) {
    base = 0;
  } else if (method == FILE_CURRENT) {
    base = ::lseek(file->fd, 0, SEEK_CUR);
  } else if (method == FILE_END) {
    struct stat st;
    // The size comes from fstat rather than a seek to the end, which would move the pointer before
    // the range is checked.
    base = ::fstat(file->fd, &st) == 0 ? st.st_size : -1;
  } else {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (base < 0) return FailErrno(errno);
  // base is never negative here, so the first sum cannot overflow: base 10 with distance -11 gives
  // -1 and is refused. The second test compares against INT64_MAX - distance to detect overflow
  // without causing it.
  if ((distance.QuadPart < 0 && base + distance.QuadPart < 0) ||
      (distance.QuadPart > 0 && base > INT64_MAX - distance.QuadPart)) {
    return Fail(ERROR_NEGATIVE_SEEK);
  }
  const off_t position = ::lseek(file->fd, base + distance.QuadPart, SEEK_SET);
  if (position < 0) return FailErrno(errno);
  if (newPosition) newPosition->QuadPart = position;
  return TRUE;
}

// Cuts or extends the file at the current pointer; an extension reads as zeros.
BOOL SetEndOfFile(HANDLE handle) {
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  // Needed although ftruncate checks the descriptor: a CREATE_ALWAYS handle opened without write
  // access still has a writable one.
  if (!(file->bits & kWrite)) return Fail(ERROR_ACCESS_DENIED);
  const off_t position = ::lseek(file->fd, 0, SEEK_CUR);
  if (position < 0 || ::ftruncate(file->fd, position) != 0) return FailErrno(errno);
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE handle) {
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  if (!(file->bits & kWrite)) return Fail(ERROR_ACCESS_DENIED);
  if (::fsync(file->fd) != 0) return FailErrno(errno);
  return TRUE;
}

// Uses lstat so that a symbolic link is itself deleted; the attributes and open handles of the
// file it leads to play no part.
BOOL DeleteFileW(LPCWSTR path) {
  std::string native;
  if (!qw::detail::ResolveNative(path, &native)) return FALSE;
  std::lock_guard<std::mutex> lock(g_fileMutex);
  struct stat st;
  if (::lstat(native.c_str(), &st) != 0) return FailErrno(errno, &native);
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (HeldByOtherProgram(native)) return Fail(ERROR_SHARING_VIOLATION);
  if (!S_ISLNK(st.st_mode)) {
    if (StoredAttributes(native, st) & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED);
    // Asks as an open for deletion that shares everything would, so the only thing that can refuse
    // is an existing handle without FILE_SHARE_DELETE.
    if (!SharingAllows(IdOf(st), kDelete, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
      return Fail(ERROR_SHARING_VIOLATION);
    }
  }
  if (::unlink(native.c_str()) != 0) return FailErrno(errno, &native);
  // The link count was read before the unlink, so 1 means the last name is gone. With further hard
  // links the file lives on and keeps its attributes.
  if (st.st_nlink <= 1) g_attributeFallback.erase(IdOf(st));
  return TRUE;
}

namespace {

// A move between volumes with MOVEFILE_COPY_ALLOWED: a copy beside the
// target that takes its place whole, then the source goes.
BOOL CopyAcrossVolumes(const std::string& source, const std::string& target, bool replace) {
  namespace fs = std::filesystem;
  // The copy lies in the target's own folder, so the rename that follows stays within one file
  // system and the target name never shows a half-written file. The caller holds g_fileMutex.
  const std::string temporary = target + ".moving";
  std::error_code ec;
  if (!fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec)) return FailErrno(ec.value(), &target);
  if (replace ? ::rename(temporary.c_str(), target.c_str()) != 0
              : ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // The unlink below may change errno, so it is saved before the temporary copy is removed.
    const int error = errno;
    ::unlink(temporary.c_str());
    return error == EEXIST ? Fail(ERROR_ALREADY_EXISTS) : FailErrno(error, &target);
  }
  ::unlink(source.c_str());
  return TRUE;
}

}  // namespace

// Checks the source first, then takes one of two ways: an existing target is replaced by a plain
// rename after its own checks, while a free target name is taken with a rename that refuses to
// overwrite. Both turn to CopyAcrossVolumes when the kernel reports EXDEV and the flags allow a
// copy.
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  std::string source, target;
  if (!qw::detail::ResolveNative(from, &source) || !qw::detail::ResolveNative(to, &target)) return FALSE;
  std::lock_guard<std::mutex> lock(g_fileMutex);
  struct stat sourceStat;
  if (::lstat(source.c_str(), &sourceStat) != 0) return FailErrno(errno, &source);
  // Renaming needs delete access to the source.
  if (HeldByOtherProgram(source)) return Fail(ERROR_SHARING_VIOLATION);
  if (!SharingAllows(IdOf(sourceStat), kDelete, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
    return Fail(ERROR_SHARING_VIOLATION);
  }
  // Placed after the source checks, so moving a file onto itself still fails if the file is
  // missing or held open without delete sharing.
  if (source == target) return TRUE;
  struct stat targetStat;
  if (::lstat(target.c_str(), &targetStat) == 0) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
    // A folder can neither be replaced nor replace something, even with MOVEFILE_REPLACE_EXISTING.
    if (S_ISDIR(targetStat.st_mode) || S_ISDIR(sourceStat.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    if (!S_ISLNK(targetStat.st_mode) && (StoredAttributes(target, targetStat) & FILE_ATTRIBUTE_READONLY)) {
      return Fail(ERROR_ACCESS_DENIED);
    }
    // A file still open elsewhere cannot be replaced.
    if (HeldByOtherProgram(target)) return Fail(ERROR_ACCESS_DENIED);
    if (HasOpens(IdOf(targetStat)) &&
        !SharingAllows(IdOf(targetStat), kDelete, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
      return Fail(ERROR_ACCESS_DENIED);
    }
    if (::rename(source.c_str(), target.c_str()) != 0) {
      // Only regular files are copied between volumes; a folder or symbolic link keeps the EXDEV
      // error.
      if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && S_ISREG(sourceStat.st_mode))
        return CopyAcrossVolumes(source, target, true);
      return FailErrno(errno, &target);
    }
    // The replaced file lost its last name, so its fallback attributes must not wait for the next
    // file with that inode number.
    if (targetStat.st_nlink <= 1) g_attributeFallback.erase(IdOf(targetStat));
    return TRUE;
  }
  // The mutex covers this process alone. RENAME_NOREPLACE also protects a target that another
  // program creates after the lstat above.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return TRUE;
  int error = errno;
  if (error == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && S_ISREG(sourceStat.st_mode))
    return CopyAcrossVolumes(source, target, false);
  if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
    // File systems without the no-replace rename: a hard link refuses an
    // existing name just the same.
    if (S_ISREG(sourceStat.st_mode) && ::link(source.c_str(), target.c_str()) == 0) {
      ::unlink(source.c_str());
      return TRUE;
    }
    error = errno;
    // Reached when hard links are unsupported or the source is not a regular file, for which no
    // link was tried. What remains is a separate existence check followed by a rename.
    if (error == EPERM || error == ENOTSUP || error == EMLINK || !S_ISREG(sourceStat.st_mode)) {
      if (::access(target.c_str(), F_OK) == 0) return Fail(ERROR_ALREADY_EXISTS);
      if (::rename(source.c_str(), target.c_str()) == 0) return TRUE;
      error = errno;
    }
  }
  if (error == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
  return FailErrno(error, &target);
}

// Built on the calls above, each of which locks g_fileMutex itself, so the mutex may be taken here
// only around the attribute step at the end.
BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
  // Writing is not shared, so the copy fails if the source is open for writing, and no handle in
  // this process can start writing while it runs.
  HANDLE source = CreateFileW(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  if (source == INVALID_HANDLE_VALUE) return FALSE;
  // A copy of a file only its owner may read is made the same way.
  DWORD createFlags = 0;
  {
    auto sourceFile = qw::detail::LookupHandleAs<FileObject>(source);
    struct stat st;
    // Tests for group and other permissions: 0600 & 077 is 0 and counts as private, 0640 & 077 is
    // 040 and does not.
    if (sourceFile && ::fstat(sourceFile->fd, &st) == 0 && (st.st_mode & 077) == 0) {
      // This flag makes CreateFileW use mode 0600. It also stores the temporary attribute, which
      // the source's own attributes replace once the copy succeeds.
      createFlags = FILE_ATTRIBUTE_TEMPORARY;
    }
  }
  HANDLE target =
      CreateFileW(to, GENERIC_WRITE, 0, nullptr, failIfExists ? CREATE_NEW : CREATE_ALWAYS, createFlags, nullptr);
  if (target == INVALID_HANDLE_VALUE) {
    // Kept across CloseHandle, which may set a last error of its own.
    const DWORD error = GetLastError();
    CloseHandle(source);
    return Fail(error);
  }
  std::vector<char> buffer(1 << 16);
  DWORD error = ERROR_SUCCESS;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(source, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      error = GetLastError();
      break;
    }
    // A successful read of 0 bytes marks the end of the file.
    if (got == 0) break;
    DWORD put = 0;
    if (!WriteFile(target, buffer.data(), got, &put, nullptr)) {
      error = GetLastError();
      break;
    }
  }
  auto sourceFile = qw::detail::LookupHandleAs<FileObject>(source);
  auto targetFile = qw::detail::LookupHandleAs<FileObject>(target);
  if (error == ERROR_SUCCESS) {
    // A copy keeps the source's attributes and last write time.
    struct stat st;
    if (::fstat(sourceFile->fd, &st) == 0) {
      // The times are set after the last write, because every write moves the modification time
      // forward.
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::futimens(targetFile->fd, times);
      std::lock_guard<std::mutex> lock(g_fileMutex);
      struct stat targetStat;
      if (::fstat(targetFile->fd, &targetStat) == 0) {
        StoreAttributes({}, targetFile->fd, targetStat, StoredAttributesFd(sourceFile->fd, st));
      }
    }
  }
  // These references would keep both descriptors open past CloseHandle, so they are dropped first.
  sourceFile.reset();
  targetFile.reset();
  // Both handles must be closed before the cleanup below: the target was opened with no sharing,
  // so DeleteFileW would meet a sharing violation while it is open.
  CloseHandle(source);
  CloseHandle(target);
  if (error != ERROR_SUCCESS) {
    DeleteFileW(to);  // no partial copy is left behind
    return Fail(error);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES*) {
  std::string native;
  if (!qw::detail::ResolveNative(path, &native)) return FALSE;
  if (::mkdir(native.c_str(), 0777) == 0) return TRUE;
  const int error = errno;
  if (error == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
  // For mkdir a missing name can only be a parent folder, hence the path error rather than a file
  // error.
  if (error == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
  return FailErrno(error, &native);
}

// lstat makes a symbolic link to a folder fail with ERROR_DIRECTORY instead of being followed.
// rmdir itself refuses a folder that still has entries.
BOOL RemoveDirectoryW(LPCWSTR path) {
  std::string native;
  if (!qw::detail::ResolveNative(path, &native)) return FALSE;
  std::lock_guard<std::mutex> lock(g_fileMutex);
  struct stat st;
  if (::lstat(native.c_str(), &st) != 0) return FailErrno(errno, &native);
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  if (StoredAttributes(native, st) & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED);
  if (::rmdir(native.c_str()) != 0) return FailErrno(errno, &native);
  g_attributeFallback.erase(IdOf(st));
  return TRUE;
}

// Follows symbolic links, so the result describes the file or folder a link leads to.
DWORD GetFileAttributesW(LPCWSTR path) {
  std::string native;
  if (!qw::detail::ResolveNative(path, &native)) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) {
    FailErrno(errno, &native);
    return INVALID_FILE_ATTRIBUTES;
  }
  std::lock_guard<std::mutex> lock(g_fileMutex);
  return ReportedAttributes(StoredAttributes(native, st), st);
}

// Passing -1 as descriptor selects the path-based calls. FILE_ATTRIBUTE_NORMAL alone is masked to
// 0 and so clears all stored attributes.
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
  std::string native;
  if (!qw::detail::ResolveNative(path, &native)) return FALSE;
  std::lock_guard<std::mutex> lock(g_fileMutex);
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) return FailErrno(errno, &native);
  const int error = StoreAttributes(native, -1, st, attributes);
  if (error != 0) return FailErrno(error);
  return TRUE;
}

namespace {

// One entry of a folder listing. A symbolic link reports the reparse-point
// attribute, with the directory attribute when it leads to a folder.
bool ListedEntry(const std::string& native, const std::string& name, WIN32_FIND_DATAW* data) {
  struct stat link;
  // The entry may have been removed since the folder was read; false makes ListFolder leave it
  // out.
  if (::lstat(native.c_str(), &link) != 0) return false;
  struct stat st = link;
  const bool symbolic = S_ISLNK(link.st_mode);
  // A link that leads nowhere is described by its own data instead of failing.
  if (symbolic && ::stat(native.c_str(), &st) != 0) st = link;
  std::memset(data, 0, sizeof(*data));
  {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    data->dwFileAttributes = ReportedAttributes(StoredAttributes(native, st), st);
  }
  if (symbolic) data->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  auto stamp = [](const struct timespec& t) {
    struct statx_timestamp ts{};
    ts.tv_sec = t.tv_sec;
    ts.tv_nsec = static_cast<uint32_t>(t.tv_nsec);
    return ToFileTime(ts);
  };
  data->ftLastAccessTime = stamp(st.st_atim);
  data->ftLastWriteTime = stamp(st.st_mtim);
  // struct stat holds no creation time, so the last write time stands in for it.
  data->ftCreationTime = data->ftLastWriteTime;
  if (!S_ISDIR(st.st_mode)) {
    data->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
    data->nFileSizeLow = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) & 0xFFFFFFFFu);
  }
  std::u16string wide = qw::Utf8ToWide(name);
  // Longer names are cut to MAX_PATH - 1 = 259 units; the memset above already supplies the
  // closing zero.
  if (wide.size() > MAX_PATH - 1) wide.resize(MAX_PATH - 1);
  std::copy(wide.begin(), wide.end(), data->cFileName);
  return true;
}

// "folder\*.*" lists every entry of the folder, "." and ".." first, as on
// Windows.
HANDLE ListFolder(const std::u16string& folder, WIN32_FIND_DATAW* data) {
  std::string native;
  if (!qw::detail::ResolveNative(folder.c_str(), &native)) return INVALID_HANDLE_VALUE;
  struct stat st;
  if (::stat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Fail(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto find = std::make_shared<FindObject>();
  // directory_iterator skips these two entries, so they are added by hand, and the others are
  // sorted separately to keep them in front.
  std::vector<std::string> names{".", ".."};
  std::error_code error;
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(native, error))
    entries.push_back(entry.path().filename().string());
  // The iterator's order is unspecified. Sorting by UTF-8 bytes makes listings repeatable and puts
  // "Z" before "a".
  std::sort(entries.begin(), entries.end());
  names.insert(names.end(), entries.begin(), entries.end());
  for (const std::string& name : names) {
    WIN32_FIND_DATAW entry;
    const std::string full = name == "." ? native : (name == ".." ? native + "/.." : native + "/" + name);
    if (ListedEntry(full, name, &entry)) find->rest.push_back(entry);
  }
  *data = find->rest.front();
  // The first entry was just copied to the caller, so FindNextFileW continues with the second.
  find->next = 1;
  SetLastError(ERROR_SUCCESS);
  return qw::detail::InsertHandle(find);
}

}  // namespace

// A path ending in "\*.*" becomes a folder listing held in the find object. Any other path is
// looked up as one entry, and its find object stays empty, so the next step reports
// ERROR_NO_MORE_FILES.
HANDLE FindFirstFileW(LPCWSTR path, WIN32_FIND_DATAW* data) {
  if (!data) {
    Fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (path) {
    const std::u16string pattern(path);
    constexpr std::u16string_view kEvery = u"\\*.*";
    // The size must be strictly greater, so that a bare "\*.*" does not leave an empty folder
    // name.
    if (pattern.size() > kEvery.size() && pattern.compare(pattern.size() - kEvery.size(), kEvery.size(), kEvery) == 0)
      return ListFolder(pattern.substr(0, pattern.size() - kEvery.size()), data);
  }
  std::string native;
  if (!qw::detail::ResolveNative(path, &native)) return INVALID_HANDLE_VALUE;
  std::u16string full;
  qw::detail::FullWinPath(path, &full);
  // A folder path ending in "\" (or a drive's root) names no entry.
  if (full.empty() || full.back() == u'\\') {
    Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  struct statx stx;
  // statx is used besides stat because it can report the creation time.
  if (::statx(AT_FDCWD, native.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
    FailErrno(errno, &native);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) {
    FailErrno(errno, &native);
    return INVALID_HANDLE_VALUE;
  }
  std::memset(data, 0, sizeof(*data));
  {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    data->dwFileAttributes = ReportedAttributes(StoredAttributes(native, st), st);
  }
  // File systems that record no creation time leave STATX_BTIME out of the mask; the last write
  // time is used then.
  data->ftCreationTime = ToFileTime((stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime);
  data->ftLastAccessTime = ToFileTime(stx.stx_atime);
  data->ftLastWriteTime = ToFileTime(stx.stx_mtime);
  if (!S_ISDIR(st.st_mode)) {
    data->nFileSizeHigh = static_cast<DWORD>(stx.stx_size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(stx.stx_size & 0xFFFFFFFFu);
  }
  // The entry's name as stored (on C: it may differ in case from the path).
  std::u16string name = qw::Utf8ToWide(native.substr(native.find_last_of('/') + 1));
  if (name.size() > MAX_PATH - 1) name.resize(MAX_PATH - 1);
  std::copy(name.begin(), name.end(), data->cFileName);
  SetLastError(ERROR_SUCCESS);
  return qw::detail::InsertHandle(std::make_shared<FindObject>());
}

// The whole listing was captured by ListFolder, so files created or removed since then do not
// change what is returned here.
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  auto object = qw::detail::LookupHandleAs<FindObject>(find);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> lock(object->mu);
  if (!data || object->next >= object->rest.size()) return Fail(ERROR_NO_MORE_FILES);
  *data = object->rest[object->next++];
  return TRUE;
}

// The lookup by type comes first, so that a file handle passed by mistake is refused and stays
// open.
BOOL FindClose(HANDLE find) {
  if (!qw::detail::LookupHandleAs<FindObject>(find) || !qw::detail::RemoveHandle(find)) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  return TRUE;
}

// The result excludes the closing zero on success but includes it when the buffer is too small:
// for a folder of 10 characters, a buffer of 10 returns 11 and a buffer of 11 returns 10.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
  const std::u16string folder = qw::TempFolder();
  const DWORD length = static_cast<DWORD>(folder.size());
  if (!buffer || bufferLength <= length) return length + 1;
  std::copy(folder.begin(), folder.end(), buffer);
  buffer[length] = 0;
  return length;
}

UINT GetTempFileNameW(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR tempFile) {
  if (!folder || !tempFile) {
    Fail(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string base(folder);
  if (base.empty() || (base.back() != u'\\' && base.back() != u'/')) base += u'\\';
  // At most three characters of the prefix are used.
  if (prefix) base.append(prefix, std::min<size_t>(qw::WideLen(prefix), 3));
  auto nameFor = [&base](UINT number) { return base + qw::FormatWide(u"%X.tmp", number); };
  // The longest name must fit a MAX_PATH buffer with its zero.
  if (nameFor(0xFFFF).size() >= MAX_PATH) {
    Fail(ERROR_BUFFER_OVERFLOW);
    return 0;
  }
  auto deliver = [tempFile](const std::u16string& name) {
    std::copy(name.begin(), name.end(), tempFile);
    tempFile[name.size()] = 0;
  };
  // Only the low 16 bits count, so 0x10000 becomes 0 and leads to a created file.
  unique &= 0xFFFF;
  if (unique != 0) {
    deliver(nameFor(unique));
    SetLastError(ERROR_SUCCESS);
    return unique;
  }
  // Only a name is made for a given number; otherwise the file is created.
  std::string nativeFolder;
  if (!qw::detail::ResolveNative(folder, &nativeFolder)) return 0;
  struct stat st;
  if (::stat(nativeFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Fail(ERROR_DIRECTORY);
    return 0;
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Time and process id spread the starting points, so processes sharing a folder seldom try the
  // same names. Uniqueness itself comes from CREATE_NEW below.
  UINT number = static_cast<UINT>((now.tv_nsec / 1000) ^ (getpid() * 2654435761u)) & 0xFFFF;
  // 0 is the failure result and so cannot be used as a number.
  if (number == 0) number = 1;
  for (int tries = 0; tries < 0xFFFF; ++tries) {
    const std::u16string name = nameFor(number);
    // CREATE_NEW claims the name by creating the file, which stays behind empty after the handle
    // is closed.
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      deliver(name);
      SetLastError(ERROR_SUCCESS);
      return number;
    }
    const DWORD error = GetLastError();
    // Only a name already in use is worth another try. Other errors, such as a folder without
    // write permission, end the search with CreateFileW's last error still set.
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS && error != ERROR_SHARING_VIOLATION) return 0;
    // Wraps from 0xFFFF to 1, so the 65535 rounds try each number from 1 to 65535 once.
    number = (number & 0xFFFF) == 0xFFFF ? 1 : number + 1;
  }
  Fail(ERROR_FILE_EXISTS);
  return 0;
}

DWORD GetFullPathNameW(LPCWSTR path, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
  if (filePart) *filePart = nullptr;
  if (!path) {
    Fail(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string full;
  if (!qw::detail::FullWinPath(path, &full)) {
    Fail(ERROR_INVALID_NAME);
    return 0;
  }
  const DWORD length = static_cast<DWORD>(full.size());
  // Follows the same length convention as GetTempPathW, and filePart stays null when the buffer is
  // too small.
  if (!buffer || bufferLength <= length) return length + 1;
  std::copy(full.begin(), full.end(), buffer);
  buffer[length] = 0;
  // Points into the caller's buffer just past the last backslash: for C:\a\b.txt that is index 5.
  // A path ending in a backslash has no file part.
  if (filePart && full.back() != u'\\') *filePart = buffer + full.find_last_of(u'\\') + 1;
  return length;
}

}  // extern "C"

namespace qw {

// The old entry is removed first, so a path is listed at most once and a single call with false
// releases it however often it was set.
void SetHeldByOtherProgram(const std::u16string& winPath, bool held) {
  std::string native;
  if (!qw::detail::ResolveNative(winPath.c_str(), &native)) return;
  std::lock_guard<std::mutex> lock(g_fileMutex);
  g_heldPaths.erase(std::remove(g_heldPaths.begin(), g_heldPaths.end(), native), g_heldPaths.end());
  if (held) g_heldPaths.push_back(native);
}

// An empty path is stored as it is and matches every file. Limits are looked up at each write, so
// handles already open are affected too, with the bytes they have written counted. A limit of 0
// fails the next write of at least one byte.
void InjectWriteFailure(const std::u16string& winPathOrEmpty, uint64_t afterBytes) {
  std::string native;
  if (!winPathOrEmpty.empty() && !qw::detail::ResolveNative(winPathOrEmpty.c_str(), &native)) return;
  std::lock_guard<std::mutex> lock(g_fileMutex);
  g_writeFaults.push_back(ByteFault{native, afterBytes});
}

// The read counterpart: faults add up over repeated calls until ClearFileFaults, and the smallest
// matching limit applies.
void InjectReadFailure(const std::u16string& winPathOrEmpty, uint64_t afterBytes) {
  std::string native;
  if (!winPathOrEmpty.empty() && !qw::detail::ResolveNative(winPathOrEmpty.c_str(), &native)) return;
  std::lock_guard<std::mutex> lock(g_fileMutex);
  g_readFaults.push_back(ByteFault{native, afterBytes});
}

// Removes the faults but not the byte counts of open handles, so a limit injected later still
// counts what those handles have already moved.
void ClearFileFaults() {
  std::lock_guard<std::mutex> lock(g_fileMutex);
  g_heldPaths.clear();
  g_writeFaults.clear();
  g_readFaults.clear();
}

}  // namespace qw
