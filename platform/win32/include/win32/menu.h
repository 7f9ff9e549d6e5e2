// Menus: popup menus with items, separators and submenus, from code or from
// a module's menu resources (MENU <id> <file> in a resource manifest). A
// popup menu shown with TrackPopupMenu waits for the scripted user: the
// oldest queued menu script sees what is shown and answers the command
// chosen (0 to dismiss the menu). A menu shown with none queued is recorded
// as unexpected and dismissed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "win32/window.h"

#define MF_STRING 0x0000u
#define MF_BYCOMMAND 0x0000u
#define MF_GRAYED 0x0001u
#define MF_DISABLED 0x0002u
#define MF_POPUP 0x0010u
#define MF_SEPARATOR 0x0800u
#define MF_BYPOSITION 0x0400u

#define TPM_LEFTALIGN 0x0000u
#define TPM_RIGHTALIGN 0x0008u
#define TPM_TOPALIGN 0x0000u
#define TPM_RETURNCMD 0x0100u
#define TPM_LAYOUTRTL 0x8000u

extern "C" {
HMENU CreateMenu();
HMENU CreatePopupMenu();
// MF_POPUP: `id` is the submenu, which the menu then owns.
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text);
// Deletes an item (a submenu with it).
BOOL DeleteMenu(HMENU menu, UINT position, UINT flags);
BOOL DestroyMenu(HMENU menu);
HMENU GetSubMenu(HMENU menu, int position);
int GetMenuItemCount(HMENU menu);
UINT GetMenuItemID(HMENU menu, int position);  // -1 for submenus and missing items
int GetMenuStringW(HMENU menu, UINT item, LPWSTR buffer, int max, UINT flags);
BOOL ModifyMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR id, LPCWSTR text);
BOOL IsMenu(HMENU menu);
HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name);
// Shows the popup at (x, y) for `owner` and lets the scripted user choose.
// With TPM_RETURNCMD the command is the result (0: none); without it the
// command is posted to the owner as WM_COMMAND and the result is TRUE.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* rect);
}

namespace qw {

struct MenuItemView {
  UINT id = 0;  // 0 for separators and submenus
  std::u16string text;
  bool separator = false;
  bool popup = false;
  bool grayed = false;
};

// What a person sees of a shown popup menu, and where.
struct MenuView {
  std::vector<MenuItemView> items;
  int x = 0, y = 0;
  UINT flags = 0;
  HWND owner = nullptr;
  // The id of the item with this text; 0 when there is none.
  UINT IdOf(std::u16string_view text) const;
};

struct MenuRecord {
  MenuView view;
  UINT chosen = 0;
  bool unexpected = false;
};

// Answers the next popup menu shown: the command chosen, or 0.
using MenuScript = std::function<UINT(const MenuView&)>;
void QueueMenuScript(MenuScript script);
size_t PendingMenuScripts();
std::vector<MenuRecord> MenuRecords();
void ClearMenuRecords();
// Live menus, for leak checks.
size_t MenuCount();

}  // namespace qw
