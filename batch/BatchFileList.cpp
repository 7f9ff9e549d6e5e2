/*
 * Gathers files from folder trees and runs the report-style list control that shows, sorts,
 * reorders and deletes them and takes drag-and-drop. Rows come in through AddFileRow, which
 * applies the include and exclude filters and fills the columns by m_columnTypes. Sorting and
 * moving share one path: CopyRows takes a snapshot of the rows, the copies are put in a new order,
 * and WriteRows writes them back over the same row indexes. The drop target and the icon list are
 * set up at the first paint. Dropped mail is saved to temporary files that live as long as the
 * list object.
 */
#include "batch/BatchFileList.h"

#include <algorithm>

#include "batch/FileScan.h"
#include "shell/HostHft.h"
#include "win32/commctrl.h"
#include "win32/files.h"
#include "win32/input.h"
#include "win32/shell.h"
#include "win32/text.h"

namespace {

// Star and dot count as separators, so a file dialog's pattern breaks down to bare words:
// "*.pdf;*.docx" gives "pdf" and "docx".
bool IsSeparator(char16_t c) {
  return c == u' ' || c == u',' || c == u';' || c == u'*' || c == u'|' || c == u'.';
}

// Runs of separators yield no empty words, and a text of separators alone, such as "*.*", yields
// an empty list, which Walk takes as no restriction.
std::vector<std::u16string> ExtensionWords(const std::u16string& text) {
  std::vector<std::u16string> words;
  std::u16string word;
  for (char16_t c : text) {
    if (IsSeparator(c)) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// Appends the files of one folder first and those of its subfolders after them. Subfolders are
// collected and visited once the find handle is closed, so the recursion holds no more than one
// search open however deep the tree is. A folder that can't be searched adds nothing and is not
// reported.
void Walk(const std::u16string& folder, const std::vector<std::u16string>& words,
          std::vector<std::u16string>& paths) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + u"\\*.*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  std::vector<std::u16string> subfolders;
  do {
    const std::u16string name = data.cFileName;
    if (name == u"." || name == u"..") continue;
    const std::u16string full = folder + u"\\" + name;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // A link to a folder may lead back up the tree: never followed.
      if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) subfolders.push_back(full);
      continue;
    }
    const size_t dot = name.find_last_of(u'.');
    // A name without a dot is compared as a whole, so a file called "pdf" matches the word "pdf".
    // For "a.tar.gz" the extension is "gz".
    const std::u16string extension = dot == std::u16string::npos ? name : name.substr(dot + 1);
    if (words.empty()) {
      paths.push_back(full);
      continue;
    }
    for (const std::u16string& word : words)
      if (qw::EqualsNoCase(word, extension)) paths.push_back(full);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  for (const std::u16string& sub : subfolders) Walk(sub, words, paths);
}

std::u16string ItemText(const CListCtrl& list, int row, int column) {
  WCHAR text[256] = {};
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = text;
  item.cchTextMax = 256;
  list.SendMessage(LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
  return text;
}

}  // namespace

// Results are appended, so the caller's earlier paths stay. Trailing backslashes are cut because
// Walk adds its own: "C:\docs\" is searched as "C:\docs\*.*". An empty extensions text takes files
// of any kind.
void FindFilesRecursive(const std::u16string& folder, const std::u16string& extensions,
                        std::vector<std::u16string>& paths) {
  std::u16string root = folder;
  while (root.size() > 1 && root.back() == u'\\') root.pop_back();
  Walk(root, ExtensionWords(extensions), paths);
}

namespace kiv {

IMPLEMENT_DYNAMIC(xlistctrl, CListCtrl)

BEGIN_MESSAGE_MAP(xlistctrl, CListCtrl)
  ON_NOTIFY_REFLECT(LVN_COLUMNCLICK, &xlistctrl::OnColumnClick)
  ON_NOTIFY_REFLECT(LVN_BEGINDRAG, &xlistctrl::OnBeginDrag)
  ON_NOTIFY_REFLECT(NM_CUSTOMDRAW, &xlistctrl::OnCustomDraw)
  ON_NOTIFY_REFLECT(LVN_KEYDOWN, &xlistctrl::OnKeyDown)
  ON_WM_PAINT()
  ON_WM_DESTROY()
END_MESSAGE_MAP()

xlistctrl::xlistctrl() = default;

// OnDestroy revokes the drop target but leaves the object, which is freed here. The temporary mail
// files go at this point too, since rows may name them by path until the list is gone.
xlistctrl::~xlistctrl() {
  delete m_dropTarget;
  DeleteMailFiles();
}

void xlistctrl::PreSubclassWindow() {
  SetExtendedStyle(LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
  // LVS_SHAREIMAGELISTS keeps the control from destroying its image list along with itself; the
  // list set later by EnsureInitialized belongs to the system.
  ModifyStyle(LVS_SHOWSELALWAYS, LVS_REPORT | LVS_SHAREIMAGELISTS);
  // Drops come through OLE only, never as the window message for files.
  constexpr DWORD kAcceptFiles = 0x00000010, kControlParent = 0x00010000;
  ModifyStyleEx(kAcceptFiles, kControlParent);
  CListCtrl::PreSubclassWindow();
}

// The exclude filter is asked first and wins over the include filter. An empty filter restricts
// nothing, so with both empty any extension passes.
bool xlistctrl::ExtensionAllowed(const std::u16string& extension) const {
  if (!m_excludeFilter.empty() && FilterNamesExtension(m_excludeFilter, extension)) return false;
  if (!m_includeFilter.empty() && !FilterNamesExtension(m_includeFilter, extension)) return false;
  return true;
}

int xlistctrl::ColumnCount() const {
  CHeaderCtrl* header = GetHeaderCtrl();
  return header ? header->GetItemCount() : 0;
}

// Appends a row for a file or folder and returns its index, or -1 when the filters refuse it, when
// the insertion fails, or when the path has no extension and doesn't exist. A missing file that
// has an extension still gets a row. Folders skip the filters.
int xlistctrl::AddFileRow(const std::u16string& path) {
  const size_t dot = path.find_last_of(u'.');
  const size_t slash = path.find_last_of(u'\\');
  const DWORD attributes = GetFileAttributesW(path.c_str());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  const bool directory = exists && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  // The dot must come after the last backslash: in "C:\v1.2\readme" it belongs to the folder, so
  // the file has no extension.
  const bool hasExtension = dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash);
  if (!hasExtension && !exists) return -1;
  bool mail = false;
  if (hasExtension && !directory) {
    const std::u16string extension = path.substr(dot + 1);
    if (!ExtensionAllowed(extension)) return -1;
    mail = extension.find(u"msg") != std::u16string::npos;
  }
  // "C:\docs\a.pdf" shows "a.pdf" with the location "C:\docs". A path that ends in a backslash
  // would leave no name, so the whole path is shown instead.
  std::u16string text = slash == std::u16string::npos ? path : path.substr(slash + 1);
  if (text.empty()) text = path;
  if (mail) {
    // A saved mail item has a generated file name; the row shows the name it had when it was
    // dropped, as kept by SaveDroppedMailItems.
    for (const auto& [display, temporary] : m_mailFiles)
      if (temporary == path) text = display;
  }
  const std::u16string location = slash == std::u16string::npos ? u"" : path.substr(0, slash);
  const std::u16string date = FormatModifiedDate(path, m_uiLanguage);
  std::u16string size;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(path.c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    FindClose(find);
    WCHAR buffer[64] = {};
    // The size arrives in two 32-bit halves; the high one is widened before the shift so that
    // files of 4 GB and more keep their upper bits. If the file isn't found, the size text stays
    // empty.
    const LONGLONG bytes = (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (StrFormatByteSizeW(bytes, buffer, 64)) size = buffer;
  }
  {
    WStr shown = HostWideStringNewFromText(size.c_str(), -1);
    HostExtFormatFileInfo(shown);
    // The buffer belongs to the host string, so its text is copied into size before the string is
    // destroyed.
    const WCHAR* text = HostWideStringGetBuffer(shown);
    size = text ? text : u"";
    HostWideStringDestroy(shown);
  }
  SHFILEINFOW info{};
  const UINT flags = SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_ICON | SHGFI_ATTRIBUTES |
                     (exists ? 0u : SHGFI_USEFILEATTRIBUTES);
  // A path that doesn't exist gets the icon for a PDF: with SHGFI_USEFILEATTRIBUTES the shell goes
  // by the name given and needs no such file on disk.
  SHGetFileInfoW(exists ? path.c_str() : u"0.pdf", directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL,
                 &info, sizeof info, flags);
  // Only the index into the system image list is used. SHGFI_ICON also hands over an icon handle
  // that the caller owns, and without this call one would leak for each row.
  if (info.hIcon) DestroyIcon(info.hIcon);
  LVITEMW item{};
  // LVIS_CUT is filled in below in any case, but the list reads it only when LVIF_STATE is in the
  // mask, so just the items the shell reports as ghosted are drawn dimmed.
  item.mask = LVIF_TEXT | LVIF_IMAGE | ((info.dwAttributes & SFGAO_GHOSTED) ? LVIF_STATE : 0u);
  item.iItem = GetItemCount();
  item.pszText = const_cast<LPWSTR>(text.c_str());
  item.iImage = info.iIcon;
  item.state = LVIS_CUT;
  item.stateMask = LVIS_CUT;
  const int row = InsertItem(&item);
  if (row < 0) return -1;
  SetTypedColumns(row, path, location, size, date);
  return row;
}

// Without column types the layout is fixed: name in 0, location in 1, size in 2, date in 3. With
// them, each type decides what its column gets, and a type not listed here leaves its cell as it
// is, which is how the name set by the insertion survives.
void xlistctrl::SetTypedColumns(int row, const std::u16string& path, const std::u16string& location,
                                const std::u16string& size, const std::u16string& date) {
  if (m_columnTypes.empty()) {
    SetItemText(row, 1, location.c_str());
    SetItemText(row, 2, size.c_str());
    SetItemText(row, 3, date.c_str());
    return;
  }
  for (size_t c = 0; c < m_columnTypes.size(); ++c) {
    const int column = static_cast<int>(c);
    switch (m_columnTypes[c]) {
      case kColumnLocation:
        SetItemText(row, column, location.c_str());
        break;
      case kColumnSize:
        SetItemText(row, column, size.c_str());
        break;
      case kColumnModified:
        SetItemText(row, column, date.c_str());
        break;
      case kColumnFullPath:
        SetItemText(row, column, path.c_str());
        break;
      default:
        break;
    }
  }
}

// Adds a row that stands for no file: nothing is looked up on disk and the filters are not asked.
// In a typed layout the text also fills the location and full-path columns.
int xlistctrl::AddTextRow(const std::u16string& text) {
  LVITEMW item{};
  item.mask = LVIF_TEXT | LVIF_IMAGE;
  item.iItem = GetItemCount();
  item.pszText = const_cast<LPWSTR>(text.c_str());
  const int row = InsertItem(&item);
  if (row < 0) return -1;
  if (m_columnTypes.empty()) {
    SetItemText(row, 7, text.c_str());
    return row;
  }
  for (size_t c = 0; c < m_columnTypes.size(); ++c)
    if (m_columnTypes[c] == kColumnLocation || m_columnTypes[c] == kColumnFullPath)
      SetItemText(row, static_cast<int>(c), text.c_str());
  return row;
}

// The indexes come in ascending order. Moving and deleting rely on this when they take front() as
// the topmost and back() as the lowest selected row.
std::vector<int> xlistctrl::SelectedRows() const {
  std::vector<int> rows;
  for (int i = GetNextItem(-1, LVNI_SELECTED); i >= 0; i = GetNextItem(i, LVNI_SELECTED)) rows.push_back(i);
  return rows;
}

// Takes texts, item data, state and image of each row, so that selection and focus travel with a
// row when it changes place. At least one column is read even if the header reports none.
std::vector<xlistctrl::RowCopy> xlistctrl::CopyRows() const {
  std::vector<RowCopy> rows;
  const int count = GetItemCount();
  const int columns = std::max(ColumnCount(), 1);
  for (int r = 0; r < count; ++r) {
    RowCopy copy;
    for (int c = 0; c < columns; ++c) copy.texts.push_back(ItemText(*this, r, c));
    LVITEMW item{};
    item.mask = LVIF_PARAM | LVIF_STATE | LVIF_IMAGE;
    item.iItem = r;
    item.stateMask = 0xFFFFFFFFu;
    SendMessage(LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    copy.param = item.lParam;
    copy.state = item.state;
    copy.image = item.iImage;
    rows.push_back(std::move(copy));
  }
  return rows;
}

// Overwrites rows in place and neither inserts nor deletes, so no delete notice is sent and the
// item data merely changes rows. The vector must hold as many rows as the list, as CopyRows
// supplies. While the loop runs, the same item data can stand in two rows.
void xlistctrl::WriteRows(const std::vector<RowCopy>& rows) {
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows[r].texts.size(); ++c)
      SetItemText(static_cast<int>(r), static_cast<int>(c), rows[r].texts[c].c_str());
    LVITEMW item{};
    item.mask = LVIF_PARAM | LVIF_STATE | LVIF_IMAGE;
    item.iItem = static_cast<int>(r);
    item.lParam = rows[r].param;
    item.state = rows[r].state;
    item.stateMask = 0xFFFFFFFFu;
    item.iImage = rows[r].image;
    SendMessage(LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
  }
}

// Column 2 holds the size in the default layout and is compared as a number, since by text "2 MB"
// would come before "10 KB". Other columns use the shell's order, where "file2" comes before
// "file10".
int xlistctrl::CompareRowTexts(const std::u16string& a, const std::u16string& b, int column) {
  if (column == 2) {
    const double x = ParseSizeText(a), y = ParseSizeText(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  return StrCmpLogicalW(a.c_str(), b.c_str());
}

// False means the rows can't be sorted because the list is virtual and its owner holds the data.
// An empty list counts as sorted, so the caller still updates the arrow.
bool xlistctrl::SortItems(int column, bool ascending) {
  if (GetStyle() & LVS_OWNERDATA) return false;
  if (GetItemCount() == 0) return true;
  HCURSOR previous = ::SetCursor(LoadCursorW(nullptr, IDC_WAIT));
  std::vector<RowCopy> rows = CopyRows();
  const size_t c = static_cast<size_t>(std::max(column, 0));
  // The stable sort leaves rows with equal texts in their present order in both directions, so
  // sorting by name and then by location keeps the names ordered within each location.
  std::stable_sort(rows.begin(), rows.end(), [&](const RowCopy& a, const RowCopy& b) {
    const std::u16string& x = c < a.texts.size() ? a.texts[c] : u"";
    const std::u16string& y = c < b.texts.size() ? b.texts[c] : u"";
    const int order = CompareRowTexts(x, y, column);
    return ascending ? order < 0 : order > 0;
  });
  WriteRows(rows);
  ::SetCursor(previous);
  return true;
}

void xlistctrl::SetSortArrow(int column, bool ascending) {
  CHeaderCtrl* header = GetHeaderCtrl();
  if (!header) return;
  for (int i = 0; i < header->GetItemCount(); ++i) {
    HDITEMW item{};
    item.mask = HDI_FORMAT;
    header->GetItem(i, &item);
    // The format is read first and only the two arrow bits are cleared, which keeps alignment and
    // other flags; each column is visited so that the former sort column loses its arrow.
    item.fmt &= ~(HDF_SORTUP | HDF_SORTDOWN);
    if (i == column) item.fmt |= ascending ? HDF_SORTUP : HDF_SORTDOWN;
    header->SetItem(i, &item);
  }
}

void xlistctrl::OnColumnClick(NMHDR* header, LRESULT* result) {
  const auto* click = reinterpret_cast<NMLISTVIEW*>(header);
  if (::GetFocus() != m_hWnd) SetFocus();
  const int column = click->iSubItem;
  // A newly clicked column starts ascending; another click on the same one flips the direction.
  if (column != m_sortColumn) {
    m_sortColumn = column;
    m_sortAscending = 1;
  } else {
    m_sortAscending = m_sortAscending ? 0 : 1;
  }
  if (SortItems(column, m_sortAscending != 0)) SetSortArrow(column, m_sortAscending != 0);
  *result = 0;
}

// Gathers the selected rows into one block, in their present order, and places it at the target
// row. A negative target, which RowAt gives for a point on no row, means the end. Returns false if
// the list is virtual, nothing is selected, or the single selected row is the target itself.
bool xlistctrl::MoveSelectedItems(int target) {
  if (GetStyle() & LVS_OWNERDATA) return false;
  const std::vector<int> selected = SelectedRows();
  if (selected.empty() || (selected.size() == 1 && selected[0] == target)) return false;
  const int count = GetItemCount();
  if (target < 0) target = count;
  const int first = selected[0];
  bool selectedAfterTarget = false;
  if (selected.size() >= 2 && first < target)
    selectedAfterTarget = std::any_of(selected.begin(), selected.end(), [&](int r) { return r > target; });
  HCURSOR previous = ::SetCursor(LoadCursorW(nullptr, IDC_WAIT));
  const std::vector<RowCopy> rows = CopyRows();
  std::vector<RowCopy> before, block, after;
  for (int r = 0; r < count; ++r) {
    const RowCopy& row = rows[static_cast<size_t>(r)];
    if (row.state & LVIS_SELECTED) {
      block.push_back(row);
    } else if (r < target) {
      before.push_back(row);
    } else if (r > target) {
      // The unselected target row goes to the side that the block came from. With rows A B C D E,
      // moving B to row 3 puts D ahead of the block: A C D B E. Moving D to row 1 puts B behind
      // it: A D B C E.
      after.push_back(row);
    } else if (selectedAfterTarget || target > first) {
      before.push_back(row);
    } else {
      after.push_back(row);
    }
  }
  std::vector<RowCopy> order = std::move(before);
  order.insert(order.end(), block.begin(), block.end());
  order.insert(order.end(), after.begin(), after.end());
  WriteRows(order);
  ::SetCursor(previous);
  return true;
}

// Aims at the row below the lowest selected one, which then passes above the block. Gaps in the
// selection close: in A B C D with A and C selected, the target is 3 and the result B D A C.
// Refused when the last row is selected.
bool xlistctrl::MoveSelectionDown() {
  const std::vector<int> selected = SelectedRows();
  if (selected.empty() || selected.back() == GetItemCount() - 1) return false;
  SetFocus();
  const bool moved = MoveSelectedItems(selected.back() + 1);
  const std::vector<int> now = SelectedRows();
  if (!now.empty()) EnsureVisible(now.back(), FALSE);
  return moved;
}

// Mirror of MoveSelectionDown: the row above the topmost selected one passes below the block. In A
// B C D with B and D selected, the target is 0 and the result B D A C. Refused when row 0 is
// selected.
bool xlistctrl::MoveSelectionUp() {
  const std::vector<int> selected = SelectedRows();
  if (selected.empty() || selected.front() == 0) return false;
  SetFocus();
  const bool moved = MoveSelectedItems(selected.front() - 1);
  const std::vector<int> now = SelectedRows();
  if (!now.empty()) EnsureVisible(now.front(), FALSE);
  return moved;
}

void xlistctrl::DeleteSelectedItems() {
  const std::vector<int> selected = SelectedRows();
  // Deleting from the bottom up keeps the remaining indexes valid; from the top, each deletion
  // would shift the rows still to be deleted.
  for (auto it = selected.rbegin(); it != selected.rend(); ++it) DeleteItem(*it);
  // Selects the row above the topmost deleted one, so that repeated deletion has a place to go on
  // from: after deleting rows 2 and 4, row 1 is selected. Row 0 is taken when there is none above.
  const int select = selected.empty() || selected.front() == 0 ? 0 : selected.front() - 1;
  SetItemState(select, LVIS_SELECTED, LVIS_SELECTED);
}

void xlistctrl::SelectAll() {
  for (int r = GetItemCount() - 1; r >= 0; --r) SetItemState(r, LVIS_SELECTED, LVIS_SELECTED);
}

// The point is in the list's client coordinates. The result is -1 over empty space, which
// MoveSelectedItems reads as the end of the list.
int xlistctrl::RowAt(CPoint point) const {
  const int count = GetItemCount();
  for (int r = 0; r < count; ++r) {
    CRect bounds;
    if (GetItemRect(r, &bounds, LVIR_BOUNDS) && bounds.PtInRect(point)) return r;
  }
  return -1;
}

void xlistctrl::OnKeyDown(NMHDR* header, LRESULT* result) {
  const auto* key = reinterpret_cast<NMLVKEYDOWN*>(header);
  if (key->wVKey == VK_DELETE) {
    DeleteSelectedItems();
  } else if (key->wVKey == 65 && (GetKeyState(VK_CONTROL) & 0x8000)) {
    SetFocus();
    SelectAll();
  }
  *result = 0;
}

BOOL xlistctrl::PreTranslateMessage(MSG* msg) {
  // Ctrl+A also arrives as the character with code 1. Returning TRUE stops the message here, so
  // the control doesn't handle it as typed text.
  if (msg->message == WM_CHAR && msg->wParam == 1 && msg->hwnd == m_hWnd) {
    SelectAll();
    return TRUE;
  }
  return CListCtrl::PreTranslateMessage(msg);
}

void xlistctrl::OnCustomDraw(NMHDR* header, LRESULT* result) {
  auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(header);
  *result = CDRF_DODEFAULT;
  // The stage for single items is reached only if the prepaint stage asks for it with
  // CDRF_NOTIFYITEMDRAW. Selected rows then get the system highlight colours from their state.
  if (draw->nmcd.dwDrawStage == CDDS_PREPAINT) {
    *result = CDRF_NOTIFYITEMDRAW;
  } else if (draw->nmcd.dwDrawStage == CDDS_ITEMPREPAINT) {
    if (GetItemState(static_cast<int>(draw->nmcd.dwItemSpec), LVIS_SELECTED) & LVIS_SELECTED) {
      draw->clrText = GetSysColor(COLOR_HIGHLIGHTTEXT);
      draw->clrTextBk = GetSysColor(COLOR_HIGHLIGHT);
    }
  }
}

LRESULT xlistctrl::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // Resizing the date column by its divider is refused.
  if (message == WM_NOTIFY) {
    const auto* notice = reinterpret_cast<const NMHEADERW*>(lParam);
    // The notice code is checked before iItem is read, because other notices arrive with other
    // structures behind the same header.
    if (notice && (notice->hdr.code == HDN_BEGINTRACKW || notice->hdr.code == HDN_DIVIDERDBLCLICKW)) {
      // Column 4 is the fixed one unless the layout has a full-path column; then the first of
      // those takes its place. The nonzero result ends the notice before the base class sees it,
      // and for HDN_BEGINTRACK it tells the header not to start tracking.
      int fixed = 4;
      for (size_t c = 0; c < m_columnTypes.size(); ++c)
        if (m_columnTypes[c] == kColumnFullPath) {
          fixed = static_cast<int>(c);
          break;
        }
      if (notice->iItem == fixed) return 1;
    }
  }
  return CListCtrl::WindowProc(message, wParam, lParam);
}

// Called at each paint, so a stored image list serves as the mark that the work is done; if the
// shell returned none, the next paint tries again. The icon indexes that AddFileRow stores refer
// to this system list.
void xlistctrl::EnsureInitialized() {
  if (m_imageList) return;
  RegisterDropTarget();
  SHFILEINFOW info{};
  m_imageList = reinterpret_cast<HIMAGELIST>(
      SHGetFileInfoW(u"", 0, &info, sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON));
  if (m_imageList) SendMessage(LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(m_imageList));
}

void xlistctrl::OnPaint() {
  EnsureInitialized();
  Default();
}

void xlistctrl::OnDestroy() {
  // Revoked while the window still exists, since OLE registers drop targets by window handle.
  if (m_dropTarget) m_dropTarget->Revoke();
  // The system's list is shared: detached, never destroyed.
  if (m_imageList) SendMessage(LVM_SETIMAGELIST, LVSIL_SMALL, 0);
  m_imageList = nullptr;
  CListCtrl::OnDestroy();
}

// ---- drag and drop

BOOL xlistctrl::RegisterDropTarget() {
  // The member is set only after a successful registration, so a failed one leaves it null and can
  // be repeated.
  if (m_dropTarget) return TRUE;
  auto* target = new COleDropTargetWnd<xlistctrl>;
  if (!target->Register(this)) {
    delete target;
    return FALSE;
  }
  target->m_window = this;
  m_dropTarget = target;
  return TRUE;
}

void xlistctrl::OnBeginDrag(NMHDR*, LRESULT* result) {
  COleDataSourceWnd<xlistctrl> source(m_dropTarget);
  StartDrag(&source);
  *result = 0;
}

// The cached data is a single zero character. The drop inside the list doesn't read it:
// OnDropInternal moves whatever rows are selected at that time.
DROPEFFECT xlistctrl::StartDrag(COleDataSource* source) {
  if (SelectedRows().empty() || !source) return DROPEFFECT_NONE;
  // Only a format of this list's own: another program that takes the drop
  // gets nothing of it.
  HGLOBAL memory = GlobalAlloc(GHND, sizeof(WCHAR));
  if (!memory) return DROPEFFECT_NONE;
  source->CacheGlobalData(RegisterClipboardFormatW(kRowDragFormat), memory);
  return source->DoDragDrop(DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK);
}

// The verdict on a foreign drag is kept in m_dropAccepted, because OnDragOver runs again and again
// and answers from it without looking at the data. A drag of the list's own rows is shown as a
// move.
DROPEFFECT xlistctrl::OnDragEnter(COleDataObject* data, DWORD, CPoint) {
  m_dropAccepted = 0;
  if (m_dropTarget && m_dropTarget->m_internalDrag) return DROPEFFECT_MOVE;
  if (data && (data->IsDataAvailable(CF_HDROP) ||
               data->IsDataAvailable(RegisterClipboardFormatW(u"FileGroupDescriptorW"))))
    m_dropAccepted = 1;
  return m_dropAccepted ? DROPEFFECT_COPY : DROPEFFECT_NONE;
}

DROPEFFECT xlistctrl::OnDragOver(COleDataObject*, DWORD, CPoint point) {
  if (!m_dropTarget || !m_dropTarget->m_internalDrag) return m_dropAccepted ? DROPEFFECT_COPY : DROPEFFECT_NONE;
  // Over the header nothing can be dropped.
  if (GetItemCount() > 0 && point.y < qw::kListHeaderHeight) return DROPEFFECT_NONE;
  const int row = RowAt(point);
  m_dropMarkerShown = 1;
  m_dropMarker = CRect();
  if (row >= 0) GetItemRect(row, &m_dropMarker, LVIR_BOUNDS);
  Invalidate(FALSE);
  return DROPEFFECT_MOVE;
}

void xlistctrl::OnDragLeave() {
  m_dropMarkerShown = 0;
  Invalidate(TRUE);
}

BOOL xlistctrl::OnDrop(COleDataObject* data, DROPEFFECT effect, CPoint point) {
  m_dropMarkerShown = 0;
  if (m_dropTarget && m_dropTarget->m_internalDrag) return OnDropInternal(data, effect, point);
  return OnDropExternal(data, effect, point);
}

BOOL xlistctrl::OnDropInternal(COleDataObject*, DROPEFFECT, CPoint point) {
  if (GetItemCount() > 0 && point.y < qw::kListHeaderHeight) return TRUE;
  // A drop below the last row gives -1; the rows then go to the end, and the last row is the one
  // scrolled into view and focused.
  const int target = RowAt(point);
  if (MoveSelectedItems(target)) {
    const int shown = target < 0 ? GetItemCount() - 1 : target;
    EnsureVisible(shown, FALSE);
    SetItemState(shown, LVIS_FOCUSED, LVIS_FOCUSED);
  } else {
    Invalidate(FALSE);
  }
  return TRUE;
}

BOOL xlistctrl::OnDropExternal(COleDataObject* data, DROPEFFECT, CPoint) {
  return AddDroppedFiles(data, TRUE) > 0 ? TRUE : FALSE;
}

// Returns a flag and not a count: three added files give 1. Paths that AddFileRow refuses are
// passed over, and the rest are still added.
int xlistctrl::AddDroppedFiles(COleDataObject* data, BOOL) {
  std::vector<std::u16string> dropped;
  if (!ReadDroppedPaths(data, dropped)) return 0;
  int added = 0;
  for (const std::u16string& path : dropped)
    if (AddFileRow(path) >= 0) ++added;
  return added > 0 ? 1 : 0;
}

// Writes each dropped mail item to a .msg file in the temporary folder and returns the paths. An
// item that can't be read or written is skipped and the others go on. The name shown to the user
// is recorded beside the path for AddFileRow and DeleteMailFiles.
std::vector<std::u16string> xlistctrl::SaveDroppedMailItems(COleDataObject* data) {
  std::vector<std::u16string> saved;
  const UINT descriptorFormat = RegisterClipboardFormatW(u"FileGroupDescriptorW");
  if (!data || !data->IsDataAvailable(descriptorFormat)) return saved;
  // Mail the filters refuse is not saved at all.
  if (!ExtensionAllowed(u"msg")) return saved;
  HGLOBAL memory = data->GetGlobalData(descriptorFormat);
  if (!memory) return saved;
  const auto* group = static_cast<const FILEGROUPDESCRIPTORW*>(GlobalLock(memory));
  const size_t size = GlobalSize(memory);
  WCHAR folder[MAX_PATH] = {};
  GetTempPathW(MAX_PATH - 1, folder);
  const UINT count = group && size >= sizeof(UINT) ? group->cItems : 0;
  // The item count comes from the program that started the drag, so each descriptor must also fit
  // in the memory block: descriptor i ends at sizeof(UINT) + (i + 1) * sizeof(FILEDESCRIPTORW).
  for (UINT i = 0; i < count && sizeof(UINT) + (i + 1) * sizeof(FILEDESCRIPTORW) <= size; ++i) {
    std::vector<uint8_t> contents;
    if (!data->GetFileContentsStorage(static_cast<int>(i), &contents)) continue;
    WCHAR unique[MAX_PATH] = {};
    if (GetTempFileNameW(folder, u"MSG", 0, unique) == 0) continue;
    // GetTempFileNameW creates the file it names. Only the name is wanted, with .msg in place of
    // its extension, so the empty file is removed.
    DeleteFileW(unique);
    std::u16string path = unique;
    const size_t dot = path.find_last_of(u'.');
    path = (dot == std::u16string::npos ? path : path.substr(0, dot)) + u".msg";
    // CREATE_NEW fails if the .msg name is already taken, so an existing file is never
    // overwritten; that item is skipped.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) continue;
    DWORD written = 0;
    const bool ok = contents.empty() ||
                    (WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr) &&
                     written == contents.size());
    CloseHandle(file);
    // A file written only in part is deleted and not recorded, so no row can show a truncated
    // mail.
    if (!ok) {
      DeleteFileW(path.c_str());
      continue;
    }
    m_mailFiles.emplace_back(group->fgd[i].cFileName, path);
    saved.push_back(path);
  }
  GlobalUnlock(memory);
  GlobalFree(memory);
  return saved;
}

void xlistctrl::DeleteMailFiles() {
  for (const auto& [name, path] : m_mailFiles) DeleteFileW(path.c_str());
  m_mailFiles.clear();
}

// Appends to paths. False means that the data has no file list; a list with no files in it still
// returns true.
bool ReadDroppedPaths(COleDataObject* data, std::vector<std::u16string>& paths) {
  if (!data) return false;
  HGLOBAL memory = data->GetGlobalData(CF_HDROP);
  if (!memory) return false;
  auto drop = static_cast<HDROP>(memory);
  // The index 0xFFFFFFFF asks DragQueryFileW for the number of files.
  const UINT count = DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    WCHAR path[MAX_PATH] = {};
    DragQueryFileW(drop, i, path, MAX_PATH - 1);
    paths.push_back(path);
  }
  GlobalFree(memory);
  return true;
}

// Replaces dropped folders by the files found in them and drops what the filters refuse. Folders
// are searched by the include filter alone; the exclude filter takes effect in the check below.
bool CollectDroppedPaths(const xlistctrl& list, const std::vector<std::u16string>& dropped,
                         std::vector<std::u16string>& paths) {
  for (const std::u16string& path : dropped) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      FindFilesRecursive(path, list.m_includeFilter, paths);
    } else {
      paths.push_back(path);
    }
    // Runs from the end so that erasing an entry doesn't shift those still to be checked.
    for (size_t i = paths.size(); i-- > 0;) {
      const size_t dot = paths[i].find_last_of(u'.'), slash = paths[i].find_last_of(u'\\');
      // One path without an extension refuses the whole drop: paths is emptied, including what the
      // caller had in it, and false is returned. A dot before the last backslash belongs to a
      // folder name and doesn't count.
      if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) {
        paths.clear();
        return false;
      }
      if (!list.ExtensionAllowed(paths[i].substr(dot + 1))) paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return true;
}

}  // namespace kiv
