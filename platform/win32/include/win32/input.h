// Mouse, keyboard focus, cursors and the beep. There is no mouse or keyboard
// here: the scripted user (dialog_user.h) moves the pointer and presses
// buttons and keys, and these functions keep the state a program sees.
#pragma once

#include <vector>

#include "win32/window.h"

#define WM_SETFOCUS 0x0007u
#define WM_KILLFOCUS 0x0008u
#define WM_SHOWWINDOW 0x0018u
#define WM_SETCURSOR 0x0020u
#define WM_NOTIFY 0x004Eu
#define WM_NCCALCSIZE 0x0083u
#define WM_NCHITTEST 0x0084u
#define WM_NCPAINT 0x0085u
#define WM_NCMOUSEMOVE 0x00A0u
#define WM_NCLBUTTONDOWN 0x00A1u
#define WM_NCLBUTTONUP 0x00A2u
#define WM_NCLBUTTONDBLCLK 0x00A3u
#define WM_NCRBUTTONDOWN 0x00A4u
#define WM_NCRBUTTONUP 0x00A5u
#define WM_CHAR 0x0102u
#define WM_HSCROLL 0x0114u
#define WM_VSCROLL 0x0115u
#define WM_MOUSEMOVE 0x0200u
#define WM_LBUTTONDOWN 0x0201u
#define WM_LBUTTONUP 0x0202u
#define WM_LBUTTONDBLCLK 0x0203u
#define WM_RBUTTONDOWN 0x0204u
#define WM_RBUTTONUP 0x0205u
#define WM_MOUSEWHEEL 0x020Au
#define WM_CAPTURECHANGED 0x0215u
#define WM_MOUSEHOVER 0x02A1u
#define WM_MOUSELEAVE 0x02A3u
#define WM_CTLCOLOREDIT 0x0133u
#define WM_CTLCOLORLISTBOX 0x0134u
#define WM_CTLCOLORBTN 0x0135u
#define WM_CTLCOLORDLG 0x0136u
#define WM_CTLCOLORSTATIC 0x0138u

#define VK_BACK 0x08u
#define VK_CONTROL 0x11u
#define VK_SPACE 0x20u
#define VK_DELETE 0x2Eu
#define VK_LBUTTON 0x01u
#define VK_RBUTTON 0x02u

#define MK_LBUTTON 0x0001u
#define MK_CONTROL 0x0008u
#define MK_RBUTTON 0x0002u

// Hit-test codes.
#define HTERROR (-2)
#define HTTRANSPARENT (-1)
#define HTNOWHERE 0
#define HTCLIENT 1
#define HTCAPTION 2
#define HTVSCROLL 7
#define HTBORDER 18

#define GET_X_LPARAM(lp) (static_cast<int>(static_cast<short>(LOWORD(lp))))
#define GET_Y_LPARAM(lp) (static_cast<int>(static_cast<short>(HIWORD(lp))))

// TrackMouseEvent.
#define TME_HOVER 0x00000001u
#define TME_LEAVE 0x00000002u
#define TME_CANCEL 0x80000000u
#define HOVER_DEFAULT 0xFFFFFFFFu
struct TRACKMOUSEEVENT {
  DWORD cbSize;
  DWORD dwFlags;
  HWND hwndTrack;
  DWORD dwHoverTime;
};

// Cursors (LoadCursorW with a null instance).
#define IDC_ARROW (reinterpret_cast<LPCWSTR>(32512))
#define IDC_IBEAM (reinterpret_cast<LPCWSTR>(32513))
#define IDC_WAIT (reinterpret_cast<LPCWSTR>(32514))
#define IDC_HAND (reinterpret_cast<LPCWSTR>(32649))

#define MB_OK 0x00000000u
#define MB_ICONERROR 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONINFORMATION 0x00000040u

extern "C" {
// The mouse capture of the process: mouse messages go to the capturing
// window. Setting or releasing it sends WM_CAPTURECHANGED to the window
// that loses it.
HWND SetCapture(HWND window);
BOOL ReleaseCapture();
HWND GetCapture();
// Keyboard focus of the process: WM_KILLFOCUS to the old window, then
// WM_SETFOCUS to the new one. Returns the previous focus.
HWND SetFocus(HWND window);
HWND GetFocus();
// The pointer's screen position (the scripted user moves it).
BOOL GetCursorPos(POINT* point);
BOOL SetCursorPos(int x, int y);
// Asks for WM_MOUSEHOVER (once the pointer rests, which the scripted user
// decides) and WM_MOUSELEAVE (when it leaves the window), each once.
BOOL TrackMouseEvent(TRACKMOUSEEVENT* track);
// The deepest visible, enabled window under a screen point (top-level
// windows most recently created first).
HWND WindowFromPoint(POINT point);
// Whether a mouse button is down: the scripted user holds them.
short GetKeyState(int virtualKey);
short GetAsyncKeyState(int virtualKey);
// Recorded (qw::Beeps); nothing sounds.
BOOL MessageBeep(UINT type);
}

namespace qw {

// The beeps so far, oldest first, by their type.
std::vector<UINT> Beeps();
void ClearBeeps();
// The cursor a window last set, as IDC_* (0 for none or another cursor).
uintptr_t CurrentCursorId();

namespace detail {
// What a window asked TrackMouseEvent for (TME_HOVER | TME_LEAVE), and
// taking it (a request is answered once).
DWORD TrackedMouse(HWND window);
void ClearTrackedMouse(HWND window, DWORD flags);
// The scripted user's mouse buttons.
void SetButtonDown(int virtualKey, bool down);
}  // namespace detail

}  // namespace qw
