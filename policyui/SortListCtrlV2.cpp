/*
 * List controls that sort their rows by the header column clicked. The base class counts the
 * columns, remembers the sort column and direction, and handles the click; the two derived lists
 * supply the comparison for their kind of row. A click goes through OnHeaderClick and SortByColumn
 * to SortWith, which hands the comparison and the wanted order to SortItems. Columns have to be
 * added through InsertColumns first, since SortWith refuses a column beyond the count.
 */
#include "policyui/SortListCtrlV2.h"

#include <cstdarg>

#include "controls/SortListCtrl.h"
#include "policyui/TemplateStore.h"
#include "rms/RightsPolicy.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"

// ---- the base

IMPLEMENT_DYNAMIC(CSortListCtrlV2, CListCtrl)

BOOL CSortListCtrlV2::InsertColumns(LPCWSTR first, ...) {
  va_list more;
  va_start(more, first);
  // The caller must end the titles with a null pointer or an empty string, or va_arg reads past
  // the arguments. A second call adds its columns after the existing ones.
  for (LPCWSTR title = first; title && *title; title = va_arg(more, LPCWSTR)) {
    InsertColumn(m_columnCount, title, LVCFMT_LEFT);
    ++m_columnCount;
  }
  va_end(more);
  return TRUE;
}

BOOL CSortListCtrlV2::SizeColumnsEvenly() {
  if (m_columnCount <= 0) return TRUE;
  RECT window;
  GetWindowRect(&window);
  // Room is kept for a vertical scroll bar and the border. A 400 pixel window with a 17 pixel bar
  // and a 2 pixel edge gives three columns (400 - 17 - 2 - 2) / 3 = 126 each.
  const int width = ((window.right - window.left) - GetSystemMetrics(SM_CXVSCROLL) - GetSystemMetrics(SM_CXEDGE) - 2) /
                    m_columnCount;
  for (int column = 0; column < m_columnCount; ++column) SetColumnWidth(column, width);
  return TRUE;
}

int CSortListCtrlV2::CompareNone(LPARAM, LPARAM, LPARAM) { return 0; }

BOOL CSortListCtrlV2::SortWith(PFNLVCOMPARE compare, int column, BOOL ascending) {
  if (column < 0 || column >= m_columnCount) return FALSE;
  // A local is enough, because SortItems finishes before it returns and the comparison needs the
  // order no longer than that.
  SortOrder order{column, ascending};
  SortItems(compare, reinterpret_cast<DWORD_PTR>(&order));
  return TRUE;
}

BOOL CSortListCtrlV2::SortByColumn(int column, BOOL ascending) { return SortWith(&CompareNone, column, ascending); }

// Sorts again by the remembered column and direction, for use after rows have changed; the header
// arrow is left as it is.
BOOL CSortListCtrlV2::Resort() {
  SortByColumn(m_sortColumn, m_ascending);
  return TRUE;
}

void CSortListCtrlV2::SetSortArrow(int column, BOOL ascending) { ShowHeaderSortArrow(GetHeaderCtrl(), column, ascending); }

void CSortListCtrlV2::PreSubclassWindow() {
  CListCtrl::PreSubclassWindow();
  DWORD styles = GetExtendedStyle();
  styles |= LVS_EX_DOUBLEBUFFER;
  // Each flag is added to the styles just read, so styles set earlier are kept.
  SetExtendedStyle(styles);
  styles = GetExtendedStyle();
  styles |= LVS_EX_FULLROWSELECT;
  SetExtendedStyle(styles);
  ApplyListViewTheme(m_hWnd, u"Explorer", nullptr);
}

void CSortListCtrlV2::OnHeaderClick(NMHDR* pNMHDR, LRESULT* pResult) {
  const auto* click = reinterpret_cast<const NMLISTVIEW*>(pNMHDR);
  SetFocus();
  // A new column starts ascending; a further click on the same one reverses the direction.
  if (click->iSubItem != m_sortColumn) {
    m_sortColumn = click->iSubItem;
    m_ascending = TRUE;
  } else {
    m_ascending = !m_ascending;
  }
  // The arrow moves only when the column was accepted for sorting.
  if (SortByColumn(m_sortColumn, m_ascending)) SetSortArrow(m_sortColumn, m_ascending);
  *pResult = 0;
}

