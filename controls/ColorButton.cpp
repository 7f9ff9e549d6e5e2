/*
 * Paints a framed colour swatch in place of a normal button face. DrawItem compares the cached
 * brush with m_color at each paint and rebuilds it when they differ, so the owner needs no setter.
 */
#include "controls/ColorButton.h"

#include "shell/HostHft.h"

BEGIN_MESSAGE_MAP(CColorButton, CButton)
END_MESSAGE_MAP()

CColorButton::CColorButton() { m_brush.CreateSolidBrush(m_color); }

CColorButton::~CColorButton() { m_brush.DeleteObject(); }

void CColorButton::PreSubclassWindow() {
  CButton::PreSubclassWindow();
  // The button type is a value within BS_TYPEMASK, not a separate flag, so the old type is cleared
  // first.
  ModifyStyle(BS_TYPEMASK, BS_OWNERDRAW);
}

void CColorButton::DrawItem(LPDRAWITEMSTRUCT item) {
  if (!item) return;
  CDC* dc = CDC::FromHandle(item->hDC);
  COLORREF frame = dc->GetTextColor();
  if (HostExtIsHighContrast()) frame = GetSysColor((item->itemState & ODS_DISABLED) ? COLOR_GRAYTEXT : COLOR_BTNTEXT);
  CRect rect(item->rcItem);
  dc->Draw3dRect(&rect, frame, frame);
  // The owner may have changed the colour since the last paint.
  LOGBRUSH brush{};
  m_brush.GetObject(sizeof brush, &brush);
  if (brush.lbColor != m_color) {
    m_brush.DeleteObject();
    m_brush.CreateSolidBrush(m_color);
  }
  rect.DeflateRect(4, 4);
  dc->FillRect(&rect, &m_brush);
}
