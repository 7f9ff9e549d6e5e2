// The batch file list: a report list of files with the shell's icon, the
// file's folder, size and modification date, filtered by extension, sorted
// by column in the shell's logical order, with the selected rows moved up
// or down as one block and deleted or selected from the keyboard. Files,
// folders and mail items dropped on it are added; rows dragged inside it
// are reordered. The owner-bound template hands every add and drop to its
// owner's callbacks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mfc/afxcmn.h"
#include "mfc/afxole.h"
#include "mfc/afxwin.h"

// Appends to `paths` the full path of every file under `folder` and its
// subfolders, to any depth, whose extension is one of the words of
// `extensions` (split at " ,;*|."), ignoring case; with no words, every
// file. Symbolic links to folders are not followed, so a link back up the
// tree cannot make the walk loop.
void FindFilesRecursive(const std::u16string& folder, const std::u16string& extensions,
                        std::vector<std::u16string>& paths);

namespace kiv {

class xlistctrl;

// The list's drop target: OLE's drop operations handed to the list.
template <class T>
class COleDropTargetWnd : public COleDropTarget {
 public:
  DROPEFFECT OnDragEnter(CWnd*, COleDataObject* data, DWORD keyState, CPoint point) override {
    return m_window ? m_window->OnDragEnter(data, keyState, point) : DROPEFFECT_NONE;
  }
  DROPEFFECT OnDragOver(CWnd*, COleDataObject* data, DWORD keyState, CPoint point) override {
    return m_window ? m_window->OnDragOver(data, keyState, point) : DROPEFFECT_NONE;
  }
  BOOL OnDrop(CWnd*, COleDataObject* data, DROPEFFECT effect, CPoint point) override {
    return m_window ? m_window->OnDrop(data, effect, point) : FALSE;
  }
  void OnDragLeave(CWnd*) override {
    if (m_window) m_window->OnDragLeave();
  }

  T* m_window = nullptr;
  BYTE m_internalDrag = 0;  // a drag that started in this list is in progress
};

// The source of a reordering drag: marks the drag as internal while it lives.
template <class T>
class COleDataSourceWnd : public COleDataSource {
 public:
  explicit COleDataSourceWnd(COleDropTargetWnd<T>* target) : m_target(target) {
    if (m_target) m_target->m_internalDrag = 1;
  }
  ~COleDataSourceWnd() override {
    if (m_target) m_target->m_internalDrag = 0;
  }

 private:
  COleDropTargetWnd<T>* m_target;
};

// A drag of rows offers only this private format, so that dropping rows on
// another program puts nothing there.
inline constexpr const WCHAR* kRowDragFormat = u"Quelt batch list rows";

// What a column shows.
enum ColumnType : int32_t {
  kColumnName = 0,
  kColumnModified = 1,
  kColumnSize = 3,
  kColumnLocation = 7,
  kColumnFullPath = 8,
};

class xlistctrl : public CListCtrl {
  DECLARE_DYNAMIC(xlistctrl)

 public:
  xlistctrl();
  ~xlistctrl() override;

  virtual int AddFile(const std::u16string& path) { return AddFileRow(path); }
  virtual BOOL RegisterDropTarget();
  virtual DROPEFFECT StartDrag(COleDataSource* source);
  virtual DROPEFFECT OnDragEnter(COleDataObject* data, DWORD keyState, CPoint point);
  virtual DROPEFFECT OnDragOver(COleDataObject* data, DWORD keyState, CPoint point);
  virtual void OnDragLeave();
  virtual BOOL OnDrop(COleDataObject* data, DROPEFFECT effect, CPoint point);
  virtual BOOL OnDropInternal(COleDataObject* data, DROPEFFECT effect, CPoint point);
  virtual BOOL OnDropExternal(COleDataObject* data, DROPEFFECT effect, CPoint point);
  // Non-zero when files were collected; -1 when a dropped name without
  // extension abandoned the drop.
  virtual int AddDroppedFiles(COleDataObject* data, BOOL add);
  virtual void SetSortArrow(int column, bool ascending);
  virtual bool SortItems(int column, bool ascending);

  // The row's index, or -1 when the filters refuse the path.
  int AddFileRow(const std::u16string& path);
  int AddTextRow(const std::u16string& text);
  void DeleteSelectedItems();
  bool MoveSelectionDown();
  bool MoveSelectionUp();
  // Moves the selected rows as one block to the target row (-1: the end).
  bool MoveSelectedItems(int target);
  void SelectAll();
  // The selected rows, in ascending order.
  std::vector<int> SelectedRows() const;
  // The row under a point of the client area, or -1.
  int RowAt(CPoint point) const;
  // Whether an extension passes the include and exclude filters.
  bool ExtensionAllowed(const std::u16string& extension) const;

  // Saves the drop's mail items as ".msg" files in the temporary folder and
  // gives their paths; nothing when the filters refuse ".msg". The user's
  // clipboard is never touched.
  std::vector<std::u16string> SaveDroppedMailItems(COleDataObject* data);
  // Deletes the ".msg" files saved from drops.
  void DeleteMailFiles();

