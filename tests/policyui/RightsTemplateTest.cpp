/*
 * Builds license XML from small text helpers, loads it into a RightsTemplateRecord or
 * TemplateXmlTree, and compares what comes back with literal values. DescriptorsOf, UsersOf and
 * AppDataOf walk a record through its count and index getters and copy the entries into plain
 * values, so one comparison checks content and order together. Several tests are tables in which a
 * row changes a default XrmlText, loads a fresh record and labels a failure with its own text. The
 * load and getter calls return 0 for success, while IsLoaded returns 1 for a loaded record.
 */
#include "policyui/RightsTemplate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PluginFixture.h"
#include "ScopedSetting.h"
#include "TemplateTestSupport.h"
#include "rms/RightsPolicy.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "host/host.h"
#include "win32/diagnostics.h"

namespace {

using namespace templatetest;

struct Descriptor {
  LCID lcid;
  std::u16string name;
  std::u16string description;
  bool operator==(const Descriptor&) const = default;
};

// The defaulted equality compares the rights as a sequence, so an expected User must list them in
// the order the record stored them, not just the same set.
struct User {
  int32_t type;
  std::u16string id;
  std::vector<std::u16string> rights;
  bool operator==(const User&) const = default;
};

// An index whose getter fails is left out, so such a failure shows up in the caller's comparison
// as a shorter list. The entry is only read through its pointer and not released here, unlike the
// referral address, which the caller frees.
std::vector<Descriptor> DescriptorsOf(const RightsTemplateRecord& record) {
  std::vector<Descriptor> out;
  int32_t count = 0;
  record.GetDescriptorCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    DescriptorEntry* entry = nullptr;
    if (record.GetDescriptor(i, &entry) == 0) {
      out.push_back({entry->lcid, TextOf(entry->name), TextOf(entry->description)});
    }
  }
  return out;
}

std::vector<User> UsersOf(const RightsTemplateRecord& record) {
  std::vector<User> out;
  int32_t count = 0;
  record.GetUserCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    UserRightsEntry* entry = nullptr;
    if (record.GetUser(i, &entry) != 0) continue;
    // The rights start empty and are filled by the loop below in stored order, so UsersOf also
    // shows in which order the rights were found.
    User user{entry->userType, TextOf(entry->userId), {}};
    for (int32_t r = 0; r < HostWideStringArrayGetSize(entry->rights); ++r) {
      user.rights.push_back(TextOf(HostWideStringArrayGetAt(entry->rights, r)));
    }
    out.push_back(std::move(user));
  }
  return out;
}

std::vector<std::pair<std::u16string, std::u16string>> AppDataOf(const RightsTemplateRecord& record) {
  std::vector<std::pair<std::u16string, std::u16string>> out;
  int32_t count = 0;
  record.GetAppDataCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    AppDataEntry* entry = nullptr;
    if (record.GetAppData(i, &entry) == 0) {
      // The full template writes NOLICCACHE with lcid="1033", and its entry must still report 0.
      // Checking here covers each entry a test reads.
      EXPECT_EQ(entry->lcid, 0u);
      out.emplace_back(TextOf(entry->name), TextOf(entry->value));
    }
  }
  return out;
}

// The UTC fields read; GetValidity itself gives local time.
std::string Utc(const SYSTEMTIME& t) {
  // Five WORD values of at most five digits, four separators and the terminator need 30 bytes, so
  // 32 are enough even for nonsense dates.
  char text[32];
  // Seconds are left out: a time written as 03:04:59 prints as 03:04, and no test here notices
  // seconds in a result.
  snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
  return text;
}

// googletest makes a new fixture object for each test, so the offset member is in place before the
// body runs and lasts until after it. A test that needs another offset nests its own
// ScopedSetting.
class RightsTemplateTest : public qtest::PluginTest {
 protected:
  // Local time is UTC here, so validity reads back as written.
  qtest::ScopedSetting utc_{"UTC_OFFSET_MINUTES", "0"};

  // Folds the return code and both times into one string, so a table row can expect either "none"
  // or "from/until".
  static std::string ValidityOf(const RightsTemplateRecord& record) {
    SYSTEMTIME from{}, until{};
    if (record.GetValidity(&from, &until) != 0) return "none";
    return Utc(from) + "/" + Utc(until);
  }
};

