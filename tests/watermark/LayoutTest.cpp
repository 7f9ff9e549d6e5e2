// Measuring and placing a profile for a page box: colours, sizes from the
// scale, rotation, anchors and units, alignment, runs of one kind of
// character with their fonts, the page test, and the markups whose numbers
// from a licence could not be laid out.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "PluginFixture.h"
#include "WatermarkTestSupport.h"
#include "watermark/WatermarkMarkupParse.h"
#include "watermark/WatermarkTextAttri.h"

namespace {

using wmtest::Markup;
using wmtest::MarkupXml;
using wmtest::Profile;

// Lay passes the layout pointers to the parser and the values, so both are members and outlive the
// call. Each further Lay replaces the parser, so a test finishes with one layout before asking for
// the next.
class LayoutTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    // The base class bonds the plug-in, which has to happen before the sample page needs the host.
    PluginTest::SetUp();
    page_ = std::make_unique<wmtest::SamplePage>();
    ASSERT_NE(page_->doc, nullptr);
  }
  void TearDown() override {
    // The fonts are dropped while their document still exists, then the page goes. The base class
    // comes last, so its message box check also covers what the clean-up caused.
    DropWatermarkDefaultFonts(page_->doc);
    page_.reset();
    PluginTest::TearDown();
  }
  // The layout of one markup on a page box.
  std::unique_ptr<CWatermarkTextAttri> Lay(const Markup& m, RectF box = RectF{0, 0, 612, 792}) {
    markups_ = std::make_unique<CQSWatermarkMarkupParse>(Profile(MarkupXml(m)).c_str());
    EXPECT_TRUE(markups_->IsValid());
    return std::make_unique<CWatermarkTextAttri>(page_->doc, box, markups_.get(), &values_.data);
  }
  static Markup Times(const std::u16string& text) {
    Markup m;
    m.font = u"NoSuchFace";  // no installed family: the standard Times-Roman
    m.text = text;
    m.size = 10;
    return m;
  }

  std::unique_ptr<wmtest::SamplePage> page_;
  std::unique_ptr<CQSWatermarkMarkupParse> markups_;
  wmtest::Values values_;
};

// The colour reads as opacity, red, green, blue from the top byte down. The opacity is scaled to
// 255 and cut off, not rounded: 50 gives 127.5 and so 0x7F, 99 gives 252.45 and so 0xFC.
TEST_F(LayoutTest, ColoursCarryTheOpacityInTheirTopByte) {
  struct Case {
    int opacity;
    uint32_t color;
  };
  // Numbers from a licence outside 0..100 are taken at the nearer end.
  for (const Case& c : {Case{50, 0x7FFF0000u}, Case{100, 0xFFFF0000u}, Case{0, 0x00FF0000u}, Case{150, 0xFFFF0000u},
                        Case{-20, 0x00FF0000u}, Case{99, 0xFCFF0000u}}) {
    SCOPED_TRACE(c.opacity);
    Markup m = Times(u"A");
    m.r = 255;
    m.opacity = c.opacity;
    EXPECT_EQ(Lay(m)->GetRecordAt(0)->color, c.color);
  }
  // Different green and blue values show up a swapped channel order, which pure red in the cases
  // above could not do for these two.
  Markup blue = Times(u"A");
  blue.b = 255;
  blue.g = 128;
  EXPECT_EQ(Lay(blue)->GetRecordAt(0)->color, 0xFF0080FFu);
}

