// The working values of the watermark editor: one markup's fields as the
// editor's boxes hold them, read from and written into a profile's markup
// object, each number kept within the range its box allows; the tokens the
// dynamic-text list inserts; and the editor's stored custom colours.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "host/host_types.h"

class CQSWatermarkMarkupParse;

// The ranges of the editor's number boxes.
inline constexpr int32_t kMinRotation = -360;
inline constexpr int32_t kMaxRotation = 360;
inline constexpr int32_t kMaxOpacity = 100;
inline constexpr int32_t kMinScale = 1;
inline constexpr int32_t kMaxScale = 100;
inline constexpr int32_t kMinPageNumber = 1;
// The custom colours of the colour dialog: 16 values of 4 bytes.
inline constexpr DWORD kCustomColorsSize = 64;

struct WatermarkSettingValues {
  std::u16string name;
  std::u16string text;  // line breaks as CR LF
  std::u16string fontName;
  std::u16string sizeText = u"24";
  int32_t underline = 0;
  uint32_t color = 0;  // 0x00BBGGRR
  int32_t align = 0;
  int32_t rotation = 0;
  int32_t opacity = 100;
  bool scaleOn = false;
  int32_t scale = 50;
  int32_t rangeType = 0;
  std::u16string pages;
  int32_t subset = 0;
  int32_t from = 1;
  int32_t to = 1;
  float vertical = 0;
  float horizontal = 0;
  int32_t unit = 1;
  int32_t verticalAnchor = 1;
  int32_t horizontalAnchor = 1;
};

// The location unit that goes with the host's measurement unit (points,
// inches, centimetres, picas, millimetres; percent for any other).
int32_t UnitForMeasurementUnit(int32_t hostUnit);
// New values for an added markup, in the host's unit.
WatermarkSettingValues NewWatermarkSettingValues(int32_t hostUnit);

// The selected markup's fields, each brought into the range of its box (a
// profile from a file or a licence may hold any number).
void LoadFromMarkup(const CQSWatermarkMarkupParse& markups, WatermarkSettingValues* values);
// Writes the values into the object's fields (not its settings text).
void StoreToMarkup(const WatermarkSettingValues& values, CQSWatermarkMarkupParse* markups);

// Typed numbers as the boxes take them: out of range they are corrected.
int32_t ClampRotation(int64_t degrees);
int32_t ClampOpacity(int64_t percent);
int32_t ClampScale(int64_t percent);
int32_t ClampPageNumber(int64_t page);

// "$CONTENTID$", "$DOCUMENTTITLE$", ... for the dynamic-text list's index;
// empty for its last item ("---Select dynamic variable---") and any other.
std::u16string DynamicVariableToken(int32_t index);

// The stored custom colours when the value holds exactly 16 colours;
// false (and the colours untouched) otherwise.
bool ReadCustomColors(const BYTE* data, DWORD size, std::array<COLORREF, 16>* colors);
