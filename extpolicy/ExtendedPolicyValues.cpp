/*
 * Checks what the extended policy dialog collected, turns it into the encoded licence value and
 * reads such a value back. Building goes from the checked fields through a RightsExtension to the
 * RightInfo text and then to its encoded form; reading takes the same path backwards. No state is
 * kept between calls. The building functions do not call ValidateExtendedPolicy, so a caller that
 * wants the checks runs it first.
 */
#include "extpolicy/ExtendedPolicyValues.h"

#include "extpolicy/RightsExtension.h"
#include "policyui/RestrictOptions.h"
#include "rms/CQSDataProcess.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/text.h"

namespace {

constexpr UINT kStringInvalidIp = 1230;
constexpr UINT kStringInvalidPages = 1061;
constexpr UINT kStringNoOpenCount = 1228;
constexpr UINT kStringNoPrintCount = 1229;

// "%d" as the dialog reads it: leading digits, 0 when there are none.
int32_t ReadCount(const std::u16string& text) {
  // The sum is 64 bits wide so that one digit too many cannot overflow it: "3000000000" reaches
  // 3000000000, the loop stops, and the result is held at 2147483647. "12abc" gives 12.
  int64_t value = 0;
  size_t i = 0;
  while (i < text.size() && qw::IsWhiteSpace(text[i])) ++i;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9' && value < 0x7FFFFFFF; ++i)
    value = value * 10 + (text[i] - u'0');
  return static_cast<int32_t>(value > 0x7FFFFFFF ? 0x7FFFFFFF : value);
}

std::u16string TextOf(WStr text) {
  const WCHAR* buffer = HostWideStringGetBuffer(text);
  return buffer ? buffer : u"";
}

}  // namespace

UINT ValidateExtendedPolicy(const ExtendedPolicyValues& values, int32_t pageCount) {
  if (values.ipCheck && CheckIpRange(values.ipFrom, values.ipTo) != IpRangeCheck::kValid) return kStringInvalidIp;
  if (values.pageCheck && CheckPageRange(values.pages, pageCount) != PageRangeCheck::kValid)
    return kStringInvalidPages;
  if (values.openCheck && values.openCount.empty()) return kStringNoOpenCount;
  if (values.printCheck && values.printCount.empty()) return kStringNoPrintCount;
  return 0;
}

bool HasExtendedRights(const ExtendedPolicyValues& values, bool countsEnabled) {
  return values.ipCheck || values.pageCheck || (countsEnabled && (values.openCheck || values.printCheck));
}

std::u16string BuildRightInfoText(const ExtendedPolicyValues& values, bool countsEnabled) {
  // A check that is off leaves its right unset, whatever text its field still holds.
  RightsExtension extension;
  if (countsEnabled && values.openCheck) extension.SetOpenTimes(ReadCount(values.openCount));
  if (countsEnabled && values.printCheck) extension.SetPrintTimes(ReadCount(values.printCount));
  if (values.ipCheck) extension.SetIpRange(values.ipFrom.c_str(), values.ipTo.c_str());
  if (values.pageCheck) extension.SetPages(values.pages.c_str());
  return extension.BuildRequestText(RightsExtension::kRightInfo, u"");
}

std::u16string BuildExtendedPolicyValue(const ExtendedPolicyValues& values, bool countsEnabled) {
  if (!HasExtendedRights(values, countsEnabled)) return {};
  const std::u16string text = BuildRightInfoText(values, countsEnabled);
  if (text.empty()) return {};
  CHostWideString encoded;
  // The encoder takes a size in bytes, two for each UTF-16 unit, so a text of 100 units is passed
  // as 200.
  CQSDataProcess::EncodeDataW(text.data(), static_cast<uint32_t>(text.size() * sizeof(char16_t)), encoded);
  return TextOf(encoded);
}

bool ReadExtendedPolicyValue(const std::u16string& value, ExtendedPolicyValues* values) {
  if (!values || value.empty()) return false;
  const std::u16string text = CQSDataProcess::DecodeWideText(value.c_str());
  RightsExtension extension;
  // The caller's record is replaced only after the text has parsed; on false it keeps its old
  // contents.
  if (text.empty() || !extension.ParseRightInfoText(text.c_str())) return false;
  *values = ExtendedPolicyValues{};
  CHostWideString from, to, pages;
  extension.GetIpRange(from, to);
  extension.GetPages(pages);
  values->ipFrom = TextOf(from);
  values->ipTo = TextOf(to);
  values->pages = TextOf(pages);
  // A count of -1 stands for no limit and leaves the text empty, which in turn leaves its check
  // off below.
  if (extension.GetOpenTimes() != -1) values->openCount = qw::FormatWide(u"%d", extension.GetOpenTimes());
  if (extension.GetPrintTimes() != -1) values->printCount = qw::FormatWide(u"%d", extension.GetPrintTimes());
  // The range counts as present only with both of its ends.
  values->ipCheck = !values->ipFrom.empty() && !values->ipTo.empty();
  values->pageCheck = !values->pages.empty();
  values->openCheck = !values->openCount.empty();
  values->printCheck = !values->printCount.empty();
  return true;
}
