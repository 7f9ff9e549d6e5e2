// What the numeric and page-range edits accept, as pure functions of a text
// or a key: each edit's grammar (a small state machine over the text), its
// key filter, the text a key would produce, and the conversions between text
// and number. The edit classes (NumericEdits.h) apply them to their window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "win32/types.h"

// Results of every grammar: -1 invalid, 0 incomplete (or plain), 1 complete
// (or with its unit). An empty text is invalid.
inline constexpr int kTextInvalid = -1;
inline constexpr int kTextIncomplete = 0;
inline constexpr int kTextComplete = 1;

// The unit sign that CIntegerEdit accepts after its digits (used as a degree
// sign for rotation angles).
inline constexpr WCHAR kDegreeSign = 0x00BA;

// A signed whole number, optionally followed by the degree sign (1).
int ClassifyIntegerText(std::u16string_view text);
// An unsigned whole number, optionally followed by "%" (1).
int ClassifyUIntegerText(std::u16string_view text);
// A decimal number; "," and "." are both the separator. 1 when it ends in a
// digit, 0 when it ends in "-" or the separator.
int ClassifyFloatText(std::u16string_view text);
// Pages and page ranges separated by ",": 1-3,5,9-* ("*" is the last page);
// 0 right after a "-", 1 otherwise (a trailing "," still counts as complete).
int ClassifyPageRangeText(std::u16string_view text);

// What an edit does with a typed character.
enum class KeyVerdict {
  Beep,       // outside the character set: beep and drop it
  Drop,       // dropped without a beep
  Pass,       // to default processing without looking at the text
  Classify,   // to default processing unless the text it makes is invalid
};

inline constexpr WCHAR kBackspace = 0x08;

KeyVerdict FilterIntegerKey(WCHAR key);
KeyVerdict FilterUIntegerKey(WCHAR key);
// The separator the language does not use is dropped without a beep.
KeyVerdict FilterFloatKey(WCHAR key, bool decimalComma);
// A "0" that would start the text or follow a "," is dropped: the key is
// inserted at `selectionStart` of `text` (after the selection is deleted).
KeyVerdict FilterPageRangeKey(WCHAR key, std::u16string_view text, int selectionStart, int selectionEnd);

// The text a key would produce: the selection [start, end) deleted and,
// unless the key is the backspace, the key inserted at the start. The
// backspace's own deletion of the character before the caret is not
// simulated. Out-of-range or reversed selections are clamped to the text.
std::u16string TextAfterKey(std::u16string_view text, int selectionStart, int selectionEnd, WCHAR key);

// The number of an integer edit's text: its leading sign and digits, clamped
// to the range of int (digits beyond it never overflow); 0 when the text has
// no digits or is invalid.
int32_t IntegerTextValue(std::u16string_view text);
// The same for an unsigned edit, clamped to the range of UINT.
uint32_t UIntegerTextValue(std::u16string_view text);
// The value of a complete decimal text (either separator), rounded to two
// decimals as the float edit does (halves of the last place round away from
// zero for positive values, negative values are cut toward zero); 0 unless
// the text is complete. Values beyond the range of float are clamped to it.
float FloatTextValue(std::u16string_view text);

// "%d" of the value followed by the unit sign when it is not 0.
std::u16string IntegerValueText(int64_t value, WCHAR unit);
// "%.2f" of the value (with a point; the edit localizes the separator).
std::u16string FloatValueText(float value);
