// Render devices (95, 97) with their graphics states, text drawing contexts
// and paths (81, 92, 76). A device paints with cairo through its device
// context (qw::PaintWithCairo), wherever the context has pixels: an image
// context's picture, a window's area in a capture. The device keeps its own
// clip, saved and restored with its state; every device also appends its
// calls to the record of its context while that is recorded.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "FontFaces.h"
#include "Handles.h"
#include "PageContent.h"
#include "Render.h"
#include "host/drawing.h"
#include "win32/gdi.h"

namespace qhost {
namespace {

using pdf::Guarded;

// Turns drawing calls into cairo painting on a device context and, on request, into a list of
// DrawCall values. Each entry first looks up its handles in the handle sets and returns without
// drawing when a lookup fails. A drawing entry then records its call under the device's HDC and
// paints through Paint, which applies the device's clip list; saving and restoring state copies
// that list and brings it back. Recording has to be switched on with RecordDrawing before the
// calls to be kept. WriteImageDCPng stands apart and saves an image context's pixels to disk.
struct GraphStateObject {};
struct TextDrawContextObject {};
struct PathObject {
  // PathAppendRect sorts the corners, so left <= right and bottom <= top hold for each rectangle
  // here.
  std::vector<RectF> rects;
};
HandleSet<GraphStateObject>& GraphStates() {
  // Allocated on first use and never deleted, so the set is still there for calls made while
  // static objects are being destroyed at exit. The other sets here and the recording map follow
  // the same pattern.
  static auto* set = new HandleSet<GraphStateObject>("GraphState");
  return *set;
}
HandleSet<TextDrawContextObject>& TextDrawContexts() {
  static auto* set = new HandleSet<TextDrawContextObject>("TextDrawContext");
  return *set;
}
HandleSet<PathObject>& Paths() {
  static auto* set = new HandleSet<PathObject>("Path");
  return *set;
}

struct DeviceObject {
  HDC dc = nullptr;
  bool printedPage = false;
  // Consulted by FillRect when printedPage is set; the other drawing calls do not use it.
  Matrix pageToDevice{1, 0, 0, 1, 0, 0};
  std::vector<RECT> clip;                // every rectangle narrows it
  std::vector<std::vector<RECT>> saved;  // saves not yet restored
};
HandleSet<DeviceObject>& Devices() {
  static auto* set = new HandleSet<DeviceObject>("RenderDevice");
  return *set;
}

// Guards the whole map of records, so Records() is to be touched only while this lock is held.
std::mutex& RecordLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
// The presence of a key means that the context is being recorded; an empty list means that nothing
// has been drawn yet.
std::map<HDC, std::vector<DrawCall>>& Records() {
  static auto* records = new std::map<HDC, std::vector<DrawCall>>;
  return *records;
}
// Looks the record up by HDC, so two devices over one context write into the same list. Without an
// entry the call is dropped.
void Record(const DeviceObject* device, DrawCall call) {
  std::lock_guard lock(RecordLock());
  auto found = Records().find(device->dc);
  if (found != Records().end()) found->second.push_back(std::move(call));
}

DrawCall Call(DrawCall::Op op) {
  DrawCall call;
  call.op = op;
  return call;
}
DrawCall RectCall(DrawCall::Op op, const RECT& rect, uint32_t fill = 0) {
  DrawCall call = Call(op);
  call.rect = rect;
  call.fill = fill;
  return call;
}

// Paints through the device's context within the device's clip; nothing
// when the context has no pixels.
template <class F>
void Paint(const DeviceObject* device, F&& paint) {
  qw::PaintWithCairo(device->dc, [&](cairo_t* cr) {
    for (const RECT& r : device->clip) {
      // cairo_clip intersects with the clip already set and clears the path, so the rectangles
      // narrow one another. Clips of 0..100 and 50..200 leave 50..100. An empty list leaves the
      // context's clip as it is.
      cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
      cairo_clip(cr);
    }
    paint(cr);
  });
}

void SetColour(cairo_t* cr, uint32_t argb) {
  // Takes 0xAARRGGBB with colour not multiplied by alpha, as cairo expects here. 0x80FF0000 gives
  // red 1.0, green and blue 0, and alpha 128/255, about 0.5.
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        ((argb >> 24) & 0xFF) / 255.0);
}

// Treats the point as a row vector, the PDF convention. With {2, 0, 0, -2, 10, 800} the point (5,
// 20) becomes (2*5+10, -2*20+800) = (20, 760).
PointF Apply(const Matrix& m, float x, float y) { return {m.a * x + m.c * y + m.e, m.b * x + m.d * y + m.f}; }

// Cairo puts a context into an error state when given an unusable matrix and then ignores further
// drawing, so callers test this before they paint.
bool Finite(const Matrix& m) {
  for (float v : {m.a, m.b, m.c, m.d, m.e, m.f}) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// ---- 81, 92, 76
GraphState GraphStateNew() { return GraphStates().Make<GraphState>(); }
void GraphStateDestroy(GraphState gs) { GraphStates().Release(gs, "HostGraphStateDestroy"); }
TextDrawContext TextDrawContextNew() { return TextDrawContexts().Make<TextDrawContext>(); }
void TextDrawContextDestroy(TextDrawContext tdc) { TextDrawContexts().Release(tdc, "HostTextDrawContextDestroy"); }
Path PathNew() { return Paths().Make<Path>(); }
void PathDestroy(Path p) { Paths().Release(p, "HostPathDestroy"); }
void PathAppendRect(Path p, float x1, float y1, float x2, float y2) {
  if (auto* path = Paths().Get(p, "HostPathAppendRect")) {
    // Accepts the corners in either order: (10, 50) and (0, 20) are stored as left 0, bottom 20,
    // right 10, top 50.
    path->rects.push_back({std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)});
  }
}

// ---- 97, 95
// Over any live device context; null for anything else.
RenderDevice DCDeviceCreate(HDC dc) {
  // A null or unrecognised handle gives a kind that matches neither type, so no device is made for
  // it.
  const DWORD kind = dc ? GetObjectType(dc) : 0;
  if (kind != OBJ_DC && kind != OBJ_MEMDC) return nullptr;
  // With printedPage false, FillRect takes its rectangles as device coordinates.
  return NewRenderDevice(dc, false, Matrix{1, 0, 0, 1, 0, 0});
}
void DeviceDestroy(RenderDevice dev) { DestroyRenderDevice(dev); }

void SaveState(RenderDevice dev) {
  auto* device = Devices().Get(dev, "HostRenderDeviceSaveState");
  if (!device) return;
  Record(device, Call(DrawCall::Op::kSaveState));
  // Copies the clip list, so clips added later do not reach the saved one.
  device->saved.push_back(device->clip);
}
void RestoreState(RenderDevice dev, int32_t) {
  auto* device = Devices().Get(dev, "HostRenderDeviceRestoreState");
  if (!device) return;
  Record(device, Call(DrawCall::Op::kRestoreState));
  // The call is recorded even with nothing to restore; the current clip then stays as it is.
  if (device->saved.empty()) {
    Host::Instance().Note("render.RestoreWithoutSave");
    return;
  }
  device->clip = std::move(device->saved.back());
  device->saved.pop_back();
}
void SetClipRect(RenderDevice dev, const RECT* rect) {
  auto* device = Devices().Get(dev, "HostRenderDeviceSetClipRect");
  if (!device || !rect) return;
  Record(device, RectCall(DrawCall::Op::kClipRect, *rect));
  // A clip can only shrink until a restore: adding a larger rectangle does not widen it again.
  device->clip.push_back(*rect);
}
void FillRect(RenderDevice dev, const RECT* rect, uint32_t argb) {
  auto* device = Devices().Get(dev, "HostRenderDeviceFillRect");
  if (!device || !rect) return;
  // The record holds the caller's rectangle, before any mapping from page space.
  Record(device, RectCall(DrawCall::Op::kFillRect, *rect, argb));
  float left = static_cast<float>(rect->left), top = static_cast<float>(rect->top);
  float right = static_cast<float>(rect->right), bottom = static_cast<float>(rect->bottom);
  if (device->printedPage) {
    // Maps all four corners, since a flip or a rotation can turn any of them into the extreme one.
    // With {1, 0, 0, -1, 0, 800}, top 100 and bottom 40 become 700 and 760, and the min/max below
    // restore a positive height of 60. A slanted rectangle is painted as its bounding box.
    const PointF corners[4] = {Apply(device->pageToDevice, left, top), Apply(device->pageToDevice, right, top),
                               Apply(device->pageToDevice, right, bottom), Apply(device->pageToDevice, left, bottom)};
    left = right = corners[0].x;
    top = bottom = corners[0].y;
    for (const PointF& p : corners) {
      left = std::min(left, p.x);
      right = std::max(right, p.x);
      top = std::min(top, p.y);
      bottom = std::max(bottom, p.y);
    }
  }
  Paint(device, [&](cairo_t* cr) {
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_rectangle(cr, left, top, right - left, bottom - top);
    SetColour(cr, argb);
    cairo_fill(cr);
  });
}

// The bitmap's pixels (blue, green, red, alpha), premultiplied as the
// picture holds them, scaled into the rectangle nearest-neighbour, so each
// of the image's pixels stays one colour.
void StretchBitmap(RenderDevice dev, HostBitmap bitmap, int32_t left, int32_t top, int32_t width, int32_t height,
                   int32_t) {
  auto* device = Devices().Get(dev, "HostRenderDeviceStretchBitmap");
  auto* b = pdf::Bitmaps().Get(bitmap, "HostRenderDeviceStretchBitmap");
  // Zero or negative target sizes draw nothing; they do not mirror the image.
  if (!device || !b || width <= 0 || height <= 0 || b->width <= 0 || b->height <= 0) return;
  const size_t count = static_cast<size_t>(b->width) * static_cast<size_t>(b->height);
  // Expects four bytes a pixel with no padding between rows, and keeps the loop below from reading
  // past a shorter buffer. The count is computed in size_t so that the product does not overflow
  // an int.
  if (b->pixels.size() < count * 4) return;
  Record(device, RectCall(DrawCall::Op::kBitmap, RECT{left, top, left + width, top + height}));
  std::vector<uint8_t> premultiplied(count * 4);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* px = &b->pixels[i * 4];
    const unsigned alpha = px[3];
    // Adding 127 rounds to nearest: a channel of 200 at alpha 128 gives (25600 + 127) / 255 = 100.
    for (int c = 0; c < 3; ++c) premultiplied[i * 4 + c] = static_cast<uint8_t>((px[c] * alpha + 127) / 255);
    premultiplied[i * 4 + 3] = static_cast<uint8_t>(alpha);
  }
  // The surface borrows the vector's memory without copying it, so `premultiplied` must outlive
  // the surface.
  cairo_surface_t* source = cairo_image_surface_create_for_data(premultiplied.data(), CAIRO_FORMAT_ARGB32, b->width,
                                                                b->height, b->width * 4);
  Paint(device, [&](cairo_t* cr) {
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    // Translation comes before scaling; the other way round, left and top would be scaled too.
    cairo_translate(cr, left, top);
    // From here one unit is one bitmap pixel: 2 pixels stretched to a width of 100 give a factor
    // of 50, and the rectangle below, in bitmap units, fills the target.
    cairo_scale(cr, static_cast<double>(width) / b->width, static_cast<double>(height) / b->height);
    cairo_set_source_surface(cr, source, 0, 0);
    // The filter belongs to the source pattern, and cairo_set_source_surface creates a new one, so
    // it has to be set after that call.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_rectangle(cr, 0, 0, b->width, b->height);
    cairo_fill(cr);
  });
  cairo_surface_destroy(source);
}

