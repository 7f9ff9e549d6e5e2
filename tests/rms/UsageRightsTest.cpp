/*
 * Checks RightImplies against a table of granted and requested right names, one expected answer
 * for each pair. Implication has a direction, so several pairs appear both ways round: PRINT gives
 * PRINTLOW and PRINTHIGH, while PRINTHIGH gives PRINTLOW but not PRINT. Null on either side must
 * give false, even when the granted right is OWNER.
 */
#include "rms/UsageRights.h"

#include <gtest/gtest.h>

#include <vector>

#include "win32/text.h"

namespace {

TEST(UsageRightsTest, RightImpliesFollowsTheImplicationTable) {
  struct Case {
    const char16_t* granted;
    const char16_t* requested;
    bool implied;
  };
  // A new implication needs its true row here and usually a false row for the reverse, since one
  // direction says nothing about the other: EDIT implies MODIFY, yet MODIFY does not imply EDIT.
  const std::vector<Case> cases = {
      // The same right, in any case; "OWNER" (in any case) implies everything.
      {u"PRINT", u"print", true},
      {u"owner", u"PRINT", true},
      {u"Owner", u"unknown", true},
      {u"CUSTOM", u"custom", true},
      // Every right implies "VIEW"; "VIEW" implies nothing else.
      {u"COMMENT", u"VIEW", true},
      {u"unknown", u"view", true},
      {u"VIEW", u"PRINTLOW", false},
      {u"VIEW", u"OWNER", false},
      {u"PRINTHIGH", u"PRINTLOW", true},
      {u"PRINT", u"PRINTLOW", true},
      {u"PRINTLOW", u"PRINTHIGH", false},
      {u"PRINT", u"PRINTHIGH", true},
      {u"ANNOTATE", u"FILLFORM", true},
      {u"MODIFY", u"FILLFORM", true},
      {u"edit", u"FillForm", true},
      {u"COMMENT", u"ANNOTATE", false},
      {u"EDIT", u"ANNOTATE", true},
      {u"MODIFY", u"ASSEMBLE", true},
      {u"EDIT", u"ASSEMBLE", true},
      {u"ANNOTATE", u"ASSEMBLE", false},
      {u"EDIT", u"MODIFY", true},
      {u"EXTRACT", u"EXTRACTACCESS", true},
      {u"EXPORT", u"EXTRACTACCESS", true},
      {u"EXPORT", u"EXTRACT", true},
      {u"EDIT", u"EXTRACT", false},
      {u"OBJMODEL", u"RUNJAVASCRIPT", true},
      {u"RUNJAVASCRIPT", u"OBJMODEL", true},
      // Rights without a row are implied only by themselves and "OWNER".
      {u"EDIT", u"DOCEDIT", false},
      {u"MODIFY", u"EDIT", false},
      {u"PRINTHIGH", u"PRINT", false},
      {u"EXTRACT", u"EXPORT", false},
      {u"EDIT", u"LIMITEDEDIT", false},
      {u"ANNOTATE", u"COMMENT", false},
      {u"EDIT", u"VIEWRIGHTSDATA", false},
      {u"EDIT", u"OWNER", false},
      {u"ANYONE", u"PRINT", false},
      {u"EDIT", u"", false},
      // Missing arguments.
      {nullptr, u"VIEW", false},
      {u"OWNER", nullptr, false},
      {nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    // Null is replaced by a readable word for the trace text alone; RightImplies still receives
    // the null pointer itself.
    SCOPED_TRACE(qw::WideToUtf8(c.granted ? c.granted : u"(null)") + " -> " +
                 qw::WideToUtf8(c.requested ? c.requested : u"(null)"));
    EXPECT_EQ(RightImplies(c.granted, c.requested), c.implied);
  }
}

}  // namespace
