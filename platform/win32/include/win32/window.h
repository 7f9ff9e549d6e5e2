// The window core: HWND handles into a process-wide, thread-safe registry of
// windows (class, text, id, style, parent or owner, rectangle, visible,
// enabled and active state, window procedure, message queue). Timers and
// drawing build on it.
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

#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif
#ifndef ERROR_CLASS_ALREADY_EXISTS
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#endif
#ifndef ERROR_CLASS_DOES_NOT_EXIST
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#endif
#ifndef ERROR_CLASS_HAS_WINDOWS
#define ERROR_CLASS_HAS_WINDOWS 1412L
#endif

#define WM_NULL 0x0000u
#define WM_QUIT 0x0012u
#define WM_USER 0x0400u

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u

// Messages a window's queue holds at most, as Windows' default quota.
#define QW_POSTED_MESSAGE_LIMIT 10000

struct HMENU__;
typedef HMENU__* HMENU;
struct HICON__;
typedef HICON__* HICON;
typedef HICON HCURSOR;
struct HBRUSH__;
typedef HBRUSH__* HBRUSH;

typedef WORD ATOM;
typedef LRESULT (*WNDPROC)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Only the procedure and the name are used; the other fields are kept for
// the callers' sake.
struct WNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
};
static_assert(sizeof(WNDCLASSW) == 72);

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;  // GetTickCount when posted
  POINT pt;    // the cursor is not modelled: 0, 0
  DWORD lPrivate;
};
static_assert(sizeof(MSG) == 48 && offsetof(MSG, wParam) == 16 && offsetof(MSG, time) == 32 &&
              offsetof(MSG, pt) == 36);
typedef MSG* LPMSG;

extern "C" {
// A WS_CHILD window needs a parent and takes its id from menuOrId; for other
// windows `parent` is the owner. A visible top-level window becomes active.
// Any class name is accepted (a small integer is an atom); a window of a
// registered class gets the class's procedure, others DefWindowProcW. The
// window belongs to the calling thread. No message is sent at creation or
// destruction.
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

// The first top-level window, most recently created first, whose class and
// text equal the arguments without regard to case; a null argument matches
// any. A class may be given as an atom.
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);

// Window classes: one process-wide name space (the instance is not part of
// the key). The class's atom may stand for its name in CreateWindowExW and
// FindWindowW. A class cannot be unregistered while windows of it exist.
ATOM RegisterClassW(const WNDCLASSW* windowClass);
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
// Does nothing and returns 0.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Messages. Each window has a queue of its own, posted to from any thread
// (at most QW_POSTED_MESSAGE_LIMIT messages waiting; then ERROR_NOT_ENOUGH_QUOTA).
// PeekMessageW and GetMessageW take messages of the calling thread's windows
// only (or of one of them), oldest first, optionally within a range of
// message numbers (0, 0: all). A destroyed window's waiting messages are
// dropped. A null window for PostMessageW (a thread message) is not
// supported and fails with ERROR_INVALID_WINDOW_HANDLE.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Calls the window procedure and returns its result: at once on the thread
// that owns the window; from another thread the caller waits until the
// owner's thread takes the message in GetMessageW, PeekMessageW or while it
// waits in a SendMessageW of its own. 0 when the window is missing or is
// destroyed before it took the message.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Both first deliver the messages other threads sent to this thread's
// windows. PeekMessageW returns at once: TRUE with *msg filled when a
// message was there (removed with PM_REMOVE).
BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
// Waits for a message: 0 for WM_QUIT, -1 for a window that is not (or no
// longer) there, else TRUE.
BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
// Calls the procedure of the message's window; 0 when the window is gone.
LRESULT DispatchMessageW(const MSG* msg);
}
