// Locale table, locale names and Windows date and time picture strings.

#include <gtest/gtest.h>

#include <string>

#include "ScopedSetting.h"
#include "win32/files.h"
#include "win32/settings.h"
#include "win32/system.h"

namespace {

using qtest::ScopedSetting;

DWORD LastError() { return GetLastError(); }

// GetLocaleInfoW counts the terminating zero in its result, so one is taken off for the text. Zero
// means failure and becomes a marker that can't be mistaken for a real locale text.
std::u16string Info(LCID lcid, DWORD type) {
  WCHAR buffer[128];
  const int n = GetLocaleInfoW(lcid, type, buffer, 128);
  return n > 0 ? std::u16string(buffer, static_cast<size_t>(n - 1)) : u"<failed>";
}

// Tuesday, 5 March 2024, 14:07:09.
constexpr SYSTEMTIME kWhen = {2024, 3, 0, 5, 14, 7, 9, 0};

// Formats kWhen unless told otherwise. Its day of week field is 0, which would mean Sunday, while
// the expected texts say Tuesday: the weekday must be worked out from the date, not read from the
// field.
std::u16string Date(LPCWSTR locale, DWORD flags, LPCWSTR format = nullptr,
                    SYSTEMTIME when = kWhen) {
  WCHAR buffer[128];
  const int n = GetDateFormatEx(locale, flags, &when, format, buffer, 128, nullptr);
  return n > 0 ? std::u16string(buffer, static_cast<size_t>(n - 1)) : u"<failed>";
}

// The counterpart of Date for times, with the same handling of the count. The time is taken by
// value, so a test can pass a changed copy.
std::u16string Time(LPCWSTR locale, DWORD flags, LPCWSTR format = nullptr,
                    SYSTEMTIME when = kWhen) {
  WCHAR buffer[128];
  const int n = GetTimeFormatEx(locale, flags, &when, format, buffer, 128);
  return n > 0 ? std::u16string(buffer, static_cast<size_t>(n - 1)) : u"<failed>";
}

// One row of the locale table: number, name and display name. All three must describe the same
// locale, since the test looks each up from the other.
struct LocaleCase {
  LCID lcid;
  std::u16string name;
  std::u16string displayName;
};

class KnownLocales : public ::testing::TestWithParam<LocaleCase> {};

// Goes from number to names and back, so a row that is wrong in one direction only is still
// caught. The formatting checks at the end ask just for success; exact texts are left to the
// DateFormats and TimeFormats tables.
TEST_P(KnownLocales, HaveTheirNamesBothWays) {
  const LocaleCase& c = GetParam();
  EXPECT_EQ(Info(c.lcid, LOCALE_SLANGUAGE), c.displayName);
  EXPECT_EQ(Info(c.lcid, LOCALE_SNAME), c.name);
  EXPECT_EQ(LocaleNameToLCID(c.name.c_str(), 0), c.lcid);
  WCHAR name[LOCALE_NAME_MAX_LENGTH];
  // The count includes the terminator: "en-US" gives 6.
  ASSERT_EQ(LCIDToLocaleName(c.lcid, name, LOCALE_NAME_MAX_LENGTH, 0),
            static_cast<int>(c.name.size() + 1));
  EXPECT_EQ(std::u16string(name), c.name);
  // Every locale formats with its own defaults.
  EXPECT_NE(Date(c.name.c_str(), DATE_SHORTDATE), u"<failed>");
  EXPECT_NE(Date(c.name.c_str(), DATE_LONGDATE), u"<failed>");
  EXPECT_NE(Time(c.name.c_str(), 0), u"<failed>");
}

// The display names must match letter for letter, including the additions in brackets. A locale
// added to the library needs a row here to get the checks above.
INSTANTIATE_TEST_SUITE_P(
    Table, KnownLocales,
    ::testing::Values(LocaleCase{1033, u"en-US", u"English (United States)"},
                      LocaleCase{2057, u"en-GB", u"English (United Kingdom)"},
                      LocaleCase{1031, u"de-DE", u"German (Germany)"},
                      LocaleCase{1036, u"fr-FR", u"French (France)"},
                      LocaleCase{1040, u"it-IT", u"Italian (Italy)"},
                      LocaleCase{3082, u"es-ES", u"Spanish (Spain, International Sort)"},
                      LocaleCase{1043, u"nl-NL", u"Dutch (Netherlands)"},
                      LocaleCase{1046, u"pt-BR", u"Portuguese (Brazil)"},
                      LocaleCase{1049, u"ru-RU", u"Russian (Russia)"},
                      LocaleCase{1041, u"ja-JP", u"Japanese (Japan)"},
                      LocaleCase{1042, u"ko-KR", u"Korean (Korea)"},
                      LocaleCase{2052, u"zh-CN", u"Chinese (Simplified, PRC)"},
                      LocaleCase{1028, u"zh-TW", u"Chinese (Traditional, Taiwan)"}));

TEST(GetLocaleInfo, FollowsTheSizeConventionAndRefusesTheUnknown) {
  EXPECT_EQ(GetLocaleInfoW(1031, LOCALE_SLANGUAGE, nullptr, 0), 17);  // "German (Germany)" + zero
  // Five characters are too few for the 17 that the name needs, so the call fails instead of
  // cutting the text.
  WCHAR small[5] = u"keep";
  EXPECT_EQ(GetLocaleInfoW(1031, LOCALE_SLANGUAGE, small, 5), 0);
  EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(Info(1036, LOCALE_SENGLISHLANGUAGENAME), u"French");
  // LOCALE_NOUSEROVERRIDE is a flag in the same value as the type, so it must be split off before
  // the type is looked up.
  EXPECT_EQ(Info(1041, LOCALE_SLANGUAGE | LOCALE_NOUSEROVERRIDE), u"Japanese (Japan)");

  // The two kinds of mistake have their own errors: a locale that isn't known is an invalid
  // parameter, a type that isn't known is an invalid flag.
  EXPECT_EQ(GetLocaleInfoW(9999, LOCALE_SLANGUAGE, small, 5), 0);
  EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetLocaleInfoW(1033, 0x7777, small, 5), 0);
  EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
  EXPECT_EQ(LocaleNameToLCID(u"xx-XX", 0), 0u);
  EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Names are compared without regard to case.
  EXPECT_EQ(LocaleNameToLCID(u"EN-us", 0), 1033u);
}

