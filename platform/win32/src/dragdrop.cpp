// OLE drag and drop between windows of this process, and the shell's
// reading of file-drop data.

#include "win32/dragdrop.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "win32/gdi.h"
#include "win32/text.h"
#include "win32/window.h"

namespace {

// State shared by all functions here, guarded by mu. The sinks are not owned: whoever registers
// one must revoke it before destroying it.
struct State {
  std::mutex mu;
  std::map<HWND, qw::DropTargetSink*> targets;
  std::deque<qw::DragScript> drags;
  size_t unexpectedDrags = 0;
};

State& TheState() {
  static auto* state = new State;  // outlives every static destructor
  return *state;
}

std::vector<uint8_t> Bytes(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + size);
}

// Converts client coordinates of the window to the screen coordinates that the sinks are given.
POINT ToScreen(HWND window, int x, int y) {
  POINT p{x, y};
  ClientToScreen(window, &p);
  return p;
}

}  // namespace

extern "C" {

// Answers three questions: index 0xFFFFFFFF asks for the number of paths, a null buffer for a
// path's length without terminator, and otherwise the path is copied. The block is copied and
// parsed anew on each call, so nothing points into it after the unlock. Zero means a bad handle,
// an index out of range or no room.
UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT size) {
  const void* bytes = GlobalLock(drop);
  if (!bytes) return 0;
  const std::vector<std::u16string> paths = qw::ReadFileDrop(Bytes(bytes, GlobalSize(drop)));
  GlobalUnlock(drop);
  if (index == 0xFFFFFFFFu) return static_cast<UINT>(paths.size());
  if (index >= paths.size()) return 0;
  const std::u16string& path = paths[index];
  if (!buffer) return static_cast<UINT>(path.size());
  if (size == 0) return 0;
  // Keeps one unit for the terminator: with size 4 a ten-character path is cut to 3 and 3 is
  // returned. Size 0 was turned away above because size - 1 would wrap.
  const size_t n = std::min<size_t>(path.size(), size - 1);
  std::memcpy(buffer, path.data(), n * sizeof(WCHAR));
  buffer[n] = 0;
  return static_cast<UINT>(n);
}

}  // extern "C"

namespace qw {

// Keeps one entry per format. Setting a format again replaces its bytes but not its place, so
// Formats lists formats in the order they were first set.
void DataObject::Set(UINT format, std::vector<uint8_t> bytes) {
  for (auto& [f, b] : formats_) {
    if (f == format) {
      b = std::move(bytes);
      return;
    }
  }
  formats_.emplace_back(format, std::move(bytes));
}

bool DataObject::Has(UINT format) const {
  for (const auto& [f, b] : formats_)
    if (f == format) return true;
  return false;
}

// Each call makes a fresh global block that the caller must free. Null means either that the
// format is absent or that allocation failed; Has tells the two apart. An empty entry is not
// locked or copied.
HGLOBAL DataObject::Get(UINT format) const {
  for (const auto& [f, b] : formats_) {
    if (f != format) continue;
    HGLOBAL memory = GlobalAlloc(GHND, b.size());
    if (memory && !b.empty()) std::memcpy(GlobalLock(memory), b.data(), b.size());
    if (memory && !b.empty()) GlobalUnlock(memory);
    return memory;
  }
  return nullptr;
}

std::vector<UINT> DataObject::Formats() const {
  std::vector<UINT> formats;
  for (const auto& [f, b] : formats_) formats.push_back(f);
  return formats;
}

// Builds the CF_HDROP layout: a DROPFILES header, each path with its terminator, then an empty
// string as end mark. For "a" and "bc" that is 2 + 3 + 1 = 6 units, or 12 bytes, after the header.
// An empty path would read as the end of the list.
std::shared_ptr<DataObject> MakeFileDrop(const std::vector<std::u16string>& paths) {
  DROPFILES header{};
  header.pFiles = sizeof(DROPFILES);
  header.fWide = TRUE;
  std::vector<uint8_t> bytes = Bytes(&header, sizeof header);
  for (const std::u16string& path : paths) {
    const std::vector<uint8_t> text = Bytes(path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    bytes.insert(bytes.end(), text.begin(), text.end());
  }
  // Two zero bytes make up the one WCHAR that closes the list.
  bytes.push_back(0);
  bytes.push_back(0);
  auto data = std::make_shared<DataObject>();
  data->Set(CF_HDROP, std::move(bytes));
  return data;
}

// The descriptor is a UINT count followed by one FILEDESCRIPTORW per item. Entry i describes
// data->items[i], so both must be filled in the same order.
std::shared_ptr<DataObject> MakeMailDrop(const std::vector<MailItem>& items) {
  std::vector<uint8_t> descriptor(sizeof(UINT) + items.size() * sizeof(FILEDESCRIPTORW), 0);
  const UINT count = static_cast<UINT>(items.size());
  std::memcpy(descriptor.data(), &count, sizeof count);
  auto data = std::make_shared<DataObject>();
  for (size_t i = 0; i < items.size(); ++i) {
    FILEDESCRIPTORW entry{};
    // Leaves at least one zero of the 260-unit name field as terminator, so longer names are cut.
    const size_t n = std::min<size_t>(items[i].name.size(), 259);
    std::memcpy(entry.cFileName, items[i].name.data(), n * sizeof(WCHAR));
    std::memcpy(descriptor.data() + sizeof(UINT) + i * sizeof entry, &entry, sizeof entry);
    data->items.push_back({items[i].contents, items[i].storage});
  }
  data->Set(RegisterClipboardFormatW(u"FileGroupDescriptorW"), std::move(descriptor));
  // Registered with no bytes so that Has reports the format; the contents themselves travel in
  // data->items.
  data->Set(RegisterClipboardFormatW(u"FileContents"), {});
  return data;
}

// Returns no paths for data shorter than the header, for a list that is not wide, or for an offset
// past the end. The header is copied out because the bytes need not be aligned for it.
std::vector<std::u16string> ReadFileDrop(const std::vector<uint8_t>& bytes) {
  std::vector<std::u16string> paths;
  if (bytes.size() < sizeof(DROPFILES)) return paths;
  DROPFILES header;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (!header.fWide || header.pFiles > bytes.size()) return paths;
  std::u16string text((bytes.size() - header.pFiles) / sizeof(WCHAR), u'\0');
  std::memcpy(text.data(), bytes.data() + header.pFiles, text.size() * sizeof(WCHAR));
  size_t at = 0;
  // For "a", "bc" and the end mark, at moves 0, 2, 5 and stops on the zero at 5. A last path
  // without terminator is taken up to the end of the data.
  while (at < text.size() && text[at] != 0) {
    const size_t end = text.find(u'\0', at);
    paths.push_back(text.substr(at, end == std::u16string::npos ? std::u16string::npos : end - at));
    if (end == std::u16string::npos) break;
    at = end + 1;
  }
  return paths;
}

bool RegisterDropTargetWindow(HWND window, DropTargetSink* sink) {
  if (!window || !sink || !IsWindow(window)) return false;
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  // emplace does not overwrite, so a second registration returns false and the first sink stays.
  return s.targets.emplace(window, sink).second;
}

bool RevokeDropTargetWindow(HWND window) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.targets.erase(window) != 0;
}

// The lock is released on return, before the caller uses the sink. A sink may therefore register
// or revoke windows from its own callbacks, but it must stay alive until they return.
DropTargetSink* DropTargetOf(HWND window) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.targets.find(window);
  return it == s.targets.end() ? nullptr : it->second;
}

