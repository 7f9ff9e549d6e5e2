// The report lists of the custom-template dialogs that sort by the clicked
// column: the template manager's list of templates and the identification
// page's list of languages. The base keeps the columns, the sort state and
// the header's mark; each list compares its own rows, whose item data are
// the records they show (not owned).
#pragma once

#include "mfc/afxcmn.h"

class CSortListCtrlV2 : public CListCtrl {
  DECLARE_DYNAMIC(CSortListCtrlV2)

 public:
  CSortListCtrlV2() = default;
  ~CSortListCtrlV2() override = default;

  // A left-aligned column of the default width per title, up to a null or
  // empty title; 1.
  BOOL InsertColumns(LPCWSTR first, ...);
  // Every column gets an equal share of the window width less the scroll
  // bar, the 3-D border and two pixels; 1.
  BOOL SizeColumnsEvenly();
  // Sorts every row by the column, without remembering it; 0 for a column
  // the list does not have.
  virtual BOOL SortByColumn(int column, BOOL ascending);
  // Sorts by the column and direction last chosen in the header; 1.
  virtual BOOL Resort();
  // The header's mark on the column (an ascending column shows the
  // downward mark), and on no other.
  void SetSortArrow(int column, BOOL ascending);

  void PreSubclassWindow() override;

  int m_columnCount = 0;
  BOOL m_ascending = FALSE;
  int m_sortColumn = 0;

 protected:
  // What a comparison callback is handed.
  struct SortOrder {
    int column;
    BOOL ascending;
  };
  // Every pair of rows is equal.
  static int CompareNone(LPARAM first, LPARAM second, LPARAM order);
  // A click on a column header: the same column flips the direction, another
  // sorts ascending; the mark follows when the sort was done.
  void OnHeaderClick(NMHDR* pNMHDR, LRESULT* pResult);
  BOOL SortWith(PFNLVCOMPARE compare, int column, BOOL ascending);
};

// Rows of DescriptorEntry: language name, name, description.
class CIdentificationSortListCtrlV2 : public CSortListCtrlV2 {
  DECLARE_DYNAMIC(CIdentificationSortListCtrlV2)

 public:
  BOOL SortByColumn(int column, BOOL ascending) override;
  BOOL Resort() override;

 protected:
  static int CompareEntries(LPARAM first, LPARAM second, LPARAM order);
  afx_msg void OnColumnClick(NMHDR* pNMHDR, LRESULT* pResult);
  DECLARE_MESSAGE_MAP()
};

// Rows of TemplateRecord: name, description.
class CPolicyTemplateSortListCtrlV2 : public CSortListCtrlV2 {
  DECLARE_DYNAMIC(CPolicyTemplateSortListCtrlV2)

 public:
  BOOL SortByColumn(int column, BOOL ascending) override;
  BOOL Resort() override;

 protected:
  static int CompareTemplates(LPARAM first, LPARAM second, LPARAM order);
  afx_msg void OnColumnClick(NMHDR* pNMHDR, LRESULT* pResult);
  DECLARE_MESSAGE_MAP()
};
