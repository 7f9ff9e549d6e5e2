// The common controls of the MFC stand-in: the report list and its header
// (win32/commctrl.h), menus, the check list box, the tab control
// (win32/prsht.h), the date and time picker and the IP address control
// (win32/pickers.h). The tooltip control lives with the other controls in
// afxwin.h.
#pragma once

#include <map>

#include "mfc/afxwin.h"
#include "win32/commctrl.h"
#include "win32/menu.h"
#include "win32/pickers.h"
#include "win32/prsht.h"
#include "win32/treeview.h"
#include "win32/richedit.h"

// Typed wrappers that turn method calls into control messages, so the state of rows, items, tabs,
// text and dates stays in the window and the object mostly carries the handle inherited from CWnd.
// A call is packed into WPARAM and LPARAM, sent synchronously, and the LRESULT is cast back to the
// type the caller expects. Objects must therefore be bound to a window before these methods mean
// anything. The menu class differs: it holds a menu handle and calls the menu functions directly.
// The check list box differs too, keeping its check values in the object.
class CHeaderCtrl : public CWnd {
  DECLARE_DYNAMIC(CHeaderCtrl)

 public:
  int GetItemCount() const { return static_cast<int>(SendMessage(HDM_GETITEMCOUNT)); }
  // The caller sets item->mask first, since it selects which fields the header fills. For text,
  // the caller also supplies the buffer and its length.
  BOOL GetItem(int index, HDITEMW* item) const {
    return static_cast<BOOL>(SendMessage(HDM_GETITEMW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(item)));
  }
  BOOL SetItem(int index, HDITEMW* item) {
    return static_cast<BOOL>(SendMessage(HDM_SETITEMW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(item)));
  }
  BOOL GetItemRect(int index, LPRECT rect) const {
    return static_cast<BOOL>(SendMessage(HDM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(rect)));
  }
};

// Rows are addressed by their current index, which changes when rows are inserted, deleted or
// sorted. Code that must recognise a row later should rely on its item data instead.
class CListCtrl : public CWnd {
  DECLARE_DYNAMIC(CListCtrl)

 public:
  BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID);
  // The list's own header, as a temporary object unless bound elsewhere.
  CHeaderCtrl* GetHeaderCtrl() const;
  // The defaults of -1 for width and subItem stand for "not given", as in MFC.
  int InsertColumn(int column, LPCWSTR heading, int format = LVCFMT_LEFT, int width = -1, int subItem = -1);
  int GetColumnWidth(int column) const { return static_cast<int>(SendMessage(LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(column))); }
  // Only the low 16 bits of the width travel, because MAKELPARAM packs it into a word. A width of
  // -1 (LVSCW_AUTOSIZE) arrives as 0xFFFF and has to be read back as a signed short.
  BOOL SetColumnWidth(int column, int width) {
    return static_cast<BOOL>(SendMessage(LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(column), MAKELPARAM(width, 0)));
  }
  int GetItemCount() const { return static_cast<int>(SendMessage(LVM_GETITEMCOUNT)); }
  // The wanted row is item->iItem, not a separate argument. Use the returned index for later
  // calls, because a sorting list may place the row elsewhere; -1 means failure.
  int InsertItem(const LVITEMW* item) {
    return static_cast<int>(SendMessage(LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(item)));
  }
  int InsertItem(int index, LPCWSTR text);
  BOOL SetItemText(int row, int subItem, LPCWSTR text);
  CString GetItemText(int row, int subItem) const;
  BOOL SetItemData(int row, DWORD_PTR data);
  DWORD_PTR GetItemData(int row) const;
  // Later rows move up by one, so a loop that deletes several rows should run from the highest
  // index down. Deleting row 2 makes the old row 3 the new row 2.
  BOOL DeleteItem(int row) { return static_cast<BOOL>(SendMessage(LVM_DELETEITEM, static_cast<WPARAM>(row))); }
  BOOL DeleteAllItems() { return static_cast<BOOL>(SendMessage(LVM_DELETEALLITEMS)); }
  BOOL GetItemRect(int row, LPRECT rect, UINT code) const;
  // The search begins after start, so -1 includes row 0. To walk the selected rows, pass
  // LVNI_SELECTED, feed each result back as start, and stop at -1.
  int GetNextItem(int start, int flags) const {
    return static_cast<int>(SendMessage(LVM_GETNEXTITEM, static_cast<WPARAM>(start), flags));
  }
  BOOL SetItemState(int row, UINT state, UINT mask);
  // Only the bits named in mask are meaningful in the result, so ask for each state that will be
  // tested.
  UINT GetItemState(int row, UINT mask) const {
    return static_cast<UINT>(SendMessage(LVM_GETITEMSTATE, static_cast<WPARAM>(row), static_cast<LPARAM>(mask)));
  }
  // The compare function receives the item data of two rows, not their indexes, plus data as its
  // third argument. Rows need useful item data before sorting. Note the order here: data goes in
  // WPARAM and the function in LPARAM.
  BOOL SortItems(PFNLVCOMPARE compare, DWORD_PTR data) {
    return static_cast<BOOL>(SendMessage(LVM_SORTITEMS, data, reinterpret_cast<LPARAM>(compare)));
  }
  // With partialOK nonzero, a row that is already partly visible does not cause scrolling.
  BOOL EnsureVisible(int row, BOOL partialOK) {
    return static_cast<BOOL>(SendMessage(LVM_ENSUREVISIBLE, static_cast<WPARAM>(row), partialOK));
  }
  // Returns the list previously set for that kind, or null, so that the caller can deal with the
  // one it replaced.
  HIMAGELIST SetImageList(HIMAGELIST list, int kind) {
    return reinterpret_cast<HIMAGELIST>(SendMessage(LVM_SETIMAGELIST, static_cast<WPARAM>(kind), reinterpret_cast<LPARAM>(list)));
  }
  DWORD GetExtendedStyle() const { return static_cast<DWORD>(SendMessage(LVM_GETEXTENDEDLISTVIEWSTYLE)); }
  // The zero WPARAM means no mask, so the whole set of extended styles is replaced. To add one
  // style, combine it with GetExtendedStyle() first; passing it alone clears the others. Returns
  // the previous styles.
  DWORD SetExtendedStyle(DWORD style) {
    return static_cast<DWORD>(SendMessage(LVM_SETEXTENDEDLISTVIEWSTYLE, 0, static_cast<LPARAM>(style)));
  }
};

