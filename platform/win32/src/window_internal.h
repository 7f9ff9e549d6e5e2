// What the window core shares with the built-in classes (controls, dialogs).
#pragma once

#include <string>
#include <string_view>

#include "win32/dialog.h"
#include "win32/window.h"

namespace qw::detail {

// A class the system provides: controls, tooltips and the dialog class.
struct SystemClass {
  const char16_t* name;
  WNDPROC proc;
};
// Null when `name` (compared without regard to case) is none of them.
const SystemClass* FindSystemClass(std::u16string_view name);

// The widths of the window's frame around its client area.
RECT WindowInsets(HWND window);

// The font of WM_SETFONT and WM_GETFONT, for the classes that keep one.
void SetWindowFont(HWND window, void* font);
void* WindowFont(HWND window);

// The list view's and its header's procedures.
LRESULT ListViewWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT HeaderWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The tree view's procedure.
LRESULT TreeViewWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The spin's and the slider's procedures.
LRESULT SpinWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SliderWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The date and time picker's and the address control's procedures.
LRESULT DateTimePickWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT IpAddressWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The rich edit control's procedure.
LRESULT RichEditWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// The tab control's, the date and time picker's and the IP address control's procedures.
LRESULT TabControlWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT DateTimeWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT IpAddressWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// A user's choice in a date and time picker: false (nothing changed) when the
// moment is not a valid one or lies outside the picker's range; otherwise the
// parent is told DTN_DATETIMECHANGE.
bool PickDateTimeAsUser(HWND picker, const SYSTEMTIME& moment);

// The dialog class's name.
inline constexpr char16_t kDialogClass[] = u"#32770";

// Per-window data of dialog windows: the public DWLP_* slots (0, 8, 16 as
// byte offsets) and the core's own, kept with the window so they die with it.
enum DialogSlot : int {
  kSlotMsgResult = 0,
  kSlotDlgProc = 1,
  kSlotUser = 2,
  kSlotEnded = 3,       // EndDialog was called
  kSlotResult = 4,      // its result
  kSlotTemplateId = 5,  // the template the dialog was made from (0: by name)
  kDialogSlotCount = 6
};
// False when the window is missing or not of the dialog class.
bool GetDialogSlot(HWND dialog, int slot, LONG_PTR* value);
bool SetDialogSlot(HWND dialog, int slot, LONG_PTR value);

// The tooltip text a user pointing at `control` would see: the text of a
// tool for it in an active tooltip control. Empty when there is none.
std::u16string ToolTipTextFor(HWND control);

// A property sheet's page: a hidden child dialog of `sheet` made from its
// template, with WS_CHILD | DS_CONTROL in place of a popup's styles.
HWND CreatePageDialog(HINSTANCE instance, LPCWSTR name, HWND sheet, DLGPROC proc, LPARAM param);
// Dialog units to pixels, as MapDialogRect maps them.
void DialogUnitsToPixels(RECT* rect);

// The modal part of DialogBoxParamW: handles the dialog's messages, runs the
// scripted user and ends the dialog with IDCANCEL when nobody ended it;
// returns the dialog's result.
INT_PTR RunModalUser(HWND dialog);

}  // namespace qw::detail
