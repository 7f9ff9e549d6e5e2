// The scripted user: queued scripts, the records of modal dialogs, and what
// a user can see and do in a dialog.

#include "win32/dialog_user.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "win32/commctrl.h"
#include "win32/controls.h"
#include "win32/dialog.h"
#include "win32/gdi.h"
#include "win32/input.h"
#include "win32/pickers.h"
#include "win32/prsht.h"
#include "gdi_internal.h"
#include "win32/text.h"
#include "win32/treeview.h"
#include "window_internal.h"

namespace {

// State shared by the script queue, the dialog records and RunModalUser, one set for the whole
// process. The mutex guards the three other fields. Scripts wait under their dialog's template id,
// oldest first; records stand in the order in which dialogs finished, so a dialog opened from
// within another comes before the outer one; there is one observer, replaced as a whole.
struct Users {
  std::mutex mu;
  std::map<int, std::deque<qw::DialogScript>> scripts;
  std::vector<qw::DialogRecord> records;
  std::function<void(const qw::DialogRecord&)> observer;
};

// Construction happens on the first call and is thread-safe by the rules for function-local
// statics. The reference comes back unlocked: callers take the mutex themselves.
Users& TheUsers() {
  static auto* users = new Users;  // outlives every static destructor
  return *users;
}

// Removes and returns the oldest script for this template id, or null if none waits, which
// RunModalUser takes to mean an unexpected dialog. The script is moved out under the lock but run
// by the caller after it is released, so a script may queue others or open a nested dialog without
// locking the same mutex twice.
qw::DialogScript TakeScript(int templateId) {
  Users& u = TheUsers();
  std::lock_guard<std::mutex> lock(u.mu);
  auto it = u.scripts.find(templateId);
  if (it == u.scripts.end() || it->second.empty()) return nullptr;
  qw::DialogScript script = std::move(it->second.front());
  it->second.pop_front();
  // Drops a used-up queue, so that the map keeps only ids with scripts still waiting.
  if (it->second.empty()) u.scripts.erase(it);
  return script;
}

// Gone, or a dialog that EndDialog ended. Any other window holding controls
// can be used as well.
bool Ended(HWND dialog) {
  if (!IsWindow(dialog)) return true;
  LONG_PTR ended = 0;
  return qw::detail::GetDialogSlot(dialog, qw::detail::kSlotEnded, &ended) && ended != 0;
}

// A null window gives an empty string. The buffer has one more unit than the reported length, for
// the terminator, and then shrinks to what was really copied: for "abc" it is made 4 long and cut
// to 3.
std::u16string TextOf(HWND window) {
  const int n = window ? GetWindowTextLengthW(window) : 0;
  if (n <= 0) return {};
  std::u16string text(static_cast<size_t>(n) + 1, u'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), n + 1)));
  return text;
}

// An index that names no entry makes CB_GETLBTEXTLEN answer CB_ERR (-1), which comes back as an
// empty string. The extra unit in the buffer takes the terminator that CB_GETLBTEXT writes.
std::u16string ComboText(HWND combo, LRESULT index) {
  const LRESULT n = SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
  if (n < 0) return {};
  std::u16string text(static_cast<size_t>(n) + 1, u'\0');
  SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(n));
  return text;
}

std::string Id(int id) { return std::to_string(id); }

// The button type is a number in the low style bits, not a set of flags, so it is masked and
// compared whole. A bit test would go wrong: BS_GROUPBOX (7) contains all the bits of
// BS_AUTOCHECKBOX (3). Radio buttons do not count as checkable.
bool Checkable(HWND button) {
  const DWORD type = static_cast<DWORD>(GetWindowLongPtrW(button, GWL_STYLE)) & BS_TYPEMASK;
  return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE;
}

// CB_SETCURSEL does not notify the parent, so the CBN_SELCHANGE that a user's choice would cause
// is sent by hand. It goes out after the selection is set, because a handler usually reads the new
// selection. Choosing the entry that is already selected sends nothing.
void Select(HWND combo, LRESULT index) {
  const LRESULT before = SendMessageW(combo, CB_GETCURSEL, 0, 0);
  SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  if (before == index) return;
  if (HWND parent = GetParent(combo))
    SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(combo), CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
}

}  // namespace