void DrawPath(RenderDevice dev, Path p, const Matrix* m, GraphState gs, uint32_t fill, uint32_t stroke, int32_t fillMode,
              int32_t, int32_t strokeMode, int32_t) {
  auto* device = Devices().Get(dev, "HostRenderDeviceDrawPath");
  auto* path = Paths().Get(p, "HostRenderDeviceDrawPath");
  // The graph state only has to be live; it holds nothing that affects the drawing.
  if (!device || !path || !GraphStates().Get(gs, "HostRenderDeviceDrawPath")) return;
  const Matrix matrix = m ? *m : Matrix{1, 0, 0, 1, 0, 0};
  DrawCall call = Call(DrawCall::Op::kPath);
  call.matrix = matrix;
  call.fill = fill;
  call.stroke = stroke;
  if (!path->rects.empty()) {
    // The bounds are taken in path coordinates, before the matrix, and start from the first
    // rectangle so that a default of zero cannot stretch them.
    call.pathBounds = path->rects.front();
    for (const RectF& r : path->rects) {
      call.pathBounds = {std::min(call.pathBounds.left, r.left), std::min(call.pathBounds.bottom, r.bottom),
                         std::max(call.pathBounds.right, r.right), std::max(call.pathBounds.top, r.top)};
    }
  }
  Record(device, call);
  // Tested after recording, so a call with an unusable matrix still appears in the record although
  // it paints nothing.
  if (!Finite(matrix)) return;
  Paint(device, [&](cairo_t* cr) {
    cairo_matrix_t device, transform;
    cairo_get_matrix(cr, &device);
    cairo_matrix_init(&transform, matrix.a, matrix.b, matrix.c, matrix.d, matrix.e, matrix.f);
    cairo_transform(cr, &transform);
    for (const RectF& r : path->rects) cairo_rectangle(cr, r.left, r.bottom, r.right - r.left, r.top - r.bottom);
    // Cairo transforms points as they are added, so the path is already fixed in place. Putting
    // the earlier matrix back keeps the line width of 1 from being scaled or skewed by the path's
    // matrix.
    cairo_set_matrix(cr, &device);
    // 0 means no fill, 2 the even-odd rule, and other values the winding rule.
    if (fillMode != 0) {
      cairo_set_fill_rule(cr, fillMode == 2 ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
      SetColour(cr, fill);
      if (strokeMode != 0) {
        // Keeps the path for the stroke that follows; cairo_fill would discard it.
        cairo_fill_preserve(cr);
      } else {
        cairo_fill(cr);
      }
    }
    if (strokeMode != 0) {
      SetColour(cr, stroke);
      cairo_set_line_width(cr, 1);
      cairo_stroke(cr);
    }
  });
}

void DrawText(RenderDevice dev, PointF origin, PdfFont f, float size, const Matrix* m, BStr codes, uint32_t fill,
              uint32_t stroke, GraphState gs, TextDrawContext tdc) {
  auto* device = Devices().Get(dev, "HostRenderDeviceDrawText");
  // A null font skips the lookup and ends the call at the test below.
  pdf::Font* font = f ? pdf::LiveFont(f, "HostRenderDeviceDrawText") : nullptr;
  auto* bytes = ByteStrings().Get(codes, "HostRenderDeviceDrawText");
  if (!device || !font || !bytes || !GraphStates().Get(gs, "HostRenderDeviceDrawText") ||
      !TextDrawContexts().Get(tdc, "HostRenderDeviceDrawText")) {
    return;
  }
  // The default flips y, because glyph outlines point up while device coordinates grow downwards.
  const Matrix matrix = m ? *m : Matrix{1, 0, 0, -1, 0, 0};
  DrawCall call = Call(DrawCall::Op::kText);
  call.origin = origin;
  call.matrix = matrix;
  call.font = font->baseFont;
  call.size = size;
  call.codes = bytes->bytes;
  call.fill = fill;
  call.stroke = stroke;
  // Recorded before the numbers and the outlines are checked, so text that cannot be painted is
  // still in the record.
  Record(device, call);
  if (!Finite(matrix) || !std::isfinite(size) || !std::isfinite(origin.x) || !std::isfinite(origin.y)) {
    return;
  }
  cairo_font_face_t* face = nullptr;
  std::vector<pdf::GlyphCode> glyphs;
  if (!pdf::GlyphsOf(font, bytes->bytes, &face, &glyphs)) {
    Host::Instance().Note("render.NoOutlines " + font->baseFont);
    return;
  }
  std::vector<cairo_glyph_t> placed;
  placed.reserve(glyphs.size());
  double advance = 0;
  for (const pdf::GlyphCode& glyph : glyphs) {
    // Glyphs step along the matrix's x axis from the origin, so rotated text runs in its own
    // direction.
    placed.push_back({glyph.glyph, origin.x + matrix.a * advance, origin.y + matrix.b * advance});
    // Widths are in thousandths of the font size: width 500 at size 12 moves the next glyph by 6
    // units.
    advance += size * glyph.width / 1000.0;
  }
  Paint(device, [&](cairo_t* cr) {
    cairo_set_font_face(cr, face);
    cairo_matrix_t fontMatrix;
    // Cairo's glyph space has y pointing down and the text matrix has it pointing up, so c and d
    // are negated. The default matrix at size 12 gives {12, 0, 0, 12}, which is upright text.
    cairo_matrix_init(&fontMatrix, matrix.a * size, matrix.b * size, -matrix.c * size, -matrix.d * size, 0, 0);
    cairo_set_font_matrix(cr, &fontMatrix);
    cairo_font_options_t* options = cairo_font_options_create();
    // Hinting would snap shapes and metrics to the pixel grid; without it the outlines keep to the
    // advances computed above.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_set_font_options(cr, options);
    // Cairo keeps its own copy of the options, so they can be released at once.
    cairo_font_options_destroy(options);
    SetColour(cr, fill);
    cairo_show_glyphs(cr, placed.data(), static_cast<int>(placed.size()));
  });
}

}  // namespace

