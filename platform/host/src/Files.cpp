// File objects: readers (14), appenders (15), offset writers (125) and the
// document writer's temporary files (176). Callback-backed objects keep the
// plug-in's table pointer and call its release when destroyed; a table whose
// size field is not the record's own is refused, so a plug-in built against
// another layout never has its pointers misread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "FileObjects.h"
#include "Handles.h"
#include "host/file_handlers.h"
#include "win32/paths.h"
#include "win32/text.h"

namespace qhost {
namespace files {

// pread takes its offset as an argument and leaves the descriptor's own position alone. It may
// return less than asked, hence the loop: if 10 bytes at 100 yield 4 at first, the next call asks
// for 6 at 104.
bool ReadExactly(int fd, void* buffer, uint64_t offset, size_t size) {
  auto* at = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd, at, size, static_cast<off_t>(offset));
    // A signal that arrives before any byte was read is no failure; the same request is made
    // again.
    if (n < 0 && errno == EINTR) continue;
    // Zero means the end of the file came before size was satisfied. The buffer may already be
    // partly filled by then, so callers must not use it after false.
    if (n <= 0) return false;
    at += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

// The counterpart of ReadExactly for writing. On failure a first part of the data may already be
// in the file.
bool WriteExactly(int fd, const void* data, uint64_t offset, size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, at, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads through a plug-in's callbacks. The table is not copied, so the plug-in must keep it in
// place until release has been called. FileReadNew has made sure that readBlock and getSize are
// set, so they are called here without a check; release is optional.
class CallbackReader final : public Reader {
 public:
  explicit CallbackReader(const FileReadCallbacks* table) : table_(table) {}
  ~CallbackReader() override {
    if (table_->release) table_->release(table_->clientData);
  }
  uint32_t Size() override { return table_->getSize(table_->clientData); }
  bool Read(void* buffer, uint32_t offset, uint32_t size) override {
    // An empty read succeeds without reaching the plug-in, even with a null buffer.
    if (size == 0) return true;
    if (!buffer) return false;
    // Only 1 is success here, while the append and write callbacks further down may answer with
    // any nonzero value.
    return table_->readBlock(table_->clientData, buffer, offset, size) == 1;
  }

 private:
  const FileReadCallbacks* table_;
};

// Owns the descriptor it is given and closes it when destroyed.
class FileReader final : public Reader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { ::close(fd_); }
  uint32_t Size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_size < 0) return 0;
    // A file can grow after it was opened. The size is capped because a plain cast would wrap: 4
    // GiB plus 10 bytes would be reported as 10.
    return st.st_size > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
  }
  bool Read(void* buffer, uint32_t offset, uint32_t size) override {
    if (size == 0) return true;
    return buffer && ReadExactly(fd_, buffer, offset, size);
  }

 private:
  int fd_;
};

// Appends through a plug-in's table, which is borrowed as in CallbackReader. FileWriteNew
// guarantees the append callback, so only release is tested.
class CallbackAppender final : public Appender {
 public:
  explicit CallbackAppender(const FileWriteCallbacks* table) : table_(table) {}
  ~CallbackAppender() override {
    if (table_->release) table_->release(table_->clientData);
  }
  bool Append(const void* data, uint32_t size) override {
    if (size == 0) return true;
    return data && table_->append(table_->clientData, data, size) != FALSE;
  }

 private:
  const FileWriteCallbacks* table_;
};

class CallbackOffsetWriter final : public OffsetWriter {
 public:
  explicit CallbackOffsetWriter(const StreamWriteCallbacks* table) : table_(table) {}
  ~CallbackOffsetWriter() override {
    if (table_->release) table_->release(table_->clientData);
  }
  // The size callback is optional for this kind of table, since StreamWriteNew insists only on
  // writeBlock. Without it the size is reported as 0.
  uint32_t Size() override { return table_->getSize ? table_->getSize(table_->clientData) : 0; }
  bool WriteAt(const void* data, uint32_t offset, uint32_t size) override {
    if (size == 0) return true;
    return data && table_->writeBlock(table_->clientData, data, offset, size) != FALSE;
  }

 private:
  const StreamWriteCallbacks* table_;
};

