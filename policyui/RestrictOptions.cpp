/*
 * Checks and edits the text entered for policy options: addresses for permission requests, name
 * lists separated by ';', IPv4 ranges, page ranges and GUID-like text. The functions share no
 * state and report through their result. The range checks split the text, trim the parts and read
 * each number through one strict parser, so signs and stray characters fail in the same way
 * everywhere.
 */
#include "policyui/RestrictOptions.h"

#include <vector>

#include "shell/Helpers.h"
#include "win32/text.h"

namespace {

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && qw::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Gives at least one part, and keeps empty ones: "a,,b" gives "a", "" and "b", and empty text
// gives one empty part. The parts are views, so the text must outlive them.
std::vector<std::u16string_view> SplitAt(std::u16string_view text, char16_t separator) {
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start));
    if (end == std::u16string_view::npos) return parts;
    start = end + 1;
  }
}

// A decimal number of at most nine digits; false for anything else.
bool ParseNumber(std::u16string_view text, uint32_t* value) {
  // Nine digits give at most 999999999, which fits 32 bits, so the loop cannot overflow.
  if (text.empty() || text.size() > 9) return false;
  uint32_t n = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    n = n * 10 + static_cast<uint32_t>(c - u'0');
  }
  *value = n;
  return true;
}

}  // namespace

bool IsWebAddress(std::u16string_view address) {
  const std::u16string_view trimmed = qw::Trim(address);
  size_t schemeLength = 0;
  if (StartsWithNoCase(trimmed, u"https://")) {
    schemeLength = 8;
  } else if (StartsWithNoCase(trimmed, u"http://")) {
    schemeLength = 7;
  } else {
    return false;
  }
  const std::u16string_view rest = trimmed.substr(schemeLength);
  const size_t hostEnd = rest.find_first_of(u"/?#");
  const std::u16string_view host = rest.substr(0, hostEnd);
  if (host.empty()) return false;
  for (char16_t c : trimmed)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

RequestAddressCheck CheckRequestAddress(const std::u16string& address, std::u16string* invalidEntry) {
  const std::u16string_view trimmed = qw::Trim(address);
  if (trimmed.empty()) return RequestAddressCheck::kEmpty;
  if (!StartsWithNoCase(trimmed, u"mailto:"))
    return IsWebAddress(trimmed) ? RequestAddressCheck::kValid : RequestAddressCheck::kNotWebAddress;
  // Every "mailto:" goes (a list may repeat the scheme), then the trailing ';'.
  std::u16string list;
  // "mailto:a;mailto:b;" becomes "a;b;" here, and "a;b" once the trailing separator is gone.
  for (size_t i = 0; i < trimmed.size();) {
    if (StartsWithNoCase(trimmed.substr(i), u"mailto:")) {
      i += 7;
    } else {
      list += trimmed[i++];
    }
  }
  while (!list.empty() && list.back() == u';') list.pop_back();
  const std::vector<std::u16string_view> entries = SplitAt(list, u';');
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::u16string entry(qw::Trim(entries[i]));
    // An empty last entry is still checked as an address, so "mailto:" with nothing behind it is
    // not skipped as a gap in the list.
    const bool last = i + 1 == entries.size();
    if (entry.empty() && !last) continue;  // ";;" between two addresses
    if (!IsValidEmailAddress(entry.c_str())) {
      // Gives the caller the entry to show; with any other result the string is left alone.
      if (invalidEntry) *invalidEntry = entry;
      return RequestAddressCheck::kInvalidMailAddress;
    }
  }
  return RequestAddressCheck::kValid;
}

// Compares without regard to case or surrounding blanks and removes the first match only.
bool RemoveListEntry(std::u16string& list, std::u16string_view name) {
  const std::u16string_view wanted = qw::Trim(name);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(u';', start);
    const bool last = end == std::u16string::npos;
    if (last) end = list.size();
    if (qw::EqualsNoCase(qw::Trim(std::u16string_view(list).substr(start, end - start)), wanted)) {
      // The entry and the ';' after it; the last entry takes the ';' before it.
      if (!last) {
        // Removing "b" from "a;b;c" erases "b;" and leaves "a;c".
        list.erase(start, end - start + 1);
      } else {
        // Removing "c" from "a;b;c" erases ";c" and leaves "a;b"; a sole entry leaves an empty
        // list.
        list.erase(start > 0 ? start - 1 : 0, end - (start > 0 ? start - 1 : 0));
      }
      return true;
    }
    if (last) break;
    start = end + 1;
  }
  return false;
}

void AppendListEntry(std::u16string& list, std::u16string_view name) {
  // An empty list gets no separator, so it does not begin with an empty entry.
  if (!list.empty()) list += u';';
  list += name;
}

bool ParseIpv4(std::u16string_view text, uint32_t* address) {
  const std::vector<std::u16string_view> parts = SplitAt(qw::Trim(text), u'.');
  if (parts.size() != 4) return false;
  uint32_t value = 0;
  for (std::u16string_view part : parts) {
    uint32_t n = 0;
    if (part.size() > 3 || !ParseNumber(part, &n) || n > 255) return false;
    value = (value << 8) | n;
  }
  *address = value;
  return true;
}

IpRangeCheck CheckIpRange(const std::u16string& from, const std::u16string& to) {
  uint32_t start = 0, end = 0;
  if (!ParseIpv4(from, &start) || !ParseIpv4(to, &end) || start == 0 || end == 0)
    return IpRangeCheck::kInvalidAddress;
  // Equal ends are valid and stand for a single address.
  return start > end ? IpRangeCheck::kStartAfterEnd : IpRangeCheck::kValid;
}

PageRangeCheck CheckPageRange(const std::u16string& pages, int32_t pageCount) {
  const std::vector<std::u16string_view> items = SplitAt(pages, u',');
  // Only noted, not returned at once, so that a malformed item later in the text still wins with
  // kIncomplete.
  bool outside = false;
  for (std::u16string_view raw : items) {
    const std::u16string_view item = qw::Trim(raw);
    const size_t dash = item.find(u'-');
    uint32_t first = 0, last = 0;
    if (dash == std::u16string_view::npos) {
      if (!ParseNumber(item, &first)) return PageRangeCheck::kIncomplete;
      last = first;
    } else {
      const std::u16string_view from = qw::Trim(item.substr(0, dash));
      const std::u16string_view to = qw::Trim(item.substr(dash + 1));
      if (!ParseNumber(from, &first)) return PageRangeCheck::kIncomplete;
      if (to == u"*") {
        // Only the first page is then held against the page count: with 6 pages, "8-*" is outside
        // and "5-*" is valid.
        last = first;  // to the document's end
      } else if (!ParseNumber(to, &last) || last < first) {
        return PageRangeCheck::kIncomplete;
      }
    }
    // Pages count from 1.
    if (first == 0) return PageRangeCheck::kIncomplete;
    // With a page count of 0 or less, no item counts as outside.
    if (pageCount > 0 && last > static_cast<uint32_t>(pageCount)) outside = true;
  }
  return outside ? PageRangeCheck::kOutsideDocument : PageRangeCheck::kValid;
}

bool IsGuidText(std::u16string_view text) {
  // 38 is the length of the braced form: 32 digits, 4 dashes and 2 braces. Beyond that only the
  // characters are checked, not their places, so "a-b" passes too.
  if (text.empty() || text.size() > 38) return false;
  for (const char16_t c : text) {
    const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    if (!hex && c != u'-' && c != u'{' && c != u'}') return false;
  }
  return true;
}
