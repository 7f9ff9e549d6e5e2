// Identity, connection state, host names, time conversions, code pages and
// the OS version, with the machine facts fixed through settings.

#include "ScopedSetting.h"
#include "win32/system.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "win32/files.h"
#include "win32/settings.h"

namespace {

using qtest::ScopedSetting;

DWORD LastError() { return GetLastError(); }

// ---- identity ----

class UserName : public ::testing::Test {
 protected:
  // Held as members so the settings are in place for the whole test and released after it.
  ScopedSetting name_{"USER_NAME", "alice"};
  ScopedSetting domain_{"USER_DOMAIN", "EXAMPLE"};
};

// Returns the text or the marker "<failed>", so a refused format shows up in the comparison. The
// size goes in as the buffer's capacity and comes back as the length without the closing zero.
std::u16string Name(int format) {
  WCHAR buffer[128];
  ULONG size = 128;
  if (!GetUserNameExW(format, buffer, &size)) return u"<failed>";
  EXPECT_EQ(size, std::char_traits<char16_t>::length(buffer));
  return std::u16string(buffer, size);
}

TEST_F(UserName, FormatsComeFromTheSettings) {
  EXPECT_EQ(Name(NameSamCompatible), u"EXAMPLE\\alice");
  // Without a principal of its own, the name is built from the user name and the domain in lower
  // case. The display name falls back to the user name. The explicit settings below replace both.
  EXPECT_EQ(Name(NameUserPrincipal), u"alice@example");
  EXPECT_EQ(Name(NameDisplay), u"alice");
  ScopedSetting principal("USER_PRINCIPAL", "alice.smith@example.org");
  ScopedSetting display("USER_DISPLAY_NAME", "Alice Smith");
  EXPECT_EQ(Name(NameUserPrincipal), u"alice.smith@example.org");
  EXPECT_EQ(Name(NameDisplay), u"Alice Smith");
}

TEST_F(UserName, DomainDefaultsToWorkgroup) {
  // Removes the value the fixture has set, to reach the default. The principal name uses the same
  // default in lower case.
  qw::ClearSetting("USER_DOMAIN");
  EXPECT_EQ(Name(NameSamCompatible), u"WORKGROUP\\alice");
  EXPECT_EQ(Name(NameUserPrincipal), u"alice@workgroup");
}

TEST_F(UserName, ReportsTheSizeNeededInCharacters) {
  const std::u16string expected = u"EXAMPLE\\alice";  // 13 characters
  struct Case {
    bool withBuffer;
    ULONG size;
    bool ok;
    ULONG sizeAfter;
  };
  // The 13 characters need 14 with the closing zero. A failed call reports 14, the room needed,
  // while a successful one reports 13, the length. A size of 13 therefore still fails.
  const Case cases[] = {{false, 0, false, 14},
                        {true, 0, false, 14},
                        {true, 13, false, 14},
                        {true, 14, true, 13},
                        {true, 64, true, 13}};
  for (const Case& c : cases) {
    WCHAR buffer[64] = u"unchanged";
    ULONG size = c.size;
    // Cleared in each round so that an error left by the row before cannot pass for this one's.
    SetLastError(0);
    const BOOL ok = GetUserNameExW(NameSamCompatible, c.withBuffer ? buffer : nullptr, &size);
    EXPECT_EQ(ok != FALSE, c.ok) << c.size;
    EXPECT_EQ(size, c.sizeAfter) << c.size;
    if (c.ok)
      EXPECT_EQ(std::u16string(buffer), expected);
    else
      EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_MORE_DATA)) << c.size;
  }
}

