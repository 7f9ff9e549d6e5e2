/*
 * Keeps the plug-in's shared state in one application object and answers lookups on it. Records
 * for open documents sit in host pointer arrays: the Add methods hand a record over, the Find
 * methods lend a pointer, and the Remove methods take it out and delete it. These arrays have no
 * lock here, whereas the known log servers, the cancel events and the configuration store are
 * reached under their own locks. The web-service library, the sibling plug-in's table and the RMS
 * client are loaded on request, and an earlier successful load of the library or the client is
 * remembered.
 */
#include "shell/QIPCPlgApp.h"

#include <cstdlib>

#include "extpolicy/ExtensionConfigStore.h"
#include "rms/DocumentRecords.h"
#include "rms/RmsClientApi.h"
#include "rms/RmsClientLoader.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/module.h"
#include "win32/text.h"

// Constructed while the module's static objects are set up, so the constructor does no more than
// prepare the locks and leaves host-dependent members at their null defaults.
CQIPCPlgApp theApp;
// Stays null until ImportRivEzeruHft succeeds, and becomes null again if a later import fails.
Hft g_rivEzeruHft = nullptr;

namespace {
constexpr char kRivEzeruHftName[] = "RIVEzeru Extension HFT";
constexpr int32_t kRivEzeruHftVersion = 1;
constexpr char kRivEzeruPluginName[] = "QueltInnerPluginRIVEzeru";

constexpr WCHAR kWebServiceLibrary[] = u"plugins\\HttpCallWebService.dll";
constexpr DWORD kProgramPathCapacity = 1040;
constexpr UINT kLibraryMissingString = 1006;
constexpr UINT kErrorIcon = 16;
}  // namespace

// The locks must exist before any thread calls a method that enters them, and the destructor
// deletes each one in turn.
CQIPCPlgApp::CQIPCPlgApp() : CWinApp(nullptr) {
  InitializeCriticalSection(&m_cancelEventLock);
  InitializeCriticalSection(&m_knownLogServerLock);
  InitializeCriticalSection(&m_timerLock);
}

CQIPCPlgApp::~CQIPCPlgApp() {
  // The retired tables are released with std::free, so a table put on this list must come from the
  // malloc family, not from new.
  for (void* table : m_retiredTables) std::free(table);
  // Ends a module-state switch that was entered but not left; deleting null is harmless when none
  // is open.
  delete m_savedModuleState;
  DeleteCriticalSection(&m_cancelEventLock);
  DeleteCriticalSection(&m_knownLogServerLock);
  DeleteCriticalSection(&m_timerLock);
}

BOOL CQIPCPlgApp::InitInstance() {
  if (!CWinApp::InitInstance()) return FALSE;
  // A failure to load the rich-edit control also fails the initialisation, because windows that
  // contain the control could not be created.
  return AfxInitRichEdit2();
}

// ---- record arrays

namespace {

// The array stores untyped pointers, so Record must be exactly the type that was added; nothing
// checks this at run time.
template <class Record>
Record* ElementAt(PtrArray array, int32_t index) {
  return static_cast<Record*>(HostPtrArrayGetAt(array, index));
}

// An array that has not been created counts as empty, so lookups report "not found" instead of
// passing null to the host.
int32_t CountOf(PtrArray array) { return array ? HostPtrArrayGetSize(array) : 0; }

// The index of the last element that matches, or -1.
template <class Record, class Match>
int32_t FindLast(PtrArray array, Match match) {
  // Searching from the end makes the highest index win when several elements match: for documents
  // A, B, A a search for A gives 2. Adding does not reject duplicates, so after that element is
  // removed the next search finds index 0.
  for (int32_t i = CountOf(array) - 1; i >= 0; --i) {
    Record* element = ElementAt<Record>(array, i);
    if (element && match(element)) return i;
  }
  return -1;
}

// Returns a copy, since the host string ends with this function; a null text becomes an empty
// path.
std::u16string DocumentPath(HostDocument document) {
  CHostWideString path;
  HostDocGetFilePath(document, path);
  return path.Text() ? path.Text() : u"";
}

}  // namespace

