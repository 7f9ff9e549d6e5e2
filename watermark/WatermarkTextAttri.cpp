/*
 * Turns each markup of a profile into a text record with fonts, sizes and positions for one page
 * box. The constructor runs the whole chain: BuildRecords selects each markup in turn, LayoutLines
 * measures it at font size 1, ScaleAndArrange applies the real size, alignment and rotation, and
 * PlaceOnPage moves the result onto the page. These steps overwrite the same record fields, so
 * their order is fixed and each may run once per record. A record that cannot be sized is marked
 * as skipped but still answers the page test. Fallback fonts are shared between layouts through a
 * table keyed by font document.
 */
#include "watermark/WatermarkTextAttri.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <map>

#include "rms/RmsSecurityContext.h"
#include "shell/HostHft.h"
#include "watermark/TextContentParse.h"
#include "watermark/WatermarkMarkupParse.h"
#include "win32/text.h"

namespace {

constexpr char kStandardFontName[] = "Times-Roman";
constexpr WCHAR kSystemFace[] = u"System";

// An object of the module itself: it goes with the module when the host
// unloads it (a heap table kept by a pointer would be left behind).
std::map<HostPdfDoc, WatermarkDefaultFonts>& DefaultFonts() {
  static std::map<HostPdfDoc, WatermarkDefaultFonts> fonts;
  return fonts;
}

bool Finite(float value) { return std::isfinite(value); }
// NaN and infinity fail as well, so a value that passes can be used as a divisor.
bool Positive(float value) { return std::isfinite(value) && value > 0; }

PointF Transform(const Matrix& m, float x, float y) { return HostMatrixTransformPoint(&m, PointF{x, y}); }

// Reads a decimal number as "%d" does: blanks, a sign, digits; false
// without digits. Values past the integer range stop at its ends.
bool ReadNumber(const std::u16string& text, size_t* at, int32_t* value) {
  // Works on a copy of the position: on failure neither the position nor the value is changed, and
  // callers rely on the 0 they put there.
  size_t i = *at;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  const size_t digits = i;
  int64_t number = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    // Capping at each digit keeps a long number from overflowing 64 bits. The extra 1 leaves room
    // for INT32_MIN, whose magnitude is one above INT32_MAX.
    number = std::min<int64_t>(number * 10 + (text[i] - u'0'), int64_t{INT32_MAX} + 1);
  }
  if (i == digits) return false;
  number = negative ? -number : number;
  *value = static_cast<int32_t>(std::clamp<int64_t>(number, INT32_MIN, INT32_MAX));
  *at = i;
  return true;
}

// Whether one item of a page list ("5", "9-*", "2-4") covers page p.
bool ItemCovers(const std::u16string& item, int32_t p) {
  // Unreadable numbers count as 0. An empty item therefore covers page 0 alone, which matches
  // nothing when pages count from 1.
  const size_t dash = item.find(u'-');
  size_t at = 0;
  int32_t first = 0;
  if (dash == std::u16string::npos) {
    ReadNumber(item, &at, &first);
    return first == p;
  }
  if (qw::EqualsNoCase(item.substr(dash + 1), u"*")) {
    ReadNumber(item, &at, &first);
    return p >= first;
  }
  int32_t last = 0;
  ReadNumber(item, &at, &first);
  if (at < item.size() && item[at] == u'-') {
    ++at;
    ReadNumber(item, &at, &last);
  }
  // A reversed range covers the same pages: "9-2" is read as 2 to 9.
  if (last < first) std::swap(first, last);
  return p >= first && p <= last;
}

// 0 admits all pages, 1 the even ones and 2 the odd ones; any other subset admits none.
bool SubsetAdmits(int32_t subset, int32_t p) {
  return subset == 0 || (subset == 1 && p % 2 == 0) || (subset == 2 && p % 2 != 0);
}

}  // namespace

// ---- default fonts and font managers

const WatermarkDefaultFonts& GetWatermarkDefaultFonts(HostPdfDoc fontDoc) {
  // The reference points into the map, where adding other documents does not move it. It stays
  // valid until this document's entry is dropped.
  auto found = DefaultFonts().find(fontDoc);
  if (found != DefaultFonts().end()) return found->second;
  WatermarkDefaultFonts fonts;
  fonts.standard = HostPdfFontLoadStandard(fontDoc, kStandardFontName);
  GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof fonts.guiLogFont, &fonts.guiLogFont);
  fonts.gui = fontDoc ? HostPdfDocAddFontFromLogFont(fontDoc, &fonts.guiLogFont, 0, 0) : nullptr;
  return DefaultFonts().emplace(fontDoc, fonts).first->second;
}

