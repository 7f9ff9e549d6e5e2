// The window registry: handles, text, parents and owners, enabled, visible
// and active state, rectangles and the screen; window classes, procedures
// and message queues.

#include "win32/window.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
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

// ---- Window classes, procedures and messages ---------------------------------------

// What the recording procedure saw, per message: window, number, parameters
// and the thread it ran on.
struct Seen {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  std::thread::id thread;
};
std::mutex g_seenMutex;
std::vector<Seen> g_seen;

std::vector<Seen> TakeSeen() {
  std::lock_guard<std::mutex> lock(g_seenMutex);
  return std::exchange(g_seen, {});
}

// Records the message and answers with wParam + lParam.
LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  {
    std::lock_guard<std::mutex> lock(g_seenMutex);
    g_seen.push_back({hwnd, message, wParam, lParam, std::this_thread::get_id()});
  }
  return static_cast<LRESULT>(wParam) + lParam;
}

class Messages : public Windows {
 protected:
  static constexpr const char16_t* kClass = u"QueltRecorder";
  void SetUp() override {
    Windows::SetUp();
    TakeSeen();
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &RecordingProc;
    windowClass.lpszClassName = kClass;
    atom_ = RegisterClassW(&windowClass);
    ASSERT_NE(atom_, 0);
  }
  void TearDown() override {
    Windows::TearDown();
    EXPECT_TRUE(UnregisterClassW(kClass, nullptr));
  }
  HWND Recorder(const char16_t* text = u"Recorder") {
    return Keep(CreateWindowExW(0, kClass, text, 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr));
  }
  // Drains this thread's queue (or one window's) into a list.
  static std::vector<MSG> Drain(HWND only = nullptr, UINT first = 0, UINT last = 0) {
    std::vector<MSG> all;
    MSG msg;
    while (PeekMessageW(&msg, only, first, last, PM_REMOVE)) all.push_back(msg);
    return all;
  }
  ATOM atom_ = 0;
};

TEST_F(Messages, PostedMessagesComeOutOldestFirstAcrossWindows) {
  HWND a = Recorder();
  HWND b = Keep(TopLevel());  // a window of an unregistered class has a queue too
  ASSERT_TRUE(PostMessageW(a, WM_USER + 1, 11, 12));
  ASSERT_TRUE(PostMessageW(b, WM_USER + 2, 21, -22));
  ASSERT_TRUE(PostMessageW(a, WM_USER + 3, 31, 32));

  MSG msg{};
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));  // looking leaves it there
  EXPECT_EQ(msg.hwnd, a);
  EXPECT_EQ(msg.message, WM_USER + 1);
  const auto all = Drain();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].hwnd, a);
  EXPECT_EQ(all[0].wParam, 11u);
  EXPECT_EQ(all[0].lParam, 12);
  EXPECT_EQ(all[1].hwnd, b);
  EXPECT_EQ(all[1].message, WM_USER + 2);
  EXPECT_EQ(all[1].lParam, -22);
  EXPECT_EQ(all[2].message, WM_USER + 3);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_TRUE(TakeSeen().empty());  // taking a message does not run the procedure
}

