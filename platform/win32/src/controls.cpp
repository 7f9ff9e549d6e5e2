// The built-in control classes. Each control's state lives in one table
// keyed by its window, made at WM_NCCREATE and dropped at WM_NCDESTROY; the
// table's lock is never held while a message is sent.

#include "win32/controls.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <tuple>
#include <vector>

#include "gdi_internal.h"
#include "win32/dialog.h"
#include "win32/gdi.h"
#include "win32/input.h"
#include "win32/module.h"
#include "win32/text.h"
#include "window_internal.h"

namespace {

// One entry of a combo box or list box, stored in the state of the window that owns the entries.
// The item handlers build it as ComboItem{text, 0}, so the order of the first two fields matters.
// The selected flag matters only when several selections are allowed; otherwise the chosen entry
// is ControlState::selection.
struct ComboItem {
  std::u16string text;
  LPARAM data = 0;
  bool selected = false;  // in a list box of several selections
};

// One tool registered with a tooltip. TTM_ADDTOOLW fills it by position in a braced list, so
// reordering the fields means changing that list too. The pair of hwnd and id identifies a tool
// when it is deleted or queried.
struct Tool {
  UINT flags = 0;
  HWND hwnd = nullptr;
  // With TTF_IDISHWND in flags this holds a window handle rather than a number chosen by the
  // owner, and matching compares it with the handle.
  UINT_PTR id = 0;
  RECT rect{};
  // True when the text was given as LPSTR_TEXTCALLBACKW. The stored text is then empty and
  // AskToolText asks the tool's window for it.
  bool callback = false;
  std::u16string text;
};

// One structure serves every class here, and each window procedure uses only the fields it needs.
// The defaults are what a new control starts with, since Create stores a freshly built value.
struct ControlState {
  UINT check = BST_UNCHECKED;
  std::vector<ComboItem> items;
  // Index into items, or CB_ERR (-1) for none. Insertion and deletion shift it so that it keeps
  // naming the same entry.
  int selection = CB_ERR;
  // The image handles are only stored and handed back. Dropping the state does not destroy them,
  // so their owner still has to.
  HANDLE icon = nullptr;
  HANDLE bitmap = nullptr;
  std::vector<Tool> tools;
  bool active = true;
  int maxTipWidth = -1;
  // Indexed directly by the TTDT_ constants, so the order of the four values is fixed.
  int delays[4] = {500, 100, 5000, 500};  // automatic, reshow, autopop, initial (ms)
  bool pushed = false;         // a button held down
  // The two ends are stored as given and may be in reverse order or lie beyond a text that has
  // since become shorter. Readers take the smaller and larger of them, and EditReplace also clamps
  // both to the text.
  DWORD selStart = 0, selEnd = 0;  // an edit's selection
  size_t limit = 0;                // an edit's EM_LIMITTEXT (0: none)
  int caret = -1;                  // a list box's entry last clicked
  // In a list window the same field holds the entry height set with LB_SETITEMHEIGHT, where 0
  // means that the height is measured from the font.
  int droppedWidth = 0;        // a combo box's CB_SETDROPPEDWIDTH
  bool dropped = false;        // its list is shown
  HWND edit = nullptr;         // its edit part (drop-down combo boxes)
  HWND list = nullptr;         // its list part
  // Null in a list box that stands alone. When set, ItemOwner sends item access to the combo box's
  // state instead of the list's own.
  HWND combo = nullptr;        // the combo box of a list part
  int shownTool = -1;          // a tooltip's tool under the pointer
  int horizontalExtent = 0;    // a list box's scrollable width
  std::u16string title;        // a tooltip's title (TTM_SETTITLEW)
};

// Every access to states happens with mu held, and callers copy out what they need rather than
// keep a reference, because another thread may erase the entry once the lock is released.
struct ControlTable {
  std::mutex mu;
  std::map<HWND, ControlState> states;
};

ControlTable& Controls() {
  // A local static is initialised once even when several threads make the first call together.
  static auto* table = new ControlTable;  // outlives every static destructor
  return *table;
}

// Runs `f` on the control's state under the table's lock; `fallback` when
// the window has none.
template <class F, class R>
R WithState(HWND hwnd, R fallback, F f) {
  // The mutex is not recursive, so `f` must not call WithState again or send a message whose
  // handler would. The type of `fallback` decides the return type, which is why callers write
  // LRESULT{0} or HWND{nullptr}, and why callbacks that only store something end in a plain 0.
  ControlTable& t = Controls();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.states.find(hwnd);
  return it == t.states.end() ? fallback : f(it->second);
}

// Assigning a fresh state, rather than inserting only if absent, also clears whatever might still
// be stored under the same handle value.
void Create(HWND hwnd) {
  ControlTable& t = Controls();
  std::lock_guard<std::mutex> lock(t.mu);
  t.states[hwnd] = ControlState{};
}

void Drop(HWND hwnd) {
  ControlTable& t = Controls();
  std::lock_guard<std::mutex> lock(t.mu);
  t.states.erase(hwnd);
}

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)); }

// Sends WM_COMMAND with the control's ID in the low word and the code in the high word. The
// WS_CHILD test comes first because GetParent returns the owner of a popup window, which must not
// be notified as a parent. The call returns only after the parent has handled it, and the parent
// may change or destroy the control meanwhile, so callers store their new state first and must not
// hold the table's lock.
void Notify(HWND control, int code) {
  if (!(StyleOf(control) & WS_CHILD)) return;
  HWND parent = GetParent(control);
  if (parent)
    SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), code), reinterpret_cast<LPARAM>(control));
}

// Copies the caller's string, with null becoming empty, so that the callback run under the lock
// works on a private copy.
std::u16string TextArg(LPARAM lParam) {
  const auto* text = reinterpret_cast<LPCWSTR>(lParam);
  return text ? std::u16string(text) : std::u16string();
}

// The button types that carry a check mark. Both BM_SETCHECK and the painting depend on it; other
// types ignore BM_SETCHECK and draw no box.
bool Checkable(DWORD type) {
  return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_RADIOBUTTON || type == BS_3STATE ||
         type == BS_AUTO3STATE || type == BS_AUTORADIOBUTTON;
}

void PaintButton(HWND hwnd);
void PaintStatic(HWND hwnd);
void PaintTextBox(HWND hwnd, const std::u16string& text, UINT colorMessage);
std::u16string WindowText(HWND hwnd);
bool CommonMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

// The other automatic radio buttons of the button's group (from the
// control with WS_GROUP before it to the next one) are unchecked, as the
// system does when one of them is clicked.
void UncheckGroupRadios(HWND button) {
  HWND parent = GetParent(button);
  if (!parent) return;
  HWND first = button;
  // Walks back through the siblings to the one that starts the group, or to the first sibling if
  // none has WS_GROUP. With A (WS_GROUP), B, C and D (WS_GROUP), a click on C goes back to A; the
  // loop below then visits A and B, skips C and stops at D.
  while (!(StyleOf(first) & WS_GROUP)) {
    HWND previous = GetWindow(first, GW_HWNDPREV);
    if (!previous) break;
    first = previous;
  }
  for (HWND c = first; c; c = GetWindow(c, GW_HWNDNEXT)) {
    // The first control normally has WS_GROUP itself, so only a later one with that style ends the
    // group.
    if (c != first && (StyleOf(c) & WS_GROUP)) break;
    WCHAR name[16];
    // A class name too long for the buffer is cut short, which does no harm as the cut name is
    // still longer than the button class name and cannot equal it.
    if (c == button || !GetClassNameW(c, name, 16) || !qw::EqualsNoCase(name, WC_BUTTONW)) continue;
    if ((StyleOf(c) & BS_TYPEMASK) == BS_AUTORADIOBUTTON) SendMessageW(c, BM_SETCHECK, BST_UNCHECKED, 0);
  }
}

// A mouse click passes through three messages: button down takes the capture and sets the pushed
// state, button up clears it, and BM_CLICK then changes the check and tells the parent. Sending
// BM_CLICK directly therefore has the same effect as a completed mouse click.
LRESULT ButtonProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      Create(hwnd);
      return TRUE;
    case WM_NCDESTROY:
      Drop(hwnd);
      return 0;
    case BM_GETCHECK:
      return WithState(hwnd, LRESULT{0}, [](ControlState& s) { return static_cast<LRESULT>(s.check); });
    case BM_SETCHECK: {
      const DWORD type = StyleOf(hwnd) & BS_TYPEMASK;
      if (!Checkable(type)) return 0;
      const bool threeState = type == BS_3STATE || type == BS_AUTO3STATE;
      UINT check = static_cast<UINT>(wParam);
      // Values the type cannot show become checked. For example 2 (BST_INDETERMINATE) stays 2 on a
      // three-state button but becomes 1 on BS_AUTOCHECKBOX, and 5 becomes 1 on either.
      if (check > BST_INDETERMINATE || (check == BST_INDETERMINATE && !threeState)) check = BST_CHECKED;
      return WithState(hwnd, LRESULT{0}, [&](ControlState& s) {
        s.check = check;
        return LRESULT{0};
      });
    }
    case BM_CLICK: {
      if (!IsWindowEnabled(hwnd)) return 0;
      const DWORD type = StyleOf(hwnd) & BS_TYPEMASK;
      // The check changes before the parent is told, so a BN_CLICKED handler that asks with
      // BM_GETCHECK gets the new value. The types without AUTO are left unchanged here, and
      // setting their check is up to the parent.
      WithState(hwnd, 0, [&](ControlState& s) {
        // An automatic check box toggles, whereas an automatic radio button only ever becomes
        // checked; clicking one that is already checked leaves it so.
        if (type == BS_AUTOCHECKBOX || type == BS_AUTORADIOBUTTON)
          s.check = s.check == BST_CHECKED && type == BS_AUTOCHECKBOX ? BST_UNCHECKED : BST_CHECKED;
        else if (type == BS_AUTO3STATE)
          s.check = (s.check + 1) % 3;
        return 0;
      });
      // Has to stay outside the callback above, since it sends BM_SETCHECK to siblings and their
      // handlers take the same lock.
      if (type == BS_AUTORADIOBUTTON) UncheckGroupRadios(hwnd);
      Notify(hwnd, BN_CLICKED);
      return 0;
    }
    case BM_GETSTATE:
      return WithState(hwnd, LRESULT{0}, [&](ControlState& s) {
        // The check value takes the low two bits and the flags lie above it, so they can be
        // combined: a checked button (1) that is held down (4) and has the focus (8) gives 13.
        return static_cast<LRESULT>(s.check | (s.pushed ? BST_PUSHED : 0u) | (GetFocus() == hwnd ? BST_FOCUS : 0u));
      });
    case BM_SETSTATE:
      WithState(hwnd, 0, [&](ControlState& s) { return (s.pushed = wParam != 0), 0; });
      InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    case WM_LBUTTONDOWN:
      if (!IsWindowEnabled(hwnd)) return 0;
      // With the capture, the release arrives here even when the pointer has left the button;
      // without it the button could stay drawn as pushed.
      SetCapture(hwnd);
      SendMessageW(hwnd, BM_SETSTATE, TRUE, 0);
      return 0;
    case WM_LBUTTONUP: {
      // Must be read before BM_SETSTATE clears it below. A release without an earlier press on
      // this button finds false and does not click.
      const bool held = WithState(hwnd, false, [](ControlState& s) { return s.pushed; });
      if (GetCapture() == hwnd) ReleaseCapture();
      SendMessageW(hwnd, BM_SETSTATE, FALSE, 0);
      RECT client;
      GetClientRect(hwnd, &client);
      // Dragging off the button before releasing cancels the click. Under capture the coordinates
      // can be negative, so they are extracted as signed values. Nothing touches the window after
      // BM_CLICK, as the parent's handler may have destroyed it.
      if (held && PtInRect(&client, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}))
        SendMessageW(hwnd, BM_CLICK, 0, 0);
      return 0;
    }
    case WM_PAINT:
      PaintButton(hwnd);
      return 0;
    default: {
      LRESULT result = 0;
      if (CommonMessage(hwnd, message, wParam, lParam, &result)) return result;
      return DefWindowProcW(hwnd, message, wParam, lParam);
    }
  }
}


