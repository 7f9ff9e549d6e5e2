/*
 * Checks events, waits, threads, locks, condition variables and interlocked arithmetic through
 * their Win32 calls. Work for a second thread goes through Spawn, and the handle it returns is
 * normally waited on and then closed, often by Join. The Sync fixture compares the number of open
 * handles before and after a test, so a forgotten CloseHandle fails the test that caused it. Where
 * a test needs a thread to stay at a known point, an event or a lock usually holds it there.
 * Joining a thread also makes its plain variables readable without a lock.
 */
#include "win32/sync.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "win32/diagnostics.h"
#include "win32/system.h"

namespace {

// Upper bound for anything that should happen at once; never a measurement.
constexpr DWORD kPatience = 30000;

// Runs a callable on a thread made by CreateThread.
HANDLE Spawn(std::function<DWORD()> body, DWORD flags = 0, DWORD* id = nullptr) {
  // CreateThread passes just one pointer, so the callable lives on the heap and outlasts this
  // call. Objects it captured by reference are not kept alive; the caller must join the thread
  // before they go out of scope.
  auto* heap = new std::function<DWORD()>(std::move(body));
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID parameter) -> DWORD {
        // The new thread takes ownership here and frees the callable when the procedure returns,
        // before the thread itself ends.
        std::unique_ptr<std::function<DWORD()>> owned(static_cast<std::function<DWORD()>*>(parameter));
        return (*owned)();
      },
      heap, flags, id);
  // No thread was made, so nobody else will take ownership. Freeing it after a successful call
  // would pull the callable from under the thread.
  if (!thread) delete heap;
  return thread;
}

// Every test closes what it opens.
class Sync : public ::testing::Test {
 protected:
  // The count is taken per test and compared, not expected to be zero, so handles opened elsewhere
  // in the process do not matter.
  void SetUp() override { handles_ = qw::OpenHandleCount(); }
  void TearDown() override { EXPECT_EQ(qw::OpenHandleCount(), handles_) << "handles leaked"; }

  static void Join(HANDLE thread) {
    // A failed ASSERT returns from Join only: the test goes on and the handle stays open, which
    // TearDown then reports as well.
    ASSERT_EQ(WaitForSingleObject(thread, kPatience), WAIT_OBJECT_0);
    CloseHandle(thread);
  }

  size_t handles_ = 0;
};

// ---- Events -------------------------------------------------------------------

struct EventCase {
  // One row per mix of reset mode and starting state, with the results of two polls in a row. The
  // second poll shows whether the first one used up the signal.
  BOOL manualReset;
  BOOL initialState;
  DWORD firstWait;
  DWORD secondWait;
};

class EventStates : public Sync, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventStates, WaitsConsumeOnlyAutoResetSignals) {
  const EventCase& c = GetParam();
  HANDLE event = CreateEventW(nullptr, c.manualReset, c.initialState, nullptr);
  ASSERT_NE(event, nullptr);
  // A timeout of 0 polls without blocking, so the result depends on the event's state alone.
  EXPECT_EQ(WaitForSingleObject(event, 0), c.firstWait);
  EXPECT_EQ(WaitForSingleObject(event, 0), c.secondWait);
  // Set, then reset: nothing to wait for.
  EXPECT_TRUE(SetEvent(event));
  // The reset must clear the signal in both modes, also for a manual-reset event that was already
  // set at the start.
  EXPECT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(event));
}