namespace qw {

DialogUser::DialogUser(HWND dialog) : dialog_(dialog) {}

// The id starts at 0, which is the answer for a window that has no template id to read.
int DialogUser::TemplateId() const {
  LONG_PTR id = 0;
  qw::detail::GetDialogSlot(dialog_, qw::detail::kSlotTemplateId, &id);
  return static_cast<int>(id);
}

bool DialogUser::Ended() const { return ::Ended(dialog_); }

// Finds a control by id, first among the dialog's own children, then one level down in its visible
// child dialogs. Pages of a tabbed dialog may reuse ids: the hidden ones are passed over, so the
// id leads to the control on the shown page. A direct child wins even while it is hidden. Callers
// get null for a closed dialog or an unknown id.
HWND DialogUser::Item(int id) const {
  if (!IsWindow(dialog_)) return nullptr;
  if (HWND own = GetDlgItem(dialog_, id)) return own;
  // A shown page inside the dialog shows its controls as part of it.
  for (HWND c = GetWindow(dialog_, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    WCHAR name[16];
    if (!IsWindowVisible(c) || !GetClassNameW(c, name, 16) || !qw::EqualsNoCase(name, qw::detail::kDialogClass))
      continue;
    if (HWND inner = GetDlgItem(c, id)) return inner;
  }
  return nullptr;
}

std::u16string DialogUser::Caption() const { return IsWindow(dialog_) ? TextOf(dialog_) : std::u16string(); }

std::u16string DialogUser::Text(int id) const { return TextOf(Item(id)); }

// Only BST_CHECKED counts; the indeterminate state of a three-state box reads as false, and so
// does a control that is missing or no button.
bool DialogUser::IsChecked(int id) const {
  HWND control = Item(id);
  return control && IsKind(control, WC_BUTTONW) && SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// A control is usable only if the windows around it are enabled too, so the walk goes up through
// the page and the dialog that hold it.
bool DialogUser::IsEnabled(int id) const {
  HWND control = Item(id);
  if (!control) return false;
  for (HWND w = control; w && w != GetDesktopWindow(); w = GetParent(w)) {
    if (!IsWindowEnabled(w)) return false;
    // GetParent returns the owner for a top-level window. The walk therefore ends at the first
    // window without WS_CHILD, after testing it; otherwise the owner, which is normally disabled
    // while a modal dialog is up, would make the dialog's controls look disabled.
    if (!(GetWindowLongPtrW(w, GWL_STYLE) & WS_CHILD)) break;
  }
  return true;
}

// IsWindowVisible also looks at the parents, so a control on a hidden page is not visible even if
// its own style says so.
bool DialogUser::IsVisible(int id) const {
  HWND control = Item(id);
  return control && IsWindowVisible(control);
}

// A missing control and one that is not a combo box both give an empty list. The position in the
// result is the combo box index, which Choose relies on.
std::vector<std::u16string> DialogUser::Items(int id) const {
  std::vector<std::u16string> items;
  HWND combo = Item(id);
  if (!combo || !IsKind(combo, WC_COMBOBOXW)) return items;
  const LRESULT n = SendMessageW(combo, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < n; ++i) items.push_back(ComboText(combo, i));
  return items;
}

// -1 stands both for no combo box under this id and for a combo box with nothing selected, as
// CB_ERR has that value too.
int DialogUser::Selection(int id) const {
  HWND combo = Item(id);
  if (!combo || !IsKind(combo, WC_COMBOBOXW)) return -1;
  return static_cast<int>(SendMessageW(combo, CB_GETCURSEL, 0, 0));
}

std::u16string DialogUser::SelectedText(int id) const {
  const int selection = Selection(id);
  return selection < 0 ? std::u16string() : ComboText(Item(id), selection);
}

// Returns 0 when nothing is selected, so a caller who has entries storing 0 must ask Selection to
// tell the two apart.
LPARAM DialogUser::SelectedData(int id) const {
  const int selection = Selection(id);
  return selection < 0 ? 0 : SendMessageW(Item(id), CB_GETITEMDATA, static_cast<WPARAM>(selection), 0);
}

// A hidden control shows no tip, so it gives an empty string; a disabled one is still asked.
std::u16string DialogUser::ToolTip(int id) const {
  HWND control = Item(id);
  return control && IsWindowVisible(control) ? qw::detail::ToolTipTextFor(control) : std::u16string();
}

std::u16string DialogUser::ShownToolTip() const { return qw::ShownToolTipText(); }

// Window class names are case-insensitive, hence the comparison. GetClassNameW returns 0 for a
// null or dead window, which makes the answer false, so the tree view clicks can pass the result
// of Item without testing it first.
bool DialogUser::IsKind(HWND control, std::u16string_view className) const {
  WCHAR name[64];
  return GetClassNameW(control, name, 64) > 0 && qw::EqualsNoCase(name, className);
}

// Adds one line such as "click 5: disabled" to the refusals. The false result is there so that
// callers can write "return Refuse(...)" or put it after "||" and fail in the same expression.
bool DialogUser::Refuse(const std::string& action, const std::string& why) {
  refused_.push_back(action + ": " + why);
  return false;
}

// The gate for actions on a control: it must be one a person could use now. The first failing test
// gives the reason, in the order closed, missing, hidden, disabled, and exactly one refusal is
// recorded. Callers that get null return false without adding another. The read-only queries go
// through Item instead, so they can look at hidden or disabled controls and leave no refusal.
HWND DialogUser::Reach(int id, const std::string& action) {
  if (Ended()) return (Refuse(action, "the dialog is closed"), nullptr);
  HWND control = Item(id);
  if (!control) return (Refuse(action, "no such control"), nullptr);
  if (!IsVisible(id)) return (Refuse(action, "hidden"), nullptr);
  if (!IsEnabled(id)) return (Refuse(action, "disabled"), nullptr);
  return control;
}

bool DialogUser::Click(int id) {
  const std::string action = "click " + Id(id);
  HWND control = Reach(id, action);
  if (!control) return false;
  // A static control with SS_NOTIFY reports clicks to its parent, so it is clicked with the
  // pointer at its centre. One without that style falls through and is refused as not a button.
  if (IsKind(control, WC_STATICW) && (GetWindowLongPtrW(control, GWL_STYLE) & SS_NOTIFY)) {
    RECT client;
    GetClientRect(control, &client);
    return LeftClickAtWindow(control, client.right / 2, client.bottom / 2);
  }
  if (!IsKind(control, WC_BUTTONW)) return Refuse(action, "not a button");
  // BM_CLICK runs the button's press and release, and with them the parent's handler, before it
  // returns. The handler may end the dialog; Pump then stops by itself.
  SendMessageW(control, BM_CLICK, 0, 0);
  Pump();
  return true;
}

// Clicks only if the state differs, so asking for the present state runs no handler. The result is
// read back from the box rather than assumed: a box without an automatic type changes only if its
// parent changes it, and then the answer may be false with no refusal recorded.
bool DialogUser::SetChecked(int id, bool checked) {
  const std::string action = std::string(checked ? "check " : "uncheck ") + Id(id);
  HWND control = Reach(id, action);
  if (!control) return false;
  if (!IsKind(control, WC_BUTTONW) || !Checkable(control)) return Refuse(action, "not a check box");
  if (IsChecked(id) != checked) {
    SendMessageW(control, BM_CLICK, 0, 0);
    Pump();
  }
  return IsChecked(id) == checked;
}

// The text must match an entry exactly, case included, and the first of equal entries is taken.
// Choosing the entry already selected succeeds, but Select sends no notice for it.
bool DialogUser::Choose(int id, std::u16string_view text) {
  const std::string action = "choose \"" + qw::WideToUtf8(text) + "\" in " + Id(id);
  HWND control = Reach(id, action);
  if (!control) return false;
  if (!IsKind(control, WC_COMBOBOXW)) return Refuse(action, "not a combo box");
  const std::vector<std::u16string> items = Items(id);
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] != text) continue;
    Select(control, static_cast<LRESULT>(i));
    Pump();
    return true;
  }
  return Refuse(action, "no such entry");
}

// Works like Choose, but finds the entry by the value stored with it, which helps where the
// visible text varies. The first entry with that value wins.
bool DialogUser::ChooseData(int id, LPARAM data) {
  const std::string action = "choose data " + std::to_string(data) + " in " + Id(id);
  HWND control = Reach(id, action);
  if (!control) return false;
  if (!IsKind(control, WC_COMBOBOXW)) return Refuse(action, "not a combo box");
  const LRESULT n = SendMessageW(control, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    if (SendMessageW(control, CB_GETITEMDATA, static_cast<WPARAM>(i), 0) != data) continue;
    Select(control, i);
    Pump();
    return true;
  }
  return Refuse(action, "no such entry");
}

// One element for each row, even where the length query fails: LB_ERR (-1) is raised to 0 and
// gives an empty string. This keeps positions equal to list box indexes, which PickInList,
// ControlChooseInList and SelectedInList send back to the control.
std::vector<std::u16string> DialogUser::ListItems(int id) const {
  std::vector<std::u16string> items;
  HWND list = Item(id);
  if (!list || !IsKind(list, WC_LISTBOXW)) return items;
  const LRESULT n = SendMessageW(list, LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    const LRESULT length = SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0);
    std::u16string text(static_cast<size_t>(std::max<LRESULT>(0, length)) + 1, u'\0');
    SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(std::max<LRESULT>(0, length)));
    items.push_back(text);
  }
  return items;
}

