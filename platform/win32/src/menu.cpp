// Menus under one lock; scripts run without it.

#include "win32/menu.h"

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "last_error.h"
#include "win32/dialog.h"
#include "win32/module.h"
#include "win32/text.h"

namespace {

using qw::detail::Fail;

struct Item {
  UINT flags = 0;
  UINT id = 0;
  HMENU submenu = nullptr;
  std::u16string text;
};

struct Menu {
  std::vector<Item> items;
};

struct Menus {
  std::mutex mu;
  std::map<uintptr_t, std::unique_ptr<Menu>> menus;
  uintptr_t next = 0x60010;
  std::deque<qw::MenuScript> scripts;
  std::vector<qw::MenuRecord> records;
};

Menus& All() {
  static auto* menus = new Menus;  // outlives every static destructor
  return *menus;
}

Menu* Find(Menus& m, HMENU menu) {
  auto it = m.menus.find(reinterpret_cast<uintptr_t>(menu));
  return it == m.menus.end() ? nullptr : it->second.get();
}

HMENU Make(Menus& m) {
  const uintptr_t key = m.next;
  m.next += 4;
  m.menus[key] = std::make_unique<Menu>();
  return reinterpret_cast<HMENU>(key);
}

// The caller holds the lock.
void DestroyLocked(Menus& m, HMENU menu) {
  Menu* found = Find(m, menu);
  if (!found) return;
  std::vector<HMENU> subs;
  for (const Item& i : found->items)
    if (i.submenu) subs.push_back(i.submenu);
  m.menus.erase(reinterpret_cast<uintptr_t>(menu));
  for (HMENU sub : subs) DestroyLocked(m, sub);
}

// The item at a position, or the first with the command (searching submenus).
Item* Locate(Menus& m, HMENU menu, UINT item, UINT flags, Menu** owner, size_t* index) {
  Menu* found = Find(m, menu);
  if (!found) return nullptr;
  if (flags & MF_BYPOSITION) {
    if (item >= found->items.size()) return nullptr;
    *owner = found;
    *index = item;
    return &found->items[item];
  }
  for (size_t i = 0; i < found->items.size(); ++i) {
    Item& it = found->items[i];
    if (!it.submenu && !(it.flags & MF_SEPARATOR) && it.id == item) {
      *owner = found;
      *index = i;
      return &it;
    }
    if (it.submenu)
      if (Item* deeper = Locate(m, it.submenu, item, flags, owner, index)) return deeper;
  }
  return nullptr;
}

uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

}  // namespace

extern "C" {

HMENU CreateMenu() {
  Menus& m = All();
  std::lock_guard<std::mutex> lock(m.mu);
  return Make(m);
}

HMENU CreatePopupMenu() { return CreateMenu(); }

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text) {
  Menus& m = All();
  std::lock_guard<std::mutex> lock(m.mu);
  Menu* found = Find(m, menu);
  if (!found) return Fail(ERROR_INVALID_HANDLE);
  Item item;
  item.flags = flags;
  if (flags & MF_POPUP) {
    item.submenu = reinterpret_cast<HMENU>(id);
    if (!Find(m, item.submenu)) return Fail(ERROR_INVALID_HANDLE);
  } else {
    item.id = static_cast<UINT>(id);
  }
  if (!(flags & MF_SEPARATOR) && text) item.text = text;
  found->items.push_back(std::move(item));
  return TRUE;
}

BOOL DeleteMenu(HMENU menu, UINT position, UINT flags) {
  Menus& m = All();
  std::lock_guard<std::mutex> lock(m.mu);
  Menu* owner = nullptr;
  size_t index = 0;
  Item* item = Locate(m, menu, position, flags, &owner, &index);
  if (!item) return Fail(ERROR_INVALID_PARAMETER);
  HMENU sub = item->submenu;
  owner->items.erase(owner->items.begin() + static_cast<std::ptrdiff_t>(index));
  if (sub) DestroyLocked(m, sub);
  return TRUE;
}

BOOL DestroyMenu(HMENU menu) {
  Menus& m = All();
  std::lock_guard<std::mutex> lock(m.mu);
  if (!Find(m, menu)) return Fail(ERROR_INVALID_HANDLE);
  DestroyLocked(m, menu);
  return TRUE;
}

HMENU GetSubMenu(HMENU menu, int position) {
  Menus& m = All();
  std::lock_guard<std::mutex> lock(m.mu);
  Menu* found = Find(m, menu);
  if (!found || position < 0 || static_cast<size_t>(position) >= found->items.size()) return nullptr;
  return found->items[static_cast<size_t>(position)].submenu;
}

int GetMenuItemCount(HMENU menu) {
  Menus& m = All();
  std::lock_guard<std::mutex> lock(m.mu);
  Menu* found = Find(m, menu);
  return found ? static_cast<int>(found->items.size()) : (Fail(ERROR_INVALID_HANDLE), -1);
}

UINT GetMenuItemID(HMENU menu, int position) {
  Menus& m = All();
  std::lock_guard<std::mutex> lock(m.mu);
  Menu* found = Find(m, menu);
  if (!found || position < 0 || static_cast<size_t>(position) >= found->items.size()) return static_cast<UINT>(-1);
  const Item& item = found->items[static_cast<size_t>(position)];
  return item.submenu ? static_cast<UINT>(-1) : item.id;
}

