// The spin and the slider, with their state in one table keyed by window.

#include <algorithm>
#include <tuple>
#include <utility>

#include "win32/gdi.h"
#include "win32/input.h"
#include "win32/text.h"
#include "win32/updown.h"
#include "window_internal.h"
#include "window_states.h"

namespace {

// Shared by both controls: buddy is used by the spin, page and line by the slider. The slider
// keeps low at or below high; the spin may have them reversed, so its code takes the min and max
// before clamping.
struct State {
  int low = 0;
  int high = 100;
  int pos = 0;
  HWND buddy = nullptr;
  int page = 20;
  int line = 1;
};

template <class R, class F>
R With(HWND hwnd, R fallback, F f) {
  return qw::detail::StatesOf<State>().With(hwnd, fallback, std::move(f));
}

// Call it for WM_NCCREATE and WM_NCDESTROY only: any message other than WM_NCCREATE drops the
// window's state.
LRESULT Lifecycle(HWND hwnd, UINT message, const State& initial) {
  if (message == WM_NCCREATE) {
    qw::detail::StatesOf<State>().Create(hwnd, initial);
    return TRUE;
  }
  qw::detail::StatesOf<State>().Drop(hwnd);
  return 0;
}

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)); }

// ---- the spin

void ShowInBuddy(HWND spin) {
  if (!(StyleOf(spin) & UDS_SETBUDDYINT)) return;
  // The buddy and position are copied out first, so SetWindowTextW, which sends a message to the
  // buddy, runs outside the state callback.
  const auto [buddy, pos] = With(spin, std::pair<HWND, int>{nullptr, 0}, [](State& s) { return std::pair{s.buddy, s.pos}; });
  if (buddy) SetWindowTextW(buddy, qw::FormatWide(u"%d", pos).c_str());
}

// A spin made without a range runs from 100 down to 0, as on Windows: its up
// arrow lowers the position.
constexpr State kSpinDefault{.low = 100, .high = 0};

// `arrow` is +1 for the up arrow, -1 for the down arrow. The parent is told
// the change of position the arrow proposes (negative for the up arrow of a
// falling range) and may alter it before it is made.
void Step(HWND spin, int arrow) {
  const auto [pos, low, high] =
      With(spin, std::tuple<int, int, int>{0, 0, 0}, [](State& s) { return std::tuple{s.pos, s.low, s.high}; });
  NMUPDOWN info{};
  info.iPos = pos;
  // On the default range, 100 down to 0, the up arrow at 50 proposes -1 and leads to 49. On a
  // range from 0 to 100 it proposes +1 and leads to 51.
  info.iDelta = low <= high ? arrow : -arrow;
  HWND parent = GetParent(spin);
  info.hdr.hwndFrom = spin;
  info.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(spin));
  info.hdr.code = UDN_DELTAPOS;
  // A nonzero answer cancels the step, leaving position and buddy as they were. Otherwise iDelta
  // is read back below, with whatever the parent wrote in it.
  if (parent && SendMessageW(parent, WM_NOTIFY, info.hdr.idFrom, reinterpret_cast<LPARAM>(&info))) return;
  const int lo = std::min(low, high), hi = std::max(low, high);
  int next = pos + info.iDelta;
  // On a range from 0 to 10, going up from 10 gives 11, which becomes 0 with UDS_WRAP and stays at
  // 10 without. A wrapped value is within the range, so the second test leaves it alone.
  if (next > hi) next = (StyleOf(spin) & UDS_WRAP) ? lo : hi;
  if (next < lo) next = (StyleOf(spin) & UDS_WRAP) ? hi : lo;
  With(spin, 0, [next](State& s) { return (s.pos = next), 0; });
  ShowInBuddy(spin);
  if (parent) {
    // Sent after the position is stored and shown, so the parent finds both up to date. The
    // message carries only the low 16 bits of the position; UDM_GETPOS32 returns all of it.
    SendMessageW(parent, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, static_cast<WORD>(next)), reinterpret_cast<LPARAM>(spin));
  }
}

void PaintArrows(HWND hwnd) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd, &paint);
  if (!dc) return;
  RECT client;
  GetClientRect(hwnd, &client);
  FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
  RECT up = client, down = client;
  // The same midpoint decides in WM_LBUTTONDOWN which arrow was clicked, so the two must change
  // together.
  up.bottom = down.top = (client.top + client.bottom) / 2;
  FrameRect(dc, &up, GetSysColorBrush(COLOR_BTNSHADOW));
  FrameRect(dc, &down, GetSysColorBrush(COLOR_BTNSHADOW));
  EndPaint(hwnd, &paint);
}

