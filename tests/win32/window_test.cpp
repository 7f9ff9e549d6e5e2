// The window registry: handles, text, parents and owners, enabled, visible
// and active state, rectangles and the screen.

#include "win32/window.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "win32/files.h"
#include "win32/settings.h"

namespace {

class ScopedSetting {
 public:
  ScopedSetting(std::string name, const std::string& value) : name_(std::move(name)) {
    qw::SetSetting(name_, value);
  }
  ~ScopedSetting() { qw::ClearSetting(name_); }

 private:
  std::string name_;
};

HWND TopLevel(DWORD style = 0, HWND owner = nullptr, const char16_t* text = u"Main") {
  return CreateWindowExW(0, u"QueltFrame", text, style, 100, 50, 400, 300, owner, nullptr, nullptr,
                         nullptr);
}

HWND Child(HWND parent, int id, int x = 10, int y = 20, DWORD style = WS_VISIBLE) {
  return CreateWindowExW(0, u"Button", u"OK", WS_CHILD | style, x, y, 80, 24, parent,
                         reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
}

using Edges = std::array<LONG, 4>;  // left, top, right, bottom

Edges Of(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

Edges Rect(HWND window) {
  RECT r = {-1, -1, -1, -1};
  GetWindowRect(window, &r);
  return Of(r);
}

// Each test starts with no window active and destroys what it made.
class Windows : public ::testing::Test {
 protected:
  void SetUp() override { SetActiveWindow(nullptr); }
  void TearDown() override {
    for (HWND w : made_) DestroyWindow(w);
  }
  HWND Keep(HWND w) {
    made_.push_back(w);
    return w;
  }

 private:
  std::vector<HWND> made_;
};

TEST_F(Windows, ChildrenKnowTheirParentAndIdAndDieWithIt) {
  HWND main = TopLevel();
  HWND button = Child(main, 1076);
  HWND inner = Child(button, 7);
  ASSERT_TRUE(IsWindow(main) && IsWindow(button) && IsWindow(inner));
  EXPECT_EQ(GetParent(button), main);
  EXPECT_EQ(GetParent(inner), button);
  EXPECT_EQ(GetParent(main), nullptr);
  EXPECT_EQ(GetDlgCtrlID(button), 1076);
  EXPECT_EQ(GetDlgCtrlID(main), 0);

  EXPECT_TRUE(DestroyWindow(main));
  EXPECT_FALSE(IsWindow(main));
  EXPECT_FALSE(IsWindow(button));
  EXPECT_FALSE(IsWindow(inner));
  EXPECT_FALSE(DestroyWindow(main));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  // Handles are not reused: a new window never revives a stale one.
  HWND next = Keep(TopLevel());
  EXPECT_NE(next, main);
  EXPECT_FALSE(IsWindow(main));
}

TEST_F(Windows, RefusesAChildWithoutAParentAndABadParent) {
  EXPECT_EQ(
      CreateWindowExW(0, u"Button", u"", WS_CHILD, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
      nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TLW_WITH_WSCHILD));
  HWND gone = TopLevel();
  DestroyWindow(gone);
  EXPECT_EQ(Child(gone, 1), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(Windows, PopupsReportTheirOwnerAsParent) {
  HWND main = Keep(TopLevel());
  HWND popup = TopLevel(WS_POPUP, main);
  HWND overlapped = TopLevel(WS_OVERLAPPED, main);
  EXPECT_EQ(GetParent(popup), main);
  EXPECT_EQ(GetParent(overlapped), nullptr);
  // Owned windows go with their owner.
  DestroyWindow(main);
  EXPECT_FALSE(IsWindow(popup));
  EXPECT_FALSE(IsWindow(overlapped));
}

TEST_F(Windows, TextIsCopiedWithTruncation) {
  HWND main = Keep(TopLevel(0, nullptr, u"RMS Protection"));
  EXPECT_EQ(GetWindowTextLengthW(main), 14);
  WCHAR buffer[260];
  EXPECT_EQ(GetWindowTextW(main, buffer, 260), 14);
  EXPECT_EQ(std::u16string(buffer), u"RMS Protection");
  WCHAR small[4];
  EXPECT_EQ(GetWindowTextW(main, small, 4), 3);
  EXPECT_EQ(std::u16string(small), u"RMS");
  EXPECT_TRUE(SetWindowTextW(main, nullptr));
  EXPECT_EQ(GetWindowTextW(main, buffer, 260), 0);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_TRUE(SetWindowTextW(main, u"Renamed"));
  EXPECT_EQ(GetWindowTextW(main, buffer, 260), 7);
}

TEST_F(Windows, EnableWindowReportsWhetherItWasDisabled) {
  HWND main = Keep(TopLevel(WS_DISABLED));
  EXPECT_FALSE(IsWindowEnabled(main));
  EXPECT_TRUE(EnableWindow(main, TRUE));
  EXPECT_TRUE(IsWindowEnabled(main));
  EXPECT_FALSE(EnableWindow(main, TRUE));
  EXPECT_FALSE(EnableWindow(main, FALSE));
  EXPECT_FALSE(IsWindowEnabled(main));
  EXPECT_TRUE(EnableWindow(main, FALSE));
  // A disabled parent leaves the child's own state alone.
  HWND button = Child(main, 1);
  EXPECT_TRUE(IsWindowEnabled(button));
}

TEST_F(Windows, VisibilityFollowsTheAncestors) {
  HWND main = Keep(TopLevel());
  HWND button = Child(main, 1);
  EXPECT_FALSE(IsWindowVisible(main));
  EXPECT_FALSE(IsWindowVisible(button));
  EXPECT_FALSE(ShowWindow(main, SW_SHOWNA));
  EXPECT_TRUE(IsWindowVisible(button));
  EXPECT_TRUE(ShowWindow(button, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(button));
  EXPECT_FALSE(ShowWindow(button, SW_HIDE));
  EXPECT_TRUE(IsWindowVisible(GetDesktopWindow()));
}

TEST_F(Windows, ActivationFollowsShowingHidingAndDestroying) {
  EXPECT_EQ(GetActiveWindow(), nullptr);
  HWND main = Keep(TopLevel(WS_VISIBLE));
  EXPECT_EQ(GetActiveWindow(), main);  // a visible top-level window is activated
  HWND dialog = TopLevel(WS_POPUP, main);
  EXPECT_EQ(GetActiveWindow(), main);
  ShowWindow(dialog, SW_SHOWNOACTIVATE);
  EXPECT_EQ(GetActiveWindow(), main);
  ShowWindow(dialog, SW_SHOW);
  EXPECT_EQ(GetActiveWindow(), dialog);
  ShowWindow(dialog, SW_HIDE);
  EXPECT_EQ(GetActiveWindow(), main);  // the owner takes over
  EXPECT_EQ(SetActiveWindow(dialog), main);
  DestroyWindow(dialog);
  EXPECT_EQ(GetActiveWindow(), main);
  DestroyWindow(main);
  EXPECT_EQ(GetActiveWindow(), nullptr);
}

TEST_F(Windows, ActivatingAChildActivatesItsTopLevelWindow) {
  HWND main = Keep(TopLevel());
  HWND button = Child(main, 1);
  EXPECT_EQ(SetActiveWindow(button), nullptr);
  EXPECT_EQ(GetActiveWindow(), main);
  EXPECT_EQ(SetActiveWindow(nullptr), main);
  EXPECT_EQ(GetActiveWindow(), nullptr);
  // The one active window is shared by every thread of the process.
  std::thread([&] { SetActiveWindow(main); }).join();
  EXPECT_EQ(GetActiveWindow(), main);
}

TEST_F(Windows, RectanglesAreInScreenCoordinates) {
  HWND main = Keep(TopLevel());
  HWND button = Child(main, 1, 10, 20);
  HWND inner = Child(button, 2, 1, 2);
  EXPECT_EQ(Rect(main), (Edges{100, 50, 500, 350}));
  EXPECT_EQ(Rect(button), (Edges{110, 70, 190, 94}));
  EXPECT_EQ(Rect(inner), (Edges{111, 72, 191, 96}));

  EXPECT_TRUE(SetWindowPos(main, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE));
  EXPECT_EQ(Rect(main), (Edges{0, 0, 400, 300}));
  EXPECT_EQ(Rect(button), (Edges{10, 20, 90, 44}));
  EXPECT_EQ(GetActiveWindow(), nullptr);
  EXPECT_TRUE(SetWindowPos(main, nullptr, 5, 5, 640, 480, SWP_NOMOVE));
  EXPECT_EQ(Rect(main), (Edges{0, 0, 640, 480}));
  EXPECT_EQ(GetActiveWindow(), main);
  EXPECT_TRUE(MoveWindow(button, 30, 40, -5, 10, TRUE));
  EXPECT_EQ(Rect(button), (Edges{30, 40, 30, 50}));
  RECT unchanged = {1, 2, 3, 4};
  DestroyWindow(inner);
  EXPECT_FALSE(GetWindowRect(inner, &unchanged));
  EXPECT_EQ(Of(unchanged), (Edges{1, 2, 3, 4}));
}

TEST(Screen, DesktopAndWorkAreaComeFromTheSettings) {
  EXPECT_EQ(Rect(GetDesktopWindow()), (Edges{0, 0, 1920, 1080}));
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
  EXPECT_EQ(GetSystemMetrics(SM_CYCAPTION), 23);
  RECT area;
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
  EXPECT_EQ(Of(area), (Edges{0, 0, 1920, 1040}));

  ScopedSetting width("SCREEN_WIDTH", "1280");
  ScopedSetting height("SCREEN_HEIGHT", "1024");
  ScopedSetting taskbar("TASKBAR_HEIGHT", "0");
  EXPECT_EQ(Rect(GetDesktopWindow()), (Edges{0, 0, 1280, 1024}));
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 1024);
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
  EXPECT_EQ(Of(area), (Edges{0, 0, 1280, 1024}));
  EXPECT_FALSE(SystemParametersInfoW(0x0001, 0, &area, 0));
  EXPECT_FALSE(DestroyWindow(GetDesktopWindow()));
}

TEST(WindowRegistry, ThreadsCreatingAndDestroyingGetDistinctHandles) {
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::vector<HWND>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        HWND w = TopLevel();
        HWND c = Child(w, i);
        if (i % 2) {
          kept[t].push_back(w);
        } else {
          DestroyWindow(w);
          EXPECT_FALSE(IsWindow(c));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<HWND> all;
  for (const auto& list : kept) {
    for (HWND w : list) {
      EXPECT_TRUE(IsWindow(w));
      all.insert(w);
      DestroyWindow(w);
    }
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach / 2));
}

}  // namespace