TEST_F(RightsTemplateTest, ReadsEveryPartOfAFullTemplate) {
  XrmlText t;
  // The first description has a ';' inside its text, and the second entry has no space after LCID;
  // both must come through, with the closing ';' of each entry removed.
  t.descriptor = Names(
      "LCID 1033:NAME Confidential:DESCRIPTION Staff only; no partners;\n"
      "LCID1031:NAME Vertraulich:DESCRIPTION Nur Mitarbeiter;");
  // Two points carry the referral type, differing only in letter case. The mailto address expected
  // below is the earlier one, so a later match must not replace it.
  t.points =
      "<DISTRIBUTIONPOINT><OBJECT type=\"License-Acquisition-URL\"><ADDRESS type=\"URL\">https://rms.example/lic"
      "</ADDRESS></OBJECT></DISTRIBUTIONPOINT>"
      "<DISTRIBUTIONPOINT><OBJECT type=\"Referral-Info\"><ADDRESS type=\"URL\">mailto:owner@example.com</ADDRESS>"
      "</OBJECT></DISTRIBUTIONPOINT>"
      "<DISTRIBUTIONPOINT><OBJECT type=\"referral-info\"><ADDRESS type=\"URL\">https://later.example</ADDRESS>"
      "</OBJECT></DISTRIBUTIONPOINT>";
  // FROM has seconds and UNTIL has none, so both ways of writing a time are read in one load.
  t.preconditions = Range("2026-01-02T03:04:59Z", "2027-05-06T07:08Z") + "<INTERVALTIME days=\"7\"/>";
  // Traced from the end: PRINT creates alice; EDIT adds to her through ALICE and creates bob;
  // RIGHT named PRINT adds nothing, as alice has it; VIEW then reaches Bob, skips Everybody,
  // creates OWNER and Anyone, and ends with alice. An entry keeps the spelling of its first visit,
  // which is why both addresses come out in lower case.
  t.rights = Right("VIEW", Email("alice@example.com") + Internal("Anyone") + Internal("OWNER") +
                               Internal("Everybody") + Email("Bob@Example.com")) +
             Right("RIGHT", Email("alice@example.com"), "", "name=\"PRINT\"") +
             Right("EDIT", Email("bob@example.com") + Email("ALICE@example.com"),
                   "<TIME><INTERVALTIME days=\"30\"/></TIME>") +
             Right("PRINT", Email("alice@example.com"));
  t.appData =
      "<AUTHENTICATEDDATA id=\"APPSPECIFIC\" name=\"NOLICCACHE\" lcid=\"1033\">1</AUTHENTICATEDDATA>"
      "<AUTHENTICATEDDATA id=\"APPSPECIFIC\" lcid=\"1033\">no name</AUTHENTICATEDDATA>"
      "<AUTHENTICATEDDATA id=\"APPSPECIFIC\" name=\"EMPTY\"></AUTHENTICATEDDATA>"
      "<AUTHENTICATEDDATA id=\"APPSPECIFIC\" name=\"QXRMSExtension\">eJwLAQ==</AUTHENTICATEDDATA>";

  RightsTemplateRecord record;
  ASSERT_EQ(record.LoadFromText(t.Wide().c_str()), 0);
  // Starts at -1 so that the 0 expected below can only come from the call having written it.
  int32_t official = -1;
  EXPECT_EQ(record.IsLoaded(&official), 1);
  EXPECT_EQ(official, 0);

  CHostWideString id;
  EXPECT_EQ(record.GetTemplateId(id), 0);
  EXPECT_EQ(TextOf(id), u"{5A1E0001-0000-4000-8000-000000000001}");
  EXPECT_EQ(DescriptorsOf(record), (std::vector<Descriptor>{
                                       {1033, u"Confidential", u"Staff only; no partners"},
                                       {1031, u"Vertraulich", u"Nur Mitarbeiter"},
                                   }));

  // The address arrives as an array the caller must release with delete[]. The assertion on the
  // result comes first because building a string from a null pointer is undefined.
  WCHAR* referral = nullptr;
  ASSERT_EQ(record.GetReferralAddress(&referral), 0);
  EXPECT_EQ(std::u16string(referral), u"mailto:owner@example.com");
  delete[] referral;

  EXPECT_EQ(ValidityOf(record), "2026-01-02T03:04/2027-05-06T07:08");
  // The two intervals differ on purpose: 7 comes from the preconditions and 30 from the TIME
  // inside EDIT, so reading the wrong one fails. The variable is reused, so a second call that
  // wrote nothing would leave 7.
  int32_t days = 0;
  EXPECT_EQ(record.GetIntervalDays(&days), 0);
  EXPECT_EQ(days, 7);
  EXPECT_EQ(record.GetUsageLicenseDays(&days), 0);
  EXPECT_EQ(days, 30);

  // Rights are visited last to first and principals last to first; one entry
  // per user and type whatever the letter case, each right once.
  EXPECT_EQ(UsersOf(record), (std::vector<User>{
                                 {1, u"alice@example.com", {u"PRINT", u"EDIT", u"VIEW"}},
                                 {1, u"bob@example.com", {u"EDIT", u"VIEW"}},
                                 {2, u"OWNER", {u"VIEW"}},
                                 {2, u"Anyone", {u"VIEW"}},
                             }));
  // Last to first, without the entry lacking a name or a value.
  EXPECT_EQ(AppDataOf(record), (std::vector<std::pair<std::u16string, std::u16string>>{
                                   {u"QXRMSExtension", u"eJwLAQ=="},
                                   {u"NOLICCACHE", u"1"},
                               }));
}