  static int CompareRowTexts(const std::u16string& a, const std::u16string& b, int column);

  std::vector<std::pair<std::u16string, std::u16string>> m_mailFiles;  // display name, temporary path
  COleDropTargetWnd<xlistctrl>* m_dropTarget = nullptr;
  int32_t m_dropAccepted = 0;
  std::vector<int32_t> m_columnTypes{kColumnName, kColumnLocation, kColumnSize, kColumnModified};
  int32_t m_sortColumn = -1;
  int32_t m_sortAscending = 0;
  HIMAGELIST m_imageList = nullptr;  // the system's small icons, never destroyed here
  std::u16string m_includeFilter;
  std::u16string m_excludeFilter;
  BYTE m_dropMarkerShown = 0;
  CRect m_dropMarker;
  int32_t m_uiLanguage = -1;

 protected:
  void PreSubclassWindow() override;
  BOOL PreTranslateMessage(MSG* msg) override;
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  // Every paint first makes sure the icons are attached.
  void EnsureInitialized();

  afx_msg void OnColumnClick(NMHDR* header, LRESULT* result);
  afx_msg void OnBeginDrag(NMHDR* header, LRESULT* result);
  afx_msg void OnCustomDraw(NMHDR* header, LRESULT* result);
  afx_msg void OnKeyDown(NMHDR* header, LRESULT* result);
  afx_msg void OnPaint();
  afx_msg void OnDestroy();
  DECLARE_MESSAGE_MAP()

 private:
  struct RowCopy {
    std::vector<std::u16string> texts;
    LPARAM param = 0;
    UINT state = 0;
    int image = 0;
  };
  std::vector<RowCopy> CopyRows() const;
  void WriteRows(const std::vector<RowCopy>& rows);
  int ColumnCount() const;
  void SetTypedColumns(int row, const std::u16string& path, const std::u16string& location,
                       const std::u16string& size, const std::u16string& date);
};

// The list bound to an owner through callbacks.
template <class Owner>
class CKZ_ListCtrl : public xlistctrl {
 public:
  using PreAdd = bool (*)(Owner* owner, const std::u16string& path);
  using AfterAdd = void (*)(Owner* owner, int row, const std::u16string& path);
  using TextItem = bool (*)(const std::u16string& path);
  using BeforeDrop = void (*)(Owner* owner, std::vector<std::u16string>& paths);
  using AfterDrop = void (*)(Owner* owner, int added);
  using CollectDrop = void (*)(Owner* owner, const std::vector<std::u16string>& dropped,
                               std::vector<std::u16string>& paths);

  ~CKZ_ListCtrl() override = default;

  int AddFile(const std::u16string& path) override {
    if (Owner_ && PreAddCallback && !PreAddCallback(Owner_, path)) return -1;
    const int row = TextItemCallback && TextItemCallback(path) ? AddTextRow(path) : AddFileRow(path);
    if (Owner_ && AfterAddCallback && row >= 0) AfterAddCallback(Owner_, row, path);
    return row;
  }

  int AddDroppedFiles(COleDataObject* data, BOOL add) override;


  PreAdd PreAddCallback = nullptr;
  AfterAdd AfterAddCallback = nullptr;
  TextItem TextItemCallback = nullptr;
  BeforeDrop BeforeDropCallback = nullptr;
  AfterDrop AfterDropCallback = nullptr;
  CollectDrop CollectDropCallback = nullptr;
  Owner* Owner_ = nullptr;
};

// The paths of a drop's file-drop data (each at most 259 characters);
// false when it has none.
bool ReadDroppedPaths(COleDataObject* data, std::vector<std::u16string>& paths);
// The list's own collection of dropped paths: a folder is scanned with the
// include filter; a name without extension abandons the drop (false); names
// the filters refuse are removed.
bool CollectDroppedPaths(const xlistctrl& list, const std::vector<std::u16string>& dropped,
                         std::vector<std::u16string>& paths);

template <class Owner>
int CKZ_ListCtrl<Owner>::AddDroppedFiles(COleDataObject* data, BOOL) {
  std::vector<std::u16string> dropped = SaveDroppedMailItems(data);
  std::vector<std::u16string> files;
  const bool hasFiles = ReadDroppedPaths(data, files);
  if (!hasFiles && dropped.empty()) return 0;
  dropped.insert(dropped.end(), files.begin(), files.end());
  std::vector<std::u16string> paths;
  if (CollectDropCallback) {
    CollectDropCallback(Owner_, dropped, paths);
  } else if (!CollectDroppedPaths(*this, dropped, paths)) {
    return -1;
  }
  if (Owner_ && BeforeDropCallback) BeforeDropCallback(Owner_, paths);
  const int result = paths.empty() ? 0 : 1;
  int added = 0;
  for (const std::u16string& path : paths)
    if (AddFile(path) >= 0) ++added;
  if (Owner_ && AfterDropCallback) AfterDropCallback(Owner_, added);
  const int count = GetItemCount();
  if (count > 0) EnsureVisible(count - 1, FALSE);
  return result;
}

}  // namespace kiv
