// The profile XML and its markup object: reading the default profile,
// missing parts, the fields kept between markups, the line-break form, unit
// conversions, selection by name, and the three changes of the settings
// text, which find a markup by the same index reading uses.
#include <gtest/gtest.h>

#include "PluginFixture.h"
#include "WatermarkTestSupport.h"
#include "watermark/WatermarkMarkupParse.h"

namespace {

using wmtest::Markup;
using wmtest::MarkupXml;
using wmtest::Profile;

// Checks the profile parser on texts built in memory; the fixture adds nothing to its base. The
// parser holds the settings text, a selected index and one set of fields. Selecting a markup loads
// the fields from it, the setters change the fields, and updating, appending or deleting carries
// the change into the text, which GetSettingsText returns. A setter therefore needs one of those
// calls after it before the text shows the change.
class MarkupParseTest : public qtest::PluginTest {};

TEST_F(MarkupParseTest, TheDefaultProfileReadsAsItWasWritten) {
  const std::u16string text = wmtest::DefaultProfile();
  ASSERT_FALSE(text.empty());
  CQSWatermarkMarkupParse markups(text.c_str());
  ASSERT_TRUE(markups.IsValid());
  EXPECT_EQ(markups.GetMarkupCount(), 3);
  // No selection was made yet: construction has already loaded the markup at index 0.
  EXPECT_EQ(markups.GetName(), u"Highly Confidential");
  EXPECT_EQ(markups.GetText(), u"HIGHLY CONFIDENTIAL");
  EXPECT_EQ(markups.GetFontName(), u"System");
  EXPECT_EQ(markups.GetFontSize(), 48.0f);
  EXPECT_EQ(markups.GetRotation(), 45);
  EXPECT_EQ(markups.GetOpacity(), 20);
  EXPECT_EQ(markups.GetScale(), 50);
  EXPECT_EQ(markups.GetLocationType(), 4);
  markups.SelectMarkup(1);
  EXPECT_EQ(markups.GetSelectedIndex(), 1);
  // The parser hands out variables as written; filling them in isn't its task.
  EXPECT_EQ(markups.GetText(), u"$DATE$\r\n$TIME$");
  EXPECT_EQ(markups.GetLocationType(), 8);
  float h = 0, v = 0;
  markups.GetLocationValues(&h, &v);
  // 3.43 and 0.8 have no exact binary form, hence the tolerant comparison; 48 above has one.
  EXPECT_FLOAT_EQ(h, 3.43f);
  EXPECT_FLOAT_EQ(v, 0.8f);
  markups.GetLocationInPoints(&h, &v);  // percent: resolved later against the page
  EXPECT_FLOAT_EQ(h, 3.43f);
  markups.SelectMarkup(3);  // past the last: nothing changes
  EXPECT_EQ(markups.GetSelectedIndex(), 1);
  markups.SelectMarkup(-2);
  EXPECT_EQ(markups.GetSelectedIndex(), 1);
  // Reading and selecting, refused selections included, leave the text exactly as it was given.
  EXPECT_EQ(markups.GetSettingsText(), text);
}

TEST_F(MarkupParseTest, MissingPartsLeaveTheObjectInvalid) {
  struct Case {
    const char* what;
    std::u16string text;
    bool valid;
    int32_t count;
  };
  Markup m;
  std::u16string withoutLocation = MarkupXml(m);
  // Cuts from the start of Location up to the closing tag, which stays. If Location began at 300
  // and the closing tag at 360, 60 characters would go.
  withoutLocation.erase(withoutLocation.find(u"<Location"), withoutLocation.find(u"</TextMarkup>") -
                                                               withoutLocation.find(u"<Location"));
  // The count alone says nothing about validity: texts that can't be read report 1 as well, and
  // only a sound profile without markups reports 0. Callers need IsValid first.
  const Case cases[] = {
      {"not XML", u"<WatermarkSettings", false, 1},
      {"another root", u"<?xml version=\"1.0\"?><Other/>", false, 1},
      {"no markups", Profile(u""), true, 0},
      {"a markup without Location", Profile(withoutLocation), false, 1},
      {"a root with other children", Profile(u"<Note/>hello" + MarkupXml(m)), true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CQSWatermarkMarkupParse markups(c.text.c_str());
    EXPECT_EQ(markups.IsValid() != 0, c.valid);
    EXPECT_EQ(markups.GetMarkupCount(), c.count);
  }
  // The fields read before the missing element hold their new values.
  Markup named;
  // Name and size differ from the construction values, an empty name and 24, so finding them
  // afterwards proves that they were read before the parser gave up.
  named.name = u"Partial";
  named.size = 30;
  std::u16string partial = MarkupXml(named);
  partial.erase(partial.find(u"<Location"), partial.find(u"</TextMarkup>") - partial.find(u"<Location"));
  CQSWatermarkMarkupParse markups(Profile(partial).c_str());
  EXPECT_FALSE(markups.IsValid());
  EXPECT_EQ(markups.GetName(), u"Partial");
  EXPECT_EQ(markups.GetFontSize(), 30.0f);
  // No markups: the construction values everywhere.
  CQSWatermarkMarkupParse empty(Profile(u"").c_str());
  // These are the values a markup gets when it is appended to an empty profile without setting
  // them.
  EXPECT_EQ(empty.GetFontSize(), 24.0f);
  EXPECT_EQ(empty.GetScale(), 50);
  EXPECT_EQ(empty.GetOpacity(), 100);
  EXPECT_EQ(empty.GetLocationType(), 3);
  EXPECT_TRUE(empty.GetName().empty());
}

TEST_F(MarkupParseTest, AbsentNumbersKeepTheValueOfTheMarkupReadBefore) {
  Markup first;
  first.size = 48;
  std::u16string second = MarkupXml(Markup{});
  // Removes exactly ten characters, the leading space included, and relies on 24 being the size a
  // plain Markup is written with.
  second.replace(second.find(u" size=\"24\""), 10, u"");
  CQSWatermarkMarkupParse markups(Profile(MarkupXml(first) + second).c_str());
  ASSERT_TRUE(markups.IsValid());
  markups.SelectMarkup(1);
  // Construction read 48 from the first markup. The second has no size, so selecting it leaves 48
  // in place and doesn't go back to 24.
  EXPECT_EQ(markups.GetFontSize(), 48.0f);
}

TEST_F(MarkupParseTest, LineBreaksColoursUnitsAndNames) {
  CQSWatermarkMarkupParse markups(Profile(MarkupXml(Markup{})).c_str());
  markups.SetText(u"A\r\nB");
  EXPECT_EQ(markups.GetText(), u"A\r\nB");
  markups.UpdateSelectedMarkup();
  // The content holds the twelve characters; the file escapes their ampersands.
  EXPECT_NE(markups.GetSettingsText().find(u">A&amp;#x0D;&amp;#x0A;B<Font"), std::u16string::npos);
  // A second parser must turn the escaped form back into a real line break, or each save and load
  // would alter the text.
  CQSWatermarkMarkupParse reread(markups.GetSettingsText().c_str());
  EXPECT_EQ(reread.GetText(), u"A\r\nB");

  markups.SetColor(0xEE336699u);  // red 153, green 102, blue 51; the top byte goes
  EXPECT_EQ(markups.GetColor(), 0x00336699u);

  struct Unit {
    int32_t unit;
    float value;
    float points;
  };
  // Each row gives a value that comes to a known number of points: 2 inches are 2 * 72 = 144, 2.54
  // cm and 25.4 mm are one inch or 72, and unit 4 counts 12 points. Unit 1 is a percentage and
  // passes through unchanged, as points do in unit 5.
  for (const Unit& u : {Unit{0, 2, 144}, Unit{1, 10, 10}, Unit{2, 2.54f, 72}, Unit{3, 25.4f, 72}, Unit{4, 1, 12},
                        Unit{5, 7, 7}}) {
    SCOPED_TRACE(u.unit);
    markups.SetLocationUnit(u.unit);
    // The vertical value is twice the horizontal one, so swapped axes would show.
    markups.SetLocationValues(u.value, u.value * 2);
    float h = 0, v = 0;
    markups.GetLocationInPoints(&h, &v);
    EXPECT_NEAR(h, u.points, 1e-4);
    EXPECT_NEAR(v, u.points * 2, 1e-4);
  }
  markups.SetLocationUnit(9);  // unknown: the distances in points stay
  float h = 0;
  // The last round of the loop left 7 as the horizontal value. The vertical result may be left out
  // by passing null.
  markups.GetLocationInPoints(&h, nullptr);
  EXPECT_FLOAT_EQ(h, 7);

  Markup a, b;
  a.name = u"Alpha";
  b.name = u"Beta";
  CQSWatermarkMarkupParse named(Profile(MarkupXml(a) + MarkupXml(b)).c_str());
  // Case doesn't count in the comparison. Without a match the selection would end at 1, as the
  // next lookup shows.
  named.SelectMarkupByName(u"ALPHA");
  EXPECT_EQ(named.GetSelectedIndex(), 0);
  named.SelectMarkupByName(u"gamma");
  // An unknown name doesn't keep the selection: it moves from 0 to 1, the last of the two.
  EXPECT_EQ(named.GetSelectedIndex(), 1);
}

TEST_F(MarkupParseTest, PageListsAreKeptOnlyForTheirType) {
  Markup m;
  m.rangeType = 0;
  m.pages = u"1-3";
  CQSWatermarkMarkupParse markups(Profile(MarkupXml(m)).c_str());
  // The list belongs to range type 2. With type 0 it is dropped on reading and not written back by
  // the update.
  EXPECT_TRUE(markups.GetPages().empty());
  markups.UpdateSelectedMarkup();
  EXPECT_EQ(markups.GetSettingsText().find(u"pages="), std::u16string::npos);
  markups.SetPageRangeType(2);
  markups.SetPages(u"1-3, 5");
  markups.UpdateSelectedMarkup();
  // The list is written as it was set, with the space after the comma.
  EXPECT_NE(markups.GetSettingsText().find(u"pages=\"1-3, 5\""), std::u16string::npos);
}

TEST_F(MarkupParseTest, ChangesFindTheMarkupAmongTheTextMarkupsAlone) {
  Markup a, b;
  a.name = u"A";
  b.name = u"B";
  // Other children in front: the markup at index 1 is still the second TextMarkup.
  CQSWatermarkMarkupParse markups(Profile(u"<Note/>" + MarkupXml(a) + MarkupXml(b)).c_str());
  ASSERT_TRUE(markups.IsValid());
  ASSERT_EQ(markups.GetMarkupCount(), 2);
  markups.SelectMarkup(1);
  markups.SetName(u"B2");
  markups.UpdateSelectedMarkup();
  const std::u16string updated = markups.GetSettingsText();
  // The update replaced only the second markup: the note and A are still side by side in front of
  // it.
  EXPECT_NE(updated.find(u"<Note/><TextMarkup name=\"A\">"), std::u16string::npos);
  EXPECT_NE(updated.find(u"name=\"B2\""), std::u16string::npos);
  // The closing quote is part of the search, so B2 doesn't count as a leftover B.
  EXPECT_EQ(updated.find(u"name=\"B\""), std::u16string::npos);

  markups.SelectMarkup(0);
  markups.DeleteSelectedMarkup();
  EXPECT_EQ(markups.GetMarkupCount(), 1);
  // The index stays 0 while the markup behind it changes: B2 moved up, and its fields were loaded
  // in place of A's.
  EXPECT_EQ(markups.GetSelectedIndex(), 0);
  EXPECT_EQ(markups.GetName(), u"B2");
  EXPECT_NE(markups.GetSettingsText().find(u"<Note/>"), std::u16string::npos);

  // Appending selects the new markup; deleting the only one leaves none.
  CQSWatermarkMarkupParse fresh(Profile(u"").c_str());
  // Nothing is selected yet, so these values live in the fields alone until AppendMarkup writes
  // them as a new markup.
  fresh.SetName(u"New");
  fresh.SetText(u"X");
  fresh.SetFontName(u"System");
  fresh.AppendMarkup(0);
  EXPECT_EQ(fresh.GetMarkupCount(), 1);
  EXPECT_EQ(fresh.GetName(), u"New");
  // Name, text and font come from the setters, the rest from construction. No pages attribute
  // appears, because the range type is 0.
  EXPECT_EQ(fresh.GetSettingsText(),
            u"<?xml version=\"1.0\"?><WatermarkSettings version=\"1\"><TextMarkup name=\"New\">X<Font underline=\"0\" "
            u"size=\"24\" name=\"System\"/><Color r=\"0\" g=\"0\" b=\"0\"/><TextAlign value=\"0\"/><Rotation "
            u"value=\"0\"/><Opacity value=\"100\"/><Scale value=\"50\"/><PageRange type=\"0\" subtype=\"0\" "
            u"from=\"0\" to=\"0\"/><Location type=\"3\" unit=\"0\" horizvalue=\"0\" vertvalue=\"0\"/></TextMarkup>"
            u"</WatermarkSettings>");
  fresh.DeleteSelectedMarkup();
  EXPECT_EQ(fresh.GetMarkupCount(), 0);
  // -1 stands for no selection, the state in which the update below does nothing.
  EXPECT_EQ(fresh.GetSelectedIndex(), -1);
  EXPECT_EQ(fresh.GetSettingsText(), u"<?xml version=\"1.0\"?><WatermarkSettings version=\"1\"/>");
  fresh.UpdateSelectedMarkup();  // nothing selected: nothing changes
  EXPECT_EQ(fresh.GetSettingsText(), u"<?xml version=\"1.0\"?><WatermarkSettings version=\"1\"/>");
}

}  // namespace
