// GDI over cairo: one table of objects under one lock (no window procedure
// ever runs under it), contexts that record every call and paint with cairo
// where they have pixels, and fonts from fontconfig through cairo's FreeType
// backend. fontconfig is initialised here once for the whole process.

#include "win32/gdi.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gdi_internal.h"
#include "last_error.h"
#include "win32/input.h"
#include "window_internal.h"
#include "setting_values.h"
#include "win32/fontconfig.h"
#include "win32/module.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace {

using qw::detail::Fail;

// The tag decides which members of an Object are filled. Find with a kind checks it, so a pen
// handle passed where a brush is expected is treated like an unknown handle instead of being read
// through the wrong members.
enum class Kind { Dc, Bitmap, Brush, Pen, Font, Region, Icon };

// Pixels in rows of `widthBytes` bytes, each row padded to a multiple of 16 bits. `bits` gets its
// size at creation and must not be resized while `surface` exists, because the surface points
// straight into its storage.
struct Bitmap {
  int width = 0, height = 0, bpp = 0, widthBytes = 0;
  std::vector<uint8_t> bits;
  // The context that holds the bitmap now, or null. SelectObject refuses a bitmap another context
  // holds, so this link has to be kept in step with DcState::bitmap on every select, restore and
  // delete.
  HDC selectedInto = nullptr;
  cairo_surface_t* surface = nullptr;  // over `bits`, 32-bit bitmaps only
};

// A region is kept as the outline it was made from, in the coordinates of the context it is later
// filled on; `fillMode` decides what counts as inside where the outline crosses itself.
struct Region {
  std::vector<POINT> points;
  int fillMode = ALTERNATE;
};

// Pixels are 0xAARRGGBB with straight alpha, row after row without padding, so the vector holds
// exactly width * height entries. They are premultiplied on a copy each time the icon is drawn.
struct Icon {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

// Everything that SaveDC copies and RestoreDC puts back. The objects are plain handles looked up
// again at each use, so copying a state neither owns them nor keeps them alive.
struct DcState {
  HBITMAP bitmap = nullptr;
  HBRUSH brush = nullptr;
  HPEN pen = nullptr;
  HFONT font = nullptr;
  COLORREF text = 0;
  COLORREF background = 0xFFFFFF;
  int bkMode = OPAQUE;
  DWORD layout = 0;
  POINT penPosition{0, 0};
};

struct Capture;

// A null `window` makes this a memory context that paints on `state.bitmap`; otherwise it paints
// into `capture`, or nowhere when that is null. An image context is a memory context with a
// nonzero `dpi` and a bitmap in `owned` that is deleted along with it.
struct Dc {
  HWND window = nullptr;  // null: a memory context
  bool paint = false;     // from BeginPaint
  // An image context's resolution (0: the screen's) and its own bitmap.
  int dpi = 0;
  HBITMAP owned = nullptr;
  DcState state;
  std::vector<DcState> saved;
  // Where a window's context paints: the capture it belongs to, and the
  // window's offset and size within the captured picture.
  Capture* capture = nullptr;
  POINT origin{0, 0};
  // In the coordinates of the captured picture, not of the window, so Begin has to apply it before
  // it moves the origin.
  RECT clip{0, 0, 0, 0};
  // Calls on a window's context go to its capture's list instead, so this stays empty for them.
  std::vector<qw::DrawCall> calls;  // memory contexts
};

// One record serves all kinds: `dc`, `bitmap`, `region` and `icon` are set for their own kind and
// null for the rest, so `kind` must be checked before one of them is followed.
struct Object {
  Kind kind;
  // Shared objects that live as long as the table. DeleteObject reports success without removing
  // them, and GdiObjectCount leaves them out.
  bool stock = false;
  std::unique_ptr<Dc> dc;
  std::unique_ptr<Bitmap> bitmap;
  COLORREF color = 0;  // brush, pen
  bool null = false;   // NULL_BRUSH, NULL_PEN
  int penWidth = 1;
  LOGFONTW font{};
  std::unique_ptr<Region> region;
  std::unique_ptr<Icon> icon;
};

// The state of one running CaptureWindow. It lives on that function's stack and contexts refer to
// it by raw pointer, so a context made during a capture must not be painted on after the capture
// has ended.
struct Capture {
  HWND root = nullptr;
  RECT screen{};  // the root's screen rectangle
  cairo_surface_t* surface = nullptr;
  std::vector<qw::DrawCall> calls;
};

// Handles start far above the small values that BrushColor reads as a system colour index + 1, so
// a real brush can't be mistaken for a colour.
constexpr uintptr_t kFirstHandle = 0x40010;
constexpr uintptr_t kHandleStep = 4;

// `mu` guards every other member. Objects are held by pointer, so adding one to the map doesn't
// move the rest, and an Object* stays good until that object is erased. `faces` also remembers
// null for families that gave no face.
struct Table {
  std::mutex mu;
  std::map<uintptr_t, std::unique_ptr<Object>> objects;
  uintptr_t next = kFirstHandle;
  std::map<int, uintptr_t> stock;
  std::map<int, uintptr_t> sysBrushes;
  std::set<HWND> invalid;
  std::map<std::u16string, cairo_font_face_t*> faces;
  std::map<HWND, std::u16string> themes;
};

Table& Gdi() {
  static auto* table = new Table;  // outlives every static destructor
  return *table;
}

// Captures running on this thread, innermost last. Being per thread, a capture isn't seen by a
// window procedure that paints on another thread; contexts made there get no pixels.
thread_local std::vector<Capture*> t_captures;

uintptr_t Key(const void* h) { return reinterpret_cast<uintptr_t>(h); }

// The caller holds the lock.
Object* Find(Table& t, const void* handle) {
  auto it = t.objects.find(Key(handle));
  return it == t.objects.end() ? nullptr : it->second.get();
}
// The pointer is valid while the lock is held and the object is not erased. Keep handles, not
// these pointers, across anything that releases the lock.
Object* Find(Table& t, const void* handle, Kind kind) {
  Object* o = Find(t, handle);
  return o && o->kind == kind ? o : nullptr;
}

// The handle is the map key itself. `next` keeps growing (0x40010, 0x40014, 0x40018, ...), so the
// handle of a deleted object finds nothing rather than some newer object.
template <class H>
H Add(Table& t, std::unique_ptr<Object> object) {
  const uintptr_t key = t.next;
  t.next += kHandleStep;
  t.objects.emplace(key, std::move(object));
  return reinterpret_cast<H>(key);
}

std::unique_ptr<Object> NewObject(Kind kind) {
  auto o = std::make_unique<Object>();
  o->kind = kind;
  return o;
}

// ---- system colours

COLORREF SysColor(int index) {
  // A fixed palette. An index not listed gives black, the same value as a listed black, so callers
  // can't tell an unknown index from the result.
  switch (index) {
    case COLOR_SCROLLBAR: return RGB(200, 200, 200);
    case COLOR_BACKGROUND: return RGB(0, 0, 0);
    case COLOR_ACTIVECAPTION: return RGB(153, 180, 209);
    case COLOR_INACTIVECAPTION: return RGB(191, 205, 219);
    case COLOR_MENU: return RGB(240, 240, 240);
    case COLOR_WINDOW: return RGB(255, 255, 255);
    case COLOR_WINDOWFRAME: return RGB(100, 100, 100);
    case COLOR_MENUTEXT: return RGB(0, 0, 0);
    case COLOR_WINDOWTEXT: return RGB(0, 0, 0);
    case COLOR_CAPTIONTEXT: return RGB(0, 0, 0);
    case COLOR_HIGHLIGHT: return RGB(0, 120, 215);
    case COLOR_HIGHLIGHTTEXT: return RGB(255, 255, 255);
    case COLOR_BTNFACE: return RGB(240, 240, 240);
    case COLOR_BTNSHADOW: return RGB(160, 160, 160);
    case COLOR_GRAYTEXT: return RGB(109, 109, 109);
    case COLOR_BTNTEXT: return RGB(0, 0, 0);
    case COLOR_INACTIVECAPTIONTEXT: return RGB(0, 0, 0);
    case COLOR_BTNHIGHLIGHT: return RGB(255, 255, 255);
    case COLOR_3DDKSHADOW: return RGB(105, 105, 105);
    case COLOR_3DLIGHT: return RGB(227, 227, 227);
    case COLOR_INFOTEXT: return RGB(0, 0, 0);
    case COLOR_INFOBK: return RGB(255, 255, 225);
    case COLOR_HOTLIGHT: return RGB(0, 102, 204);
    default: return 0;
  }
}

// ---- stock objects

// The caller holds the lock.
uintptr_t StockKey(Table& t, int index) {
  // Each stock object is made at the first request and found by its index from then on, so
  // repeated requests give the same handle. An unknown index gives 0, which GetStockObject passes
  // on as a null handle, and nothing is stored for it.
  auto it = t.stock.find(index);
  if (it != t.stock.end()) return it->second;
  std::unique_ptr<Object> o;
  switch (index) {
    case WHITE_BRUSH: case LTGRAY_BRUSH: case GRAY_BRUSH: case DKGRAY_BRUSH: case BLACK_BRUSH: case NULL_BRUSH: {
      // Indexed by the stock number itself, which works because WHITE_BRUSH to NULL_BRUSH are 0 to
      // 5 in this order: GRAY_BRUSH is 2 and gives 0x808080. The last entry only fills the slot of
      // NULL_BRUSH, whose colour isn't painted.
      static constexpr COLORREF kGreys[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000, 0};
      o = NewObject(Kind::Brush);
      o->color = kGreys[index];
      o->null = index == NULL_BRUSH;
      break;
    }
    case WHITE_PEN: case BLACK_PEN: case NULL_PEN:
      o = NewObject(Kind::Pen);
      o->color = index == WHITE_PEN ? 0xFFFFFF : 0;
      o->null = index == NULL_PEN;
      break;
    case SYSTEM_FONT:
      o = NewObject(Kind::Font);
      // A negative height is the size of the em square in pixels, which MakeScaledFont uses
      // without measuring the face first.
      o->font.lfHeight = -12;
      o->font.lfWeight = FW_NORMAL;
      std::memcpy(o->font.lfFaceName, u"Segoe UI", sizeof(u"Segoe UI"));
      break;
    case DEFAULT_GUI_FONT: {
      o = NewObject(Kind::Font);
      o->font.lfHeight = -11;  // 8 points at 96 dots per inch
      o->font.lfWeight = FW_NORMAL;
      o->font.lfCharSet = DEFAULT_CHARSET;
      const std::u16string face = qw::Utf8ToWide(qw::GetSetting("GUI_FONT_FACE", "Nimbus Sans"));
      // At most LF_FACESIZE - 1 units are copied. The LOGFONTW starts out zeroed, so the last unit
      // stays 0 and the name is terminated even when a long setting is cut.
      const size_t n = std::min(face.size(), static_cast<size_t>(LF_FACESIZE - 1));
      std::memcpy(o->font.lfFaceName, face.data(), n * sizeof(WCHAR));
      break;
    }
    default:
      return 0;
  }
  o->stock = true;
  const uintptr_t key = Key(Add<HGDIOBJ>(t, std::move(o)));
  t.stock[index] = key;
  return key;
}

// Shares the `stock` map with StockKey under a number that none of StockKey's cases uses. One
// pixel of one bit still needs a row of two bytes, since rows are padded to 16 bits. With a depth
// of 1 it gets no cairo surface.
uintptr_t DefaultBitmapKey(Table& t) {
  constexpr int kDefaultBitmap = 1000;  // the 1 x 1 monochrome bitmap of new memory contexts
  auto it = t.stock.find(kDefaultBitmap);
  if (it != t.stock.end()) return it->second;
  auto o = NewObject(Kind::Bitmap);
  o->bitmap = std::make_unique<Bitmap>();
  o->bitmap->width = o->bitmap->height = 1;
  o->bitmap->bpp = 1;
  o->bitmap->widthBytes = 2;
  o->bitmap->bits.assign(2, 0);
  o->stock = true;
  const uintptr_t key = Key(Add<HGDIOBJ>(t, std::move(o)));
  t.stock[kDefaultBitmap] = key;
  return key;
}

// The bitmap stays null here, which is right for window contexts; CreateCompatibleDC adds the
// default bitmap itself. StockKey may add to the table, so the caller must hold the lock.
DcState DefaultState(Table& t) {
  DcState s;
  s.brush = reinterpret_cast<HBRUSH>(StockKey(t, WHITE_BRUSH));
  s.pen = reinterpret_cast<HPEN>(StockKey(t, BLACK_PEN));
  s.font = reinterpret_cast<HFONT>(StockKey(t, SYSTEM_FONT));
  return s;
}

// A brush handle may also be a system colour index + 1, as Windows allows.
bool BrushColor(Table& t, HBRUSH brush, COLORREF* color) {
  // COLOR_BTNFACE is 15, so a brush value of 16 gives SysColor(15). On false, for a null, unknown
  // or NULL_BRUSH handle, the colour is left untouched, which is why callers start theirs at 0.
  const uintptr_t value = Key(brush);
  if (value > 0 && value <= COLOR_HOTLIGHT + 1) {
    *color = SysColor(static_cast<int>(value - 1));
    return true;
  }
  Object* o = Find(t, brush, Kind::Brush);
  if (!o || o->null) return false;
  *color = o->color;
  return true;
}

// ---- fonts

cairo_font_face_t* FaceFor(Table& t, const LOGFONTW& lf) {
  if (!qw::FontconfigReady()) return nullptr;
  std::u16string face(lf.lfFaceName, qw::WideLen(lf.lfFaceName) < LF_FACESIZE ? qw::WideLen(lf.lfFaceName)
                                                                                 : LF_FACESIZE);
  if (face.empty()) face = u"Segoe UI";
  const bool bold = lf.lfWeight >= 600;
  const std::u16string key = qw::ToLower(face) + (bold ? u"|b" : u"|n") + (lf.lfItalic ? u"i" : u"");
  auto it = t.faces.find(key);
  if (it != t.faces.end()) return it->second;
  FcPattern* pattern = FcPatternCreate();
  const std::string family = qw::WideToUtf8(face);
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  // Faces the machine lacks fall back to a sans face every machine here has.
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("DejaVu Sans"));
  FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, lf.lfItalic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  // fontconfig needs both substitutions before a match: the first applies the configured aliases
  // for families, the second fills in properties the pattern doesn't set. Without them FcFontMatch
  // may choose poorly.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  // The match can be released right after this, since cairo keeps what it needs of it. A failed
  // match is stored as null too, so the same family isn't searched for again.
  cairo_font_face_t* cairoFace = match ? cairo_ft_font_face_create_for_pattern(match) : nullptr;
  if (match) FcPatternDestroy(match);
  t.faces[key] = cairoFace;
  return cairoFace;
}

