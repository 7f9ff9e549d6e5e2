// The window core: HWND handles into a process-wide, thread-safe registry of
// windows (class, text, id, style, parent or owner, rectangle, visible,
// enabled and active state). Message queues, timers and drawing build on it.
// Handles are never reused, so a stale HWND fails IsWindow. A window has no
// frame here: a child's coordinates are relative to its parent's top-left
// corner, a top-level window's are screen coordinates.
#pragma once

#include "win32/types.h"

#define WS_OVERLAPPED 0x00000000u
#define WS_CHILD 0x40000000u
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_VSCROLL 0x00200000u
#define WS_POPUP 0x80000000u

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_SHOWNA 8

#ifndef ERROR_INVALID_WINDOW_HANDLE
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#endif
#ifndef ERROR_TLW_WITH_WSCHILD
#define ERROR_TLW_WITH_WSCHILD 1406L
#endif
#ifndef ERROR_CANNOT_FIND_WND_CLASS
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#endif

#define SWP_NOSIZE 0x0001u
#define SWP_NOMOVE 0x0002u
#define SWP_NOZORDER 0x0004u
#define SWP_NOACTIVATE 0x0010u

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CYCAPTION 4

#define SPI_GETWORKAREA 0x0030u

struct HMENU__;
typedef HMENU__* HMENU;

extern "C" {
// A WS_CHILD window needs a parent and takes its id from menuOrId; for other
// windows `parent` is the owner. A visible top-level window becomes active.
// Any class name is accepted (a small integer is an atom).
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menuOrId, HINSTANCE instance,
                     LPVOID param);
// Destroys the window's children and owned windows too; when the active
// window goes, its owner becomes active.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
// A child's parent; a WS_POPUP window's owner; else null.
HWND GetParent(HWND window);
HWND GetDesktopWindow();
int GetDlgCtrlID(HWND window);

int GetWindowTextW(HWND window, LPWSTR buffer, int max);
int GetWindowTextLengthW(HWND window);
BOOL SetWindowTextW(HWND window, LPCWSTR text);

BOOL EnableWindow(HWND window, BOOL enable);  // returns whether it was disabled before
BOOL IsWindowEnabled(HWND window);
// Returns whether it was visible before. SW_SHOW and SW_SHOWNORMAL activate
// a top-level window; hiding the active window activates its owner.
BOOL ShowWindow(HWND window, int command);
// Visible when the window and all its ancestors are.
BOOL IsWindowVisible(HWND window);
// One active window per process. Activating a child activates its top-level
// window. Returns the window that was active before.
HWND GetActiveWindow();
HWND SetActiveWindow(HWND window);

// Screen coordinates. The desktop window's rectangle is the screen.
BOOL GetWindowRect(HWND window, RECT* rect);
// Without SWP_NOACTIVATE a top-level window becomes active. Sizes below 0 become 0.
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
// SM_CXSCREEN, SM_CYSCREEN (settings below) and SM_CYCAPTION (23); others 0.
int GetSystemMetrics(int index);
// SPI_GETWORKAREA only. Settings SCREEN_WIDTH, SCREEN_HEIGHT (1920x1080) and
// TASKBAR_HEIGHT (40) describe the one monitor.
BOOL SystemParametersInfoW(UINT action, UINT param, LPVOID data, UINT winIni);
}
