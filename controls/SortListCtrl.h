// A report list of users and their access levels ("Name", "Access Level")
// that sorts by a click on a column header. With its level drop-down
// enabled, a small drop-down follows the mouse over the rows, covering the
// row's "Access Level" cell, and opens a menu "Read", "Change", "Full
// Control" from which the user changes the row's level; the list asks its
// parent which rows may not be changed.
#pragma once

#include "mfc/afxcmn.h"
#include "mfc/afxwin.h"

// The drop-down's protocol (the numbers are fixed).
#define WM_LEVELDROP_SELECTED 0x466   // posted to the list: LOWORD(wParam) command or 0, HIWORD the window's top
#define WM_LEVELDROP_QUERYANYONE 0x467  // sent to the list: nonzero when the row is "Anyone"
#define WM_LEVELDROP_MENUSTATE 0x468  // sent to the list: 0x10000 before the menu opens, 0 after it closed
#define WM_LEVELDROP_QUERYLOCKED 0x469  // sent to the parent: lParam the row's user name; nonzero when locked

inline constexpr UINT kLevelMenu = 178;
inline constexpr UINT kLevelRead = 40002;
inline constexpr UINT kLevelChange = 40003;
inline constexpr UINT kLevelFullControl = 40004;
inline constexpr int kLevelDropId = 9999;

// Each row's item data: one owned copy of each cell's text.
struct SortListRowData {
  WCHAR** texts;
  int count;
};

// The drop-down window's state, stored as its user data.
struct LevelDropButtonState {
  BOOL pressed;
  BOOL tracking;
  BOOL rightToLeft;
  WNDPROC previous;
  int buttonWidth;
  int borderLeft, borderRight, borderTop, borderBottom;
  HMENU menu;
};

// Subclasses a window into a drop-down window with an arrow button of the
// given width; 1, or 0 when the state record cannot be allocated.
BOOL AttachLevelDropButton(HWND window, int buttonWidth);

// The header's sort mark on `column` and on no other: with visual styles
// the sort flags (an ascending column shows the downward mark), without them
// the plug-in's arrow bitmap on the right of the column's text (the bitmaps
// of the other columns deleted).
void ShowHeaderSortArrow(CHeaderCtrl* header, int column, BOOL ascending);

class CSortHeaderCtrl : public CHeaderCtrl {
 public:
  ~CSortHeaderCtrl() override = default;
  // Records both and shows the sort arrow on the column.
  void SetSortArrow(int column, BOOL ascending);

  int m_sortColumn = -1;
  BOOL m_ascending = TRUE;

 protected:
  afx_msg void OnMouseMove(UINT nFlags, CPoint point);
  DECLARE_MESSAGE_MAP()
};

class CSortListCtrl : public CListCtrl {
 public:
  CSortListCtrl() = default;
  ~CSortListCtrl() override;

  // Inserts "Name" and "Access Level", each (window width - 4) / 2 wide; 1.
  BOOL InsertUserColumns();
  // The row of the user: added at the end, or an existing row (the same
  // name in any letter case) raised to the level by the rules of levels.
  int AddUser(LPCWSTR name, LPCWSTR level);
  void DeleteRow(int row);
  // Sets the cell and the row data's copy; 0 when the list refused.
  BOOL SetCellText(int row, int column, LPCWSTR text);
  // The row data's texts; null for a row out of range.
  WCHAR** GetRowTexts(int row) const;
  void SortByColumn(int column, BOOL ascending);
  static int CompareRows(LPARAM first, LPARAM second, LPARAM list);

  void PreSubclassWindow() override;

  BOOL m_dropDownEnabled = TRUE;  // the owner clears it to make the list read-only
  BOOL m_levelsChanged = FALSE;   // set when the user changed a level; read by the owner
  BOOL m_levelMenuOpen = FALSE;
  CSortHeaderCtrl m_header;
  int m_columnCount = 0;
  int m_sortColumn = -1;
  BOOL m_ascending = TRUE;
  int m_dropDownRow = -1;
  CStatic* m_dropDown = nullptr;
  HFONT m_dropDownFont = nullptr;

 protected:
  afx_msg void OnColumnClick(NMHDR* pNMHDR, LRESULT* pResult);
  afx_msg void OnCustomDraw(NMHDR* pNMHDR, LRESULT* pResult);
  afx_msg void OnDestroy();
  afx_msg LRESULT OnNcHitTest(CPoint point);
  afx_msg void OnMouseMove(UINT nFlags, CPoint point);
  afx_msg void OnMouseLeave();
  afx_msg LRESULT OnLevelSelected(WPARAM wParam, LPARAM lParam);
  afx_msg LRESULT OnQueryAnyone(WPARAM wParam, LPARAM lParam);
  afx_msg LRESULT OnMenuState(WPARAM wParam, LPARAM lParam);
  DECLARE_MESSAGE_MAP()

 private:
  // The row whose hit rectangle (in client coordinates) holds the client
  // point; -1 for none.
  int RowAt(POINT client, RECT* hit) const;
  void PlaceDropDown(int row, const RECT& hit);
  void HideDropDown();
  // The row the menu was opened for (kept from its opening, so a row is
  // found by its index, never again by its place on the screen).
  int m_menuRow = -1;
};
