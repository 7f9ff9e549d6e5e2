// Worker threads and the application object, whose InitInstance runs from
// the module's entry when the module is loaded.

#include <cstdio>

#include "mfc/afxwin.h"
#include "qmfc_internal.h"
#include "win32/module.h"

// ---- threads ----

IMPLEMENT_DYNAMIC(CWinThread, CCmdTarget)

namespace {

// Allocated by CWinThread::CreateThread and freed by the new thread. It carries the creator's
// module state across, since the current state is kept per thread.
struct ThreadStart {
  CWinThread* thread;
  AFX_THREADPROC proc;
  LPVOID param;
  AFX_MODULE_STATE* state;
};

DWORD RunThread(LPVOID parameter) {
  // Copied and freed before the procedure runs, so the block is released even if the procedure
  // ends the thread without returning.
  const ThreadStart start = *static_cast<ThreadStart*>(parameter);
  delete static_cast<ThreadStart*>(parameter);
  // A new thread has no state selected; without this its handles would come from the program and
  // not from the module that started it.
  AfxSetModuleState(start.state);
  const DWORD code = start.proc(start.param);
  // As AfxEndThread does: an object left to delete itself goes now.
  start.thread->Delete();
  return code;
}

}  // namespace

CWinThread::~CWinThread() {
  // Closing the handle does not stop the thread, which is why RunThread can delete the object of
  // the thread it is running on.
  if (m_hThread) CloseHandle(m_hThread);
}

BOOL CWinThread::CreateThread(DWORD dwCreateFlags, UINT nStackSize, SECURITY_ATTRIBUTES* lpSecurityAttrs) {
  if (m_hThread || !m_pfnThreadProc) return FALSE;
  auto* start = new ThreadStart{this, m_pfnThreadProc, m_pThreadParams, AfxGetModuleState()};
  // Always created suspended, so that the handle and id are stored before the thread can run. A
  // thread that ran at once could finish and delete this object while its members were still being
  // written. Nothing here touches the object after the resume.
  m_hThread = ::CreateThread(lpSecurityAttrs, nStackSize, &RunThread, start,
                             CREATE_SUSPENDED | (dwCreateFlags & STACK_SIZE_PARAM_IS_A_RESERVATION), &m_nThreadID);
  if (!m_hThread) {
    // No thread took over the block, so it is still owned here.
    delete start;
    return FALSE;
  }
  if (!(dwCreateFlags & CREATE_SUSPENDED)) ::ResumeThread(m_hThread);
  return TRUE;
}

DWORD CWinThread::ResumeThread() { return ::ResumeThread(m_hThread); }

BOOL CWinThread::InitInstance() { return TRUE; }

int CWinThread::ExitInstance() { return 0; }

void CWinThread::Delete() {
  if (m_bAutoDelete) delete this;
}

// The unnamed int argument has no effect. Unless CREATE_SUSPENDED is given, an object that deletes
// itself may be gone by the time the caller gets the pointer.
CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int, UINT nStackSize, DWORD dwCreateFlags,
                           SECURITY_ATTRIBUTES* lpSecurityAttrs) {
  if (!pfnThreadProc) return nullptr;
  auto* thread = new CWinThread(pfnThreadProc, pParam);
  if (!thread->CreateThread(dwCreateFlags, nStackSize, lpSecurityAttrs)) {
    delete thread;
    return nullptr;
  }
  return thread;
}

// ---- the application ----

IMPLEMENT_DYNAMIC(CWinApp, CWinThread)

CWinApp::CWinApp(LPCWSTR lpszAppName) : m_pszAppName(lpszAppName) {
  AFX_MODULE_STATE* state = AfxGetStaticModuleState();
  if (state->m_pCurrentWinApp) {
    std::fprintf(stderr, "quelt_mfc: a second application object in one module is ignored\n");
    return;
  }
  state->m_pCurrentWinApp = this;
  m_hInstance = state->m_hCurrentInstanceHandle;
  // In the program itself its state is the one current outside any switch.
  if (!state->m_bDLL) AfxGetAppModuleState()->m_pCurrentWinApp = this;
}

CWinApp::~CWinApp() {
  // The two states are separate objects even in the program itself, so both are checked. An
  // application object that was ignored as a second one matches neither and clears nothing.
  for (AFX_MODULE_STATE* state : {AfxGetStaticModuleState(), AfxGetAppModuleState()})
    if (state->m_pCurrentWinApp == this) state->m_pCurrentWinApp = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

CWinApp* AfxGetApp() { return AfxGetModuleState()->m_pCurrentWinApp; }

BOOL AfxInitRichEdit2() { return TRUE; }

namespace {

BOOL ModuleEntry(HMODULE module, DWORD reason) {
  AFX_MODULE_STATE* state = AfxGetStaticModuleState();
  // Null when the module defines no application object; the entry then reports success after the
  // temporary windows are released.
  CWinApp* app = state->m_pCurrentWinApp;
  if (reason == DLL_PROCESS_DETACH) qmfc::ReleaseTemporaryWindows();
  if (!app) return TRUE;
  // Makes this module's state current while InitInstance or ExitInstance runs, so resource lookups
  // there use this module's handles.
  AFX_MAINTAIN_STATE2 selected(state);
  if (reason == DLL_PROCESS_ATTACH) {
    app->m_hInstance = module;
    // The result of InitInstance becomes the result of the entry, while that of ExitInstance is
    // dropped.
    return app->InitInstance();
  }
  if (reason == DLL_PROCESS_DETACH) app->ExitInstance();
  return TRUE;
}

const char kAnchor = 0;

// The loader runs the entry once the module's static objects (the
// application object among them) are constructed.
struct EntryRegistration {
  EntryRegistration() { qw::RegisterModuleEntry(&kAnchor, &ModuleEntry); }
  ~EntryRegistration() { qw::UnregisterModuleEntry(&ModuleEntry); }
};
const EntryRegistration kEntryRegistration;

}  // namespace
