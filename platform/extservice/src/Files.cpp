/*
 * Reads and replaces whole files, creates folders, takes a lock between processes and stamps files
 * for change detection, all on plain POSIX calls. Failures become FileError with the path and the
 * system's message, except where a missing file is a normal result. WriteFileAtomic goes through a
 * temporary file, a flush and a rename, and the order of these steps is what keeps a half-written
 * target from being seen.
 */
#include "Files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

namespace extsvc {
namespace {

std::string Describe(const std::string& what, const fs::path& path, int error) {
  return what + " " + path.string() + ": " + strerror(error);
}

// write may accept just part of the data, so the rest is offered again until none is left. On
// false, errno still holds the cause.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A rename lasts through a power loss once its folder is flushed too. This is best effort: the new
// file is already in place, so errors are ignored. A bare file name has an empty parent, which
// means the current folder.
void SyncDirectory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<std::string> ReadFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw FileError(Describe("cannot open", path, errno));
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved first.
      const int error = errno;
      ::close(fd);
      throw FileError(Describe("cannot read", path, error));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

void WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  std::random_device random;
  // The temporary file sits in the target's folder because rename cannot cross file systems. The
  // process id and a random number keep writers apart, and O_EXCL makes a clash fail rather than
  // share a file.
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".tmp" + std::to_string(::getpid()) +
                                              "-" + std::to_string(random()));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw FileError(Describe("cannot create", temp, errno));
  // The umask must not widen or narrow what the caller asked for.
  const bool written = ::fchmod(fd, mode) == 0 && WriteAll(fd, data) && ::fsync(fd) == 0;
  const int error = errno;
  // close stands first in the condition so that it runs even after a failed write.
  if (::close(fd) != 0 || !written) {
    ::unlink(temp.c_str());
    throw FileError(Describe("cannot write", temp, written ? errno : error));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int renameError = errno;
    ::unlink(temp.c_str());
    throw FileError(Describe("cannot replace", path, renameError));
  }
  SyncDirectory(path.parent_path());
}

void EnsureDirectory(const fs::path& path, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return;
  // Missing parents are made first, with 0755 and not `mode`. The root is its own parent, which
  // ends the recursion.
  if (!path.parent_path().empty() && path.parent_path() != path) EnsureDirectory(path.parent_path(), 0755);
  // Another process may have made the folder since the check above, so EEXIST is accepted; the
  // last check refuses a plain file of that name.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    throw FileError(Describe("cannot create folder", path, errno));
  if (!fs::is_directory(path, ec)) throw FileError("not a folder: " + path.string());
}

FileLock::FileLock(const fs::path& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw FileError(Describe("cannot open lock file", path, errno));
  // Waits without limit for the holder. The lock belongs to this open descriptor, so a second
  // FileLock on the same path in one thread would wait for itself forever.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd_);
    throw FileError(Describe("cannot lock", path, error));
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

FileStamp StampOf(const fs::path& path) {
  struct stat st {};
  // A failed stat, whatever its cause, compares equal to a missing file.
  if (::stat(path.c_str(), &st) != 0) return {};
  FileStamp stamp;
  stamp.exists = true;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return stamp;
}

}  // namespace extsvc
