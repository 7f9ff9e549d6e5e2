#include "controls/WideComboBox.h"

#include <algorithm>

int WideComboDroppedWidth(const std::vector<int>& entryTextWidths, int scrollBarWidth, int zeroWidth) {
  int widest = 0;
  for (const int width : entryTextWidths) widest = std::max(widest, width + scrollBarWidth);
  return widest + zeroWidth;
}
