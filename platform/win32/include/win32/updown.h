// The spin (up-down, UPDOWN_CLASSW) and the slider (trackbar,
// TRACKBAR_CLASSW) controls.
//
// A spin keeps a position within its range (UDM_SETRANGE32; the up arrow
// goes from the first towards the second bound) and may have a buddy
// window. A click in its upper half is the up arrow, in its lower half the
// down arrow: the parent is asked with UDN_DELTAPOS (NMUPDOWN: the position
// and the step, +1 or -1; a non-zero answer refuses the step), then the
// position moves within the range (wrapping with UDS_WRAP), the buddy shows
// it with UDS_SETBUDDYINT, and the parent gets WM_VSCROLL (SB_THUMBPOSITION
// with the position, the spin's window as lParam).
//
// A slider keeps a position within its range (TBM_SETRANGE); the keys move
// it (left and right by the line size, Page Up and Page Down by the page
// size, Home and End to the ends) and a click puts it at the pointer's
// place; each move tells the parent WM_HSCROLL (TB_LINEUP, ..., with the
// position in the high word for TB_THUMBPOSITION, the slider as lParam).
#pragma once

#include "win32/controls.h"

#define UPDOWN_CLASSW u"msctls_updown32"
#define TRACKBAR_CLASSW u"msctls_trackbar32"

#define UDS_WRAP 0x0001u
#define UDS_SETBUDDYINT 0x0002u
#define UDS_ALIGNRIGHT 0x0004u
#define UDS_AUTOBUDDY 0x0010u
#define UDS_ARROWKEYS 0x0020u
#define UDS_NOTHOUSANDS 0x0080u

#define UDM_SETBUDDY (WM_USER + 105)
#define UDM_GETBUDDY (WM_USER + 106)
#define UDM_SETRANGE32 (WM_USER + 111)
#define UDM_GETRANGE32 (WM_USER + 112)
#define UDM_SETPOS32 (WM_USER + 113)
#define UDM_GETPOS32 (WM_USER + 114)

#define UDN_FIRST (0U - 721U)
#define UDN_DELTAPOS (UDN_FIRST - 1)
struct NMUPDOWN {
  NMHDR hdr;
  int iPos;
  int iDelta;
};

#define TBM_GETPOS (WM_USER)
#define TBM_GETRANGEMIN (WM_USER + 1)
#define TBM_GETRANGEMAX (WM_USER + 2)
#define TBM_SETPOS (WM_USER + 5)
#define TBM_SETRANGE (WM_USER + 6)
#define TBM_SETRANGEMIN (WM_USER + 7)
#define TBM_SETRANGEMAX (WM_USER + 8)
#define TBM_SETPAGESIZE (WM_USER + 21)
#define TBM_GETPAGESIZE (WM_USER + 22)
#define TBM_SETLINESIZE (WM_USER + 23)
#define TBM_GETLINESIZE (WM_USER + 24)

#define TB_LINEUP 0
#define TB_LINEDOWN 1
#define TB_PAGEUP 2
#define TB_PAGEDOWN 3
#define TB_THUMBPOSITION 4
#define TB_THUMBTRACK 5
#define TB_TOP 6
#define TB_BOTTOM 7
#define TB_ENDTRACK 8

#ifndef SB_THUMBPOSITION
#define SB_THUMBPOSITION 4
#endif

#define VK_PRIOR 0x21u
#define VK_NEXT 0x22u
#define VK_END 0x23u
#define VK_HOME 0x24u
#define VK_LEFT 0x25u
#define VK_UP 0x26u
#define VK_RIGHT 0x27u
#define VK_DOWN 0x28u
