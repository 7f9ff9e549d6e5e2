/*
 * Checks the restrict options' plain functions for request addresses, user lists, IP ranges and
 * page ranges, without opening a dialog. Most tests walk a table whose rows hold the input and the
 * expected answer, and the row's text is printed where a failure would not show it.
 */
#include "policyui/RestrictOptions.h"

#include <gtest/gtest.h>

namespace {

// The scheme is matched without regard to case. A mail list is split at semicolons, empty entries
// are skipped and later entries may repeat the scheme, but at least one address must remain.
TEST(RestrictOptionsTest, ARequestAddressIsAMailtoListOrAnAbsoluteWebAddress) {
  struct Case {
    const char16_t* address;
    RequestAddressCheck check;
    // The entry that failed, "bob" for the list ending in it. It stays empty for the other
    // results, and for a bare "mailto:", which has no entry to name.
    const char16_t* invalid;
  } cases[] = {
      {u"mailto:alice@example.com", RequestAddressCheck::kValid, u""},
      {u"MAILTO:alice@example.com", RequestAddressCheck::kValid, u""},
      {u"MailTo:alice@example.com;mailto:bob@example.com;", RequestAddressCheck::kValid, u""},
      {u"mailto:alice@example.com;;bob@example.com", RequestAddressCheck::kValid, u""},
      {u"mailto:", RequestAddressCheck::kInvalidMailAddress, u""},
      {u"mailto:alice@example.com;bob", RequestAddressCheck::kInvalidMailAddress, u"bob"},
      {u"https://rights.example.com/ask?doc=1", RequestAddressCheck::kValid, u""},
      {u"HTTP://rights.example.com", RequestAddressCheck::kValid, u""},
      {u"  ", RequestAddressCheck::kEmpty, u""},
      // Anything the shell would run or open as a file is no request address.
      {u"file:///etc/passwd", RequestAddressCheck::kNotWebAddress, u""},
      {u"C:\\Windows\\calc.exe", RequestAddressCheck::kNotWebAddress, u""},
      {u"javascript:alert(1)", RequestAddressCheck::kNotWebAddress, u""},
      {u"http://", RequestAddressCheck::kNotWebAddress, u""},
      {u"rights.example.com", RequestAddressCheck::kNotWebAddress, u""},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so an entry reported earlier cannot show up in the next comparison.
    std::u16string invalid;
    EXPECT_EQ(CheckRequestAddress(c.address, &invalid), c.check)
        << std::string(c.address, c.address + std::char_traits<char16_t>::length(c.address));
    EXPECT_EQ(invalid, c.invalid);
  }
}

// One separator goes with the entry, the one in front of it when the entry is last, so the list
// keeps no stray semicolon. Blanks around an entry do not hinder the match.
TEST(RestrictOptionsTest, RemovingAUserTakesTheWholeEntryIgnoringCase) {
  struct Case {
    const char16_t* list;
    const char16_t* name;
    bool removed;
    const char16_t* after;
  } cases[] = {
      {u"a@x.com;b@x.com;c@x.com", u"B@X.com", true, u"a@x.com;c@x.com"},
      {u"a@x.com;b@x.com", u"b@x.com", true, u"a@x.com"},
      {u"a@x.com", u"a@x.com", true, u""},
      {u"a@x.com; b@x.com", u"b@x.com", true, u"a@x.com"},
      // "b@x.com" is inside "bb@x.com" but is not its entry.
      {u"bb@x.com;ab@x.com", u"b@x.com", false, u"bb@x.com;ab@x.com"},
      {u"", u"a@x.com", false, u""},
  };
  for (const Case& c : cases) {
    // The function edits the list in place, so each case works on a copy. When nothing matches,
    // the list has to come back unchanged.
    std::u16string list = c.list;
    EXPECT_EQ(RemoveListEntry(list, c.name), c.removed);
    EXPECT_EQ(list, c.after);
  }
}

TEST(RestrictOptionsTest, IpRangesNeedTwoAddressesInOrder) {
  EXPECT_EQ(CheckIpRange(u"10.0.0.1", u"10.0.0.9"), IpRangeCheck::kValid);
  // Both ends belong to the range, so a single address is a valid one.
  EXPECT_EQ(CheckIpRange(u"10.0.0.1", u"10.0.0.1"), IpRangeCheck::kValid);
  EXPECT_EQ(CheckIpRange(u"10.0.0.9", u"10.0.0.1"), IpRangeCheck::kStartAfterEnd);
  // The zero address is well formed but does not count as an address, and this is reported before
  // the order of the two is looked at.
  EXPECT_EQ(CheckIpRange(u"10.0.0.1", u"0.0.0.0"), IpRangeCheck::kInvalidAddress);
  EXPECT_EQ(CheckIpRange(u"10.0.0.256", u"10.0.0.1"), IpRangeCheck::kInvalidAddress);
  EXPECT_EQ(CheckIpRange(u"10.0.0", u"10.0.0.1"), IpRangeCheck::kInvalidAddress);
  uint32_t address = 0;
  ASSERT_TRUE(ParseIpv4(u"192.168.1.2", &address));
  // The first part lands in the highest byte: 192, 168, 1 and 2 are C0, A8, 01 and 02. Comparing
  // the numbers therefore compares the addresses in order.
  EXPECT_EQ(address, 0xC0A80102u);
}

// Pages count from 1, and a reversed range or an empty entry is incomplete. An open range needs
// only its start inside the document: "9-*" fits 12 pages, "4-*" does not fit 3.
TEST(RestrictOptionsTest, PageRangesAreCompleteAndInsideTheDocument) {
  struct Case {
    const char16_t* pages;
    int32_t count;
    PageRangeCheck check;
  } cases[] = {
      {u"1-3, 5, 9-*", 12, PageRangeCheck::kValid},
      {u"1-3, 5, 9-*", 0, PageRangeCheck::kValid},  // count unknown: no bound
      {u"2", 2, PageRangeCheck::kValid},
      {u"1-", 5, PageRangeCheck::kIncomplete},
      {u"", 5, PageRangeCheck::kIncomplete},
      {u"0", 5, PageRangeCheck::kIncomplete},
      {u"3-1", 5, PageRangeCheck::kIncomplete},
      {u"1,,2", 5, PageRangeCheck::kIncomplete},
      {u"3", 2, PageRangeCheck::kOutsideDocument},
      {u"1-4", 3, PageRangeCheck::kOutsideDocument},
      {u"4-*", 3, PageRangeCheck::kOutsideDocument},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CheckPageRange(c.pages, c.count), c.check)
        << std::string(c.pages, c.pages + std::char_traits<char16_t>::length(c.pages)) << " of " << c.count;
}

}  // namespace
