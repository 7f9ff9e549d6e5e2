/*
 * Reads a plain-text address book into entries and answers name lookups against them.
 * LoadAddressBook finds the path, Load reads the file, and Parse builds one entry from the words
 * of each non-blank line, keeping either the whole book or nothing. Lookup and FindByAddress
 * return pointers into the stored entries, so a result is valid only while that book lives and is
 * not parsed again.
 */
#include "com/address_book.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "win32/settings.h"
#include "win32/text.h"

namespace qcom {
namespace {

constexpr char16_t kDefaultList[] = u"Contacts";

// Splits one line into words: blanks separate, "..." quotes (with \" and \\ escapes),
// '#' outside quotes ends the line. A word "key=value" may quote
// its value. False for an unterminated quote.
bool SplitWords(const std::string& line, std::vector<std::string>* words) {
  std::string word;
  // inWord is tracked apart from the text so that an empty pair of quotes still counts: it adds no
  // characters, yet an empty word is pushed.
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // A backslash before any other character is kept as it is, so "a\b" stays three characters
      // long.
      if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        word += line[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
      continue;
    }
    // This applies in the middle of a word too: ab#c yields ab, which is pushed after the loop.
    if (c == '#') break;
    // Load reads in binary mode and getline strips only the line feed, so the '\r' of a CRLF file
    // has to count as a blank here.
    if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words->push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    // A quote may open inside a word, which is how list="Old Friends" becomes the single word
    // list=Old Friends.
    if (c == '"') {
      quoted = true;
    } else {
      word += c;
    }
  }
  if (quoted) return false;
  if (inWord) words->push_back(word);
  return true;
}

std::u16string LocalPart(std::u16string_view address) {
  const size_t at = address.find(u'@');
  return std::u16string(at == std::u16string_view::npos ? address : address.substr(0, at));
}

// Compares the name with one blank-separated word at a time, so a name that itself holds a blank
// cannot match here. For "Ann Lee" the words are [0,3) and [4,7); start then becomes 8, past the
// size of 7, and the loop ends. Doubled blanks give empty pieces, which are skipped.
bool MatchesWord(std::u16string_view name, std::u16string_view displayName) {
  size_t start = 0;
  while (start <= displayName.size()) {
    size_t end = displayName.find(u' ', start);
    if (end == std::u16string_view::npos) end = displayName.size();
    if (end > start && qw::EqualsNoCase(displayName.substr(start, end - start), name)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool AddressBook::Parse(const std::string& text, std::string* error) {
  entries_.clear();
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  // Also drops the entries read so far, so a failed parse never leaves half a book behind.
  auto fail = [&](const std::string& reason) {
    if (error) *error = "line " + std::to_string(number) + ": " + reason;
    entries_.clear();
    return false;
  };
  while (std::getline(lines, line)) {
    ++number;
    std::vector<std::string> words;
    if (!SplitWords(line, &words)) return fail("unterminated quote");
    if (words.empty()) continue;
    AddressEntry entry;
    if (words[0] == "user") {
      entry.kind = EntryKind::kUser;
    } else if (words[0] == "group") {
      entry.kind = EntryKind::kGroup;
    } else {
      return fail("unknown kind \"" + words[0] + "\" (known: user, group)");
    }
    if (words.size() < 3) return fail("expected: " + words[0] + " ADDRESS \"DISPLAY NAME\" [ATTRIBUTES]");
    // A "-" leaves the address empty, and both lookups by address skip entries without one.
    if (words[1] != "-") {
      if (words[1].find('@') == std::string::npos) return fail("\"" + words[1] + "\" is not an e-mail address");
      entry.smtpAddress = qw::Utf8ToWide(words[1]);
    }
    entry.displayName = qw::Utf8ToWide(words[2]);
    if (entry.displayName.empty()) return fail("empty display name");
    entry.addressList = kDefaultList;
    for (size_t i = 3; i < words.size(); ++i) {
      // Only the first '=' separates, so exchange=/o=Org/cn=ann has the key exchange and the value
      // /o=Org/cn=ann.
      const size_t eq = words[i].find('=');
      if (eq == std::string::npos) return fail("\"" + words[i] + "\" is not an attribute (key=value)");
      const std::string key = words[i].substr(0, eq);
      const std::u16string value = qw::Utf8ToWide(words[i].substr(eq + 1));
      if (key == "exchange") {
        entry.exchangeAddress = value;
      } else if (key == "list") {
        // A repeated list or exchange overwrites the earlier value, whereas repeated members add
        // up.
        entry.addressList = value;
      } else if (key == "members" && entry.kind == EntryKind::kGroup) {
        size_t start = 0;
        // Pieces are trimmed and empty ones dropped: "a; b;;c" gives a, b and c.
        while (start <= value.size()) {
          size_t end = value.find(u';', start);
          if (end == std::u16string::npos) end = value.size();
          const std::u16string member(qw::Trim(std::u16string_view(value).substr(start, end - start)));
          if (!member.empty()) entry.members.push_back(member);
          start = end + 1;
        }
      } else {
        return fail("unknown attribute \"" + key + "\" (known: exchange, list" +
                    std::string(entry.kind == EntryKind::kGroup ? ", members" : "") + ")");
      }
    }
    entries_.push_back(std::move(entry));
  }
  return true;
}

bool AddressBook::Load(const std::string& nativePath, std::string* error) {
  std::ifstream in(nativePath, std::ios::binary);
  // A file that cannot be opened counts as an empty book, not as an error.
  if (!in) {
    entries_.clear();
    return true;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (!Parse(text.str(), error)) {
    if (error) *error = nativePath + ": " + *error;
    return false;
  }
  return true;
}

std::vector<std::u16string> AddressBook::AddressLists() const {
  std::vector<std::u16string> lists;
  for (const AddressEntry& entry : entries_) {
    bool known = false;
    // Lists keep the order in which the entries first mention them.
    for (const auto& list : lists) known = known || list == entry.addressList;
    if (!known) lists.push_back(entry.addressList);
  }
  return lists;
}

// Collects each entry whose address, local part, display name or single word of that name equals
// the text, ignoring case. A full match does not outrank a word match: with entries "Ann" and "Ann
// Lee", looking up "ann" is ambiguous. The entry is set only for exactly one candidate.
LookupResult AddressBook::Lookup(std::u16string_view name) const {
  LookupResult result;
  const std::u16string_view wanted = qw::Trim(name);
  if (wanted.empty()) return result;
  for (const AddressEntry& entry : entries_) {
    const bool byAddress = !entry.smtpAddress.empty() && (qw::EqualsNoCase(entry.smtpAddress, wanted) ||
                                                          qw::EqualsNoCase(LocalPart(entry.smtpAddress), wanted));
    if (byAddress || qw::EqualsNoCase(entry.displayName, wanted) || MatchesWord(wanted, entry.displayName))
      result.candidates.push_back(&entry);
  }
  if (result.candidates.size() == 1) {
    result.resolution = Resolution::kResolved;
    result.entry = result.candidates.front();
  } else if (result.candidates.size() > 1) {
    result.resolution = Resolution::kAmbiguous;
  }
  return result;
}

// Unlike Lookup, this takes only the whole address, and the first match in file order wins.
const AddressEntry* AddressBook::FindByAddress(std::u16string_view address) const {
  for (const AddressEntry& entry : entries_)
    if (!entry.smtpAddress.empty() && qw::EqualsNoCase(entry.smtpAddress, qw::Trim(address))) return &entry;
  return nullptr;
}

std::string AddressBookPath() {
  return qw::GetSetting("ADDRESS_BOOK", qw::UserStateDir() + "/mail/addressbook.txt");
}

AddressBook LoadAddressBook() {
  AddressBook book;
  std::string error;
  if (!book.Load(AddressBookPath(), &error)) {
    // A malformed book is the person's to mend: say where, and look nothing up.
    fprintf(stderr, "address book: %s\n", error.c_str());
  }
  return book;
}

}  // namespace qcom
