// The application object: the plug-in's one instance of its state.
#pragma once

#include "host/host_types.h"
#include "mfc/afxstate.h"

class CQIPCPlgApp {
 public:
  CQIPCPlgApp() = default;
  ~CQIPCPlgApp();
  CQIPCPlgApp(const CQIPCPlgApp&) = delete;
  CQIPCPlgApp& operator=(const CQIPCPlgApp&) = delete;

  // Looks up the sibling label plug-in's table, asking the host to load the
  // plug-in when it is missing; true when the table is available afterwards.
  bool ImportRivEzeruHft();

  // Bracket the plug-in's modal dialogs: select the plug-in's module state
  // until the matching leave. A second enter without a leave changes nothing.
  void EnterPluginModuleState();
  void LeavePluginModuleState();

  // The path itself when no file has it, else base + "(n).pdf" with the
  // smallest n >= 1 that is free; false for an empty path.
  static BOOL MakeUniquePdfPath(const WCHAR* path, WStr outPath);

 private:
  AFX_MAINTAIN_STATE2* m_savedModuleState = nullptr;
};

extern CQIPCPlgApp theApp;

// The sibling label plug-in's function table, or null.
extern Hft g_rivEzeruHft;
