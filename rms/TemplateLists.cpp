/*
 * Fetches template issuers and their templates from the rights-management client and feeds them to
 * the ribbon menus and the extended-policy store. Two shared list objects hold the latest answers;
 * their memory is reference counted, so a walk over a snapshot survives a reload by another
 * thread. One worker fills the lists in the background, and a second waits for it before
 * refreshing the policy of the issuers found. At shutdown both workers have to be joined before
 * the events are closed and the lists deleted, because they use both.
 */
#include "rms/TemplateLists.h"

#include <mutex>
#include <type_traits>

#include "commands/RibbonManager.h"
#include "extpolicy/ExtensionConfigStore.h"
#include "mfc/afxwin.h"
#include "rms/RmsClientApi.h"
#include "rms/RmsClientLoader.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/window.h"

// Set when the loader has finished. Null means that no loader was started, and waiters then go
// straight on. Atomic because workers read the handle while the user-interface thread may store
// it.
std::atomic<HANDLE> g_templateRefreshDone{nullptr};
// Serves two purposes: the worker sets it when done, and stopping the worker sets it early as the
// cancel signal handed to the policy refresh.
std::atomic<HANDLE> g_extensionConfigDone{nullptr};

namespace {

constexpr UINT kErrorIcon = 0x10;
constexpr int32_t kWaitCursorId = 9;
// How long a command waits for the loader while the extended configuration
// has not arrived yet.
constexpr DWORD kConfigWaitMs = 5000;


BOOL HostShowsRibbon() { return HostAppIsRibbonUI(); }

// The host's wait cursor for a scope; the cursor before it comes back at the end.
class WaitCursor {
 public:
  WaitCursor() : m_previous(Show()) {}
  ~WaitCursor() { HostUISetCursor(m_previous); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
  // A client dialog may have changed the cursor.
  void Again() { Show(); }

 private:
  static HCURSOR Show() {
    return HostUISetCursor(HostUILoadCursor(kWaitCursorId));
  }
  // The cursor from before the scope. Again() discards what Show() returns, so a cursor left by a
  // client dialog does not take its place.
  HCURSOR m_previous;
};

// Disables a window for a scope and gives it back its previous state, so an
// owner some dialog had disabled already is not enabled behind its back.
class DisabledWindow {
 public:
  explicit DisabledWindow(HWND window) : m_window(window && IsWindow(window) ? window : nullptr) {
    // EnableWindow returns nonzero when the window was disabled already. An enabled owner gives 0,
    // so the flag becomes true and the destructor enables it again; an owner already disabled
    // gives nonzero, and it stays disabled.
    if (m_window) m_enableAfter = !EnableWindow(m_window, FALSE);
  }
  ~DisabledWindow() {
    // Checked again because the window may have been destroyed during the scope.
    if (m_window && m_enableAfter && IsWindow(m_window)) EnableWindow(m_window, TRUE);
  }
  DisabledWindow(const DisabledWindow&) = delete;
  DisabledWindow& operator=(const DisabledWindow&) = delete;

