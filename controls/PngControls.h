// Owner-drawn controls that show PNG images of the plug-in's resources,
// loaded and drawn by the host each time they paint. The dialog template
// (or the creating code) gives them BS_OWNERDRAW or SS_OWNERDRAW.
#pragma once

#include "mfc/afxwin.h"

// A push or toggle button drawn from one PNG per state, with an optional
// text beside the image; the image is scaled by the device's LOGPIXELSX / 96.
class CPNGButton : public CButton {
  DECLARE_DYNAMIC(CPNGButton)

 public:
  ~CPNGButton() override = default;

  // Note the order: disabled first.
  void SetImages(UINT disabledId, UINT normalId, UINT checkedId);
  // No repaint of its own; callers invalidate.
  void SetChecked(BOOL checked) { m_checked = checked; }
  void ToggleChecked() { m_checked = !m_checked; }
  BOOL IsChecked() const { return m_checked; }
  // A null text is ignored.
  void SetText(LPCWSTR text);
  // 0 keeps the device's colour.
  void SetTextColor(COLORREF color) { m_textColor = color; }

  void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) override;

 protected:
  UINT m_normalImage = 0;
  UINT m_disabledImage = 0;
  UINT m_checkedImage = 0;
  int m_focusInset = 3;
  BOOL m_checked = FALSE;
  CString m_text;
  COLORREF m_textColor = 0;
  int m_pressedOffsetX = 1;
  int m_pressedOffsetY = 1;

  DECLARE_MESSAGE_MAP()

 private:
  void DrawImage(CDC* dc, const DRAWITEMSTRUCT& item, UINT imageId, bool enabled);
  void DrawBorder(CDC* dc, const DRAWITEMSTRUCT& item);
};

// A static that draws a PNG image, a text, or both.
class CPNGStatic : public CStatic {
  DECLARE_DYNAMIC(CPNGStatic)

 public:
  ~CPNGStatic() override = default;

  void SetImage(UINT imageId, BOOL keepImage) {
    m_image = imageId;
    m_keepImage = keepImage;
  }
  // 0 text only, 1 image only, 2 image then text, 3 image then a one- or
  // two-line text (split at the first CR LF) in the set colour.
  void SetDrawMode(int mode) { m_drawMode = mode; }
  // Draw the image at the item's size instead of its own.
  void SetStretch(BOOL stretch) { m_stretch = stretch; }
  // There is no way to clear it.
  void EnableBackgroundFill() { m_backgroundFill = TRUE; }
  void SetText(LPCWSTR text) { m_text = text; }
  void SetTextColor(COLORREF color) { m_textColor = color; }
  void SetTextIndent(int pixels) { m_textIndent = pixels; }

  void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) override;

 protected:
  BOOL m_stretch = FALSE;
  UINT m_image = 0;
  BOOL m_keepImage = TRUE;
  int m_drawMode = 0;
  BOOL m_backgroundFill = FALSE;
  int m_textIndent = 0;
  CString m_text;
  COLORREF m_textColor = 0;

  DECLARE_MESSAGE_MAP()

 private:
  void DrawImage(CDC* dc, const CRect& item);
  void DrawTextLine(CDC* dc, CRect rect, const CString& text);
};
