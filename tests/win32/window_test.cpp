// The window registry: handles, text, parents and owners, enabled, visible
// and active state, rectangles and the screen; window classes, procedures
// and message queues; creation and destruction messages, subclassing,
// hooks, timers and the built-in controls.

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

#include "win32/controls.h"
#include "win32/diagnostics.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/settings.h"
#include "win32/sync.h"

namespace {

// Holds a setting for the length of a scope. The destructor clears it and does not bring back an
// earlier value, so a nested use of the same name would end the outer one as well.
class ScopedSetting {
 public:
  ScopedSetting(std::string name, const std::string& value) : name_(std::move(name)) {
    // Reads name_ and not name, which has been moved from by now.
    qw::SetSetting(name_, value);
  }
  ~ScopedSetting() { qw::ClearSetting(name_); }

 private:
  std::string name_;
};

// A window at 100, 50 of size 400 by 300, so its edges are 100, 50, 500 and 350. With the default
// style it is hidden and therefore does not become active.
HWND TopLevel(DWORD style = 0, HWND owner = nullptr, const char16_t* text = u"Main") {
  return CreateWindowExW(0, u"QueltFrame", text, style, 100, 50, 400, 300, owner, nullptr, nullptr,
                         nullptr);
}

// The position is relative to the parent. The id goes in through the menu argument, as for any
// child window.
HWND Child(HWND parent, int id, int x = 10, int y = 20, DWORD style = WS_VISIBLE) {
  return CreateWindowExW(0, u"Button", u"OK", WS_CHILD | style, x, y, 80, 24, parent,
                         reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
}

using Edges = std::array<LONG, 4>;  // left, top, right, bottom

Edges Of(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

// Starts from -1 on each side so that a failed call gives edges that no expected rectangle here
// has.
Edges Rect(HWND window) {
  RECT r = {-1, -1, -1, -1};
  GetWindowRect(window, &r);
  return Of(r);
}

// Each test starts with no window active and destroys what it made.
class Windows : public ::testing::Test {
 protected:
  // The active window is shared by the whole process, so one left over from an earlier test would
  // change the results.
  void SetUp() override { SetActiveWindow(nullptr); }
  void TearDown() override {
    // A window that a test or its owner already destroyed is no problem here: DestroyWindow just
    // returns FALSE for a dead handle.
    for (HWND w : made_) DestroyWindow(w);
  }
  // Hands the window back so that a creating call can be wrapped in place. Children and owned
  // windows need no Keep when their parent or owner is kept, as they go with it.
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

  // One call takes the whole chain, inner included, although inner is a child of the button and
  // not of main. A second call for the same handle fails.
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
  // A handle that was valid once must be refused as a parent just like one that never existed.
  HWND gone = TopLevel();
  DestroyWindow(gone);
  EXPECT_EQ(Child(gone, 1), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(Windows, PopupsReportTheirOwnerAsParent) {
  HWND main = Keep(TopLevel());
  HWND popup = TopLevel(WS_POPUP, main);
  HWND overlapped = TopLevel(WS_OVERLAPPED, main);
  // Both windows have main as owner, but GetParent tells of it for WS_POPUP only. The owner still
  // takes the overlapped one with it below.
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
  // Four places hold three characters and the terminator, and the result counts the characters:
  // RMS gives 3.
  WCHAR small[4];
  EXPECT_EQ(GetWindowTextW(main, small, 4), 3);
  EXPECT_EQ(std::u16string(small), u"RMS");
  // A null text is taken as the empty text.
  EXPECT_TRUE(SetWindowTextW(main, nullptr));
  EXPECT_EQ(GetWindowTextW(main, buffer, 260), 0);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_TRUE(SetWindowTextW(main, u"Renamed"));
  EXPECT_EQ(GetWindowTextW(main, buffer, 260), 7);
}

TEST_F(Windows, EnableWindowReportsWhetherItWasDisabled) {
  HWND main = Keep(TopLevel(WS_DISABLED));
  EXPECT_FALSE(IsWindowEnabled(main));
  // The result tells the state before the call: TRUE here because the window was created disabled.
  // Repeating TRUE gives FALSE, the first disabling also gives FALSE, and the second one gives
  // TRUE.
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
  // The button has WS_VISIBLE itself, but its hidden parent hides it. Showing main below is enough
  // to make it visible.
  EXPECT_FALSE(IsWindowVisible(button));
  EXPECT_FALSE(ShowWindow(main, SW_SHOWNA));
  EXPECT_TRUE(IsWindowVisible(button));
  // ShowWindow returns whether the window was visible before, so the first hiding gives TRUE and
  // the second FALSE.
  EXPECT_TRUE(ShowWindow(button, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(button));
  EXPECT_FALSE(ShowWindow(button, SW_HIDE));
  EXPECT_TRUE(IsWindowVisible(GetDesktopWindow()));
}

TEST_F(Windows, ActivationFollowsShowingHidingAndDestroying) {
  EXPECT_EQ(GetActiveWindow(), nullptr);
  HWND main = Keep(TopLevel(WS_VISIBLE));
  EXPECT_EQ(GetActiveWindow(), main);  // a visible top-level window is activated
  // The popup is created hidden, so main stays active until SW_SHOW. SW_SHOWNOACTIVATE makes the
  // popup visible without giving it activation.
  HWND dialog = TopLevel(WS_POPUP, main);
  EXPECT_EQ(GetActiveWindow(), main);
  ShowWindow(dialog, SW_SHOWNOACTIVATE);
  EXPECT_EQ(GetActiveWindow(), main);
  ShowWindow(dialog, SW_SHOW);
  EXPECT_EQ(GetActiveWindow(), dialog);
  ShowWindow(dialog, SW_HIDE);
  EXPECT_EQ(GetActiveWindow(), main);  // the owner takes over
  // Returns the window that was active before the call, which is main.
  EXPECT_EQ(SetActiveWindow(dialog), main);
  DestroyWindow(dialog);
  EXPECT_EQ(GetActiveWindow(), main);
  // No owner is left to take over, so no window is active afterwards.
  DestroyWindow(main);
  EXPECT_EQ(GetActiveWindow(), nullptr);
}

TEST_F(Windows, ActivatingAChildActivatesItsTopLevelWindow) {
  HWND main = Keep(TopLevel());
  HWND button = Child(main, 1);
  // Null is the earlier active window and no failure: the next line finds main active, the
  // top-level window above the button.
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
  // The positions add up along the parents: 100 + 10 = 110 and 50 + 20 = 70 for the button, then
  // 110 + 1 = 111 and 70 + 2 = 72 for inner. The size of 80 by 24 gives the other two edges.
  EXPECT_EQ(Rect(button), (Edges{110, 70, 190, 94}));
  EXPECT_EQ(Rect(inner), (Edges{111, 72, 191, 96}));

  // SWP_NOSIZE makes the zero width and height meaningless. The children keep their offsets and so
  // move along with main.
  EXPECT_TRUE(SetWindowPos(main, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE));
  EXPECT_EQ(Rect(main), (Edges{0, 0, 400, 300}));
  EXPECT_EQ(Rect(button), (Edges{10, 20, 90, 44}));
  EXPECT_EQ(GetActiveWindow(), nullptr);
  // SWP_NOMOVE ignores the 5, 5. SWP_NOACTIVATE is missing this time, so the call also makes main
  // active.
  EXPECT_TRUE(SetWindowPos(main, nullptr, 5, 5, 640, 480, SWP_NOMOVE));
  EXPECT_EQ(Rect(main), (Edges{0, 0, 640, 480}));
  EXPECT_EQ(GetActiveWindow(), main);
  // A negative width is held at 0, which puts the right edge on the left one at 30.
  EXPECT_TRUE(MoveWindow(button, 30, 40, -5, 10, TRUE));
  EXPECT_EQ(Rect(button), (Edges{30, 40, 30, 50}));
  // A failed call must leave the caller's rectangle as it was, so this one starts with
  // recognisable values.
  RECT unchanged = {1, 2, 3, 4};
  DestroyWindow(inner);
  EXPECT_FALSE(GetWindowRect(inner, &unchanged));
  EXPECT_EQ(Of(unchanged), (Edges{1, 2, 3, 4}));
}

TEST(Screen, DesktopAndWorkAreaComeFromTheSettings) {
  // The default screen is 1920 by 1080, and the taskbar takes 40 from the height of the work area:
  // 1080 - 40 = 1040.
  EXPECT_EQ(Rect(GetDesktopWindow()), (Edges{0, 0, 1920, 1080}));
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
  EXPECT_EQ(GetSystemMetrics(SM_CYCAPTION), 23);
  RECT area;
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
  EXPECT_EQ(Of(area), (Edges{0, 0, 1920, 1040}));

  // The settings are read when a question is asked, so the same desktop handle reports the new
  // size at once. With a taskbar of 0 the work area is the whole screen. The destructors clear all
  // three settings at the end.
  ScopedSetting width("SCREEN_WIDTH", "1280");
  ScopedSetting height("SCREEN_HEIGHT", "1024");
  ScopedSetting taskbar("TASKBAR_HEIGHT", "0");
  EXPECT_EQ(Rect(GetDesktopWindow()), (Edges{0, 0, 1280, 1024}));
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 1024);
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
  EXPECT_EQ(Of(area), (Edges{0, 0, 1280, 1024}));
  // An action that is not supported fails, and the desktop window cannot be destroyed.
  EXPECT_FALSE(SystemParametersInfoW(0x0001, 0, &area, 0));
  EXPECT_FALSE(DestroyWindow(GetDesktopWindow()));
}

TEST(WindowRegistry, ThreadsCreatingAndDestroyingGetDistinctHandles) {
  constexpr int kThreads = 8, kEach = 200;
  // Sized before the threads start, and each thread appends to its own list alone, so no lock is
  // needed.
  std::vector<std::vector<HWND>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        HWND w = TopLevel();
        HWND c = Child(w, i);
        // Odd rounds keep their window and even ones destroy it at once, so creation and
        // destruction overlap between the threads. The child must go with its parent.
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
  // A set drops duplicates, so 8 * 200 / 2 = 800 entries mean that no handle was given out twice.
  // The windows also outlived the threads that made them.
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
// Guards g_seen, because RecordingProc runs on the thread that owns the window, which is not
// always the test's thread.
std::mutex g_seenMutex;
std::vector<Seen> g_seen;

// Creation, destruction and the frame and visibility notices that go with
// them (WM_NCCALCSIZE, WM_SHOWWINDOW).
bool IsLifecycle(UINT message) {
  return message == WM_NCCREATE || message == WM_CREATE || message == WM_DESTROY || message == WM_NCDESTROY ||
         message == 0x0083 || message == 0x0018;
}

// What the recorder saw apart from creation and destruction, which the
// Lifecycle tests check on their own.
std::vector<Seen> TakeSeen() {
  std::lock_guard<std::mutex> lock(g_seenMutex);
  std::vector<Seen> own;
  // The exchange empties the whole log, lifecycle entries included. Calling TakeSeen without using
  // the result is therefore a way to start afresh.
  for (const Seen& seen : std::exchange(g_seen, {}))
    if (!IsLifecycle(seen.message)) own.push_back(seen);
  return own;
}

// Records the message and answers with wParam + lParam.
LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  {
    // The inner block releases the lock before the procedure answers.
    std::lock_guard<std::mutex> lock(g_seenMutex);
    g_seen.push_back({hwnd, message, wParam, lParam, std::this_thread::get_id()});
  }
  // The sum shows a sender that its own parameters arrived and that the answer came back: 40 and 2
  // give 42.
  return static_cast<LRESULT>(wParam) + lParam;
}

class Messages : public Windows {
 protected:
  static constexpr const char16_t* kClass = u"QueltRecorder";
  void SetUp() override {
    Windows::SetUp();
    // Drops what earlier tests left in the log.
    TakeSeen();
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &RecordingProc;
    windowClass.lpszClassName = kClass;
    atom_ = RegisterClassW(&windowClass);
    ASSERT_NE(atom_, 0);
  }
  void TearDown() override {
    // The windows must go before the class, which cannot be unregistered while one exists. The
    // check below also means that a test that unregisters the class has to register it again.
    Windows::TearDown();
    EXPECT_TRUE(UnregisterClassW(kClass, nullptr));
  }
  HWND Recorder(const char16_t* text = u"Recorder") {
    return Keep(CreateWindowExW(0, kClass, text, 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr));
  }
  // Drains this thread's queue (or one window's) into a list.
  static std::vector<MSG> Drain(HWND only = nullptr, UINT first = 0, UINT last = 0) {
    // PeekMessageW does not wait, so the loop ends as soon as nothing matches. Zero for both first
    // and last means no range filter.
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
  // PM_NOREMOVE must leave the message in place: the drain afterwards still finds all three, in
  // the order of posting and not grouped by window.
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

  // Taking the messages of b leaves those of a in the queue. The range then takes WM_USER + 3,
  // whose lower bound is inclusive, and the last drain finds WM_USER + 1 still there.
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
  // A filter naming a dead window is an error with its own code and not just an empty queue.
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
  // The desktop window exists but takes no posts. A null window is refused as well.
  EXPECT_FALSE(PostMessageW(GetDesktopWindow(), WM_USER, 1, 2));
}

TEST_F(Messages, AFullQueueRefusesFurtherPosts) {
  HWND w = Recorder();
  // wParam counts the posts from 0, so the message taken below can be recognised as the oldest
  // one.
  for (int i = 0; i < QW_POSTED_MESSAGE_LIMIT; ++i) ASSERT_TRUE(PostMessageW(w, WM_USER, i, 0));
  // A full queue refuses the new post and keeps the old ones. Taking a single message makes room
  // for one more.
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
    // wParam names the posting thread and lParam counts its posts. All 8 * 250 = 2000 posts wait
    // in one queue, so the limit on posted messages must not be below that.
    posters.emplace_back([=] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(PostMessageW(w, WM_USER, t, i));
    });
  }
  for (auto& poster : posters) poster.join();
  std::vector<LPARAM> next(kThreads, 0);
  for (const MSG& msg : Drain()) {
    // The check must come before wParam is used as an index. The threads may mix in any way, but
    // the numbers of one thread have to rise without a gap.
    ASSERT_LT(msg.wParam, static_cast<WPARAM>(kThreads));
    EXPECT_EQ(msg.lParam, next[msg.wParam]++);
  }
  for (LPARAM count : next) EXPECT_EQ(count, kEach);
}

TEST_F(Messages, OnlyTheOwningThreadTakesAWindowsMessages) {
  HWND mine = Recorder();
  HWND theirs = nullptr;
  // The creating thread owns the window. It ends here, but the window lives on and still accepts
  // posts.
  std::thread([&] {
    theirs = CreateWindowExW(0, kClass, u"Theirs", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  }).join();
  Keep(theirs);
  ASSERT_TRUE(PostMessageW(theirs, WM_USER + 7, 1, 1));
  ASSERT_TRUE(PostMessageW(mine, WM_USER + 8, 2, 2));
  MSG msg;
  // Naming the window does not help: this thread finds nothing for a window that another thread
  // owns. An unfiltered drain likewise returns only the message for mine.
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
  // Dispatching returns the procedure's answer, 40 + 2 = 42. Sending goes past the queue and gives
  // 5 + 6 = 11 directly.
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
  // The class of this window has no procedure here, so a send is answered with 0. The same 0 comes
  // back for a dead window, where the error code tells the difference.
  HWND plain = Keep(TopLevel());
  EXPECT_EQ(SendMessageW(plain, WM_USER, 1, 1), 0);
  EXPECT_EQ(DispatchMessageW(nullptr), 0);
  DestroyWindow(plain);
  EXPECT_EQ(SendMessageW(plain, WM_USER, 1, 1), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  // Only the message to byAtom reached RecordingProc; the sends to plain left no entry.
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
  // The refusal must leave the class usable: it can still be unregistered once its last window is
  // gone.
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
  // The window is created inside the thread because the creator becomes its owner. The same thread
  // destroys it after the loop, so TearDown can unregister the class.
  std::thread owner([&] {
    w = CreateWindowExW(0, kClass, u"Owner", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ownerThread = std::this_thread::get_id();
    // Set last, after w and ownerThread are written. The test reads both only after it has seen
    // true, and the atomic makes the writes visible to it.
    ready = true;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    DestroyWindow(w);
  });
  while (!ready) std::this_thread::yield();

  // The call blocks until the owner's message loop has run the procedure, then returns its answer
  // across the threads: 100 + 23 = 123.
  EXPECT_EQ(SendMessageW(w, WM_USER + 1, 100, 23), 123);
  EXPECT_EQ(SendMessageW(w, WM_USER + 2, 1, 2), 3);
  ASSERT_TRUE(PostMessageW(w, WM_USER + 3, 0, 0));
  // WM_QUIT ends the loop because GetMessageW returns 0 for it. Being posted last, it comes out
  // after WM_USER + 3, so that message is still dispatched.
  ASSERT_TRUE(PostMessageW(w, WM_QUIT, 0, 0));
  owner.join();

  // The log is read after the join and so is complete. It holds the two sends and the post;
  // WM_QUIT was never dispatched.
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
  // The result is the same whether the post comes before the wait or during it, so the two threads
  // need no further ordering.
  EXPECT_EQ(GetMessageW(&msg, w, 0, 0), TRUE);
  EXPECT_EQ(msg.message, WM_USER + 9);
  poster.join();
  PostMessageW(w, WM_QUIT, 0, 0);
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
  HWND gone = Recorder();
  DestroyWindow(gone);
  // A dead window gives -1, which counts as true in C++. A message loop must therefore test for a
  // result above 0, or it would run on after the error.
  EXPECT_EQ(GetMessageW(&msg, gone, 0, 0), -1);
}

TEST_F(Messages, FindWindowMatchesTopLevelWindowsByClassAndTitle) {
  // Three windows share one title. The first two have the recorder class and other has another
  // class, so the class argument decides which one is found.
  HWND first = Recorder(u"Quelt Find Me");
  HWND second = Recorder(u"Quelt Find Me");
  HWND other = Keep(TopLevel(0, nullptr, u"Quelt Find Me"));
  // Not kept: it goes with its parent, first.
  HWND child = CreateWindowExW(0, kClass, u"Quelt Child Only", WS_CHILD, 0, 0, 1, 1, first, nullptr, nullptr,
                               nullptr);
  ASSERT_NE(child, nullptr);

  EXPECT_EQ(FindWindowW(nullptr, u"quelt find me"), other);  // the newest, case ignored
  EXPECT_EQ(FindWindowW(u"QUELTRECORDER", u"Quelt Find Me"), second);
  // The class atom, passed in place of the name, selects the same class.
  EXPECT_EQ(FindWindowW(reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(atom_)), u"Quelt Find Me"), second);
  EXPECT_EQ(FindWindowW(u"QueltFrame", u"Quelt Find Me"), other);
  EXPECT_EQ(FindWindowW(nullptr, u"Quelt Child Only"), nullptr);  // children are not searched
  EXPECT_EQ(FindWindowW(nullptr, u"Quelt Nowhere"), nullptr);
  DestroyWindow(second);
  EXPECT_EQ(FindWindowW(kClass, u"Quelt Find Me"), first);
}

// ---- Creation and destruction -------------------------------------------------------

struct Event {
  HWND hwnd;
  UINT message;
  bool alive;  // IsWindow while the message is handled
};
// Used without a lock: LifecycleProc runs on the test's own thread, where these windows are
// created and destroyed.
std::vector<Event> g_events;
// What LifecycleProc returns for WM_NCCREATE and, in the next variable, for WM_CREATE. FALSE for
// the first or -1 for the second refuses the window.
LRESULT g_ncCreateAnswer = TRUE;
LRESULT g_createAnswer = 0;
CREATESTRUCTW g_lastCreate{};
// Copied as a string of its own because g_lastCreate keeps just the pointer, which need not be
// valid after the message has been handled.
std::u16string g_lastCreateName;

// Logs a lifecycle message before answering it, so a refused creation still shows the message that
// refused it. Everything but the two creation messages goes on to DefWindowProcW.
LRESULT LifecycleProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (IsLifecycle(message)) g_events.push_back({hwnd, message, IsWindow(hwnd) != FALSE});
  if (message == WM_NCCREATE) {
    g_lastCreate = *reinterpret_cast<CREATESTRUCTW*>(lParam);
    g_lastCreateName = g_lastCreate.lpszName ? g_lastCreate.lpszName : u"";
    return g_ncCreateAnswer;
  }
  if (message == WM_CREATE) return g_createAnswer;
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

std::vector<std::pair<HWND, UINT>> Events() {
  std::vector<std::pair<HWND, UINT>> all;
  for (const Event& e : g_events) all.emplace_back(e.hwnd, e.message);
  return all;
}

class Lifecycle : public Windows {
 protected:
  static constexpr const char16_t* kClass = u"QueltLifecycle";
  void SetUp() override {
    Windows::SetUp();
    g_events.clear();
    // The answers are globals and would keep what a refusal test put there, so both go back to
    // accepting the window.
    g_ncCreateAnswer = TRUE;
    g_createAnswer = 0;
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &LifecycleProc;
    windowClass.lpszClassName = kClass;
    ASSERT_NE(RegisterClassW(&windowClass), 0);
  }
  void TearDown() override {
    Windows::TearDown();
    EXPECT_TRUE(UnregisterClassW(kClass, nullptr));
  }
  // The position, the size and the creation parameter are fixed values that the creation test
  // looks for in the CREATESTRUCTW. The parent argument becomes the owner when the style is not
  // WS_CHILD.
  static HWND Make(HWND parent = nullptr, DWORD style = 0, int id = 0, const char16_t* text = u"w") {
    return CreateWindowExW(0, kClass, text, style, 1, 2, 30, 40, parent,
                           reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr,
                           reinterpret_cast<LPVOID>(0x1234));
  }
};

TEST_F(Lifecycle, CreationSendsNcCreateThenCreateWithTheArguments) {
  HWND w = Keep(Make(nullptr, WS_POPUP, 0, u"Quelt"));
  ASSERT_NE(w, nullptr);
  // The frame is asked for between the two, as on Windows.
  EXPECT_EQ(Events(), (std::vector<std::pair<HWND, UINT>>{{w, WM_NCCREATE}, {w, 0x0083u /* WM_NCCALCSIZE */},
                                                          {w, WM_CREATE}}));
  EXPECT_EQ(g_lastCreate.lpCreateParams, reinterpret_cast<LPVOID>(0x1234));
  EXPECT_EQ(g_lastCreate.x, 1);
  EXPECT_EQ(g_lastCreate.y, 2);
  EXPECT_EQ(g_lastCreate.cx, 30);
  EXPECT_EQ(g_lastCreate.cy, 40);
  EXPECT_EQ(static_cast<DWORD>(g_lastCreate.style), WS_POPUP);
  EXPECT_EQ(g_lastCreateName, u"Quelt");
}

TEST_F(Lifecycle, DestructionTakesOwnedWindowsFirstAndEndsWithTheParentsNcDestroy) {
  HWND owner = Make();
  HWND owned = Make(owner, WS_POPUP);
  HWND child = Make(owner, WS_CHILD, 5);
  HWND grandchild = Make(child, WS_CHILD, 6);
  // Drops the creation messages of the four windows, so the list below is about destruction alone.
  g_events.clear();
  EXPECT_TRUE(DestroyWindow(owner));
  // The owned popup is finished completely before the owner hears anything. Within the tree
  // WM_DESTROY goes from the parent down, and WM_NCDESTROY comes back from the innermost child up.
  EXPECT_EQ(Events(), (std::vector<std::pair<HWND, UINT>>{{owned, WM_DESTROY},
                                                          {owned, WM_NCDESTROY},
                                                          {owner, WM_DESTROY},
                                                          {child, WM_DESTROY},
                                                          {grandchild, WM_DESTROY},
                                                          {grandchild, WM_NCDESTROY},
                                                          {child, WM_NCDESTROY},
                                                          {owner, WM_NCDESTROY}}));
  for (const Event& e : g_events) EXPECT_TRUE(e.alive);  // a window is there until its last message
  for (HWND w : {owner, owned, child, grandchild}) EXPECT_FALSE(IsWindow(w));
}

// One way to refuse: the two answers to give and the messages the window should get for them.
struct Refusal {
  const char* name;
  LRESULT ncCreate;
  LRESULT create;
  std::vector<UINT> messages;
};

// Combines the lifecycle fixture with a parameter, so its SetUp resets the answers before each
// case sets its own.
class CreationRefusals : public Lifecycle, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CreationRefusals, LeaveNoWindowBehind) {
  const Refusal& c = GetParam();
  HWND parent = Keep(TopLevel());
  // Counted after the parent exists, so a difference later could come only from the refused child.
  const size_t windows = qw::WindowCount();
  g_ncCreateAnswer = c.ncCreate;
  g_createAnswer = c.create;
  EXPECT_EQ(Make(parent, WS_CHILD, 9), nullptr);
  EXPECT_EQ(GetDlgItem(parent, 9), nullptr);  // not left among the parent's children
  EXPECT_EQ(qw::WindowCount(), windows);
  std::vector<UINT> messages;
  for (const Event& e : g_events) messages.push_back(e.message);
  EXPECT_EQ(messages, c.messages);
}

// A refusal at WM_NCCREATE gives no WM_DESTROY, just the final WM_NCDESTROY. After -1 from
// WM_CREATE both are sent. The lambda makes the name part of the test's name.
INSTANTIATE_TEST_SUITE_P(
    Windows, CreationRefusals,
    ::testing::Values(Refusal{"NcCreateFalse", FALSE, 0, {WM_NCCREATE, WM_NCDESTROY}},
                      Refusal{"CreateMinusOne", TRUE, -1, {WM_NCCREATE, 0x0083u, WM_CREATE, WM_DESTROY, WM_NCDESTROY}}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(Windows, AChildOfTheDesktopIsATopLevelWindowForFindWindow) {
  // As a view made for messages only: a child style, the desktop as parent.
  HWND view = Keep(CreateWindowExW(0, u"AfxFrameOrView", u"MessageWnd", WS_CHILD | WS_THICKFRAME, 0, 0, 0, 0,
                                   GetDesktopWindow(), nullptr, nullptr, nullptr));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(GetParent(view), GetDesktopWindow());
  EXPECT_TRUE(IsChild(GetDesktopWindow(), view));
  // The search covers top-level windows, and a child of the desktop counts as one in spite of
  // WS_CHILD.
  EXPECT_EQ(FindWindowW(nullptr, u"MessageWnd"), view);
  EXPECT_FALSE(IsWindowVisible(view));
  ShowWindow(view, SW_SHOW);
  EXPECT_TRUE(IsWindowVisible(view));
  EXPECT_EQ(GetActiveWindow(), nullptr);  // a child is never the active window
  EXPECT_TRUE(MoveWindow(view, 5, 6, 10, 10, FALSE));
  // The desktop begins at 0, 0, so positions within it are screen positions: 5 + 10 = 15 and 6 +
  // 10 = 16.
  EXPECT_EQ(Rect(view), (Edges{5, 6, 15, 16}));
  // Posted from another thread, the message goes to the queue of the thread that created the view,
  // where the test picks it up.
  std::thread([view] { EXPECT_TRUE(PostMessageW(view, WM_USER + 3, 0, 0)); }).join();
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, view, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 3);
}

TEST_F(Windows, DialogItemsAreTheDirectChildrenById) {
  HWND main = Keep(TopLevel());
  HWND first = Child(main, 1006);
  HWND second = Child(main, 1025);
  Child(first, 1070);
  // The children are looked up by id, one level deep: 1070 belongs to first and is not found from
  // main.
  EXPECT_EQ(GetDlgItem(main, 1006), first);
  EXPECT_EQ(GetDlgItem(main, 1025), second);
  EXPECT_EQ(GetDlgItem(main, 1070), nullptr);  // a grandchild is not an item
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CONTROL_ID_NOT_FOUND));

  EXPECT_TRUE(SetDlgItemTextW(main, 1025, u"&Encrypt metadata"));
  WCHAR buffer[64];
  // The count covers the text as stored, with the ampersand: 1 + 7 + 1 + 8 = 17.
  EXPECT_EQ(GetDlgItemTextW(main, 1025, buffer, 64), 17u);
  EXPECT_EQ(std::u16string(buffer), u"&Encrypt metadata");
  EXPECT_FALSE(SetDlgItemTextW(main, 4, u"x"));
  // The buffer still holds the earlier text, so this shows that a missing item empties it as well
  // as returning 0.
  EXPECT_EQ(GetDlgItemTextW(main, 4, buffer, 64), 0u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(GetClassNameW(first, buffer, 64), 6);
  EXPECT_EQ(std::u16string(buffer), u"Button");

  // The children stand in the order of their creation: GW_CHILD gives the first, and the next
  // after the last one is null.
  EXPECT_EQ(GetWindow(main, GW_CHILD), first);
  EXPECT_EQ(GetWindow(first, GW_HWNDNEXT), second);
  EXPECT_EQ(GetWindow(second, GW_HWNDNEXT), nullptr);
  EXPECT_EQ(GetWindow(second, GW_HWNDPREV), first);
}

TEST_F(Windows, WindowDataKeepsTheChildStyleAndRefusesUnknownIndices) {
  HWND main = Keep(TopLevel());
  HWND button = Child(main, 3);
  EXPECT_EQ(SetWindowLongPtrW(button, GWLP_USERDATA, 42), 0);
  EXPECT_EQ(GetWindowLongPtrW(button, GWLP_USERDATA), 42);
  // The new style names neither WS_CHILD nor WS_VISIBLE. The first is kept all the same, since a
  // child cannot stop being one this way, while the second is dropped.
  SetWindowLongPtrW(button, GWL_STYLE, WS_DISABLED);
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(button, GWL_STYLE)), WS_CHILD | WS_DISABLED);
  EXPECT_FALSE(IsWindowEnabled(button));
  SetWindowLongPtrW(button, GWL_EXSTYLE, WS_EX_LAYOUTRTL);
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(button, GWL_EXSTYLE)), WS_EX_LAYOUTRTL);
  // Returns the earlier id, 3. The change takes effect at once for GetDlgItem.
  EXPECT_EQ(SetWindowLongPtrW(button, GWLP_ID, 4), 3);
  EXPECT_EQ(GetDlgItem(main, 4), button);
  EXPECT_EQ(GetWindowLongPtrW(button, GWLP_HWNDPARENT), reinterpret_cast<LONG_PTR>(main));

  EXPECT_EQ(GetWindowLongPtrW(button, 8), 0);  // dialog data belongs to dialogs
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
  // A window cannot be left without a procedure: zero is refused and the current one stays.
  EXPECT_EQ(SetWindowLongPtrW(button, GWLP_WNDPROC, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetWindowLongW(button, GWLP_WNDPROC), 0);  // a procedure does not fit 32 bits
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));

