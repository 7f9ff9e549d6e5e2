// File, path, registry and system helpers shared across the plug-in. They
// keep no state; results are BOOL-style integers, or HRESULTs made from the
// system error where a file operation can fail.
#pragma once

#include <string>
#include <vector>

#include "host/host_types.h"
#include "win32/sync.h"
#include "win32/types.h"

// ---- Files and paths

// Reads a whole existing file (shared for reading) into a new[] array of
// size + 2 bytes whose last two bytes are zero, so a wide text in it is
// terminated. The caller deletes the array. On failure, nothing is handed
// back: an unopenable file gives the HRESULT of the system error, and a read
// that stops short gives that of the read error (ERROR_READ_FAULT when the
// system names none).
HRESULT ReadWholeFile(const WCHAR* path, BYTE** buffer, DWORD* size);

// Creates the file without sharing (disposition CREATE_NEW or CREATE_ALWAYS)
// and writes the data, preceded by the UTF-16LE byte-order mark FF FE when
// `withBom` is set. 0, or the HRESULT of the system error of the creation or
// of a short write (ERROR_WRITE_FAULT when the system names none). CREATE_NEW
// on an existing file leaves it untouched.
HRESULT WriteWholeFile(const WCHAR* path, DWORD disposition, const void* data, DWORD size,
                       BOOL withBom);

// A new empty file in the user's temporary folder, named from the prefix
// "qlt"; its full path, or empty when none could be made.
std::u16string MakeTempFileName();

// True when a file or folder has exactly this path; false for null.
BOOL FileExists(const WCHAR* path);

// "major.minor.build.revision" of the file's fixed version information;
// "0.0.0.0" when the path is empty, the file is missing or has none.
std::u16string GetFileVersionString(const WCHAR* path);

// The path's file name with its extension.
void GetFileNameFromPath(const WCHAR* path, WStr name);

// Splits a path: root = drive + "\", folder = drive + directory (with its
// trailing separator), name without extension, extension without its dot.
// Any output may be null.
void SplitPath(const WCHAR* path, std::u16string* root, std::u16string* folder,
               std::u16string* name, std::u16string* extension);

// The files (not folders) directly in the folder whose names are longer
// than the extension and end in it, in any letter case (as the system's
// file search matches "*.ext"), as full paths in order of file name, so
// that equal names come out the same way every time.
std::vector<std::u16string> ListFilesWithExtension(const std::u16string& folder, const WCHAR* extension);

// <parent of the host's application-data folder>\RMS\Configuration\RMSSetting.xml,
// creating both folders; empty when the host has no application-data folder.
std::u16string GetRMSSettingXmlPath();

// <parent of the host's application-data folder>\RMS\UnofficialTemplates,
// created when missing; false, with `folder` unchanged, when the host has no
// application-data folder.
BOOL GetUnofficialTemplatesFolder(std::u16string& folder);

// ---- Texts

// Syntax check of one e-mail address, as the restrict dialogs apply it.
BOOL IsValidEmailAddress(const WCHAR* address);

// 1 when the ";"-separated list is empty or every entry passes
// IsValidEmailAddress; else 0 with the first failing entry (blank-trimmed).
BOOL FindInvalidEmailAddress(const WCHAR* list, std::u16string& invalidEntry);

// The entry at a zero-based index of a ";"-separated list (empty entries
// count, entries are not trimmed); 0 for an empty list or an index past the
// last entry, with `token` unchanged.
BOOL GetSemicolonToken(const WCHAR* list, int index, std::u16string& token);

// Appends every ";"-separated entry, trimmed of white space; empty ones are skipped.
void SplitSemicolonList(const WCHAR* list, std::vector<std::u16string>& entries);

// A new[] zero-terminated copy of the text in the ANSI code page; the caller
// deletes it. False, with *buffer null, for a null text or a failed conversion.
BOOL WideToAnsiBuffer(char** buffer, const WCHAR* text);

// True when the host's user-interface language writes decimals with a comma.
BOOL UiLanguageUsesDecimalComma();

// Every "." and "," becomes "," when the language uses a decimal comma and
// `forcePoint` is 0, else ".".
void LocalizeDecimalSeparator(std::u16string& text, BOOL forcePoint);

// ---- Registry (root is a predefined key such as HKEY_CURRENT_USER)

