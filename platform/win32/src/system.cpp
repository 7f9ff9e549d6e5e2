// Identity, connection state, host names, time, code pages and the OS version.

#include "win32/system.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "calendar.h"
#include "last_error.h"
#include "setting_values.h"
#include "win32/files.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace {

using qw::detail::Fail;

// ---- identity ----

struct Account {
  std::string login;
  std::string fullName;
};

// Looks up the effective user. The strings in pw point into the local buffer, so they are copied
// into Account before the method returns. When the lookup fails or finds no entry, the login falls
// back to USER and then to "user", while fullName stays empty.
Account MachineAccount() {
  Account account;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found) {
    account.login = found->pw_name ? found->pw_name : "";
    if (found->pw_gecos) {
      account.fullName = found->pw_gecos;
      // The name is the text before the first comma: "Full Name,Room 1" gives "Full Name". With no
      // comma, find returns npos and substr keeps the whole field.
      account.fullName = account.fullName.substr(0, account.fullName.find(','));
    }
  }
  if (account.login.empty()) {
    const char* user = std::getenv("USER");
    account.login = user && *user ? user : "user";
  }
  return account;
}

std::string UserName() { return qw::GetSetting("USER_NAME", MachineAccount().login); }
std::string UserDomain() { return qw::GetSetting("USER_DOMAIN", "WORKGROUP"); }

// The bytes of a multi-byte UTF-8 character are 0x80 or above, so non-ASCII text passes through
// intact.
std::string AsciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// ---- time ----

constexpr int64_t kTicksPerMillisecond = 10'000;
constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kTicksPerDay = kTicksPerSecond * 86'400;
constexpr int64_t kDaysFrom1601To1970 = 134'774;
// FILETIME values at or above 2^63 are refused, as by Windows.
constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;

uint64_t Ticks(const FILETIME& ft) {
  return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

FILETIME FromTicks(uint64_t ticks) {
  return {static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// At the Unix epoch tv_sec is 0 and this gives 134,774 * 86,400 * 10,000,000 =
// 116,444,736,000,000,000 ticks. Dividing tv_nsec by 100 drops what is finer than one tick.
uint64_t NowTicks() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>((ts.tv_sec + kDaysFrom1601To1970 * 86'400) * kTicksPerSecond +
                               ts.tv_nsec / 100);
}

// Returns the offset of local time from UTC, positive to the east. It is the offset in force now,
// so a date from another season is still shifted by today's offset. An offset of 60 minutes gives
// 60 * 60 * 10,000,000 = 36,000,000,000 ticks.
int64_t LocalOffsetTicks() {
  std::time_t now = std::time(nullptr);
  struct tm local;
  const long machine = ::localtime_r(&now, &local) ? local.tm_gmtoff / 60 : 0;
  return qw::detail::IntSetting("UTC_OFFSET_MINUTES", machine, -24 * 60, 24 * 60) * 60 *
         kTicksPerSecond;
}

// Splits ticks into whole days, which the calendar helpers turn into a date, and a rest below one
// day, from which the time fields are peeled off in turn. Ticks below a millisecond are dropped,
// so converting back can give a slightly smaller value.
void TicksToSystemTime(uint64_t ticks, SYSTEMTIME* st) {
  const int64_t days = static_cast<int64_t>(ticks / kTicksPerDay);
  int64_t rest = static_cast<int64_t>(ticks % kTicksPerDay);
  const qw::detail::CivilDate date = qw::detail::CivilFromDays(days - kDaysFrom1601To1970);
  st->wYear = static_cast<WORD>(date.year);
  st->wMonth = static_cast<WORD>(date.month);
  st->wDay = static_cast<WORD>(date.day);
  st->wDayOfWeek = static_cast<WORD>(qw::detail::DayOfWeek(days - kDaysFrom1601To1970));
  st->wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
  // The remainder must be taken before the next division: a rest of 5,400 seconds gives hour 1 and
  // leaves 1,800 seconds, which is minute 30.
  rest %= 3600 * kTicksPerSecond;
  st->wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond));
  rest %= 60 * kTicksPerSecond;
  st->wSecond = static_cast<WORD>(rest / kTicksPerSecond);
  rest %= kTicksPerSecond;
  st->wMilliseconds = static_cast<WORD>(rest / kTicksPerMillisecond);
}

// The sum is written last, so in and out may be the same object, and a refused call leaves out
// unchanged.
BOOL ShiftFileTime(const FILETIME* in, FILETIME* out, int64_t delta) {
  if (!in || !out) return Fail(ERROR_INVALID_PARAMETER);
  const uint64_t ticks = Ticks(*in);
  if (ticks > kMaxFileTime) return Fail(ERROR_INVALID_PARAMETER);
  const int64_t value = static_cast<int64_t>(ticks);
  // The range is tested before the addition because signed overflow is undefined. A value of 5
  // with a delta of -10 would fall before 1601 and is refused.
  if ((delta < 0 && value < -delta) ||
      (delta > 0 && value > static_cast<int64_t>(kMaxFileTime) - delta))
    return Fail(ERROR_INVALID_PARAMETER);
  *out = FromTicks(static_cast<uint64_t>(value + delta));
  return TRUE;
}

// The plain OSVERSIONINFOW: the extended record without its tail.
constexpr DWORD kOsVersionInfoSize = offsetof(OSVERSIONINFOEXW, wServicePackMajor);
// Five DWORD fields take 20 bytes and the 128 UTF-16 units of szCSDVersion take 256, which makes
// 276. GetVersionExW compares the caller's size with this number, so a change of layout must stop
// the build.
static_assert(kOsVersionInfoSize == 276);

// ---- code pages ----

bool SupportedCodePage(UINT codePage) { return codePage == CP_ACP || codePage == CP_UTF8; }

// The lead byte carries the length and the top bits, and each following byte holds six more:
// U+20AC becomes E2 82 AC. EncodeUtf8 has already joined or replaced surrogates, so none arrive
// here.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD, or fails when strict.
bool EncodeUtf8(const WCHAR* in, size_t n, bool strict, std::string* out, bool* replaced) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i skips the low
      // half, which is already used.
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (strict) return false;
      c = 0xFFFD;
      *replaced = true;
    }
    AppendUtf8(out, c);
  }
  return true;
}

