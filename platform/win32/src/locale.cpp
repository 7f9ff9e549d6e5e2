// Locales: a table of the locales the plug-in's users run, and Windows date
// and time picture strings over it.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "calendar.h"
#include "last_error.h"
#include "setting_values.h"
#include "win32/files.h"
#include "win32/settings.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

using qw::detail::Fail;

// One row of the table. Rows are filled by position and nearly all members have the same type, so
// moving or inserting a member shifts strings into the wrong place without a compile error.
struct Locale {
  LCID lcid;
  const char16_t* name;
  const char16_t* displayName;
  const char16_t* englishLanguage;
  // The three pictures use the syntax Parse reads: field letters, with text that must come out as
  // it stands in single quotes.
  const char16_t* shortDate;
  const char16_t* longDate;
  const char16_t* time;
  // FormatTime dereferences the chosen marker, so a row without markers needs an empty string
  // here, not null.
  const char16_t* am;
  const char16_t* pm;
  const char16_t* days[7];  // from Sunday
  const char16_t* shortDays[7];
  const char16_t* months[12];
  const char16_t* shortMonths[12];
  // FormatDate tests entry 0 alone before it uses any entry, so a row has to fill all twelve or
  // none.
  const char16_t* genitiveMonths[12];  // null where the language has no genitive form
};