TEST_F(UserName, OtherFormatsAreNotMapped) {
  WCHAR buffer[64];
  ULONG size = 64;
  EXPECT_FALSE(GetUserNameExW(1 /* fully qualified DN */, buffer, &size));
  EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
  // The size pointer is required even for a format that is supported.
  EXPECT_FALSE(GetUserNameExW(NameDisplay, buffer, nullptr));
  EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// ---- connection and host ----

TEST(InternetGetConnectedState, FollowsTheSetting) {
  struct Case {
    const char* value;  // null: not set
    BOOL connected;
    DWORD flags;
  };
  const Case cases[] = {{nullptr, TRUE, INTERNET_CONNECTION_LAN},
                        {"1", TRUE, INTERNET_CONNECTION_LAN},
                        {"0", FALSE, INTERNET_CONNECTION_OFFLINE}};
  for (const Case& c : cases) {
    // The first row sets nothing and so tests the default, connected by LAN. The setting is
    // cleared after each round to keep it from reaching the next.
    if (c.value) qw::SetSetting("CONNECTED", c.value);
    // Starts with bits that no row expects, so a call that leaves the flags unwritten is caught.
    DWORD flags = 0xFFFF;
    EXPECT_EQ(InternetGetConnectedState(&flags, 0), c.connected) << (c.value ? c.value : "unset");
    EXPECT_EQ(flags, c.flags);
    // The flags pointer is optional; the result must be the same without it.
    EXPECT_EQ(InternetGetConnectedState(nullptr, 0), c.connected);
    qw::ClearSetting("CONNECTED");
  }
}

TEST(HostName, ComesFromTheSettingAndNeedsRoomForTheZero) {
  ScopedSetting host("HOST_NAME", "desk-42");
  char name[8];
  // "desk-42" has 7 characters and fills 8 with its zero. One less is refused with -1.
  EXPECT_EQ(qw::GetHostName(name, 8), 0);
  EXPECT_STREQ(name, "desk-42");
  EXPECT_EQ(qw::GetHostName(name, 7), -1);
}

TEST(HostName, MachineNameIsUsedWithoutTheSetting) {
  char name[256];
  ASSERT_EQ(qw::GetHostName(name, sizeof name), 0);
  // The name differs from machine to machine, so only a non-empty result can be expected.
  EXPECT_GT(std::strlen(name), 0u);
}

TEST(ResolveIPv4, ResolvesNamesAndDottedAddresses) {
  // The longest dotted address has 15 characters, which makes 16 with the closing zero.
  char dotted[16];
  ASSERT_TRUE(qw::ResolveIPv4("localhost", dotted, sizeof dotted));
  EXPECT_STREQ(dotted, "127.0.0.1");
  ASSERT_TRUE(qw::ResolveIPv4("10.1.2.3", dotted, sizeof dotted));
  EXPECT_STREQ(dotted, "10.1.2.3");
  // The address is 8 characters long and needs 9.
  EXPECT_FALSE(qw::ResolveIPv4("10.1.2.3", dotted, 8));  // no room
}

// ---- time ----

uint64_t Ticks(const FILETIME& ft) {
  // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
  return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}
FILETIME FileTime(uint64_t ticks) {
  return {static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

struct TimeCase {
  // The fields run year, month, day of the week, day, then the time, so {1970, 1, 4, 1, ...} is
  // Thursday, January 1.
  SYSTEMTIME st;  // wDayOfWeek holds the expected day of the week
  uint64_t ticks;
};

class TimeRoundTrip : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeRoundTrip, IsExactBothWays) {
  SYSTEMTIME in = GetParam().st;
  // No row expects a 6, so a day of the week merely copied from the input would fail the
  // comparison below.
  in.wDayOfWeek = 6;  // ignored on input
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&in, &ft));
  // A tick is 100 nanoseconds, counted from the start of 1601.
  EXPECT_EQ(Ticks(ft), GetParam().ticks);
  SYSTEMTIME out;
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &out));
  // SYSTEMTIME is eight 16-bit fields without padding, so comparing the bytes compares the fields.
  EXPECT_EQ(std::memcmp(&out, &GetParam().st, sizeof out), 0)
      << out.wYear << "-" << out.wMonth << "-" << out.wDay << " dow " << out.wDayOfWeek << " "
      << out.wHour << ":" << out.wMinute << ":" << out.wSecond << "." << out.wMilliseconds;
}

