// The name check of the restrict-access dialog: the mail program's name
// resolution (on the user-interface thread) queues one result per typed name;
// a worker thread takes them in order and hands each, by a posted message, to
// the window that shows them. One check runs at a time in the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win32/sync.h"
#include "win32/window.h"

class CWinThread;

struct NameCheckResult {
  std::u16string text;  // the address resolved, or the name as typed
  bool resolved = false;
};

// Posted to the receiving window for each result in order: wParam = the
// result's index, lParam = the check's serial number. When the worker ends
// (all results handed over, or stopped) it posts kNameCheckDoneMessage with
// wParam = the number of results handed over. The receiver reads result i
// with NameCheckQueue::CopyResult; nothing travels in the message that a
// window gone meanwhile would leak.
inline constexpr UINT kNameCheckResultMessage = WM_USER + 0x518;
inline constexpr UINT kNameCheckDoneMessage = WM_USER + 0x519;

// The process-wide queue: a slim reader/writer lock (exclusive to append,
// shared to read), a condition signalled for each result and an atomically
// exchanged cancel flag. Its lock and condition exist once, for the process.
class NameCheckQueue {
 public:
  static NameCheckQueue& Instance();

  // Clears the cancel flag and empties the results, for a new check.
  void Reset();
  // The producer: appends under the exclusive lock, then wakes every waiter.
  void Append(NameCheckResult result);
  // Sets the cancel flag; wakes the waiters when it was clear. True when it was clear.
  bool Cancel();
  // A cancel request left from an earlier run: 1 is exchanged for 0; false
  // when the flag changed meanwhile.
  bool ClearStaleCancel();
  bool IsCancelled() const;
  size_t Count();

  // The consumer: waits (shared) until result `index` is there or the check
  // is cancelled; false when cancelled first.
  bool WaitForResult(size_t index, NameCheckResult* result);
  // A copy of result `index`; false when there is none.
  bool CopyResult(size_t index, NameCheckResult* result);

 private:
  NameCheckQueue() = default;
  SRWLOCK m_lock = SRWLOCK_INIT;
  CONDITION_VARIABLE m_ready = CONDITION_VARIABLE_INIT;
  LONG volatile m_cancel = 0;
  std::vector<NameCheckResult> m_results;
};

// One running check: its worker thread and the window it posts to. Start
// refuses a second check while one runs; Finish cancels it (when still
// running), joins the worker and forgets it, and runs before the window that
// receives the results goes away.
class NameCheckRun {
 public:
  NameCheckRun() = default;
  ~NameCheckRun();
  NameCheckRun(const NameCheckRun&) = delete;
  NameCheckRun& operator=(const NameCheckRun&) = delete;

  // Starts the worker for `count` results, posting to `receiver`. False when
  // a check of this process runs already or the thread cannot start.
  bool Start(HWND receiver, size_t count);
  // The producer gave up before queuing every result: the worker stops.
  void CancelProducer();
  // Cancel (when running), join, forget.
  void Finish();
  bool IsRunning() const { return m_thread != nullptr; }
  LPARAM Serial() const { return m_serial; }

 private:
  struct Job {
    HWND receiver = nullptr;
    size_t count = 0;
    LPARAM serial = 0;
  };
  static UINT Worker(LPVOID job);
  CWinThread* m_thread = nullptr;
  Job m_job;
  LPARAM m_serial = 0;
};
