// Base64 with the standard alphabet (RFC 4648), written on one line.
//
// Decoding skips CR and LF anywhere, so text that went through a line-wrapping
// mail or a file edited on another system still reads; every other character
// outside the alphabet, including blanks and tabs, makes the text not Base64.
// The padding is required (the length without CR/LF is a multiple of four)
// and may only end the text; unused low bits of the last symbol are ignored.
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

#include "Handles.h"

namespace qhost {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct CoderObject {
  char padding;
};

HandleSet<CoderObject>& Encoders() {
  static auto* set = new HandleSet<CoderObject>("Base64Encoder");
  return *set;
}
HandleSet<CoderObject>& Decoders() {
  static auto* set = new HandleSet<CoderObject>("Base64Decoder");
  return *set;
}

// The padding is one character that cannot be mistaken for data.
std::optional<char> PaddingOf(const char* padding) {
  if (!padding || std::strlen(padding) != 1) return std::nullopt;
  const char c = padding[0];
  if (std::strchr(kAlphabet, c) || c == '\r' || c == '\n') return std::nullopt;
  return c;
}

std::string Encode(const std::string& bytes, char padding) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    text += kAlphabet[v >> 18];
    text += kAlphabet[(v >> 12) & 63];
    text += kAlphabet[(v >> 6) & 63];
    text += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest) {
    const uint32_t v = (p[i] << 16) | (rest == 2 ? p[i + 1] << 8 : 0);
    text += kAlphabet[v >> 18];
    text += kAlphabet[(v >> 12) & 63];
    text += rest == 2 ? kAlphabet[(v >> 6) & 63] : padding;
    text += padding;
  }
  return text;
}

// Characters of either width; nullopt when the text is not Base64.
template <class Char>
std::optional<std::string> Decode(std::basic_string_view<Char> text, char padding) {
  static const std::array<int8_t, 128> values = [] {
    std::array<int8_t, 128> table;
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
  }();
  std::string symbols;
  symbols.reserve(text.size());
  for (Char c : text) {
    if (c == '\r' || c == '\n') continue;
    const auto code = static_cast<std::make_unsigned_t<Char>>(c);
    if (code >= 128) return std::nullopt;
    symbols += static_cast<char>(code);
  }
  if (symbols.size() % 4) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < symbols.size() && symbols[symbols.size() - 1 - pad] == padding) ++pad;
  const size_t data = symbols.size() - pad;
  std::string bytes;
  bytes.reserve(data / 4 * 3 + 2);
  uint32_t accumulator = 0;
  int bits = 0;
  for (size_t i = 0; i < data; ++i) {
    const int8_t v = values[static_cast<uint8_t>(symbols[i])];
    if (v < 0) return std::nullopt;  // a stray padding character lands here too
    accumulator = (accumulator << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((accumulator >> bits) & 0xFF);
    }
  }
  return bytes;
}

Base64Encoder EncoderNew(const char* padding) {
  const auto pad = PaddingOf(padding);
  return pad ? Encoders().Make<Base64Encoder>(*pad) : nullptr;
}
void EncoderDestroy(Base64Encoder encoder) { Encoders().Release(encoder, "HostBase64EncoderDestroy"); }

void EncoderEncodeWide(Base64Encoder encoder, BStr in, WStr out) {
  auto* coder = Encoders().Get(encoder, "HostBase64EncoderEncodeWide");
  auto* source = ByteStrings().Get(in, "HostBase64EncoderEncodeWide");
  auto* target = WideStrings().Get(out, "HostBase64EncoderEncodeWide");
  if (!coder || !source || !target) return;
  const std::string text = Encode(source->bytes, coder->padding);
  target->text.assign(text.begin(), text.end());
}

void EncoderEncode(Base64Encoder encoder, BStr in, BStr out) {
  auto* coder = Encoders().Get(encoder, "HostBase64EncoderEncode");
  auto* source = ByteStrings().Get(in, "HostBase64EncoderEncode");
  auto* target = ByteStrings().Get(out, "HostBase64EncoderEncode");
  if (!coder || !source || !target) return;
  target->bytes = Encode(source->bytes, coder->padding);
}

Base64Decoder DecoderNew(const char* padding) {
  const auto pad = PaddingOf(padding);
  return pad ? Decoders().Make<Base64Decoder>(*pad) : nullptr;
}
void DecoderDestroy(Base64Decoder decoder) { Decoders().Release(decoder, "HostBase64DecoderDestroy"); }

// The decoded size; text that is not Base64 leaves the output empty.
template <class Char>
int32_t Finish(std::basic_string_view<Char> text, char padding, ByteStringObject* target) {
  auto bytes = Decode(text, padding);
  if (!bytes || bytes->size() > INT32_MAX) {
    target->bytes.clear();
    return 0;
  }
  target->bytes = std::move(*bytes);
  return static_cast<int32_t>(target->bytes.size());
}

int32_t DecoderDecodeWide(Base64Decoder decoder, WStr in, BStr out) {
  auto* coder = Decoders().Get(decoder, "HostBase64DecoderDecodeWide");
  auto* source = WideStrings().Get(in, "HostBase64DecoderDecodeWide");
  auto* target = ByteStrings().Get(out, "HostBase64DecoderDecodeWide");
  if (!target) return 0;
  if (!coder || !source) {
    target->bytes.clear();
    return 0;
  }
  return Finish(std::u16string_view(source->text), coder->padding, target);
}

int32_t DecoderDecode(Base64Decoder decoder, BStr in, BStr out) {
  auto* coder = Decoders().Get(decoder, "HostBase64DecoderDecode");
  auto* source = ByteStrings().Get(in, "HostBase64DecoderDecode");
  auto* target = ByteStrings().Get(out, "HostBase64DecoderDecode");
  if (!target) return 0;
  if (!coder || !source) {
    target->bytes.clear();
    return 0;
  }
  // A copy: the output may be the input.
  const std::string text = source->bytes;
  return Finish(std::string_view(text), coder->padding, target);
}

}  // namespace

void DefineBase64Entries(Host& host) {
  host.Define<entries::HostBase64EncoderNew>(&EncoderNew);
  host.Define<entries::HostBase64EncoderDestroy>(&EncoderDestroy);
  host.Define<entries::HostBase64EncoderEncodeWide>(&EncoderEncodeWide);
  host.Define<entries::HostBase64EncoderEncode>(&EncoderEncode);
  host.Define<entries::HostBase64DecoderNew>(&DecoderNew);
  host.Define<entries::HostBase64DecoderDestroy>(&DecoderDestroy);
  host.Define<entries::HostBase64DecoderDecodeWide>(&DecoderDecodeWide);
  host.Define<entries::HostBase64DecoderDecode>(&DecoderDecode);
}

}  // namespace qhost
