// An owner-drawn button that shows a colour swatch.
#pragma once

#include "mfc/afxwin.h"

class CColorButton : public CButton {
 public:
  CColorButton();
  ~CColorButton() override;

  // The owner writes the colour and redraws the button.
  COLORREF m_color = 0;

  // Adds BS_OWNERDRAW to the window.
  void PreSubclassWindow() override;
  // A one-pixel frame in the text colour (high contrast: button text, or
  // grey text when disabled) and the swatch 4 pixels inside it.
  void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) override;

 protected:
  CBrush m_brush;
  DECLARE_MESSAGE_MAP()
};
