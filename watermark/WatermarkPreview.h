// The watermark preview of the manager and the editor: a profile's markups
// drawn on the blank sample page, with sample values for the variables, in
// an off-screen picture of the preview control's size that is then copied
// into the control. The markups are laid out and drawn by the same code as
// on the pages of a protected document, only onto another device.
#pragma once

#include <cstdint>

#include "host/host_types.h"
#include "rms/RmsSecurityContext.h"
#include "win32/gdi.h"

class CQSWatermarkMarkupParse;

class CMemPreview {
 public:
  // The picture takes the control's size; the sample page and values are
  // made once.
  explicit CMemPreview(HWND control);
  virtual ~CMemPreview();
  CMemPreview(const CMemPreview&) = delete;
  CMemPreview& operator=(const CMemPreview&) = delete;

  // Paints the control white and, with a markup object, draws its selected
  // markup (`all` 0) or every markup of its profile (`all` 1), page ranges
  // aside, then copies the picture into the control.
  void Draw(HWND control, CQSWatermarkMarkupParse* markups, int32_t all);

  // The picture (a memory context over a 32-bit bitmap) and where it goes in
  // the control.
  HDC GetPictureDC() const { return m_picture; }
  const RECT& GetControlRect() const { return m_controlRect; }
  HostPdfDoc GetSampleDocument() const { return m_sampleDoc; }

 private:
  void CreateBuffer(HWND control);
  void LoadSampleDocument();
  void FillWhite();

  WatermarkRenderData m_values;
  SYSTEMTIME m_time{};
  PdfParser m_sampleParser = nullptr;
  HostPdfDoc m_sampleDoc = nullptr;
  HDC m_picture = nullptr;
  HGDIOBJ m_previousBitmap = nullptr;
  HBITMAP m_bitmap = nullptr;
  RECT m_controlRect{};
};

// Draws the markups of the object onto the device context, with the
// document's first page mapped onto the target rectangle: the selected
// markup (`all` 0) or all of them (`all` 1). The drawing is the constructor's.
class CWatermarkDraw {
 public:
  CWatermarkDraw(HostPdfDoc pageDoc, const RECT& target, HDC dc, CQSWatermarkMarkupParse* markups,
                 const WatermarkRenderData* values, int32_t all);
  virtual ~CWatermarkDraw() = default;
  CWatermarkDraw(const CWatermarkDraw&) = delete;
  CWatermarkDraw& operator=(const CWatermarkDraw&) = delete;

 private:
  void DrawMarkups(HostPdfDoc pageDoc, const RECT& target, HDC dc, CQSWatermarkMarkupParse* markups,
                   const WatermarkRenderData* values, int32_t all);
};
