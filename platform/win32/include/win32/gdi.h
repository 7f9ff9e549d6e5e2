// Drawing: device contexts, bitmaps, brushes, pens, fonts, regions, icons,
// system colours and the paint cycle of windows. The one drawing layer of
// the process: the controls paint through it, and so do the host's render
// devices and its page pictures.
//
// Every drawing call on a device context is recorded (qw::DrawCall); a
// context that has pixels under it also paints them with cairo: a memory
// context with a 32-bit bitmap selected paints the bitmap (an image context,
// qw::CreateImageDC, is one that comes with its own), and a window's context
// paints the picture that qw::CaptureWindow takes of it. 32-bit pixels are
// premultiplied blue, green, red, alpha in memory, rows from the top
// (cairo's ARGB32 on this machine). Text is measured and drawn with FreeType
// fonts found through fontconfig (the face name of the LOGFONT, else DejaVu
// Sans); installed families are fontconfig's. Nothing paints by itself:
// windows get WM_PAINT from UpdateWindow, RedrawWindow and qw::CaptureWindow
// only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win32/window.h"

struct HDC__;
typedef HDC__* HDC;
struct HBITMAP__;
typedef HBITMAP__* HBITMAP;
struct HFONT__;
typedef HFONT__* HFONT;
struct HPEN__;
typedef HPEN__* HPEN;
struct HRGN__;
typedef HRGN__* HRGN;
typedef void* HGDIOBJ;

typedef DWORD COLORREF;
#define RGB(r, g, b) \
  (static_cast<COLORREF>(static_cast<BYTE>(r) | (static_cast<WORD>(static_cast<BYTE>(g)) << 8) | \
                         (static_cast<DWORD>(static_cast<BYTE>(b)) << 16)))
#define GetRValue(c) (static_cast<BYTE>((c) & 0xFF))
#define GetGValue(c) (static_cast<BYTE>(((c) >> 8) & 0xFF))
#define GetBValue(c) (static_cast<BYTE>(((c) >> 16) & 0xFF))
#define CLR_INVALID 0xFFFFFFFFu

struct SIZE {
  LONG cx;
  LONG cy;
};
typedef SIZE* LPSIZE;
typedef POINT* LPPOINT;

#define LF_FACESIZE 32
struct LOGFONTW {
  LONG lfHeight;  // < 0: character height in pixels; > 0: cell height; 0: the default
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
#define FW_NORMAL 400
#define FW_BOLD 700
#define DEFAULT_CHARSET 1
#define VARIABLE_PITCH 2
#define FF_SWISS 0x20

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
#define TRUETYPE_FONTTYPE 0x0004
// Returns 0 to end the enumeration.
typedef int (*FONTENUMPROCW)(const LOGFONTW* logFont, const TEXTMETRICW* metrics, DWORD fontType, LPARAM data);

struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;  // rows are padded to an even number of bytes
  WORD bmPlanes;
  WORD bmBitsPixel;
  LPVOID bmBits;
};

#define BS_SOLID 0
#define BS_NULL 1
struct LOGBRUSH {
  UINT lbStyle;
  COLORREF lbColor;
  ULONG_PTR lbHatch;
};

struct PAINTSTRUCT {
  HDC hdc;
  BOOL fErase;
  RECT rcPaint;
  BOOL fRestore;
  BOOL fIncUpdate;
  BYTE rgbReserved[32];
};

// Stock objects.
#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define HOLLOW_BRUSH NULL_BRUSH
#define WHITE_PEN 6
#define BLACK_PEN 7
#define NULL_PEN 8
#define SYSTEM_FONT 13
#define DEFAULT_GUI_FONT 17

#define PS_SOLID 0

// Background modes, layouts, polygon fill modes.
#define TRANSPARENT 1
#define OPAQUE 2
#define LAYOUT_RTL 0x00000001u
#define ALTERNATE 1
#define WINDING 2

// GetDeviceCaps.
#define HORZRES 8
#define VERTRES 10
#define BITSPIXEL 12
#define LOGPIXELSX 88
#define LOGPIXELSY 90

// DrawText formats.
#define DT_TOP 0x00000000u
#define DT_LEFT 0x00000000u
#define DT_CENTER 0x00000001u
#define DT_RIGHT 0x00000002u
#define DT_VCENTER 0x00000004u
#define DT_BOTTOM 0x00000008u
#define DT_WORDBREAK 0x00000010u
#define DT_SINGLELINE 0x00000020u
#define DT_EXPANDTABS 0x00000040u
#define DT_NOCLIP 0x00000100u
#define DT_CALCRECT 0x00000400u
#define DT_NOPREFIX 0x00000800u
#define DT_END_ELLIPSIS 0x00008000u

