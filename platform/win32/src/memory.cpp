/*
 * Serves the Windows local and heap allocation calls from the C runtime's allocator. Both families
 * share malloc, calloc and free, and a failed allocation returns null with the last error set. The
 * heap calls also require the handle from GetProcessHeap.
 */
#include "win32/memory.h"

#include <cstdlib>

#include "last_error.h"

HLOCAL LocalAlloc(UINT flags, size_t bytes) {
  if (flags & ~LMEM_ZEROINIT) {
    qw::detail::Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A zero-byte request still gives a block the caller can free.
  const size_t size = bytes ? bytes : 1;
  void* block = (flags & LMEM_ZEROINIT) ? std::calloc(1, size) : std::malloc(size);
  if (!block) qw::detail::Fail(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

HLOCAL LocalFree(HLOCAL block) {
  std::free(block);
  return nullptr;
}

namespace {
// Only its address matters, as a unique value to compare handles with.
char g_processHeap;  // the one heap's handle
}  // namespace

HANDLE GetProcessHeap() { return &g_processHeap; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, size_t bytes) {
  if (heap != &g_processHeap) {
    qw::detail::Fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Avoids malloc(0), which may return null and would look like a failure.
  const size_t size = bytes ? bytes : 1;
  void* block = (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, size) : std::malloc(size);
  if (!block) qw::detail::Fail(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID block) {
  if (heap != &g_processHeap) return qw::detail::Fail(ERROR_INVALID_HANDLE);
  std::free(block);
  return TRUE;
}
