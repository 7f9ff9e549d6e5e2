/*
 * Checks the text layer with tables and single calls: UTF-8 to UTF-16 conversion both ways,
 * printf-like formatting, case folding, trimming and the lstr* functions of Windows. Table rows
 * hold an input and its expected output, and a loop compares them; the conversion rows also carry
 * a name that is printed on failure. The format checks convert both sides with WideToUtf8 before
 * comparing, so they rest on the conversions that the first tests cover. The tests share no state
 * and can run in any order.
 */
#include "win32/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The round-trip test reads a row in both directions. The malformed test goes from utf8 to wide
// alone, because a replacement character cannot lead back to the bytes it stands for.
struct Utf8Case {
  const char* name;
  std::string utf8;
  std::u16string wide;
};

TEST(TextConversion, WellFormedTextRoundTrips) {
  const Utf8Case cases[] = {
      {"ascii", "plain text", u"plain text"},
      {"two byte", "caf\xC3\xA9", u"caf\u00E9"},
      {"three byte", "\xE2\x82\xAC 5", u"\u20AC 5"},
      {"supplementary", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"empty", "", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qw::Utf8ToWide(c.utf8), c.wide) << c.name;
    EXPECT_EQ(qw::WideToUtf8(c.wide), c.utf8) << c.name;
  }
}

