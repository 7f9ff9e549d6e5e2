// The built-in control classes. Each control's state lives in one table
// keyed by its window, made at WM_NCCREATE and dropped at WM_NCDESTROY; the
// table's lock is never held while a message is sent.

#include "win32/controls.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "win32/dialog.h"
#include "win32/module.h"
#include "win32/text.h"
#include "window_internal.h"

namespace {

struct ComboItem {
  std::u16string text;
  LPARAM data = 0;
};

struct Tool {
  UINT flags = 0;
  HWND hwnd = nullptr;
  UINT_PTR id = 0;
  std::u16string text;
};

struct ControlState {
  UINT check = BST_UNCHECKED;
  std::vector<ComboItem> items;
  int selection = CB_ERR;
  HANDLE icon = nullptr;
  HANDLE bitmap = nullptr;
  std::vector<Tool> tools;
  bool active = true;
  int maxTipWidth = -1;
  int delays[4] = {500, 100, 5000, 500};  // automatic, reshow, autopop, initial (ms)
};

struct ControlTable {
  std::mutex mu;
  std::map<HWND, ControlState> states;
};

ControlTable& Controls() {
  static auto* table = new ControlTable;  // outlives every static destructor
  return *table;
}

// Runs `f` on the control's state under the table's lock; `fallback` when
// the window has none.
template <class F, class R>
R WithState(HWND hwnd, R fallback, F f) {
  ControlTable& t = Controls();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.states.find(hwnd);
  return it == t.states.end() ? fallback : f(it->second);
}

void Create(HWND hwnd) {
  ControlTable& t = Controls();
  std::lock_guard<std::mutex> lock(t.mu);
  t.states[hwnd] = ControlState{};
}

void Drop(HWND hwnd) {
  ControlTable& t = Controls();
  std::lock_guard<std::mutex> lock(t.mu);
  t.states.erase(hwnd);
}

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)); }

void Notify(HWND control, int code) {
  if (!(StyleOf(control) & WS_CHILD)) return;
  HWND parent = GetParent(control);
  if (parent)
    SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), code), reinterpret_cast<LPARAM>(control));
}

std::u16string TextArg(LPARAM lParam) {
  const auto* text = reinterpret_cast<LPCWSTR>(lParam);
  return text ? std::u16string(text) : std::u16string();
}

bool Checkable(DWORD type) {
  return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_RADIOBUTTON || type == BS_3STATE ||
         type == BS_AUTO3STATE || type == BS_AUTORADIOBUTTON;
}