// Without this, a later document that received the same handle value would be given the old
// document's fonts.
void DropWatermarkDefaultFonts(HostPdfDoc fontDoc) { DefaultFonts().erase(fontDoc); }

CWatermarkFontManager::CWatermarkFontManager(HostPdfDoc fontDoc, const WCHAR* faceName)
    : m_fontDoc(fontDoc), m_faceName(faceName ? faceName : u"") {
  // Called for its side effect of filling the table; the result is not needed here.
  GetWatermarkDefaultFonts(fontDoc);
  ResolveFace(faceName);
}

namespace {
// Carries the wanted name into the enumeration callback and the match back out.
struct FamilySearch {
  std::u16string wanted;
  LOGFONTW found{};
  bool matched = false;
};
// Returning 1 continues the enumeration and 0 ends it, so the first family with the wanted name
// wins, whatever its case.
int MatchFamily(const LOGFONTW* logFont, const TEXTMETRICW*, DWORD, LPARAM data) {
  auto* search = reinterpret_cast<FamilySearch*>(data);
  if (!qw::EqualsNoCase(logFont->lfFaceName, search->wanted)) return 1;
  search->found = *logFont;
  search->matched = true;
  return 0;
}
}  // namespace

// When no installed family matches, the font stays null, and LayoutLines takes that as the sign to
// use the standard font for metrics and for runs that are not wide.
void CWatermarkFontManager::ResolveFace(const WCHAR* faceName) {
  const std::u16string name = faceName ? faceName : u"";
  if (qw::EqualsNoCase(name, kSystemFace)) {
    m_font = HostPdfFontLoadStandard(m_fontDoc, kStandardFontName);
    return;
  }
  FamilySearch search;
  search.wanted = name;
  HDC screen = GetDC(nullptr);
  // With no family named, Windows passes the callback one font of each family. The call returns
  // only after the last callback, so the search object can live on the stack.
  EnumFontFamiliesW(screen, nullptr, &MatchFamily, reinterpret_cast<LPARAM>(&search));
  ReleaseDC(nullptr, screen);
  if (!search.matched) return;
  m_logFont = search.found;
  m_font = m_fontDoc ? HostPdfDocAddFontFromLogFont(m_fontDoc, &m_logFont, 0, 0) : nullptr;
}

// ---- rotation

Matrix MakeRotationMatrix(int32_t degrees) {
  // The library functions take radians. At 90 degrees the cosine is about 0 and the sine about 1,
  // which turns (1, 0) into (0, 1).
  const float theta = static_cast<float>(degrees) * 3.1415927f / 180.0f;
  const float c = std::cos(theta), s = std::sin(theta);
  return Matrix{c, s, -s, c, 0, 0};
}

// Turns the four corners about the origin and takes their extremes. A box of 100 by 20 at the
// origin, turned by 90 degrees, spans x from -20 to 0 and y from 0 to 100: the offset is (20, 0)
// and the size 20 by 100.
void CWatermarkTextAttri::GetRotatedBounds(RectF box, int32_t degrees, float* offsetX, float* offsetY, float* width,
                                           float* height) {
  const Matrix m = MakeRotationMatrix(degrees);
  const PointF corners[4] = {Transform(m, box.left, box.bottom), Transform(m, box.right, box.bottom),
                             Transform(m, box.right, box.top), Transform(m, box.left, box.top)};
  // Starts from a real corner, not from 0, because a box away from the origin would otherwise be
  // stretched to include it.
  float minX = corners[0].x, maxX = corners[0].x, minY = corners[0].y, maxY = corners[0].y;
  for (const PointF& p : corners) {
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  }
  *offsetX = -minX;
  *offsetY = -minY;
  *width = maxX - minX;
  *height = maxY - minY;
}

// ---- the page test