  // HWND_TOPMOST shows up as a bit of the extended style. The flags keep position, size and
  // activation, so the zeros in the call change nothing.
  EXPECT_TRUE(SetWindowPos(main, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
  EXPECT_TRUE(GetWindowLongPtrW(main, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_EQ(Rect(main), (Edges{100, 50, 500, 350}));
  EXPECT_EQ(GetActiveWindow(), nullptr);
}

// The procedure that SubclassProc stands in front of. It has to be set before a message reaches
// the subclassed window.
WNDPROC g_super = nullptr;
std::vector<UINT> g_subclassSeen;

LRESULT SubclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // The filter keeps system messages, such as those of the destruction in TearDown, out of the
  // list.
  if (message >= WM_USER) g_subclassSeen.push_back(message);
  if (message == WM_USER + 1) return 77;
  // Goes through CallWindowProcW instead of calling the pointer, as Windows asks of a subclass.
  return CallWindowProcW(g_super, hwnd, message, wParam, lParam);
}

TEST_F(Messages, SubclassingPutsAProcedureInFrontOfThePreviousOne) {
  HWND w = Recorder();
  g_subclassSeen.clear();
  // The call returns the procedure it replaces, which the subclass needs for passing messages on.
  // It is stored before the first send below.
  g_super = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SubclassProc)));
  EXPECT_EQ(g_super, &RecordingProc);
  EXPECT_EQ(GetWindowLongPtrW(w, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&SubclassProc));
  EXPECT_EQ(SendMessageW(w, WM_USER + 1, 1, 2), 77);  // kept by the subclass
  EXPECT_EQ(SendMessageW(w, WM_USER + 2, 1, 2), 3);   // passed on
  EXPECT_EQ(g_subclassSeen, (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));
  const auto seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  // RecordingProc saw just the message that was passed on; the one answered with 77 stopped at the
  // subclass.
  EXPECT_EQ(seen[0].message, WM_USER + 2);
  // A window without a procedure of its own reports DefWindowProcW, so a
  // subclass can always pass on.
  HWND plain = Keep(TopLevel());
  EXPECT_EQ(GetWindowLongPtrW(plain, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&DefWindowProcW));
}