// The type is matched without regard to letter case, and only the official wording sets the flag.
// A refused type also has to write 0 into the flag, which is why it starts at -1 below.
TEST_F(RightsTemplateTest, BodyTypeDecidesWhetherTheTemplateLoads) {
  const struct {
    const char* type;
    HRESULT result;
    int32_t loaded;
    int32_t official;
  } cases[] = {
      {"Microsoft Rights Template", 0, 1, 0},
      {"Microsoft Official Rights Template", 0, 1, 1},
      {"microsoft official rights template", 0, 1, 1},
      {"Publishing License", 1, 0, 0},
      {"", 1, 0, 0},
  };
  for (const auto& c : cases) {
    XrmlText t;
    t.type = c.type;
    RightsTemplateRecord record;
    EXPECT_EQ(record.LoadFromText(t.Wide().c_str()), c.result) << c.type;
    int32_t official = -1;
    EXPECT_EQ(record.IsLoaded(&official), c.loaded) << c.type;
    EXPECT_EQ(official, c.official) << c.type;
    int32_t count = -1;
    record.GetDescriptorCount(&count);
    // The default text has one descriptor, so the loaded column doubles as the expected count: 1
    // after an accepted type, 0 after a refused one.
    EXPECT_EQ(count, c.loaded) << c.type;
  }
}

// A failed load can still leave IsLoaded at 1: once the body type is accepted the record counts as
// loaded, even if a required part is then missing. Callers must therefore check the load's own
// result.
TEST_F(RightsTemplateTest, MissingRequiredPartsFailTheLoad) {
  // The lambdas are called on the spot, so a row can change one field of a default XrmlText inside
  // the initialiser. The counts show the reading order: without ISSUEDTIME no descriptor is read,
  // without WORK the descriptor is already there.
  const struct {
    const char* what;
    XrmlText text;
    int32_t loaded;
    int32_t descriptors;
  } cases[] = {
      {"no ISSUEDTIME", [] { XrmlText t; t.issued = ""; return t; }(), 1, 0},
      {"empty ISSUEDTIME", [] { XrmlText t; t.issued = "<ISSUEDTIME></ISSUEDTIME>"; return t; }(), 1, 0},
      {"no DESCRIPTOR", [] { XrmlText t; t.descriptor = ""; return t; }(), 1, 0},
      // Read up to the missing element.
      {"no WORK", [] { XrmlText t; t.work = false; return t; }(), 1, 1},
  };
  for (const auto& c : cases) {
    RightsTemplateRecord record;
    EXPECT_EQ(record.LoadFromText(c.text.Wide().c_str()), 1) << c.what;
    EXPECT_EQ(record.IsLoaded(nullptr), c.loaded) << c.what;
    int32_t count = -1;
    record.GetDescriptorCount(&count);
    EXPECT_EQ(count, c.descriptors) << c.what;
  }
  // These fail before a type is accepted, so IsLoaded stays 0. The second has a valid type but
  // unclosed elements, which shows that the text must parse as a whole before its type counts.
  for (const char16_t* text : {u"", u"<XrML><BODY type=\"Microsoft Rights Template\">", u"<XrML/>", u"plain"}) {
    RightsTemplateRecord record;
    EXPECT_EQ(record.LoadFromText(text), 1);
    EXPECT_EQ(record.IsLoaded(nullptr), 0);
  }
  RightsTemplateRecord record;
  EXPECT_EQ(record.LoadFromText(nullptr), 1);
}

