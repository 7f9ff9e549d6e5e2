/*
 * Tries the policy functions without a dialog, on plain value structs. Validation returns 0 or the
 * number of the message for the first check that fails; building writes the limits as XML and
 * encodes them; reading turns such a value back into texts and checks. A flag passed when building
 * decides whether the open and print counts go in, even when their checks are set.
 */
#include "extpolicy/ExtendedPolicyValues.h"

#include "ExtPolicyTestSupport.h"

namespace {

using exttest::Doc;

// Adds nothing of its own; the base class's handle check still runs around each test.
class ExtendedPolicyValuesTest : public exttest::ExtPolicyTest {};

ExtendedPolicyValues All() {
  ExtendedPolicyValues v;
  v.openCount = u"10";
  v.printCount = u"2";
  v.pages = u"1-3, 5";
  v.ipFrom = u"10.0.0.1";
  v.ipTo = u"10.0.0.9";
  v.openCheck = v.printCheck = v.ipCheck = v.pageCheck = 1;
  return v;
}

TEST_F(ExtendedPolicyValuesTest, OkChecksInOrderAndRefusesRangesThatCannotHold) {
  struct Case {
    const char* what;
    void (*change)(ExtendedPolicyValues&);
    // 0 means the length is not known: the pages 1-3, 7 then pass, while with 5 they are refused.
    int32_t pageCount;
    UINT message;
  } cases[] = {
      {"all valid", [](ExtendedPolicyValues&) {}, 5, 0},
      {"zero address", [](ExtendedPolicyValues& v) { v.ipTo = u"0.0.0.0"; }, 5, 1230},
      {"start after end", [](ExtendedPolicyValues& v) { v.ipFrom = u"10.0.0.10"; }, 5, 1230},
      {"unchecked range is not checked", [](ExtendedPolicyValues& v) { v.ipCheck = 0, v.ipTo = u""; }, 5, 0},
      {"incomplete pages", [](ExtendedPolicyValues& v) { v.pages = u"1-"; }, 5, 1061},
      {"pages past the end", [](ExtendedPolicyValues& v) { v.pages = u"1-3, 7"; }, 5, 1061},
      {"unknown page count", [](ExtendedPolicyValues& v) { v.pages = u"1-3, 7"; }, 0, 0},
      {"no open count", [](ExtendedPolicyValues& v) { v.openCount.clear(); }, 5, 1228},
      {"no print count", [](ExtendedPolicyValues& v) { v.printCount.clear(); }, 5, 1229},
      {"ip before pages", [](ExtendedPolicyValues& v) { v.ipTo = u"x", v.pages = u"1-"; }, 5, 1230},
  };
  for (const Case& c : cases) {
    ExtendedPolicyValues v = All();
    c.change(v);
    EXPECT_EQ(ValidateExtendedPolicy(v, c.pageCount), c.message) << c.what;
  }
}

TEST_F(ExtendedPolicyValuesTest, TheValueIsTheEncodedRightInfoAndReadsBackToTheSameChecks) {
  const ExtendedPolicyValues v = All();
  EXPECT_EQ(BuildRightInfoText(v, true),
            Doc(uR"(<QXRMSRightExt version="1"><RightInfo><OpenTimes Times="10"/><PrintTimes Times="2"/>)"
                uR"(<RestrictPageRange Pages="1-3, 5"/><RestrictIPRange From="10.0.0.1" To="10.0.0.9"/>)"
                uR"(</RightInfo></QXRMSRightExt>)"));
  const std::u16string value = BuildExtendedPolicyValue(v, true);
  ASSERT_FALSE(value.empty());
  ExtendedPolicyValues back;
  ASSERT_TRUE(ReadExtendedPolicyValue(value, &back));
  EXPECT_EQ(back.openCount, u"10");
  EXPECT_EQ(back.printCount, u"2");
  EXPECT_EQ(back.pages, u"1-3, 5");
  EXPECT_EQ(back.ipFrom, u"10.0.0.1");
  EXPECT_EQ(back.ipTo, u"10.0.0.9");
  // The XML above has no check flags, so reading has to set each one from the limit it finds.
  EXPECT_TRUE(back.openCheck && back.printCheck && back.pageCheck && back.ipCheck);
  EXPECT_FALSE(ReadExtendedPolicyValue(u"not base64 of anything", &back));
}

TEST_F(ExtendedPolicyValuesTest, CountsTakePartOnlyWithExtendedRightsSwitchedOn) {
  ExtendedPolicyValues counts;
  counts.openCount = u"3";
  counts.openCheck = 1;
  // With the count left out no limit remains to write, and the result is empty text rather than an
  // encoded policy without limits.
  EXPECT_TRUE(BuildExtendedPolicyValue(counts, false).empty());
  EXPECT_FALSE(BuildExtendedPolicyValue(counts, true).empty());
  ExtendedPolicyValues v = All();
  // The count checks are still 1 here; the false argument alone drops both count elements and
  // leaves the pages and the range.
  EXPECT_EQ(BuildRightInfoText(v, false),
            Doc(uR"(<QXRMSRightExt version="1"><RightInfo><RestrictPageRange Pages="1-3, 5"/>)"
                uR"(<RestrictIPRange From="10.0.0.1" To="10.0.0.9"/></RightInfo></QXRMSRightExt>)"));
}

}  // namespace
