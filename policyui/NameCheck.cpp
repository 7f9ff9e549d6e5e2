/*
 * Passes name results from the thread that finds them to a worker, which tells a window about them
 * one at a time. Append stores a result and wakes the worker; the worker waits for index 0, 1, 2
 * and so on and posts just the index, and the text stays in the queue for CopyResult. A run is
 * Start, one Append per name, then Finish, which frees the process's single slot in g_checkRunning
 * for the next run.
 */
#include "policyui/NameCheck.h"

#include <atomic>

#include "mfc/afxwin.h"

namespace {

// One check at a time: the queue is the process's.
std::atomic<bool> g_checkRunning{false};
// Incremented before use, so the first check gets 1. A receiver can compare a message's serial
// with Serial() to tell messages of an earlier run from its own.
std::atomic<LPARAM> g_serial{0};

}  // namespace

NameCheckQueue& NameCheckQueue::Instance() {
  static NameCheckQueue queue;
  return queue;
}

void NameCheckQueue::Reset() {
  InterlockedExchange(&m_cancel, 0);
  AcquireSRWLockExclusive(&m_lock);
  m_results.clear();
  ReleaseSRWLockExclusive(&m_lock);
}

void NameCheckQueue::Append(NameCheckResult result) {
  AcquireSRWLockExclusive(&m_lock);
  m_results.push_back(std::move(result));
  ReleaseSRWLockExclusive(&m_lock);
  WakeAllConditionVariable(&m_ready);
}

bool NameCheckQueue::Cancel() {
  if (InterlockedExchange(&m_cancel, 1) != 0) return false;
  // Taking the lock once orders the flag before a waiter's next look.
  AcquireSRWLockExclusive(&m_lock);
  ReleaseSRWLockExclusive(&m_lock);
  WakeAllConditionVariable(&m_ready);
  return true;
}

bool NameCheckQueue::ClearStaleCancel() {
  if (InterlockedCompareExchange(&m_cancel, 0, 0) != 1) return true;
  return InterlockedExchange(&m_cancel, 0) == 1;
}

bool NameCheckQueue::IsCancelled() const {
  return InterlockedCompareExchange(const_cast<LONG volatile*>(&m_cancel), 0, 0) != 0;
}

size_t NameCheckQueue::Count() {
  AcquireSRWLockShared(&m_lock);
  const size_t count = m_results.size();
  ReleaseSRWLockShared(&m_lock);
  return count;
}

bool NameCheckQueue::WaitForResult(size_t index, NameCheckResult* result) {
  AcquireSRWLockShared(&m_lock);
  // A wake-up may come for no reason or for an earlier result, so both conditions are tested again
  // each time. Index 2 needs at least three results.
  while (m_results.size() <= index && !IsCancelled())
    SleepConditionVariableSRW(&m_ready, &m_lock, INFINITE, CONDITION_VARIABLE_LOCKMODE_SHARED);
  // A result already stored is returned even after a cancel.
  const bool there = m_results.size() > index;
  if (there && result) *result = m_results[index];
  ReleaseSRWLockShared(&m_lock);
  return there;
}

bool NameCheckQueue::CopyResult(size_t index, NameCheckResult* result) {
  AcquireSRWLockShared(&m_lock);
  const bool there = m_results.size() > index;
  if (there && result) *result = m_results[index];
  ReleaseSRWLockShared(&m_lock);
  return there;
}

NameCheckRun::~NameCheckRun() { Finish(); }

bool NameCheckRun::Start(HWND receiver, size_t count) {
  if (m_thread || !receiver) return false;
  bool expected = false;
  if (!g_checkRunning.compare_exchange_strong(expected, true)) return false;
  NameCheckQueue::Instance().Reset();
  m_serial = ++g_serial;
  m_job = Job{receiver, count, m_serial};
  // Kept until joined: the object must not delete itself when the worker ends.
  m_thread = AfxBeginThread(&NameCheckRun::Worker, &m_job, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED, nullptr);
  if (!m_thread) {
    g_checkRunning = false;
    return false;
  }
  // The thread is created suspended so that this is set before the worker can end.
  m_thread->m_bAutoDelete = FALSE;
  m_thread->ResumeThread();
  return true;
}

void NameCheckRun::CancelProducer() { NameCheckQueue::Instance().Cancel(); }

void NameCheckRun::Finish() {
  if (!m_thread) return;
  // Cancelled before the join: a worker waiting for a result that is never appended would
  // otherwise block this thread forever.
  NameCheckQueue::Instance().Cancel();
  WaitForSingleObject(m_thread->m_hThread, INFINITE);
  delete m_thread;
  m_thread = nullptr;
  g_checkRunning = false;
}

UINT NameCheckRun::Worker(LPVOID parameter) {
  const Job job = *static_cast<const Job*>(parameter);
  NameCheckQueue& queue = NameCheckQueue::Instance();
  size_t handed = 0;
  for (size_t i = 0; i < job.count; ++i) {
    if (queue.IsCancelled() || !queue.WaitForResult(i, nullptr)) break;
    // Posted, never sent: the window's thread may be waiting for this one.
    PostMessageW(job.receiver, kNameCheckResultMessage, i, job.serial);
    ++handed;
  }
  // Posted after a stop too: of five names, a cancel after the third posts indexes 0 to 2 and then
  // 3 here.
  PostMessageW(job.receiver, kNameCheckDoneMessage, handed, job.serial);
  return 0;
}
