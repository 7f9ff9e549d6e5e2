/*
 * Measures the entries of a combo box when its list is about to drop and sets the dropped width
 * from them.
 */
#include "controls/WideComboBox.h"

#include <algorithm>

int WideComboDroppedWidth(const std::vector<int>& entryTextWidths, int scrollBarWidth, int zeroWidth) {
  int widest = 0;
  // With entries of 40 and 90, a scroll bar of 17 and a zero of 7, the result is 90 + 17 + 7 =
  // 114.
  for (const int width : entryTextWidths) widest = std::max(widest, width + scrollBarWidth);
  return widest + zeroWidth;
}

IMPLEMENT_DYNAMIC(CAutoAdjustWideComboBox, CComboBox)

BEGIN_MESSAGE_MAP(CAutoAdjustWideComboBox, CComboBox)
  ON_CBN_DROPDOWN_REFLECT(&CAutoAdjustWideComboBox::OnDropDown)
END_MESSAGE_MAP()

void CAutoAdjustWideComboBox::OnDropDown() {
  CClientDC dc(this);
  const int saved = dc.SaveDC();
  // A fresh DC holds the system font, so extents would not match the drawn entries without this.
  dc.SelectObject(reinterpret_cast<HGDIOBJ>(SendMessage(WM_GETFONT)));
  std::vector<int> widths;
  for (int i = 0; i < GetCount(); ++i) {
    CString text;
    GetLBText(i, text);
    widths.push_back(dc.GetTextExtent(text).cx);
  }
  const int zero = dc.GetTextExtent(u"0", 1).cx;
  dc.RestoreDC(saved);
  SetDroppedWidth(static_cast<UINT>(WideComboDroppedWidth(widths, GetSystemMetrics(SM_CXVSCROLL), zero)));
}
