// The window registry. One lock guards it all: windows, classes, queues,
// timers and hooks; no window, timer or hook procedure ever runs under it.

#include "win32/window.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "last_error.h"
#include "setting_values.h"
#include "win32/diagnostics.h"
#include "win32/files.h"
#include "win32/gdi.h"
#include "win32/input.h"
#include "win32/module.h"
#include "win32/sync.h"
#include "win32/system.h"
#include "win32/text.h"
#include "gdi_internal.h"
#include "window_internal.h"

namespace {

using qw::detail::Fail;

// One posted message in a window's own queue. The window is not stored here because the queue
// already belongs to it; TakePosted fills in the handle from the registry key when it builds the
// MSG.
struct Posted {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  // Tick count at the moment of posting, taken from the real clock even while timers run on the
  // manual one.
  DWORD time;
  uint64_t order;  // across all windows, so a thread takes its oldest first
};

// A message sent from another thread, waiting for the owner's thread.
struct Sent {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  // The thread that owned the window when the message was sent. DeliverSent matches on this field,
  // so it finds its work without looking up the windows.
  std::thread::id target;
  // Set before the procedure runs. A procedure that sends or peeks enters DeliverSent again while
  // this entry is still in the list, and this flag keeps it from being delivered twice.
  bool taken = false;
  // Written under the registry lock and read by the waiting sender under the same lock. The result
  // has to be stored before the lock is released with this flag set.
  bool done = false;
  LRESULT result = 0;
};

// Everything the registry knows about one window. A pointer to it is valid only while the lock is
// held: once the lock is released for a procedure call, the window may be erased, so callers look
// it up again by handle.
struct Window {
  std::u16string className;
  std::u16string text;
  DWORD style = 0;
  DWORD exStyle = 0;
  int id = 0;
  HWND parent = nullptr;  // WS_CHILD windows; may be the desktop
  HWND owner = nullptr;   // other windows
  // Direct children in the order they were made. GetWindow, GetDlgItem and WindowFromPoint depend
  // on that order. Children of the desktop are listed nowhere, since the desktop has no Window
  // record.
  std::vector<HWND> children;
  RECT rect = {};  // relative to the parent's client area for children, else screen
  // Four widths stored in a RECT, not a rectangle: left 4, top 30 means the client area starts 4
  // to the right of and 30 below the window's corner. RecalcFrame keeps them from going negative.
  RECT insets = {};  // the frame around the client area (WM_NCCALCSIZE)
  HINSTANCE instance = nullptr;
  LPVOID param = nullptr;
  // The creating thread. It decides whose queue calls see the window's messages, whether
  // SendMessageW calls directly or waits, and who may set timers on the window.
  std::thread::id thread;
  WNDPROC proc = nullptr;  // null: DefWindowProcW
  LONG_PTR userData = 0;
  void* font = nullptr;  // WM_SETFONT of controls and dialogs
  bool dialog = false;  // of the dialog class: has the dialog slots
  std::array<LONG_PTR, qw::detail::kDialogSlotCount> slots{};
  // Set once by DestroyTree and not cleared again. It stops a second destruction started from
  // inside WM_DESTROY, and hides the window from WindowFromPoint and FindWindowW while it is being
  // taken down.
  bool destroying = false;
  std::deque<Posted> queue;
};

struct WindowClass {
  std::u16string name;
  ATOM atom;
  WNDPROC proc;
};

// A timer produces no queue entry when it comes due. TakeTimer compares due with the clock when a
// thread asks for a message, so a slow thread does not pile up WM_TIMER messages.
struct Timer {
  HWND hwnd;  // null: a thread timer
  UINT_PTR id;
  UINT elapse;
  TIMERPROC proc;
  std::thread::id thread;
  // Absolute time on the clock that Now reads, in milliseconds, not a remaining duration.
  ULONGLONG due;
  // Breaks ties between timers due at the same millisecond. Setting an existing timer again keeps
  // its old number.
  uint64_t order;
};

// A hook belongs to the thread that installed it, and both RunHooks and CallNextHookEx skip hooks
// of other threads or of another kind.
struct Hook {
  HHOOK handle;
  int kind;
  HOOKPROC proc;
  std::thread::id thread;
};

// Handle values are counters, never addresses, and are never reused.
constexpr uintptr_t kDesktop = 0x10010;
// Windows count up from here in steps of 4: 0x10020, 0x10024, 0x10028. As the registry map is
// sorted by this value, walking it backwards visits the newest window first.
constexpr uintptr_t kFirstHandle = 0x10020;
constexpr uintptr_t kHandleStep = 4;
constexpr uintptr_t kFirstHook = 0x20010;

// Class atoms fit in 16 bits, which is what lets IS_INTRESOURCE tell an atom passed as a class
// name from a pointer to a string.
constexpr ATOM kFirstAtom = 0xC000;
constexpr UINT_PTR kFirstThreadTimerId = 0x7F00;

// All state shared between threads, guarded by mu. The mutex is not recursive, so a function that
// holds it must not call one that locks it again, and it must be released before a window, timer
// or hook procedure is called, since these call back into the functions here.
struct Registry {
  std::mutex mu;
  // The map owns the windows. Each sits in its own allocation, so adding other windows does not
  // move it; erasing its entry frees it.
  std::map<uintptr_t, std::unique_ptr<Window>> windows;
  uintptr_t next = kFirstHandle;
  HWND active = nullptr;
  std::vector<WindowClass> classes;
  ATOM nextAtom = kFirstAtom;
  // Stamps posted messages across all queues. The queues are per window, so this number is what
  // restores the order of posting between two windows of one thread.
  uint64_t nextOrder = 0;
  // Shared between the list and the waiting sender, so an entry stays alive for the sender to read
  // its result after DeliverSent or EraseLocked has dropped it from the list.
  std::deque<std::shared_ptr<Sent>> sent;
  std::vector<Timer> timers;
  UINT_PTR nextThreadTimerId = kFirstThreadTimerId;
  uint64_t nextTimerOrder = 0;
  bool manualClock = false;
  ULONGLONG manualNow = 0;
  std::vector<Hook> hooks;  // most recently installed first
  uintptr_t nextHook = kFirstHook;
  // Signalled when a message is posted or sent, when a sent one is done and
  // when the manual timer clock moves.
  std::condition_variable changed;
};

Registry& Windows() {
  static auto* registry = new Registry;  // outlives every static destructor
  return *registry;
}

uintptr_t Key(HWND hwnd) { return reinterpret_cast<uintptr_t>(hwnd); }
HWND Handle(uintptr_t key) { return reinterpret_cast<HWND>(key); }
// The desktop is only a handle value with no entry in the map. Find returns null for it, so
// functions that accept the desktop have to test for it before they look it up.
bool IsDesktop(HWND hwnd) { return Key(hwnd) == kDesktop; }

// The settings are asked for on each call, and the origin is fixed at 0, so right and bottom are
// also the width and height. GetSystemMetrics relies on that.
RECT Screen() {
  const LONG width = static_cast<LONG>(qw::detail::IntSetting("SCREEN_WIDTH", 1920, 1, 1 << 16));
  const LONG height = static_cast<LONG>(qw::detail::IntSetting("SCREEN_HEIGHT", 1080, 1, 1 << 16));
  return {0, 0, width, height};
}

// The caller holds the lock.
Window* Find(Registry& r, HWND hwnd) {
  // A null handle becomes key 0 and is not found, because handles start well above it. Loops that
  // climb through parents use this to end at a top-level window or at the desktop.
  auto it = r.windows.find(Key(hwnd));
  return it == r.windows.end() ? nullptr : it->second.get();
}

// The caller holds the lock.
ULONGLONG Now(const Registry& r) { return r.manualClock ? r.manualNow : GetTickCount64(); }

// Adds the client origin of each ancestor, which is its rectangle's corner plus its left and top
// insets. A child at left 5 in a parent at left 100 with a left inset of 4 ends up at 5 + 100 + 4
// = 109. The caller holds the lock.
RECT ScreenRect(Registry& r, const Window& w) {
  RECT rect = w.rect;
  for (const Window* p = Find(r, w.parent); p; p = Find(r, p->parent)) {
    rect.left += p->rect.left + p->insets.left;
    rect.right += p->rect.left + p->insets.left;
    rect.top += p->rect.top + p->insets.top;
    rect.bottom += p->rect.top + p->insets.top;
  }
  return rect;
}

// A window below the desktop whose parent is the desktop (or that has none)
// is top-level.
bool HasWindowParent(const Window& w) { return w.parent && !IsDesktop(w.parent); }

// Climbs until the parent is null or the desktop. A handle that is not in the registry comes back
// unchanged, so the caller checks it first, and holds the lock.
HWND TopLevelOf(Registry& r, HWND hwnd) {
  for (Window* w = Find(r, hwnd); w && HasWindowParent(*w); w = Find(r, w->parent)) hwnd = w->parent;
  return hwnd;
}

// The window to activate when `leaving` stops being active.
HWND Successor(Registry& r, const Window& leaving) {
  // Activation passes to the owner only if that is still registered and visible; otherwise no
  // window is active. Other top-level windows are not searched for a replacement.
  const Window* owner = Find(r, leaving.owner);
  return owner && (owner->style & WS_VISIBLE) ? leaving.owner : nullptr;
}

// The caller holds the lock. A class name or atom; null when unknown.
const WindowClass* FindClass(Registry& r, LPCWSTR name) {
  if (!name) return nullptr;
  for (const WindowClass& c : r.classes) {
    // A name that is really an atom is compared by number, because treating it as a string pointer
    // would read from a tiny address. Real strings are compared without regard to case.
    if (IS_INTRESOURCE(name) ? c.atom == static_cast<ATOM>(reinterpret_cast<uintptr_t>(name))
                             : qw::EqualsNoCase(c.name, name))
      return &c;
  }
  return nullptr;
}

// Gives an unregistered atom a printable class name: atom 50 becomes "#50". CreateWindowExW and
// FindWindowW both build it here, so a window made with such an atom can be found by the same
// atom.
std::u16string AtomName(LPCWSTR atom) {
  return u"#" + qw::Utf8ToWide(std::to_string(reinterpret_cast<uintptr_t>(atom)));
}

// Must be called without the registry lock, since the procedure is free to create, destroy or send
// to windows, and each of these takes the lock itself.
LRESULT CallProc(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return proc ? proc(hwnd, message, wParam, lParam) : DefWindowProcW(hwnd, message, wParam, lParam);
}

// The procedure the window has now, or false when it is gone.
bool ProcOf(Registry& r, HWND hwnd, WNDPROC* proc) {
  // Read afresh before each creation and destruction message, because handling the previous one
  // may have replaced the procedure through SetWindowLongPtrW or destroyed the window.
  std::lock_guard<std::mutex> lock(r.mu);
  const Window* w = Find(r, hwnd);
  if (!w) return false;
  *proc = w->proc;
  return true;
}

// Asks the window for its client area within its rectangle (WM_NCCALCSIZE)
// and keeps the frame's widths.
void RecalcFrame(Registry& r, HWND hwnd) {
  // Works in three steps: copy the rectangle and procedure under the lock, ask without the lock,
  // then look the window up again and store. The window may have been destroyed by its own
  // procedure in between.
  WNDPROC proc = nullptr;
  RECT proposed{};
  {
    std::lock_guard<std::mutex> lock(r.mu);
    const Window* w = Find(r, hwnd);
    if (!w) return;
    proc = w->proc;
    proposed = w->rect;
  }
  RECT client = proposed;
  CallProc(proc, hwnd, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&client));
  std::lock_guard<std::mutex> lock(r.mu);
  Window* w = Find(r, hwnd);
  if (!w) return;
  // Each inset is the gap between the proposed and the returned edge. For 100..300 across and a
  // returned 104..296, the left inset is 4 and the right is 300 - 296 = 4. A client edge outside
  // the window counts as 0.
  auto clamp = [](LONG v) { return v < 0 ? 0 : v; };
  w->insets = {clamp(client.left - proposed.left), clamp(client.top - proposed.top), clamp(proposed.right - client.right),
               clamp(proposed.bottom - client.bottom)};
}

