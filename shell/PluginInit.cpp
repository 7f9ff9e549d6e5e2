// Init and Unload: what the plug-in creates, starts and registers with the
// host, and how it is taken down again.
#include <cstdlib>
#include <cstring>

#include "commands/PermissionRequest.h"
#include "commands/RibbonManager.h"
#include "extpolicy/AuditLogger.h"
#include "extpolicy/ExtensionConfigStore.h"
#include "extpolicy/Revocation.h"
#include "extpolicy/ServiceClient.h"
#include "extpolicy/ServiceMessages.h"
#include "mfc/afxwin.h"
#include "policyui/RestrictDialogs.h"
#include "rms/CryptHandler.h"
#include "rms/DocumentRecords.h"
#include "rms/PpdfHandler.h"
#include "rms/PpdfSaveType.h"
#include "rms/ProtectedPdfHandler.h"
#include "rms/RmsSecurityContext.h"
#include "rms/SecurityHandler.h"
#include "rms/SecurityMethod.h"
#include "shell/AppEvents.h"
#include "rms/TemplateLists.h"
#include "shell/CallbackTables.h"
#include "shell/DocEvents.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/PluginEntry.h"
#include "shell/PreferencePage.h"
#include "shell/PrintEvents.h"
#include "shell/QIPCPlgApp.h"
#include "win32/files.h"
#include "win32/module.h"

namespace {

constexpr WCHAR kPluginIdentifier[] = u"QueltInnerPluginQueltRMS_V2";
constexpr char kSecurityFilterName[] = "QueltRMS";
constexpr char kLegacySecurityFilterName[] = "MicrosoftIRMServices";
constexpr UINT kSecurityMethodTitleString = 1011;
constexpr WCHAR kWatermarkTemplateFile[] = u"Watermark Template.xml";
constexpr WORD kWatermarkResourceId = 1090;

// The table comes from calloc, so a slot that its Fill function does not set stays null, and it
// must be released with std::free, not delete. Null when memory runs out.
template <class Table>
Table* NewTable() {
  auto* table = static_cast<Table*>(std::calloc(1, sizeof(Table)));
  if (table) table->header.size = sizeof(Table);
  return table;
}

// Tables the host cannot be told to forget stay allocated until the
// application object ends; their slots are cleared at Unload so that nothing
// of the plug-in is reached through them.
template <class Table>
void RetireTable(Table* table) {
  if (!table) return;
  // Only the bytes after the header are zeroed, so the size in it stays valid. The table's
  // clientData is wiped too: whatever it points to must be released before this call.
  std::memset(reinterpret_cast<char*>(table) + sizeof(HostCallbackTableHeader), 0,
              sizeof(Table) - sizeof(HostCallbackTableHeader));
  theApp.m_retiredTables.push_back(table);
}

// The links of the configuration store to the application object.
BOOL StoreIsStopping() { return theApp.WorkersStopping(); }
void StoreSetExtendedRights(BOOL enabled) { theApp.SetExtendedRightsEnabled(enabled); }
void StoreAddKnownLogServer(const WCHAR* address) { theApp.AddKnownLogServer(address); }
// Sets the flag and returns what it was before: the first call gives FALSE, later ones TRUE. As
// the exchange is one atomic step, only one of several threads arriving together sees FALSE.
BOOL StoreMarkLoggingServers() { return theApp.m_loggingServersPresent.exchange(1) != 0 ? TRUE : FALSE; }
void StoreStartLogServerCheckTimer() { theApp.StartLogServerCheckTimer(); }

// Starts one probe thread for a log server. It gives up once the workers are stopping, so no
// thread is added to the list while TearDown joins it. The entry goes to the thread procedure and
// is deleted here only when no thread could be made.
void StoreStartLogServerProbe(const WCHAR* address, const WCHAR* name) {
  if (!theApp.m_logServerProbeThreads || theApp.WorkersStopping()) return;
  auto* entry = new UsageLogEntry;
  entry->serviceUrl = address ? address : u"";
  entry->serverName = name ? name : u"";
  entry->logger = theApp.m_auditLogger;
  // Started suspended so that auto-delete is off and the thread is in the list before it runs. A
  // quick probe could otherwise delete its own object first, and JoinWorkerThreads would wait on
  // freed memory.
  CWinThread* thread =
      AfxBeginThread(&LogServerProbeThreadProc, entry, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED, nullptr);
  if (!thread) {
    delete entry;
    return;
  }
  // Kept, joined and deleted at Unload: the object must outlive its thread.
  thread->m_bAutoDelete = FALSE;
  HostPtrArrayAdd(theApp.m_logServerProbeThreads, thread);
  thread->ResumeThread();
}

// Filled by position: the order must follow the members of ExtensionConfigAppLinks.
const ExtensionConfigAppLinks kStoreLinks = {
    &StoreIsStopping,          &StoreSetExtendedRights,        &StoreAddKnownLogServer,
    &StoreMarkLoggingServers,  &StoreStartLogServerCheckTimer, &StoreStartLogServerProbe,
};

// What the web-service messages ask of a server's extended configuration.
BOOL QueryDynamicRevocation(const WCHAR* serviceUrl) { return theApp.ServerHasDynamicRevocation(serviceUrl); }
BOOL QueryLogDatabase(const WCHAR* serviceUrl, WStr connection, WStr table) {
  return theApp.GetServerLogDatabase(serviceUrl, connection, table);
}
const ServerConfigQueries kServerQueries = {&QueryDynamicRevocation, &QueryLogDatabase};

// Set as the last step of PluginInit and cleared as the last step of TearDown. A second Init while
// it is set returns 1 without creating anything twice; after a failed Init it is false, so the
// next attempt starts from the beginning.
bool g_initialized = false;

void TearDown();

int32_t FailInit() {
  // Nothing that was created stays behind.
  TearDown();
  return 0;
}

}  // namespace

