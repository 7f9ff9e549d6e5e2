// Identity, connection state, host names, time, locale and version
// information. Machine facts come from settings (settings.h) with defaults
// taken from the real machine.
#pragma once

#include "win32/types.h"

// GetUserNameExW formats.
#define NameSamCompatible 2
#define NameDisplay 3
#define NameUserPrincipal 8

#define INTERNET_CONNECTION_LAN 0x02u
#define INTERNET_CONNECTION_OFFLINE 0x20u

#define LOCALE_USER_DEFAULT 0x0400u
#define LOCALE_SYSTEM_DEFAULT 0x0800u
#define LOCALE_NOUSEROVERRIDE 0x80000000u
#define LOCALE_SLANGUAGE 0x00000002u
#define LOCALE_SENGLISHLANGUAGENAME 0x00001001u
#define LOCALE_SNAME 0x0000005cu
#define LOCALE_NAME_USER_DEFAULT nullptr
#define LOCALE_NAME_MAX_LENGTH 85
#define LOCALE_NAME_INVARIANT u""
#define LOCALE_NAME_SYSTEM_DEFAULT u"!x-sys-default-locale"
#define LOCALE_INVARIANT 0x007Fu
#define DATE_SHORTDATE 0x1u
#define DATE_LONGDATE 0x2u
#define TIME_NOSECONDS 0x2u

#define VER_PLATFORM_WIN32_NT 2u

#define MB_PRECOMPOSED 0x1u
#define MB_ERR_INVALID_CHARS 0x8u
#define WC_ERR_INVALID_CHARS 0x80u

#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004L
#endif
#ifndef ERROR_NO_UNICODE_TRANSLATION
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#endif

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

extern "C" {
// Settings USER_NAME (default the login name), USER_DOMAIN (default
// "WORKGROUP"), USER_PRINCIPAL (default <name>@<domain in lower case>) and
// USER_DISPLAY_NAME (default the account's full name, else the name).
// NameSamCompatible is "<domain>\<name>"; other formats fail with
// ERROR_NONE_MAPPED. size is in characters; on success it receives the
// length without the zero, and when the buffer is too small (or null) it
// receives the length with the zero, with ERROR_MORE_DATA.
BOOL GetUserNameExW(int format, LPWSTR buffer, ULONG* size);
// Setting CONNECTED: "1" (default) connected, "0" offline.
BOOL InternetGetConnectedState(LPDWORD flags, DWORD reserved);

// FILETIME counts 100 ns since 1601-01-01 UTC. Conversions refuse invalid
// fields (and FILETIME values of 2^63 or more) with ERROR_INVALID_PARAMETER;
// wDayOfWeek is ignored on input and computed on output.
void GetSystemTime(SYSTEMTIME* time);
void GetLocalTime(SYSTEMTIME* time);
void GetSystemTimeAsFileTime(FILETIME* time);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
// Setting UTC_OFFSET_MINUTES: the local zone's offset from UTC (east positive),
// default the machine's current offset.
BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, FILETIME* localFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, FILETIME* fileTime);
DWORD GetTickCount();
ULONGLONG GetTickCount64();
void Sleep(DWORD milliseconds);