RenderDevice NewRenderDevice(HDC dc, bool printedPage, const Matrix& pageToDevice) {
  // The handle is the object's address, which is what lets it be cast back to fill in the fields.
  auto* device = reinterpret_cast<DeviceObject*>(Devices().Make<RenderDevice>());
  device->dc = dc;
  device->printedPage = printedPage;
  device->pageToDevice = pageToDevice;
  return reinterpret_cast<RenderDevice>(device);
}

void DestroyRenderDevice(RenderDevice dev) { Devices().Release(dev, "HostRenderDeviceDestroy"); }

void RecordDrawing(HDC dc, bool record) {
  std::lock_guard lock(RecordLock());
  if (record) {
    // Starting again on a recorded context empties its list. Stopping erases it, so
    // RecordedDrawing must be called before recording is switched off.
    Records()[dc].clear();
  } else {
    Records().erase(dc);
  }
}

// Returns a copy taken under the lock. An empty result means either that nothing was drawn or that
// the context is not recorded.
std::vector<DrawCall> RecordedDrawing(HDC dc) {
  std::lock_guard lock(RecordLock());
  auto found = Records().find(dc);
  return found == Records().end() ? std::vector<DrawCall>{} : found->second;
}

bool WriteImageDCPng(HDC dc, const std::string& nativePath, std::string* error) {
  // The overloads taking an error code report failure through it instead of throwing.
  std::error_code ec;
  // The picture is renamed over the path: a device or a pipe there would be replaced.
  if (std::filesystem::exists(nativePath, ec) && !std::filesystem::is_regular_file(nativePath, ec)) {
    *error = "not a regular file";
    return false;
  }
  int width = 0, height = 0, stride = 0;
  uint8_t* pixels = qw::ImageDCPixels(dc, &width, &height, &stride);
  if (!pixels || width <= 0 || height <= 0) {
    *error = "no picture to write";
    return false;
  }
  // The surface only wraps the context's pixels; destroying it leaves them in place.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, width, height, stride);
  // Written beside the target and renamed at the end, so an existing picture is replaced only once
  // the new one is complete. Being in the same directory also keeps the rename within one file
  // system.
  const std::string temp = nativePath + ".part";
  const cairo_status_t status = cairo_surface_write_to_png(surface, temp.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    // Removes what was written so that a failed attempt leaves no partial file behind.
    std::filesystem::remove(temp, ec);
    *error = cairo_status_to_string(status);
    return false;
  }
  std::filesystem::rename(temp, nativePath, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    *error = "cannot write the file";
    return false;
  }
  return true;
}

