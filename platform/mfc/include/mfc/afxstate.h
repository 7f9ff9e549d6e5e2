// Module state of the MFC stand-in. MFC is linked statically into each
// module that uses it, so each such module has its own static state; the
// state current on a thread decides whose instance handle and resources are
// used. Outside any switch the program's state is current.
#pragma once

#include "win32/types.h"

class CWinApp;

struct AFX_MODULE_STATE {
  HINSTANCE m_hCurrentInstanceHandle = nullptr;
  HINSTANCE m_hCurrentResourceHandle = nullptr;
  bool m_bDLL = false;
  CWinApp* m_pCurrentWinApp = nullptr;  // the module's one application object
};

// The state current on this thread.
AFX_MODULE_STATE* AfxGetModuleState();
// The program's own state.
AFX_MODULE_STATE* AfxGetAppModuleState();
// The state of the module this code is linked into.
AFX_MODULE_STATE* AfxGetStaticModuleState();
// Makes `state` current on this thread; returns the state it replaces.
AFX_MODULE_STATE* AfxSetModuleState(AFX_MODULE_STATE* state);

HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();

// Selects a module state for a scope and restores the previous one after it.
class AFX_MAINTAIN_STATE2 {
 public:
  explicit AFX_MAINTAIN_STATE2(AFX_MODULE_STATE* state) : previous_(AfxSetModuleState(state)) {}
  ~AFX_MAINTAIN_STATE2() { AfxSetModuleState(previous_); }
  AFX_MAINTAIN_STATE2(const AFX_MAINTAIN_STATE2&) = delete;
  AFX_MAINTAIN_STATE2& operator=(const AFX_MAINTAIN_STATE2&) = delete;

 private:
  AFX_MODULE_STATE* previous_;
};

#define AFX_MANAGE_STATE(state) AFX_MAINTAIN_STATE2 afxManageState_(state)
