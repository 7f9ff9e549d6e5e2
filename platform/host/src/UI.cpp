#include "Handles.h"
#include "win32/window.h"

#include <map>
#include <memory>
#include <mutex>

namespace qhost {
namespace {

std::u16string TextOf(const WCHAR* text) { return text ? std::u16string(text) : std::u16string(); }

int32_t MessageBox(const WCHAR* text, UINT flags, const WCHAR* caption, int32_t, HWND owner) {
  MessageBoxRecord record;
  record.text = TextOf(text);
  record.caption = TextOf(caption);
  record.flags = flags;
  record.owner = owner;
  return Host::Instance().ShowMessageBox(record);
}

int32_t MessageBoxWithCheck(const WCHAR* text, int32_t buttons, int32_t icon, const WCHAR* caption, HostMessageCheckBox* check,
                            HWND owner) {
  MessageBoxRecord record;
  record.text = TextOf(text);
  record.caption = TextOf(caption);
  // Buttons in the low byte, the icon kind above it.
  record.flags = static_cast<UINT>(buttons & 0xFF) | (static_cast<UINT>(icon & 0xFF) << 8);
  record.owner = owner;
  record.withCheck = check && check->show;
  if (record.withCheck) {
    if (auto* label = check->label ? WideStrings().Get(check->label, "HostUIMessageBoxWithCheck") : nullptr) {
      record.checkLabel = label->text;
    }
    record.checked = check->checked != 0;
  }
  const int32_t answer = Host::Instance().ShowMessageBox(record);
  // The answer's check state is what the user left in the box.
  if (record.withCheck) {
    const auto boxes = Host::Instance().MessageBoxes();
    check->checked = !boxes.empty() && boxes.back().checked ? 1 : 0;
  }
  return answer;
}

// The host's dialogs carry no chrome of their own here; preparing a
// dialog only records that it happened.
void PrepareDialog(HWND dialog) {
  if (dialog && IsWindow(dialog)) Host::Instance().Note("ui.PrepareDialog");
}

// One cursor object per id, alive for the program; the current one is what
// the last set put up.
struct Cursors {
  std::mutex mutex;
  std::map<int32_t, std::unique_ptr<char>> byId;
  HCURSOR current = nullptr;
};
Cursors& TheCursors() {
  static Cursors* cursors = new Cursors;
  return *cursors;
}

HCURSOR LoadCursor(int32_t id) {
  Cursors& c = TheCursors();
  std::lock_guard lock(c.mutex);
  auto& slot = c.byId[id];
  if (!slot) slot = std::make_unique<char>(0);
  return reinterpret_cast<HCURSOR>(slot.get());
}

HCURSOR GetCursor() {
  Cursors& c = TheCursors();
  std::lock_guard lock(c.mutex);
  return c.current;
}

HCURSOR SetCursor(HCURSOR cursor) {
  Cursors& c = TheCursors();
  std::lock_guard lock(c.mutex);
  HCURSOR previous = c.current;
  c.current = cursor;
  return previous;
}

}  // namespace

void DefineUiEntries(Host& host) {
  using namespace entries;
  host.Define<HostUILoadCursor>(&LoadCursor);
  host.Define<HostUISetCursor>(&SetCursor);
  host.Define<HostUIGetCursor>(&GetCursor);
  host.Define<HostUIMessageBox>(&MessageBox);
  host.Define<HostUIMessageBoxWithCheck>(&MessageBoxWithCheck);
  host.Define<HostUIPrepareDialog>(&PrepareDialog);
}

}  // namespace qhost
