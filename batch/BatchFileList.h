// The batch file list: a report list of files with the shell's icon, the
// file's folder, size and modification date, filtered by extension, sorted
// by column in the shell's logical order, with the selected rows moved up
// or down as one block and deleted or selected from the keyboard. The
// owner-bound template hands every add to its owner's callbacks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mfc/afxcmn.h"
#include "mfc/afxwin.h"

// Appends to `paths` the full path of every file under `folder` and its
// subfolders, to any depth, whose extension is one of the words of
// `extensions` (split at " ,;*|."), ignoring case; with no words, every
// file. Symbolic links to folders are not followed, so a link back up the
// tree cannot make the walk loop.
void FindFilesRecursive(const std::u16string& folder, const std::u16string& extensions,
                        std::vector<std::u16string>& paths);

namespace kiv {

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

  static int CompareRowTexts(const std::u16string& a, const std::u16string& b, int column);

  std::vector<std::pair<std::u16string, std::u16string>> m_mailFiles;  // display name, temporary path
  std::vector<int32_t> m_columnTypes{kColumnName, kColumnLocation, kColumnSize, kColumnModified};
  int32_t m_sortColumn = -1;
  int32_t m_sortAscending = 0;
  HIMAGELIST m_imageList = nullptr;  // the system's small icons, never destroyed here
  std::u16string m_includeFilter;
  std::u16string m_excludeFilter;
  int32_t m_uiLanguage = -1;

 protected:
  void PreSubclassWindow() override;
  BOOL PreTranslateMessage(MSG* msg) override;
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  // Every paint first makes sure the icons are attached.
  void EnsureInitialized();

  afx_msg void OnColumnClick(NMHDR* header, LRESULT* result);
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

  ~CKZ_ListCtrl() override = default;

  int AddFile(const std::u16string& path) override {
    if (Owner_ && PreAddCallback && !PreAddCallback(Owner_, path)) return -1;
    const int row = TextItemCallback && TextItemCallback(path) ? AddTextRow(path) : AddFileRow(path);
    if (Owner_ && AfterAddCallback && row >= 0) AfterAddCallback(Owner_, row, path);
    return row;
  }


  PreAdd PreAddCallback = nullptr;
  AfterAdd AfterAddCallback = nullptr;
  TextItem TextItemCallback = nullptr;
  Owner* Owner_ = nullptr;
};

}  // namespace kiv