// Only the row {FALSE, TRUE} gives two different results: the first wait takes the signal of the
// auto-reset event, and the second finds none. A manual-reset event that starts set satisfies both
// waits.
INSTANTIATE_TEST_SUITE_P(ResetModes, EventStates,
                         ::testing::Values(EventCase{TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
                                           EventCase{TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
                                           EventCase{FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
                                           EventCase{FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT}));

TEST_F(Sync, NamedEventsAndBadHandlesAreRefused) {
  // Clearing the error first proves that the code read afterwards was set by this call and is not
  // left over from an earlier one.
  SetLastError(0);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Global\\Name"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));

  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"");  // an empty name is no name
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  SetLastError(0);
  // No handle is opened between the close and these calls, so the stale value cannot stand for a
  // newer object.
  EXPECT_FALSE(SetEvent(event));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CloseHandle(event));

  // A thread handle is waitable but is no event.
  HANDLE thread = Spawn([] { return DWORD{0}; });
  SetLastError(0);
  EXPECT_FALSE(SetEvent(thread));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The refused SetEvent must leave the thread handle usable, so it can still be joined.
  Join(thread);
}

TEST_F(Sync, EventSetByAnotherThreadEndsAnEndlessWait) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE thread = Spawn([event] { return SetEvent(event) ? DWORD{0} : DWORD{1}; });
  // The signal may come before or after this wait begins. An auto-reset event keeps it until a
  // waiter takes it, so neither order hangs.
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  Join(thread);
  CloseHandle(event);
}

TEST_F(Sync, AutoResetEventReleasesOneWaiterPerSignal) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE waiters[2];
  // The waiters need not be blocked yet when the event is set, because the signal is kept for
  // whichever comes first.
  for (HANDLE& waiter : waiters) waiter = Spawn([event] { return WaitForSingleObject(event, INFINITE); });
  ASSERT_TRUE(SetEvent(event));
  const DWORD first = WaitForMultipleObjects(2, waiters, FALSE, kPatience);
  ASSERT_LT(first, WAIT_OBJECT_0 + 2);
  // The wait returns WAIT_OBJECT_0 plus an index, and 1 minus that index is the other waiter. If
  // waiter 1 ended first, 1 - 1 = 0 picks waiter 0.
  const HANDLE other = waiters[1 - (first - WAIT_OBJECT_0)];
  EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_TIMEOUT) << "one signal released both waiters";
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the signal outlived its waiter";
  // The second signal frees the remaining waiter; without it the loop below would run into its
  // timeout.
  ASSERT_TRUE(SetEvent(event));
  for (HANDLE waiter : waiters) {
    // Starts at a value other than WAIT_OBJECT_0, so a call that leaves it unwritten is noticed.
    // Each waiter's exit code is the result of its own wait.
    DWORD code = 1;
    ASSERT_EQ(WaitForSingleObject(waiter, kPatience), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(waiter, &code));
    EXPECT_EQ(code, WAIT_OBJECT_0);
    CloseHandle(waiter);
  }
  CloseHandle(event);
}

// ---- Waiting on several objects ------------------------------------------------

TEST_F(Sync, WaitForAnyTakesTheLowestSignalledIndexOnly) {
  HANDLE events[3];
  for (HANDLE& event : events) event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
  // Set in reverse order, so that the lowest index and not the earliest signal has to decide.
  SetEvent(events[2]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  // Event 2 is still signalled: the previous wait consumed event 1 alone. After this one nothing
  // is left, and the next wait times out.
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
  for (HANDLE event : events) CloseHandle(event);
}

TEST_F(Sync, WaitForAllTakesNothingUntilEveryObjectIsSignalled) {
  // One auto-reset and one manual-reset event, to show that a successful wait-all changes only the
  // first kind.
  HANDLE events[2] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  SetEvent(events[0]);
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_TIMEOUT);
  // This check itself takes the signal, which is why the event is set again before the next
  // wait-all.
  EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_OBJECT_0) << "a failed wait-all consumed a signal";

  SetEvent(events[0]);
  // The lambda refers to the local array, so the thread is joined before the test returns.
  HANDLE setter = Spawn([&events] { return SetEvent(events[1]) ? DWORD{0} : DWORD{1}; });
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, kPatience), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_TIMEOUT);  // auto-reset: taken
  EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_OBJECT_0);  // manual: stays
  Join(setter);
  for (HANDLE event : events) CloseHandle(event);
}