// ---- Hooks -----------------------------------------------------------------------------

struct HookLog {
  std::vector<std::string> calls;
  HHOOK first = nullptr;
  HHOOK second = nullptr;
  bool refuse = false;
  HWND window = nullptr;
  std::u16string name;
  // How many lifecycle messages had been logged when the creation hook ran. 0 means that the hook
  // came before WM_NCCREATE.
  size_t messagesBefore = 0;
};
// The hook procedures are plain functions and need their own handles for CallNextHookEx, so the
// handles live here with the log.
HookLog g_hooks;

LRESULT FirstHook(int code, WPARAM wParam, LPARAM lParam) {
  g_hooks.calls.push_back("first");
  return CallNextHookEx(g_hooks.first, code, wParam, lParam);
}

LRESULT SecondHook(int code, WPARAM wParam, LPARAM lParam) {
  g_hooks.calls.push_back("second");
  if (code == HCBT_CREATEWND) {
    // For HCBT_CREATEWND wParam is the new window, which already has its handle, and lParam leads
    // to its creation arguments.
    g_hooks.window = reinterpret_cast<HWND>(wParam);
    g_hooks.name = reinterpret_cast<CBT_CREATEWNDW*>(lParam)->lpcs->lpszName;
    g_hooks.messagesBefore = g_events.size();
  }
  // A nonzero answer refuses the window. Returning without CallNextHookEx also keeps FirstHook
  // from being asked.
  if (g_hooks.refuse) return 1;
  return CallNextHookEx(g_hooks.second, code, wParam, lParam);
}

