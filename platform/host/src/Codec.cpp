// zlib streams (RFC 1950). Results are host-owned buffers handed out as data
// pointers and counted like handles, so a leak or a double free shows.
#include <zlib.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "Handles.h"

namespace qhost {
namespace {

// Inflating outside input stops here: a few bytes must not be able to ask
// for gigabytes.
constexpr size_t kInflateCap = size_t{64} << 20;

constexpr const char* kBufferKind = "CodecBuffer";

class CodecBuffers {
 public:
  uint8_t* Adopt(std::unique_ptr<uint8_t[]> bytes) {
    uint8_t* data = bytes.get();
    {
      std::lock_guard lock(mutex_);
      live_.emplace(data, std::move(bytes));
    }
    Host::Instance().CountHandle(kBufferKind, +1);
    return data;
  }

  void Release(uint8_t* data) {
    std::unique_ptr<uint8_t[]> bytes;
    {
      std::lock_guard lock(mutex_);
      auto it = live_.find(data);
      if (it == live_.end()) {
        Host::Instance().HandleError(std::string("HostCodecFree of a ") + (data ? "dead " : "null ") + kBufferKind);
        return;
      }
      bytes = std::move(it->second);
      live_.erase(it);
    }
    Host::Instance().CountHandle(kBufferKind, -1);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<uint8_t*, std::unique_ptr<uint8_t[]>> live_;
};

CodecBuffers& Buffers() {
  static auto* buffers = new CodecBuffers();
  return *buffers;
}

// Copies the result into a host buffer (never null, even for no bytes).
BOOL Hand(const std::string& bytes, uint8_t** out, uint32_t* outSize) {
  auto buffer = std::make_unique<uint8_t[]>(bytes.size() ? bytes.size() : 1);
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  *outSize = static_cast<uint32_t>(bytes.size());
  *out = Buffers().Adopt(std::move(buffer));
  return TRUE;
}

BOOL Compress(const uint8_t* data, uint32_t size, uint8_t** out, uint32_t* outSize) {
  if (!out || !outSize) return FALSE;
  *out = nullptr;
  *outSize = 0;
  if (!data && size) return FALSE;
  const uLong bound = compressBound(size);
  if (bound > UINT32_MAX) return FALSE;
  std::string packed(bound, '\0');
  uLongf packedSize = bound;
  const Bytef empty = 0;
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, data ? data : &empty, size,
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    return FALSE;
  }
  packed.resize(packedSize);
  return Hand(packed, out, outSize);
}

// One complete stream and nothing after it; a truncated stream, trailing
// bytes or a result over the cap fail without a buffer.
BOOL Decompress(const uint8_t* data, uint32_t size, uint8_t** out, uint32_t* outSize) {
  if (!out || !outSize) return FALSE;
  *out = nullptr;
  *outSize = 0;
  if (!data || !size) return FALSE;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return FALSE;
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = size;
  std::string result;
  char chunk[64 * 1024];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) break;
    const size_t produced = sizeof chunk - stream.avail_out;
    if (result.size() + produced > kInflateCap) {
      status = Z_MEM_ERROR;
      break;
    }
    result.append(chunk, produced);
    // No progress possible: the input ended before the stream did.
    if (status == Z_OK && stream.avail_in == 0 && produced < sizeof chunk) {
      status = Z_BUF_ERROR;
    }
  }
  const bool complete = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!complete) return FALSE;
  return Hand(result, out, outSize);
}

void Free(uint8_t* buffer) { Buffers().Release(buffer); }

}  // namespace

void DefineCodecEntries(Host& host) {
  host.Define<entries::HostCodecCompress>(&Compress);
  host.Define<entries::HostCodecDecompress>(&Decompress);
  host.Define<entries::HostCodecFree>(&Free);
}

}  // namespace qhost
