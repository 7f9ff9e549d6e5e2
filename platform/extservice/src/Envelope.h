// The envelope of the service's messages: UTF-8 text zero-padded to the next
// multiple of 16 above its length (1 to 16 zero bytes), AES-192-CBC under the
// request key with a zero IV and no padding of its own, then a zlib stream of
// the cipher text, written as Base64 (standard alphabet, '=' padding).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace extsvc {

using RequestKey = std::array<unsigned char, 24>;

// The key the plug-in ships with; a setting may replace it on both sides.
RequestKey DefaultRequestKey();

// An inflated message larger than this is refused.
constexpr size_t kMaxInflatedBytes = 64u << 20;

std::string SealMessage(std::string_view text, const RequestKey& key);
// Nullopt with `error` set when the text is not Base64 of a zlib stream of
// whole cipher blocks. The result is cut at the first zero byte.
std::optional<std::string> OpenMessage(std::string_view enveloped, const RequestKey& key, std::string* error);

std::string Base64Encode(std::string_view bytes);
// Blanks and line breaks are skipped; anything else outside the alphabet fails.
std::optional<std::string> Base64Decode(std::string_view text);

std::string Deflate(std::string_view bytes);
std::optional<std::string> Inflate(std::string_view stream, size_t maxBytes);

}  // namespace extsvc
