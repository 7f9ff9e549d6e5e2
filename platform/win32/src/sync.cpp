#include "win32/sync.h"

#include "win32/diagnostics.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "kernel_handles.h"
#include "last_error.h"

using qw::detail::Fail;

namespace {

using Clock = std::chrono::steady_clock;

std::optional<Clock::time_point> DeadlineAfter(DWORD milliseconds) {
  if (milliseconds == INFINITE) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(milliseconds);
}

// ---- Kernel objects that can be waited on ----------------------------------
//
// All waitable objects share one lock and one condition: a wait on several
// objects must see all of them in one state, and with waitAll take them
// together. Waits are short and rare enough that one lock serves.

struct WaitHub {
  std::mutex mutex;
  std::condition_variable changed;
};

WaitHub& Hub() {
  static WaitHub* hub = new WaitHub;  // detached threads may signal during exit
  return *hub;
}

class Waitable : public qw::detail::KernelObject {
 public:
  // Both run with the hub's lock held.
  virtual bool Signalled() const = 0;
  // Called for the object that satisfied a wait.
  virtual void Consume() {}
};

class EventObject final : public Waitable {
 public:
  EventObject(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}
  bool Signalled() const override { return signalled_; }
  void Consume() override {
    if (!manualReset_) signalled_ = false;
  }
  void Set(bool signalled) { signalled_ = signalled; }

 private:
  const bool manualReset_;
  bool signalled_;
};

class ThreadObject final : public Waitable {
 public:
  explicit ThreadObject(DWORD id, bool suspended) : id(id), suspendCount(suspended ? 1 : 0) {}
  bool Signalled() const override { return finished; }

  const DWORD id;
  // Guarded by the hub's lock.
  DWORD suspendCount;
  bool finished = false;
  bool abandoned = false;  // never to run: its watcher could not be started
  DWORD exitCode = STILL_ACTIVE;
};

std::atomic<DWORD> g_nextThreadId{0x100};
thread_local DWORD t_threadId = 0;

DWORD NewThreadId() { return g_nextThreadId.fetch_add(4); }

// Threads started with CreateThread that have not ended, for
// WaitForThreadsSince; guarded by the hub's lock.
std::vector<std::weak_ptr<ThreadObject>>& LiveThreads() {
  static auto* threads = new std::vector<std::weak_ptr<ThreadObject>>;  // detached threads may end during exit
  return *threads;
}

DWORD Wait(const std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll, DWORD milliseconds) {
  WaitHub& hub = Hub();
  size_t index = 0;
  auto ready = [&] {
    if (waitAll) {
      for (const auto& object : objects) {
        if (!object->Signalled()) return false;
      }
      index = 0;
      return true;
    }
    for (size_t i = 0; i < objects.size(); ++i) {
      if (objects[i]->Signalled()) {
        index = i;
        return true;
      }
    }
    return false;
  };
  std::unique_lock<std::mutex> lock(hub.mutex);
  if (const auto deadline = DeadlineAfter(milliseconds)) {
    if (!hub.changed.wait_until(lock, *deadline, ready)) return WAIT_TIMEOUT;
  } else {
    hub.changed.wait(lock, ready);
  }
  if (waitAll) {
    for (const auto& object : objects) object->Consume();
  } else {
    objects[index]->Consume();
  }
  return WAIT_OBJECT_0 + static_cast<DWORD>(index);
}

template <class T>
std::shared_ptr<T> Lookup(HANDLE handle) {
  auto object = qw::detail::LookupHandleAs<T>(handle);
  if (!object) Fail(ERROR_INVALID_HANDLE);
  return object;
}

// ---- Waiting on a word, for the user-mode locks ------------------------------
//
// SRW locks and condition variables are plain words in the caller's memory,
// valid when zeroed, so they cannot own a mutex. A sleeper parks in one of a
// fixed set of buckets chosen by the lock's address and re-checks the word
// whenever the bucket is notified. The word's neighbour counts sleepers, so
// an uncontended release touches no bucket.

struct Bucket {
  std::mutex mutex;
  std::condition_variable wake;
};
constexpr size_t kBucketCount = 64;

Bucket& BucketFor(const void* key) {
  static Bucket* buckets = new Bucket[kBucketCount];
  return buckets[(reinterpret_cast<uintptr_t>(key) >> 3) % kBucketCount];
}

using Word = std::atomic_ref<uint32_t>;

// Sleeps while `word` holds `expected`; false when the deadline passed first.
bool SleepWhileEqual(const void* key, uint32_t& word, uint32_t& sleepers, uint32_t expected,
                     std::optional<Clock::time_point> deadline) {
  Word value(word);
  Word count(sleepers);
  count.fetch_add(1);
  bool changed = true;
  {
    Bucket& bucket = BucketFor(key);
    std::unique_lock<std::mutex> lock(bucket.mutex);
    auto moved = [&] { return value.load() != expected; };
    if (deadline) {
      changed = bucket.wake.wait_until(lock, *deadline, moved);
    } else {
      bucket.wake.wait(lock, moved);
    }
  }
  count.fetch_sub(1);
  return changed;
}

// After changing a word: wakes its sleepers, if any.
void WakeSleepers(const void* key, uint32_t& sleepers) {
  if (Word(sleepers).load() == 0) return;
  Bucket& bucket = BucketFor(key);
  { std::lock_guard<std::mutex> lock(bucket.mutex); }
  bucket.wake.notify_all();
}

constexpr uint32_t kWriter = 0x80000000u;
constexpr uint32_t kWriterWaiting = 0x40000000u;
constexpr uint32_t kReaders = 0x3FFFFFFFu;

}  // namespace