int GetMenuStringW(HMENU menu, UINT position, LPWSTR buffer, int max, UINT flags) {
  Menus& m = All();
  std::lock_guard<std::mutex> lock(m.mu);
  Menu* owner = nullptr;
  size_t index = 0;
  Item* item = Locate(m, menu, position, flags, &owner, &index);
  if (!item) return 0;
  if (!buffer || max <= 0) return static_cast<int>(item->text.size());
  const size_t n = std::min(item->text.size(), static_cast<size_t>(max - 1));
  std::memcpy(buffer, item->text.data(), n * sizeof(WCHAR));
  buffer[n] = 0;
  return static_cast<int>(n);
}

BOOL ModifyMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR id, LPCWSTR text) {
  Menus& m = All();
  std::lock_guard<std::mutex> lock(m.mu);
  Menu* owner = nullptr;
  size_t index = 0;
  Item* item = Locate(m, menu, position, flags & MF_BYPOSITION, &owner, &index);
  if (!item) return Fail(ERROR_INVALID_PARAMETER);
  item->flags = flags & ~MF_BYPOSITION;
  if (!(flags & MF_POPUP)) item->id = static_cast<UINT>(id);
  item->text = text && !(flags & MF_SEPARATOR) ? std::u16string(text) : std::u16string();
  return TRUE;
}

BOOL IsMenu(HMENU menu) {
  Menus& m = All();
  std::lock_guard<std::mutex> lock(m.mu);
  return Find(m, menu) ? TRUE : FALSE;
}

HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name) {
  HRSRC found = FindResourceW(instance, name, RT_MENU);
  if (!found) return nullptr;
  const auto* data = static_cast<const unsigned char*>(LockResource(LoadResource(instance, found)));
  const DWORD size = SizeofResource(instance, found);
  if (!data || size < 8 || std::memcmp(data, "QMN1", 4) != 0) return (Fail(ERROR_INVALID_DATA), nullptr);
  const uint32_t count = U32(data + 4);
  HMENU root = CreateMenu();
  std::vector<HMENU> open{root};
  size_t at = 8;
  for (uint32_t i = 0; i < count; ++i) {
    if (size - at < 12) break;
    const uint16_t depth = U16(data + at), kind = U16(data + at + 2);
    const uint32_t id = U32(data + at + 4), length = U32(data + at + 8);
    at += 12;
    if (length > (size - at) / 2 || depth + 1u > open.size()) break;
    std::u16string text(length, u'\0');
    for (uint32_t c = 0; c < length; ++c) text[c] = U16(data + at + c * 2);
    at += static_cast<size_t>(length) * 2;
    open.resize(depth + 1u);
    if (kind == 1) {
      HMENU sub = CreatePopupMenu();
      AppendMenuW(open.back(), MF_POPUP, reinterpret_cast<UINT_PTR>(sub), text.c_str());
      open.push_back(sub);
    } else {
      AppendMenuW(open.back(), kind == 2 ? MF_SEPARATOR : MF_STRING, id, text.c_str());
    }
  }
  return root;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*) {
  qw::MenuRecord record;
  qw::MenuScript script;
  {
    Menus& m = All();
    std::lock_guard<std::mutex> lock(m.mu);
    Menu* found = Find(m, menu);
    if (!found) return Fail(ERROR_INVALID_HANDLE);
    for (const Item& i : found->items)
      record.view.items.push_back(qw::MenuItemView{i.submenu ? 0u : i.id, i.text, (i.flags & MF_SEPARATOR) != 0,
                                                   i.submenu != nullptr, (i.flags & (MF_GRAYED | MF_DISABLED)) != 0});
    record.view.x = x;
    record.view.y = y;
    record.view.flags = flags;
    record.view.owner = owner;
    if (!m.scripts.empty()) {
      script = std::move(m.scripts.front());
      m.scripts.pop_front();
    }
  }
  if (script) {
    const UINT chosen = script(record.view);
    // Only an item the menu shows, and can be chosen, counts.
    for (const qw::MenuItemView& i : record.view.items)
      if (chosen && i.id == chosen && !i.separator && !i.popup && !i.grayed) record.chosen = chosen;
  } else {
    record.unexpected = true;
  }
  {
    Menus& m = All();
    std::lock_guard<std::mutex> lock(m.mu);
    m.records.push_back(record);
  }
  if (flags & TPM_RETURNCMD) return static_cast<BOOL>(record.chosen);
  if (record.chosen && owner) PostMessageW(owner, WM_COMMAND, record.chosen, 0);
  return TRUE;
}

}  // extern "C"

namespace qw {

UINT MenuView::IdOf(std::u16string_view text) const {
  for (const MenuItemView& i : items)
    if (i.text == text) return i.id;
  return 0;
}

void QueueMenuScript(MenuScript script) {
  if (!script) return;
  Menus& m = All();
  std::lock_guard<std::mutex> lock(m.mu);
  m.scripts.push_back(std::move(script));
}

size_t PendingMenuScripts() {
  Menus& m = All();
  std::lock_guard<std::mutex> lock(m.mu);
  return m.scripts.size();
}

std::vector<MenuRecord> MenuRecords() {
  Menus& m = All();
  std::lock_guard<std::mutex> lock(m.mu);
  return m.records;
}

void ClearMenuRecords() {
  Menus& m = All();
  std::lock_guard<std::mutex> lock(m.mu);
  m.records.clear();
  m.scripts.clear();
}

size_t MenuCount() {
  Menus& m = All();
  std::lock_guard<std::mutex> lock(m.mu);
  return m.menus.size();
}

}  // namespace qw
