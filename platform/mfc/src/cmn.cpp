// The report list and its header, menus and the check list box.

#include <algorithm>
#include <string>

#include "mfc/afxcmn.h"
#include "win32/module.h"

IMPLEMENT_DYNAMIC(CHeaderCtrl, CWnd)
IMPLEMENT_DYNAMIC(CListCtrl, CWnd)
IMPLEMENT_DYNAMIC(CTreeCtrl, CWnd)
IMPLEMENT_DYNAMIC(CMenu, CObject)
IMPLEMENT_DYNAMIC(CRichEditCtrl, CWnd)

int CRichEditCtrl::GetTextRange(int first, int last, CString& text) const {
  // A reversed range becomes an empty one: 5 to 3 is read as 5 to 5, with a one-unit buffer for
  // the terminator.
  if (last < first) last = first;
  std::u16string buffer(static_cast<size_t>(last - first) + 1, u'\0');
  TEXTRANGEW range{{first, last}, buffer.data()};
  const int n = static_cast<int>(SendMessage(EM_GETTEXTRANGE, 0, reinterpret_cast<LPARAM>(&range)));
  // A negative result gives empty text, but the caller still gets the raw value back.
  buffer.resize(static_cast<size_t>(std::max(n, 0)));
  text = CString(buffer);
  return n;
}

CString CRichEditCtrl::GetSelText() const {
  long start = 0, end = 0;
  GetSel(start, end);
  // EM_GETSELTEXT is not told the buffer size, so the buffer must be sized from the selection
  // first. A selection from 2 to 6 needs 5 units, the last for the terminator.
  std::u16string buffer(static_cast<size_t>(end - start) + 1, u'\0');
  const int n = static_cast<int>(SendMessage(EM_GETSELTEXT, 0, reinterpret_cast<LPARAM>(buffer.data())));
  buffer.resize(static_cast<size_t>(std::max(n, 0)));
  return CString(buffer);
}
IMPLEMENT_DYNAMIC(CCheckListBox, CListBox)

// ---- CListCtrl

BOOL CListCtrl::Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
  return CWnd::Create(WC_LISTVIEWW, nullptr, dwStyle, rect, pParentWnd, nID);
}

namespace {

// A header object for a header bound to no object of this module: it only
// names the window and never destroys it.
class TemporaryHeader : public CHeaderCtrl {
 public:
  ~TemporaryHeader() override { m_hWnd = nullptr; }
};

}  // namespace

CHeaderCtrl* CListCtrl::GetHeaderCtrl() const {
  HWND header = reinterpret_cast<HWND>(SendMessage(LVM_GETHEADER));
  if (!header) return nullptr;
  // A header bound to an object of its own (a subclass) is that object.
  if (auto* bound = dynamic_cast<CHeaderCtrl*>(CWnd::FromHandlePermanent(header))) return bound;
  // One object per thread, pointed at a new window by each call that reaches here. Callers must
  // not delete it, nor keep it past the next call, which may make it name another list's header.
  static thread_local TemporaryHeader temporary;
  temporary.m_hWnd = header;
  return &temporary;
}

int CListCtrl::InsertColumn(int column, LPCWSTR heading, int format, int width, int subItem) {
  LVCOLUMNW c{};
  // A negative width or subitem leaves its mask bit out, so the control ignores the value stored
  // below. Width 80 with subitem -1 sends the format, text and width bits only.
  c.mask = LVCF_FMT | LVCF_TEXT | (width >= 0 ? LVCF_WIDTH : 0u) | (subItem >= 0 ? LVCF_SUBITEM : 0u);
  c.fmt = format;
  c.cx = width;
  c.pszText = const_cast<LPWSTR>(heading);
  c.iSubItem = subItem;
  return static_cast<int>(SendMessage(LVM_INSERTCOLUMNW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&c)));
}

int CListCtrl::InsertItem(int index, LPCWSTR text) {
  LVITEMW item{};
  item.mask = LVIF_TEXT;
  item.iItem = index;
  item.pszText = const_cast<LPWSTR>(text);
  return InsertItem(&item);
}

BOOL CListCtrl::SetItemText(int row, int subItem, LPCWSTR text) {
  // The row travels in the message's first parameter, so the structure needs just the subitem and
  // the text.
  LVITEMW item{};
  item.iSubItem = subItem;
  item.pszText = const_cast<LPWSTR>(text);
  return static_cast<BOOL>(SendMessage(LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item)));
}

