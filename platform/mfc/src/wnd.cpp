// Run-time classes, message maps and windows: the binding of CWnd objects
// to windows (the handle maps), creation through a WH_CBT hook, message
// routing through AfxWndProc, and PreTranslateMessage through a WH_MSGFILTER
// hook while this module's dialogs are up. All of it is per module: each
// module that links the library has its own maps and hooks.

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "mfc/afxwin.h"
#include "qmfc_internal.h"

// Defined near the end of the file, but the message filter hook calls it earlier. Each path
// returns false, so the message always goes on to its window.
bool QmfcFilterToolTips(MSG* msg);

// ---- run-time classes ----

CObject* CRuntimeClass::CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }

// The walk compares descriptor addresses, not names, so each class must have a single descriptor.
// A class counts as derived from itself, and a null `base` gives FALSE.
BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const {
  for (const CRuntimeClass* c = this; c; c = c->m_pfnGetBaseClass ? c->m_pfnGetBaseClass() : nullptr)
    if (c == base) return TRUE;
  return FALSE;
}

CRuntimeClass* CObject::GetThisClass() {
  // The two null pointers are the create function and the base getter: CreateObject gives nullptr
  // for this class, and IsDerivedFrom ends its walk here.
  static CRuntimeClass runtimeClass = {"CObject", static_cast<int>(sizeof(CObject)), nullptr, nullptr};
  return &runtimeClass;
}

CRuntimeClass* CObject::GetRuntimeClass() const { return GetThisClass(); }

BOOL CObject::IsKindOf(const CRuntimeClass* runtimeClass) const {
  return GetRuntimeClass()->IsDerivedFrom(runtimeClass);
}

// ---- command targets ----

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
  // An entry with a null `pfn` ends the table, as the search loops test nothing else. The null
  // base getter of the map below likewise ends the chain of maps.
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
  static const AFX_MSGMAP messageMap = {nullptr, &entries[0]};
  return &messageMap;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

// The most derived map is searched first and each table from the top, so the first match wins and
// a derived class hides its base's handler. `code` and `id` count only for commands, notifications
// and their reflected forms; for other messages callers pass 0. An entry with nID 100 and nLastID
// 110 takes id 105 but not 111.
const AFX_MSGMAP_ENTRY* CCmdTarget::FindMessageEntry(UINT message, UINT code, UINT id) const {
  for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e) {
      if (e->nMessage != message) continue;
      const bool coded = message == WM_COMMAND || message == WM_NOTIFY || message == WM_REFLECT_BASE + WM_COMMAND ||
                         message == WM_REFLECT_BASE + WM_NOTIFY;
      if (!coded || (e->nCode == code && id >= e->nID && id <= e->nLastID)) return e;
    }
  }
  return nullptr;
}

BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode, WPARAM wParam, LPARAM lParam) {
  const AFX_MSGMAP_ENTRY* entry = FindMessageEntry(WM_COMMAND, static_cast<UINT>(nCode), nID);
  if (!entry) return FALSE;
  // The handler's return value is dropped: finding an entry is enough for the command to count as
  // handled.
  entry->pfn(this, wParam, lParam);
  return TRUE;
}

// ---- handle maps ----

namespace {

// `permanent` only points at objects that others own, while `temporary` owns its objects. `mu`
// guards both maps and is not recursive, so nothing that runs under it may call back into Attach,
// Detach or the lookups.
struct HandleMaps {
  std::mutex mu;
  std::unordered_map<HWND, CWnd*> permanent;
  std::unordered_map<HWND, std::unique_ptr<CWnd>> temporary;
};

HandleMaps& Maps() {
  static HandleMaps maps;
  return maps;
}

// The message being handled on this thread, for CWnd::Default.
thread_local MSG t_lastMessage{};

// Creation: the object to bind to the next window this thread creates.
thread_local CWnd* t_pendingCreate = nullptr;
thread_local HHOOK t_cbtHook = nullptr;

// The message filter, installed while this module has dialogs up on the thread.
struct MessageFilter {
  HHOOK hook = nullptr;
  int users = 0;
};
// The count belongs to the thread, so acquire and release must be called on the same one.
thread_local MessageFilter t_filter;

}  // namespace

// Runs inside CreateWindowExW, before the window gets its first message, so that the bound object
// sees even the creation messages. For HCBT_CREATEWND, wParam is the new window's handle.
LRESULT AfxCbtFilterHook(int code, WPARAM wParam, LPARAM lParam) {
  // PreSubclassWindow may create another window, and the end of that creation clears t_cbtHook.
  // The copy still names this hook for CallNextHookEx.
  const HHOOK self = t_cbtHook;
  if (code == HCBT_CREATEWND && t_pendingCreate) {
    // Emptied before anything else runs, so that a window created from within this creation is not
    // bound to the same object. The empty pointer also tells UnhookWindowCreate that a window
    // arrived.
    CWnd* wnd = std::exchange(t_pendingCreate, nullptr);
    HWND hWnd = reinterpret_cast<HWND>(wParam);
    if (wnd->Attach(hWnd)) {
      wnd->PreSubclassWindow();
      const auto previous =
          reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc)));
      // AfxWndProc is not stored as its own predecessor: DefWindowProc would then lead back into
      // WindowProc without end.
      wnd->m_pfnSuper = previous == &AfxWndProc ? nullptr : previous;
    }
  }
  return CallNextHookEx(self, code, wParam, lParam);
}