// ---- Init

int32_t PluginInit() {
  if (g_initialized) return 1;
  // An earlier TearDown leaves the workers stopped and the service calls cancelled. Both states
  // are lifted first, or an Init that follows an Unload would start workers that quit at once.
  theApp.ClearWorkerStop();
  ClearServiceCallCancellation();
  if (!theApp.LoadAdminPreferences()) return FailInit();
  if (HostExtIsPluginDisabled(kPluginIdentifier, 0)) return FailInit();

  theApp.m_translator = HostLangCreateTranslator(GetPluginInstanceHandle());
  // A second pointer to the same translator, not an owner: TearDown destroys it once, through
  // m_translator, and clears both. It is set before the callback tables are built, because the
  // security method's title is loaded through it.
  g_resourceProvider = theApp.m_translator;
  HostLangSetTranslatorLanguage(theApp.m_translator, HostLangGetUILanguage());

  if (!theApp.LoadWebServiceLibrary()) return FailInit();

  theApp.m_fileRecords = HostPtrArrayNew();
  theApp.m_docContexts = HostPtrArrayNew();
  theApp.m_contentViews = HostPtrArrayNew();
  // Must exist before the configuration store loads: StoreStartLogServerProbe starts nothing while
  // this array is null.
  theApp.m_logServerProbeThreads = HostPtrArrayNew();
  {
    // This array is created and dropped under its lock, so code that holds the lock finds either a
    // usable array or null.
    EnterCriticalSection(&theApp.m_cancelEventLock);
    theApp.m_cancelEvents = HostPtrArrayNew();
    LeaveCriticalSection(&theApp.m_cancelEventLock);
  }

  // The window belongs to the thread that runs Init, whose id is recorded with it. In no-UI mode
  // none is made, and PostOpenPathToMessageWindow then just destroys its string.
  theApp.CreateMessageWindow();
  theApp.CreateAuditLogger();
  if (!theApp.m_pendingServiceError) theApp.m_pendingServiceError = new PendingServiceError;

  theApp.m_configStore = new ExtensionConfigStore;
  // The links and queries are in place before Load, so that whatever Load sets off can use them.
  // The audit logger is created earlier still, because each probe entry copies its pointer.
  theApp.m_configStore->SetAppLinks(&kStoreLinks);
  SetServerConfigQueries(&kServerQueries);
  if (!theApp.m_configStore->Load()) return FailInit();
  if (theApp.m_loggingServersPresent.load()) theApp.StartLogServerCheckTimer();

  if (!HostAppIsReadOnlyMode() && !HostAppIsNoUIMode()) {
    if (!theApp.m_ribbonManager) theApp.m_ribbonManager = new RibbonManager;
    if (!theApp.m_ribbonManager->RegisterRibbonItems()) return FailInit();
    InstallRestrictDialogs();
    // The main window is entered as a frame here, so a later OnFrameCreated for the same window
    // returns early instead of registering the ribbon items again.
    theApp.m_frames[HostAppGetMainWindow()] = 1;
    StartTemplateRefreshThread();
  }
  // Outside the block above, so this thread also runs in read-only mode; only no-UI mode goes
  // without it.
  if (!HostAppIsNoUIMode()) StartExtensionConfigThread();

  theApp.BuildHostCallbackTables();
  HostAppRegisterAppEventHandler(theApp.m_appEventCallbacks);
  HostAppRegisterDocEventHandler(theApp.m_docEventCallbacks);
  HostAppRegisterFileHandler(theApp.m_protectedPdfFileHandler);
  HostAppRegisterFileHandler(theApp.m_ppdfFileHandler);
  HostAppRegisterPreferencePage(theApp.m_preferencePageCallbacks);
  HostAppRegisterSecurityMethod(theApp.m_securityMethodCallbacks);
  HostAppRegisterSecurityHandler(kSecurityFilterName, theApp.m_securityHandlerCallbacks);
  // One table serves both filter names. Both registrations have to be withdrawn before the table
  // is freed, as FreeHostCallbackTables does.
  HostAppRegisterSecurityHandler(kLegacySecurityFilterName, theApp.m_securityHandlerCallbacks);
  HostAppRegisterPrintEventHandler(theApp.m_printEventCallbacks);
  HostAppRegisterSaveAsType(theApp.m_saveAsTypeCallbacks);

  // The result is ignored: a template that cannot be installed does not make Init fail.
  theApp.InstallWatermarkTemplate();
  g_initialized = true;
  return 1;
}

