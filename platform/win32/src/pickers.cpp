// The date and time picker and the IPv4 address control. Their state lives
// in one table keyed by the window, made at WM_NCCREATE and dropped at
// WM_NCDESTROY; the window text always shows the state.

#include "win32/pickers.h"

#include <map>
#include <mutex>
#include <string>

#include "win32/gdi.h"
#include "win32/system.h"
#include "win32/text.h"
#include "window_internal.h"

namespace {

struct PickerState {
  SYSTEMTIME time{};
  SYSTEMTIME min{}, max{};
  bool hasMin = false, hasMax = false;
  std::u16string format;
  int fields[4] = {-1, -1, -1, -1};  // an address control's fields, -1 blank
};

std::mutex& TableLock() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<HWND, PickerState>& Table() {
  static auto* table = new std::map<HWND, PickerState>;  // outlives every static destructor
  return *table;
}

template <class F>
auto WithState(HWND hwnd, F f) {
  std::lock_guard<std::mutex> lock(TableLock());
  return f(Table()[hwnd]);
}

// Year, month, day, hour, minute, second as one comparable number.
long long Key(const SYSTEMTIME& t) {
  return ((((static_cast<long long>(t.wYear) * 13 + t.wMonth) * 32 + t.wDay) * 24 + t.wHour) * 60 + t.wMinute) * 60 +
         t.wSecond;
}

std::u16string Two(int value) { return qw::FormatWide(u"%02d", value); }

std::u16string Format(const SYSTEMTIME& t, const std::u16string& format, bool timeStyle) {
  std::u16string pattern = format.empty() ? (timeStyle ? u"HH:mm:ss" : u"yyyy-MM-dd") : format;
  std::u16string out;
  for (size_t i = 0; i < pattern.size();) {
    auto starts = [&](std::u16string_view token) { return pattern.compare(i, token.size(), token) == 0; };
    if (starts(u"yyyy")) out += qw::FormatWide(u"%04d", t.wYear), i += 4;
    else if (starts(u"MM")) out += Two(t.wMonth), i += 2;
    else if (starts(u"dd")) out += Two(t.wDay), i += 2;
    else if (starts(u"HH")) out += Two(t.wHour), i += 2;
    else if (starts(u"mm")) out += Two(t.wMinute), i += 2;
    else if (starts(u"ss")) out += Two(t.wSecond), i += 2;
    else out += pattern[i++];
  }
  return out;
}

void ShowState(HWND hwnd, const std::u16string& text) {
  DefWindowProcW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  InvalidateRect(hwnd, nullptr, TRUE);
}

void ShowTime(HWND hwnd) {
  const bool timeStyle = (GetWindowLongPtrW(hwnd, GWL_STYLE) & DTS_TIMEFORMAT) == DTS_TIMEFORMAT;
  ShowState(hwnd, WithState(hwnd, [&](PickerState& s) { return Format(s.time, s.format, timeStyle); }));
}

std::u16string AddressText(const int (&fields)[4]) {
  std::u16string text;
  for (int i = 0; i < 4; ++i) {
    if (i) text += u'.';
    if (fields[i] >= 0) text += qw::FormatWide(u"%d", fields[i]);
  }
  return text;
}

void Paint(HWND hwnd) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd, &paint);
  RECT client;
  GetClientRect(hwnd, &client);
  FillRect(dc, &client, GetSysColorBrush(COLOR_WINDOW));
  WCHAR text[64] = {};
  GetWindowTextW(hwnd, text, 64);
  DrawTextW(dc, text, -1, &client, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
  EndPaint(hwnd, &paint);
}

}  // namespace