namespace qmfc {

void HookWindowCreate(CWnd* wnd) {
  // The hook covers the current thread only. A nested creation finds it in place and just sets a
  // new pending object.
  if (!t_cbtHook) t_cbtHook = SetWindowsHookExW(WH_CBT, &AfxCbtFilterHook, nullptr, GetCurrentThreadId());
  t_pendingCreate = wnd;
}

bool UnhookWindowCreate() {
  // Must be read before the pointer is cleared on the next line, or the result would be true in
  // each case.
  const bool bound = t_pendingCreate == nullptr;
  t_pendingCreate = nullptr;
  if (t_cbtHook) {
    UnhookWindowsHookEx(t_cbtHook);
    t_cbtHook = nullptr;
  }
  return bound;
}

namespace {

// This module's PreTranslateMessage walk: from the message's window up to
// its top-level window, each bound object may take the message.
bool PreTranslate(MSG* msg) {
  // Tooltips see the message first, because a PreTranslateMessage below may take it and end the
  // walk.
  QmfcFilterToolTips(msg);
  for (HWND h = msg->hwnd; h && h != ::GetDesktopWindow(); h = ::GetParent(h)) {
    CWnd* wnd = CWnd::FromHandlePermanent(h);
    if (wnd && wnd->PreTranslateMessage(msg)) return true;
    // For a popup, GetParent gives the owner window. Without this stop the walk would leave the
    // top-level window and offer the message to its owner as well.
    if (!(GetWindowLongPtrW(h, GWL_STYLE) & WS_CHILD)) break;
  }
  return false;
}

LRESULT MessageFilterHook(int code, WPARAM wParam, LPARAM lParam) {
  // A negative code must be passed on untouched under the hook rules. TRUE tells the modal loop
  // that the message is dealt with and must not be dispatched.
  if (code >= 0 && lParam && PreTranslate(reinterpret_cast<MSG*>(lParam))) return TRUE;
  return CallNextHookEx(t_filter.hook, code, wParam, lParam);
}

}  // namespace

void AcquireMessageFilter() {
  if (t_filter.users++ == 0)
    t_filter.hook = SetWindowsHookExW(WH_MSGFILTER, &MessageFilterHook, nullptr, GetCurrentThreadId());
}

void ReleaseMessageFilter() {
  // A release without a matching acquire is ignored, so the count cannot drop below zero; the hook
  // goes with the last user.
  if (t_filter.users > 0 && --t_filter.users == 0 && t_filter.hook) {
    UnhookWindowsHookEx(t_filter.hook);
    t_filter.hook = nullptr;
  }
}

void ReleaseTemporaryWindows() {
  HandleMaps& maps = Maps();
  std::lock_guard<std::mutex> lock(maps.mu);
  // The objects are deleted under the lock. That works because the destructor returns at once for
  // a temporary object and never gets to Detach, which would lock the same mutex again.
  for (auto& [hWnd, wnd] : maps.temporary) wnd->m_hWnd = nullptr;
  maps.temporary.clear();
}

}  // namespace qmfc

// ---- windows ----

IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)

const CWnd CWnd::wndTop(HWND_TOP);
const CWnd CWnd::wndBottom(HWND_BOTTOM);
const CWnd CWnd::wndTopMost(HWND_TOPMOST);
const CWnd CWnd::wndNoTopMost(HWND_NOTOPMOST);

CWnd::CWnd() = default;

// Wraps one of the special values for SetWindowPos. `m_bConstant` keeps Attach, Detach and the
// destructor from treating it as a window of its own.
CWnd::CWnd(HWND special) : m_hWnd(special), m_bConstant(true) {}

CWnd::~CWnd() {
  if (m_bConstant || m_bTemporary) return;
  // While this destructor runs, virtual calls reach only CWnd's versions. The PostNcDestroy that
  // follows WM_NCDESTROY is therefore the empty one here, and a class that deletes itself there is
  // not deleted twice.
  if (m_hWnd && ::IsWindow(m_hWnd)) CWnd::DestroyWindow();
  // Still set when the window had already gone without unbinding the object. The map entry has to
  // go, or lookups would return a dead pointer.
  if (m_hWnd) Detach();
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd) {
  if (!hWnd) return nullptr;
  HandleMaps& maps = Maps();
  std::lock_guard<std::mutex> lock(maps.mu);
  auto it = maps.permanent.find(hWnd);
  return it == maps.permanent.end() ? nullptr : it->second;
}

