/*
 * Lays out watermark texts for the page sizes it meets and paints them through the host's render
 * devices. An entry function asks DrawerFor for the document's drawer, which is made when first
 * needed. The drawer then adds any missing layouts to the cache of the requested kind and runs
 * DrawPage on the pages at hand. Layouts are matched to pages by their box as shown, so building
 * has to come before drawing. DrawWatermarkTextRecord finally turns layout points into device
 * points and draws text and underlines. The font document, graphics state and text context are
 * shared by all this work and live as long as the drawer.
 */
#include "watermark/WatermarkDraw.h"

#include <string>

#include "mfc/afxstate.h"
#include "rms/DocumentRecords.h"
#include "rms/RmsSecurityContext.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "watermark/WatermarkMarkupParse.h"
#include "win32/module.h"

namespace {

// The top byte is the opacity: white here is fully opaque and hides the page, while kNoStroke has
// opacity 0, so nothing is stroked. PageNeedsTransparency reads a record's colour in the same way.
constexpr uint32_t kOpaqueWhite = 0xFFFFFFFFu;
constexpr uint32_t kNoStroke = 0x00FFFFFFu;

// Compares the floats exactly, without a tolerance. Boxes that differ by the smallest fraction
// count as two page sizes and get separate layouts.
bool SameBox(const RectF& a, const RectF& b) {
  return a.left == b.left && a.bottom == b.bottom && a.right == b.right && a.top == b.top;
}

// The page's "Rotate" in quarter turns: 0, 90, 180 or 270.
int32_t QuarterTurn(int32_t rotate) {
  // The remainder keeps the sign of `rotate`, hence the negative cases: -90 stays -90 and gives
  // 270, while 450 becomes 90. An angle that is no multiple of 90, such as 45, counts as unturned.
  switch (rotate % 360) {
    case 90:
    case -270:
      return 90;
    case 180:
    case -180:
      return 180;
    case 270:
    case -90:
      return 270;
    default:
      return 0;
  }
}

// Read from the page's dictionary without reducing it; a page without a dictionary counts as
// unturned. Callers that need a quarter turn pass the result through QuarterTurn.
int32_t RotateOf(PdfPage page) {
  PdfDict dict = HostPdfPageGetDict(page);
  return dict ? HostPdfDictGetInteger(dict, "Rotate") : 0;
}

PointF Transform(const Matrix& m, PointF p) { return HostMatrixTransformPoint(&m, p); }

}  // namespace

// ---- the drawer

CRMSWatermarkDraw::CRMSWatermarkDraw(RmsSecurityContext* security) : m_security(security) {
  // Made once and used for all drawing of this object; the destructor gives them back. The font
  // document must be loaded before the first Build, which hands it to the layouts.
  m_graphState = HostGraphStateNew();
  m_textContext = HostTextDrawContextNew();
  LoadFontDocument();
}

CRMSWatermarkDraw::~CRMSWatermarkDraw() {
  // The layouts were made with the font document, so they go first, then the default fonts, and
  // last the parser. m_fontDoc is not destroyed by itself because it goes with the parser.
  m_dynamic.clear();
  m_hidePage.clear();
  // The default fonts belong to the font document: they go before it does.
  DropWatermarkDefaultFonts(m_fontDoc);
  if (m_fontParser) HostPdfParserDestroy(m_fontParser);
  if (m_graphState) HostGraphStateDestroy(m_graphState);
  if (m_textContext) HostTextDrawContextDestroy(m_textContext);
}

void CRMSWatermarkDraw::LoadFontDocument() { LoadWatermarkSamplePage(&m_fontParser, &m_fontDoc); }

