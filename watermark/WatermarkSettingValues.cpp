/*
 * Copies one markup's fields into plain editor values and back. Loading brings numbers and choices
 * into range, while storing writes them as they stand, so whoever edits the values in between has
 * to run typed numbers through the clamp functions. Page lists and scaling each depend on a second
 * field, which decides whether they are kept. Two helpers stand apart from that path: one builds
 * dynamic-text tokens and the other unpacks stored colours.
 */
#include "watermark/WatermarkSettingValues.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "watermark/WatermarkMarkupParse.h"
#include "win32/text.h"

namespace {

// Takes 64 bits so that a typed number too large for 32 is corrected, not wrapped: page 5000000000
// becomes INT32_MAX. The bounds must fit in 32 bits for the cast to hold.
int32_t Clamp(int64_t value, int64_t low, int64_t high) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, low, high));
}
// One of `count` choices; the first for anything else.
int32_t Choice(int32_t value, int32_t count) { return value >= 0 && value < count ? value : 0; }

}  // namespace

// The host and the markup number their units differently, so a host value must pass through here
// before it is stored as a unit.
int32_t UnitForMeasurementUnit(int32_t hostUnit) {
  switch (hostUnit) {
    case 0: return 5;  // points
    case 1: return 0;  // inches
    case 2: return 2;  // centimetres
    case 3: return 4;  // picas
    case 4: return 3;  // millimetres
    default: return 1;  // percent
  }
}

WatermarkSettingValues NewWatermarkSettingValues(int32_t hostUnit) {
  WatermarkSettingValues values;
  values.unit = UnitForMeasurementUnit(hostUnit);
  return values;
}

// Angles stop at the limit and are not wrapped: 400 becomes 360, not 40.
int32_t ClampRotation(int64_t degrees) { return Clamp(degrees, kMinRotation, kMaxRotation); }
int32_t ClampOpacity(int64_t percent) { return Clamp(percent, 0, kMaxOpacity); }
int32_t ClampScale(int64_t percent) { return Clamp(percent, kMinScale, kMaxScale); }
int32_t ClampPageNumber(int64_t page) { return Clamp(page, kMinPageNumber, INT32_MAX); }

void LoadFromMarkup(const CQSWatermarkMarkupParse& markups, WatermarkSettingValues* values) {
  values->name = markups.GetName();
  values->text = markups.GetText();
  values->fontName = markups.GetFontName();
  // The size box holds whole points.
  const float size = markups.GetFontSize();
  // Converting a float that is not finite or does not fit is undefined, so both cases are dealt
  // with before the cast. Fractions are dropped: 10.7 is shown as 10, and storing then writes 10.
  const int64_t points = std::isfinite(size) ? static_cast<int64_t>(std::clamp(size, -1e9f, 1e9f)) : 0;
  values->sizeText = qw::FormatWide(u"%d", static_cast<int>(points));
  values->underline = markups.GetUnderline() ? 1 : 0;
  values->color = markups.GetColor();
  values->align = Choice(markups.GetTextAlign(), 3);
  values->rotation = ClampRotation(markups.GetRotation());
  values->opacity = ClampOpacity(markups.GetOpacity());
  const int32_t scale = markups.GetScale();
  values->scaleOn = scale != 0;
  // Zero in the markup means scaling is off, and the box then shows 50. Any other number turns it
  // on, so -5 loads as on with a scale of 1.
  values->scale = scale != 0 ? ClampScale(scale) : 50;
  float horizontal = 0, vertical = 0;
  markups.GetLocationValues(&horizontal, &vertical);
  values->horizontal = std::isfinite(horizontal) ? horizontal : 0;
  values->vertical = std::isfinite(vertical) ? vertical : 0;
  values->unit = Choice(markups.GetLocationUnit(), 6);
  const int32_t type = Choice(markups.GetLocationType(), 9);
  // The type packs a 3 by 3 grid: 7 gives vertical anchor 1 and horizontal anchor 2, and
  // StoreToMarkup rebuilds 3 * 2 + 1 = 7.
  values->verticalAnchor = type % 3;
  values->horizontalAnchor = type / 3;
  values->rangeType = Choice(markups.GetPageRangeType(), 3);
  values->subset = Choice(markups.GetPageSubtype(), 3);
  int32_t from = 0, to = 0;
  markups.GetPageFromTo(&from, &to);
  // The two ends are corrected separately and may stay in reverse order.
  values->from = ClampPageNumber(from);
  values->to = ClampPageNumber(to);
  values->pages = values->rangeType == 2 ? markups.GetPages() : std::u16string();
}

void StoreToMarkup(const WatermarkSettingValues& values, CQSWatermarkMarkupParse* markups) {
  markups->SetName(values.name.c_str());
  markups->SetText(values.text.c_str());
  markups->SetFontName(values.fontName.c_str());
  // Text that does not start with a number yields size 0.
  markups->SetFontSize(static_cast<float>(std::atof(qw::WideToUtf8(values.sizeText).c_str())));
  markups->SetUnderline(values.underline);
  markups->SetColor(values.color);
  markups->SetTextAlign(values.align);
  markups->SetRotation(values.rotation);
  markups->SetOpacity(values.opacity);
  // The number in a switched-off scale box is not stored, so the next load shows 50 again.
  markups->SetScale(values.scaleOn ? values.scale : 0);
  markups->SetPageRangeType(values.rangeType);
  // For the other range types the object keeps the page list it already had.
  if (values.rangeType == 2) markups->SetPages(values.pages.c_str());
  markups->SetPageSubtype(values.subset);
  markups->SetPageFromTo(values.from, values.to);
  markups->SetLocationValues(values.horizontal, values.vertical);
  markups->SetLocationUnit(values.unit);
  markups->SetLocationType(3 * values.horizontalAnchor + values.verticalAnchor);
}

std::u16string DynamicVariableToken(int32_t index) {
  static const char16_t* const kWords[] = {u"Content ID", u"Document title", u"Author_Email", u"Current User_Email",
                                           u"Date",       u"Day",            u"Month",        u"Year",
                                           u"Time",       u"Hour",           u"Minute",       u"Second"};
  if (index < 0 || index >= static_cast<int32_t>(std::size(kWords))) return {};
  std::u16string token = u"$";
  for (const char16_t* c = kWords[index]; *c; ++c) {
    // Blanks go but underscores stay: "Current User_Email" gives "$CURRENTUSER_EMAIL$".
    if (*c == u' ') continue;
    token += (*c >= u'a' && *c <= u'z') ? static_cast<char16_t>(*c - u'a' + u'A') : *c;
  }
  return token + u"$";
}

bool ReadCustomColors(const BYTE* data, DWORD size, std::array<COLORREF, 16>* colors) {
  if (!data || size != kCustomColorsSize) return false;
  for (size_t i = 0; i < colors->size(); ++i) {
    // Lowest byte first: the bytes 10 20 30 00 (hex) give 0x00302010. The top byte is widened to
    // unsigned before its shift so that it cannot run into an int's sign bit.
    const BYTE* p = data + 4 * i;
    (*colors)[i] = static_cast<COLORREF>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
  }
  return true;
}