// Gives the bound object if there is one, otherwise a temporary one that the map owns. Callers
// must not keep or delete the result: a later call may free it once the window is gone. The handle
// itself is not checked.
CWnd* CWnd::FromHandle(HWND hWnd) {
  if (!hWnd) return nullptr;
  // Done before the lock is taken, since this lookup locks the same mutex.
  if (CWnd* wnd = FromHandlePermanent(hWnd)) return wnd;
  HandleMaps& maps = Maps();
  std::lock_guard<std::mutex> lock(maps.mu);
  // Handles are never reused, so a temporary object of a window that is gone
  // can go at any time.
  for (auto it = maps.temporary.begin(); it != maps.temporary.end();) {
    if (::IsWindow(it->first)) {
      ++it;
    } else {
      it->second->m_hWnd = nullptr;
      it = maps.temporary.erase(it);
    }
  }
  // Indexing adds an empty slot for a new handle. An existing object is reused, so repeated calls
  // for a live window give the same pointer.
  std::unique_ptr<CWnd>& slot = maps.temporary[hWnd];
  if (!slot) {
    slot = std::make_unique<CWnd>();
    slot->m_hWnd = hWnd;
    slot->m_bTemporary = true;
  }
  return slot.get();
}

CWnd* CWnd::GetDesktopWindow() { return FromHandle(::GetDesktopWindow()); }

// Binds the object without touching the window procedure, so messages are not routed to it yet. An
// object holds one window at most and a window has one bound object at most; a second claim fails
// and leaves the first in place.
BOOL CWnd::Attach(HWND hWndNew) {
  if (m_hWnd || !hWndNew || m_bConstant || m_bTemporary) return FALSE;
  HandleMaps& maps = Maps();
  std::lock_guard<std::mutex> lock(maps.mu);
  if (!maps.permanent.emplace(hWndNew, this).second) return FALSE;
  m_hWnd = hWndNew;
  return TRUE;
}

// Gives up the handle and leaves the window alive. The map entry is erased only if it names this
// object, so another object's binding cannot be lost.
HWND CWnd::Detach() {
  HWND hWnd = m_hWnd;
  if (!hWnd || m_bConstant || m_bTemporary) return nullptr;
  HandleMaps& maps = Maps();
  std::lock_guard<std::mutex> lock(maps.mu);
  auto it = maps.permanent.find(hWnd);
  if (it != maps.permanent.end() && it->second == this) maps.permanent.erase(it);
  m_hWnd = nullptr;
  return hWnd;
}

BOOL CWnd::SubclassWindow(HWND hWnd) {
  // The object is bound before the procedure is swapped. The other way round, a message in between
  // would find no object in AfxWndProc and go to DefWindowProcW instead of the window's former
  // procedure.
  if (!::IsWindow(hWnd) || !Attach(hWnd)) return FALSE;
  PreSubclassWindow();
  const auto previous =
      reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc)));
  // A null former procedure means that the swap failed, so the binding is undone.
  // PreSubclassWindow has run by then.
  if (!previous) {
    Detach();
    return FALSE;
  }
  m_pfnSuper = previous == &AfxWndProc ? nullptr : previous;
  return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT nID, CWnd* pParent) {
  if (!pParent) return FALSE;
  HWND control = ::GetDlgItem(pParent->m_hWnd, static_cast<int>(nID));
  return control ? SubclassWindow(control) : FALSE;
}

HWND CWnd::UnsubclassWindow() {
  if (!m_hWnd) return nullptr;
  // Puts back the procedure saved when the window was bound, or DefWindowProcW when none was
  // saved. Detach comes last because it clears m_hWnd.
  SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper ? m_pfnSuper : &::DefWindowProcW));
  m_pfnSuper = nullptr;
  return Detach();
}

// Always makes a child window, with its ID in the menu argument as CreateWindowExW expects for
// children. The rectangle becomes position and size: {10, 20, 110, 70} turns into x 10, y 20,
// width 100, height 50.
BOOL CWnd::Create(LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd,
                  UINT nID, CCreateContext* pContext) {
  return CreateEx(0, lpszClassName, lpszWindowName, dwStyle | WS_CHILD, rect.left, rect.top, rect.right - rect.left,
                  rect.bottom - rect.top, pParentWnd ? pParentWnd->m_hWnd : nullptr,
                  reinterpret_cast<HMENU>(static_cast<UINT_PTR>(nID)), pContext);
}

BOOL CWnd::CreateEx(DWORD dwExStyle, LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT& rect,
                    CWnd* pParentWnd, UINT nID, LPVOID lpParam) {
  return CreateEx(dwExStyle, lpszClassName, lpszWindowName, dwStyle, rect.left, rect.top, rect.right - rect.left,
                  rect.bottom - rect.top, pParentWnd ? pParentWnd->m_hWnd : nullptr,
                  reinterpret_cast<HMENU>(static_cast<UINT_PTR>(nID)), lpParam);
}