// DrawEdge.
#define BDR_RAISEDOUTER 0x0001u
#define BDR_SUNKENOUTER 0x0002u
#define BDR_RAISEDINNER 0x0004u
#define BDR_SUNKENINNER 0x0008u
#define EDGE_RAISED (BDR_RAISEDOUTER | BDR_RAISEDINNER)
#define EDGE_SUNKEN (BDR_SUNKENOUTER | BDR_SUNKENINNER)
#define BF_LEFT 0x0001u
#define BF_TOP 0x0002u
#define BF_RIGHT 0x0004u
#define BF_BOTTOM 0x0008u
#define BF_RECT (BF_LEFT | BF_TOP | BF_RIGHT | BF_BOTTOM)
#define BF_FLAT 0x4000u
#define BF_ADJUST 0x2000u

// System colours (the values of the standard light scheme).
#define COLOR_SCROLLBAR 0
#define COLOR_BACKGROUND 1
#define COLOR_ACTIVECAPTION 2
#define COLOR_INACTIVECAPTION 3
#define COLOR_MENU 4
#define COLOR_WINDOW 5
#define COLOR_WINDOWFRAME 6
#define COLOR_MENUTEXT 7
#define COLOR_WINDOWTEXT 8
#define COLOR_CAPTIONTEXT 9
#define COLOR_HIGHLIGHT 13
#define COLOR_HIGHLIGHTTEXT 14
#define COLOR_BTNFACE 15
#define COLOR_BTNSHADOW 16
#define COLOR_GRAYTEXT 17
#define COLOR_BTNTEXT 18
#define COLOR_INACTIVECAPTIONTEXT 19
#define COLOR_BTNHIGHLIGHT 20
#define COLOR_3DDKSHADOW 21
#define COLOR_3DLIGHT 22
#define COLOR_INFOTEXT 23
#define COLOR_INFOBK 24
#define COLOR_HOTLIGHT 26

// Redrawing.
#define RDW_INVALIDATE 0x0001u
#define RDW_ERASE 0x0004u
#define RDW_FRAME 0x0400u
#define RDW_UPDATENOW 0x0100u
#define RDW_ALLCHILDREN 0x0080u

// Images (LoadImageW).
#ifndef IMAGE_BITMAP
#define IMAGE_BITMAP 0
#define IMAGE_ICON 1
#endif
#define LR_DEFAULTCOLOR 0x0000u
#define LR_LOADMAP3DCOLORS 0x1000u
#define LR_DEFAULTSIZE 0x0040u
#define LR_SHARED 0x8000u
#define DI_NORMAL 0x0003u

// Window messages of painting and fonts.
#define WM_ERASEBKGND 0x0014u
#define WM_SETFONT 0x0030u
#define WM_GETFONT 0x0031u
#define WM_DRAWITEM 0x002Bu
#define WM_PRINTCLIENT 0x0318u

// Owner draw.
#define ODT_MENU 1
#define ODT_LISTBOX 2
#define ODT_COMBOBOX 3
#define ODT_BUTTON 4
#define ODT_STATIC 5
#define ODA_DRAWENTIRE 0x0001u
#define ODA_SELECT 0x0002u
#define ODA_FOCUS 0x0004u
#define ODS_SELECTED 0x0001u
#define ODS_GRAYED 0x0002u
#define ODS_DISABLED 0x0004u
#define ODS_CHECKED 0x0008u
#define ODS_FOCUS 0x0010u

struct DRAWITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemAction;
  UINT itemState;
  HWND hwndItem;
  HDC hDC;
  RECT rcItem;
  ULONG_PTR itemData;
};
typedef DRAWITEMSTRUCT* LPDRAWITEMSTRUCT;

extern "C" {
// Device contexts. A window's context draws in client coordinates (its
// window context from the window's top-left corner, which is the same here:
// windows have no frame); outside a capture it records only. Memory
// contexts start with a 1 x 1 monochrome bitmap selected.
HDC GetDC(HWND window);
HDC GetWindowDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
HDC CreateCompatibleDC(HDC dc);
BOOL DeleteDC(HDC dc);
HDC BeginPaint(HWND window, PAINTSTRUCT* paint);
BOOL EndPaint(HWND window, const PAINTSTRUCT* paint);
// The window of a window's context; null for memory contexts.
HWND WindowFromDC(HDC dc);
// LOGPIXELSX/Y follow the setting SCREEN_DPI (96), HORZRES and VERTRES the
// screen; an image context answers its own resolution and picture size.
// BITSPIXEL 32; 0 for a handle that is no context.
int GetDeviceCaps(HDC dc, int index);
int SaveDC(HDC dc);
BOOL RestoreDC(HDC dc, int saved);  // a negative value counts back from the newest

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);  // the previous one; null on failure
HGDIOBJ GetCurrentObject(HDC dc, UINT kind);
#define OBJ_PEN 1
#define OBJ_BRUSH 2
#define OBJ_FONT 6
#define OBJ_BITMAP 7
// Stock objects are never deleted (TRUE all the same); an object selected
// into a context is not deleted (FALSE).
BOOL DeleteObject(HGDIOBJ object);
// DEFAULT_GUI_FONT is the user-interface font: the setting GUI_FONT_FACE
// (default "Nimbus Sans"), 8 points; SYSTEM_FONT, the font a new context
// starts with, is "Segoe UI" of 12 pixels (drawn in DejaVu Sans here).
HGDIOBJ GetStockObject(int index);
#define OBJ_DC 3
#define OBJ_MEMDC 10
#define OBJ_REGION 8
#define OBJ_ICON 100  // the stand-in's own kind for icons
// The kind of a live object (OBJ_*); 0 for a handle that is not one.
DWORD GetObjectType(HGDIOBJ object);
// BITMAP, LOGBRUSH or LOGFONTW of the object; the bytes written.
int GetObjectW(HGDIOBJ object, int size, LPVOID buffer);