TEST(TextConversion, MalformedUtf8BecomesReplacementCharacters) {
  // A sequence cut short after a valid beginning gives one U+FFFD: E2 82 before z is one. Bytes
  // that cannot begin a valid sequence together are replaced one by one: 80 may not follow E0, so
  // E0 80 AF gives three.
  const Utf8Case cases[] = {
      {"lone continuation", "a\x80z", u"a\uFFFDz"},
      {"truncated sequence is one replacement", "a\xE2\x82z", u"a\uFFFDz"},
      {"truncated at end", "a\xF0\x9F\x98", u"a\uFFFD"},
      {"overlong two byte", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid lead byte", "\xFF" "b", u"\uFFFD" "b"},
      {"new lead byte interrupts", "\xE2\x82\xC3\xA9", u"\uFFFD\u00E9"},
  };
  for (const auto& c : cases) EXPECT_EQ(qw::Utf8ToWide(c.utf8), c.wide) << c.name;
}

TEST(TextConversion, UnpairedSurrogatesBecomeReplacementCharacters) {
  EXPECT_EQ(qw::WideToUtf8(std::u16string(u"a") + char16_t(0xD800) + u"b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(qw::WideToUtf8(std::u16string(1, char16_t(0xDC00)) + char16_t(0xD800)),
            "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(qw::WideToUtf8(std::u16string(1, char16_t(0xD83D))), "\xEF\xBF\xBD");
}

TEST(TextFormat, Conversions) {
  // Named variables give the null arguments the pointer type that %s and %S read; a null text
  // prints as (null).
  const WCHAR* nullText = nullptr;
  const char* nullNarrow = nullptr;
  const DWORD dword = 4000000000u;
  const LONG negative = -7;
  struct Case {
    std::u16string got;
    std::u16string expected;
  };
  // Precision applies before width: 7 under %6.3d becomes 007 and then gets three spaces. A star
  // takes its number from the arguments, so 2 cuts abcdef to ab. An unknown conversion such as %q
  // and a lone final % come out unchanged. The smallest 64-bit value is written as a subtraction
  // because its digits alone do not fit a long long.
  const Case cases[] = {
      {qw::FormatWide(u"%s|%s", u"wide", nullText), u"wide|(null)"},
      {qw::FormatWide(u"%S|%S", "caf\xC3\xA9", nullNarrow), u"caf\u00E9|(null)"},
      {qw::FormatWide(u"%hs and %ls", "narrow", u"wide"), u"narrow and wide"},
      {qw::FormatWide(u"[%c]", WCHAR(u'\u00E9')), u"[\u00E9]"},
      {qw::FormatWide(u"%d %i %d", 42, -42, 0), u"42 -42 0"},
      {qw::FormatWide(u"%ld %lu", negative, dword), u"-7 4000000000"},
      {qw::FormatWide(u"%llu %lld", 18446744073709551615ull, -9223372036854775807ll - 1),
       u"18446744073709551615 -9223372036854775808"},
      {qw::FormatWide(u"%zu", size_t(123456789012)), u"123456789012"},
      {qw::FormatWide(u"%x %X %08X %#x", 0xbeefu, 0xbeefu, 0xbeefu, 255u), u"beef BEEF 0000BEEF 0xff"},
      {qw::FormatWide(u"[%5d][%-5d][%05d][%05d]", 42, 42, 42, -42), u"[   42][42   ][00042][-0042]"},
      {qw::FormatWide(u"[%.3d][%6.3d]", 7, 7), u"[007][   007]"},
      {qw::FormatWide(u"[%.3s][%-6s][%6s]", u"abcdef", u"ab", u"ab"), u"[abc][ab    ][    ab]"},
      {qw::FormatWide(u"[%.*s][%*d]", 2, u"abcdef", 4, 9), u"[ab][   9]"},
      {qw::FormatWide(u"%d.%d.%d.%d", 1, 2, 3, 4), u"1.2.3.4"},
      {qw::FormatWide(u"100%% %q"), u"100% %q"},
      {qw::FormatWide(u"trailing %"), u"trailing %"},
  };
  for (const auto& c : cases) EXPECT_EQ(qw::WideToUtf8(c.got), qw::WideToUtf8(c.expected));
  EXPECT_EQ(qw::FormatWide(nullptr), u"");
}

TEST(TextCase, FoldsAsciiAndLatin1Only) {
  EXPECT_EQ(qw::ToLower(u"ABC \u00C9\u00DE \u00D7"), u"abc \u00E9\u00FE \u00D7");
  // The signs U+00D7 and U+00F7 lie among the letters but have no case. U+00FF and U+00DF stay
  // too, having no single capital within Latin-1.
  EXPECT_EQ(qw::ToUpper(u"abc \u00E9\u00FE \u00F7\u00FF\u00DF"), u"ABC \u00C9\u00DE \u00F7\u00FF\u00DF");
  EXPECT_EQ(qw::ToLower(u"\u0391"), u"\u0391");  // outside Latin-1: as it is
  EXPECT_TRUE(qw::EqualsNoCase(u"Caf\u00C9", u"cAF\u00E9"));
  EXPECT_FALSE(qw::EqualsNoCase(u"abc", u"abcd"));
  EXPECT_EQ(qw::CompareNoCase(u"apple", u"BANANA"), -1);
  EXPECT_EQ(qw::CompareNoCase(u"Banana", u"apple"), 1);
  EXPECT_EQ(qw::CompareNoCase(u"abc", u"ABC"), 0);
  EXPECT_LT(qw::CompareNoCase(u"ab", u"ABC"), 0);
}

TEST(TextTrim, TrimsWhiteSpaceAndCharacterSets) {
  EXPECT_EQ(qw::Trim(u" \t\r\n\u00A0\u3000 a b \n"), u"a b");
  EXPECT_EQ(qw::Trim(u"   "), u"");
  EXPECT_EQ(qw::Trim(u""), u"");
  // The second argument is a set of characters, not a suffix: blanks and semicolons go in any mix
  // until b stops the trimming. An empty set removes nothing, not even a space.
  EXPECT_EQ(qw::TrimRight(u"a; b ; ;  ", u" ;"), u"a; b");
  EXPECT_EQ(qw::TrimRight(u";;;", u";"), u"");
  EXPECT_EQ(qw::TrimRight(u"C:\\dir\\/", u"\\/"), u"C:\\dir");
  EXPECT_EQ(qw::TrimRight(u"keep ", u""), u"keep ");
}

TEST(WindowsText, NullArgumentsAndOrdering) {
  EXPECT_EQ(lstrlenW(nullptr), 0);
  EXPECT_EQ(lstrlenW(u"four"), 4);
  EXPECT_EQ(qw::WideLen(nullptr), 0u);

  // A null text equals another null and sorts before the empty text.
  EXPECT_EQ(lstrcmpW(nullptr, nullptr), 0);
  EXPECT_LT(lstrcmpW(nullptr, u""), 0);
  EXPECT_GT(lstrcmpW(u"", nullptr), 0);
  EXPECT_EQ(lstrcmpW(u"same", u"same"), 0);
  // Word order: case matters only between texts otherwise equal.
  EXPECT_LT(lstrcmpW(u"apple", u"Banana"), 0);
  EXPECT_LT(lstrcmpW(u"a", u"A"), 0);
  EXPECT_GT(lstrcmpW(u"Ab", u"ab"), 0);
  EXPECT_EQ(lstrcmpiW(u"MiXeD", u"mixed"), 0);
  EXPECT_LT(lstrcmpiW(nullptr, u"x"), 0);
  EXPECT_GT(lstrcmpiW(u"b", u"A"), 0);
}

TEST(WindowsText, CopyIsBoundedAndTerminated) {
  WCHAR buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // The count includes the terminator: 5 copies four characters and writes the null at index 4, so
  // index 5 keeps its mark.
  EXPECT_EQ(lstrcpynW(buffer, u"abcdefghij", 5), buffer);
  EXPECT_EQ(std::u16string(buffer), u"abcd");
  EXPECT_EQ(buffer[5], u'#');

  // A count of 1 has room for the terminator alone. A count of 0 writes nothing, yet the buffer is
  // still returned.
  EXPECT_EQ(lstrcpynW(buffer, u"xyz", 1), buffer);
  EXPECT_EQ(buffer[0], 0);

  buffer[0] = u'#';
  EXPECT_EQ(lstrcpynW(buffer, u"xyz", 0), buffer);
  EXPECT_EQ(buffer[0], u'#');

  EXPECT_EQ(lstrcpynW(buffer, nullptr, 8), nullptr);
  EXPECT_EQ(lstrcpynW(nullptr, u"x", 8), nullptr);
}

}  // namespace