// On 0 the array owns the record, which must come from new because RemoveFileRecord deletes it. On
// 1 nothing was stored and the caller still owns it.
int32_t CQIPCPlgApp::AddFileRecord(ProtectedFileRecord* record) {
  if (!record || !m_fileRecords) return 1;
  HostPtrArrayAdd(m_fileRecords, record);
  return 0;
}

int32_t CQIPCPlgApp::GetFileRecordCount() { return CountOf(m_fileRecords); }

int32_t CQIPCPlgApp::GetFileRecordAt(int32_t index, ProtectedFileRecord** record) {
  if (index < 0 || index >= GetFileRecordCount() || !record) return 1;
  *record = ElementAt<ProtectedFileRecord>(m_fileRecords, index);
  return 0;
}

// On failure *record is left as it was, so callers should set it to null beforehand.
int32_t CQIPCPlgApp::FindFileRecord(HostDocument document, ProtectedFileRecord** record) {
  if (!document || !record) return 1;
  const int32_t at =
      FindLast<ProtectedFileRecord>(m_fileRecords, [&](ProtectedFileRecord* r) { return r->document == document; });
  if (at < 0) return 1;
  *record = ElementAt<ProtectedFileRecord>(m_fileRecords, at);
  return 0;
}

int32_t CQIPCPlgApp::RemoveFileRecord(HostDocument document) {
  const int32_t at =
      FindLast<ProtectedFileRecord>(m_fileRecords, [&](ProtectedFileRecord* r) { return r->document == document; });
  if (at < 0) return 1;
  // The element is deleted while its slot still exists, and the slot goes right after; pointers
  // obtained earlier from FindFileRecord or GetFileRecordAt are invalid from here on.
  delete ElementAt<ProtectedFileRecord>(m_fileRecords, at);
  HostPtrArrayRemoveAt(m_fileRecords, at, 1);
  return 0;
}

int32_t CQIPCPlgApp::AddDocContext(RmsDocContext* context) {
  if (!context || !m_docContexts) return 1;
  HostPtrArrayAdd(m_docContexts, context);
  return 0;
}

int32_t CQIPCPlgApp::GetDocContextCount() { return CountOf(m_docContexts); }

int32_t CQIPCPlgApp::GetDocContextAt(int32_t index, RmsDocContext** context) {
  if (index < 0 || index >= GetDocContextCount() || !context) return 1;
  *context = ElementAt<RmsDocContext>(m_docContexts, index);
  return 0;
}

// Compares addresses only and never reads through `context`, so it can be asked about a pointer
// whose object may already be deleted. Null gives false.
bool CQIPCPlgApp::IsOpenDocContext(RmsDocContext* context) {
  const int32_t count = GetDocContextCount();
  for (int32_t i = 0; i < count; ++i) {
    if (context && ElementAt<RmsDocContext>(m_docContexts, i) == context) return true;
  }
  return false;
}

namespace {
// A context belongs to the document itself, or to its PDF document.
int32_t FindContextIndex(PtrArray contexts, HostDocument document) {
  // Both tests are applied to one context before moving to the one before it, so a later context
  // that matches by PDF document wins over an earlier one that matches by document.
  return FindLast<RmsDocContext>(contexts, [&](RmsDocContext* c) {
    if (c->document == document) return true;
    HostPdfDoc pdf = HostDocGetPdfDoc(document);
    // Without the null test, a document that has no PDF document would match any context whose
    // pdfDoc is null.
    return pdf && c->pdfDoc == pdf;
  });
}
}  // namespace

int32_t CQIPCPlgApp::FindDocContext(HostDocument document, RmsDocContext** context) {
  if (!document || !context) return 1;
  const int32_t at = FindContextIndex(m_docContexts, document);
  if (at < 0) return 1;
  *context = ElementAt<RmsDocContext>(m_docContexts, at);
  return 0;
}

int32_t CQIPCPlgApp::FindDocContextByPdfDoc(HostPdfDoc pdfDoc, RmsDocContext** context) {
  if (!pdfDoc || !context) return 1;
  const int32_t at = FindLast<RmsDocContext>(m_docContexts, [&](RmsDocContext* c) { return c->pdfDoc == pdfDoc; });
  if (at < 0) return 1;
  *context = ElementAt<RmsDocContext>(m_docContexts, at);
  return 0;
}