// Owns `font` and drops it in the destructor, so it must not be copied: two copies would release
// the same reference twice. That is why MakeScaledFont fills one in place. `ascent` and `descent`
// are whole pixels, `height` is as cairo gives it.
struct ScaledFont {
  cairo_scaled_font_t* font = nullptr;
  double ascent = 0, descent = 0, height = 0;
  ~ScaledFont() {
    if (font) cairo_scaled_font_destroy(font);
  }
};

// The caller holds the lock.
void MakeScaledFont(Table& t, const LOGFONTW& lf, ScaledFont* out) {
  cairo_font_face_t* face = FaceFor(t, lf);
  // Without a face `out` keeps a null font and zero metrics. TextWidth and LineHeight then give 0
  // and ShowText draws nothing, so callers need no check of their own.
  if (!face) return;
  cairo_font_options_t* options = cairo_font_options_create();
  // Hinted metrics round advances and extents to whole pixels, which keeps measured text in step
  // with boxes drawn on the pixel grid, while the glyph outlines themselves stay unhinted.
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  auto make = [&](double size) {
    cairo_matrix_t matrix, identity;
    cairo_matrix_init_scale(&matrix, size, size);
    cairo_matrix_init_identity(&identity);
    return cairo_scaled_font_create(face, &matrix, &identity, options);
  };
  // -11 gives an em of 11 pixels and 0 gives 12. A positive height is used as the em only if the
  // measuring below can't improve on it.
  double size = lf.lfHeight < 0 ? -static_cast<double>(lf.lfHeight) : lf.lfHeight == 0 ? 12.0 : lf.lfHeight;
  if (lf.lfHeight > 0) {
    // A positive height is the cell height: ascent + descent.
    cairo_scaled_font_t* unit = make(100.0);
    cairo_font_extents_t e;
    cairo_scaled_font_extents(unit, &e);
    cairo_scaled_font_destroy(unit);
    // The face is measured at size 100 to find its ratio of cell to em with little rounding. If
    // ascent and descent come to 117 there, a requested cell of 20 gives 20 * 100 / 117, an em of
    // about 17.1. The test keeps a face without extents from dividing by zero.
    if (e.ascent + e.descent > 0) size = lf.lfHeight * 100.0 / (e.ascent + e.descent);
  }
  out->font = make(size);
  cairo_font_options_destroy(options);
  cairo_font_extents_t e;
  cairo_scaled_font_extents(out->font, &e);
  // Rounded up so that a line is a whole number of pixels high and no part of the measured ascent
  // or descent falls outside it.
  out->ascent = std::ceil(e.ascent);
  out->descent = std::ceil(e.descent);
  out->height = e.height;
}

// Returns a copy and falls back to SYSTEM_FONT for a null or unknown handle, so callers always
// have a font to measure with. The fallback may create the stock font, which is another reason the
// lock must be held.
LOGFONTW FontOf(Table& t, HFONT font) {
  Object* o = Find(t, font, Kind::Font);
  if (!o) o = Find(t, reinterpret_cast<HFONT>(StockKey(t, SYSTEM_FONT)), Kind::Font);
  return o->font;
}

// The width is the advance, not the extent of the ink, so blanks at the end count and the widths
// of text drawn side by side add up. Text with no font or no characters is 0 wide.
LONG TextWidth(const ScaledFont& f, std::u16string_view text) {
  if (!f.font || text.empty()) return 0;
  const std::string utf8 = qw::WideToUtf8(text);
  cairo_text_extents_t e;
  cairo_scaled_font_text_extents(f.font, utf8.c_str(), &e);
  return static_cast<LONG>(std::lround(e.x_advance));
}

LONG LineHeight(const ScaledFont& f) { return static_cast<LONG>(f.ascent + f.descent); }

// ---- painting targets

cairo_surface_t* BitmapSurface(Bitmap& b) {
  // The surface is made at the first use and kept with the bitmap. It shares `bits` rather than
  // copying them, so cairo's painting is seen by GetBitmapBits at once. At 32 bits a row is
  // exactly width * 4 bytes, a stride cairo accepts. Whoever erases the bitmap must destroy the
  // surface first.
  if (b.bpp != 32 || b.width <= 0 || b.height <= 0) return nullptr;
  if (!b.surface)
    b.surface = cairo_image_surface_create_for_data(b.bits.data(), CAIRO_FORMAT_ARGB32, b.width, b.height,
                                                    b.widthBytes);
  return b.surface;
}

// A cairo context on the context's pixels, in its own coordinates, or null
// when it has none. The caller holds the lock and destroys it.
cairo_t* Begin(Table& t, Dc& dc) {
  cairo_surface_t* surface = nullptr;
  if (dc.window) {
    // A window's context outside a capture has no surface, so the result is null and nothing is
    // painted. FillBox, EdgeBand, ShowText, PaintPremultiplied and End accept that null; code that
    // calls cairo directly must test for it.
    if (dc.capture) surface = dc.capture->surface;
  } else if (Object* o = Find(t, dc.state.bitmap, Kind::Bitmap)) {
    surface = BitmapSurface(*o->bitmap);
  }
  if (!surface) return nullptr;
  cairo_surface_flush(surface);
  cairo_t* cr = cairo_create(surface);
  if (dc.window) {
    // The clip is in picture coordinates and so has to come before the translation; swapped, it
    // would be shifted by the origin a second time. An empty clip, as for a window wholly outside
    // its parent, lets nothing through.
    cairo_rectangle(cr, dc.clip.left, dc.clip.top, dc.clip.right - dc.clip.left, dc.clip.bottom - dc.clip.top);
    cairo_clip(cr);
    cairo_translate(cr, dc.origin.x, dc.origin.y);
  }
  // Without antialiasing, boxes and lines keep hard edges. PaintWithCairo turns it back on for its
  // caller.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  return cr;
}

// Pairs with Begin. The surface belongs to the bitmap or the capture, so it outlives the context
// and can still be marked after the context is destroyed. Marking it tells cairo to drop anything
// it has cached about the pixels.
void End(cairo_t* cr) {
  if (!cr) return;
  cairo_surface_t* surface = cairo_get_target(cr);
  cairo_destroy(cr);
  cairo_surface_mark_dirty(surface);
}

// A COLORREF keeps red in its lowest byte, the reverse of the 0xAARRGGBB pixels used elsewhere
// here: 0x0000FF is pure red and becomes (1, 0, 0).
void SetColor(cairo_t* cr, COLORREF c) {
  cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0);
}

void FillBox(cairo_t* cr, const RECT& r, COLORREF c) {
  // Accepts a null context, so callers can pass on what Begin gave them. Empty and inverted
  // rectangles are dropped because cairo would fill a rectangle of negative width. Right and
  // bottom are exclusive: {0, 0, 10, 1} is one row of ten pixels.
  if (!cr || r.right <= r.left || r.bottom <= r.top) return;
  SetColor(cr, c);
  cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
  cairo_fill(cr);
}

qw::DrawCall MakeCall(const char* op, RECT rect, COLORREF color, UINT format) {
  qw::DrawCall call;
  call.op = op;
  call.rect = rect;
  call.color = color;
  call.format = format;
  return call;
}

// During a capture the call is moved from window to picture coordinates, so the calls of all
// windows in one capture can be compared: a box at x 5 in a window whose origin is 30 is stored at
// 35. Memory contexts keep their own coordinates, and a window's context outside a capture records
// nothing.
void Record(Dc& dc, qw::DrawCall call) {
  call.window = dc.window;
  if (dc.window && dc.capture) {
    auto shift = [&](LONG& v, LONG by) { v += by; };
    shift(call.rect.left, dc.origin.x);
    shift(call.rect.right, dc.origin.x);
    shift(call.rect.top, dc.origin.y);
    shift(call.rect.bottom, dc.origin.y);
    for (POINT& p : call.points) {
      p.x += dc.origin.x;
      p.y += dc.origin.y;
    }
    dc.capture->calls.push_back(std::move(call));
  } else if (!dc.window) {
    dc.calls.push_back(std::move(call));
  }
}

// The caller holds the lock.
Dc* FindDc(Table& t, HDC hdc) {
  Object* o = Find(t, hdc, Kind::Dc);
  return o ? o->dc.get() : nullptr;
}

// Runs `f` on the context under the lock; `fallback` when there is none.
template <class R, class F>
R WithDc(HDC hdc, R fallback, F f) {
  // The mutex is not recursive, so `f` must stay with the context it is given; a call from it to
  // another function that locks the table would hang.
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, hdc);
  return d ? f(*d) : fallback;
}

