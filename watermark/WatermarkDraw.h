// The security watermarks of one open protected document, drawn over its
// pages on screen and in print: the dynamic watermarks of its licence
// (kind 0) and, for a user allowed only some pages, the hide-page notice
// over every other page painted white (kind 1). Each profile is laid out
// once per page size and kept; the entry functions, called from the host's
// page-view, page-draw and print callbacks, find or make the document's
// drawer and draw.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/host_types.h"
#include "watermark/WatermarkTextAttri.h"

class RmsSecurityContext;
struct RmsDocContext;
struct WatermarkRenderData;

// The sample page the drawer makes its fonts in ("BinaryPDF").
inline constexpr WORD kWatermarkSamplePageResource = 1019;
// Parses the sample page (the caller destroys the parser, which takes the
// document with it); without the resource the document is null.
void LoadWatermarkSamplePage(PdfParser* parser, HostPdfDoc* doc);

enum WatermarkKind : int32_t {
  kDynamicWatermarks = 0,
  kHidePageWatermark = 1,
};

// What drawing a text record needs besides the device: the document its
// fonts belong to, the graphics state and text context of the device's
// calls, and whether a run its font cannot show falls back on the
// document's default fonts (the preview) or is left out (the pages).
struct WatermarkDrawTools {
  HostPdfDoc fontDoc = nullptr;
  GraphState graphState = nullptr;
  TextDrawContext textContext = nullptr;
  bool fallBackOnDefaultFonts = false;
};

// Draws one laid-out markup onto the device: the layout placed it in the
// page as shown, turned by the page's "Rotate"; each point is mapped back
// into the page's own coordinates and through the page-to-device matrix,
// so the text stands upright on the shown page. The pages' drawer and the
// preview both draw through it.
void DrawWatermarkTextRecord(const WatermarkTextRecord& record, RectF pageBox, int32_t rotate, RenderDevice device,
                             const Matrix& pageToDevice, const WatermarkDrawTools& tools);

class CRMSWatermarkDraw {
 public:
  explicit CRMSWatermarkDraw(RmsSecurityContext* security);
  virtual ~CRMSWatermarkDraw();
  CRMSWatermarkDraw(const CRMSWatermarkDraw&) = delete;
  CRMSWatermarkDraw& operator=(const CRMSWatermarkDraw&) = delete;

  void DrawOnDocView(DocView view, HDC dc, int32_t kind);
  void DrawOnPrintPage(PdfPage page, int32_t pageIndex, const Matrix& pageToDevice, RenderDevice device,
                       int32_t kind);
  void DrawOnPageDrawContext(PageDrawContext context, HDC dc, int32_t rotation, int32_t kind);
  void DrawOnPagesDrawContext(PagesDrawContext context, HDC dc, int32_t rotation, int32_t kind);
  int32_t PageNeedsTransparency(PdfPage page, int32_t pageIndex);

  // The page's box as it is shown: width and height exchanged for a page
  // turned by a quarter.
  static RectF GetPageBox(PdfPage page);
  HostPdfDoc GetFontDocument() const { return m_fontDoc; }
  int32_t GetCacheSize(int32_t kind) const { return static_cast<int32_t>(Cache(kind).size()); }
  const CWatermarkTextAttri* GetCacheEntry(int32_t kind, int32_t index) const;

 private:
  using Layouts = std::vector<std::unique_ptr<CWatermarkTextAttri>>;
  Layouts& Cache(int32_t kind) { return kind == kHidePageWatermark ? m_hidePage : m_dynamic; }
  const Layouts& Cache(int32_t kind) const { return kind == kHidePageWatermark ? m_hidePage : m_dynamic; }
  const WatermarkRenderData* Values(int32_t kind) const;
  void LoadFontDocument();

  bool NeedsBuild(PdfPage page, int32_t pageNumber, int32_t kind) const;
  void Build(RectF box, int32_t kind);
  void BuildForPage(PdfPage page, int32_t pageIndex, int32_t kind);
  void BuildForDocView(DocView view, int32_t kind);
  void BuildForPageDrawContext(PageDrawContext context, int32_t kind);
  void BuildForPagesDrawContext(PagesDrawContext context, int32_t kind);
  // Draws the kind's layouts that belong on the page; `deviceRect` null when printing.
  void DrawPage(PdfPage page, int32_t pageNumber, RenderDevice device, const RECT* deviceRect, int32_t rotation,
                const Matrix* printMatrix, int32_t kind);
  void DrawTextRecord(const WatermarkTextRecord& record, RectF pageBox, int32_t rotate, RenderDevice device,
                      const Matrix& pageToDevice);

  GraphState m_graphState = nullptr;
  TextDrawContext m_textContext = nullptr;
  Layouts m_dynamic;
  Layouts m_hidePage;
  PdfParser m_fontParser = nullptr;
  HostPdfDoc m_fontDoc = nullptr;
  RmsSecurityContext* m_security = nullptr;  // not owned
};

// ---- Entry functions; the callers found the context and made sure its
// protection was not removed.
void DrawDynamicWatermarksOnView(RmsDocContext* context, DocView view, HDC dc);
void DrawHidePageWatermarksOnView(RmsDocContext* context, DocView view, HDC dc);
void DrawDynamicWatermarksOnPrintPage(RmsDocContext* context, HostDocument doc, PdfPage page, int32_t pageIndex,
                                      Matrix pageToDevice, RenderDevice device);
void DrawHidePageWatermarksOnPrintPage(RmsDocContext* context, HostDocument doc, PdfPage page, int32_t pageIndex,
                                       Matrix pageToDevice, RenderDevice device);
void DrawDynamicWatermarksOnPageDraw(RmsDocContext* context, PageDrawContext drawContext, HDC dc, int32_t rotation);
void DrawHidePageWatermarksOnPageDraw(RmsDocContext* context, PageDrawContext drawContext, HDC dc, int32_t rotation);
void DrawDynamicWatermarksOnPageDrawEx(RmsDocContext* context, PagesDrawContext drawContext, HDC dc,
                                       int32_t rotation);
void DrawHidePageWatermarksOnPageDrawEx(RmsDocContext* context, PagesDrawContext drawContext, HDC dc,
                                        int32_t rotation);
// 1 when a dynamic watermark drawn on the page is not opaque.
int32_t PageNeedsWatermarkTransparency(RmsDocContext* context, HostDocument doc, PdfPage page, int32_t pageIndex);
