// A combo box whose drop list widens itself to its widest entry.
#pragma once

#include <vector>

// The dropped width: the widest (entry text width + scroll-bar width) over
// the entries (0 without entries), plus the width of the text "0".
int WideComboDroppedWidth(const std::vector<int>& entryTextWidths, int scrollBarWidth, int zeroWidth);
