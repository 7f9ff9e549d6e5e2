// The window core: HWND handles into a process-wide, thread-safe registry of
// windows (class, text, id, style, parent or owner, rectangle, visible,
// enabled and active state, window procedure chain, message queue), window
// timers and thread timers, and the creation and message-filter hooks.
// Controls (controls.h) and dialogs (dialog.h) build on it.
// Handles are never reused, so a stale HWND fails IsWindow. A window has no
// frame here: a child's coordinates are relative to its parent's top-left
// corner, a top-level window's are screen coordinates.
#pragma once

#include "win32/types.h"

#define WS_OVERLAPPED 0x00000000u
#define WS_CHILD 0x40000000u
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_CAPTION 0x00C00000u
#define WS_VSCROLL 0x00200000u
#define WS_SYSMENU 0x00080000u
#define WS_THICKFRAME 0x00040000u
#define WS_GROUP 0x00020000u
#define WS_CLIPCHILDREN 0x02000000u
#define WS_TABSTOP 0x00010000u
#define WS_POPUP 0x80000000u

#define WS_EX_TOPMOST 0x00000008u
#define WS_EX_TOOLWINDOW 0x00000080u
#define WS_EX_LAYOUTRTL 0x00400000u

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_SHOWNA 8

#ifndef ERROR_INVALID_WINDOW_HANDLE
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#endif
#ifndef ERROR_INVALID_HOOK_HANDLE
#define ERROR_INVALID_HOOK_HANDLE 1404L
#endif
#ifndef ERROR_TLW_WITH_WSCHILD
#define ERROR_TLW_WITH_WSCHILD 1406L
#endif
#ifndef ERROR_CANNOT_FIND_WND_CLASS
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#endif
#ifndef ERROR_INVALID_INDEX
#define ERROR_INVALID_INDEX 1413L
#endif
#ifndef ERROR_CONTROL_ID_NOT_FOUND
#define ERROR_CONTROL_ID_NOT_FOUND 1421L
#endif
#ifndef ERROR_INVALID_HOOK_FILTER
#define ERROR_INVALID_HOOK_FILTER 1426L
#endif

#define SWP_NOSIZE 0x0001u
#define SWP_NOMOVE 0x0002u
#define SWP_NOZORDER 0x0004u
#define SWP_NOACTIVATE 0x0010u
#define SWP_FRAMECHANGED 0x0020u
#define SWP_SHOWWINDOW 0x0040u
#define SWP_HIDEWINDOW 0x0080u

#define GW_HWNDNEXT 2u
#define GW_HWNDPREV 3u
#define GW_OWNER 4u
#define GW_CHILD 5u

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXVSCROLL 2
#define SM_CYHSCROLL 3
#define SM_CYCAPTION 4
#define SM_CXHSCROLL 21
#define SM_CXEDGE 45
#define SM_CYEDGE 46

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
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_SIZE 0x0005u
#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
#define WM_PAINT 0x000Fu
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_NCCREATE 0x0081u
#define WM_NCDESTROY 0x0082u
#define WM_KEYDOWN 0x0100u
#define WM_KEYUP 0x0101u
#define WM_INITDIALOG 0x0110u
#define WM_COMMAND 0x0111u
#define WM_TIMER 0x0113u
#define WM_USER 0x0400u

#define VK_TAB 0x09u
#define VK_RETURN 0x0Du
#define VK_ESCAPE 0x1Bu

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u

// Dialog box command ids (also the answers of message boxes).
#ifndef IDOK
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#endif

#ifndef LOWORD
#define LOWORD(l) (static_cast<WORD>(static_cast<DWORD_PTR>(l) & 0xFFFF))
#define HIWORD(l) (static_cast<WORD>((static_cast<DWORD_PTR>(l) >> 16) & 0xFFFF))
#define MAKELONG(a, b) (static_cast<LONG>((static_cast<DWORD>(static_cast<WORD>(a))) | (static_cast<DWORD>(static_cast<WORD>(b)) << 16)))
#define MAKEWPARAM(l, h) (static_cast<WPARAM>(static_cast<DWORD>(MAKELONG(l, h))))
#define MAKELPARAM(l, h) (static_cast<LPARAM>(static_cast<DWORD>(MAKELONG(l, h))))
#endif
typedef ULONG_PTR DWORD_PTR;
typedef RECT* LPRECT;
typedef const RECT* LPCRECT;

// Messages a window's queue holds at most, as Windows' default quota.
#define QW_POSTED_MESSAGE_LIMIT 10000

struct HMENU__;
typedef HMENU__* HMENU;
struct HBRUSH__;
typedef HBRUSH__* HBRUSH;
struct HHOOK__;
typedef HHOOK__* HHOOK;

// SetWindowPos z-order pseudo handles. Only HWND_TOPMOST and HWND_NOTOPMOST
// mean anything here: they set and clear WS_EX_TOPMOST.
#define HWND_TOP (reinterpret_cast<HWND>(0))
#define HWND_BOTTOM (reinterpret_cast<HWND>(1))
#define HWND_TOPMOST (reinterpret_cast<HWND>(-1))
#define HWND_NOTOPMOST (reinterpret_cast<HWND>(-2))

