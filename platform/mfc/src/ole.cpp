// OLE drag and drop of MFC over the window core's.

#include "mfc/afxole.h"

#include <cstring>

// Passing null for bytes only asks whether the item is a storage.
bool COleDataObject::GetFileContentsStorage(int index, std::vector<uint8_t>* bytes) const {
  if (!m_data || index < 0 || static_cast<size_t>(index) >= m_data->items.size()) return false;
  const qw::DataItem& item = m_data->items[static_cast<size_t>(index)];
  if (!item.storage) return false;
  if (bytes) *bytes = item.bytes;
  return true;
}

// Takes over the memory: its contents are copied and the block is freed, so the caller must not
// use or free it afterwards.
void COleDataSource::CacheGlobalData(CLIPFORMAT format, HGLOBAL memory) {
  const size_t size = GlobalSize(memory);
  std::vector<uint8_t> bytes(size);
  if (size) {
    std::memcpy(bytes.data(), GlobalLock(memory), size);
    GlobalUnlock(memory);
  }
  GlobalFree(memory);
  m_data.Set(format, std::move(bytes));
}

DROPEFFECT COleDataSource::DoDragDrop(DWORD allowed) { return qw::DoDragDrop(&m_data, allowed); }

COleDropTarget::~COleDropTarget() { Revoke(); }

BOOL COleDropTarget::Register(CWnd* window) {
  // One target serves one window at a time; Revoke must come before it is registered again.
  if (!window || !window->m_hWnd || m_window) return FALSE;
  if (!qw::RegisterDropTargetWindow(window->m_hWnd, this)) return FALSE;
  m_window = window;
  return TRUE;
}

// Can be called repeatedly. If the window is already gone, only the pointer is dropped.
void COleDropTarget::Revoke() {
  if (m_window && m_window->m_hWnd) qw::RevokeDropTargetWindow(m_window->m_hWnd);
  m_window = nullptr;
}

// The defaults refuse every drag; a derived target overrides them to accept.
DROPEFFECT COleDropTarget::OnDragEnter(CWnd*, COleDataObject*, DWORD, CPoint) { return DROPEFFECT_NONE; }
DROPEFFECT COleDropTarget::OnDragOver(CWnd*, COleDataObject*, DWORD, CPoint) { return DROPEFFECT_NONE; }
BOOL COleDropTarget::OnDrop(CWnd*, COleDataObject*, DROPEFFECT, CPoint) { return FALSE; }
void COleDropTarget::OnDragLeave(CWnd*) {}

CPoint COleDropTarget::ClientPoint(POINT screen) const {
  POINT p = screen;
  if (m_window && m_window->m_hWnd) ::ScreenToClient(m_window->m_hWnd, &p);
  return CPoint(p.x, p.y);
}

void COleDropTarget::DragEnter(qw::DataObject* data, DWORD keyState, POINT point, DWORD* effect) {
  // The data stays attached from here until DragLeave or Drop, because DragOver is given none of
  // its own.
  m_current.Attach(data);
  *effect = OnDragEnter(m_window, &m_current, keyState, ClientPoint(point));
}

void COleDropTarget::DragOver(DWORD keyState, POINT point, DWORD* effect) {
  *effect = OnDragOver(m_window, &m_current, keyState, ClientPoint(point));
}

void COleDropTarget::DragLeave() {
  OnDragLeave(m_window);
  m_current.Release();
}

void COleDropTarget::Drop(qw::DataObject* data, DWORD, POINT point, DWORD* effect) {
  m_current.Attach(data);
  // `effect` carries the offered effect in and the outcome back: an accepted drop reports the
  // offer unchanged, a refused one DROPEFFECT_NONE.
  const DROPEFFECT offered = *effect;
  *effect = OnDrop(m_window, &m_current, offered, ClientPoint(point)) ? offered : DROPEFFECT_NONE;
  m_current.Release();
}