TEST_F(Lifecycle, CbtHooksSeeAWindowBeforeItsFirstMessageNewestFirst) {
  g_hooks = HookLog{};
  // Counted before the test installs its own hooks, so it can check at the end that both are gone.
  const size_t hooks = qw::HookCount();
  g_hooks.first = SetWindowsHookExW(WH_CBT, &FirstHook, nullptr, GetCurrentThreadId());
  g_hooks.second = SetWindowsHookExW(WH_CBT, &SecondHook, nullptr, GetCurrentThreadId());
  ASSERT_TRUE(g_hooks.first && g_hooks.second);
  HWND w = Keep(Make(nullptr, 0, 0, u"Hooked"));
  // The hook installed last is called first, and the older one is reached only because SecondHook
  // calls on.
  EXPECT_EQ(g_hooks.calls, (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(g_hooks.window, w);
  EXPECT_EQ(g_hooks.name, u"Hooked");
  EXPECT_EQ(g_hooks.messagesBefore, 0u);

  // Another thread's windows do not reach this thread's hooks.
  g_hooks.calls.clear();
  // The hooks were installed for this thread's id, so a window made and destroyed on another
  // thread leaves the log empty.
  std::thread([] { DestroyWindow(TopLevel()); }).join();
  EXPECT_TRUE(g_hooks.calls.empty());

  // A hook that refuses the window: no window and no message.
  g_hooks.refuse = true;
  g_events.clear();
  // The refusal comes before WM_NCCREATE, so LifecycleProc hears of nothing, not even a
  // WM_NCDESTROY.
  EXPECT_EQ(Make(), nullptr);
  EXPECT_TRUE(g_events.empty());

  EXPECT_TRUE(UnhookWindowsHookEx(g_hooks.second));
  EXPECT_TRUE(UnhookWindowsHookEx(g_hooks.first));
  // A handle is good for one removal; the second try fails with its own error code.
  EXPECT_FALSE(UnhookWindowsHookEx(g_hooks.first));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HOOK_HANDLE));
  EXPECT_EQ(qw::HookCount(), hooks);
  EXPECT_EQ(SetWindowsHookExW(WH_CBT, &FirstHook, nullptr, 0), nullptr);  // no system-wide hooks
  EXPECT_EQ(SetWindowsHookExW(2 /* keyboard */, &FirstHook, nullptr, GetCurrentThreadId()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HOOK_FILTER));
}

