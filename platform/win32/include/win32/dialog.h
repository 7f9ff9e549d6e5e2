// Dialog boxes made from dialog templates in a module's resources (kind
// RT_DIALOG, written by quelt_rescomp from the DIALOG manifest directive),
// modal and modeless, and the keyboard handling of dialogs. A modal dialog
// has no person in front of it: once it is shown and its own messages are
// handled, the scripted user takes over (dialog_user.h).
#pragma once

#include <cstdint>

#include "win32/window.h"

typedef INT_PTR (*DLGPROC)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Window data of dialog windows (Get/SetWindowLongPtrW).
#define DWLP_MSGRESULT 0
#define DWLP_DLGPROC 8
#define DWLP_USER 16

// Dialog template styles.
#define DS_CONTROL 0x0400u

#ifndef ERROR_INVALID_DATA
#define ERROR_INVALID_DATA 13L
#endif
#ifndef ERROR_WINDOW_NOT_DIALOG
#define ERROR_WINDOW_NOT_DIALOG 1420L
#endif

// Dialog units: one horizontal unit is a quarter and one vertical unit an
// eighth of the dialog font's base units, which are fixed here at 6 by 13
// pixels (an 8-point dialog font at 96 pixels per inch).
#define QW_DIALOG_BASE_UNIT_X 6
#define QW_DIALOG_BASE_UNIT_Y 13

extern "C" {
// Creates the dialog from template `templateName` of `instance` (null: the
// program): the dialog window (class "#32770", the template's style, caption
// and size; a WS_CHILD dialog is placed in `parent`, another one relative to
// its owner's top-left corner), then its controls in template order, then
// sends WM_INITDIALOG (wParam: the first WS_TABSTOP control, lParam: param).
// The dialog is shown afterwards when its template says WS_VISIBLE.
// Fails (null) with the resource errors of FindResourceW, ERROR_INVALID_DATA
// for a malformed template, or the window errors of CreateWindowExW.
HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM param);
// Runs a modal dialog: creates it (hidden until WM_INITDIALOG is done),
// disables the owner (the top-level window of `parent`), shows the dialog,
// handles its messages (through CallMsgFilterW with MSGF_DIALOGBOX, then
// IsDialogMessageW) and hands it to the scripted user; once EndDialog was
// called it re-enables the owner, destroys the dialog and returns the
// result. -1 when the dialog cannot be made; 0 when `parent` is not a window.
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM param);
// Marks the dialog ended with `result` and hides it; a modal dialog's loop
// then ends. FALSE with ERROR_WINDOW_NOT_DIALOG for other windows.
BOOL EndDialog(HWND dialog, INT_PTR result);
// The dialog class's procedure: offers each message to the DLGPROC first.
// When the DLGPROC handles it (non-zero), the result is that value for
// WM_INITDIALOG and DWLP_MSGRESULT otherwise; when it does not, WM_CLOSE
// becomes WM_COMMAND IDCANCEL and anything else goes to DefWindowProcW.
LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// Handles a message for `dialog` or one of its descendants as a dialog
// does: Enter presses the default push button (the visible BS_DEFPUSHBUTTON,
// else IDOK) unless it is disabled, Escape sends IDCANCEL, other messages
// are dispatched. FALSE (and nothing done) for any other window's message.
BOOL IsDialogMessageW(HWND dialog, LPMSG msg);
// Dialog units to pixels (see the base units above).
BOOL MapDialogRect(HWND dialog, RECT* rect);
// The system's message box: a modal dialog (template qw::kMessageBoxTemplate
// of the window core's resources) whose text is control 65535 and whose
// icon's name ("error", "question", "exclamation", "information" or empty)
// is the hidden control 65534; only the buttons of the type are shown
// (MB_OK, MB_OKCANCEL, MB_YESNOCANCEL, MB_YESNO). The button pressed.
#define MB_OKCANCEL 0x00000001u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
}

namespace qw {
inline constexpr int kMessageBoxTemplate = 1540;
inline constexpr int kMessageBoxText = 65535;
inline constexpr int kMessageBoxIcon = 65534;
}  // namespace qw

namespace qw {

// The binary dialog template (little endian), as quelt_rescomp writes it:
// a header, `itemCount` items, then the texts as UTF-16 (offsets from the
// template's start, lengths in UTF-16 units, not terminated). Coordinates
// are dialog units.
inline constexpr char kDialogTemplateMagic[4] = {'Q', 'D', 'L', '1'};
struct DialogTemplateHeader {
  char magic[4];
  uint32_t style;
  uint32_t exStyle;
  int16_t x, y, cx, cy;
  uint32_t itemCount;
  uint32_t captionOffset;
  uint32_t captionLength;
};
enum class DialogItemKind : uint32_t {
  Button = 1,
  Static = 2,
  Edit = 3,
  ComboBox = 4,
  ListBox = 5,
  ListView = 6,
  TreeView = 7,
  Spin = 8,
  Slider = 9,
  DateTime = 10,   // "SysDateTimePick32"
  IpAddress = 11,  // "SysIPAddress32"
  RichEdit = 12,   // "RichEdit20W"
};
struct DialogItemTemplate {
  int32_t id;
  uint32_t kind;  // DialogItemKind
  uint32_t style;
  uint32_t exStyle;
  int16_t x, y, cx, cy;
  uint32_t textOffset;
  uint32_t textLength;
};
static_assert(sizeof(DialogTemplateHeader) == 32 && sizeof(DialogItemTemplate) == 32);

}  // namespace qw