int32_t CQIPCPlgApp::RemoveDocContext(HostDocument document) {
  if (!document) return 1;
  const int32_t at = FindContextIndex(m_docContexts, document);
  if (at < 0) return 1;
  RmsDocContext* context = ElementAt<RmsDocContext>(m_docContexts, at);
  // The context leaves the array before it is deleted, so IsOpenDocContext already answers false
  // for it while the timer is being told.
  HostPtrArrayRemoveAt(m_docContexts, at, 1);
  // The revocation timer must not watch a context that is gone.
  ForgetRevocationTimerContext(context);
  delete context;
  return 0;
}

int32_t CQIPCPlgApp::AddContentViewRecord(ContentViewRecord* record) {
  if (!record || !m_contentViews) return 0;
  HostPtrArrayAdd(m_contentViews, record);
  return 1;
}

int32_t CQIPCPlgApp::FindContentViewRecord(const WCHAR* path, ContentViewRecord** record) {
  if (!path || !record) return 0;
  const int32_t at =
      FindLast<ContentViewRecord>(m_contentViews, [&](ContentViewRecord* r) { return qw::EqualsNoCase(r->path, path); });
  if (at < 0) return 0;
  *record = ElementAt<ContentViewRecord>(m_contentViews, at);
  return 1;
}

int32_t CQIPCPlgApp::FindContentViewRecordByDoc(HostDocument document, ContentViewRecord** record) {
  if (!document) return 0;
  // The temporary path lives until the call returns, which is long enough for the lookup that
  // reads it.
  return FindContentViewRecord(DocumentPath(document).c_str(), record);
}

namespace {
int32_t RemoveContentViewAt(CQIPCPlgApp& app, int32_t at) {
  ContentViewRecord* found = ElementAt<ContentViewRecord>(app.m_contentViews, at);
  // m_currentContentView does not own its record, so it is cleared before the delete to avoid
  // leaving a dangling pointer.
  if (app.m_currentContentView == found) app.m_currentContentView = nullptr;
  HostPtrArrayRemoveAt(app.m_contentViews, at, 1);
  delete found;
  return 1;
}
}  // namespace

int32_t CQIPCPlgApp::RemoveContentViewRecord(ContentViewRecord* record) {
  if (!record) return 0;
  // The path is copied: `record` may be the element that goes.
  const std::u16string path = record->path;
  // Matches by path, not by address, so the record removed and deleted can be a different object
  // from the one passed in.
  const int32_t at =
      FindLast<ContentViewRecord>(m_contentViews, [&](ContentViewRecord* r) { return qw::EqualsNoCase(r->path, path); });
  if (at >= 0) RemoveContentViewAt(*this, at);
  return 0;
}

int32_t CQIPCPlgApp::RemoveContentViewRecordByDoc(HostDocument document) {
  if (!document) return 0;
  const std::u16string path = DocumentPath(document);
  const int32_t at =
      FindLast<ContentViewRecord>(m_contentViews, [&](ContentViewRecord* r) { return qw::EqualsNoCase(r->path, path); });
  return at < 0 ? 0 : RemoveContentViewAt(*this, at);
}

// ---- pending ".ppdf" renames

PendingPpdfRename* CQIPCPlgApp::FindPendingPpdfRename(HostDocument document) {
  if (!document) return nullptr;
  for (PendingPpdfRename& rename : m_pendingPpdfRenames)
    if (rename.document == document) return &rename;
  return nullptr;
}

void CQIPCPlgApp::SetPendingPpdfRename(const PendingPpdfRename& rename) {
  if (!rename.document) return;
  // Replacing in place keeps one record per document, so FindPendingPpdfRename never has to choose
  // between two.
  if (PendingPpdfRename* existing = FindPendingPpdfRename(rename.document)) {
    *existing = rename;
    return;
  }
  m_pendingPpdfRenames.push_back(rename);
}

void CQIPCPlgApp::RemovePendingPpdfRename(HostDocument document) {
  // Stored records always have a document, so a null argument removes nothing.
  std::erase_if(m_pendingPpdfRenames, [&](const PendingPpdfRename& r) { return r.document == document; });
}