LRESULT ClaimingFilter(int code, WPARAM, LPARAM lParam) {
  // The code is tested first, so lParam is read as a message only for the kind of call that passes
  // one. A nonzero answer claims the message.
  return code == MSGF_DIALOGBOX && reinterpret_cast<MSG*>(lParam)->message == WM_USER + 5;
}

TEST(Hooks, MessageFiltersTakeTheMessagesTheyClaim) {
  HHOOK hook = SetWindowsHookExW(WH_MSGFILTER, &ClaimingFilter, nullptr, GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);
  MSG claimed{nullptr, WM_USER + 5, 0, 0, 0, {0, 0}, 0};
  MSG other{nullptr, WM_USER + 6, 0, 0, 0, {0, 0}, 0};
  EXPECT_TRUE(CallMsgFilterW(&claimed, MSGF_DIALOGBOX));
  EXPECT_FALSE(CallMsgFilterW(&other, MSGF_DIALOGBOX));
  // A null message is simply not claimed; ClaimingFilter would otherwise read through the null
  // pointer.
  EXPECT_FALSE(CallMsgFilterW(nullptr, MSGF_DIALOGBOX));
  EXPECT_TRUE(UnhookWindowsHookEx(hook));
  // With the hook removed the same message is no longer claimed.
  EXPECT_FALSE(CallMsgFilterW(&claimed, MSGF_DIALOGBOX));
}