namespace {

// The edit a user types into: the control itself, or a combo box's edit part.
HWND EditOf(HWND control) {
  WCHAR name[32];
  if (GetClassNameW(control, name, 32) > 0 && qw::EqualsNoCase(name, WC_COMBOBOXW)) {
    COMBOBOXINFO info{};
    // GetComboBoxInfo checks the size field, so it has to be set before the call.
    info.cbSize = sizeof info;
    return GetComboBoxInfo(control, &info) ? info.hwndItem : nullptr;
  }
  return GetClassNameW(control, name, 32) > 0 &&
                 (qw::EqualsNoCase(name, WC_EDITW) || qw::EqualsNoCase(name, u"RichEdit20W"))
             ? control
             : nullptr;
}

// Shared by ChooseInList and DoubleClickInList; it records no refusal itself, so callers add one
// on false. The first row with exactly this text is used. For a box with a single selection the
// index is set directly and the notices a user would cause are sent by hand, since LB_SETCURSEL
// sends none.
bool PickInList(DialogUser& user, int id, std::u16string_view text, bool twice) {
  HWND list = user.Item(id);
  if (user.Ended() || !list || !IsWindowVisible(list) || !IsWindowEnabled(list)) return false;
  const std::vector<std::u16string> items = user.ListItems(id);
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] != text) continue;
    // LB_SETCURSEL is meant for single-selection boxes only, so these styles need a real click.
    if (GetWindowLongPtrW(list, GWL_STYLE) & (LBS_EXTENDEDSEL | LBS_MULTIPLESEL)) {
      // A box of several selections: a click on the entry, as a person makes it.
      RECT r{};
      SendMessageW(list, LB_GETITEMRECT, i, reinterpret_cast<LPARAM>(&r));
      // The point lies 2 pixels inside the right edge, halfway down the row: a row of (0, 16, 100,
      // 32) is clicked at (98, 24).
      PostMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(r.right - 2, (r.top + r.bottom) / 2));
      PostMessageW(list, WM_LBUTTONUP, 0, MAKELPARAM(r.right - 2, (r.top + r.bottom) / 2));
      user.Pump();
      return true;
    }
    const LRESULT before = SendMessageW(list, LB_GETCURSEL, 0, 0);
    SendMessageW(list, LB_SETCURSEL, i, 0);
    const bool notify = (GetWindowLongPtrW(list, GWL_STYLE) & LBS_NOTIFY) != 0;
    HWND parent = GetParent(list);
    // A list box without LBS_NOTIFY tells its parent nothing, and picking the selected row again
    // is no change. For a double click, LBN_DBLCLK follows the selection change, as it does with a
    // mouse, so its handler finds the new row selected.
    if (notify && parent && before != static_cast<LRESULT>(i))
      SendMessageW(parent, WM_COMMAND, MAKEWPARAM(id, LBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
    if (notify && parent && twice)
      SendMessageW(parent, WM_COMMAND, MAKEWPARAM(id, LBN_DBLCLK), reinterpret_cast<LPARAM>(list));
    user.Pump();
    return true;
  }
  return false;
}

}  // namespace

// Reads the table cell by cell, with the number of columns taken from the header control. Column 0
// is the item's own text and the others are its subitems. Each row has one string per column,
// empty where there is no text; a cell is cut at 1023 units, the buffer less its terminator.
std::vector<std::vector<std::u16string>> DialogUser::ListViewRows(int id) const {
  std::vector<std::vector<std::u16string>> rows;
  HWND list = Item(id);
  if (!list || !IsKind(list, WC_LISTVIEWW)) return rows;
  HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
  const LRESULT columns = SendMessageW(header, HDM_GETITEMCOUNT, 0, 0);
  const LRESULT count = SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
  for (LRESULT r = 0; r < count; ++r) {
    std::vector<std::u16string> row;
    for (LRESULT c = 0; c < columns; ++c) {
      WCHAR text[1024] = {};
      LVITEMW item{};
      item.iSubItem = static_cast<int>(c);
      item.pszText = text;
      item.cchTextMax = 1024;
      SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(r), reinterpret_cast<LPARAM>(&item));
      row.emplace_back(text);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The header is a window of its own inside the list view and HDM_GETITEMRECT answers in its client
// coordinates, so the click goes to the header and not to the list.
bool DialogUser::ClickColumn(int id, int column) {
  const std::string action = "click column " + std::to_string(column) + " of " + Id(id);
  HWND list = Reach(id, action);
  if (!list) return false;
  if (!IsKind(list, WC_LISTVIEWW)) return Refuse(action, "not a list view");
  HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
  RECT r{};
  if (!header || !SendMessageW(header, HDM_GETITEMRECT, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&r)))
    return Refuse(action, "no such column");
  return LeftClickAtWindow(header, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

bool DialogUser::ClickRow(int id, int row) {
  const std::string action = "click row " + std::to_string(row) + " of " + Id(id);
  HWND list = Reach(id, action);
  if (!list) return false;
  if (!IsKind(list, WC_LISTVIEWW)) return Refuse(action, "not a list view");
  // LVM_GETITEMRECT takes the wanted part of the item in the left field and then overwrites the
  // whole rectangle, so LVIR_BOUNDS must be set anew before each call.
  RECT r{LVIR_BOUNDS, 0, 0, 0};
  if (!SendMessageW(list, LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&r)))
    return Refuse(action, "no such row");
  return LeftClickAtWindow(list, r.left + 2, (r.top + r.bottom) / 2);
}

// Control is put down before the checks, so all paths have to run on to the release at the end.
// That is why refusals here do not return early: a return in the middle would leave Control held
// for later actions.
bool DialogUser::ControlClickRow(int id, int row) {
  qw::detail::SetButtonDown(VK_CONTROL, true);
  const std::string action = "control-click row " + std::to_string(row) + " of " + Id(id);
  HWND list = Reach(id, action);
  bool done = false;
  RECT r{LVIR_BOUNDS, 0, 0, 0};
  if (list && !IsKind(list, WC_LISTVIEWW)) {
    Refuse(action, "not a list view");
  } else if (list && !SendMessageW(list, LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&r))) {
    Refuse(action, "no such row");
  } else if (list && PointAtWindow(list, r.left + 2, (r.top + r.bottom) / 2)) {
    PostMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON | MK_CONTROL, MAKELPARAM(r.left + 2, (r.top + r.bottom) / 2));
    PostMessageW(list, WM_LBUTTONUP, MK_CONTROL, MAKELPARAM(r.left + 2, (r.top + r.bottom) / 2));
    // The posted clicks are handled here, while Control is still down, so a handler that asks for
    // the key state agrees with the MK_CONTROL flag in the message.
    Pump();
    done = true;
  }
  qw::detail::SetButtonDown(VK_CONTROL, false);
  return done;
}