// Runs the calling thread's first hook of `kind`; 0 when it has none.
LRESULT RunHooks(Registry& r, int kind, int code, WPARAM wParam, LPARAM lParam) {
  HOOKPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    const std::thread::id me = std::this_thread::get_id();
    // The newest hook comes first in the list, so the first match is the latest installed. Older
    // ones run only if that hook passes the call on through CallNextHookEx.
    for (const Hook& h : r.hooks) {
      if (h.kind == kind && h.thread == me) {
        proc = h.proc;
        break;
      }
    }
  }
  return proc ? proc(code, wParam, lParam) : 0;
}

// Delivers the messages other threads sent to the calling thread's windows,
// releasing the lock around each procedure. True when one was delivered.
bool DeliverSent(Registry& r, std::unique_lock<std::mutex>& lock) {
  // The caller enters and leaves with the lock held, but it may have been released in between.
  // After a true result, anything the caller read from the registry before must be read again.
  const std::thread::id me = std::this_thread::get_id();
  bool delivered = false;
  for (;;) {
    // The search starts from the beginning on each round, because the procedure ran unlocked and
    // other threads may have added or removed entries, which invalidates iterators into the deque.
    auto it = std::find_if(r.sent.begin(), r.sent.end(),
                           [&](const std::shared_ptr<Sent>& s) { return s->target == me && !s->taken; });
    if (it == r.sent.end()) return delivered;
    std::shared_ptr<Sent> sent = *it;
    sent->taken = true;
    // If the window is gone by now, no procedure runs, but the entry is still completed with
    // result 0, so the sender is not left waiting.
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
    // Wakes every waiter, as all threads share one condition variable and the sender of this
    // message cannot be singled out. The others check their own condition and wait again.
    r.changed.notify_all();
    delivered = true;
  }
}

