// Global memory blocks, clipboard format numbers, storage media and
// automation values: what a data object hands its reader.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "win32/com.h"

namespace {

std::mutex g_formatsLock;
std::map<std::u16string, UINT>& Formats() {
  static auto* formats = new std::map<std::u16string, UINT>;
  return *formats;
}

}  // namespace

extern "C" {

HGLOBAL GlobalAlloc(UINT flags, size_t bytes) {
  void* block = std::malloc(bytes ? bytes : 1);
  if (block && (flags & GMEM_ZEROINIT)) std::memset(block, 0, bytes ? bytes : 1);
  return block;
}

HGLOBAL GlobalFree(HGLOBAL block) {
  std::free(block);
  return nullptr;
}

// Blocks are fixed: locking gives the block itself.
LPVOID GlobalLock(HGLOBAL block) { return block; }
BOOL GlobalUnlock(HGLOBAL) { return FALSE; }

UINT RegisterClipboardFormatW(LPCWSTR name) {
  if (!name || !*name) return 0;
  std::lock_guard lock(g_formatsLock);
  auto& formats = Formats();
  auto found = formats.find(name);
  if (found != formats.end()) return found->second;
  const UINT id = 0xC000u + static_cast<UINT>(formats.size());
  formats.emplace(name, id);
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