TEST_F(Sync, WaitForMultipleObjectsRefusesBadArguments) {
  // Both events start signalled, so a call that wrongly accepts its arguments would return an
  // index and not a failure.
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  // MAXIMUM_WAIT_OBJECTS is 64, so this holds 65 copies, one more than a single wait can take.
  std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, event);
  const HANDLE twice[2] = {event, event};
  // The first handle is signalled, yet the call must still fail because of the second one. A wait
  // that stopped at the first signalled handle would miss this.
  const HANDLE withClosed[2] = {event, closed};
  struct Case {
    const char* what;
    DWORD count;
    const HANDLE* handles;
    BOOL waitAll;
    DWORD error;
  } cases[] = {
      {"no handles", 0, &event, FALSE, ERROR_INVALID_PARAMETER},
      {"too many", MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE, ERROR_INVALID_PARAMETER},
      {"same handle twice, all", 2, twice, TRUE, ERROR_INVALID_PARAMETER},
      {"closed handle", 2, withClosed, FALSE, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.waitAll, 0), WAIT_FAILED) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);  // fine without wait-all
  CloseHandle(event);
}

// ---- Threads ---------------------------------------------------------------------

TEST_F(Sync, ThreadRunsItsProcedureAndKeepsItsExitCode) {
  // Holds the thread in its procedure while the checks for a running thread are made. Without it
  // the thread could end before STILL_ACTIVE is read.
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD innerId = 0;
  DWORD reportedId = 0;
  HANDLE thread = Spawn(
      [&] {
        // Written by the new thread and read here only after the wait on its handle, so the plain
        // variable needs no lock.
        innerId = GetCurrentThreadId();
        WaitForSingleObject(go, INFINITE);
        return DWORD{42};
      },
      0, &reportedId);
  ASSERT_NE(thread, nullptr);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  // STILL_ACTIVE is 259. The procedure returns 42, so the two states cannot be mistaken for each
  // other.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  SetEvent(go);
  ASSERT_EQ(WaitForSingleObject(thread, kPatience), WAIT_OBJECT_0);
  // Waiting on a thread does not consume its signal, unlike an auto-reset event.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_NE(reportedId, 0u);
  EXPECT_EQ(innerId, reportedId);
  EXPECT_NE(GetCurrentThreadId(), reportedId);
  EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
  CloseHandle(thread);
  CloseHandle(go);
}

TEST_F(Sync, SuspendedThreadStartsOnResume) {
  LONG ran = 0;
  HANDLE thread = Spawn([&ran] { return static_cast<DWORD>(InterlockedIncrement(&ran)); }, CREATE_SUSPENDED);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  // Exchanging 0 for 0 never changes the value, which makes this an atomic read of a counter
  // another thread may write.
  EXPECT_EQ(InterlockedCompareExchange(&ran, 0, 0), 0);
  // ResumeThread returns the suspend count from before the call: 1 for a thread created suspended,
  // and 0 below, once it has run.
  EXPECT_EQ(ResumeThread(thread), 1u);
  ASSERT_EQ(WaitForSingleObject(thread, kPatience), WAIT_OBJECT_0);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(ResumeThread(thread), 0u);
  CloseHandle(thread);
  SetLastError(0);
  // The failure value is the largest DWORD, since 0 is a valid suspend count.
  EXPECT_EQ(ResumeThread(thread), static_cast<DWORD>(-1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Sync, ClosingAThreadHandleLeavesTheThreadRunning) {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The lambda copies both handles and refers to no locals. Once its own handle is closed, the
  // thread can no longer be joined before this scope ends.
  HANDLE thread = Spawn([go, done] {
    WaitForSingleObject(go, INFINITE);
    SetEvent(done);
    return DWORD{0};
  });
  EXPECT_TRUE(CloseHandle(thread));
  SetEvent(go);
  // With the thread handle gone, this event is the remaining sign that the thread went on running.
  EXPECT_EQ(WaitForSingleObject(done, kPatience), WAIT_OBJECT_0);
  CloseHandle(go);
  CloseHandle(done);
}

// A thread's thread-local state that is slow to go, as a thread preempted
// while the C library tears it down: its destructor notes when it is done.
struct SlowThreadLocal {
  // Stays null in threads that never set it, so their destructor returns at once and does not
  // sleep.
  std::atomic<bool>* gone = nullptr;
  ~SlowThreadLocal() {
    if (!gone) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gone->store(true);
  }
};
// Each thread has its own copy. Using it in a thread is what makes its destructor run when that
// thread ends.
thread_local SlowThreadLocal t_slow;

// The handle is signalled once the thread has ended entirely, as on Windows:
// one who waits for a worker and then leaves finds its per-thread state
// (OpenSSL's among it) already freed.
TEST_F(Sync, ThreadHandleIsSignalledOnlyOnceItsThreadLocalStateIsGone) {
  std::atomic<bool> gone{false};
  HANDLE thread = Spawn([&gone] {
    // The assignment both creates this thread's copy and arms its destructor. The atomic belongs
    // to the test, which stays in scope until the wait is over.
    t_slow.gone = &gone;
    return DWORD{7};
  });
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, kPatience), WAIT_OBJECT_0);
  // The destructor needs 100 ms before it stores true. A handle signalled when the procedure
  // returned, and not when the thread was gone, would still show false here.
  EXPECT_TRUE(gone.load());
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(thread);
}