void LoadWatermarkSamplePage(PdfParser* parser, HostPdfDoc* doc) {
  // Makes this module's MFC state current until the function returns, since the host calls in from
  // outside the module.
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  HMODULE module = GetPluginInstanceHandle();
  // A failed step passes null on to the next: no resource gives no handle and no bytes. The parser
  // is still made, so the caller has one to destroy in either case.
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(kWatermarkSamplePageResource), u"BinaryPDF");
  HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
  const auto* bytes = static_cast<const uint8_t*>(loaded ? LockResource(loaded) : nullptr);
  *parser = HostPdfParserNew();
  // The bytes of a locked resource stay in place while the module is loaded, so they need no
  // buffer and no release here.
  if (bytes) HostPdfParserStartParseMemory(*parser, bytes, SizeofResource(module, found), 0);
  *doc = HostPdfParserGetDocument(*parser);
}

// Returns null for an index outside the cache. The pointer stays the cache's property and is valid
// until the drawer is destroyed, since entries are added but not removed before that.
const CWatermarkTextAttri* CRMSWatermarkDraw::GetCacheEntry(int32_t kind, int32_t index) const {
  const Layouts& cache = Cache(kind);
  return index >= 0 && index < static_cast<int32_t>(cache.size()) ? cache[static_cast<size_t>(index)].get() : nullptr;
}

// A kind other than kHidePageWatermark is taken as dynamic, which agrees with the choice made in
// Cache.
const WatermarkRenderData* CRMSWatermarkDraw::Values(int32_t kind) const {
  return kind == kHidePageWatermark ? m_security->GetPageRangeWatermarkValues()
                                    : m_security->GetDynamicWatermarkValues();
}

RectF CRMSWatermarkDraw::GetPageBox(PdfPage page) {
  const RectF box = HostPdfPageGetBBox(page);
  const int32_t turn = QuarterTurn(RotateOf(page));
  // A half turn leaves width and height as they are. For a box of 0, 0, 612, 792, a quarter turn
  // gives 0, 0, 792, 612.
  if (turn != 90 && turn != 270) return box;
  // Shown turned by a quarter: as wide as the box is high. (The box keeps
  // its corner, so a box off the origin is not moved.)
  return RectF{box.left, box.bottom, box.left + (box.top - box.bottom), box.bottom + (box.right - box.left)};
}

// Tells whether the page's size still lacks layouts that the page would use. An empty cache always
// asks for a build, so a profile whose markups are all invalid is parsed again on each call.
bool CRMSWatermarkDraw::NeedsBuild(PdfPage page, int32_t pageNumber, int32_t kind) const {
  if (!page) return false;
  const Layouts& cache = Cache(kind);
  if (cache.empty()) return true;
  // The hide-page notice belongs on the pages outside the permitted range, so the page test of its
  // records is inverted.
  const int32_t invert = kind == kHidePageWatermark ? 1 : 0;
  const RectF first = cache.front()->GetPageBox();
  bool applies = false;
  for (const auto& entry : cache) {
    // Build appends the layouts of one size together, so the leading entries with the first box
    // already hold all valid markups. Later sizes repeat the same markups, and the search can stop
    // there.
    if (!SameBox(entry->GetPageBox(), first)) break;
    if (entry->AppliesToPage(pageNumber, invert)) {
      applies = true;
      break;
    }
  }
  // No markup touches this page, so a layout for its size would not be drawn. A later page of the
  // same size can still cause the build.
  if (!applies) return false;
  const RectF box = GetPageBox(page);
  // One entry with this box is enough to show that the size was built, as Build adds all markups
  // of a size in one go.
  for (const auto& entry : cache) {
    if (SameBox(entry->GetPageBox(), box)) return false;
  }
  return true;
}

void CRMSWatermarkDraw::Build(RectF box, int32_t kind) {
  const WatermarkRenderData* values = Values(kind);
  // Without values or texts the cache stays as it is, and the drawing loops find nothing to draw.
  if (!values || !values->texts) return;
  const int32_t count = HostWideStringArrayGetSize(values->texts);
  for (int32_t i = 0; i < count; ++i) {
    CQSWatermarkMarkupParse markups(HostWideStringGetBuffer(HostWideStringArrayGetAt(values->texts, i)));
    // An invalid markup is left out and the others are still laid out, so a cache index need not
    // equal the index in `texts`.
    if (!markups.IsValid()) continue;
    Cache(kind).push_back(std::make_unique<CWatermarkTextAttri>(m_fontDoc, box, &markups, values));
  }
}

