// The application object: the plug-in's one instance of its state.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "host/host_types.h"
#include "mfc/afxstate.h"
#include "mfc/afxwin.h"
#include "webservice/HttpCallWebService.h"
#include "win32/sync.h"

class AuditLogger;
class CMessageView;
class ExtensionConfigStore;
class RibbonManager;
struct ContentViewRecord;
struct ProtectedFileRecord;
struct RmsDocContext;
struct RmsTemplateIssuerList;
struct RmsTemplateList;
struct AppEventCallbacks;
struct FileHandlerCallbacks;
struct CryptHandlerCallbacks;
struct DocEventCallbacks;
struct PreferencePageCallbacks;
struct SecurityHandlerCallbacks;
struct SecurityMethodCallbacks;
struct PrintEventCallbacks;
struct SaveAsTypeCallbacks;
struct CommandGateCallbacks;

// A web-service failure that is shown when the document it concerns closes.
struct PendingServiceError {
  int32_t pending = 0;
  int32_t code = 0;
  HWND owner = nullptr;
  std::u16string text;
};

// A ".ppdf" protection that completes when its document closes: the RMS
// client's output takes the place the user chose, and the plain source goes.
struct PendingPpdfRename {
  HostDocument document = nullptr;  // the key: one record per document
  std::u16string sourcePath;        // the plain source document, deleted at close (may be empty)
  std::u16string targetPath;        // the ".ppdf" path the user chose
  std::u16string clientOutputPath;  // the protected file the RMS client wrote
  std::u16string plainCopyPath;     // the plain PDF handed to the RMS client
  int32_t result = 0;               // 0 after success, else the client's error
};

inline constexpr UINT_PTR kTimerNotRunning = static_cast<UINT_PTR>(-1);

class CQIPCPlgApp : public CWinApp {
 public:
  CQIPCPlgApp();
  ~CQIPCPlgApp() override;
  CQIPCPlgApp(const CQIPCPlgApp&) = delete;
  CQIPCPlgApp& operator=(const CQIPCPlgApp&) = delete;

  // CWinApp's initialisation, then the rich-edit control's.
  BOOL InitInstance() override;

  // ---- Init and Unload ----
  // Fills the callback tables and registers the command gate.
  void BuildHostCallbackTables();
  // Withdraws the registrations that can be withdrawn and frees the tables.
  void FreeHostCallbackTables();
  // Loads "plugins\HttpCallWebService.dll" from the folder of the host's
  // program and keeps its three entries; on failure shows string 1006 and
  // returns false. A library that lacks an entry counts as not loaded.
  bool LoadWebServiceLibrary();
  void CreateAuditLogger();
  void DeleteAuditLogger();
  void JoinWorkerThreads();
  // Writes the default watermark profile when the folder has none; 1 when
  // the watermark folder is available.
  int32_t InstallWatermarkTemplate();
  // The host's per-user data folder + "RMS\Watermark\", created as needed;
  // 0, or the HRESULT of the system error that stopped a creation.
  HRESULT GetWatermarkFolder(WStr folder);

  // ---- timers and the message window ----
  void StartRevocationTimer();
  void StopRevocationTimer();
  void StartDeferredRevocationTimer();
  void StopDeferredRevocationTimer();
  // Timer 3 is a thread-less timer of the thread that owns the message
  // window: called on any other thread, this asks that thread to start it.
  void StartLogServerCheckTimer();
  void StopLogServerCheckTimer();
  UINT_PTR GetLogServerCheckTimer();
  void CreateMessageWindow();
  void DestroyMessageWindow();
  // The revocation timer watches this context's document; stops the timer
  // when the context it watched goes away.
  void SetRevocationTimerContext(RmsDocContext* context);
  RmsDocContext* GetRevocationTimerContext() const { return m_revocationTimerContext; }
  // Stops the revocation timer when it watches `context`.
  void ForgetRevocationTimerContext(RmsDocContext* context);

