// Test hooks of the Windows stand-in: live object counts for leak checks and
// a way to make the registry read its hives from disk again.
#pragma once

#include <cstddef>

namespace qw {

// Registry key handles currently open (predefined roots do not count).
size_t OpenRegistryKeyCount();
// Kernel handles currently open: files, find handles, events and threads.
size_t OpenHandleCount();
// Forgets the registry's in-memory hives, so the next access loads them
// from their files, as a fresh process would.
void DropRegistryCaches();

}  // namespace qw
