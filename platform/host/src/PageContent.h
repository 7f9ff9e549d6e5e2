// Shared by the host's page-content entries: fonts and images a document
// owns, the bitmaps they are made from, and the guard every entry runs in.
#pragma once

#include <array>
#include <string>
#include <type_traits>
#include <vector>

#include "Handles.h"
#include "PdfModel.h"

namespace qhost::pdf {

// Metrics of one standard font, read once from its AFM file. Widths and
// heights are in thousandths of the font size.
struct FontMetrics {
  int ascent = 0;
  int descent = 0;                 // negative below the baseline
  std::array<int, 256> widths{};   // by code
  std::array<bool, 256> present{};  // the font has the code's glyph
  std::array<std::string, 256> glyphs{};  // the glyph name of each present code
  // Symbol and ZapfDingbats: codes are the font's own, not WinAnsi.
  bool builtInEncoding = false;
  std::string file;  // the outlines beside the AFM file, for drawing
};

struct Face;  // an installed font file (FontFaces.h)

// A font of a document: a standard Type 1 font (not embedded, WinAnsi or
// its own encoding) or a face of an installed font file, coded UTF-16BE.
struct Font : Attachment {
  Document* doc = nullptr;
  std::string baseFont;  // without "/"; a face's family
  const FontMetrics* metrics = nullptr;  // standard fonts
  const Face* face = nullptr;            // installed faces
  QPDFObjectHandle dict;  // the indirect font dictionary; none for a face
};
// The font behind a handle, or null (recorded) when it is not a live font.
Font* LiveFont(PdfFont handle, const char* operation);
inline PdfFont FontHandle(Font* font) { return reinterpret_cast<PdfFont>(static_cast<Attachment*>(font)); }

// An image XObject of a document; `stream` stays null until a bitmap fills it.
struct Image : Attachment {
  Document* doc = nullptr;
  QPDFObjectHandle stream;
};
Image* LiveImage(PdfImage handle, const char* operation);

// A decoded picture: rows from the top, 4 bytes a pixel (blue, green, red,
// alpha; alpha not premultiplied).
struct BitmapObject {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;
};
HandleSet<BitmapObject>& Bitmaps();

// A page handle (as 73/0 with 73/27 make it) of the document's page at
// `index`, destroyed with DestroyPage; null when there is no such page.
PdfPage NewPageOf(Document* doc, int32_t index);
void DestroyPage(PdfPage page);
// The page box of 73/33 and the page's /Rotate in clockwise quarter turns.
RectF BoxOfPage(PdfPage page);
int QuarterTurnsOfPage(PdfPage page);
// 73/39 onto the rectangle.
Matrix DisplayMatrixOf(PdfPage page, const RECT& rect, int32_t rotation);

void DefineFontEntries(Host& host);
void DefineImageEntries(Host& host);

}  // namespace qhost::pdf