  // ---- record arrays (user-interface thread) ----
  // 0 on success and for found records, 1 otherwise.
  int32_t AddFileRecord(ProtectedFileRecord* record);
  int32_t GetFileRecordCount();
  int32_t GetFileRecordAt(int32_t index, ProtectedFileRecord** record);
  int32_t FindFileRecord(HostDocument document, ProtectedFileRecord** record);
  int32_t RemoveFileRecord(HostDocument document);
  int32_t AddDocContext(RmsDocContext* context);
  int32_t GetDocContextCount();
  int32_t GetDocContextAt(int32_t index, RmsDocContext** context);
  // The context is still one of the open documents' contexts: a pointer kept
  // elsewhere may be used.
  bool IsOpenDocContext(RmsDocContext* context);
  int32_t FindDocContext(HostDocument document, RmsDocContext** context);
  int32_t FindDocContextByPdfDoc(HostPdfDoc pdfDoc, RmsDocContext** context);
  int32_t RemoveDocContext(HostDocument document);
  // The content-view records answer the other way round: 1 found or added.
  int32_t AddContentViewRecord(ContentViewRecord* record);
  int32_t FindContentViewRecord(const WCHAR* path, ContentViewRecord** record);
  int32_t FindContentViewRecordByDoc(HostDocument document, ContentViewRecord** record);
  int32_t RemoveContentViewRecord(ContentViewRecord* record);
  int32_t RemoveContentViewRecordByDoc(HostDocument document);
  ContentViewRecord* m_currentContentView = nullptr;  // not owned
  // The pending ".ppdf" rename of `document`, or null (also for a null
  // document). The pointer is valid until the next Set or Remove.
  PendingPpdfRename* FindPendingPpdfRename(HostDocument document);
  // Replaces the record of the same document, or adds it; a record without
  // a document is ignored.
  void SetPendingPpdfRename(const PendingPpdfRename& rename);
  void RemovePendingPpdfRename(HostDocument document);

  // ---- known log servers: the log servers that answered, compared
  // without regard to case; every thread may use them ----
  void AddKnownLogServer(const WCHAR* address);
  BOOL IsKnownLogServer(const WCHAR* address);
  int32_t GetKnownLogServerCount();
  std::u16string GetKnownLogServer(int32_t index);
  void RemoveKnownLogServer(const WCHAR* address);

  // ---- servers of the extended configuration, by the store's key ----
  BOOL GetDefaultServerName(std::u16string& name);
  BOOL GetLogServerForDocument(HostDocument document, std::u16string& name);
  BOOL ServerHasDynamicRevocation(const WCHAR* server);
  BOOL ServerHasExtendedRights(const WCHAR* server);
  int32_t GetServerLogStatus(const WCHAR* server);
  BOOL GetServerLogDatabase(const WCHAR* server, WStr connection, WStr table);
  BOOL IsExtendedRightsEnabled() const { return m_extendedRightsEnabled.load(); }
  void SetExtendedRightsEnabled(BOOL enabled) { m_extendedRightsEnabled.store(enabled ? 1 : 0); }

  // Under the cancel-event lock: with `signalAll` sets every registered
  // event; otherwise, with `removeOne`, removes the registration `slot`.
  // Nothing without the array.
  void SignalCancelEvents(BOOL signalAll, BOOL removeOne, HANDLE* slot);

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

  // The administrator's configuration under "RMS\Preferences", read once at
  // Init: false on Windows XP and Server 2003, where the plug-in does not run.
  bool LoadAdminPreferences();
  int32_t GetAllowSaveAs() const { return m_allowSaveAs; }
  // -1: not forced (the user's preference decides); 0 or 1: forced.
  int32_t GetSaveAsCopyNamePolicy() const { return m_saveAsCopyName; }
  // -1: not forced; 0: forced off; anything else: forced on.
  int32_t GetEncryptMetadataPolicy() const { return m_encryptMetadata; }
  // The deprecated encryption algorithms are always off.
  int32_t GetDeprecatedEncryptionPolicy() const { return 0; }
  int32_t GetRmsInteroperability() const { return m_rmsInteroperability; }
  // New protections prefer the ".ppdf" format where the policy allows it.
  bool PrefersPpdfFormat() const { return m_useMicrosoftIrmV1 == 0 || m_useMicrosoftIrmV1 == 3; }
  // Dynamic watermarks in Microsoft's format are warned about.
  bool ShouldWarnWatermarkFormat() const { return m_useMicrosoftIrmV1 == 1; }

  // The RMS client for sibling plug-ins (the exported table): loads the
  // client once, without verifying its version or registering the
  // application; true when it is in the process. Shielding a window from
  // screen capture, and lifting it, do nothing until that has succeeded.
  bool EnsureMsipcLoaded();
  void ProtectWindowFromCapture(HWND window);
  void UnprotectWindowFromCapture(HWND window);

  // True once Unload (or the host's stop of the workers) began.
  BOOL WorkersStopping() const { return m_workerStop.load() != 0; }
  void StopWorkers() { m_workerStop.store(1); }
  // A new Init starts its workers afresh.
  void ClearWorkerStop() { m_workerStop.store(0); }