bool CQIPCPlgApp::LoadWebServiceLibrary() {
  if (m_webServiceLibrary) return true;
  WCHAR program[kProgramPathCapacity] = {};
  const DWORD length = GetModuleFileNameW(nullptr, program, kProgramPathCapacity);
  // A result equal to the capacity means the path was cut off. With 1040 characters of room,
  // lengths 1 to 1039 are accepted; otherwise no load is tried and the failure message follows.
  if (length > 0 && length < kProgramPathCapacity) {
    std::u16string folder;
    SplitPath(program, nullptr, &folder, nullptr, nullptr);
    // The constant has no leading backslash, so the folder must end in one for the joined path to
    // be right.
    const std::u16string path = folder + kWebServiceLibrary;
    m_webServiceLibrary = LoadLibraryW(path.c_str());
  }
  if (m_webServiceLibrary) {
    m_pfnCallWebService = reinterpret_cast<PFN_CallWebService>(GetProcAddress(m_webServiceLibrary, "CallWebService"));
    m_pfnCallWebServiceAsync =
        reinterpret_cast<PFN_CallWebServiceAsync>(GetProcAddress(m_webServiceLibrary, "CallWebServiceAsync"));
    m_pfnFreeBuffer = reinterpret_cast<PFN_FreeBuffer>(GetProcAddress(m_webServiceLibrary, "FreeBuffer"));
    // The entries are kept only as a complete set; otherwise all four members return to null, so
    // the check at the top does not take a partial load for success and a later call tries again.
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
  // The search and the insertion share one lock, so two threads adding the same address cannot
  // both find it missing and store it twice.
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

int32_t CQIPCPlgApp::GetKnownLogServerCount() {
  SectionLock lock(&m_knownLogServerLock);
  return static_cast<int32_t>(m_knownLogServers.size());
}

// Returns a copy because another thread may erase the entry once the lock is released. The list
// can also shrink after GetKnownLogServerCount, so an index that is now too large gives an empty
// string.
std::u16string CQIPCPlgApp::GetKnownLogServer(int32_t index) {
  SectionLock lock(&m_knownLogServerLock);
  if (index < 0 || static_cast<size_t>(index) >= m_knownLogServers.size()) return {};
  return m_knownLogServers[static_cast<size_t>(index)];
}

void CQIPCPlgApp::RemoveKnownLogServer(const WCHAR* address) {
  if (!address) return;
  SectionLock lock(&m_knownLogServerLock);
  for (auto it = m_knownLogServers.begin(); it != m_knownLogServers.end(); ++it) {
    if (qw::EqualsNoCase(*it, address)) {
      m_knownLogServers.erase(it);
      return;
    }
  }
}

// ---- servers of the extended configuration

BOOL CQIPCPlgApp::GetDefaultServerName(std::u16string& name) {
  if (!m_configStore) return FALSE;
  ExtensionConfigLock lock(*m_configStore);
  const int32_t count = m_configStore->GetServerCount();
  for (int32_t i = 0; i < count; ++i) {
    ExtensionServerConfig* server = nullptr;
    // The first server in store order that is valid and has an address wins; `name` is untouched
    // when none qualifies.
    if (m_configStore->GetServerAt(i, &server) && server && !server->url.empty() && server->valid) {
      name = server->url;
      return TRUE;
    }
  }
  return FALSE;
}

BOOL CQIPCPlgApp::GetLogServerForDocument(HostDocument document, std::u16string& name) {
  ProtectedFileRecord* record = nullptr;
  if (FindFileRecord(document, &record) == 0 && record) {
    name = record->serverName;
    // A file record settles the answer: if its server name is empty the result is FALSE, and the
    // default server is not tried.
    return name.empty() ? FALSE : TRUE;
  }
  return GetDefaultServerName(name);
}

namespace {
// Reads one field of the named server under the store's lock; `fallback`
// when there is no store or no such server.
template <class Read>
auto ReadServer(ExtensionConfigStore* store, const WCHAR* server, Read read, decltype(read(nullptr)) fallback) {
  // `read(nullptr)` in the signature only supplies the type and is never run. Each reader must
  // return exactly that type, because all the returns here have to agree.
  if (!store || !server) return fallback;
  ExtensionConfigLock lock(*store);
  ExtensionServerConfig* record = nullptr;
  if (!store->FindServer(server, &record) || !record) return fallback;
  return read(record);
}
}  // namespace

BOOL CQIPCPlgApp::ServerHasDynamicRevocation(const WCHAR* server) {
  return ReadServer(m_configStore, server, [](ExtensionServerConfig* r) -> BOOL { return r ? r->dynamicRevocation : 0; }, 0);
}

BOOL CQIPCPlgApp::ServerHasExtendedRights(const WCHAR* server) {
  return ReadServer(m_configStore, server, [](ExtensionServerConfig* r) -> BOOL { return r ? r->extendedRights : 0; }, 0);
}

int32_t CQIPCPlgApp::GetServerLogStatus(const WCHAR* server) {
  return ReadServer(m_configStore, server, [](ExtensionServerConfig* r) -> int32_t { return r ? r->logStatus : 0; }, 0);
}

BOOL CQIPCPlgApp::GetServerLogDatabase(const WCHAR* server, WStr connection, WStr table) {
  return ReadServer(
      m_configStore, server,
      [&](ExtensionServerConfig* r) -> BOOL {
        if (!r) return FALSE;
        // Both texts are copied into the caller's strings while the store is still locked, so no
        // pointer into the server record outlives the lock.
        HostWideStringSetText(connection, r->logConnection.c_str());
        HostWideStringSetText(table, r->logTable.c_str());
        return TRUE;
      },
      FALSE);
}

void CQIPCPlgApp::SignalCancelEvents(BOOL signalAll, BOOL removeOne, HANDLE* slot) {
  SectionLock lock(&m_cancelEventLock);
  if (!m_cancelEvents) return;
  const int32_t count = HostPtrArrayGetSize(m_cancelEvents);
  for (int32_t i = 0; i < count; ++i) {
    // Each element is the address of a caller's variable, so the handle is read at the moment of
    // signalling, and one that is still null is skipped. Holding the lock makes a caller that
    // removes its registration wait until this reading is over.
    auto* registered = static_cast<HANDLE*>(HostPtrArrayGetAt(m_cancelEvents, i));
    if (signalAll) {
      if (registered && *registered) SetEvent(*registered);
    } else if (removeOne && registered == slot) {
      // Registrations are told apart by the variable's address, not by the handle's value.
      // Returning at once matters, since the removal makes `count` too large for the rest of the
      // loop.
      HostPtrArrayRemoveAt(m_cancelEvents, i, 1);
      return;
    }
  }
}

bool CQIPCPlgApp::ImportRivEzeruHft() {
  g_rivEzeruHft = HostHftFind(kRivEzeruHftName, kRivEzeruHftVersion);
  if (!g_rivEzeruHft) {
    // The result of the load request is not used; the second lookup decides whether the table is
    // there.
    HostPluginsLoad(kRivEzeruPluginName);
    g_rivEzeruHft = HostHftFind(kRivEzeruHftName, kRivEzeruHftVersion);
  }
  return g_rivEzeruHft != nullptr;
}

void CQIPCPlgApp::EnterPluginModuleState() {
  // Creating the object switches MFC to this module's state and deleting it restores the previous
  // one. The null check keeps a nested enter from losing the first saved state, but the first
  // leave then ends the switch for both.
  if (!m_savedModuleState) m_savedModuleState = new AFX_MAINTAIN_STATE2(AfxGetStaticModuleState());
}

void CQIPCPlgApp::LeavePluginModuleState() {
  delete m_savedModuleState;
  m_savedModuleState = nullptr;
}

bool CQIPCPlgApp::EnsureMsipcLoaded() {
  if (m_msipcLoaded.load()) return true;
  const HRESULT loaded = LoadMsipcClientLibrary();
  // An answer that the client is already loaded counts as success. Any other failure leaves the
  // mark clear, so the next call tries again.
  if (loaded != S_OK && loaded != kMsipcAlreadyLoaded) return false;
  m_msipcLoaded.store(true);
  return true;
}

void CQIPCPlgApp::ProtectWindowFromCapture(HWND window) {
  // The client's entry is called only after the mark is set, because until then the library may
  // not be in the process.
  if (m_msipcLoaded.load()) rmsclient::IpcProtectWindow(window);
}

void CQIPCPlgApp::UnprotectWindowFromCapture(HWND window) {
  if (m_msipcLoaded.load()) rmsclient::IpcUnprotectWindow(window);
}