TEST_F(Messages, PeekFiltersByWindowAndByRange) {
  HWND a = Recorder();
  HWND b = Recorder();
  PostMessageW(a, WM_USER + 1, 0, 0);
  PostMessageW(b, WM_USER + 2, 0, 0);
  PostMessageW(a, WM_USER + 3, 0, 0);
  PostMessageW(b, WM_USER + 4, 0, 0);

  const auto ofB = Drain(b);
  ASSERT_EQ(ofB.size(), 2u);
  EXPECT_EQ(ofB[0].message, WM_USER + 2);
  EXPECT_EQ(ofB[1].message, WM_USER + 4);
  const auto inRange = Drain(nullptr, WM_USER + 3, WM_USER + 9);
  ASSERT_EQ(inRange.size(), 1u);
  EXPECT_EQ(inRange[0].message, WM_USER + 3);
  const auto rest = Drain();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].message, WM_USER + 1);

  MSG msg;
  HWND gone = Recorder();
  DestroyWindow(gone);
  EXPECT_FALSE(PeekMessageW(&msg, gone, 0, 0, PM_REMOVE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(PeekMessageW(nullptr, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(Messages, PostingToAMissingWindowFailsAndDestroyingDropsTheQueue) {
  HWND w = Recorder();
  PostMessageW(w, WM_USER, 1, 2);
  DestroyWindow(w);
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_FALSE(PostMessageW(w, WM_USER, 1, 2));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(PostMessageW(nullptr, WM_USER, 1, 2));
  EXPECT_FALSE(PostMessageW(GetDesktopWindow(), WM_USER, 1, 2));
}

TEST_F(Messages, AFullQueueRefusesFurtherPosts) {
  HWND w = Recorder();
  for (int i = 0; i < QW_POSTED_MESSAGE_LIMIT; ++i) ASSERT_TRUE(PostMessageW(w, WM_USER, i, 0));
  EXPECT_FALSE(PostMessageW(w, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, w, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 0u);
  EXPECT_TRUE(PostMessageW(w, WM_USER, 0, 0));  // room again
}

TEST_F(Messages, PostsFromManyThreadsAllArriveInEachThreadsOrder) {
  HWND w = Recorder();
  constexpr int kThreads = 8, kEach = 250;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([=] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(PostMessageW(w, WM_USER, t, i));
    });
  }
  for (auto& poster : posters) poster.join();
  std::vector<LPARAM> next(kThreads, 0);
  for (const MSG& msg : Drain()) {
    ASSERT_LT(msg.wParam, static_cast<WPARAM>(kThreads));
    EXPECT_EQ(msg.lParam, next[msg.wParam]++);
  }
  for (LPARAM count : next) EXPECT_EQ(count, kEach);
}

TEST_F(Messages, OnlyTheOwningThreadTakesAWindowsMessages) {
  HWND mine = Recorder();
  HWND theirs = nullptr;
  std::thread([&] {
    theirs = CreateWindowExW(0, kClass, u"Theirs", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  }).join();
  Keep(theirs);
  ASSERT_TRUE(PostMessageW(theirs, WM_USER + 7, 1, 1));
  ASSERT_TRUE(PostMessageW(mine, WM_USER + 8, 2, 2));
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, theirs, 0, 0, PM_REMOVE));
  const auto here = Drain();
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0].hwnd, mine);
  // The message still waits for a thread that owns the window: none.
  EXPECT_TRUE(DestroyWindow(theirs));
}

