#include "shell/QIPCPlgApp.h"

#include "shell/HostHft.h"

CQIPCPlgApp theApp;
Hft g_rivEzeruHft = nullptr;

namespace {
constexpr char kRivEzeruHftName[] = "RIVEzeru Extension HFT";
constexpr int32_t kRivEzeruHftVersion = 1;
constexpr char kRivEzeruPluginName[] = "QueltInnerPluginRIVEzeru";
}  // namespace

CQIPCPlgApp::~CQIPCPlgApp() { delete m_savedModuleState; }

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
