// Synchronisation: events, threads, critical sections, slim reader/writer
// locks, condition variables and interlocked operations, with Windows
// semantics over the C++ standard library. Events and threads are kernel
// handles: waitable, closed with CloseHandle (files.h).
#pragma once

#include <atomic>

#include "win32/files.h"
#include "win32/types.h"

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64u
#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
#define CONDITION_VARIABLE_LOCKMODE_SHARED 0x1u

#ifndef ERROR_TIMEOUT
#define ERROR_TIMEOUT 1460L
#endif

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);

// Same size and alignment as on 64-bit Windows; the content is the stand-in's.
struct CRITICAL_SECTION {
  alignas(8) unsigned char opaque[40];
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;
static_assert(sizeof(CRITICAL_SECTION) == 40);

// Pointer-sized and valid when zeroed, as on Windows: SRWLOCK_INIT and
// CONDITION_VARIABLE_INIT (or static zero initialisation) need no call.
struct SRWLOCK {
  alignas(8) uint32_t state;
  uint32_t reserved;
};
typedef SRWLOCK* PSRWLOCK;
struct CONDITION_VARIABLE {
  alignas(8) uint32_t sequence;
  uint32_t reserved;
};
typedef CONDITION_VARIABLE* PCONDITION_VARIABLE;
#define SRWLOCK_INIT {0, 0}
#define CONDITION_VARIABLE_INIT {0, 0}
static_assert(sizeof(SRWLOCK) == 8 && sizeof(CONDITION_VARIABLE) == 8);

typedef BYTE BOOLEAN;

extern "C" {
// Events. Named events (shared between processes on Windows) are not
// supported: a name fails with ERROR_NOT_SUPPORTED.
HANDLE CreateEventW(SECURITY_ATTRIBUTES* security, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits on events and threads. A signalled auto-reset event is reset by the
// wait it satisfies. WaitForMultipleObjects: with waitAll, returns
// WAIT_OBJECT_0 once all are signalled at the same time (and only then
// resets the auto-reset ones); otherwise WAIT_OBJECT_0 + the lowest index of
// a signalled object. A handle that is not waitable gives WAIT_FAILED with
// ERROR_INVALID_HANDLE; no handles, more than MAXIMUM_WAIT_OBJECTS, or the
// same handle twice with waitAll give WAIT_FAILED with ERROR_INVALID_PARAMETER.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Threads. The handle is signalled when the thread has ended: the procedure
// has returned and the thread's thread-local state is gone; closing it does
// not end the thread. The stack size is left to the system. Flags:
// CREATE_SUSPENDED (start with ResumeThread) and
// STACK_SIZE_PARAM_IS_A_RESERVATION; others fail with ERROR_INVALID_PARAMETER.
HANDLE CreateThread(SECURITY_ATTRIBUTES* security, size_t stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId);
// The previous suspend count (1 for a suspended thread, 0 once running);
// (DWORD)-1 with ERROR_INVALID_HANDLE for a handle that is not a thread.
DWORD ResumeThread(HANDLE thread);
// STILL_ACTIVE while the thread runs, then the procedure's result.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// Nonzero, unique among the process's threads, stable for a thread's life.
DWORD GetCurrentThreadId();

// Recursive; the thread that entered must leave as many times.
void InitializeCriticalSection(LPCRITICAL_SECTION section);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// Not recursive. A waiting writer holds back new readers, so readers cannot
// starve it.
void InitializeSRWLock(PSRWLOCK lock);
void AcquireSRWLockExclusive(PSRWLOCK lock);
void ReleaseSRWLockExclusive(PSRWLOCK lock);
void AcquireSRWLockShared(PSRWLOCK lock);
void ReleaseSRWLockShared(PSRWLOCK lock);
BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock);
BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock);

// Releases the lock (shared with CONDITION_VARIABLE_LOCKMODE_SHARED, else
// exclusive), sleeps until woken or the time-out passes, and takes the lock
// again in the same mode before returning. FALSE with ERROR_TIMEOUT on time-
// out. Wakes may be spurious, as on Windows: callers re-check their condition
// (WakeConditionVariable may wake more than one sleeper).
BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE variable, PSRWLOCK lock, DWORD milliseconds, ULONG flags);
void InitializeConditionVariable(PCONDITION_VARIABLE variable);
void WakeConditionVariable(PCONDITION_VARIABLE variable);
void WakeAllConditionVariable(PCONDITION_VARIABLE variable);
}

// Interlocked operations: full barriers, as on Windows; arithmetic wraps.
// Increment and Decrement return the new value, Exchange and CompareExchange
// the old one.
inline LONG InterlockedIncrement(LONG volatile* target) {
  const LONG old = std::atomic_ref<LONG>(const_cast<LONG&>(*target)).fetch_add(1);
  return static_cast<LONG>(static_cast<ULONG>(old) + 1u);
}
inline LONG InterlockedDecrement(LONG volatile* target) {
  const LONG old = std::atomic_ref<LONG>(const_cast<LONG&>(*target)).fetch_sub(1);
  return static_cast<LONG>(static_cast<ULONG>(old) - 1u);
}
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return std::atomic_ref<LONG>(const_cast<LONG&>(*target)).exchange(value);
}
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
  std::atomic_ref<LONG>(const_cast<LONG&>(*target)).compare_exchange_strong(comparand, exchange);
  return comparand;
}
