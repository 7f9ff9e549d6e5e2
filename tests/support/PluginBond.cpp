#include "PluginBond.h"

#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/PluginEntry.h"
#include "shell/QIPCPlgApp.h"
#include "win32/module.h"

namespace qtest {

qhost::PluginRecord* BondPluginEntry(const std::string& pluginsFolder, std::string* error) {
  // The application object's own initialisation, as loading the module runs it.
  qw::RunProgramModuleEntries(DLL_PROCESS_ATTACH);
  qhost::Host& host = qhost::Host::Instance();
  host.SetPluginsFolderNative(pluginsFolder);
  qhost::Host::LoadOptions options;
  options.runInit = false;
  qhost::PluginRecord* record = host.LoadPluginEntry(&PlugInMain, "in-process plug-in", error, options);
  if (!record) return nullptr;
  // Tables are exported and imported as the host does, but the plug-in's
  // Init is left to the caller.
  const PluginEntryProc init = record->init;
  record->init = nullptr;
  const bool bonded = host.InitPlugin(record, error);
  record->init = init;
  return bonded ? record : nullptr;
}

bool RegisterTablesAsInit() {
  g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
  for (PtrArray* array : {&theApp.m_fileRecords, &theApp.m_docContexts, &theApp.m_contentViews})
    if (!*array) *array = HostPtrArrayNew();
  theApp.BuildHostCallbackTables();
  if (!theApp.m_cryptHandlerCallbacks) return false;
  HostAppRegisterDocEventHandler(theApp.m_docEventCallbacks);
  HostAppRegisterFileHandler(theApp.m_protectedPdfFileHandler);
  HostAppRegisterFileHandler(theApp.m_ppdfFileHandler);
  HostAppRegisterSecurityHandler("QueltRMS", theApp.m_securityHandlerCallbacks);
  HostAppRegisterSecurityHandler("MicrosoftIRMServices", theApp.m_securityHandlerCallbacks);
  return true;
}

}  // namespace qtest
