/*
 * Draws a profile's markups onto a blank sample page held in memory and copies the result into a
 * dialog control. The constructor prepares the sample values, then the off-screen picture, then
 * the sample document, and the destructor releases them. Draw clears the picture and the control,
 * refreshes the date and time texts and builds a CWatermarkDraw, whose constructor does the
 * painting. That painting maps the document's first page onto the control's rectangle, lays the
 * markups out and draws the wanted records.
 */
#include "watermark/WatermarkPreview.h"

#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "watermark/TextContentParse.h"
#include "watermark/WatermarkDraw.h"
#include "watermark/WatermarkMarkupParse.h"
#include "watermark/WatermarkTextAttri.h"
#include "win32/system.h"
#include "win32/window.h"

namespace {

constexpr COLORREF kWhite = RGB(255, 255, 255);

WStr NewText(const WCHAR* text) {
  WStr s = HostWideStringNew();
  HostWideStringSetText(s, text);
  return s;
}

void FillWhiteRect(HDC dc, const RECT& rect) {
  HBRUSH white = CreateSolidBrush(kWhite);
  FillRect(dc, &rect, white);
  DeleteObject(white);
}

}  // namespace

CMemPreview::CMemPreview(HWND control) {
  m_values.texts = HostWideStringArrayNew();
  m_values.title = NewText(kSampleDocumentTitle);
  m_values.author = NewText(kSampleAuthorAddress);
  m_values.currentUser = NewText(kSampleUserAddress);
  m_values.dateText = HostWideStringNew();
  m_values.timeText = HostWideStringNew();
  m_values.contentId = NewText(kSampleContentId);
  // The values point at this object's own m_time, so Draw has only to refresh m_time for the
  // layout to see the new moment.
  m_values.time = &m_time;
  CreateBuffer(control);
  LoadSampleDocument();
}

CMemPreview::~CMemPreview() {
  if (m_picture) {
    // The bitmap has to leave the memory context before it is deleted, because GDI does not delete
    // a bitmap that is still selected into a context.
    if (m_previousBitmap) SelectObject(m_picture, m_previousBitmap);
    DeleteDC(m_picture);
  }
  if (m_bitmap) DeleteObject(m_bitmap);
  // The fonts laid out for the preview belong to its sample document: they
  // go before it does.
  DropWatermarkDefaultFonts(m_sampleDoc);
  if (m_sampleParser) HostPdfParserDestroy(m_sampleParser);
  for (WStr s : {m_values.title, m_values.author, m_values.currentUser, m_values.dateText, m_values.timeText,
                 m_values.contentId}) {
    if (s) HostWideStringDestroy(s);
  }
  if (m_values.texts) HostWideStringArrayDestroy(m_values.texts);
}

void CMemPreview::CreateBuffer(HWND control) {
  RECT window{};
  GetWindowRect(control, &window);
  POINT topLeft{window.left, window.top};
  POINT bottomRight{window.right, window.bottom};
  // The corners become client coordinates of the control itself, so a border puts the top left
  // outside the client area: with a border of 2 pixels it is (-2, -2).
  ScreenToClient(control, &topLeft);
  ScreenToClient(control, &bottomRight);
  m_controlRect = RECT{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
  HDC dc = GetDC(control);
  // The bitmap is made from the control's context because a new memory context holds a monochrome
  // bitmap, and a bitmap compatible with that would be monochrome too.
  m_bitmap = CreateCompatibleBitmap(dc, m_controlRect.right - m_controlRect.left,
                                    m_controlRect.bottom - m_controlRect.top);
  m_picture = CreateCompatibleDC(dc);
  m_previousBitmap = m_picture && m_bitmap ? SelectObject(m_picture, m_bitmap) : nullptr;
  FillWhite();
  ReleaseDC(control, dc);
}

void CMemPreview::FillWhite() {
  if (m_picture) {
    FillWhiteRect(m_picture, RECT{0, 0, m_controlRect.right - m_controlRect.left,
                                  m_controlRect.bottom - m_controlRect.top});
  }
}

void CMemPreview::LoadSampleDocument() { LoadWatermarkSamplePage(&m_sampleParser, &m_sampleDoc); }

void CMemPreview::Draw(HWND control, CQSWatermarkMarkupParse* markups, int32_t all) {
  FillWhite();
  const int width = m_controlRect.right - m_controlRect.left;
  const int height = m_controlRect.bottom - m_controlRect.top;
  HDC dc = GetDC(control);
  FillWhiteRect(dc, RECT{0, 0, width, height});
  if (markups && m_picture) {
    // Date and time are formatted from one reading of the clock, so the two texts cannot disagree
    // around midnight.
    GetLocalTime(&m_time);
    FormatDate(&m_time, m_values.dateText);
    FormatTime(&m_time, m_values.timeText);
    CWatermarkDraw draw(m_sampleDoc, m_controlRect, m_picture, markups, &m_values, all);
    // The constructor above has finished painting by now, so the control receives a complete
    // picture in one copy and does not show the markups being built up.
    BitBlt(dc, m_controlRect.left, m_controlRect.top, width, height, m_picture, 0, 0, SRCCOPY);
  }
  ReleaseDC(control, dc);
}

CWatermarkDraw::CWatermarkDraw(HostPdfDoc pageDoc, const RECT& target, HDC dc, CQSWatermarkMarkupParse* markups,
                               const WatermarkRenderData* values, int32_t all) {
  DrawMarkups(pageDoc, target, dc, markups, values, all);
}

void CWatermarkDraw::DrawMarkups(HostPdfDoc pageDoc, const RECT& target, HDC dc, CQSWatermarkMarkupParse* markups,
                                 const WatermarkRenderData* values, int32_t all) {
  // Without the sample page there is nothing to draw on, and a markup object
  // that is not a profile has nothing to lay out.
  PdfDict pageDict = pageDoc ? HostPdfDocGetPage(pageDoc, 0) : nullptr;
  if (!pageDict || !markups || !markups->IsValid() || markups->GetMarkupCount() < 1) return;
  PdfPage page = HostPdfPageNew();
  HostPdfPageLoad(page, pageDoc, pageDict, 0);
  const Matrix pageToDevice = HostPdfPageGetDisplayMatrix(page, target.left, target.top, target.right - target.left,
                                                          target.bottom - target.top, 0);
  RenderDevice device = HostDCDeviceCreate(dc);
  WatermarkDrawTools tools{pageDoc, HostGraphStateNew(), HostTextDrawContextNew(), true};
  const RectF box = HostPdfPageGetBBox(page);
  {
    // The inner block ends the layout's life before the drawing tools, the device and the page are
    // released below.
    CWatermarkTextAttri layout(pageDoc, box, markups, values);
    const int32_t selected = markups->GetSelectedIndex();
    for (int32_t i = 0; i < layout.GetRecordCount(); ++i) {
      // The record number is compared with the index of the selected markup, so this relies on the
      // layout holding its records in markup order, one for one.
      if (all || i == selected) DrawWatermarkTextRecord(*layout.GetRecordAt(i), box, 0, device, pageToDevice, tools);
    }
  }
  HostTextDrawContextDestroy(tools.textContext);
  HostGraphStateDestroy(tools.graphState);
  if (device) HostDCDeviceDestroy(device);
  HostPdfPageDestroy(page);
}
