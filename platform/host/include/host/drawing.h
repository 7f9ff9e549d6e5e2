// What the host draws: the view of a document (the page views it shows,
// painted through poppler), the draw events it raises for plug-ins to draw
// over its pages on screen and in print, and a record of every call its
// render devices receive, so that tests see what a plug-in drew and a
// person can look at the picture (an image device context as a PNG).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_types.h"

namespace qhost {

// One call a render device received.
struct DrawCall {
  enum class Op { kSaveState, kRestoreState, kClipRect, kFillRect, kText, kPath, kBitmap };
  Op op = Op::kSaveState;
  RECT rect{};        // clip, fill and bitmap rectangles as given
  PointF origin{};    // text: the start of the baseline on the device
  Matrix matrix{1, 0, 0, 1, 0, 0};  // text and path matrices
  std::string font;   // text: the base font or the face's family
  float size = 0;     // text
  std::string codes;  // text
  RectF pathBounds{};  // path: the bounds of its rectangles in its own space
  uint32_t fill = 0;   // 0xAARRGGBB
  uint32_t stroke = 0;
};

// Starts or stops recording what every render device made over the device
// context draws (97/0, and the print devices below); starting clears the record.
void RecordDrawing(HDC dc, bool record);
std::vector<DrawCall> RecordedDrawing(HDC dc);

// Writes an image device context as a PNG, through a temporary file beside
// the target; false, with the reason, when nothing was written.
bool WriteImageDCPng(HDC dc, const std::string& nativePath, std::string* error);

// ---- The document's view

struct PageViewPlacement {
  int32_t pageIndex = 0;
  RECT rect{};  // in the view's device context
};
// Shows those pages in the document's view (replacing what it showed),
// turned clockwise by `rotation` degrees (0, 90, 180, 270), at `zoom`. False
// for a document that is not open or a page it does not have.
bool ShowPages(HostDocument doc, const std::vector<PageViewPlacement>& pages, int32_t rotation, float zoom);
// The pixel size of the page shown at `dpi`, turned by its /Rotate and the
// view's rotation. False for a page the document does not have.
bool DisplayedPageSize(HostDocument doc, int32_t pageIndex, int32_t rotation, int dpi, int* width, int* height);
// Paints the page's content into the image context at the rectangle, turned
// by its /Rotate and `rotation` (the document's decrypted content, read by
// poppler once per open document).
bool PaintPage(HostDocument doc, int32_t pageIndex, HDC dc, const RECT& rect, int32_t rotation, std::string* error);
// What a repaint of the document's window does: paints each page view's
// page (unless `paintContent` is false) and raises the page-view draw event
// (document events slot 16) with the view and the device context.
bool DrawDocumentView(HostDocument doc, HDC dc, bool paintContent, std::string* error);
// The page-draw events with draw contexts of the host's own: slot 33 for
// one page, slot 32 for pages first, first + 1, ... (one rectangle each).
void RaisePageDraw(HostDocument doc, int32_t pageIndex, const RECT& rect, HDC dc);
void RaisePagesDraw(HostDocument doc, int32_t first, const std::vector<RECT>& rects, HDC dc);

// ---- Printing

// The print handlers' answer for the page (print events slot 10): true
// when one of them needs transparency.
bool PrintNeedsTransparency(HostDocument doc, int32_t pageIndex);
// Prints one page onto the image context, which is the page at `dpi`
// (DisplayedPageSize with no view rotation): paints it unless
// `paintContent` is false, then raises print events slot 8 with a render
// device over the context and the page-to-device matrix.
bool PrintPage(HostDocument doc, int32_t pageIndex, HDC dc, bool paintContent, std::string* error);

}  // namespace qhost