 private:
  HWND m_window;
  bool m_enableAfter = false;
};

IPC_PROMPT_CONTEXT PromptContext(DWORD flags, HWND parent) {
  return IPC_PROMPT_CONTEXT{sizeof(IPC_PROMPT_CONTEXT), flags, parent, nullptr, nullptr, nullptr};
}

// The client's text for a failure, over the host's main window; nothing when
// the client has no text.
void ReportClientError(HRESULT result) { ShowRmsClientError(result, kErrorIcon, HostAppGetMainWindow()); }

// The application object's list pointers are written once, when created, by
// whichever thread needs them first, and read by every thread.
std::mutex g_listCreation;

template <class List>
List* LoadPointer(List*& field) {
  // The acquire pairs with the release store in EnsurePointer: a thread that sees the pointer also
  // sees the fully constructed list behind it.
  return std::atomic_ref<List*>(field).load(std::memory_order_acquire);
}

template <class List>
List* EnsurePointer(List*& field) {
  if (List* list = LoadPointer(field)) return list;
  std::lock_guard<std::mutex> guard(g_listCreation);
  // Looked up a second time under the mutex, since another thread may have created the list
  // between the first look and the lock. Without this, two lists could be made and one lost.
  List* list = LoadPointer(field);
  if (!list) {
    list = new List;
    std::atomic_ref<List*>(field).store(list, std::memory_order_release);
  }
  return list;
}

// ---- the threads' objects (user-interface thread only)

CWinThread* g_templateLoaderThread = nullptr;
// Both thread pointers stay set from the start until the join, even after the worker has ended. A
// non-null pointer makes a further start do nothing and report success.
CWinThread* g_extensionConfigThread = nullptr;

// A manual-reset event, not signalled: made when missing, reset otherwise.
HANDLE ResetOrCreateEvent(std::atomic<HANDLE>& slot) {
  // An existing event is reset, not replaced, so threads that already loaded the handle keep
  // waiting on the right object. Its worker must not be running then; the start functions check
  // that first.
  HANDLE event = slot.load();
  if (event) {
    ResetEvent(event);
    return event;
  }
  event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  slot.store(event);
  return event;
}

// Started suspended so the thread object is kept before the thread can run;
// the owner joins and deletes it. On failure the event is set at once so
// that no waiter blocks on a thread that never ran.
CWinThread* StartWorker(AFX_THREADPROC proc, HANDLE event) {
  CWinThread* thread = AfxBeginThread(proc, event, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED, nullptr);
  if (!thread) {
    if (event) SetEvent(event);
    return nullptr;
  }
  // Must be cleared before the thread runs. Otherwise MFC deletes the object when the thread ends,
  // and the later join would use freed memory.
  thread->m_bAutoDelete = FALSE;
  thread->ResumeThread();
  return thread;
}

void JoinAndDelete(CWinThread*& thread) {
  if (!thread) return;
  // Waits without limit, so a worker that should end early has to be told so before the join. The
  // pointer is cleared afterwards, which allows a new start.
  if (thread->m_hThread) WaitForSingleObject(thread->m_hThread, INFINITE);
  delete thread;
  thread = nullptr;
}

UINT TemplateLoaderProc(LPVOID param) {
  if (HostShowsRibbon()) RefreshOfficialTemplates();
  // Set whether the refresh succeeded, failed or was skipped without a ribbon. It says that the
  // loader has finished, not that templates are there.
  SetEvent(static_cast<HANDLE>(param));
  return 0;
}

UINT ExtensionConfigProc(LPVOID param) {
  HANDLE cancelEvent = static_cast<HANDLE>(param);
  // No loader started: nothing to wait for.
  if (HANDLE loaderDone = g_templateRefreshDone.load()) WaitForSingleObject(loaderDone, INFINITE);
  // Read after the wait because the loader may be what creates and fills the issuer list; an
  // earlier read could find none.
  RmsTemplateIssuerList* issuers = GetSharedIssuerList();
  ExtensionConfigStore* store = theApp.m_configStore;
  // Held for the walk: a reload meanwhile does not free it.
  const std::shared_ptr<const IPC_TEMPLATE_ISSUER_LIST> list = issuers ? issuers->GetList() : nullptr;
  if (list && store) {
    for (DWORD i = 0; i < list->count && !theApp.WorkersStopping(); ++i)
      store->RefreshIssuer(&list->entries[i], &cancelEvent);
  }
  // The cancel event also reports completion, so it is signalled once the walk ends for whatever
  // reason.
  SetEvent(cancelEvent);
  return 0;
}

}  // namespace

// A list the client returned, freed by the client once its last holder lets go.
template <class List>
std::shared_ptr<const List> Held(List* list) {
  // No list gives an empty pointer, which the getters report as 1 rather than as a list with zero
  // entries.
  if (!list) return nullptr;
  return std::shared_ptr<const List>(list, [](const List* held) { rmsclient::IpcFreeMemory(const_cast<List*>(held)); });
}

// ---- issuer list

RmsTemplateIssuerList::RmsTemplateIssuerList() { InitializeCriticalSection(&m_lock); }

RmsTemplateIssuerList::~RmsTemplateIssuerList() {
  // Drops just this object's share: a reader holding a snapshot from GetList keeps the memory
  // alive beyond the destructor.
  m_list.reset();
  DeleteCriticalSection(&m_lock);
}

// A critical section may be entered again by the thread that owns it. A caller can thus hold the
// lock over several calls although the getters and Replace take it themselves.
void RmsTemplateIssuerList::Lock() { EnterCriticalSection(&m_lock); }
void RmsTemplateIssuerList::Unlock() { LeaveCriticalSection(&m_lock); }

// Takes ownership of the list, null included. `fresh` is declared before the guard and so
// destroyed after it: following the swap it holds the old list, whose memory is released once this
// guard has let go of the lock.
void RmsTemplateIssuerList::Replace(IPC_TEMPLATE_ISSUER_LIST* list) {
  std::shared_ptr<const IPC_TEMPLATE_ISSUER_LIST> fresh = Held(list);
  ScopedListLock guard(*this);
  // The old list goes here unless a reader still holds it.
  m_list.swap(fresh);
}

// The client is called without the list's lock, so readers are not held up while a dialog is open.
// A failure replaces the list with nothing, so issuers from an earlier load do not survive a
// failed reload.
HRESULT RmsTemplateIssuerList::Query(const IPC_CONNECTION_INFO* connection, HWND owner, bool silent) {
  const IPC_PROMPT_CONTEXT prompt =
      silent ? PromptContext(IPC_PROMPT_FLAG_SILENT, nullptr) : PromptContext(0, owner);
  IPC_TEMPLATE_ISSUER_LIST* fresh = nullptr;
  HRESULT result;
  {
    // The owner is disabled only when the client may prompt. The inner scope enables it again as
    // soon as the call returns.
    DisabledWindow disabled(silent ? nullptr : owner);
    result = rmsclient::IpcGetTemplateIssuerList(connection, 0, &prompt, &fresh);
  }
  // A list that comes with a failure is freed here, as no holder will take it over.
  if (FAILED(result) && fresh) {
    rmsclient::IpcFreeMemory(fresh);
    fresh = nullptr;
  }
  Replace(fresh);
  return result;
}

HRESULT RmsTemplateIssuerList::ReloadDefault(HWND owner) { return Query(nullptr, owner, false); }

HRESULT RmsTemplateIssuerList::ReloadFromServer(const IPC_CONNECTION_INFO* connection, HWND owner) {
  return Query(connection, owner, false);
}

// With neither a window nor a prompt, the loader thread can use this without bringing up a dialog.
HRESULT RmsTemplateIssuerList::ReloadSilent() { return Query(nullptr, nullptr, true); }

// Returns 0 on success and 1 otherwise; on 1 the count is not written, so callers set it to 0
// beforehand.
int32_t RmsTemplateIssuerList::GetCount(int32_t* count) {
  ScopedListLock guard(*this);
  if (!m_list || !count) return 1;
  *count = static_cast<int32_t>(m_list->count);
  return 0;
}

// The index starts at 0: with three issuers 0 to 2 are accepted, while 3 and -1 return 1. The
// pointer leads into the list's own memory and is good until the next reload; a caller that needs
// it longer should hold GetList's result.
int32_t RmsTemplateIssuerList::GetIssuer(int32_t index, const IPC_TEMPLATE_ISSUER** issuer) {
  ScopedListLock guard(*this);
  if (!m_list || !issuer || index < 0 || static_cast<DWORD>(index) >= m_list->count) return 1;
  *issuer = &m_list->entries[index];
  return 0;
}

std::shared_ptr<const IPC_TEMPLATE_ISSUER_LIST> RmsTemplateIssuerList::GetList() {
  ScopedListLock guard(*this);
  // The copy is made under the lock, so a reload cannot free the list between reading the pointer
  // and counting the new holder.
  return m_list;
}

// ---- template list

RmsTemplateList::RmsTemplateList() { InitializeCriticalSection(&m_lock); }

RmsTemplateList::~RmsTemplateList() {
  m_list.reset();
  DeleteCriticalSection(&m_lock);
}

void RmsTemplateList::Lock() { EnterCriticalSection(&m_lock); }
void RmsTemplateList::Unlock() { LeaveCriticalSection(&m_lock); }

void RmsTemplateList::Replace(IPC_TEMPLATE_LIST* list) {
  std::shared_ptr<const IPC_TEMPLATE_LIST> fresh = Held(list);
  ScopedListLock guard(*this);
  m_list.swap(fresh);
}

// Follows the issuer query in that a failure empties the list, but does not disable the owner
// window.
HRESULT RmsTemplateList::Query(const IPC_CONNECTION_INFO* connection, DWORD flags,
                               const IPC_PROMPT_CONTEXT& prompt) {
  IPC_TEMPLATE_LIST* fresh = nullptr;
  const HRESULT result = rmsclient::IpcGetTemplateList(connection, flags, 0, &prompt, &fresh);
  if (FAILED(result) && fresh) {
    rmsclient::IpcFreeMemory(fresh);
    fresh = nullptr;
  }
  Replace(fresh);
  return result;
}

// The download flag sends the client to the server, and prompts over `owner` are allowed.
HRESULT RmsTemplateList::DownloadFromServer(const IPC_CONNECTION_INFO* connection, HWND owner) {
  return Query(connection, IPC_TEMPLATE_LIST_FLAG_DOWNLOAD, PromptContext(0, owner));
}

HRESULT RmsTemplateList::FetchForServer(const IPC_CONNECTION_INFO* connection) {
  // A null connection stands for the default server, which FetchDefault asks for on purpose; here
  // it is refused so that the two are not confused.
  if (!connection) return 1;
  return Query(connection, 0, PromptContext(IPC_PROMPT_FLAG_SILENT, HostAppGetMainWindow()));
}

HRESULT RmsTemplateList::FetchDefault() {
  return Query(nullptr, 0, PromptContext(IPC_PROMPT_FLAG_SILENT, HostAppGetMainWindow()));
}

int32_t RmsTemplateList::GetCount(int32_t* count) {
  ScopedListLock guard(*this);
  if (!m_list || !count) return 1;
  *count = static_cast<int32_t>(m_list->count);
  return 0;
}

// Same contract as GetIssuer. When the pointer is used for longer, hold the list's lock or a
// snapshot so that a reload cannot free the entry.
int32_t RmsTemplateList::GetTemplate(int32_t index, const IPC_TEMPLATE_INFO** info) {
  ScopedListLock guard(*this);
  if (!m_list || !info || index < 0 || static_cast<DWORD>(index) >= m_list->count) return 1;
  *info = &m_list->entries[index];
  return 0;
}

std::shared_ptr<const IPC_TEMPLATE_LIST> RmsTemplateList::GetList() {
  ScopedListLock guard(*this);
  return m_list;
}

// ---- the shared lists

RmsTemplateIssuerList* GetSharedIssuerList() { return LoadPointer(theApp.m_issuerList); }
// The Get functions can return null before the first load; the Ensure functions create the missing
// list and are meant for code about to fill it.
RmsTemplateList* GetSharedTemplateList() { return LoadPointer(theApp.m_templateList); }
RmsTemplateIssuerList* EnsureSharedIssuerList() { return EnsurePointer(theApp.m_issuerList); }
RmsTemplateList* EnsureSharedTemplateList() { return EnsurePointer(theApp.m_templateList); }

// Returns 0 for a missing list, a failed load and an empty answer alike.
int32_t GetTemplateIssuerCount() {
  int32_t count = 0;
  RmsTemplateIssuerList* list = GetSharedIssuerList();
  if (!list || list->GetCount(&count) != 0) return 0;
  return count;
}

int32_t GetTemplateCount() {
  int32_t count = 0;
  RmsTemplateList* list = GetSharedTemplateList();
  if (!list || list->GetCount(&count) != 0) return 0;
  return count;
}

bool AreTemplatesLoaded() { return theApp.m_templatesLoaded.load() != 0; }

// ---- loading and refreshing

HRESULT LoadTemplateIssuerList(HWND owner) {
  // The value 1 is not a failure to the FAILED macro. A caller that must know whether the list was
  // loaded compares with S_OK, as RefreshAllTemplates does.
  if (FAILED(QVerifyMSIPCClient(owner))) return 1;
  const HRESULT result = EnsureSharedIssuerList()->ReloadDefault(owner);
  if (FAILED(result)) ReportClientError(result);
  return result;
}

HRESULT LoadTemplateIssuerListForServer(const IPC_CONNECTION_INFO* connection, HWND owner) {
  if (FAILED(QVerifyMSIPCClient(owner))) return 1;
  const HRESULT result = EnsureSharedIssuerList()->ReloadFromServer(connection, owner);
  if (FAILED(result)) ReportClientError(result);
  return result;
}

HRESULT LoadIssuerTemplatesIntoMenus(const IPC_TEMPLATE_ISSUER* issuer, HWND owner) {
  if (!issuer) return 1;
  WaitCursor cursor;
  if (FAILED(VerifyMSIPCClientForDialogParent())) return 1;
  RmsTemplateList* templates = EnsureSharedTemplateList();
  // Held from the download to the menu refresh, so another thread cannot put a different server's
  // templates into the shared list in between.
  ScopedListLock guard(*templates);
  // The download refreshes the client's cache; the fetch below reads it.
  templates->DownloadFromServer(&issuer->connectionInfo, owner);
  cursor.Again();
  // The result returned is this fetch's, not the download's: with the server out of reach,
  // templates already cached can still fill the menus.
  const HRESULT result = templates->FetchForServer(&issuer->connectionInfo);
  int32_t count = 0;
  if (theApp.m_ribbonManager && templates->GetCount(&count) == 0 && count > 0)
    theApp.m_ribbonManager->GetTemplateMenus()->RefreshServerItems(issuer);
  return result;
}

HRESULT LoadIssuerTemplates(const IPC_TEMPLATE_ISSUER* issuer, HWND owner) {
  if (!issuer) return 1;
  RmsTemplateList* templates = EnsureSharedTemplateList();
  WaitCursor cursor;
  ScopedListLock guard(*templates);
  templates->DownloadFromServer(&issuer->connectionInfo, owner);
  // The download is there for the client's cache; what the shared list holds afterwards is the
  // answer for the default server.
  return templates->FetchDefault();
}

HRESULT RefreshAllTemplates() {
  if (!theApp.m_ribbonManager) return 1;
  WaitCursor cursor;
  if (theApp.m_configStore && !theApp.m_configStore->ConfigFileExists()) {
    // A limited wait: if the loader is still busy after five seconds, the refresh goes on without
    // it.
    if (HANDLE loaderDone = g_templateRefreshDone.load()) WaitForSingleObject(loaderDone, kConfigWaitMs);
  }
  // Once the menus were built they are only refreshed server by server.
  if (!theApp.m_ribbonManager->IsMenuPending()) return 1;
  if (FAILED(VerifyMSIPCClientForDialogParent())) return 1;
  RmsTemplateIssuerList* issuers = EnsureSharedIssuerList();
  RmsTemplateList* templates = EnsureSharedTemplateList();
  const HWND mainWindow = HostAppGetMainWindow();
  HRESULT result = LoadTemplateIssuerList(mainWindow);
  if (result != S_OK) return result;
  // The snapshot keeps the entries valid for the whole walk, even if the issuer list is reloaded
  // meanwhile.
  const std::shared_ptr<const IPC_TEMPLATE_ISSUER_LIST> list = issuers->GetList();
  if (!list || list->count == 0) return S_OK;
  theApp.m_ribbonManager->HideNoIssuerItems();
  for (DWORD i = 0; i < list->count; ++i) {
    const IPC_TEMPLATE_ISSUER& issuer = list->entries[i];
    // Held until this issuer's templates have been used.
    ScopedListLock guard(*templates);
    // A failed download is reported but does not end the walk: the cached templates are still
    // fetched and the next issuer gets its turn.
    const HRESULT downloaded = templates->DownloadFromServer(&issuer.connectionInfo, mainWindow);
    if (FAILED(downloaded)) ReportClientError(downloaded);
    result = templates->FetchForServer(&issuer.connectionInfo);
    if (theApp.m_configStore) theApp.m_configStore->RefreshIssuer(&issuer, nullptr);
    // The menus receive the issuer's position and whether it is the sole one: a single issuer
    // gives 0 and TRUE, three give 0, 1 and 2 with FALSE.
    if (theApp.m_ribbonManager)
      theApp.m_ribbonManager->BuildTemplateMenus(&issuer, static_cast<int32_t>(i), list->count == 1 ? TRUE : FALSE);
  }
  return result;
}

// Builds the menus from issuers already loaded, with silent fetches and no download. It returns 1
// if the issuer list was never created; an empty list or a shutdown under way counts as S_OK.
HRESULT ReloadTemplateMenus() {
  RmsTemplateIssuerList* issuers = GetSharedIssuerList();
  if (!issuers) return 1;
  const std::shared_ptr<const IPC_TEMPLATE_ISSUER_LIST> list = issuers->GetList();
  if (!list || list->count == 0 || theApp.WorkersStopping()) return S_OK;
  if (theApp.m_ribbonManager) theApp.m_ribbonManager->HideNoIssuerItems();
  RmsTemplateList* templates = EnsureSharedTemplateList();
  HRESULT result = S_OK;
  // The stop request is checked between issuers, so a shutdown waits for one fetch and menu build
  // at most.
  for (DWORD i = 0; i < list->count && !theApp.WorkersStopping(); ++i) {
    ScopedListLock guard(*templates);
    result = templates->FetchForServer(&list->entries[i].connectionInfo);
    if (theApp.m_ribbonManager)
      theApp.m_ribbonManager->BuildTemplateMenus(&list->entries[i], static_cast<int32_t>(i),
                                                 list->count == 1 ? TRUE : FALSE);
  }
  return result;
}

// Runs on the loader thread, so the client check, the issuer query and the fetches are all made
// without prompting.
HRESULT RefreshOfficialTemplates() {
  if (!theApp.m_ribbonManager) return 1;
  if (FAILED(VerifyMsipcClientWithoutPrompt())) return 1;
  RmsTemplateIssuerList* issuers = EnsureSharedIssuerList();
  HRESULT result = S_OK;
  // The client is asked for issuers only when none are known, so a list loaded by a command is not
  // replaced.
  if (GetTemplateIssuerCount() == 0) result = issuers->ReloadSilent();
  RmsTemplateList* templates = EnsureSharedTemplateList();
  const bool stoppedBefore = theApp.WorkersStopping();
  const std::shared_ptr<const IPC_TEMPLATE_ISSUER_LIST> list = issuers->GetList();
  // The list ends up with the last issuer's templates; the client keeps
  // every issuer's in its cache.
  for (DWORD i = 0; list && i < list->count && !theApp.WorkersStopping(); ++i)
    result = templates->FetchForServer(&list->entries[i].connectionInfo);
  // Marks that the pass has run; a failed fetch or an empty issuer list does not prevent it.
  if (!stoppedBefore) theApp.m_templatesLoaded.store(1);
  return result;
}

// ---- threads

int32_t StartTemplateRefreshThread() {
  if (g_templateLoaderThread) return 0;
  // Reset before the worker starts, so whoever waits from here on waits for this run and not for
  // the end of an earlier one.
  HANDLE done = ResetOrCreateEvent(g_templateRefreshDone);
  if (!done) return 1;
  g_templateLoaderThread = StartWorker(&TemplateLoaderProc, done);
  return g_templateLoaderThread ? 0 : 1;
}

int32_t StartExtensionConfigThread() {
  if (g_extensionConfigThread) return 0;
  HANDLE done = ResetOrCreateEvent(g_extensionConfigDone);
  if (!done) return 1;
  g_extensionConfigThread = StartWorker(&ExtensionConfigProc, done);
  return g_extensionConfigThread ? 0 : 1;
}

void WaitForTemplateLoader() {
  if (HANDLE done = g_templateRefreshDone.load()) WaitForSingleObject(done, INFINITE);
}

void JoinTemplateLoaderThread() { JoinAndDelete(g_templateLoaderThread); }

void StopExtensionConfigThread() {
  // Signalled before the join: the policy refresh was given this event as its cancel signal, and
  // joining first would leave it no reason to end early.
  if (HANDLE done = g_extensionConfigDone.load()) SetEvent(done);
  JoinAndDelete(g_extensionConfigThread);
}

// Call after both joins, since a worker still sets its event at the end. The exchange empties the
// slot before the handle is closed, so later waiters find null and a second call closes nothing
// twice.
void CloseTemplateEvents() {
  for (std::atomic<HANDLE>* slot : {&g_templateRefreshDone, &g_extensionConfigDone})
    if (HANDLE event = slot->exchange(nullptr)) CloseHandle(event);
}

// The mutex keeps a list from being created during the deletion, but does not protect threads
// still using a raw list pointer; they must have finished. A later Ensure call would create a new
// list.
void DeleteTemplateLists() {
  std::lock_guard<std::mutex> guard(g_listCreation);
  delete std::atomic_ref<RmsTemplateList*>(theApp.m_templateList).exchange(nullptr);
  delete std::atomic_ref<RmsTemplateIssuerList*>(theApp.m_issuerList).exchange(nullptr);
}
