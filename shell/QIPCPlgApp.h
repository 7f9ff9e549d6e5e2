// The application object: the plug-in's one instance of its state.
#pragma once

#include <string>
#include <vector>

#include "host/host_types.h"
#include "mfc/afxstate.h"
#include "webservice/HttpCallWebService.h"
#include "win32/sync.h"

class CQIPCPlgApp {
 public:
  CQIPCPlgApp();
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

  // Loads "plugins\HttpCallWebService.dll" from the folder of the host's
  // program and keeps its three entries; on failure shows string 1006 and
  // returns false. A library that lacks an entry counts as not loaded.
  bool LoadWebServiceLibrary();

  // The log servers that answered, compared without regard to case; every
  // thread may use them.
  void AddKnownLogServer(const WCHAR* address);
  BOOL IsKnownLogServer(const WCHAR* address);

  // Under the cancel-event lock: with `signalAll` sets every registered
  // event; otherwise, with `removeOne`, removes the registration `slot`.
  // Nothing without the array.
  void SignalCancelEvents(BOOL signalAll, BOOL removeOne, HANDLE* slot);

  // The web-service library and its entries, null until loaded.
  HMODULE m_webServiceLibrary = nullptr;
  PFN_CallWebService m_pfnCallWebService = nullptr;
  PFN_CallWebServiceAsync m_pfnCallWebServiceAsync = nullptr;
  PFN_FreeBuffer m_pfnFreeBuffer = nullptr;

  // Addresses of the variables that hold the cancel events of pending
  // asynchronous web-service calls (HANDLE* elements), created at Init; a
  // caller registers its own under the lock before its call and removes it
  // with SignalCancelEvents afterwards.
  CRITICAL_SECTION m_cancelEventLock;
  PtrArray m_cancelEvents = nullptr;

 private:
  AFX_MAINTAIN_STATE2* m_savedModuleState = nullptr;
  CRITICAL_SECTION m_knownLogServerLock;
  std::vector<std::u16string> m_knownLogServers;
};

extern CQIPCPlgApp theApp;

// The sibling label plug-in's function table, or null.
extern Hft g_rivEzeruHft;