// ---- what every control shares: fonts, colours from the parent, painting helpers

bool CommonMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  // Returns true with *result set when the message was handled here. On false *result is untouched
  // and the caller goes on to its own default handling.
  switch (message) {
    case WM_SETFONT:
      qw::detail::SetWindowFont(hwnd, reinterpret_cast<void*>(wParam));
      // The low word of WM_SETFONT's lParam is the sender's request to redraw at once.
      if (LOWORD(lParam)) InvalidateRect(hwnd, nullptr, TRUE);
      *result = 0;
      return true;
    case WM_GETFONT:
      *result = reinterpret_cast<LRESULT>(qw::detail::WindowFont(hwnd));
      return true;
    default:
      return false;
  }
}

// A control that was given no font falls back to a stock font. Stock objects belong to the system,
// so callers can select the result without having to delete it.
HFONT FontOf(HWND hwnd) {
  auto* font = static_cast<HFONT>(qw::detail::WindowFont(hwnd));
  return font ? font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

// The brush the parent gives for painting (WM_CTLCOLOR*), else the system colour's.
HBRUSH ParentBrush(HWND hwnd, HDC dc, UINT message, int fallbackColor) {
  // Only a real child asks, since for a popup GetParent would return its owner. During this
  // message the parent may also set colours on `dc`, so painting code that wants its own text
  // colour has to set it after this call, and code that wants the parent's has to leave it alone.
  HWND parent = (StyleOf(hwnd) & WS_CHILD) ? GetParent(hwnd) : nullptr;
  LRESULT brush = parent ? SendMessageW(parent, message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(hwnd)) : 0;
  return brush ? reinterpret_cast<HBRUSH>(brush) : GetSysColorBrush(fallbackColor);
}

std::u16string WindowText(HWND hwnd) {
  // Allocates one character more than the reported length for the terminator, then shrinks to the
  // count really copied: a length of 5 gives a buffer of 6 and a result of at most 5. Getting the
  // text can send messages to the window, whose handler may take the table's lock, so do not call
  // this from a WithState callback.
  const int n = GetWindowTextLengthW(hwnd);
  std::u16string text(static_cast<size_t>(std::max(0, n)) + 1, u'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(hwnd, text.data(), n + 1)));
  return text;
}

HFONT FontOf(HWND hwnd);

// Sends the parent WM_DRAWITEM for an owner-drawn button or static.
void DrawOwnerItem(HWND hwnd, HDC dc, UINT type, UINT state) {
  // The structure lives on this stack frame, which suffices because SendMessageW returns only
  // after the parent has drawn. The parent must not keep the pointer or the device context.
  HWND parent = GetParent(hwnd);
  if (!parent) return;
  DRAWITEMSTRUCT item{};
  item.CtlType = type;
  item.CtlID = static_cast<UINT>(GetDlgCtrlID(hwnd));
  item.itemAction = ODA_DRAWENTIRE;
  item.itemState = state;
  item.hwndItem = hwnd;
  item.hDC = dc;
  GetClientRect(hwnd, &item.rcItem);
  SelectObject(dc, FontOf(hwnd));  // the control's font, as its parent draws it
  SendMessageW(parent, WM_DRAWITEM, item.CtlID, reinterpret_cast<LPARAM>(&item));
}

// Builds the ODS_ flags for WM_DRAWITEM from the live window, so a pushed button with the focus
// gives ODS_SELECTED and ODS_FOCUS together. Statics pass false, as they have no pushed state.
UINT ItemState(HWND hwnd, bool pushed) {
  UINT state = 0;
  if (pushed) state |= ODS_SELECTED;
  if (!IsWindowEnabled(hwnd)) state |= ODS_DISABLED;
  if (GetFocus() == hwnd) state |= ODS_FOCUS;
  return state;
}

void PaintButton(HWND hwnd) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd, &paint);
  if (!dc) return;
  const DWORD type = StyleOf(hwnd) & BS_TYPEMASK;
  // Copied out before any drawing, because the painting below sends messages to the parent and
  // must not hold the lock.
  const bool pushed = WithState(hwnd, false, [](ControlState& s) { return s.pushed; });
  if (type == BS_OWNERDRAW) {
    DrawOwnerItem(hwnd, dc, ODT_BUTTON, ItemState(hwnd, pushed));
  } else {
    RECT client;
    GetClientRect(hwnd, &client);
    FillRect(dc, &client, ParentBrush(hwnd, dc, WM_CTLCOLORBTN, COLOR_BTNFACE));
    SelectObject(dc, FontOf(hwnd));
    SetBkMode(dc, TRANSPARENT);
    // Set after ParentBrush, so for buttons the system text colours replace any text colour the
    // parent chose in WM_CTLCOLORBTN.
    SetTextColor(dc, GetSysColor(IsWindowEnabled(hwnd) ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    const std::u16string text = WindowText(hwnd);
    if (Checkable(type)) {
      // The box is 13 pixels square, or as high as the client area if that is lower, and is
      // centred vertically. With a client height of 21 it runs from 4 to 17, and the label starts
      // 4 pixels to its right, at x = 17.
      const LONG box = std::min<LONG>(13, client.bottom);
      RECT square{0, (client.bottom - box) / 2, box, (client.bottom - box) / 2 + box};
      FillRect(dc, &square, GetSysColorBrush(COLOR_WINDOW));
      FrameRect(dc, &square, GetSysColorBrush(COLOR_BTNSHADOW));
      if (WithState(hwnd, UINT{0}, [](ControlState& s) { return s.check; }) == BST_CHECKED) {
        RECT mark = square;
        // Leaves 3 pixels free on each side, so a box of 13 gets a mark of 7.
        InflateRect(&mark, -3, -3);
        FillRect(dc, &mark, GetSysColorBrush(COLOR_BTNTEXT));
      }
      RECT label{box + 4, 0, client.right, client.bottom};
      DrawTextW(dc, text.c_str(), -1, &label, DT_SINGLELINE | DT_VCENTER);
    } else if (type == BS_GROUPBOX) {
      FrameRect(dc, &client, GetSysColorBrush(COLOR_BTNSHADOW));
      RECT label{8, 0, client.right, client.bottom};
      DrawTextW(dc, text.c_str(), -1, &label, DT_SINGLELINE);
    } else {
      RECT edge = client;
      // BF_ADJUST shrinks `edge` to the area inside the border, which keeps the centred label off
      // it.
      DrawEdge(dc, &edge, pushed ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT | BF_ADJUST);
      DrawTextW(dc, text.c_str(), -1, &edge, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
    }
  }
  EndPaint(hwnd, &paint);
}

// Paints the three kinds of static this code tells apart: drawn by the parent, an icon, or text.
// The parent's brush fills the background in the last two cases, and a static without an icon
// shows just that background.
void PaintStatic(HWND hwnd) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd, &paint);
  if (!dc) return;
  const DWORD style = StyleOf(hwnd);
  const DWORD type = style & SS_TYPEMASK;
  if (type == SS_OWNERDRAW) {
    DrawOwnerItem(hwnd, dc, ODT_STATIC, ItemState(hwnd, false));
  } else {
    RECT client;
    GetClientRect(hwnd, &client);
    FillRect(dc, &client, ParentBrush(hwnd, dc, WM_CTLCOLORSTATIC, COLOR_BTNFACE));
    if (type == SS_ICON) {
      auto icon = static_cast<HICON>(WithState(hwnd, HANDLE{nullptr}, [](ControlState& s) { return s.icon; }));
      // Zero width and height without DI_DEFAULTSIZE draw the icon at its own size.
      if (icon) DrawIconEx(dc, 0, 0, icon, 0, 0, 0, nullptr, DI_NORMAL);
    } else {
      SelectObject(dc, FontOf(hwnd));
      SetBkMode(dc, TRANSPARENT);
      // The text colour is set only for a disabled control, so that an enabled one keeps what the
      // parent put on the device context in WM_CTLCOLORSTATIC.
      if (!IsWindowEnabled(hwnd)) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
      // Types other than SS_CENTER and SS_RIGHT are aligned left.
      const UINT align = type == SS_CENTER ? DT_CENTER : type == SS_RIGHT ? DT_RIGHT : DT_LEFT;
      const std::u16string text = WindowText(hwnd);
      DrawTextW(dc, text.c_str(), -1, &client, align | DT_WORDBREAK | ((style & SS_NOPREFIX) ? DT_NOPREFIX : 0));
    }
  }
  EndPaint(hwnd, &paint);
}

// Shared by edits and by the closed field of combo boxes without an edit part, which both pass
// WM_CTLCOLOREDIT. The caller gathers the text beforehand, so no state is read here.
void PaintTextBox(HWND hwnd, const std::u16string& text, UINT colorMessage) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd, &paint);
  if (!dc) return;
  RECT client;
  GetClientRect(hwnd, &client);
  FillRect(dc, &client, ParentBrush(hwnd, dc, colorMessage, COLOR_WINDOW));
  SelectObject(dc, FontOf(hwnd));
  SetBkMode(dc, TRANSPARENT);
  RECT inner = client;
  InflateRect(&inner, -2, 0);
  // DT_NOPREFIX shows an ampersand as typed instead of underlining the next letter. The frame is
  // drawn afterwards so that neither the background nor long text covers it.
  DrawTextW(dc, text.c_str(), -1, &inner, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
  FrameRect(dc, &client, GetSysColorBrush(COLOR_BTNSHADOW));
  EndPaint(hwnd, &paint);
}