BOOL CWnd::CreateEx(DWORD dwExStyle, LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, int x, int y,
                    int nWidth, int nHeight, HWND hWndParent, HMENU nIDorHMenu, LPVOID lpParam) {
  // An object that already has a window is refused without PostNcDestroy, as that call could
  // delete it while the window lives.
  if (m_hWnd) return FALSE;
  // CREATESTRUCTW lists its fields in the reverse order of the CreateWindowExW arguments, hence
  // height before width and y before x.
  CREATESTRUCTW cs{lpParam, AfxGetInstanceHandle(),     nIDorHMenu,     hWndParent,    nHeight,  nWidth, y,
                   x,       static_cast<LONG>(dwStyle), lpszWindowName, lpszClassName, dwExStyle};
  if (!PreCreateWindow(cs)) {
    // A refusal ends like a destroyed window, so that a class that deletes itself is freed. The
    // caller must not use such an object after FALSE.
    PostNcDestroy();
    return FALSE;
  }
  // Must stay right before the creation: whichever window this thread creates next takes the
  // object.
  qmfc::HookWindowCreate(this);
  HWND hWnd = ::CreateWindowExW(cs.dwExStyle, cs.lpszClass, cs.lpszName, static_cast<DWORD>(cs.style), cs.x, cs.y,
                                cs.cx, cs.cy, cs.hwndParent, cs.hMenu, cs.hInstance, cs.lpCreateParams);
  // When the window never reached the hook nothing was bound: clean up as
  // after a destroyed window. (A window refused later was destroyed and
  // handled through WM_NCDESTROY already.) The object may be gone now.
  if (!qmfc::UnhookWindowCreate()) PostNcDestroy();
  return hWnd ? TRUE : FALSE;
}

BOOL CWnd::DestroyWindow() {
  HWND hWnd = m_hWnd;
  if (!hWnd) return FALSE;
  // A routed window unbinds (and may delete) the object at WM_NCDESTROY; an
  // object that is only attached is unbound here.
  const bool routed = GetWindowLongPtrW(hWnd, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&AfxWndProc);
  const BOOL destroyed = ::DestroyWindow(hWnd);
  // `routed` is tested first because the object may already be deleted in that case, and even
  // reading m_hWnd would then be wrong.
  if (!routed && m_hWnd == hWnd) Detach();
  return destroyed;
}

// Overrides may change any field, as CreateEx passes on what `cs` holds afterwards. FALSE cancels
// the creation.
BOOL CWnd::PreCreateWindow(CREATESTRUCTW& cs) {
  if (!cs.lpszClass) cs.lpszClass = u"AfxWnd";
  return TRUE;
}

void CWnd::PreSubclassWindow() {}

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

ULONG CWnd::GetGestureStatus(CPoint) { return 0; }

CWnd* CWnd::GetDlgItem(int nID) const { return FromHandle(::GetDlgItem(m_hWnd, nID)); }
int CWnd::GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
CWnd* CWnd::GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
void CWnd::SetWindowText(LPCWSTR lpszString) { ::SetWindowTextW(m_hWnd, lpszString); }
int CWnd::GetWindowText(LPWSTR lpszStringBuf, int nMaxCount) const {
  return ::GetWindowTextW(m_hWnd, lpszStringBuf, nMaxCount);
}
int CWnd::GetWindowTextLength() const { return ::GetWindowTextLengthW(m_hWnd); }
BOOL CWnd::EnableWindow(BOOL bEnable) { return ::EnableWindow(m_hWnd, bEnable); }
BOOL CWnd::IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
BOOL CWnd::ShowWindow(int nCmdShow) { return ::ShowWindow(m_hWnd, nCmdShow); }
BOOL CWnd::IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
DWORD CWnd::GetStyle() const { return static_cast<DWORD>(GetWindowLongPtrW(m_hWnd, GWL_STYLE)); }
DWORD CWnd::GetExStyle() const { return static_cast<DWORD>(GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE)); }

BOOL CWnd::ModifyStyle(DWORD dwRemove, DWORD dwAdd, UINT) {
  const DWORD style = GetStyle();
  // Bits are removed first and then added, so a bit named in both ends up set. Style 0110 with
  // remove 0010 and add 0001 gives 0101. FALSE means that nothing changed.
  const DWORD changed = (style & ~dwRemove) | dwAdd;
  if (changed == style) return FALSE;
  SetWindowLongPtrW(m_hWnd, GWL_STYLE, static_cast<LONG>(changed));
  return TRUE;
}

BOOL CWnd::ModifyStyleEx(DWORD dwRemove, DWORD dwAdd, UINT) {
  const DWORD style = GetExStyle();
  const DWORD changed = (style & ~dwRemove) | dwAdd;
  if (changed == style) return FALSE;
  SetWindowLongPtrW(m_hWnd, GWL_EXSTYLE, static_cast<LONG>(changed));
  return TRUE;
}