void CRMSWatermarkDraw::BuildForPage(PdfPage page, int32_t pageIndex, int32_t kind) {
  // The host counts pages from 0, the page ranges of the watermarks from 1: page index 0 is tested
  // as page number 1.
  if (NeedsBuild(page, pageIndex + 1, kind)) Build(GetPageBox(page), kind);
}

void CRMSWatermarkDraw::BuildForDocView(DocView view, int32_t kind) {
  const int32_t count = HostDocViewCountPageViews(view);
  for (int32_t i = 0; i < count; ++i) {
    PageView pageView = HostDocViewGetPageView(view, i);
    PdfPage page = pageView ? HostPageViewGetPage(pageView) : nullptr;
    if (!page) break;
    BuildForPage(page, HostPageViewGetPageIndex(pageView), kind);
  }
}

void CRMSWatermarkDraw::BuildForPageDrawContext(PageDrawContext context, int32_t kind) {
  BuildForPage(HostPageDrawContextGetPage(context), HostPageDrawContextGetPageIndex(context), kind);
}

void CRMSWatermarkDraw::BuildForPagesDrawContext(PagesDrawContext context, int32_t kind) {
  // The context covers consecutive pages starting at `first`; with first 4 and count 3 the page
  // indexes are 4, 5 and 6. A null page is harmless here because NeedsBuild refuses it.
  const int32_t first = HostPagesDrawContextGetRange(context);
  const int32_t count = HostPagesDrawContextCountPages(context);
  for (int32_t i = 0; i < count; ++i) BuildForPage(HostPagesDrawContextGetPage(context, first + i), first + i, kind);
}

// Paints the cached layouts that match both page number and shown size. Either `printMatrix` or
// `deviceRect` must be given: without a print matrix the rectangle is read to make the display
// matrix.
void CRMSWatermarkDraw::DrawPage(PdfPage page, int32_t pageNumber, RenderDevice device, const RECT* deviceRect,
                                 int32_t rotation, const Matrix* printMatrix, int32_t kind) {
  const int32_t invert = kind == kHidePageWatermark ? 1 : 0;
  const RectF shown = GetPageBox(page);
  const RectF box = HostPdfPageGetBBox(page);
  const int32_t rotate = RotateOf(page);
  for (const auto& entry : Cache(kind)) {
    if (!entry->AppliesToPage(pageNumber, invert)) continue;
    if (deviceRect) {
      // Saved and restored once per layout, so the clip does not outlast it. Both calls depend on
      // `deviceRect` alone and must stay paired.
      HostRenderDeviceSaveState(device);
      HostRenderDeviceSetClipRect(device, deviceRect);
    }
    // The cache holds the same markup once for each page size; without this test the page would
    // also get the copies laid out for other sizes.
    if (SameBox(entry->GetPageBox(), shown)) {
      const Matrix pageToDevice =
          printMatrix ? *printMatrix
                      : HostPdfPageGetDisplayMatrix(page, deviceRect->left, deviceRect->top,
                                                    deviceRect->right - deviceRect->left,
                                                    deviceRect->bottom - deviceRect->top, rotation);
      for (int32_t i = 0; i < entry->GetRecordCount(); ++i) {
        const WatermarkTextRecord* record = entry->GetRecordAt(i);
        if (!record->IsOnPage(pageNumber, invert)) continue;
        // The white goes down before the text so that the notice stays visible on it. It is
        // painted even for a skipped record, because DrawWatermarkTextRecord tests `skipped` only
        // afterwards.
        if (kind == kHidePageWatermark) {
          // In print the page's box in page space; on screen the page's pixels.
          const RECT pageRect = deviceRect ? *deviceRect
                                           : RECT{static_cast<LONG>(box.left), static_cast<LONG>(box.bottom),
                                                  static_cast<LONG>(box.right), static_cast<LONG>(box.top)};
          HostRenderDeviceFillRect(device, &pageRect, kOpaqueWhite);
        }
        // Takes the page's own box, not the shown one: the record's points are mapped back into
        // the unturned page with it.
        DrawTextRecord(*record, box, rotate, device, pageToDevice);
      }
    }
    if (deviceRect) HostRenderDeviceRestoreState(device, 1);
  }
}

