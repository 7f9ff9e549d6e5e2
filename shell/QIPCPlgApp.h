// The application object: the plug-in's one instance of its state.
#pragma once

#include <atomic>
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

 private:
  int32_t m_allowSaveAs = 0;
  int32_t m_saveAsCopyName = -1;
  int32_t m_encryptMetadata = -1;
  int32_t m_azureAreaType = -1;
  int32_t m_rmsInteroperability = 0;
  int32_t m_useMicrosoftIrmV1 = 2;
  AFX_MAINTAIN_STATE2* m_savedModuleState = nullptr;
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
