/*
 * Paints a button and a static from PNG resources that the host loads and draws. Both start in
 * DrawItem, which picks the image and the order of the parts, and both load the bitmap for each
 * paint and destroy it after drawing, so no image is held between paints. The button lays out
 * image and text together and then adds its border; the static follows m_drawMode. Text colour and
 * background mode are state of the caller's device context, which most paths put back after use.
 */
#include "controls/PngControls.h"

#include "shell/Helpers.h"
#include "shell/HostHft.h"

namespace {

// Draws a host bitmap into the item's context through a host render device,
// releasing both before it returns.
void DrawHostBitmap(CDC* dc, HostBitmap bitmap, int left, int top, int width, int height) {
  RenderDevice device = HostDCDeviceCreate(dc->m_hDC);
  HostRenderDeviceStretchBitmap(device, bitmap, left, top, width, height, 0);
  HostDCDeviceDestroy(device);
}

}  // namespace

// ---- CPNGButton

IMPLEMENT_DYNAMIC(CPNGButton, CButton)

BEGIN_MESSAGE_MAP(CPNGButton, CButton)
END_MESSAGE_MAP()

void CPNGButton::SetImages(UINT disabledId, UINT normalId, UINT checkedId) {
  m_disabledImage = disabledId;
  m_normalImage = normalId;
  m_checkedImage = checkedId;
}

void CPNGButton::SetText(LPCWSTR text) {
  if (text) m_text = text;
}

void CPNGButton::DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) {
  if (!lpDrawItemStruct) return;
  const DRAWITEMSTRUCT& item = *lpDrawItemStruct;
  CDC* dc = CDC::FromHandle(item.hDC);
  if (!dc) return;
  CRect rect(item.rcItem);
  // The whole item is filled first, because the image and text need not cover it and the last
  // state would show through.
  dc->FillSolidRect(&rect, dc->GetBkColor());
  if (!IsWindowEnabled()) {
    // A disabled button ends here, without border or focus rectangle.
    DrawImage(dc, item, m_disabledImage, false);
    return;
  }
  DrawImage(dc, item, m_checked ? m_checkedImage : m_normalImage, true);
  DrawBorder(dc, item);
}

void CPNGButton::DrawImage(CDC* dc, const DRAWITEMSTRUCT& item, UINT imageId, bool enabled) {
  HostBitmap bitmap = LoadPluginImage(imageId);
  if (!bitmap) return;  // neither image nor text
  // At 144 dpi the scale is 1.5, so an image 16 pixels wide is drawn 24 wide.
  const double scale = static_cast<double>(static_cast<float>(dc->GetDeviceCaps(LOGPIXELSX)) / 96.0f);
  const int w = static_cast<int>(HostBitmapGetWidth(bitmap) * scale);
  const int h = static_cast<int>(HostBitmapGetHeight(bitmap) * scale);
  const CRect rect(item.rcItem);
  const int W = rect.Width(), H = rect.Height();
  const bool pressed = (item.itemState & ODS_SELECTED) != 0;
  int left = 0, top = 0;
  if (m_text.IsEmpty()) {
    left = rect.left + static_cast<int>((W - w) * 0.5);
    top = rect.top + static_cast<int>((H - h) * 0.5);
    if (pressed) {
      left += m_pressedOffsetX;
      top += m_pressedOffsetY;
    }
  } else {
    // Image and text are centred as one group with a gap of a quarter image. With W 200, a 16 by
    // 16 image and a text 80 wide, left is (200 - 4 - 80 - 16) / 2 - 2 = 48; the image ends at 64
    // and the text runs from 68 to 148.
    const int t = dc->GetTextExtent(m_text).cx;
    left = (W - w / 4 - t - w) / 2 - 2;
    top = (H - h) / 2;
    // Five quarters of the drawn image's height, not its width.
    CRect text(left + (5 * h) / 4, rect.top, left + (5 * h) / 4 + t, rect.bottom);
    // A disabled button ignores its own colour and uses the system's grey. The old colour is put
    // back only where one of the two was set.
    const bool ownColor = m_textColor != 0 && enabled;
    COLORREF previous = 0;
    if (ownColor) previous = dc->SetTextColor(m_textColor);
    if (!enabled) previous = dc->SetTextColor(GetSysColor(COLOR_GRAYTEXT));
    if (pressed) text.OffsetRect(m_pressedOffsetX, m_pressedOffsetY);
    dc->DrawText(m_text, &text, DT_SINGLELINE | DT_VCENTER);
    if (ownColor || !enabled) dc->SetTextColor(previous);
    // In a right-to-left UI the image's left edge is counted from the window's right edge: a width
    // of 200 and a text starting at 68 give 133.
    if (HostAppIsRightToLeftUI()) {
      CRect window;
      GetWindowRect(&window);
      left = window.Width() - text.left + 1;
    }
    if (pressed) {
      left += m_pressedOffsetX;
      top += m_pressedOffsetY;
    }
  }
  DrawHostBitmap(dc, bitmap, left, top, w, h);
  HostBitmapDestroy(bitmap);
}