TEST(DefaultLocale, ComesFromTheSettingsByNumberOrName) {
  // Expects that nothing in the environment sets USER_LCID; 1033 is what is used then.
  EXPECT_EQ(GetUserDefaultLCID(), 1033u);
  {
    // The inner blocks end the life of each ScopedSetting, so the user case and the system case
    // don't overlap. This one gives the locale as a number, the next as a name; both forms must
    // work.
    ScopedSetting user("USER_LCID", "1031");
    EXPECT_EQ(GetUserDefaultLCID(), 1031u);
    EXPECT_EQ(GetUserDefaultUILanguage(), 1031);
    // The default constants have to be resolved through the setting first, for numbers and for
    // names alike. The name constant for the user default is a null pointer, so null must be
    // accepted as a locale name.
    EXPECT_EQ(Info(LOCALE_USER_DEFAULT, LOCALE_SNAME), u"de-DE");
    EXPECT_EQ(Date(LOCALE_NAME_USER_DEFAULT, DATE_SHORTDATE), u"05.03.2024");
    EXPECT_EQ(LocaleNameToLCID(LOCALE_NAME_USER_DEFAULT, 0), 1031u);
  }
  {
    ScopedSetting system("SYSTEM_LCID", "ja-JP");
    EXPECT_EQ(GetSystemDefaultLCID(), 1041u);
    EXPECT_EQ(Info(LOCALE_SYSTEM_DEFAULT, LOCALE_SNAME), u"ja-JP");
    EXPECT_EQ(Date(LOCALE_NAME_SYSTEM_DEFAULT, DATE_SHORTDATE), u"2024/03/05");
  }
  // A number that is in no row of the table doesn't become the default; 1033 takes its place.
  ScopedSetting unknown("USER_LCID", "12345");
  EXPECT_EQ(GetUserDefaultLCID(), 1033u);
}

// One call and its expected text, used for dates and for times. A null format asks for the
// locale's own picture, which the flags then choose; with a format the text follows that picture.
struct FormatCase {
  const char16_t* locale;
  DWORD flags;
  const char16_t* format;
  std::u16string expected;
};

class DateFormats : public ::testing::TestWithParam<FormatCase> {};
TEST_P(DateFormats, Match) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(Date(c.locale, c.flags, c.format), c.expected);
}