// ---- Unload

namespace {

// Unload's steps; each skips what was never created, so a partial Init is
// taken down the same way.
void TearDown() {
  // The stop comes first, so that StoreStartLogServerProbe refuses new probes while the steps
  // below wait for the running threads.
  theApp.StopWorkers();
  JoinTemplateLoaderThread();
  theApp.StopLogServerCheckTimer();
  theApp.StopRevocationTimer();
  theApp.StopDeferredRevocationTimer();
  theApp.m_frames.clear();
  // The refresher's event cancels its call in progress; it uses the
  // configuration store, so it ends before the store goes.
  StopExtensionConfigThread();
  // Every pending asynchronous call ends now, and a probe that reaches its
  // call only after this is cancelled as it registers.
  CancelPendingServiceCalls();
  // This waits without a time limit, so it follows the cancellation; before it, Unload could hang
  // for as long as a server call lasts. It also precedes DeleteAuditLogger, since every probe
  // entry holds the logger's pointer.
  theApp.JoinWorkerThreads();
  // The resend uses the configuration store and the transport, which go
  // below: it ends first.
  if (theApp.m_auditLogger) theApp.m_auditLogger->StopResendThread();

  if (theApp.m_translator) HostLangDestroyTranslator(theApp.m_translator);
  theApp.m_translator = nullptr;
  // From here on LoadResString fails and the plug-in's message boxes return 2 without being shown.
  g_resourceProvider = nullptr;
  CloseTemplateEvents();
  delete theApp.m_ribbonManager;
  theApp.m_ribbonManager = nullptr;

  // Comes after the joins, so the joined threads can no longer post to the window; texts and paths
  // still waiting in its queue are freed there.
  theApp.DestroyMessageWindow();
  delete theApp.m_pendingServiceError;
  theApp.m_pendingServiceError = nullptr;
  theApp.m_pendingPpdfRenames.clear();

  DeleteTemplateLists();
  theApp.m_templatesLoaded.store(0);
  // The queries are withdrawn before the store is deleted.
  SetServerConfigQueries(nullptr);
  delete theApp.m_configStore;
  theApp.m_configStore = nullptr;

  theApp.FreeHostCallbackTables();
  theApp.DeleteAuditLogger();

  // Holds the addresses of the members, so that the loop can clear each one as well as destroy its
  // array. The probe array is already empty here, because JoinWorkerThreads has deleted its
  // threads.
  PtrArray* arrays[] = {&theApp.m_fileRecords, &theApp.m_docContexts, &theApp.m_contentViews,
                        &theApp.m_logServerProbeThreads};
  for (PtrArray* array : arrays) {
    if (*array) HostPtrArrayDestroy(*array);
    *array = nullptr;
  }
  {
    EnterCriticalSection(&theApp.m_cancelEventLock);
    if (theApp.m_cancelEvents) HostPtrArrayDestroy(theApp.m_cancelEvents);
    theApp.m_cancelEvents = nullptr;
    LeaveCriticalSection(&theApp.m_cancelEventLock);
  }

  // Unloading unmaps the library's code, so it waits until the probes and the resend have ended.
  // The three entry pointers lead into that code and are cleared with it.
  if (theApp.m_webServiceLibrary) FreeLibrary(theApp.m_webServiceLibrary);
  theApp.m_webServiceLibrary = nullptr;
  theApp.m_pfnCallWebService = nullptr;
  theApp.m_pfnCallWebServiceAsync = nullptr;
  theApp.m_pfnFreeBuffer = nullptr;
  g_initialized = false;
}

}  // namespace