// Where a new item goes in a sorted box: after every item not greater than it.
size_t SortedPosition(const std::vector<ComboItem>& items, const std::u16string& text) {
  // Equal texts are passed over, so a new one goes behind those already there: adding "banana" to
  // "Apple", "Banana", "Cherry" gives position 2. The scan stops at the first greater entry and so
  // relies on the list being in order, which CB_INSERTSTRING does not enforce.
  size_t at = 0;
  while (at < items.size() && qw::CompareNoCase(items[at].text, text) <= 0) ++at;
  return at;
}

// Handles the entries for combo boxes and, through ListProc, for list boxes, always on the state
// of the window passed in. It neither repaints nor notifies anyone; callers that need that do it
// themselves. A window without a state gets CB_ERR from the item messages.
LRESULT ComboItemsProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case CB_ADDSTRING: {
      // A list box keeps its items in order with LBS_SORT (CBS_SORT's bit is
      // its LBS_NOINTEGRALHEIGHT).
      WCHAR className[16] = {};
      GetClassNameW(hwnd, className, 16);
      const bool listBox = qw::EqualsNoCase(className, WC_LISTBOXW);
      const bool sorted = (StyleOf(hwnd) & (listBox ? LBS_SORT : CBS_SORT)) != 0;
      // Copied, and the class and style read, before the lock is taken, so the callback touches
      // nothing but the stored state.
      const std::u16string text = TextArg(lParam);
      return WithState(hwnd, LRESULT{CB_ERR}, [&](ControlState& s) {
        const size_t at = sorted ? SortedPosition(s.items, text) : s.items.size();
        s.items.insert(s.items.begin() + static_cast<std::ptrdiff_t>(at), ComboItem{text, 0});
        // Keeps the selection on the same entry: with entry 2 selected, inserting at 1 makes it 3.
        // No selection is -1, which is below every position and so stays as it is.
        if (s.selection >= static_cast<int>(at)) ++s.selection;
        return static_cast<LRESULT>(at);
      });
    }
    case CB_INSERTSTRING: {
      const std::u16string text = TextArg(lParam);
      const auto index = static_cast<intptr_t>(wParam);
      return WithState(hwnd, LRESULT{CB_ERR}, [&](ControlState& s) {
        // An index of -1 appends, and an index equal to the count does the same. Sorting is not
        // applied here even if the style asks for it.
        if (index < -1 || index > static_cast<intptr_t>(s.items.size())) return LRESULT{CB_ERR};
        const size_t at = index == -1 ? s.items.size() : static_cast<size_t>(index);
        s.items.insert(s.items.begin() + static_cast<std::ptrdiff_t>(at), ComboItem{text, 0});
        if (s.selection >= static_cast<int>(at)) ++s.selection;
        return static_cast<LRESULT>(at);
      });
    }
    case CB_DELETESTRING: {
      const auto index = static_cast<intptr_t>(wParam);
      return WithState(hwnd, LRESULT{CB_ERR}, [&](ControlState& s) {
        if (index < 0 || index >= static_cast<intptr_t>(s.items.size())) return LRESULT{CB_ERR};
        s.items.erase(s.items.begin() + index);
        // Deleting the selected entry leaves nothing selected. Deleting an earlier one moves the
        // index down, so with entry 3 selected, removing entry 1 makes it 2. The reply is the
        // number of entries left.
        if (s.selection == static_cast<int>(index))
          s.selection = CB_ERR;
        else if (s.selection > static_cast<int>(index))
          --s.selection;
        return static_cast<LRESULT>(s.items.size());
      });
    }
    case CB_RESETCONTENT:
      return WithState(hwnd, LRESULT{CB_ERR}, [](ControlState& s) {
        s.items.clear();
        s.selection = CB_ERR;
        return LRESULT{0};
      });
    case CB_GETCOUNT:
      return WithState(hwnd, LRESULT{CB_ERR}, [](ControlState& s) { return static_cast<LRESULT>(s.items.size()); });
    case CB_GETCURSEL:
      return WithState(hwnd, LRESULT{CB_ERR}, [](ControlState& s) { return static_cast<LRESULT>(s.selection); });
    case CB_SETCURSEL: {
      const auto index = static_cast<intptr_t>(wParam);
      return WithState(hwnd, LRESULT{CB_ERR}, [&](ControlState& s) {
        // An index out of range, usually -1, is the way to clear the selection. The answer is
        // CB_ERR even though the clearing has been done.
        if (index < 0 || index >= static_cast<intptr_t>(s.items.size())) {
          s.selection = CB_ERR;
          return LRESULT{CB_ERR};
        }
        s.selection = static_cast<int>(index);
        return static_cast<LRESULT>(index);
      });
    }
    case CB_GETLBTEXTLEN: {
      const auto index = static_cast<intptr_t>(wParam);
      return WithState(hwnd, LRESULT{CB_ERR}, [&](ControlState& s) {
        if (index < 0 || index >= static_cast<intptr_t>(s.items.size())) return LRESULT{CB_ERR};
        return static_cast<LRESULT>(s.items[static_cast<size_t>(index)].text.size());
      });
    }
    case CB_GETLBTEXT: {
      // As on Windows the buffer must hold CB_GETLBTEXTLEN + 1 characters.
      const auto index = static_cast<intptr_t>(wParam);
      auto* buffer = reinterpret_cast<LPWSTR>(lParam);
      return WithState(hwnd, LRESULT{CB_ERR}, [&](ControlState& s) {
        // The callback also does the copying, because the reference to the text is valid only
        // while the lock keeps the entry in place.
        if (!buffer || index < 0 || index >= static_cast<intptr_t>(s.items.size())) return LRESULT{CB_ERR};
        const std::u16string& text = s.items[static_cast<size_t>(index)].text;
        std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
        buffer[text.size()] = 0;
        return static_cast<LRESULT>(text.size());
      });
    }
    case CB_GETITEMDATA: {
      const auto index = static_cast<intptr_t>(wParam);
      return WithState(hwnd, LRESULT{CB_ERR}, [&](ControlState& s) {
        if (index < 0 || index >= static_cast<intptr_t>(s.items.size())) return LRESULT{CB_ERR};
        return static_cast<LRESULT>(s.items[static_cast<size_t>(index)].data);
      });
    }
    case CB_SETITEMDATA: {
      const auto index = static_cast<intptr_t>(wParam);
      return WithState(hwnd, LRESULT{CB_ERR}, [&](ControlState& s) {
        if (index < 0 || index >= static_cast<intptr_t>(s.items.size())) return LRESULT{CB_ERR};
        s.items[static_cast<size_t>(index)].data = lParam;
        return LRESULT{0};
      });
    }
    case CB_FINDSTRINGEXACT: {
      const std::u16string text = TextArg(lParam);
      const auto after = static_cast<intptr_t>(wParam);
      return WithState(hwnd, LRESULT{CB_ERR}, [&](ControlState& s) {
        const size_t n = s.items.size();
        // The search starts after the given entry and wraps round to end with that entry itself.
        // With 4 entries and wParam 1 the order is 2, 3, 0, 1; with -1 it is 0 to 3. For an empty
        // list the loop does not run, so there is no modulo by zero.
        const size_t start = after < 0 || after >= static_cast<intptr_t>(n) ? 0 : static_cast<size_t>(after) + 1;
        for (size_t k = 0; k < n; ++k) {
          const size_t i = (start + k) % n;
          if (qw::EqualsNoCase(s.items[i].text, text)) return static_cast<LRESULT>(i);
        }
        return LRESULT{CB_ERR};
      });
    }
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}


// ---- the parts of a combo box: the edit of a drop-down box and the list

constexpr int kComboEditId = 1001;
// The strip at the right that the edit part leaves free; GetComboBoxInfo reports the button
// rectangle with the same width, so the two stay in step.
constexpr int kComboButtonWidth = 17;  // SM_CXVSCROLL

// The low two bits of the style hold the kind of combo box as a number, not as flags.
// CBS_DROPDOWNLIST is 3 and contains the bit of CBS_DROPDOWN (2), so testing that single bit would
// match both.
bool IsDropDown(HWND combo) { return (StyleOf(combo) & 0x3u) == CBS_DROPDOWN; }

// The sample has a capital and a descender, so the measured height suits ordinary text; 2 pixels
// are added as spacing.
int ItemHeight(HWND hwnd) { return static_cast<int>(qw::MeasureText(FontOf(hwnd), u"Xg").cy) + 2; }