// The tree view (win32/treeview.h): items by handle, labels edited in place.
class CTreeCtrl : public CWnd {
  DECLARE_DYNAMIC(CTreeCtrl)

 public:
  BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID);
  HTREEITEM InsertItem(LPCWSTR text, HTREEITEM parent = TVI_ROOT, HTREEITEM after = TVI_LAST);
  HTREEITEM InsertItem(LPCWSTR text, int image, int selectedImage, HTREEITEM parent = TVI_ROOT,
                       HTREEITEM after = TVI_LAST);
  BOOL DeleteItem(HTREEITEM item) { return static_cast<BOOL>(SendMessage(TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(item))); }
  // Deleting TVI_ROOT removes the entire tree, so no walk over the items is needed.
  BOOL DeleteAllItems() { return DeleteItem(TVI_ROOT); }
  UINT GetCount() const { return static_cast<UINT>(SendMessage(TVM_GETCOUNT)); }
  // The height of every line; -1 goes back to the font's.
  short SetItemHeight(short height) {
    // The cast through unsigned short keeps the value to 16 bits: -1 is sent as 0xFFFF, not
    // sign-extended to the full width of WPARAM.
    return static_cast<short>(SendMessage(TVM_SETITEMHEIGHT, static_cast<WPARAM>(static_cast<unsigned short>(height))));
  }
  short GetItemHeight() const { return static_cast<short>(SendMessage(TVM_GETITEMHEIGHT)); }
  BOOL Expand(HTREEITEM item, UINT code) {
    return static_cast<BOOL>(SendMessage(TVM_EXPAND, code, reinterpret_cast<LPARAM>(item)));
  }
  // All the navigation helpers below go through this one message, differing only in the relation
  // code. Null means there is no such item. The root and caret lookups pass a null item because
  // those codes need no starting point.
  HTREEITEM GetNextItem(HTREEITEM item, UINT code) const {
    return reinterpret_cast<HTREEITEM>(SendMessage(TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(item)));
  }
  HTREEITEM GetRootItem() const { return GetNextItem(nullptr, TVGN_ROOT); }
  HTREEITEM GetSelectedItem() const { return GetNextItem(nullptr, TVGN_CARET); }
  HTREEITEM GetParentItem(HTREEITEM item) const { return GetNextItem(item, TVGN_PARENT); }
  HTREEITEM GetChildItem(HTREEITEM item) const { return GetNextItem(item, TVGN_CHILD); }
  HTREEITEM GetNextSiblingItem(HTREEITEM item) const { return GetNextItem(item, TVGN_NEXT); }
  // Tests for a child item that is really inserted. An item that merely shows an expand button
  // through cChildren gives FALSE here.
  BOOL ItemHasChildren(HTREEITEM item) const { return GetChildItem(item) != nullptr; }
  // A null item clears the selection.
  BOOL SelectItem(HTREEITEM item) {
    return static_cast<BOOL>(SendMessage(TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item)));
  }
  CString GetItemText(HTREEITEM item) const;
  BOOL SetItemText(HTREEITEM item, LPCWSTR text);
  DWORD_PTR GetItemData(HTREEITEM item) const;
  BOOL SetItemData(HTREEITEM item, DWORD_PTR data);
  HTREEITEM HitTest(CPoint point, UINT* flags = nullptr) const;
  // The edit over the label; null when the parent refused the editing.
  HWND EditLabel(HTREEITEM item) {
    return reinterpret_cast<HWND>(SendMessage(TVM_EDITLABELW, 0, reinterpret_cast<LPARAM>(item)));
  }
  // Nonzero cancel drops the typed text; zero ends the editing and offers the text to the parent
  // for acceptance.
  BOOL EndEditLabelNow(BOOL cancel) { return static_cast<BOOL>(SendMessage(TVM_ENDEDITLABELNOW, cancel)); }
  HWND GetEditControlWindow() const { return reinterpret_cast<HWND>(SendMessage(TVM_GETEDITCONTROL)); }
};

