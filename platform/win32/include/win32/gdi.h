// Device contexts and fonts of the window core's drawing side. A device
// context here is either the screen's (it has no pixels: it answers its
// resolution and enumerates fonts) or an image context: a 32-bit picture
// (rows from the top, premultiplied blue, green, red, alpha in memory, as
// cairo's ARGB32 on this machine) that the host's render devices paint into
// and that can be written out as a PNG for a person to look at. Installed
// font families come from fontconfig.
#pragma once

#include "win32/types.h"

struct QwDeviceContext;
typedef QwDeviceContext* HDC;
struct QwGdiObject;
typedef QwGdiObject* HGDIOBJ;
typedef HGDIOBJ HFONT;
typedef DWORD COLORREF;

#define LF_FACESIZE 32
struct LOGFONTW {
  LONG lfHeight;
  LONG lfWidth;
  LONG lfEscapement;
  LONG lfOrientation;
  LONG lfWeight;
  BYTE lfItalic;
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;
  WCHAR lfFaceName[LF_FACESIZE];
};
static_assert(sizeof(LOGFONTW) == 92);

struct TEXTMETRICW {
  LONG tmHeight;
  LONG tmAscent;
  LONG tmDescent;
  LONG tmInternalLeading;
  LONG tmExternalLeading;
  LONG tmAveCharWidth;
  LONG tmMaxCharWidth;
  LONG tmWeight;
  LONG tmOverhang;
  LONG tmDigitizedAspectX;
  LONG tmDigitizedAspectY;
  WCHAR tmFirstChar;
  WCHAR tmLastChar;
  WCHAR tmDefaultChar;
  WCHAR tmBreakChar;
  BYTE tmItalic;
  BYTE tmUnderlined;
  BYTE tmStruckOut;
  BYTE tmPitchAndFamily;
  BYTE tmCharSet;
};

#define FW_NORMAL 400
#define FW_BOLD 700
#define DEFAULT_CHARSET 1
#define TRUETYPE_FONTTYPE 0x0004
#define DEFAULT_GUI_FONT 17
#define LOGPIXELSX 88
#define LOGPIXELSY 90
#define HORZRES 8
#define VERTRES 10

// Returns 0 to end the enumeration.
typedef int (*FONTENUMPROCW)(const LOGFONTW* logFont, const TEXTMETRICW* metrics, DWORD fontType, LPARAM data);

// The screen's device context for any window (and for none); it needs no release.
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
// LOGPIXELSX/Y: the context's resolution (the screen's is the setting
// SCREEN_DPI, default 96); HORZRES/VERTRES: an image context's size in pixels.
int GetDeviceCaps(HDC dc, int index);
// One call per installed family (`family` null), or per face of the named
// family, in fontconfig's order; the result is the last callback's.
int EnumFontFamiliesW(HDC dc, LPCWSTR family, FONTENUMPROCW proc, LPARAM data);
// DEFAULT_GUI_FONT: the user-interface font (the setting GUI_FONT_FACE,
// default "Nimbus Sans", 8 points). Stock objects are never deleted.
HGDIOBJ GetStockObject(int object);
// A font object's LOGFONTW; the bytes copied, 0 when `object` is no font.
int GetObjectW(HGDIOBJ object, int size, void* out);
// Frees an image context; the screen's is not freed.
BOOL DeleteDC(HDC dc);

namespace qw {

// A new image context of that size, painted white and opaque, at `dpi`.
HDC CreateImageDC(int width, int height, int dpi = 96);
// The picture of an image context (null for the screen's).
uint8_t* ImageDCPixels(HDC dc, int* width, int* height, int* stride);
bool IsImageDC(HDC dc);

}  // namespace qw