// The number of letters picks the form: for the fifth, d gives 5, dd 05, ddd Tue and dddd Tuesday.
// Quoted text is copied, and a doubled quote inside it stands for one, so 'd''s' d gives "d's 5".
// Letters of the time picture mean nothing here and stay as they are, as in hh:mm. With neither
// flag nor picture the short date is used.
INSTANTIATE_TEST_SUITE_P(
    Pictures, DateFormats,
    ::testing::Values(FormatCase{u"en-US", DATE_SHORTDATE, nullptr, u"3/5/2024"},
                      FormatCase{u"en-US", DATE_LONGDATE, nullptr, u"Tuesday, March 5, 2024"},
                      FormatCase{u"en-US", 0, nullptr, u"3/5/2024"},
                      FormatCase{u"en-US", DATE_LONGDATE | LOCALE_NOUSEROVERRIDE, nullptr,
                                 u"Tuesday, March 5, 2024"},
                      FormatCase{u"de-DE", DATE_SHORTDATE, nullptr, u"05.03.2024"},
                      FormatCase{u"de-DE", DATE_LONGDATE, nullptr, u"Dienstag, 5. März 2024"},
                      FormatCase{u"en-GB", DATE_SHORTDATE, nullptr, u"05/03/2024"},
                      FormatCase{u"es-ES", DATE_LONGDATE, nullptr, u"martes, 5 de marzo de 2024"},
                      FormatCase{u"ru-RU", DATE_LONGDATE, nullptr, u"5 марта 2024 г."},
                      FormatCase{u"ja-JP", DATE_LONGDATE, nullptr, u"2024年3月5日"},
                      FormatCase{u"en-US", 0, u"d dd ddd dddd", u"5 05 Tue Tuesday"},
                      FormatCase{u"en-US", 0, u"M MM MMM MMMM", u"3 03 Mar March"},
                      FormatCase{u"en-US", 0, u"y yy yyyy", u"24 24 2024"},
                      FormatCase{u"de-DE", 0, u"ddd, dd. MMM yy", u"Di, 05. Mär 24"},
                      FormatCase{u"ru-RU", 0, u"MMMM yyyy", u"Март 2024"},  // no day: nominative
                      FormatCase{u"en-US", 0, u"'Today is' dddd", u"Today is Tuesday"},
                      FormatCase{u"en-US", 0, u"'d''s' d", u"d's 5"},
                      FormatCase{u"en-US", 0, u"yyyy-MM-dd 'at' hh:mm", u"2024-03-05 at hh:mm"},
                      FormatCase{u"en-US", 0, u"'unterminated", u"unterminated"},
                      FormatCase{u"", DATE_SHORTDATE, nullptr, u"03/05/2024"}));

class TimeFormats : public ::testing::TestWithParam<FormatCase> {};
TEST_P(TimeFormats, Match) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(Time(c.locale, c.flags, c.format), c.expected);
}

// Hour 14 is 2 for h, 02 for hh and 14 for H or HH; t gives one letter of the day marker and tt
// all of it. TIME_NOSECONDS also works on a given picture and takes the separator before the
// seconds with it, so HH.mm.ss becomes 14.07. Date letters such as dddd are copied unchanged.
INSTANTIATE_TEST_SUITE_P(
    Pictures, TimeFormats,
    ::testing::Values(FormatCase{u"en-US", 0, nullptr, u"2:07:09 PM"},
                      FormatCase{u"en-US", TIME_NOSECONDS, nullptr, u"2:07 PM"},
                      FormatCase{u"de-DE", 0, nullptr, u"14:07:09"},
                      FormatCase{u"de-DE", TIME_NOSECONDS, nullptr, u"14:07"},
                      FormatCase{u"ko-KR", 0, nullptr, u"오후 2:07:09"},
                      FormatCase{u"ko-KR", TIME_NOSECONDS, nullptr, u"오후 2:07"},
                      FormatCase{u"zh-TW", 0, nullptr, u"下午 02:07:09"},
                      FormatCase{u"en-US", 0, u"hh HH h H m mm s ss t tt",
                                 u"02 14 2 14 7 07 9 09 P PM"},
                      FormatCase{u"en-US", 0, u"h 'o''clock' tt", u"2 o'clock PM"},
                      FormatCase{u"en-US", 0, u"HH:mm 'on' dddd", u"14:07 on dddd"},
                      FormatCase{u"en-US", TIME_NOSECONDS, u"HH.mm.ss", u"14.07"}));