// Rights, referral address and validity are optional: the load succeeds and each getter reports
// the absence in its own way.
TEST_F(RightsTemplateTest, WithoutRightsListTheTemplateHasNoUsers) {
  XrmlText t;
  t.rights = "";
  RightsTemplateRecord record;
  EXPECT_EQ(record.LoadFromText(t.Wide().c_str()), 0);
  EXPECT_TRUE(UsersOf(record).empty());
  // Starts at 0 so that -1, the value for no usage limit found, must have been written.
  int32_t days = 0;
  record.GetUsageLicenseDays(&days);
  EXPECT_EQ(days, -1);
  WCHAR* referral = nullptr;
  EXPECT_EQ(record.GetReferralAddress(&referral), 1);
  EXPECT_EQ(ValidityOf(record), "none");
}

// The names text never fails the load: each row expects 0, and a bad entry only shortens the
// descriptor list.
TEST_F(RightsTemplateTest, IdentificationEntries) {
  // The number rows probe the width of the LCID. 66567 is 65536 + 1031, so cutting it to 16 bits
  // would turn it into 1031. 99999999999 does not fit 32 bits and would wrap to 1215752191, a
  // non-zero value that would pass for a language, so it has to be dropped. The same LCID twice
  // gives two entries, and texts such as "LC;" are shorter than the prefix they are compared with.
  const struct {
    const char* names;
    std::vector<Descriptor> expected;
  } cases[] = {
      {"LCID 1033:NAME A:DESCRIPTION a;\nLCID1031:NAME B:DESCRIPTION b;", {{1033, u"A", u"a"}, {1031, u"B", u"b"}}},
      // A ';' without a line feed and a colon in place stays in the text.
      {"LCID 1033:NAME A;B:DESCRIPTION x;y;\nz;", {{1033, u"A;B", u"x;y;\nz"}}},
      {"LCID 66567:NAME Five:DESCRIPTION digits;\nLCID66567:NAME Again:DESCRIPTION d;",
       {{66567, u"Five", u"digits"}, {66567, u"Again", u"d"}}},
      {"LCID 1033:NAME :DESCRIPTION ;", {{1033, u"", u""}}},
      // Text after the last complete entry, or without any ';', gives nothing.
      {"LCID 1033:NAME A:DESCRIPTION a;\nLCID1031:NAME B:DESCRIPTION b", {{1033, u"A", u"a"}}},
      {"LCID 1033:NAME A:DESCRIPTION a", {}},
      {"", {}},
      // Malformed entries are dropped, the rest kept.
      {"LCID 0:NAME Zero:DESCRIPTION z;\nLCID1031:NAME B:DESCRIPTION b;", {{1031, u"B", u"b"}}},
      {"LCID 10x3:NAME G:DESCRIPTION g;", {}},
      {"LCID :NAME G:DESCRIPTION g;", {}},
      {"LCID -1033:NAME G:DESCRIPTION g;", {}},
      {"LCID 99999999999:NAME G:DESCRIPTION g;", {}},
      {"LCID 4294967296:NAME G:DESCRIPTION g;", {}},
      {"LCID 1033:NAMEX:DESCRIPTION g;", {}},
      {"LCID 1033:NAME only a name;", {}},
      {"LC;", {}},
      {";", {}},
      {"LCID 1033;\n", {}},
      {";\nLCID1031:NAME B:DESCRIPTION b;", {{1031, u"B", u"b"}}},
  };
  for (const auto& c : cases) {
    XrmlText t;
    t.descriptor = Names(c.names);
    RightsTemplateRecord record;
    EXPECT_EQ(record.LoadFromText(t.Wide().c_str()), 0) << c.names;
    EXPECT_EQ(DescriptorsOf(record), c.expected) << c.names;
  }
}