int32_t WatermarkTextRecord::IsOnPage(int32_t page, int32_t invert) const {
  // The inversion comes last and reverses range and subset together: all pages with the even
  // subset becomes the odd pages.
  bool in = false;
  if (qw::EqualsNoCase(pageRangeText, u"*")) {
    in = SubsetAdmits(pageSubset, page);
  } else {
    size_t start = 0;
    // The <= lets an empty text through as one empty item, which covers no page from 1 up. After
    // the last item the start lies one past the size and the loop ends.
    while (start <= pageRangeText.size()) {
      size_t comma = pageRangeText.find(u',', start);
      if (comma == std::u16string::npos) comma = pageRangeText.size();
      // An item of the wrong parity lets the search go on to the next.
      if (ItemCovers(pageRangeText.substr(start, comma - start), page) && SubsetAdmits(pageSubset, page)) {
        in = true;
        break;
      }
      start = comma + 1;
    }
  }
  if (invert) in = !in;
  return in ? 1 : 0;
}

// ---- the layout

CWatermarkTextAttri::CWatermarkTextAttri(HostPdfDoc fontDoc, RectF pageBox, CQSWatermarkMarkupParse* markups,
                                         const WatermarkRenderData* values)
    : m_fontDoc(fontDoc), m_pageBox(pageBox) {
  // Without a markup object there are no records, and AppliesToPage then answers 0 for any page.
  if (markups) BuildRecords(markups, values);
}

CWatermarkTextAttri::~CWatermarkTextAttri() {
  m_records.clear();
  m_fontManagers.clear();
  // The object gives up the document handle it was constructed with, so the runs' fonts must not
  // be used beyond its lifetime. Copying is disabled, which prevents a second release through a
  // copy.
  if (m_fontDoc) HostExtReleaseObject(m_fontDoc);
}

// The record remains owned by this object; an index out of range gives null.
const WatermarkTextRecord* CWatermarkTextAttri::GetRecordAt(int32_t index) const {
  if (index < 0 || index >= GetRecordCount()) return nullptr;
  return m_records[static_cast<size_t>(index)].get();
}

// The inversion applies to each record before they are combined. With one record for page 1 and
// another for page 2, the inverted answer for page 1 is still 1, because the second record does
// not cover it.
int32_t CWatermarkTextAttri::AppliesToPage(int32_t page, int32_t invert) const {
  for (const auto& record : m_records) {
    if (record->IsOnPage(page, invert)) return 1;
  }
  return 0;
}

void CWatermarkTextAttri::BuildRecords(CQSWatermarkMarkupParse* markups, const WatermarkRenderData* values) {
  // The getters read the selected markup, so the loop has to move the selection; it is put back at
  // the end.
  const int32_t selected = markups->GetSelectedIndex();
  const float pageWidth = m_pageBox.right - m_pageBox.left, pageHeight = m_pageBox.top - m_pageBox.bottom;
  const bool pageHasSize = Positive(pageWidth) && Positive(pageHeight);
  const int32_t count = markups->GetMarkupCount();
  for (int32_t i = 0; i < count; ++i) {
    markups->SelectMarkup(i);
    const std::u16string text = markups->GetText();
    const std::u16string fontName = markups->GetFontName();
    auto fonts = std::make_unique<CWatermarkFontManager>(m_fontDoc, fontName.c_str());
    CTextContentParse content(text.c_str(), values);
    auto record = std::make_unique<WatermarkTextRecord>();
    // Profiles come from licences: an opacity outside 0..100 is taken at
    // the nearer end, so the alpha byte never overflows into the colour.
    const int32_t opacity = std::clamp(markups->GetOpacity(), 0, 100);
    // The fraction is dropped: opacity 50 gives 127.5 and so 127, and 100 gives 255.
    const auto alpha = static_cast<uint32_t>(static_cast<float>(opacity) * 255.0f / 100.0f);
    const uint32_t bgr = markups->GetColor();
    // Swaps red and blue on the way from 0x00BBGGRR to 0xAARRGGBB: 0x00112233 at full opacity
    // becomes 0xFF332211.
    record->color = (alpha << 24) | ((bgr & 0xFF) << 16) | (bgr & 0xFF00) | ((bgr >> 16) & 0xFF);
    record->underline = markups->GetUnderline() != 0 ? 1 : 0;
    record->rotation = markups->GetRotation();
    switch (markups->GetPageRangeType()) {
      case kPageRangeAll:
        record->pageRangeText.assign(1, u'*');
        break;
      case kPageRangeFromTo: {
        int32_t from = 0, to = 0;
        markups->GetPageFromTo(&from, &to);
        // The pair is written in the form of a list item, so that IsOnPage needs a single parser.
        record->pageRangeText = qw::FormatWide(u"%d-%d", from, to);
        break;
      }
      case kPageRangeList: {
        // "2 - 4, 7,," becomes "2-4,7". The blanks have to go because ItemCovers expects the dash
        // directly after the first number.
        std::u16string pages = markups->GetPages();
        while (!pages.empty() && pages.back() == u',') pages.pop_back();
        pages.erase(std::remove(pages.begin(), pages.end(), u' '), pages.end());
        record->pageRangeText = pages;
        break;
      }
      // An unknown type leaves the range text empty, which matches no page.
      default:
        break;
    }
    record->pageSubset = markups->GetPageSubtype();
    record->lineCount = content.GetLineCount();
    if (pageHasSize) {
      // The layout box starts at the origin whatever the page box's corner is; PlaceOnPage adds
      // that corner once.
      LayoutLines(record.get(), *fonts, content, *markups, RectF{0, 0, pageWidth, pageHeight});
      PlaceOnPage(record.get(), *markups, m_pageBox);
    } else {
      record->skipped = 1;
    }
    // Skipped records are added too, which keeps record indexes equal to markup indexes. The font
    // managers are stored in the same order.
    m_records.push_back(std::move(record));
    m_fontManagers.push_back(std::move(fonts));
  }
  markups->SelectMarkup(selected);
}