// A process that waits for a worker which used OpenSSL and then exits (its
// cleanup first, as at exit, then a pause that lets a worker still tearing
// down end) leaks none of the worker's OpenSSL state: the sanitizer build
// checks at the child's exit.
TEST(SyncExit, WaitingForAnOpenSslWorkerAndExitingLeavesNothing) {
  // The block runs in a child process, so exiting does not end the test run. Exit code 0 means
  // success, 1 that RAND_bytes failed, and 2 that the thread could not be started, waited for or
  // queried. The 2 goes through _Exit, which skips the cleanup at exit.
  EXPECT_EXIT(
      {
        HANDLE thread = Spawn([] {
          // Static because the destructor of t_slow writes to it after this lambda has returned,
          // when a local variable would already be gone.
          static std::atomic<bool> gone{false};
          // The slow destructor stretches the thread's teardown, so a wait that returned too early
          // would let the cleanup run while the worker still exists.
          t_slow.gone = &gone;
          ERR_set_mark();  // the thread's error queue
          unsigned char bytes[16];
          return RAND_bytes(bytes, sizeof bytes) == 1 ? DWORD{0} : DWORD{1};  // and its random generators
        });
        DWORD code = 1;
        if (!thread || WaitForSingleObject(thread, kPatience) != WAIT_OBJECT_0 || !GetExitCodeThread(thread, &code))
          std::_Exit(2);
        OPENSSL_cleanup();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::exit(static_cast<int>(code));
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Sync, CreateThreadRefusesBadArguments) {
  SetLastError(0);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  // Flag 0x8 is refused, so no thread takes the callable over and Spawn frees it on its failure
  // path.
  EXPECT_EQ(Spawn([] { return DWORD{0}; }, 0x8), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeThread(nullptr, &code));
}

// What the command-line host waits for after loading its modules: the
// threads started since its mark, not the ones before it nor one left
// suspended; the wait gives up after its time.
TEST_F(Sync, WaitForThreadsSinceWaitsForTheThreadsStartedAfterTheMark) {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Started before the mark and blocked on the event, so it would hold up the wait if older
  // threads counted.
  HANDLE before = Spawn([release] { return WaitForSingleObject(release, kPatience); });
  // The mark separates the two groups by starting order; taking it one line earlier would bring
  // the blocked thread into the wait.
  const DWORD mark = qw::ThreadMark();
  HANDLE suspended = Spawn([] { return DWORD{0}; }, CREATE_SUSPENDED);
  // A time of 0 gives no chance to wait, so true means that no thread counted as running.
  EXPECT_TRUE(qw::WaitForThreadsSince(mark, 0)) << "older and suspended threads do not count";

  HANDLE worker = Spawn([release] { return WaitForSingleObject(release, kPatience); });
  EXPECT_FALSE(qw::WaitForThreadsSince(mark, 50)) << "a thread still at work";
  // Started after the mark too, so the wait below covers both it and the worker it releases.
  HANDLE finisher = Spawn([release] {
    Sleep(20);
    SetEvent(release);
    return DWORD{0};
  });
  EXPECT_TRUE(qw::WaitForThreadsSince(mark, kPatience));
  // Starts as STILL_ACTIVE, so the later check fails if the worker had not ended when the wait
  // returned true.
  DWORD code = STILL_ACTIVE;
  EXPECT_TRUE(GetExitCodeThread(worker, &code));
  EXPECT_EQ(code, WAIT_OBJECT_0) << "it returned only once the work ended";

  // A suspended thread never ends by itself; without this the joins below would time out on it and
  // leave its handle open.
  ResumeThread(suspended);
  for (HANDLE thread : {before, suspended, worker, finisher}) Join(thread);
  CloseHandle(release);
}

// ---- Critical sections -----------------------------------------------------------

TEST_F(Sync, CriticalSectionIsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EXPECT_TRUE(TryEnterCriticalSection(&section));  // the owner enters again
  // Two entries and one leave: the section is still held once, which the other thread's attempt
  // then confirms.
  LeaveCriticalSection(&section);

  // The attempt needs a second thread, because the owner itself would always get in. It returns 1
  // if the other thread entered, 0 if it was turned away, and 2 if no exit code was read.
  auto tryFromOtherThread = [&section] {
    HANDLE thread = Spawn([&section] {
      if (!TryEnterCriticalSection(&section)) return DWORD{0};
      // The thread must leave before it ends, or the section would stay owned by a thread that no
      // longer exists.
      LeaveCriticalSection(&section);
      return DWORD{1};
    });
    DWORD entered = 2;
    WaitForSingleObject(thread, kPatience);
    GetExitCodeThread(thread, &entered);
    CloseHandle(thread);
    return entered;
  };
  EXPECT_EQ(tryFromOtherThread(), 0u);  // still held once
  LeaveCriticalSection(&section);
  EXPECT_EQ(tryFromOtherThread(), 1u);
  DeleteCriticalSection(&section);
}

TEST_F(Sync, LocksKeepConcurrentUpdatesWhole) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  CRITICAL_SECTION section;
  EXPECT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 4000));
  SRWLOCK lock = SRWLOCK_INIT;
  // Two plain counters, each guarded by a different kind of lock, and one changed atomically
  // without a lock. An overlapping read and write would lose an increment and leave a total below
  // 8 * 20000 = 160000.
  long underSection = 0;
  long underLock = 0;
  LONG interlocked = 0;
  std::vector<HANDLE> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(Spawn([&] {
      for (int i = 0; i < kRounds; ++i) {
        EnterCriticalSection(&section);
        ++underSection;
        LeaveCriticalSection(&section);
        AcquireSRWLockExclusive(&lock);
        ++underLock;
        ReleaseSRWLockExclusive(&lock);
        InterlockedIncrement(&interlocked);
      }
      return DWORD{0};
    }));
  }
  // The plain counters may be read without their locks only after the last thread has been joined.
  for (HANDLE thread : threads) Join(thread);
  EXPECT_EQ(underSection, kThreads * kRounds);
  EXPECT_EQ(underLock, kThreads * kRounds);
  EXPECT_EQ(interlocked, kThreads * kRounds);
  DeleteCriticalSection(&section);
}