// A row of 0 or more is double-clicked near its left edge. A negative row means the empty space
// below the rows, for dialogs that react to a double click on no item.
bool DialogUser::DoubleClickRow(int id, int row) {
  const std::string action = "double-click row " + std::to_string(row) + " of " + Id(id);
  HWND list = Reach(id, action);
  if (!list) return false;
  if (!IsKind(list, WC_LISTVIEWW)) return Refuse(action, "not a list view");
  POINT at{2, 0};
  if (row >= 0) {
    RECT r{LVIR_BOUNDS, 0, 0, 0};
    if (!SendMessageW(list, LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&r)))
      return Refuse(action, "no such row");
    at.y = (r.top + r.bottom) / 2;
  } else {
    RECT client;
    GetClientRect(list, &client);
    at.y = client.bottom - 2;
    const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    RECT last{LVIR_BOUNDS, 0, 0, 0};
    // The last row must end above the chosen point. With a client height of 100 the point is at y
    // = 98: a last row ending at 97 leaves room, one ending at 98 or lower down is refused. An
    // empty list has room anyway.
    if (count > 0 && SendMessageW(list, LVM_GETITEMRECT, static_cast<WPARAM>(count - 1), reinterpret_cast<LPARAM>(&last)) &&
        last.bottom >= at.y)
      return Refuse(action, "no empty space below the rows");
  }
  // A double click arrives as down, up, double-click, up. The first pair comes from the ordinary
  // click; the second press is posted as WM_LBUTTONDBLCLK in place of a second down message.
  if (!LeftClickAtWindow(list, at.x, at.y)) return false;
  PostMessageW(list, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(at.x, at.y));
  PostMessageW(list, WM_LBUTTONUP, 0, MAKELPARAM(at.x, at.y));
  Pump();
  return true;
}

// Control-clicks the first row with exactly this text, which in an extended-selection box toggles
// that row and keeps the others. All refusals come before Control is put down, so the early
// returns cannot leave it held.
bool DialogUser::ControlChooseInList(int id, std::u16string_view text) {
  const std::string action = "control-choose \"" + qw::WideToUtf8(text) + "\" in " + Id(id);
  HWND list = Reach(id, action);
  if (!list) return false;
  if (!IsKind(list, WC_LISTBOXW)) return Refuse(action, "not a list box");
  const std::vector<std::u16string> items = ListItems(id);
  const auto it = std::find(items.begin(), items.end(), text);
  if (it == items.end()) return Refuse(action, "no such entry");
  RECT r{};
  SendMessageW(list, LB_GETITEMRECT, static_cast<WPARAM>(it - items.begin()), reinterpret_cast<LPARAM>(&r));
  qw::detail::SetButtonDown(VK_CONTROL, true);
  PostMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON | MK_CONTROL, MAKELPARAM(r.right - 2, (r.top + r.bottom) / 2));
  PostMessageW(list, WM_LBUTTONUP, MK_CONTROL, MAKELPARAM(r.right - 2, (r.top + r.bottom) / 2));
  Pump();
  // Released only after Pump, since the posted clicks are handled there and must find the key
  // down.
  qw::detail::SetButtonDown(VK_CONTROL, false);
  return true;
}

// LB_GETSEL answers above 0 for a selected row, 0 for an unselected one and -1 on error, hence the
// comparison. It works for boxes of one or several selections.
std::vector<std::u16string> DialogUser::SelectedInList(int id) const {
  std::vector<std::u16string> selected;
  HWND list = Item(id);
  if (!list || !IsKind(list, WC_LISTBOXW)) return selected;
  const std::vector<std::u16string> items = ListItems(id);
  for (size_t i = 0; i < items.size(); ++i)
    if (SendMessageW(list, LB_GETSEL, i, 0) > 0) selected.push_back(items[i]);
  return selected;
}

bool DialogUser::ChooseInList(int id, std::u16string_view text) {
  const std::string action = "choose \"" + qw::WideToUtf8(text) + "\" in " + Id(id);
  HWND list = Reach(id, action);
  if (!list) return false;
  if (!IsKind(list, WC_LISTBOXW)) return Refuse(action, "not a list box");
  // Reach and the class test have already passed, so a false result here is put down to the text
  // not being in the list.
  return PickInList(*this, id, text, false) || Refuse(action, "no such entry");
}

bool DialogUser::DoubleClickInList(int id, std::u16string_view text) {
  const std::string action = "double-click \"" + qw::WideToUtf8(text) + "\" in " + Id(id);
  HWND list = Reach(id, action);
  if (!list) return false;
  if (!IsKind(list, WC_LISTBOXW)) return Refuse(action, "not a list box");
  return PickInList(*this, id, text, true) || Refuse(action, "no such entry");
}

