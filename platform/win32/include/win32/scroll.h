// Scroll bars of windows (the standard bars of WS_VSCROLL and WS_HSCROLL):
// their range, page, position and whether they are shown or enabled, and
// the scrolling of a window's children.
#pragma once

#include "win32/window.h"

#define SB_HORZ 0
#define SB_VERT 1
#define SB_BOTH 3
// The codes of WM_HSCROLL and WM_VSCROLL (low word of wParam).
#define SB_LINEUP 0
#define SB_LINEDOWN 1
#define SB_PAGEUP 2
#define SB_PAGEDOWN 3
#define SB_THUMBPOSITION 4
#define SB_THUMBTRACK 5
#define SB_TOP 6
#define SB_BOTTOM 7
#define SB_ENDSCROLL 8
#define SIF_RANGE 0x0001u
#define SIF_PAGE 0x0002u
#define SIF_POS 0x0004u
#define SIF_DISABLENOSCROLL 0x0008u
#define SIF_TRACKPOS 0x0010u
#define SIF_ALL (SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS)
#define ESB_ENABLE_BOTH 0x0000u
#define ESB_DISABLE_BOTH 0x0003u
#define WS_HSCROLL 0x00100000u
// WM_VSCROLL's requests (LOWORD of wParam; HIWORD the thumb's position).
#define SB_LINEUP 0
#define SB_LINEDOWN 1
#define SB_PAGEUP 2
#define SB_PAGEDOWN 3
#define SB_THUMBPOSITION 4
#define SB_THUMBTRACK 5
#define SB_TOP 6
#define SB_BOTTOM 7
#define SB_ENDSCROLL 8

struct SCROLLINFO {
  UINT cbSize;
  UINT fMask;
  int nMin;
  int nMax;
  UINT nPage;
  int nPos;
  int nTrackPos;
};

extern "C" {
// The position is held within [nMin, nMax - nPage + 1]. A bar that cannot
// scroll (page covering the range) is disabled with SIF_DISABLENOSCROLL,
// else hidden. Returns the position.
int SetScrollInfo(HWND window, int bar, const SCROLLINFO* info, BOOL redraw);
BOOL GetScrollInfo(HWND window, int bar, SCROLLINFO* info);
// Shows or hides the bar (the window's WS_VSCROLL or WS_HSCROLL style).
BOOL ShowScrollBar(HWND window, int bar, BOOL show);
BOOL EnableScrollBar(HWND window, UINT bar, UINT arrows);
// Moves the window's children by (dx, dy).
BOOL ScrollWindow(HWND window, int dx, int dy, const RECT* rect, const RECT* clip);
}

namespace qw {
// Whether the bar is enabled (EnableScrollBar, SIF_DISABLENOSCROLL).
bool ScrollBarEnabled(HWND window, int bar);
}  // namespace qw
