// Global memory blocks, clipboard format numbers, storage media and
// automation values: what a data object hands its reader.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "last_error.h"
#include "win32/com.h"
#include "win32/text.h"

namespace {

std::mutex g_formatsLock;
std::map<std::u16string, UINT>& Formats() {  // by lower-case name
  static auto* formats = new std::map<std::u16string, UINT>;
  return *formats;
}

// Every live block by its handle: a fixed block's handle is its bytes, a
// movable block's is this record, so writing through a movable handle
// without locking it is caught as the fault it is.
struct Block {
  void* bytes;
  size_t size;
  bool movable;
  int locks = 0;
};

std::mutex g_blocksLock;
std::unordered_map<HGLOBAL, Block*>& Blocks() {
  static auto* blocks = new std::unordered_map<HGLOBAL, Block*>;
  return *blocks;
}

// The live block of a handle, or null with ERROR_INVALID_HANDLE; under g_blocksLock.
Block* Find(HGLOBAL handle) {
  auto& blocks = Blocks();
  auto found = handle ? blocks.find(handle) : blocks.end();
  if (found != blocks.end()) return found->second;
  qw::detail::Fail(ERROR_INVALID_HANDLE);
  return nullptr;
}

}  // namespace

extern "C" {

HGLOBAL GlobalAlloc(UINT flags, size_t bytes) {
  const size_t size = bytes ? bytes : 1;
  void* memory = (flags & GMEM_ZEROINIT) ? std::calloc(1, size) : std::malloc(size);
  if (!memory) return (qw::detail::Fail(ERROR_NOT_ENOUGH_MEMORY), nullptr);
  auto* block = new Block{memory, bytes, (flags & GMEM_MOVEABLE) != 0};
  HGLOBAL handle = block->movable ? static_cast<HGLOBAL>(block) : memory;
  std::lock_guard lock(g_blocksLock);
  Blocks().emplace(handle, block);
  return handle;
}

HGLOBAL GlobalFree(HGLOBAL handle) {
  if (!handle) return nullptr;
  Block* block;
  {
    std::lock_guard lock(g_blocksLock);
    block = Find(handle);
    if (!block) return handle;
    Blocks().erase(handle);
  }
  std::free(block->bytes);
  delete block;
  return nullptr;
}

LPVOID GlobalLock(HGLOBAL handle) {
  std::lock_guard lock(g_blocksLock);
  Block* block = Find(handle);
  if (!block) return nullptr;
  if (block->movable) ++block->locks;
  return block->bytes;
}

BOOL GlobalUnlock(HGLOBAL handle) {
  std::lock_guard lock(g_blocksLock);
  Block* block = Find(handle);
  if (!block) return FALSE;
  if (block->locks == 0) return qw::detail::Fail(ERROR_NOT_LOCKED) ? TRUE : FALSE;
  --block->locks;
  if (block->locks > 0) return TRUE;
  qw::detail::Fail(ERROR_SUCCESS);  // the last lock went: zero, and no error
  return FALSE;
}

size_t GlobalSize(HGLOBAL handle) {
  std::lock_guard lock(g_blocksLock);
  Block* block = Find(handle);
  return block ? block->size : 0;
}

UINT RegisterClipboardFormatW(LPCWSTR name) {
  if (!name || !*name) return 0;
  const std::u16string key = qw::ToLower(name);
  std::lock_guard lock(g_formatsLock);
  auto& formats = Formats();
  auto found = formats.find(key);
  if (found != formats.end()) return found->second;
  const UINT id = 0xC000u + static_cast<UINT>(formats.size());
  formats.emplace(key, id);
  return id;
}

void ReleaseStgMedium(STGMEDIUM* medium) {
  if (!medium) return;
  if (medium->pUnkForRelease) {
    medium->pUnkForRelease->Release();
  } else if (medium->tymed == TYMED_HGLOBAL && medium->hGlobal) {
    GlobalFree(medium->hGlobal);
  }
  medium->hGlobal = nullptr;
  medium->pUnkForRelease = nullptr;
}

void VariantInit(VARIANT* value) {
  if (value) std::memset(value, 0, sizeof *value);
}

HRESULT VariantClear(VARIANT* value) {
  if (!value) return E_INVALIDARG;
  if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
  std::memset(value, 0, sizeof *value);
  return S_OK;
}

}  // extern "C"