LRESULT ButtonProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      Create(hwnd);
      return TRUE;
    case WM_NCDESTROY:
      Drop(hwnd);
      return 0;
    case BM_GETCHECK:
      return WithState(hwnd, LRESULT{0}, [](ControlState& s) { return static_cast<LRESULT>(s.check); });
    case BM_SETCHECK: {
      const DWORD type = StyleOf(hwnd) & BS_TYPEMASK;
      if (!Checkable(type)) return 0;
      const bool threeState = type == BS_3STATE || type == BS_AUTO3STATE;
      UINT check = static_cast<UINT>(wParam);
      if (check > BST_INDETERMINATE || (check == BST_INDETERMINATE && !threeState)) check = BST_CHECKED;
      return WithState(hwnd, LRESULT{0}, [&](ControlState& s) {
        s.check = check;
        return LRESULT{0};
      });
    }
    case BM_CLICK: {
      if (!IsWindowEnabled(hwnd)) return 0;
      const DWORD type = StyleOf(hwnd) & BS_TYPEMASK;
      WithState(hwnd, 0, [&](ControlState& s) {
        if (type == BS_AUTOCHECKBOX || type == BS_AUTORADIOBUTTON)
          s.check = s.check == BST_CHECKED && type == BS_AUTOCHECKBOX ? BST_UNCHECKED : BST_CHECKED;
        else if (type == BS_AUTO3STATE)
          s.check = (s.check + 1) % 3;
        return 0;
      });
      Notify(hwnd, BN_CLICKED);
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

// Where a new item goes in a sorted box: after every item not greater than it.
size_t SortedPosition(const std::vector<ComboItem>& items, const std::u16string& text) {
  size_t at = 0;
  while (at < items.size() && qw::CompareNoCase(items[at].text, text) <= 0) ++at;
  return at;
}

LRESULT ComboProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      Create(hwnd);
      return TRUE;
    case WM_NCDESTROY:
      Drop(hwnd);
      return 0;
    case CB_ADDSTRING: {
      const bool sorted = (StyleOf(hwnd) & CBS_SORT) != 0;
      const std::u16string text = TextArg(lParam);
      return WithState(hwnd, LRESULT{CB_ERR}, [&](ControlState& s) {
        const size_t at = sorted ? SortedPosition(s.items, text) : s.items.size();
        s.items.insert(s.items.begin() + static_cast<std::ptrdiff_t>(at), ComboItem{text, 0});
        if (s.selection >= static_cast<int>(at)) ++s.selection;
        return static_cast<LRESULT>(at);
      });
    }
    case CB_INSERTSTRING: {
      const std::u16string text = TextArg(lParam);
      const auto index = static_cast<intptr_t>(wParam);
      return WithState(hwnd, LRESULT{CB_ERR}, [&](ControlState& s) {
        if (index < -1 || index > static_cast<intptr_t>(s.items.size())) return LRESULT{CB_ERR};
        const size_t at = index == -1 ? s.items.size() : static_cast<size_t>(index);
        s.items.insert(s.items.begin() + static_cast<std::ptrdiff_t>(at), ComboItem{text, 0});
        if (s.selection >= static_cast<int>(at)) ++s.selection;
        return static_cast<LRESULT>(at);
      });
    }
    case CB_DELETESTRING: {
      const auto index = static_cast<intptr_t>(wParam);
      return WithState(hwnd, LRESULT{CB_ERR}, [&](ControlState& s) {
        if (index < 0 || index >= static_cast<intptr_t>(s.items.size())) return LRESULT{CB_ERR};
        s.items.erase(s.items.begin() + index);
        if (s.selection == static_cast<int>(index))
          s.selection = CB_ERR;
        else if (s.selection > static_cast<int>(index))
          --s.selection;
        return static_cast<LRESULT>(s.items.size());
      });
    }
    case CB_RESETCONTENT:
      return WithState(hwnd, LRESULT{CB_ERR}, [](ControlState& s) {
        s.items.clear();
        s.selection = CB_ERR;
        return LRESULT{0};
      });
    case CB_GETCOUNT:
      return WithState(hwnd, LRESULT{CB_ERR}, [](ControlState& s) { return static_cast<LRESULT>(s.items.size()); });
    case CB_GETCURSEL:
      return WithState(hwnd, LRESULT{CB_ERR}, [](ControlState& s) { return static_cast<LRESULT>(s.selection); });
    case CB_SETCURSEL: {
      const auto index = static_cast<intptr_t>(wParam);
      return WithState(hwnd, LRESULT{CB_ERR}, [&](ControlState& s) {
        if (index < 0 || index >= static_cast<intptr_t>(s.items.size())) {
          s.selection = CB_ERR;
          return LRESULT{CB_ERR};
        }
        s.selection = static_cast<int>(index);
        return static_cast<LRESULT>(index);
      });
    }
    case CB_GETLBTEXTLEN: {
      const auto index = static_cast<intptr_t>(wParam);
      return WithState(hwnd, LRESULT{CB_ERR}, [&](ControlState& s) {
        if (index < 0 || index >= static_cast<intptr_t>(s.items.size())) return LRESULT{CB_ERR};
        return static_cast<LRESULT>(s.items[static_cast<size_t>(index)].text.size());
      });
    }
    case CB_GETLBTEXT: {
      // As on Windows the buffer must hold CB_GETLBTEXTLEN + 1 characters.
      const auto index = static_cast<intptr_t>(wParam);
      auto* buffer = reinterpret_cast<LPWSTR>(lParam);
      return WithState(hwnd, LRESULT{CB_ERR}, [&](ControlState& s) {
        if (!buffer || index < 0 || index >= static_cast<intptr_t>(s.items.size())) return LRESULT{CB_ERR};
        const std::u16string& text = s.items[static_cast<size_t>(index)].text;
        std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
        buffer[text.size()] = 0;
        return static_cast<LRESULT>(text.size());
      });
    }
    case CB_GETITEMDATA: {
      const auto index = static_cast<intptr_t>(wParam);
      return WithState(hwnd, LRESULT{CB_ERR}, [&](ControlState& s) {
        if (index < 0 || index >= static_cast<intptr_t>(s.items.size())) return LRESULT{CB_ERR};
        return static_cast<LRESULT>(s.items[static_cast<size_t>(index)].data);
      });
    }
    case CB_SETITEMDATA: {
      const auto index = static_cast<intptr_t>(wParam);
      return WithState(hwnd, LRESULT{CB_ERR}, [&](ControlState& s) {
        if (index < 0 || index >= static_cast<intptr_t>(s.items.size())) return LRESULT{CB_ERR};
        s.items[static_cast<size_t>(index)].data = lParam;
        return LRESULT{0};
      });
    }
    case CB_FINDSTRINGEXACT: {
      const std::u16string text = TextArg(lParam);
      const auto after = static_cast<intptr_t>(wParam);
      return WithState(hwnd, LRESULT{CB_ERR}, [&](ControlState& s) {
        const size_t n = s.items.size();
        const size_t start = after < 0 || after >= static_cast<intptr_t>(n) ? 0 : static_cast<size_t>(after) + 1;
        for (size_t k = 0; k < n; ++k) {
          const size_t i = (start + k) % n;
          if (qw::EqualsNoCase(s.items[i].text, text)) return static_cast<LRESULT>(i);
        }
        return LRESULT{CB_ERR};
      });
    }
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

LRESULT StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      Create(hwnd);
      return TRUE;
    case WM_NCDESTROY:
      Drop(hwnd);
      return 0;
    case STM_SETICON:
      return WithState(hwnd, LRESULT{0}, [&](ControlState& s) {
        return reinterpret_cast<LRESULT>(std::exchange(s.icon, reinterpret_cast<HANDLE>(wParam)));
      });
    case STM_GETICON:
      return WithState(hwnd, LRESULT{0}, [](ControlState& s) { return reinterpret_cast<LRESULT>(s.icon); });
    case STM_SETIMAGE:
      return WithState(hwnd, LRESULT{0}, [&](ControlState& s) {
        HANDLE& slot = wParam == IMAGE_ICON ? s.icon : s.bitmap;
        return reinterpret_cast<LRESULT>(std::exchange(slot, reinterpret_cast<HANDLE>(lParam)));
      });
    case STM_GETIMAGE:
      return WithState(hwnd, LRESULT{0}, [&](ControlState& s) {
        return reinterpret_cast<LRESULT>(wParam == IMAGE_ICON ? s.icon : s.bitmap);
      });
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

LRESULT EditProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

bool SameTool(const Tool& tool, const TOOLINFOW* info) { return tool.hwnd == info->hwnd && tool.id == info->uId; }

std::u16string ToolText(const TOOLINFOW* info) {
  if (!info->lpszText || info->lpszText == LPSTR_TEXTCALLBACKW) return {};
  if (IS_INTRESOURCE(info->lpszText)) {
    const WCHAR* text = nullptr;
    const int n = LoadStringW(info->hinst, static_cast<UINT>(reinterpret_cast<uintptr_t>(info->lpszText)),
                              reinterpret_cast<LPWSTR>(&text), 0);
    return n > 0 && text ? std::u16string(text, static_cast<size_t>(n)) : std::u16string();
  }
  return info->lpszText;
}

const TOOLINFOW* ToolArg(LPARAM lParam) {
  const auto* info = reinterpret_cast<const TOOLINFOW*>(lParam);
  return info && info->cbSize >= sizeof(TOOLINFOW) ? info : nullptr;
}

LRESULT ToolTipProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      Create(hwnd);
      return TRUE;
    case WM_NCDESTROY:
      Drop(hwnd);
      return 0;
    case TTM_ADDTOOLW: {
      const TOOLINFOW* info = ToolArg(lParam);
      if (!info) return FALSE;
      Tool tool{info->uFlags, info->hwnd, info->uId, ToolText(info)};
      return WithState(hwnd, LRESULT{FALSE}, [&](ControlState& s) {
        s.tools.push_back(std::move(tool));
        return LRESULT{TRUE};
      });
    }
    case TTM_DELTOOLW: {
      const TOOLINFOW* info = ToolArg(lParam);
      if (!info) return 0;
      return WithState(hwnd, LRESULT{0}, [&](ControlState& s) {
        s.tools.erase(std::remove_if(s.tools.begin(), s.tools.end(), [&](const Tool& t) { return SameTool(t, info); }),
                      s.tools.end());
        return LRESULT{0};
      });
    }
    case TTM_GETTOOLCOUNT:
      return WithState(hwnd, LRESULT{0}, [](ControlState& s) { return static_cast<LRESULT>(s.tools.size()); });
    case TTM_GETTEXTW: {
      const auto* info = reinterpret_cast<const TOOLINFOW*>(lParam);
      if (!info || info->cbSize < sizeof(TOOLINFOW) || !info->lpszText || wParam == 0) return 0;
      return WithState(hwnd, LRESULT{0}, [&](ControlState& s) {
        info->lpszText[0] = 0;
        for (const Tool& t : s.tools) {
          if (!SameTool(t, info)) continue;
          const size_t n = std::min(t.text.size(), static_cast<size_t>(wParam) - 1);
          std::memcpy(info->lpszText, t.text.data(), n * sizeof(WCHAR));
          info->lpszText[n] = 0;
          return static_cast<LRESULT>(n);
        }
        return LRESULT{0};
      });
    }
    case TTM_ACTIVATE:
      return WithState(hwnd, LRESULT{0}, [&](ControlState& s) {
        s.active = wParam != 0;
        return LRESULT{0};
      });
    case TTM_SETMAXTIPWIDTH:
      return WithState(hwnd, LRESULT{-1}, [&](ControlState& s) {
        return static_cast<LRESULT>(std::exchange(s.maxTipWidth, static_cast<int>(lParam)));
      });
    case TTM_GETMAXTIPWIDTH:
      return WithState(hwnd, LRESULT{-1}, [](ControlState& s) { return static_cast<LRESULT>(s.maxTipWidth); });
    case TTM_SETDELAYTIME: {
      const int which = static_cast<int>(wParam);
      const int value = static_cast<int>(static_cast<short>(LOWORD(lParam)));
      return WithState(hwnd, LRESULT{0}, [&](ControlState& s) {
        if (which == TTDT_AUTOMATIC) {
          const int t = value < 0 ? 500 : value;
          s.delays[TTDT_AUTOMATIC] = s.delays[TTDT_INITIAL] = t;
          s.delays[TTDT_AUTOPOP] = t * 10;
          s.delays[TTDT_RESHOW] = t / 5;
        } else if (which >= TTDT_RESHOW && which <= TTDT_INITIAL) {
          static constexpr int kDefaults[4] = {500, 100, 5000, 500};
          s.delays[which] = value < 0 ? kDefaults[which] : value;
        }
        return LRESULT{0};
      });
    }
    case TTM_GETDELAYTIME: {
      const int which = static_cast<int>(wParam);
      return WithState(hwnd, LRESULT{0}, [&](ControlState& s) {
        return which >= 0 && which <= TTDT_INITIAL ? static_cast<LRESULT>(s.delays[which]) : LRESULT{0};
      });
    }
    case TTM_RELAYEVENT:
      return 0;  // nothing is shown, so there is nothing to time
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

const qw::detail::SystemClass kSystemClasses[] = {
    {WC_BUTTONW, &ButtonProc}, {WC_COMBOBOXW, &ComboProc},      {WC_STATICW, &StaticProc},
    {WC_EDITW, &EditProc},     {TOOLTIPS_CLASSW, &ToolTipProc}, {qw::detail::kDialogClass, &DefDlgProcW},
};

}  // namespace