// Windows may be asked about without the lock only (they take the window
// registry's lock), so a window context's placement is computed first.
struct Placement {
  // The defaults describe a window outside any capture: no surface, and an empty clip.
  Capture* capture = nullptr;
  POINT origin{0, 0};
  RECT clip{0, 0, 0, 0};
};

// A window's context paints its client area; its window context (`whole`)
// the whole window.
Placement PlaceWindowContext(HWND window, bool whole) {
  Placement p;
  // Searched from the innermost capture outwards, so in nested captures a window paints into the
  // nearest one whose root contains it. If no capture matches, the default placement is returned.
  for (auto it = t_captures.rbegin(); it != t_captures.rend(); ++it) {
    Capture* c = *it;
    if (window != c->root && !IsChild(c->root, window)) continue;
    RECT r;
    if (!GetWindowRect(window, &r)) break;
    p.capture = c;
    if (!whole) {
      // Take a root at (100, 100) and a window covering (100, 100) to (300, 200) with insets of 3,
      // 20, 3 and 3. Its client area is (103, 120) to (297, 197), so the origin becomes (3, 20)
      // and the clip (3, 20) to (197, 97).
      const RECT insets = qw::detail::WindowInsets(window);
      r = {r.left + insets.left, r.top + insets.top, r.right - insets.right, r.bottom - insets.bottom};
    }
    p.origin = {r.left - c->screen.left, r.top - c->screen.top};
    p.clip = {p.origin.x, p.origin.y, r.right - c->screen.left, r.bottom - c->screen.top};
    // Clipped by every ancestor up to the root.
    for (HWND up = GetParent(window); up && window != c->root; up = GetParent(up)) {
      RECT a;
      GetWindowRect(up, &a);
      const RECT ancestor = {a.left - c->screen.left, a.top - c->screen.top, a.right - c->screen.left,
                             a.bottom - c->screen.top};
      // Uses the ancestors' whole window rectangles. The root is left out because the picture has
      // exactly its size. Once a window lies outside an ancestor the clip becomes all zero, and
      // further intersections keep it empty.
      IntersectRect(&p.clip, &p.clip, &ancestor);
      if (up == c->root) break;
    }
    break;
  }
  return p;
}

HDC MakeWindowDc(HWND window, bool paint, bool whole = false) {
  if (window && !IsWindow(window)) return (Fail(ERROR_INVALID_WINDOW_HANDLE), nullptr);
  // The placement and the font are both fetched before the lock is taken. WM_GETFONT runs the
  // window procedure, which may itself call GDI functions and would hang on the lock if it were
  // held.
  const Placement p = PlaceWindowContext(window, whole);
  HFONT windowFont = window ? reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0)) : nullptr;
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  auto o = NewObject(Kind::Dc);
  o->dc = std::make_unique<Dc>();
  // A null window in a Dc marks a memory context, so a context for the screen carries the desktop
  // window instead.
  o->dc->window = window ? window : GetDesktopWindow();
  o->dc->paint = paint;
  o->dc->state = DefaultState(t);
  // Only paint contexts start with the window's own font; others start with the system font. The
  // answer to WM_GETFONT is checked because it may name a font that has been deleted.
  if (paint && windowFont && Find(t, windowFont, Kind::Font)) o->dc->state.font = windowFont;
  o->dc->capture = p.capture;
  o->dc->origin = p.origin;
  o->dc->clip = p.clip;
  return Add<HDC>(t, std::move(o));
}

// Must run before a context takes another bitmap or goes away, or the old bitmap would stay marked
// as held and no other context could select it.
void ReleaseSelected(Table& t, Dc& dc) {
  if (Object* b = Find(t, dc.state.bitmap, Kind::Bitmap)) b->bitmap->selectedInto = nullptr;
}

bool DeleteDcLocked(Table& t, HDC hdc) {
  Dc* dc = FindDc(t, hdc);
  if (!dc) return false;
  // The order matters. Once released, a bitmap the context owns and still had selected counts as
  // free and is removed below; had it been selected into another context meanwhile, it survives.
  // The context is erased last because `dc` points into it.
  ReleaseSelected(t, *dc);
  // An image context's own bitmap goes with it, unless another context holds it now.
  if (Object* b = Find(t, dc->owned, Kind::Bitmap); b && !b->bitmap->selectedInto) {
    if (b->bitmap->surface) cairo_surface_destroy(b->bitmap->surface);
    t.objects.erase(Key(dc->owned));
  }
  t.objects.erase(Key(hdc));
  return true;
}

// A single & is dropped and a pair becomes one: "&File" gives "File" and "A && B" gives "A & B". A
// lone & at the very end is dropped as well.
std::u16string WithoutPrefix(std::u16string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'&' && i + 1 < text.size()) {
      ++i;
      out.push_back(text[i]);
    } else if (text[i] != u'&') {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Always returns at least one line, even for empty text, so DrawTextW gives an empty string the
// height of one line. With DT_SINGLELINE line breaks are removed, not turned into blanks: "a\r\nb"
// becomes "ab".
std::vector<std::u16string> Lines(const std::u16string& text, UINT format, const ScaledFont& f, LONG width) {
  std::vector<std::u16string> lines;
  if (format & DT_SINGLELINE) {
    std::u16string one;
    for (WCHAR c : text)
      if (c != u'\r' && c != u'\n') one.push_back(c);
    lines.push_back(one);
    return lines;
  }
  size_t start = 0;
  for (;;) {
    size_t end = text.find(u'\n', start);
    std::u16string line = text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
    // Splitting is done at \n alone, so the \r of a Windows line ending is taken off here. A text
    // that ends in a line break yields a last empty line.
    if (!line.empty() && line.back() == u'\r') line.pop_back();
    if ((format & DT_WORDBREAK) && width > 0) {
      // Greedy wrapping at blanks.
      std::u16string current;
      size_t i = 0;
      while (i <= line.size()) {
        size_t blank = line.find(u' ', i);
        std::u16string word = line.substr(i, blank == std::u16string::npos ? std::u16string::npos : blank - i);
        std::u16string trial = current.empty() ? word : current + u" " + word;
        // A line is broken only when it already holds something, so a word wider than the whole
        // width gets a line to itself instead of looping or being cut. The blank at the break is
        // dropped.
        if (!current.empty() && TextWidth(f, trial) > width) {
          lines.push_back(current);
          current = word;
        } else {
          current = trial;
        }
        if (blank == std::u16string::npos) break;
        i = blank + 1;
      }
      // What is left after the last word. This also puts an empty source line into the result, so
      // blank lines keep their height.
      lines.push_back(current);
    } else {
      lines.push_back(line);
    }
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
  return lines;
}

// `baseline` is where the letters stand, not the top of the line, so callers add the font's ascent
// to the top.
void ShowText(cairo_t* cr, const ScaledFont& f, double x, double baseline, std::u16string_view text, COLORREF c) {
  if (!cr || !f.font || text.empty()) return;
  const std::string utf8 = qw::WideToUtf8(text);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
  cairo_set_scaled_font(cr, f.font);
  SetColor(cr, c);
  cairo_move_to(cr, x, baseline);
  cairo_show_text(cr, utf8.c_str());
}

// Records the font as it was asked for, not the face fontconfig put in its place, so recorded
// calls don't depend on the fonts installed. The text is stored whole, not split into the lines
// drawn.
qw::DrawCall TextCall(Table& t, const Dc& dc, const RECT& rect, std::u16string_view text, UINT format) {
  qw::DrawCall call;
  call.op = "Text";
  call.rect = rect;
  call.color = dc.state.text;
  call.background = dc.state.background;
  call.bkMode = dc.state.bkMode;
  call.format = format;
  call.text = text;
  const LOGFONTW lf = FontOf(t, dc.state.font);
  call.face = std::u16string(lf.lfFaceName, qw::WideLen(lf.lfFaceName));
  call.fontHeight = lf.lfHeight;
  call.underline = lf.lfUnderline != 0;
  call.weight = lf.lfWeight;
  return call;
}

// Draws a one-pixel line of boxes along the rectangle's edges, colours per side.
void EdgeBand(cairo_t* cr, const RECT& r, COLORREF topLeft, COLORREF bottomRight) {
  if (!cr) return;
  // The bottom and right edges are drawn last and so own the top-right and bottom-left corner
  // pixels. When both colours are the same this makes a plain frame.
  FillBox(cr, {r.left, r.top, r.right, r.top + 1}, topLeft);
  FillBox(cr, {r.left, r.top, r.left + 1, r.bottom}, topLeft);
  FillBox(cr, {r.left, r.bottom - 1, r.right, r.bottom}, bottomRight);
  FillBox(cr, {r.right - 1, r.top, r.right, r.bottom}, bottomRight);
}

void PolygonPath(cairo_t* cr, const std::vector<POINT>& points) {
  for (size_t i = 0; i < points.size(); ++i) {
    if (i == 0)
      cairo_move_to(cr, points[i].x, points[i].y);
    else
      cairo_line_to(cr, points[i].x, points[i].y);
  }
  cairo_close_path(cr);
}

// cairo's ARGB32 wants each colour multiplied by alpha. 0x80FF0000 has alpha 128, so red becomes
// (255 * 128 + 127) / 255 = 128 and the result is 0x80800000. Opaque pixels come back unchanged.
uint32_t Premultiplied(uint32_t argb) {
  const uint32_t a = argb >> 24;
  if (a == 255) return argb;
  auto scale = [&](uint32_t c) { return (c * a + 127) / 255; };
  return (a << 24) | (scale((argb >> 16) & 0xFF) << 16) | (scale((argb >> 8) & 0xFF) << 8) | scale(argb & 0xFF);
}

// The reverse of Premultiplied: 0x80800000 gives red (128 * 255 + 64) / 128 = 255, so 0x80FF0000.
// With alpha 0 there is no colour to recover and a division by zero to avoid. The limit of 255
// catches colours larger than their alpha.
uint32_t Unpremultiplied(uint32_t argb) {
  const uint32_t a = argb >> 24;
  if (a == 255 || a == 0) return argb;
  auto scale = [&](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
  return (a << 24) | (scale((argb >> 16) & 0xFF) << 16) | (scale((argb >> 8) & 0xFF) << 8) | scale(argb & 0xFF);
}

// Premultiplied 0xAARRGGBB pixels painted scaled into a rectangle.
void PaintPremultiplied(cairo_t* cr, uint32_t* pixels, int w, int h, const RECT& to) {
  if (!cr || w <= 0 || h <= 0 || to.right <= to.left || to.bottom <= to.top) return;
  // The surface reads `pixels` in place, so the array has to stay alive and unchanged until the
  // surface is destroyed at the end. Rows are taken as tightly packed, w * 4 bytes each.
  cairo_surface_t* source = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels),
                                                                CAIRO_FORMAT_ARGB32, w, h, w * 4);
  cairo_save(cr);
  cairo_translate(cr, to.left, to.top);
  cairo_scale(cr, static_cast<double>(to.right - to.left) / w, static_cast<double>(to.bottom - to.top) / h);
  cairo_set_source_surface(cr, source, 0, 0);
  // The filter belongs to the current source pattern, so it must be set after the source. Nearest
  // keeps scaled pixels sharp and leaves an unscaled copy exact. A 16 pixel source drawn 32 wide
  // gets a factor of 2.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_fill(cr);
  cairo_restore(cr);
  cairo_surface_destroy(source);
}

// Pixels (0xAARRGGBB, not premultiplied) painted scaled into a rectangle;
// opaque unless `blend`.
void PaintPixels(cairo_t* cr, const std::vector<uint32_t>& pixels, int w, int h, const RECT& to, bool blend) {
  std::vector<uint32_t> premultiplied(pixels.size());
  for (size_t i = 0; i < pixels.size(); ++i) premultiplied[i] = blend ? Premultiplied(pixels[i]) : pixels[i] | 0xFF000000u;
  PaintPremultiplied(cr, premultiplied.data(), w, h, to);
}

// A 32-bit bitmap's pixels as 0xAARRGGBB; other depths are not painted.
bool BitmapPixels(const Bitmap& b, std::vector<uint32_t>* pixels) {
  // Copied row by row because a bitmap's rows are `widthBytes` apart while the result is packed.
  // On false the vector is left as it was, so callers that start with an empty one get no pixels.
  if (b.bpp != 32) return false;
  pixels->resize(static_cast<size_t>(b.width) * b.height);
  for (int y = 0; y < b.height; ++y)
    std::memcpy(pixels->data() + static_cast<size_t>(y) * b.width, b.bits.data() + static_cast<size_t>(y) * b.widthBytes,
                static_cast<size_t>(b.width) * 4);
  return true;
}

// Returns packed pixels with straight alpha, or an empty vector when the data can't be decoded;
// `width` and `height` are then left unchanged.
std::vector<uint32_t> DecodePng(const void* data, size_t size, int* width, int* height) {
  struct Reader {
    const unsigned char* data;
    size_t size, at;
  } reader{static_cast<const unsigned char*>(data), size, 0};
  cairo_surface_t* image = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* out, unsigned int length) -> cairo_status_t {
        auto* r = static_cast<Reader*>(closure);
        // `at` never passes `size`, so the subtraction can't wrap. A truncated image asks for more
        // than is left, and the error returned here ends up as the surface's status.
        if (r->size - r->at < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  std::vector<uint32_t> pixels;
  if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_t* argb = image;
    // cairo loads an image without alpha in another format, so it is redrawn onto ARGB32 to let
    // the loop below read every image in the same way.
    if (cairo_image_surface_get_format(image) != CAIRO_FORMAT_ARGB32) {
      argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(image),
                                        cairo_image_surface_get_height(image));
      cairo_t* cr = cairo_create(argb);
      cairo_set_source_surface(cr, image, 0, 0);
      cairo_paint(cr);
      cairo_destroy(cr);
    }
    cairo_surface_flush(argb);
    *width = cairo_image_surface_get_width(argb);
    *height = cairo_image_surface_get_height(argb);
    const int stride = cairo_image_surface_get_stride(argb);
    const unsigned char* bytes = cairo_image_surface_get_data(argb);
    pixels.resize(static_cast<size_t>(*width) * *height);
    for (int y = 0; y < *height; ++y)
      for (int x = 0; x < *width; ++x)
        pixels[static_cast<size_t>(y) * *width + x] =
            Unpremultiplied(*reinterpret_cast<const uint32_t*>(bytes + static_cast<size_t>(y) * stride + x * 4));
    // `argb` may be `image` itself, which is destroyed below in either case.
    if (argb != image) cairo_surface_destroy(argb);
  }
  cairo_surface_destroy(image);
  return pixels;
}