// Returns a copy that stays valid once the lock is released. An index out of range, including
// CB_ERR, gives an empty string, and callers rely on that for "nothing selected".
std::u16string ItemText(HWND combo, int index) {
  return WithState(combo, std::u16string(), [&](ControlState& s) {
    return index >= 0 && index < static_cast<int>(s.items.size()) ? s.items[static_cast<size_t>(index)].text
                                                                 : std::u16string();
  });
}

void PlaceList(HWND combo) {
  // The list is a popup, so its position is in screen coordinates, taken from the combo box's
  // window rectangle: it opens directly below with the left edges aligned.
  const HWND list = WithState(combo, HWND{nullptr}, [](ControlState& s) { return s.list; });
  if (!list) return;
  RECT r;
  GetWindowRect(combo, &r);
  const int count = static_cast<int>(SendMessageW(combo, CB_GETCOUNT, 0, 0));
  const int width = static_cast<int>(SendMessageW(combo, CB_GETDROPPEDWIDTH, 0, 0));
  // Shows at least one row, even when empty, and at most 30. With 50 entries of 15 pixels the
  // height is 30 * 15 + 2 = 452.
  const int height = std::max(1, std::min(count, 30)) * ItemHeight(combo) + 2;
  SetWindowPos(list, nullptr, r.left, r.bottom, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

void ShowList(HWND combo, bool show) {
  // Reads the old flag and stores the new one under a single lock, so asking for the state the
  // list is already in does nothing and the owner gets no second CBN_DROPDOWN or CBN_CLOSEUP.
  const auto [list, was] = WithState(combo, std::pair<HWND, bool>{nullptr, false}, [&](ControlState& s) {
    return std::pair<HWND, bool>{s.list, std::exchange(s.dropped, show)};
  });
  if (!list || was == show) return;
  if (show) {
    Notify(combo, CBN_DROPDOWN);  // the owner may widen the list first
    PlaceList(combo);
    // SW_SHOWNA shows the list without activating it, so the window that is active stays so.
    ShowWindow(list, SW_SHOWNA);
  } else {
    // The list is hidden before the owner is told, so a handler of CBN_CLOSEUP already finds it
    // closed.
    ShowWindow(list, SW_HIDE);
    Notify(combo, CBN_CLOSEUP);
  }
}

// Handles what belongs to the box as a whole, namely its parts, text, drop-down state and
// painting, and leaves the entries to ComboItemsProc. A state lookup always comes back before a
// message is sent to a part, since the edit and the list keep their states in the same locked
// table.
LRESULT ComboProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      Create(hwnd);
      return TRUE;
    case WM_NCDESTROY:
      Drop(hwnd);
      return 0;
    case WM_CREATE: {
      const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      // The list is a popup owned by the combo box, not a child, so it can extend past the borders
      // of the box and its parent. It starts hidden and without a size; PlaceList sizes it each
      // time it opens.
      HWND list = CreateWindowExW(WS_EX_TOOLWINDOW, u"ComboLBox", nullptr, WS_POPUP, 0, 0, 0, 0, hwnd, nullptr,
                                  cs ? cs->hInstance : nullptr, nullptr);
      HWND edit = nullptr;
      if (IsDropDown(hwnd) && cs)
        edit = CreateWindowExW(0, WC_EDITW, nullptr, WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 0, 0,
                               std::max(0, cs->cx - kComboButtonWidth), cs->cy, hwnd,
                               reinterpret_cast<HMENU>(static_cast<intptr_t>(kComboEditId)), cs->hInstance, nullptr);
      WithState(hwnd, 0, [&](ControlState& s) { return (s.list = list), (s.edit = edit), 0; });
      // Possible only now, because the list's own WM_NCCREATE made its state during the creation
      // above. From here on ListProc works on this combo box's entries.
      WithState(list, 0, [&](ControlState& s) { return (s.combo = hwnd), 0; });
      // The height a template gives is the open list's; the box itself is
      // as high as its selection field, as on Windows.
      if (cs) {
        // With an entry height of 15 the field is 21 pixels high, whatever height the creator
        // asked for. The edit gets the same height and the width less the button strip, not below
        // zero.
        const int field = ItemHeight(hwnd) + 6;
        SetWindowPos(hwnd, nullptr, 0, 0, cs->cx, field, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        if (edit) SetWindowPos(edit, nullptr, 0, 0, std::max(0, cs->cx - kComboButtonWidth), field,
                               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      }
      return 0;
    }
    case CB_SETCURSEL: {
      const LRESULT result = ComboItemsProc(hwnd, message, wParam, lParam);
      const HWND edit = WithState(hwnd, HWND{nullptr}, [](ControlState& s) { return s.edit; });
      // When the index was out of range the result is CB_ERR, ItemText gives an empty string and
      // the edit is cleared along with the selection.
      if (edit) SetWindowTextW(edit, ItemText(hwnd, static_cast<int>(result)).c_str());
      InvalidateRect(hwnd, nullptr, TRUE);
      return result;
    }
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: {
      // The text of a combo box is its edit's, or the selected entry's.
      const HWND edit = WithState(hwnd, HWND{nullptr}, [](ControlState& s) { return s.edit; });
      if (edit) return SendMessageW(edit, message, wParam, lParam);
      if (message == WM_SETTEXT) return DefWindowProcW(hwnd, message, wParam, lParam);
      const int selection = static_cast<int>(ComboItemsProc(hwnd, CB_GETCURSEL, 0, 0));
      const std::u16string text = selection >= 0 ? ItemText(hwnd, selection) : std::u16string();
      if (message == WM_GETTEXTLENGTH) return static_cast<LRESULT>(text.size());
      if (!lParam || wParam == 0) return 0;
      // wParam counts the terminator as well: a text of 10 characters with room for 5 copies 4,
      // ends it with a zero and returns 4.
      const size_t n = std::min(text.size(), static_cast<size_t>(wParam) - 1);
      std::memcpy(reinterpret_cast<LPWSTR>(lParam), text.data(), n * sizeof(WCHAR));
      reinterpret_cast<LPWSTR>(lParam)[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_SETFONT: {
      const HWND edit = WithState(hwnd, HWND{nullptr}, [](ControlState& s) { return s.edit; });
      // The edit keeps a font of its own, so it has to be given the new one separately. The box's
      // copy is what ItemHeight measures and what the list is drawn with.
      if (edit) SendMessageW(edit, WM_SETFONT, wParam, lParam);
      qw::detail::SetWindowFont(hwnd, reinterpret_cast<void*>(wParam));
      return 0;
    }
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORSTATIC: {
      // The parts send their colour requests to this window as their parent. Passing them on lets
      // the dialog colour the edit inside the box as it would a plain one; 0 makes the sender use
      // its default brush.
      HWND parent = GetParent(hwnd);
      return parent ? SendMessageW(parent, message, wParam, lParam) : 0;
    }
    case CB_SHOWDROPDOWN:
      ShowList(hwnd, wParam != 0);
      return TRUE;
    case CB_SETEDITSEL:
    case CB_LIMITTEXT: {
      const HWND edit = WithState(hwnd, HWND{nullptr}, [](ControlState& s) { return s.edit; });
      if (!edit) return CB_ERR;
      if (message == CB_LIMITTEXT) return SendMessageW(edit, EM_LIMITTEXT, wParam, 0), TRUE;
      // Both positions are packed in lParam as 16-bit values and must be sign-extended to keep -1:
      // 0xFFFF0000 gives start 0 and end -1, which EM_SETSEL takes as the whole text.
      const int start = static_cast<int16_t>(LOWORD(lParam)), end = static_cast<int16_t>(HIWORD(lParam));
      SendMessageW(edit, EM_SETSEL, static_cast<WPARAM>(static_cast<intptr_t>(start)),
                   static_cast<LPARAM>(static_cast<intptr_t>(end)));
      return TRUE;
    }
    case WM_COMMAND: {
      // What its edit part tells, told on to the parent as the box's own.
      const HWND edit = WithState(hwnd, HWND{nullptr}, [](ControlState& s) { return s.edit; });
      // Only the edit's notifications are translated, and of these just the three codes below; the
      // others stop here.
      if (!edit || reinterpret_cast<HWND>(lParam) != edit) return 0;
      const int code = HIWORD(wParam);
      if (code == EN_CHANGE) Notify(hwnd, CBN_EDITCHANGE);
      else if (code == EN_SETFOCUS) Notify(hwnd, CBN_SETFOCUS);
      else if (code == EN_KILLFOCUS) Notify(hwnd, CBN_KILLFOCUS);
      return 0;
    }
    case CB_GETDROPPEDSTATE:
      return WithState(hwnd, LRESULT{0}, [](ControlState& s) { return static_cast<LRESULT>(s.dropped); });
    case CB_SETDROPPEDWIDTH:
      return WithState(hwnd, LRESULT{CB_ERR}, [&](ControlState& s) {
        // Stored as given. The lower bound is applied when the width is read, so it follows later
        // changes in the size of the box.
        s.droppedWidth = static_cast<int>(wParam);
        return static_cast<LRESULT>(s.droppedWidth);
      });
    case CB_GETDROPPEDWIDTH: {
      // Never narrower than the combo box itself.
      RECT r;
      GetWindowRect(hwnd, &r);
      const int own = WithState(hwnd, 0, [](ControlState& s) { return s.droppedWidth; });
      return std::max<LRESULT>(own, r.right - r.left);
    }
    case CB_GETITEMHEIGHT:
      return ItemHeight(hwnd);
    case WM_LBUTTONDOWN:
      // The flag is read and the lock released before ShowList is called, which takes the lock
      // again and notifies the owner.
      if (IsWindowEnabled(hwnd)) ShowList(hwnd, !WithState(hwnd, false, [](ControlState& s) { return s.dropped; }));
      return 0;
    case WM_PAINT: {
      if (IsDropDown(hwnd)) return DefWindowProcW(hwnd, message, wParam, lParam);
      const int selection = static_cast<int>(ComboItemsProc(hwnd, CB_GETCURSEL, 0, 0));
      PaintTextBox(hwnd, selection >= 0 ? ItemText(hwnd, selection) : std::u16string(), WM_CTLCOLOREDIT);
      return 0;
    }
    default: {
      LRESULT result = 0;
      // WM_SETFONT was handled above because the edit needs it too, which leaves WM_GETFONT as the
      // only shared message to answer here.
      if (message == WM_GETFONT && CommonMessage(hwnd, message, wParam, lParam, &result)) return result;
      return ComboItemsProc(hwnd, message, wParam, lParam);
    }
  }
}

// ---- list boxes, and the list part of combo boxes (whose entries are the combo box's)

HWND ItemOwner(HWND list) {
  // The window whose state holds the entries: the combo box for its list part, otherwise the list
  // itself. It also gives the list itself while no state exists yet, as during WM_NCCREATE.
  const HWND combo = WithState(list, HWND{nullptr}, [](ControlState& s) { return s.combo; });
  return combo ? combo : list;
}

int ListCount(HWND list) {
  return WithState(ItemOwner(list), 0, [](ControlState& s) { return static_cast<int>(s.items.size()); });
}

int ListItemHeight(HWND list) {
  // An explicit height belongs to the list window, while the measured one uses the font of the
  // entries' owner, so a combo box's list follows the combo box's font.
  const int own = WithState(list, 0, [](ControlState& s) { return s.droppedWidth; });  // LB_SETITEMHEIGHT
  return own > 0 ? own : ItemHeight(ItemOwner(list));
}

void PaintList(HWND list) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(list, &paint);
  if (!dc) return;
  RECT client;
  GetClientRect(list, &client);
  FillRect(dc, &client, GetSysColorBrush(COLOR_WINDOW));
  SelectObject(dc, FontOf(ItemOwner(list)));
  SetBkMode(dc, TRANSPARENT);
  const HWND owner = ItemOwner(list);
  const int height = ListItemHeight(list);
  // Variable heights are drawn at the one item height.
  const bool ownerDraw = owner == list && (StyleOf(list) & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE));
  const int count = ListCount(list);
  // Rows are laid out from the top at one fixed height, so with 15 pixels entry 2 covers 30 to 45.
  // LB_GETITEMRECT and LB_ITEMFROMPOINT use the same layout, and a change to one needs the others
  // changed too. The lock is taken afresh for each entry, as a WM_DRAWITEM handler may send
  // messages back to the list; an entry removed meanwhile yields an empty text.
  for (int i = 0; i < count; ++i) {
    RECT item{0, i * height, client.right, (i + 1) * height};
    if (ownerDraw) {
      DRAWITEMSTRUCT d{};
      d.CtlType = ODT_LISTBOX;
      d.CtlID = static_cast<UINT>(GetDlgCtrlID(list));
      d.itemID = static_cast<UINT>(i);
      d.itemAction = ODA_DRAWENTIRE;
      d.hwndItem = list;
      d.hDC = dc;
      d.rcItem = item;
      d.itemData = static_cast<ULONG_PTR>(SendMessageW(list, LB_GETITEMDATA, static_cast<WPARAM>(i), 0));
      if (HWND parent = GetParent(list)) SendMessageW(parent, WM_DRAWITEM, d.CtlID, reinterpret_cast<LPARAM>(&d));
    } else {
      const std::u16string text = ItemText(owner, i);
      InflateRect(&item, -2, 0);
      DrawTextW(dc, text.c_str(), -1, &item, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    }
  }
  EndPaint(list, &paint);
}

bool SeveralSelections(HWND list) { return (StyleOf(list) & (LBS_EXTENDEDSEL | LBS_MULTIPLESEL)) != 0; }

// The selection of a list box of several selections: entry `index` (-1:
// every entry) selected or not.
LRESULT SetListSelection(HWND list, int index, bool selected) {
  // An index below -1 or past the end changes nothing and returns LB_ERR. With -1 every entry is
  // set, which also succeeds on an empty list.
  const LRESULT done = WithState(list, LRESULT{LB_ERR}, [&](ControlState& s) {
    if (index < -1 || index >= static_cast<int>(s.items.size())) return LRESULT{LB_ERR};
    for (size_t i = 0; i < s.items.size(); ++i)
      if (index == -1 || static_cast<int>(i) == index) s.items[i].selected = selected;
    return LRESULT{0};
  });
  InvalidateRect(list, nullptr, TRUE);
  return done;
}

// A click on entry `index` of a list box of several selections.
void ClickSeveral(HWND list, int index, bool control) {
  // LBS_MULTIPLESEL toggles on each click, whereas LBS_EXTENDEDSEL does so only with Ctrl. With
  // entries 1 and 3 selected, a plain click on 2 in an extended list leaves only 2, and a Ctrl
  // click gives 1, 2 and 3.
  const bool toggle = (StyleOf(list) & LBS_MULTIPLESEL) || control;
  WithState(list, 0, [&](ControlState& s) {
    for (size_t i = 0; i < s.items.size(); ++i) {
      if (static_cast<int>(i) == index)
        s.items[i].selected = toggle ? !s.items[i].selected : true;
      else if (!toggle)
        s.items[i].selected = false;
    }
    s.caret = index;
    return 0;
  });
  InvalidateRect(list, nullptr, TRUE);
  // Sent after the callback has stored the new selection and released the lock, so the parent can
  // query the list from its handler.
  if (StyleOf(list) & LBS_NOTIFY) Notify(list, LBN_SELCHANGE);
}

// The first switch answers messages about this window's own selection and caret. The second
// translates the item messages to their combo box counterparts and handles the window itself.
LRESULT ListProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  const HWND owner = ItemOwner(hwnd);
  // This forwarding works because the paired LB_ and CB_ messages used here take the same
  // arguments and both families report failure as -1.
  auto itemMessage = [&](UINT comboMessage) { return ComboItemsProc(owner, comboMessage, wParam, lParam); };
  switch (message) {
    case LB_GETSEL:
      return WithState(hwnd, LRESULT{LB_ERR}, [&](ControlState& s) {
        if (wParam >= s.items.size()) return LRESULT{LB_ERR};
        // With several selections each entry has its own flag; otherwise the entry is compared
        // with the single selected index.
        return LRESULT{SeveralSelections(hwnd) ? s.items[wParam].selected : static_cast<int>(wParam) == s.selection};
      });
    case LB_SETSEL:
      if (!SeveralSelections(hwnd)) return LB_ERR;
      // The arguments are reversed compared with most list messages: wParam says whether to
      // select, and lParam is the index, with -1 for all entries.
      return SetListSelection(hwnd, static_cast<int>(static_cast<intptr_t>(lParam)), wParam != 0);
    case LB_GETSELCOUNT:
      if (!SeveralSelections(hwnd)) return LB_ERR;
      return WithState(hwnd, LRESULT{0}, [](ControlState& s) {
        return static_cast<LRESULT>(std::count_if(s.items.begin(), s.items.end(), [](const ComboItem& i) { return i.selected; }));
      });
    case LB_GETSELITEMS: {
      if (!SeveralSelections(hwnd)) return LB_ERR;
      auto* out = reinterpret_cast<int*>(lParam);
      return WithState(hwnd, LRESULT{0}, [&](ControlState& s) {
        LRESULT n = 0;
        // Writes at most wParam indices in ascending order. With 1, 3 and 4 selected and room for
        // 2, it writes 1 and 3 and returns 2; without a buffer it returns 0.
        for (size_t i = 0; i < s.items.size() && n < static_cast<LRESULT>(wParam); ++i)
          if (s.items[i].selected && out) out[n++] = static_cast<int>(i);
        return n;
      });
    }
    case LB_FINDSTRINGEXACT: {
      const std::u16string text = TextArg(lParam);
      return WithState(hwnd, LRESULT{LB_ERR}, [&](ControlState& s) {
        const int count = static_cast<int>(s.items.size());
        const int start = static_cast<int>(static_cast<intptr_t>(wParam));
        for (int n = 0; n < count; ++n) {
          // Begins after the given entry and wraps round: with 4 entries a start of 1 tries 2, 3,
          // 0, 1, and -1 tries 0, 1, 2, 3. An empty list never reaches the modulo.
          const int i = ((start < 0 ? -1 : start) + 1 + n) % count;
          if (qw::EqualsNoCase(s.items[static_cast<size_t>(i)].text, text)) return LRESULT{i};
        }
        return LRESULT{LB_ERR};
      });
    }
    case LB_GETCARETINDEX:
      return WithState(hwnd, LRESULT{0}, [](ControlState& s) {
        // Until an entry has been clicked or set as caret, the selected entry stands in for it,
        // and then entry 0.
        return static_cast<LRESULT>(s.caret >= 0 ? s.caret : (s.selection >= 0 ? s.selection : 0));
      });
    case LB_SETCARETINDEX:
      return WithState(hwnd, LRESULT{LB_ERR}, [&](ControlState& s) {
        if (wParam >= s.items.size()) return LRESULT{LB_ERR};
        return (s.caret = static_cast<int>(wParam)), LRESULT{0};
      });
    default:
      break;
  }
  switch (message) {
    case WM_NCCREATE:
      Create(hwnd);
      return TRUE;
    case WM_NCDESTROY:
      Drop(hwnd);
      return 0;
    // The list part of a combo box refuses these four changes, so its entries are added and
    // removed only through the combo box. Reading them and setting their data is still passed on.
    case LB_ADDSTRING: return owner == hwnd ? itemMessage(CB_ADDSTRING) : LB_ERR;
    case LB_INSERTSTRING: return owner == hwnd ? itemMessage(CB_INSERTSTRING) : LB_ERR;
    case LB_DELETESTRING: return owner == hwnd ? itemMessage(CB_DELETESTRING) : LB_ERR;
    case LB_RESETCONTENT: return owner == hwnd ? itemMessage(CB_RESETCONTENT) : LB_ERR;
    case LB_GETCOUNT: return itemMessage(CB_GETCOUNT);
    case LB_GETTEXT: return itemMessage(CB_GETLBTEXT);
    case LB_GETTEXTLEN: return itemMessage(CB_GETLBTEXTLEN);
    case LB_GETITEMDATA: return itemMessage(CB_GETITEMDATA);
    case LB_SETITEMDATA: return itemMessage(CB_SETITEMDATA);
    case LB_GETCURSEL: return itemMessage(CB_GETCURSEL);
    case LB_SETCURSEL: return itemMessage(CB_SETCURSEL);
    // The first entry is always at the top, which agrees with PaintList drawing from entry 0.
    case LB_GETTOPINDEX: return 0;
    case LB_GETITEMHEIGHT: return ListItemHeight(hwnd);
    case LB_SETHORIZONTALEXTENT:
      WithState(hwnd, 0, [&](ControlState& s) { return (s.horizontalExtent = static_cast<int>(wParam)), 0; });
      return 0;
    case LB_GETHORIZONTALEXTENT:
      return WithState(hwnd, LRESULT{0}, [](ControlState& s) { return static_cast<LRESULT>(s.horizontalExtent); });
    case LB_SETITEMHEIGHT:
      // The height is in the low word of lParam. The entry index in wParam is not used, so one
      // height applies to all entries.
      WithState(hwnd, 0, [&](ControlState& s) { return (s.droppedWidth = static_cast<int>(LOWORD(lParam))), 0; });
      return 0;
    case LB_GETITEMRECT: {
      const int index = static_cast<int>(wParam);
      auto* rect = reinterpret_cast<RECT*>(lParam);
      if (!rect || index < 0 || index >= ListCount(hwnd)) return LB_ERR;
      RECT client;
      GetClientRect(hwnd, &client);
      const int height = ListItemHeight(hwnd);
      *rect = {0, index * height, client.right, (index + 1) * height};
      return 1;
    }
    case LB_ITEMFROMPOINT: {
      // The nearest entry; the high word says whether the point lies outside every entry.
      const int count = ListCount(hwnd);
      const int y = GET_Y_LPARAM(lParam);
      RECT client;
      GetClientRect(hwnd, &client);
      const int height = ListItemHeight(hwnd);
      // With a row height of 15 and 4 entries, y = 50 is entry 3; y = 70 would be entry 4, which
      // is clamped to 3 and reported as outside.
      int index = y < 0 ? 0 : y / height;
      bool outside = y < 0 || index >= count || GET_X_LPARAM(lParam) < 0 || GET_X_LPARAM(lParam) >= client.right;
      // Returned before the clamp below, which would otherwise turn a count of 0 into index -1.
      if (count == 0) return MAKELONG(0, 1);
      index = std::min(index, count - 1);
      return MAKELONG(index, outside ? 1 : 0);
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP: {
      const LRESULT hit = SendMessageW(hwnd, LB_ITEMFROMPOINT, 0, lParam);
      if (HIWORD(hit)) return 0;
      const int index = LOWORD(hit);
      if (owner != hwnd) {
        if (message == WM_LBUTTONUP) {
          // In a combo box's list the choice is made on release. CB_SETCURSEL goes as a message to
          // the combo box, not straight to ComboItemsProc, so that ComboProc also updates the edit
          // and repaints. The list is closed next, and the owner is told last and only if the
          // selection changed, so it reads the new value.
          const LRESULT before = ComboItemsProc(owner, CB_GETCURSEL, 0, 0);
          SendMessageW(owner, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
          ShowList(owner, false);
          if (before != index) Notify(owner, CBN_SELCHANGE);
        }
      } else if (message == WM_LBUTTONDOWN && SeveralSelections(hwnd)) {
        ClickSeveral(hwnd, index, (wParam & MK_CONTROL) != 0);
      } else if (message == WM_LBUTTONDOWN) {
        // Remembered apart from the selection, which LB_SETCURSEL can change without moving the
        // caret.
        WithState(hwnd, 0, [&](ControlState& s) { return (s.caret = index), 0; });
        const LRESULT before = itemMessage(CB_GETCURSEL);
        ComboItemsProc(hwnd, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        // Clicking the entry already selected sends nothing, nor does a list without LBS_NOTIFY.
        if (before != index && (StyleOf(hwnd) & LBS_NOTIFY)) Notify(hwnd, LBN_SELCHANGE);
      }
      return 0;
    }
    case WM_PAINT:
      PaintList(hwnd);
      return 0;
    default: {
      LRESULT result = 0;
      if (CommonMessage(hwnd, message, wParam, lParam, &result)) return result;
      return DefWindowProcW(hwnd, message, wParam, lParam);
    }
  }
}

LRESULT StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      Create(hwnd);
      return TRUE;
    case WM_NCDESTROY:
      Drop(hwnd);
      return 0;
    case STM_SETICON:
      // Stores the new handle and returns the one it replaces, so the caller can free the old icon
      // if it owns it.
      return WithState(hwnd, LRESULT{0}, [&](ControlState& s) {
        return reinterpret_cast<LRESULT>(std::exchange(s.icon, reinterpret_cast<HANDLE>(wParam)));
      });
    case STM_GETICON:
      return WithState(hwnd, LRESULT{0}, [](ControlState& s) { return reinterpret_cast<LRESULT>(s.icon); });
    case STM_SETIMAGE:
      return WithState(hwnd, LRESULT{0}, [&](ControlState& s) {
        // Every image type other than IMAGE_ICON uses the bitmap slot, and STM_GETIMAGE chooses in
        // the same way.
        HANDLE& slot = wParam == IMAGE_ICON ? s.icon : s.bitmap;
        return reinterpret_cast<LRESULT>(std::exchange(slot, reinterpret_cast<HANDLE>(lParam)));
      });
    case STM_GETIMAGE:
      return WithState(hwnd, LRESULT{0}, [&](ControlState& s) {
        return reinterpret_cast<LRESULT>(wParam == IMAGE_ICON ? s.icon : s.bitmap);
      });
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      if ((StyleOf(hwnd) & SS_NOTIFY) && IsWindowEnabled(hwnd))
        Notify(hwnd, message == WM_LBUTTONDOWN ? STN_CLICKED : STN_DBLCLK);
      return 0;
    case WM_NCHITTEST:
      // A static without SS_NOTIFY lets the mouse through to what lies below.
      return (StyleOf(hwnd) & SS_NOTIFY) ? HTCLIENT : HTTRANSPARENT;
    case WM_PAINT:
      PaintStatic(hwnd);
      return 0;
    default: {
      LRESULT result = 0;
      if (CommonMessage(hwnd, message, wParam, lParam, &result)) return result;
      return DefWindowProcW(hwnd, message, wParam, lParam);
    }
  }
}

// Replaces an edit's selection by `insert` as typing does (nothing beyond
// the edit's limit); the caret goes after it and the parent hears of it.
void EditReplace(HWND hwnd, const std::u16string& insert, bool backspace) {
  std::u16string text = WindowText(hwnd);
  DWORD start = 0, end = 0;
  size_t limit = 0;
  WithState(hwnd, 0, [&](ControlState& s) {
    // Orders the two ends and limits them to the text as it is now, so the erase and replace below
    // stay within the string.
    start = std::min<DWORD>(std::min(s.selStart, s.selEnd), static_cast<DWORD>(text.size()));
    end = std::min<DWORD>(std::max(s.selStart, s.selEnd), static_cast<DWORD>(text.size()));
    limit = s.limit;
    return 0;
  });
  if (backspace) {
    // With nothing selected, Backspace takes in the character before the caret. At the very start
    // the range stays empty and the function returns without notifying anyone.
    if (start == end && start > 0) --start;
    if (start == end) return;
    text.erase(start, end - start);
  } else {
    std::u16string piece = insert;
    // The selected characters are about to go, so they do not count against the limit. With limit
    // 10, a text of 8 with 2 selected and 6 to insert, 6 are kept, 4 fit and the piece is cut to
    // 4.
    const size_t kept = text.size() - (end - start);
    if (limit > 0 && kept + piece.size() > limit) {
      piece.resize(kept >= limit ? 0 : limit - kept);
      Notify(hwnd, EN_MAXTEXT);
    }
    // Nothing to insert and nothing selected means no change, so no EN_CHANGE. An empty piece with
    // a selection still goes on and deletes the selection.
    if (piece.empty() && start == end) return;
    text.replace(start, end - start, piece);
    start += static_cast<DWORD>(piece.size());
  }
  // Calls the default handler directly because the WM_SETTEXT case in EditProc would put the caret
  // back to 0.
  DefWindowProcW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  WithState(hwnd, 0, [&](ControlState& s) { return (s.selStart = s.selEnd = start), 0; });
  InvalidateRect(hwnd, nullptr, TRUE);
  // Text and caret are stored before either notification, so the parent's handlers read the
  // finished result. Nothing is written afterwards, which lets a handler change the text again
  // without being overwritten.
  Notify(hwnd, EN_UPDATE);
  Notify(hwnd, EN_CHANGE);
}

// An edit's text and selection, as typing changes them.
void EditChar(HWND hwnd, WCHAR key) {
  // Read-only is enforced here for typing. EM_REPLACESEL calls EditReplace directly and does not
  // pass this test.
  if (StyleOf(hwnd) & ES_READONLY) return;
  if (key == VK_BACK) {
    EditReplace(hwnd, {}, true);
  } else if (key == u'\r') {
    // Comparing with both bits requires the two styles together; otherwise Enter inserts nothing.
    // A line break is stored as two characters, and both count against the limit.
    if ((StyleOf(hwnd) & (ES_MULTILINE | ES_WANTRETURN)) == (ES_MULTILINE | ES_WANTRETURN))
      EditReplace(hwnd, u"\r\n", false);
  } else if (key >= 0x20) {
    // A character the edit does not take (not a digit in a number edit, or
    // past its limit, which also tells the parent EN_MAXTEXT) beeps.
    if ((StyleOf(hwnd) & ES_NUMBER) && (key < u'0' || key > u'9')) {
      MessageBeep(0);
      return;
    }
    const size_t length = WindowText(hwnd).size();
    const auto [selected, limit] = WithState(hwnd, std::pair<size_t, size_t>{0, 0}, [](ControlState& s) {
      return std::pair<size_t, size_t>{std::max(s.selStart, s.selEnd) - std::min(s.selStart, s.selEnd), s.limit};
    });
    // Tests whether one more character fits once the selection is gone: with limit 5 and 5
    // characters it beeps, but with 2 of them selected 5 - 2 + 1 = 4 fits. EditReplace is called
    // in either case, since it does the cutting and sends EN_MAXTEXT.
    if (limit && length - std::min(selected, length) + 1 > limit) MessageBeep(0);
    EditReplace(hwnd, std::u16string(1, key), false);
  }
}

LRESULT EditProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      Create(hwnd);
      return DefWindowProcW(hwnd, message, wParam, lParam);
    case WM_NCDESTROY:
      Drop(hwnd);
      return 0;
    case WM_SETTEXT: {
      // The default handler keeps the text itself; only the selection lives in the table. It is
      // reset because the old positions mean nothing in the new text.
      const LRESULT result = DefWindowProcW(hwnd, message, wParam, lParam);
      WithState(hwnd, 0, [](ControlState& s) { return (s.selStart = s.selEnd = 0), 0; });
      InvalidateRect(hwnd, nullptr, TRUE);
      return result;
    }
    case WM_CHAR:
      EditChar(hwnd, static_cast<WCHAR>(wParam));
      return 0;
    case WM_SETFOCUS:
      Notify(hwnd, EN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      Notify(hwnd, EN_KILLFOCUS);
      return 0;
    case EM_REPLACESEL:
      if (lParam) EditReplace(hwnd, reinterpret_cast<LPCWSTR>(lParam), false);
      return 0;
    case EM_LIMITTEXT:
      WithState(hwnd, 0, [&](ControlState& s) { return (s.limit = static_cast<size_t>(wParam)), 0; });
      return 0;
    case EM_GETLIMITTEXT:
      // No limit is stored as 0 and reported as 30000, while EditReplace does not limit the text
      // at all in that case.
      return WithState(hwnd, LRESULT{0}, [](ControlState& s) { return static_cast<LRESULT>(s.limit ? s.limit : 30000); });
    case EM_SETREADONLY: {
      const DWORD style = StyleOf(hwnd);
      // The style bit is the only record of the read-only state, and EditChar reads it at each
      // key, so the change applies at once.
      SetWindowLongPtrW(hwnd, GWL_STYLE, static_cast<LONG_PTR>(wParam ? style | ES_READONLY : style & ~ES_READONLY));
      return TRUE;
    }
    case EM_GETSEL: {
      const auto [start, end] = WithState(hwnd, std::pair<DWORD, DWORD>{0, 0}, [](ControlState& s) {
        return std::pair<DWORD, DWORD>{std::min(s.selStart, s.selEnd), std::max(s.selStart, s.selEnd)};
      });
      if (wParam) *reinterpret_cast<DWORD*>(wParam) = start;
      if (lParam) *reinterpret_cast<DWORD*>(lParam) = end;
      // The packed reply has 16 bits for each end and stops at 65535; the two pointers receive the
      // full values.
      return MAKELONG(std::min<DWORD>(start, 0xFFFF), std::min<DWORD>(end, 0xFFFF));
    }
    case EM_SETSEL: {
      // Fetched before the lock is taken, because asking for the length can send a message to this
      // window.
      const auto length = static_cast<DWORD>(GetWindowTextLengthW(hwnd));
      const auto start = static_cast<intptr_t>(wParam), end = static_cast<intptr_t>(lParam);
      WithState(hwnd, 0, [&](ControlState& s) {
        // For a text of 8 characters, (0, -1) selects 0 to 8 and (3, 100) selects 3 to 8, while a
        // start of -1 drops the selection and leaves the caret at its lower end.
        if (start < 0) {
          s.selStart = s.selEnd = std::min(s.selStart, s.selEnd);  // no selection, the caret stays
        } else {
          s.selStart = std::min<DWORD>(static_cast<DWORD>(start), length);
          s.selEnd = end < 0 ? length : std::min<DWORD>(static_cast<DWORD>(end), length);
        }
        return 0;
      });
      return 0;
    }
    case WM_PAINT:
      PaintTextBox(hwnd, WindowText(hwnd), WM_CTLCOLOREDIT);
      return 0;
    default: {
      LRESULT result = 0;
      if (CommonMessage(hwnd, message, wParam, lParam, &result)) return result;
      return DefWindowProcW(hwnd, message, wParam, lParam);
    }
  }
}

// The ID alone is not enough, as different windows may register tools with the same number.
bool SameTool(const Tool& tool, const TOOLINFOW* info) { return tool.hwnd == info->hwnd && tool.id == info->uId; }

std::u16string ToolText(const TOOLINFOW* info) {
  // The callback marker is a special pointer value, not a string, so it has to be recognised
  // before anything reads through it.
  if (!info->lpszText || info->lpszText == LPSTR_TEXTCALLBACKW) return {};
  if (IS_INTRESOURCE(info->lpszText)) {
    const WCHAR* text = nullptr;
    // With a buffer size of 0 LoadStringW stores a pointer to the resource itself, which need not
    // end in a zero. The text is therefore built from the returned length.
    const int n = LoadStringW(info->hinst, static_cast<UINT>(reinterpret_cast<uintptr_t>(info->lpszText)),
                              reinterpret_cast<LPWSTR>(&text), 0);
    return n > 0 && text ? std::u16string(text, static_cast<size_t>(n)) : std::u16string();
  }
  return info->lpszText;
}

// Rejects a structure smaller than the full TOOLINFOW, so that the handlers do not read fields the
// caller did not provide.
const TOOLINFOW* ToolArg(LPARAM lParam) {
  const auto* info = reinterpret_cast<const TOOLINFOW*>(lParam);
  return info && info->cbSize >= sizeof(TOOLINFOW) ? info : nullptr;
}

LRESULT ToolTipProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      Create(hwnd);
      return TRUE;
    case WM_NCDESTROY:
      Drop(hwnd);
      return 0;
    case TTM_ADDTOOLW: {
      const TOOLINFOW* info = ToolArg(lParam);
      if (!info) return FALSE;
      // Built before the lock is taken, as ToolText may load a string resource. The tool is then
      // appended without looking for an equal one: TTM_GETTEXTW finds the first of two equal tools
      // and TTM_DELTOOLW removes both.
      Tool tool{info->uFlags, info->hwnd, info->uId, info->rect, info->lpszText == LPSTR_TEXTCALLBACKW,
                ToolText(info)};
      return WithState(hwnd, LRESULT{FALSE}, [&](ControlState& s) {
        s.tools.push_back(std::move(tool));
        return LRESULT{TRUE};
      });
    }
    case TTM_DELTOOLW: {
      const TOOLINFOW* info = ToolArg(lParam);
      if (!info) return 0;
      return WithState(hwnd, LRESULT{0}, [&](ControlState& s) {
        s.tools.erase(std::remove_if(s.tools.begin(), s.tools.end(), [&](const Tool& t) { return SameTool(t, info); }),
                      s.tools.end());
        return LRESULT{0};
      });
    }
    case TTM_GETTOOLCOUNT:
      return WithState(hwnd, LRESULT{0}, [](ControlState& s) { return static_cast<LRESULT>(s.tools.size()); });
    case TTM_GETTEXTW: {
      const auto* info = reinterpret_cast<const TOOLINFOW*>(lParam);
      if (!info || info->cbSize < sizeof(TOOLINFOW) || !info->lpszText || wParam == 0) return 0;
      return WithState(hwnd, LRESULT{0}, [&](ControlState& s) {
        // Emptied first, so an unknown tool leaves an empty string rather than old contents.
        // wParam counts the terminator: room for 80 copies at most 79 characters.
        info->lpszText[0] = 0;
        for (const Tool& t : s.tools) {
          if (!SameTool(t, info)) continue;
          const size_t n = std::min(t.text.size(), static_cast<size_t>(wParam) - 1);
          std::memcpy(info->lpszText, t.text.data(), n * sizeof(WCHAR));
          info->lpszText[n] = 0;
          return static_cast<LRESULT>(n);
        }
        return LRESULT{0};
      });
    }
    case TTM_ACTIVATE:
      return WithState(hwnd, LRESULT{0}, [&](ControlState& s) {
        s.active = wParam != 0;
        return LRESULT{0};
      });
    case TTM_SETMAXTIPWIDTH:
      return WithState(hwnd, LRESULT{-1}, [&](ControlState& s) {
        // Returns the previous width, where -1 means that none was set.
        return static_cast<LRESULT>(std::exchange(s.maxTipWidth, static_cast<int>(lParam)));
      });
    case TTM_SETTITLEW:
      WithState(hwnd, 0, [&](ControlState& s) {
        return (s.title = lParam ? std::u16string(reinterpret_cast<LPCWSTR>(lParam)) : std::u16string()), 0;
      });
      return TRUE;
    case TTM_GETTITLE: {
      auto* title = reinterpret_cast<TTGETTITLE*>(lParam);
      if (!title || !title->pszTitle || title->cch == 0) return 0;
      const std::u16string text = WithState(hwnd, std::u16string(), [](ControlState& s) { return s.title; });
      // The buffer size includes the terminator, and a size of 0 was refused above, so the
      // subtraction cannot wrap.
      const size_t n = std::min(text.size(), static_cast<size_t>(title->cch - 1));
      std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), title->pszTitle);
      title->pszTitle[n] = 0;
      return 0;
    }
    case TTM_GETMAXTIPWIDTH:
      return WithState(hwnd, LRESULT{-1}, [](ControlState& s) { return static_cast<LRESULT>(s.maxTipWidth); });
    case TTM_SETDELAYTIME: {
      const int which = static_cast<int>(wParam);
      // Taken as a signed 16-bit value, since a negative time asks for the default.
      const int value = static_cast<int>(static_cast<short>(LOWORD(lParam)));
      return WithState(hwnd, LRESULT{0}, [&](ControlState& s) {
        if (which == TTDT_AUTOMATIC) {
          // One value sets all four: 1000 gives an initial delay of 1000, 10000 for autopop and
          // 200 for reshow. A negative value uses 500 and so restores the starting values 500,
          // 100, 5000 and 500.
          const int t = value < 0 ? 500 : value;
          s.delays[TTDT_AUTOMATIC] = s.delays[TTDT_INITIAL] = t;
          s.delays[TTDT_AUTOPOP] = t * 10;
          s.delays[TTDT_RESHOW] = t / 5;
        } else if (which >= TTDT_RESHOW && which <= TTDT_INITIAL) {
          static constexpr int kDefaults[4] = {500, 100, 5000, 500};
          s.delays[which] = value < 0 ? kDefaults[which] : value;
        }
        return LRESULT{0};
      });
    }
    case TTM_GETDELAYTIME: {
      const int which = static_cast<int>(wParam);
      return WithState(hwnd, LRESULT{0}, [&](ControlState& s) {
        return which >= 0 && which <= TTDT_INITIAL ? static_cast<LRESULT>(s.delays[which]) : LRESULT{0};
      });
    }
    case TTM_RELAYEVENT: {
      const auto* msg = reinterpret_cast<const MSG*>(lParam);
      if (!msg || msg->message != WM_MOUSEMOVE) return 0;
      const POINT at{GET_X_LPARAM(msg->lParam), GET_Y_LPARAM(msg->lParam)};
      return WithState(hwnd, LRESULT{0}, [&](ControlState& s) {
        // Cleared on every relayed move, so a pointer that has left all tools shows none. Where
        // tools overlap, the one added first wins.
        s.shownTool = -1;
        for (size_t i = 0; i < s.tools.size(); ++i) {
          const Tool& t = s.tools[i];
          // A tool with TTF_IDISHWND covers its whole window, so only the handle is compared.
          // Other tools need the same window and a point inside their rectangle, in that window's
          // client coordinates.
          const bool in = (t.flags & TTF_IDISHWND) ? t.id == reinterpret_cast<UINT_PTR>(msg->hwnd)
                                                   : t.hwnd == msg->hwnd && PtInRect(&t.rect, at);
          if (in) {
            s.shownTool = static_cast<int>(i);
            break;
          }
        }
        return LRESULT{0};
      });
    }
    case TTM_ENUMTOOLSW: {
      auto* info = reinterpret_cast<TOOLINFOW*>(lParam);
      if (!info || info->cbSize < sizeof(TOOLINFOW)) return FALSE;
      return WithState(hwnd, LRESULT{FALSE}, [&](ControlState& s) {
        // wParam is the position in order of adding; as it is unsigned, -1 is refused too. The
        // text is not returned, and the caller's text pointer stays as it was.
        if (wParam >= s.tools.size()) return LRESULT{FALSE};
        const Tool& t = s.tools[wParam];
        info->uFlags = t.flags;
        info->hwnd = t.hwnd;
        info->uId = t.id;
        info->rect = t.rect;
        return LRESULT{TRUE};
      });
    }
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

