// Text helpers shared by the whole tree: UTF-8/UTF-16 conversion, printf-style
// formatting of UTF-16 text, case-insensitive comparison and trimming.
#pragma once

#include <string>
#include <string_view>

#include "win32/types.h"

namespace qw {

std::u16string Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::u16string_view wide);

// Length of a zero-terminated wide text; 0 for null.
size_t WideLen(const WCHAR* text);

// printf-style formatting over UTF-16 text. Supports %s (const WCHAR*),
// %S (const char*, UTF-8), %c (WCHAR), %d %i %u %x %X with l/ll/z modifiers,
// flags '-', '0', width and precision, and %%.
std::u16string FormatWide(const WCHAR* format, ...);

// Simple case folding: ASCII and Latin-1 letters; other characters compare as they are.
WCHAR FoldCase(WCHAR c);
int CompareNoCase(std::u16string_view a, std::u16string_view b);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
std::u16string ToLower(std::u16string_view text);
std::u16string ToUpper(std::u16string_view text);

bool IsWhiteSpace(WCHAR c);
std::u16string_view Trim(std::u16string_view text);
std::u16string_view TrimRight(std::u16string_view text, std::u16string_view chars);

}  // namespace qw

// Windows text functions the plug-in's code uses.
extern "C" {
QW_API int lstrlenW(LPCWSTR text);
QW_API int lstrcmpW(LPCWSTR a, LPCWSTR b);
QW_API int lstrcmpiW(LPCWSTR a, LPCWSTR b);
QW_API LPWSTR lstrcpynW(LPWSTR dest, LPCWSTR src, int max);
}
