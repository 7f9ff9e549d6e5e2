/*
 * Records requests to open files instead of launching anything, and answers shell queries about
 * icons, name order and size text. ShellExecuteW appends each accepted request to a mutex-guarded
 * log, which the functions in namespace qw read back or clear. The icon, comparison and formatting
 * functions do not touch that log.
 */
#include "win32/shell.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "win32/files.h"
#include "win32/text.h"

namespace {

struct ShellLog {
  std::mutex mu;
  std::vector<qw::ShellOpenRequest> requests;
};

ShellLog& Log() {
  static auto* log = new ShellLog;
  return *log;
}

// Null and empty arguments both end up as an empty string in the log.
std::u16string Text(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }

}  // namespace

extern "C" HINSTANCE ShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                                   INT showCommand) {
  if (!file || !*file) return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(2));
  ShellLog& log = Log();
  std::lock_guard<std::mutex> lock(log.mu);
  log.requests.push_back({Text(verb), Text(file), Text(parameters), Text(directory), showCommand});
  // By ShellExecute convention, results above 32 mean success, so 42 reports success and the 2
  // above a failure.
  return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(42));
}

extern "C" ULONG_PTR SHGetFileInfoW(LPCWSTR path, DWORD attributes, SHFILEINFOW* info, UINT size, UINT flags) {
  if (!path || !info || size < sizeof(SHFILEINFOW)) return 0;
  // The one list of small icons the system shares with every program.
  static int systemImageList = 0;
  std::memset(info, 0, sizeof *info);
  const std::u16string name(path);
  DWORD found = attributes;
  if (!(flags & SHGFI_USEFILEATTRIBUTES)) {
    found = GetFileAttributesW(path);
    // A missing file fails here, with info already zeroed. An empty path goes on with
    // INVALID_FILE_ATTRIBUTES, whose bits are all set; the later tests exclude that value, or it
    // would pass for a hidden folder.
    if (found == INVALID_FILE_ATTRIBUTES && !name.empty()) return 0;
  }
  // A dot counts only after the last backslash: "C:\a.b\file" has no extension.
  const size_t dot = name.find_last_of(u'.'), slash = name.find_last_of(u'\\');
  const std::u16string extension =
      dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash) ? u"" : qw::ToLower(name.substr(dot + 1));
  // Order matters: the folder attribute beats any extension, and "ppdf" must be matched before the
  // Office test, whose "pp" prefix would also accept it.
  int icon = qw::kIconFile;
  if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY)) icon = qw::kIconFolder;
  else if (extension == u"pdf" || extension == u"ppdf") icon = qw::kIconPdf;
  else if (extension == u"txt" || extension == u"text" || extension == u"htm" || extension == u"html") icon = qw::kIconText;
  else if (extension == u"png" || extension == u"jpg" || extension == u"jpeg" || extension == u"gif" ||
           extension == u"bmp" || extension == u"tif" || extension == u"tiff")
    icon = qw::kIconImage;
  else if (extension.rfind(u"doc", 0) == 0 || extension.rfind(u"xl", 0) == 0 || extension.rfind(u"pp", 0) == 0)
    icon = qw::kIconOffice;
  info->iIcon = icon;
  if ((flags & SHGFI_ATTRIBUTES) && found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_HIDDEN))
    info->dwAttributes |= SFGAO_GHOSTED;
  // The static's address serves as the list handle, so every call returns the same non-zero value.
  if (flags & SHGFI_SYSICONINDEX) return reinterpret_cast<ULONG_PTR>(&systemImageList);
  return 1;
}

// Compares digit runs as numbers and the rest by code unit, folding only ASCII case. "file9" sorts
// before "File10", and "a007" equals "a7". A null string sorts before a non-null one.
extern "C" int StrCmpLogicalW(LPCWSTR a, LPCWSTR b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  auto digit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
  auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  while (*a && *b) {
    if (digit(*a) && digit(*b)) {
      // Numbers by value: leading zeros skipped, then length, then digits.
      while (*a == u'0' && digit(a[1])) ++a;
      while (*b == u'0' && digit(b[1])) ++b;
      size_t lengthA = 0, lengthB = 0;
      while (digit(a[lengthA])) ++lengthA;
      while (digit(b[lengthB])) ++lengthB;
      // With leading zeros gone, the longer run is the larger number, so no run is converted and
      // none can overflow.
      if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
      for (size_t i = 0; i < lengthA; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
      }
      a += lengthA;
      b += lengthB;
      continue;
    }
    const char16_t x = fold(*a), y = fold(*b);
    if (x != y) return x < y ? -1 : 1;
    ++a;
    ++b;
  }
  return *a ? 1 : (*b ? -1 : 0);
}

extern "C" LPWSTR StrFormatByteSizeW(LONGLONG bytes, LPWSTR buffer, UINT size) {
  if (!buffer || size == 0) return nullptr;
  std::u16string text;
  if (bytes < 1024) {
    text = qw::Utf8ToWide(std::to_string(bytes) + " bytes");
  } else {
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    // In hundredths of the unit, so that the digits are cut exactly.
    unsigned __int128 value = static_cast<unsigned __int128>(bytes) * 100;
    int unit = -1;
    // Divides at least once, as smaller sizes were handled above. 1536 bytes give 153600 / 1024 =
    // 150, shown as "1.50 KB". Cutting keeps 1048575 bytes at "1023 KB". The unit < 5 test keeps
    // the index inside kUnits.
    do {
      value /= 1024;
      ++unit;
    } while (value >= 1024 * 100 && unit < 5);
    const uint64_t hundredths = static_cast<uint64_t>(value);
    char number[32];
    // Keeps three significant digits below 1000 units: 12345 bytes give 1205 hundredths, shown as
    // "12.0 KB".
    if (hundredths >= 10000) {
      std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(hundredths / 100));
    } else if (hundredths >= 1000) {
      std::snprintf(number, sizeof number, "%llu.%llu", static_cast<unsigned long long>(hundredths / 100),
                    static_cast<unsigned long long>(hundredths / 10 % 10));
    } else {
      std::snprintf(number, sizeof number, "%llu.%02llu", static_cast<unsigned long long>(hundredths / 100),
                    static_cast<unsigned long long>(hundredths % 100));
    }
    text = qw::Utf8ToWide(std::string(number) + " " + kUnits[unit]);
  }
  // The size must cover the terminator too; if it doesn't, the buffer is left untouched.
  if (text.size() + 1 > size) return nullptr;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return buffer;
}

namespace qw {

std::vector<ShellOpenRequest> ShellOpenRequests() {
  ShellLog& log = Log();
  std::lock_guard<std::mutex> lock(log.mu);
  return log.requests;
}

std::vector<std::u16string> ShellOpenedUrls() {
  std::vector<std::u16string> files;
  // Iterates over a copy, so the log's lock is not held here.
  for (const auto& request : ShellOpenRequests()) files.push_back(request.file);
  return files;
}

void ClearShellOpenRequests() {
  ShellLog& log = Log();
  std::lock_guard<std::mutex> lock(log.mu);
  log.requests.clear();
}

}  // namespace qw