// Maps each built-in class name to its window procedure. Plain list boxes and the lists of combo
// boxes share ListProc, which tells them apart by the link to a combo box in their state.
const qw::detail::SystemClass kSystemClasses[] = {
    {WC_BUTTONW, &ButtonProc}, {WC_COMBOBOXW, &ComboProc},      {WC_STATICW, &StaticProc},
    {WC_EDITW, &EditProc},     {TOOLTIPS_CLASSW, &ToolTipProc}, {qw::detail::kDialogClass, &DefDlgProcW},
    {WC_LISTBOXW, &ListProc},  {u"ComboLBox", &ListProc},
    {u"SysListView32", &qw::detail::ListViewWindowProc}, {u"SysHeader32", &qw::detail::HeaderWindowProc},
    {u"SysTreeView32", &qw::detail::TreeViewWindowProc},
    {u"msctls_updown32", &qw::detail::SpinWindowProc},   {u"msctls_trackbar32", &qw::detail::SliderWindowProc},
    {u"SysTabControl32", &qw::detail::TabControlWindowProc},
    {u"SysDateTimePick32", &qw::detail::DateTimeWindowProc},
    {u"SysIPAddress32", &qw::detail::IpAddressWindowProc},
    {u"RichEdit20W", &qw::detail::RichEditWindowProc},
};

}  // namespace