typedef WORD ATOM;
typedef LRESULT (*WNDPROC)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
typedef void (*TIMERPROC)(HWND window, UINT message, UINT_PTR id, DWORD time);
typedef LRESULT (*HOOKPROC)(int code, WPARAM wParam, LPARAM lParam);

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

// What WM_NCCREATE and WM_CREATE carry in lParam: the arguments of
// CreateWindowExW.
struct CREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
};
static_assert(sizeof(CREATESTRUCTW) == 80 && offsetof(CREATESTRUCTW, style) == 48);
typedef CREATESTRUCTW* LPCREATESTRUCTW;

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;  // GetTickCount when posted; the timer clock for WM_TIMER
  POINT pt;    // the cursor is not modelled: 0, 0
  DWORD lPrivate;
};
static_assert(sizeof(MSG) == 48 && offsetof(MSG, wParam) == 16 && offsetof(MSG, time) == 32 &&
              offsetof(MSG, pt) == 36);
typedef MSG* LPMSG;

// Window data indices of Get/SetWindowLongPtrW. Dialog windows (dialog.h)
// also have DWLP_MSGRESULT, DWLP_DLGPROC and DWLP_USER.
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)

// Hooks: only these two kinds, each for the calling thread.
#define WH_MSGFILTER (-1)
#define WH_CBT 5
#define HCBT_CREATEWND 3
#define MSGF_DIALOGBOX 0

// What a WH_CBT hook receives in lParam for HCBT_CREATEWND (wParam is the
// new window, which exists but has had no message yet).
struct CBT_CREATEWNDW {
  CREATESTRUCTW* lpcs;
  HWND hwndInsertAfter;
};

#define USER_TIMER_MINIMUM 0x0000000Au
#define USER_TIMER_MAXIMUM 0x7FFFFFFFu

extern "C" {
// A WS_CHILD window needs a parent and takes its id from menuOrId; for other
// windows `parent` is the owner. A WS_CHILD window may have the desktop as
// its parent: it then counts as a top-level window for FindWindowW and its
// rectangle is in screen coordinates. A visible top-level window becomes
// active. Any class name is accepted (a small integer is an atom): a
// registered class gives its procedure, a built-in one (controls.h, dialog.h)
// its own, any other name DefWindowProcW. The window belongs to the calling
// thread.
// Creation, in order: the calling thread's WH_CBT hooks get HCBT_CREATEWND
// (non-zero refuses the window), then WM_NCCREATE (FALSE refuses it; the
// window then gets WM_NCDESTROY) and WM_CREATE (-1 refuses it: the window is
// destroyed) are sent with the CREATESTRUCTW. A refused window gives null.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menuOrId, HINSTANCE instance,
                     LPVOID param);
// Destroys the window's owned windows first, then sends the window
// WM_DESTROY, destroys its children the same way, kills its timers and sends
// it WM_NCDESTROY (so a parent's WM_DESTROY comes before its children's and
// its WM_NCDESTROY after theirs). The messages are delivered on the calling
// thread. When the active window goes, its owner becomes active. A window
// already being destroyed is left to that destruction (TRUE).
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
// Whether `window` is a descendant of `parent` through WS_CHILD links.
BOOL IsChild(HWND parent, HWND window);
// A child's parent (the desktop for a child of the desktop); a WS_POPUP
// window's owner; else null.
HWND GetParent(HWND window);
HWND GetDesktopWindow();
int GetDlgCtrlID(HWND window);
// Relatives: GW_CHILD is the first child, GW_HWNDNEXT and GW_HWNDPREV the
// siblings (children are kept in creation order), GW_OWNER the owner.
HWND GetWindow(HWND window, UINT command);
// The first direct child with that id; null with ERROR_CONTROL_ID_NOT_FOUND.
HWND GetDlgItem(HWND parent, int id);
BOOL SetDlgItemTextW(HWND parent, int id, LPCWSTR text);
UINT GetDlgItemTextW(HWND parent, int id, LPWSTR buffer, int max);
LRESULT SendDlgItemMessageW(HWND parent, int id, UINT message, WPARAM wParam, LPARAM lParam);
// The class name as the window was created with (a registered or built-in
// class in its registered spelling).
int GetClassNameW(HWND window, LPWSTR buffer, int max);

int GetWindowTextW(HWND window, LPWSTR buffer, int max);
int GetWindowTextLengthW(HWND window);
BOOL SetWindowTextW(HWND window, LPCWSTR text);

BOOL EnableWindow(HWND window, BOOL enable);  // returns whether it was disabled before
BOOL IsWindowEnabled(HWND window);
// Returns whether it was visible before; a change sends WM_SHOWWINDOW. SW_SHOW
// and SW_SHOWNORMAL activate a top-level window; hiding the active window
// activates its owner.
BOOL ShowWindow(HWND window, int command);
// Visible when the window and all its ancestors are.
BOOL IsWindowVisible(HWND window);
// One active window per process. Activating a child activates its top-level
// window. Returns the window that was active before.
HWND GetActiveWindow();
HWND SetActiveWindow(HWND window);