COLORREF SetTextColor(HDC dc, COLORREF color);
COLORREF GetTextColor(HDC dc);
COLORREF SetBkColor(HDC dc, COLORREF color);
COLORREF GetBkColor(HDC dc);
int SetBkMode(HDC dc, int mode);
int GetBkMode(HDC dc);
DWORD SetLayout(HDC dc, DWORD layout);
DWORD GetLayout(HDC dc);

HBRUSH CreateSolidBrush(COLORREF color);
HBRUSH GetSysColorBrush(int index);
DWORD GetSysColor(int index);
HPEN CreatePen(int style, int width, COLORREF color);
HFONT CreateFontIndirectW(const LOGFONTW* font);
// Bitmaps keep their bits as given: rows top-down, each padded to an even
// number of bytes. 1, 4, 8, 16, 24 and 32 bits per pixel.
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);  // 32 bits, zeroed
LONG GetBitmapBits(HBITMAP bitmap, LONG count, LPVOID bits);
LONG SetBitmapBits(HBITMAP bitmap, DWORD count, const void* bits);

int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
int FrameRect(HDC dc, const RECT* rect, HBRUSH brush);
BOOL DrawFocusRect(HDC dc, const RECT* rect);
// The edge's rectangle shrinks by the edge's width with BF_ADJUST.
BOOL DrawEdge(HDC dc, RECT* rect, UINT edge, UINT flags);
BOOL Rectangle(HDC dc, int left, int top, int right, int bottom);
BOOL Polygon(HDC dc, const POINT* points, int count);
BOOL MoveToEx(HDC dc, int x, int y, POINT* previous);
BOOL LineTo(HDC dc, int x, int y);
HRGN CreatePolygonRgn(const POINT* points, int count, int fillMode);
HRGN CreateRectRgn(int left, int top, int right, int bottom);
BOOL FillRgn(HDC dc, HRGN region, HBRUSH brush);
// Copies pixels between contexts that have them (SRCCOPY); always recorded.
#define SRCCOPY 0x00CC0020u
// Source pixels that carry premultiplied alpha (AC_SRC_ALPHA) are blended
// over the destination; SourceConstantAlpha scales them.
struct BLENDFUNCTION {
  BYTE BlendOp;
  BYTE BlendFlags;
  BYTE SourceConstantAlpha;
  BYTE AlphaFormat;
};
#define AC_SRC_OVER 0x00
#define AC_SRC_ALPHA 0x01
BOOL AlphaBlend(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, int sw, int sh,
                BLENDFUNCTION blend);
BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, DWORD rop);
BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, int sw, int sh,
                DWORD rop);

// Text. Without DT_NOPREFIX a "&" marks the next character ("&&" is one
// "&"). DT_CALCRECT only measures: the rectangle's right and bottom are set
// to the text's extent (one line with DT_SINGLELINE). Returns the height.
int DrawTextW(HDC dc, LPCWSTR text, int length, RECT* rect, UINT format);
BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int length);
BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int length, SIZE* size);
BOOL GetTextMetricsW(HDC dc, TEXTMETRICW* metrics);
// One call per installed family (`family` null), or per weight of the named
// family, in the order of their names; the result is the last callback's.
// 0 for a handle that is no context.
int EnumFontFamiliesW(HDC dc, LPCWSTR family, FONTENUMPROCW proc, LPARAM data);

// Invalidation and painting. UpdateWindow sends WM_PAINT when the window has
// an invalid part; RedrawWindow with RDW_UPDATENOW does so too.
BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase);
BOOL ValidateRect(HWND window, const RECT* rect);
BOOL UpdateWindow(HWND window);
BOOL RedrawWindow(HWND window, const RECT* update, HRGN region, UINT flags);
BOOL GetClientRect(HWND window, RECT* rect);
BOOL ClientToScreen(HWND window, POINT* point);
BOOL ScreenToClient(HWND window, POINT* point);
int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count);