CString CListCtrl::GetItemText(int row, int subItem) const {
  // Text is fetched into a fixed buffer, so at most 1023 units and a terminator fit and longer
  // text is cut. The returned length then trims the unused tail.
  std::u16string buffer(1024, u'\0');
  LVITEMW item{};
  item.iSubItem = subItem;
  item.pszText = buffer.data();
  item.cchTextMax = static_cast<int>(buffer.size());
  const LRESULT n = SendMessage(LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
  buffer.resize(static_cast<size_t>(n < 0 ? 0 : n));
  return CString(buffer);
}

BOOL CListCtrl::SetItemData(int row, DWORD_PTR data) {
  LVITEMW item{};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  item.lParam = static_cast<LPARAM>(data);
  return static_cast<BOOL>(SendMessage(LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item)));
}

DWORD_PTR CListCtrl::GetItemData(int row) const {
  LVITEMW item{};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  // Zero means either a failed lookup or a stored zero; the caller can't tell them apart.
  return SendMessage(LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)) ? static_cast<DWORD_PTR>(item.lParam) : 0;
}

BOOL CListCtrl::GetItemRect(int row, LPRECT rect, UINT code) const {
  if (!rect) return FALSE;
  // LVM_GETITEMRECT reads the wanted part of the row from the left field, then overwrites the
  // rectangle with the answer. The code must therefore be stored before the message is sent.
  rect->left = static_cast<LONG>(code);
  return static_cast<BOOL>(SendMessage(LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(rect)));
}

BOOL CListCtrl::SetItemState(int row, UINT state, UINT mask) {
  LVITEMW item{};
  item.state = state;
  // The mask names the state bits to change; bits outside it keep their value whatever the state
  // argument holds.
  item.stateMask = mask;
  return static_cast<BOOL>(SendMessage(LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item)));
}

// ---- CMenu

BOOL CMenu::LoadMenu(UINT id) { return Attach(::LoadMenuW(AfxGetResourceHandle(), MAKEINTRESOURCEW(id))); }

BOOL CMenu::Attach(HMENU menu) {
  // Refuses a null handle and a second menu, so a handle already held is not overwritten. To
  // replace one, call Detach or DestroyMenu first.
  if (!menu || m_hMenu) return FALSE;
  m_hMenu = menu;
  return TRUE;
}

HMENU CMenu::Detach() {
  HMENU menu = m_hMenu;
  m_hMenu = nullptr;
  return menu;
}

BOOL CMenu::DestroyMenu() {
  if (!m_hMenu) return FALSE;
  // Detaching first leaves the object empty whether or not the system call succeeds, so it can't
  // destroy the same handle twice.
  return ::DestroyMenu(Detach());
}

namespace {
class TemporaryMenu : public CMenu {
 public:
  // A submenu belongs to its parent menu. Dropping the handle here leaves the base destructor
  // nothing to destroy.
  ~TemporaryMenu() override { Detach(); }
};
}  // namespace

CMenu* CMenu::GetSubMenu(int position) const {
  HMENU sub = ::GetSubMenu(m_hMenu, position);
  if (!sub) return nullptr;
  static thread_local TemporaryMenu temporary;
  // Attach refuses while a handle is held, so the submenu of the previous call has to be let go
  // first. The returned object is shared by later calls on this thread, and the pointer must not
  // be kept across them.
  temporary.Detach();
  temporary.Attach(sub);
  return &temporary;
}

// ---- CCheckListBox

BEGIN_MESSAGE_MAP(CCheckListBox, CListBox)
  ON_WM_LBUTTONDOWN()
END_MESSAGE_MAP()

BOOL CCheckListBox::Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
  // Owner drawing is forced because the check squares exist only in DrawItem, and LBS_HASSTRINGS
  // makes the list keep the strings that DrawItem reads back for the labels.
  return CListBox::Create(dwStyle | LBS_OWNERDRAWFIXED | LBS_HASSTRINGS, rect, pParentWnd, nID);
}

void CCheckListBox::SetCheck(int index, int check) {
  // An index outside the list is ignored, so no mark is stored for a row that doesn't exist.
  if (index < 0 || index >= GetCount()) return;
  m_checkByIndex[index] = check;
  Invalidate();
}