// ---- Slim reader/writer locks ------------------------------------------------------

TEST_F(Sync, SrwReadersShareAndExcludeWriters) {
  SRWLOCK lock;
  InitializeSRWLock(&lock);
  AcquireSRWLockShared(&lock);
  // A second shared hold on the same lock, so it takes two releases before a writer can enter.
  EXPECT_TRUE(TryAcquireSRWLockShared(&lock));
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
  ReleaseSRWLockShared(&lock);
  ReleaseSRWLockShared(&lock);

  AcquireSRWLockExclusive(&lock);
  // The try calls return at once. A blocking acquire here would wait for this same thread forever.
  EXPECT_FALSE(TryAcquireSRWLockShared(&lock));
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));  // not recursive
  ReleaseSRWLockExclusive(&lock);
  EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock));
  ReleaseSRWLockExclusive(&lock);
}

TEST_F(Sync, WaitingSrwWriterHoldsBackNewReaders) {
  SRWLOCK lock = SRWLOCK_INIT;
  // This shared hold keeps the writer blocked until the test lets go, which makes its waiting
  // observable.
  AcquireSRWLockShared(&lock);
  LONG written = 0;
  HANDLE writer = Spawn([&] {
    AcquireSRWLockExclusive(&lock);
    InterlockedExchange(&written, 1);
    ReleaseSRWLockExclusive(&lock);
    return DWORD{0};
  });
  // Once the writer waits, a new reader is turned away.
  const ULONGLONG giveUp = GetTickCount64() + kPatience;
  bool heldBack = false;
  while (!heldBack && GetTickCount64() < giveUp) {
    // Success means the writer is not queued yet. The hold is given back at once and the attempt
    // repeated, since there is no direct way here to see when the writer starts to wait.
    if (TryAcquireSRWLockShared(&lock)) {
      ReleaseSRWLockShared(&lock);
      Sleep(1);
    } else {
      heldBack = true;
    }
  }
  EXPECT_TRUE(heldBack);
  // Still 0: the reader was refused because the writer was waiting, not because it already had the
  // lock.
  EXPECT_EQ(InterlockedCompareExchange(&written, 0, 0), 0);
  // Releases the first hold; the writer cannot be joined before this.
  ReleaseSRWLockShared(&lock);
  Join(writer);
  EXPECT_EQ(written, 1);
  EXPECT_TRUE(TryAcquireSRWLockShared(&lock));
  ReleaseSRWLockShared(&lock);
}