// Both bounds zero means no filter, as in the Windows message functions. Otherwise both ends are
// included: 0x100 to 0x109 lets 0x109 through and stops 0x10A.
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
      // Compares the first match of each window. If window A's first match has order 7 and window
      // B's has order 5, B's message is taken, although A's handle comes earlier in the map.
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
  // Without removal the message stays in place, so the next peek with the same filter finds it
  // again.
  if (remove) best->queue.erase(bestIt);
  return true;
}

// The caller holds the lock. The calling thread's timers that a filter lets through.
bool TimerMatches(const Timer& t, HWND only, std::thread::id me) {
  // Without a window, both the thread's window timers and its thread timers match. With one,
  // thread timers drop out, since their window is null.
  return t.thread == me && (!only || t.hwnd == only);
}

// The caller holds the lock. The earliest due timer (first made among equals)
// as a WM_TIMER message; taking it starts its next interval.
bool TakeTimer(Registry& r, HWND only, UINT filterMin, UINT filterMax, bool remove, MSG* msg) {
  if (!InRange(WM_TIMER, filterMin, filterMax)) return false;
  const std::thread::id me = std::this_thread::get_id();
  const ULONGLONG now = Now(r);
  Timer* best = nullptr;
  for (Timer& t : r.timers) {
    if (!TimerMatches(t, only, me) || t.due > now) continue;
    // The longest overdue timer wins, so a timer with a short interval does not starve one that
    // has waited longer.
    if (!best || t.due < best->due || (t.due == best->due && t.order < best->order)) best = &t;
  }
  if (!best) return false;
  *msg = MSG{best->hwnd,  WM_TIMER, best->id, reinterpret_cast<LPARAM>(best->proc), static_cast<DWORD>(now),
             {0, 0}, 0};
  // The next interval counts from now, not from the missed due time. A 100 ms timer due at 1000
  // but taken at 1350 gives one message and is next due at 1450; the missed ticks are not made up.
  if (remove) best->due = now + best->elapse;
  return true;
}

// The caller holds the lock. When the calling thread's next timer is due.
std::optional<ULONGLONG> NextDue(Registry& r, HWND only, UINT filterMin, UINT filterMax) {
  if (!InRange(WM_TIMER, filterMin, filterMax)) return std::nullopt;
  const std::thread::id me = std::this_thread::get_id();
  std::optional<ULONGLONG> next;
  // Gives GetMessageW its wake-up time. It applies the same window and filter tests as TakeTimer,
  // so the thread does not wake for a timer it would then refuse to take.
  for (const Timer& t : r.timers)
    if (TimerMatches(t, only, me) && (!next || t.due < *next)) next = t.due;
  return next;
}

bool TakeMessage(Registry& r, HWND only, UINT filterMin, UINT filterMax, bool remove, MSG* msg) {
  // Posted messages go first, and timers are looked at only when no posted message matches. A
  // thread that keeps its queue full therefore delays its WM_TIMER messages.
  return TakePosted(r, only, filterMin, filterMax, remove, msg) ||
         TakeTimer(r, only, filterMin, filterMax, remove, msg);
}

// The caller holds the lock. Removes the window and what is left below it
// (children made while it was being destroyed) without any message.
void EraseLocked(Registry& r, HWND hwnd) {
  Window* w = Find(r, hwnd);
  if (!w) return;
  // Walks a copy, because each recursive call removes the child from this window's own list and
  // would break an iteration over it.
  for (HWND child : std::vector<HWND>(w->children)) EraseLocked(r, child);
  // Windows owned by this one survive here and become ownerless, so that no owner link keeps a
  // handle that is gone.
  for (auto& [key, other] : r.windows)
    if (other->owner == hwnd) other->owner = nullptr;
  // Has to come before the entry is erased, since Successor reads the owner from the window's
  // record.
  if (r.active == hwnd) r.active = Successor(r, *w);
  if (Window* parent = Find(r, w->parent)) {
    auto& siblings = parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), hwnd), siblings.end());
  }
  r.timers.erase(std::remove_if(r.timers.begin(), r.timers.end(), [&](const Timer& t) { return t.hwnd == hwnd; }),
                 r.timers.end());
  r.windows.erase(Key(hwnd));
  // Senders waiting on the window get 0; a GetMessageW waiting for its
  // messages gives up.
  for (auto it = r.sent.begin(); it != r.sent.end();) {
    // Only entries nobody has picked up are completed here. One already taken is being run by
    // DeliverSent, which stores its result and removes it by itself.
    if ((*it)->hwnd == hwnd && !(*it)->taken) {
      (*it)->done = true;
      it = r.sent.erase(it);
    } else {
      ++it;
    }
  }
  r.changed.notify_all();
}

// Order of destruction: owned windows, then WM_DESTROY to this window, then its children, then
// WM_NCDESTROY, then removal. A parent can thus still reach its children in WM_DESTROY, but not in
// WM_NCDESTROY. The lock is taken in short sections, with none held across a message or a
// recursive call.
void DestroyTree(Registry& r, HWND hwnd, bool sendDestroy) {
  std::vector<HWND> owned;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    Window* w = Find(r, hwnd);
    // The test and the setting of the flag share one locked section, so of two calls for the same
    // window only one goes on.
    if (!w || w->destroying) return;
    w->destroying = true;
    for (const auto& [key, other] : r.windows)
      if (other->owner == hwnd) owned.push_back(Handle(key));
  }
  for (HWND o : owned) DestroyTree(r, o, true);
  WNDPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    Window* w = Find(r, hwnd);
    if (!w) return;
    // Hidden and deactivated before the first message, so the procedure already sees the window as
    // invisible and no longer active.
    w->style &= ~WS_VISIBLE;
    if (r.active == hwnd) r.active = Successor(r, *w);
  }
  // Skipped when WM_NCCREATE was refused: the window never saw WM_CREATE, so it gets no
  // WM_DESTROY, though WM_NCDESTROY still follows.
  if (sendDestroy && ProcOf(r, hwnd, &proc)) CallProc(proc, hwnd, WM_DESTROY, 0, 0);
  std::vector<HWND> children;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    // Read after WM_DESTROY, so that children made or destroyed by that handler are taken into
    // account.
    if (const Window* w = Find(r, hwnd)) children = w->children;
  }
  for (HWND child : children) DestroyTree(r, child, true);
  {
    std::lock_guard<std::mutex> lock(r.mu);
    // Timers go before WM_NCDESTROY, so none fires if that handler pumps messages. EraseLocked
    // clears them once more, for a timer set by the handler itself.
    r.timers.erase(
        std::remove_if(r.timers.begin(), r.timers.end(), [&](const Timer& t) { return t.hwnd == hwnd; }),
        r.timers.end());
  }
  if (ProcOf(r, hwnd, &proc)) CallProc(proc, hwnd, WM_NCDESTROY, 0, 0);
  std::lock_guard<std::mutex> lock(r.mu);
  EraseLocked(r, hwnd);
}

