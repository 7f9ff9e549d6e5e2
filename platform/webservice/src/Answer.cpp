/*
 * Accepts a response body only when it is one fixed envelope, and turns the text inside it into
 * UTF-16. ReadAnswer strips head and tail, then walks the inner bytes with one cursor, which the
 * decoders for references and raw UTF-8 move past what they read. Decoded characters are held to
 * XML's character range before they reach the output. A failure midway leaves the part decoded so
 * far in the output, so it counts only when the result is true.
 */
#include "Answer.h"

#include <charconv>
#include <cstdint>

namespace webservice {
namespace {

constexpr std::string_view kAnswerHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><string xmlns=\"http://tempuri.org/\">";
constexpr std::string_view kAnswerTail = "</string>";

bool IsXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Above the 16-bit range a surrogate pair is written: U+1F600 less 0x10000 is 0xF600, giving
// 0xD83D and 0xDE00.
void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// One strictly decoded UTF-8 character at `pos`; false for malformed bytes.
bool DecodeUtf8(std::string_view text, size_t& pos, char32_t& out) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  size_t length;
  char32_t value;
  char32_t minimum;
  if (lead < 0x80) {
    out = lead;
    ++pos;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return false;
  }
  if (pos + length > text.size()) return false;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return false;
    value = (value << 6) | (next & 0x3F);
  }
  // The minimum refuses overlong forms: E0 80 AF decodes to 0x2F, below 0x800. The cursor moves
  // only after this check.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  out = value;
  pos += length;
  return true;
}

// The reference after '&' at `pos` (which points past the '&').
bool DecodeReference(std::string_view text, size_t& pos, char32_t& out) {
  const size_t semicolon = text.find(';', pos);
  if (semicolon == std::string_view::npos) return false;
  const std::string_view name = text.substr(pos, semicolon - pos);
  pos = semicolon + 1;
  if (name == "lt") return out = U'<', true;
  if (name == "gt") return out = U'>', true;
  if (name == "amp") return out = U'&', true;
  if (name == "quot") return out = U'"', true;
  if (name == "apos") return out = U'\'', true;
  if (name.size() < 2 || name[0] != '#') return false;
  const bool hex = name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return false;
  uint32_t value = 0;
  // The end check refuses trailing characters, as in "#12a"; "#x41" gives 0x41.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
  if (error != std::errc() || end != digits.data() + digits.size() || !IsXmlChar(value)) return false;
  out = value;
  return true;
}

}  // namespace

bool ReadAnswer(std::string_view body, std::u16string& text) {
  // The size test keeps head and tail from overlapping, so the subtraction below cannot wrap.
  if (body.size() < kAnswerHead.size() + kAnswerTail.size() || !body.starts_with(kAnswerHead) ||
      !body.ends_with(kAnswerTail)) {
    return false;
  }
  const std::string_view inner = body.substr(kAnswerHead.size(), body.size() - kAnswerHead.size() - kAnswerTail.size());
  if (inner.find("]]>") != std::string_view::npos) return false;
  text.clear();
  // Enough for the whole result, as no character takes more UTF-16 units than it had bytes.
  text.reserve(inner.size());
  size_t pos = 0;
  while (pos < inner.size()) {
    const char c = inner[pos];
    char32_t value;
    if (c == '<') return false;
    if (c == '&') {
      ++pos;
      if (!DecodeReference(inner, pos, value)) return false;
      AppendUtf16(text, value);
      continue;
    }
    // CR LF and a lone CR both become one LF, while a CR written as "&#13;" goes through the
    // branch above and stays.
    if (c == '\r') {
      ++pos;
      if (pos < inner.size() && inner[pos] == '\n') ++pos;
      text.push_back(u'\n');
      continue;
    }
    if (!DecodeUtf8(inner, pos, value) || !IsXmlChar(value)) return false;
    AppendUtf16(text, value);
  }
  return true;
}

}  // namespace webservice
