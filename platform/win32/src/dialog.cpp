// Dialogs from templates, the dialog class's procedure and the dialog keys.

#include "win32/dialog.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "last_error.h"
#include "win32/controls.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/text.h"

namespace {
// WM_GETDLGCODE: the control wants every key.
constexpr UINT kGetDialogCode = 0x0087u;
// Bit tested in a control's reply to kGetDialogCode. While it is set, IsDialogMessageW leaves
// Enter to the control.
constexpr LRESULT kWantAllKeys = 0x0004;
}  // namespace
#include "window_internal.h"

namespace {

using qw::detail::Fail;

// One control of the template with its text already copied out. The text is an owned,
// null-terminated string, so it can go straight to CreateWindowExW.
struct Item {
  qw::DialogItemTemplate item;
  std::u16string text;
};

struct Template {
  qw::DialogTemplateHeader header;
  std::u16string caption;
  std::vector<Item> items;
};

// The offset counts bytes from the start of the template, the length counts UTF-16 units, so 10
// characters take 20 bytes. On failure the reason goes to why and text is left untouched.
bool ReadText(const unsigned char* data, size_t size, uint32_t offset, uint32_t length, std::u16string* text,
              std::string* why) {
  // Added up in 64 bits so that it cannot wrap: offset 0xFFFFFFF0 with length 0x10 gives
  // 0x100000010, which fails the test below, where 32 bits would give 0x10 and pass.
  const uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) * 2;
  if (end > size) {
    *why = "a text lies outside the template";
    return false;
  }
  text->resize(length);
  if (length) std::memcpy(text->data(), data + offset, static_cast<size_t>(length) * 2);
  return true;
}

// Must list the same kinds as ClassOf. A kind missing here makes Parse reject the whole template,
// and one missing only there would become a static control.
bool KnownKind(uint32_t kind) {
  switch (static_cast<qw::DialogItemKind>(kind)) {
    case qw::DialogItemKind::Button:
    case qw::DialogItemKind::Static:
    case qw::DialogItemKind::Edit:
    case qw::DialogItemKind::ComboBox:
    case qw::DialogItemKind::ListBox:
    case qw::DialogItemKind::ListView:
    case qw::DialogItemKind::TreeView:
    case qw::DialogItemKind::Spin:
    case qw::DialogItemKind::Slider:
    case qw::DialogItemKind::DateTime:
    case qw::DialogItemKind::IpAddress:
    case qw::DialogItemKind::RichEdit:
      return true;
  }
  return false;
}

// Checks run from the outside in, each making the next read possible: header size, magic, item
// table, then texts. Items are appended, so t must start empty, and after a failure it may be
// partly filled.
bool Parse(const unsigned char* data, size_t size, Template* t, std::string* why) {
  if (!data || size < sizeof(qw::DialogTemplateHeader)) {
    *why = "shorter than its header";
    return false;
  }
  std::memcpy(&t->header, data, sizeof t->header);
  if (std::memcmp(t->header.magic, qw::kDialogTemplateMagic, sizeof t->header.magic) != 0) {
    *why = "not a dialog template (wrong magic)";
    return false;
  }
  if (t->header.cx <= 0 || t->header.cy <= 0) {
    *why = "the dialog has no size";
    return false;
  }
  // Proves once that the whole item table lies inside the data, which is what lets the loop below
  // copy each record without a bounds check of its own. The product is formed in 64 bits so a huge
  // itemCount cannot wrap.
  const uint64_t itemsEnd =
      sizeof(qw::DialogTemplateHeader) + static_cast<uint64_t>(t->header.itemCount) * sizeof(qw::DialogItemTemplate);
  if (itemsEnd > size) {
    *why = "its items run past its end";
    return false;
  }
  if (!ReadText(data, size, t->header.captionOffset, t->header.captionLength, &t->caption, why)) return false;
  for (uint32_t i = 0; i < t->header.itemCount; ++i) {
    Item item;
    // Copied out rather than read through a cast pointer, so the record needs no particular
    // alignment in the data.
    std::memcpy(&item.item, data + sizeof(qw::DialogTemplateHeader) + i * sizeof(qw::DialogItemTemplate),
                sizeof item.item);
    if (!KnownKind(item.item.kind)) {
      *why = "item " + std::to_string(i) + " has an unknown kind";
      return false;
    }
    if (!ReadText(data, size, item.item.textOffset, item.item.textLength, &item.text, why)) return false;
    t->items.push_back(std::move(item));
  }
  return true;
}

