// The scripted user: what stands in front of a dialog when nobody does.
// A test (or the command-line host) queues a script per dialog template id;
// when a modal dialog of that id waits for its user, the oldest script for
// it runs once with a DialogUser, which reads the controls and acts as a
// person would with mouse and keyboard. A dialog that waits for a user with
// no script queued is recorded as unexpected and ends with IDCANCEL; so does
// a dialog that a script leaves open. Every modal dialog is recorded.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "win32/window.h"

namespace qw {

class DialogUser {
 public:
  // The user of a dialog on screen (modal or modeless, or any window that
  // holds controls). Each action is followed by handling the calling
  // thread's waiting messages as the dialog's loop would (message filters,
  // then the dialog's keys).
  explicit DialogUser(HWND dialog);

  HWND Dialog() const { return dialog_; }
  // The template the dialog was made from; 0 for a template given by name.
  int TemplateId() const;
  // EndDialog was called or the dialog is gone.
  bool Ended() const;

  // What the user sees. A missing control reads as empty, unchecked,
  // disabled and hidden. Controls of a shown child dialog (a property
  // sheet's page) are reached as the dialog's own; the dialog's own come first.
  HWND Item(int id) const;
  std::u16string Caption() const;
  std::u16string Text(int id) const;
  bool IsChecked(int id) const;
  bool IsEnabled(int id) const;  // the control and every window above it
  bool IsVisible(int id) const;
  std::vector<std::u16string> Items(int id) const;  // a combo box's entries in order
  int Selection(int id) const;                      // -1: none
  std::u16string SelectedText(int id) const;
  LPARAM SelectedData(int id) const;  // the selected entry's item data; 0 without one
  // The tooltip shown when pointing at the control; empty without one.
  std::u16string ToolTip(int id) const;
  // The tooltip shown where the pointer is now (after PointAt); empty without one.
  std::u16string ShownToolTip() const;

  // What the user does. An action the user cannot take (the dialog has
  // ended, the control is missing, hidden or disabled, of the wrong kind,
  // or has no such entry) changes nothing, returns false and is recorded in
  // Refused().
  // Clicks a button or check box (BM_CLICK: BN_CLICKED to the dialog), or
  // a static that tells of clicks (SS_NOTIFY: the mouse at its centre).
  bool Click(int id);
  // Clicks a check box when its state differs; true when it then shows `checked`.
  bool SetChecked(int id, bool checked);
  // Picks the combo box entry with exactly this text (or this item data);
  // the dialog gets CBN_SELCHANGE when the selection changes.
  bool Choose(int id, std::u16string_view text);
  bool ChooseData(int id, LPARAM data);
  // Picks the list box entry with exactly this text (LBN_SELCHANGE to the
  // owner of a box with LBS_NOTIFY when the selection changes); the double
  // click also sends LBN_DBLCLK.
  bool ChooseInList(int id, std::u16string_view text);
  bool DoubleClickInList(int id, std::u16string_view text);
  std::vector<std::u16string> ListItems(int id) const;
  // In a list box of several selections: a Ctrl click on the entry (it
  // toggles), and the entries selected.
  bool ControlChooseInList(int id, std::u16string_view text);
  std::vector<std::u16string> SelectedInList(int id) const;
  // A report list's rows, each row's cells in column order.
  std::vector<std::vector<std::u16string>> ListViewRows(int id) const;
  // Clicks a report list's column header (LVN_COLUMNCLICK), or a row
  // (which selects it alone).
  bool ClickColumn(int id, int column);
  bool ClickRow(int id, int row);
  // A tree view's items depth first, each label behind two blanks a level;
  // the selected item's label (empty without one).
  std::vector<std::u16string> TreeItems(int id) const;
  std::u16string SelectedTreeItem(int id) const;
  // Clicks (selects) or double-clicks the tree item at the path of labels
  // from its root; it must be shown (its ancestors expanded).
  bool ClickTreeItem(int id, const std::vector<std::u16string>& path);
  bool DoubleClickTreeItem(int id, const std::vector<std::u16string>& path);
  // Replaces the text of the label being edited in the tree; the editing
  // then ends as the user ends it (Enter, Esc, or the focus moving on).
  bool TypeTreeLabel(int id, std::u16string_view text);
  // With Ctrl held: toggles the row's selection in a list of several selections.
  bool ControlClickRow(int id, int row);
  // A double click on a row (NM_DBLCLK to the list's parent); row -1 is the
  // empty space below the last row.
  bool DoubleClickRow(int id, int row);
  // A tab control's tab texts and the selected tab (-1: none); a click on
  // a tab (TCN_SELCHANGING, then TCN_SELCHANGE to its parent).
  std::vector<std::u16string> Tabs(int id) const;
  int SelectedTab(int id) const;
  bool ClickTab(int id, int index);
  // A date and time picker's moment (all zero without one); the user picks a
  // day (the time of day stays), a time of day (the day stays) or both,
  // within the picker's range; the parent gets DTN_DATETIMECHANGE.
  SYSTEMTIME DateTime(int id) const;
  bool PickDate(int id, int year, int month, int day);
  bool PickTime(int id, int hour, int minute, int second = 0);
  bool SetDateTime(int id, const SYSTEMTIME& moment);
  // Replaces an edit control's text (or types an IP address control's
  // fields, "a.b.c.d"), as a paste would (unfiltered, unlimited); the dialog
  // gets EN_UPDATE (an edit) and EN_CHANGE.
  bool Type(int id, std::u16string_view text);
  // A key press (WM_KEYDOWN, WM_KEYUP) posted to the dialog and handled.
  bool PressKey(UINT virtualKey);
  // Gives the control the focus (a combo box's edit part, when it has one),
  // as a click in it or the Tab key would.
  bool Focus(int id);
  // Gives the control the focus, then presses the key on it.
  bool PressKeyOn(int id, UINT virtualKey);
  // The same with keys held down meanwhile (VK_CONTROL, VK_SHIFT).
  bool PressKeyOn(int id, UINT virtualKey, std::initializer_list<UINT> held);
  // Types characters into an edit (or a combo box's edit part) where its
  // selection is: one WM_CHAR each, which the control filters as it will.
  bool TypeKeys(int id, std::u16string_view keys);
  // Selects characters [start, end) of an edit (-1: to the end).
  bool SelectText(int id, int start, int end);
  // Opens a combo box's list (CB_SHOWDROPDOWN: CBN_DROPDOWN to the owner).
  bool DropDown(int id);

