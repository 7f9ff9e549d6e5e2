#include "shell/QIPCPlgApp.h"

#include "rms/RmsClientApi.h"
#include "rms/RmsClientLoader.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/module.h"
#include "win32/text.h"

CQIPCPlgApp theApp;
Hft g_rivEzeruHft = nullptr;

namespace {
constexpr char kRivEzeruHftName[] = "RIVEzeru Extension HFT";
constexpr int32_t kRivEzeruHftVersion = 1;
constexpr char kRivEzeruPluginName[] = "QueltInnerPluginRIVEzeru";

constexpr WCHAR kWebServiceLibrary[] = u"plugins\\HttpCallWebService.dll";
constexpr DWORD kProgramPathCapacity = 1040;
constexpr UINT kLibraryMissingString = 1006;
constexpr UINT kErrorIcon = 16;

// Holds a critical section for the scope.
class SectionLock {
 public:
  explicit SectionLock(CRITICAL_SECTION* section) : m_section(section) { EnterCriticalSection(section); }
  ~SectionLock() { LeaveCriticalSection(m_section); }
  SectionLock(const SectionLock&) = delete;
  SectionLock& operator=(const SectionLock&) = delete;

 private:
  CRITICAL_SECTION* m_section;
};
}  // namespace

CQIPCPlgApp::CQIPCPlgApp() {
  InitializeCriticalSection(&m_cancelEventLock);
  InitializeCriticalSection(&m_knownLogServerLock);
}

CQIPCPlgApp::~CQIPCPlgApp() {
  delete m_savedModuleState;
  DeleteCriticalSection(&m_cancelEventLock);
  DeleteCriticalSection(&m_knownLogServerLock);
}

bool CQIPCPlgApp::LoadWebServiceLibrary() {
  if (m_webServiceLibrary) return true;
  WCHAR program[kProgramPathCapacity] = {};
  const DWORD length = GetModuleFileNameW(nullptr, program, kProgramPathCapacity);
  if (length > 0 && length < kProgramPathCapacity) {
    std::u16string folder;
    SplitPath(program, nullptr, &folder, nullptr, nullptr);
    const std::u16string path = folder + kWebServiceLibrary;
    m_webServiceLibrary = LoadLibraryW(path.c_str());
  }
  if (m_webServiceLibrary) {
    m_pfnCallWebService = reinterpret_cast<PFN_CallWebService>(GetProcAddress(m_webServiceLibrary, "CallWebService"));
    m_pfnCallWebServiceAsync =
        reinterpret_cast<PFN_CallWebServiceAsync>(GetProcAddress(m_webServiceLibrary, "CallWebServiceAsync"));
    m_pfnFreeBuffer = reinterpret_cast<PFN_FreeBuffer>(GetProcAddress(m_webServiceLibrary, "FreeBuffer"));
    if (m_pfnCallWebService && m_pfnCallWebServiceAsync && m_pfnFreeBuffer) return true;
    // Every web-service call relies on all three entries.
    FreeLibrary(m_webServiceLibrary);
    m_webServiceLibrary = nullptr;
    m_pfnCallWebService = nullptr;
    m_pfnCallWebServiceAsync = nullptr;
    m_pfnFreeBuffer = nullptr;
  }
  ShowPluginMessageBoxById(kLibraryMissingString, kErrorIcon, GetDialogParentWindow(), FALSE);
  return false;
}

void CQIPCPlgApp::AddKnownLogServer(const WCHAR* address) {
  if (!address) return;
  SectionLock lock(&m_knownLogServerLock);
  for (const std::u16string& known : m_knownLogServers)
    if (qw::EqualsNoCase(known, address)) return;
  m_knownLogServers.emplace_back(address);
}

BOOL CQIPCPlgApp::IsKnownLogServer(const WCHAR* address) {
  if (!address) return FALSE;
  SectionLock lock(&m_knownLogServerLock);
  for (const std::u16string& known : m_knownLogServers)
    if (qw::EqualsNoCase(known, address)) return TRUE;
  return FALSE;
}

void CQIPCPlgApp::SignalCancelEvents(BOOL signalAll, BOOL removeOne, HANDLE* slot) {
  SectionLock lock(&m_cancelEventLock);
  if (!m_cancelEvents) return;
  const int32_t count = HostPtrArrayGetSize(m_cancelEvents);
  for (int32_t i = 0; i < count; ++i) {
    auto* registered = static_cast<HANDLE*>(HostPtrArrayGetAt(m_cancelEvents, i));
    if (signalAll) {
      if (registered && *registered) SetEvent(*registered);
    } else if (removeOne && registered == slot) {
      HostPtrArrayRemoveAt(m_cancelEvents, i, 1);
      return;
    }
  }
}

bool CQIPCPlgApp::ImportRivEzeruHft() {
  g_rivEzeruHft = HostHftFind(kRivEzeruHftName, kRivEzeruHftVersion);
  if (!g_rivEzeruHft) {
    HostPluginsLoad(kRivEzeruPluginName);
    g_rivEzeruHft = HostHftFind(kRivEzeruHftName, kRivEzeruHftVersion);
  }
  return g_rivEzeruHft != nullptr;
}

void CQIPCPlgApp::EnterPluginModuleState() {
  if (!m_savedModuleState) m_savedModuleState = new AFX_MAINTAIN_STATE2(AfxGetStaticModuleState());
}

void CQIPCPlgApp::LeavePluginModuleState() {
  delete m_savedModuleState;
  m_savedModuleState = nullptr;
}

bool CQIPCPlgApp::EnsureMsipcLoaded() {
  if (m_msipcLoaded.load()) return true;
  const HRESULT loaded = LoadMsipcClientLibrary();
  if (loaded != S_OK && loaded != kMsipcAlreadyLoaded) return false;
  m_msipcLoaded.store(true);
  return true;
}

void CQIPCPlgApp::ProtectWindowFromCapture(HWND window) {
  if (m_msipcLoaded.load()) rmsclient::IpcProtectWindow(window);
}

void CQIPCPlgApp::UnprotectWindowFromCapture(HWND window) {
  if (m_msipcLoaded.load()) rmsclient::IpcUnprotectWindow(window);
}