  // ---- fields ----
  // The callback tables handed to the host, in the order they are built.
  AppEventCallbacks* m_appEventCallbacks = nullptr;
  FileHandlerCallbacks* m_protectedPdfFileHandler = nullptr;
  FileHandlerCallbacks* m_ppdfFileHandler = nullptr;
  CryptHandlerCallbacks* m_cryptHandlerCallbacks = nullptr;
  DocEventCallbacks* m_docEventCallbacks = nullptr;
  PreferencePageCallbacks* m_preferencePageCallbacks = nullptr;
  SecurityHandlerCallbacks* m_securityHandlerCallbacks = nullptr;
  SecurityMethodCallbacks* m_securityMethodCallbacks = nullptr;
  PrintEventCallbacks* m_printEventCallbacks = nullptr;
  SaveAsTypeCallbacks* m_saveAsTypeCallbacks = nullptr;
  CommandGateCallbacks* m_commandGateCallbacks = nullptr;
  void* m_commandGateHandle = nullptr;

  PtrArray m_fileRecords = nullptr;
  PtrArray m_docContexts = nullptr;
  PtrArray m_contentViews = nullptr;
  HostTranslator m_translator = nullptr;
  RmsTemplateIssuerList* m_issuerList = nullptr;
  RmsTemplateList* m_templateList = nullptr;
  RibbonManager* m_ribbonManager = nullptr;
  int32_t m_lastPermissionChangeResult = 0;
  // Set while the host prints; the revocation timer skips its check then.
  int32_t m_printing = 0;
  CMessageView* m_messageWindow = nullptr;
  PendingServiceError* m_pendingServiceError = nullptr;
  // One per document whose ".ppdf" protection completes at its close.
  std::vector<PendingPpdfRename> m_pendingPpdfRenames;
  int32_t m_openHandOver = 0;
  int32_t m_skipContextMatch = 0;
  // Written by the template loader, read by the user-interface thread.
  std::atomic<int32_t> m_templatesLoaded{0};
  // Frame identifier to 1 once the ribbon items are registered for it.
  std::map<void*, int32_t> m_frames;
  AuditLogger* m_auditLogger = nullptr;
  int32_t m_extendedPolicy = 0;
  ExtensionConfigStore* m_configStore = nullptr;
  // CWinThread* elements, started while the configuration store loads.
  PtrArray m_logServerProbeThreads = nullptr;
  std::atomic<int32_t> m_loggingServersPresent{0};
  int32_t m_redactionMode = 0;
  int32_t m_redactionReprotect = 0;
  std::u16string m_redactionCopyPath;
  int32_t m_fileHandlerBusy = 0;
  HostDocument m_pageRangeDocument = nullptr;
  UINT_PTR m_revocationTimer = kTimerNotRunning;
  UINT_PTR m_deferredRevocationTimer = kTimerNotRunning;
  UINT_PTR m_logServerCheckTimer = kTimerNotRunning;  // under m_timerLock
  // Guards m_logServerCheckTimer, which any thread may ask to start.
  CRITICAL_SECTION m_timerLock;
  // The thread that made the message window, which owns its timers.
  DWORD m_messageWindowThread = 0;

  // Marks of the RMS client, clear at load and never cleared again. The
  // user-interface thread and the template loader both verify the client,
  // so they are atomic.
  // Client-loaded: set by EnsureMsipcLoaded once the client is in the process.
  std::atomic<bool> m_msipcLoaded{false};
  // Client-verified: a verification has itself loaded the client (and the
  // application identity went with it); later verifications succeed at once.
  std::atomic<bool> m_msipcVerified{false};
  // This module loaded the client (by a verification or EnsureMsipcLoaded).
  // A later "already loaded" answer is then our own load, not another
  // component's, so verification still registers the application identity.
  std::atomic<bool> m_msipcLoadedByUs{false};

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

  // Callback tables the host may still hold after Unload: their slots are
  // cleared then, and their memory is freed when this object ends.
  std::vector<void*> m_retiredTables;

 private:
  std::atomic<int32_t> m_extendedRightsEnabled{0};
  std::atomic<int32_t> m_workerStop{0};
  int32_t m_allowSaveAs = 0;
  int32_t m_useMicrosoftIrmV1 = 2;
  int32_t m_rmsInteroperability = 0;
  int32_t m_saveAsCopyName = -1;
  int32_t m_encryptMetadata = -1;
  int32_t m_azureAreaType = -1;
  AFX_MAINTAIN_STATE2* m_savedModuleState = nullptr;
  RmsDocContext* m_revocationTimerContext = nullptr;  // not owned
  CRITICAL_SECTION m_knownLogServerLock;
  std::vector<std::u16string> m_knownLogServers;
};

extern CQIPCPlgApp theApp;

// 2 for Windows 5.1, 3 for 5.2, 4 for 6.0, 5 for 6.1 on the NT platform; 0 otherwise.
int GetWindowsVersionKind();
// The administrator's AIPSyncAuthApp mode is 1; read anew on each call.
bool IsAipSyncAuthApp();

// The sibling label plug-in's function table, or null.
extern Hft g_rivEzeruHft;