void CPNGButton::DrawBorder(CDC* dc, const DRAWITEMSTRUCT& item) {
  const CRect r(item.rcItem);
  const bool pressed = (item.itemState & ODS_SELECTED) != 0;
  // Pressing swaps the two colours, which turns the raised edge into a sunken one.
  const COLORREF light = GetSysColor(pressed ? COLOR_BTNSHADOW : COLOR_BTNHIGHLIGHT);
  const COLORREF dark = GetSysColor(pressed ? COLOR_BTNHIGHLIGHT : COLOR_BTNSHADOW);
  dc->FillSolidRect(r.left, r.top, 2, r.Height(), light);
  dc->FillSolidRect(r.left, r.top, r.Width(), 2, light);
  // Drawn after the light strips, so the dark ones win in the corners where they meet.
  dc->FillSolidRect(r.right - 2, r.top, 2, r.Height(), dark);
  dc->FillSolidRect(r.left, r.bottom - 2, r.Width(), 2, dark);
  if (item.itemState & ODS_FOCUS) {
    CRect focus = r;
    focus.DeflateRect(m_focusInset, m_focusInset);
    dc->DrawFocusRect(&focus);
  }
}

// ---- CPNGStatic

IMPLEMENT_DYNAMIC(CPNGStatic, CStatic)

BEGIN_MESSAGE_MAP(CPNGStatic, CStatic)
END_MESSAGE_MAP()

void CPNGStatic::DrawImage(CDC* dc, const CRect& item) {
  // In high contrast an image that need not be kept is replaced by a plain highlight area, and
  // nothing is loaded.
  if (!m_keepImage && HostExtIsHighContrast()) {
    dc->FillSolidRect(&item, GetSysColor(COLOR_HIGHLIGHT));
    return;
  }
  HostBitmap bitmap = LoadPluginImage(m_image);
  if (!bitmap) return;
  // Unlike the button, the static does not scale by dpi: it uses either the item's size or the
  // bitmap's own pixels.
  const int width = m_stretch ? item.Width() : HostBitmapGetWidth(bitmap);
  const int height = m_stretch ? item.Height() : HostBitmapGetHeight(bitmap);
  DrawHostBitmap(dc, bitmap, 0, 0, width, height);
  HostBitmapDestroy(bitmap);
}

void CPNGStatic::DrawTextLine(CDC* dc, CRect rect, const CString& text) {
  // The rectangle is passed by value, so the indent does not reach the caller's copy.
  rect.left += m_textIndent;
  dc->DrawText(text, &rect, DT_SINGLELINE | DT_VCENTER);
}

void CPNGStatic::DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) {
  if (!lpDrawItemStruct) return;
  CDC* dc = lpDrawItemStruct->hDC ? CDC::FromHandle(lpDrawItemStruct->hDC) : nullptr;
  const CRect item(lpDrawItemStruct->rcItem);
  if (m_backgroundFill && dc) {
    CRect fill = item;
    fill.left += 2;
    fill.right -= 2;
    dc->FillSolidRect(&fill, GetSysColor(COLOR_INACTIVECAPTION));
  }
  if (!dc) return;
  switch (m_drawMode) {
    case 0: {
      const int mode = dc->SetBkMode(TRANSPARENT);
      DrawTextLine(dc, item, m_text);
      dc->SetBkMode(mode);
      break;
    }
    case 1:
      DrawImage(dc, item);
      break;
    case 2: {
      const COLORREF previous = dc->GetTextColor();
      // The same condition makes DrawImage fill with COLOR_HIGHLIGHT, so the text takes the system
      // colour that goes with it.
      if (!m_keepImage && HostExtIsHighContrast()) dc->SetTextColor(GetSysColor(COLOR_HIGHLIGHTTEXT));
      DrawImage(dc, item);
      const int mode = dc->SetBkMode(TRANSPARENT);
      DrawTextLine(dc, item, m_text);
      dc->SetBkMode(mode);
      dc->SetTextColor(previous);
      break;
    }
    case 3: {
      DrawImage(dc, item);
      const int mode = dc->SetBkMode(TRANSPARENT);
      dc->SetTextColor(m_textColor);  // not put back
      const int split = m_text.Find(u"\r\n");
      if (split < 0) {
        DrawTextLine(dc, item, m_text);
      } else {
        // The two lines take the middle quarters. An item 40 high gives q = 10, with the first
        // line from 10 to 20 and the second from 20 to 30; split + 2 skips the CR LF.
        const int q = item.Height() / 4;
        DrawTextLine(dc, CRect(item.left, item.top + q, item.right, item.top + 2 * q), m_text.Left(split));
        DrawTextLine(dc, CRect(item.left, item.top + 2 * q, item.right, item.top + 3 * q), m_text.Mid(split + 2));
      }
      dc->SetBkMode(mode);
      break;
    }
    default:
      break;
  }
}
