// The web-service transport's reader of the answer document on any body:
// what it gives back is well-formed UTF-16 of XML characters only (a CR
// only from a character reference).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  if (!webservice::ReadAnswer(std::string_view(reinterpret_cast<const char*>(data), size), text)) return 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    const bool low = c >= 0xDC00 && c <= 0xDFFF;
    const bool pairs = high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
    if (low || (high && !pairs) || (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c == 0xFFFE ||
        c == 0xFFFF) {
      std::fprintf(stderr, "the answer text holds U+%04X at %zu\n", static_cast<unsigned>(c), i);
      std::abort();
    }
    if (pairs) ++i;
  }
  return 0;
}