// Skipping is silent: each load returns 0 and only the user list shows what was left out.
TEST_F(RightsTemplateTest, RightsAndPrincipalsThatAreSkipped) {
  // For an e-mail principal the address comes from NAME alone: with ID "x" and a NAME the user is
  // the NAME, and an address found only in ID is not used instead. A name attribute holding just a
  // space counts as empty. Internal principals match in any letter case but keep the spelling
  // written, as "anyone" shows.
  const struct {
    const char* what;
    std::string rights;
    std::vector<User> expected;
  } cases[] = {
      {"RIGHT without a name", Right("RIGHT", Email("a@example.com")), {}},
      {"RIGHT with an empty name", Right("RIGHT", Email("a@example.com"), "", "name=\" \""), {}},
      {"RIGHT and PRINT are one right",
       Right("RIGHT", Email("a@example.com"), "", "name=\"PRINT\"") + Right("PRINT", Email("a@example.com")),
       {{1, u"a@example.com", {u"PRINT"}}}},
      {"no CONDITIONLIST", "<VIEW><ACCESS>" + Email("a@example.com") + "</ACCESS></VIEW>", {}},
      {"principal without OBJECT", Right("VIEW", "<PRINCIPAL/>"), {}},
      {"principal without ID", Right("VIEW", "<PRINCIPAL><OBJECT><NAME>a@example.com</NAME></OBJECT></PRINCIPAL>"),
       {}},
      {"e-mail principal without NAME",
       Right("VIEW", "<PRINCIPAL><OBJECT><ID type=\"Email\">a@example.com</ID></OBJECT></PRINCIPAL>"), {}},
      {"ID without a type is an e-mail user",
       Right("VIEW", "<PRINCIPAL><OBJECT><ID>x</ID><NAME>a@example.com</NAME></OBJECT></PRINCIPAL>"),
       {{1, u"a@example.com", {u"VIEW"}}}},
      {"other internal principal", Right("VIEW", Internal("Administrators")), {}},
      {"text between rights", "text" + Right("VIEW", Internal("anyone")) + "more", {{2, u"anyone", {u"VIEW"}}}},
  };
  for (const auto& c : cases) {
    XrmlText t;
    t.rights = c.rights;
    RightsTemplateRecord record;
    EXPECT_EQ(record.LoadFromText(t.Wide().c_str()), 0) << c.what;
    EXPECT_EQ(UsersOf(record), c.expected) << c.what;
  }
}

// A range that is unreadable, incomplete or not ascending is treated as absent and does not fail
// the load.
TEST_F(RightsTemplateTest, ValidityRanges) {
  const std::string good = Range("2026-01-01T00:00Z", "2026-02-01T12:30Z");
  // Times are compared by the minute: 10:10:00 to 10:10:59 counts as equal and gives none. A bare
  // date means midnight. The last two rows set a right's own range against the stored one, which
  // is replaced only by a valid range.
  const struct {
    const char* what;
    std::string preconditions;
    std::string rightTimes;
    const char* expected;
  } cases[] = {
      {"stored range", good, "", "2026-01-01T00:00/2026-02-01T12:30"},
      {"end before start", Range("2026-02-01T00:00Z", "2026-01-01T00:00Z"), "", "none"},
      {"end equal to start", Range("2026-02-01T10:10:00Z", "2026-02-01T10:10:59Z"), "", "none"},
      {"garbage time", Range("soon", "2026-01-01T00:00Z"), "", "none"},
      {"month out of range", Range("2026-13-01T00:00Z", "2027-01-01T00:00Z"), "", "none"},
      {"only a date", Range("2026-01-01", "2026-01-02"), "", "2026-01-01T00:00/2026-01-02T00:00"},
      {"no UNTIL", "<RANGETIME><FROM>2026-01-01T00:00Z</FROM></RANGETIME>", "", "none"},
      {"a right's range replaces the stored one", good,
       "<TIME>" + Range("2030-01-01T00:00Z", "2030-01-02T00:00Z") + "</TIME>", "2030-01-01T00:00/2030-01-02T00:00"},
      {"a right's bad range keeps the stored one", good,
       "<TIME>" + Range("2030-01-02T00:00Z", "2030-01-01T00:00Z") + "</TIME>", "2026-01-01T00:00/2026-02-01T12:30"},
  };
  for (const auto& c : cases) {
    XrmlText t;
    t.preconditions = c.preconditions;
    t.rights = Right("VIEW", Email("a@example.com"), c.rightTimes);
    RightsTemplateRecord record;
    EXPECT_EQ(record.LoadFromText(t.Wide().c_str()), 0) << c.what;
    EXPECT_EQ(ValidityOf(record), c.expected) << c.what;
  }
}

