// OLE drag and drop, headless: a data object is a set of formats with
// their bytes (and, for mail items, the items' contents); windows register
// drop targets; a drag (DoDragDrop) is played by the scripted user, who
// moves it over windows and drops it, and a test drops data from another
// program (files from the shell, items from a mail client) with qw::DropOn.
// The memory and format numbers are win32/com.h's, the clipboard
// win32/clipboard.h's: a drag never goes through the clipboard.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "win32/com.h"
#include "win32/input.h"

typedef HGLOBAL HDROP;  // movable memory holding DROPFILES and the paths
typedef DWORD DROPEFFECT;

#define CF_HDROP 15u

#define DROPEFFECT_NONE 0u
#define DROPEFFECT_COPY 1u
#define DROPEFFECT_MOVE 2u
#define DROPEFFECT_LINK 4u
#define DROPEFFECT_SCROLL 0x80000000u

// The file-drop data's header (CF_HDROP): the paths follow at pFiles.
struct DROPFILES {
  DWORD pFiles;
  POINT pt;
  BOOL fNC;
  BOOL fWide;
};
static_assert(sizeof(DROPFILES) == 20, "DROPFILES is 20 bytes");

// One item of a mail client's "FileGroupDescriptorW": the item's file name
// is what a drop target shows.
struct FILEDESCRIPTORW {
  DWORD dwFlags;
  uint8_t reserved[68];
  WCHAR cFileName[260];
};
struct FILEGROUPDESCRIPTORW {
  UINT cItems;
  FILEDESCRIPTORW fgd[1];
};

extern "C" {
// The paths of file-drop data: 0xFFFFFFFF as index gives the count; else
// the index's path into the buffer (the characters copied, or the length
// needed with a null buffer).
UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT size);
}

namespace qw {

// The contents of one mail item, as a mail client hands them out: a
// structured storage (its bytes here) or another medium.
struct DataItem {
  std::vector<uint8_t> bytes;
  bool storage = true;
};

// What a drag carries.
class DataObject {
 public:
  void Set(UINT format, std::vector<uint8_t> bytes);
  bool Has(UINT format) const;
  // A copy of the format's bytes in movable memory (the caller frees it);
  // null when the format is not offered.
  HGLOBAL Get(UINT format) const;
  std::vector<UINT> Formats() const;
  // "FileContents" of the item at `index`.
  std::vector<DataItem> items;

 private:
  std::vector<std::pair<UINT, std::vector<uint8_t>>> formats_;
};

// Data that the shell offers for dropped files and folders (CF_HDROP, wide).
std::shared_ptr<DataObject> MakeFileDrop(const std::vector<std::u16string>& paths);
// Data that a mail client offers for dropped items: a file group
// descriptor with each item's name, and each item's contents.
struct MailItem {
  std::u16string name;
  std::vector<uint8_t> contents;
  bool storage = true;
};
std::shared_ptr<DataObject> MakeMailDrop(const std::vector<MailItem>& items);
// The file-drop data's paths.
std::vector<std::u16string> ReadFileDrop(const std::vector<uint8_t>& bytes);

// A window's drop target, as OLE calls it within a drag. Points are in
// screen coordinates; `effect` comes in as the effects the source allows
// and goes out as the target's answer.
class DropTargetSink {
 public:
  virtual ~DropTargetSink() = default;
  virtual void DragEnter(DataObject* data, DWORD keyState, POINT point, DWORD* effect) = 0;
  virtual void DragOver(DWORD keyState, POINT point, DWORD* effect) = 0;
  virtual void DragLeave() = 0;
  virtual void Drop(DataObject* data, DWORD keyState, POINT point, DWORD* effect) = 0;
};

// RegisterDragDrop and RevokeDragDrop: false when the window has a target
// already, or none to revoke.
bool RegisterDropTargetWindow(HWND window, DropTargetSink* sink);
bool RevokeDropTargetWindow(HWND window);
DropTargetSink* DropTargetOf(HWND window);

// Another program's drop onto a window: entered, moved over once and
// dropped at the client point (the target's drop effect comes back; none
// when the window has no target or refuses).
DWORD DropOn(HWND window, std::shared_ptr<DataObject> data, int x, int y, DWORD allowed = DROPEFFECT_COPY);

// The user playing one drag that a program started (DoDragDrop).
class DragUser {
 public:
  explicit DragUser(DataObject* data, DWORD allowed) : data_(data), allowed_(allowed) {}
  // What the drag offers: its formats.
  std::vector<UINT> Offered() const { return data_ ? data_->Formats() : std::vector<UINT>(); }
  // Moves over a window's client point (entering it first); its answer.
  DWORD Over(HWND window, int x, int y);
  // Drops where the pointer is; the target's effect.
  DWORD Drop();
  // Lets the drag go outside every window: the drag is cancelled.
  void Cancel();
  DWORD Result() const { return result_; }

 private:
  DataObject* data_;
  DWORD allowed_;
  HWND over_ = nullptr;
  POINT point_{};
  DWORD result_ = DROPEFFECT_NONE;
};

using DragScript = std::function<void(DragUser& user)>;
// Plays the next drag; a drag with no script is recorded and cancelled.
void QueueDragScript(DragScript script);
size_t PendingDragScripts();
size_t UnexpectedDrags();
void ClearDragScripts();

// The modal drag: the effect the drop got (DROPEFFECT_NONE when cancelled).
DWORD DoDragDrop(DataObject* data, DWORD allowed);

}  // namespace qw