BOOL CWnd::SetWindowPos(const CWnd* pWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags) {
  // A null `pWndInsertAfter` equals HWND_TOP, so without SWP_NOZORDER the window moves to the top.
  return ::SetWindowPos(m_hWnd, pWndInsertAfter ? pWndInsertAfter->m_hWnd : nullptr, x, y, cx, cy, nFlags);
}

void CWnd::GetWindowRect(LPRECT lpRect) const { ::GetWindowRect(m_hWnd, lpRect); }

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
  return ::SendMessageW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
  return ::PostMessageW(m_hWnd, message, wParam, lParam);
}

UINT_PTR CWnd::SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer) {
  return ::SetTimer(m_hWnd, nIDEvent, nElapse, lpfnTimer);
}

BOOL CWnd::KillTimer(UINT_PTR nIDEvent) { return ::KillTimer(m_hWnd, nIDEvent); }

BOOL CWnd::UpdateData(BOOL bSaveAndValidate) {
  // `dx` carries the direction to the DoDataExchange override and brings the failure flag back;
  // that flag alone decides the result.
  CDataExchange dx(this, bSaveAndValidate);
  DoDataExchange(&dx);
  return dx.m_bFailed ? FALSE : TRUE;
}

void CWnd::DoDataExchange(CDataExchange*) {}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  // Default handling runs only when nothing took the message. A handler that wants it too has to
  // call Default itself.
  if (!OnWndMsg(message, wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
  return result;
}

namespace {

// The range starts one below WM_CTLCOLOREDIT, at WM_CTLCOLORMSGBOX, and covers the seven
// consecutive colour messages.
bool IsCtlColor(UINT message) { return message >= WM_CTLCOLOREDIT - 1 && message <= WM_CTLCOLORSTATIC; }

// The bound object of a window that told this one about itself.
CWnd* NotifyingChild(CWnd* self, HWND from) {
  CWnd* child = CWnd::FromHandlePermanent(from);
  return child && child != self ? child : nullptr;
}

}  // namespace

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  if (message == WM_COMMAND) {
    LRESULT reflected = 0;
    // The sending control may take its own notification before the parent sees it. For menu
    // commands lParam is 0, so no child is found and OnCommand gets the message directly.
    if (CWnd* child = NotifyingChild(this, reinterpret_cast<HWND>(lParam)))
      if (child->OnChildNotify(message, wParam, lParam, &reflected)) return (*pResult = 0), TRUE;
    if (!OnCommand(wParam, lParam)) return FALSE;
    *pResult = 0;
    return TRUE;
  }
  if (message == WM_NOTIFY) {
    if (!lParam) return FALSE;
    LRESULT result = 0;
    if (!OnNotify(wParam, lParam, &result)) return FALSE;
    *pResult = result;
    return TRUE;
  }
  if (message == WM_DRAWITEM && lParam) {
    // A child that declines lets the message fall through to the ordinary map search at the end.
    if (CWnd* child = NotifyingChild(this, reinterpret_cast<DRAWITEMSTRUCT*>(lParam)->hwndItem))
      if (child->OnChildNotify(message, wParam, lParam, pResult)) return TRUE;
  }
  if (IsCtlColor(message)) {
    if (CWnd* child = NotifyingChild(this, reinterpret_cast<HWND>(lParam)))
      if (child->OnChildNotify(message, wParam, lParam, pResult)) return TRUE;
    // All the colour messages share the one WM_CTLCOLOR entry; the kind is passed in the structure
    // below. WM_CTLCOLORSTATIC (0x138) less 0x132 gives 6, which is CTLCOLOR_STATIC. The structure
    // lives on the stack, so handlers must not keep its address.
    const AFX_MSGMAP_ENTRY* entry = FindMessageEntry(WM_CTLCOLOR, 0, 0);
    if (!entry) return FALSE;
    AFX_CTLCOLOR color{reinterpret_cast<HWND>(lParam), reinterpret_cast<HDC>(wParam), message - (WM_CTLCOLOREDIT - 1)};
    *pResult = entry->pfn(this, wParam, reinterpret_cast<LPARAM>(&color));
    return TRUE;
  }
  const AFX_MSGMAP_ENTRY* entry = FindMessageEntry(message, 0, 0);
  if (!entry) return FALSE;
  *pResult = entry->pfn(this, wParam, lParam);
  return TRUE;
}

BOOL CWnd::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  auto* header = reinterpret_cast<NMHDR*>(lParam);
  if (!header) return FALSE;
  if (CWnd* child = NotifyingChild(this, header->hwndFrom))
    if (child->OnChildNotify(WM_NOTIFY, wParam, lParam, pResult)) return TRUE;
  // The handler writes the message result through this structure, which leaves its return value
  // free to say whether it took the notification.
  AFX_NOTIFY notify{pResult, header};
  const UINT id = static_cast<UINT>(header->idFrom);
  // The maps are walked here rather than through FindMessageEntry because a handler that returns 0
  // passes the notification on to the next matching entry, base classes included.
  for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e) {
      if (e->nMessage != WM_NOTIFY || e->nCode != header->code || id < e->nID || id > e->nLastID) continue;
      if (e->pfn(this, wParam, reinterpret_cast<LPARAM>(&notify))) return TRUE;
    }
  }
  return FALSE;
}

