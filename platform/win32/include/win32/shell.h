// The shell's "open" of documents and web addresses. The stand-in runs
// nothing: it records what it was asked to open, so tests (and the
// command-line host) can see it, and reports success.
#pragma once

#include <string>
#include <vector>

#include "win32/types.h"

#ifndef SW_SHOWNORMAL
#define SW_SHOWNORMAL 1
#endif

// Values above 32 mean success; without a file the result is
// ERROR_FILE_NOT_FOUND (2) and nothing is recorded.
extern "C" HINSTANCE ShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                                   LPCWSTR directory, INT showCommand);

// The shell's logical comparison of names: runs of digits compare as
// numbers ("file2" before "file10"), letters of different case are equal;
// <0, 0 or >0.
extern "C" int StrCmpLogicalW(LPCWSTR a, LPCWSTR b);
// A byte count as the shell shows it: "900 bytes", then three significant
// digits and a unit ("1.50 KB", "14.6 MB", "146 GB"), digits cut, not
// rounded. Writes at most `size` characters with the terminator; null when
// the buffer is missing or too small.
extern "C" LPWSTR StrFormatByteSizeW(LONGLONG bytes, LPWSTR buffer, UINT size);

// The shell's information about a file: its icon's index in the system's
// list of small icons (the list itself for the empty path), and its
// attributes. The stand-in has one icon per kind of file and no icon
// handles: hIcon stays null.
struct SHFILEINFOW {
  HICON hIcon;
  int iIcon;
  DWORD dwAttributes;
  WCHAR szDisplayName[260];
  WCHAR szTypeName[80];
};
#define SHGFI_SMALLICON 0x000001u
#define SHGFI_USEFILEATTRIBUTES 0x000010u
#define SHGFI_ICON 0x000100u
#define SHGFI_ATTRIBUTES 0x000800u
#define SHGFI_SYSICONINDEX 0x004000u
#define SFGAO_GHOSTED 0x00008000u
// With SHGFI_SYSICONINDEX, the system's image list (shared: never
// destroyed); otherwise non-zero on success.
extern "C" ULONG_PTR SHGetFileInfoW(LPCWSTR path, DWORD attributes, SHFILEINFOW* info, UINT size, UINT flags);

namespace qw {

// The system's icons of the stand-in, by kind of file.
enum ShellIcon : int { kIconFile = 0, kIconPdf = 1, kIconText = 2, kIconFolder = 3, kIconImage = 4, kIconOffice = 5 };

// One request to the shell, as it was made.
struct ShellOpenRequest {
  std::u16string verb;  // empty for the default verb
  std::u16string file;
  std::u16string parameters;
  std::u16string directory;
  INT showCommand = 0;
};

// Test hooks: every request since the last clear, in order; the opened
// files or addresses alone.
std::vector<ShellOpenRequest> ShellOpenRequests();
std::vector<std::u16string> ShellOpenedUrls();
void ClearShellOpenRequests();

}  // namespace qw
