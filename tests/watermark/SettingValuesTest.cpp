// The editor's working values: a markup read into them and written back,
// field by field, with the markup's XML after each edit; numbers from a
// profile or typed beyond their box's range corrected; the unit of a new
// markup; the dynamic-text tokens; the custom colours of exactly 64 bytes.
#include <gtest/gtest.h>

#include <functional>

#include "PluginFixture.h"
#include "WatermarkTestSupport.h"
#include "watermark/WatermarkMarkupParse.h"
#include "watermark/WatermarkSettingValues.h"

namespace {

using wmtest::Markup;
using wmtest::MarkupXml;
using wmtest::Profile;

// The first markup element of a profile text.
std::u16string FirstMarkup(const std::u16string& settings) {
  // Both searches take the first hit, so only the first markup element comes back, however many
  // the profile holds.
  const size_t start = settings.find(u"<TextMarkup");
  const size_t end = settings.find(u"</TextMarkup>");
  // 13 is the length of the closing tag, which puts the whole element in the result. If either tag
  // is missing the result is empty, and a search for expected XML in it then fails.
  return start == std::u16string::npos || end == std::u16string::npos ? u""
                                                                      : settings.substr(start, end + 13 - start);
}

// Adds nothing to the plugin fixture; it only gives these tests their own suite name.
class SettingValuesTest : public qtest::PluginTest {};

TEST_F(SettingValuesTest, EachFieldEditIsWrittenIntoTheMarkup) {
  struct Case {
    const char* what;
    // Changes the loaded values only; the markup sees nothing until the loop stores them back.
    std::function<void(WatermarkSettingValues&)> edit;
    std::u16string expected;  // in the markup's XML afterwards
  };
  // Expected strings are fragments of the XML, so attribute order and spacing count. The colour
  // keeps red in its low byte: 0x00332211 gives r 0x11 = 17, g 0x22 = 34, b 0x33 = 51. A line
  // break is stored as character references whose ampersands are escaped once more. Typed numbers
  // pass through the clamp functions first, so 400 degrees becomes 360 and page 0 becomes 1. Scale
  // off writes 0 whatever number is left in the box, here 70.
  const Case cases[] = {
      {"name", [](auto& v) { v.name = u"Renamed"; }, u"name=\"Renamed\""},
      {"text with a line break", [](auto& v) { v.text = u"A\r\nB"; }, u">A&amp;#x0D;&amp;#x0A;B<Font"},
      {"font", [](auto& v) { v.fontName = u"Nimbus Sans"; }, u"name=\"Nimbus Sans\"/>"},
      {"size", [](auto& v) { v.sizeText = u"36"; }, u"size=\"36\""},
      {"underline", [](auto& v) { v.underline = 1; }, u"<Font underline=\"1\""},
      {"colour", [](auto& v) { v.color = 0x00332211; }, u"<Color r=\"17\" g=\"34\" b=\"51\"/>"},
      {"alignment", [](auto& v) { v.align = 2; }, u"<TextAlign value=\"2\"/>"},
      {"rotation typed 400", [](auto& v) { v.rotation = ClampRotation(400); }, u"<Rotation value=\"360\"/>"},
      {"rotation typed -45", [](auto& v) { v.rotation = ClampRotation(-45); }, u"<Rotation value=\"-45\"/>"},
      {"rotation typed -1000", [](auto& v) { v.rotation = ClampRotation(-1000); }, u"<Rotation value=\"-360\"/>"},
      {"opacity typed 150", [](auto& v) { v.opacity = ClampOpacity(150); }, u"<Opacity value=\"100\"/>"},
      {"opacity typed 35", [](auto& v) { v.opacity = ClampOpacity(35); }, u"<Opacity value=\"35\"/>"},
      {"scale on, typed 0", [](auto& v) { v.scaleOn = true; v.scale = ClampScale(0); }, u"<Scale value=\"1\"/>"},
      {"scale on, typed 250", [](auto& v) { v.scaleOn = true; v.scale = ClampScale(250); },
       u"<Scale value=\"100\"/>"},
      {"scale off", [](auto& v) { v.scaleOn = false; v.scale = 70; }, u"<Scale value=\"0\"/>"},
      {"pages from 0 to 3", [](auto& v) { v.rangeType = 1; v.from = ClampPageNumber(0); v.to = 3; },
       u"<PageRange type=\"1\" subtype=\"0\" from=\"1\" to=\"3\"/>"},
      {"page list, odd", [](auto& v) { v.rangeType = 2; v.pages = u"1-3, 5"; v.subset = 2; },
       u"<PageRange type=\"2\" pages=\"1-3, 5\" subtype=\"2\""},
      {"distances in centimetres", [](auto& v) { v.unit = 2; v.horizontal = 1.5f; v.vertical = 2.25f; },
       u"unit=\"2\" horizvalue=\"1.5\" vertvalue=\"2.25\""},
      {"anchor right, bottom", [](auto& v) { v.horizontalAnchor = 2; v.verticalAnchor = 2; },
       u"<Location type=\"8\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new parser for each row keeps one edit from showing up in the next row's XML.
    CQSWatermarkMarkupParse markups(wmtest::DefaultProfile().c_str());
    ASSERT_TRUE(markups.IsValid());
    WatermarkSettingValues values;
    // Loading first fills the fields that the edit leaves alone, so storing writes them back with
    // the profile's own values.
    LoadFromMarkup(markups, &values);
    c.edit(values);
    StoreToMarkup(values, &markups);
    // Must come after the store and before the settings text is read, since the check is on the
    // text and not on the parser's getters. FirstMarkup finds the edit only because the selected
    // markup is the first one.
    markups.UpdateSelectedMarkup();
    const std::u16string xml = FirstMarkup(markups.GetSettingsText());
    // Narrowing each character for the failure message is good enough for ASCII XML; other
    // characters would be garbled in the message but not in the comparison.
    EXPECT_NE(xml.find(c.expected), std::u16string::npos) << std::string(xml.begin(), xml.end());
    // The other markups are as they were.
    EXPECT_EQ(markups.GetMarkupCount(), 3);
  }
}

TEST_F(SettingValuesTest, AMarkupReadsBackWithItsNumbersInTheBoxesRanges) {
  // Nearly every number here lies outside what the editor offers. Rotation, opacity and the page
  // numbers are to be pulled to the nearest limit, while alignment, location, unit and subset fall
  // back to 0.
  Markup m;
  m.size = 10.5f;
  m.rotation = 720;
  m.opacity = 300;
  m.scale = 0;
  m.align = 7;
  m.locationType = 11;
  m.unit = 9;
  m.rangeType = 1;
  m.from = -4;
  m.to = 0;
  m.pages = u"2-4";
  m.subtype = 5;
  CQSWatermarkMarkupParse markups(Profile(MarkupXml(m)).c_str());
  ASSERT_TRUE(markups.IsValid());
  WatermarkSettingValues values;
  LoadFromMarkup(markups, &values);
  // The half point is dropped: 10.5 reads as 10, not 11.
  EXPECT_EQ(values.sizeText, u"10");
  EXPECT_EQ(values.rotation, 360);
  EXPECT_EQ(values.opacity, 100);
  EXPECT_FALSE(values.scaleOn);
  EXPECT_EQ(values.scale, 50) << "a markup without scale opens at 50%, unchecked";
  EXPECT_EQ(values.align, 0);
  // Location 11 names no anchor pair, so both anchors fall back together.
  EXPECT_EQ(values.horizontalAnchor, 0);
  EXPECT_EQ(values.verticalAnchor, 0);
  EXPECT_EQ(values.unit, 0);
  EXPECT_EQ(values.from, 1);
  EXPECT_EQ(values.to, 1);
  // The markup does carry "2-4", but its range type is 1, and pages are loaded only for type 2.
  EXPECT_TRUE(values.pages.empty()) << "the page list only for a list";
  EXPECT_EQ(values.subset, 0);
  // Stored back: the size is whole, and nothing out of range is written.
  StoreToMarkup(values, &markups);
  EXPECT_EQ(markups.GetFontSize(), 10.0f);
  EXPECT_EQ(markups.GetRotation(), 360);
  EXPECT_EQ(markups.GetOpacity(), 100);
  // The 50 in the values is only what the box shows; with scaleOn false the markup keeps 0.
  EXPECT_EQ(markups.GetScale(), 0);
}

TEST_F(SettingValuesTest, NewMarkupsTakeTheHostsUnit) {
  // Indexed by the host's unit number, 0 to 6, so the loop's bound must follow the array's length.
  // Hosts 5 and 6 share unit 1.
  const int32_t expected[] = {5, 0, 2, 4, 3, 1, 1};
  for (int32_t host = 0; host <= 6; ++host) EXPECT_EQ(NewWatermarkSettingValues(host).unit, expected[host]) << host;
  const WatermarkSettingValues fresh = NewWatermarkSettingValues(1);
  EXPECT_EQ(fresh.sizeText, u"24");
  EXPECT_EQ(fresh.opacity, 100);
  EXPECT_EQ(fresh.verticalAnchor, 1);
  EXPECT_EQ(fresh.horizontalAnchor, 1);
  EXPECT_EQ(fresh.from, 1);
  EXPECT_EQ(fresh.to, 1);
}

TEST_F(SettingValuesTest, DynamicTextTokens) {
  // The position in this array is the index passed to DynamicVariableToken, so reordering either
  // side breaks the match.
  const std::u16string expected[] = {u"$CONTENTID$", u"$DOCUMENTTITLE$", u"$AUTHOR_EMAIL$", u"$CURRENTUSER_EMAIL$",
                                     u"$DATE$",      u"$DAY$",           u"$MONTH$",        u"$YEAR$",
                                     u"$TIME$",      u"$HOUR$",          u"$MINUTE$",       u"$SECOND$"};
  for (int32_t i = 0; i < 12; ++i) EXPECT_EQ(DynamicVariableToken(i), expected[i]) << i;
  // Indexes just past both ends, 12 and -1, give an empty token.
  EXPECT_TRUE(DynamicVariableToken(12).empty());
  EXPECT_TRUE(DynamicVariableToken(-1).empty());
}

TEST_F(SettingValuesTest, CustomColoursAreReadOnlyFromExactly64Bytes) {
  // Each byte holds its own index, so a colour read shows which bytes it came from. The four bytes
  // beyond 64 keep the sizes 65 and 68 inside the buffer.
  BYTE bytes[68] = {};
  for (int i = 0; i < 68; ++i) bytes[i] = static_cast<BYTE>(i);
  std::array<COLORREF, 16> colors{};
  // A marker value that the byte pattern cannot produce, to show that a refused read wrote nothing
  // to the first colour.
  colors.fill(0xABCDEF);
  // 60 and 68 are whole numbers of four-byte colours, 15 and 17, and are refused all the same: the
  // size must be exactly 16 colours.
  for (DWORD size : {0u, 4u, 60u, 63u, 65u, 68u}) {
    EXPECT_FALSE(ReadCustomColors(bytes, size, &colors)) << size;
    EXPECT_EQ(colors[0], 0xABCDEFu) << "left as they were";
  }
  EXPECT_FALSE(ReadCustomColors(nullptr, 64, &colors));
  ASSERT_TRUE(ReadCustomColors(bytes, 64, &colors));
  // Bytes 00 01 02 03 are read low byte first. The last colour comes from bytes 60 to 63, 0x3C to
  // 0x3F.
  EXPECT_EQ(colors[0], 0x03020100u);
  EXPECT_EQ(colors[15], 0x3F3E3D3Cu);
}

}  // namespace