// Hours 0 and 12 both read 12, and only the marker differs: AM for midnight, PM for noon. 11 and
// 23 check the last hour of each half.
TEST(TimeFormat, CountsHoursOnTheTwelveHourClock) {
  struct Case {
    WORD hour;
    std::u16string expected;
  };
  const Case cases[] = {
      {0, u"12:07:09 AM"}, {11, u"11:07:09 AM"}, {12, u"12:07:09 PM"}, {23, u"11:07:09 PM"}};
  for (const Case& c : cases) {
    SYSTEMTIME when = kWhen;
    when.wHour = c.hour;
    EXPECT_EQ(Time(u"en-US", 0, nullptr, when), c.expected) << c.hour;
  }
}

TEST(DateTimeFormat, FollowTheSizeConvention) {
  // With size 0 the call returns the size needed, terminator included: "3/5/2024" has 8 characters
  // and gives 9, "2:07:09 PM" has 10 and gives 11.
  EXPECT_EQ(GetDateFormatEx(u"en-US", DATE_SHORTDATE, &kWhen, nullptr, nullptr, 0, nullptr), 9);
  EXPECT_EQ(GetTimeFormatEx(u"en-US", 0, &kWhen, nullptr, nullptr, 0), 11);
  // One short: the 8 characters of the date would fit, but not their terminator, and that already
  // counts as too small.
  WCHAR small[8];
  EXPECT_EQ(GetDateFormatEx(u"en-US", DATE_SHORTDATE, &kWhen, nullptr, small, 8, nullptr), 0);
  EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  WCHAR exact[9];
  EXPECT_EQ(GetDateFormatEx(u"en-US", DATE_SHORTDATE, &kWhen, nullptr, exact, 9, nullptr), 9);
  EXPECT_EQ(std::u16string(exact), u"3/5/2024");
  EXPECT_EQ(GetTimeFormatEx(u"en-US", 0, &kWhen, nullptr, small, 8), 0);
  EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(DateTimeFormat, RefuseBadArguments) {
  // These are static so that the lambdas below can use them without a capture. Only a lambda
  // without captures converts to the plain function pointer in Case.
  static WCHAR buffer[64];
  static SYSTEMTIME february30 = kWhen, hour24 = kWhen;
  february30.wMonth = 2;
  february30.wDay = 30;
  // Hours run from 0 to 23, so 24 is just past the end. In the same way, February 30 has a valid
  // month and a day that some months have, and only the two together are wrong.
  hour24.wHour = 24;
  struct Case {
    const char* what;
    int (*call)();
    DWORD error;
  };
  // Bad values (locale, date, size, calendar, hour) answer ERROR_INVALID_PARAMETER; flags that are
  // unknown or don't go together answer ERROR_INVALID_FLAGS. A date form together with a picture
  // is such a clash, though TIME_NOSECONDS with a picture is allowed for times.
  const Case cases[] = {
      {"unknown locale",
       [] {
         return GetDateFormatEx(u"xx-XX", DATE_SHORTDATE, &kWhen, nullptr, buffer, 64, nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"both date forms",
       [] {
         return GetDateFormatEx(u"en-US", DATE_SHORTDATE | DATE_LONGDATE, &kWhen, nullptr, buffer,
                                64, nullptr);
       },
       ERROR_INVALID_FLAGS},
      {"form and picture",
       [] { return GetDateFormatEx(u"en-US", DATE_LONGDATE, &kWhen, u"d", buffer, 64, nullptr); },
       ERROR_INVALID_FLAGS},
      {"February 30",
       [] { return GetDateFormatEx(u"en-US", 0, &february30, nullptr, buffer, 64, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"negative size",
       [] { return GetDateFormatEx(u"en-US", 0, &kWhen, nullptr, buffer, -1, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"calendar", [] { return GetDateFormatEx(u"en-US", 0, &kWhen, nullptr, buffer, 64, u"x"); },
       ERROR_INVALID_PARAMETER},
      {"unknown locale (time)",
       [] { return GetTimeFormatEx(u"xx-XX", 0, &kWhen, nullptr, buffer, 64); },
       ERROR_INVALID_PARAMETER},
      {"hour 24", [] { return GetTimeFormatEx(u"en-US", 0, &hour24, nullptr, buffer, 64); },
       ERROR_INVALID_PARAMETER},
      {"unknown time flag",
       [] { return GetTimeFormatEx(u"en-US", 0x40, &kWhen, nullptr, buffer, 64); },
       ERROR_INVALID_FLAGS},
  };
  for (const Case& c : cases) {
    // Cleared before every call, so an error left by the case before can't pass for this one's.
    SetLastError(0);
    EXPECT_EQ(c.call(), 0) << c.what;
    EXPECT_EQ(LastError(), c.error) << c.what;
  }
}

}  // namespace
