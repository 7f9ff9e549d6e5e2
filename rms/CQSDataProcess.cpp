/*
 * Turns bytes into compressed Base64 text and back. Encoding compresses into a temporary byte
 * string and then writes the text; decoding turns the text into bytes and passes them to Inflate,
 * which builds the array the caller must delete. No state is kept between calls, and failures show
 * as empty results, not as error codes.
 */
#include "rms/CQSDataProcess.h"

#include <cstring>
#include <utility>

#include "shell/HostHft.h"
#include "shell/HostStrings.h"

namespace {

constexpr char kPadding[] = "=";

// The compressed bytes in a temporary byte string. The host buffer is
// released here; a failed compression leaves the string empty.
void Compress(const void* data, uint32_t size, CHostByteString& packed) {
  uint8_t* buffer = nullptr;
  uint32_t bufferSize = 0;
  HostCodecCompress(static_cast<const uint8_t*>(data), size, &buffer, &bufferSize);
  if (buffer) {
    HostByteStringSetBytes(packed, buffer, bufferSize);
    HostCodecFree(buffer);
  }
}

// Inflates `size` bytes of `packed` into a zeroed new[] array of the
// inflated size plus `extra` bytes; `reported` turns the inflated size into
// the length handed back, which the array covers.
template <class Report>
void Inflate(BStr packed, int32_t size, uint8_t** out, uint32_t* length, Report reported) {
  uint8_t* buffer = nullptr;
  uint32_t bufferSize = 0;
  // A size of zero or less means there was nothing to decode or the decoding failed; the result is
  // then an array of zero bytes only.
  if (size > 0) {
    HostCodecDecompress(reinterpret_cast<const uint8_t*>(HostByteStringGetCStr(packed)), static_cast<uint32_t>(size),
                        &buffer, &bufferSize);
  }
  // Without a buffer no bytes are copied, so any size left by the failed call must not reach the
  // reported length.
  if (!buffer) bufferSize = 0;
  const auto [resultLength, arrayLength] = reported(bufferSize);
  // The parentheses zero the array, which supplies the bytes after the data.
  auto* result = new uint8_t[arrayLength]();
  if (buffer) {
    std::memcpy(result, buffer, bufferSize);
    HostCodecFree(buffer);
  }
  *out = result;
  *length = resultLength;
}

}  // namespace

void CQSDataProcess::EncodeData(const void* data, uint32_t size, BStr out) {
  CHostByteString packed;
  // The input is read completely before `out` is written, which is why it may lie in that string's
  // buffer.
  Compress(data, size, packed);
  Base64Encoder encoder = HostBase64EncoderNew(kPadding);
  HostBase64EncoderEncode(encoder, packed, out);
  if (encoder) HostBase64EncoderDestroy(encoder);
}

void CQSDataProcess::EncodeDataW(const void* data, uint32_t size, WStr out) {
  CHostByteString packed;
  Compress(data, size, packed);
  Base64Encoder encoder = HostBase64EncoderNew(kPadding);
  HostBase64EncoderEncodeWide(encoder, packed, out);
  if (encoder) HostBase64EncoderDestroy(encoder);
}

void CQSDataProcess::DecodeDataW(const CHostWideString& text, uint8_t** out, uint32_t* length) {
  // Returns without touching either argument, so callers should set their pointer to null
  // beforehand.
  if (!out || !length) return;
  Base64Decoder decoder = HostBase64DecoderNew(kPadding);
  CHostByteString packed;
  const int32_t size = HostBase64DecoderDecodeWide(decoder, text, packed);
  // Six decoded bytes give length 6 in an array of 8; the last two form a UTF-16 terminator.
  Inflate(packed, size, out, length, [](uint32_t n) { return std::pair<uint32_t, size_t>(n, size_t{n} + 2); });
  if (decoder) HostBase64DecoderDestroy(decoder);
}

void CQSDataProcess::DecodeData(BStr text, uint8_t** out, uint32_t* length) {
  if (!out || !length) return;
  Base64Decoder decoder = HostBase64DecoderNew(kPadding);
  CHostByteString packed;
  const int32_t size = HostBase64DecoderDecode(decoder, text, packed);
  Inflate(packed, size, out, length, [](uint32_t n) {
    // Five decoded bytes give length 6 in an array of 7: byte 5 is a counted zero, byte 6 the
    // uncounted one. Six bytes also give 6 and 7.
    const uint32_t even = n + (n & 1);
    return std::pair<uint32_t, size_t>(even, size_t{even} + 1);
  });
  if (decoder) HostBase64DecoderDestroy(decoder);
}

std::u16string CQSDataProcess::DecodeWideText(const WCHAR* value) {
  CHostWideString encoded(value ? value : u"", -1);
  uint8_t* decoded = nullptr;
  uint32_t length = 0;
  DecodeDataW(encoded, &decoded, &length);
  std::u16string text;
  if (decoded && length >= 2) {
    // An odd last byte is dropped: 7 bytes give 3 characters. Copying by length keeps zero
    // characters inside the text.
    text.resize(length / 2);
    std::memcpy(text.data(), decoded, text.size() * sizeof(WCHAR));
  }
  delete[] decoded;
  return text;
}
