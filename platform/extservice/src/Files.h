// File helpers for the state folder: whole-file reads, atomic replacement
// and an advisory lock shared by the service and the admin commands.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace extsvc {

namespace fs = std::filesystem;

struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Missing file: nullopt. Any other failure throws.
std::optional<std::string> ReadFile(const fs::path& path);

// Writes to a temporary file beside the target, flushes it to disk and
// renames it over the target, so readers see the old or the new file whole.
void WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode);

// Creates the folder (and its parents) when missing; new folders get `mode`.
void EnsureDirectory(const fs::path& path, mode_t mode);

// An exclusive lock on a lock file, held for the object's life.
class FileLock {
 public:
  explicit FileLock(const fs::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// Identity of a file's current content as far as a reload needs to know.
struct FileStamp {
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
  long long mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const fs::path& path);

}  // namespace extsvc