void CRMSWatermarkDraw::DrawOnDocView(DocView view, HDC dc, int32_t kind) {
  BuildForDocView(view, kind);
  RenderDevice device = HostDCDeviceCreate(dc);
  if (!device) return;
  const int32_t rotation = HostDocViewGetRotation(view);
  // The layouts of all visible pages exist by now, so the order of drawing is free to run from the
  // last page view to the first.
  for (int32_t i = HostDocViewCountPageViews(view) - 1; i >= 0; --i) {
    PageView pageView = HostDocViewGetPageView(view, i);
    PdfPage page = pageView ? HostPageViewGetPage(pageView) : nullptr;
    if (!page) break;
    RECT rect{};
    HostPageViewGetDeviceRect(pageView, &rect);
    DrawPage(page, HostPageViewGetPageIndex(pageView) + 1, device, &rect, rotation, nullptr, kind);
  }
  HostDCDeviceDestroy(device);
}

// Printing brings its own matrix and device: there is no device rectangle, hence no clip, and no
// view rotation. The device stays the caller's and is not destroyed here.
void CRMSWatermarkDraw::DrawOnPrintPage(PdfPage page, int32_t pageIndex, const Matrix& pageToDevice,
                                        RenderDevice device, int32_t kind) {
  BuildForPage(page, pageIndex, kind);
  if (!page || !device) return;
  DrawPage(page, pageIndex + 1, device, nullptr, 0, &pageToDevice, kind);
}

// The device made around `dc` lives for this one call; the returns before its creation leave
// nothing to release.
void CRMSWatermarkDraw::DrawOnPageDrawContext(PageDrawContext context, HDC dc, int32_t rotation, int32_t kind) {
  BuildForPageDrawContext(context, kind);
  PdfPage page = HostPageDrawContextGetPage(context);
  if (!page) return;
  RenderDevice device = HostDCDeviceCreate(dc);
  if (!device) return;
  RECT rect{};
  HostPageDrawContextGetDeviceRect(context, &rect);
  DrawPage(page, HostPageDrawContextGetPageIndex(context) + 1, device, &rect, rotation, nullptr, kind);
  HostDCDeviceDestroy(device);
}

void CRMSWatermarkDraw::DrawOnPagesDrawContext(PagesDrawContext context, HDC dc, int32_t rotation, int32_t kind) {
  BuildForPagesDrawContext(context, kind);
  RenderDevice device = HostDCDeviceCreate(dc);
  if (!device) return;
  const int32_t first = HostPagesDrawContextGetRange(context);
  for (int32_t i = HostPagesDrawContextCountPages(context) - 1; i >= 0; --i) {
    PdfPage page = HostPagesDrawContextGetPage(context, first + i);
    if (!page) continue;
    RECT rect{};
    HostPagesDrawContextGetDeviceRect(context, first + i, &rect);
    // The rectangle is both the clip and the base of the display matrix, so widening it also
    // stretches the watermark slightly: left 10 and right 110 give a width of 101 instead of 100.
    rect.left -= 1;
    rect.top -= 1;
    DrawPage(page, first + i + 1, device, &rect, rotation, nullptr, kind);
  }
  HostDCDeviceDestroy(device);
}

void CRMSWatermarkDraw::DrawTextRecord(const WatermarkTextRecord& record, RectF pageBox, int32_t rotate,
                                       RenderDevice device, const Matrix& pageToDevice) {
  // The last value turns the font fallback off: on the pages, a run its font cannot encode is left
  // out.
  DrawWatermarkTextRecord(record, pageBox, rotate, device, pageToDevice,
                          WatermarkDrawTools{m_fontDoc, m_graphState, m_textContext, false});
}