// Each target pixel takes the source pixel at its rounded-down position: going from 4 columns to 2
// picks columns 0 and 2, and from 2 to 4 picks 0, 0, 1, 1. The source must hold w * h pixels.
std::vector<uint32_t> ScaleNearest(const std::vector<uint32_t>& pixels, int w, int h, int cx, int cy) {
  std::vector<uint32_t> out(static_cast<size_t>(cx) * cy);
  for (int y = 0; y < cy; ++y)
    for (int x = 0; x < cx; ++x)
      out[static_cast<size_t>(y) * cx + x] = pixels[static_cast<size_t>(y * h / cy) * w + x * w / cx];
  return out;
}

}  // namespace

// ---- what the window core and the controls share

namespace qw::detail {

COLORREF SystemColor(int index) { return SysColor(index); }

// Validity is tracked for whole windows, not for rectangles. Takes the lock itself, so it must not
// be called by code that already holds it.
void MarkInvalid(HWND window, bool invalid) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  if (invalid)
    t.invalid.insert(window);
  else
    t.invalid.erase(window);
}

void PaintInvalid(HWND root) {
  std::vector<HWND> order;
  std::vector<HWND> pending{root};
  {
    // Parents before children, as a screen repaints them.
    while (!pending.empty()) {
      // Taken from the front and children added at the back, so all windows of one level come
      // before the next. A hidden window is left out with everything below it, because its
      // children are never queued.
      HWND w = pending.front();
      pending.erase(pending.begin());
      if (!IsWindow(w) || !IsWindowVisible(w)) continue;
      order.push_back(w);
      for (HWND c = GetWindow(w, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) pending.push_back(c);
    }
  }
  // The set is copied under the lock and the messages are sent without it. Windows that become
  // invalid while others are being painted are not added to this round.
  std::set<HWND> due;
  {
    Table& t = Gdi();
    std::lock_guard<std::mutex> lock(t.mu);
    for (HWND w : order)
      if (t.invalid.count(w)) due.insert(w);
  }
  if (due.empty()) return;
  for (HWND w : order) {
    bool paint = due.count(w) != 0;
    // A window is also painted when an ancestor is, since the ancestor's painting may have covered
    // it. This loop stops below the root; the root is checked on the next line, and when it is due
    // all visible windows are painted.
    for (HWND up = GetParent(w); !paint && up && up != root; up = GetParent(up)) paint = due.count(up) != 0;
    if (!paint && w != root && due.count(root)) paint = true;
    // Checked again because a handler that ran earlier in this loop may have destroyed the window.
    if (!paint || !IsWindow(w)) continue;
    SendMessageW(w, WM_PAINT, 0, 0);
    MarkInvalid(w, false);  // painted once, whatever its handler did
  }
}

void FillWithSystemColor(HDC dc, HWND window, int colorIndex) {
  RECT client;
  GetClientRect(window, &client);
  // Uses the form of brush handle that is a colour index + 1, so no brush object is made or has to
  // be deleted.
  FillRect(dc, &client, reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(colorIndex + 1)));
}

}  // namespace qw::detail

extern "C" {

HDC GetDC(HWND window) { return MakeWindowDc(window, false); }
HDC GetWindowDC(HWND window) { return MakeWindowDc(window, false, true); }

// Contexts aren't pooled: releasing one deletes it and its handle stops working. A memory context
// is refused and has to go through DeleteDC.
int ReleaseDC(HWND, HDC dc) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  if (!d || !d->window) return 0;
  return DeleteDcLocked(t, dc) ? 1 : 0;
}

HDC CreateCompatibleDC(HDC) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  auto o = NewObject(Kind::Dc);
  o->dc = std::make_unique<Dc>();
  o->dc->state = DefaultState(t);
  // The default bitmap has one bit per pixel, so drawing on a new memory context is recorded but
  // paints nothing until a 32-bit bitmap is selected.
  o->dc->state.bitmap = reinterpret_cast<HBITMAP>(DefaultBitmapKey(t));
  return Add<HDC>(t, std::move(o));
}

BOOL DeleteDC(HDC dc) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  return DeleteDcLocked(t, dc) ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

HDC BeginPaint(HWND window, PAINTSTRUCT* paint) {
  if (!paint) return (Fail(ERROR_INVALID_PARAMETER), nullptr);
  HDC dc = MakeWindowDc(window, true);
  if (!dc) return nullptr;
  // The window becomes valid when painting begins, so an InvalidateRect made while it paints isn't
  // lost when the paint ends.
  qw::detail::MarkInvalid(window, false);
  std::memset(paint, 0, sizeof *paint);
  paint->hdc = dc;
  // Invalid areas aren't tracked, so the rectangle to paint is always the whole client area. The
  // clearing above leaves the erase flag at 0.
  GetClientRect(window, &paint->rcPaint);
  return dc;
}

BOOL EndPaint(HWND window, const PAINTSTRUCT* paint) {
  return paint ? ReleaseDC(window, paint->hdc) : Fail(ERROR_INVALID_PARAMETER);
}

HWND WindowFromDC(HDC dc) {
  return WithDc(dc, static_cast<HWND>(nullptr), [](Dc& d) { return static_cast<HWND>(d.window); });
}

int GetDeviceCaps(HDC dc, int index) {
  int dpi = 0;
  SIZE picture{-1, -1};  // an image context's
  {
    // What is needed is copied out and the lock released before the settings and screen metrics
    // are asked. A nonzero `dpi` marks an image context, whose size is that of its bitmap; the -1
    // in `picture` means the screen's size applies.
    Table& t = Gdi();
    std::lock_guard<std::mutex> lock(t.mu);
    Dc* d = FindDc(t, dc);
    if (!d) return 0;
    dpi = d->dpi;
    if (Object* b = d->dpi ? Find(t, d->state.bitmap, Kind::Bitmap) : nullptr)
      picture = {b->bitmap->width, b->bitmap->height};
  }
  switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY:
      return dpi ? dpi : static_cast<int>(qw::detail::IntSetting("SCREEN_DPI", 96, 24, 960));
    case HORZRES:
      return picture.cx >= 0 ? picture.cx : GetSystemMetrics(SM_CXSCREEN);
    case VERTRES:
      return picture.cy >= 0 ? picture.cy : GetSystemMetrics(SM_CYSCREEN);
    case BITSPIXEL:
      return 32;
    default:
      return 0;
  }
}

// The result is the new depth, counted from 1, and can be given to RestoreDC as it is. 0 means
// failure.
int SaveDC(HDC dc) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  if (!d) return 0;
  d->saved.push_back(d->state);
  return static_cast<int>(d->saved.size());
}

BOOL RestoreDC(HDC dc, int saved) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  if (!d) return FALSE;
  const int count = static_cast<int>(d->saved.size());
  // A negative number counts back from the latest save. After three saves, -1 is level 3 and -3 is
  // level 1. Restoring level 2 also discards level 3, leaving one saved state.
  const int level = saved < 0 ? count + saved + 1 : saved;
  if (level < 1 || level > count) return FALSE;
  // The bitmap link moves with the state: the current bitmap is let go before the state is
  // replaced, and the restored one is marked as held by this context below.
  ReleaseSelected(t, *d);
  d->state = d->saved[static_cast<size_t>(level - 1)];
  d->saved.resize(static_cast<size_t>(level - 1));
  if (Object* b = Find(t, d->state.bitmap, Kind::Bitmap)) b->bitmap->selectedInto = dc;
  return TRUE;
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  Object* o = Find(t, object);
  if (!d || !o) return (Fail(ERROR_INVALID_HANDLE), nullptr);
  // The object's kind picks the slot, and the previous handle is returned so that the caller can
  // put it back later. Regions, icons and contexts can't be selected.
  switch (o->kind) {
    case Kind::Brush:
      return std::exchange(d->state.brush, static_cast<HBRUSH>(object));
    case Kind::Pen:
      return std::exchange(d->state.pen, static_cast<HPEN>(object));
    case Kind::Font:
      return std::exchange(d->state.font, static_cast<HFONT>(object));
    case Kind::Bitmap: {
      if (d->window) return (Fail(ERROR_INVALID_PARAMETER), nullptr);
      if (o->bitmap->selectedInto && o->bitmap->selectedInto != dc) return (Fail(ERROR_INVALID_PARAMETER), nullptr);
      // Releasing comes before marking. If the bitmap is already selected here, the other order
      // would clear the mark just set and let a second context take it.
      ReleaseSelected(t, *d);
      o->bitmap->selectedInto = dc;
      return std::exchange(d->state.bitmap, static_cast<HBITMAP>(object));
    }
    default:
      return (Fail(ERROR_INVALID_PARAMETER), nullptr);
  }
}