// Labels are read in tab order, so a position in the result is an index for ClickTab. A label is
// cut at 255 units, the buffer less its terminator.
std::vector<std::u16string> DialogUser::Tabs(int id) const {
  std::vector<std::u16string> tabs;
  HWND tab = Item(id);
  if (!tab || !IsKind(tab, WC_TABCONTROLW)) return tabs;
  const LRESULT n = SendMessageW(tab, TCM_GETITEMCOUNT, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    WCHAR buffer[256] = {};
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = buffer;
    item.cchTextMax = 256;
    SendMessageW(tab, TCM_GETITEMW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
    tabs.emplace_back(buffer);
  }
  return tabs;
}

// -1 means that there is no tab control under this id or that no tab is selected.
int DialogUser::SelectedTab(int id) const {
  HWND tab = Item(id);
  return tab && IsKind(tab, WC_TABCONTROLW) ? static_cast<int>(SendMessageW(tab, TCM_GETCURSEL, 0, 0)) : -1;
}

// Clicks the middle of the tab with the pointer, so the control itself switches and notifies its
// parent. A tab from 60 to 120 across is clicked at x = 90.
bool DialogUser::ClickTab(int id, int index) {
  const std::string action = "click tab " + std::to_string(index) + " of " + Id(id);
  HWND tab = Reach(id, action);
  if (!tab) return false;
  if (!IsKind(tab, WC_TABCONTROLW)) return Refuse(action, "not a tab control");
  RECT r;
  if (!SendMessageW(tab, TCM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&r)))
    return Refuse(action, "no such tab");
  return LeftClickAtWindow(tab, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

// All fields stay 0 if the id does not lead to a date and time picker.
SYSTEMTIME DialogUser::DateTime(int id) const {
  SYSTEMTIME moment{};
  HWND picker = Item(id);
  if (picker && IsKind(picker, DATETIMEPICK_CLASSW))
    SendMessageW(picker, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&moment));
  return moment;
}

// Replaces only the date; the picker's time of day is kept, because PickMoment starts from the
// present value.
bool DialogUser::PickDate(int id, int year, int month, int day) {
  return PickMoment(id, "pick date in ", [&](SYSTEMTIME& moment) {
    moment.wYear = static_cast<WORD>(year);
    moment.wMonth = static_cast<WORD>(month);
    moment.wDay = static_cast<WORD>(day);
  });
}

// Replaces only the time of day and keeps the date. Milliseconds are set to 0 so that no fraction
// of the old time remains.
bool DialogUser::PickTime(int id, int hour, int minute, int second) {
  return PickMoment(id, "pick time in ", [&](SYSTEMTIME& moment) {
    moment.wHour = static_cast<WORD>(hour);
    moment.wMinute = static_cast<WORD>(minute);
    moment.wSecond = static_cast<WORD>(second);
    moment.wMilliseconds = 0;
  });
}

bool DialogUser::SetDateTime(int id, const SYSTEMTIME& moment) {
  return PickMoment(id, "set the date and time of ", [&](SYSTEMTIME& chosen) { chosen = moment; });
}

// Common path of the three setters: read the picker's present moment, let the callback change some
// fields, and hand the whole to the picker as a user's choice. A picker at 14:30 on the 10th,
// asked by PickDate for the 12th, is given 14:30 on the 12th. A moment the picker rejects is
// recorded as a refusal.
bool DialogUser::PickMoment(int id, const std::string& what, const std::function<void(SYSTEMTIME&)>& change) {
  const std::string action = what + Id(id);
  HWND picker = Reach(id, action);
  if (!picker) return false;
  if (!IsKind(picker, DATETIMEPICK_CLASSW)) return Refuse(action, "not a date and time picker");
  SYSTEMTIME moment = DateTime(id);
  change(moment);
  if (!qw::detail::PickDateTimeAsUser(picker, moment)) return Refuse(action, "not a moment the picker offers");
  Pump();
  return true;
}

// Replaces the whole text in one step and then tells the parent, whereas TypeKeys enters
// characters one at a time at the caret. An IP address control has its own branch, since EditOf
// does not know its class.
bool DialogUser::Type(int id, std::u16string_view text) {
  const std::string action = "type in " + Id(id);
  HWND control = Reach(id, action);
  if (!control) return false;
  if (IsKind(control, WC_IPADDRESSW)) {
    // A string view need not end in a zero, so the text is copied to get a terminated string for
    // the message.
    const std::u16string value(text);
    if (!SendMessageW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(value.c_str())))
      return Refuse(action, "an IP address has four fields of digits");
    if (HWND parent = GetParent(control))
      SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), EN_CHANGE), reinterpret_cast<LPARAM>(control));
    Pump();
    return true;
  }
  HWND edit = EditOf(control);
  if (!edit) return Refuse(action, "not an edit control");
  const std::u16string value(text);
  SetWindowTextW(edit, value.c_str());
  if (HWND parent = GetParent(edit)) {
    // The notices go to the edit's direct parent, which for a combo box is the combo box and not
    // the dialog. EN_UPDATE precedes EN_CHANGE, the order an edit control uses when someone types.
    SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(edit), EN_UPDATE), reinterpret_cast<LPARAM>(edit));
    SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(edit), EN_CHANGE), reinterpret_cast<LPARAM>(edit));
  }
  Pump();
  return true;
}

// Posts the key to the dialog window rather than to a control. Pump passes it to IsDialogMessageW,
// which gives keys such as Enter, Escape and Tab their meaning in a dialog.
bool DialogUser::PressKey(UINT virtualKey) {
  const std::string action = "press key " + std::to_string(virtualKey);
  if (Ended()) return Refuse(action, "the dialog is closed");
  if (!IsWindowEnabled(dialog_)) return Refuse(action, "disabled");
  PostMessageW(dialog_, WM_KEYDOWN, virtualKey, 1);
  // In a key-up message the low word is the repeat count, here 1, and the two top bits say that
  // the key was down before and is now being released.
  PostMessageW(dialog_, WM_KEYUP, virtualKey, static_cast<LPARAM>(0xC0000001u));
  Pump();
  return true;
}

// An editable combo box keeps its caret in the inner edit, so that gets the focus; without such an
// edit the combo box gets it.
bool DialogUser::Focus(int id) {
  const std::string action = "focus " + Id(id);
  HWND control = Reach(id, action);
  if (!control) return false;
  HWND edit = IsKind(control, WC_COMBOBOXW) ? EditOf(control) : nullptr;
  SetFocus(edit ? edit : control);
  Pump();
  return true;
}

bool DialogUser::PressKeyOn(int id, UINT virtualKey) { return PressKeyOn(id, virtualKey, {}); }

// The held keys, such as Shift or Control, only change the key state and are not posted as
// messages. They stay down until Pump has handled the key, so that a handler asking for the key
// state sees them, and are released afterwards.
bool DialogUser::PressKeyOn(int id, UINT virtualKey, std::initializer_list<UINT> held) {
  const std::string action = "press key " + std::to_string(virtualKey) + " on " + Id(id);
  HWND control = Reach(id, action);
  if (!control) return false;
  SetFocus(control);
  for (const UINT key : held) qw::detail::SetButtonDown(static_cast<int>(key), true);
  PostMessageW(control, WM_KEYDOWN, virtualKey, 1);
  PostMessageW(control, WM_KEYUP, virtualKey, static_cast<LPARAM>(0xC0000001u));
  Pump();
  for (const UINT key : held) qw::detail::SetButtonDown(static_cast<int>(key), false);
  return true;
}

namespace {

// The window the pointer is over, for WM_MOUSELEAVE, and where in it
// (its answer to WM_NCHITTEST).
thread_local HWND t_underPointer = nullptr;
// Both values belong to the thread and outlast a DialogUser, so the user of a nested dialog goes
// on from where the pointer was. PointAtWindow sets them together. The window may be destroyed in
// the meantime, so it is tested with IsWindow before messages are posted to it.
thread_local LRESULT t_hit = HTCLIENT;

// In the window's frame (a button of it, a border): its non-client messages.
bool InFrame(LRESULT hit) { return hit != HTCLIENT && hit > 0; }

}  // namespace

// Sends one character message at a time and handles it before the next, so filters and change
// handlers run for each character as with real typing. Text goes in at the caret or replaces the
// selection, which SelectText can set beforehand.
bool DialogUser::TypeKeys(int id, std::u16string_view keys) {
  const std::string action = "type keys in " + Id(id);
  HWND control = Reach(id, action);
  if (!control) return false;
  HWND edit = EditOf(control);
  if (!edit) return Refuse(action, "not an edit control");
  SetFocus(edit);
  for (const WCHAR key : keys) {
    PostMessageW(edit, WM_CHAR, key, 1);
    Pump();
  }
  return true;
}