LONG ClampSize(int size) { return size < 0 ? 0 : size; }

void Place(Window* w, int x, int y, int cx, int cy, UINT flags) {
  // The move comes first and keeps the size; the resize then works from the new corner. From {10,
  // 10, 110, 60}, moving to 20, 30 gives {20, 30, 120, 80}, and a size of 200 by 100 gives {20,
  // 30, 220, 130}.
  if (!(flags & SWP_NOMOVE)) {
    const LONG width = w->rect.right - w->rect.left, height = w->rect.bottom - w->rect.top;
    w->rect = {x, y, x + width, y + height};
  }
  if (!(flags & SWP_NOSIZE)) {
    w->rect.right = w->rect.left + ClampSize(cx);
    w->rect.bottom = w->rect.top + ClampSize(cy);
  }
}

size_t CopyText(const std::u16string& text, LPWSTR buffer, int max) {
  // max counts the terminator and must be at least 1; with 0 the subtraction would wrap to a huge
  // size. "Hello" with max 4 copies "Hel" and a terminator, and returns 3.
  const size_t n = std::min(text.size(), static_cast<size_t>(max - 1));
  std::memcpy(buffer, text.data(), n * sizeof(WCHAR));
  buffer[n] = 0;
  return n;
}

}  // namespace

namespace qw::detail {

void SetWindowFont(HWND window, void* font) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  if (Window* w = Find(r, window)) w->font = font;
}

RECT WindowInsets(HWND window) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  const Window* w = Find(r, window);
  return w ? w->insets : RECT{};
}

void* WindowFont(HWND window) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  const Window* w = Find(r, window);
  return w ? w->font : nullptr;
}

bool GetDialogSlot(HWND dialog, int slot, LONG_PTR* value) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  const Window* w = Find(r, dialog);
  // Only windows made from the dialog system class have slots. The range is tested before the
  // cast, since a negative index would turn into a very large one.
  if (!w || !w->dialog || slot < 0 || slot >= kDialogSlotCount) return false;
  *value = w->slots[static_cast<size_t>(slot)];
  return true;
}

bool SetDialogSlot(HWND dialog, int slot, LONG_PTR value) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  Window* w = Find(r, dialog);
  if (!w || !w->dialog || slot < 0 || slot >= kDialogSlotCount) return false;
  w->slots[static_cast<size_t>(slot)] = value;
  return true;
}

}  // namespace qw::detail

namespace qw {

void UseManualTimerClock() {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  // Starts from the current tick count, so timers set earlier on the real clock keep meaningful
  // due times. A second call leaves the manual time alone.
  if (!r.manualClock) {
    r.manualClock = true;
    r.manualNow = GetTickCount64();
  }
}

void UseRealTimerClock() {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  r.manualClock = false;
  // Threads waiting in GetMessageW under the manual clock have no timeout. They must be woken to
  // compute one from the real clock.
  r.changed.notify_all();
}

void AdvanceTimerClock(ULONGLONG milliseconds) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  // Switches to the manual clock by itself if needed, so UseManualTimerClock need not come first.
  if (!r.manualClock) {
    r.manualClock = true;
    r.manualNow = GetTickCount64();
  }
  r.manualNow += milliseconds;
  // Under the manual clock this is what lets a waiting GetMessageW notice that a timer has come
  // due.
  r.changed.notify_all();
}

ULONGLONG TimerClockNow() {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  return Now(r);
}

size_t PumpMessages() {
  size_t dispatched = 0;
  MSG msg;
  // Ends when nothing is ready, without waiting. Under the manual clock a repeating timer cannot
  // keep the loop going: taking it moves its due time at least the minimum interval ahead of a
  // clock that stands still.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    ++dispatched;
  }
  return dispatched;
}

size_t TimerCount() {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.timers.size();
}

size_t WindowCount() {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.windows.size();
}

size_t HookCount() {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.hooks.size();
}

}  // namespace qw

extern "C" {

// Registers the window first and only then asks the hook and the procedure, so that both can
// already use the handle. Each may refuse: the hook with a nonzero result, WM_NCCREATE with 0,
// WM_CREATE with -1. After each call the window may have changed or gone, so it is looked up
// again.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menuOrId, HINSTANCE instance,
                     LPVOID param) {
  if (!className) return (Fail(ERROR_CANNOT_FIND_WND_CLASS), nullptr);
  Registry& r = Windows();
  const bool child = (style & WS_CHILD) != 0;
  HWND hwnd = nullptr;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    // The desktop is not in the map, so it is handled before the lookup. A child keeps it as
    // parent, while for other windows it means having no owner.
    if (IsDesktop(parent)) {
      if (!child) parent = nullptr;  // a top-level window owned by nobody
    } else if (parent && !Find(r, parent)) {
      return (Fail(ERROR_INVALID_WINDOW_HANDLE), nullptr);
    }
    if (child && !parent) return (Fail(ERROR_TLW_WITH_WSCHILD), nullptr);

    auto w = std::make_unique<Window>();
    // Registered classes are tried before system ones, so a program's class hides a system class
    // of the same name. A name found in neither place does not fail: the window keeps that name
    // and runs on DefWindowProcW.
    if (const WindowClass* registered = FindClass(r, className)) {
      w->className = registered->name;
      w->proc = registered->proc;
    } else if (IS_INTRESOURCE(className)) {
      w->className = AtomName(className);
    } else if (const qw::detail::SystemClass* system = qw::detail::FindSystemClass(className)) {
      w->className = system->name;
      w->proc = system->proc;
      w->dialog = w->className == qw::detail::kDialogClass;
    } else {
      w->className = className;
    }
    w->thread = std::this_thread::get_id();
    if (windowName) w->text = windowName;
    w->style = style;
    w->exStyle = exStyle;
    if (child) {
      w->parent = parent;
      // The same argument is a control id for a child and a menu otherwise. The menu is not
      // stored; it only reaches the procedure in the creation structure.
      w->id = static_cast<int>(reinterpret_cast<intptr_t>(menuOrId));
    } else {
      w->owner = parent;
    }
    w->rect = {x, y, x + ClampSize(width), y + ClampSize(height)};
    w->instance = instance;
    w->param = param;

    hwnd = Handle(r.next);
    r.next += kHandleStep;
    // For a child of the desktop the lookup gives null and nothing is recorded.
    if (Window* p = child ? Find(r, parent) : nullptr) p->children.push_back(hwnd);
    r.windows.emplace(Key(hwnd), std::move(w));
  }

  CREATESTRUCTW create{param,  instance, menuOrId,  parent, height, width, y, x, static_cast<LONG>(style),
                       windowName, className, exStyle};
  CBT_CREATEWNDW cbt{&create, HWND_TOP};
  if (RunHooks(r, WH_CBT, HCBT_CREATEWND, reinterpret_cast<WPARAM>(hwnd), reinterpret_cast<LPARAM>(&cbt)) != 0) {
    std::lock_guard<std::mutex> lock(r.mu);
    // The window's procedure has not been called yet, so it is removed without any destruction
    // message.
    EraseLocked(r, hwnd);
    return (Fail(ERROR_ACCESS_DENIED), nullptr);
  }
  WNDPROC proc = nullptr;
  if (!ProcOf(r, hwnd, &proc) || !CallProc(proc, hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create))) {
    // The false argument leaves out WM_DESTROY, because the window was never fully created.
    DestroyTree(r, hwnd, false);
    return (Fail(ERROR_ACCESS_DENIED), nullptr);
  }
  // Comes between the two creation messages, so that the frame is already known when the WM_CREATE
  // handler runs.
  RecalcFrame(r, hwnd);
  if (!ProcOf(r, hwnd, &proc) || CallProc(proc, hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
    DestroyTree(r, hwnd, true);
    return (Fail(ERROR_ACCESS_DENIED), nullptr);
  }
  bool visible = false;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    Window* w = Find(r, hwnd);
    // WM_CREATE may have returned success and still destroyed its own window, so the handle must
    // not be given out unchecked.
    if (!w || w->destroying) return (Fail(ERROR_INVALID_WINDOW_HANDLE), nullptr);  // destroyed while created
    visible = (w->style & WS_VISIBLE) != 0;
    // The style is read again, since the creation handlers may have shown or hidden the window.
    // Children do not become active.
    if (!w->parent && visible) r.active = hwnd;
  }
  if (visible) qw::detail::MarkInvalid(hwnd, true);  // a new window waits to be painted
  return hwnd;
}

