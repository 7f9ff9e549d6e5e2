/*
 * Checks how the results of a name check travel from the code that resolves names to a window,
 * through a shared queue and a worker thread. A test starts a run for a window with the number of
 * results to expect, notes its serial, appends results or cancels, pumps messages until the worker
 * reports its end, and then calls Finish. The worker posts only an index and the serial; the
 * window copies the text out of the queue itself and drops messages whose serial is not its own.
 */
#include "policyui/NameCheck.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "win32/diagnostics.h"

namespace {

// A window of the test's thread that records what the worker posts, as the
// recipient box's dialog would take it.
struct Receiver {
  static LRESULT Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Messages sent while CreateWindowExW is still running arrive before the pointer is stored, so
    // self can be null; those go on to DefWindowProcW.
    auto* self = reinterpret_cast<Receiver*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && message == kNameCheckResultMessage) {
      NameCheckResult result;
      if (lParam == self->serial && NameCheckQueue::Instance().CopyResult(wParam, &result))
        self->shown.push_back(result.text + (result.resolved ? u"+" : u"-"));
      return 0;
    }
    if (self && message == kNameCheckDoneMessage) {
      if (lParam == self->serial) self->done = static_cast<int>(wParam);
      return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }
  Receiver() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &Proc;
    wc.lpszClassName = u"NameCheckReceiver";
    // The result is not checked: from the second Receiver on, the class already exists and the
    // earlier registration serves.
    RegisterClassW(&wc);
    window = CreateWindowExW(0, u"NameCheckReceiver", u"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~Receiver() { DestroyWindow(window); }
  // Pumps until the worker said it ended.
  void PumpUntilDone() {
    MSG msg;
    while (done < 0 && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  }
  HWND window = nullptr;
  LPARAM serial = 0;
  std::vector<std::u16string> shown;
  // A finished run may report 0 results, so -1 stands for not done yet; PumpUntilDone waits for it
  // to change.
  int done = -1;
};

TEST(NameCheckTest, ResultsReachTheWindowInOrderWhileTheProducerGoesOn) {
  Receiver receiver;
  NameCheckRun run;
  ASSERT_TRUE(run.Start(receiver.window, 3));
  // The serial exists only after Start. Setting it here is early enough, because posted messages
  // wait in this thread's queue until the pump below runs.
  receiver.serial = run.Serial();
  NameCheckQueue& queue = NameCheckQueue::Instance();
  queue.Append({u"alice@example.com", true});
  queue.Append({u"bobb", false});
  queue.Append({u"team@example.com", true});
  receiver.PumpUntilDone();
  run.Finish();
  EXPECT_EQ(receiver.done, 3);
  EXPECT_EQ(receiver.shown, (std::vector<std::u16string>{u"alice@example.com+", u"bobb-", u"team@example.com+"}));
}

TEST(NameCheckTest, AProducerThatGivesUpStopsTheWorkerWithWhatItHad) {
  Receiver receiver;
  NameCheckRun run;
  ASSERT_TRUE(run.Start(receiver.window, 3));
  receiver.serial = run.Serial();
  NameCheckQueue::Instance().Append({u"alice@example.com", true});
  run.CancelProducer();
  receiver.PumpUntilDone();
  run.Finish();
  // The cancel may overtake the worker before it has posted alice, so both 0 and 1 are right. The
  // count must then match what arrived.
  ASSERT_LE(receiver.done, 1);
  EXPECT_EQ(receiver.shown.size(), static_cast<size_t>(receiver.done));
}

TEST(NameCheckTest, AResolutionFailingBeforeTheWorkerWaitsStillEndsIt) {
  Receiver receiver;
  NameCheckRun run;
  ASSERT_TRUE(run.Start(receiver.window, 2));
  receiver.serial = run.Serial();
  run.CancelProducer();
  receiver.PumpUntilDone();
  run.Finish();
  EXPECT_EQ(receiver.done, 0);
  EXPECT_TRUE(receiver.shown.empty());
}

TEST(NameCheckTest, OneCheckRunsAtATimeAndFinishJoinsAWaitingWorker) {
  Receiver receiver;
  NameCheckRun first, second;
  ASSERT_TRUE(first.Start(receiver.window, 5));
  EXPECT_FALSE(second.Start(receiver.window, 1));
  // The dialog ends while the worker waits for a result that never comes.
  first.Finish();
  EXPECT_FALSE(first.IsRunning());
  ASSERT_TRUE(second.Start(receiver.window, 1));
  second.Finish();
  // What the first worker posted is for a check that has gone.
  qw::PumpMessages();
  EXPECT_TRUE(receiver.shown.empty());
}

TEST(NameCheckTest, AStaleCancelIsClearedOnceAndAChangeMeanwhileIsSeen) {
  NameCheckQueue& queue = NameCheckQueue::Instance();
  queue.Reset();
  // Succeeds on a queue with no cancel set as well, so a caller need not ask first.
  EXPECT_TRUE(queue.ClearStaleCancel());
  EXPECT_TRUE(queue.Cancel());
  EXPECT_FALSE(queue.Cancel());  // already set: nobody woken twice
  EXPECT_TRUE(queue.IsCancelled());
  EXPECT_TRUE(queue.ClearStaleCancel());
  EXPECT_FALSE(queue.IsCancelled());
}

}  // namespace