// A menu object; it destroys the menu it holds.
class CMenu : public CObject {
  DECLARE_DYNAMIC(CMenu)

 public:
  CMenu() = default;
  // Whatever handle is still held here is destroyed, so call Detach first when the menu must
  // outlive this object, for example after it was appended to another menu as a submenu.
  ~CMenu() override { DestroyMenu(); }
  HMENU m_hMenu = nullptr;
  operator HMENU() const { return m_hMenu; }
  HMENU GetSafeHmenu() const { return m_hMenu; }
  // From the current module state's resources.
  BOOL LoadMenu(UINT id);
  // The :: is needed: without it the name would find this member again instead of the system
  // function. Attach then makes the new menu this object's to destroy.
  BOOL CreatePopupMenu() { return Attach(::CreatePopupMenu()); }
  BOOL Attach(HMENU menu);
  HMENU Detach();
  BOOL DestroyMenu();
  // A submenu stays its menu's: the object is temporary.
  CMenu* GetSubMenu(int position) const;
  // The flags decide whether position is a zero-based place (MF_BYPOSITION) or a command id.
  // Deleting an item that opens a submenu destroys that submenu as well.
  BOOL DeleteMenu(UINT position, UINT flags) { return ::DeleteMenu(m_hMenu, position, flags); }
  // With MF_POPUP, id carries the submenu's handle, hence the pointer-sized type. The submenu then
  // belongs to this menu and is destroyed with it.
  BOOL AppendMenu(UINT flags, UINT_PTR id, LPCWSTR text) { return ::AppendMenuW(m_hMenu, flags, id, text); }
  int GetMenuItemCount() const { return ::GetMenuItemCount(m_hMenu); }
  // With TPM_RETURNCMD in flags the result is the chosen command id, or 0 for none, rather than a
  // plain success value.
  BOOL TrackPopupMenu(UINT flags, int x, int y, CWnd* owner, LPCRECT rect = nullptr) {
    return ::TrackPopupMenu(m_hMenu, flags, x, y, 0, owner ? owner->m_hWnd : nullptr, rect);
  }
};

// A list box whose items have check boxes: owner drawn (LBS_OWNERDRAWFIXED
// | LBS_HASSTRINGS), the box in the first item-height pixels of the row. A
// click on the box toggles the check and tells the parent CLBN_CHKCHANGE.
#define CLBN_CHKCHANGE 40
class CCheckListBox : public CListBox {
  DECLARE_DYNAMIC(CCheckListBox)

 public:
  BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID);
  void SetCheck(int index, int check);
  int GetCheck(int index) const;
  // Reached through the parent's owner-draw request, which is why the list box needs the
  // owner-drawn style.
  void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) override;

 protected:
  afx_msg void OnLButtonDown(UINT nFlags, CPoint point);
  DECLARE_MESSAGE_MAP()

 private:
  // Check values by row index, held in this object and not in the list box window.
  std::map<int, int> m_checkByIndex;
};

class CTabCtrl : public CWnd {
  DECLARE_DYNAMIC(CTabCtrl)

