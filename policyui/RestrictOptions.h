// The checks and list edits the restrict-by-people dialogs share: the
// address where users request permission, the ';'-lists of users, and the
// values of an extended policy.
#pragma once

#include <cstdint>
#include <string>

#include "win32/types.h"

// How a request-permission address fares.
enum class RequestAddressCheck {
  kValid,
  kEmpty,
  kInvalidMailAddress,  // a "mailto:" list with an entry that is no e-mail address
  kNotWebAddress,       // neither "mailto:" nor an absolute http or https address
};

// A request address is a "mailto:" list (the scheme in any letter case, every
// ';'-entry a valid e-mail address, also the one after the last ';') or an
// absolute http or https address; `invalidEntry` gets the first failing
// "mailto:" entry.
RequestAddressCheck CheckRequestAddress(const std::u16string& address, std::u16string* invalidEntry);

// True for an absolute http:// or https:// address with a host: the only
// addresses from a licence or a dialog that the shell may open.
bool IsWebAddress(std::u16string_view address);

// Removes the entry equal to `name` (whole entry, blanks trimmed, ignoring
// case) and the ';' after it; other entries keep their text. False when
// no entry matched.
bool RemoveListEntry(std::u16string& list, std::u16string_view name);

// Appends a name to a ';'-list (";" before it when the list is not empty).
void AppendListEntry(std::u16string& list, std::u16string_view name);

// The extended policy's IPv4 range: both ends dotted decimal, neither
// 0.0.0.0, the start not after the end.
enum class IpRangeCheck { kValid, kInvalidAddress, kStartAfterEnd };
IpRangeCheck CheckIpRange(const std::u16string& from, const std::u16string& to);
// A dotted IPv4 address in host order; false for anything else.
bool ParseIpv4(std::u16string_view text, uint32_t* address);

// The extended policy's pages ("1-3, 5, 9-*"): a complete range of page
// numbers from 1, each "a-b" with a <= b; with a page count above 0 no page
// may lie past the document's last page.
enum class PageRangeCheck { kValid, kIncomplete, kOutsideDocument };
PageRangeCheck CheckPageRange(const std::u16string& pages, int32_t pageCount);

// A template identifier that may name a file: only the characters of a
// GUID (hex digits, '-', braces), at most 38 of them.
bool IsGuidText(std::u16string_view text);
