// What the window core and the built-in controls share with the drawing layer.
#pragma once

#include "win32/gdi.h"

namespace qw::detail {

COLORREF SystemColor(int index);
// Whether the window waits for WM_PAINT (InvalidateRect, UpdateWindow).
void MarkInvalid(HWND window, bool invalid);
// Sends WM_PAINT to every shown window of the tree that waits for it (a
// window waiting means its shown descendants paint too), each once.
void PaintInvalid(HWND root);
// Fills the window's client area with a system colour.
void FillWithSystemColor(HDC dc, HWND window, int colorIndex);

}  // namespace qw::detail