 public:
  int GetItemCount() const { return static_cast<int>(SendMessage(TCM_GETITEMCOUNT)); }
  int GetCurSel() const { return static_cast<int>(SendMessage(TCM_GETCURSEL)); }
  // Returns the previously selected tab, or -1. The control sends no TCN_SELCHANGE for this
  // message, so the caller must switch the visible content itself.
  int SetCurSel(int item) { return static_cast<int>(SendMessage(TCM_SETCURSEL, static_cast<WPARAM>(item))); }
  BOOL GetItem(int item, TCITEMW* tab) const {
    return static_cast<BOOL>(SendMessage(TCM_GETITEMW, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(tab)));
  }
  BOOL SetItem(int item, TCITEMW* tab) {
    return static_cast<BOOL>(SendMessage(TCM_SETITEMW, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(tab)));
  }
  LONG InsertItem(int item, LPCWSTR text);
};

// The rich edit control (win32/richedit.h); the dialog template makes it as
// a "RichEdit20W" window, bound with DDX_Control.
class CRichEditCtrl : public CWnd {
  DECLARE_DYNAMIC(CRichEditCtrl)

 public:
  void GetSel(long& start, long& end) const {
    // Goes through a CHARRANGE because its fields are LONG, while the caller's variables are long,
    // which can be wider.
    CHARRANGE range{};
    SendMessage(EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&range));
    start = range.cpMin;
    end = range.cpMax;
  }
  void GetSel(CHARRANGE& range) const { SendMessage(EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&range)); }
  // The pair 0 and -1 selects all the text; equal values place the caret without selecting.
  void SetSel(long start, long end) {
    CHARRANGE range{static_cast<LONG>(start), static_cast<LONG>(end)};
    SendMessage(EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&range));
  }
  void SetSel(CHARRANGE& range) { SendMessage(EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&range)); }
  // With nothing selected, the text is inserted at the caret. The default leaves the change out of
  // the undo history.
  void ReplaceSel(LPCWSTR text, BOOL canUndo = FALSE) {
    SendMessage(EM_REPLACESEL, static_cast<WPARAM>(canUndo), reinterpret_cast<LPARAM>(text));
  }
  void Clear() { SendMessage(WM_CLEAR); }
  void Copy() { SendMessage(WM_COPY); }
  void Cut() { SendMessage(WM_CUT); }
  void Paste() { SendMessage(WM_PASTE); }
  void PasteSpecial(UINT format, DWORD aspect = 0, void* metafile = nullptr) {
    // A local structure is enough, because SendMessage returns only after the control has handled
    // the message.
    REPASTESPECIAL special{aspect, reinterpret_cast<DWORD_PTR>(metafile)};
    SendMessage(EM_PASTESPECIAL, format, reinterpret_cast<LPARAM>(&special));
  }
  DWORD GetSelectionCharFormat(CHARFORMAT2W& format) const {
    // The control tells the versions of the format structure apart by cbSize, so it is set before
    // each of these format messages. On return, dwMask shows which attributes are uniform across
    // the selection.
    format.cbSize = sizeof format;
    return static_cast<DWORD>(SendMessage(EM_GETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format)));
  }
  // Only the attributes named in format.dwMask are applied, so the caller must set it along with
  // the values.
  BOOL SetSelectionCharFormat(CHARFORMAT2W& format) {
    format.cbSize = sizeof format;
    return static_cast<BOOL>(SendMessage(EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format)));
  }
  DWORD GetDefaultCharFormat(CHARFORMAT2W& format) const {
    format.cbSize = sizeof format;
    return static_cast<DWORD>(SendMessage(EM_GETCHARFORMAT, SCF_DEFAULT, reinterpret_cast<LPARAM>(&format)));
  }
  BOOL SetDefaultCharFormat(CHARFORMAT2W& format) {
    format.cbSize = sizeof format;
    return static_cast<BOOL>(SendMessage(EM_SETCHARFORMAT, SCF_DEFAULT, reinterpret_cast<LPARAM>(&format)));
  }
  DWORD GetEventMask() const { return static_cast<DWORD>(SendMessage(EM_GETEVENTMASK)); }
  // Replaces the whole mask and returns the old one. To add a notification, combine its bit with
  // GetEventMask(); a notification whose bit is absent is not sent to the parent.
  DWORD SetEventMask(DWORD mask) { return static_cast<DWORD>(SendMessage(EM_SETEVENTMASK, 0, static_cast<LPARAM>(mask))); }
  // In characters as WM_GETTEXT gives them (a line break counts two).
  long GetTextLength() const { return static_cast<long>(SendMessage(WM_GETTEXTLENGTH)); }
  // Code page 1200 is UTF-16, matching the wide text used here. The request structure travels in
  // WPARAM, not LPARAM.
  long GetTextLengthEx(DWORD flags, UINT codepage = 1200) const {
    GETTEXTLENGTHEX how{flags, codepage};
    return static_cast<long>(SendMessage(EM_GETTEXTLENGTHEX, reinterpret_cast<WPARAM>(&how)));
  }
  BOOL GetModify() const { return static_cast<BOOL>(SendMessage(EM_GETMODIFY)); }
  void SetModify(BOOL modified = TRUE) { SendMessage(EM_SETMODIFY, static_cast<WPARAM>(modified)); }
  // The unnamed second argument is accepted but ignored.
  void HideSelection(BOOL hide, BOOL) { SendMessage(EM_HIDESELECTION, static_cast<WPARAM>(hide)); }
  int CharFromPos(CPoint point) const {
    // A rich edit control takes a pointer to the point, unlike a plain edit control, which takes
    // the coordinates packed into LPARAM.
    POINTL at{point.x, point.y};
    return static_cast<int>(SendMessage(EM_CHARFROMPOS, 0, reinterpret_cast<LPARAM>(&at)));
  }
  CPoint PosFromChar(UINT character) const {
    // Starts at zero, so a message that fills nothing in yields the point (0, 0). The control
    // writes through WPARAM, and the character index goes in LPARAM.
    POINTL at{};
    SendMessage(EM_POSFROMCHAR, reinterpret_cast<WPARAM>(&at), static_cast<LPARAM>(character));
    return CPoint(static_cast<int>(at.x), static_cast<int>(at.y));
  }
  // Characters [first, last) as the control counts them (a line break is one).
  int GetTextRange(int first, int last, CString& text) const;
  CString GetSelText() const;
};

