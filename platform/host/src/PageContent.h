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
  std::array<int, 256> widths{};   // by WinAnsi code
  std::array<bool, 256> present{};  // the font has the code's glyph
};

// A standard Type 1 font added to a document (not embedded), WinAnsi-encoded.
struct Font : Attachment {
  Document* doc = nullptr;
  std::string baseFont;  // without "/"
  const FontMetrics* metrics = nullptr;
  QPDFObjectHandle dict;  // the indirect font dictionary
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

void DefineFontEntries(Host& host);
void DefineImageEntries(Host& host);

}  // namespace qhost::pdf