HGDIOBJ GetCurrentObject(HDC dc, UINT kind) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  if (!d) return nullptr;
  switch (kind) {
    case OBJ_PEN: return d->state.pen;
    case OBJ_BRUSH: return d->state.brush;
    case OBJ_FONT: return d->state.font;
    case OBJ_BITMAP: return d->state.bitmap;
    default: return nullptr;
  }
}

BOOL DeleteObject(HGDIOBJ object) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Object* o = Find(t, object);
  // Contexts and icons have their own functions, DeleteDC and DestroyIcon; a context also has a
  // selected bitmap to release, which isn't done here.
  if (!o || o->kind == Kind::Dc || o->kind == Kind::Icon) return Fail(ERROR_INVALID_HANDLE);
  if (o->stock) return TRUE;
  // Windows refuses to delete what a context has selected.
  for (const auto& [key, other] : t.objects) {
    if (other->kind != Kind::Dc) continue;
    const DcState& s = other->dc->state;
    if (s.bitmap == object || s.brush == object || s.pen == object || s.font == object) return FALSE;
  }
  // The surface points into the bitmap's bytes, so it must go before the object that holds them.
  if (o->bitmap && o->bitmap->surface) cairo_surface_destroy(o->bitmap->surface);
  t.objects.erase(Key(object));
  return TRUE;
}

HGDIOBJ GetStockObject(int index) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  return reinterpret_cast<HGDIOBJ>(StockKey(t, index));
}

DWORD GetObjectType(HGDIOBJ object) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Object* o = Find(t, object);
  if (!o) return 0;
  switch (o->kind) {
    case Kind::Dc: return o->dc->window ? OBJ_DC : OBJ_MEMDC;
    case Kind::Bitmap: return OBJ_BITMAP;
    case Kind::Brush: return OBJ_BRUSH;
    case Kind::Pen: return OBJ_PEN;
    case Kind::Font: return OBJ_FONT;
    case Kind::Region: return OBJ_REGION;
    case Kind::Icon: return OBJ_ICON;
  }
  return 0;
}

int GetObjectW(HGDIOBJ object, int size, LPVOID buffer) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Object* o = Find(t, object);
  if (!o) return 0;
  // With no buffer the result is the size needed. A smaller `size` copies just the first bytes of
  // the structure, and a size of zero or less copies nothing and gives 0.
  auto copy = [&](const auto& value) {
    const int n = std::min<int>(size, static_cast<int>(sizeof value));
    if (!buffer) return static_cast<int>(sizeof value);
    if (n <= 0) return 0;
    std::memcpy(buffer, &value, static_cast<size_t>(n));
    return n;
  };
  switch (o->kind) {
    case Kind::Bitmap: {
      const Bitmap& b = *o->bitmap;
      // The address of the pixels is given as null; callers read them with GetBitmapBits.
      const BITMAP bm{0, b.width, b.height, b.widthBytes, 1, static_cast<WORD>(b.bpp), nullptr};
      return copy(bm);
    }
    case Kind::Brush: {
      const LOGBRUSH lb{o->null ? static_cast<UINT>(BS_NULL) : static_cast<UINT>(BS_SOLID), o->color, 0};
      return copy(lb);
    }
    case Kind::Font:
      return copy(o->font);
    default:
      return 0;
  }
}

// The setters return the former value so that it can be restored. CLR_INVALID, which is no real
// colour, means there is no such context.
COLORREF SetTextColor(HDC dc, COLORREF color) {
  return WithDc(dc, static_cast<COLORREF>(CLR_INVALID), [&](Dc& d) { return static_cast<COLORREF>(std::exchange(d.state.text, color)); });
}
COLORREF GetTextColor(HDC dc) {
  return WithDc(dc, static_cast<COLORREF>(CLR_INVALID), [](Dc& d) { return static_cast<COLORREF>(d.state.text); });
}
COLORREF SetBkColor(HDC dc, COLORREF color) {
  return WithDc(dc, static_cast<COLORREF>(CLR_INVALID), [&](Dc& d) { return static_cast<COLORREF>(std::exchange(d.state.background, color)); });
}
COLORREF GetBkColor(HDC dc) {
  return WithDc(dc, static_cast<COLORREF>(CLR_INVALID), [](Dc& d) { return static_cast<COLORREF>(d.state.background); });
}
int SetBkMode(HDC dc, int mode) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  // An unknown mode changes nothing and gives 0, which is neither TRANSPARENT nor OPAQUE and so
  // can't be confused with a previous mode.
  if (!d || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
  return std::exchange(d->state.bkMode, mode);
}
int GetBkMode(HDC dc) {
  return WithDc(dc, static_cast<int>(0), [](Dc& d) { return static_cast<int>(d.state.bkMode); });
}
DWORD SetLayout(HDC dc, DWORD layout) {
  return WithDc(dc, static_cast<DWORD>(0xFFFFFFFFu), [&](Dc& d) { return static_cast<DWORD>(std::exchange(d.state.layout, layout)); });
}
DWORD GetLayout(HDC dc) {
  return WithDc(dc, static_cast<DWORD>(0xFFFFFFFFu), [](Dc& d) { return static_cast<DWORD>(d.state.layout); });
}

HBRUSH CreateSolidBrush(COLORREF color) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  auto o = NewObject(Kind::Brush);
  o->color = color & 0xFFFFFF;
  return Add<HBRUSH>(t, std::move(o));
}

// One brush per index, made at the first request. It is marked as stock because callers share it:
// DeleteObject then leaves it in place for the others.
HBRUSH GetSysColorBrush(int index) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.sysBrushes.find(index);
  if (it != t.sysBrushes.end()) return reinterpret_cast<HBRUSH>(it->second);
  auto o = NewObject(Kind::Brush);
  o->color = SysColor(index);
  o->stock = true;
  const HBRUSH brush = Add<HBRUSH>(t, std::move(o));
  t.sysBrushes[index] = Key(brush);
  return brush;
}

DWORD GetSysColor(int index) { return SysColor(index); }

HPEN CreatePen(int style, int width, COLORREF color) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  auto o = NewObject(Kind::Pen);
  o->color = color & 0xFFFFFF;
  // A width of 0 or less becomes 1, so LineTo always has a visible line width to set.
  o->penWidth = std::max(1, width);
  o->null = style == 5;  // PS_NULL
  return Add<HPEN>(t, std::move(o));
}

HFONT CreateFontIndirectW(const LOGFONTW* font) {
  if (!font) return (Fail(ERROR_INVALID_PARAMETER), nullptr);
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  auto o = NewObject(Kind::Font);
  o->font = *font;
  // Ends the name within its array, so later code can measure its length without running past it.
  // A name that fills the array loses its last unit.
  o->font.lfFaceName[LF_FACESIZE - 1] = 0;
  return Add<HFONT>(t, std::move(o));
}

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits) {
  static constexpr UINT kDepths[] = {1, 4, 8, 16, 24, 32};
  if (width <= 0 || height <= 0 || width > 32767 || height > 32767 || planes != 1 ||
      std::find(std::begin(kDepths), std::end(kDepths), bitsPerPixel) == std::end(kDepths))
    return (Fail(ERROR_INVALID_PARAMETER), nullptr);
  // Rows are padded to 16 bits: 10 pixels of 1 bit take 2 bytes, and 3 pixels of 24 bits, 9 bytes,
  // take 10. The product is computed in 64 bits before it is rounded.
  const int widthBytes = static_cast<int>(((static_cast<long long>(width) * bitsPerPixel + 15) / 16) * 2);
  const size_t size = static_cast<size_t>(widthBytes) * static_cast<size_t>(height);
  // The limits on width and height alone would still allow about 4 GB at 32 bits, so the total is
  // capped at 256 MB before anything is allocated.
  if (size > (256u << 20)) return (Fail(ERROR_NOT_ENOUGH_MEMORY), nullptr);
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  auto o = NewObject(Kind::Bitmap);
  o->bitmap = std::make_unique<Bitmap>();
  Bitmap& b = *o->bitmap;
  b.width = width;
  b.height = height;
  b.bpp = static_cast<int>(bitsPerPixel);
  b.widthBytes = widthBytes;
  b.bits.assign(size, 0);
  // The caller's data must hold `size` bytes with the same row padding. Without data the bitmap
  // starts zeroed.
  if (bits) std::memcpy(b.bits.data(), bits, size);
  return Add<HBITMAP>(t, std::move(o));
}

// The result has 32 bits per pixel whatever the context, because that is the depth BitmapSurface
// can paint on.
HBITMAP CreateCompatibleBitmap(HDC, int width, int height) { return CreateBitmap(width, height, 1, 32, nullptr); }

LONG GetBitmapBits(HBITMAP bitmap, LONG count, LPVOID bits) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Object* o = Find(t, bitmap, Kind::Bitmap);
  if (!o || count < 0) return 0;
  Bitmap& b = *o->bitmap;
  // Makes cairo finish any pending drawing before the bytes are read. With a null buffer the
  // result is the number of bytes that would have been copied.
  if (b.surface) cairo_surface_flush(b.surface);
  const size_t n = std::min(static_cast<size_t>(count), b.bits.size());
  if (bits) std::memcpy(bits, b.bits.data(), n);
  return static_cast<LONG>(n);
}

LONG SetBitmapBits(HBITMAP bitmap, DWORD count, const void* bits) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Object* o = Find(t, bitmap, Kind::Bitmap);
  if (!o || !bits) return 0;
  Bitmap& b = *o->bitmap;
  const size_t n = std::min(static_cast<size_t>(count), b.bits.size());
  std::memcpy(b.bits.data(), bits, n);
  // The bytes were changed behind cairo's back, so it is told not to rely on what it knew of them.
  // Bytes past `count` keep their old value.
  if (b.surface) cairo_surface_mark_dirty(b.surface);
  return static_cast<LONG>(n);
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
  if (!rect) return 0;
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  COLORREF color = 0;
  if (!d) return 0;
  const bool paints = BrushColor(t, brush, &color);
  // Tells a brush that paints nothing from a handle that isn't a brush. A null handle or
  // NULL_BRUSH goes on, is recorded and returns 1 without painting; an unknown handle above the
  // colour range fails.
  if (!paints && !Find(t, brush, Kind::Brush) && Key(brush) > COLOR_HOTLIGHT + 1) return 0;
  if (paints) {
    cairo_t* cr = Begin(t, *d);
    FillBox(cr, *rect, color);
    End(cr);
  }
  Record(*d, MakeCall("FillRect", *rect, color, 0));
  return 1;
}

int FrameRect(HDC dc, const RECT* rect, HBRUSH brush) {
  if (!rect) return 0;
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  COLORREF color = 0;
  // Unlike FillRect, this fails for a brush without colour, and then nothing is recorded.
  if (!d || !BrushColor(t, brush, &color)) return 0;
  cairo_t* cr = Begin(t, *d);
  EdgeBand(cr, *rect, color, color);
  End(cr);
  Record(*d, MakeCall("FrameRect", *rect, color, 0));
  return 1;
}