// The date and time picker. Times are SYSTEMTIME (MFC also takes CTime and
// COleDateTime, which this stand-in does not have).
class CDateTimeCtrl : public CWnd {
  DECLARE_DYNAMIC(CDateTimeCtrl)

 public:
  // GDT_VALID with the moment, GDT_NONE, or GDT_ERROR.
  DWORD GetTime(SYSTEMTIME* time) const {
    return static_cast<DWORD>(SendMessage(DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(time)));
  }
  // Null: no moment (a picker with DTS_SHOWNONE only).
  BOOL SetTime(const SYSTEMTIME* time = nullptr) {
    return static_cast<BOOL>(
        SendMessage(DTM_SETSYSTEMTIME, time ? GDT_VALID : GDT_NONE, reinterpret_cast<LPARAM>(time)));
  }
  // A null limit is no limit.
  BOOL SetRange(const SYSTEMTIME* minimum, const SYSTEMTIME* maximum);
  // The returned flags, GDTR_MIN and GDTR_MAX, tell which limits are set; check them before using
  // either time.
  DWORD GetRange(SYSTEMTIME* minimum, SYSTEMTIME* maximum) const;
  // A null format puts the control back to the default format for its style.
  BOOL SetFormat(LPCWSTR format) {
    return static_cast<BOOL>(SendMessage(DTM_SETFORMATW, 0, reinterpret_cast<LPARAM>(format)));
  }
};

class CIPAddressCtrl : public CWnd {
  DECLARE_DYNAMIC(CIPAddressCtrl)

 public:
  void SetAddress(DWORD address) { SendMessage(IPM_SETADDRESS, 0, static_cast<LPARAM>(address)); }
  void SetAddress(BYTE field0, BYTE field1, BYTE field2, BYTE field3) {
    // The first field becomes the highest byte: 1, 2, 3, 4 gives 0x01020304.
    SetAddress(MAKEIPADDRESS(field0, field1, field2, field3));
  }
  // The count of fields that are not blank (blank fields read as 0).
  int GetAddress(DWORD& address) const {
    return static_cast<int>(SendMessage(IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&address)));
  }
  int GetAddress(BYTE& field0, BYTE& field1, BYTE& field2, BYTE& field3) const;
  void ClearAddress() { SendMessage(IPM_CLEARADDRESS); }
  // True only when all four fields are empty, which differs from an address whose fields are 0.
  BOOL IsBlank() const { return static_cast<BOOL>(SendMessage(IPM_ISBLANK)); }
};
