/*
 * Judges and converts the text of number and page-range edits without touching a window. A key
 * first meets its filter; for KeyVerdict::Classify, the text it would make comes from TextAfterKey
 * and can be put to the matching Classify function. Those walk the text through a transition
 * table. The value functions classify first and read the number afterwards, so text the grammar
 * refuses gives 0. No state is kept between calls.
 */
#include "controls/EditGrammar.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "win32/text.h"

namespace {

bool IsDigit(WCHAR c) { return c >= u'0' && c <= u'9'; }

// One transition of a grammar: in `state`, a character accepted by `accepts`
// leads to `next` with `result`.
struct Transition {
  int state;
  bool (*accepts)(WCHAR c);
  int next;
  int result;
};

// The first matching row wins, the last step's result is returned, and a character without a row
// makes the whole text invalid. With kInteger, "-90" gives 0 and "12-" gives -1, as state 1 has no
// row for a minus.
template <size_t N>
int Run(const Transition (&table)[N], std::u16string_view text) {
  if (text.empty()) return kTextInvalid;
  int state = 0;
  int result = kTextInvalid;
  for (const WCHAR c : text) {
    const Transition* taken = nullptr;
    for (const Transition& t : table) {
      if (t.state == state && t.accepts(c)) {
        taken = &t;
        break;
      }
    }
    if (!taken) return kTextInvalid;
    state = taken->next;
    result = taken->result;
  }
  return result;
}

bool Digit(WCHAR c) { return IsDigit(c); }
bool MinusOrDigit(WCHAR c) { return c == u'-' || IsDigit(c); }
bool Degree(WCHAR c) { return c == kDegreeSign; }
bool Percent(WCHAR c) { return c == u'%'; }
bool Minus(WCHAR c) { return c == u'-'; }
bool Point(WCHAR c) { return c == u'.'; }
bool Comma(WCHAR c) { return c == u','; }
bool Star(WCHAR c) { return c == u'*'; }

// State 2 has no way out, so nothing may follow the degree sign.
constexpr Transition kInteger[] = {
    {0, &MinusOrDigit, 1, kTextIncomplete},
    {1, &Digit, 1, kTextIncomplete},
    {1, &Degree, 2, kTextComplete},
};

constexpr Transition kUInteger[] = {
    {0, &Digit, 1, kTextIncomplete},
    {1, &Digit, 1, kTextIncomplete},
    {1, &Percent, 2, kTextComplete},
};

// State 1 is the whole part, state 2 the decimals, where a second point has no row: "-.5" gives 1,
// "5." gives 0 and "1.2.3" gives -1.
constexpr Transition kFloat[] = {
    {0, &Minus, 1, kTextIncomplete}, {0, &Point, 2, kTextIncomplete}, {0, &Digit, 1, kTextComplete},
    {1, &Point, 2, kTextIncomplete}, {1, &Digit, 1, kTextComplete},   {2, &Digit, 2, kTextComplete},
};

// For "1-3,9-*" the states run 1, 2, 3, 0, 1, 2, 4. A comma leads back to 0, which takes only a
// digit, so "1,,2" and a lone "*" are invalid. The order of the pages is not checked: "9-3" is
// complete.
constexpr Transition kPageRange[] = {
    {0, &Digit, 1, kTextComplete},  // start of an item
    {1, &Digit, 1, kTextComplete},  // first page
    {1, &Comma, 0, kTextComplete},
    {1, &Minus, 2, kTextIncomplete},
    {2, &Digit, 3, kTextComplete},  // after "-"
    {2, &Star, 4, kTextComplete},
    {3, &Digit, 3, kTextComplete},  // last page
    {3, &Comma, 0, kTextComplete},
    {4, &Comma, 0, kTextComplete},  // after "*"
};

std::u16string WithPoints(std::u16string_view text) {
  std::u16string copy(text);
  std::replace(copy.begin(), copy.end(), u',', u'.');
  return copy;
}

// The leading "-"? digits of a text as a number held within [low, high]; 0
// without digits. Digits past the range stop counting, so nothing overflows.
int64_t LeadingNumber(std::u16string_view text, int64_t low, int64_t high) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == u'-';
  if (negative) ++i;
  int64_t magnitude = 0;
  const int64_t limit = negative ? -low : high;
  bool any = false;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    any = true;
    // Eleven nines against INT32_MAX stop growing at 9999999999, and the min below brings them to
    // 2147483647.
    if (magnitude <= limit) magnitude = magnitude * 10 + (text[i] - u'0');
  }
  if (!any) return 0;
  magnitude = std::min(magnitude, limit);
  return negative ? -magnitude : magnitude;
}

}  // namespace