BOOL CWnd::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  return ReflectChildNotify(message, wParam, lParam, pResult);
}

BOOL CWnd::ReflectChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  if (message == WM_COMMAND) {
    // Reflected entries are looked up with id 0, so only those whose ID range includes 0 can
    // match.
    const AFX_MSGMAP_ENTRY* entry = FindMessageEntry(WM_REFLECT_BASE + WM_COMMAND, HIWORD(wParam), 0);
    if (!entry) return FALSE;
    *pResult = 0;
    // Zero from the handler gives the command back to the parent, which then tries its own
    // handlers.
    return entry->pfn(this, wParam, lParam) != 0;
  }
  if (message == WM_NOTIFY) {
    auto* header = reinterpret_cast<NMHDR*>(lParam);
    const AFX_MSGMAP_ENTRY* entry = FindMessageEntry(WM_REFLECT_BASE + WM_NOTIFY, header->code, 0);
    if (!entry) return FALSE;
    AFX_NOTIFY notify{pResult, header};
    return entry->pfn(this, wParam, reinterpret_cast<LPARAM>(&notify)) != 0;
  }
  // Drawing and colour messages have no reflected entries; a control handles its own by overriding
  // OnChildNotify.
  return FALSE;
}

// The low word is the ID and the high word the notification code: 0x00010064 is code 1 from ID
// 100.
BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) { return OnCmdMsg(LOWORD(wParam), HIWORD(wParam), wParam, lParam); }

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::CallWindowProcW(m_pfnSuper, m_hWnd, message, wParam, lParam);
}

// Repeats the message being handled with its original parameters, so it makes sense only inside a
// handler on this thread.
LRESULT CWnd::Default() {
  const MSG& msg = t_lastMessage;
  return DefWindowProc(msg.message, msg.wParam, msg.lParam);
}

void CWnd::PostNcDestroy() {}

// These base handlers ignore their arguments: a derived handler that calls one with changed values
// still gets the original message processed.
int CWnd::OnCreate(LPCREATESTRUCTW) { return static_cast<int>(Default()); }
void CWnd::OnDestroy() { Default(); }
void CWnd::OnTimer(UINT_PTR) { Default(); }
void CWnd::OnPaint() { Default(); }
void CWnd::OnSize(UINT, int, int) { Default(); }
void CWnd::OnChar(UINT, UINT, UINT) { Default(); }
void CWnd::OnMouseMove(UINT, CPoint) { Default(); }
void CWnd::OnLButtonDown(UINT, CPoint) { Default(); }
void CWnd::OnLButtonUp(UINT, CPoint) { Default(); }
void CWnd::OnLButtonDblClk(UINT, CPoint) { Default(); }
void CWnd::OnKeyDown(UINT, UINT, UINT) { Default(); }
void CWnd::OnKeyUp(UINT, UINT, UINT) { Default(); }
void CWnd::OnRButtonDown(UINT, CPoint) { Default(); }
void CWnd::OnRButtonUp(UINT, CPoint) { Default(); }
void CWnd::OnMouseHover(UINT, CPoint) { Default(); }
void CWnd::OnMouseLeave() { Default(); }
LRESULT CWnd::OnNcHitTest(CPoint) { return Default(); }
BOOL CWnd::OnSetCursor(CWnd*, UINT, UINT) { return static_cast<BOOL>(Default()); }
BOOL CWnd::OnMouseWheel(UINT, short, CPoint) { return static_cast<BOOL>(Default()); }
HBRUSH CWnd::OnCtlColor(CDC*, CWnd*, UINT) { return reinterpret_cast<HBRUSH>(Default()); }

// ---- drawing, the mouse and tooltips

