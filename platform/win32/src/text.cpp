/*
 * Converts text between UTF-8 and UTF-16, formats UTF-16 text in the manner of printf, and
 * compares, folds and trims it. Neither conversion fails: broken input becomes U+FFFD. FormatWide
 * reads each conversion into a FieldFormat, turns narrow arguments into UTF-16 with Utf8ToWide,
 * and leaves signs, digits and padding to FormatInteger and Pad. The comparisons without case,
 * which lstrcmpW and lstrcmpiW build on, use FoldCase and so treat only ASCII and Latin-1 letters
 * as having case. They also share one atomic counter.
 */
#include "win32/text.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "win32/diagnostics.h"
#include "win32/files.h"

namespace qw {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Expects a valid code point, which Utf8ToWide has checked. U+10FFFF less 0x10000 is 0xFFFFF,
// whose two halves of ten bits give DBFF DFFF.
void AppendCodePoint(std::u16string& out, uint32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// 0xD7 is the multiplication sign, which sits among the Latin-1 capitals but has no lower case.
bool IsUpperLatin(WCHAR c) {
  return (c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7);
}
// 0xF7 is the division sign. 0xDF and 0xFF are letters too, but their capitals are not 0x20 below,
// so both stay outside the range.
bool IsLowerLatin(WCHAR c) {
  return (c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7);
}

// One conversion of FormatWide.
struct FieldFormat {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  int width = 0;
  // -1 means no precision was given, which differs from 0: a precision of 0 prints the integer 0
  // as nothing and cuts text to nothing.
  int precision = -1;
  enum Length { kDefault, kShort, kLong64, kSize } length = kDefault;
  bool narrow = false;  // 'h' before s/c: narrow text
};

// The width is a minimum, so longer bodies are not cut. Zeros go after the first prefixLen units:
// "-42" with width 6 and prefixLen 1 becomes "-00042". The left flag wins over the zero flag.
void Pad(std::u16string& out, const std::u16string& body, const FieldFormat& field, size_t prefixLen = 0) {
  const size_t width = field.width > 0 ? static_cast<size_t>(field.width) : 0;
  if (body.size() >= width) {
    out += body;
  } else if (field.left) {
    out += body;
    out.append(width - body.size(), u' ');
  } else if (field.zero) {
    out.append(body, 0, prefixLen);
    out.append(width - body.size(), u'0');
    out.append(body, prefixLen, std::u16string::npos);
  } else {
    out.append(width - body.size(), u' ');
    out += body;
  }
}

void FormatInteger(std::u16string& out, FieldFormat field, uint64_t magnitude, bool negative, int base,
                   bool upper) {
  std::u16string digits;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Zero yields no digits here; the default minimum of 1 below then makes it "0".
  while (magnitude != 0) {
    digits.insert(digits.begin(), static_cast<char16_t>(set[magnitude % base]));
    magnitude /= base;
  }
  const size_t minDigits = field.precision >= 0 ? static_cast<size_t>(field.precision) : 1;
  if (digits.size() < minDigits) digits.insert(0, minDigits - digits.size(), u'0');
  std::u16string prefix;
  if (negative) {
    prefix = u"-";
  } else if (base == 10 && field.plus) {
    prefix = u"+";
  } else if (base == 10 && field.space) {
    prefix = u" ";
  } else if (base == 16 && field.alt && !digits.empty() && digits != u"0") {
    prefix = upper ? u"0X" : u"0x";
  }
  // As in printf, a precision cancels the zero flag: 42 with width 6 and precision 3 becomes three
  // spaces and "042". field is a copy, so the caller's flags are untouched.
  if (field.precision >= 0) field.zero = false;
  Pad(out, prefix + digits, field, prefix.size());
}

}  // namespace

std::u16string Utf8ToWide(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t b0 = static_cast<uint8_t>(utf8[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int need;
    uint32_t cp;
    // These bound the next continuation byte. The narrower limits below hold for the first one and
    // reject a bad sequence at once: E0 80 80 fails at its second byte and gives three U+FFFD.
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      cp = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;  // overlong
      if (b0 == 0xED) hi = 0x9F;  // encoded surrogate
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;  // overlong
      if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // A broken sequence is replaced as one unit up to the first byte that
    // cannot continue it; that byte starts afresh.
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k) {
      if (j >= n) {
        ok = false;
        break;
      }
      const uint8_t b = static_cast<uint8_t>(utf8[j]);
      if (b < lo || b > hi) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
      ++j;
      lo = 0x80;
      hi = 0xBF;
    }
    if (ok) {
      AppendCodePoint(out, cp);
    } else {
      out.push_back(kReplacement);
    }
    // j is at least i + 1, so the loop advances even after a broken sequence.
    i = j;
  }
  return out;
}

std::string WideToUtf8(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  const size_t n = wide.size();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

size_t WideLen(const WCHAR* text) {
  if (!text) return 0;
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// The argument types must match the conversions, since va_arg cannot check them. A null format
// gives empty text.
std::u16string FormatWide(const WCHAR* format, ...) {
  std::u16string out;
  if (!format) return out;
  va_list args;
  va_start(args, format);
  const WCHAR* p = format;
  while (*p) {
    if (*p != u'%') {
      out.push_back(*p++);
      continue;
    }
    // Marks the percent sign, so that an unknown or unfinished conversion can be copied out as it
    // was written.
    const WCHAR* start = p++;
    if (*p == u'%') {
      out.push_back(u'%');
      ++p;
      continue;
    }
    FieldFormat field;
    // Flags are read before the width, so in %08x the 0 sets the zero flag and the 8 is the width.
    for (;; ++p) {
      if (*p == u'-') field.left = true;
      else if (*p == u'0') field.zero = true;
      else if (*p == u'+') field.plus = true;
      else if (*p == u' ') field.space = true;
      else if (*p == u'#') field.alt = true;
      else break;
    }
    if (*p == u'*') {
      field.width = va_arg(args, int);
      if (field.width < 0) {
        field.left = true;
        // A negative * width means left-aligned with the positive width. INT32_MIN has no positive
        // counterpart in int, so it counts as no width.
        field.width = field.width == INT32_MIN ? 0 : -field.width;
      }
      ++p;
    } else {
      while (*p >= u'0' && *p <= u'9') {
        // Digits past the limit are skipped, not added, which keeps the int from overflowing; the
        // width ends at 999,999 at most.
        if (field.width < 100000) field.width = field.width * 10 + (*p - u'0');
        ++p;
      }
    }
    if (*p == u'.') {
      ++p;
      field.precision = 0;
      if (*p == u'*') {
        field.precision = va_arg(args, int);
        if (field.precision < 0) field.precision = -1;
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') {
          if (field.precision < 100000) field.precision = field.precision * 10 + (*p - u'0');
          ++p;
        }
      }
    }
    // Windows widths: 'l' is the 32-bit long; 'll' and 'I64' are 64-bit; 'z'
    // and 'I' are pointer-sized. 'h' and 'l' before s/c choose narrow or wide.
    if (*p == u'h') {
      field.length = FieldFormat::kShort;
      field.narrow = true;
      ++p;
    } else if (*p == u'l') {
      ++p;
      if (*p == u'l') {
        field.length = FieldFormat::kLong64;
        ++p;
      }
    } else if (*p == u'z') {
      field.length = FieldFormat::kSize;
      ++p;
    } else if (*p == u'I') {
      // The tests stop at the first mismatch, so p[2] is not read when the format ends right after
      // I.
      if (p[1] == u'6' && p[2] == u'4') {
        field.length = FieldFormat::kLong64;
        p += 3;
      } else if (p[1] == u'3' && p[2] == u'2') {
        p += 3;
      } else {
        field.length = FieldFormat::kSize;
        ++p;
      }
    }
    const WCHAR conv = *p;
    if (conv == 0) {
      out.append(start, p);
      break;
    }
    ++p;
    switch (conv) {
      case u'd':
      case u'i': {
        int64_t v;
        if (field.length == FieldFormat::kLong64) v = va_arg(args, long long);
        else if (field.length == FieldFormat::kSize) v = va_arg(args, ptrdiff_t);
        else if (field.length == FieldFormat::kShort) v = static_cast<short>(va_arg(args, int));
        else v = va_arg(args, int);
        // Negating in unsigned arithmetic also works for the lowest int64_t, whose magnitude 2^63
        // does not fit the signed type.
        const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        FormatInteger(out, field, magnitude, v < 0, 10, false);
        break;
      }
      case u'u':
      case u'x':
      case u'X': {
        uint64_t v;
        if (field.length == FieldFormat::kLong64) v = va_arg(args, unsigned long long);
        else if (field.length == FieldFormat::kSize) v = va_arg(args, size_t);
        else if (field.length == FieldFormat::kShort) v = static_cast<unsigned short>(va_arg(args, unsigned));
        else v = va_arg(args, unsigned);
        FormatInteger(out, field, v, false, conv == u'u' ? 10 : 16, conv == u'X');
        break;
      }
      case u'c': {
        const int v = va_arg(args, int);
        // A narrow byte of 0x80 or above is no complete UTF-8 sequence and shows as U+FFFD. One
        // input byte gives exactly one unit, so [0] exists.
        const char16_t c = field.narrow ? Utf8ToWide(std::string(1, static_cast<char>(v)))[0]
                                       : static_cast<char16_t>(v);
        Pad(out, std::u16string(1, c), field);
        break;
      }
      case u's':
      case u'S': {
        std::u16string text;
        if (conv == u'S' || field.narrow) {
          const char* s = va_arg(args, const char*);
          text = s ? Utf8ToWide(s) : u"(null)";
        } else {
          const WCHAR* s = va_arg(args, const WCHAR*);
          text = s ? std::u16string(s) : u"(null)";
        }
        // The precision counts UTF-16 units after conversion. The argument is read up to its
        // terminator before the cut, so it must have one.
        if (field.precision >= 0 && text.size() > static_cast<size_t>(field.precision)) {
          text.resize(field.precision);
        }
        field.zero = false;
        Pad(out, text, field);
        break;
      }
      default:
        // Not a conversion this formatter knows: shown as written.
        out.append(start, p);
        break;
    }
  }
  va_end(args);
  return out;
}

WCHAR FoldCase(WCHAR c) { return IsUpperLatin(c) ? static_cast<WCHAR>(c + 0x20) : c; }

namespace {
// Relaxed order is enough for the accesses to this counter: it is a total and orders no other
// data.
std::atomic<uint64_t> g_noCaseComparisons{0};
}  // namespace

uint64_t NoCaseComparisonCount() { return g_noCaseComparisons.load(std::memory_order_relaxed); }

// Folding goes to lower case, so "_" (0x5F) sorts before "A", which folds to 0x61. When one text
// begins the other, the shorter comes first.
int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  g_noCaseComparisons.fetch_add(1, std::memory_order_relaxed);
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const WCHAR x = FoldCase(a[i]);
    const WCHAR y = FoldCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) {
    // CompareNoCase is not reached on this path, so the call is counted here; each EqualsNoCase
    // call adds exactly one.
    g_noCaseComparisons.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return CompareNoCase(a, b) == 0;
}

std::u16string ToLower(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = FoldCase(c);
  return out;
}

std::u16string ToUpper(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) {
    if (IsLowerLatin(c)) c = static_cast<WCHAR>(c - 0x20);
  }
  return out;
}