// Cuts the line wherever it crosses U+00FF, in either direction: two Latin letters, two Chinese
// characters and a Latin letter make three runs. A missing line becomes a single blank, which
// gives it a height; an empty string makes no runs and has none.
void CWatermarkTextAttri::SplitRuns(const std::u16string* line, WatermarkTextLine* out) const {
  const std::u16string text = line ? *line : u" ";
  for (size_t start = 0; start < text.size();) {
    const bool wide = text[start] > 0xFF;
    size_t end = start + 1;
    while (end < text.size() && (text[end] > 0xFF) == wide) ++end;
    WatermarkTextRun run;
    run.wide = wide ? 1 : 0;
    run.text = text.substr(start, end - start);
    out->runs.push_back(std::move(run));
    start = end;
  }
  out->runCount = static_cast<int32_t>(out->runs.size());
}

// Measures at font size 1: the host's metrics are in thousandths of the font size, so a character
// width of 600 counts as 0.6. ScaleAndArrange later multiplies the sums by the real size.
void CWatermarkTextAttri::LayoutLines(WatermarkTextRecord* record, const CWatermarkFontManager& fonts,
                                      const CTextContentParse& content, const CQSWatermarkMarkupParse& markup,
                                      RectF box) {
  const WatermarkDefaultFonts& defaults = GetWatermarkDefaultFonts(m_fontDoc);
  PdfFont metricsFont = fonts.GetFont() ? fonts.GetFont() : defaults.standard;
  const float ascent = static_cast<float>(HostPdfFontGetAscent(metricsFont)) / 1000.0f;
  const float descent = static_cast<float>(HostPdfFontGetDescent(metricsFont)) / 1000.0f;
  const std::string faceAnsi = fonts.GetFaceName().empty() ? kStandardFontName : qw::WideToUtf8(fonts.GetFaceName());
  FontMapper mapper = HostExtGetFontMapper(m_fontDoc);

  // A negative line count is treated as no lines.
  record->lines.resize(static_cast<size_t>(std::max(record->lineCount, 0)));
  for (int32_t i = 0; i < record->lineCount; ++i) {
    WatermarkTextLine& line = record->lines[static_cast<size_t>(i)];
    std::u16string text;
    const bool has = content.GetLine(i, &text);
    if (!has) line.empty = 1;
    SplitRuns(has ? &text : nullptr, &line);
    for (WatermarkTextRun& run : line.runs) {
      float runAscent = ascent, runDescent = descent;
      // The mapper serves wide runs and markups with a font of their own. Only a run that is not
      // wide, in a markup without a font, uses the standard font.
      if (run.wide || fonts.GetFont()) {
        // The run's first character selects the face, while the font is then requested for all its
        // characters. SplitRuns makes no empty runs, so the first character exists.
        void* face = HostExtMapperFindFace(mapper, run.text[0], faceAnsi.c_str(), 0, 1, 0, 0);
        IntArray characters = HostIntArrayNew();
        for (WCHAR ch : run.text) HostIntArrayAdd(characters, ch);
        run.font = HostExtMapperGetFont(mapper, face, characters, 0);
        HostIntArrayDestroy(characters);
        if (!run.font) run.font = defaults.gui;
      } else {
        run.font = defaults.standard;
        run.standardFont = 1;
        runAscent = static_cast<float>(HostPdfFontGetAscent(run.font)) / 1000.0f;
        runDescent = static_cast<float>(HostPdfFontGetDescent(run.font)) / 1000.0f;
      }
      // The descent lies below the baseline and is negative: an ascent of 0.9 and a descent of
      // -0.2 give a height of 1.1.
      run.height = runAscent - runDescent;
      float width = 0;
      for (WCHAR ch : run.text) {
        // Widths are looked up by the font's own character code, so the Unicode value is converted
        // first.
        width += static_cast<float>(HostPdfFontGetCharWidth(run.font, HostPdfFontCharCodeFromUnicode(run.font, ch))) /
                 1000.0f;
      }
      run.width = width;
      line.ascent = std::max(line.ascent, runAscent);
      line.descent = std::min(line.descent, runDescent);
      line.width += run.width;
      // The tallest single run sets the line height.
      line.height = std::max(line.height, run.height);
    }
    record->widestLine = std::max(record->widestLine, line.width);
    record->lowestDescent = std::min(record->lowestDescent, line.descent);
    record->totalHeight += line.height;
  }
  ScaleAndArrange(record, markup, box);
}