// Checks the handle under the lock but releases it before DestroyTree, which locks for itself and
// sends messages.
BOOL DestroyWindow(HWND window) {
  Registry& r = Windows();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    if (IsDesktop(window)) return Fail(ERROR_ACCESS_DENIED);
    if (!Find(r, window)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  }
  DestroyTree(r, window, true);
  return TRUE;
}

BOOL IsWindow(HWND window) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  return IsDesktop(window) || Find(r, window) ? TRUE : FALSE;
}

BOOL IsChild(HWND parent, HWND window) {
  if (!parent) return FALSE;
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  // Climbs through all ancestors, so a grandchild counts too. A window is not its own child.
  for (const Window* w = Find(r, window); w && w->parent; w = Find(r, w->parent))
    if (w->parent == parent) return TRUE;
  return FALSE;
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
  // An owner counts as the parent only for WS_POPUP windows. For another top-level window the
  // result is null without an error, even if it has an owner.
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

HWND GetWindow(HWND window, UINT command) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  const Window* w = Find(r, window);
  if (!w) return (Fail(ERROR_INVALID_WINDOW_HANDLE), nullptr);
  switch (command) {
    case GW_CHILD:
      return w->children.empty() ? nullptr : w->children.front();
    case GW_OWNER:
      return w->owner;
    case GW_HWNDNEXT:
    case GW_HWNDPREV: {
      // Siblings exist only in a parent's child list, so for top-level windows and children of the
      // desktop both directions return null.
      const Window* p = Find(r, w->parent);
      if (!p) return nullptr;
      auto it = std::find(p->children.begin(), p->children.end(), window);
      if (it == p->children.end()) return nullptr;
      if (command == GW_HWNDNEXT) return ++it == p->children.end() ? nullptr : *it;
      return it == p->children.begin() ? nullptr : *--it;
    }
    default:
      return (Fail(ERROR_INVALID_PARAMETER), nullptr);
  }
}

HWND GetDlgItem(HWND parent, int id) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  const Window* p = Find(r, parent);
  if (!p) return (Fail(ERROR_INVALID_WINDOW_HANDLE), nullptr);
  // Looks at direct children only. If two share an id, the one made first is found.
  for (HWND child : p->children) {
    const Window* c = Find(r, child);
    if (c && c->id == id) return child;
  }
  return (Fail(ERROR_CONTROL_ID_NOT_FOUND), nullptr);
}

BOOL SetDlgItemTextW(HWND parent, int id, LPCWSTR text) {
  HWND item = GetDlgItem(parent, id);
  return item ? SetWindowTextW(item, text) : FALSE;
}

UINT GetDlgItemTextW(HWND parent, int id, LPWSTR buffer, int max) {
  if (!buffer || max <= 0) return 0;
  // Emptied before the lookup, so the caller gets an empty string rather than old contents when
  // there is no such item.
  buffer[0] = 0;
  HWND item = GetDlgItem(parent, id);
  return item ? static_cast<UINT>(GetWindowTextW(item, buffer, max)) : 0;
}

LRESULT SendDlgItemMessageW(HWND parent, int id, UINT message, WPARAM wParam, LPARAM lParam) {
  HWND item = GetDlgItem(parent, id);
  return item ? SendMessageW(item, message, wParam, lParam) : 0;
}

int GetClassNameW(HWND window, LPWSTR buffer, int max) {
  if (!buffer || max <= 0) return (Fail(ERROR_INVALID_PARAMETER), 0);
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  buffer[0] = 0;
  const Window* w = Find(r, window);
  if (!w) return (Fail(ERROR_INVALID_WINDOW_HANDLE), 0);
  return static_cast<int>(CopyText(w->className, buffer, max));
}

}  // extern "C"

namespace {

// Whether messages for the window would run on this thread (the text
// functions then go through the window's procedure, as on Windows).
bool OwnThread(HWND window) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  const Window* w = Find(r, window);
  return w && w->thread == std::this_thread::get_id();
}

// Reads the stored text directly. DefWindowProcW must use this and not GetWindowTextW, which on
// the owner's thread would send WM_GETTEXT back to the procedure without end.
int RawGetWindowText(HWND window, LPWSTR buffer, int max) {
  if (!buffer || max <= 0) return 0;
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  buffer[0] = 0;
  if (IsDesktop(window)) return 0;
  const Window* w = Find(r, window);
  if (!w) return (Fail(ERROR_INVALID_WINDOW_HANDLE), 0);
  return static_cast<int>(CopyText(w->text, buffer, max));
}

int RawGetWindowTextLength(HWND window) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  if (IsDesktop(window)) return 0;
  const Window* w = Find(r, window);
  if (!w) return (Fail(ERROR_INVALID_WINDOW_HANDLE), 0);
  return static_cast<int>(w->text.size());
}

BOOL RawSetWindowText(HWND window, LPCWSTR text) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  Window* w = Find(r, window);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  w->text = text ? text : u"";
  return TRUE;
}

}  // namespace