// ---- Timers ------------------------------------------------------------------------------

struct Tick {
  HWND hwnd;
  UINT message;
  UINT_PTR id;
  DWORD time;
};
std::vector<Tick> g_ticks;
// Set by OtherTickProc. The tests expect it to stay false, as the timer with that procedure is
// killed before it can fire and a message naming it for another timer is not run.
bool g_otherTicked = false;

void TickProc(HWND hwnd, UINT message, UINT_PTR id, DWORD time) { g_ticks.push_back({hwnd, message, id, time}); }
void OtherTickProc(HWND, UINT, UINT_PTR, DWORD) { g_otherTicked = true; }

std::vector<UINT_PTR> TickIds() {
  std::vector<UINT_PTR> ids;
  // Takes the log and leaves it empty, so each call tells of the ticks since the last one.
  for (const Tick& t : std::exchange(g_ticks, {})) ids.push_back(t.id);
  return ids;
}

// Timers on the manual clock: nothing fires until the test moves it.
class Timers : public Messages {
 protected:
  void SetUp() override {
    Messages::SetUp();
    g_ticks.clear();
    g_otherTicked = false;
    qw::UseManualTimerClock();
  }
  void TearDown() override {
    // Thread timers belong to no window, so destroying the windows would not end them. Killing one
    // that a test already killed just fails.
    for (UINT_PTR id : threadTimers_) KillTimer(nullptr, id);
    // Empties the queue while the clock is still manual, so nothing is left for the next test. The
    // real clock comes back before the base class destroys the windows.
    qw::PumpMessages();
    qw::UseRealTimerClock();
    Messages::TearDown();
  }
  // Remembers the id for TearDown. The id returned need not be the one requested.
  UINT_PTR ThreadTimer(UINT_PTR requested, UINT elapse) {
    const UINT_PTR id = SetTimer(nullptr, requested, elapse, &TickProc);
    threadTimers_.push_back(id);
    return id;
  }

 private:
  std::vector<UINT_PTR> threadTimers_;
};

TEST_F(Timers, ThreadTimersGetSystemIdsAndFireOncePerDueTime) {
  const UINT_PTR revocation = ThreadTimer(1, 30000);
  const UINT_PTR deferred = ThreadTimer(2, 100);
  const UINT_PTR logServers = ThreadTimer(3, 50000);
  EXPECT_EQ((std::set<UINT_PTR>{revocation, deferred, logServers}).size(), 3u);
  for (UINT_PTR id : {revocation, deferred, logServers}) EXPECT_GE(id, 0x7F00u);  // the requested ids are ignored

  EXPECT_EQ(qw::PumpMessages(), 0u);
  qw::AdvanceTimerClock(99);
  EXPECT_EQ(qw::PumpMessages(), 0u);
  // 99 + 1 reaches the 100 of deferred exactly: a timer is due at its time and not only after it.
  qw::AdvanceTimerClock(1);
  EXPECT_EQ(qw::PumpMessages(), 1u);
  ASSERT_EQ(g_ticks.size(), 1u);
  EXPECT_EQ(g_ticks[0].hwnd, nullptr);
  EXPECT_EQ(g_ticks[0].message, WM_TIMER);
  EXPECT_EQ(g_ticks[0].id, deferred);
  EXPECT_EQ(g_ticks[0].time, static_cast<DWORD>(qw::TimerClockNow()));
  g_ticks.clear();

  // A long wait gives each due timer one tick, earliest due first.
  qw::AdvanceTimerClock(60000);
  EXPECT_EQ(qw::PumpMessages(), 3u);
  EXPECT_EQ(TickIds(), (std::vector<UINT_PTR>{deferred, revocation, logServers}));

  EXPECT_TRUE(KillTimer(nullptr, deferred));
  qw::AdvanceTimerClock(100);
  // The killed timer is silent, and so are the other two: the long wait left no missed ticks
  // behind.
  EXPECT_EQ(qw::PumpMessages(), 0u);
  EXPECT_FALSE(KillTimer(nullptr, deferred));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Timers, TheCallersOwnThreadTimerIdReplacesThatTimer) {
  const UINT_PTR id = ThreadTimer(0, 1000);
  const size_t timers = qw::TimerCount();
  // The id is a live timer of this thread, so it gets the new interval instead of a second timer
  // being added. The count stays the same, and the tick comes at 50 and not at 1000.
  EXPECT_EQ(SetTimer(nullptr, id, 50, &TickProc), id);
  EXPECT_EQ(qw::TimerCount(), timers);
  qw::AdvanceTimerClock(50);
  qw::PumpMessages();
  EXPECT_EQ(TickIds(), (std::vector<UINT_PTR>{id}));
  // Another thread's id is no timer of this thread's: a new timer comes.
  UINT_PTR theirs = 0;
  std::thread([&] {
    // Made and left behind by a thread that ends. It is not in the list of TearDown, so the test
    // kills it itself below.
    theirs = SetTimer(nullptr, 0, 10, &OtherTickProc);
  }).join();
  const UINT_PTR mine = ThreadTimer(theirs, 10);
  EXPECT_NE(mine, theirs);
  EXPECT_TRUE(KillTimer(nullptr, theirs));  // thread timers die by id from any thread
  // The interval is at least USER_TIMER_MINIMUM.
  const UINT_PTR quick = ThreadTimer(0, 0);
  qw::AdvanceTimerClock(USER_TIMER_MINIMUM - 1);
  qw::PumpMessages();
  // Drops the ticks of the other timers that came due during the first step. One more millisecond
  // then brings quick to its minimum interval.
  g_ticks.clear();
  qw::AdvanceTimerClock(1);
  qw::PumpMessages();
  const std::vector<UINT_PTR> ids = TickIds();
  // Searches the list instead of comparing it whole, as other timers may tick at the same moment.
  EXPECT_NE(std::find(ids.begin(), ids.end(), quick), ids.end());
  EXPECT_FALSE(g_otherTicked);
}

