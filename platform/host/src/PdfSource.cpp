// The input qpdf parses a document from: a byte source read in blocks as
// the parser asks, never copied whole, with an optional run of bytes laid
// over the source's own (the hidden /Encrypt key).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "FileObjects.h"
#include "PdfModel.h"

namespace qhost::pdf {

// The second test subtracts instead of adding offset and size, so a huge offset cannot wrap round
// and pass. With 10 bytes held, 3 bytes at offset 8 fail because 3 > 2, while 0 bytes at offset 10
// succeed.
bool MemorySource::Read(uint64_t offset, char* out, size_t size) {
  if (offset > bytes_.size() || size > bytes_.size() - offset) return false;
  std::memcpy(out, bytes_.data() + offset, size);
  return true;
}

std::shared_ptr<FileSource> FileSource::Open(const std::string& nativePath) {
  const int fd = ::open(nativePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  // The size is taken once here and bounds each later Read, so only a regular file is accepted.
  // Bytes appended to the file afterwards stay out of reach.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<FileSource>(new FileSource(fd, static_cast<uint64_t>(st.st_size)));
}

FileSource::~FileSource() { ::close(fd_); }

bool FileSource::Read(uint64_t offset, char* out, size_t size) {
  if (offset > size_ || size > size_ - offset) return false;
  return files::ReadExactly(fd_, out, offset, size);
}

// size_ is read through the member source_, not the parameter, which has been moved from by then.
// This depends on source_ being declared before size_. The patch never lengthens the input.
SourceInput::SourceInput(std::shared_ptr<ByteSource> source, std::string name, uint64_t patchAt, std::string patch)
    : source_(std::move(source)), name_(std::move(name)), size_(source_->Size()), patchAt_(patchAt),
      patch_(std::move(patch)) {}

char SourceInput::At(uint64_t at) {
  char c = 0;
  Fetch(at, &c, 1);
  return c;
}

std::string SourceInput::Text(uint64_t at, size_t count) {
  if (at >= size_) return {};
  std::string text(static_cast<size_t>(std::min<uint64_t>(count, size_ - at)), '\0');
  Fetch(at, text.data(), text.size());
  return text;
}

// Copies `count` bytes from `at`, going through the cached blocks, but a remainder of kBlock or
// more goes straight to the source and leaves the cache alone. A range may cross blocks: 10 bytes
// at 262140 take 4 from the block at 0 and 6 from the block at 262144.
void SourceInput::Fetch(uint64_t at, char* out, size_t count) {
  const uint64_t start = at;
  char* const first = out;
  while (count > 0) {
    if (count >= kBlock) {
      if (!source_->Read(at, out, count)) Fail(at);
      at += count;
      count = 0;
      break;
    }
    const Block& block = BlockAt(at - at % kBlock);
    const size_t within = static_cast<size_t>(at - block.start);
    const size_t n = std::min(count, block.bytes.size() - within);
    // The last block can be short. At its end there is nothing to copy, and without this throw the
    // loop would never finish.
    if (n == 0) Fail(at);
    std::memcpy(out, block.bytes.data() + within, n);
    at += n;
    out += n;
    count -= n;
  }
  // The laid-over bytes win where they meet the range.
  if (!patch_.empty() && patchAt_ < at && patchAt_ + patch_.size() > start) {
    // `at` now stands one past the range, so [from, to) is the overlap. A range of 100 to 110 with
    // 4 patch bytes at 108 gets 2 of them, at first + 8. Blocks keep the source's own bytes; only
    // the caller's copy is patched.
    const uint64_t from = std::max(start, patchAt_);
    const uint64_t to = std::min<uint64_t>(at, patchAt_ + patch_.size());
    std::memcpy(first + (from - start), patch_.data() + (from - patchAt_), static_cast<size_t>(to - from));
  }
}

// The cached block that starts at `start`, read when missing in place of
// the one used longest ago.
const SourceInput::Block& SourceInput::BlockAt(uint64_t start) {
  Block* oldest = &blocks_[0];
  for (Block& block : blocks_) {
    if (block.valid && block.start == start) {
      block.used = ++uses_;
      return block;
    }
    if (!block.valid || block.used < oldest->used) oldest = &block;
  }
  // Cleared before the bytes are overwritten: if the read fails, Fail throws, and a half-filled
  // block must not be found later under its old start.
  oldest->valid = false;
  oldest->bytes.resize(static_cast<size_t>(std::min<uint64_t>(kBlock, size_ - start)));
  if (!source_->Read(start, oldest->bytes.data(), oldest->bytes.size())) Fail(start);
  oldest->start = start;
  oldest->valid = true;
  oldest->used = ++uses_;
  return *oldest;
}

void SourceInput::Fail(uint64_t at) const {
  throw std::runtime_error(name_ + ": the bytes at offset " + std::to_string(at) + " could not be read");
}

// Returns the offset of the first line-end character and leaves the position after the whole run
// of them, blank lines included. For "ab\r\n\ncd" from 0 it returns 2 and the position becomes 5.
// Without a line end both are the size.
qpdf_offset_t SourceInput::findAndSkipNextEOL() {
  if (pos_ >= size_) {
    last_offset = static_cast<qpdf_offset_t>(size_);
    pos_ = size_;
    return last_offset;
  }
  uint64_t at = pos_;
  while (at < size_) {
    const char c = At(at);
    if (c == '\r' || c == '\n') break;
    ++at;
  }
  if (at == size_) {
    pos_ = size_;
    return static_cast<qpdf_offset_t>(size_);
  }
  pos_ = at + 1;
  while (pos_ < size_) {
    const char c = At(pos_);
    if (c != '\r' && c != '\n') break;
    ++pos_;
  }
  return static_cast<qpdf_offset_t>(at);
}

void SourceInput::seek(qpdf_offset_t offset, int whence) {
  qpdf_offset_t target = offset;
  switch (whence) {
    case SEEK_SET:
      break;
    case SEEK_END:
      target = static_cast<qpdf_offset_t>(size_) + offset;
      break;
    case SEEK_CUR:
      target = static_cast<qpdf_offset_t>(pos_) + offset;
      break;
    default:
      throw std::logic_error(name_ + ": a seek of an unknown kind");
  }
  // Only a negative target is refused. A position past the end is kept, and a read there returns
  // 0.
  if (target < 0) throw std::runtime_error(name_ + ": seek before the start");
  pos_ = static_cast<uint64_t>(target);
}

size_t SourceInput::read(char* buffer, size_t length) {
  if (pos_ >= size_) {
    last_offset = static_cast<qpdf_offset_t>(size_);
    return 0;
  }
  last_offset = static_cast<qpdf_offset_t>(pos_);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(length, size_ - pos_));
  Fetch(pos_, buffer, n);
  pos_ += n;
  return n;
}

// The character is ignored because the next read fetches it again from the source; stepping back
// is enough.
void SourceInput::unreadCh(char) {
  if (pos_ > 0) --pos_;
}

}  // namespace qhost::pdf