int CCheckListBox::GetCheck(int index) const {
  // Rows that were never set have no entry and read as unchecked. The lookup uses find so that
  // reading adds no entry.
  auto it = m_checkByIndex.find(index);
  return it == m_checkByIndex.end() ? 0 : it->second;
}

void CCheckListBox::DrawItem(LPDRAWITEMSTRUCT item) {
  // The item id is -1 when an empty list is asked to draw its focus, and there is no row to paint
  // then.
  if (!item || static_cast<int>(item->itemID) < 0) return;
  CDC* dc = CDC::FromHandle(item->hDC);
  CRect row(item->rcItem);
  const int box = row.Height();
  // The check column is as wide as the row is high. For a row from 0,0 to 100,20 the square is 2,2
  // to 18,18, the mark inside it 5,5 to 15,15, and the label starts at x 22.
  CRect square(row.left + 2, row.top + 2, row.left + box - 2, row.bottom - 2);
  dc->FillSolidRect(&square, GetSysColor(COLOR_WINDOW));
  CBrush frame(GetSysColor(COLOR_BTNSHADOW));
  dc->FrameRect(&square, &frame);
  if (GetCheck(static_cast<int>(item->itemID))) {
    CRect mark = square;
    mark.DeflateRect(3, 3);
    dc->FillSolidRect(&mark, GetSysColor(COLOR_WINDOWTEXT));
  }
  CString text;
  GetText(static_cast<int>(item->itemID), text);
  CRect label(row.left + box + 2, row.top, row.right, row.bottom);
  dc->SetBkMode(TRANSPARENT);
  // DT_NOPREFIX shows an ampersand in the text as it is instead of underlining the next letter.
  dc->DrawText(text, &label, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
}

void CCheckListBox::OnLButtonDown(UINT, CPoint point) {
  BOOL outside = FALSE;
  // The row is looked up before the default handling, which may change the selection or scroll the
  // list.
  const UINT index = ItemFromPoint(point, outside);
  Default();
  // ItemFromPoint names the nearest row even for a point beyond the rows, so the flag has to be
  // tested before the index is used.
  if (outside) return;
  CRect row;
  GetItemRect(static_cast<int>(index), &row);
  // Only the box toggles the check.
  if (point.x < row.left + row.Height()) {
    // Any nonzero state turns to 0, and 0 turns to 1. With a row starting at x 0 and 20 high, a
    // click at x 19 toggles and one at x 20 doesn't.
    SetCheck(static_cast<int>(index), GetCheck(static_cast<int>(index)) ? 0 : 1);
    // Sent after the new state is stored, so a handler calling GetCheck sees the new value.
    // SetCheck itself sends no notification.
    if (HWND parent = ::GetParent(m_hWnd))
      ::SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(), CLBN_CHKCHANGE), reinterpret_cast<LPARAM>(m_hWnd));
  }
}

// ---- tab control, date and time picker, IP address control

IMPLEMENT_DYNAMIC(CTabCtrl, CWnd)
IMPLEMENT_DYNAMIC(CDateTimeCtrl, CWnd)
IMPLEMENT_DYNAMIC(CIPAddressCtrl, CWnd)

LONG CTabCtrl::InsertItem(int item, LPCWSTR text) {
  TCITEMW tab{};
  tab.mask = TCIF_TEXT;
  tab.pszText = const_cast<LPWSTR>(text);
  return static_cast<LONG>(SendMessage(TCM_INSERTITEMW, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&tab)));
}

BOOL CDateTimeCtrl::SetRange(const SYSTEMTIME* minimum, const SYSTEMTIME* maximum) {
  // Slot 0 is the minimum and slot 1 the maximum. The flags tell the control which slots hold a
  // bound, so a null argument leaves its slot zeroed and unflagged.
  SYSTEMTIME range[2]{};
  WPARAM flags = 0;
  if (minimum) {
    range[0] = *minimum;
    flags |= GDTR_MIN;
  }
  if (maximum) {
    range[1] = *maximum;
    flags |= GDTR_MAX;
  }
  return static_cast<BOOL>(SendMessage(DTM_SETRANGE, flags, reinterpret_cast<LPARAM>(range)));
}