extern "C" {

int GetWindowTextW(HWND window, LPWSTR buffer, int max) {
  if (!buffer || max <= 0) return 0;
  // On the owner's thread the procedure answers, so a control can supply its own text. From
  // another thread the stored text is read instead, which avoids waiting for a thread that may not
  // be handling messages.
  if (!OwnThread(window)) return RawGetWindowText(window, buffer, max);
  buffer[0] = 0;
  return static_cast<int>(SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(max), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthW(HWND window) {
  if (!OwnThread(window)) return RawGetWindowTextLength(window);
  return static_cast<int>(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0));
}

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
  if (!OwnThread(window)) return RawSetWindowText(window, text);
  return SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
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
  // Reports the state before the call. FALSE therefore means either that the window was enabled or
  // that the handle was unknown, and only the last error tells these apart.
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
  bool wasVisible = false;
  {
    Registry& r = Windows();
    std::lock_guard<std::mutex> lock(r.mu);
    Window* w = Find(r, window);
    if (!w) return (Fail(ERROR_INVALID_WINDOW_HANDLE), FALSE);
    wasVisible = (w->style & WS_VISIBLE) != 0;
    if (command == SW_HIDE) {
      w->style &= ~WS_VISIBLE;
      if (r.active == window) r.active = Successor(r, *w);
    } else {
      w->style |= WS_VISIBLE;
      const bool activates = command == SW_SHOW || command == SW_SHOWNORMAL ||
                             command == 3 /* maximized */ || command == 9 /* restore */;
      // Showing activates only for the commands listed above and only for windows without a
      // parent; SW_SHOWNA, for instance, makes the window visible and leaves the active one as it
      // was.
      if (activates && !w->parent) r.active = window;
    }
  }
  const bool visible = command != SW_HIDE;
  // Sent only on a real change and after the lock is released. Showing a window that is already
  // visible sends nothing and does not mark it for painting again.
  if (wasVisible != visible) SendMessageW(window, WM_SHOWWINDOW, visible ? TRUE : FALSE, 0);
  if (!wasVisible && visible) qw::detail::MarkInvalid(window, true);
  return wasVisible ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND window) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  if (IsDesktop(window)) return TRUE;
  for (const Window* w = Find(r, window); w; w = Find(r, w->parent)) {
    // One hidden ancestor is enough to hide the window. The climb ends with TRUE at a top-level
    // window that is itself visible.
    if (!(w->style & WS_VISIBLE)) return FALSE;
    if (!HasWindowParent(*w)) return TRUE;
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
  // Given a child, it activates the top-level window above it, so activation moves to the whole
  // window and not to the control.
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

BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  Registry& r = Windows();
  bool frame = false;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    Window* w = Find(r, window);
    if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    const RECT before = w->rect;
    Place(w, x, y, cx, cy, flags);
    // The client area is asked for again only when the size changed or the caller demands it. A
    // pure move keeps the insets, as they are widths and not positions.
    frame = (flags & SWP_FRAMECHANGED) || before.right - before.left != w->rect.right - w->rect.left ||
            before.bottom - before.top != w->rect.bottom - w->rect.top;
    if (!(flags & SWP_NOZORDER)) {
      // No stacking order is kept. Only the topmost bit is recorded, and any other insertAfter has
      // no effect.
      if (insertAfter == HWND_TOPMOST) w->exStyle |= WS_EX_TOPMOST;
      if (insertAfter == HWND_NOTOPMOST) w->exStyle &= ~WS_EX_TOPMOST;
    }
    if (!(flags & SWP_NOACTIVATE) && !w->parent) r.active = window;
  }
  // From here on the lock is free, as RecalcFrame and ShowWindow both take it themselves and send
  // messages.
  if (frame) RecalcFrame(r, window);
  if (flags & SWP_SHOWWINDOW) ShowWindow(window, SW_SHOWNA);
  if (flags & SWP_HIDEWINDOW) ShowWindow(window, SW_HIDE);
  return TRUE;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL) {
  return SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN:
      return Screen().right;
    case SM_CYSCREEN:
      return Screen().bottom;
    case SM_CYCAPTION:
      return 23;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
    case SM_CXHSCROLL:
      return 17;
    case SM_CXEDGE:
    case SM_CYEDGE:
      return 2;
    default:
      return 0;
  }
}

BOOL SystemParametersInfoW(UINT action, UINT, LPVOID data, UINT) {
  if (action != SPI_GETWORKAREA || !data) return Fail(ERROR_INVALID_PARAMETER);
  RECT area = Screen();
  const LONG taskbar =
      static_cast<LONG>(qw::detail::IntSetting("TASKBAR_HEIGHT", 40, 0, area.bottom));
  // With a screen 1080 high and a taskbar of 40, the work area ends at 1040. The taskbar lies at
  // the bottom, so the other edges stay.
  area.bottom -= taskbar;
  std::memcpy(data, &area, sizeof area);
  return TRUE;
}

HWND WindowFromPoint(POINT point) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  auto contains = [&](const Window& w) {
    const RECT rect = ScreenRect(r, w);
    // Left and top belong to the window, right and bottom do not. For 0..100 the point 99 is
    // inside and 100 is outside, so two windows side by side never both claim the shared edge.
    return point.x >= rect.left && point.x < rect.right && point.y >= rect.top && point.y < rect.bottom;
  };
  HWND found = nullptr;
  // Backwards through the map, so among overlapping top-level windows the one made last wins,
  // whichever is active.
  for (auto it = r.windows.rbegin(); it != r.windows.rend() && !found; ++it) {
    const Window& w = *it->second;
    if (HasWindowParent(w) || w.destroying || !(w.style & WS_VISIBLE) || !contains(w)) continue;
    found = Handle(it->first);
  }
  // Down through the visible children that hold the point, the first made first.
  for (bool deeper = found != nullptr; deeper;) {
    deeper = false;
    // The lookup cannot fail while the lock is held: found comes from the map or from a child that
    // was just looked up. The loop ends when no visible child holds the point.
    for (HWND child : Find(r, found)->children) {
      const Window* c = Find(r, child);
      if (c && (c->style & WS_VISIBLE) && !c->destroying && contains(*c)) {
        found = child;
        deeper = true;
        break;
      }
    }
  }
  return found;
}

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  std::u16string wantedClass;
  if (className) {
    const WindowClass* registered = FindClass(r, className);
    // Resolves the argument to the name a window of that class would have stored, so an atom and
    // its class name find the same windows.
    wantedClass = registered ? registered->name : IS_INTRESOURCE(className) ? AtomName(className) : className;
  }
  // The newest window is tried first. Hidden windows are found as well, since visibility is not
  // tested.
  for (auto it = r.windows.rbegin(); it != r.windows.rend(); ++it) {
    const Window& w = *it->second;
    if (HasWindowParent(w) || w.destroying) continue;
    if (className && !qw::EqualsNoCase(w.className, wantedClass)) continue;
    if (windowName && !qw::EqualsNoCase(w.text, windowName)) continue;
    return Handle(it->first);
  }
  return nullptr;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  const Window* w = Find(r, window);
  if (!w) return (Fail(ERROR_INVALID_WINDOW_HANDLE), 0);
  switch (index) {
    case GWLP_WNDPROC:
      // A window without its own procedure reports the default one, so code that replaces the
      // procedure gets a pointer it can pass to CallWindowProcW.
      return reinterpret_cast<LONG_PTR>(w->proc ? w->proc : &DefWindowProcW);
    case GWLP_HINSTANCE:
      return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_HWNDPARENT:
      return reinterpret_cast<LONG_PTR>(w->parent ? w->parent : w->owner);
    case GWLP_ID:
      return w->id;
    case GWL_STYLE:
      return static_cast<LONG_PTR>(static_cast<LONG>(w->style));
    case GWL_EXSTYLE:
      return static_cast<LONG_PTR>(static_cast<LONG>(w->exStyle));
    case GWLP_USERDATA:
      return w->userData;
    default:
      // Dialog slots are addressed by byte offset in steps of 8: index 8 is slot 1 and index 16 is
      // slot 2, while 12 is refused. Other windows have no extra bytes.
      if (w->dialog && index >= 0 && index % 8 == 0 && index / 8 <= qw::detail::kSlotUser)
        return w->slots[static_cast<size_t>(index / 8)];
      return (Fail(ERROR_INVALID_INDEX), 0);
  }
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  Window* w = Find(r, window);
  if (!w) return (Fail(ERROR_INVALID_WINDOW_HANDLE), 0);
  LONG_PTR previous = 0;
  switch (index) {
    case GWLP_WNDPROC: {
      if (!value) return (Fail(ERROR_INVALID_PARAMETER), 0);
      previous = reinterpret_cast<LONG_PTR>(w->proc ? w->proc : &DefWindowProcW);
      w->proc = reinterpret_cast<WNDPROC>(value);
      return previous;
    }
    case GWLP_ID:
      previous = w->id;
      w->id = static_cast<int>(value);
      return previous;
    case GWL_STYLE:
      previous = static_cast<LONG>(w->style);
      // WS_CHILD keeps its old value whatever the caller passes, because the choice between parent
      // and owner was made at creation and would no longer fit the style.
      w->style = (static_cast<DWORD>(value) & ~WS_CHILD) | (w->style & WS_CHILD);
      return previous;
    case GWL_EXSTYLE:
      previous = static_cast<LONG>(w->exStyle);
      w->exStyle = static_cast<DWORD>(value);
      return previous;
    case GWLP_USERDATA:
      previous = w->userData;
      w->userData = value;
      return previous;
    default:
      if (w->dialog && index >= 0 && index % 8 == 0 && index / 8 <= qw::detail::kSlotUser) {
        LONG_PTR& slot = w->slots[static_cast<size_t>(index / 8)];
        previous = slot;
        slot = value;
        return previous;
      }
      // The instance and the parent cannot be changed: their indexes are negative, have no case
      // above and end here.
      return (Fail(ERROR_INVALID_INDEX), 0);
  }
}