CDC* CWnd::GetDC() { return CDC::FromHandle(::GetDC(m_hWnd)); }
CDC* CWnd::GetWindowDC() { return CDC::FromHandle(::GetWindowDC(m_hWnd)); }
// The window must be the one the DC came from; a null `dc` gives 0.
int CWnd::ReleaseDC(CDC* dc) { return dc ? ::ReleaseDC(m_hWnd, dc->m_hDC) : 0; }
void CWnd::Invalidate(BOOL bErase) { ::InvalidateRect(m_hWnd, nullptr, bErase); }
void CWnd::InvalidateRect(LPCRECT rect, BOOL bErase) { ::InvalidateRect(m_hWnd, rect, bErase); }
void CWnd::UpdateWindow() { ::UpdateWindow(m_hWnd); }
BOOL CWnd::RedrawWindow(LPCRECT update, CRgn* region, UINT flags) {
  return ::RedrawWindow(m_hWnd, update, region ? static_cast<HRGN>(*region) : nullptr, flags);
}
void CWnd::GetClientRect(LPRECT lpRect) const { ::GetClientRect(m_hWnd, lpRect); }
void CWnd::ClientToScreen(LPPOINT point) const { ::ClientToScreen(m_hWnd, point); }
// RECT stores left, top, right and bottom in a row, so each corner can be converted in place as a
// POINT.
void CWnd::ClientToScreen(LPRECT rect) const {
  ::ClientToScreen(m_hWnd, reinterpret_cast<POINT*>(&rect->left));
  ::ClientToScreen(m_hWnd, reinterpret_cast<POINT*>(&rect->right));
}
void CWnd::ScreenToClient(LPPOINT point) const { ::ScreenToClient(m_hWnd, point); }
void CWnd::ScreenToClient(LPRECT rect) const {
  ::ScreenToClient(m_hWnd, reinterpret_cast<POINT*>(&rect->left));
  ::ScreenToClient(m_hWnd, reinterpret_cast<POINT*>(&rect->right));
}
void CWnd::MoveWindow(int x, int y, int width, int height, BOOL repaint) {
  ::MoveWindow(m_hWnd, x, y, width, height, repaint);
}
void CWnd::MoveWindow(LPCRECT rect, BOOL repaint) {
  MoveWindow(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, repaint);
}
void CWnd::SetFont(CFont* font, BOOL redraw) {
  SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font ? font->m_hObject : nullptr), redraw);
}
CFont* CWnd::GetFont() const { return CFont::FromHandle(reinterpret_cast<HFONT>(SendMessage(WM_GETFONT))); }
CWnd* CWnd::SetCapture() { return FromHandle(::SetCapture(m_hWnd)); }
CWnd* CWnd::SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
CWnd* CWnd::GetTopLevelParent() const {
  HWND top = m_hWnd;
  while (top && (GetWindowLongPtrW(top, GWL_STYLE) & WS_CHILD)) {
    HWND up = ::GetParent(top);
    if (!up || up == ::GetDesktopWindow()) break;
    top = up;
  }
  return FromHandle(top);
}
void CWnd::GetWindowText(CString& text) const {
  const int n = GetWindowTextLength();
  // One extra element holds the terminating null: for length 5 the buffer has 6. The later resize
  // cuts it to what was really copied, since the reported length may be larger than the text.
  std::u16string buffer(static_cast<size_t>(n < 0 ? 0 : n) + 1, u'\0');
  buffer.resize(static_cast<size_t>(GetWindowText(buffer.data(), n + 1)));
  text = CString(buffer);
}
HICON CWnd::SetIcon(HICON icon, BOOL) { return icon; }

BOOL CWnd::EnableToolTips(BOOL bEnable) {
  const bool enable = bEnable != FALSE;
  // Only a real change reaches the filter, so each window counts as one user however often this is
  // called. AfxWndProc releases it if tooltips are still on at WM_NCDESTROY.
  if (enable == m_bToolTips) return TRUE;
  m_bToolTips = enable;
  if (enable)
    qmfc::AcquireMessageFilter();
  else
    qmfc::ReleaseMessageFilter();
  return TRUE;
}

// -1 stands for no tool under the pointer. An override returns another value that identifies the
// tool and fills in the structure for it.
INT_PTR CWnd::OnToolHitTest(CPoint, TOOLINFOW*) const { return -1; }

namespace {

// The tooltip control of the thread's tool windows, made on first need.
thread_local CToolTipCtrl* t_toolTip = nullptr;

CToolTipCtrl* ThreadToolTip(CWnd* owner) {
  // The control is a window under the first owner's top-level window and may be destroyed with it.
  // The stale object is then replaced, and after a failed creation the next call tries again.
  if (t_toolTip && ::IsWindow(t_toolTip->m_hWnd)) return t_toolTip;
  delete t_toolTip;
  t_toolTip = new CToolTipCtrl;
  if (!t_toolTip->Create(owner->GetTopLevelParent(), TTS_ALWAYSTIP)) {
    delete t_toolTip;
    t_toolTip = nullptr;
  }
  return t_toolTip;
}

bool IsMouseMessage(UINT message) { return message >= WM_MOUSEMOVE && message <= WM_MOUSEWHEEL; }

}  // namespace

bool QmfcFilterToolTips(MSG* msg) {
  if (!IsMouseMessage(msg->message) && msg->message != WM_MOUSELEAVE) return false;
  for (HWND h = msg->hwnd; h && h != ::GetDesktopWindow(); h = ::GetParent(h)) {
    CWnd* wnd = CWnd::FromHandlePermanent(h);
    if (wnd && wnd->m_bToolTips) {
      // Only the nearest window with tooltips enabled gets the message; its parents are not asked.
      wnd->FilterToolTipMessage(msg);
      return false;
    }
    if (!(GetWindowLongPtrW(h, GWL_STYLE) & WS_CHILD)) break;
  }
  return false;
}