TEST_F(RightsTemplateTest, ValidityIsReportedInLocalTime) {
  // Replaces the fixture's zero offset until the body ends. With 90 minutes, midnight UTC reads as
  // 01:30 on the same day, at both ends of the range.
  qtest::ScopedSetting offset("UTC_OFFSET_MINUTES", "90");
  XrmlText t;
  t.preconditions = Range("2026-01-01T00:00Z", "2026-01-02T00:00Z");
  RightsTemplateRecord record;
  ASSERT_EQ(record.LoadFromText(t.Wide().c_str()), 0);
  EXPECT_EQ(ValidityOf(record), "2026-01-01T01:30/2026-01-02T01:30");
}

// Among entries of one language the last wins, so 1031 gives De2 rather than De1. A language that
// is not there falls back to the system's, and if that is missing too, to the first entry in the
// list.
TEST_F(RightsTemplateTest, FindDescriptorPrefersTheAskedThenTheSystemLanguage) {
  XrmlText t;
  t.descriptor = Names(
      "LCID 1031:NAME De1:DESCRIPTION d;\nLCID1033:NAME En1:DESCRIPTION e;\n"
      "LCID1036:NAME Fr:DESCRIPTION f;\nLCID1033:NAME En2:DESCRIPTION e;\nLCID1031:NAME De2:DESCRIPTION d;");
  RightsTemplateRecord record;
  ASSERT_EQ(record.LoadFromText(t.Wide().c_str()), 0);
  auto nameFor = [&](LCID lcid) {
    DescriptorEntry* entry = nullptr;
    return record.FindDescriptor(lcid, &entry) == 0 ? TextOf(entry->name) : u"-";
  };
  EXPECT_EQ(nameFor(1036), u"Fr");
  EXPECT_EQ(nameFor(1031), u"De2");
  // No entry has LCID 0, so this goes straight to the system language, 1033 here, and takes the
  // later of its two entries.
  EXPECT_EQ(nameFor(0), u"En2");
  EXPECT_EQ(nameFor(1040), u"En2");
  {
    // Neither the asked nor the system language is present now, which leaves the first entry, De1.
    // The record was loaded before the change, so the system language is looked up at each call.
    qtest::ScopedSetting system("SYSTEM_LCID", "1040");
    EXPECT_EQ(nameFor(1040), u"De1");
  }

  // With no descriptors there is nothing to fall back to, so the search fails instead of giving an
  // entry.
  RightsTemplateRecord empty;
  DescriptorEntry* entry = nullptr;
  EXPECT_EQ(empty.FindDescriptor(1033, &entry), 1);
  // Five descriptors were read, so the valid indexes are 0 to 4 and 5 is the first past the end.
  EXPECT_EQ(record.GetDescriptor(5, &entry), 1);
  EXPECT_EQ(record.GetDescriptor(-1, &entry), 1);
  EXPECT_EQ(record.GetUser(1, nullptr), 1);
}

