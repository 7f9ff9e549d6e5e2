// The clipboard: text formats are kept as text, so that CF_TEXT and
// CF_UNICODETEXT can be made from one another; a reader gets a block the
// clipboard owns until it is emptied.
#include "win32/clipboard.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "last_error.h"
#include "win32/text.h"

#ifndef ERROR_CLIPBOARD_NOT_OPEN
#define ERROR_CLIPBOARD_NOT_OPEN 1418L
#endif

namespace {

// The one clipboard of the process, with mu guarding every field. Blocks are owned here, while
// wide and bytes keep the text of the last CF_UNICODETEXT and CF_TEXT set, from which
// GetClipboardData makes the format that has no block.
struct Clipboard {
  std::mutex mu;
  HWND openBy = nullptr;
  bool open = false;
  // Cleared by each successful open and set by EmptyClipboard. SetClipboardData insists on it, so
  // a writer must open, empty and then set.
  bool emptiedByOpener = false;
  std::map<UINT, HANDLE> blocks;  // what was set, and what readers were given
  bool hasWide = false, hasBytes = false;
  std::u16string wide;
  std::string bytes;
};

Clipboard& Board() {
  // Never deleted, so calls made while static objects are being destroyed at exit still find it.
  static auto* board = new Clipboard;
  return *board;
}

void FreeBlocks(Clipboard& c) {
  // Handles that GetClipboardData gave out earlier die here too, since readers get the stored
  // handles themselves.
  for (auto& [format, block] : c.blocks) GlobalFree(block);
  c.blocks.clear();
  c.hasWide = c.hasBytes = false;
  c.wide.clear();
  c.bytes.clear();
}

HANDLE CopyOut(const void* data, size_t bytes) {
  HANDLE block = GlobalAlloc(GMEM_ZEROINIT, bytes);
  // Without GMEM_MOVEABLE the memory is fixed and its handle is also its address, so no GlobalLock
  // is needed.
  if (block) std::memcpy(block, data, bytes);
  return block;
}

}  // namespace

extern "C" {

BOOL OpenClipboard(HWND owner) {
  Clipboard& c = Board();
  std::lock_guard lock(c.mu);
  // The same owner may open again, but that clears emptiedByOpener, so it must empty again before
  // setting data.
  if (c.open && c.openBy != owner) return qw::detail::Fail(ERROR_ACCESS_DENIED) ? TRUE : FALSE;
  c.open = true;
  c.openBy = owner;
  c.emptiedByOpener = false;
  return TRUE;
}

BOOL CloseClipboard() {
  Clipboard& c = Board();
  std::lock_guard lock(c.mu);
  if (!c.open) return qw::detail::Fail(ERROR_CLIPBOARD_NOT_OPEN) ? TRUE : FALSE;
  c.open = false;
  c.openBy = nullptr;
  return TRUE;
}

BOOL EmptyClipboard() {
  Clipboard& c = Board();
  std::lock_guard lock(c.mu);
  if (!c.open) return qw::detail::Fail(ERROR_CLIPBOARD_NOT_OPEN) ? TRUE : FALSE;
  FreeBlocks(c);
  c.emptiedByOpener = true;
  return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE data) {
  Clipboard& c = Board();
  std::lock_guard lock(c.mu);
  if (!c.open || !c.emptiedByOpener || !data) return (qw::detail::Fail(ERROR_CLIPBOARD_NOT_OPEN), nullptr);
  if (format == CF_UNICODETEXT || format == CF_TEXT) {
    // The text ends at its first null or at the block's end, whichever is first.
    const void* bytes = GlobalLock(data);
    if (!bytes) return nullptr;
    const size_t size = GlobalSize(data);
    if (format == CF_UNICODETEXT) {
      const auto* text = static_cast<const char16_t*>(bytes);
      // An odd last byte is left out: a block of 7 bytes is searched as 3 units.
      const size_t count = size / sizeof(char16_t);
      c.wide.assign(text, std::find(text, text + count, u'\0'));
      c.hasWide = true;
    } else {
      const auto* text = static_cast<const char*>(bytes);
      c.bytes.assign(text, std::find(text, text + size, '\0'));
      c.hasBytes = true;
    }
    GlobalUnlock(data);
  }
  auto found = c.blocks.find(format);
  if (found != c.blocks.end()) GlobalFree(found->second);
  // From here the clipboard owns the block. On the failure returns above it was not stored and
  // stays with the caller.
  c.blocks[format] = data;
  return data;
}

HANDLE GetClipboardData(UINT format) {
  Clipboard& c = Board();
  std::lock_guard lock(c.mu);
  if (!c.open) return (qw::detail::Fail(ERROR_CLIPBOARD_NOT_OPEN), nullptr);
  auto found = c.blocks.find(format);
  if (found != c.blocks.end()) return found->second;
  HANDLE made = nullptr;
  // Reached only when the format has no block of its own. A wide "é" becomes two UTF-8 bytes, so
  // the block is 3 bytes with its null.
  if (format == CF_TEXT && c.hasWide) {
    const std::string text = qw::WideToUtf8(c.wide);
    made = CopyOut(text.c_str(), text.size() + 1);
  } else if (format == CF_UNICODETEXT && c.hasBytes) {
    const std::u16string text = qw::Utf8ToWide(c.bytes);
    made = CopyOut(text.c_str(), (text.size() + 1) * sizeof(char16_t));
  }
  // Storing the converted block gives it an owner that frees it later, and lets the next request
  // return the same handle.
  if (made) c.blocks[format] = made;
  return made;
}

BOOL IsClipboardFormatAvailable(UINT format) {
  Clipboard& c = Board();
  std::lock_guard lock(c.mu);
  // Either text form serves both formats, as GetClipboardData converts on demand. The clipboard
  // need not be open for this question.
  if (format == CF_TEXT || format == CF_UNICODETEXT) return c.hasWide || c.hasBytes;
  return c.blocks.count(format) ? TRUE : FALSE;
}

}  // extern "C"

namespace qw {

// Takes no lock itself, because each call below locks the mutex and it is not recursive. If
// another owner has the clipboard open, the text is dropped silently.
void SetClipboardText(const std::u16string& text) {
  if (!OpenClipboard(nullptr)) return;
  EmptyClipboard();
  SetClipboardData(CF_UNICODETEXT, CopyOut(text.c_str(), (text.size() + 1) * sizeof(char16_t)));
  CloseClipboard();
}

// Lists formats in ascending order, as the map keeps them. A converted text format appears only
// after a reader has asked for it.
std::vector<UINT> ClipboardFormats() {
  Clipboard& c = Board();
  std::lock_guard lock(c.mu);
  std::vector<UINT> formats;
  for (const auto& [format, block] : c.blocks) formats.push_back(format);
  return formats;
}

}  // namespace qw
