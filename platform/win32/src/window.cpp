// The window registry. One lock guards it all; no callback runs under it yet.

#include "win32/window.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "last_error.h"
#include "setting_values.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/text.h"

namespace {

using qw::detail::Fail;

struct Window {
  std::u16string className;
  std::u16string text;
  DWORD style = 0;
  DWORD exStyle = 0;
  int id = 0;
  HWND parent = nullptr;  // WS_CHILD windows
  HWND owner = nullptr;   // other windows
  std::vector<HWND> children;
  RECT rect = {};  // relative to the parent for children, else screen
  HINSTANCE instance = nullptr;
  LPVOID param = nullptr;
};

// Handle values are counters, never addresses, and are never reused.
constexpr uintptr_t kDesktop = 0x10010;
constexpr uintptr_t kFirstHandle = 0x10020;
constexpr uintptr_t kHandleStep = 4;

struct Registry {
  std::mutex mu;
  std::map<uintptr_t, std::unique_ptr<Window>> windows;
  uintptr_t next = kFirstHandle;
  HWND active = nullptr;
};

Registry& Windows() {
  static auto* registry = new Registry;  // outlives every static destructor
  return *registry;
}

uintptr_t Key(HWND hwnd) { return reinterpret_cast<uintptr_t>(hwnd); }
HWND Handle(uintptr_t key) { return reinterpret_cast<HWND>(key); }
bool IsDesktop(HWND hwnd) { return Key(hwnd) == kDesktop; }

RECT Screen() {
  const LONG width = static_cast<LONG>(qw::detail::IntSetting("SCREEN_WIDTH", 1920, 1, 1 << 16));
  const LONG height = static_cast<LONG>(qw::detail::IntSetting("SCREEN_HEIGHT", 1080, 1, 1 << 16));
  return {0, 0, width, height};
}

// The caller holds the lock.
Window* Find(Registry& r, HWND hwnd) {
  auto it = r.windows.find(Key(hwnd));
  return it == r.windows.end() ? nullptr : it->second.get();
}

RECT ScreenRect(Registry& r, const Window& w) {
  RECT rect = w.rect;
  for (const Window* p = Find(r, w.parent); p; p = Find(r, p->parent)) {
    rect.left += p->rect.left;
    rect.right += p->rect.left;
    rect.top += p->rect.top;
    rect.bottom += p->rect.top;
  }
  return rect;
}

HWND TopLevelOf(Registry& r, HWND hwnd) {
  for (Window* w = Find(r, hwnd); w && w->parent; w = Find(r, w->parent)) hwnd = w->parent;
  return hwnd;
}

// The window to activate when `leaving` stops being active.
HWND Successor(Registry& r, const Window& leaving) {
  const Window* owner = Find(r, leaving.owner);
  return owner && (owner->style & WS_VISIBLE) ? leaving.owner : nullptr;
}

void Destroy(Registry& r, HWND hwnd) {
  Window* w = Find(r, hwnd);
  if (!w) return;
  for (HWND child : std::vector<HWND>(w->children)) Destroy(r, child);
  std::vector<HWND> owned;
  for (const auto& [key, other] : r.windows)
    if (other->owner == hwnd) owned.push_back(Handle(key));
  for (HWND o : owned) Destroy(r, o);
  w = Find(r, hwnd);
  if (!w) return;
  if (r.active == hwnd) r.active = Successor(r, *w);
  if (Window* parent = Find(r, w->parent)) {
    auto& siblings = parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), hwnd), siblings.end());
  }
  r.windows.erase(Key(hwnd));
}

LONG ClampSize(int size) { return size < 0 ? 0 : size; }

void Place(Window* w, int x, int y, int cx, int cy, UINT flags) {
  if (!(flags & SWP_NOMOVE)) {
    const LONG width = w->rect.right - w->rect.left, height = w->rect.bottom - w->rect.top;
    w->rect = {x, y, x + width, y + height};
  }
  if (!(flags & SWP_NOSIZE)) {
    w->rect.right = w->rect.left + ClampSize(cx);
    w->rect.bottom = w->rect.top + ClampSize(cy);
  }
}

}  // namespace

extern "C" {

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menuOrId, HINSTANCE instance,
                     LPVOID param) {
  if (!className) return (Fail(ERROR_CANNOT_FIND_WND_CLASS), nullptr);
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  if (IsDesktop(parent)) parent = nullptr;
  if (parent && !Find(r, parent)) return (Fail(ERROR_INVALID_WINDOW_HANDLE), nullptr);
  const bool child = (style & WS_CHILD) != 0;
  if (child && !parent) return (Fail(ERROR_TLW_WITH_WSCHILD), nullptr);

  auto w = std::make_unique<Window>();
  if (IS_INTRESOURCE(className))
    w->className = u"#" + qw::Utf8ToWide(std::to_string(reinterpret_cast<uintptr_t>(className)));
  else
    w->className = className;
  if (windowName) w->text = windowName;
  w->style = style;
  w->exStyle = exStyle;
  if (child) {
    w->parent = parent;
    w->id = static_cast<int>(reinterpret_cast<intptr_t>(menuOrId));
  } else {
    w->owner = parent;
  }
  w->rect = {x, y, x + ClampSize(width), y + ClampSize(height)};
  w->instance = instance;
  w->param = param;

  const HWND hwnd = Handle(r.next);
  r.next += kHandleStep;
  if (child) Find(r, parent)->children.push_back(hwnd);
  r.windows.emplace(Key(hwnd), std::move(w));
  if (!child && (style & WS_VISIBLE)) r.active = hwnd;
  return hwnd;
}