// Screen coordinates. The desktop window's rectangle is the screen.
BOOL GetWindowRect(HWND window, RECT* rect);
// Without SWP_NOACTIVATE a top-level window becomes active. Sizes below 0
// become 0. Without SWP_NOZORDER, HWND_TOPMOST and HWND_NOTOPMOST set and
// clear WS_EX_TOPMOST; the stacking order is not modelled otherwise.
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
// SM_CXSCREEN, SM_CYSCREEN (settings below), SM_CXVSCROLL and SM_CYHSCROLL (17)
// SM_CXHSCROLL (17), SM_CYCAPTION (23), SM_CXEDGE and SM_CYEDGE (2); others 0.
int GetSystemMetrics(int index);
// SPI_GETWORKAREA only. Settings SCREEN_WIDTH, SCREEN_HEIGHT (1920x1080) and
// TASKBAR_HEIGHT (40) describe the one monitor.
BOOL SystemParametersInfoW(UINT action, UINT param, LPVOID data, UINT winIni);

// The first top-level window (children of the desktop included), most
// recently created first, whose class and text equal the arguments without
// regard to case; a null argument matches any. A class may be given as an atom.
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);

// Window data. GWLP_WNDPROC replaces the procedure (subclassing: the caller
// keeps the old one and calls it with CallWindowProcW); GWL_STYLE keeps the
// WS_CHILD bit as the window was created; GWLP_HWNDPARENT and GWLP_HINSTANCE
// are read only. Unknown indices fail with ERROR_INVALID_INDEX. Set returns
// the previous value.
LONG_PTR GetWindowLongPtrW(HWND window, int index);
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG GetWindowLongW(HWND window, int index);
LONG SetWindowLongW(HWND window, int index, LONG value);
// Calls `proc`, or DefWindowProcW when it is null.
LRESULT CallWindowProcW(WNDPROC proc, HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Window classes: one process-wide name space (the instance is not part of
// the key). The class's atom may stand for its name in CreateWindowExW and
// FindWindowW. A class cannot be unregistered while windows of it exist. A
// registered class hides a built-in one of the same name.
ATOM RegisterClassW(const WNDCLASSW* windowClass);
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
// WM_NCCREATE: TRUE. WM_CLOSE: destroys the window. WM_SETTEXT, WM_GETTEXT
// and WM_GETTEXTLENGTH: the window's text. Anything else: 0.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Messages. Each window has a queue of its own, posted to from any thread
// (at most QW_POSTED_MESSAGE_LIMIT messages waiting; then ERROR_NOT_ENOUGH_QUOTA).
// PeekMessageW and GetMessageW take messages of the calling thread's windows
// only (or of one of them), oldest first, optionally within a range of
// message numbers (0, 0: all). When no posted message is there, a due timer
// of the thread gives WM_TIMER (below). A destroyed window's waiting
// messages are dropped. A null window for PostMessageW (a thread message) is
// not supported and fails with ERROR_INVALID_WINDOW_HANDLE.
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
// longer) there, else TRUE. Wakes for due timers.
BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
// Calls the procedure of the message's window; 0 when the window is gone.
// A WM_TIMER whose lParam is a TIMERPROC calls that procedure instead, but
// only while that timer still exists with that procedure.
LRESULT DispatchMessageW(const MSG* msg);
// Key messages are not turned into characters here: returns FALSE.
BOOL TranslateMessage(const MSG* msg);

// Timers. With a window (which the calling thread must own): the timer
// (window, id) is created or replaced and the result is id, or 1 for id 0.
// Without a window: an id of an existing timer of the calling thread
// replaces that timer; any other id is ignored and the system assigns a new
// one (never below 0x7F00), which is the result. The interval is clamped to
// USER_TIMER_MINIMUM..USER_TIMER_MAXIMUM. A due timer gives one WM_TIMER
// (window or null, id, the TIMERPROC as lParam) when its thread looks for a
// message and none is posted; taking it starts the next interval, so a late
// thread sees one tick, not a burst. A window's timers die with it.
// Timers follow the timer clock (diagnostics.h), which tests can hold.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc);
// Without a window, the thread timer with that id, whichever thread made it.
BOOL KillTimer(HWND window, UINT_PTR id);

// Hooks of the calling thread (threadId must be GetCurrentThreadId()): the
// most recently installed runs first and passes on with CallNextHookEx.
// WH_CBT sees HCBT_CREATEWND before a window's first message; WH_MSGFILTER
// sees the messages of modal loops (CallMsgFilterW) before they are handled.
HHOOK SetWindowsHookExW(int kind, HOOKPROC proc, HINSTANCE module, DWORD threadId);
BOOL UnhookWindowsHookEx(HHOOK hook);
// The next hook of the same kind and thread after `hook`; 0 when there is none.
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);
// Offers the message to the thread's WH_MSGFILTER hooks; TRUE when one took it.
BOOL CallMsgFilterW(LPMSG msg, int code);

// The system's cursors by id (IDC_WAIT 32514, ...): one object per id for
// the process; SetCursor answers the cursor it replaced (null at first).
#define IDC_ARROW_ID 32512
#define IDC_WAIT_ID 32514
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursor();
}
