// A module with an application object, loaded by the MFC tests: its
// InitInstance and ExitInstance leave a trace in a setting (settings live in
// the shared Windows stand-in), and it refuses to load when told so.
#include <string>

#include "mfc/afxwin.h"
#include "win32/module.h"
#include "win32/settings.h"

namespace {

void Trace(const std::string& event) {
  qw::SetSetting("QMFC_MODULE_TRACE", qw::GetSetting("QMFC_MODULE_TRACE") + event + ";");
}

class ModuleApp : public CWinApp {
 public:
  ModuleApp() : CWinApp(u"QmfcTestModule") {}
  BOOL InitInstance() override {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&Trace), &self);
    const bool ownState = AfxGetModuleState() == AfxGetStaticModuleState() && AfxGetApp() == this;
    Trace(std::string("init") + (ownState ? "" : " (foreign state)") +
          (m_hInstance == self ? "" : " (wrong instance)"));
    return CWinApp::InitInstance() && AfxInitRichEdit2() && qw::GetSetting("QMFC_MODULE_REFUSE") != "1";
  }
  int ExitInstance() override {
    Trace("exit");
    return CWinApp::ExitInstance();
  }
};

ModuleApp theApp;

}  // namespace

// The module's application object as its own code finds it.
extern "C" QW_API CWinApp* QmfcTestModuleApp() {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  return AfxGetApp();
}
