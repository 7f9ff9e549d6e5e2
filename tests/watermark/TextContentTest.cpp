// Watermark text variables, one row each, and how a text is split into the
// lines counted before its variables were filled.
#include <gtest/gtest.h>

#include "PluginFixture.h"
#include "WatermarkTestSupport.h"
#include "watermark/TextContentParse.h"
#include "win32/text.h"

namespace {

using wmtest::Values;

// Shares one set of filled values and a line reader between the variable test and the line test.
class TextContentTest : public qtest::PluginTest {
 protected:
  void Fill(Values& v) {
    // SYSTEMTIME's order is year, month, day of week, day, hour, minute, second, milliseconds:
    // year 987, month 3, day 5, 7:00:09. The short numbers make zero padding visible, as in 0987
    // and 05.
    v.time = SYSTEMTIME{987, 3, 0, 5, 7, 0, 9, 0};
    // Date and time texts are set apart from the time fields, because $DATE$ and $TIME$ take these
    // strings while $DAY$, $HOUR$ and the like are formatted from the numbers.
    Values::Set(&v.data.dateText, u"3/5/0987");
    Values::Set(&v.data.timeText, u"7:00:09 AM");
    Values::Set(&v.data.author, u"author@contoso.test");
    Values::Set(&v.data.currentUser, u"reader@contoso.test");
    Values::Set(&v.data.title, u"Board papers");
    Values::Set(&v.data.contentId, u"{1234}");
  }
  static std::u16string Line(const CTextContentParse& text, int32_t index) {
    std::u16string line = u"<none>";
    // GetLine's result is ignored: when it writes nothing, the marker set above stays and is
    // returned.
    text.GetLine(index, &line);
    return line;
  }
};

TEST_F(TextContentTest, EveryVariableIsReplacedAsItsRowSays) {
  Values full;
  Fill(full);
  Values absent;  // nothing recorded: no date and time texts, no facts
  Values empty;   // present but empty texts
  for (WStr* field : {&empty.data.dateText, &empty.data.timeText, &empty.data.author, &empty.data.currentUser,
                      &empty.data.title, &empty.data.contentId}) {
    Values::Set(field, u"");
  }
  struct Case {
    const char16_t* variable;
    const char16_t* full;
    const char16_t* absent;
    const char16_t* empty;
  };
  // The last two columns separate a missing text from an empty one. A missing author or user gives
  // the sample address but an empty one stays empty, whereas title and content ID fall back to
  // their sample in both cases.
  const Case cases[] = {
      {u"$DATE$", u"3/5/0987", u"", u""},
      {u"$DAY$", u"05", u"00", u"00"},
      {u"$MONTH$", u"03", u"00", u"00"},
      {u"$YEAR$", u"0987", u"0000", u"0000"},
      {u"$TIME$", u"7:00:09 AM", u"", u""},
      {u"$HOUR$", u"07", u"00", u"00"},
      {u"$MINUTE$", u"00", u"00", u"00"},
      {u"$SECOND$", u"09", u"00", u"00"},
      {u"$AUTHOR$", u"author@contoso.test", kSampleAuthorAddress, u""},
      {u"$AUTHOR_EMAIL$", u"author@contoso.test", kSampleAuthorAddress, u""},
      {u"$CURRENTUSER$", u"reader@contoso.test", kSampleUserAddress, u""},
      {u"$CURRENTUSER_EMAIL$", u"reader@contoso.test", kSampleUserAddress, u""},
      {u"$DOCUMENTTITLE$", u"Board papers", u"Document Title", u"Document Title"},
      {u"$CONTENTID$", u"{1234}", u"Content ID", u"Content ID"},
      {u"$date$", u"$date$", u"$date$", u"$date$"},  // names are case-sensitive
  };
  // Without a time the numeric variables must still give zeros of full width, 00 and 0000.
  absent.data.time = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(qw::WideToUtf8(c.variable));
    // The brackets make an empty replacement visible as [] and show that the text around a
    // variable is kept.
    const std::u16string text = std::u16string(u"[") + c.variable + u"]";
    EXPECT_EQ(CTextContentParse(text.c_str(), &full.data).GetText(), std::u16string(u"[") + c.full + u"]");
    EXPECT_EQ(CTextContentParse(text.c_str(), &absent.data).GetText(), std::u16string(u"[") + c.absent + u"]");
    EXPECT_EQ(CTextContentParse(text.c_str(), &empty.data).GetText(), std::u16string(u"[") + c.empty + u"]");
  }
  // A value that names a later variable is replaced again; not an earlier one.
  Values::Set(&full.data.title, u"$CONTENTID$ of $DATE$");
  // The date has already been replaced when the title goes in, so its $DATE$ stays; the content ID
  // comes later and is filled.
  EXPECT_EQ(CTextContentParse(u"$DOCUMENTTITLE$", &full.data).GetText(), u"{1234} of $DATE$");
}

TEST_F(TextContentTest, LinesAreThoseCountedBeforeTheValuesCame) {
  Values v;
  Fill(v);
  struct Case {
    const char16_t* text;
    int32_t count;
    std::vector<std::u16string> lines;  // "<none>" for no line
  };
  // Only \r\n splits; a lone \n stays inside its line. Empty lines are counted, yet GetLine gives
  // nothing for them, so the empty text has a count of 1 and no line to read.
  const Case cases[] = {
      {u"$DATE$\r\n$TIME$", 2, {u"3/5/0987", u"7:00:09 AM"}},
      {u"HIGHLY CONFIDENTIAL", 1, {u"HIGHLY CONFIDENTIAL"}},
      {u"", 1, {u"<none>"}},
      {u"A\r\n", 2, {u"A", u"<none>"}},
      {u"A\r\n\r\nB", 3, {u"A", u"<none>", u"B"}},
      {u"A\nB", 1, {u"A\nB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qw::WideToUtf8(c.text));
    CTextContentParse text(c.text, &v.data);
    EXPECT_EQ(text.GetLineCount(), c.count);
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(Line(text, static_cast<int32_t>(i)), c.lines[i]);
    // Indexes just outside the count, on either side, give no line.
    EXPECT_EQ(Line(text, c.count), u"<none>");
    EXPECT_EQ(Line(text, -1), u"<none>");
  }
  // A title with a line break adds no line: the last one ends at the break.
  Values::Set(&v.data.title, u"Top\r\nSecret");
  CTextContentParse titled(u"T: $DOCUMENTTITLE$", &v.data);
  EXPECT_EQ(titled.GetLineCount(), 1);
  EXPECT_EQ(Line(titled, 0), u"T: Top");
  EXPECT_EQ(Line(titled, 1), u"<none>");
}

// All four rest on 72 points to the inch: 2.54 cm and 25.4 mm are one inch, and a pica is a sixth
// of it, 12 points. The comparison allows for float rounding.
TEST(UnitsConvertorTest, ConvertsInFloats) {
  EXPECT_FLOAT_EQ(CUnitsConvertor::CentimeterToPoint(2.54f), 72.0f);
  EXPECT_FLOAT_EQ(CUnitsConvertor::PicaToPoint(1), 12.0f);
  EXPECT_FLOAT_EQ(CUnitsConvertor::MillimeterToPoint(25.4f), 72.0f);
  EXPECT_FLOAT_EQ(CUnitsConvertor::InchToPoint(0.5f), 36.0f);
}

}  // namespace