BOOL DestroyWindow(HWND window) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  if (IsDesktop(window)) return Fail(ERROR_ACCESS_DENIED);
  if (!Find(r, window)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  Destroy(r, window);
  return TRUE;
}

BOOL IsWindow(HWND window) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  return IsDesktop(window) || Find(r, window) ? TRUE : FALSE;
}

HWND GetParent(HWND window) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  const Window* w = Find(r, window);
  if (!w) {
    if (!IsDesktop(window)) Fail(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (w->parent) return w->parent;
  return (w->style & WS_POPUP) ? w->owner : nullptr;
}

HWND GetDesktopWindow() { return Handle(kDesktop); }

int GetDlgCtrlID(HWND window) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  const Window* w = Find(r, window);
  if (!w) return (Fail(ERROR_INVALID_WINDOW_HANDLE), 0);
  return w->parent ? w->id : 0;
}

int GetWindowTextW(HWND window, LPWSTR buffer, int max) {
  if (!buffer || max <= 0) return 0;
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  buffer[0] = 0;
  if (IsDesktop(window)) return 0;
  const Window* w = Find(r, window);
  if (!w) return (Fail(ERROR_INVALID_WINDOW_HANDLE), 0);
  const size_t n = std::min(w->text.size(), static_cast<size_t>(max - 1));
  std::memcpy(buffer, w->text.data(), n * sizeof(WCHAR));
  buffer[n] = 0;
  return static_cast<int>(n);
}

int GetWindowTextLengthW(HWND window) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  if (IsDesktop(window)) return 0;
  const Window* w = Find(r, window);
  if (!w) return (Fail(ERROR_INVALID_WINDOW_HANDLE), 0);
  return static_cast<int>(w->text.size());
}

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  Window* w = Find(r, window);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  w->text = text ? text : u"";
  return TRUE;
}

BOOL EnableWindow(HWND window, BOOL enable) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  Window* w = Find(r, window);
  if (!w) return (Fail(ERROR_INVALID_WINDOW_HANDLE), FALSE);
  const bool wasDisabled = (w->style & WS_DISABLED) != 0;
  if (enable)
    w->style &= ~WS_DISABLED;
  else
    w->style |= WS_DISABLED;
  return wasDisabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND window) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  if (IsDesktop(window)) return TRUE;
  const Window* w = Find(r, window);
  if (!w) return (Fail(ERROR_INVALID_WINDOW_HANDLE), FALSE);
  return (w->style & WS_DISABLED) ? FALSE : TRUE;
}

BOOL ShowWindow(HWND window, int command) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  Window* w = Find(r, window);
  if (!w) return (Fail(ERROR_INVALID_WINDOW_HANDLE), FALSE);
  const bool wasVisible = (w->style & WS_VISIBLE) != 0;
  if (command == SW_HIDE) {
    w->style &= ~WS_VISIBLE;
    if (r.active == window) r.active = Successor(r, *w);
  } else {
    w->style |= WS_VISIBLE;
    const bool activates = command == SW_SHOW || command == SW_SHOWNORMAL ||
                           command == 3 /* maximized */ || command == 9 /* restore */;
    if (activates && !w->parent) r.active = window;
  }
  return wasVisible ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND window) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  if (IsDesktop(window)) return TRUE;
  for (const Window* w = Find(r, window); w; w = Find(r, w->parent)) {
    if (!(w->style & WS_VISIBLE)) return FALSE;
    if (!w->parent) return TRUE;
  }
  return FALSE;
}

HWND GetActiveWindow() {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.active;
}

HWND SetActiveWindow(HWND window) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  if (window && !Find(r, window)) return (Fail(ERROR_INVALID_WINDOW_HANDLE), nullptr);
  const HWND previous = r.active;
  r.active = window ? TopLevelOf(r, window) : nullptr;
  return previous;
}

BOOL GetWindowRect(HWND window, RECT* rect) {
  if (!rect) return Fail(ERROR_INVALID_PARAMETER);
  if (IsDesktop(window)) {
    *rect = Screen();
    return TRUE;
  }
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  const Window* w = Find(r, window);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  *rect = ScreenRect(r, *w);
  return TRUE;
}

BOOL SetWindowPos(HWND window, HWND, int x, int y, int cx, int cy, UINT flags) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  Window* w = Find(r, window);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  Place(w, x, y, cx, cy, flags);
  if (!(flags & SWP_NOACTIVATE) && !w->parent) r.active = window;
  return TRUE;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  Window* w = Find(r, window);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  Place(w, x, y, width, height, 0);
  return TRUE;
}

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN:
      return Screen().right;
    case SM_CYSCREEN:
      return Screen().bottom;
    case SM_CYCAPTION:
      return 23;
    default:
      return 0;
  }
}

BOOL SystemParametersInfoW(UINT action, UINT, LPVOID data, UINT) {
  if (action != SPI_GETWORKAREA || !data) return Fail(ERROR_INVALID_PARAMETER);
  RECT area = Screen();
  const LONG taskbar =
      static_cast<LONG>(qw::detail::IntSetting("TASKBAR_HEIGHT", 40, 0, area.bottom));
  area.bottom -= taskbar;
  std::memcpy(data, &area, sizeof area);
  return TRUE;
}

}  // extern "C"