// Images from the module's resources: RT_BITMAP and RT_ICON resources hold
// PNG data here. IMAGE_BITMAP gives a 32-bit bitmap of the picture's size;
// IMAGE_ICON an icon scaled to cx x cy (its own size for 0). Null when the
// resource is missing or not a picture.
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags);
BOOL DestroyIcon(HICON icon);
BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int cx, int cy, UINT step, HBRUSH flicker, UINT flags);

// Rectangles.
BOOL SetRect(RECT* rect, int left, int top, int right, int bottom);
BOOL SetRectEmpty(RECT* rect);
BOOL InflateRect(RECT* rect, int dx, int dy);
BOOL OffsetRect(RECT* rect, int dx, int dy);
BOOL PtInRect(const RECT* rect, POINT point);
BOOL IsRectEmpty(const RECT* rect);
BOOL IntersectRect(RECT* out, const RECT* a, const RECT* b);
}

#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)

typedef struct _cairo cairo_t;

namespace qw {

// An image context: a memory context with a 32-bit bitmap of that size of
// its own, painted white and opaque, that answers `dpi` as its resolution;
// DeleteDC frees the bitmap with it. Null for sizes that are not positive
// or too large.
HDC CreateImageDC(int width, int height, int dpi = 96);
// The pixels under a memory context (its selected 32-bit bitmap); null for
// other contexts. The pointer lives as long as the bitmap.
uint8_t* ImageDCPixels(HDC dc, int* width, int* height, int* stride);
bool IsImageDC(HDC dc);
// Runs `paint` with a cairo context on the context's pixels, in the
// context's coordinates and within what it may paint (a window's area in
// its capture), so that drawing of others lands where the context's own
// does. False, and `paint` not run, when the context has no pixels (the
// screen's, a window's outside a capture, a memory context without a 32-bit
// bitmap). `paint` runs under the drawing layer's lock: it calls no drawing
// function itself.
bool PaintWithCairo(HDC dc, const std::function<void(cairo_t*)>& paint);

// One drawing call as a context received it, in the coordinates of the
// captured window (for a window's context) or of the bitmap.
struct DrawCall {
  std::string op;  // "FillRect", "FrameRect", "FocusRect", "Edge", "Rectangle", "Polygon", "Line",
                   // "FillRgn", "Blt", "Text", "Icon", and "Bitmap" for pictures drawn by others
  HWND window = nullptr;  // the window whose context it was; null for memory contexts
  RECT rect{};
  COLORREF color = 0;      // brush, pen or text colour
  COLORREF background = 0; // the context's background colour (text)
  int bkMode = OPAQUE;
  UINT format = 0;         // DrawText format, DrawEdge edge | flags << 16
  std::u16string text;
  std::u16string face;     // the font of a text
  LONG fontHeight = 0;
  bool underline = false;
  LONG weight = 0;
  std::vector<POINT> points;
};

// A picture of a window and its visible children as a person would see it:
// 32-bit pixels, rows top-down, byte order blue, green, red, alpha.
struct Capture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // 0xAARRGGBB
  std::vector<DrawCall> calls;
  uint32_t Pixel(int x, int y) const;
  // COLORREF of a pixel (0x00BBGGRR).
  COLORREF Color(int x, int y) const;
  bool WritePng(const std::string& nativePath) const;
};

// Paints the window (WM_ERASEBKGND, then WM_PAINT; owner-drawn controls send
// their parent WM_DRAWITEM) and then each visible child, on a picture of the
// window's size first filled with COLOR_BTNFACE.
Capture CaptureWindow(HWND window);

// The calls recorded on a memory context since it was made.
std::vector<DrawCall> DrawCallsOf(HDC dc);
// Live GDI objects (contexts, bitmaps, brushes, pens, fonts, regions,
// icons; stock objects excluded), for leak checks.
size_t GdiObjectCount();

// A 32-bit bitmap's or icon's pixels (0xAARRGGBB, rows top-down); empty for
// other objects.
std::vector<uint32_t> PixelsOf(HGDIOBJ bitmapOrIcon, int* width, int* height);

// Makes an icon of 32-bit pixels (0xAARRGGBB, rows top-down).
HICON CreateIconFromPixels(int width, int height, const std::vector<uint32_t>& pixels);

// The theme a window was given (SetWindowTheme of the system's UxTheme.dll).
void SetWindowThemeNames(HWND window, std::u16string_view subAppName, std::u16string_view subIdList);
std::u16string WindowThemeName(HWND window);

// Text measured in a font without a context.
SIZE MeasureText(HFONT font, std::u16string_view text);

}  // namespace qw