// The shared name lists are macros because an array member can't be initialised from another
// array, only from a brace list.
#define EN_DAYS \
  { u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday" }
#define EN_SHORT_DAYS \
  { u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat" }
#define EN_MONTHS                                                                     \
  {                                                                                   \
    u"January", u"February", u"March", u"April", u"May", u"June", u"July", u"August", \
        u"September", u"October", u"November", u"December"                            \
  }
#define EN_SHORT_MONTHS \
  { u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun", u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec" }
// Joins adjacent literals, and the unprefixed suffix takes on the u prefix: u"3" "月" becomes
// u"3月".
#define NUMBERED_MONTHS(suffix)                                                                \
  {                                                                                            \
    u"1" suffix, u"2" suffix, u"3" suffix, u"4" suffix, u"5" suffix, u"6" suffix, u"7" suffix, \
        u"8" suffix, u"9" suffix, u"10" suffix, u"11" suffix, u"12" suffix                     \
  }
#define ZH_MONTHS                                                                             \
  {                                                                                           \
    u"一月", u"二月", u"三月", u"四月", u"五月", u"六月", u"七月", u"八月", u"九月", u"十月", \
        u"十一月", u"十二月"                                                               \
  }
#define ZH_DAYS \
  { u"星期日", u"星期一", u"星期二", u"星期三", u"星期四", u"星期五", u"星期六" }

// Lookups scan from the top and take the first match, so LCIDs and names must be unique. The 1033
// row has to stay, because LcidSetting falls back to it and its callers look the result up again.
// EnumSystemLocalesW reports rows in this order.
const Locale kLocales[] = {
    {1033,
     u"en-US",
     u"English (United States)",
     u"English",
     u"M/d/yyyy",
     u"dddd, MMMM d, yyyy",
     u"h:mm:ss tt",
     u"AM",
     u"PM",
     EN_DAYS,
     EN_SHORT_DAYS,
     EN_MONTHS,
     EN_SHORT_MONTHS,
     {}},
    {2057,
     u"en-GB",
     u"English (United Kingdom)",
     u"English",
     u"dd/MM/yyyy",
     u"dd MMMM yyyy",
     u"HH:mm:ss",
     u"AM",
     u"PM",
     EN_DAYS,
     EN_SHORT_DAYS,
     EN_MONTHS,
     EN_SHORT_MONTHS,
     {}},
    {1031,
     u"de-DE",
     u"German (Germany)",
     u"German",
     u"dd.MM.yyyy",
     u"dddd, d. MMMM yyyy",
     u"HH:mm:ss",
     u"",
     u"",
     {u"Sonntag", u"Montag", u"Dienstag", u"Mittwoch", u"Donnerstag", u"Freitag", u"Samstag"},
     {u"So", u"Mo", u"Di", u"Mi", u"Do", u"Fr", u"Sa"},
     {u"Januar", u"Februar", u"März", u"April", u"Mai", u"Juni", u"Juli", u"August", u"September",
      u"Oktober", u"November", u"Dezember"},
     {u"Jan", u"Feb", u"Mär", u"Apr", u"Mai", u"Jun", u"Jul", u"Aug", u"Sep", u"Okt", u"Nov",
      u"Dez"},
     {}},
    {1036,
     u"fr-FR",
     u"French (France)",
     u"French",
     u"dd/MM/yyyy",
     u"dddd d MMMM yyyy",
     u"HH:mm:ss",
     u"",
     u"",
     {u"dimanche", u"lundi", u"mardi", u"mercredi", u"jeudi", u"vendredi", u"samedi"},
     {u"dim.", u"lun.", u"mar.", u"mer.", u"jeu.", u"ven.", u"sam."},
     {u"janvier", u"février", u"mars", u"avril", u"mai", u"juin", u"juillet", u"août", u"septembre",
      u"octobre", u"novembre", u"décembre"},
     {u"janv.", u"févr.", u"mars", u"avr.", u"mai", u"juin", u"juil.", u"août", u"sept.", u"oct.",
      u"nov.", u"déc."},
     {}},
    {1040,
     u"it-IT",
     u"Italian (Italy)",
     u"Italian",
     u"dd/MM/yyyy",
     u"dddd d MMMM yyyy",
     u"HH:mm:ss",
     u"",
     u"",
     {u"domenica", u"lunedì", u"martedì", u"mercoledì", u"giovedì", u"venerdì", u"sabato"},
     {u"dom", u"lun", u"mar", u"mer", u"gio", u"ven", u"sab"},
     {u"gennaio", u"febbraio", u"marzo", u"aprile", u"maggio", u"giugno", u"luglio", u"agosto",
      u"settembre", u"ottobre", u"novembre", u"dicembre"},
     {u"gen", u"feb", u"mar", u"apr", u"mag", u"giu", u"lug", u"ago", u"set", u"ott", u"nov",
      u"dic"},
     {}},
    {3082,
     u"es-ES",
     u"Spanish (Spain, International Sort)",
     u"Spanish",
     u"dd/MM/yyyy",
     u"dddd, d' de 'MMMM' de 'yyyy",
     u"H:mm:ss",
     u"",
     u"",
     {u"domingo", u"lunes", u"martes", u"miércoles", u"jueves", u"viernes", u"sábado"},
     {u"do.", u"lu.", u"ma.", u"mi.", u"ju.", u"vi.", u"sá."},
     {u"enero", u"febrero", u"marzo", u"abril", u"mayo", u"junio", u"julio", u"agosto",
      u"septiembre", u"octubre", u"noviembre", u"diciembre"},
     {u"ene.", u"feb.", u"mar.", u"abr.", u"may.", u"jun.", u"jul.", u"ago.", u"sep.", u"oct.",
      u"nov.", u"dic."},
     {}},
    {1043,
     u"nl-NL",
     u"Dutch (Netherlands)",
     u"Dutch",
     u"d-M-yyyy",
     u"dddd d MMMM yyyy",
     u"HH:mm:ss",
     u"",
     u"",
     {u"zondag", u"maandag", u"dinsdag", u"woensdag", u"donderdag", u"vrijdag", u"zaterdag"},
     {u"zo", u"ma", u"di", u"wo", u"do", u"vr", u"za"},
     {u"januari", u"februari", u"maart", u"april", u"mei", u"juni", u"juli", u"augustus",
      u"september", u"oktober", u"november", u"december"},
     {u"jan", u"feb", u"mrt", u"apr", u"mei", u"jun", u"jul", u"aug", u"sep", u"okt", u"nov",
      u"dec"},
     {}},
    {1046,
     u"pt-BR",
     u"Portuguese (Brazil)",
     u"Portuguese",
     u"dd/MM/yyyy",
     u"dddd, d' de 'MMMM' de 'yyyy",
     u"HH:mm:ss",
     u"",
     u"",
     {u"domingo", u"segunda-feira", u"terça-feira", u"quarta-feira", u"quinta-feira",
      u"sexta-feira", u"sábado"},
     {u"dom", u"seg", u"ter", u"qua", u"qui", u"sex", u"sáb"},
     {u"janeiro", u"fevereiro", u"março", u"abril", u"maio", u"junho", u"julho", u"agosto",
      u"setembro", u"outubro", u"novembro", u"dezembro"},
     {u"jan", u"fev", u"mar", u"abr", u"mai", u"jun", u"jul", u"ago", u"set", u"out", u"nov",
      u"dez"},
     {}},
    {1049,
     u"ru-RU",
     u"Russian (Russia)",
     u"Russian",
     u"dd.MM.yyyy",
     u"d MMMM yyyy 'г.'",
     u"H:mm:ss",
     u"",
     u"",
     {u"воскресенье", u"понедельник", u"вторник", u"среда", u"четверг", u"пятница", u"суббота"},
     {u"Вс", u"Пн", u"Вт", u"Ср", u"Чт", u"Пт", u"Сб"},
     {u"Январь", u"Февраль", u"Март", u"Апрель", u"Май", u"Июнь", u"Июль", u"Август", u"Сентябрь",
      u"Октябрь", u"Ноябрь", u"Декабрь"},
     {u"янв", u"фев", u"мар", u"апр", u"май", u"июн", u"июл", u"авг", u"сен", u"окт", u"ноя",
      u"дек"},
     {u"января", u"февраля", u"марта", u"апреля", u"мая", u"июня", u"июля", u"августа", u"сентября",
      u"октября", u"ноября", u"декабря"}},
    {1041,
     u"ja-JP",
     u"Japanese (Japan)",
     u"Japanese",
     u"yyyy/MM/dd",
     u"yyyy'年'M'月'd'日'",
     u"H:mm:ss",
     u"午前",
     u"午後",
     {u"日曜日", u"月曜日", u"火曜日", u"水曜日", u"木曜日", u"金曜日", u"土曜日"},
     {u"日", u"月", u"火", u"水", u"木", u"金", u"土"},
     NUMBERED_MONTHS("月"),
     NUMBERED_MONTHS(""),
     {}},
    {1042,
     u"ko-KR",
     u"Korean (Korea)",
     u"Korean",
     u"yyyy-MM-dd",
     u"yyyy'년' M'월' d'일' dddd",
     u"tt h:mm:ss",
     u"오전",
     u"오후",
     {u"일요일", u"월요일", u"화요일", u"수요일", u"목요일", u"금요일", u"토요일"},
     {u"일", u"월", u"화", u"수", u"목", u"금", u"토"},
     NUMBERED_MONTHS("월"),
     NUMBERED_MONTHS(""),
     {}},
    {2052,
     u"zh-CN",
     u"Chinese (Simplified, PRC)",
     u"Chinese",
     u"yyyy/M/d",
     u"yyyy'年'M'月'd'日'",
     u"H:mm:ss",
     u"上午",
     u"下午",
     ZH_DAYS,
     {u"周日", u"周一", u"周二", u"周三", u"周四", u"周五", u"周六"},
     ZH_MONTHS,
     NUMBERED_MONTHS("月"),
     {}},
    {1028,
     u"zh-TW",
     u"Chinese (Traditional, Taiwan)",
     u"Chinese",
     u"yyyy/M/d",
     u"yyyy'年'M'月'd'日'",
     u"tt hh:mm:ss",
     u"上午",
     u"下午",
     ZH_DAYS,
     {u"週日", u"週一", u"週二", u"週三", u"週四", u"週五", u"週六"},
     ZH_MONTHS,
     NUMBERED_MONTHS("月"),
     {}},
    {LOCALE_INVARIANT,
     u"",
     u"Invariant Language (Invariant Country)",
     u"Invariant Language",
     u"MM/dd/yyyy",
     u"dddd, dd MMMM yyyy",
     u"HH:mm:ss",
     u"AM",
     u"PM",
     EN_DAYS,
     EN_SHORT_DAYS,
     EN_MONTHS,
     EN_SHORT_MONTHS,
     {}},
};

// The pointer goes into the static table, so it stays valid for the life of the program and nobody
// frees it.
const Locale* ByLcid(LCID lcid) {
  for (const Locale& l : kLocales)
    if (l.lcid == lcid) return &l;
  return nullptr;
}

// Case is ignored, so "DE-de" finds the de-DE row.
const Locale* ByName(std::u16string_view name) {
  for (const Locale& l : kLocales)
    if (qw::EqualsNoCase(name, l.name)) return &l;
  return nullptr;
}

// Reads a setting that may hold an LCID or a locale name: "1031" and "de-DE" both give 1031.
// Empty, unknown or out-of-range values give 1033, so the result is always an LCID that ByLcid can
// find.
LCID LcidSetting(const char* name) {
  const std::string value = qw::GetSetting(name);
  long long number;
  if (qw::detail::ParseInteger(value, &number)) {
    // The range is checked before the cast because LCID has 32 bits: 4294968329 would otherwise
    // wrap to 1033 and pass as a match. A number that isn't in the table goes straight to the
    // default and isn't tried as a name.
    if (number > 0 && number <= 0xFFFF && ByLcid(static_cast<LCID>(number)))
      return static_cast<LCID>(number);
  } else if (!value.empty()) {
    if (const Locale* l = ByName(qw::Utf8ToWide(value))) return l->lcid;
  }
  return 1033;
}

// Turns the placeholder values for the user's and the system's locale into real rows by way of the
// settings. Any other LCID must be in the table, or the result is null and the caller reports the
// error.
const Locale* ResolveLcid(LCID lcid) {
  if (lcid == 0 || lcid == LOCALE_USER_DEFAULT) return ByLcid(LcidSetting("USER_LCID"));
  if (lcid == LOCALE_SYSTEM_DEFAULT) return ByLcid(LcidSetting("SYSTEM_LCID"));
  return ByLcid(lcid);
}

const Locale* ResolveName(LPCWSTR name) {
  // Null is the Windows constant for the user's default locale name, so it isn't an error here.
  if (!name) return ByLcid(LcidSetting("USER_LCID"));
  // The view makes this a comparison of characters; comparing the raw pointers would miss a
  // caller's own copy of the name.
  if (std::u16string_view(name) == LOCALE_NAME_SYSTEM_DEFAULT)
    return ByLcid(LcidSetting("SYSTEM_LCID"));
  return ByName(name);
}

// Windows' output convention: size 0 asks for the length with the zero.
int Emit(const std::u16string& text, LPWSTR buffer, int size) {
  // The comma expression records the error and then yields 0, since these functions return a
  // length and 0 means failure.
  if (size < 0 || (size > 0 && !buffer)) return (Fail(ERROR_INVALID_PARAMETER), 0);
  // The count is in characters and includes the terminator, so "AM" needs 3.
  const int needed = static_cast<int>(text.size() + 1);
  if (size == 0) return needed;
  // A buffer that is too small is left untouched; there is no truncated output.
  if (needed > size) return (Fail(ERROR_INSUFFICIENT_BUFFER), 0);
  std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
  buffer[text.size()] = 0;
  return needed;
}

// One piece of a picture string: a field (letter and run length) or literal text.
struct Piece {
  // Zero marks a literal piece, whose text is in literal and whose count is unused.
  char16_t field = 0;
  size_t count = 0;
  std::u16string literal;
};

// Splits a picture into pieces, taking only the letters in fields as fields; any other character
// is literal. With "dMy", the picture "d' de 'MMMM" gives d with count 1, the literal " de " and M
// with count 4.
std::vector<Piece> Parse(std::u16string_view picture, std::u16string_view fields) {
  std::vector<Piece> pieces;
  // Appends to the last piece if that is a literal, so neighbouring quoted and unquoted text forms
  // one piece. FormatTime relies on this when it removes a whole separator with one pop_back.
  auto literal = [&](char16_t c) {
    if (pieces.empty() || pieces.back().field) pieces.emplace_back();
    pieces.back().literal.push_back(c);
  };
  size_t i = 0;
  while (i < picture.size()) {
    const char16_t c = picture[i];
    if (c == u'\'') {
      ++i;
      if (i < picture.size() && picture[i] == u'\'') {  // '' is a quote
        literal(u'\'');
        ++i;
        continue;
      }
      // Copies quoted text up to the closing quote, field letters included. If the closing quote
      // is missing, the rest of the picture is taken as literal and no error is raised.
      while (i < picture.size()) {
        if (picture[i] == u'\'') {
          // A doubled quote inside quoted text stands for one quote and doesn't end it: 'o''clock'
          // gives o'clock.
          if (i + 1 < picture.size() && picture[i + 1] == u'\'') {
            literal(u'\'');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        literal(picture[i++]);
      }
    } else if (fields.find(c) != std::u16string_view::npos) {
      // A run of one letter is a single field, and its length selects the form: "MMMM" is one
      // piece with count 4, while "dM" is two pieces.
      size_t run = 1;
      while (i + run < picture.size() && picture[i + run] == c) ++run;
      Piece p;
      p.field = c;
      p.count = run;
      pieces.push_back(p);
      i += run;
    } else {
      literal(c);
      ++i;
    }
  }
  return pieces;
}

// Pads with zeros on the left but doesn't cut: 7 with two digits gives "07", 12 with one digit
// gives "12".
std::u16string Number(int value, size_t minDigits) {
  std::u16string digits = qw::Utf8ToWide(std::to_string(value));
  while (digits.size() < minDigits) digits.insert(digits.begin(), u'0');
  return digits;
}

// The date must already be valid, because the month and the weekday index the name tables
// directly. GetDateFormatEx checks this first.
std::u16string FormatDate(const Locale& locale, const SYSTEMTIME& date,
                          std::u16string_view picture) {
  const std::vector<Piece> pieces = Parse(picture, u"dMy");
  // Found in a pass of its own because the day may come after the month in the picture. A weekday
  // name (ddd or longer) doesn't count as a day number.
  bool hasDayNumber = false;
  for (const Piece& p : pieces) hasDayNumber |= p.field == u'd' && p.count <= 2;
  // Worked out from year, month and day, so the caller's wDayOfWeek is ignored. The index has to
  // count from Sunday to fit the tables.
  const int dayOfWeek =
      qw::detail::DayOfWeek(qw::detail::DaysFromCivil(date.wYear, date.wMonth, date.wDay));
  std::u16string out;
  for (const Piece& p : pieces) {
    switch (p.field) {
      case 0:
        out += p.literal;
        break;
      case u'd':
        // The run length doubles as the minimum digits: day 5 is "5" for d and "05" for dd.
        if (p.count <= 2)
          out += Number(date.wDay, p.count);
        else
          out += p.count == 3 ? locale.shortDays[dayOfWeek] : locale.days[dayOfWeek];
        break;
      case u'M':
        // One or two letters give the number, three the short name, four or more a full name. Next
        // to a day number Russian takes the genitive: "d MMMM" gives "5 марта", but "MMMM yyyy"
        // gives "Март 2024".
        if (p.count <= 2)
          out += Number(date.wMonth, p.count);
        else if (p.count == 3)
          out += locale.shortMonths[date.wMonth - 1];
        else if (hasDayNumber && locale.genitiveMonths[0])
          out += locale.genitiveMonths[date.wMonth - 1];
        else
          out += locale.months[date.wMonth - 1];
        break;
      case u'y':
        // For 2005, y gives "5" and yy gives "05"; three or more letters give the whole year,
        // unpadded.
        out += p.count <= 2 ? Number(date.wYear % 100, p.count) : Number(date.wYear, 1);
        break;
    }
  }
  return out;
}

// Expects hour, minute and second to have been range-checked by GetTimeFormatEx. Seconds are
// removed from the parsed pieces rather than the picture text, so an s inside quotes survives.
std::u16string FormatTime(const Locale& locale, const SYSTEMTIME& time, std::u16string_view picture,
                          bool noSeconds) {
  std::vector<Piece> pieces = Parse(picture, u"hHmst");
  if (noSeconds) {
    // Drops the seconds and the separator before them: "h:mm:ss tt" -> "h:mm tt".
    std::vector<Piece> kept;
    for (Piece& p : pieces) {
      if (p.field == u's') {
        // Only a literal is dropped along with the seconds; in "mmss" the minutes stay.
        if (!kept.empty() && !kept.back().field) kept.pop_back();
        continue;
      }
      kept.push_back(std::move(p));
    }
    pieces = std::move(kept);
  }
  std::u16string out;
  // Midnight and noon both show as 12, and 13 shows as 1.
  const int hour12 = time.wHour % 12 == 0 ? 12 : time.wHour % 12;
  const char16_t* marker = time.wHour < 12 ? locale.am : locale.pm;
  for (const Piece& p : pieces) {
    switch (p.field) {
      case 0:
        out += p.literal;
        break;
      case u'h':
        // The width is capped at two, so a longer run pads no further than hh does.
        out += Number(hour12, p.count >= 2 ? 2 : 1);
        break;
      case u'H':
        out += Number(time.wHour, p.count >= 2 ? 2 : 1);
        break;
      case u'm':
        out += Number(time.wMinute, p.count >= 2 ? 2 : 1);
        break;
      case u's':
        out += Number(time.wSecond, p.count >= 2 ? 2 : 1);
        break;
      case u't':
        if (p.count == 1) {
          // A single t takes the first character, "P" from "PM". The test stops an empty marker
          // from adding its terminator to the output.
          if (*marker) out += marker[0];
        } else {
          out += marker;
        }
        break;
    }
  }
  return out;
}

}  // namespace

extern "C" {

// The setting is looked up again on each call; no result is kept here.
LCID GetUserDefaultLCID() { return LcidSetting("USER_LCID"); }
LCID GetSystemDefaultLCID() { return LcidSetting("SYSTEM_LCID"); }
// LANGID has 16 bits. LcidSetting returns nothing above 0xFFFF, so narrowing loses nothing.
LANGID GetSystemDefaultLangID() { return static_cast<LANGID>(GetSystemDefaultLCID() & 0xFFFFu); }
LANGID GetUserDefaultUILanguage() { return static_cast<LANGID>(GetUserDefaultLCID()); }

// Passes each LCID to the callback as eight hex digits, 1033 as "00000409". The callback can end
// the walk early by returning FALSE, and the call still succeeds.
BOOL EnumSystemLocalesW(LOCALE_ENUMPROCW proc, DWORD flags) {
  if (!proc || !(flags & (LCID_INSTALLED | LCID_SUPPORTED))) return qw::detail::Fail(ERROR_INVALID_PARAMETER);
  for (const Locale& l : kLocales) {
    // 127 is LOCALE_INVARIANT, which can be looked up but isn't listed as a system locale.
    if (l.lcid == 127) continue;
    // Eight digits and the terminator.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(l.lcid));
    // The callback gets a pointer into this string, which is gone after the iteration, so it must
    // copy what it wants to keep.
    std::u16string text = qw::Utf8ToWide(hex);
    if (!proc(text.data())) break;
  }
  return TRUE;
}

int GetLocaleInfoW(LCID lcid, DWORD type, LPWSTR data, int size) {
  const Locale* locale = ResolveLcid(lcid);
  if (!locale) return (Fail(ERROR_INVALID_PARAMETER), 0);
  // The override flag is masked off and changes nothing, as the answers come from the table alone.
  switch (type & ~LOCALE_NOUSEROVERRIDE) {
    case LOCALE_SLANGUAGE:
      return Emit(locale->displayName, data, size);
    case LOCALE_SENGLISHLANGUAGENAME:
      return Emit(locale->englishLanguage, data, size);
    case LOCALE_SNAME:
      return Emit(locale->name, data, size);
    default:
      return (Fail(ERROR_INVALID_FLAGS), 0);
  }
}

// The result counts the terminator, so "de-DE" returns 6. An LCID of 0 gives the name of the
// user's locale.
int LCIDToLocaleName(LCID lcid, LPWSTR name, int size, DWORD) {
  const Locale* locale = ResolveLcid(lcid);
  if (!locale) return (Fail(ERROR_INVALID_PARAMETER), 0);
  return Emit(locale->name, name, size);
}

LCID LocaleNameToLCID(LPCWSTR name, DWORD) {
  const Locale* locale = ResolveName(name);
  if (!locale) return (Fail(ERROR_INVALID_PARAMETER), 0);
  return locale->lcid;
}

// The order of checks decides which error a caller sees: locale and calendar, then flags, then the
// date, and last the buffer in Emit. For en-US and 5 March 2024 the short form is "3/5/2024" and
// returns 9.
int GetDateFormatEx(LPCWSTR localeName, DWORD flags, const SYSTEMTIME* date, LPCWSTR format,
                    LPWSTR buffer, int size, LPCWSTR calendar) {
  const Locale* locale = ResolveName(localeName);
  if (!locale || calendar) return (Fail(ERROR_INVALID_PARAMETER), 0);
  const DWORD kind = flags & ~LOCALE_NOUSEROVERRIDE;
  // Short and long exclude each other, and neither may be combined with the caller's own format.
  // With no flag and no format the short date is used.
  if ((kind & ~(DATE_SHORTDATE | DATE_LONGDATE)) != 0 || kind == (DATE_SHORTDATE | DATE_LONGDATE) ||
      (format && kind != 0))
    return (Fail(ERROR_INVALID_FLAGS), 0);
  SYSTEMTIME when;
  if (date)
    when = *date;
  else
    GetLocalTime(&when);
  // Must come before FormatDate, which would read outside the month tables for month 0 or 13.
  if (when.wYear < 1 || when.wYear > 9999 ||
      !qw::detail::IsValidDate(when.wYear, when.wMonth, when.wDay))
    return (Fail(ERROR_INVALID_PARAMETER), 0);
  const char16_t* picture =
      format ? format : (kind == DATE_LONGDATE ? locale->longDate : locale->shortDate);
  return Emit(FormatDate(*locale, when, picture), buffer, size);
}

int GetTimeFormatEx(LPCWSTR localeName, DWORD flags, const SYSTEMTIME* time, LPCWSTR format,
                    LPWSTR buffer, int size) {
  const Locale* locale = ResolveName(localeName);
  if (!locale) return (Fail(ERROR_INVALID_PARAMETER), 0);
  // Unlike the date flags, TIME_NOSECONDS may go with the caller's own format and is applied to it
  // too.
  if ((flags & ~(TIME_NOSECONDS | LOCALE_NOUSEROVERRIDE)) != 0)
    return (Fail(ERROR_INVALID_FLAGS), 0);
  SYSTEMTIME when;
  if (time)
    when = *time;
  else
    GetLocalTime(&when);
  // The fields are unsigned, so upper limits are enough. The date part isn't checked, because
  // formatting a time doesn't read it.
  if (when.wHour > 23 || when.wMinute > 59 || when.wSecond > 59 || when.wMilliseconds > 999)
    return (Fail(ERROR_INVALID_PARAMETER), 0);
  // For en-US, 15:04:05 gives "3:04:05 PM", or "3:04 PM" with TIME_NOSECONDS.
  return Emit(
      FormatTime(*locale, when, format ? format : locale->time, (flags & TIME_NOSECONDS) != 0),
      buffer, size);
}

}  // extern "C"