// Positions count from 0 and the end is exclusive: 1 to 3 in "abcd" selects "bc". By the rules of
// EM_SETSEL, 0 to -1 selects everything.
bool DialogUser::SelectText(int id, int start, int end) {
  const std::string action = "select text in " + Id(id);
  HWND control = Reach(id, action);
  if (!control) return false;
  HWND edit = EditOf(control);
  if (!edit) return Refuse(action, "not an edit control");
  SendMessageW(edit, EM_SETSEL, static_cast<WPARAM>(start), static_cast<LPARAM>(end));
  return true;
}

bool DialogUser::DropDown(int id) {
  const std::string action = "drop down " + Id(id);
  HWND control = Reach(id, action);
  if (!control) return false;
  if (!IsKind(control, WC_COMBOBOXW)) return Refuse(action, "not a combo box");
  SendMessageW(control, CB_SHOWDROPDOWN, TRUE, 0);
  Pump();
  return true;
}

bool DialogUser::PointAt(int id, int x, int y) {
  HWND control = Reach(id, "point at " + Id(id));
  return control && PointAtWindow(control, x, y);
}

// Moves the pointer to a point given in the window's client coordinates and sends what a real move
// causes, in this order: leave the old window, hit test, cursor, move. The click and drag methods
// call it first, because they take their position from the cursor and the stored hit code. It
// checks that the window is shown, not that it is enabled.
bool DialogUser::PointAtWindow(HWND window, int x, int y) {
  if (!IsWindow(window) || !IsWindowVisible(window)) return Refuse("point at a window", "not shown");
  POINT screen{x, y};
  ClientToScreen(window, &screen);
  SetCursorPos(screen.x, screen.y);
  // A window hears that the pointer left only if it asked for that. Such a request serves once, so
  // it is cleared before the message is posted and the window must ask again.
  if (t_underPointer && t_underPointer != window && IsWindow(t_underPointer) &&
      (qw::detail::TrackedMouse(t_underPointer) & TME_LEAVE)) {
    qw::detail::ClearTrackedMouse(t_underPointer, TME_LEAVE | TME_HOVER);
    PostMessageW(t_underPointer, WM_MOUSELEAVE, 0, 0);
    Pump();
  }
  t_underPointer = window;
  // Hit testing works in screen coordinates: with the client area starting at (200, 100), the
  // point (5, 7) is tested as (205, 107).
  const LRESULT hit = SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(screen.x, screen.y));
  t_hit = hit;
  SendMessageW(window, WM_SETCURSOR, reinterpret_cast<WPARAM>(window), MAKELPARAM(hit, WM_MOUSEMOVE));
  // Without a capture, a point on the frame gives a non-client move with the hit code and the
  // screen position. A window holding the capture gets client moves wherever the pointer is, so
  // the position is converted to that window's coordinates.
  if (!GetCapture() && InFrame(hit)) {
    PostMessageW(window, WM_NCMOUSEMOVE, static_cast<WPARAM>(hit), MAKELPARAM(screen.x, screen.y));
  } else {
    HWND target = GetCapture() ? GetCapture() : window;
    POINT client = screen;
    ScreenToClient(target, &client);
    WPARAM buttons = (GetKeyState(VK_LBUTTON) ? MK_LBUTTON : 0) | (GetKeyState(VK_RBUTTON) ? MK_RBUTTON : 0);
    PostMessageW(target, WM_MOUSEMOVE, buttons, MAKELPARAM(client.x, client.y));
  }
  Pump();
  return true;
}

// Stands for holding the pointer still, without any waiting: a window that asked for hover gets
// WM_MOUSEHOVER at once. The request is cleared first, as it serves once. If the window did not
// ask, nothing is sent and the call still succeeds.
bool DialogUser::RestPointer() {
  HWND window = t_underPointer;
  if (!window || !IsWindow(window)) return Refuse("rest the pointer", "it is over no window");
  if (qw::detail::TrackedMouse(window) & TME_HOVER) {
    qw::detail::ClearTrackedMouse(window, TME_HOVER);
    POINT at;
    GetCursorPos(&at);
    ScreenToClient(window, &at);
    PostMessageW(window, WM_MOUSEHOVER, 0, MAKELPARAM(at.x, at.y));
    Pump();
  }
  return true;
}

// The stored window is cleared before Pump runs handlers, so a pointer move made from one of them
// starts with no old window and cannot post a second leave message.
bool DialogUser::PointAway() {
  HWND window = t_underPointer;
  t_underPointer = nullptr;
  SetCursorPos(-1000, -1000);
  if (window && IsWindow(window) && (qw::detail::TrackedMouse(window) & TME_LEAVE)) {
    qw::detail::ClearTrackedMouse(window, TME_LEAVE | TME_HOVER);
    PostMessageW(window, WM_MOUSELEAVE, 0, 0);
    Pump();
  }
  return true;
}

namespace {

// Presses a mouse button where the pointer is, then releases it, each
// message to the window under the pointer or to the one holding the capture.
// In a window's frame the non-client messages go to it (WM_NCLBUTTONDOWN:
// the hit code and the screen position), unless a window holds the capture.
void PressButton(DialogUser& user, HWND window, UINT down, UINT up, int key, WPARAM flag) {
  // The position and the capture are looked up for each message, not once for the whole click,
  // because handling the press may move the pointer or take the capture; the release must then
  // follow it.
  auto post = [&](UINT message, WPARAM buttons) {
    POINT at;
    GetCursorPos(&at);
    if (!GetCapture() && InFrame(t_hit)) {
      // The non-client button messages stand in the same order as the client ones, so a fixed
      // shift maps them: WM_RBUTTONDOWN (0x204) less 0x201 plus 0xA1 is 0xA4, WM_NCRBUTTONDOWN.
      const UINT frameMessage = message - WM_LBUTTONDOWN + WM_NCLBUTTONDOWN;
      PostMessageW(window, frameMessage, static_cast<WPARAM>(t_hit), MAKELPARAM(at.x, at.y));
      return;
    }
    HWND target = GetCapture() ? GetCapture() : window;
    // Handling the press may destroy the window; the release then has nowhere to go and is
    // dropped.
    if (!IsWindow(target)) return;
    ScreenToClient(target, &at);
    PostMessageW(target, message, buttons, MAKELPARAM(at.x, at.y));
  };
  qw::detail::SetButtonDown(key, true);
  post(down, flag);
  // The press is handled fully before the release is posted. Buttons usually take the capture on
  // the press, and the release has to reach the window that took it.
  user.Pump();
  qw::detail::SetButtonDown(key, false);
  post(up, 0);
  user.Pump();
}

}  // namespace

