// The state behind the mouse and keyboard functions: capture, focus, the
// pointer, cursors, mouse tracking requests and beeps. One lock; no window
// procedure runs under it.

#include "win32/input.h"

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "last_error.h"

namespace {

using qw::detail::Fail;

// The one shared record behind these functions. Each reads or writes it with mu held and releases
// mu before SendMessageW, since a window procedure that calls GetCapture or GetFocus takes mu
// again and std::mutex is not recursive.
struct Input {
  std::mutex mu;
  HWND capture = nullptr;
  HWND focus = nullptr;
  POINT cursor{0, 0};
  // Holds the TME_HOVER and TME_LEAVE bits requested for each window; a window with no entry
  // counts the same as one with 0.
  std::map<HWND, DWORD> tracked;
  std::set<int> buttons;
  std::vector<UINT> beeps;
};

Input& State() {
  static auto* input = new Input;  // outlives every static destructor
  return *input;
}

constexpr uintptr_t kCursorIds[] = {32512, 32513, 32514, 32649};

}  // namespace

extern "C" {

HWND SetCapture(HWND window) {
  HWND previous;
  {
    Input& in = State();
    std::lock_guard<std::mutex> lock(in.mu);
    previous = in.capture;
    // A null or destroyed window leaves nothing captured rather than failing, so
    // SetCapture(nullptr) acts as a release.
    in.capture = IsWindow(window) ? window : nullptr;
  }
  // Sent after the new capture is stored, so a handler asking GetCapture already sees the new
  // owner. Capturing again with the same window sends nothing.
  if (previous && previous != window) SendMessageW(previous, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(window));
  return previous;
}

BOOL ReleaseCapture() {
  HWND previous;
  {
    Input& in = State();
    std::lock_guard<std::mutex> lock(in.mu);
    previous = in.capture;
    in.capture = nullptr;
  }
  if (previous && IsWindow(previous)) SendMessageW(previous, WM_CAPTURECHANGED, 0, 0);
  return TRUE;
}

HWND GetCapture() {
  Input& in = State();
  std::lock_guard<std::mutex> lock(in.mu);
  // Nothing here is told when a window is destroyed, so a dead handle is dropped at the next
  // query.
  if (in.capture && !IsWindow(in.capture)) in.capture = nullptr;
  return in.capture;
}

HWND SetFocus(HWND window) {
  if (window && !IsWindow(window)) return (Fail(ERROR_INVALID_WINDOW_HANDLE), nullptr);
  HWND previous;
  {
    Input& in = State();
    std::lock_guard<std::mutex> lock(in.mu);
    previous = in.focus;
    // The focus changes before either message goes out: the handlers of WM_KILLFOCUS and
    // WM_SETFOCUS both see the new window in GetFocus. The loser is told first, then the winner.
    in.focus = window;
  }
  if (previous == window) return previous;
  if (previous && IsWindow(previous)) SendMessageW(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
  if (window) SendMessageW(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
  return previous;
}

HWND GetFocus() {
  Input& in = State();
  std::lock_guard<std::mutex> lock(in.mu);
  if (in.focus && !IsWindow(in.focus)) in.focus = nullptr;
  return in.focus;
}

BOOL GetCursorPos(POINT* point) {
  if (!point) return Fail(ERROR_INVALID_PARAMETER);
  Input& in = State();
  std::lock_guard<std::mutex> lock(in.mu);
  *point = in.cursor;
  return TRUE;
}

BOOL SetCursorPos(int x, int y) {
  Input& in = State();
  std::lock_guard<std::mutex> lock(in.mu);
  in.cursor = {x, y};
  return TRUE;
}

BOOL TrackMouseEvent(TRACKMOUSEEVENT* track) {
  if (!track || track->cbSize < sizeof(TRACKMOUSEEVENT)) return Fail(ERROR_INVALID_PARAMETER);
  if (!IsWindow(track->hwndTrack)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  Input& in = State();
  std::lock_guard<std::mutex> lock(in.mu);
  // Requests for one window add up: TME_HOVER followed by TME_LEAVE leaves both set, and
  // TME_CANCEL with TME_LEAVE then leaves only TME_HOVER.
  DWORD& flags = in.tracked[track->hwndTrack];
  if (track->dwFlags & TME_CANCEL)
    flags &= ~(track->dwFlags & (TME_HOVER | TME_LEAVE));
  else
    flags |= track->dwFlags & (TME_HOVER | TME_LEAVE);
  return TRUE;
}

short GetKeyState(int virtualKey) {
  Input& in = State();
  std::lock_guard<std::mutex> lock(in.mu);
  // A key held down sets the top bit, which makes the short negative, so callers may test either <
  // 0 or & 0x8000. Only keys recorded through SetButtonDown count.
  return in.buttons.count(virtualKey) ? static_cast<short>(0x8000) : 0;
}

short GetAsyncKeyState(int virtualKey) { return GetKeyState(virtualKey); }

BOOL MessageBeep(UINT type) {
  Input& in = State();
  std::lock_guard<std::mutex> lock(in.mu);
  in.beeps.push_back(type);
  return TRUE;
}

}  // extern "C"

namespace qw {

std::vector<UINT> Beeps() {
  Input& in = State();
  std::lock_guard<std::mutex> lock(in.mu);
  return in.beeps;
}

void ClearBeeps() {
  Input& in = State();
  std::lock_guard<std::mutex> lock(in.mu);
  in.beeps.clear();
}

// Finds the id by loading each known cursor and comparing handles, which relies on LoadCursorW
// giving the same handle for the same id. No cursor, or one outside kCursorIds, gives 0.
uintptr_t CurrentCursorId() {
  const HCURSOR current = GetCursor();
  for (uintptr_t id : kCursorIds)
    if (current && current == LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(id))) return id;
  return 0;
}

namespace detail {

DWORD TrackedMouse(HWND window) {
  Input& in = State();
  std::lock_guard<std::mutex> lock(in.mu);
  auto it = in.tracked.find(window);
  return it == in.tracked.end() ? 0 : it->second;
}

void ClearTrackedMouse(HWND window, DWORD flags) {
  Input& in = State();
  std::lock_guard<std::mutex> lock(in.mu);
  auto it = in.tracked.find(window);
  if (it == in.tracked.end()) return;
  it->second &= ~flags;
  // An entry goes once its last flag is cleared, so the map does not keep windows that wait for
  // nothing.
  if (!it->second) in.tracked.erase(it);
}

void SetButtonDown(int virtualKey, bool down) {
  Input& in = State();
  std::lock_guard<std::mutex> lock(in.mu);
  if (down)
    in.buttons.insert(virtualKey);
  else
    in.buttons.erase(virtualKey);
}

}  // namespace detail

}  // namespace qw
