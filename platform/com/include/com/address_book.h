// The mail program's address book: a readable text file a person can edit,
// one entry per line (users and groups with display names and SMTP
// addresses, groups with their members, the address list each entry is in).
// The Outlook automation objects, the directory object picker and Simple
// MAPI all look names up here.
//
//   # kind  address              "Display name"     attributes
//   user    alice@example.com    "Alice Example"
//   user    bob@example.com      "Bob Builder"      exchange=/o=Example/cn=bob list="Global Address List"
//   group   team@example.com     "Project Team"     members=alice@example.com;bob@example.com
//   user    -                    "Nobody Mailable"  # an entry without any address
//
// Attributes: `exchange=` (the entry's Exchange address; the entry is then an
// Exchange user, or an Exchange distribution list for a group), `list=` (the
// address list holding the entry, default "Contacts"; "Global Address List"
// is the Exchange global list), `members=` (a group's members, ';'-separated).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qcom {

enum class EntryKind { kUser, kGroup };

struct AddressEntry {
  EntryKind kind = EntryKind::kUser;
  std::u16string smtpAddress;  // empty: the entry has no address
  std::u16string displayName;
  std::u16string exchangeAddress;  // empty: not an Exchange entry
  std::u16string addressList;
  std::vector<std::u16string> members;  // groups only
};

// How a typed name fares against the book.
enum class Resolution { kResolved, kAmbiguous, kUnknown };

struct LookupResult {
  Resolution resolution = Resolution::kUnknown;
  const AddressEntry* entry = nullptr;  // set when resolved
  std::vector<const AddressEntry*> candidates;  // every match
};

class AddressBook {
 public:
  // Parses the file's text; false with `error` ("line N: reason") and an
  // empty book on the first malformed line.
  bool Parse(const std::string& text, std::string* error);
  // Reads the file; a missing file is an empty book.
  bool Load(const std::string& nativePath, std::string* error);

  const std::vector<AddressEntry>& Entries() const { return entries_; }
  // The address lists in the order their first entry appears.
  std::vector<std::u16string> AddressLists() const;

  // A name matches an entry by its SMTP address, its address's local part,
  // its display name or one whole word of it, ignoring case. One match
  // resolves; several are ambiguous; none is unknown.
  LookupResult Lookup(std::u16string_view name) const;
  // The entry whose SMTP address is the text, ignoring case.
  const AddressEntry* FindByAddress(std::u16string_view address) const;

 private:
  std::vector<AddressEntry> entries_;
};

// The file the mail program reads: the setting ADDRESS_BOOK, default
// <state>/mail/addressbook.txt.
std::string AddressBookPath();
// The book as the file holds it now (read on each call: a person may edit it).
AddressBook LoadAddressBook();

}  // namespace qcom