// A scale of 0 leaves the font size as given: at size 20 the block is 1.055 * 20 = 21.1 wide and
// 0.9 * 20 = 18 high. A scale above 0 is a percentage of the page side that limits the block, and
// the font size follows from it.
TEST_F(LayoutTest, TheScaleSizesTheBlockToThePagesLimitingSide) {
  // "HI" in Times-Roman: 1.055 em wide, 0.9 em high.
  Markup fixed = Times(u"HI");
  fixed.size = 20;
  auto fixedLayout = Lay(fixed);
  const WatermarkTextRecord* r = fixedLayout->GetRecordAt(0);
  EXPECT_FLOAT_EQ(r->fontSize, 20);
  EXPECT_NEAR(r->widestLine, 21.1f, 1e-4);
  EXPECT_NEAR(r->totalHeight, 18.0f, 1e-4);

  // The block is 1.17 times as wide as it is high.
  Markup whole = Times(u"HI");
  whole.scale = 100;
  // At full width the font size is 100 / 1.055, about 94.8, and the block about 85 high, well
  // within the 300 available.
  auto layout = Lay(whole, RectF{0, 0, 100, 300});  // wider in proportion than the page: fills its width
  EXPECT_NEAR(layout->GetRecordAt(0)->widestLine, 100, 1e-3);
  EXPECT_NEAR(layout->GetRecordAt(0)->fontSize, 100 / 1.055f, 1e-3);
  // Filling the width of 600 would take a font size near 569 and a height near 512, more than the
  // page has, so the height decides.
  layout = Lay(whole, RectF{0, 0, 600, 300});  // taller in proportion: fills its height
  EXPECT_NEAR(layout->GetRecordAt(0)->totalHeight, 300, 1e-3);
  Markup tall = Times(u"H\r\nI\r\nH\r\nI");
  tall.scale = 50;
  layout = Lay(tall, RectF{0, 0, 600, 300});  // half the height
  EXPECT_NEAR(layout->GetRecordAt(0)->totalHeight, 150, 1e-3);
}

// A quarter turn swaps the block's sides: its height becomes the width of the rotated box and its
// widest line the height.
TEST_F(LayoutTest, RotationTurnsTheBlockAboutItsBounds) {
  Markup m = Times(u"HIHI");
  m.rotation = 90;
  m.locationType = 0;
  auto layout = Lay(m, RectF{0, 0, 600, 800});
  const WatermarkTextRecord* r = layout->GetRecordAt(0);
  EXPECT_NEAR(r->rotatedBox.right, r->totalHeight, 1e-3);
  EXPECT_NEAR(r->rotatedBox.top, r->widestLine, 1e-3);
  // Anchored top left: the block's left edge on the page's, its top on the
  // page's top; turned anticlockwise, the text's top faces left.
  const WatermarkTextLine& line = r->lines[0];
  // The block's bottom now faces right, at x = totalHeight. The descent is negative, so the
  // baseline lies a little to the left of that edge: at size 10 it is 9 - 2.17 = 6.83. The line
  // starts at the lower end and runs up to the page's top, hence y is 800 less the line's width.
  EXPECT_NEAR(line.x, r->totalHeight + line.descent, 1e-3);
  EXPECT_NEAR(line.y, 800 - r->widestLine, 1e-3);
  for (const auto& run : line.runs) {
    EXPECT_GE(run.x, 0);
    EXPECT_GE(run.y, 0);
  }

  // Positive angles turn anticlockwise: b = 1 sends the x axis to the y axis.
  const Matrix quarter = MakeRotationMatrix(90);
  EXPECT_NEAR(quarter.a, 0, 1e-6);
  EXPECT_NEAR(quarter.b, 1, 1e-6);
  EXPECT_NEAR(quarter.c, -1, 1e-6);
  float ox = 0, oy = 0, w = 0, h = 0;
  // At 45 degrees the box is (10 + 20) / sqrt(2) wide. Its top left corner lands at x = -20 /
  // sqrt(2), so ox is the shift that brings it back to 0; no corner falls below 0, so oy stays 0.
  CWatermarkTextAttri::GetRotatedBounds(RectF{0, 0, 10, 20}, 45, &ox, &oy, &w, &h);
  EXPECT_NEAR(w, 30 / std::sqrt(2.0f), 1e-4);
  EXPECT_NEAR(ox, 20 / std::sqrt(2.0f), 1e-4);
  EXPECT_NEAR(oy, 0, 1e-4);
}