// Also harmless after a failed Init or a previous Unload: the members are null by then and the
// steps skip them.
int32_t PluginUnload() {
  TearDown();
  return 1;
}

// ---- lifecycle slots

void OnAppStopWorkers() {
  // Only signals the workers and waits for the template loader. Nothing is destroyed, so the
  // objects that callbacks may still use live on until PluginUnload.
  theApp.StopWorkers();
  WaitForTemplateLoader();
}

void OnFrameCreated(void* frame) {
  if (HostAppIsNoUIMode()) return;
  if (theApp.m_frames.count(frame)) return;
  if (!theApp.m_ribbonManager) theApp.m_ribbonManager = new RibbonManager;
  if (!theApp.m_ribbonManager->RegisterRibbonItems()) return;
  // Entered only after the ribbon items were registered, so a frame whose registration failed is
  // tried again if the host reports it once more.
  theApp.m_frames[frame] = 1;
  if (theApp.m_ribbonManager->IsMenuBuilt()) {
    RefreshOfficialTemplates();
  } else {
    StartTemplateRefreshThread();
  }
}

// The host gives the frame's window.
void OnFrameDestroyed(void* frame) {
  // The window handle is the key, the same value OnFrameCreated was given. Erasing one that was
  // never entered does nothing.
  theApp.m_frames.erase(frame);
  if (theApp.m_ribbonManager) theApp.m_ribbonManager->OnFrameClosed(static_cast<HWND>(frame));
}

// ---- callback tables

