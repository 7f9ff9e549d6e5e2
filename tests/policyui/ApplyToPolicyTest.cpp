/*
 * Checks how a rights template, parsed from XrML text, hands its terms to a policy. Each test
 * fills an XrmlText with fragments; Apply parses it into a record and copies that into a new
 * policy, whose getters the test then reads. Small readers turn the policy's users and application
 * data into plain values, so whole lists are compared at once, order included. The policy's term
 * getters return 0 when a term is present and 1 when it is not set, so the return code matters as
 * much as the value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PluginFixture.h"
#include "ScopedSetting.h"
#include "TemplateTestSupport.h"
#include "policyui/RightsTemplate.h"
#include "rms/RightsPolicy.h"
#include "rms/UsageRights.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

using namespace templatetest;

// A plain copy of one user entry. The defaulted comparison covers the order of the rights too, so
// {VIEW, PRINT} and {PRINT, VIEW} differ.
struct PolicyUser {
  int32_t type;
  std::u16string id;
  std::vector<std::u16string> rights;
  bool operator==(const PolicyUser&) const = default;
};

class ApplyToPolicyTest : public qtest::PluginTest {
 protected:
  // Keeps local time equal to UTC, so the expected hours are those written in the templates.
  qtest::ScopedSetting utc_{"UTC_OFFSET_MINUTES", "0"};

  // A policy built from scratch with no RMS client bound: it has no licence
  // handle, but keeps every property the template gives it.
  static std::unique_ptr<RightsPolicy> Apply(const XrmlText& text) {
    RightsTemplateRecord record;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(record.LoadFromText(text.Wide().c_str()), 0);
    // The cast gives the null a type and so names the constructor that takes an issuer. The second
    // null leaves out the place for that constructor's HRESULT.
    auto policy = std::make_unique<RightsPolicy>(static_cast<const IPC_TEMPLATE_ISSUER*>(nullptr), nullptr);
    EXPECT_EQ(record.ApplyToPolicy(policy.get()), 0);
    return policy;
  }

  static std::vector<PolicyUser> UsersOf(const RightsPolicy& policy) {
    std::vector<PolicyUser> out;
    int32_t count = 0;
    policy.GetUserRightsCount(&count);
    for (int32_t i = 0; i < count; ++i) {
      UserRightsEntry* entry = nullptr;
      // An entry that cannot be read is skipped, which leaves the list short and makes the
      // comparison fail instead of following a null pointer.
      if (policy.GetUserRightsAt(i, &entry) != 0) continue;
      PolicyUser user{entry->userType, TextOf(entry->userId), {}};
      for (int32_t r = 0; r < HostWideStringArrayGetSize(entry->rights); ++r) {
        user.rights.push_back(TextOf(HostWideStringArrayGetAt(entry->rights, r)));
      }
      out.push_back(std::move(user));
    }
    return out;
  }

  static std::vector<std::u16string> AppDataNames(const RightsPolicy& policy) {
    std::vector<std::u16string> out;
    int32_t count = 0;
    policy.GetAppDataCount(&count);
    for (int32_t i = 0; i < count; ++i) {
      AppDataEntry* entry = nullptr;
      if (policy.GetAppDataAt(i, &entry) == 0) out.push_back(TextOf(entry->name) + u"=" + TextOf(entry->value));
    }
    return out;
  }

  // Returns 0 both for an unset interval and for a stored zero; a test that must tell them apart
  // calls GetIntervalTime and looks at its result.
  static int32_t IntervalOf(const RightsPolicy& policy) {
    int32_t days = 0;
    policy.GetIntervalTime(&days);
    return days;
  }
};

TEST_F(ApplyToPolicyTest, CopiesTheTemplateIntoThePolicy) {
  XrmlText t;
  t.descriptor = Names(
      "LCID 1033:NAME Confidential:DESCRIPTION Staff only;\nLCID1031:NAME Vertraulich:DESCRIPTION Nur intern;\n"
      "LCID1036:NAME :DESCRIPTION refused by the policy;");
  t.points =
      "<DISTRIBUTIONPOINT><OBJECT type=\"Referral-Info\"><ADDRESS>mailto:owner@example.com</ADDRESS></OBJECT>"
      "</DISTRIBUTIONPOINT>";
  t.preconditions = Range("2026-03-01T08:00Z", "2026-03-03T08:30Z");
  // Alice and ANYONE are named in two blocks each but come back as one user each with VIEW and
  // PRINT, "ANYONE" and "anyone" being matched without regard to case. Bob is named only under
  // EDIT, yet holds VIEW before it. The users come back in the reverse of the order in which the
  // template first names them.
  t.rights = Right("VIEW", Email("alice@example.com") + Internal("ANYONE") + Internal("Owner")) +
             Right("RIGHT", Email("alice@example.com") + Internal("anyone"), "", "name=\"PRINT\"") +
             Right("EDIT", Email("bob@example.com"), "<TIME><INTERVALTIME days=\"30\"/></TIME>");
  t.appData =
      "<AUTHENTICATEDDATA name=\"QXRMSDWM-Draft\">eJwLAQ==</AUTHENTICATEDDATA>"
      "<AUTHENTICATEDDATA name=\"QXRMSExtension\">eJwrAQ==</AUTHENTICATEDDATA>";

  auto policy = Apply(t);

  int32_t count = 0;
  policy->GetDescriptorCount(&count);
  // Three names go in and two come out: the entry for 1036 has an empty name and is dropped,
  // without making ApplyToPolicy fail.
  ASSERT_EQ(count, 2);
  DescriptorEntry* descriptor = nullptr;
  ASSERT_EQ(policy->GetDescriptorAt(1, &descriptor), 0);
  EXPECT_EQ(descriptor->lcid, 1031u);
  EXPECT_EQ(TextOf(descriptor->name), u"Vertraulich");
  EXPECT_EQ(TextOf(descriptor->description), u"Nur intern");

  SYSTEMTIME start{};
  uint32_t minutes = 0;
  ASSERT_EQ(policy->GetValidity(&start, &minutes), 0);
  EXPECT_EQ(start.wYear, 2026);
  EXPECT_EQ(start.wMonth, 3);
  EXPECT_EQ(start.wDay, 1);
  EXPECT_EQ(start.wHour, 8);
  // From 1 March 08:00 to 3 March 08:30 is two days and 30 minutes, 2 * 1440 + 30 = 2910.
  EXPECT_EQ(minutes, 2u * 1440 + 30);
  // Only the EDIT block carries the 30 days, but the policy has a single interval for all its
  // users.
  EXPECT_EQ(IntervalOf(*policy), 30);

  // The owner is the licence's own business; ANYONE goes through its grant.
  EXPECT_EQ(UsersOf(*policy), (std::vector<PolicyUser>{
                                  {1, u"bob@example.com", {u"VIEW", u"EDIT"}},
                                  {2, u"ANYONE", {u"VIEW", u"PRINT"}},
                                  {1, u"alice@example.com", {u"VIEW", u"PRINT"}},
                              }));
  // Application data also comes back in reverse order, the last entry of the template first.
  EXPECT_EQ(AppDataNames(*policy),
            (std::vector<std::u16string>{u"QXRMSExtension=eJwrAQ==", u"QXRMSDWM-Draft=eJwLAQ=="}));

  WCHAR* referral = nullptr;
  ASSERT_EQ(policy->GetReferralUrl(&referral), 0);
  EXPECT_EQ(std::u16string(referral), u"mailto:owner@example.com");
  // The getter returns a new array that the caller must delete.
  delete[] referral;
}

TEST_F(ApplyToPolicyTest, ExpiryInDaysStartsNowAndOverridesTheStoredRange) {
  XrmlText t;
  // The range spans two days and the interval seven, so the 7 * 1440 = 10080 minutes expected
  // below show which of them won.
  t.preconditions = Range("2026-03-01T08:00Z", "2026-03-03T08:00Z") + "<INTERVALTIME days=\"7\"/>";
  SYSTEMTIME before{};
  // The start is taken from the clock inside Apply, so it cannot be compared with a fixed time;
  // readings before and after bracket it instead.
  GetSystemTime(&before);
  auto policy = Apply(t);
  SYSTEMTIME after{};
  GetSystemTime(&after);

  SYSTEMTIME start{};
  uint32_t minutes = 0;
  ASSERT_EQ(policy->GetValidity(&start, &minutes), 0);
  EXPECT_EQ(minutes, 7u * 1440);
  FILETIME lo{}, hi{}, at{};
  SystemTimeToFileTime(&before, &lo);
  SystemTimeToFileTime(&after, &hi);
  SystemTimeToFileTime(&start, &at);
  // A FILETIME is a 64-bit count of 100-nanosecond ticks split into two halves, which must be
  // joined before they can be compared.
  auto ticks = [](const FILETIME& f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  // SYSTEMTIME keeps milliseconds; the start lies between the two readings.
  EXPECT_GE(ticks(at) + 10000, ticks(lo));
  // 10000 ticks are one millisecond, the tolerance allowed at either end.
  EXPECT_LE(ticks(at), ticks(hi) + 10000);
}

TEST_F(ApplyToPolicyTest, ExpiryDaysBelowOneOrPastTheCalendarGiveNoExpiryTerm) {
  // Days of 0 or -3 are ignored and the stored range of 2 * 1440 = 2880 minutes applies. The two
  // large values set no validity: 20000000 days is more than 54,000 years, beyond the last year a
  // SYSTEMTIME can hold.
  const struct {
    const char* days;
    uint32_t minutes;  // 0: no validity
  } cases[] = {{"0", 2 * 1440}, {"-3", 2 * 1440}, {"2147483647", 0}, {"20000000", 0}};
  for (const auto& c : cases) {
    XrmlText t;
    t.preconditions = std::string("<INTERVALTIME days=\"") + c.days + "\"/>";
    // Only the cases that should fall back are given a range to fall back on.
    if (c.minutes) t.preconditions += Range("2026-03-01T08:00Z", "2026-03-03T08:00Z");
    auto policy = Apply(t);
    uint32_t minutes = 0;
    EXPECT_EQ(policy->GetValidity(nullptr, &minutes), c.minutes ? 0 : 1) << c.days;
    if (c.minutes) {
      EXPECT_EQ(minutes, c.minutes) << c.days;
    }
  }
}

TEST_F(ApplyToPolicyTest, NoLicenceCacheBecomesAnIntervalOfZero) {
  // Only the value "1" has an effect: it replaces the 30 days with 0 and the entry itself is not
  // passed on. With "0" or "yes" the interval stays at 30 and NOLICCACHE is copied like any other
  // data.
  const struct {
    const char* value;
    int32_t interval;
    std::vector<std::u16string> appData;
  } cases[] = {
      {"1", 0, {u"OTHER=x"}},
      {"0", 30, {u"OTHER=x", u"NOLICCACHE=0"}},
      {"yes", 30, {u"OTHER=x", u"NOLICCACHE=yes"}},
  };
  for (const auto& c : cases) {
    XrmlText t;
    t.rights = Right("VIEW", Email("a@example.com"), "<TIME><INTERVALTIME days=\"30\"/></TIME>");
    t.appData = std::string("<AUTHENTICATEDDATA name=\"NOLICCACHE\">") + c.value +
                "</AUTHENTICATEDDATA><AUTHENTICATEDDATA name=\"OTHER\">x</AUTHENTICATEDDATA>";
    auto policy = Apply(t);
    EXPECT_EQ(IntervalOf(*policy), c.interval) << c.value;
    EXPECT_EQ(AppDataNames(*policy), c.appData) << c.value;
  }
}

TEST_F(ApplyToPolicyTest, AMinimalTemplateLeavesThePolicyTermsUnset) {
  auto policy = Apply(XrmlText());
  // Both outputs may be null when only the presence of a validity is of interest.
  EXPECT_EQ(policy->GetValidity(nullptr, nullptr), 1);
  int32_t days = 0;
  EXPECT_EQ(policy->GetIntervalTime(&days), 1);
  WCHAR* referral = nullptr;
  EXPECT_EQ(policy->GetReferralUrl(&referral), 1);
  EXPECT_EQ(UsersOf(*policy), (std::vector<PolicyUser>{{1, u"alice@example.com", {u"VIEW"}}}));

  RightsTemplateRecord record;
  EXPECT_EQ(record.ApplyToPolicy(nullptr), 1);
}

// A user made for a template holds "VIEW" before its first right, so one
// given only "OWNER" comes back holding both. That changes nothing anyone
// reads: every right implies "VIEW", the restrict dialogs read the level, and
// the template pages check what the rights imply. A file listing "OWNER"
// alone, as another program may write it, reads back the same.
TEST_F(ApplyToPolicyTest, AUserGivenOnlyOwnerReadsBackAtFullControlWithOrWithoutView) {
  const WCHAR* const kPageRights[] = {u"OWNER",    u"VIEW",          u"PRINTLOW", u"PRINTHIGH",
                                      u"MODIFY",   u"ASSEMBLE",      u"EXTRACT",  u"EXTRACTACCESS",
                                      u"ANNOTATE", u"FILLFORM",      u"RUNJAVASCRIPT"};
  for (const char* stored : {"owner alone", "view and owner"}) {
    SCOPED_TRACE(stored);
    XrmlText t;
    t.rights = Right("OWNER", Email("carol@example.com"));
    // VIEW is put in front of OWNER, so the two rounds differ only in what the file lists; the
    // expectations below are the same for both.
    if (std::string(stored) == "view and owner") t.rights = Right("VIEW", Email("carol@example.com")) + t.rights;
    auto policy = Apply(t);
    UserRightsEntry* carol = nullptr;
    ASSERT_EQ(policy->FindUserRights(u"carol@example.com", &carol), 0);
    std::vector<std::u16string> held;
    for (int32_t r = 0; r < HostWideStringArrayGetSize(carol->rights); ++r)
      held.push_back(TextOf(HostWideStringArrayGetAt(carol->rights, r)));
    // Sorted because the set of rights is what counts here, not their order.
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::u16string>{u"OWNER", u"VIEW"}));
    int32_t level = 0;
    ASSERT_EQ(policy->GetUserLevel(u"carol@example.com", &level), 0);
    EXPECT_EQ(level, kUserLevelFullControl);
    for (const WCHAR* right : kPageRights) {
      bool implied = false;
      // A page right counts as held if any of the user's rights implies it. Comparing that with
      // what OWNER alone implies shows that the extra VIEW adds nothing on any page.
      for (const std::u16string& mine : held) implied = implied || RightImplies(mine.c_str(), right);
      EXPECT_EQ(implied, RightImplies(u"OWNER", right)) << qw::WideToUtf8(right);
    }
  }
}

}  // namespace