namespace qw::detail {

const SystemClass* FindSystemClass(std::u16string_view name) {
  for (const SystemClass& c : kSystemClasses)
    if (qw::EqualsNoCase(c.name, name)) return &c;
  return nullptr;
}

std::u16string ToolTipTextFor(HWND control) {
  if (!control) return {};
  const HWND parent = GetParent(control);
  const auto id = static_cast<UINT_PTR>(GetDlgCtrlID(control));
  ControlTable& t = Controls();
  std::lock_guard<std::mutex> lock(t.mu);
  for (const auto& [window, state] : t.states) {
    if (!state.active) continue;
    for (const Tool& tool : state.tools) {
      const bool forControl = (tool.flags & TTF_IDISHWND) ? tool.id == reinterpret_cast<UINT_PTR>(control)
                                                          : tool.hwnd == parent && tool.id == id && id != 0;
      if (forControl) return tool.text;
    }
  }
  return {};
}

}  // namespace qw::detail

extern "C" {

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  HWND button = GetDlgItem(dialog, id);
  if (!button) return FALSE;
  SendMessageW(button, BM_SETCHECK, check, 0);
  return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
  HWND button = GetDlgItem(dialog, id);
  return button ? static_cast<UINT>(SendMessageW(button, BM_GETCHECK, 0, 0)) : 0;
}

}  // extern "C"
