// The application object and worker threads of the MFC stand-in.

#include <gtest/gtest.h>

#include "mfc/afxwin.h"
#include "win32/diagnostics.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/settings.h"

namespace {

class TestApp : public CWinApp {
 public:
  TestApp() : CWinApp(u"QueltMfcTests") {}
  int initCalls = 0;
  AFX_MODULE_STATE* stateDuringInit = nullptr;

  BOOL InitInstance() override {
    ++initCalls;
    stateDuringInit = AfxGetModuleState();
    return CWinApp::InitInstance() && AfxInitRichEdit2();
  }
};

TestApp theTestApp;

TEST(Application, TheProgramsAppObjectIsFoundAndInitialisedOnce) {
  EXPECT_EQ(AfxGetApp(), &theTestApp);
  {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    EXPECT_EQ(AfxGetApp(), &theTestApp);
  }
  EXPECT_TRUE(qw::RunProgramModuleEntries(DLL_PROCESS_ATTACH));
  EXPECT_TRUE(qw::RunProgramModuleEntries(DLL_PROCESS_ATTACH));
  EXPECT_EQ(theTestApp.initCalls, 1);
  EXPECT_EQ(theTestApp.stateDuringInit, AfxGetStaticModuleState());
  EXPECT_EQ(theTestApp.m_hInstance, GetModuleHandleW(nullptr));
  EXPECT_TRUE(theTestApp.IsKindOf(RUNTIME_CLASS(CWinThread)));
  EXPECT_EQ(theTestApp.m_pszAppName, std::u16string_view(u"QueltMfcTests"));
}

class ModuleApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    qw::ClearSetting("QMFC_MODULE_TRACE");
    qw::ClearSetting("QMFC_MODULE_REFUSE");
  }
  void TearDown() override {
    qw::ClearSetting("QMFC_MODULE_TRACE");
    qw::ClearSetting("QMFC_MODULE_REFUSE");
  }
  static constexpr char16_t kModule[] = u"qmfc_test_module.so";
};

TEST_F(ModuleApplication, LoadingAModuleRunsItsInitInstanceAndUnloadingItsExitInstance) {
  HMODULE module = LoadLibraryW(kModule);
  ASSERT_NE(module, nullptr) << qw::LastModuleLoadError();
  EXPECT_EQ(qw::GetSetting("QMFC_MODULE_TRACE"), "init;");
  auto app = reinterpret_cast<CWinApp* (*)()>(GetProcAddress(module, "QmfcTestModuleApp"));
  ASSERT_NE(app, nullptr);
  EXPECT_NE(app(), nullptr);
  EXPECT_NE(app(), AfxGetApp());  // each module has its own
  // A second load of a loaded module initialises nothing again.
  HMODULE again = LoadLibraryW(kModule);
  EXPECT_EQ(again, module);
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_EQ(qw::GetSetting("QMFC_MODULE_TRACE"), "init;");
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(qw::GetSetting("QMFC_MODULE_TRACE"), "init;exit;");
}

TEST_F(ModuleApplication, AnInitInstanceThatFailsFailsTheLoad) {
  qw::SetSetting("QMFC_MODULE_REFUSE", "1");
  EXPECT_EQ(LoadLibraryW(kModule), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
  EXPECT_EQ(qw::GetSetting("QMFC_MODULE_TRACE"), "init;exit;");
  EXPECT_EQ(GetModuleHandleW(kModule), nullptr);
  qw::ClearSetting("QMFC_MODULE_REFUSE");
  HMODULE module = LoadLibraryW(kModule);
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(FreeLibrary(module));
}

struct WorkerLog {
  bool ran = false;
  AFX_MODULE_STATE* state = nullptr;
  DWORD thread = 0;
};

UINT Worker(LPVOID parameter) {
  auto* log = static_cast<WorkerLog*>(parameter);
  log->ran = true;
  log->state = AfxGetModuleState();
  log->thread = GetCurrentThreadId();
  return 42;
}

TEST(Threads, ASuspendedThreadRunsOnceResumedAndIsJoinedThroughItsHandle) {
  WorkerLog log;
  CWinThread* thread = nullptr;
  {
    // The thread starts in the state current where it was made.
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    thread = AfxBeginThread(&Worker, &log, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
  }
  ASSERT_NE(thread, nullptr);
  // An owner that joins the thread keeps the object: it clears the flag
  // before the thread can end.
  EXPECT_TRUE(thread->m_bAutoDelete);
  thread->m_bAutoDelete = FALSE;
  EXPECT_NE(thread->m_nThreadID, 0u);
  EXPECT_EQ(WaitForSingleObject(thread->m_hThread, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(log.ran);
  EXPECT_EQ(thread->ResumeThread(), 1u);
  EXPECT_EQ(WaitForSingleObject(*thread, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread->m_hThread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_TRUE(log.ran);
  EXPECT_EQ(log.state, AfxGetStaticModuleState());
  EXPECT_NE(log.state, AfxGetAppModuleState());
  EXPECT_EQ(log.thread, thread->m_nThreadID);
  // The object outlives its thread; deleting it closes the handle.
  const size_t handles = qw::OpenHandleCount();
  delete thread;
  EXPECT_EQ(qw::OpenHandleCount(), handles - 1);
}

// A thread object whose end a test can wait for: the event is set once the
// object (and with it its handle) is gone, or would have been.
class WatchedThread : public CWinThread {
 public:
  WatchedThread(AFX_THREADPROC proc, LPVOID param, HANDLE gone) : CWinThread(proc, param), gone_(gone) {}
  void Delete() override {
    const HANDLE gone = gone_;  // `this` may be gone after the next line
    CWinThread::Delete();
    SetEvent(gone);
  }

 private:
  HANDLE gone_;
};

// As in MFC: left alone, a thread object goes when its procedure returns,
// its handle with it, so its creator must not touch it afterwards.
TEST(Threads, AThreadStartsAtOnceAndDeletesItselfByDefault) {
  WorkerLog log;
  HANDLE gone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const size_t handles = qw::OpenHandleCount();
  auto* thread = new WatchedThread(&Worker, &log, gone);
  ASSERT_TRUE(thread->m_bAutoDelete);
  ASSERT_TRUE(thread->CreateThread());
  ASSERT_EQ(WaitForSingleObject(gone, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(log.ran);
  EXPECT_EQ(log.state, AfxGetAppModuleState());
  EXPECT_EQ(qw::OpenHandleCount(), handles) << "the thread's handle went with the object";
  CloseHandle(gone);
}

TEST(Threads, AThreadObjectStartsOnceAndNeedsAProcedure) {
  WorkerLog log;
  EXPECT_EQ(AfxBeginThread(nullptr, nullptr), nullptr);
  CWinThread empty;
  EXPECT_FALSE(empty.CreateThread());  // no procedure to run
  CWinThread twice(&Worker, &log);
  twice.m_bAutoDelete = FALSE;  // an object on the stack is never deleted by its thread
  ASSERT_TRUE(twice.CreateThread());
  EXPECT_FALSE(twice.CreateThread());
  EXPECT_EQ(WaitForSingleObject(twice.m_hThread, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(log.ran);
}

}  // namespace