extern "C" {

// ---- Events ------------------------------------------------------------------

HANDLE CreateEventW(SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  if (name && *name) {
    Fail(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  HANDLE handle = qw::detail::InsertHandle(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

static BOOL SetEventState(HANDLE handle, bool signalled) {
  auto event = Lookup<EventObject>(handle);
  if (!event) return FALSE;
  WaitHub& hub = Hub();
  {
    std::lock_guard<std::mutex> lock(hub.mutex);
    event->Set(signalled);
  }
  if (signalled) hub.changed.notify_all();
  return TRUE;
}

BOOL SetEvent(HANDLE event) { return SetEventState(event, true); }
BOOL ResetEvent(HANDLE event) { return SetEventState(event, false); }

// ---- Waits -------------------------------------------------------------------

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto object = Lookup<Waitable>(handle);
  if (!object) return WAIT_FAILED;
  return Wait({object}, false, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    Fail(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Waitable>> objects;
  objects.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    auto object = Lookup<Waitable>(handles[i]);
    if (!object) return WAIT_FAILED;
    if (waitAll) {
      for (const auto& seen : objects) {
        if (seen == object) {
          Fail(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
    objects.push_back(std::move(object));
  }
  return Wait(objects, waitAll != FALSE, milliseconds);
}

// ---- Threads -----------------------------------------------------------------

HANDLE CreateThread(SECURITY_ATTRIBUTES*, size_t, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    LPDWORD threadId) {
  if (!start || (flags & ~(CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION)) != 0) {
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto thread = std::make_shared<ThreadObject>(NewThreadId(), (flags & CREATE_SUSPENDED) != 0);
  auto code = std::make_shared<DWORD>(0);
  auto worker = std::make_shared<std::thread>();
  try {
    *worker = std::thread([thread, start, parameter, code] {
      t_threadId = thread->id;
      {
        std::unique_lock<std::mutex> lock(Hub().mutex);
        Hub().changed.wait(lock, [&] { return thread->suspendCount == 0 || thread->abandoned; });
        if (thread->abandoned) return;
      }
      *code = start(parameter);
    });
  } catch (const std::system_error&) {
    Fail(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // As on Windows, the handle is signalled only once the thread has ended
  // entirely, its thread-local teardown included (the libraries' per-thread
  // state, such as OpenSSL's, is freed there): one who waits for it and then
  // exits the process leaves nothing of the thread behind. Only a join tells
  // that, so a watcher joins the thread and then marks it finished.
  try {
    std::thread([thread, code, worker] {
      worker->join();
      WaitHub& hub = Hub();
      {
        std::lock_guard<std::mutex> lock(hub.mutex);
        thread->exitCode = *code;
        thread->finished = true;
        auto& live = LiveThreads();
        std::erase_if(live, [](const std::weak_ptr<ThreadObject>& entry) {
          const auto held = entry.lock();
          return !held || held->finished;
        });
      }
      hub.changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // The worker has not run the procedure yet: it ends without running it.
    {
      std::lock_guard<std::mutex> lock(Hub().mutex);
      thread->abandoned = true;
    }
    Hub().changed.notify_all();
    worker->join();
    Fail(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(Hub().mutex);
    if (!thread->finished) LiveThreads().push_back(thread);
  }
  if (threadId) *threadId = thread->id;
  HANDLE handle = qw::detail::InsertHandle(thread);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

DWORD ResumeThread(HANDLE handle) {
  auto thread = Lookup<ThreadObject>(handle);
  if (!thread) return static_cast<DWORD>(-1);
  WaitHub& hub = Hub();
  DWORD previous;
  {
    std::lock_guard<std::mutex> lock(hub.mutex);
    previous = thread->suspendCount;
    if (thread->suspendCount > 0) --thread->suspendCount;
  }
  if (previous == 1) hub.changed.notify_all();
  return previous;
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
  if (!exitCode) return Fail(ERROR_INVALID_PARAMETER);
  auto thread = Lookup<ThreadObject>(handle);
  if (!thread) return FALSE;
  std::lock_guard<std::mutex> lock(Hub().mutex);
  *exitCode = thread->exitCode;
  return TRUE;
}

DWORD GetCurrentThreadId() {
  if (t_threadId == 0) t_threadId = NewThreadId();
  return t_threadId;
}

// ---- Critical sections -------------------------------------------------------

static_assert(sizeof(std::recursive_mutex) <= sizeof(CRITICAL_SECTION));
static_assert(alignof(std::recursive_mutex) <= alignof(CRITICAL_SECTION));

static std::recursive_mutex& MutexOf(LPCRITICAL_SECTION section) {
  return *std::launder(reinterpret_cast<std::recursive_mutex*>(section->opaque));
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) { new (section->opaque) std::recursive_mutex; }

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD) {
  InitializeCriticalSection(section);
  return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) { MutexOf(section).lock(); }
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) { return MutexOf(section).try_lock() ? TRUE : FALSE; }
void LeaveCriticalSection(LPCRITICAL_SECTION section) { MutexOf(section).unlock(); }
void DeleteCriticalSection(LPCRITICAL_SECTION section) { MutexOf(section).~recursive_mutex(); }

// ---- Slim reader/writer locks ------------------------------------------------

void InitializeSRWLock(PSRWLOCK lock) { *lock = SRWLOCK SRWLOCK_INIT; }

void AcquireSRWLockExclusive(PSRWLOCK lock) {
  Word state(lock->state);
  for (;;) {
    uint32_t seen = state.load();
    if ((seen & ~kWriterWaiting) == 0) {
      if (state.compare_exchange_weak(seen, kWriter)) return;
      continue;
    }
    if ((seen & kWriterWaiting) == 0) {
      if (!state.compare_exchange_weak(seen, seen | kWriterWaiting)) continue;
      seen |= kWriterWaiting;
    }
    SleepWhileEqual(lock, lock->state, lock->reserved, seen, std::nullopt);
  }
}

BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock) {
  Word state(lock->state);
  uint32_t seen = state.load();
  while ((seen & ~kWriterWaiting) == 0) {
    if (state.compare_exchange_weak(seen, kWriter)) return TRUE;
  }
  return FALSE;
}

void ReleaseSRWLockExclusive(PSRWLOCK lock) {
  Word(lock->state).fetch_and(~kWriter);
  WakeSleepers(lock, lock->reserved);
}

void AcquireSRWLockShared(PSRWLOCK lock) {
  Word state(lock->state);
  for (;;) {
    uint32_t seen = state.load();
    if ((seen & (kWriter | kWriterWaiting)) == 0) {
      if (state.compare_exchange_weak(seen, seen + 1)) return;
      continue;
    }
    SleepWhileEqual(lock, lock->state, lock->reserved, seen, std::nullopt);
  }
}

BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock) {
  Word state(lock->state);
  uint32_t seen = state.load();
  while ((seen & (kWriter | kWriterWaiting)) == 0) {
    if (state.compare_exchange_weak(seen, seen + 1)) return TRUE;
  }
  return FALSE;
}

void ReleaseSRWLockShared(PSRWLOCK lock) {
  const uint32_t now = Word(lock->state).fetch_sub(1) - 1;
  // Only the last reader's leaving can let a writer in.
  if ((now & kReaders) == 0) WakeSleepers(lock, lock->reserved);
}

// ---- Condition variables -----------------------------------------------------

void InitializeConditionVariable(PCONDITION_VARIABLE variable) { *variable = CONDITION_VARIABLE CONDITION_VARIABLE_INIT; }

BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE variable, PSRWLOCK lock, DWORD milliseconds, ULONG flags) {
  const bool shared = (flags & CONDITION_VARIABLE_LOCKMODE_SHARED) != 0;
  const auto deadline = DeadlineAfter(milliseconds);
  // Read before the lock goes: a wake issued after the release changes the
  // sequence and ends the sleep at once.
  const uint32_t sequence = Word(variable->sequence).load();
  if (shared) {
    ReleaseSRWLockShared(lock);
  } else {
    ReleaseSRWLockExclusive(lock);
  }
  const bool woken = SleepWhileEqual(variable, variable->sequence, variable->reserved, sequence, deadline);
  if (shared) {
    AcquireSRWLockShared(lock);
  } else {
    AcquireSRWLockExclusive(lock);
  }
  if (!woken) return Fail(ERROR_TIMEOUT);
  return TRUE;
}

void WakeConditionVariable(PCONDITION_VARIABLE variable) { WakeAllConditionVariable(variable); }

void WakeAllConditionVariable(PCONDITION_VARIABLE variable) {
  Word(variable->sequence).fetch_add(1);
  WakeSleepers(variable, variable->reserved);
}

}  // extern "C"

namespace qw {

DWORD ThreadMark() { return g_nextThreadId.load(); }

bool WaitForThreadsSince(DWORD mark, DWORD milliseconds) {
  WaitHub& hub = Hub();
  const auto deadline = DeadlineAfter(milliseconds);
  auto ended = [mark] {
    for (const auto& entry : LiveThreads()) {
      const auto thread = entry.lock();
      // A thread left suspended does no work to wait for.
      if (thread && thread->id >= mark && !thread->finished && thread->suspendCount == 0) return false;
    }
    return true;
  };
  std::unique_lock<std::mutex> lock(hub.mutex);
  if (!deadline) {
    hub.changed.wait(lock, ended);
    return true;
  }
  return hub.changed.wait_until(lock, *deadline, ended);
}

}  // namespace qw
