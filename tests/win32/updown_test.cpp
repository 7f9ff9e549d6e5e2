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

// With refuse set, the parent answers the spin's notification with 1, which stops the step.
struct Heard {
  std::vector<std::string> events;
  bool refuse = false;
};
Heard* g_heard = nullptr;

// The spin asks before a step with the current position and the change, and reports afterwards
// with the new position in the high word. The cast to short keeps negative positions negative.
// TB_ENDTRACK goes to DefWindowProcW, so a key press leaves one entry in the log and not two.
LRESULT ParentProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (g_heard && message == WM_NOTIFY && reinterpret_cast<const NMHDR*>(lParam)->code == UDN_DELTAPOS) {
    const auto* info = reinterpret_cast<const NMUPDOWN*>(lParam);
    g_heard->events.push_back("delta " + std::to_string(info->iPos) + " " + std::to_string(info->iDelta));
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
  // For a child window the menu argument carries the control id. Widening the id to intptr_t first
  // gives the cast to a handle a value of pointer size.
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
  // The lower end travels in wParam, an unsigned type, hence the cast of -2; the upper end is
  // lParam.
  SendMessageW(spin, UDM_SETRANGE32, static_cast<WPARAM>(-2), 2);
  SendMessageW(spin, UDM_SETPOS32, 0, 1);
  qw::DialogUser user(parent_);
  // The spin is 20 high: a click at y 2 hits the upper arrow and one at y 18 the lower. From 1 the
  // position goes to 2, stays there, then returns to 1, which the buddy shows.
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
  // At the end of the range the spin still asks and reports, so the second click logs delta 2 1
  // and vscroll 2. The refused click logs its question but no vscroll.
  EXPECT_EQ(heard_.events, (std::vector<std::string>{"delta 1 1", "vscroll 2", "delta 2 1", "vscroll 2", "delta 2 -1",
                                                     "vscroll 1", "delta 1 -1"}));
  // Wrapping, and a position set beyond the range is held at its end.
  heard_.refuse = false;
  // The new style replaces the old one whole, so UDS_SETBUDDYINT goes as UDS_WRAP comes. Position
  // 99 is held at 2, and one step up from there lands on -2.
  SetWindowLongPtrW(spin, GWL_STYLE, WS_CHILD | WS_VISIBLE | UDS_WRAP);
  SendMessageW(spin, UDM_SETPOS32, 0, 99);
  EXPECT_EQ(SendMessageW(spin, UDM_GETPOS32, 0, 0), 2);
  user.LeftClickAtWindow(spin, 8, 2);
  EXPECT_EQ(SendMessageW(spin, UDM_GETPOS32, 0, 0), -2);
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
  // The arrows move by 1 and the page keys by the 10 set above. At an end the position stays, as
  // with VK_NEXT at 100, but the parent is still told once.
  for (const Case& c : {Case{VK_RIGHT, 51, "hscroll 1"}, Case{VK_LEFT, 50, "hscroll 0"}, Case{VK_NEXT, 60, "hscroll 3"},
                        Case{VK_PRIOR, 50, "hscroll 2"}, Case{VK_END, 100, "hscroll 7"}, Case{VK_NEXT, 100, "hscroll 3"},
                        Case{VK_HOME, 0, "hscroll 6"}, Case{VK_PRIOR, 0, "hscroll 2"}}) {
    heard_.events.clear();
    SendMessageW(slider, WM_KEYDOWN, c.key, 0);
    EXPECT_EQ(SendMessageW(slider, TBM_GETPOS, 0, 0), c.pos) << c.key;
    EXPECT_EQ(heard_.events, std::vector<std::string>{c.heard}) << c.key;
  }
  heard_.events.clear();
  // The last key left the slider at 0. A click at x 54 of 108 goes straight to 50 and not one page
  // on.
  user.LeftClickAtWindow(slider, 54, 10);  // the middle of the channel
  EXPECT_EQ(SendMessageW(slider, TBM_GETPOS, 0, 0), 50);
  EXPECT_EQ(heard_.events, std::vector<std::string>{"hscroll 4"});
  SendMessageW(slider, TBM_SETPOS, TRUE, 500);
  EXPECT_EQ(SendMessageW(slider, TBM_GETPOS, 0, 0), 100);
}

}  // namespace
