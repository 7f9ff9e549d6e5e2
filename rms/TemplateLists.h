// Template issuers and official templates: the two shared lists the
// application object owns, the template loader that fills them once when the
// host starts, and the extended-configuration refresher that waits for it.
//
// Sharing. The loader and the refresher run on their own threads while the
// user-interface thread may reload the same lists (a ribbon command), so
// every replacement of a list happens under that list's lock. A list that is
// replaced is not released: records handed out by GetIssuer and GetTemplate
// are held by menus and commands for as long as they are shown, with no way
// to learn when they let go, so every list the client returned stays alive
// until the list object is deleted at Unload. The client's lists are small
// and are only fetched again on a user's request, so this costs little.
//
// A caller that fetches a server's templates and then reads them holds the
// template list's lock across both (ScopedListLock), so that another thread's
// fetch cannot slip a different server's templates in between.
#pragma once

#include <atomic>
#include <memory>
#include <cstdint>
#include <vector>

#include "msipc/msipc.h"
#include "win32/sync.h"
#include "win32/types.h"

// The issuer list last returned by IpcGetTemplateIssuerList, or none.
struct RmsTemplateIssuerList {
  RmsTemplateIssuerList();
  // Releases its list (a reader that still holds it keeps it until done).
  ~RmsTemplateIssuerList();
  RmsTemplateIssuerList(const RmsTemplateIssuerList&) = delete;
  RmsTemplateIssuerList& operator=(const RmsTemplateIssuerList&) = delete;

  // Each query replaces the held list with the client's answer, or with
  // none when the query fails, and returns the client's result. The owner
  // window parents the client's dialogs and is disabled during the call.
  HRESULT ReloadDefault(HWND owner);
  HRESULT ReloadFromServer(const IPC_CONNECTION_INFO* connection, HWND owner);
  // The default server, never showing anything.
  HRESULT ReloadSilent();

  // 0, or 1 when no list is held.
  int32_t GetCount(int32_t* count);
  // 0, or 1 when no list is held or the index is out of range. The record
  // lives as long as its list: until the next reload, or while the caller
  // holds the list (GetList).
  int32_t GetIssuer(int32_t index, const IPC_TEMPLATE_ISSUER** issuer);
  // The held list (null when none), kept alive for as long as the caller
  // holds it: a consistent view for a caller that walks all issuers while
  // another thread may reload. A replaced list goes once nobody holds it.
  std::shared_ptr<const IPC_TEMPLATE_ISSUER_LIST> GetList();

  void Lock();
  void Unlock();

 private:
  HRESULT Query(const IPC_CONNECTION_INFO* connection, HWND owner, bool silent);
  void Replace(IPC_TEMPLATE_ISSUER_LIST* list);

  CRITICAL_SECTION m_lock;
  std::shared_ptr<const IPC_TEMPLATE_ISSUER_LIST> m_list;  // freed by the client
};

// The template list last returned by IpcGetTemplateList: the templates of
// one server at a time, or none.
struct RmsTemplateList {
  RmsTemplateList();
  ~RmsTemplateList();
  RmsTemplateList(const RmsTemplateList&) = delete;
  RmsTemplateList& operator=(const RmsTemplateList&) = delete;

  // Downloads the server's templates now (the client's dialogs owned by
  // `owner`, which stays enabled); the client caches them.
  HRESULT DownloadFromServer(const IPC_CONNECTION_INFO* connection, HWND owner);
  // The server's cached templates, silently; 1, keeping the held list, when
  // no connection information is given.
  HRESULT FetchForServer(const IPC_CONNECTION_INFO* connection);
  // The default server's cached templates, silently.
  HRESULT FetchDefault();

  int32_t GetCount(int32_t* count);
  // As the issuer list's: a record lives as long as its list.
  int32_t GetTemplate(int32_t index, const IPC_TEMPLATE_INFO** info);
  std::shared_ptr<const IPC_TEMPLATE_LIST> GetList();

  void Lock();
  void Unlock();

 private:
  HRESULT Query(const IPC_CONNECTION_INFO* connection, DWORD flags, const IPC_PROMPT_CONTEXT& prompt);
  void Replace(IPC_TEMPLATE_LIST* list);

  CRITICAL_SECTION m_lock;
  std::shared_ptr<const IPC_TEMPLATE_LIST> m_list;  // freed by the client
};

// Holds a list's lock for a scope.
template <class List>
class ScopedListLock {
 public:
  explicit ScopedListLock(List& list) : m_list(list) { m_list.Lock(); }
  ~ScopedListLock() { m_list.Unlock(); }
  ScopedListLock(const ScopedListLock&) = delete;
  ScopedListLock& operator=(const ScopedListLock&) = delete;

 private:
  List& m_list;
};

// The application object's lists: null until first needed; the Ensure forms
// create them then (from any thread).
RmsTemplateIssuerList* GetSharedIssuerList();
RmsTemplateList* GetSharedTemplateList();
RmsTemplateIssuerList* EnsureSharedIssuerList();
RmsTemplateList* EnsureSharedTemplateList();

// Counts of the shared lists; 0 when there is none.
int32_t GetTemplateIssuerCount();
int32_t GetTemplateCount();

// Set once the template loader's pass has gone through the issuers.
bool AreTemplatesLoaded();

// ---- loading and refreshing (user-interface thread) ----

// Reloads the shared issuer list from the default server (or the given one),
// showing the client's text for a failure; 1 when the client is not usable.
HRESULT LoadTemplateIssuerList(HWND owner);
HRESULT LoadTemplateIssuerListForServer(const IPC_CONNECTION_INFO* connection, HWND owner);
// Downloads one issuer's templates and fetches them into the shared list;
// the fetch's result (1 without an issuer or a usable client).
HRESULT LoadIssuerTemplatesIntoMenus(const IPC_TEMPLATE_ISSUER* issuer, HWND owner);
// Downloads one issuer's templates for the template manager; the shared
// list then holds the default server's cached templates. 1 without an issuer.
HRESULT LoadIssuerTemplates(const IPC_TEMPLATE_ISSUER* issuer, HWND owner);
// First loading of issuers, templates and extended configuration from a
// ribbon command; 1 without a ribbon or a usable client.
HRESULT RefreshAllTemplates();
// Fetches every issuer's cached templates for the template menus; 1 without
// an issuer list, 0 without issuers or once the workers stop.
HRESULT ReloadTemplateMenus();
// The template loader's pass: loads the issuers when none are known and
// fetches each issuer's cached templates, silently; sets the templates-loaded
// flag. 1 without a ribbon or a usable client.
HRESULT RefreshOfficialTemplates();

// ---- the worker threads ----

// Manual-reset events: the template loader's end, and the refresher's end
// (which also cancels the refresher's web-service call when set). Null until
// their thread is first started and after CloseTemplateEvents.
extern std::atomic<HANDLE> g_templateRefreshDone;
extern std::atomic<HANDLE> g_extensionConfigDone;

// Starts the template loader unless it was started before (its thread
// object is kept until Unload); 0, or 1 when it could not start.
int32_t StartTemplateRefreshThread();
// Starts the extended-configuration refresher unless it runs or ran; 0 or 1.
int32_t StartExtensionConfigThread();

// Waits without limit for the template loader's end; at once when it was
// never started.
void WaitForTemplateLoader();
// Joins the template loader and deletes its thread object.
void JoinTemplateLoaderThread();
// Sets the refresher's event (cancelling its call in progress), joins the
// refresher and deletes its thread object.
void StopExtensionConfigThread();
// Closes both events.
void CloseTemplateEvents();
// Deletes the shared lists.
void DeleteTemplateLists();
