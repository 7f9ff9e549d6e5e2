// The host's byte sources and sinks behind FileRead (14), FileWrite (15),
// StreamWrite (125) and FileStream (176) handles, for the host's own layers
// (parsers, cover writers, the document writer) to use.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_types.h"

namespace qhost::files {

// Behind a FileRead handle: a plug-in's callbacks or a file.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual uint32_t Size() = 0;
  // False when the bytes could not all be read.
  virtual bool Read(void* buffer, uint32_t offset, uint32_t size) = 0;
};

// Behind a FileWrite handle.
class Appender {
 public:
  virtual ~Appender() = default;
  virtual bool Append(const void* data, uint32_t size) = 0;
};

// Behind a StreamWrite handle.
class OffsetWriter {
 public:
  virtual ~OffsetWriter() = default;
  virtual uint32_t Size() = 0;
  virtual bool WriteAt(const void* data, uint32_t offset, uint32_t size) = 0;
};

// Behind a FileStream handle: a temporary file of the document writer.
class TempFile {
 public:
  virtual ~TempFile() = default;
  virtual bool Write(const void* data, size_t size) = 0;
  // The whole content written so far.
  virtual bool ReadAll(std::string* out) = 0;
};

// Reads exactly `size` bytes at `offset` of an open file; false on a short
// read or an error.
bool ReadExactly(int fd, void* buffer, uint64_t offset, size_t size);

// The object behind a live handle, or null (recorded as an error) when the
// handle is not live.
Reader* GetReader(FileRead handle, const char* operation);
Appender* GetAppender(FileWrite handle, const char* operation);
OffsetWriter* GetOffsetWriter(StreamWrite handle, const char* operation);
TempFile* GetTempFile(FileStream handle, const char* operation);

}  // namespace qhost::files
