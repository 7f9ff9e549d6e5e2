// The local heap: blocks that system functions allocate for their callers
// (the data-protection functions among them), freed with LocalFree.
#pragma once

#include "win32/types.h"

typedef void* HLOCAL;

#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

extern "C" {
// A fixed block of at least one byte (zeroed with LMEM_ZEROINIT); null with
// ERROR_NOT_ENOUGH_MEMORY when none can be had, or ERROR_INVALID_PARAMETER
// for movable or discardable blocks, which the stand-in does not make.
HLOCAL LocalAlloc(UINT flags, size_t bytes);
// Null on success (a null block included).
HLOCAL LocalFree(HLOCAL block);

// The process heap (one heap: the C library's).
#define HEAP_ZERO_MEMORY 0x00000008u
HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE heap, DWORD flags, size_t bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);
}

// Fills a block with zeros in a way the compiler may not drop as a dead
// store: for buffers that held secrets, before they are released.
inline void* SecureZeroMemory(void* block, size_t bytes) {
  if (block && bytes) __builtin_memset(block, 0, bytes);
  __asm__ __volatile__("" : : "r"(block) : "memory");
  return block;
}
