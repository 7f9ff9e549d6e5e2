// What the window core shares with the built-in classes (controls, dialogs).
#pragma once

#include <string>
#include <string_view>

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

// The modal part of DialogBoxParamW: handles the dialog's messages, runs the
// scripted user and ends the dialog with IDCANCEL when nobody ended it;
// returns the dialog's result.
INT_PTR RunModalUser(HWND dialog);

}  // namespace qw::detail