  // The mouse. Points are in the client coordinates of the control (or of
  // the window). Moving sends the window under the pointer WM_NCHITTEST (in
  // screen coordinates) and WM_SETCURSOR, and posts WM_MOUSEMOVE to it (or
  // to the window holding the capture); leaving a window that asked for
  // TME_LEAVE posts it WM_MOUSELEAVE. Resting posts WM_MOUSEHOVER to a
  // window that asked for TME_HOVER. Clicks press and release the button
  // where the pointer is.
  bool PointAt(int id, int x, int y);
  bool PointAtWindow(HWND window, int x, int y);
  bool RestPointer();
  bool LeftClickAt(int id, int x, int y);
  bool LeftClickAtWindow(HWND window, int x, int y);
  bool RightClickAtWindow(HWND window, int x, int y);
  // A double click: press, release, the double click, release.
  bool DoubleClickAt(int id, int x, int y);
  // Presses the left button at one point, moves to the other holding it, releases.
  bool DragAt(int id, int fromX, int fromY, int toX, int toY);
  // Moves the pointer away from every window of the dialog.
  bool PointAway();
  bool Ok() { return Click(IDOK); }
  bool Cancel() { return Click(IDCANCEL); }

  const std::vector<std::string>& Refused() const { return refused_; }

  // Handles the calling thread's waiting messages for this dialog.
  void Pump();

 private:
  bool Refuse(const std::string& action, const std::string& why);
  // The control, when the user can reach it; otherwise records why not.
  HWND Reach(int id, const std::string& action);
  bool IsKind(HWND control, std::u16string_view className) const;
  bool PickMoment(int id, const std::string& what, const std::function<void(SYSTEMTIME&)>& change);

  HWND dialog_;
  std::vector<std::string> refused_;
};

using DialogScript = std::function<void(DialogUser& user)>;

// Queues a script for the next modal dialog made from template `templateId`.
void QueueDialogScript(int templateId, DialogScript script);
size_t PendingDialogScripts();
void ClearDialogScripts();
// Only the scripts queued for that template.
void ClearDialogScripts(int templateId);

struct DialogRecord {
  int templateId = 0;
  std::u16string caption;
  bool unexpected = false;  // it waited for a user and no script was queued
  bool leftOpen = false;    // its script ended without closing it
  INT_PTR result = 0;
  std::vector<std::string> refused;  // actions its user could not take
};

// The modal dialogs run so far, oldest first.
std::vector<DialogRecord> DialogRecords();
void ClearDialogRecords();
// Called with each record as the dialog ends (the command-line host prints them).
void SetDialogObserver(std::function<void(const DialogRecord&)> observer);

}  // namespace qw