// The value as a text of at most 129 characters; empty when the key or value
// is missing or the value is longer.
std::u16string ReadRegistryString(HKEY root, const WCHAR* keyPath, const WCHAR* valueName);
// The value when it is a REG_DWORD; 0 otherwise.
DWORD ReadRegistryDword(HKEY root, const WCHAR* keyPath, const WCHAR* valueName);
// A value of any type into the caller's buffer; *size is its size in bytes
// on entry and the size read on return.
BOOL ReadRegistryBinary(HKEY root, const WCHAR* keyPath, const WCHAR* valueName, DWORD* size,
                        BYTE* buffer);
// Creates the key when needed and writes a REG_SZ value.
BOOL WriteRegistryString(HKEY root, const WCHAR* keyPath, const WCHAR* valueName,
                         const WCHAR* text);
// Writes a value into an existing key; a missing key makes it fail.
BOOL WriteRegistryValue(HKEY root, const WCHAR* keyPath, const WCHAR* valueName, DWORD type,
                        const BYTE* data, DWORD size);
// Appends the names of the key's subkeys in enumeration order; their number,
// 0 when the key cannot be opened for reading.
int EnumRegistrySubKeys(HKEY root, const WCHAR* keyPath, std::vector<std::u16string>& names);

// ---- System

// The first IPv4 address of the local host name, dotted; `address` is left
// unchanged when the name does not resolve.
void GetLocalIPv4Address(std::u16string& address);
BOOL IsInternetConnected();
// Universal to local time through file times; 0 for a null argument.
BOOL SystemTimeToLocal(const SYSTEMTIME* universal, SYSTEMTIME* local);
// The language's localized name; 0 for locale 0, a null string or a failure.
BOOL GetLanguageName(LCID locale, WStr name);
// Date and time in the user's default locale with the locale's own formats
// (the user's overrides ignored); 0, with the string unchanged, for a null
// argument or a failure.
BOOL FormatDate(const SYSTEMTIME* time, WStr text);
BOOL FormatTime(const SYSTEMTIME* time, WStr text);
// True when the host has the plug-in loaded or finds its file installed;
// false for a null name.
BOOL IsSiblingPluginAvailable(const WCHAR* internalName, const WCHAR* fileName);
// The plug-in module's own instance handle.
HINSTANCE GetPluginInstanceHandle();
// The host bitmap of the module's PNG resource; null when it cannot be loaded.
// The caller releases it (HostBitmapDestroy).
HostBitmap LoadPluginImage(UINT resourceId);
// Moves `window` so that its centre lies on the centre of `reference`, kept
// inside the desktop's top-left corner, without resizing or activating it;
// 0 when either window is null.
BOOL CenterWindowOver(HWND reference, HWND window);

// The file name, with its extension, of the document's path; empty when the
// document has no path.
void GetDocumentFileName(HostDocument doc, WStr name);

// A vertical scroll bar counted in text lines (the font's height plus its
// external leading) for a window taller than the screen's work area: range
// 0 to the window's height in lines, a page of the work area less a caption
// in lines, position 0, disabled rather than hidden when it cannot scroll.
// A window that fits loses its bar.
void FitVerticalScrollBar(HWND window);
// What a window with that bar does with its own WM_VSCROLL: lines and
// pages up and down, the thumb's track position, the top and the bottom,
// kept within minimum .. maximum - page; the content moves by the lines
// scrolled.
void ScrollByLines(HWND window, UINT code);

// ---- Visual styles

// True when "UxTheme.dll" reports IsAppThemed and IsThemeActive and
// "comctl32.dll" a major version of 6 or more (both loaded through the host
// and released after use).
BOOL IsVisualThemeActive();
// Applies the named theme to a list view through UxTheme when a "ListView"
// theme opens for it: the result of SetWindowTheme; 1 when UxTheme or any of
// its entries is unavailable.
HRESULT ApplyListViewTheme(HWND window, const WCHAR* subAppName, const WCHAR* subIdList);

// ---- Locks

// Holds a critical section for the scope.
class SectionLock {
 public:
  explicit SectionLock(CRITICAL_SECTION* section) : m_section(section) { EnterCriticalSection(section); }
  ~SectionLock() { LeaveCriticalSection(m_section); }
  SectionLock(const SectionLock&) = delete;
  SectionLock& operator=(const SectionLock&) = delete;

 private:
  CRITICAL_SECTION* m_section;
};