bool IsWhiteSpace(WCHAR c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The result is a view into the caller's text, which must outlive it. Text made of white space
// alone gives an empty view.
std::u16string_view Trim(std::u16string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsWhiteSpace(text[begin])) ++begin;
  while (end > begin && IsWhiteSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::u16string_view TrimRight(std::u16string_view text, std::u16string_view chars) {
  size_t end = text.size();
  while (end > 0 && chars.find(text[end - 1]) != std::u16string_view::npos) --end;
  return text.substr(0, end);
}

}  // namespace qw

extern "C" {

int lstrlenW(LPCWSTR text) { return static_cast<int>(qw::WideLen(text)); }

// Word order as Windows sorts: letters compare without case first, and only
// texts equal but for case put the lower-case one first. Null sorts first.
int lstrcmpW(LPCWSTR a, LPCWSTR b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  const std::u16string_view x(a), y(b);
  const int primary = qw::CompareNoCase(x, y);
  if (primary != 0) return primary;
  // A primary result of 0 means equal lengths, so y[i] is in range. At the first difference one
  // side is lower case: "Ab" against "aB" gives 1, as its A is a capital.
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] != y[i]) return qw::IsLowerLatin(x[i]) ? -1 : 1;
  }
  return 0;
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  return qw::CompareNoCase(a, b);
}

// max counts the terminator: "hello" with max 4 gives "hel". With a max of 0 or less dest is
// returned unwritten, so it gains no terminator.
LPWSTR lstrcpynW(LPWSTR dest, LPCWSTR src, int max) {
  if (!dest || !src) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (max <= 0) return dest;
  int i = 0;
  for (; i < max - 1 && src[i]; ++i) dest[i] = src[i];
  dest[i] = 0;
  return dest;
}

}  // extern "C"