namespace {

// The sign of the comparison orders the rows: the first row's text against
// the second's when ascending, the other way round when descending.
template <class Compare>
int Ordered(WStr first, WStr second, BOOL ascending, Compare compare) {
  // A row without text for the column counts as equal to any other, so the comparison never gets a
  // null string.
  if (!first || !second) return 0;
  return ascending ? compare(first, second) : compare(second, first);
}

// The cases follow the order in which the columns are inserted; an unknown column gives null,
// which Ordered treats as equal.
WStr EntryText(const DescriptorEntry* entry, int column) {
  if (!entry) return nullptr;
  switch (column) {
    case 0:
      return entry->languageName;
    case 1:
      return entry->name;
    case 2:
      return entry->description;
    default:
      return nullptr;
  }
}

WStr TemplateText(const TemplateRecord* record, int column) {
  if (!record) return nullptr;
  switch (column) {
    case 0:
      return record->name;
    case 1:
      return record->description;
    default:
      return nullptr;
  }
}

}  // namespace

// ---- identification entries

IMPLEMENT_DYNAMIC(CIdentificationSortListCtrlV2, CSortListCtrlV2)

BEGIN_MESSAGE_MAP(CIdentificationSortListCtrlV2, CSortListCtrlV2)
ON_NOTIFY_REFLECT(LVN_COLUMNCLICK, &CIdentificationSortListCtrlV2::OnColumnClick)
END_MESSAGE_MAP()

int CIdentificationSortListCtrlV2::CompareEntries(LPARAM first, LPARAM second, LPARAM order) {
  // The first two values are the rows' item data, so each row must carry a DescriptorEntry pointer
  // that is still alive when the list is sorted.
  const auto* o = reinterpret_cast<const SortOrder*>(order);
  if (o->column == -1) return 0;
  return Ordered(EntryText(reinterpret_cast<const DescriptorEntry*>(first), o->column),
                 EntryText(reinterpret_cast<const DescriptorEntry*>(second), o->column), o->ascending,
                 [](WStr a, WStr b) { return HostWideStringCompare(a, b); });
}

BOOL CIdentificationSortListCtrlV2::SortByColumn(int column, BOOL ascending) {
  return SortWith(&CompareEntries, column, ascending);
}

BOOL CIdentificationSortListCtrlV2::Resort() {
  SortByColumn(m_sortColumn, m_ascending);
  return TRUE;
}

void CIdentificationSortListCtrlV2::OnColumnClick(NMHDR* pNMHDR, LRESULT* pResult) { OnHeaderClick(pNMHDR, pResult); }

// ---- custom templates

IMPLEMENT_DYNAMIC(CPolicyTemplateSortListCtrlV2, CSortListCtrlV2)

BEGIN_MESSAGE_MAP(CPolicyTemplateSortListCtrlV2, CSortListCtrlV2)
ON_NOTIFY_REFLECT(LVN_COLUMNCLICK, &CPolicyTemplateSortListCtrlV2::OnColumnClick)
END_MESSAGE_MAP()

int CPolicyTemplateSortListCtrlV2::CompareTemplates(LPARAM first, LPARAM second, LPARAM order) {
  // Here the item data must be TemplateRecord pointers. The strings go through a different host
  // comparison from that of the identification list, so the two are not interchangeable without
  // checking the resulting order.
  const auto* o = reinterpret_cast<const SortOrder*>(order);
  if (o->column == -1) return 0;
  return Ordered(TemplateText(reinterpret_cast<const TemplateRecord*>(first), o->column),
                 TemplateText(reinterpret_cast<const TemplateRecord*>(second), o->column), o->ascending,
                 [](WStr a, WStr b) { return HostWideStringCompareEx(a, b); });
}

BOOL CPolicyTemplateSortListCtrlV2::SortByColumn(int column, BOOL ascending) {
  return SortWith(&CompareTemplates, column, ascending);
}

BOOL CPolicyTemplateSortListCtrlV2::Resort() {
  SortByColumn(m_sortColumn, m_ascending);
  return TRUE;
}

void CPolicyTemplateSortListCtrlV2::OnColumnClick(NMHDR* pNMHDR, LRESULT* pResult) { OnHeaderClick(pNMHDR, pResult); }