LPCWSTR ClassOf(uint32_t kind) {
  switch (static_cast<qw::DialogItemKind>(kind)) {
    case qw::DialogItemKind::Button:
      return WC_BUTTONW;
    case qw::DialogItemKind::Static:
      return WC_STATICW;
    case qw::DialogItemKind::Edit:
      return WC_EDITW;
    case qw::DialogItemKind::ComboBox:
      return WC_COMBOBOXW;
    case qw::DialogItemKind::ListBox:
      return WC_LISTBOXW;
    case qw::DialogItemKind::ListView:
      return u"SysListView32";
    case qw::DialogItemKind::TreeView:
      return u"SysTreeView32";
    case qw::DialogItemKind::Spin:
      return u"msctls_updown32";
    case qw::DialogItemKind::Slider:
      return u"msctls_trackbar32";
    case qw::DialogItemKind::DateTime:
      return u"SysDateTimePick32";
    case qw::DialogItemKind::IpAddress:
      return u"SysIPAddress32";
    case qw::DialogItemKind::RichEdit:
      return u"RichEdit20W";
  }
  // Reached only for a kind that is not listed above, and Parse has already refused those.
  return WC_STATICW;
}

// Dialog units to pixels, rounding halves away from zero.
int Scale(int value, int base, int units) {
  // Example: 3 units with base 6 and 4 units per base give 18, then (18 + 2) / 4 = 5 for an exact
  // 4.5. For -3 the sign is taken off first, giving -5, because adding the half to a negative
  // number would round it the wrong way.
  const long long n = static_cast<long long>(value) * base;
  return static_cast<int>(n >= 0 ? (n + units / 2) / units : -((-n + units / 2) / units));
}
// Horizontal units are quarters of the base width, vertical ones eighths of the base height, so
// the two must not be swapped.
int ScaleX(int x) { return Scale(x, QW_DIALOG_BASE_UNIT_X, 4); }
int ScaleY(int y) { return Scale(y, QW_DIALOG_BASE_UNIT_Y, 8); }

// Gives the number of a template named by integer or as "#123", and 0 for one with an ordinary
// name, a bare "#" or a stray character such as "#12a".
int TemplateIdOf(LPCWSTR name) {
  if (IS_INTRESOURCE(name)) return static_cast<int>(reinterpret_cast<uintptr_t>(name));
  if (name[0] != u'#' || !name[1]) return 0;
  int id = 0;
  for (const WCHAR* c = name + 1; *c; ++c) {
    // Testing id before it is multiplied keeps it from overflowing on a long run of digits.
    // "#65536" passes here and is turned into 0 by the final range check.
    if (*c < u'0' || *c > u'9' || id > 0xFFFF) return 0;
    id = id * 10 + (*c - u'0');
  }
  return id <= 0xFFFF ? id : 0;
}

// An integer name is a number in pointer form and must not be read as a string.
std::string NameForMessages(LPCWSTR name) {
  return IS_INTRESOURCE(name) ? std::to_string(reinterpret_cast<uintptr_t>(name)) : qw::WideToUtf8(name);
}