// Plays a whole drag at one point. The target sees DragEnter and DragOver before either Drop or,
// if it refuses, DragLeave.
DWORD DropOn(HWND window, std::shared_ptr<DataObject> data, int x, int y, DWORD allowed) {
  DragUser user(data.get(), allowed);
  if (user.Over(window, x, y) == DROPEFFECT_NONE) {
    user.Cancel();
    return DROPEFFECT_NONE;
  }
  return user.Drop();
}

// Moves the drag to a point. Changing windows sends DragLeave to the old target before DragEnter
// to the new one; staying on the same window sends only DragOver.
DWORD DragUser::Over(HWND window, int x, int y) {
  if (over_ && over_ != window) {
    if (DropTargetSink* old = DropTargetOf(over_)) old->DragLeave();
    over_ = nullptr;
  }
  DropTargetSink* target = DropTargetOf(window);
  point_ = ToScreen(window, x, y);
  DWORD effect = allowed_;
  if (!target) return DROPEFFECT_NONE;
  if (over_ != window) {
    over_ = window;
    target->DragEnter(data_, MK_LBUTTON, point_, &effect);
    // DragEnter's answer is discarded; DragOver starts again from the allowed effects and decides.
    effect = allowed_;
  }
  target->DragOver(MK_LBUTTON, point_, &effect);
  // Drops effects the source did not allow: with only copy (1) allowed, an answer of 3 becomes 1.
  // The scroll flag passes through.
  return effect & (allowed_ | DROPEFFECT_SCROLL);
}

DWORD DragUser::Drop() {
  // Looked up again, since the window may have been revoked after the last Over. over_ is cleared
  // before the callback, so a later Cancel does not send DragLeave after a drop.
  DropTargetSink* target = over_ ? DropTargetOf(over_) : nullptr;
  over_ = nullptr;
  if (!target) return result_ = DROPEFFECT_NONE;
  DWORD effect = allowed_;
  target->Drop(data_, 0, point_, &effect);
  return result_ = effect & allowed_;
}

void DragUser::Cancel() {
  if (DropTargetSink* target = over_ ? DropTargetOf(over_) : nullptr) target->DragLeave();
  over_ = nullptr;
  result_ = DROPEFFECT_NONE;
}

void QueueDragScript(DragScript script) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.drags.push_back(std::move(script));
}

size_t PendingDragScripts() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.drags.size();
}

size_t UnexpectedDrags() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.unexpectedDrags;
}

void ClearDragScripts() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.drags.clear();
  s.unexpectedDrags = 0;
}

// Each call consumes one queued script, oldest first. With none queued, it counts an unexpected
// drag and reports no effect.
DWORD DoDragDrop(DataObject* data, DWORD allowed) {
  DragScript script;
  {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.drags.empty()) {
      ++s.unexpectedDrags;
      return DROPEFFECT_NONE;
    }
    // The script is moved out so that it can run after the lock is released: it reaches
    // DropTargetOf, which takes the same mutex and would deadlock.
    script = std::move(s.drags.front());
    s.drags.pop_front();
  }
  DragUser user(data, allowed);
  script(user);
  return user.Result();
}

}  // namespace qw