// The rows run from tick 0 to the last millisecond of 30827, with a leap day and a year's end
// between them. A last millisecond of a day lies 10000 ticks before midnight, hence the tail
// 99990000 in the row for 2000.
INSTANTIATE_TEST_SUITE_P(
    Dates, TimeRoundTrip,
    ::testing::Values(TimeCase{{1601, 1, 1, 1, 0, 0, 0, 0}, 0},                      // a Monday
                      TimeCase{{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},  // a Thursday
                      TimeCase{{2000, 2, 2, 29, 23, 59, 59, 999}, 125963423999990000ull},
                      TimeCase{{2024, 12, 2, 31, 12, 30, 5, 250}, 133801218052500000ull},
                      TimeCase{{30827, 12, 5, 31, 23, 59, 59, 999}, 9223149887999990000ull}));

TEST(SystemTimeToFileTime, RefusesInvalidFields) {
  // June has 30 days, so one row can get an invalid date by changing the day alone.
  const SYSTEMTIME valid = {2023, 6, 0, 15, 10, 20, 30, 400};
  struct Case {
    const char* what;
    SYSTEMTIME st;
  };
  // Changes a copy of the valid time, so a row fails for its own change and not for another field.
  auto with = [&](auto change) {
    SYSTEMTIME st = valid;
    change(st);
    return st;
  };
  const Case cases[] = {
      {"month 0", with([](SYSTEMTIME& s) { s.wMonth = 0; })},
      {"month 13", with([](SYSTEMTIME& s) { s.wMonth = 13; })},
      {"day 0", with([](SYSTEMTIME& s) { s.wDay = 0; })},
      {"June 31", with([](SYSTEMTIME& s) { s.wDay = 31; })},
      {"1900-02-29", with([](SYSTEMTIME& s) {
         // 1900 is divisible by 100 but not by 400, so it has no February 29. The next row uses
         // 2000, a leap year, and goes one day beyond its February.
         s.wYear = 1900;
         s.wMonth = 2;
         s.wDay = 29;
       })},
      {"2000-02-30", with([](SYSTEMTIME& s) {
         s.wYear = 2000;
         s.wMonth = 2;
         s.wDay = 30;
       })},
      {"hour 24", with([](SYSTEMTIME& s) { s.wHour = 24; })},
      {"minute 60", with([](SYSTEMTIME& s) { s.wMinute = 60; })},
      {"second 60", with([](SYSTEMTIME& s) { s.wSecond = 60; })},
      {"millisecond 1000", with([](SYSTEMTIME& s) { s.wMilliseconds = 1000; })},
      {"year 1600", with([](SYSTEMTIME& s) { s.wYear = 1600; })},
      {"year 30828", with([](SYSTEMTIME& s) { s.wYear = 30828; })},
  };
  FILETIME ft = {0x1234, 0x5678};
  // The unchanged time must convert first, or the refusals below would prove nothing.
  ASSERT_TRUE(SystemTimeToFileTime(&valid, &ft));
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&c.st, &ft)) << c.what;
    EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.what;
  }
}

TEST(FileTimeToSystemTime, RefusesValuesFromTwoToTheSixtyThree) {
  SYSTEMTIME st;
  FILETIME ft = FileTime(0x7FFFFFFFFFFFFFFFull);
  EXPECT_TRUE(FileTimeToSystemTime(&ft, &st));
  // The largest accepted value falls in 30828, a year that SystemTimeToFileTime refuses as input.
  EXPECT_EQ(st.wYear, 30828);
  ft = FileTime(0x8000000000000000ull);
  EXPECT_FALSE(FileTimeToSystemTime(&ft, &st));
  EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(LocalFileTime, ShiftsByTheConfiguredOffset) {
  const uint64_t base = 133801506052500000ull;
  for (int minutes : {0, 120, -330, 765}) {
    ScopedSetting offset("UTC_OFFSET_MINUTES", std::to_string(minutes));
    FILETIME utc = FileTime(base), local, back;
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    // A minute is 600000000 ticks, so -330 minutes must give -198000000000. The unsigned
    // difference wraps around for negative offsets, and the cast turns it back into a signed
    // number.
    EXPECT_EQ(static_cast<int64_t>(Ticks(local) - base), int64_t{minutes} * 600000000) << minutes;
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(Ticks(back), base) << minutes;
  }
}

TEST(LocalFileTime, RefusesToLeaveTheRange) {
  // Going to local time adds the offset and coming back subtracts it. With -60 the first step
  // takes tick 0 below zero, and the second pushes the top value past its limit.
  ScopedSetting offset("UTC_OFFSET_MINUTES", "-60");
  FILETIME zero = FileTime(0), out;
  EXPECT_FALSE(FileTimeToLocalFileTime(&zero, &out));
  FILETIME top = FileTime(0x7FFFFFFFFFFFFFFFull);
  EXPECT_FALSE(LocalFileTimeToFileTime(&top, &out));
}

TEST(LocalFileTime, IgnoresAnOffsetThatIsNoNumber) {
  // Falls back to the machine's offset, the same as without the setting.
  FILETIME utc = FileTime(133801506052500000ull), machine, garbled;
  // Taken before the setting exists, as the result to compare with.
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &machine));
  ScopedSetting offset("UTC_OFFSET_MINUTES", "two hours");
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &garbled));
  EXPECT_EQ(Ticks(garbled), Ticks(machine));
}

// ---- code pages ----

TEST(WideCharToMultiByte, FollowsTheSizeConventions) {
  const char16_t* text = u"é日😀";  // 2 + 3 + 4 bytes
  for (UINT cp : {CP_ACP, CP_UTF8}) {
    // A length of -1 includes the closing zero, so 9 bytes become 10. With the explicit length the
    // zero is not counted: the text has 4 units, as the last character is a surrogate pair.
    EXPECT_EQ(WideCharToMultiByte(cp, 0, text, -1, nullptr, 0, nullptr, nullptr), 10);
    EXPECT_EQ(WideCharToMultiByte(cp, 0, text, 4, nullptr, 0, nullptr, nullptr), 9);
    char out[16];
    ASSERT_EQ(WideCharToMultiByte(cp, 0, text, -1, out, 16, nullptr, nullptr), 10);
    EXPECT_STREQ(out, "é日😀");
    // One byte short; the call fails and does not report a shortened text.
    EXPECT_EQ(WideCharToMultiByte(cp, 0, text, -1, out, 9, nullptr, nullptr), 0);
    EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  }
}