LRESULT SpinProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
    case WM_NCDESTROY:
      return Lifecycle(hwnd, message, kSpinDefault);
    case UDM_SETBUDDY:
      // Returns the previous buddy, or null if there was none.
      return reinterpret_cast<LRESULT>(
          With(hwnd, static_cast<HWND>(nullptr), [&](State& s) { return std::exchange(s.buddy, reinterpret_cast<HWND>(wParam)); }));
    case UDM_GETBUDDY:
      return reinterpret_cast<LRESULT>(With(hwnd, static_cast<HWND>(nullptr), [](State& s) { return s.buddy; }));
    case UDM_SETRANGE:
    case UDM_SETRANGE32:
      return With(hwnd, LRESULT{0}, [&](State& s) {
        if (message == UDM_SETRANGE) {
          // The spin packs its upper limit in the low word and its lower limit in the high word,
          // the reverse of the slider's TBM_SETRANGE. The casts to short keep negative limits:
          // 0xFFFF is read as -1.
          s.low = static_cast<short>(HIWORD(lParam));
          s.high = static_cast<short>(LOWORD(lParam));
        } else {
          s.low = static_cast<int>(wParam);
          s.high = static_cast<int>(lParam);
        }
        // std::clamp needs its bounds in order, and a spin's low may be above its high.
        s.pos = std::clamp(s.pos, std::min(s.low, s.high), std::max(s.low, s.high));
        return LRESULT{0};
      });
    case UDM_GETRANGE:
      return With(hwnd, LRESULT{0}, [](State& s) {
        return static_cast<LRESULT>(MAKELONG(static_cast<WORD>(s.high), static_cast<WORD>(s.low)));
      });
    case UDM_GETRANGE32:
      return With(hwnd, LRESULT{0}, [&](State& s) {
        // Either pointer may be null, and that limit is then not written.
        if (auto* low = reinterpret_cast<int*>(wParam)) *low = s.low;
        if (auto* high = reinterpret_cast<int*>(lParam)) *high = s.high;
        return LRESULT{0};
      });
    case UDM_SETPOS32: {
      const LRESULT old = With(hwnd, LRESULT{0}, [&](State& s) {
        const int previous = s.pos;
        s.pos = std::clamp(static_cast<int>(lParam), std::min(s.low, s.high), std::max(s.low, s.high));
        return static_cast<LRESULT>(previous);
      });
      ShowInBuddy(hwnd);
      return old;
    }
    case UDM_GETPOS32:
      return With(hwnd, LRESULT{0}, [](State& s) { return static_cast<LRESULT>(s.pos); });
    case WM_LBUTTONDOWN: {
      RECT client;
      GetClientRect(hwnd, &client);
      // In a client area 21 pixels high the midpoint is 10, so y = 9 steps up and y = 10 steps
      // down.
      Step(hwnd, GET_Y_LPARAM(lParam) < (client.top + client.bottom) / 2 ? 1 : -1);
      return 0;
    }
    case WM_PAINT:
      PaintArrows(hwnd);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

// ---- the slider

void Move(HWND slider, int code, int target) {
  const int pos = With(slider, 0, [&](State& s) {
    // Callers may pass a target outside the range; the clamp here brings it back. It relies on low
    // not being above high, which the slider's setters keep true.
    s.pos = std::clamp(target, s.low, s.high);
    return s.pos;
  });
  InvalidateRect(slider, nullptr, TRUE);
  if (HWND parent = GetParent(slider)) {
    // Only the two thumb codes carry the position, in the high word. For the others the parent has
    // to ask with TBM_GETPOS, which works because the new position is already stored.
    const WPARAM w = code == TB_THUMBPOSITION || code == TB_THUMBTRACK
                         ? MAKEWPARAM(static_cast<WORD>(code), static_cast<WORD>(pos))
                         : static_cast<WPARAM>(code);
    SendMessageW(parent, WM_HSCROLL, w, reinterpret_cast<LPARAM>(slider));
    // Each move is complete in itself, so the end of tracking follows at once, even when the
    // position did not change.
    SendMessageW(parent, WM_HSCROLL, TB_ENDTRACK, reinterpret_cast<LPARAM>(slider));
  }
}

void PaintSlider(HWND hwnd) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd, &paint);
  if (!dc) return;
  RECT client;
  GetClientRect(hwnd, &client);
  FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
  const auto [pos, low, high] =
      With(hwnd, std::tuple<int, int, int>{0, 0, 0}, [](State& s) { return std::tuple{s.pos, s.low, s.high}; });
  const int mid = (client.top + client.bottom) / 2;
  RECT channel{client.left + 4, mid - 2, client.right - 4, mid + 2};
  FrameRect(dc, &channel, GetSysColorBrush(COLOR_BTNSHADOW));
  // At least 1, so a range with equal ends does not divide by zero.
  const int span = std::max(high - low, 1);
  // In a client area 108 pixels wide the channel runs from 4 to 104. On a range from 0 to 100,
  // position 25 gives x = 4 + 100 * 25 / 100 = 29, and the thumb covers 25 to 33. Multiplying
  // first keeps the fraction that integer division would lose.
  const int x = channel.left + (channel.right - channel.left) * (pos - low) / span;
  RECT thumb{x - 4, client.top + 2, x + 4, client.bottom - 2};
  FillRect(dc, &thumb, GetSysColorBrush(COLOR_BTNSHADOW));
  EndPaint(hwnd, &paint);
}

