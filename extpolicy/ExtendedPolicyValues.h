// What the extended policy dialog collects (allowed opens and prints, pages,
// an IPv4 range), its checks on OK, and the RightInfo text built from it for
// the publishing licence.
#pragma once

#include <cstdint>
#include <string>

#include "win32/types.h"

struct ExtendedPolicyValues {
  std::u16string openCount;   // as typed
  std::u16string printCount;
  std::u16string pages;       // "1-3, 5, 9-*"
  std::u16string ipFrom;      // dotted decimal
  std::u16string ipTo;
  int32_t openCheck = 0;
  int32_t printCheck = 0;
  int32_t ipCheck = 0;
  int32_t pageCheck = 0;
};

// The checks of OK in their order: 0 when the values pass, else the string
// id of the message to show (1230 IP range, 1061 pages, 1228 opens, 1229
// prints). A range whose start is after its end, and pages past the
// document's `pageCount` (when above 0), are refused.
UINT ValidateExtendedPolicy(const ExtendedPolicyValues& values, int32_t pageCount);

// True when a right would be built: the counts take part only with
// `countsEnabled` (the plug-in-wide extended-rights flag).
bool HasExtendedRights(const ExtendedPolicyValues& values, bool countsEnabled);

// The "QXRMSExtension" value: the RightInfo text as UTF-16LE bytes,
// compressed and Base64-encoded; empty when no right is built.
std::u16string BuildExtendedPolicyValue(const ExtendedPolicyValues& values, bool countsEnabled);

// The RightInfo text alone (before encoding).
std::u16string BuildRightInfoText(const ExtendedPolicyValues& values, bool countsEnabled);

// Reads an encoded value back (a change of permission shows what the licence
// holds): the counts ("%d", empty when unlimited), pages and range, with the
// checks set for what is there. False when it is not RightInfo.
bool ReadExtendedPolicyValue(const std::u16string& value, ExtendedPolicyValues* values);
