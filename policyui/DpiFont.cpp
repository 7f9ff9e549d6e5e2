/*
 * Creates a UI font whose height, and width when bold, come from a small table of screen scalings.
 */
#include "policyui/DpiFont.h"

#include "shell/HostHft.h"

namespace {

struct Size {
  int percent;
  LONG boldHeight, boldWidth, normalHeight;
};
constexpr Size kSizes[] = {
    {100, 16, 7, -12}, {125, 19, 8, -15}, {150, 22, 9, -18}, {200, -27, 11, -24}, {250, -33, 13, -30}, {300, -38, 15, -36},
};

#define OUT_STRING_PRECIS 1
#define CLIP_STROKE_PRECIS 2
#define PROOF_QUALITY 2

}  // namespace

HFONT CreateDpiScaledFont(HWND window, BOOL bold) {
  HDC dc = GetDC(window);
  if (!dc) return nullptr;
  // 96 dots per inch give 100, 120 give 125 and 144 give 150; 110 give 114, which matches no row.
  const int percent = static_cast<int>(GetDeviceCaps(dc, LOGPIXELSX) / 96.0 * 100.0);
  ReleaseDC(window, dc);
  // Other scales are sized as 100 percent.
  Size size = kSizes[0];
  for (const Size& s : kSizes)
    if (s.percent == percent) size = s;
  LOGFONTW font{};
  HostLangGetUIFont(&font);
  font.lfHeight = bold ? size.boldHeight : size.normalHeight;
  // A width of 0 leaves the choice to the font mapper. A positive height measures the whole cell,
  // a negative one the characters alone.
  font.lfWidth = bold ? size.boldWidth : 0;
  font.lfWeight = bold ? FW_BOLD : FW_NORMAL;
  if (bold) {
    font.lfOutPrecision = OUT_STRING_PRECIS;
    font.lfClipPrecision = CLIP_STROKE_PRECIS;
    font.lfQuality = PROOF_QUALITY;
  }
  font.lfPitchAndFamily = VARIABLE_PITCH | FF_SWISS;
  return CreateFontIndirectW(&font);
}