void CQIPCPlgApp::BuildHostCallbackTables() {
  // The handlers of each table fill their slots where they are built.
  m_appEventCallbacks = NewTable<AppEventCallbacks>();
  FillAppEventCallbacks(m_appEventCallbacks);
  m_protectedPdfFileHandler = NewTable<FileHandlerCallbacks>();
  FillProtectedPdfFileHandler(m_protectedPdfFileHandler);
  m_ppdfFileHandler = NewTable<FileHandlerCallbacks>();
  if (m_ppdfFileHandler) m_ppdfFileHandler->clientData = new int32_t(0);  // the handler's taken flag
  FillPpdfFileHandler(m_ppdfFileHandler);
  m_cryptHandlerCallbacks = NewTable<CryptHandlerCallbacks>();
  FillCryptHandlerCallbacks(m_cryptHandlerCallbacks);
  m_docEventCallbacks = NewTable<DocEventCallbacks>();
  FillDocEventCallbacks(m_docEventCallbacks);
  m_preferencePageCallbacks = NewPreferencePageCallbacks();
  m_securityHandlerCallbacks = NewTable<SecurityHandlerCallbacks>();
  FillSecurityHandlerCallbacks(m_securityHandlerCallbacks);
  SetRequestPermissionHook(&RequestPermissionFromAuthorHook);
  SetRevokeActiveDocumentHook(&RevokeWatchedDocument);
  SetCompletePendingRevocationHook(&CompletePendingDenial);
  m_securityMethodCallbacks = NewTable<SecurityMethodCallbacks>();
  if (m_securityMethodCallbacks) {
    // The client data owns the title handle. If its allocation fails, clientData stays null, which
    // FreeHostCallbackTables allows for. If string 1011 is missing, the title stays empty.
    auto* client = static_cast<SecurityMethodClientData*>(std::calloc(1, sizeof(SecurityMethodClientData)));
    if (client) {
      client->title = HostWideStringNew();
      LoadResString(kSecurityMethodTitleString, client->title);
    }
    m_securityMethodCallbacks->clientData = client;
  }
  FillSecurityMethodCallbacks(m_securityMethodCallbacks);
  m_printEventCallbacks = NewTable<PrintEventCallbacks>();
  FillPrintEventCallbacks(m_printEventCallbacks);
  m_saveAsTypeCallbacks = NewTable<SaveAsTypeCallbacks>();
  FillPpdfSaveAsType(m_saveAsTypeCallbacks);
  m_commandGateCallbacks = NewTable<CommandGateCallbacks>();
  FillRedactionCommandGate(m_commandGateCallbacks);
  // The gate is registered here rather than in PluginInit, because the returned handle is needed
  // to unregister it.
  if (m_commandGateCallbacks) m_commandGateHandle = HostAppRegisterCommandGate(m_commandGateCallbacks);
}

// Tables meet one of two ends. Those the host can be told to drop, the security handler's and the
// command gate's, are unregistered and freed, as is the crypt handler's. The others are retired:
// cleared, but kept allocated, since the host may still hold their addresses.
void CQIPCPlgApp::FreeHostCallbackTables() {
  SetRevokeActiveDocumentHook(nullptr);
  SetCompletePendingRevocationHook(nullptr);
  RetireTable(m_appEventCallbacks);
  RetireTable(m_protectedPdfFileHandler);
  // The flag has to go before RetireTable, which zeroes clientData and would lose the pointer.
  if (m_ppdfFileHandler) delete static_cast<int32_t*>(m_ppdfFileHandler->clientData);
  RetireTable(m_ppdfFileHandler);
  // The crypt handler is reached only through the security handler.
  std::free(m_cryptHandlerCallbacks);
  RetireTable(m_docEventCallbacks);
  if (m_preferencePageCallbacks) {
    ReleasePreferencePageCallbacks(m_preferencePageCallbacks);
    RetireTable(m_preferencePageCallbacks);
  }
  if (m_securityHandlerCallbacks) {
    HostAppUnregisterSecurityHandler(kSecurityFilterName);
    HostAppUnregisterSecurityHandler(kLegacySecurityFilterName);
    std::free(m_securityHandlerCallbacks);
  }
  if (m_securityMethodCallbacks) {
    // Released from the inside out: the title, then the structure holding it, and only then the
    // table that points to the structure.
    auto* client = static_cast<SecurityMethodClientData*>(m_securityMethodCallbacks->clientData);
    if (client) HostWideStringDestroy(client->title);
    std::free(client);
    RetireTable(m_securityMethodCallbacks);
  }
  RetireTable(m_printEventCallbacks);
  RetireTable(m_saveAsTypeCallbacks);
  if (m_commandGateHandle) HostAppUnregisterCommandGate(m_commandGateHandle);
  m_commandGateHandle = nullptr;
  std::free(m_commandGateCallbacks);

  // With the pointers null, a second TearDown does nothing here: RetireTable returns at once and
  // std::free accepts null. Otherwise a retired table would enter m_retiredTables twice.
  m_appEventCallbacks = nullptr;
  m_protectedPdfFileHandler = nullptr;
  m_ppdfFileHandler = nullptr;
  m_cryptHandlerCallbacks = nullptr;
  m_docEventCallbacks = nullptr;
  m_preferencePageCallbacks = nullptr;
  m_securityHandlerCallbacks = nullptr;
  m_securityMethodCallbacks = nullptr;
  m_printEventCallbacks = nullptr;
  m_saveAsTypeCallbacks = nullptr;
  m_commandGateCallbacks = nullptr;
}

