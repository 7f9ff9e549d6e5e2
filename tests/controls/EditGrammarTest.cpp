// The pure rules of the small controls: the grammars and key filters of the
// numeric and page-range edits, their conversions, the left-to-right marks
// and the wide combo box's width.
#include "controls/EditGrammar.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <functional>
#include <string>

#include "controls/BidiText.h"
#include "controls/WideComboBox.h"
#include "win32/text.h"

namespace {

// Checks the edit controls' rules as plain functions, with no window: text goes in, and a class, a
// key verdict or a value comes out. A typed key passes first through a filter, then through
// TextAfterKey, and the resulting text through a classifier, which decides whether the key is
// kept; TypeKeys below replays that path. Conversions to and from numbers, direction marks and the
// combo width are tested on their own. Texts are turned into UTF-8 so that a failure prints
// readably.
std::string Show(std::u16string_view text) { return qw::WideToUtf8(text); }

// One row of the table below. The classifiers return -1 for text that can't stand, 0 for text that
// may stand but lacks its unit or is unfinished, and 1 for the complete form: "45%" is -1 as an
// integer, while "50" is 0 and "50%" is 1 as an unsigned one.
struct GrammarCase {
  int (*classify)(std::u16string_view);
  const char* grammar;
  std::u16string text;
  int expected;
};

TEST(EditGrammar, EveryGrammarClassifiesAsItsStateMachineSays) {
  const auto I = &ClassifyIntegerText;
  const auto U = &ClassifyUIntegerText;
  const auto F = &ClassifyFloatText;
  const auto P = &ClassifyPageRangeText;
  const std::u16string deg(1, kDegreeSign);
  const GrammarCase cases[] = {
      // signed whole numbers with the degree sign
      {I, "int", u"", -1},
      {I, "int", u"-", 0},
      {I, "int", u"7", 0},
      {I, "int", u"-45", 0},
      {I, "int", u"45" + deg, 1},
      {I, "int", u"-45" + deg, 1},
      {I, "int", deg, -1},
      {I, "int", u"-" + deg, 1},  // the grammar lets the sign stand before the unit
      {I, "int", u"45" + deg + u"1", -1},
      {I, "int", u"4-5", -1},
      {I, "int", u"--5", -1},
      {I, "int", u"45%", -1},
      {I, "int", u"4 5", -1},
      {I, "int", u"+5", -1},
      // unsigned whole numbers with "%"
      {U, "uint", u"", -1},
      {U, "uint", u"0", 0},
      {U, "uint", u"50", 0},
      {U, "uint", u"50%", 1},
      {U, "uint", u"%", -1},
      {U, "uint", u"%5", -1},
      {U, "uint", u"50%%", -1},
      {U, "uint", u"50%1", -1},
      {U, "uint", u"-5", -1},
      {U, "uint", u"5" + deg, -1},
      // decimals, either separator
      {F, "float", u"", -1},
      {F, "float", u"-", 0},
      {F, "float", u".", 0},
      {F, "float", u",", 0},
      {F, "float", u"5", 1},
      {F, "float", u"5.", 0},
      {F, "float", u"5,", 0},
      {F, "float", u"-5", 1},
      {F, "float", u"-.5", 1},
      {F, "float", u".5", 1},
      {F, "float", u"2,346", 1},
      {F, "float", u"2.346", 1},
      {F, "float", u"-5.25", 1},
      {F, "float", u"--5", -1},
      {F, "float", u"5-", -1},
      {F, "float", u"5.5.5", -1},
      {F, "float", u"5,5.5", -1},
      {F, "float", u"1e5", -1},
      {F, "float", u"5 ", -1},
      // pages and ranges
      {P, "pages", u"", -1},
      {P, "pages", u"1", 1},
      {P, "pages", u"10", 1},
      {P, "pages", u"1-", 0},
      {P, "pages", u"1-3", 1},
      {P, "pages", u"5-10", 1},
      {P, "pages", u"1-3,", 1},
      {P, "pages", u"1-3,5,9-*", 1},
      {P, "pages", u"9-*", 1},
      {P, "pages", u"9-*,", 1},
      {P, "pages", u"9-*,2", 1},
      {P, "pages", u"1-3-5", -1},
      {P, "pages", u"-5", -1},
      {P, "pages", u"*", -1},
      {P, "pages", u"1,,2", -1},
      {P, "pages", u"1-*5", -1},
      {P, "pages", u"1-**", -1},
      {P, "pages", u"1*", -1},
      {P, "pages", u",1", -1},
      {P, "pages", u"1, 2", -1},
      {P, "pages", u"1--3", -1},
  };
  for (const GrammarCase& c : cases)
    EXPECT_EQ(c.classify(c.text), c.expected) << c.grammar << " \"" << Show(c.text) << "\"";
}

// Types keys one by one into a text with the caret at its end, as an edit
// with the given filter and grammar would; counts the beeps.
struct Typed {
  // Holds the text after the last key and the number of beeps. Both are needed, since a refused
  // key leaves the same text whether it beeped or not.
  std::u16string text;
  int beeps = 0;
};
Typed TypeKeys(const std::function<KeyVerdict(WCHAR, const std::u16string&)>& filter,
               int (*classify)(std::u16string_view), std::u16string_view keys, std::u16string start = u"") {
  Typed t{std::move(start), 0};
  for (const WCHAR key : keys) {
    // The caret is recomputed for each key because the text may have grown or shrunk. Passed as
    // both ends of the selection, it means that nothing is selected and the key is appended.
    const int caret = static_cast<int>(t.text.size());
    switch (filter(key, t.text)) {
      case KeyVerdict::Beep:
        ++t.beeps;
        break;
      case KeyVerdict::Drop:
        break;
      case KeyVerdict::Pass:
        // A passed key is left to the edit itself. Only backspace is imitated here, and on an
        // empty text it does nothing, as pop_back would be undefined there.
        if (key == kBackspace && !t.text.empty()) t.text.pop_back();
        break;
      case KeyVerdict::Classify: {
        const std::u16string after = TextAfterKey(t.text, caret, caret, key);
        // Unfinished text (0) must be kept as well as complete text, or "1-3" could never be
        // typed, since it goes through "1-". A refused key leaves the text as it was and the next
        // key continues from there: in "1-3-5" the second dash is lost and the 5 then makes
        // "1-35".
        if (classify(after) != kTextInvalid) t.text = after;
        break;
      }
    }
  }
  return t;
}

// Adapts the page filter to the two-argument form that TypeKeys calls. This filter needs the text
// and selection because its verdict on a zero depends on what stands before it; the other filters
// judge the key alone.
KeyVerdict PageKey(WCHAR key, const std::u16string& text) {
  const int caret = static_cast<int>(text.size());
  return FilterPageRangeKey(key, text, caret, caret);
}

TEST(EditGrammar, TypingKeepsOnlyWhatTheGrammarAllows) {
  struct Case {
    const char* what;
    std::function<KeyVerdict(WCHAR, const std::u16string&)> filter;
    int (*classify)(std::u16string_view);
    std::u16string keys;
    std::u16string expected;
    int beeps;
  };
  const auto integer = [](WCHAR k, const std::u16string&) { return FilterIntegerKey(k); };
  const auto uinteger = [](WCHAR k, const std::u16string&) { return FilterUIntegerKey(k); };
  // The flag selects the decimal separator: false takes the point, true the comma. The other
  // separator is dropped without a beep, so "1,5" typed with the point setting becomes "15", even
  // though the classifier accepts both.
  const auto pointFloat = [](WCHAR k, const std::u16string&) { return FilterFloatKey(k, false); };
  const auto commaFloat = [](WCHAR k, const std::u16string&) { return FilterFloatKey(k, true); };
  const Case cases[] = {
      {"page ranges key by key", &PageKey, &ClassifyPageRangeText, u"1-3,5,9-*", u"1-3,5,9-*", 0},
      {"a blank beeps wherever it is typed", &PageKey, &ClassifyPageRangeText, u" 1 -3", u"1-3", 2},
      {"a second dash is dropped silently", &PageKey, &ClassifyPageRangeText, u"1-3-5", u"1-35", 0},
      {"no leading dash", &PageKey, &ClassifyPageRangeText, u"-5", u"5", 0},
      {"no lone star", &PageKey, &ClassifyPageRangeText, u"*", u"", 0},
      {"no empty item", &PageKey, &ClassifyPageRangeText, u"1,,2", u"1,2", 0},
      {"nothing after a star but a comma", &PageKey, &ClassifyPageRangeText, u"1-*5", u"1-*", 0},
      {"no page starts with 0", &PageKey, &ClassifyPageRangeText, u"0,1,05", u"1,5", 0},
      {"zeros inside numbers are fine", &PageKey, &ClassifyPageRangeText, u"10,5-10", u"10,5-10", 0},
      {"letters beep", &PageKey, &ClassifyPageRangeText, u"1a", u"1", 1},
      {"a lone minus", integer, &ClassifyIntegerText, u"-", u"-", 0},
      {"no minus after a digit", integer, &ClassifyIntegerText, u"4-5", u"45", 0},
      {"the degree sign is not a key of the edit", integer, &ClassifyIntegerText, u"45\u00BA", u"45", 1},
      {"letters beep (integer)", integer, &ClassifyIntegerText, u"x1", u"1", 1},
      {"no percent before a digit", uinteger, &ClassifyUIntegerText, u"%50%", u"50%", 0},
      {"nothing after the percent", uinteger, &ClassifyUIntegerText, u"5%5", u"5%", 0},
      {"no minus in an unsigned edit", uinteger, &ClassifyUIntegerText, u"-5", u"5", 1},
      {"a point with a point language", pointFloat, &ClassifyFloatText, u"1.5", u"1.5", 0},
      {"a comma is dropped silently with a point language", pointFloat, &ClassifyFloatText, u"1,5", u"15", 0},
      {"a point is dropped silently with a comma language", commaFloat, &ClassifyFloatText, u"1.5", u"15", 0},
      {"a comma with a comma language", commaFloat, &ClassifyFloatText, u"1,5", u"1,5", 0},
      {"one separator only", commaFloat, &ClassifyFloatText, u"1,5,5", u"1,55", 0},
      {"letters beep (float)", pointFloat, &ClassifyFloatText, u"1e", u"1", 1},
  };
  for (const Case& c : cases) {
    const Typed t = TypeKeys(c.filter, c.classify, c.keys);
    EXPECT_EQ(Show(t.text), Show(c.expected)) << c.what;
    // The count separates a beep from a silent drop: "1a" and a lone "*" both lose a character,
    // but only the first expects a beep.
    EXPECT_EQ(t.beeps, c.beeps) << c.what;
  }
}

TEST(EditGrammar, BackspaceOverTheWholeTextOnlyEmptiesEditsThatPassIt) {
  // The float edit classifies the backspace, so deleting a whole selection
  // would make the text empty (invalid) and is dropped; the integer edit
  // passes the backspace on.
  EXPECT_EQ(FilterFloatKey(kBackspace, false), KeyVerdict::Classify);
  EXPECT_EQ(ClassifyFloatText(TextAfterKey(u"2.5", 0, 3, kBackspace)), kTextInvalid);
  EXPECT_EQ(FilterIntegerKey(kBackspace), KeyVerdict::Pass);
  EXPECT_EQ(FilterUIntegerKey(kBackspace), KeyVerdict::Pass);
  EXPECT_EQ(FilterPageRangeKey(kBackspace, u"1-3", 0, 3), KeyVerdict::Pass);
}

TEST(EditGrammar, TextAfterKeyReplacesTheSelection) {
  // The selection from 1 to 3 covers "23", so the 9 lands between "1" and "4".
  EXPECT_EQ(Show(TextAfterKey(u"1234", 1, 3, u'9')), "194");
  EXPECT_EQ(Show(TextAfterKey(u"1234", 3, 1, u'9')), "194");   // a selection made backwards
  EXPECT_EQ(Show(TextAfterKey(u"1234", 0, 99, u'9')), "9");    // clamped to the text
  // Backspace adds no character and removes only the selection. With none, the text comes back
  // unchanged; the character before the caret is not deleted here.
  EXPECT_EQ(Show(TextAfterKey(u"1234", 2, 2, kBackspace)), "1234");
  // The negative start is clamped to 0, so "12" is removed.
  EXPECT_EQ(Show(TextAfterKey(u"1234", -5, 2, kBackspace)), "34");
  // A zero is dropped where it would follow a comma once the selection is gone.
  EXPECT_EQ(FilterPageRangeKey(u'0', u"1,5", 2, 3), KeyVerdict::Drop);
  // With the caret after the 5, the zero would give "1,50", a number that merely contains a zero,
  // so it goes on to the classifier.
  EXPECT_EQ(FilterPageRangeKey(u'0', u"1,5", 3, 3), KeyVerdict::Classify);
  // At the very start the zero would become the first digit of a page, "015", and is dropped just
  // as after a comma.
  EXPECT_EQ(FilterPageRangeKey(u'0', u"15", 0, 0), KeyVerdict::Drop);
}

TEST(EditGrammar, IntegerValuesParseWithoutOverflowAndClampToTheirRange) {
  struct Case {
    std::u16string text;
    int32_t value;
  };
  // Values beyond the range stop at its ends instead of wrapping. INT32_MIN needs care, as its
  // magnitude, 2147483648, is one more than INT32_MAX. Text without digits, or that the grammar
  // rejects, gives 0.
  const Case signedCases[] = {
      {u"45\u00BA", 45},
      {u"-360", -360},
      {u"-", 0},
      {u"", 0},
      {u"4x", 0},  // invalid
      {u"2147483647", INT32_MAX},
      {u"2147483648", INT32_MAX},
      {u"99999999999999999999999999", INT32_MAX},
      {u"-2147483648", INT32_MIN},
      {u"-99999999999999999999999999\u00BA", INT32_MIN},
      {u"007", 7},
  };
  for (const Case& c : signedCases) EXPECT_EQ(IntegerTextValue(c.text), c.value) << Show(c.text);
  EXPECT_EQ(UIntegerTextValue(u"50%"), 50u);
  EXPECT_EQ(UIntegerTextValue(u"4294967295"), UINT32_MAX);
  // One past the maximum: wrapped to 32 bits it would read as 0.
  EXPECT_EQ(UIntegerTextValue(u"4294967296%"), UINT32_MAX);
  EXPECT_EQ(UIntegerTextValue(u"123456789012345678901234567890"), UINT32_MAX);
  // The unsigned grammar rejects the minus, so the result is 0 and not a wrapped 4294967295.
  EXPECT_EQ(UIntegerTextValue(u"-1"), 0u);
  EXPECT_EQ(Show(IntegerValueText(50, u'%')), "50%");
  EXPECT_EQ(Show(IntegerValueText(-45, kDegreeSign)), "-45\u00BA");
  // A unit of 0 means that no character is appended.
  EXPECT_EQ(Show(IntegerValueText(7, 0)), "7");
}

TEST(EditGrammar, FloatValuesRoundToTwoDecimals) {
  struct Case {
    std::u16string text;
    float value;
  };
  // Rounding isn't symmetric: 2.346 gives 2.35 but -2.346 gives -2.34. That fits adding 0.5 to the
  // hundredths and cutting toward zero: 235.1 becomes 235, and -234.1 becomes -234. Unfinished
  // text such as "5," gives 0, not 5.
  const Case cases[] = {
      {u"2,346", 2.35f}, {u"2,344", 2.34f}, {u"2.346", 2.35f}, {u"5,", 0.0f},    {u"-", 0.0f},
      {u"1,5", 1.5f},    {u"-2.346", -2.34f}, {u".5", 0.5f},   {u"", 0.0f},
  };
  for (const Case& c : cases) EXPECT_NEAR(FloatTextValue(c.text), c.value, 1e-5f) << Show(c.text);
  // Beyond the range of float: clamped, never infinite.
  const std::u16string huge = u"1" + std::u16string(60, u'0');
  EXPECT_FLOAT_EQ(FloatTextValue(huge), FLT_MAX);
  EXPECT_FLOAT_EQ(FloatTextValue(u"-" + huge), -FLT_MAX);
  EXPECT_EQ(Show(FloatValueText(1.5f)), "1.50");
  // -0.125 is exact in binary, so this is a true tie between -0.12 and -0.13. Unlike typed text,
  // it is rounded while being formatted.
  EXPECT_EQ(Show(FloatValueText(-0.125f)), "-0.12");
}

TEST(BidiText, MarksGoBeforeEveryOccurrenceOfTheSample) {
  const std::u16string lrm(1, kLeftToRightMark);
  const std::u16string sample = u"1-3, 5, 9-*";
  struct Case {
    std::u16string text, marker, expected;
  };
  // The search has to resume behind each marked sample; otherwise it would find the same one
  // again. An empty marker would match everywhere, so it must leave the text alone.
  const Case cases[] = {
      {u"Pages: " + sample, sample, u"Pages: " + lrm + sample},
      {u"abab", u"ab", lrm + u"ab" + lrm + u"ab"},  // twice in a row
      {u"aaa", u"a", lrm + u"a" + lrm + u"a" + lrm + u"a"},
      {u"no sample here", sample, u"no sample here"},
      {u"text", u"", u"text"},
      {u"", sample, u""},
      {sample, sample, lrm + sample},
  };
  // Compared as UTF-16, because the mark is invisible and a printed difference would be hard to
  // see.
  for (const Case& c : cases) EXPECT_EQ(InsertLrmBefore(c.text, c.marker), c.expected) << Show(c.text);
}

TEST(WideComboWidth, TheWidestEntryPlusScrollBarPlusAZero) {
  // 200 + 17 + 7 = 224.
  EXPECT_EQ(WideComboDroppedWidth({200}, 17, 7), 224);
  EXPECT_EQ(WideComboDroppedWidth({50, 200, 120}, 17, 7), 224);
  // With no entries the scroll bar's 17 is left out as well, leaving only the 7.
  EXPECT_EQ(WideComboDroppedWidth({}, 17, 7), 7);
}

}  // namespace