bool DialogUser::LeftClickAt(int id, int x, int y) {
  HWND control = Reach(id, "click at " + Id(id));
  return control && LeftClickAtWindow(control, x, y);
}

// Takes a window rather than an id, so it also reaches inner windows such as a list view's header.
// It does not go through Reach: the caller has to test whether the window is enabled.
bool DialogUser::LeftClickAtWindow(HWND window, int x, int y) {
  if (!PointAtWindow(window, x, y)) return false;
  PressButton(*this, window, WM_LBUTTONDOWN, WM_LBUTTONUP, VK_LBUTTON, MK_LBUTTON);
  return true;
}

// The pointer is placed once, then two presses follow at that spot, the second announced as a
// double click.
bool DialogUser::DoubleClickAt(int id, int x, int y) {
  HWND control = Reach(id, "double click at " + Id(id));
  if (!control || !PointAtWindow(control, x, y)) return false;
  PressButton(*this, control, WM_LBUTTONDOWN, WM_LBUTTONUP, VK_LBUTTON, MK_LBUTTON);
  PressButton(*this, control, WM_LBUTTONDBLCLK, WM_LBUTTONUP, VK_LBUTTON, MK_LBUTTON);
  return true;
}

// Presses at the first point, makes one move to the second and releases there. The move goes
// through PointAtWindow while the button is still down, so it carries MK_LBUTTON and reaches the
// window that took the capture on the press. Without a capture, press and release go to the
// control.
bool DialogUser::DragAt(int id, int fromX, int fromY, int toX, int toY) {
  HWND control = Reach(id, "drag in " + Id(id));
  if (!control || !PointAtWindow(control, fromX, fromY)) return false;
  auto post = [&](UINT message, WPARAM buttons) {
    POINT at;
    GetCursorPos(&at);
    HWND target = GetCapture() ? GetCapture() : control;
    ScreenToClient(target, &at);
    PostMessageW(target, message, buttons, MAKELPARAM(at.x, at.y));
    Pump();
  };
  qw::detail::SetButtonDown(VK_LBUTTON, true);
  post(WM_LBUTTONDOWN, MK_LBUTTON);
  PointAtWindow(control, toX, toY);
  qw::detail::SetButtonDown(VK_LBUTTON, false);
  post(WM_LBUTTONUP, 0);
  return true;
}

bool DialogUser::RightClickAtWindow(HWND window, int x, int y) {
  if (!PointAtWindow(window, x, y)) return false;
  PressButton(*this, window, WM_RBUTTONDOWN, WM_RBUTTONUP, VK_RBUTTON, MK_RBUTTON);
  return true;
}

// Handles all messages waiting for this thread, without blocking, and stops as soon as the dialog
// has ended. Actions post their input and then call this, so their effects have taken place when
// they return.
void DialogUser::Pump() {
  MSG msg;
  while (!Ended() && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // Taking the message out would hide the request to quit from the outer loop, so it is put
      // back. The return is needed as well: another turn would fetch the same message again,
      // without end.
      PostMessageW(msg.hwnd, WM_QUIT, msg.wParam, msg.lParam);  // for the loop outside
      return;
    }
    // The order is that of a modal dialog's own loop: message hooks come first, then keyboard
    // navigation for the dialog, and only what neither used is translated and dispatched.
    if (CallMsgFilterW(&msg, MSGF_DIALOGBOX)) continue;
    if (!IsDialogMessageW(dialog_, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  // Once nothing waits, what changed is painted, as a screen would show it.
  if (!Ended()) qw::detail::PaintInvalid(dialog_);
}

// Scripts for one id are used in the order queued, one for each opening: after queuing A and B,
// the first dialog runs A, the second B, and a third is unexpected. A null script is ignored,
// because RunModalUser would take it for no script at all.
void QueueDialogScript(int templateId, DialogScript script) {
  if (!script) return;
  Users& u = TheUsers();
  std::lock_guard<std::mutex> lock(u.mu);
  u.scripts[templateId].push_back(std::move(script));
}

// Counts the scripts not yet taken, over all ids. A count above 0 after a run means that some
// dialog opened less often than it was scripted for.
size_t PendingDialogScripts() {
  Users& u = TheUsers();
  std::lock_guard<std::mutex> lock(u.mu);
  size_t n = 0;
  for (const auto& [id, queue] : u.scripts) n += queue.size();
  return n;
}

// Drops only waiting scripts; one already taken by a running dialog goes on. Records and the
// observer stay.
void ClearDialogScripts() {
  Users& u = TheUsers();
  std::lock_guard<std::mutex> lock(u.mu);
  u.scripts.clear();
}

void ClearDialogScripts(int templateId) {
  Users& u = TheUsers();
  std::lock_guard<std::mutex> lock(u.mu);
  u.scripts.erase(templateId);
}

// Returns a copy made under the lock, so the caller can go through it while further dialogs add
// records.
std::vector<DialogRecord> DialogRecords() {
  Users& u = TheUsers();
  std::lock_guard<std::mutex> lock(u.mu);
  return u.records;
}

void ClearDialogRecords() {
  Users& u = TheUsers();
  std::lock_guard<std::mutex> lock(u.mu);
  u.records.clear();
}

// Replaces the observer; an empty function turns observing off. RunModalUser calls its own copy
// outside the lock, so the former observer may still be running, or be called once more, after
// this returns.
void SetDialogObserver(std::function<void(const DialogRecord&)> observer) {
  Users& u = TheUsers();
  std::lock_guard<std::mutex> lock(u.mu);
  u.observer = std::move(observer);
}

// ---- tree views

namespace {

// Labels are cut at 1023 units, the buffer less its terminator. The buffer starts zeroed, so a
// failed query gives an empty string.
std::u16string TreeLabel(HWND tree, HTREEITEM item) {
  WCHAR buffer[1024] = {};
  TVITEMW info{};
  info.mask = TVIF_TEXT | TVIF_HANDLE;
  info.hItem = item;
  info.pszText = buffer;
  info.cchTextMax = 1024;
  SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&info));
  return buffer;
}
HTREEITEM TreeNext(HWND tree, HTREEITEM item, UINT code) {
  return reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(item)));
}
// Lists an item, then its children, then its next sibling, with two spaces for each level: a child
// "Leaf" of the root "Top" appears as "  Leaf" right after "Top". Children of collapsed items are
// listed too.
void TreeWalk(HWND tree, HTREEITEM first, int depth, std::vector<std::u16string>* out) {
  for (HTREEITEM item = first; item; item = TreeNext(tree, item, TVGN_NEXT)) {
    out->push_back(std::u16string(static_cast<size_t>(depth) * 2, u' ') + TreeLabel(tree, item));
    TreeWalk(tree, TreeNext(tree, item, TVGN_CHILD), depth + 1, out);
  }
}
// Follows the path one level at a time from the roots. The first item with a matching label is
// taken at each level and the search does not go back, so with two equal siblings only the
// children of the first are looked at. An empty path finds nothing.
HTREEITEM TreeFind(HWND tree, const std::vector<std::u16string>& path) {
  HTREEITEM level = TreeNext(tree, nullptr, TVGN_ROOT);
  HTREEITEM found = nullptr;
  for (const std::u16string& label : path) {
    found = nullptr;
    for (HTREEITEM item = level; item; item = TreeNext(tree, item, TVGN_NEXT)) {
      if (TreeLabel(tree, item) == label) {
        found = item;
        break;
      }
    }
    if (!found) return nullptr;
    level = TreeNext(tree, found, TVGN_CHILD);
  }
  return found;
}
// Joins the labels for the refusal texts, so that the path A, B reads "A/B" with its quotes.
std::string PathText(const std::vector<std::u16string>& path) {
  std::string text;
  for (const auto& label : path) text += (text.empty() ? "" : "/") + qw::WideToUtf8(label);
  return "\"" + text + "\"";
}

}  // namespace