BOOL DrawFocusRect(HDC dc, const RECT* rect) {
  if (!rect) return FALSE;
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  if (!d) return FALSE;
  if (cairo_t* cr = Begin(t, *d)) {
    // A dotted frame: every other pixel of each edge.
    SetColor(cr, 0);
    // The dots of all four edges are gathered in one path and filled once. Each edge starts with a
    // dot at its left or top end; the bottom and right edges lie one pixel inside because those
    // sides are exclusive.
    for (LONG x = rect->left; x < rect->right; x += 2) {
      cairo_rectangle(cr, x, rect->top, 1, 1);
      cairo_rectangle(cr, x, rect->bottom - 1, 1, 1);
    }
    for (LONG y = rect->top; y < rect->bottom; y += 2) {
      cairo_rectangle(cr, rect->left, y, 1, 1);
      cairo_rectangle(cr, rect->right - 1, y, 1, 1);
    }
    cairo_fill(cr);
    End(cr);
  }
  Record(*d, MakeCall("FocusRect", *rect, 0, 0));
  return TRUE;
}

BOOL DrawEdge(HDC dc, RECT* rect, UINT edge, UINT flags) {
  if (!rect) return FALSE;
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  if (!d) return FALSE;
  // Kept because BF_ADJUST overwrites the caller's rectangle, while the recorded call should name
  // the one that was asked for.
  const RECT drawn = *rect;
  cairo_t* cr = Begin(t, *d);
  RECT r = *rect;
  const bool flat = (flags & BF_FLAT) != 0;
  // Outer band, then inner band.
  if (edge & (BDR_RAISEDOUTER | BDR_SUNKENOUTER)) {
    // Light falls from the top left: a raised edge has its lighter colour on the top and left
    // sides, a sunken one on the bottom and right. Flat edges use one colour all round.
    const bool raised = (edge & BDR_RAISEDOUTER) != 0;
    const COLORREF light = flat ? SysColor(COLOR_BTNSHADOW) : SysColor(raised ? COLOR_3DLIGHT : COLOR_BTNSHADOW);
    const COLORREF dark = flat ? SysColor(COLOR_BTNSHADOW) : SysColor(raised ? COLOR_3DDKSHADOW : COLOR_BTNHIGHLIGHT);
    EdgeBand(cr, r, light, dark);
    InflateRect(&r, -1, -1);
  }
  if (edge & (BDR_RAISEDINNER | BDR_SUNKENINNER)) {
    const bool raised = (edge & BDR_RAISEDINNER) != 0;
    const COLORREF light = flat ? SysColor(COLOR_BTNFACE) : SysColor(raised ? COLOR_BTNHIGHLIGHT : COLOR_3DDKSHADOW);
    const COLORREF dark = flat ? SysColor(COLOR_BTNFACE) : SysColor(raised ? COLOR_BTNSHADOW : COLOR_3DLIGHT);
    EdgeBand(cr, r, light, dark);
    InflateRect(&r, -1, -1);
  }
  End(cr);
  // `r` shrinks by one pixel for each band drawn, so it is now the space inside the edge: {0, 0,
  // 10, 10} with both bands leaves {2, 2, 8, 8}.
  if (flags & BF_ADJUST) *rect = r;
  // Packs both arguments into one number, the edge in the low 16 bits and the flags above them.
  Record(*d, MakeCall("Edge", drawn, 0, edge | (flags << 16)));
  return TRUE;
}

BOOL Rectangle(HDC dc, int left, int top, int right, int bottom) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  if (!d) return FALSE;
  const RECT r{left, top, right, bottom};
  COLORREF fill = 0;
  cairo_t* cr = Begin(t, *d);
  // The fill covers the whole box and the frame is drawn over its outermost pixels, so the order
  // can't be swapped. A null brush or pen leaves out its own part.
  if (BrushColor(t, d->state.brush, &fill)) FillBox(cr, r, fill);
  Object* pen = Find(t, d->state.pen, Kind::Pen);
  if (pen && !pen->null) EdgeBand(cr, r, pen->color, pen->color);
  End(cr);
  Record(*d, MakeCall("Rectangle", r, fill, 0));
  return TRUE;
}

BOOL Polygon(HDC dc, const POINT* points, int count) {
  if (!points || count < 2) return FALSE;
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  if (!d) return FALSE;
  // Copied since the recorded call keeps its points, and Record may shift them to picture
  // coordinates.
  std::vector<POINT> pts(points, points + count);
  COLORREF fill = 0;
  if (cairo_t* cr = Begin(t, *d)) {
    PolygonPath(cr, pts);
    if (BrushColor(t, d->state.brush, &fill)) {
      SetColor(cr, fill);
      cairo_fill(cr);
    }
    End(cr);
  }
  qw::DrawCall call = MakeCall("Polygon", RECT{}, fill, 0);
  call.points = std::move(pts);
  Record(*d, std::move(call));
  return TRUE;
}

BOOL MoveToEx(HDC dc, int x, int y, POINT* previous) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  if (!d) return FALSE;
  if (previous) *previous = d->state.penPosition;
  d->state.penPosition = {x, y};
  return TRUE;
}

BOOL LineTo(HDC dc, int x, int y) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  if (!d) return FALSE;
  Object* pen = Find(t, d->state.pen, Kind::Pen);
  const POINT from = d->state.penPosition;
  if (cairo_t* cr = Begin(t, *d)) {
    if (pen && !pen->null) {
      SetColor(cr, pen->color);
      cairo_set_line_width(cr, pen->penWidth);
      // Half a pixel is added to run through pixel centres. A line one pixel wide at y 5 then
      // covers 5 to 6; on the whole coordinate it would straddle rows 4 and 5.
      cairo_move_to(cr, from.x + 0.5, from.y + 0.5);
      cairo_line_to(cr, x + 0.5, y + 0.5);
      cairo_stroke(cr);
    }
    End(cr);
  }
  // The position moves even when there is no pen or no surface, so a chain of LineTo calls is
  // recorded with the right start points.
  d->state.penPosition = {x, y};
  qw::DrawCall call = MakeCall("Line", RECT{}, pen ? pen->color : 0, 0);
  call.points = {from, {x, y}};
  Record(*d, std::move(call));
  return TRUE;
}

HRGN CreatePolygonRgn(const POINT* points, int count, int fillMode) {
  if (!points || count < 3) return (Fail(ERROR_INVALID_PARAMETER), nullptr);
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  auto o = NewObject(Kind::Region);
  o->region = std::make_unique<Region>();
  o->region->points.assign(points, points + count);
  o->region->fillMode = fillMode;
  return Add<HRGN>(t, std::move(o));
}

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
  const POINT corners[] = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
  return CreatePolygonRgn(corners, 4, ALTERNATE);
}

BOOL FillRgn(HDC dc, HRGN region, HBRUSH brush) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  Object* r = Find(t, region, Kind::Region);
  COLORREF color = 0;
  if (!d || !r || !BrushColor(t, brush, &color)) return FALSE;
  if (cairo_t* cr = Begin(t, *d)) {
    // The rule decides about areas enclosed more than once: in a five-pointed star drawn in one
    // stroke, WINDING fills the centre and ALTERNATE leaves it open.
    cairo_set_fill_rule(cr, r->region->fillMode == WINDING ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    PolygonPath(cr, r->region->points);
    SetColor(cr, color);
    cairo_fill(cr);
    End(cr);
  }
  qw::DrawCall call = MakeCall("FillRgn", RECT{}, color, 0);
  // A copy, so the shift in Record doesn't move the region, which can be filled again elsewhere.
  call.points = r->region->points;
  Record(*d, std::move(call));
  return TRUE;
}

}  // extern "C"

namespace {

BOOL Blit(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, int sw, int sh, bool blend,
          BYTE constantAlpha) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dest);
  Dc* s = FindDc(t, source);
  if (!d || !s) return FALSE;
  // Pixels can be read only from a memory context. With a window's context as the source, or a
  // bitmap that isn't 32 bits deep, the call is still recorded and returns TRUE, but nothing is
  // painted.
  Object* b = s->window ? nullptr : Find(t, s->state.bitmap, Kind::Bitmap);
  std::vector<uint32_t> pixels;
  if (b && BitmapPixels(*b->bitmap, &pixels) && sw > 0 && sh > 0) {
    // The source part, then scaled into place.
    std::vector<uint32_t> part(static_cast<size_t>(sw) * sh, 0);
    for (int yy = 0; yy < sh; ++yy)
      for (int xx = 0; xx < sw; ++xx) {
        const int px = sx + xx, py = sy + yy;
        if (px >= 0 && py >= 0 && px < b->bitmap->width && py < b->bitmap->height)
          part[static_cast<size_t>(yy) * sw + xx] = pixels[static_cast<size_t>(py) * b->bitmap->width + px];
      }
    if (blend) {
      // The source is premultiplied already; scale it by the constant alpha.
      for (uint32_t& p : part) {
        if (constantAlpha == 255) continue;
        // In premultiplied pixels alpha and colours must shrink together, so all four bytes are
        // scaled. A constant of 128 turns 0xFF into 128, and 255 would change nothing, hence the
        // skip above.
        auto scale = [&](uint32_t c) { return (c * constantAlpha + 127) / 255; };
        p = (scale(p >> 24) << 24) | (scale((p >> 16) & 0xFF) << 16) | (scale((p >> 8) & 0xFF) << 8) |
            scale(p & 0xFF);
      }
    }
    if (!blend)
      for (uint32_t& p : part) p |= 0xFF000000u;
    cairo_t* cr = Begin(t, *d);
    PaintPremultiplied(cr, part.data(), sw, sh, {x, y, x + width, y + height});
    End(cr);
  }
  Record(*d, MakeCall("Blt", RECT{x, y, x + width, y + height}, 0, 0));
  return TRUE;
}

}  // namespace

extern "C" {

BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, int sw, int sh, DWORD) {
  return Blit(dest, x, y, width, height, source, sx, sy, sw, sh, false, 255);
}

BOOL AlphaBlend(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, int sw, int sh,
                BLENDFUNCTION blend) {
  return Blit(dest, x, y, width, height, source, sx, sy, sw, sh, (blend.AlphaFormat & AC_SRC_ALPHA) != 0,
              blend.SourceConstantAlpha);
}

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, DWORD rop) {
  // Source and target have the same size, so the scale is 1 and the pixels are copied exactly.
  return StretchBlt(dest, x, y, width, height, source, sx, sy, width, height, rop);
}

int DrawTextW(HDC dc, LPCWSTR text, int length, RECT* rect, UINT format) {
  if (!text || !rect) return 0;
  const std::u16string raw(text, length < 0 ? qw::WideLen(text) : static_cast<size_t>(length));
  // The & marks are taken out before anything is measured, so they add nothing to widths and line
  // breaks, and the recorded text is what the user sees.
  const std::u16string shown = (format & DT_NOPREFIX) ? raw : WithoutPrefix(raw);
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  if (!d) return 0;
  ScaledFont f;
  MakeScaledFont(t, FontOf(t, d->state.font), &f);
  const LONG lineHeight = LineHeight(f);
  const std::vector<std::u16string> lines = Lines(shown, format, f, rect->right - rect->left);
  LONG widest = 0;
  for (const auto& line : lines) widest = std::max(widest, TextWidth(f, line));
  const LONG total = lineHeight * static_cast<LONG>(lines.size());
  // Measures only: left and top stay as they are, right and bottom are set to fit the text, and
  // nothing is painted or recorded. When wrapping, the width passed in still decides the breaks,
  // although the right side is then replaced.
  if (format & DT_CALCRECT) {
    rect->right = rect->left + widest;
    rect->bottom = rect->top + total;
    return total;
  }
  const RECT given = *rect;
  if (cairo_t* cr = Begin(t, *d)) {
    if (!(format & DT_NOCLIP)) {
      cairo_rectangle(cr, given.left, given.top, given.right - given.left, given.bottom - given.top);
      cairo_clip(cr);
    }
    LONG top = given.top;
    if (format & DT_SINGLELINE) {
      if (format & DT_VCENTER) top = given.top + (given.bottom - given.top - lineHeight) / 2;
      else if (format & DT_BOTTOM) top = given.bottom - lineHeight;
    }
    for (const auto& line : lines) {
      const LONG w = TextWidth(f, line);
      LONG left = given.left;
      if (format & DT_CENTER) left = given.left + (given.right - given.left - w) / 2;
      else if (format & DT_RIGHT) left = given.right - w;
      // The background covers just the text's own width and height, not the whole rectangle.
      if (d->state.bkMode == OPAQUE) FillBox(cr, {left, top, left + w, top + lineHeight}, d->state.background);
      ShowText(cr, f, left, top + f.ascent, line, d->state.text);
      const LOGFONTW lf = FontOf(t, d->state.font);
      // One row of pixels, a pixel below the baseline. It is drawn as a box because cairo's scaled
      // font has no underline of its own.
      if (lf.lfUnderline) FillBox(cr, {left, static_cast<LONG>(top + f.ascent + 1), left + w,
                                       static_cast<LONG>(top + f.ascent + 2)}, d->state.text);
      top += lineHeight;
    }
    End(cr);
  }
  Record(*d, TextCall(t, *d, given, shown, format));
  return total;
}

BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int length) {
  if (!text) return FALSE;
  const std::u16string shown(text, length < 0 ? qw::WideLen(text) : static_cast<size_t>(length));
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  if (!d) return FALSE;
  ScaledFont f;
  MakeScaledFont(t, FontOf(t, d->state.font), &f);
  // Here x and y are the top left corner of the text. The text is one line with no & handling, and
  // its measured box is both the background and the rectangle recorded.
  const RECT box{x, y, x + TextWidth(f, shown), y + LineHeight(f)};
  if (cairo_t* cr = Begin(t, *d)) {
    if (d->state.bkMode == OPAQUE) FillBox(cr, box, d->state.background);
    ShowText(cr, f, x, y + f.ascent, shown, d->state.text);
    End(cr);
  }
  Record(*d, TextCall(t, *d, box, shown, DT_NOCLIP));
  return TRUE;
}

BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int length, SIZE* size) {
  if (!size || (!text && length > 0)) return FALSE;
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  if (!d) return FALSE;
  ScaledFont f;
  MakeScaledFont(t, FontOf(t, d->state.font), &f);
  // A negative length counts as 0. Empty text has no width but still the height of a line.
  const std::u16string_view s(text ? text : u"", text ? static_cast<size_t>(std::max(0, length)) : 0);
  *size = {TextWidth(f, s), LineHeight(f)};
  return TRUE;
}

BOOL GetTextMetricsW(HDC dc, TEXTMETRICW* metrics) {
  if (!metrics) return FALSE;
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  if (!d) return FALSE;
  const LOGFONTW lf = FontOf(t, d->state.font);
  ScaledFont f;
  MakeScaledFont(t, lf, &f);
  std::memset(metrics, 0, sizeof *metrics);
  metrics->tmAscent = static_cast<LONG>(f.ascent);
  metrics->tmDescent = static_cast<LONG>(f.descent);
  metrics->tmHeight = metrics->tmAscent + metrics->tmDescent;
  // The gap the font recommends between lines beyond its cell. It is held at 0 or more because
  // ascent and descent were rounded up and may together exceed the font's own height.
  metrics->tmExternalLeading = std::max<LONG>(0, static_cast<LONG>(std::lround(f.height)) - metrics->tmHeight);
  const LONG em = lf.lfHeight < 0 ? -lf.lfHeight : metrics->tmHeight;
  // The part of the cell above the em size: with lfHeight -12, an ascent of 12 and a descent of 3
  // the height is 15 and this is 3. For a height of 0 or more the em is taken as the whole cell,
  // which gives 0.
  metrics->tmInternalLeading = std::max<LONG>(0, metrics->tmHeight - em);
  metrics->tmAveCharWidth = TextWidth(f, u"x");
  metrics->tmMaxCharWidth = TextWidth(f, u"W");
  metrics->tmWeight = lf.lfWeight ? lf.lfWeight : FW_NORMAL;
  metrics->tmItalic = lf.lfItalic;
  metrics->tmUnderlined = lf.lfUnderline;
  metrics->tmCharSet = lf.lfCharSet;
  metrics->tmLastChar = 0xFFFF;
  metrics->tmDefaultChar = u'?';
  metrics->tmBreakChar = u' ';
  return TRUE;
}

int EnumFontFamiliesW(HDC dc, LPCWSTR family, FONTENUMPROCW proc, LPARAM data) {
  if (!proc || !WithDc(dc, false, [](Dc&) { return true; })) return 0;
  const bool named = family && *family;
  std::vector<std::pair<std::u16string, LONG>> faces;  // family, weight
  {
    // A lock of its own, not the table's. It is released before the callback runs, so the callback
    // may use GDI or list fonts again.
    static std::mutex lock;  // fontconfig's listing is not safe to run twice at once
    std::lock_guard<std::mutex> guard(lock);
    if (!qw::FontconfigReady()) return 0;
    FcPattern* pattern = FcPatternCreate();
    if (named) {
      const std::string name = qw::WideToUtf8(family);
      FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    }
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_WEIGHT, nullptr);
    FcFontSet* set = FcFontList(nullptr, pattern, objects);
    std::set<std::u16string> seen;
    for (int i = 0; set && i < set->nfont; ++i) {
      FcChar8* name = nullptr;
      if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &name) != FcResultMatch || !name) continue;
      int weight = FC_WEIGHT_REGULAR;
      FcPatternGetInteger(set->fonts[i], FC_WEIGHT, 0, &weight);
      const std::u16string face = qw::Utf8ToWide(reinterpret_cast<const char*>(name));
      // Families once each; a named family once per weight.
      const std::u16string key = named ? face + u"/" + qw::Utf8ToWide(std::to_string(weight)) : face;
      if (!seen.insert(key).second) continue;
      // A family stands for its regular face; a named family's faces have their weights.
      faces.emplace_back(face, named && weight >= FC_WEIGHT_BOLD ? FW_BOLD : FW_NORMAL);
    }
    // fontconfig's own order differs between runs; sorted, the first family
    // that matches is always the same one.
    std::stable_sort(faces.begin(), faces.end());
    if (set) FcFontSetDestroy(set);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
  }
  int result = 1;
  for (const auto& [face, weight] : faces) {
    LOGFONTW font{};
    font.lfWeight = weight;
    font.lfCharSet = DEFAULT_CHARSET;
    const size_t n = std::min(face.size(), static_cast<size_t>(LF_FACESIZE - 1));
    std::memcpy(font.lfFaceName, face.data(), n * sizeof(WCHAR));
    TEXTMETRICW metrics{};
    metrics.tmWeight = weight;
    // The callback stops the listing by returning 0. The last value it returned is the result, or
    // 1 when there was no face to report. Only the weight is filled in the metrics.
    result = proc(&font, &metrics, TRUETYPE_FONTTYPE, data);
    if (result == 0) break;
  }
  return result;
}

BOOL InvalidateRect(HWND window, const RECT*, BOOL) {
  if (!IsWindow(window)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  // The window is only marked. It is painted later, by UpdateWindow or PaintInvalid.
  qw::detail::MarkInvalid(window, true);
  return TRUE;
}

BOOL ValidateRect(HWND window, const RECT*) {
  if (!IsWindow(window)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  qw::detail::MarkInvalid(window, false);
  return TRUE;
}

BOOL UpdateWindow(HWND window) {
  if (!IsWindow(window)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  bool invalid;
  {
    // The mark is read under the lock and the message sent after it is released, since the handler
    // will call GDI itself. The mark isn't cleared here; BeginPaint does that when the handler
    // calls it.
    Table& t = Gdi();
    std::lock_guard<std::mutex> lock(t.mu);
    invalid = t.invalid.count(window) != 0;
  }
  if (invalid && IsWindowVisible(window)) SendMessageW(window, WM_PAINT, 0, 0);
  return TRUE;
}

BOOL RedrawWindow(HWND window, const RECT* update, HRGN, UINT flags) {
  if (!IsWindow(window)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  // Marking comes first, so that with RDW_UPDATENOW the update below finds the window invalid and
  // paints it in the same call.
  if (flags & (RDW_INVALIDATE | RDW_FRAME)) InvalidateRect(window, update, (flags & RDW_ERASE) != 0);
  if (flags & RDW_UPDATENOW) UpdateWindow(window);
  return TRUE;
}

BOOL GetClientRect(HWND window, RECT* rect) {
  if (!rect) return Fail(ERROR_INVALID_PARAMETER);
  RECT r;
  if (!GetWindowRect(window, &r)) return FALSE;
  // Client coordinates start at (0, 0), so only the size is worked out: 200 by 100 with insets of
  // 3, 20, 3 and 3 gives 194 by 77. A window smaller than its insets gets 0 rather than a negative
  // size.
  const RECT insets = qw::detail::WindowInsets(window);
  *rect = {0, 0, std::max<LONG>(0, r.right - r.left - insets.left - insets.right),
           std::max<LONG>(0, r.bottom - r.top - insets.top - insets.bottom)};
  return TRUE;
}

namespace {

// The screen position of a window's client area.
bool ClientOrigin(HWND window, POINT* origin) {
  RECT r;
  if (!GetWindowRect(window, &r)) return false;
  const RECT insets = qw::detail::WindowInsets(window);
  *origin = {r.left + insets.left, r.top + insets.top};
  return true;
}

}  // namespace

BOOL ClientToScreen(HWND window, POINT* point) {
  POINT origin;
  if (!point || !ClientOrigin(window, &origin)) return FALSE;
  point->x += origin.x;
  point->y += origin.y;
  return TRUE;
}

BOOL ScreenToClient(HWND window, POINT* point) {
  POINT origin;
  if (!point || !ClientOrigin(window, &origin)) return FALSE;
  point->x -= origin.x;
  point->y -= origin.y;
  return TRUE;
}

int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
  POINT a{}, b{};
  if (from) ClientOrigin(from, &a);
  if (to) ClientOrigin(to, &b);
  // A null window stands for the screen, whose origin is (0, 0). From a client area at (100, 50)
  // to one at (30, 20) each point moves by (70, 30). The result packs both shifts, the horizontal
  // one in the low word.
  const LONG dx = a.x - b.x, dy = a.y - b.y;
  for (UINT i = 0; points && i < count; ++i) {
    points[i].x += dx;
    points[i].y += dy;
  }
  return static_cast<int>(MAKELONG(static_cast<WORD>(dx), static_cast<WORD>(dy)));
}

HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT) {
  if (type != IMAGE_BITMAP && type != IMAGE_ICON) return (Fail(ERROR_INVALID_PARAMETER), nullptr);
  HRSRC found = FindResourceW(instance, name, type == IMAGE_BITMAP ? RT_BITMAP : RT_ICON);
  if (!found) return nullptr;
  const void* data = LockResource(LoadResource(instance, found));
  const DWORD size = SizeofResource(instance, found);
  int w = 0, h = 0;
  // The resource is expected to hold a PNG image. Anything cairo can't decode gives no pixels and
  // is reported as missing data.
  std::vector<uint32_t> pixels = data ? DecodePng(data, size, &w, &h) : std::vector<uint32_t>{};
  if (pixels.empty()) return (Fail(ERROR_RESOURCE_DATA_NOT_FOUND), nullptr);
  if (type == IMAGE_ICON) {
    // Icons are scaled to the requested size, and 0 or less keeps the image's own. Bitmaps are
    // returned at their own size.
    const int iw = cx > 0 ? cx : w, ih = cy > 0 ? cy : h;
    return qw::CreateIconFromPixels(iw, ih, iw == w && ih == h ? pixels : ScaleNearest(pixels, w, h, iw, ih));
  }
  // Bitmaps lose their transparency here: each pixel becomes opaque with the colour it had before
  // alpha was applied.
  for (uint32_t& p : pixels) p |= 0xFF000000u;
  return CreateBitmap(w, h, 1, 32, pixels.data());
}

BOOL DestroyIcon(HICON icon) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  if (!Find(t, icon, Kind::Icon)) return Fail(ERROR_INVALID_HANDLE);
  t.objects.erase(Key(icon));
  return TRUE;
}

BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int cx, int cy, UINT, HBRUSH, UINT) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  Object* o = Find(t, icon, Kind::Icon);
  if (!d || !o) return FALSE;
  const Icon& i = *o->icon;
  // A size of 0 or less means the icon's own width or height.
  const RECT to{x, y, x + (cx > 0 ? cx : i.width), y + (cy > 0 ? cy : i.height)};
  cairo_t* cr = Begin(t, *d);
  PaintPixels(cr, i.pixels, i.width, i.height, to, true);
  End(cr);
  Record(*d, MakeCall("Icon", to, 0, 0));
  return TRUE;
}