// ---- objects of Init

void CQIPCPlgApp::CreateAuditLogger() {
  if (!m_auditLogger) m_auditLogger = new AuditLogger;
}

void CQIPCPlgApp::DeleteAuditLogger() {
  delete m_auditLogger;
  m_auditLogger = nullptr;
}

void CQIPCPlgApp::JoinWorkerThreads() {
  if (!m_logServerProbeThreads) return;
  for (int32_t i = HostPtrArrayGetSize(m_logServerProbeThreads) - 1; i >= 0; --i) {
    auto* thread = static_cast<CWinThread*>(HostPtrArrayGetAt(m_logServerProbeThreads, i));
    if (!thread) continue;
    // The handle is still valid after the thread has ended: with auto-delete off, it is closed
    // only when the CWinThread object is deleted on the next line.
    if (thread->m_hThread) WaitForSingleObject(thread->m_hThread, INFINITE);
    delete thread;
  }
  // Drops the pointers to the deleted threads, so that a repeated call finds an empty list.
  HostPtrArrayRemoveAll(m_logServerProbeThreads);
}

namespace {
// Creates the folder unless it is there; 0 or the HRESULT of the failure.
HRESULT EnsureFolder(const std::u16string& folder) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return S_OK;
  if (CreateDirectoryW(folder.c_str(), nullptr)) return S_OK;
  const DWORD error = GetLastError();
  // The folder may have been made by someone else between the check and the call; that counts as
  // success.
  if (error == ERROR_ALREADY_EXISTS) return S_OK;
  // Error 0 would convert to S_OK and pass for success, so it is replaced: ERROR_PATH_NOT_FOUND is
  // 3 and gives 0x80070003.
  return HRESULT_FROM_WIN32(error ? error : ERROR_PATH_NOT_FOUND);
}
}  // namespace

HRESULT CQIPCPlgApp::GetWatermarkFolder(WStr folder) {
  CHostWideString base;
  HostAppGetUserDataFolder(base);
  std::u16string path = base.Text() ? base.Text() : u"";
  path += u"RMS";
  HRESULT result = EnsureFolder(path);
  if (FAILED(result)) return result;
  path += u"\\Watermark\\";
  result = EnsureFolder(path);
  if (FAILED(result)) return result;
  HostWideStringSetText(folder, path.c_str());
  return S_OK;
}

// Returns 0 only when the folder cannot be made. A missing resource or a failed write still gives
// 1, so 1 does not prove that the template exists.
int32_t CQIPCPlgApp::InstallWatermarkTemplate() {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  CHostWideString folder;
  if (FAILED(GetWatermarkFolder(folder))) return 0;
  const std::u16string path = std::u16string(folder.Text()) + kWatermarkTemplateFile;
  // A template already there is left alone, so a user's changes to it survive the next start.
  if (FileExists(path.c_str())) return 1;
  HMODULE module = GetPluginInstanceHandle();
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(kWatermarkResourceId), u"WATERMARK");
  if (!found) return 1;
  HGLOBAL loaded = LoadResource(module, found);
  // The bytes lie in the loaded module's own memory, so they are not freed here.
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  const DWORD size = SizeofResource(module, found);
  // Create-new: a profile already there, even one made meanwhile, stays.
  if (bytes && size) WriteWholeFile(path.c_str(), CREATE_NEW, bytes, size, FALSE);
  return 1;
}