// Distances count inwards from the anchored edges, and to the right and up from the centre. In the
// cases, type 0 anchors left top, 4 the centre, 6 right top and 8 right bottom; unit 0 is inches,
// 1 percent, 2 centimetres and 5 points.
TEST_F(LayoutTest, AnchorsAndUnitsPlaceTheBlock) {
  // One line of "HI" at size 10: 10.55 by 9 points, its baseline 2.17 above its bottom.
  struct Case {
    const char* what;
    int type;
    int unit;
    float h, v;
    RectF box;
    float left, bottom;  // of the block, as expected
  };
  const float w = 10.55f, h = 9.0f;
  // Percentages are taken from the matching page side: 10 % of 600 is 60 from the left and 5 % of
  // 800 is 40 from the top, so the block's bottom is at 800 - 9 - 40 = 751. The 2.54 centimetres
  // are one inch, 72 points.
  const Case cases[] = {
      {"centre", 4, 5, 0, 0, {0, 0, 600, 800}, 300 - w / 2, 400 - h / 2},
      {"right bottom, an inch in", 8, 0, 1, 1, {0, 0, 600, 800}, 600 - w - 72, 72},
      {"left top, percent", 0, 1, 10, 5, {0, 0, 600, 800}, 60, 800 - h - 40},
      {"centre moves right and up", 4, 5, 10, 20, {0, 0, 600, 800}, 310 - w / 2, 420 - h / 2},
      {"a box off the origin", 0, 5, 0, 0, {50, 100, 650, 900}, 50, 900 - h},
      {"centimetres", 6, 2, 2.54f, 2.54f, {0, 0, 600, 800}, 600 - w - 72, 800 - h - 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Markup m = Times(u"HI");
    m.locationType = c.type;
    m.unit = c.unit;
    m.horizontal = c.h;
    m.vertical = c.v;
    auto layout = Lay(m, c.box);
    const WatermarkTextRecord* r = layout->GetRecordAt(0);
    const WatermarkTextLine& line = r->lines[0];
    EXPECT_NEAR(line.x, c.left, 1e-3);
    // The line's y is its baseline and the descent is negative, so their sum is the bottom of the
    // block.
    EXPECT_NEAR(line.y + line.descent, c.bottom, 1e-3);
    EXPECT_NEAR(r->placedBox.left, c.left, 1e-3);
    EXPECT_NEAR(r->placedBox.bottom, c.bottom, 1e-3);
    EXPECT_NEAR(r->placedBox.right - r->placedBox.left, w, 1e-3);
    EXPECT_NEAR(r->placedBox.top - r->placedBox.bottom, h, 1e-3);
  }
}

// The lines are 21.1 and 10.55 wide, so the lower one starts 0, 5.275 or 10.55 to the right of the
// upper one for left, centred and right alignment.
TEST_F(LayoutTest, LinesAlignOnTheWidestAndUnderlinesSitBelowTheBaseline) {
  Markup m = Times(u"HIHI\r\nHI");
  m.underline = 1;
  for (int align : {0, 1, 2}) {
    SCOPED_TRACE(align);
    m.align = align;
    auto layout = Lay(m);
    const WatermarkTextRecord* r = layout->GetRecordAt(0);
    ASSERT_EQ(r->lines.size(), 2u);
    const WatermarkTextLine& top = r->lines[0];
    const WatermarkTextLine& bottom = r->lines[1];
    EXPECT_GT(top.y, bottom.y);
    // The expected position is taken from the upper line, the widest, so it does not depend on
    // where the block sits on the page.
    const float expected = align == 0 ? top.x : align == 1 ? top.x + (top.width - bottom.width) / 2 : top.x + top.width - bottom.width;
    EXPECT_NEAR(bottom.x, expected, 1e-3);
    EXPECT_EQ(r->underline, 1);
    // Halfway down the descent: about 1.08 points below the baseline at size 10.
    EXPECT_NEAR(bottom.underlineY, bottom.y + bottom.descent * 0.5f, 1e-3);
    EXPECT_NEAR(bottom.underlineX, bottom.x, 1e-3);
  }
}

TEST_F(LayoutTest, RunsOfOneKindOfCharacterGetTheirFonts) {
  const WatermarkDefaultFonts& defaults = GetWatermarkDefaultFonts(page_->doc);
  ASSERT_NE(defaults.standard, nullptr);
  ASSERT_NE(defaults.gui, nullptr);
  EXPECT_EQ(std::u16string(defaults.guiLogFont.lfFaceName), u"Nimbus Sans");

  // Unknown face: Latin (accents included) in the standard Times-Roman, the
  // rest through the mapper.
  Markup m = Times(u"Caf\u00e9 \u2603\u2603");
  // The blank stays with the Latin characters before it, so the text gives two runs, five
  // characters and two, and not three.
  auto layout = Lay(m);
  const WatermarkTextRecord* r = layout->GetRecordAt(0);
  ASSERT_EQ(r->lines[0].runs.size(), 2u);
  const WatermarkTextRun& latin = r->lines[0].runs[0];
  const WatermarkTextRun& symbols = r->lines[0].runs[1];
  EXPECT_EQ(latin.text, u"Caf\u00e9 ");
  EXPECT_EQ(latin.wide, 0);
  EXPECT_EQ(latin.standardFont, 1);
  EXPECT_EQ(latin.font, defaults.standard);
  EXPECT_EQ(symbols.wide, 1);
  EXPECT_EQ(symbols.standardFont, 0);
  ASSERT_NE(symbols.font, nullptr);
  // The symbols get a font found for them, not the default one, and the next check shows that it
  // has a code for the character.
  EXPECT_NE(symbols.font, defaults.gui);
  EXPECT_EQ(HostPdfFontCharCodeFromUnicode(symbols.font, 0x2603), 0x2603u);
  EXPECT_GT(symbols.width, 0);
  EXPECT_NEAR(r->lines[0].width, latin.width + symbols.width, 1e-4);

  // "SYSTEM" is the standard Times-Roman; an installed family by its name.
  CWatermarkFontManager system(page_->doc, u"SYSTEM");
  // Comparing pointers works because loading the same standard font again for one document gives
  // the same font object.
  EXPECT_EQ(system.GetFont(), HostPdfFontLoadStandard(page_->doc, "Times-Roman"));
  // The name is in small letters on purpose: families are found whatever the case.
  CWatermarkFontManager dejavu(page_->doc, u"dejavu sans");
  ASSERT_NE(dejavu.GetFont(), nullptr);
  EXPECT_EQ(HostPdfFontCharCodeFromUnicode(dejavu.GetFont(), 0x0416), 0x0416u);
  CWatermarkFontManager none(page_->doc, u"NoSuchFace");
  // An unknown face gives no font here, and the runs of the first layout above show what is used
  // in its place.
  EXPECT_EQ(none.GetFont(), nullptr);

  // A face that has the run's characters is drawn with it.
  Markup named = Times(u"Hello");
  named.font = u"DejaVu Sans";
  auto namedLayout = Lay(named);
  const WatermarkTextRun& run = namedLayout->GetRecordAt(0)->lines[0].runs[0];
  EXPECT_EQ(run.standardFont, 0);
  EXPECT_EQ(run.font, dejavu.GetFont());
}

// Pages count from 1. In the cases, range type 0 is all pages, 1 is from-to and 2 is a list;
// subset 0 takes every page of the range, 1 the even and 2 the odd ones.
TEST_F(LayoutTest, PagesAreTestedByRangeSubsetAndInversion) {
  struct Case {
    const char* what;
    int type;
    std::u16string pages;
    int from, to, subset;
    std::u16string text;
    std::vector<int> in, out;
  };
  // For "1,4" with even pages, page 4 must be found although the first item fails the parity test.
  // A "*" leaves a range open, so 10 lies in "9-*", and a reversed "5-2" covers 2 to 5. Numbers
  // too large for an integer must match no page instead of wrapping round to small ones.
  const Case cases[] = {
      {"all, odd", 0, u"", 1, 1, 2, u"*", {1, 3}, {2}},
      {"all, even", 0, u"", 1, 1, 1, u"*", {2, 6}, {1, 3}},
      {"a list with blanks and a final comma", 2, u"1-3, 5, 9-*,", 1, 1, 0, u"1-3,5,9-*", {1, 2, 3, 5, 9, 10},
       {4, 6, 8}},
      {"a reversed range", 2, u"5-2", 1, 1, 0, u"5-2", {2, 3, 4, 5}, {1, 6}},
      {"from 3 to 3", 1, u"", 3, 3, 0, u"3-3", {3}, {2, 4}},
      {"a range, even pages", 1, u"", 1, 6, 1, u"1-6", {2, 4, 6}, {1, 3, 5, 7}},
      {"a list whose first item has the wrong parity", 2, u"1,4", 1, 1, 1, u"1,4", {4}, {1}},
      {"an unknown subset", 0, u"", 1, 1, 5, u"*", {}, {1, 2}},
      {"an unknown type", 7, u"", 1, 1, 0, u"", {}, {1, 2}},
      {"numbers past the integer range", 2, u"99999999999-*", 1, 1, 0, u"99999999999-*", {}, {1, 2000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Markup m = Times(u"A");
    m.rangeType = c.type;
    m.pages = c.pages;
    m.from = c.from;
    m.to = c.to;
    m.subtype = c.subset;
    auto layout = Lay(m);
    const WatermarkTextRecord* r = layout->GetRecordAt(0);
    EXPECT_EQ(r->pageRangeText, c.text);
    for (int p : c.in) {
      EXPECT_EQ(r->IsOnPage(p, 0), 1) << p;
      // The second argument inverts the answer, so each page is asked both ways and must give
      // opposite results, for unknown types and subsets too.
      EXPECT_EQ(r->IsOnPage(p, 1), 0) << p;
      EXPECT_EQ(layout->AppliesToPage(p, 0), 1) << p;
    }
    for (int p : c.out) {
      EXPECT_EQ(r->IsOnPage(p, 0), 0) << p;
      EXPECT_EQ(r->IsOnPage(p, 1), 1) << p;
      EXPECT_EQ(layout->AppliesToPage(p, 0), 0) << p;
    }
  }
}

// A markup that cannot be laid out still gets a record, marked as skipped, so record numbers keep
// matching markup numbers. The good markup beside it shows that one bad markup does not stop the
// others.
TEST_F(LayoutTest, MarkupsThatCannotBeLaidOutKeepTheirPlaceAndDrawNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    float size;
    int scale;
    RectF box;
    float h;
  };
  const Case cases[] = {
      {"font size 0", 0, 0, {0, 0, 612, 792}, 0},
      {"a negative font size", -5, 0, {0, 0, 612, 792}, 0},
      {"a font size that is no number", nan, 0, {0, 0, 612, 792}, 0},
      {"a page box without width", 10, 50, {0, 0, 0, 792}, 0},
      {"a page box upside down", 10, 0, {0, 792, 612, 0}, 0},
      {"a distance that is no number", 10, 0, {0, 0, 612, 792}, nan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Markup good = Times(u"A");
    good.name = u"Good";
    Markup bad = Times(u"B");
    bad.size = c.size;
    bad.scale = c.scale;
    bad.horizontal = c.h;
    markups_ = std::make_unique<CQSWatermarkMarkupParse>(Profile(MarkupXml(good) + MarkupXml(bad)).c_str());
    // The value is put in through the setters, which act on the selected markup, and
    // UpdateSelectedMarkup stores it. The commas keep all three calls under the one condition.
    if (std::isnan(c.size)) markups_->SelectMarkup(1), markups_->SetFontSize(nan), markups_->UpdateSelectedMarkup();
    markups_->SelectMarkup(1);
    if (std::isnan(c.h)) markups_->SetLocationValues(nan, 0), markups_->UpdateSelectedMarkup();
    // The first markup is selected before the layout is made, so the last check can tell that the
    // selection is back where it was.
    markups_->SelectMarkup(0);
    CWatermarkTextAttri layout(page_->doc, c.box, markups_.get(), &values_.data);
    ASSERT_EQ(layout.GetRecordCount(), 2);
    EXPECT_EQ(layout.GetRecordAt(1)->skipped, 1);
    EXPECT_EQ(layout.GetRecordAt(1)->IsOnPage(1, 0), 1);  // its page range still answers
    // An empty or upside-down page box leaves no room for either markup, so in those two cases the
    // good one is skipped as well.
    const bool pageOk = c.box.right > c.box.left && c.box.top > c.box.bottom;
    EXPECT_EQ(layout.GetRecordAt(0)->skipped, pageOk ? 0 : 1);
    EXPECT_EQ(markups_->GetSelectedIndex(), 0);  // the selection is the caller's again
  }
}

}  // namespace