// UTF-8 to UTF-16; each invalid sequence becomes U+FFFD, or fails when strict.
bool DecodeUtf8(const unsigned char* in, size_t n, bool strict, std::u16string* out) {
  size_t i = 0;
  while (i < n) {
    const unsigned char b0 = in[i];
    size_t extra;
    uint32_t cp, min;
    if (b0 < 0x80) {
      extra = 0;
      cp = b0;
      min = 0;
    } else if ((b0 & 0xE0) == 0xC0) {
      extra = 1;
      cp = b0 & 0x1Fu;
      min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      extra = 2;
      cp = b0 & 0x0Fu;
      min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      extra = 3;
      cp = b0 & 0x07u;
      min = 0x10000;
    } else {
      // A stray continuation byte or a lead of F8 and above starts no sequence; SIZE_MAX marks
      // that.
      extra = SIZE_MAX;
      cp = 0;
      min = 0;
    }
    // Counts the lead byte and the continuation bytes accepted so far, which is how far i moves on
    // success or failure. For E2 82 41 it stops at 2, so one U+FFFD is written and 41 is decoded
    // afresh as a letter.
    size_t used = 1;
    bool ok = extra != SIZE_MAX;
    if (ok) {
      for (size_t k = 1; k <= extra; ++k, ++used) {
        if (i + k >= n || (in[i + k] & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (in[i + k] & 0x3Fu);
      }
      // The min test rejects overlong forms: C0 80 decodes to 0, below 0x80. It runs once the
      // whole sequence has been read, so those two bytes become a single U+FFFD.
      ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      if (strict) return false;
      out->push_back(0xFFFD);
      i += used;
      continue;
    }
    i += used;
    if (cp >= 0x10000) {
      out->push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
  }
  return true;
}

}  // namespace

extern "C" {

BOOL GetUserNameExW(int format, LPWSTR buffer, ULONG* size) {
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  const std::string name = UserName();
  std::string text;
  switch (format) {
    case NameSamCompatible:
      text = UserDomain() + "\\" + name;
      break;
    case NameDisplay: {
      const Account account = MachineAccount();
      // The full name belongs to the machine login, so it applies only while the name in effect is
      // that login. If the setting names another user, that name is the default instead.
      const std::string machineDefault =
          !account.fullName.empty() && name == account.login ? account.fullName : name;
      text = qw::GetSetting("USER_DISPLAY_NAME", machineDefault);
      break;
    }
    case NameUserPrincipal:
      text = qw::GetSetting("USER_PRINCIPAL", name + "@" + AsciiLower(UserDomain()));
      break;
    default:
      return Fail(ERROR_NONE_MAPPED);
  }
  const std::u16string wide = qw::Utf8ToWide(text);
  if (!buffer || *size < wide.size() + 1) {
    *size = static_cast<ULONG>(wide.size() + 1);
    return Fail(ERROR_MORE_DATA);
  }
  std::memcpy(buffer, wide.data(), wide.size() * sizeof(WCHAR));
  buffer[wide.size()] = 0;
  *size = static_cast<ULONG>(wide.size());
  return TRUE;
}

BOOL InternetGetConnectedState(LPDWORD flags, DWORD) {
  const bool connected = qw::GetSetting("CONNECTED", "1") != "0";
  if (flags) *flags = connected ? INTERNET_CONNECTION_LAN : INTERNET_CONNECTION_OFFLINE;
  return connected ? TRUE : FALSE;
}

void GetSystemTime(SYSTEMTIME* time) {
  if (time) TicksToSystemTime(NowTicks(), time);
}

void GetLocalTime(SYSTEMTIME* time) {
  // The offset can be negative, so the sum is made in signed arithmetic and then cast back.
  if (time)
    TicksToSystemTime(static_cast<uint64_t>(static_cast<int64_t>(NowTicks()) + LocalOffsetTicks()),
                      time);
}

void GetSystemTimeAsFileTime(FILETIME* time) {
  if (time) *time = FromTicks(NowTicks());
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  if (!st || !ft) return Fail(ERROR_INVALID_PARAMETER);
  // wDayOfWeek is neither checked nor used, because the date decides it. The last year, 30827,
  // keeps the tick count within 63 bits, so the multiplication below cannot overflow.
  if (st->wYear < 1601 || st->wYear > 30827 ||
      !qw::detail::IsValidDate(st->wYear, st->wMonth, st->wDay) || st->wHour > 23 ||
      st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999)
    return Fail(ERROR_INVALID_PARAMETER);
  const int64_t days =
      qw::detail::DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kDaysFrom1601To1970;
  const int64_t ticks = days * kTicksPerDay +
                        (st->wHour * 3600 + st->wMinute * 60 + st->wSecond) * kTicksPerSecond +
                        st->wMilliseconds * kTicksPerMillisecond;
  *ft = FromTicks(static_cast<uint64_t>(ticks));
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  if (!ft || !st) return Fail(ERROR_INVALID_PARAMETER);
  const uint64_t ticks = Ticks(*ft);
  if (ticks > kMaxFileTime) return Fail(ERROR_INVALID_PARAMETER);
  TicksToSystemTime(ticks, st);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, FILETIME* localFileTime) {
  return ShiftFileTime(fileTime, localFileTime, LocalOffsetTicks());
}

// Negates the current offset, so it undoes FileTimeToLocalFileTime as long as the offset has not
// changed between the calls.
BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, FILETIME* fileTime) {
  return ShiftFileTime(localFileTime, fileTime, -LocalOffsetTicks());
}

// Keeps the low 32 bits, so the count wraps to 0 after 2^32 ms, about 49.7 days. An unsigned
// subtraction of two counts stays right across one wrap.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

ULONGLONG GetTickCount64() {
  return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
}

void Sleep(DWORD milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Converts into a local string first and copies it once it is known to fit, so a failed call
// leaves multi untouched. Each failure calls Fail for its error code and returns 0 through the
// comma operator.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR multi,
                        int multiLength, LPCSTR defaultChar, BOOL* usedDefault) {
  if (!SupportedCodePage(codePage) || !wide || wideLength == 0 || wideLength < -1 ||
      multiLength < 0 || (multiLength > 0 && !multi))
    return (Fail(ERROR_INVALID_PARAMETER), 0);
  // The UTF-8 code page takes no default character; the ANSI one (UTF-8 here)
  // accepts the arguments and reports replacements through usedDefault.
  if (codePage == CP_UTF8 && (defaultChar || usedDefault))
    return (Fail(ERROR_INVALID_PARAMETER), 0);
  if (codePage == CP_UTF8 && (flags & ~WC_ERR_INVALID_CHARS)) return (Fail(ERROR_INVALID_FLAGS), 0);
  // With -1 the terminator is part of the input, so it is converted and counted: "ab" gives 3.
  // With an explicit length no terminator is added.
  const size_t n = wideLength == -1 ? qw::WideLen(wide) + 1 : static_cast<size_t>(wideLength);
  std::string out;
  bool replaced = false;
  if (!EncodeUtf8(wide, n, (flags & WC_ERR_INVALID_CHARS) != 0, &out, &replaced))
    return (Fail(ERROR_NO_UNICODE_TRANSLATION), 0);
  if (usedDefault) *usedDefault = replaced ? TRUE : FALSE;
  if (out.size() > 0x7FFFFFFF) return (Fail(ERROR_INVALID_PARAMETER), 0);
  if (multiLength == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(multiLength)) return (Fail(ERROR_INSUFFICIENT_BUFFER), 0);
  std::memcpy(multi, out.data(), out.size());
  return static_cast<int>(out.size());
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multi, int multiLength, LPWSTR wide,
                        int wideLength) {
  if (!SupportedCodePage(codePage) || !multi || multiLength == 0 || multiLength < -1 ||
      wideLength < 0 || (wideLength > 0 && !wide))
    return (Fail(ERROR_INVALID_PARAMETER), 0);
  if (codePage == CP_UTF8 && (flags & ~MB_ERR_INVALID_CHARS)) return (Fail(ERROR_INVALID_FLAGS), 0);
  const size_t n = multiLength == -1 ? std::strlen(multi) + 1 : static_cast<size_t>(multiLength);
  std::u16string out;
  if (!DecodeUtf8(reinterpret_cast<const unsigned char*>(multi), n,
                  (flags & MB_ERR_INVALID_CHARS) != 0, &out))
    return (Fail(ERROR_NO_UNICODE_TRANSLATION), 0);
  if (out.size() > 0x7FFFFFFF) return (Fail(ERROR_INVALID_PARAMETER), 0);
  // A zero wideLength asks for the size in UTF-16 units; wide may then be null.
  if (wideLength == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(wideLength)) return (Fail(ERROR_INSUFFICIENT_BUFFER), 0);
  std::memcpy(wide, out.data(), out.size() * sizeof(WCHAR));
  return static_cast<int>(out.size());
}

// The caller must set dwOSVersionInfoSize, as it tells which of the two record sizes the memory
// holds. The tail fields are written only for the larger one; writing them for the plain record
// would run past its end.
BOOL GetVersionExW(OSVERSIONINFOEXW* info) {
  if (!info) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD size = info->dwOSVersionInfoSize;
  if (size != sizeof(OSVERSIONINFOEXW) && size != kOsVersionInfoSize)
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  info->dwMajorVersion = static_cast<DWORD>(qw::detail::IntSetting("OS_MAJOR", 10, 0, 0xFFFF));
  info->dwMinorVersion = static_cast<DWORD>(qw::detail::IntSetting("OS_MINOR", 0, 0, 0xFFFF));
  info->dwBuildNumber =
      static_cast<DWORD>(qw::detail::IntSetting("OS_BUILD", 19045, 0, 0xFFFFFFFF));
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  if (size == sizeof(OSVERSIONINFOEXW)) {
    info->wServicePackMajor = 0;
    info->wServicePackMinor = 0;
    info->wSuiteMask = 0;
    info->wProductType = static_cast<BYTE>(qw::detail::IntSetting("OS_PRODUCT_TYPE", 1, 1, 3));
    info->wReserved = 0;
  }
  return TRUE;
}

}  // extern "C"

namespace qw {

// Returns 0 on success and -1 on failure. A non-empty HOST_NAME setting wins over the machine's
// own name.
int GetHostName(char* name, int length) {
  std::string host = GetSetting("HOST_NAME");
  if (host.empty()) {
    char buffer[256] = {};
    // The buffer starts as zeros and its last byte is withheld from gethostname, so the name is
    // terminated even if it was cut short.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return -1;
    host = buffer;
  }
  if (!name || length <= 0 || host.size() >= static_cast<size_t>(length)) return -1;
  std::memcpy(name, host.c_str(), host.size() + 1);
  return 0;
}

bool ResolveIPv4(const char* hostName, char* dotted, size_t size) {
  if (!hostName || !dotted || size == 0) return false;
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (::getaddrinfo(hostName, nullptr, &hints, &found) != 0 || !found) return false;
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const struct sockaddr_in*>(found->ai_addr);
  // The address points into the list, so its text is made before freeaddrinfo releases it. Keeping
  // the outcome in ok lets the list be freed on failure too.
  const bool ok = ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr;
  ::freeaddrinfo(found);
  if (!ok || std::strlen(text) >= size) return false;
  std::memcpy(dotted, text, std::strlen(text) + 1);
  return true;
}

}  // namespace qw