// A template of thousands of principals (8,000 in 870 KB took minutes when
// each was compared with every one read so far): what reading one costs in
// the host's work grows with the principals, not with their square, and the
// users still come out one per address, in any case.
TEST_F(RightsTemplateTest, ReadingCostGrowsLinearlyWithThePrincipals) {
  // Holds the growth of the counters during one load, not their totals, so earlier tests in the
  // same process do not matter.
  struct Cost {
    uint64_t entryCalls, xmlChildSteps, comparisons;
    std::vector<User> users;
  };
  const auto read = [](int principals) {
    std::string view, edit;
    for (int i = 0; i < principals; ++i) {
      const std::string address = "user" + std::to_string(i) + "@example.com";
      view += Email(address);
      // Every tenth one again under EDIT, written in capitals.
      if (i % 10 == 0) edit += Email("USER" + std::to_string(i) + "@EXAMPLE.COM");
    }
    XrmlText t;
    t.rights = Right("VIEW", view) + Right("EDIT", edit);
    // Converted before the first snapshot so that building the text is not counted as reading
    // cost.
    const std::u16string text = t.Wide();
    RightsTemplateRecord record;
    const qhost::WorkStats before = qhost::Host::Instance().Work();
    const uint64_t comparisons = qw::NoCaseComparisonCount();
    EXPECT_EQ(record.LoadFromText(text.c_str()), 0);
    const qhost::WorkStats after = qhost::Host::Instance().Work();
    // A braced list is evaluated left to right, so the comparison count is taken before UsersOf
    // runs and its work stays out of the figures.
    return Cost{after.entryCalls - before.entryCalls, after.xmlChildSteps - before.xmlChildSteps,
                qw::NoCaseComparisonCount() - comparisons, UsersOf(record)};
  };
  const Cost small = read(1000);
  const Cost large = read(2000);
  // Rights and principals are read last to first: EDIT's come first.
  ASSERT_EQ(large.users.size(), 2000u);
  // EDIT holds every tenth user, 0 to 1990, so 1990 is visited first and fills index 0 in
  // capitals. Those 200 take indexes 0 to 199; VIEW then adds the others from 1999 downwards.
  // user0 exists already from EDIT, so user1 is the last one added.
  EXPECT_EQ(large.users.front(), (User{1, u"USER1990@EXAMPLE.COM", {u"EDIT", u"VIEW"}}));
  EXPECT_EQ(large.users[200], (User{1, u"user1999@example.com", {u"VIEW"}}));
  EXPECT_EQ(large.users.back(), (User{1, u"user1@example.com", {u"VIEW"}}));
  const auto both = std::count_if(large.users.begin(), large.users.end(),
                                  [](const User& user) { return user.rights.size() == 2; });
  EXPECT_EQ(both, 200);
  // Twice the principals, about twice the work.
  EXPECT_LE(large.entryCalls, small.entryCalls * 21 / 10);
  // Multiplying before dividing keeps the limit exact in integers: 10,000 steps for the small text
  // allow 21,000 for the large one, while quadratic growth would need about 40,000. The extra 100
  // comparisons below absorb small fixed costs.
  EXPECT_LE(large.xmlChildSteps, small.xmlChildSteps * 21 / 10);
  EXPECT_LE(large.comparisons, small.comparisons * 21 / 10 + 100);
}

TEST_F(RightsTemplateTest, LoadFromFileSkipsAByteOrderMark) {
  XrmlText t;
  // The escapes are the UTF-8 bytes of U+00E4 and U+20AC. A hex escape takes in all hex digits
  // after it, so the ':' directly behind \xAC matters; a letter from A to F there would be
  // swallowed.
  t.descriptor = Names("LCID 1033:NAME Umlaut \xC3\xA4 \xE2\x82\xAC:DESCRIPTION d;");
  const std::u16string folder = TemplatesFolder();
  const std::u16string withBom = folder + u"\\with-bom.xml";
  const std::u16string without = folder + u"\\without-bom.xml";
  ASSERT_TRUE(WriteTemplateFile(withBom, t.Wide(), true));
  ASSERT_TRUE(WriteTemplateFile(without, t.Wide(), false));
  for (const auto& path : {withBom, without}) {
    RightsTemplateRecord record;
    EXPECT_EQ(record.LoadFromFile(path.c_str()), 0);
    EXPECT_EQ(DescriptorsOf(record), (std::vector<Descriptor>{{1033, u"Umlaut \u00E4 \u20AC", u"d"}}));
  }
  DeleteFileW(withBom.c_str());
  DeleteFileW(without.c_str());

  RightsTemplateRecord record;
  EXPECT_EQ(record.LoadFromFile((folder + u"\\missing.xml").c_str()), 1);
  EXPECT_EQ(record.LoadFromFile(nullptr), 1);
  // A UTF-8 file is not the form kept on disk: it does not read.
  const std::u16string utf8 = folder + u"\\utf8.xml";
  // Text() gives the narrow bytes of the same template that loaded above from its wide form, so
  // the encoding is the only difference.
  const std::string bytes = t.Text();
  ASSERT_EQ(WriteWholeFile(utf8.c_str(), CREATE_ALWAYS, bytes.data(), static_cast<DWORD>(bytes.size()), FALSE), 0);
  EXPECT_NE(record.LoadFromFile(utf8.c_str()), 0);
  EXPECT_EQ(record.IsLoaded(nullptr), 0);
  DeleteFileW(utf8.c_str());
}