namespace qw::detail {

// The returned pointer refers to the static table and stays valid while the program runs. Null
// means that the name is not a built-in class.
const SystemClass* FindSystemClass(std::u16string_view name) {
  for (const SystemClass& c : kSystemClasses)
    if (qw::EqualsNoCase(c.name, name)) return &c;
  return nullptr;
}

// A tool's text, asking its window for a callback text.
std::u16string AskToolText(HWND tooltip, const Tool& tool) {
  // A fixed text is returned as stored; only a callback tool sends TTN_GETDISPINFOW to its window.
  // As that handler may call back into the controls, this must run without the table's lock.
  if (!tool.callback) return tool.text;
  NMTTDISPINFOW info{};
  info.hdr.hwndFrom = tooltip;
  info.hdr.idFrom = tool.id;
  info.hdr.code = TTN_GETDISPINFOW;
  info.uFlags = tool.flags;
  if (!tool.hwnd) return {};
  SendMessageW(tool.hwnd, WM_NOTIFY, static_cast<WPARAM>(tool.id), reinterpret_cast<LPARAM>(&info));
  // The window may answer in the buffer inside the structure or through the pointer. The structure
  // starts zeroed, so a window that does not answer yields an empty text.
  if (!info.lpszText) return std::u16string(info.szText, qw::WideLen(info.szText));
  // If the answer is the callback marker again, the text is taken as empty instead of asking once
  // more or reading through the marker.
  if (info.lpszText == LPSTR_TEXTCALLBACKW) return {};
  if (IS_INTRESOURCE(info.lpszText)) {
    const WCHAR* text = nullptr;
    const int n = LoadStringW(info.hinst, static_cast<UINT>(reinterpret_cast<uintptr_t>(info.lpszText)),
                              reinterpret_cast<LPWSTR>(&text), 0);
    return n > 0 && text ? std::u16string(text, static_cast<size_t>(n)) : std::u16string();
  }
  return std::u16string(info.lpszText);
}

std::u16string ToolTipTextFor(HWND control) {
  if (!control) return {};
  const HWND parent = GetParent(control);
  const auto id = static_cast<UINT_PTR>(GetDlgCtrlID(control));
  ControlTable& t = Controls();
  std::lock_guard<std::mutex> lock(t.mu);
  for (const auto& [window, state] : t.states) {
    // Searches all tooltips, since a control does not know which one it was registered with.
    // Inactive ones are skipped and the first match wins. The stored text is returned without
    // asking the window, so a callback tool gives an empty string here.
    if (!state.active) continue;
    for (const Tool& tool : state.tools) {
      // A tool names its control either by handle or by parent and ID. An ID of 0 is not accepted,
      // as controls without an ID of their own would all match it.
      const bool forControl = (tool.flags & TTF_IDISHWND) ? tool.id == reinterpret_cast<UINT_PTR>(control)
                                                          : tool.hwnd == parent && tool.id == id && id != 0;
      if (forControl) return tool.text;
    }
  }
  return {};
}

}  // namespace qw::detail

