// What the batch file list reads of files: the extension filters taken
// literally, sizes as the shell writes them and back, the shell's
// logical order of names, and modification dates by language.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "StateDir.h"
#include "batch/FileScan.h"
#include "win32/paths.h"
#include "win32/settings.h"
#include "win32/shell.h"
#include "win32/text.h"

namespace {

namespace fs = std::filesystem;

std::u16string Win(const std::string& native) { return qw::NativePathToWin(native); }
// The temporary stream closes at the end of the statement, so the one byte is on disk before the
// caller sets a modification time that a later write would replace.
void Touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(FileScanTest, ExtensionsAreWholeWordsOfTheFilterTakenLiterally) {
  const std::u16string filter = u"*.pdf;*.ppdf;*.doc;*.c++";
  // "docx" and "pd" fail although "doc" and "pdf" are in the filter, since part of a word is no
  // match. "a(b" and "[" would be malformed as regular expressions and ".*" would match anything,
  // so they show that the extension is escaped.
  const std::pair<const char16_t*, bool> cases[] = {
      {u"pdf", true}, {u"PDF", true}, {u"ppdf", true}, {u"docx", false}, {u"pd", false},
      {u"c++", false} /* no word edge after "+" */, {u"a(b", false}, {u"[", false}, {u".*", false}, {u"", false}};
  for (const auto& [extension, named] : cases) {
    EXPECT_EQ(FilterNamesExtension(filter, extension), named) << qw::WideToUtf8(extension);
  }
}

TEST(FileScanTest, SizesReadAsTheShellWritesThemAndSortAsNumbers) {
  WCHAR buffer[64];
  // Three significant digits from KB up: 150000 / 1024 is 146.48, written "146 KB", while 1536 /
  // 1024 keeps its zeros as "1.50 KB". 1023 is the last count still in bytes.
  const std::pair<long long, const char*> written[] = {
      {900, "900 bytes"}, {1536, "1.50 KB"}, {15000000, "14.3 MB"}, {3LL << 30, "3.00 GB"},
      {150000, "146 KB"}, {1023, "1023 bytes"}};
  for (const auto& [bytes, text] : written) {
    // ASSERT ends the test here on a null result, before the next line reads the buffer.
    ASSERT_NE(StrFormatByteSizeW(bytes, buffer, 64), nullptr);
    EXPECT_EQ(qw::WideToUtf8(buffer), text);
  }
  EXPECT_EQ(StrFormatByteSizeW(1536, buffer, 4), nullptr) << "too small a buffer";
  EXPECT_DOUBLE_EQ(ParseSizeText(u"900 bytes"), 900);
  EXPECT_DOUBLE_EQ(ParseSizeText(u"1.5 KB"), 1536);
  EXPECT_DOUBLE_EQ(ParseSizeText(u"2 mb"), 2097152);
  EXPECT_DOUBLE_EQ(ParseSizeText(u"3 GB"), 3221225472.0);
  EXPECT_DOUBLE_EQ(ParseSizeText(u"4KBX"), 4) << "a unit is a whole word";
}

TEST(FileScanTest, NamesCompareLogically) {
  // Digit runs compare by value, so 2 sorts before 10 and "007" equals "7"; case is ignored.
  const struct {
    const char16_t* a;
    const char16_t* b;
    int sign;
  } cases[] = {{u"file2", u"file10", -1}, {u"File", u"file", 0},  {u"a007", u"a7", 0},
               {u"b", u"a10", 1},         {u"x1y2", u"x1y10", -1}, {u"", u"a", -1}};
  for (const auto& c : cases) {
    const int result = StrCmpLogicalW(c.a, c.b);
    // Reduces the result to -1, 0 or 1, as only its sign matters.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << qw::WideToUtf8(c.a) << " " << qw::WideToUtf8(c.b);
  }
}

TEST(FileScanTest, DatesFollowTheUserInterfaceLanguage) {
  // The expected texts are in UTC, so the offset is fixed before any date is formatted.
  qw::SetSetting("UTC_OFFSET_MINUTES", "0");
  const std::string file = qtest::MakeScratchDir("dates") + "/dated.pdf";
  Touch(file);
  // 2026-03-04 15:06:07 UTC.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1772636767));
  fs::last_write_time(file, std::chrono::file_clock::from_sys(when));
  // The trailing spaces for 49018 and 49033 are part of the expected text.
  const std::pair<int32_t, const char*> cases[] = {
      {49008, "2026-03-04 03:06:07 pm"}, {49010, "4-3-2026 15:06:07"},  {49014, "04-03-2026 15:06:07"},
      {49018, "04/03/2026 15:06:07 "},   {49033, "2026/03/04 15:06:07 "}, {49037, "4/3/2026 15:06:07"},
      {-1, "2026-03-04 15:06:07"}};
  for (const auto& [language, text] : cases) EXPECT_EQ(qw::WideToUtf8(FormatModifiedDate(Win(file), language)), text);
  // A file that does not exist reads as the Unix epoch, not as empty text.
  EXPECT_EQ(qw::WideToUtf8(FormatModifiedDate(Win(file + ".missing"), -1)), "1970-01-01 00:00:00");
}

}  // namespace
