/*
 * Matches file extensions against filter text, turns a displayed size back into a number of bytes,
 * and writes a file's last write time as text in a language's layout. The filter match and the
 * size parser share one word-boundary test, which keeps a short name from matching inside a longer
 * one. Nothing is kept between calls, so the functions can be called in any order.
 */
#include "batch/FileScan.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "win32/files.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

bool WordCharacter(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
}

// A word boundary as regular expressions have it: a word character on one
// side only.
bool Boundary(const std::u16string& text, size_t at) {
  // Either end of the text counts as a non-word side, so a word at the very start or end still has
  // its boundary.
  const bool before = at > 0 && WordCharacter(text[at - 1]);
  const bool after = at < text.size() && WordCharacter(text[at]);
  return before != after;
}

// Whether `word` stands in `text` between two boundaries, letters of any
// case equal, every character taken literally.
bool ContainsWord(const std::u16string& text, const std::u16string& word) {
  if (word.empty() || word.size() > text.size()) return false;
  // With text "docx;pdf", "doc" fits at 0 but is refused because "x" follows it, while "pdf" at 5
  // lies between ";" and the end and matches.
  for (size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (qw::EqualsNoCase(text.substr(at, word.size()), word) && Boundary(text, at) &&
        Boundary(text, at + word.size())) {
      return true;
    }
  }
  return false;
}

}  // namespace

// An empty extension or an empty filter gives false, so callers must decide what an empty filter
// means.
bool FilterNamesExtension(const std::u16string& filter, const std::u16string& extension) {
  return ContainsWord(filter, extension);
}

double ParseSizeText(const std::u16string& text) {
  const std::string utf8 = qw::WideToUtf8(text);
  // Parsing stops at the first character that is not part of a number, so "1.5 KB" gives 1.5 and
  // then 1536; text without a leading number gives 0.
  const double number = std::strtod(utf8.c_str(), nullptr);
  // A unit counts where it ends a word ("1.5 KB", "2MB"), in any case.
  auto unit = [&text](const std::u16string& name) {
    for (size_t at = 0; at + name.size() <= text.size(); ++at) {
      // Only the end is tested, because in "2MB" the digit before the unit is itself a word
      // character.
      if (qw::EqualsNoCase(text.substr(at, name.size()), name) && Boundary(text, at + name.size())) return true;
    }
    return false;
  };
  if (unit(u"GB")) return number * 1073741824.0;
  if (unit(u"MB")) return number * 1048576.0;
  if (unit(u"KB")) return number * 1024.0;
  return number;
}

std::u16string FormatModifiedDate(const std::u16string& path, int32_t language) {
  SYSTEMTIME t{};
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(path.c_str(), &data);
  FILETIME written{};
  if (find != INVALID_HANDLE_VALUE) {
    written = data.ftLastWriteTime;
    FindClose(find);
  } else {
    // The time origin, 1970-01-01 00:00:00 UTC.
    const uint64_t origin = 116444736000000000ULL;
    written = FILETIME{static_cast<DWORD>(origin & 0xFFFFFFFFu), static_cast<DWORD>(origin >> 32)};
  }
  FILETIME local{};
  FileTimeToLocalFileTime(&written, &local);
  FileTimeToSystemTime(&local, &t);
  const int Y = t.wYear, M = t.wMonth, D = t.wDay, h = t.wHour, m = t.wMinute, s = t.wSecond;
  char text[64];
  // The same moment reads "5-3-2024 9:07:02" under 49010 and "05-03-2024 09:07:02" under 49014.
  switch (language) {
    case 49008:
    case 49019:
      std::snprintf(text, sizeof text, h < 12 ? "%04d-%02d-%02d %02d:%02d:%02d am" : "%04d-%02d-%02d %02d:%02d:%02d pm",
                    Y, M, D, h < 12 ? h : h - 12, m, s);
      break;
    case 49010:
      std::snprintf(text, sizeof text, "%d-%d-%04d %d:%02d:%02d", D, M, Y, h, m, s);
      break;
    case 49014:
    case 49016:
      std::snprintf(text, sizeof text, "%02d-%02d-%04d %02d:%02d:%02d", D, M, Y, h, m, s);
      break;
    case 49018:
      std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d ", D, M, Y, h, m, s);
      break;
    case 49033:
      std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", Y, M, D, h, m, s);
      break;
    case 49037:
      std::snprintf(text, sizeof text, "%d/%d/%04d %d:%02d:%02d", D, M, Y, h, m, s);
      break;
    default:
      std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", Y, M, D, h, m, s);
      break;
  }
  return qw::Utf8ToWide(text);
}
