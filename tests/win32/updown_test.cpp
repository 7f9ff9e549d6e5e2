// The spin and the slider: steps within the range that the parent may
// refuse, the buddy showing the position, wrapping; the slider's keys and
// clicks and what the parent hears of each move.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/dialog_user.h"
#include "win32/input.h"
#include "win32/updown.h"

namespace {

struct Heard {
  std::vector<std::string> events;
  bool refuse = false;
  int delta = 0;  // non-zero: the parent alters the proposed change to it
};
Heard* g_heard = nullptr;

LRESULT ParentProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (g_heard && message == WM_NOTIFY && reinterpret_cast<const NMHDR*>(lParam)->code == UDN_DELTAPOS) {
    auto* info = reinterpret_cast<NMUPDOWN*>(lParam);
    g_heard->events.push_back("delta " + std::to_string(info->iPos) + " " + std::to_string(info->iDelta));
    if (g_heard->delta) info->iDelta = g_heard->delta;
    return g_heard->refuse ? 1 : 0;
  }
  if (g_heard && message == WM_VSCROLL) {
    g_heard->events.push_back("vscroll " + std::to_string(static_cast<short>(HIWORD(wParam))));
    return 0;
  }
  if (g_heard && message == WM_HSCROLL && LOWORD(wParam) != TB_ENDTRACK) {
    g_heard->events.push_back("hscroll " + std::to_string(LOWORD(wParam)));
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

class UpDown : public ::testing::Test {
 protected:
  void SetUp() override {
    g_heard = &heard_;
    WNDCLASSW wc{};
    wc.lpfnWndProc = &ParentProc;
    wc.lpszClassName = u"QueltSpinParent";
    RegisterClassW(&wc);
    parent_ = CreateWindowExW(0, u"QueltSpinParent", u"", WS_POPUP | WS_VISIBLE, 0, 0, 300, 100, nullptr, nullptr,
                              nullptr, nullptr);
  }
  void TearDown() override {
    DestroyWindow(parent_);
    UnregisterClassW(u"QueltSpinParent", nullptr);
    g_heard = nullptr;
  }
  HWND Make(const char16_t* cls, DWORD style, int id, int width, int height) {
    return CreateWindowExW(0, cls, nullptr, WS_CHILD | WS_VISIBLE | style, 0, 0, width, height, parent_,
                           reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
  }
  Heard heard_;
  HWND parent_ = nullptr;
};

TEST_F(UpDown, TheSpinStepsWithinItsRangeAndShowsItsPositionInItsBuddy) {
  HWND edit = Make(WC_EDITW, 0, 10, 60, 20);
  HWND spin = Make(UPDOWN_CLASSW, UDS_SETBUDDYINT, 11, 16, 20);
  SendMessageW(spin, UDM_SETBUDDY, reinterpret_cast<WPARAM>(edit), 0);
  SendMessageW(spin, UDM_SETRANGE32, static_cast<WPARAM>(-2), 2);
  SendMessageW(spin, UDM_SETPOS32, 0, 1);
  qw::DialogUser user(parent_);
  user.LeftClickAtWindow(spin, 8, 2);  // up
  user.LeftClickAtWindow(spin, 8, 2);  // up, held at the end
  EXPECT_EQ(SendMessageW(spin, UDM_GETPOS32, 0, 0), 2);
  user.LeftClickAtWindow(spin, 8, 18);  // down
  WCHAR text[16] = {};
  GetWindowTextW(edit, text, 16);
  EXPECT_EQ(std::u16string(text), u"1");
  heard_.refuse = true;
  user.LeftClickAtWindow(spin, 8, 18);
  EXPECT_EQ(SendMessageW(spin, UDM_GETPOS32, 0, 0), 1) << "refused by the parent";
  EXPECT_EQ(heard_.events, (std::vector<std::string>{"delta 1 1", "vscroll 2", "delta 2 1", "vscroll 2", "delta 2 -1",
                                                     "vscroll 1", "delta 1 -1"}));
  // Wrapping, and a position set beyond the range is held at its end.
  heard_.refuse = false;
  SetWindowLongPtrW(spin, GWL_STYLE, WS_CHILD | WS_VISIBLE | UDS_WRAP);
  SendMessageW(spin, UDM_SETPOS32, 0, 99);
  EXPECT_EQ(SendMessageW(spin, UDM_GETPOS32, 0, 0), 2);
  user.LeftClickAtWindow(spin, 8, 2);
  EXPECT_EQ(SendMessageW(spin, UDM_GETPOS32, 0, 0), -2);
}

// A spin made without a range runs from 100 down to 0, and what the parent
// hears is the change of position, whose sign follows the range's direction.
TEST_F(UpDown, TheDefaultRangeFallsAndTheDeltaFollowsTheRange) {
  HWND plain = Make(UPDOWN_CLASSW, 0, 13, 16, 20);
  EXPECT_EQ(SendMessageW(plain, UDM_GETRANGE, 0, 0), MAKELONG(0, 100)) << "upper 0 in the low word, lower 100";
  int low = -1, high = -1;
  SendMessageW(plain, UDM_GETRANGE32, reinterpret_cast<WPARAM>(&low), reinterpret_cast<LPARAM>(&high));
  EXPECT_EQ(low, 100);
  EXPECT_EQ(high, 0);
  DestroyWindow(plain);

  struct Case {
    const char* name;
    int low, high;  // -1: the default range; -2: 10 down to 0 by UDM_SETRANGE
    bool up;
    int start;
    std::string heard;
    LRESULT after;
  };
  const Case cases[] = {
      {"default, up lowers", -1, -1, true, 50, "delta 50 -1", 49},
      {"default, down raises", -1, -1, false, 50, "delta 50 1", 51},
      {"default, up held at 0", -1, -1, true, 0, "delta 0 -1", 0},
      {"rising, up raises", 0, 10, true, 5, "delta 5 1", 6},
      {"rising, down lowers", 0, 10, false, 5, "delta 5 -1", 4},
      {"falling, up lowers", 10, 0, true, 5, "delta 5 -1", 4},
      {"falling, down raises", 10, 0, false, 5, "delta 5 1", 6},
      {"through UDM_SETRANGE, falling", -2, -3, true, 5, "delta 5 -1", 4},
  };
  qw::DialogUser user(parent_);
  for (const Case& c : cases) {
    HWND spin = Make(UPDOWN_CLASSW, 0, 14, 16, 20);
    if (c.low == -2) {
      SendMessageW(spin, UDM_SETRANGE, 0, MAKELPARAM(0, 10));  // upper 0, lower 10
    } else if (c.low != -1) {
      SendMessageW(spin, UDM_SETRANGE32, static_cast<WPARAM>(c.low), c.high);
    }
    SendMessageW(spin, UDM_SETPOS32, 0, c.start);
    heard_.events.clear();
    user.LeftClickAtWindow(spin, 8, c.up ? 2 : 18);
    ASSERT_FALSE(heard_.events.empty()) << c.name;
    EXPECT_EQ(heard_.events.front(), c.heard) << c.name;
    EXPECT_EQ(SendMessageW(spin, UDM_GETPOS32, 0, 0), c.after) << c.name;
    DestroyWindow(spin);
  }
}

// The parent may alter the proposed change before it is made.
TEST_F(UpDown, TheParentsAlteredDeltaIsTheOneMade) {
  HWND spin = Make(UPDOWN_CLASSW, 0, 15, 16, 20);
  SendMessageW(spin, UDM_SETRANGE32, 0, 100);
  SendMessageW(spin, UDM_SETPOS32, 0, 10);
  heard_.delta = 5;
  qw::DialogUser user(parent_);
  user.LeftClickAtWindow(spin, 8, 2);
  EXPECT_EQ(SendMessageW(spin, UDM_GETPOS32, 0, 0), 15);
}

TEST_F(UpDown, TheSliderMovesByItsKeysAndClicks) {
  HWND slider = Make(TRACKBAR_CLASSW, 0, 12, 108, 20);
  SendMessageW(slider, TBM_SETRANGE, TRUE, MAKELPARAM(0, 100));
  SendMessageW(slider, TBM_SETPAGESIZE, 0, 10);
  SendMessageW(slider, TBM_SETPOS, TRUE, 50);
  qw::DialogUser user(parent_);
  struct Case {
    UINT key;
    LRESULT pos;
    std::string heard;
  };
  for (const Case& c : {Case{VK_RIGHT, 51, "hscroll 1"}, Case{VK_LEFT, 50, "hscroll 0"}, Case{VK_NEXT, 60, "hscroll 3"},
                        Case{VK_PRIOR, 50, "hscroll 2"}, Case{VK_END, 100, "hscroll 7"}, Case{VK_NEXT, 100, "hscroll 3"},
                        Case{VK_HOME, 0, "hscroll 6"}, Case{VK_PRIOR, 0, "hscroll 2"}}) {
    heard_.events.clear();
    SendMessageW(slider, WM_KEYDOWN, c.key, 0);
    EXPECT_EQ(SendMessageW(slider, TBM_GETPOS, 0, 0), c.pos) << c.key;
    EXPECT_EQ(heard_.events, std::vector<std::string>{c.heard}) << c.key;
  }
  heard_.events.clear();
  user.LeftClickAtWindow(slider, 54, 10);  // the middle of the channel
  EXPECT_EQ(SendMessageW(slider, TBM_GETPOS, 0, 0), 50);
  EXPECT_EQ(heard_.events, std::vector<std::string>{"hscroll 4"});
  SendMessageW(slider, TBM_SETPOS, TRUE, 500);
  EXPECT_EQ(SendMessageW(slider, TBM_GETPOS, 0, 0), 100);
}

}  // namespace