// A new file the writer owns for one stream; it is deleted by whoever made
// the name (the provider), not here.
class NewTempFile final : public TempFile {
 public:
  explicit NewTempFile(int fd) : fd_(fd) {}
  ~NewTempFile() override { ::close(fd_); }
  bool Write(const void* data, size_t size) override {
    if (size == 0) return true;
    if (!data || !WriteExactly(fd_, data, end_, size)) return false;
    // Advances only after the whole block was written. After a failed write the next one starts at
    // the same offset and so goes over whatever part had been stored.
    end_ += size;
    return true;
  }
  // Takes the length from the file itself and reads from offset 0 with pread, so it does not
  // disturb later writes, which use end_. On failure *out is left empty, not half filled.
  bool ReadAll(std::string* out) override {
    out->clear();
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_size < 0) return false;
    out->resize(static_cast<size_t>(st.st_size));
    if (!ReadExactly(fd_, out->data(), 0, out->size())) {
      out->clear();
      return false;
    }
    return true;
  }

 private:
  int fd_;
  // Offset of the next write. It starts at 0 because FileStreamOpenPath only accepts a file it has
  // just created.
  uint64_t end_ = 0;
};

template <class Interface>
struct Holder {
  // Sole owner of the object: when the holder is destroyed, the object's destructor closes the
  // descriptor or calls the plug-in's release.
  std::unique_ptr<Interface> object;
};

HandleSet<Holder<Reader>>& Readers() {
  // Allocated once and deliberately not deleted, as are the three sets below. No destructor runs
  // for them at process exit, so handles still open then do not call release in a plug-in that may
  // already be unloaded.
  static auto* set = new HandleSet<Holder<Reader>>("FileRead");
  return *set;
}
HandleSet<Holder<Appender>>& Appenders() {
  static auto* set = new HandleSet<Holder<Appender>>("FileWrite");
  return *set;
}
HandleSet<Holder<OffsetWriter>>& OffsetWriters() {
  static auto* set = new HandleSet<Holder<OffsetWriter>>("StreamWrite");
  return *set;
}
HandleSet<Holder<TempFile>>& TempFiles() {
  static auto* set = new HandleSet<Holder<TempFile>>("FileStream");
  return *set;
}

// A table is taken only with its own record's size in its header.
template <class Table>
bool CheckTable(const Table* table, const char* operation) {
  if (!table) {
    Host::Instance().HandleError(std::string(operation) + " with a null table");
    return false;
  }
  if (table->header.size != sizeof(Table)) {
    Host::Instance().HandleError(std::string(operation) + " with a table of size " +
                                 std::to_string(table->header.size) + ", not " + std::to_string(sizeof(Table)));
    return false;
  }
  return true;
}

// A null path is an error of the caller and goes to HandleError, while a path that cannot be
// mapped is only noted. Use *native only after true.
bool NativePath(const WCHAR* path, const char* operation, std::string* native) {
  if (!path) {
    Host::Instance().HandleError(std::string(operation) + " without a path");
    return false;
  }
  if (!qw::WinPathToNative(path, native)) {
    Host::Instance().Note(std::string("file.BadPath ") + operation + " " + qw::WideToUtf8(path));
    return false;
  }
  return true;
}

// ---- 14
FileRead FileReadNew(const FileReadCallbacks* table) {
  if (!CheckTable(table, "HostFileReadNew")) return nullptr;
  // Looked at only after CheckTable has confirmed the size, because the callback fields can be
  // trusted to lie where this record puts them only then.
  if (!table->readBlock || !table->getSize) {
    Host::Instance().HandleError("HostFileReadNew with a table missing its read or size callback");
    return nullptr;
  }
  return Readers().Make<FileRead>(std::make_unique<CallbackReader>(table));
}
void FileReadDestroy(FileRead reader) { Readers().Release(reader, "HostFileReadDestroy"); }
FileRead FileReadOpenPath(const WCHAR* path) {
  std::string native;
  if (!NativePath(path, "HostFileReadOpenPath", &native)) return nullptr;
  const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Host::Instance().Note("file.OpenFailed " + qw::WideToUtf8(path));
    return nullptr;
  }
  struct stat st {};
  // Checks the opened descriptor and not the path, so what is tested is the very file that will be
  // read. The largest size accepted is 4,294,967,295 bytes; one byte more is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0xFFFFFFFFll) {
    // Sizes and offsets of a reader are 32-bit.
    ::close(fd);
    Host::Instance().Note("file.OpenFailed " + qw::WideToUtf8(path) + ": not a regular file under 4 GiB");
    return nullptr;
  }
  // From here the FileReader owns the descriptor, so it must not be closed separately.
  return Readers().Make<FileRead>(std::make_unique<FileReader>(fd));
}