// Builds the page's layouts first, so it can be called before anything was drawn. Hide-page
// layouts are not consulted.
int32_t CRMSWatermarkDraw::PageNeedsTransparency(PdfPage page, int32_t pageIndex) {
  BuildForPage(page, pageIndex, kDynamicWatermarks);
  if (!page) return 0;
  const int32_t number = pageIndex + 1;
  const RectF box = GetPageBox(page);
  for (const auto& entry : m_dynamic) {
    if (!SameBox(entry->GetPageBox(), box) || !entry->AppliesToPage(number, 0)) continue;
    for (int32_t i = 0; i < entry->GetRecordCount(); ++i) {
      const WatermarkTextRecord* record = entry->GetRecordAt(i);
      // The top byte of the colour is its opacity: 0x80FF0000 gives 0x80, below 0xFF, so the page
      // needs blending. One such record settles the answer.
      if (!record->skipped && record->IsOnPage(number, 0) && (record->color >> 24) < 0xFF) return 1;
    }
  }
  return 0;
}

// ---- one text record on a device: the pages' drawer and the preview alike

namespace {

// The font a run is drawn with, and its codes; null when the run is not drawn.
PdfFont RunFont(const WatermarkTextRun& run, const WatermarkDrawTools& tools, const CHostWideString& text,
                BStr* codes) {
  // When a font is returned, `codes` holds a string the caller must destroy; when null is
  // returned, `codes` is null too.
  PdfFont font = run.standardFont ? HostPdfFontLoadStandard(tools.fontDoc, "Times-Roman") : run.font;
  if (!tools.fallBackOnDefaultFonts) {
    *codes = font ? HostPdfFontEncodeText(font, text) : nullptr;
    return *codes ? font : nullptr;
  }
  // The preview shows what it can: a run without a font, or one its font
  // cannot encode, takes the document's default GUI font, else the standard one.
  const WatermarkDefaultFonts& defaults = GetWatermarkDefaultFonts(tools.fontDoc);
  // A run without a font starts with the fallback itself. The second attempt below is then
  // pointless, which is why it asks for `fallback != font`.
  PdfFont fallback = defaults.gui ? defaults.gui : defaults.standard;
  if (!font) font = fallback;
  if (!font) return nullptr;
  *codes = HostPdfFontEncodeText(font, text);
  const bool empty = !*codes || HostByteStringGetLength(*codes) == 0;
  if (empty && !run.text.empty() && fallback && fallback != font) {
    BStr other = HostPdfFontEncodeText(fallback, text);
    // The first result is freed only once the fallback has produced codes. If it produced none,
    // its own empty string is freed and the run's font stays in charge.
    if (other && HostByteStringGetLength(other) > 0) {
      if (*codes) HostByteStringDestroy(*codes);
      *codes = other;
      return fallback;
    }
    if (other) HostByteStringDestroy(other);
  }
  // An empty code string counts as nothing to draw, so it is freed here and the run is dropped.
  if (*codes && HostByteStringGetLength(*codes) == 0) {
    HostByteStringDestroy(*codes);
    *codes = nullptr;
  }
  return *codes ? font : nullptr;
}

}  // namespace