// One record is loaded twice. The second text has no app data and no usage days, so anything the
// first load left behind would show.
TEST_F(RightsTemplateTest, ReloadingReplacesWhatWasRead) {
  XrmlText first;
  first.rights = Right("VIEW", Email("a@example.com"), "<TIME><INTERVALTIME days=\"3\"/></TIME>");
  first.appData = "<AUTHENTICATEDDATA name=\"A\">1</AUTHENTICATEDDATA>";
  RightsTemplateRecord record;
  ASSERT_EQ(record.LoadFromText(first.Wide().c_str()), 0);
  // The temporary string lives until the end of the full expression, so the pointer stays valid
  // for the whole call, but must not be kept after it.
  ASSERT_EQ(record.LoadFromText(XrmlText().Wide().c_str()), 0);
  EXPECT_EQ(UsersOf(record), (std::vector<User>{{1, u"alice@example.com", {u"VIEW"}}}));
  EXPECT_TRUE(AppDataOf(record).empty());
  int32_t days = 0;
  record.GetUsageLicenseDays(&days);
  EXPECT_EQ(days, -1);
}

// ---- The parsed tree of the template sheets

TEST_F(RightsTemplateTest, SetIntervalTimeDaysCreatesThePathOnce) {
  // Before a successful parse the tree has nothing to write or change, so both calls return 1.
  TemplateXmlTree tree;
  CHostByteString out;
  EXPECT_EQ(tree.Serialize(out), 1);
  EXPECT_EQ(tree.SetIntervalTimeDays(5), 1);

  XrmlText t;
  ASSERT_EQ(tree.Parse(t.Wide().c_str()), 0);
  ASSERT_EQ(tree.SetIntervalTimeDays(5), 0);
  ASSERT_EQ(tree.SetIntervalTimeDays(9), 0);
  ASSERT_EQ(tree.Serialize(out), 0);
  const std::string text = HostByteStringGetCStr(out);
  // The new list must come before WORK's OBJECT, with one INTERVALTIME holding the second value;
  // the search for days="5" then shows that the first was replaced and not joined by another.
  EXPECT_NE(text.find("<WORK><PRECONDITIONLIST><TIME><INTERVALTIME days=\"9\"/></TIME></PRECONDITIONLIST><OBJECT"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("days=\"5\""), std::string::npos);

  // What was serialised reads back with the new expiry.
  RightsTemplateRecord record;
  ASSERT_EQ(record.LoadFromText(qw::Utf8ToWide(text).c_str()), 0);
  int32_t days = 0;
  record.GetIntervalDays(&days);
  EXPECT_EQ(days, 9);

  // An existing INTERVALTIME is replaced in place, the range kept.
  t.preconditions = Range("2026-01-01T00:00Z", "2026-02-01T00:00Z") + "<INTERVALTIME days=\"2\"/>";
  ASSERT_EQ(tree.Parse(t.Wide().c_str()), 0);
  ASSERT_EQ(tree.SetIntervalTimeDays(4), 0);
  ASSERT_EQ(tree.Serialize(out), 0);
  EXPECT_NE(std::string(HostByteStringGetCStr(out)).find("</RANGETIME><INTERVALTIME days=\"4\"/></TIME>"),
            std::string::npos);

  XrmlText noWork;
  noWork.work = false;
  // The tree accepts any well-formed text, so parsing succeeds without WORK; setting the days
  // fails because the path has no parent to be created under.
  ASSERT_EQ(tree.Parse(noWork.Wide().c_str()), 0);
  EXPECT_EQ(tree.SetIntervalTimeDays(4), 1);
  EXPECT_EQ(tree.Parse(u"<unclosed>"), 1);
  // A failed parse keeps the tree held before.
  EXPECT_EQ(tree.Serialize(out), 0);
}

}  // namespace