// The dialog and its controls; WM_INITDIALOG sent. Hidden unless a modeless
// template asks to be shown.
HWND CreateFromTemplate(HINSTANCE instance, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM param, bool modal,
                        bool page = false) {
  if (!name) return (Fail(ERROR_INVALID_PARAMETER), nullptr);
  // On failure the error set by FindResourceW is left for the caller.
  HRSRC resource = FindResourceW(instance, name, RT_DIALOG);
  if (!resource) return nullptr;
  const auto* data = static_cast<const unsigned char*>(LockResource(LoadResource(instance, resource)));
  const size_t size = SizeofResource(instance, resource);
  Template t;
  std::string why;
  // The template is checked in full before a window exists, so a malformed one leaves nothing to
  // destroy.
  if (!Parse(data, size, &t, &why)) {
    std::fprintf(stderr, "quelt_win32: dialog template %s is malformed: %s\n", NameForMessages(name).c_str(),
                 why.c_str());
    return (Fail(ERROR_INVALID_DATA), nullptr);
  }
  DWORD style = t.header.style;
  // A property sheet's page is a control-like child whatever its template says.
  if (page) style = (style & ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE | WS_DISABLED)) | WS_CHILD | DS_CONTROL;
  int x = ScaleX(t.header.x), y = ScaleY(t.header.y);
  // A popup's template position is relative to its parent's top left corner, but CreateWindowExW
  // takes screen coordinates for it. A child's position is already relative to the parent.
  if (!(style & WS_CHILD) && parent) {
    RECT owner;
    if (GetWindowRect(parent, &owner)) {
      x += owner.left;
      y += owner.top;
    }
  }
  // WS_VISIBLE is held back here but stays in style, so the dialog appears only after its controls
  // exist and WM_INITDIALOG has run.
  HWND dialog = CreateWindowExW(t.header.exStyle, qw::detail::kDialogClass, t.caption.c_str(), style & ~WS_VISIBLE, x,
                                y, ScaleX(t.header.cx), ScaleY(t.header.cy), parent, nullptr, instance, nullptr);
  if (!dialog) return nullptr;
  // DefDlgProcW finds the caller's procedure through this slot, so it has to be set before
  // WM_INITDIALOG is sent below.
  qw::detail::SetDialogSlot(dialog, qw::detail::kSlotDlgProc, reinterpret_cast<LONG_PTR>(proc));
  qw::detail::SetDialogSlot(dialog, qw::detail::kSlotTemplateId, TemplateIdOf(name));
  HWND focus = nullptr;
  for (const Item& item : t.items) {
    const qw::DialogItemTemplate& i = item.item;
    HWND control = CreateWindowExW(i.exStyle, ClassOf(i.kind), item.text.c_str(), i.style | WS_CHILD, ScaleX(i.x),
                                   ScaleY(i.y), ScaleX(i.cx), ScaleY(i.cy), dialog,
                                   reinterpret_cast<HMENU>(static_cast<intptr_t>(i.id)), instance, nullptr);
    if (!control) {
      // Saved first because DestroyWindow may change the last error. Destroying the dialog also
      // destroys the controls made so far.
      const DWORD error = GetLastError();
      DestroyWindow(dialog);
      return (Fail(error), nullptr);
    }
    // The first control in template order with WS_TABSTOP is offered to WM_INITDIALOG in wParam,
    // or null if there is none.
    if (!focus && (i.style & WS_TABSTOP)) focus = control;
  }
  SendMessageW(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(focus), param);
  // The caller's procedure may have destroyed the dialog while handling WM_INITDIALOG.
  if (!IsWindow(dialog)) return (Fail(ERROR_INVALID_WINDOW_HANDLE), nullptr);
  LONG_PTR ended = 0;
  // EndDialog may have been called from WM_INITDIALOG, and showing the dialog now would undo its
  // hiding.
  qw::detail::GetDialogSlot(dialog, qw::detail::kSlotEnded, &ended);
  if (!modal && !ended && (style & WS_VISIBLE)) ShowWindow(dialog, (style & WS_CHILD) ? SW_SHOWNA : SW_SHOWNORMAL);
  return dialog;
}

bool IsDefaultButton(HWND control) {
  WCHAR name[16];
  if (!GetClassNameW(control, name, 16) || !qw::EqualsNoCase(name, WC_BUTTONW)) return false;
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(control, GWL_STYLE));
  // The button type is a value within the masked bits, not a flag, so it must be compared as a
  // whole.
  return (style & BS_TYPEMASK) == BS_DEFPUSHBUTTON && (style & WS_VISIBLE);
}

// Looks at direct children only, and the first match wins. IDOK is returned even if the dialog has
// no such button.
int DefaultButtonId(HWND dialog) {
  for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
    if (IsDefaultButton(c)) return GetDlgCtrlID(c);
  return IDOK;
}

}  // namespace

namespace qw::detail {

// The page flag strips WS_VISIBLE, so the page comes back hidden.
HWND CreatePageDialog(HINSTANCE instance, LPCWSTR name, HWND sheet, DLGPROC proc, LPARAM param) {
  return CreateFromTemplate(instance, name, sheet, proc, param, false, true);
}

void DialogUnitsToPixels(RECT* rect) {
  *rect = {ScaleX(rect->left), ScaleY(rect->top), ScaleX(rect->right), ScaleY(rect->bottom)};
}

}  // namespace qw::detail

extern "C" {

HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM param) {
  return CreateFromTemplate(instance, templateName, parent, proc, param, false);
}

INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM param) {
  if (parent && !IsWindow(parent)) return (Fail(ERROR_INVALID_WINDOW_HANDLE), 0);
  // A modal dialog is owned by the top-level window of the one it is for.
  HWND owner = parent == GetDesktopWindow() ? nullptr : parent;
  // For a button inside a child panel this climbs through the panel to the main window, so the
  // whole window is disabled and not just the button.
  while (owner && (GetWindowLongPtrW(owner, GWL_STYLE) & WS_CHILD)) {
    HWND up = GetParent(owner);
    if (!up || up == GetDesktopWindow()) break;
    owner = up;
  }
  HWND dialog = CreateFromTemplate(instance, templateName, owner, proc, param, true);
  if (!dialog) return -1;
  // EnableWindow returns nonzero if the window was already disabled. An owner disabled by someone
  // else, such as an outer modal dialog, is therefore not enabled again at the end.
  const bool reenable = owner && !EnableWindow(owner, FALSE);
  LONG_PTR ended = 0;
  qw::detail::GetDialogSlot(dialog, qw::detail::kSlotEnded, &ended);
  if (!ended) ShowWindow(dialog, SW_SHOWNORMAL);
  const INT_PTR result = qw::detail::RunModalUser(dialog);
  // The owner is enabled before the dialog goes, since a disabled window cannot be activated and
  // the focus could pass to another application.
  if (reenable) EnableWindow(owner, TRUE);
  if (IsWindow(dialog)) DestroyWindow(dialog);
  return result;
}

// Marks, records and hides, but does not destroy: DialogBoxParamW does that after its loop, while
// a modeless dialog stays in existence until its creator destroys it.
BOOL EndDialog(HWND dialog, INT_PTR result) {
  // Storing the mark doubles as the test that the window is a dialog.
  if (!qw::detail::SetDialogSlot(dialog, qw::detail::kSlotEnded, 1))
    return Fail(IsWindow(dialog) ? ERROR_WINDOW_NOT_DIALOG : ERROR_INVALID_WINDOW_HANDLE);
  qw::detail::SetDialogSlot(dialog, qw::detail::kSlotResult, result);
  ShowWindow(dialog, SW_HIDE);
  return TRUE;
}

// The caller's procedure goes first, and zero from it means not handled. Otherwise the reply is
// taken from the message result slot, except for WM_INITDIALOG, whose return value is itself the
// reply.
LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  LONG_PTR procValue = 0;
  qw::detail::GetDialogSlot(dialog, qw::detail::kSlotDlgProc, &procValue);
  if (const auto proc = reinterpret_cast<DLGPROC>(procValue)) {
    if (const INT_PTR handled = proc(dialog, message, wParam, lParam)) {
      if (message == WM_INITDIALOG) return handled;
      LONG_PTR result = 0;
      qw::detail::GetDialogSlot(dialog, qw::detail::kSlotMsgResult, &result);
      return result;
    }
  }
  switch (message) {
    case WM_INITDIALOG:
      return 0;
    // Closing is turned into a Cancel command, with a null lParam if there is no such button. The
    // window is not destroyed here, so ending the dialog is up to its procedure.
    case WM_CLOSE: {
      HWND cancel = GetDlgItem(dialog, IDCANCEL);
      SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
      return 0;
    }
    default:
      return DefWindowProcW(dialog, message, wParam, lParam);
  }
}

// TRUE means the message has been dealt with or dispatched here, so the caller must not dispatch
// it again. FALSE leaves it to the caller.
BOOL IsDialogMessageW(HWND dialog, LPMSG msg) {
  if (!dialog || !msg || !msg->hwnd) return FALSE;
  if (msg->hwnd != dialog && !IsChild(dialog, msg->hwnd)) return FALSE;
  // A control that wants every key (a multi-line edit taking Enter) keeps it.
  const bool wantsKeys = msg->message == WM_KEYDOWN && msg->hwnd != dialog &&
                         (SendMessageW(msg->hwnd, kGetDialogCode, msg->wParam, reinterpret_cast<LPARAM>(msg)) &
                          kWantAllKeys);
  if (msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN && !wantsKeys) {
    const int id = DefaultButtonId(dialog);
    // A disabled default button swallows Enter without a command. With no button of that id, the
    // command is still sent with a null lParam.
    HWND button = GetDlgItem(dialog, id);
    if (!button || IsWindowEnabled(button))
      SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    return TRUE;
  }
  if (msg->message == WM_KEYDOWN && msg->wParam == VK_ESCAPE) {
    HWND cancel = GetDlgItem(dialog, IDCANCEL);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
    return TRUE;
  }
  DispatchMessageW(msg);
  return TRUE;
}

BOOL MapDialogRect(HWND dialog, RECT* rect) {
  if (!rect) return Fail(ERROR_INVALID_PARAMETER);
  LONG_PTR unused = 0;
  // The slot is read only to learn whether the window is a dialog. The conversion itself does not
  // depend on which dialog it is.
  if (!qw::detail::GetDialogSlot(dialog, qw::detail::kSlotEnded, &unused))
    return Fail(IsWindow(dialog) ? ERROR_WINDOW_NOT_DIALOG : ERROR_INVALID_WINDOW_HANDLE);
  qw::detail::DialogUnitsToPixels(rect);
  return TRUE;
}

}  // extern "C"