void CWatermarkTextAttri::ScaleAndArrange(WatermarkTextRecord* record, const CQSWatermarkMarkupParse& markup,
                                          RectF box) const {
  const float pageWidth = box.right - box.left, pageHeight = box.top - box.bottom;
  // The clamped value sets the size, but the unclamped one decides whether scaling is on. A scale
  // of -5 is therefore on, gives size 0 and ends in a skipped record.
  const int32_t scale = std::clamp(markup.GetScale(), 0, 100);
  float size = markup.GetFontSize();
  if (markup.GetScale() != 0) {
    float offsetX = 0, offsetY = 0, w1 = 0, h1 = 0;
    GetRotatedBounds(RectF{0, 0, record->widestLine, record->totalHeight}, record->rotation, &offsetX, &offsetY, &w1,
                     &h1);
    // Both extents are used as divisors below. Text without any width, for instance, stops here.
    if (!Positive(w1) || !Positive(h1)) {
      record->skipped = 1;
      return;
    }
    // Fits the rotated block to the page side it would reach first. On a 600 by 800 page, a block
    // of 10 by 1 at size 1 is limited by the width: scale 50 gives 50 * 600 / (10 * 100) = 30, so
    // the text is 300 wide, half the page.
    size = w1 / h1 <= pageWidth / pageHeight ? static_cast<float>(scale) * pageHeight / (h1 * 100.0f)
                                               : static_cast<float>(scale) * pageWidth / (w1 * 100.0f);
  }
  // Also catches a font size of zero, below zero or not finite that came straight from the markup.
  if (!Positive(size)) {
    record->skipped = 1;
    return;
  }
  // From here on the record's measures are in points, no longer per unit of font size.
  record->fontSize = size;
  record->lowestDescent *= size;
  record->widestLine *= size;
  record->totalHeight *= size;
  for (WatermarkTextLine& line : record->lines) {
    line.ascent *= size;
    line.descent *= size;
    line.width *= size;
    line.height *= size;
    for (WatermarkTextRun& run : line.runs) {
      run.width *= size;
      run.height *= size;
    }
  }
  record->textBox = RectF{box.left, box.bottom, box.left + record->widestLine, box.bottom + record->totalHeight};

  float sum = 0;
  for (WatermarkTextLine& line : record->lines) {
    sum += line.height;
    // Baselines are counted from the bottom, with the first line on top. Two lines of height 12
    // and descent -3 make a total of 24: the baselines lie at 24 + 3 - 12 = 15 and 24 + 3 - 24 =
    // 3.
    line.y = record->totalHeight - line.descent - sum;
    // Halfway between the baseline and the line's lowest point: 1.5 below a baseline whose descent
    // is -3.
    line.underlineY = line.y + line.descent * 0.5f;
    // Lines align within the widest one, not within the page. A line of 60 in a block of 100
    // starts at 20 when centred and at 40 when set right.
    switch (markup.GetTextAlign()) {
      case 1:
        line.x = (record->widestLine - line.width) * 0.5f;
        break;
      case 2:
        line.x = record->widestLine - line.width;
        break;
      default:
        line.x = 0;
        break;
    }
    line.underlineX = line.x;
    float x = line.x;
    for (WatermarkTextRun& run : line.runs) {
      run.x = x;
      run.y = line.y;
      x += run.width;
    }
  }

  const Matrix m = MakeRotationMatrix(record->rotation);
  float offsetX = 0, offsetY = 0, width = 0, height = 0;
  // The same angle and offset are applied to the box and to the points below, so the text keeps
  // its place inside the rotated box, whose lower left corner becomes the origin.
  GetRotatedBounds(record->textBox, record->rotation, &offsetX, &offsetY, &width, &height);
  if (!Positive(width) || !Positive(height)) {
    record->skipped = 1;
    return;
  }
  const auto turn = [&](float* x, float* y) {
    // The point is computed before either coordinate is written, because each result needs both
    // old values.
    const PointF p = Transform(m, *x, *y);
    *x = p.x + offsetX;
    *y = p.y + offsetY;
  };
  for (WatermarkTextLine& line : record->lines) {
    turn(&line.x, &line.y);
    turn(&line.underlineX, &line.underlineY);
    for (WatermarkTextRun& run : line.runs) turn(&run.x, &run.y);
  }
  record->rotatedBox = RectF{0, 0, width, height};
}

