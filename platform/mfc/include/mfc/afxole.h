// MFC's OLE drag and drop over the window core's (win32/dragdrop.h): a drop
// target registered for a window, the data object a target is handed, and
// the data source of a drag.
#pragma once

#include <memory>

#include "mfc/afxwin.h"
#include "win32/dragdrop.h"

// The data of a drag or drop as a target sees it.
class COleDataObject {
 public:
  COleDataObject() = default;
  explicit COleDataObject(qw::DataObject* data) : m_data(data) {}
  void Attach(qw::DataObject* data) { m_data = data; }
  qw::DataObject* Data() const { return m_data; }
  BOOL IsDataAvailable(CLIPFORMAT format) const { return m_data && m_data->Has(format) ? TRUE : FALSE; }
  // A copy in movable memory that the caller frees; null when not offered.
  HGLOBAL GetGlobalData(CLIPFORMAT format) const { return m_data ? m_data->Get(format) : nullptr; }
  // "FileContents" of item `index` as a structured storage: false when the
  // item comes in another medium or is missing.
  bool GetFileContentsStorage(int index, std::vector<uint8_t>* bytes) const;
  // Lets go of the current data.
  void Release() { m_data = nullptr; }

 private:
  qw::DataObject* m_data = nullptr;
};

// The source of a drag this program starts.
class COleDataSource {
 public:
  virtual ~COleDataSource() = default;
  // The source takes the memory.
  void CacheGlobalData(CLIPFORMAT format, HGLOBAL memory);
  // The modal drag, played by the scripted user; the drop's effect.
  DROPEFFECT DoDragDrop(DWORD allowed = DROPEFFECT_COPY | DROPEFFECT_MOVE);
  const qw::DataObject& Data() const { return m_data; }

 private:
  qw::DataObject m_data;
};

class COleDropTarget : private qw::DropTargetSink {
 public:
  COleDropTarget() = default;
  ~COleDropTarget() override;
  COleDropTarget(const COleDropTarget&) = delete;
  COleDropTarget& operator=(const COleDropTarget&) = delete;

  // The window's drop target from now on; false when it has one already.
  BOOL Register(CWnd* window);
  void Revoke();

  // Points in the window's client coordinates, as MFC hands them on.
  virtual DROPEFFECT OnDragEnter(CWnd* window, COleDataObject* data, DWORD keyState, CPoint point);
  virtual DROPEFFECT OnDragOver(CWnd* window, COleDataObject* data, DWORD keyState, CPoint point);
  virtual BOOL OnDrop(CWnd* window, COleDataObject* data, DROPEFFECT effect, CPoint point);
  virtual void OnDragLeave(CWnd* window);

 private:
  void DragEnter(qw::DataObject* data, DWORD keyState, POINT point, DWORD* effect) override;
  void DragOver(DWORD keyState, POINT point, DWORD* effect) override;
  void DragLeave() override;
  void Drop(qw::DataObject* data, DWORD keyState, POINT point, DWORD* effect) override;
  CPoint ClientPoint(POINT screen) const;

  CWnd* m_window = nullptr;
  COleDataObject m_current;
};
