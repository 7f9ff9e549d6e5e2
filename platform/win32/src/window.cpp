// The window registry. One lock guards it all, windows, classes and
// queues; no window procedure ever runs under it.

#include "win32/window.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "last_error.h"
#include "setting_values.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

using qw::detail::Fail;

struct Posted {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  uint64_t order;  // across all windows, so a thread takes its oldest first
};

// A message sent from another thread, waiting for the owner's thread.
struct Sent {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  std::thread::id target;
  bool taken = false;
  bool done = false;
  LRESULT result = 0;
};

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
  std::thread::id thread;
  WNDPROC proc = nullptr;  // null: DefWindowProcW
  std::deque<Posted> queue;
};

struct WindowClass {
  std::u16string name;
  ATOM atom;
  WNDPROC proc;
};

// Handle values are counters, never addresses, and are never reused.
constexpr uintptr_t kDesktop = 0x10010;
constexpr uintptr_t kFirstHandle = 0x10020;
constexpr uintptr_t kHandleStep = 4;

constexpr ATOM kFirstAtom = 0xC000;

struct Registry {
  std::mutex mu;
  std::map<uintptr_t, std::unique_ptr<Window>> windows;
  uintptr_t next = kFirstHandle;
  HWND active = nullptr;
  std::vector<WindowClass> classes;
  ATOM nextAtom = kFirstAtom;
  uint64_t nextOrder = 0;
  std::deque<std::shared_ptr<Sent>> sent;
  // Signalled when a message is posted or sent and when a sent one is done.
  std::condition_variable changed;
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

// The caller holds the lock. A class name or atom; null when unknown.
const WindowClass* FindClass(Registry& r, LPCWSTR name) {
  if (!name) return nullptr;
  for (const WindowClass& c : r.classes) {
    if (IS_INTRESOURCE(name) ? c.atom == static_cast<ATOM>(reinterpret_cast<uintptr_t>(name))
                             : qw::EqualsNoCase(c.name, name))
      return &c;
  }
  return nullptr;
}

std::u16string AtomName(LPCWSTR atom) {
  return u"#" + qw::Utf8ToWide(std::to_string(reinterpret_cast<uintptr_t>(atom)));
}

LRESULT CallProc(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return proc ? proc(hwnd, message, wParam, lParam) : DefWindowProcW(hwnd, message, wParam, lParam);
}

// Delivers the messages other threads sent to the calling thread's windows,
// releasing the lock around each procedure. True when one was delivered.
bool DeliverSent(Registry& r, std::unique_lock<std::mutex>& lock) {
  const std::thread::id me = std::this_thread::get_id();
  bool delivered = false;
  for (;;) {
    auto it = std::find_if(r.sent.begin(), r.sent.end(),
                           [&](const std::shared_ptr<Sent>& s) { return s->target == me && !s->taken; });
    if (it == r.sent.end()) return delivered;
    std::shared_ptr<Sent> sent = *it;
    sent->taken = true;
    const Window* w = Find(r, sent->hwnd);
    LRESULT result = 0;
    if (w) {
      const WNDPROC proc = w->proc;
      lock.unlock();
      result = CallProc(proc, sent->hwnd, sent->message, sent->wParam, sent->lParam);
      lock.lock();
    }
    sent->result = result;
    sent->done = true;
    r.sent.erase(std::remove(r.sent.begin(), r.sent.end(), sent), r.sent.end());
    r.changed.notify_all();
    delivered = true;
  }
}

bool InRange(UINT message, UINT filterMin, UINT filterMax) {
  return (filterMin == 0 && filterMax == 0) || (message >= filterMin && message <= filterMax);
}

// The caller holds the lock. Finds the oldest posted message of the calling
// thread's windows (or of `only`) in the range; removes it when asked.
bool TakePosted(Registry& r, HWND only, UINT filterMin, UINT filterMax, bool remove, MSG* msg) {
  const std::thread::id me = std::this_thread::get_id();
  Window* best = nullptr;
  uintptr_t bestKey = 0;
  std::deque<Posted>::iterator bestIt;
  for (auto& [key, w] : r.windows) {
    if (w->thread != me || (only && Key(only) != key)) continue;
    for (auto it = w->queue.begin(); it != w->queue.end(); ++it) {
      if (!InRange(it->message, filterMin, filterMax)) continue;
      if (!best || it->order < bestIt->order) {
        best = w.get();
        bestKey = key;
        bestIt = it;
      }
      break;  // a queue is in order: its first match is its oldest
    }
  }
  if (!best) return false;
  *msg = MSG{Handle(bestKey), bestIt->message, bestIt->wParam, bestIt->lParam, bestIt->time, {0, 0}, 0};
  if (remove) best->queue.erase(bestIt);
  return true;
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
  // Senders waiting on the window get 0; a GetMessageW waiting for its
  // messages gives up.
  for (auto it = r.sent.begin(); it != r.sent.end();) {
    if ((*it)->hwnd == hwnd && !(*it)->taken) {
      (*it)->done = true;
      it = r.sent.erase(it);
    } else {
      ++it;
    }
  }
  r.changed.notify_all();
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
  if (const WindowClass* registered = FindClass(r, className)) {
    w->className = registered->name;
    w->proc = registered->proc;
  } else if (IS_INTRESOURCE(className)) {
    w->className = AtomName(className);
  } else {
    w->className = className;
  }
  w->thread = std::this_thread::get_id();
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

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  std::u16string wantedClass;
  if (className) {
    const WindowClass* registered = FindClass(r, className);
    wantedClass = registered ? registered->name : IS_INTRESOURCE(className) ? AtomName(className) : className;
  }
  for (auto it = r.windows.rbegin(); it != r.windows.rend(); ++it) {
    const Window& w = *it->second;
    if (w.parent) continue;
    if (className && !qw::EqualsNoCase(w.className, wantedClass)) continue;
    if (windowName && !qw::EqualsNoCase(w.text, windowName)) continue;
    return Handle(it->first);
  }
  return nullptr;
}

ATOM RegisterClassW(const WNDCLASSW* windowClass) {
  if (!windowClass || !windowClass->lpfnWndProc || !windowClass->lpszClassName ||
      IS_INTRESOURCE(windowClass->lpszClassName) || !*windowClass->lpszClassName)
    return (Fail(ERROR_INVALID_PARAMETER), ATOM{0});
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  if (FindClass(r, windowClass->lpszClassName)) return (Fail(ERROR_CLASS_ALREADY_EXISTS), ATOM{0});
  if (r.nextAtom == 0xFFFF) return (Fail(ERROR_NOT_ENOUGH_MEMORY), ATOM{0});
  const ATOM atom = r.nextAtom++;
  r.classes.push_back({windowClass->lpszClassName, atom, windowClass->lpfnWndProc});
  return atom;
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  const WindowClass* registered = FindClass(r, className);
  if (!registered) return Fail(ERROR_CLASS_DOES_NOT_EXIST);
  for (const auto& [key, w] : r.windows)
    if (w->className == registered->name && w->proc == registered->proc) return Fail(ERROR_CLASS_HAS_WINDOWS);
  r.classes.erase(r.classes.begin() + (registered - r.classes.data()));
  return TRUE;
}

LRESULT DefWindowProcW(HWND, UINT, WPARAM, LPARAM) { return 0; }

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  Window* w = Find(r, window);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  if (w->queue.size() >= QW_POSTED_MESSAGE_LIMIT) return Fail(ERROR_NOT_ENOUGH_QUOTA);
  w->queue.push_back({message, wParam, lParam, GetTickCount(), r.nextOrder++});
  r.changed.notify_all();
  return TRUE;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Registry& r = Windows();
  std::unique_lock<std::mutex> lock(r.mu);
  const Window* w = Find(r, window);
  if (!w) return (Fail(ERROR_INVALID_WINDOW_HANDLE), LRESULT{0});
  if (w->thread == std::this_thread::get_id()) {
    const WNDPROC proc = w->proc;
    lock.unlock();
    return CallProc(proc, window, message, wParam, lParam);
  }
  auto sent = std::make_shared<Sent>();
  *sent = Sent{window, message, wParam, lParam, w->thread};
  r.sent.push_back(sent);
  r.changed.notify_all();
  // While it waits, this thread answers what others send to its own windows,
  // so two threads sending to each other do not block for ever.
  while (!sent->done) {
    if (!DeliverSent(r, lock)) r.changed.wait(lock);
  }
  return sent->result;
}

BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (!msg) return Fail(ERROR_INVALID_PARAMETER);
  Registry& r = Windows();
  std::unique_lock<std::mutex> lock(r.mu);
  DeliverSent(r, lock);
  if (window && !Find(r, window)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  return TakePosted(r, window, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0, msg) ? TRUE : FALSE;
}

BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
  if (!msg) return (Fail(ERROR_INVALID_PARAMETER), -1);
  Registry& r = Windows();
  std::unique_lock<std::mutex> lock(r.mu);
  for (;;) {
    if (DeliverSent(r, lock)) continue;
    if (window && !Find(r, window)) return (Fail(ERROR_INVALID_WINDOW_HANDLE), -1);
    if (TakePosted(r, window, filterMin, filterMax, true, msg)) return msg->message == WM_QUIT ? FALSE : TRUE;
    r.changed.wait(lock);
  }
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg) return 0;
  Registry& r = Windows();
  std::unique_lock<std::mutex> lock(r.mu);
  const Window* w = Find(r, msg->hwnd);
  if (!w) return (Fail(ERROR_INVALID_WINDOW_HANDLE), LRESULT{0});
  const WNDPROC proc = w->proc;
  lock.unlock();
  return CallProc(proc, msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

}  // extern "C"