LRESULT SliderProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
    case WM_NCDESTROY:
      return Lifecycle(hwnd, message, State{});
    case TBM_GETPOS:
      return With(hwnd, LRESULT{0}, [](State& s) { return static_cast<LRESULT>(s.pos); });
    case TBM_GETRANGEMIN:
      return With(hwnd, LRESULT{0}, [](State& s) { return static_cast<LRESULT>(s.low); });
    case TBM_GETRANGEMAX:
      return With(hwnd, LRESULT{0}, [](State& s) { return static_cast<LRESULT>(s.high); });
    case TBM_GETPAGESIZE:
      return With(hwnd, LRESULT{0}, [](State& s) { return static_cast<LRESULT>(s.page); });
    case TBM_GETLINESIZE:
      return With(hwnd, LRESULT{0}, [](State& s) { return static_cast<LRESULT>(s.line); });
    case TBM_SETPOS:
    case TBM_SETRANGE:
    case TBM_SETRANGEMIN:
    case TBM_SETRANGEMAX:
    case TBM_SETPAGESIZE:
    case TBM_SETLINESIZE: {
      const LRESULT result = With(hwnd, LRESULT{0}, [&](State& s) {
        const int value = static_cast<int>(lParam);
        LRESULT previous = 0;
        if (message == TBM_SETRANGE) {
          s.low = static_cast<short>(LOWORD(lParam));
          s.high = static_cast<short>(HIWORD(lParam));
        } else if (message == TBM_SETRANGEMIN) {
          s.low = value;
        } else if (message == TBM_SETRANGEMAX) {
          s.high = value;
        } else if (message == TBM_SETPAGESIZE) {
          // Only the page and line sizes report their old value; the other setters return 0.
          previous = std::exchange(s.page, value);
        } else if (message == TBM_SETLINESIZE) {
          previous = std::exchange(s.line, value);
        } else {
          s.pos = value;
        }
        // Restores low <= high before the clamp, which needs it. The low end wins: with low at 10,
        // setting the maximum to 5 leaves both at 10. The position is then pulled into the new
        // range.
        if (s.high < s.low) s.high = s.low;
        s.pos = std::clamp(s.pos, s.low, s.high);
        return previous;
      });
      InvalidateRect(hwnd, nullptr, TRUE);
      return result;
    }
    case WM_KEYDOWN: {
      const auto [pos, low, high, page, line] = With(hwnd, std::tuple<int, int, int, int, int>{0, 0, 0, 0, 0},
                                                     [](State& s) { return std::tuple{s.pos, s.low, s.high, s.page, s.line}; });
      switch (wParam) {
        case VK_LEFT:
        case VK_UP:
          // Left and up lower the position, right and down raise it. The sums here may leave the
          // range: page up from 5 with a page of 20 asks for -15, which Move turns into the low
          // end.
          Move(hwnd, TB_LINEUP, pos - line);
          break;
        case VK_RIGHT:
        case VK_DOWN:
          Move(hwnd, TB_LINEDOWN, pos + line);
          break;
        case VK_PRIOR:
          Move(hwnd, TB_PAGEUP, pos - page);
          break;
        case VK_NEXT:
          Move(hwnd, TB_PAGEDOWN, pos + page);
          break;
        case VK_HOME:
          Move(hwnd, TB_TOP, low);
          break;
        case VK_END:
          Move(hwnd, TB_BOTTOM, high);
          break;
        default:
          break;
      }
      return 0;
    }
    case WM_LBUTTONDOWN: {
      // Takes the focus so that the keys handled above reach the slider after a click.
      SetFocus(hwnd);
      RECT client;
      GetClientRect(hwnd, &client);
      const auto [low, high] = With(hwnd, std::pair<int, int>{0, 0}, [](State& s) { return std::pair{s.low, s.high}; });
      // The same 4-pixel margins as the channel in PaintSlider, so the thumb lands under the
      // pointer. The width is at least 1, so a very narrow window does not divide by zero.
      const int left = client.left + 4, width = std::max(static_cast<int>(client.right - 4 - left), 1);
      const int x = std::clamp(GET_X_LPARAM(lParam) - left, 0, width);
      // The inverse of the thumb placement: in a client area 108 pixels wide, a click at 54 gives
      // x = 50 of 100, which on a range from 0 to 100 is position 50. Clicks in the margins go to
      // the nearer end.
      Move(hwnd, TB_THUMBPOSITION, low + (high - low) * x / width);
      return 0;
    }
    case WM_PAINT:
      PaintSlider(hwnd);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace

namespace qw::detail {

LRESULT SpinWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return SpinProc(hwnd, message, wParam, lParam);
}
LRESULT SliderWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return SliderProc(hwnd, message, wParam, lParam);
}

}  // namespace qw::detail