namespace qw::detail {

LRESULT DateTimePickWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE: {
      SYSTEMTIME now;
      GetLocalTime(&now);
      WithState(hwnd, [&](PickerState& s) { return (s.time = now), 0; });
      const LRESULT created = DefWindowProcW(hwnd, message, wParam, lParam);
      ShowTime(hwnd);
      return created;
    }
    case WM_NCDESTROY: {
      std::lock_guard<std::mutex> lock(TableLock());
      Table().erase(hwnd);
      return 0;
    }
    case DTM_GETSYSTEMTIME:
      if (!lParam) return GDT_ERROR;
      *reinterpret_cast<SYSTEMTIME*>(lParam) = WithState(hwnd, [](PickerState& s) { return s.time; });
      return GDT_VALID;
    case DTM_SETSYSTEMTIME: {
      if (wParam != GDT_VALID || !lParam) return FALSE;
      SYSTEMTIME t = *reinterpret_cast<const SYSTEMTIME*>(lParam);
      if (t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 || t.wDay > 31 || t.wHour > 23 || t.wMinute > 59 ||
          t.wSecond > 59)
        return FALSE;
      const bool inside = WithState(hwnd, [&](PickerState& s) {
        if ((s.hasMin && Key(t) < Key(s.min)) || (s.hasMax && Key(t) > Key(s.max))) return false;
        s.time = t;
        return true;
      });
      if (inside) ShowTime(hwnd);
      return inside ? TRUE : FALSE;
    }
    case DTM_SETRANGE: {
      const auto* range = reinterpret_cast<const SYSTEMTIME*>(lParam);
      WithState(hwnd, [&](PickerState& s) {
        s.hasMin = (wParam & GDTR_MIN) && range;
        s.hasMax = (wParam & GDTR_MAX) && range;
        if (s.hasMin) s.min = range[0];
        if (s.hasMax) s.max = range[1];
        // The value stays inside the range.
        if (s.hasMin && Key(s.time) < Key(s.min)) s.time = s.min;
        if (s.hasMax && Key(s.time) > Key(s.max)) s.time = s.max;
        return 0;
      });
      ShowTime(hwnd);
      return TRUE;
    }
    case DTM_GETRANGE: {
      auto* range = reinterpret_cast<SYSTEMTIME*>(lParam);
      return WithState(hwnd, [&](PickerState& s) {
        if (range && s.hasMin) range[0] = s.min;
        if (range && s.hasMax) range[1] = s.max;
        return static_cast<LRESULT>((s.hasMin ? GDTR_MIN : 0u) | (s.hasMax ? GDTR_MAX : 0u));
      });
    }
    case DTM_SETFORMATW: {
      const auto* format = reinterpret_cast<LPCWSTR>(lParam);
      WithState(hwnd, [&](PickerState& s) { return (s.format = format ? format : u""), 0; });
      ShowTime(hwnd);
      return TRUE;
    }
    case WM_SETTEXT:
      return FALSE;  // the text follows the value
    case WM_PAINT:
      Paint(hwnd);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

LRESULT IpAddressWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto show = [&] { ShowState(hwnd, WithState(hwnd, [](PickerState& s) { return AddressText(s.fields); })); };
  switch (message) {
    case WM_NCCREATE: {
      WithState(hwnd, [](PickerState&) { return 0; });
      const LRESULT created = DefWindowProcW(hwnd, message, wParam, lParam);
      show();
      return created;
    }
    case WM_NCDESTROY: {
      std::lock_guard<std::mutex> lock(TableLock());
      Table().erase(hwnd);
      return 0;
    }
    case IPM_CLEARADDRESS:
      WithState(hwnd, [](PickerState& s) {
        for (int& f : s.fields) f = -1;
        return 0;
      });
      show();
      return 0;
    case IPM_SETADDRESS: {
      const auto address = static_cast<DWORD>(lParam);
      WithState(hwnd, [&](PickerState& s) {
        for (int i = 0; i < 4; ++i) s.fields[i] = static_cast<int>((address >> (24 - 8 * i)) & 0xFF);
        return 0;
      });
      show();
      return TRUE;
    }
    case IPM_GETADDRESS: {
      DWORD address = 0;
      const int filled = WithState(hwnd, [&](PickerState& s) {
        int count = 0;
        for (int i = 0; i < 4; ++i) {
          if (s.fields[i] >= 0) ++count;
          address |= static_cast<DWORD>(s.fields[i] < 0 ? 0 : s.fields[i]) << (24 - 8 * i);
        }
        return count;
      });
      if (lParam) *reinterpret_cast<DWORD*>(lParam) = address;
      return filled;
    }
    case IPM_ISBLANK:
      return WithState(hwnd, [](PickerState& s) {
        for (int f : s.fields)
          if (f >= 0) return LRESULT{FALSE};
        return LRESULT{TRUE};
      });
    case WM_SETTEXT: {
      const std::u16string text = lParam ? reinterpret_cast<LPCWSTR>(lParam) : u"";
      int fields[4] = {-1, -1, -1, -1};
      size_t at = 0;
      for (int i = 0; i < 4 && at <= text.size(); ++i) {
        const size_t dot = text.find(u'.', at);
        const std::u16string part = text.substr(at, dot == std::u16string::npos ? std::u16string::npos : dot - at);
        int value = 0;
        bool number = !part.empty() && part.size() <= 3;
        for (char16_t c : part) number = number && c >= u'0' && c <= u'9', value = value * 10 + (c - u'0');
        if (number && value <= 255) fields[i] = value;
        if (dot == std::u16string::npos) break;
        at = dot + 1;
      }
      WithState(hwnd, [&](PickerState& s) {
        for (int i = 0; i < 4; ++i) s.fields[i] = fields[i];
        return 0;
      });
      show();
      return TRUE;
    }
    case WM_PAINT:
      Paint(hwnd);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace qw::detail