void DrawWatermarkTextRecord(const WatermarkTextRecord& record, RectF pageBox, int32_t rotate, RenderDevice device,
                             const Matrix& pageToDevice, const WatermarkDrawTools& tools) {
  if (record.skipped) return;
  const int32_t turn = QuarterTurn(rotate);
  // The page's turn is added to the record's angle, so that the host's turning of the page leaves
  // the text at the angle the layout chose.
  const Matrix m = MakeRotationMatrix(record.rotation + turn);
  const Matrix text = HostMatrixMultiply(&m, &pageToDevice);
  const float l = pageBox.left, b = pageBox.bottom;
  const float w = pageBox.right - pageBox.left, h = pageBox.top - pageBox.bottom;
  // A point of the layout, in the page as shown, back in the page's own
  // coordinates (relative to the box's corner, so that a box off the origin
  // maps as one at it does).
  const auto map = [&](float x, float y) {
    const float dx = x - l, dy = y - b;
    switch (turn) {
      // For a page box of 0, 0, 612, 792 turned by 90, the layout point (100, 50) becomes (562,
      // 100) on the unturned page. Turned by 180 it becomes (512, 742), by 270 (50, 692).
      case 90:
        return PointF{l + w - dy, b + dx};
      case 180:
        return PointF{l + w - dx, b + h - dy};
      case 270:
        return PointF{l + dy, b + h - dx};
      default:
        return PointF{x, y};
    }
  };
  for (const WatermarkTextLine& line : record.lines) {
    for (const WatermarkTextRun& run : line.runs) {
      // The start of the run is turned into device coordinates here, apart from the text matrix,
      // which gives the glyphs their direction and size.
      const PointF origin = Transform(pageToDevice, map(run.x, run.y));
      CHostWideString runText(run.text.c_str(), static_cast<int32_t>(run.text.size()));
      BStr codes = nullptr;
      PdfFont font = RunFont(run, tools, runText, &codes);
      // RunFont leaves no codes behind when it returns no font, so skipping the run leaks nothing.
      if (!font) continue;
      HostRenderDeviceDrawText(device, origin, font, record.fontSize, &text, codes, record.color, kNoStroke,
                               tools.graphState, tools.textContext);
      HostByteStringDestroy(codes);
    }
    if (!record.underline || line.empty) continue;
    const PointF start = map(line.underlineX, line.underlineY);
    Path path = HostPathNew();
    // The bar is built level and rotated afterwards. Its thickness is a quarter of the lowest
    // descent: a descent of -4 puts the second edge 1 above `start.y`.
    HostPathAppendRect(path, start.x, start.y, start.x + line.width, start.y - record.lowestDescent * 0.25f);
    const PointF turned = Transform(m, start);
    // Rotation by `m` turns about the origin and would carry the bar away from its text. The shift
    // brings its start back: if (100, 50) lands on (-50, 100), the shift is (150, -50).
    const Matrix shift{1, 0, 0, 1, start.x - turned.x, start.y - turned.y};
    const Matrix aboutStart = HostMatrixMultiply(&m, &shift);
    const Matrix toDevice = HostMatrixMultiply(&aboutStart, &pageToDevice);
    HostRenderDeviceDrawPath(device, path, &toDevice, tools.graphState, record.color, kNoStroke, 1, 1, 0, 0);
    HostPathDestroy(path);
  }
}

// ---- entry functions

namespace {

HostPdfDoc PdfDocOf(RmsDocContext* context) {
  // The context's own PDF document has precedence; the host document is asked only without it.
  // Null when the context has neither.
  if (context->pdfDoc) return context->pdfDoc;
  return context->document ? HostDocGetPdfDoc(context->document) : nullptr;
}

// Settles the document's title once, then makes the drawer. The title and
// the file name are the context's own document's, whichever is active.
void MakeDrawer(RmsDocContext* context) {
  RmsSecurityContext* security = context->securityContext;
  WStr title = security->GetTitle();
  // The title is filled in place, in the string the security context holds, so a title that is
  // already set is kept.
  if (title && HostWideStringIsEmpty(title)) {
    if (HostPdfDoc pdf = PdfDocOf(context)) {
      if (PdfDict info = HostPdfDocGetInfo(pdf)) HostPdfDictGetUnicodeText(info, "Title", title);
    }
  }
  // Asked again because the document may have no information dictionary or no title in it; the
  // file's name then stands in.
  if (title && HostWideStringIsEmpty(title) && context->document) {
    CHostWideString path;
    HostDocGetFilePath(context->document, path);
    std::u16string name;
    SplitPath(path.Text() ? path.Text() : u"", nullptr, nullptr, &name, nullptr);
    HostWideStringSetText(title, name.c_str());
  }
  // DrawerFor calls this only while the context has no drawer, so no earlier one is overwritten.
  // The context keeps the pointer.
  context->watermarkDrawer = new CRMSWatermarkDraw(security);
}

// The preamble of every entry: nothing to draw without a profile; the
// drawer is made on first use.
CRMSWatermarkDraw* DrawerFor(RmsDocContext* context, int32_t kind) {
  if (!context || !context->securityContext) return nullptr;
  RmsSecurityContext* security = context->securityContext;
  const WatermarkRenderData* values = kind == kHidePageWatermark ? security->GetPageRangeWatermarkValues()
                                                                  : security->GetDynamicWatermarkValues();
  // Tested before the drawer is made, so a document without watermark texts does not parse the
  // sample page or settle a title.
  if (!values || !values->texts || HostWideStringArrayGetSize(values->texts) == 0) return nullptr;
  if (!context->watermarkDrawer) MakeDrawer(context);
  return context->watermarkDrawer;
}

}  // namespace

