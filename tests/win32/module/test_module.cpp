// A module that the win32 tests load: it carries resources of its own and
// reports the handle that code inside it finds for itself.
#include "win32/module.h"

extern "C" QW_API HMODULE QwTestModuleSelf() {
  HMODULE self = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&QwTestModuleSelf), &self);
  return self;
}

extern "C" QW_API int QwTestModuleLoadString(UINT id, LPWSTR buffer, int max) {
  return LoadStringW(QwTestModuleSelf(), id, buffer, max);
}