// ---- Condition variables ------------------------------------------------------------

TEST_F(Sync, ConditionVariableHandsItemsToConsumers) {
  constexpr int kItems = 2000;
  constexpr int kConsumers = 3;
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE ready = CONDITION_VARIABLE_INIT;
  // The queue, the finished flag and the sum are shared by the threads and touched only while the
  // lock is held, until the consumers are joined.
  std::vector<int> queue;
  bool finished = false;
  long sum = 0;
  std::vector<HANDLE> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.push_back(Spawn([&] {
      // Taken once for the whole loop. The sleep gives the lock up while waiting and has it again
      // on return, so the queue is tested and changed under the lock.
      AcquireSRWLockExclusive(&lock);
      for (;;) {
        while (queue.empty() && !finished) SleepConditionVariableSRW(&ready, &lock, INFINITE, 0);
        // The inner loop ends with an empty queue only when finished is set, so items still queued
        // are handled before a consumer leaves. The loop also covers a wake-up whose item another
        // consumer has already taken.
        if (queue.empty()) break;
        sum += queue.back();
        queue.pop_back();
      }
      ReleaseSRWLockExclusive(&lock);
      return DWORD{0};
    }));
  }
  for (int i = 1; i <= kItems; ++i) {
    AcquireSRWLockExclusive(&lock);
    queue.push_back(i);
    ReleaseSRWLockExclusive(&lock);
    // One item needs one consumer, so a single wake is enough. If nobody sleeps, the wake has no
    // effect, but the item is found when a consumer next tests the queue.
    WakeConditionVariable(&ready);
  }
  AcquireSRWLockExclusive(&lock);
  // Set under the lock, so it cannot slip in between a consumer's test and its sleep, where the
  // wake-up would be missed.
  finished = true;
  ReleaseSRWLockExclusive(&lock);
  // Each consumer must see the end; waking one would leave others asleep and their joins would
  // time out.
  WakeAllConditionVariable(&ready);
  for (HANDLE consumer : consumers) Join(consumer);
  // The items are 1 to 2000, so the sum is 2000 * 2001 / 2 = 2001000. A single lost or doubled
  // item changes it.
  EXPECT_EQ(sum, static_cast<long>(kItems) * (kItems + 1) / 2);
}