BOOL SetRect(RECT* rect, int left, int top, int right, int bottom) {
  if (!rect) return FALSE;
  *rect = {left, top, right, bottom};
  return TRUE;
}
BOOL SetRectEmpty(RECT* rect) { return SetRect(rect, 0, 0, 0, 0); }
BOOL InflateRect(RECT* rect, int dx, int dy) {
  if (!rect) return FALSE;
  rect->left -= dx;
  rect->top -= dy;
  rect->right += dx;
  rect->bottom += dy;
  return TRUE;
}
BOOL OffsetRect(RECT* rect, int dx, int dy) {
  if (!rect) return FALSE;
  rect->left += dx;
  rect->right += dx;
  rect->top += dy;
  rect->bottom += dy;
  return TRUE;
}
// Left and top belong to the rectangle, right and bottom don't: (0, 0) is inside {0, 0, 10, 10}
// and (10, 5) is not. Neighbouring rectangles therefore never share a point.
BOOL PtInRect(const RECT* rect, POINT point) {
  return rect && point.x >= rect->left && point.x < rect->right && point.y >= rect->top && point.y < rect->bottom;
}
BOOL IsRectEmpty(const RECT* rect) { return !rect || rect->right <= rect->left || rect->bottom <= rect->top; }
BOOL IntersectRect(RECT* out, const RECT* a, const RECT* b) {
  if (!out || !a || !b) return FALSE;
  // Computed aside before `out` is written, so `out` may be one of the inputs, as
  // PlaceWindowContext uses it. Rectangles that only touch count as not meeting and give all
  // zeros.
  const RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
               std::min(a->bottom, b->bottom)};
  if (r.right <= r.left || r.bottom <= r.top) {
    *out = {0, 0, 0, 0};
    return FALSE;
  }
  *out = r;
  return TRUE;
}

}  // extern "C"

namespace qw {

bool FontconfigReady() {
  // Finished when the process exits, so its configuration is released like
  // everything else (and poppler, which uses it too, finds it started).
  static const bool ready = [] {
    // Runs once, at the first request, and later callers wait for it. A failure is remembered too,
    // and FaceFor then gives no face for the rest of the process.
    if (FcInit() != FcTrue) return false;
    std::atexit([] { FcFini(); });
    return true;
  }();
  return ready;
}

HDC CreateImageDC(int width, int height, int dpi) {
  if (dpi <= 0) return (detail::Fail(ERROR_INVALID_PARAMETER), nullptr);
  HBITMAP bitmap = CreateBitmap(width, height, 1, 32, nullptr);
  if (!bitmap) return nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  SelectObject(dc, bitmap);
  // Taken only now: the functions called above lock the table themselves.
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Bitmap& b = *Find(t, bitmap, Kind::Bitmap)->bitmap;
  // Turns the zeroed bitmap into opaque white, since all four bytes of each pixel become 255. No
  // surface exists yet, so cairo needn't be told.
  std::fill(b.bits.begin(), b.bits.end(), 0xFF);
  Dc* d = FindDc(t, dc);
  d->dpi = dpi;
  // From here on, deleting the context deletes the bitmap too.
  d->owned = bitmap;
  return dc;
}

uint8_t* ImageDCPixels(HDC dc, int* width, int* height, int* stride) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  Object* o = d && !d->window ? Find(t, d->state.bitmap, Kind::Bitmap) : nullptr;
  if (!o || o->bitmap->bpp != 32) return nullptr;
  Bitmap& b = *o->bitmap;
  // Finishes pending drawing so the caller sees current pixels. The pointer leads into the bitmap
  // itself and outlives the lock, so it must not be used after the bitmap or its owning context is
  // deleted.
  if (b.surface) cairo_surface_flush(b.surface);
  if (width) *width = b.width;
  if (height) *height = b.height;
  if (stride) *stride = b.widthBytes;
  return b.bits.data();
}

// True for every memory context with a 32-bit bitmap selected, not just for those made by
// CreateImageDC.
bool IsImageDC(HDC dc) { return ImageDCPixels(dc, nullptr, nullptr, nullptr) != nullptr; }

bool PaintWithCairo(HDC dc, const std::function<void(cairo_t*)>& paint) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  cairo_t* cr = d ? Begin(t, *d) : nullptr;
  if (!cr) return false;
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  // Runs with the lock held, so `paint` must keep to cairo: a GDI call from it would hang. What it
  // draws isn't recorded as a call.
  paint(cr);
  End(cr);
  return true;
}

uint32_t Capture::Pixel(int x, int y) const {
  // Positions outside the picture give 0, fully transparent black, so callers may probe beyond the
  // edges.
  if (x < 0 || y < 0 || x >= width || y >= height) return 0;
  return pixels[static_cast<size_t>(y) * width + x];
}

COLORREF Capture::Color(int x, int y) const {
  const uint32_t p = Pixel(x, y);
  // Reorders the bytes and drops alpha: 0xFF112233 becomes the COLORREF 0x332211.
  return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
}

bool Capture::WritePng(const std::string& nativePath) const {
  if (width <= 0 || height <= 0) return false;
  // cairo wants writable memory, and this method is const.
  std::vector<uint32_t> copy = pixels;
  cairo_surface_t* s = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(copy.data()),
                                                           CAIRO_FORMAT_ARGB32, width, height, width * 4);
  const bool ok = cairo_surface_write_to_png(s, nativePath.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

namespace {

void PaintTree(HWND window) {
  if (!IsWindowVisible(window)) return;
  // The frame comes first, then the background, then the content, and the children last so that
  // they lie on top of their parent. A hidden window is skipped with its whole subtree.
  SendMessageW(window, WM_NCPAINT, 1, 0);
  HDC dc = GetDC(window);
  if (SendMessageW(window, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) == 0) {
    // Nobody erased: the class background stays (the picture's own fill).
  }
  ReleaseDC(window, dc);
  SendMessageW(window, WM_PAINT, 0, 0);
  for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) PaintTree(child);
}

}  // namespace

Capture CaptureWindow(HWND window) {
  // The result is the public qw::Capture; the one declared below as ::Capture is the running state
  // that contexts paint into. A bad window or an empty rectangle returns no pixels and no calls.
  Capture result;
  RECT screen;
  if (!IsWindow(window) || !GetWindowRect(window, &screen)) return result;
  result.width = std::max<LONG>(0, screen.right - screen.left);
  result.height = std::max<LONG>(0, screen.bottom - screen.top);
  if (result.width == 0 || result.height == 0) return result;
  ::Capture capture;
  capture.root = window;
  capture.screen = screen;
  capture.surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, result.width, result.height);
  {
    cairo_t* cr = cairo_create(capture.surface);
    // The picture starts filled with the button face colour, which stays wherever no window
    // paints.
    FillBox(cr, {0, 0, result.width, result.height}, SysColor(COLOR_BTNFACE));
    cairo_destroy(cr);
  }
  // While this is on the stack, contexts this thread makes for the window or its descendants paint
  // into the surface. It must be popped before the surface is destroyed, or later contexts would
  // be given a dead one.
  t_captures.push_back(&capture);
  PaintTree(window);
  t_captures.pop_back();
  cairo_surface_flush(capture.surface);
  const unsigned char* bytes = cairo_image_surface_get_data(capture.surface);
  const int stride = cairo_image_surface_get_stride(capture.surface);
  // Copied pixel by pixel because the surface's rows may be longer than width * 4 bytes, while the
  // result is packed as Pixel expects.
  result.pixels.resize(static_cast<size_t>(result.width) * result.height);
  for (int y = 0; y < result.height; ++y)
    for (int x = 0; x < result.width; ++x)
      result.pixels[static_cast<size_t>(y) * result.width + x] =
          *reinterpret_cast<const uint32_t*>(bytes + static_cast<size_t>(y) * stride + x * 4);
  cairo_surface_destroy(capture.surface);
  result.calls = std::move(capture.calls);
  return result;
}

// Returns a copy of what a memory context has recorded so far. It is empty for window contexts,
// whose calls are found in the capture.
std::vector<DrawCall> DrawCallsOf(HDC dc) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Dc* d = FindDc(t, dc);
  return d ? d->calls : std::vector<DrawCall>{};
}

size_t GdiObjectCount() {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  return static_cast<size_t>(
      std::count_if(t.objects.begin(), t.objects.end(), [](const auto& e) { return !e.second->stock; }));
}

// An icon's pixels have straight alpha; a bitmap's are copied just as they are stored. For other
// objects and depths the result is empty and the sizes are left unset.
std::vector<uint32_t> PixelsOf(HGDIOBJ object, int* width, int* height) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  Object* o = Find(t, object);
  std::vector<uint32_t> pixels;
  if (o && o->kind == Kind::Bitmap && BitmapPixels(*o->bitmap, &pixels)) {
    *width = o->bitmap->width;
    *height = o->bitmap->height;
  } else if (o && o->kind == Kind::Icon) {
    pixels = o->icon->pixels;
    *width = o->icon->width;
    *height = o->icon->height;
  }
  return pixels;
}

HICON CreateIconFromPixels(int width, int height, const std::vector<uint32_t>& pixels) {
  // DrawIconEx reads width * height pixels from the icon, so a vector of any other length is
  // refused here.
  if (width <= 0 || height <= 0 || pixels.size() != static_cast<size_t>(width) * height) return nullptr;
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  auto o = NewObject(Kind::Icon);
  o->icon = std::make_unique<Icon>();
  o->icon->width = width;
  o->icon->height = height;
  o->icon->pixels = pixels;
  return Add<HICON>(t, std::move(o));
}

void SetWindowThemeNames(HWND window, std::u16string_view subAppName, std::u16string_view) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  t.themes[window] = std::u16string(subAppName);
}

std::u16string WindowThemeName(HWND window) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.themes.find(window);
  return it == t.themes.end() ? std::u16string() : it->second;
}

// Measures without a context, as a single line: line breaks don't add height. A null or unknown
// font is measured as the system font.
SIZE MeasureText(HFONT font, std::u16string_view text) {
  Table& t = Gdi();
  std::lock_guard<std::mutex> lock(t.mu);
  ScaledFont f;
  MakeScaledFont(t, FontOf(t, font), &f);
  return {TextWidth(f, text), LineHeight(f)};
}

}  // namespace qw