TEST_F(Timers, WindowTimersComeAfterPostedMessagesAndDieWithTheirWindow) {
  HWND w = Recorder();
  HWND other = Recorder();
  // Unlike a thread timer, a window's timer keeps the id it was asked for.
  EXPECT_EQ(SetTimer(w, 7, 20, nullptr), 7u);
  ASSERT_TRUE(PostMessageW(w, WM_USER + 1, 0, 0));
  qw::AdvanceTimerClock(20);
  MSG msg;
  // The timer is already due, but it belongs to w and so does not pass a filter for another
  // window.
  EXPECT_FALSE(PeekMessageW(&msg, other, 0, 0, PM_REMOVE));                // another window's filter
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_USER + 2, WM_USER + 9, PM_REMOVE));  // a range without WM_TIMER
  const auto all = Drain();
  ASSERT_EQ(all.size(), 2u);
  // The posted message comes first although the timer was due when both were looked for. Without a
  // timer procedure the lParam of WM_TIMER is 0.
  EXPECT_EQ(all[0].message, WM_USER + 1);
  EXPECT_EQ(all[1].message, WM_TIMER);
  EXPECT_EQ(all[1].hwnd, w);
  EXPECT_EQ(all[1].wParam, 7u);
  EXPECT_EQ(all[1].lParam, 0);

  // Looking without taking leaves the timer due.
  qw::AdvanceTimerClock(20);
  ASSERT_TRUE(PeekMessageW(&msg, w, 0, 0, PM_NOREMOVE));
  ASSERT_TRUE(PeekMessageW(&msg, w, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_TIMER);
  // With lParam 0 there is no procedure to call, so the message goes to RecordingProc, which
  // answers 7 + 0.
  EXPECT_EQ(DispatchMessageW(&msg), static_cast<LRESULT>(7));  // the window procedure: wParam + lParam
  const auto seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, WM_TIMER);
  // Taking the message used up the tick; the next one needs another 20 on the clock.
  EXPECT_FALSE(PeekMessageW(&msg, w, 0, 0, PM_REMOVE));

  const size_t timers = qw::TimerCount();
  DestroyWindow(w);
  // Destroying the window removed its one timer, so killing it afterwards fails.
  EXPECT_EQ(qw::TimerCount(), timers - 1);
  EXPECT_FALSE(KillTimer(w, 7));
  EXPECT_EQ(SetTimer(w, 7, 20, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  HWND theirs = nullptr;
  std::thread([&] { theirs = TopLevel(); }).join();
  Keep(theirs);
  EXPECT_EQ(SetTimer(theirs, 1, 20, nullptr), 0u);  // a window's timers are its thread's
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(Timers, DispatchRunsOnlyTheProcedureOfALiveTimer) {
  const UINT_PTR id = ThreadTimer(0, 10);
  // The id is that of a live timer, but the procedure is not the one it was set with. Dispatching
  // must compare the two and not just call what lParam points to.
  MSG forged{nullptr, WM_TIMER, id, reinterpret_cast<LPARAM>(&OtherTickProc), 0, {0, 0}, 0};
  DispatchMessageW(&forged);
  EXPECT_FALSE(g_otherTicked);
  MSG real{nullptr, WM_TIMER, id, reinterpret_cast<LPARAM>(&TickProc), 0, {0, 0}, 0};
  // The clock has not moved: dispatching asks whether the timer exists, not whether it is due.
  // Once it is killed, the same message does nothing.
  DispatchMessageW(&real);
  EXPECT_EQ(TickIds(), (std::vector<UINT_PTR>{id}));
  KillTimer(nullptr, id);
  DispatchMessageW(&real);
  EXPECT_TRUE(g_ticks.empty());
}

TEST_F(Timers, GetMessageWakesWhenTheClockReachesATimer) {
  const UINT_PTR id = ThreadTimer(0, 500);
  // The order of the two threads does not matter. The timer is either due when GetMessageW looks,
  // or the advancing clock has to wake the waiting call.
  std::thread advancer([] { qw::AdvanceTimerClock(500); });
  MSG msg;
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  advancer.join();
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(msg.wParam, id);
  DispatchMessageW(&msg);
  EXPECT_EQ(TickIds(), (std::vector<UINT_PTR>{id}));
}

// ---- Controls ------------------------------------------------------------------------------

class Controls : public Messages {
 protected:
  // The control is a child of the page and goes with it, so the tests keep just the page.
  HWND Control(HWND parent, const char16_t* className, DWORD style, int id, const char16_t* text = u"") {
    return CreateWindowExW(0, className, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 50, 12, parent,
                           reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
  }
  static std::vector<std::u16string> ComboItems(HWND combo) {
    std::vector<std::u16string> items;
    const LRESULT n = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
      // CB_GETLBTEXT is not told the size of the buffer, so an item must be shorter than 64
      // characters.
      WCHAR text[64];
      SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
      items.emplace_back(text);
    }
    return items;
  }
  // Returns the index the item ended up at, which depends on the order in a sorted box.
  static LRESULT Add(HWND combo, const char16_t* text) {
    return SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
  }
};

TEST_F(Controls, ASortedComboKeepsItsOrderAndItsSelectionFollowsTheItem) {
  HWND page = Recorder();
  HWND combo = Control(page, WC_COMBOBOXW, CBS_DROPDOWNLIST | CBS_SORT, 1166);
  EXPECT_EQ(Add(combo, u"beta"), 0);
  EXPECT_EQ(Add(combo, u"Alpha"), 0);
  EXPECT_EQ(Add(combo, u"gamma"), 2);
  EXPECT_EQ(Add(combo, u"alpha"), 1);  // after its equal, ignoring case
  // Index 2 is beta, as the list is Alpha, alpha, beta, gamma. Aardvark then goes in front and
  // moves beta, and the selection with it, to 3.
  EXPECT_EQ(SendMessageW(combo, CB_SETCURSEL, 2, 0), 2);
  EXPECT_EQ(Add(combo, u"Aardvark"), 0);
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 3);  // still "beta"
  EXPECT_EQ(SendMessageW(combo, CB_INSERTSTRING, 1, reinterpret_cast<LPARAM>(u"zz")), 1);  // inserting never sorts
  // -1 appends: six items are there, so the new index is 6. An index beyond the end, such as 99,
  // is refused.
  EXPECT_EQ(SendMessageW(combo, CB_INSERTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(u"end")), 6);
  EXPECT_EQ(SendMessageW(combo, CB_INSERTSTRING, 99, reinterpret_cast<LPARAM>(u"x")), CB_ERR);
  EXPECT_EQ(ComboItems(combo),
            (std::vector<std::u16string>{u"Aardvark", u"zz", u"Alpha", u"alpha", u"beta", u"gamma", u"end"}));
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 4);

  // The search starts after the given index, so -1 begins with the first item. It ignores case but
  // wants the whole text, which is why alp is not found.
  auto find = [&](intptr_t after, const char16_t* text) {
    return SendMessageW(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(after), reinterpret_cast<LPARAM>(text));
  };
  EXPECT_EQ(find(-1, u"ALPHA"), 2);
  EXPECT_EQ(find(2, u"alpha"), 3);
  EXPECT_EQ(find(3, u"alpha"), 2);  // wraps around
  EXPECT_EQ(find(-1, u"alp"), CB_ERR);

  // Item 4 is beta, the selected one, so the checks below can follow its data and the selection
  // together.
  EXPECT_EQ(SendMessageW(combo, CB_SETITEMDATA, 4, 2), 0);
  EXPECT_EQ(SendMessageW(combo, CB_GETITEMDATA, 4, 0), 2);
  EXPECT_EQ(SendMessageW(combo, CB_GETITEMDATA, 99, 0), CB_ERR);
  EXPECT_EQ(SendMessageW(combo, CB_GETLBTEXTLEN, 4, 0), 4);
  // Returns how many items remain. Of the seven, six are left, and beta moves from 4 to 3.
  EXPECT_EQ(SendMessageW(combo, CB_DELETESTRING, 0, 0), 6);
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 3);
  EXPECT_EQ(SendMessageW(combo, CB_GETITEMDATA, 3, 0), 2);  // the data moves with its item
  // This deletes the selected item itself. The selection is cleared and does not pass on to a
  // neighbour.
  EXPECT_EQ(SendMessageW(combo, CB_DELETESTRING, 3, 0), 5);
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), CB_ERR);
  EXPECT_EQ(SendMessageW(combo, CB_SETCURSEL, 1, 0), 1);
  EXPECT_EQ(SendMessageW(combo, CB_SETCURSEL, 99, 0), CB_ERR);
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), CB_ERR);  // a bad index clears it
  SendMessageW(combo, CB_RESETCONTENT, 0, 0);
  EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 0);

  // Only a user's choice notifies the parent, not the program's own calls.
  for (const Seen& seen : TakeSeen()) EXPECT_NE(seen.message, WM_COMMAND);
  // Unsorted boxes append.
  HWND links = Control(page, WC_COMBOBOXW, CBS_DROPDOWNLIST, 1070);
  Add(links, u"In the Browser");
  Add(links, u"In Quelt");
  EXPECT_EQ(ComboItems(links), (std::vector<std::u16string>{u"In the Browser", u"In Quelt"}));
}