TEST_F(Sync, ConditionVariableSleepTimesOutHoldingTheLockAgain) {
  // Flags of 0 mean the lock is held exclusively. The flag must match the mode in which the caller
  // holds the lock.
  for (const ULONG flags : {0u, CONDITION_VARIABLE_LOCKMODE_SHARED}) {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE variable;
    InitializeConditionVariable(&variable);
    const bool shared = flags != 0;
    shared ? AcquireSRWLockShared(&lock) : AcquireSRWLockExclusive(&lock);
    SetLastError(0);
    // Nobody wakes the variable, so the sleep ends by its 5 ms timeout.
    EXPECT_FALSE(SleepConditionVariableSRW(&variable, &lock, 5, flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    // Fails in either mode as long as the lock is held again.
    EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock)) << "lock not taken again, flags " << flags;
    // Another shared hold is possible only if the lock came back in shared mode, so this tells the
    // two modes apart.
    EXPECT_EQ(TryAcquireSRWLockShared(&lock) != 0, shared) << "wrong mode, flags " << flags;
    // Gives back the extra hold from the check above; the next line releases the one that the
    // sleep took again.
    if (shared) ReleaseSRWLockShared(&lock);
    shared ? ReleaseSRWLockShared(&lock) : ReleaseSRWLockExclusive(&lock);
    // Succeeds only if no hold is left over from the steps above.
    EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock));
    ReleaseSRWLockExclusive(&lock);
  }
}

TEST_F(Sync, WakeAllReleasesEverySleeper) {
  constexpr int kSleepers = 4;
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE variable = CONDITION_VARIABLE_INIT;
  LONG asleep = 0;
  bool open = false;
  std::vector<HANDLE> sleepers;
  for (int i = 0; i < kSleepers; ++i) {
    sleepers.push_back(Spawn([&] {
      AcquireSRWLockShared(&lock);
      // Counted while the lock is held and before the sleep, so the count alone does not prove
      // that a thread is asleep.
      InterlockedIncrement(&asleep);
      while (!open) SleepConditionVariableSRW(&variable, &lock, INFINITE, CONDITION_VARIABLE_LOCKMODE_SHARED);
      ReleaseSRWLockShared(&lock);
      return DWORD{0};
    }));
  }
  // Wait until each sleeper has at least taken the lock once.
  const ULONGLONG giveUp = GetTickCount64() + kPatience;
  while (InterlockedCompareExchange(&asleep, 0, 0) < kSleepers &&
         GetTickCount64() < giveUp) {
    Sleep(1);
  }
  // The exclusive lock is granted only once the sleepers have let go of their shared holds, which
  // they do by going to sleep. The wake-all after it therefore finds the four of them waiting.
  AcquireSRWLockExclusive(&lock);
  open = true;
  ReleaseSRWLockExclusive(&lock);
  WakeAllConditionVariable(&variable);
  for (HANDLE sleeper : sleepers) Join(sleeper);
}

// ---- Interlocked operations ------------------------------------------------------------

TEST(Interlocked, ReturnValuesAndWrapAround) {
  // Increment and decrement return the new value and wrap around at the limits: INT32_MAX plus 1
  // gives INT32_MIN, and one less leads back.
  LONG value = INT32_MAX;
  EXPECT_EQ(InterlockedIncrement(&value), INT32_MIN);
  EXPECT_EQ(InterlockedDecrement(&value), INT32_MAX);
  value = 5;
  // The exchange calls return the old value, whether or not they store anything. The arguments of
  // InterlockedCompareExchange are the new value first, then the one to compare with.
  EXPECT_EQ(InterlockedExchange(&value, 9), 5);
  EXPECT_EQ(value, 9);
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 7), 9);  // no match: unchanged
  EXPECT_EQ(value, 9);
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 9), 9);  // match: swapped
  EXPECT_EQ(value, 1);
}

}  // namespace