TEST(WideCharToMultiByte, ReplacesOrRefusesALoneSurrogate) {
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  char out[8] = {};
  // The lone surrogate becomes U+FFFD, three bytes in UTF-8: 1 + 3 + 1 plus the zero makes 6.
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, -1, out, 8, nullptr, nullptr), 6);
  EXPECT_STREQ(out,
               "a\xEF\xBF\xBD"
               "b");
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, out, 8, nullptr, nullptr),
            0);
  EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  BOOL usedDefault = FALSE;
  // The size is still 6, so U+FFFD is written here too; a "?" would give 4. The replacement is
  // reported through the flag.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone, -1, out, 8, "?", &usedDefault), 6);
  EXPECT_TRUE(usedDefault);
}

TEST(WideCharToMultiByte, RefusesBadArguments) {
  char out[8];
  BOOL used;
  struct Case {
    const char* what;
    int result;
  };
  // The calls run while the table is being filled, and the loop afterwards only compares their
  // results.
  const Case cases[] = {
      {"code page 1252", WideCharToMultiByte(1252, 0, u"a", -1, out, 8, nullptr, nullptr)},
      {"length 0", WideCharToMultiByte(CP_UTF8, 0, u"a", 0, out, 8, nullptr, nullptr)},
      {"null text", WideCharToMultiByte(CP_UTF8, 0, nullptr, -1, out, 8, nullptr, nullptr)},
      {"null buffer with size",
       WideCharToMultiByte(CP_UTF8, 0, u"a", -1, nullptr, 8, nullptr, nullptr)},
      {"UTF-8 with default", WideCharToMultiByte(CP_UTF8, 0, u"a", -1, out, 8, nullptr, &used)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, 0) << c.what;
}

TEST(MultiByteToWideChar, FollowsTheSizeConventionsAndHandlesBadBytes) {
  // The count is in UTF-16 units: 1 + 1 + 2 for the surrogate pair, plus 1 for the zero.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "é日😀", -1, nullptr, 0), 5);
  WCHAR out[8];
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "é日😀", -1, out, 8), 5);
  EXPECT_EQ(std::u16string(out), u"é日😀");
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, out, 2), 0);
  EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // The literal is split because "b" is a hex digit and would otherwise become part of the escape
  // before it.
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0,
                                "a\xFF"
                                "b",
                                3, out, 8),
            3);
  EXPECT_EQ(std::u16string(out, 3), u"a\uFFFDb");
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS,
                                "a\xFF"
                                "b",
                                3, out, 8),
            0);
  EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  // A sequence cut short at the end, and an overlong form.
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xE6\x97", 3, out, 8), 2);
  // The two bytes of the unfinished sequence give one replacement character, not two.
  EXPECT_EQ(std::u16string(out, 2), u"a\uFFFD");
  // These two bytes spell "/" in a longer form than needed, which UTF-8 forbids, so strict mode
  // refuses them.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC0\xAF", 2, out, 8), 0);
}

// ---- OS version ----

TEST(GetVersionEx, ReportsTheSettingsOrTheDefault) {
  OSVERSIONINFOEXW info = {};
  // The caller states which record it passes by its size, so this must be set before the call.
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(info.dwMajorVersion, 10u);
  EXPECT_EQ(info.dwMinorVersion, 0u);
  EXPECT_EQ(info.dwBuildNumber, 19045u);
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(info.wProductType, 1);

  ScopedSetting major("OS_MAJOR", "6");
  ScopedSetting minor("OS_MINOR", "1");
  ScopedSetting build("OS_BUILD", "7601");
  ScopedSetting product("OS_PRODUCT_TYPE", "3");
  // The same record is filled again, which shows that the settings are read on each call.
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.dwMinorVersion, 1u);
  EXPECT_EQ(info.dwBuildNumber, 7601u);
  EXPECT_EQ(info.wProductType, 3);
}

TEST(GetVersionEx, AcceptsThePlainRecordAndRefusesOtherSizes) {
  OSVERSIONINFOEXW info = {};
  // The plain record is five DWORDs and 128 WCHARs: 20 + 256 = 276 bytes. The product type lies
  // behind it, and writing there would overrun a caller's shorter record.
  info.dwOSVersionInfoSize = 276;
  info.wProductType = 77;  // beyond the plain record: untouched
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(info.wProductType, 77);
  // Matches neither of the two record sizes.
  info.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExW(&info));
  EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