int ClassifyIntegerText(std::u16string_view text) { return Run(kInteger, text); }
int ClassifyUIntegerText(std::u16string_view text) { return Run(kUInteger, text); }
int ClassifyFloatText(std::u16string_view text) { return Run(kFloat, WithPoints(text)); }
int ClassifyPageRangeText(std::u16string_view text) { return Run(kPageRange, text); }

KeyVerdict FilterIntegerKey(WCHAR key) {
  if (key == kBackspace) return KeyVerdict::Pass;
  return key == u'-' || IsDigit(key) ? KeyVerdict::Classify : KeyVerdict::Beep;
}

KeyVerdict FilterUIntegerKey(WCHAR key) {
  if (key == kBackspace) return KeyVerdict::Pass;
  return key == u'%' || IsDigit(key) ? KeyVerdict::Classify : KeyVerdict::Beep;
}

KeyVerdict FilterFloatKey(WCHAR key, bool decimalComma) {
  if (key == u'.' && decimalComma) return KeyVerdict::Drop;
  if (key == u',' && !decimalComma) return KeyVerdict::Drop;
  return key == kBackspace || key == u',' || key == u'-' || key == u'.' || IsDigit(key) ? KeyVerdict::Classify
                                                                                          : KeyVerdict::Beep;
}

KeyVerdict FilterPageRangeKey(WCHAR key, std::u16string_view text, int selectionStart, int selectionEnd) {
  if (key == kBackspace) return KeyVerdict::Pass;
  if (!(key == u'*' || key == u',' || key == u'-' || IsDigit(key))) return KeyVerdict::Beep;
  if (key == u'0') {
    // Where the key lands once the selection is gone.
    const std::u16string after = TextAfterKey(text, selectionStart, selectionEnd, key);
    // With the caret behind "1," the 0 lands at 2 and after[1] is the comma, so it is dropped;
    // behind "1" it makes "10" and is classified. The index is valid because the text before the
    // selection is unchanged in `after`.
    const size_t at = std::min(static_cast<size_t>(std::max(0, std::min(selectionStart, selectionEnd))), text.size());
    if (at == 0 || after[at - 1] == u',') return KeyVerdict::Drop;
  }
  return KeyVerdict::Classify;
}

std::u16string TextAfterKey(std::u16string_view text, int selectionStart, int selectionEnd, WCHAR key) {
  // For "12,5" with a selection from 3 to 1 and the key "7", start is 1 and end is 3, which gives
  // "175".
  const auto clamp = [&](int at) { return std::min(static_cast<size_t>(std::max(0, at)), text.size()); };
  const size_t start = clamp(std::min(selectionStart, selectionEnd));
  const size_t end = clamp(std::max(selectionStart, selectionEnd));
  std::u16string result(text.substr(0, start));
  if (key != kBackspace) result.push_back(key);
  result.append(text.substr(end));
  return result;
}

int32_t IntegerTextValue(std::u16string_view text) {
  // Incomplete text is let through, since plain digits without the unit classify as 0. A lone "-"
  // passes too and reads as 0.
  if (ClassifyIntegerText(text) == kTextInvalid) return 0;
  return static_cast<int32_t>(LeadingNumber(text, INT32_MIN, INT32_MAX));
}

uint32_t UIntegerTextValue(std::u16string_view text) {
  if (ClassifyUIntegerText(text) == kTextInvalid) return 0;
  return static_cast<uint32_t>(LeadingNumber(text, 0, UINT32_MAX));
}

float FloatTextValue(std::u16string_view text) {
  if (ClassifyFloatText(text) != kTextComplete) return 0.0f;
  const std::string ascii = qw::WideToUtf8(WithPoints(text));
  float value = std::strtof(ascii.c_str(), nullptr);  // the C locale: "." is the separator
  // Has to come before fmod, which gives NaN for an infinity.
  if (!std::isfinite(value)) value = std::signbit(value) ? -FLT_MAX : FLT_MAX;
  // The remainder has the sign of the value: 1.239 leaves about 0.009 and becomes 1.24, while
  // -1.239 leaves about -0.009, misses the test below and becomes -1.23.
  const float r = std::fmod(value, 0.01f);
  float rounded = value - r;
  if (r >= 0.005f) rounded += 0.01f;
  return rounded;
}

std::u16string IntegerValueText(int64_t value, WCHAR unit) {
  std::u16string text = qw::Utf8ToWide(std::to_string(value));
  if (unit) text.push_back(unit);
  return text;
}

std::u16string FloatValueText(float value) {
  // Room for FLT_MAX: a sign, 39 digits, the point and two decimals are 43 characters.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(value));
  return qw::Utf8ToWide(buffer);
}