void CWnd::FilterToolTipMessage(MSG* pMsg) {
  CToolTipCtrl* tip = ThreadToolTip(this);
  if (!tip) return;
  TOOLINFOW info{};
  info.cbSize = sizeof info;
  // Stays -1 when the mouse leaves, which removes the current tool below.
  INT_PTR hit = -1;
  if (pMsg->message != WM_MOUSELEAVE) {
    POINT point{GET_X_LPARAM(pMsg->lParam), GET_Y_LPARAM(pMsg->lParam)};
    ::MapWindowPoints(pMsg->hwnd, m_hWnd, &point, 1);
    hit = OnToolHitTest(CPoint(point.x, point.y), &info);
  }
  // The tool is rebuilt only when the hit changes, not on each mouse move within the same tool.
  if (hit != m_lastToolHit) {
    // One tool at a time: the one the pointer is in.
    while (tip->GetToolCount() > 0) {
      TOOLINFOW any{};
      any.cbSize = sizeof any;
      // Without this exit a failed enumeration would loop for ever, as the count would never fall.
      // Index 0 is enough because each pass deletes the tool it finds.
      if (!tip->SendMessage(TTM_ENUMTOOLSW, 0, reinterpret_cast<LPARAM>(&any))) break;
      tip->SendMessage(TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&any));
    }
    if (hit != -1) tip->SendMessage(TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info));
    m_lastToolHit = hit;
    tip->Activate(hit != -1);
  }
  // Relayed last, so that the control judges the message by the new tool.
  tip->RelayEvent(pMsg);
}

LRESULT AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CWnd* wnd = CWnd::FromHandlePermanent(hWnd);
  if (!wnd) return ::DefWindowProcW(hWnd, message, wParam, lParam);
  // A handler may send further messages through this function. Restoring the outer one afterwards
  // keeps a later Default call in that handler on its own message.
  const MSG saved = t_lastMessage;
  t_lastMessage = MSG{hWnd, message, wParam, lParam, 0, {0, 0}, 0};
  const LRESULT result = wnd->WindowProc(message, wParam, lParam);
  t_lastMessage = saved;
  // The handler may have detached or deleted the object, so the map is asked again before `wnd` is
  // touched.
  if (message == WM_NCDESTROY && CWnd::FromHandlePermanent(hWnd) == wnd) {
    // The two flags are separate users of the filter. Clearing each as it is read prevents a
    // second release later.
    if (std::exchange(wnd->m_bHoldsMsgFilter, false)) qmfc::ReleaseMessageFilter();
    if (std::exchange(wnd->m_bToolTips, false)) qmfc::ReleaseMessageFilter();
    // Unbound before PostNcDestroy, so that a destructor run from there finds no window left to
    // destroy.
    wnd->Detach();
    wnd->PostNcDestroy();  // may delete the object
  }
  return result;
}

// ---- window classes ----

LPCWSTR AfxRegisterWndClass(UINT classStyle, HCURSOR cursor, HBRUSH background, HICON icon) {
  static std::mutex mu;
  // A plug-in module links this library: its names go with the module when
  // it is unloaded, not leaked past it (the window core keeps its own copy
  // of each class it registered).
  static std::map<std::u16string, std::u16string> table;
  auto* names = &table;
  // Equal arguments give equal names, so each combination is registered once by this module and
  // then found in the table.
  char key[96];
  std::snprintf(key, sizeof key, "Afx:%x:%p:%p:%p", classStyle, static_cast<void*>(cursor),
                static_cast<void*>(background), static_cast<void*>(icon));
  const std::u16string name(key, key + std::strlen(key));
  std::lock_guard<std::mutex> lock(mu);
  auto it = names->find(name);
  if (it != names->end()) return it->second.c_str();
  WNDCLASSW wc{};
  wc.style = classStyle;
  // Routing to objects is not part of the class; the creation hook installs AfxWndProc on each
  // bound window.
  wc.lpfnWndProc = &::DefWindowProcW;
  wc.hCursor = cursor;
  wc.hbrBackground = background;
  wc.hIcon = icon;
  wc.lpszClassName = name.c_str();
  RegisterClassW(&wc);  // already there from another module: the same look
  // Map nodes do not move when others are added and none is erased here, so the returned pointer
  // holds until the module is unloaded.
  return names->emplace(name, name).first->second.c_str();
}

// ---- views ----

IMPLEMENT_DYNAMIC(CView, CWnd)

BOOL CView::Create(LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd,
                   UINT nID, CCreateContext* pContext) {
  return CWnd::Create(lpszClassName, lpszWindowName, dwStyle, rect, pParentWnd, nID, pContext);
}

BOOL CView::PreCreateWindow(CREATESTRUCTW& cs) {
  if (!cs.lpszClass) cs.lpszClass = u"AfxFrameOrView";
  return TRUE;
}

// Views must be created with `new` and not deleted by their owner after the window is destroyed.
// This also runs when creation fails, so the pointer is invalid then too.
void CView::PostNcDestroy() { delete this; }
