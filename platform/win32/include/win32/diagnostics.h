// Test hooks of the Windows stand-in: live object counts for leak checks, a
// way to make the registry read its hives from disk again, the timer clock
// and a message pump, so tests drive timers without waiting; a count of
// work that tests bound; and the wait with which the command-line host lets
// its modules' start-up work end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/types.h"

namespace qw {

// Registry key handles currently open (predefined roots do not count).
size_t OpenRegistryKeyCount();
// Kernel handles currently open: files, find handles, events and threads.
size_t OpenHandleCount();
// Forgets the registry's in-memory hives, so the next access loads them
// from their files, as a fresh process would.
void DropRegistryCaches();

// The timer clock: timers (SetTimer) follow GetTickCount64 until a test holds
// them on a manual clock, which stands still until it is advanced. Advancing
// switches to the manual clock first when needed. The clock is the process's.
void UseManualTimerClock();
void UseRealTimerClock();
void AdvanceTimerClock(ULONGLONG milliseconds);
ULONGLONG TimerClockNow();

// Dispatches the calling thread's waiting messages, due timers included,
// until none is left; returns how many it dispatched. After
// AdvanceTimerClock, each timer that became due fires once.
size_t PumpMessages();

// Live counts: timers, windows and hooks of the process.
size_t TimerCount();
size_t WindowCount();
size_t HookCount();

// Threads started with CreateThread: a mark taken before some work, and a
// wait until every thread started since the mark has ended (one created
// suspended and never resumed does not count). False when the time ran out.
DWORD ThreadMark();
bool WaitForThreadsSince(DWORD mark, DWORD milliseconds);

// Case-insensitive comparisons of wide texts (qw::CompareNoCase and
// qw::EqualsNoCase) the process made so far: a reader that compares each
// new name with every one before it shows here.
uint64_t NoCaseComparisonCount();

}  // namespace qw
