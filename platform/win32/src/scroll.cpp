// Scroll bar state per window and bar, under one lock.

#include "win32/scroll.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "last_error.h"
#include "win32/gdi.h"

namespace {

struct Bar {
  SCROLLINFO info{sizeof(SCROLLINFO), 0, 0, 0, 0, 0, 0};
  bool enabled = true;
};

struct Bars {
  std::mutex mu;
  std::map<std::pair<HWND, int>, Bar> bars;
};

Bars& All() {
  static auto* bars = new Bars;  // outlives every static destructor
  return *bars;
}

DWORD StyleOf(int bar) { return bar == SB_VERT ? WS_VSCROLL : WS_HSCROLL; }

// Touches only the window's style bits, not the stored Bar. SB_BOTH needs its own case because
// StyleOf maps everything except SB_VERT to the horizontal style.
void SetShown(HWND window, int bar, bool show) {
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  const DWORD flags = bar == SB_BOTH ? (WS_VSCROLL | WS_HSCROLL) : StyleOf(bar);
  SetWindowLongPtrW(window, GWL_STYLE, static_cast<LONG>(show ? style | flags : style & ~flags));
}

}  // namespace

extern "C" {

// Merges the fields chosen by fMask into the stored state, then fits page and position to the
// result on every call, so narrowing the range alone can also move the position. Returns the
// position after clamping, which may differ from the one asked for.
int SetScrollInfo(HWND window, int bar, const SCROLLINFO* info, BOOL) {
  if (!info || (bar != SB_VERT && bar != SB_HORZ)) return (qw::detail::Fail(ERROR_INVALID_PARAMETER), 0);
  if (!IsWindow(window)) return (qw::detail::Fail(ERROR_INVALID_WINDOW_HANDLE), 0);
  bool scrolls = true;
  int position = 0;
  {
    Bars& b = All();
    std::lock_guard<std::mutex> lock(b.mu);
    Bar& state = b.bars[{window, bar}];
    SCROLLINFO& s = state.info;
    if (info->fMask & SIF_RANGE) {
      s.nMin = info->nMin;
      s.nMax = std::max(info->nMin, info->nMax);
    }
    if (info->fMask & SIF_PAGE) s.nPage = info->nPage;
    if (info->fMask & SIF_POS) s.nPos = info->nPos;
    const int span = s.nMax - s.nMin + 1;
    s.nPage = std::min<UINT>(s.nPage, static_cast<UINT>(span));
    // The last page must end at nMax, so the position stops short of it. With range 0 to 99 and
    // page 10, highest is 99 - 9 = 90, and a requested 95 is stored as 90. A page of 0 takes
    // nothing off.
    const int highest = s.nMax - std::max(0, static_cast<int>(s.nPage) - 1);
    s.nPos = std::clamp(s.nPos, s.nMin, std::max(s.nMin, highest));
    // A page covering the whole span leaves nothing to scroll: page 100 over 0 to 99 gives false.
    // SIF_DISABLENOSCROLL then disables the bar; without it the bar is hidden below.
    scrolls = static_cast<int>(s.nPage) < span;
    if (info->fMask & SIF_DISABLENOSCROLL) state.enabled = scrolls;
    position = s.nPos;
  }
  // Runs after the lock's scope has closed: the mutex is not recursive, so a call back into these
  // functions from the style change would otherwise deadlock.
  if (!scrolls && !(info->fMask & SIF_DISABLENOSCROLL)) SetShown(window, bar, false);
  return position;
}

BOOL GetScrollInfo(HWND window, int bar, SCROLLINFO* info) {
  if (!info || !IsWindow(window)) return FALSE;
  Bars& b = All();
  std::lock_guard<std::mutex> lock(b.mu);
  auto it = b.bars.find({window, bar});
  // A bar never set reads as all zeros, and the lookup adds no entry.
  const SCROLLINFO s = it == b.bars.end() ? SCROLLINFO{sizeof(SCROLLINFO), 0, 0, 0, 0, 0, 0} : it->second.info;
  if (info->fMask & SIF_RANGE) {
    info->nMin = s.nMin;
    info->nMax = s.nMax;
  }
  if (info->fMask & SIF_PAGE) info->nPage = s.nPage;
  if (info->fMask & SIF_POS) info->nPos = s.nPos;
  // No separate drag position is kept, so the tracking position is the stored one.
  if (info->fMask & SIF_TRACKPOS) info->nTrackPos = s.nPos;
  return TRUE;
}

BOOL ShowScrollBar(HWND window, int bar, BOOL show) {
  if (!IsWindow(window)) return qw::detail::Fail(ERROR_INVALID_WINDOW_HANDLE);
  SetShown(window, bar, show != FALSE);
  return TRUE;
}

BOOL EnableScrollBar(HWND window, UINT bar, UINT arrows) {
  if (!IsWindow(window)) return qw::detail::Fail(ERROR_INVALID_WINDOW_HANDLE);
  Bars& b = All();
  std::lock_guard<std::mutex> lock(b.mu);
  // There is one flag per bar, not per arrow: any value but ESB_ENABLE_BOTH disables the whole
  // bar.
  for (int which : {SB_HORZ, SB_VERT})
    if (bar == SB_BOTH || static_cast<int>(bar) == which) b.bars[{window, which}].enabled = arrows == ESB_ENABLE_BOTH;
  return TRUE;
}

BOOL ScrollWindow(HWND window, int dx, int dy, const RECT*, const RECT*) {
  if (!IsWindow(window)) return qw::detail::Fail(ERROR_INVALID_WINDOW_HANDLE);
  for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    RECT r;
    GetWindowRect(child, &r);
    // GetWindowRect gives screen coordinates while a child is placed in its parent's client area,
    // hence the conversion. A child at client (10, 40) scrolled by dy = -15 lands at (10, 25).
    POINT at{r.left, r.top};
    ScreenToClient(window, &at);
    SetWindowPos(child, nullptr, at.x + dx, at.y + dy, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  return TRUE;
}

}  // extern "C"

namespace qw {

bool ScrollBarEnabled(HWND window, int bar) {
  Bars& b = All();
  std::lock_guard<std::mutex> lock(b.mu);
  auto it = b.bars.find({window, bar});
  // A bar without an entry counts as enabled, matching the default in Bar.
  return it == b.bars.end() || it->second.enabled;
}

}  // namespace qw