// ---- 15
FileWrite FileWriteNew(const FileWriteCallbacks* table) {
  if (!CheckTable(table, "HostFileWriteNew")) return nullptr;
  if (!table->append) {
    Host::Instance().HandleError("HostFileWriteNew with a table missing its append callback");
    return nullptr;
  }
  return Appenders().Make<FileWrite>(std::make_unique<CallbackAppender>(table));
}
void FileWriteDestroy(FileWrite writer) { Appenders().Release(writer, "HostFileWriteDestroy"); }

// ---- 125
StreamWrite StreamWriteNew(const StreamWriteCallbacks* table) {
  if (!CheckTable(table, "HostStreamWriteNew")) return nullptr;
  if (!table->writeBlock) {
    Host::Instance().HandleError("HostStreamWriteNew with a table missing its write callback");
    return nullptr;
  }
  return OffsetWriters().Make<StreamWrite>(std::make_unique<CallbackOffsetWriter>(table));
}
void StreamWriteDestroy(StreamWrite writer) { OffsetWriters().Release(writer, "HostStreamWriteDestroy"); }

// ---- 176
constexpr int32_t kCreateNewReadWrite = 2;

FileStream FileStreamOpenPath(const WCHAR* path, int32_t mode, int32_t) {
  // Only this one mode is supported; any other is reported as an error before the path is looked
  // at. The last argument is ignored.
  if (mode != kCreateNewReadWrite) {
    Host::Instance().HandleError("HostFileStreamOpenPath with mode " + std::to_string(mode));
    return nullptr;
  }
  std::string native;
  if (!NativePath(path, "HostFileStreamOpenPath", &native)) return nullptr;
  // Exclusive creation: an existing name, or a link planted under it, is refused.
  const int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Host::Instance().Note("file.CreateFailed " + qw::WideToUtf8(path) + ": " + std::strerror(errno));
    return nullptr;
  }
  ::fchmod(fd, 0600);
  return TempFiles().Make<FileStream>(std::make_unique<NewTempFile>(fd));
}
void FileStreamDestroy(FileStream stream) { TempFiles().Release(stream, "HostFileStreamDestroy"); }

}  // namespace

// The pointer is borrowed from the handle's holder. Callers must not delete it, nor keep it past
// the destruction of the handle. The three functions below follow the same rule.
Reader* GetReader(FileRead handle, const char* operation) {
  auto* holder = Readers().Get(handle, operation);
  return holder ? holder->object.get() : nullptr;
}
Appender* GetAppender(FileWrite handle, const char* operation) {
  auto* holder = Appenders().Get(handle, operation);
  return holder ? holder->object.get() : nullptr;
}
OffsetWriter* GetOffsetWriter(StreamWrite handle, const char* operation) {
  auto* holder = OffsetWriters().Get(handle, operation);
  return holder ? holder->object.get() : nullptr;
}
TempFile* GetTempFile(FileStream handle, const char* operation) {
  auto* holder = TempFiles().Get(handle, operation);
  return holder ? holder->object.get() : nullptr;
}

}  // namespace files

void DefineFileEntries(Host& host) {
  using namespace entries;
  host.Define<HostFileReadNew>(&files::FileReadNew);
  host.Define<HostFileReadDestroy>(&files::FileReadDestroy);
  host.Define<HostFileReadOpenPath>(&files::FileReadOpenPath);
  host.Define<HostFileWriteNew>(&files::FileWriteNew);
  host.Define<HostFileWriteDestroy>(&files::FileWriteDestroy);
  host.Define<HostStreamWriteNew>(&files::StreamWriteNew);
  host.Define<HostStreamWriteDestroy>(&files::StreamWriteDestroy);
  host.Define<HostFileStreamOpenPath>(&files::FileStreamOpenPath);
  host.Define<HostFileStreamDestroy>(&files::FileStreamDestroy);
}

}  // namespace qhost