DWORD CDateTimeCtrl::GetRange(SYSTEMTIME* minimum, SYSTEMTIME* maximum) const {
  SYSTEMTIME range[2]{};
  const auto flags = static_cast<DWORD>(SendMessage(DTM_GETRANGE, 0, reinterpret_cast<LPARAM>(range)));
  // Both slots are copied whatever the flags say, so callers must test GDTR_MIN and GDTR_MAX in
  // the result before using a bound.
  if (minimum) *minimum = range[0];
  if (maximum) *maximum = range[1];
  return flags;
}

int CIPAddressCtrl::GetAddress(BYTE& field0, BYTE& field1, BYTE& field2, BYTE& field3) const {
  DWORD address = 0;
  const int filled = GetAddress(address);
  // The first field is the highest byte of the packed value: 0x01020304 gives 1, 2, 3 and 4. The
  // return value is the one from the packed overload.
  field0 = static_cast<BYTE>(FIRST_IPADDRESS(address));
  field1 = static_cast<BYTE>(SECOND_IPADDRESS(address));
  field2 = static_cast<BYTE>(THIRD_IPADDRESS(address));
  field3 = static_cast<BYTE>(FOURTH_IPADDRESS(address));
  return filled;
}

// ---- CTreeCtrl

BOOL CTreeCtrl::Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
  return CWnd::Create(WC_TREEVIEWW, nullptr, dwStyle, rect, pParentWnd, nID);
}

HTREEITEM CTreeCtrl::InsertItem(LPCWSTR text, HTREEITEM parent, HTREEITEM after) {
  // Image index 0 is sent explicitly for both the normal and the selected state, since the
  // overload always sets the image bits in the mask.
  return InsertItem(text, 0, 0, parent, after);
}

HTREEITEM CTreeCtrl::InsertItem(LPCWSTR text, int image, int selectedImage, HTREEITEM parent, HTREEITEM after) {
  TVINSERTSTRUCTW insert{};
  insert.hParent = parent;
  insert.hInsertAfter = after;
  insert.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
  insert.item.pszText = const_cast<LPWSTR>(text);
  insert.item.iImage = image;
  insert.item.iSelectedImage = selectedImage;
  return reinterpret_cast<HTREEITEM>(SendMessage(TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&insert)));
}

CString CTreeCtrl::GetItemText(HTREEITEM item) const {
  // Room for 1023 units and a terminator; longer text is cut. A failed query gives an empty
  // string, the same as an item without text.
  WCHAR buffer[1024] = {};
  TVITEMW info{};
  info.mask = TVIF_TEXT | TVIF_HANDLE;
  info.hItem = item;
  info.pszText = buffer;
  info.cchTextMax = 1024;
  if (!SendMessage(TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&info))) return CString();
  return CString(buffer);
}

BOOL CTreeCtrl::SetItemText(HTREEITEM item, LPCWSTR text) {
  TVITEMW info{};
  info.mask = TVIF_TEXT | TVIF_HANDLE;
  info.hItem = item;
  info.pszText = const_cast<LPWSTR>(text);
  return static_cast<BOOL>(SendMessage(TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&info)));
}

DWORD_PTR CTreeCtrl::GetItemData(HTREEITEM item) const {
  TVITEMW info{};
  info.mask = TVIF_PARAM | TVIF_HANDLE;
  info.hItem = item;
  // As with the list, zero stands for both a failed query and a stored zero.
  return SendMessage(TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&info)) ? static_cast<DWORD_PTR>(info.lParam) : 0;
}

BOOL CTreeCtrl::SetItemData(HTREEITEM item, DWORD_PTR data) {
  TVITEMW info{};
  info.mask = TVIF_PARAM | TVIF_HANDLE;
  info.hItem = item;
  info.lParam = static_cast<LPARAM>(data);
  return static_cast<BOOL>(SendMessage(TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&info)));
}

// The point is in client coordinates. The result is null when no item is hit, and the flags are
// written in that case too, telling where the point fell.
HTREEITEM CTreeCtrl::HitTest(CPoint point, UINT* flags) const {
  TVHITTESTINFO info{};
  info.pt = POINT{point.x, point.y};
  const auto item = reinterpret_cast<HTREEITEM>(SendMessage(TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&info)));
  if (flags) *flags = info.flags;
  return item;
}