namespace qw {

std::u16string ShownToolTipText() {
  // Holds copies of the tools, because another thread may change the tooltip's list once the lock
  // is released.
  std::vector<std::pair<HWND, Tool>> shown;
  {
    ControlTable& t = Controls();
    std::lock_guard<std::mutex> lock(t.mu);
    // The stored index is checked against the current number of tools, since tools may have been
    // deleted after the pointer last moved.
    for (const auto& [window, state] : t.states)
      if (state.active && state.shownTool >= 0 && state.shownTool < static_cast<int>(state.tools.size()))
        shown.emplace_back(window, state.tools[static_cast<size_t>(state.shownTool)]);
  }
  // The lock is not held while the tool's window is asked.
  return shown.empty() ? std::u16string() : qw::detail::AskToolText(shown.front().first, shown.front().second);
}

}  // namespace qw

extern "C" {

BOOL GetComboBoxInfo(HWND combo, COMBOBOXINFO* info) {
  if (!info || info->cbSize < sizeof(COMBOBOXINFO)) return FALSE;
  const auto parts = WithState(combo, std::pair<HWND, HWND>{nullptr, nullptr},
                               [](ControlState& s) { return std::pair<HWND, HWND>{s.edit, s.list}; });
  // Every combo box gets a list part when it is created, so a window without one, such as an edit
  // or a static in the same table, is not treated as a combo box.
  if (!parts.second) return FALSE;
  RECT client;
  GetClientRect(combo, &client);
  // For a client area of 100 by 21 the field is 1, 1, 82, 20 and the button 83, 0, 100, 21. The
  // lower bounds keep the horizontal edges sensible when the box is narrower than its button.
  info->rcItem = {1, 1, std::max<LONG>(1, client.right - kComboButtonWidth - 1), client.bottom - 1};
  info->rcButton = {std::max<LONG>(0, client.right - kComboButtonWidth), 0, client.right, client.bottom};
  info->stateButton = 0;
  info->hwndCombo = combo;
  // Null for a combo box without an edit part.
  info->hwndItem = parts.first;
  info->hwndList = parts.second;
  return TRUE;
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  HWND button = GetDlgItem(dialog, id);
  if (!button) return FALSE;
  // BM_SETCHECK adjusts the value to the button's type, and it does not uncheck other radio
  // buttons of the group. TRUE only means that the control exists.
  SendMessageW(button, BM_SETCHECK, check, 0);
  return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
  HWND button = GetDlgItem(dialog, id);
  // A missing control reads as 0, the same as BST_UNCHECKED, so the caller cannot tell the two
  // apart.
  return button ? static_cast<UINT>(SendMessageW(button, BM_GETCHECK, 0, 0)) : 0;
}

}  // extern "C"