TEST_F(Messages, DispatchAndSendRunTheClassProcedure) {
  HWND w = Recorder();
  ASSERT_TRUE(PostMessageW(w, WM_USER + 5, 40, 2));
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(DispatchMessageW(&msg), 42);
  EXPECT_EQ(SendMessageW(w, WM_USER + 6, 5, 6), 11);
  const auto seen = TakeSeen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].hwnd, w);
  EXPECT_EQ(seen[0].message, WM_USER + 5);
  EXPECT_EQ(seen[1].message, WM_USER + 6);
  EXPECT_EQ(seen[1].thread, std::this_thread::get_id());

  // The atom stands for the name; a class without a procedure answers 0.
  HWND byAtom = Keep(CreateWindowExW(0, reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(atom_)), u"", 0, 0, 0,
                                     1, 1, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(SendMessageW(byAtom, WM_USER, 1, 1), 2);
  HWND plain = Keep(TopLevel());
  EXPECT_EQ(SendMessageW(plain, WM_USER, 1, 1), 0);
  EXPECT_EQ(DispatchMessageW(nullptr), 0);
  DestroyWindow(plain);
  EXPECT_EQ(SendMessageW(plain, WM_USER, 1, 1), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(TakeSeen().size(), 1u);
}

TEST_F(Messages, ClassesAreRegisteredOnceAndKeptWhileTheyHaveWindows) {
  WNDCLASSW again{};
  again.lpfnWndProc = &RecordingProc;
  again.lpszClassName = u"QUELTRECORDER";  // names ignore case
  EXPECT_EQ(RegisterClassW(&again), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
  WNDCLASSW noProc{};
  noProc.lpszClassName = u"QueltNoProc";
  EXPECT_EQ(RegisterClassW(&noProc), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  HWND w = Recorder();
  EXPECT_FALSE(UnregisterClassW(kClass, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
  DestroyWindow(w);
  EXPECT_TRUE(UnregisterClassW(kClass, nullptr));
  EXPECT_FALSE(UnregisterClassW(kClass, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = &RecordingProc;
  windowClass.lpszClassName = kClass;
  EXPECT_NE(RegisterClassW(&windowClass), 0);  // for TearDown
}

TEST_F(Messages, SendFromAnotherThreadRunsOnTheOwnersThread) {
  HWND w = nullptr;
  std::thread::id ownerThread;
  std::atomic<bool> ready{false};
  std::thread owner([&] {
    w = CreateWindowExW(0, kClass, u"Owner", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ownerThread = std::this_thread::get_id();
    ready = true;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    DestroyWindow(w);
  });
  while (!ready) std::this_thread::yield();

  EXPECT_EQ(SendMessageW(w, WM_USER + 1, 100, 23), 123);
  EXPECT_EQ(SendMessageW(w, WM_USER + 2, 1, 2), 3);
  ASSERT_TRUE(PostMessageW(w, WM_USER + 3, 0, 0));
  ASSERT_TRUE(PostMessageW(w, WM_QUIT, 0, 0));
  owner.join();

  const auto seen = TakeSeen();
  ASSERT_EQ(seen.size(), 3u);
  for (const Seen& one : seen) EXPECT_EQ(one.thread, ownerThread);
  EXPECT_EQ(seen[0].message, WM_USER + 1);
  EXPECT_EQ(seen[2].message, WM_USER + 3);
  EXPECT_FALSE(IsWindow(w));
}

TEST_F(Messages, GetMessageWaitsForAPostFromAnotherThread) {
  HWND w = Recorder();
  std::thread poster([w] { PostMessageW(w, WM_USER + 9, 9, 0); });
  MSG msg;
  EXPECT_EQ(GetMessageW(&msg, w, 0, 0), TRUE);
  EXPECT_EQ(msg.message, WM_USER + 9);
  poster.join();
  PostMessageW(w, WM_QUIT, 0, 0);
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
  HWND gone = Recorder();
  DestroyWindow(gone);
  EXPECT_EQ(GetMessageW(&msg, gone, 0, 0), -1);
}

TEST_F(Messages, FindWindowMatchesTopLevelWindowsByClassAndTitle) {
  HWND first = Recorder(u"Quelt Find Me");
  HWND second = Recorder(u"Quelt Find Me");
  HWND other = Keep(TopLevel(0, nullptr, u"Quelt Find Me"));
  HWND child = CreateWindowExW(0, kClass, u"Quelt Child Only", WS_CHILD, 0, 0, 1, 1, first, nullptr, nullptr,
                               nullptr);
  ASSERT_NE(child, nullptr);

  EXPECT_EQ(FindWindowW(nullptr, u"quelt find me"), other);  // the newest, case ignored
  EXPECT_EQ(FindWindowW(u"QUELTRECORDER", u"Quelt Find Me"), second);
  EXPECT_EQ(FindWindowW(reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(atom_)), u"Quelt Find Me"), second);
  EXPECT_EQ(FindWindowW(u"QueltFrame", u"Quelt Find Me"), other);
  EXPECT_EQ(FindWindowW(nullptr, u"Quelt Child Only"), nullptr);  // children are not searched
  EXPECT_EQ(FindWindowW(nullptr, u"Quelt Nowhere"), nullptr);
  DestroyWindow(second);
  EXPECT_EQ(FindWindowW(kClass, u"Quelt Find Me"), first);
}

}  // namespace
