/*
 * Keeps one state for the program and one for the module this code is linked into, each filled
 * once on first use. A thread-local pointer selects the state current on a thread, and the
 * program's state stands in while that pointer is null. The instance and resource handle getters
 * read through this selection.
 */
#include "mfc/afxstate.h"

#include <mutex>

#include "win32/module.h"

namespace {

thread_local AFX_MODULE_STATE* t_current = nullptr;

// Any function of this file: its address lies inside the module MFC is linked into.
void Anchor() {}

}  // namespace

AFX_MODULE_STATE* AfxGetAppModuleState() {
  static AFX_MODULE_STATE state;
  static std::once_flag once;
  std::call_once(once, [] {
    state.m_hCurrentInstanceHandle = GetModuleHandleW(nullptr);
    state.m_hCurrentResourceHandle = state.m_hCurrentInstanceHandle;
  });
  return &state;
}

AFX_MODULE_STATE* AfxGetStaticModuleState() {
  static AFX_MODULE_STATE state;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&Anchor), &module);
    state.m_hCurrentInstanceHandle = module;
    state.m_hCurrentResourceHandle = module;
    state.m_bDLL = module != GetModuleHandleW(nullptr);
  });
  return &state;
}

AFX_MODULE_STATE* AfxGetModuleState() { return t_current ? t_current : AfxGetAppModuleState(); }

// Returns the state that was in effect, so a thread that never switched gets the program's state
// and not null. Passing null goes back to that default.
AFX_MODULE_STATE* AfxSetModuleState(AFX_MODULE_STATE* state) {
  AFX_MODULE_STATE* previous = AfxGetModuleState();
  t_current = state;
  return previous;
}

HINSTANCE AfxGetInstanceHandle() { return AfxGetModuleState()->m_hCurrentInstanceHandle; }
HINSTANCE AfxGetResourceHandle() { return AfxGetModuleState()->m_hCurrentResourceHandle; }