void DefineRenderEntries(Host& host) {
  using namespace entries;
  host.Define<HostGraphStateNew>(&Guarded<&GraphStateNew>::Call);
  host.Define<HostGraphStateDestroy>(&Guarded<&GraphStateDestroy>::Call);
  host.Define<HostTextDrawContextNew>(&Guarded<&TextDrawContextNew>::Call);
  host.Define<HostTextDrawContextDestroy>(&Guarded<&TextDrawContextDestroy>::Call);
  host.Define<HostPathNew>(&Guarded<&PathNew>::Call);
  host.Define<HostPathDestroy>(&Guarded<&PathDestroy>::Call);
  host.Define<HostPathAppendRect>(&Guarded<&PathAppendRect>::Call);
  host.Define<HostDCDeviceCreate>(&Guarded<&DCDeviceCreate>::Call);
  // Both destroy entries lead to DeviceDestroy, since devices of either origin live in one handle
  // set.
  host.Define<HostDCDeviceDestroy>(&Guarded<&DeviceDestroy>::Call);
  host.Define<HostRenderDeviceDestroy>(&Guarded<&DeviceDestroy>::Call);
  host.Define<HostRenderDeviceSaveState>(&Guarded<&SaveState>::Call);
  host.Define<HostRenderDeviceRestoreState>(&Guarded<&RestoreState>::Call);
  host.Define<HostRenderDeviceSetClipRect>(&Guarded<&SetClipRect>::Call);
  host.Define<HostRenderDeviceFillRect>(&Guarded<&FillRect>::Call);
  host.Define<HostRenderDeviceStretchBitmap>(&Guarded<&StretchBitmap>::Call);
  host.Define<HostRenderDeviceDrawPath>(&Guarded<&DrawPath>::Call);
  host.Define<HostRenderDeviceDrawText>(&Guarded<&DrawText>::Call);
}

}  // namespace qhost