LONG GetWindowLongW(HWND window, int index) {
  // These values are as wide as a pointer and would be cut to 32 bits, so the call is refused and
  // the caller has to use the Ptr version.
  if (index == GWLP_WNDPROC || index == GWLP_HINSTANCE || index == GWLP_HWNDPARENT ||
      index == GWLP_USERDATA)
    return (Fail(ERROR_INVALID_INDEX), 0);
  return static_cast<LONG>(GetWindowLongPtrW(window, index));
}

LONG SetWindowLongW(HWND window, int index, LONG value) {
  if (index == GWLP_WNDPROC || index == GWLP_HINSTANCE || index == GWLP_HWNDPARENT ||
      index == GWLP_USERDATA)
    return (Fail(ERROR_INVALID_INDEX), 0);
  return static_cast<LONG>(SetWindowLongPtrW(window, index, value));
}

LRESULT CallWindowProcW(WNDPROC proc, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return CallProc(proc, window, message, wParam, lParam);
}

ATOM RegisterClassW(const WNDCLASSW* windowClass) {
  if (!windowClass || !windowClass->lpfnWndProc || !windowClass->lpszClassName ||
      IS_INTRESOURCE(windowClass->lpszClassName) || !*windowClass->lpszClassName)
    return (Fail(ERROR_INVALID_PARAMETER), ATOM{0});
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  if (FindClass(r, windowClass->lpszClassName)) return (Fail(ERROR_CLASS_ALREADY_EXISTS), ATOM{0});
  // Stops before the 16-bit counter can wrap, as atom 0 means failure. Atoms are not given out
  // again after UnregisterClassW.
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

// Runs for windows without a procedure and for messages that procedures pass on. Its answers let
// creation succeed: WM_NCCREATE gets TRUE, and WM_CREATE gets 0, which is not the -1 that refuses.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_SETTEXT:
      return RawSetWindowText(window, reinterpret_cast<LPCWSTR>(lParam));
    case WM_GETTEXT:
      return RawGetWindowText(window, reinterpret_cast<LPWSTR>(lParam), static_cast<int>(wParam));
    case WM_GETTEXTLENGTH:
      return RawGetWindowTextLength(window);
    case WM_PAINT: {
      // Painting validates the window even when nothing is drawn.
      PAINTSTRUCT paint;
      if (BeginPaint(window, &paint)) EndPaint(window, &paint);
      return 0;
    }
    case WM_NCHITTEST:
      return HTCLIENT;
    case WM_NCCALCSIZE:
      return 0;  // no frame: the client area is the whole window
    default:
      return 0;
  }
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  Window* w = Find(r, window);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  // The limit is per window, so a window whose thread has stopped reading messages cannot take up
  // memory without bound.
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
  // A window of the same thread is called at once, ahead of whatever is posted to it. Waiting on
  // the list would block for ever, as no other thread may deliver the message.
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
    // A delivery releases the lock, and the reply may arrive meanwhile, so done is tested again
    // before waiting. Otherwise its wake-up could be missed.
    if (!DeliverSent(r, lock)) r.changed.wait(lock);
  }
  return sent->result;
}

BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (!msg) return Fail(ERROR_INVALID_PARAMETER);
  Registry& r = Windows();
  std::unique_lock<std::mutex> lock(r.mu);
  // Sent messages run even when the filter matches nothing. The window is checked only afterwards,
  // because one of those procedures may have destroyed it.
  DeliverSent(r, lock);
  if (window && !Find(r, window)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  return TakeMessage(r, window, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0, msg) ? TRUE : FALSE;
}

BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
  if (!msg) return (Fail(ERROR_INVALID_PARAMETER), -1);
  Registry& r = Windows();
  std::unique_lock<std::mutex> lock(r.mu);
  for (;;) {
    // Starts over after a delivery, as the lock was released. Each round thus handles sent
    // messages first, then posted ones, then timers, and waits only if there are none.
    if (DeliverSent(r, lock)) continue;
    if (window && !Find(r, window)) return (Fail(ERROR_INVALID_WINDOW_HANDLE), -1);
    if (TakeMessage(r, window, filterMin, filterMax, true, msg)) return msg->message == WM_QUIT ? FALSE : TRUE;
    const std::optional<ULONGLONG> due = NextDue(r, window, filterMin, filterMax);
    // Waits until the next timer is due or something changes. Under the manual clock a real
    // timeout would mean nothing, so the thread waits until AdvanceTimerClock or a message wakes
    // it.
    if (due && !r.manualClock) {
      const ULONGLONG now = Now(r);
      r.changed.wait_for(lock, std::chrono::milliseconds(*due > now ? *due - now : 0));
    } else {
      r.changed.wait(lock);
    }
  }
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg) return 0;
  Registry& r = Windows();
  std::unique_lock<std::mutex> lock(r.mu);
  if (msg->message == WM_TIMER && msg->lParam) {
    const auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
    // The timer may have been killed, or given another procedure, after the message was taken. The
    // procedure is called only if a timer with the same window, id and procedure still exists.
    const bool live = std::any_of(r.timers.begin(), r.timers.end(), [&](const Timer& t) {
      return t.hwnd == msg->hwnd && t.id == msg->wParam && t.proc == proc;
    });
    if (!live) return 0;
    const DWORD now = static_cast<DWORD>(Now(r));
    lock.unlock();
    proc(msg->hwnd, WM_TIMER, msg->wParam, now);
    return 0;
  }
  if (!msg->hwnd) return 0;  // a thread timer without a procedure
  const Window* w = Find(r, msg->hwnd);
  if (!w) return (Fail(ERROR_INVALID_WINDOW_HANDLE), LRESULT{0});
  const WNDPROC proc = w->proc;
  lock.unlock();
  return CallProc(proc, msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  // Raises a very small interval such as 0 to the minimum, so that a timer taken just now is not
  // due again at once.
  elapse = std::clamp(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  const std::thread::id me = std::this_thread::get_id();
  const ULONGLONG due = Now(r) + elapse;
  if (window) {
    const Window* w = Find(r, window);
    if (!w) return (Fail(ERROR_INVALID_WINDOW_HANDLE), UINT_PTR{0});
    if (w->thread != me) return (Fail(ERROR_ACCESS_DENIED), UINT_PTR{0});
  }
  auto existing = std::find_if(r.timers.begin(), r.timers.end(), [&](const Timer& t) {
    return t.hwnd == window && t.id == id && (window || t.thread == me);
  });
  // Setting a known timer again replaces its procedure and restarts its interval. Id 0 is an
  // ordinary id for a window timer, but for a thread timer it asks for a new one.
  if (existing != r.timers.end() && (window || id != 0)) {
    existing->elapse = elapse;
    existing->proc = proc;
    existing->due = due;
    return window && id == 0 ? 1 : id;
  }
  if (!window) {
    auto inUse = [&](UINT_PTR candidate) {
      return std::any_of(r.timers.begin(), r.timers.end(),
                         [&](const Timer& t) { return !t.hwnd && t.id == candidate; });
    };
    // An id that matches none of the thread's timers is ignored and a fresh number is returned.
    // The first is 0x7F00, and numbers held by any thread's timers are skipped, so KillTimer can
    // find a thread timer by id alone.
    do {
      id = r.nextThreadTimerId++;
    } while (inUse(id));
  }
  r.timers.push_back({window, id, elapse, proc, me, due, r.nextTimerOrder++});
  // The timer is stored under id 0, but 0 as a result would mean failure, so 1 is returned.
  // KillTimer still needs the 0.
  return window && id == 0 ? 1 : id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  if (window && !Find(r, window)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  auto it = std::find_if(r.timers.begin(), r.timers.end(),
                         [&](const Timer& t) { return t.hwnd == window && t.id == id; });
  if (it == r.timers.end()) return Fail(ERROR_INVALID_PARAMETER);
  r.timers.erase(it);
  return TRUE;
}

HHOOK SetWindowsHookExW(int kind, HOOKPROC proc, HINSTANCE, DWORD threadId) {
  if (kind != WH_CBT && kind != WH_MSGFILTER) return (Fail(ERROR_INVALID_HOOK_FILTER), nullptr);
  // Only hooks of the calling thread: system-wide ones are not modelled.
  if (!proc || threadId != GetCurrentThreadId()) return (Fail(ERROR_INVALID_PARAMETER), nullptr);
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  const HHOOK handle = reinterpret_cast<HHOOK>(r.nextHook);
  r.nextHook += kHandleStep;
  // Placed in front, which gives the order newest first that RunHooks and CallNextHookEx both rely
  // on.
  r.hooks.insert(r.hooks.begin(), Hook{handle, kind, proc, std::this_thread::get_id()});
  return handle;
}

BOOL UnhookWindowsHookEx(HHOOK hook) {
  Registry& r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = std::find_if(r.hooks.begin(), r.hooks.end(), [&](const Hook& h) { return h.handle == hook; });
  if (it == r.hooks.end()) return Fail(ERROR_INVALID_HOOK_HANDLE);
  r.hooks.erase(it);
  return TRUE;
}

LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam) {
  Registry& r = Windows();
  HOOKPROC next = nullptr;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = std::find_if(r.hooks.begin(), r.hooks.end(), [&](const Hook& h) { return h.handle == hook; });
    if (it == r.hooks.end()) return 0;
    // A hook passes its own handle, and the search goes on behind it. With A installed before B
    // the list is B, A: B runs first, and its call here reaches A. After the last match the result
    // is 0.
    const Hook self = *it;
    for (++it; it != r.hooks.end(); ++it) {
      if (it->kind == self.kind && it->thread == self.thread) {
        next = it->proc;
        break;
      }
    }
  }
  return next ? next(code, wParam, lParam) : 0;
}

BOOL CallMsgFilterW(LPMSG msg, int code) {
  if (!msg) return FALSE;
  return RunHooks(Windows(), WH_MSGFILTER, code, 0, reinterpret_cast<LPARAM>(msg)) != 0 ? TRUE : FALSE;
}

}  // extern "C"

// ---- cursors: one object per system cursor id, alive for the process.

namespace {
// Has its own lock, apart from the window registry. The cursors are single bytes whose addresses
// serve as handles, so they have to stay allocated while handles are in use.
struct CursorTable {
  std::mutex mutex;
  std::map<uintptr_t, std::unique_ptr<char>> byId;
  HCURSOR current = nullptr;
};
CursorTable& Cursors() {
  static auto* table = new CursorTable;
  return *table;
}
}  // namespace

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) {
  if (instance) return nullptr;  // only the system's cursors exist here
  CursorTable& table = Cursors();
  std::lock_guard lock(table.mutex);
  // The slot is created on first use, and later calls with the same id return the same handle, so
  // callers can compare cursors by handle.
  auto& slot = table.byId[reinterpret_cast<uintptr_t>(name)];
  if (!slot) slot = std::make_unique<char>(0);
  return reinterpret_cast<HCURSOR>(slot.get());
}

HCURSOR SetCursor(HCURSOR cursor) {
  CursorTable& table = Cursors();
  std::lock_guard lock(table.mutex);
  // Swapped under one lock, so each caller gets exactly the cursor that its own call replaced. It
  // is null before the first one is set.
  HCURSOR previous = table.current;
  table.current = cursor;
  return previous;
}

HCURSOR GetCursor() {
  CursorTable& table = Cursors();
  std::lock_guard lock(table.mutex);
  return table.current;
}