struct ButtonCase {
  const char* name;
  DWORD type;
  // As many clicks are made as there are entries; the test takes its count from this list.
  std::vector<LRESULT> afterClicks;  // the check state after each of two clicks
  LRESULT setIndeterminate;          // the state after BM_SETCHECK BST_INDETERMINATE
};

class Buttons : public Controls, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(Buttons, ClicksChangeTheCheckAsTheTypeSaysAndNotifyTheParent) {
  const ButtonCase& c = GetParam();
  HWND page = Recorder();
  HWND button = Control(page, WC_BUTTONW, c.type, 1006);
  // Drops what the page received while the button was made, so the log below holds the clicks
  // alone.
  TakeSeen();
  for (size_t i = 0; i < c.afterClicks.size(); ++i) {
    SendMessageW(button, BM_CLICK, 0, 0);
    EXPECT_EQ(SendMessageW(button, BM_GETCHECK, 0, 0), c.afterClicks[i]) << "click " << i + 1;
  }
  const auto seen = TakeSeen();
  // Each click tells the page once, even for the types whose check does not change.
  ASSERT_EQ(seen.size(), c.afterClicks.size());
  for (const Seen& s : seen) {
    EXPECT_EQ(s.hwnd, page);
    EXPECT_EQ(s.message, WM_COMMAND);
    // The low word carries the control id and the high word the notification; lParam is the
    // button's handle.
    EXPECT_EQ(s.wParam, MAKEWPARAM(1006, BN_CLICKED));
    EXPECT_EQ(s.lParam, reinterpret_cast<LPARAM>(button));
  }
  SendMessageW(button, BM_SETCHECK, BST_INDETERMINATE, 0);
  EXPECT_EQ(SendMessageW(button, BM_GETCHECK, 0, 0), c.setIndeterminate);
  // A disabled button takes no click.
  const LRESULT before = SendMessageW(button, BM_GETCHECK, 0, 0);
  EnableWindow(button, FALSE);
  // Neither the check changes nor does the page hear of this click.
  SendMessageW(button, BM_CLICK, 0, 0);
  EXPECT_EQ(SendMessageW(button, BM_GETCHECK, 0, 0), before);
  EXPECT_TRUE(TakeSeen().empty());
}

// The plain check box stays at 0 because its type leaves the change to the program, while the
// automatic ones step on: 1, 0 with two states and 1, 2 with three. Asking for the third state on
// a two-state box gives BST_CHECKED, and on a push button or group box nothing.
INSTANTIATE_TEST_SUITE_P(
    Windows, Buttons,
    ::testing::Values(ButtonCase{"Push", BS_PUSHBUTTON, {0, 0}, 0}, ButtonCase{"DefPush", BS_DEFPUSHBUTTON, {0, 0}, 0},
                      ButtonCase{"Manual", BS_CHECKBOX, {0, 0}, BST_CHECKED},
                      ButtonCase{"Auto", BS_AUTOCHECKBOX, {1, 0}, BST_CHECKED},
                      ButtonCase{"AutoThreeState", BS_AUTO3STATE, {1, 2}, BST_INDETERMINATE},
                      ButtonCase{"Group", BS_GROUPBOX, {0, 0}, 0}),
    [](const ::testing::TestParamInfo<ButtonCase>& info) { return std::string(info.param.name); });

TEST_F(Controls, StaticsHoldTheirImagesAndToolTipsTheirTools) {
  HWND page = Recorder();
  HWND icon = Control(page, WC_STATICW, SS_ICON, 1167);
  // Made-up handle values: the test just wants back what it put in and never draws them.
  const auto first = reinterpret_cast<HICON>(0x51), second = reinterpret_cast<HICON>(0x52);
  EXPECT_EQ(SendMessageW(icon, STM_SETICON, reinterpret_cast<WPARAM>(first), 0), 0);
  EXPECT_EQ(SendMessageW(icon, STM_GETICON, 0, 0), reinterpret_cast<LRESULT>(first));
  // Setting an image returns the one it replaces, also when the first came through STM_SETICON.
  // Asking for a bitmap where an icon is held gives 0.
  EXPECT_EQ(SendMessageW(icon, STM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(second)),
            reinterpret_cast<LRESULT>(first));
  EXPECT_EQ(SendMessageW(icon, STM_GETIMAGE, IMAGE_BITMAP, 0), 0);

  HWND tip = Keep(CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, 0, 0, 0, 0,
                                  page, nullptr, nullptr, nullptr));
  ASSERT_NE(tip, nullptr);
  WCHAR text[] = u"Changes will take effect after restarting the application.";
  // With TTF_IDISHWND the tool's id is a window handle, here that of the icon. Together with the
  // page it identifies the tool in later messages.
  TOOLINFOW tool{sizeof(TOOLINFOW), TTF_IDISHWND | TTF_SUBCLASS, page, reinterpret_cast<UINT_PTR>(icon), {}, nullptr,
                 text, 0, nullptr};
  EXPECT_EQ(SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool)), TRUE);
  // The text pointer holds a string number, 16, instead of an address, so the text has to be
  // loaded from the program's resources.
  TOOLINFOW byResource{sizeof(TOOLINFOW), 0, page, 9, {}, nullptr, const_cast<LPWSTR>(MAKEINTRESOURCEW(16)),
                       0, nullptr};
  EXPECT_EQ(SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&byResource)), TRUE);
  TOOLINFOW tooSmall = tool;
  // A structure size too small for the tool information is refused, and the count stays at 2.
  tooSmall.cbSize = 40;
  EXPECT_EQ(SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tooSmall)), FALSE);
  EXPECT_EQ(SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0), 2);

  WCHAR buffer[80];
  // The copy keeps the window and id that find the tool; its text pointer now says where to write
  // the answer.
  TOOLINFOW query = tool;
  query.lpszText = buffer;
  EXPECT_EQ(SendMessageW(tip, TTM_GETTEXTW, 80, reinterpret_cast<LPARAM>(&query)), 58);
  EXPECT_EQ(std::u16string(buffer), text);
  // A size of 8 includes the terminator, so seven characters fit, just the first word.
  EXPECT_EQ(SendMessageW(tip, TTM_GETTEXTW, 8, reinterpret_cast<LPARAM>(&query)), 7);
  EXPECT_EQ(std::u16string(buffer), u"Changes");
  query = byResource;
  query.lpszText = buffer;
  SendMessageW(tip, TTM_GETTEXTW, 80, reinterpret_cast<LPARAM>(&query));
  EXPECT_EQ(std::u16string(buffer), u"First of block two");  // the program's string 16

  // Returns the width set before, where -1 means that none was set.
  EXPECT_EQ(SendMessageW(tip, TTM_SETMAXTIPWIDTH, 0, 220), -1);
  EXPECT_EQ(SendMessageW(tip, TTM_GETMAXTIPWIDTH, 0, 0), 220);
  // One automatic value sets all three delays: 300 to appear, ten times that to stay, 3000, and a
  // fifth of it to appear again, 60.
  SendMessageW(tip, TTM_SETDELAYTIME, TTDT_AUTOMATIC, MAKELPARAM(300, 0));
  EXPECT_EQ(SendMessageW(tip, TTM_GETDELAYTIME, TTDT_INITIAL, 0), 300);
  EXPECT_EQ(SendMessageW(tip, TTM_GETDELAYTIME, TTDT_AUTOPOP, 0), 3000);
  EXPECT_EQ(SendMessageW(tip, TTM_GETDELAYTIME, TTDT_RESHOW, 0), 60);
  // The tool is found by its window and id, and byResource remains.
  SendMessageW(tip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  EXPECT_EQ(SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0), 1);
}

}  // namespace
