// Movable memory, registered formats, the clipboard, and OLE drag and drop
// between windows of this process.

#include "win32/ole.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "win32/gdi.h"
#include "win32/text.h"
#include "win32/window.h"

namespace {

// Movable memory: a block that knows its size.
struct Block {
  uint32_t magic;
  size_t size;
  int locks;
  uint8_t data[1];
};
constexpr uint32_t kBlockMagic = 0x474D454D;  // "GMEM"

Block* BlockOf(HGLOBAL memory) {
  auto* block = static_cast<Block*>(memory);
  return block && block->magic == kBlockMagic ? block : nullptr;
}

struct State {
  std::mutex mu;
  std::map<std::u16string, UINT> formats;  // by lower-case name
  HWND clipboardOwner = nullptr;
  bool clipboardOpen = false;
  std::map<UINT, HGLOBAL> clipboard;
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

POINT ToScreen(HWND window, int x, int y) {
  POINT p{x, y};
  ClientToScreen(window, &p);
  return p;
}

}  // namespace

extern "C" {

HGLOBAL GlobalAlloc(UINT, size_t bytes) {
  auto* block = static_cast<Block*>(std::calloc(1, sizeof(Block) + bytes));
  if (!block) return nullptr;
  block->magic = kBlockMagic;
  block->size = bytes;
  return block;
}

LPVOID GlobalLock(HGLOBAL memory) {
  Block* block = BlockOf(memory);
  if (!block) return nullptr;
  ++block->locks;
  return block->data;
}

BOOL GlobalUnlock(HGLOBAL memory) {
  Block* block = BlockOf(memory);
  if (!block || block->locks == 0) return FALSE;
  return --block->locks > 0 ? TRUE : FALSE;
}

size_t GlobalSize(HGLOBAL memory) {
  Block* block = BlockOf(memory);
  return block ? block->size : 0;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
  Block* block = BlockOf(memory);
  if (!block) return memory;
  block->magic = 0;
  std::free(block);
  return nullptr;
}

UINT RegisterClipboardFormatW(LPCWSTR name) {
  if (!name || !*name) return 0;
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  const std::u16string key = qw::ToLower(name);
  auto it = s.formats.find(key);
  if (it != s.formats.end()) return it->second;
  const UINT id = 0xC000u + static_cast<UINT>(s.formats.size());
  s.formats[key] = id;
  return id;
}

BOOL OpenClipboard(HWND owner) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.clipboardOpen) return FALSE;
  s.clipboardOpen = true;
  s.clipboardOwner = owner;
  return TRUE;
}

BOOL CloseClipboard() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.clipboardOpen) return FALSE;
  s.clipboardOpen = false;
  return TRUE;
}

BOOL EmptyClipboard() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.clipboardOpen) return FALSE;
  for (auto& [format, data] : s.clipboard) GlobalFree(data);
  s.clipboard.clear();
  return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE data) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.clipboardOpen || !data) return nullptr;
  auto it = s.clipboard.find(format);
  if (it != s.clipboard.end()) GlobalFree(it->second);
  s.clipboard[format] = data;
  return data;
}

HANDLE GetClipboardData(UINT format) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.clipboard.find(format);
  return s.clipboardOpen && it != s.clipboard.end() ? it->second : nullptr;
}

UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT size) {
  Block* block = BlockOf(drop);
  if (!block) return 0;
  const std::vector<std::u16string> paths = qw::ReadFileDrop(Bytes(block->data, block->size));
  if (index == 0xFFFFFFFFu) return static_cast<UINT>(paths.size());
  if (index >= paths.size()) return 0;
  const std::u16string& path = paths[index];
  if (!buffer) return static_cast<UINT>(path.size());
  if (size == 0) return 0;
  const size_t n = std::min<size_t>(path.size(), size - 1);
  std::memcpy(buffer, path.data(), n * sizeof(WCHAR));
  buffer[n] = 0;
  return static_cast<UINT>(n);
}

}  // extern "C"

namespace qw {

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

std::shared_ptr<DataObject> MakeFileDrop(const std::vector<std::u16string>& paths) {
  DROPFILES header{};
  header.pFiles = sizeof(DROPFILES);
  header.fWide = TRUE;
  std::vector<uint8_t> bytes = Bytes(&header, sizeof header);
  for (const std::u16string& path : paths) {
    const std::vector<uint8_t> text = Bytes(path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    bytes.insert(bytes.end(), text.begin(), text.end());
  }
  bytes.push_back(0);
  bytes.push_back(0);
  auto data = std::make_shared<DataObject>();
  data->Set(CF_HDROP, std::move(bytes));
  return data;
}

std::shared_ptr<DataObject> MakeMailDrop(const std::vector<MailItem>& items) {
  std::vector<uint8_t> descriptor(sizeof(UINT) + items.size() * sizeof(FILEDESCRIPTORW), 0);
  const UINT count = static_cast<UINT>(items.size());
  std::memcpy(descriptor.data(), &count, sizeof count);
  auto data = std::make_shared<DataObject>();
  for (size_t i = 0; i < items.size(); ++i) {
    FILEDESCRIPTORW entry{};
    const size_t n = std::min<size_t>(items[i].name.size(), 259);
    std::memcpy(entry.cFileName, items[i].name.data(), n * sizeof(WCHAR));
    std::memcpy(descriptor.data() + sizeof(UINT) + i * sizeof entry, &entry, sizeof entry);
    data->items.push_back({items[i].contents, items[i].storage});
  }
  data->Set(RegisterClipboardFormatW(u"FileGroupDescriptorW"), std::move(descriptor));
  data->Set(RegisterClipboardFormatW(u"FileContents"), {});
  return data;
}

std::vector<std::u16string> ReadFileDrop(const std::vector<uint8_t>& bytes) {
  std::vector<std::u16string> paths;
  if (bytes.size() < sizeof(DROPFILES)) return paths;
  DROPFILES header;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (!header.fWide || header.pFiles > bytes.size()) return paths;
  std::u16string text((bytes.size() - header.pFiles) / sizeof(WCHAR), u'\0');
  std::memcpy(text.data(), bytes.data() + header.pFiles, text.size() * sizeof(WCHAR));
  size_t at = 0;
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
  return s.targets.emplace(window, sink).second;
}

bool RevokeDropTargetWindow(HWND window) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.targets.erase(window) != 0;
}

DropTargetSink* DropTargetOf(HWND window) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.targets.find(window);
  return it == s.targets.end() ? nullptr : it->second;
}

DWORD DropOn(HWND window, std::shared_ptr<DataObject> data, int x, int y, DWORD allowed) {
  DragUser user(data.get(), allowed);
  if (user.Over(window, x, y) == DROPEFFECT_NONE) {
    user.Cancel();
    return DROPEFFECT_NONE;
  }
  return user.Drop();
}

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
    effect = allowed_;
  }
  target->DragOver(MK_LBUTTON, point_, &effect);
  return effect & (allowed_ | DROPEFFECT_SCROLL);
}

DWORD DragUser::Drop() {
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

DWORD DoDragDrop(DataObject* data, DWORD allowed) {
  DragScript script;
  {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.drags.empty()) {
      ++s.unexpectedDrags;
      return DROPEFFECT_NONE;
    }
    script = std::move(s.drags.front());
    s.drags.pop_front();
  }
  DragUser user(data, allowed);
  script(user);
  return user.Result();
}

std::vector<UINT> ClipboardFormats() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  std::vector<UINT> formats;
  for (const auto& [format, data] : s.clipboard) formats.push_back(format);
  return formats;
}

}  // namespace qw