void CWatermarkTextAttri::PlaceOnPage(WatermarkTextRecord* record, const CQSWatermarkMarkupParse& markup,
                                      RectF pageBox) const {
  if (record->skipped) return;
  const float pageWidth = pageBox.right - pageBox.left, pageHeight = pageBox.top - pageBox.bottom;
  const float w = record->rotatedBox.right, h = record->rotatedBox.top;
  float dx = 0, dy = 0;
  markup.GetLocationInPoints(&dx, &dy);
  // Offsets in percent are still percentages at this point and are taken of the page's own width
  // and height: 10 on a page 600 wide is 60.
  if (markup.GetLocationUnit() == kUnitPercent) {
    dx = dx * (pageWidth / 100.0f);
    dy = dy * (pageHeight / 100.0f);
  }
  const int32_t type = markup.GetLocationType();
  float x0 = 0, y0 = 0;
  // The column of the anchor grid: left, centre, right. From the right edge the offset counts
  // inwards: page width 600, block 200 and offset 30 give 370. A column outside the grid leaves
  // the block at the left edge.
  switch (type / 3) {
    case 0:
      x0 = dx;
      break;
    case 1:
      x0 = pageWidth * 0.5f - w * 0.5f + dx;
      break;
    case 2:
      x0 = pageWidth - w - dx;
      break;
    default:
      break;
  }
  // The row: top, middle, bottom. Since y grows upwards, a top offset moves the block down and the
  // other two move it up. With page height 800, block 100 and offset 20 the results are 680, 370
  // and 20.
  switch (type % 3) {
    case 0:
      y0 = pageHeight - h - dy;
      break;
    case 1:
      y0 = pageHeight * 0.5f - h * 0.5f + dy;
      break;
    case 2:
      y0 = dy;
      break;
    default:
      break;
  }
  const float shiftX = x0 + pageBox.left, shiftY = y0 + pageBox.bottom;
  // Checked before anything is moved, so a bad offset leaves no record half shifted.
  if (!Finite(shiftX) || !Finite(shiftY)) {
    record->skipped = 1;
    return;
  }
  record->placedBox = RectF{shiftX, shiftY, shiftX + w, shiftY + h};
  // Lines, underlines and runs hold separate coordinates, so each set has to be moved. The text
  // box and the rotated box stay relative to the origin; only the placed box is in page
  // coordinates.
  for (WatermarkTextLine& line : record->lines) {
    line.x += shiftX;
    line.y += shiftY;
    line.underlineX += shiftX;
    line.underlineY += shiftY;
    for (WatermarkTextRun& run : line.runs) {
      run.x += shiftX;
      run.y += shiftY;
    }
  }
}