// Settings USER_LCID and SYSTEM_LCID (a number such as 1031 or a name such
// as "de-DE"), default 1033; a locale not in the table reads as 1033. The UI
// language is the user locale's.
LCID GetUserDefaultLCID();
LCID GetSystemDefaultLCID();
// The language of the system's default locale (its LCID's low word).
LANGID GetSystemDefaultLangID();
LANGID GetUserDefaultUILanguage();
// Locales known: 1033 en-US, 2057 en-GB, 1031 de-DE, 1036 fr-FR, 1040 it-IT,
// 3082 es-ES, 1043 nl-NL, 1046 pt-BR, 1049 ru-RU, 1041 ja-JP, 1042 ko-KR,
// 2052 zh-CN, 1028 zh-TW and the invariant locale (127, name "").
// LOCALE_USER_DEFAULT, LOCALE_SYSTEM_DEFAULT and 0 stand for the defaults.
// Items: LOCALE_SLANGUAGE (display name in English, "German (Germany)"),
// LOCALE_SENGLISHLANGUAGENAME ("German"), LOCALE_SNAME ("de-DE").
// These and the format functions below follow the Windows size convention:
// size 0 returns the length needed with the zero; a buffer that is too small
// gives 0 with ERROR_INSUFFICIENT_BUFFER; an unknown locale gives 0 with
// ERROR_INVALID_PARAMETER; an unknown item or flag ERROR_INVALID_FLAGS.
int GetLocaleInfoW(LCID locale, DWORD type, LPWSTR data, int size);
// Calls `proc` with each known locale's LCID as eight hexadecimal digits
// ("00000409"), the invariant locale left out, until it returns FALSE.
// LCID_INSTALLED and LCID_SUPPORTED list the same locales.
#define LCID_INSTALLED 0x00000001u
#define LCID_SUPPORTED 0x00000002u
typedef BOOL (*LOCALE_ENUMPROCW)(LPWSTR locale);
BOOL EnumSystemLocalesW(LOCALE_ENUMPROCW proc, DWORD flags);
int LCIDToLocaleName(LCID locale, LPWSTR name, int size, DWORD flags);
LCID LocaleNameToLCID(LPCWSTR name, DWORD flags);
// Windows picture strings: d dd ddd dddd, M MM MMM MMMM (the genitive month
// name where the locale has one and the picture has a day number), y yy
// yyyy; h hh H HH m mm s ss t tt; 'quoted' literals ('' is a quote). format
// null: the locale's default for the flags (DATE_SHORTDATE when none). A null
// date or time is the current local time. The locale name is null for the
// user's default, LOCALE_NAME_SYSTEM_DEFAULT, "" (invariant) or a name such as
// "en-US". Flags also accept LOCALE_NOUSEROVERRIDE (there are no overrides).
int GetDateFormatEx(LPCWSTR localeName, DWORD flags, const SYSTEMTIME* date, LPCWSTR format,
                    LPWSTR buffer, int size, LPCWSTR calendar);
int GetTimeFormatEx(LPCWSTR localeName, DWORD flags, const SYSTEMTIME* time, LPCWSTR format,
                    LPWSTR buffer, int size);
// CP_ACP and CP_UTF8 are both UTF-8 (as with the UTF-8 code page), with the
// Windows size conventions: a length of -1 includes the terminating zero; an
// output size of 0 returns the size needed. Invalid input becomes U+FFFD
// unless WC_ERR_INVALID_CHARS / MB_ERR_INVALID_CHARS asks for failure
// (ERROR_NO_UNICODE_TRANSLATION). CP_UTF8 takes no default character.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR multi,
                        int multiLength, LPCSTR defaultChar, BOOL* usedDefault);
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multi, int multiLength, LPWSTR wide,
                        int wideLength);

// Settings OS_MAJOR, OS_MINOR, OS_BUILD (default 10.0.19045) and OS_PRODUCT_TYPE (1 workstation).
// dwOSVersionInfoSize is that of OSVERSIONINFOEXW, or of the plain record
// (the fields before wServicePackMajor, 276 bytes).
BOOL GetVersionExW(OSVERSIONINFOEXW* info);

// Version information of a file (Windows-form path): the module's version
// resource, read from the file without loading it. A file that is no module
// or has no resources fails with ERROR_RESOURCE_DATA_NOT_FOUND, one without
// a version resource with ERROR_RESOURCE_TYPE_NOT_FOUND. A buffer smaller
// than the size reported fails with ERROR_INSUFFICIENT_BUFFER. VerQueryValueW
// serves "\\" (the VS_FIXEDFILEINFO) only.
DWORD GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle);
BOOL GetFileVersionInfoW(LPCWSTR path, DWORD handle, DWORD size, LPVOID data);
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length);
}

#define CP_ACP 0u
#define CP_UTF8 65001u

namespace qw {
// Winsock's gethostname: the setting HOST_NAME, else the machine's name.
// 0 on success, -1 when the buffer is too small.
int GetHostName(char* name, int length);
// The first IPv4 address of a host name (getaddrinfo), dotted; false when it
// does not resolve.
bool ResolveIPv4(const char* hostName, char* dotted, size_t size);
}  // namespace qw
