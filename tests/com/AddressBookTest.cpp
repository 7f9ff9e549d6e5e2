/*
 * Parses a small address book from text and checks how typed names are resolved against it, what
 * each entry keeps of its line and how malformed lines are reported. Most checks share one sample
 * text and parse it into a fresh book, so they do not depend on each other. The last test goes
 * through a setting and a real file instead, to show that a load sees the file's current content.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "StateDir.h"
#include "com/address_book.h"
#include "win32/settings.h"

namespace {

// The comment line yields no entry, so six remain. The names overlap on purpose: "Example" occurs
// in two display names, and "bob" is also the start of "bobby". A dash stands for an entry without
// an address.
const char kBook[] = R"(# the team's book
user    alice@example.com   "Alice Example"
user    bob@example.com     "Bob Builder"      exchange=/o=Example/cn=bob list="Global Address List"
user    bobby@example.com   "Bobby Tables"
group   team@example.com    "Project Team"     members="alice@example.com; bob@example.com"
user    -                   "Nobody Mailable"
user    alex@example.com    "Alex Example"
)";

TEST(AddressBookTest, NamesResolveByAddressLocalPartDisplayNameOrOneWord) {
  qcom::AddressBook book;
  std::string error;
  ASSERT_TRUE(book.Parse(kBook, &error)) << error;
  ASSERT_EQ(book.Entries().size(), 6u);

  struct Case {
    const char16_t* typed;
    qcom::Resolution resolution;
    const char16_t* address;  // of the resolved entry
  } cases[] = {
      {u"alice@example.com", qcom::Resolution::kResolved, u"alice@example.com"},
      {u"ALICE@Example.COM", qcom::Resolution::kResolved, u"alice@example.com"},
      {u"alice", qcom::Resolution::kResolved, u"alice@example.com"},
      {u"Bob Builder", qcom::Resolution::kResolved, u"bob@example.com"},
      {u"  builder ", qcom::Resolution::kResolved, u"bob@example.com"},
      {u"Project Team", qcom::Resolution::kResolved, u"team@example.com"},
      {u"team", qcom::Resolution::kResolved, u"team@example.com"},
      // "Example" is a word of two display names.
      {u"Example", qcom::Resolution::kAmbiguous, nullptr},
      {u"Nobody", qcom::Resolution::kResolved, u""},
      {u"carol@example.com", qcom::Resolution::kUnknown, nullptr},
      {u"bo", qcom::Resolution::kUnknown, nullptr},
      {u"", qcom::Resolution::kUnknown, nullptr},
  };
  // A null address means that no entry may be returned, while an empty one means the entry was
  // found but has no address, as for "Nobody". "bo" stays unknown although two local parts begin
  // with it, so a prefix is no match. "team" fits both the local part and a word of the display
  // name of one entry, which still counts as a single match.
  for (const Case& c : cases) {
    // Copying UTF-16 units into narrow characters works here because the typed names are plain
    // ASCII.
    SCOPED_TRACE(std::string(c.typed, c.typed + std::char_traits<char16_t>::length(c.typed)));
    const qcom::LookupResult result = book.Lookup(c.typed);
    EXPECT_EQ(result.resolution, c.resolution);
    if (c.address) {
      ASSERT_NE(result.entry, nullptr);
      EXPECT_EQ(result.entry->smtpAddress, c.address);
    } else {
      EXPECT_EQ(result.entry, nullptr);
    }
  }
  EXPECT_EQ(book.Lookup(u"Example").candidates.size(), 2u);
}

TEST(AddressBookTest, GroupsListsAndExchangeEntriesKeepWhatTheLineSays) {
  qcom::AddressBook book;
  ASSERT_TRUE(book.Parse(kBook, nullptr));
  const qcom::AddressEntry* team = book.FindByAddress(u"Team@Example.com");
  ASSERT_NE(team, nullptr);
  EXPECT_EQ(team->kind, qcom::EntryKind::kGroup);
  EXPECT_EQ(team->members, (std::vector<std::u16string>{u"alice@example.com", u"bob@example.com"}));
  const qcom::AddressEntry* bob = book.FindByAddress(u"bob@example.com");
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->exchangeAddress, u"/o=Example/cn=bob");
  EXPECT_EQ(bob->addressList, u"Global Address List");
  // Entries without a list attribute fall under "Contacts", which appears once however many
  // entries share it.
  EXPECT_EQ(book.AddressLists(), (std::vector<std::u16string>{u"Contacts", u"Global Address List"}));
}

TEST(AddressBookTest, AMalformedLineIsNamedAndLeavesTheBookEmpty) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"user a@x.com \"A\"\nperson b@x.com \"B\"\n", "line 2: unknown kind \"person\" (known: user, group)"},
      {"user a@x.com\n", "line 1: expected: user ADDRESS \"DISPLAY NAME\" [ATTRIBUTES]"},
      {"user nobody \"N\"\n", "line 1: \"nobody\" is not an e-mail address"},
      {"user a@x.com \"A\n", "line 1: unterminated quote"},
      {"user a@x.com \"A\" members=b@x.com\n", "line 1: unknown attribute \"members\" (known: exchange, list)"},
      {"user a@x.com \"A\" loud\n", "line 1: \"loud\" is not an attribute (key=value)"},
  };
  // The first case has a good line before the bad one, so the empty book shows that entries
  // already parsed are dropped as well. Line numbers in the messages start at 1.
  for (const Case& c : cases) {
    qcom::AddressBook book;
    std::string error;
    EXPECT_FALSE(book.Parse(c.text, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(book.Entries().empty());
  }
}

TEST(AddressBookTest, TheBookIsReadFromItsFileEachTimeAndAMissingFileIsEmpty) {
  const std::string dir = qtest::MakeScratchDir("address-book");
  const std::string path = dir + "/book.txt";
  qw::SetSetting("ADDRESS_BOOK", path);
  EXPECT_TRUE(qcom::LoadAddressBook().Entries().empty());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // second load. The first load found no file at the same path, so its empty result must not have
  // been cached.
  std::ofstream(path) << "user carol@example.com \"Carol Singer\"\n";
  EXPECT_EQ(qcom::LoadAddressBook().Lookup(u"carol").resolution, qcom::Resolution::kResolved);
  qw::ClearSetting("ADDRESS_BOOK");
}

}  // namespace
