// A watermark profile measured and placed for one page box: one text record
// per markup, its lines split into runs of one kind of character, each run
// with its font, all in PDF user space of the page (y upwards). Also the
// page test that decides whether a markup belongs on a page.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host_types.h"
#include "win32/gdi.h"

class CQSWatermarkMarkupParse;
struct WatermarkRenderData;

struct WatermarkTextRun {
  float x = 0;
  float y = 0;
  // Drawn with the standard "Times-Roman" of the document it is drawn for.
  int32_t standardFont = 0;
  PdfFont font = nullptr;
  int32_t wide = 0;  // all its characters are above U+00FF
  float width = 0;
  float height = 0;
  std::u16string text;
};

struct WatermarkTextLine {
  float x = 0;
  float y = 0;
  int32_t runCount = 0;
  int32_t empty = 0;
  std::vector<WatermarkTextRun> runs;
  float underlineX = 0;
  float underlineY = 0;
  float ascent = 0;
  float descent = 0;
  float width = 0;
  float height = 0;
};

struct WatermarkTextRecord {
  float fontSize = 0;
  uint32_t color = 0;  // 0xAARRGGBB
  int32_t lineCount = 0;
  std::vector<WatermarkTextLine> lines;
  float lowestDescent = 0;
  float widestLine = 0;
  float totalHeight = 0;
  RectF textBox{};
  int32_t rotation = 0;
  RectF rotatedBox{};
  // The rotated block where it was placed on the page (left, bottom, right, top).
  RectF placedBox{};
  int32_t underline = 0;
  std::u16string pageRangeText;
  int32_t pageSubset = 0;
  // Its size or extents came out zero, negative or not finite (or the page
  // box has no size): the record keeps its place and its page range, and
  // nothing of it is drawn.
  int32_t skipped = 0;

  // 1 when page `page` (from 1) is in the record's range and subset; the
  // invert flag reverses the answer.
  int32_t IsOnPage(int32_t page, int32_t invert) const;
};

// A markup's font name turned into a host font of the font document.
class CWatermarkFontManager {
 public:
  CWatermarkFontManager(HostPdfDoc fontDoc, const WCHAR* faceName);
  virtual ~CWatermarkFontManager() = default;
  PdfFont GetFont() const { return m_font; }
  const std::u16string& GetFaceName() const { return m_faceName; }

 private:
  void ResolveFace(const WCHAR* faceName);

  HostPdfDoc m_fontDoc = nullptr;
  LOGFONTW m_logFont{};
  PdfFont m_font = nullptr;
  std::u16string m_faceName;
};

// The fonts every layout of a font document falls back on, made once per
// document with its first font manager and kept until the document's owner
// drops them before it releases the document.
struct WatermarkDefaultFonts {
  PdfFont standard = nullptr;  // "Times-Roman"
  LOGFONTW guiLogFont{};
  PdfFont gui = nullptr;
};
const WatermarkDefaultFonts& GetWatermarkDefaultFonts(HostPdfDoc fontDoc);
void DropWatermarkDefaultFonts(HostPdfDoc fontDoc);

// (cos, sin, -sin, cos, 0, 0) of the angle in degrees, anticlockwise.
Matrix MakeRotationMatrix(int32_t degrees);

class CWatermarkTextAttri {
 public:
  // The markup object is valid; its selected markup is the same afterwards.
  CWatermarkTextAttri(HostPdfDoc fontDoc, RectF pageBox, CQSWatermarkMarkupParse* markups,
                      const WatermarkRenderData* values);
  virtual ~CWatermarkTextAttri();
  CWatermarkTextAttri(const CWatermarkTextAttri&) = delete;
  CWatermarkTextAttri& operator=(const CWatermarkTextAttri&) = delete;

  int32_t GetRecordCount() const { return static_cast<int32_t>(m_records.size()); }
  const WatermarkTextRecord* GetRecordAt(int32_t index) const;
  RectF GetPageBox() const { return m_pageBox; }
  HostPdfDoc GetFontDocument() const { return m_fontDoc; }
  int32_t AppliesToPage(int32_t page, int32_t invert) const;

  // The box (left, bottom, right, top) turned by the angle: the offset that
  // moves its bounds to the origin and their size.
  static void GetRotatedBounds(RectF box, int32_t degrees, float* offsetX, float* offsetY, float* width,
                               float* height);

 private:
  void BuildRecords(CQSWatermarkMarkupParse* markups, const WatermarkRenderData* values);
  void LayoutLines(WatermarkTextRecord* record, const CWatermarkFontManager& fonts, const class CTextContentParse& text,
                   const CQSWatermarkMarkupParse& markup, RectF box);
  void SplitRuns(const std::u16string* line, WatermarkTextLine* out) const;
  void ScaleAndArrange(WatermarkTextRecord* record, const CQSWatermarkMarkupParse& markup, RectF box) const;
  void PlaceOnPage(WatermarkTextRecord* record, const CQSWatermarkMarkupParse& markup, RectF pageBox) const;

  HostPdfDoc m_fontDoc = nullptr;
  std::vector<std::unique_ptr<WatermarkTextRecord>> m_records;
  std::vector<std::unique_ptr<CWatermarkFontManager>> m_fontManagers;
  RectF m_pageBox{};
};
