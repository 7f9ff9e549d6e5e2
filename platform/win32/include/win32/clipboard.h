// The clipboard of the process: one set of formats, each a global memory
// block handed over to the clipboard by SetClipboardData. CF_TEXT (bytes,
// UTF-8 here where Windows has the ANSI code page) and CF_UNICODETEXT
// (UTF-16) are made from one another when only one was set, as the system
// synthesises them. A window opens the clipboard before reading or writing
// it; while one window holds it open, OpenClipboard for another fails.
#pragma once

#include <string>
#include <vector>

#include "win32/com.h"
#include "win32/window.h"

#define CF_TEXT 1u
#define CF_UNICODETEXT 13u

extern "C" {
BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard();
// Only while open; the formats go and the opener becomes the owner.
BOOL EmptyClipboard();
// Only while open and emptied by the caller; the clipboard owns the block.
HANDLE SetClipboardData(UINT format, HANDLE data);
// Only while open; the block stays the clipboard's.
HANDLE GetClipboardData(UINT format);
BOOL IsClipboardFormatAvailable(UINT format);
}

namespace qw {
// Test convenience: the clipboard holds this text alone (as CF_UNICODETEXT).
void SetClipboardText(const std::u16string& text);
// The formats set on the clipboard (and those made for readers), for tests
// that make sure nothing changed it.
std::vector<UINT> ClipboardFormats();
}  // namespace qw
