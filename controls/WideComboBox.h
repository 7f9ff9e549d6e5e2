// A combo box whose drop list widens itself to its widest entry.
#pragma once

#include <vector>

#include "mfc/afxwin.h"

// The dropped width: the widest (entry text width + scroll-bar width) over
// the entries (0 without entries), plus the width of the text "0".
int WideComboDroppedWidth(const std::vector<int>& entryTextWidths, int scrollBarWidth, int zeroWidth);

class CAutoAdjustWideComboBox : public CComboBox {
  DECLARE_DYNAMIC(CAutoAdjustWideComboBox)

 public:
  ~CAutoAdjustWideComboBox() override = default;

 protected:
  // Before the list opens: measures the entries in the box's own font.
  afx_msg void OnDropDown();
  DECLARE_MESSAGE_MAP()
};