void DrawDynamicWatermarksOnView(RmsDocContext* context, DocView view, HDC dc) {
  if (auto* drawer = DrawerFor(context, kDynamicWatermarks)) drawer->DrawOnDocView(view, dc, kDynamicWatermarks);
}
void DrawHidePageWatermarksOnView(RmsDocContext* context, DocView view, HDC dc) {
  if (auto* drawer = DrawerFor(context, kHidePageWatermark)) drawer->DrawOnDocView(view, dc, kHidePageWatermark);
}
// The host's document argument is not used: what to draw comes from the context, and where from
// the page and matrix.
void DrawDynamicWatermarksOnPrintPage(RmsDocContext* context, HostDocument, PdfPage page, int32_t pageIndex,
                                      Matrix pageToDevice, RenderDevice device) {
  if (auto* drawer = DrawerFor(context, kDynamicWatermarks)) {
    drawer->DrawOnPrintPage(page, pageIndex, pageToDevice, device, kDynamicWatermarks);
  }
}
void DrawHidePageWatermarksOnPrintPage(RmsDocContext* context, HostDocument, PdfPage page, int32_t pageIndex,
                                       Matrix pageToDevice, RenderDevice device) {
  if (auto* drawer = DrawerFor(context, kHidePageWatermark)) {
    drawer->DrawOnPrintPage(page, pageIndex, pageToDevice, device, kHidePageWatermark);
  }
}
void DrawDynamicWatermarksOnPageDraw(RmsDocContext* context, PageDrawContext drawContext, HDC dc, int32_t rotation) {
  if (auto* drawer = DrawerFor(context, kDynamicWatermarks)) {
    drawer->DrawOnPageDrawContext(drawContext, dc, rotation, kDynamicWatermarks);
  }
}
void DrawHidePageWatermarksOnPageDraw(RmsDocContext* context, PageDrawContext drawContext, HDC dc, int32_t rotation) {
  if (auto* drawer = DrawerFor(context, kHidePageWatermark)) {
    drawer->DrawOnPageDrawContext(drawContext, dc, rotation, kHidePageWatermark);
  }
}
// Serves a draw context of several pages, whereas the functions above it serve one page per
// context.
void DrawDynamicWatermarksOnPageDrawEx(RmsDocContext* context, PagesDrawContext drawContext, HDC dc,
                                       int32_t rotation) {
  if (auto* drawer = DrawerFor(context, kDynamicWatermarks)) {
    drawer->DrawOnPagesDrawContext(drawContext, dc, rotation, kDynamicWatermarks);
  }
}
void DrawHidePageWatermarksOnPageDrawEx(RmsDocContext* context, PagesDrawContext drawContext, HDC dc,
                                        int32_t rotation) {
  if (auto* drawer = DrawerFor(context, kHidePageWatermark)) {
    drawer->DrawOnPagesDrawContext(drawContext, dc, rotation, kHidePageWatermark);
  }
}
int32_t PageNeedsWatermarkTransparency(RmsDocContext* context, HostDocument, PdfPage page, int32_t pageIndex) {
  // Without a drawer there are no dynamic watermarks, and the page needs no blending on their
  // account.
  auto* drawer = DrawerFor(context, kDynamicWatermarks);
  return drawer ? drawer->PageNeedsTransparency(page, pageIndex) : 0;
}