std::vector<std::u16string> DialogUser::TreeItems(int id) const {
  std::vector<std::u16string> items;
  HWND tree = Item(id);
  if (tree && IsKind(tree, WC_TREEVIEWW)) TreeWalk(tree, TreeNext(tree, nullptr, TVGN_ROOT), 0, &items);
  return items;
}

std::u16string DialogUser::SelectedTreeItem(int id) const {
  HWND tree = Item(id);
  if (!tree || !IsKind(tree, WC_TREEVIEWW)) return {};
  HTREEITEM item = TreeNext(tree, nullptr, TVGN_CARET);
  return item ? TreeLabel(tree, item) : std::u16string();
}

namespace {

// Shared by the single and the double click. It repeats the tests for a closed, hidden or disabled
// tree because its callers do not go through Reach, and leaves the refusal to them.
bool ClickTree(DialogUser& user, int id, const std::vector<std::u16string>& path, bool twice) {
  HWND tree = user.Item(id);
  if (user.Ended() || !tree || !IsWindowVisible(tree) || !IsWindowEnabled(tree)) return false;
  HTREEITEM item = TreeFind(tree, path);
  if (!item) return false;
  RECT r{};
  // TVM_GETITEMRECT expects the item handle at the start of the rectangle it will fill. Copying
  // the bytes puts it there whatever the size of a handle, without writing through a pointer of
  // another type.
  std::memcpy(&r, &item, sizeof item);
  // TRUE asks for the rectangle of the label alone, so the centre falls on the text and not on the
  // expand button or the indent. The message fails for an item under a collapsed parent, which
  // callers report as not shown.
  if (!SendMessageW(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&r))) return false;
  const int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
  if (!user.LeftClickAtWindow(tree, x, y)) return false;
  if (twice) {
    PostMessageW(tree, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(x, y));
    PostMessageW(tree, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
    user.Pump();
  }
  return true;
}

}  // namespace

bool DialogUser::ClickTreeItem(int id, const std::vector<std::u16string>& path) {
  // An id that leads to no control fails this test as well, so it is refused with the same reason.
  if (!IsKind(Item(id), WC_TREEVIEWW)) return Refuse("click " + PathText(path) + " in " + Id(id), "not a tree view");
  return ClickTree(*this, id, path, false) || Refuse("click " + PathText(path) + " in " + Id(id), "no such item shown");
}

bool DialogUser::DoubleClickTreeItem(int id, const std::vector<std::u16string>& path) {
  if (!IsKind(Item(id), WC_TREEVIEWW)) {
    return Refuse("double-click " + PathText(path) + " in " + Id(id), "not a tree view");
  }
  return ClickTree(*this, id, path, true) ||
         Refuse("double-click " + PathText(path) + " in " + Id(id), "no such item shown");
}

// The edit control exists only while a label is being edited, so the edit must have been started
// before. This replaces the text and does not end the editing.
bool DialogUser::TypeTreeLabel(int id, std::u16string_view text) {
  const std::string action = "type a label in " + Id(id);
  HWND tree = Reach(id, action);
  if (!tree) return false;
  if (!IsKind(tree, WC_TREEVIEWW)) return Refuse(action, "not a tree view");
  HWND edit = reinterpret_cast<HWND>(SendMessageW(tree, TVM_GETEDITCONTROL, 0, 0));
  if (!edit) return Refuse(action, "no label is being edited");
  const std::u16string value(text);
  SetWindowTextW(edit, value.c_str());
  Pump();
  return true;
}

}  // namespace qw

namespace qw::detail {

// Takes the place of a person at a modal dialog: runs the queued script, closes a dialog that
// nobody answered, stores a record and returns the dialog's result. The id and the caption are
// read first, because they cannot be read once the dialog is gone.
INT_PTR RunModalUser(HWND dialog) {
  DialogUser user(dialog);
  DialogRecord record;
  record.templateId = user.TemplateId();
  record.caption = user.Caption();
  // Lets the dialog handle what it posted to itself while starting. If it ends itself here, it
  // does not count as unexpected, and a script queued for it stays in the queue.
  user.Pump();
  if (!user.Ended()) {
    if (DialogScript script = TakeScript(record.templateId)) {
      // An action in the script may open another modal dialog, which then runs through this
      // function inside the call and has its record stored before this one.
      script(user);
      // Messages the script left behind may still end the dialog, so they are handled before it is
      // judged to have been left open.
      user.Pump();
      record.leftOpen = !user.Ended();
    } else {
      record.unexpected = true;
    }
    record.refused = user.Refused();
  }
  if (record.unexpected || record.leftOpen) {
    std::fprintf(stderr, "quelt_win32: dialog %d \"%s\" %s; cancelled\n", record.templateId,
                 qw::WideToUtf8(record.caption).c_str(),
                 record.unexpected ? "was not expected (no script)" : "was left open by its script");
    // Ending the dialog keeps a missing or incomplete script from blocking the program; its caller
    // sees an ordinary cancel.
    if (IsWindow(dialog)) EndDialog(dialog, IDCANCEL);
  }
  // IDCANCEL remains the result if the dialog is gone and has no result to read.
  LONG_PTR result = IDCANCEL;
  GetDialogSlot(dialog, kSlotResult, &result);
  record.result = result;
  std::function<void(const DialogRecord&)> observer;
  {
    Users& u = TheUsers();
    std::lock_guard<std::mutex> lock(u.mu);
    u.records.push_back(record);
    // The observer is copied under the lock and called after it is released. The mutex is not
    // recursive, so an observer called under it could not use DialogRecords or queue a script. The
    // record is already stored when the observer runs.
    observer = u.observer;
  }
  if (observer) observer(record);
  return result;
}

}  // namespace qw::detail
