// The tab control, the date and time picker and the IP address control.
// Their state lives in one table keyed by window, under a lock never held
// while a message is sent.

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "win32/gdi.h"
#include "win32/input.h"
#include "win32/pickers.h"
#include "win32/prsht.h"
#include "win32/system.h"
#include "win32/text.h"
#include "window_internal.h"

namespace {

struct Tab {
  std::u16string text;
  LPARAM param = 0;
};

// The selection is an index into tabs, and -1 while there are none. The first insertion selects
// tab 0 without telling the parent.
struct TabState {
  std::vector<Tab> tabs;
  int selected = -1;
};

// range[0] is the minimum and range[1] the maximum, and each counts only while its GDTR flag is
// set. While none is true the time keeps its last value but is not reported. An empty format means
// the default for the window's style.
struct DateTimeState {
  SYSTEMTIME time{};
  bool none = false;
  DWORD rangeFlags = 0;
  SYSTEMTIME range[2]{};
  std::u16string format;
};

struct IpState {
  int fields[4] = {-1, -1, -1, -1};  // -1: blank
};

using State = std::variant<TabState, DateTimeState, IpState>;

// The mutex guards the map and the states inside it, so references to a state must not outlive the
// lock.
struct Table {
  std::mutex mu;
  std::map<HWND, State> states;
};

Table& States() {
  static auto* table = new Table;  // outlives every static destructor
  return *table;
}

// Runs f on the window's state under the lock and returns its result. The fallback comes back when
// the window has no state or has that of another control, so a late or misdirected message does no
// harm to the table. f must not call With, Create or Drop, because the mutex is not recursive.
// Callers copy out what they need and do their drawing and notifying afterwards.
template <class S, class R, class F>
R With(HWND hwnd, R fallback, F f) {
  Table& t = States();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.states.find(hwnd);
  if (it == t.states.end()) return fallback;
  S* state = std::get_if<S>(&it->second);
  return state ? f(*state) : fallback;
}

// Any state already stored under this handle is replaced with a fresh one.
template <class S>
void Create(HWND hwnd) {
  Table& t = States();
  std::lock_guard<std::mutex> lock(t.mu);
  t.states[hwnd] = S{};
}

void Drop(HWND hwnd) {
  Table& t = States();
  std::lock_guard<std::mutex> lock(t.mu);
  t.states.erase(hwnd);
}

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)); }

HFONT FontOf(HWND hwnd) {
  auto* font = static_cast<HFONT>(qw::detail::WindowFont(hwnd));
  return font ? font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

// Handles the font messages for all three window procedures, which call it before their own
// switch. True means the message is finished and the result holds the answer.
bool FontMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (message == WM_SETFONT) {
    qw::detail::SetWindowFont(hwnd, reinterpret_cast<void*>(wParam));
    // The low word of lParam is the sender's request to redraw at once.
    if (LOWORD(lParam)) InvalidateRect(hwnd, nullptr, TRUE);
    *result = 0;
    return true;
  }
  // Answers with the font as it was set, which may be null; the default that FontOf substitutes is
  // for drawing and measuring only.
  if (message == WM_GETFONT) {
    *result = reinterpret_cast<LRESULT>(qw::detail::WindowFont(hwnd));
    return true;
  }
  return false;
}

// Fills in the header and sends it synchronously, so a header on the caller's stack stays valid
// for the whole call. The parent's answer is returned, or 0 without a parent, which callers read
// as no objection. The parent may send messages back to the control meanwhile, so the table's lock
// must be free.
LRESULT NotifyParent(HWND from, NMHDR* header, UINT code) {
  header->hwndFrom = from;
  header->idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(from));
  header->code = code;
  HWND parent = GetParent(from);
  return parent ? SendMessageW(parent, WM_NOTIFY, header->idFrom, reinterpret_cast<LPARAM>(header)) : 0;
}

// The window's own text, kept as what a person reads on it.
void ShowText(HWND hwnd, const std::u16string& text) {
  // This goes straight to the default procedure because the controls treat WM_SETTEXT specially:
  // the date picker ignores it, and the IP control parses it and calls back here, which would
  // never end.
  DefWindowProcW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  InvalidateRect(hwnd, nullptr, TRUE);
}

void PaintText(HWND hwnd, UINT format) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd, &paint);
  if (!dc) return;
  RECT client;
  GetClientRect(hwnd, &client);
  FillRect(dc, &client, GetSysColorBrush(IsWindowEnabled(hwnd) ? COLOR_WINDOW : COLOR_BTNFACE));
  DrawEdge(dc, &client, EDGE_SUNKEN, BF_RECT);
  const int n = GetWindowTextLengthW(hwnd);
  // The extra character makes room for the terminating null; the resize then cuts the string to
  // the count actually copied.
  std::u16string text(static_cast<size_t>(n) + 1, u'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(hwnd, text.data(), n + 1)));
  SelectObject(dc, FontOf(hwnd));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(IsWindowEnabled(hwnd) ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
  RECT inner{client.left + 3, client.top, client.right - 3, client.bottom};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &inner, format | DT_VCENTER | DT_SINGLELINE);
  EndPaint(hwnd, &paint);
}

// ---- the tab control

constexpr int kTabHeight = 20;
// Added to the measured text width as a whole. Labels are drawn centred, so about 6 pixels fall on
// each side.
constexpr int kTabPadding = 12;

// Computes the tab rectangles in client coordinates, from left to right. Painting, clicking and
// TCM_GETITEMRECT all use it, so what is drawn and what can be hit agree. Texts 30 and 40 pixels
// wide give 2 to 44 and 44 to 96. The labels are copied first so that measuring happens outside
// the lock.
std::vector<RECT> TabRects(HWND hwnd) {
  const std::vector<std::u16string> texts = With<TabState>(hwnd, std::vector<std::u16string>{}, [](TabState& s) {
    std::vector<std::u16string> out;
    for (const Tab& tab : s.tabs) out.push_back(tab.text);
    return out;
  });
  std::vector<RECT> rects;
  int x = 2;
  for (const std::u16string& text : texts) {
    const int width = static_cast<int>(qw::MeasureText(FontOf(hwnd), text).cx) + kTabPadding;
    rects.push_back(RECT{x, 2, x + width, 2 + kTabHeight});
    x += width;
  }
  return rects;
}

void PaintTabs(HWND hwnd) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd, &paint);
  if (!dc) return;
  RECT client;
  GetClientRect(hwnd, &client);
  FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
  // The body starts at 22, exactly where the tabs end.
  RECT body{client.left, client.top + kTabHeight + 2, client.right, client.bottom};
  DrawEdge(dc, &body, EDGE_RAISED, BF_RECT);
  const auto tabs = With<TabState>(hwnd, std::pair<std::vector<Tab>, int>{}, [](TabState& s) {
    return std::pair<std::vector<Tab>, int>{s.tabs, s.selected};
  });
  const std::vector<RECT> rects = TabRects(hwnd);
  SelectObject(dc, FontOf(hwnd));
  SetBkMode(dc, TRANSPARENT);
  // The tabs and the rectangles come from two separate locked reads, so their counts may differ if
  // another thread changes the control in between. Both limits are needed.
  for (size_t i = 0; i < rects.size() && i < tabs.first.size(); ++i) {
    RECT r = rects[i];
    // The selected tab is drawn two pixels taller. No tab gets a bottom edge, so each joins the
    // body below.
    if (static_cast<int>(i) == tabs.second) r.top -= 2;
    DrawEdge(dc, &r, EDGE_RAISED, BF_LEFT | BF_TOP | BF_RIGHT);
    DrawTextW(dc, tabs.first[i].text.c_str(), static_cast<int>(tabs.first[i].text.size()), &r,
              DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  }
  EndPaint(hwnd, &paint);
}

LRESULT ClickTab(HWND hwnd, POINT at) {
  const std::vector<RECT> rects = TabRects(hwnd);
  for (size_t i = 0; i < rects.size(); ++i) {
    if (!PtInRect(&rects[i], at)) continue;
    const int chosen = static_cast<int>(i);
    // Clicking the tab that is already selected sends no notifications.
    if (chosen == With<TabState>(hwnd, -1, [](TabState& s) { return s.selected; })) return 0;
    NMHDR header{};
    // A nonzero answer from the parent keeps the old selection. TCN_SELCHANGE goes out only after
    // the new index is stored, so a parent that asks for the selection in its handler gets the new
    // one.
    if (NotifyParent(hwnd, &header, TCN_SELCHANGING)) return 0;
    With<TabState>(hwnd, 0, [&](TabState& s) { return (s.selected = chosen), 0; });
    InvalidateRect(hwnd, nullptr, TRUE);
    NotifyParent(hwnd, &header, TCN_SELCHANGE);
    return 0;
  }
  return 0;
}

// Copies only the parts that the mask asks for. A text request without a usable buffer fails
// before the parameter is copied too.
LRESULT CopyTab(const Tab& tab, TCITEMW* item) {
  if (item->mask & TCIF_TEXT) {
    if (!item->pszText || item->cchTextMax <= 0) return FALSE;
    // One place is kept for the null: "Network" with cchTextMax 4 is returned as "Net".
    const size_t n = std::min(tab.text.size(), static_cast<size_t>(item->cchTextMax - 1));
    std::copy_n(tab.text.data(), n, item->pszText);
    item->pszText[n] = u'\0';
  }
  if (item->mask & TCIF_PARAM) item->lParam = tab.param;
  return TRUE;
}

// ---- the date and time picker

bool ValidTime(const SYSTEMTIME& t) {
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it is used as an index into kDays below.
  if (t.wYear < 1601 || t.wYear > 30827 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1) return false;
  // Century years are leap years only when divisible by 400: 2000 has a 29 February, 1900 does
  // not.
  const bool leap = (t.wYear % 4 == 0 && t.wYear % 100 != 0) || t.wYear % 400 == 0;
  const int days = t.wMonth == 2 && !leap ? 28 : kDays[t.wMonth - 1];
  return t.wDay <= days && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 && t.wMilliseconds < 1000;
}

// Ordering by date and time of day (the day of the week is not compared).
long long Key(const SYSTEMTIME& t) {
  // Each multiplier is larger than the greatest value of the next field, so a later moment always
  // has the larger key. For 2024, 31 January gives 842047 at the day step and 1 February gives
  // 842049. The gaps between keys are not real durations, so they serve for comparison only. Both
  // times must have passed ValidTime.
  return ((((static_cast<long long>(t.wYear) * 13 + t.wMonth) * 32 + t.wDay) * 24 + t.wHour) * 60 + t.wMinute) * 60000 +
         t.wSecond * 1000 + t.wMilliseconds;
}

bool InRange(const DateTimeState& s, const SYSTEMTIME& t) {
  // Both limits are inclusive, and a limit whose flag is clear is ignored.
  return !((s.rangeFlags & GDTR_MIN) && Key(t) < Key(s.range[0])) && !((s.rangeFlags & GDTR_MAX) && Key(t) > Key(s.range[1]));
}

// Reads the format as runs of one repeated letter, where the run's length chooses the width. For 5
// March 2024, "M/d/yyyy" gives 3/5/2024 and "MM/dd/yy" gives 03/05/24. Case matters: M is the
// month and m the minute, H counts 24 hours and h counts 12.
std::u16string Format(const SYSTEMTIME& t, std::u16string format) {
  std::u16string out;
  auto number = [&](int value, int width) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*d", width, value);
    out += qw::Utf8ToWide(buffer);
  };
  for (size_t i = 0; i < format.size();) {
    size_t run = 1;
    while (i + run < format.size() && format[i + run] == format[i]) ++run;
    const char16_t c = format[i];
    switch (c) {
      case u'y':
        if (run >= 4)
          number(t.wYear, 4);
        else
          number(t.wYear % 100, 2);
        break;
      case u'M':
        number(t.wMonth, run >= 2 ? 2 : 1);
        break;
      case u'd':
        number(t.wDay, run >= 2 ? 2 : 1);
        break;
      case u'H':
        number(t.wHour, run >= 2 ? 2 : 1);
        break;
      case u'h':
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        number(t.wHour % 12 == 0 ? 12 : t.wHour % 12, run >= 2 ? 2 : 1);
        break;
      case u'm':
        number(t.wMinute, run >= 2 ? 2 : 1);
        break;
      case u's':
        number(t.wSecond, run >= 2 ? 2 : 1);
        break;
      case u't':
        out += run >= 2 ? (t.wHour < 12 ? u"AM" : u"PM") : (t.wHour < 12 ? u"A" : u"P");
        break;
      default:
        out.append(run, c);
        break;
    }
    i += run;
  }
  return out;
}

// Rebuilds the window text from the state, so it must be called after each change to the time, the
// none flag or the format. The text is empty while no date is chosen.
void ShowDateTime(HWND hwnd) {
  const std::u16string text = With<DateTimeState>(hwnd, std::u16string(), [&](DateTimeState& s) {
    if (s.none) return std::u16string();
    std::u16string format = s.format;
    // The whole DTS_TIMEFORMAT mask must be present; a style with only some of its bits gets the
    // date format.
    if (format.empty()) format = (StyleOf(hwnd) & DTS_TIMEFORMAT) == DTS_TIMEFORMAT ? u"H:mm:ss" : u"M/d/yyyy";
    return Format(s.time, format);
  });
  ShowText(hwnd, text);
}

// ---- the IP address control

std::u16string IpText(const IpState& s) {
  // Without this case a blank address would show as three lone dots. A partly filled one keeps its
  // dots: 10, blank, blank, 5 reads "10...5".
  if (std::all_of(std::begin(s.fields), std::end(s.fields), [](int f) { return f < 0; })) return {};
  std::u16string text;
  for (int i = 0; i < 4; ++i) {
    if (i) text += u'.';
    if (s.fields[i] >= 0) text += qw::Utf8ToWide(std::to_string(s.fields[i]));
  }
  return text;
}

void ShowIp(HWND hwnd) { ShowText(hwnd, With<IpState>(hwnd, std::u16string(), [](IpState& s) { return IpText(s); })); }

// Fields from typed text: digits and at most three dots; a field above 255
// becomes 255. False (nothing changed) for other text.
bool ParseIp(const std::u16string& text, IpState* out) {
  // Works on a local copy, so a refused text leaves the output as it was. Fields without digits
  // stay blank: "300.1" gives 255, 1, blank, blank, and an empty text succeeds with four blanks.
  IpState parsed;
  int field = 0;
  bool any = false;
  long value = 0;
  for (char16_t c : text) {
    if (c == u'.') {
      if (++field > 3) return false;
      any = false;
      value = 0;
      continue;
    }
    if (c < u'0' || c > u'9') return false;
    // The cap at 1000 keeps a long row of digits from overflowing, while staying above 255 so that
    // the next limit still applies.
    value = std::min(value * 10 + (c - u'0'), 1000L);
    any = true;
    parsed.fields[field] = static_cast<int>(std::min(value, 255L));
  }
  (void)any;
  *out = parsed;
  return true;
}

}  // namespace

namespace qw::detail {

LRESULT TabControlWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (FontMessage(hwnd, message, wParam, lParam, &result)) return result;
  switch (message) {
    case WM_NCCREATE:
      // The state must exist before later messages arrive, as With would answer them with
      // fallbacks.
      Create<TabState>(hwnd);
      return TRUE;
    case WM_NCDESTROY:
      // Removing the entry here also keeps a later window with the same handle from finding old
      // state.
      Drop(hwnd);
      return 0;
    case TCM_GETITEMCOUNT:
      return With<TabState>(hwnd, LRESULT{0}, [](TabState& s) { return static_cast<LRESULT>(s.tabs.size()); });
    case TCM_INSERTITEMW: {
      const auto* item = reinterpret_cast<const TCITEMW*>(lParam);
      if (!item) return -1;
      Tab tab;
      if ((item->mask & TCIF_TEXT) && item->pszText) tab.text = item->pszText;
      if (item->mask & TCIF_PARAM) tab.param = item->lParam;
      const LRESULT at = With<TabState>(hwnd, LRESULT{-1}, [&](TabState& s) {
        // An index past the end appends the tab. The return value is the position actually used,
        // or -1 on failure.
        const size_t index = std::min(static_cast<size_t>(wParam), s.tabs.size());
        s.tabs.insert(s.tabs.begin() + static_cast<std::ptrdiff_t>(index), tab);
        // An insertion at or before the selected tab moves the selection along with it: with tab 1
        // selected, inserting at 0 makes it 2, still the same tab.
        if (s.selected < 0) s.selected = 0;
        else if (static_cast<int>(index) <= s.selected && s.tabs.size() > 1) ++s.selected;
        return static_cast<LRESULT>(index);
      });
      InvalidateRect(hwnd, nullptr, TRUE);
      return at;
    }
    case TCM_SETITEMW: {
      const auto* item = reinterpret_cast<const TCITEMW*>(lParam);
      if (!item) return FALSE;
      const LRESULT done = With<TabState>(hwnd, LRESULT{FALSE}, [&](TabState& s) {
        if (wParam >= s.tabs.size()) return LRESULT{FALSE};
        // Parts outside the mask keep their old values, and a null text pointer leaves the label
        // alone.
        if ((item->mask & TCIF_TEXT) && item->pszText) s.tabs[wParam].text = item->pszText;
        if (item->mask & TCIF_PARAM) s.tabs[wParam].param = item->lParam;
        return LRESULT{TRUE};
      });
      InvalidateRect(hwnd, nullptr, TRUE);
      return done;
    }
    case TCM_GETITEMW: {
      auto* item = reinterpret_cast<TCITEMW*>(lParam);
      if (!item) return FALSE;
      return With<TabState>(hwnd, LRESULT{FALSE}, [&](TabState& s) {
        return wParam < s.tabs.size() ? CopyTab(s.tabs[wParam], item) : LRESULT{FALSE};
      });
    }
    case TCM_DELETEITEM:
      return With<TabState>(hwnd, LRESULT{FALSE}, [&](TabState& s) {
        if (wParam >= s.tabs.size()) return LRESULT{FALSE};
        s.tabs.erase(s.tabs.begin() + static_cast<std::ptrdiff_t>(wParam));
        if (s.selected >= static_cast<int>(s.tabs.size())) s.selected = static_cast<int>(s.tabs.size()) - 1;
        return LRESULT{TRUE};
      });
    case TCM_DELETEALLITEMS:
      return With<TabState>(hwnd, LRESULT{TRUE}, [](TabState& s) {
        s.tabs.clear();
        s.selected = -1;
        return LRESULT{TRUE};
      });
    case TCM_GETCURSEL:
      return With<TabState>(hwnd, LRESULT{-1}, [](TabState& s) { return static_cast<LRESULT>(s.selected); });
    // An index out of range returns -1 and changes nothing. Unlike a click, this sends the parent
    // no notifications, so a program that sets the selection must update its page itself.
    case TCM_SETCURSEL: {
      const LRESULT previous = With<TabState>(hwnd, LRESULT{-1}, [&](TabState& s) {
        if (wParam >= s.tabs.size()) return LRESULT{-1};
        return static_cast<LRESULT>(std::exchange(s.selected, static_cast<int>(wParam)));
      });
      InvalidateRect(hwnd, nullptr, TRUE);
      return previous;
    }
    case TCM_GETITEMRECT: {
      auto* rect = reinterpret_cast<RECT*>(lParam);
      const std::vector<RECT> rects = TabRects(hwnd);
      if (!rect || wParam >= rects.size()) return FALSE;
      *rect = rects[wParam];
      return TRUE;
    }
    case TCM_ADJUSTRECT: {
      auto* rect = reinterpret_cast<RECT*>(lParam);
      if (!rect) return 0;
      // For a window rectangle 0, 0, 200, 100 the display area is 2, 24, 198, 98. With the sign
      // reversed the same steps lead exactly back.
      const int sign = wParam ? -1 : 1;  // TRUE: from a display area to the window
      rect->left += sign * 2;
      rect->right -= sign * 2;
      rect->top += sign * (kTabHeight + 4);
      rect->bottom -= sign * 2;
      return 0;
    }
    case WM_LBUTTONDOWN:
      if (!IsWindowEnabled(hwnd)) return 0;
      // The GET_X and GET_Y macros keep the sign, since coordinates can be negative.
      return ClickTab(hwnd, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
    case WM_PAINT:
      PaintTabs(hwnd);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

LRESULT DateTimeWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (FontMessage(hwnd, message, wParam, lParam, &result)) return result;
  switch (message) {
    case WM_NCCREATE: {
      // The entry has to be created before the time is stored, or With would find nothing to write
      // to.
      Create<DateTimeState>(hwnd);
      SYSTEMTIME now;
      GetLocalTime(&now);
      With<DateTimeState>(hwnd, 0, [&](DateTimeState& s) { return (s.time = now), 0; });
      return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    case WM_CREATE:
      // WM_NCCREATE has stored the local time by now, so the first text shown is the moment of
      // creation.
      ShowDateTime(hwnd);
      return 0;
    case WM_NCDESTROY:
      Drop(hwnd);
      return 0;
    case WM_SETTEXT:
      return TRUE;  // the text follows the moment only
    case DTM_GETSYSTEMTIME: {
      auto* out = reinterpret_cast<SYSTEMTIME*>(lParam);
      if (!out) return GDT_ERROR;
      return With<DateTimeState>(hwnd, LRESULT{GDT_ERROR}, [&](DateTimeState& s) {
        // With no date chosen the caller's structure is left untouched; only the return value says
        // so.
        if (s.none) return LRESULT{GDT_NONE};
        *out = s.time;
        return LRESULT{GDT_VALID};
      });
    }
    case DTM_SETSYSTEMTIME: {
      const auto* in = reinterpret_cast<const SYSTEMTIME*>(lParam);
      if (wParam == GDT_NONE) {
        // Clearing the date is allowed only for a control created with DTS_SHOWNONE.
        if (!(StyleOf(hwnd) & DTS_SHOWNONE)) return FALSE;
        With<DateTimeState>(hwnd, 0, [](DateTimeState& s) { return (s.none = true), 0; });
      } else {
        // The moment is checked before it reaches InRange, whose keys order only valid fields.
        // Setting it by message does not notify the parent, whereas PickDateTimeAsUser does.
        if (wParam != GDT_VALID || !in || !ValidTime(*in)) return FALSE;
        // As on Windows, a moment outside the range fails and the value stays.
        const bool inRange = With<DateTimeState>(hwnd, false, [&](DateTimeState& s) {
          if (!InRange(s, *in)) return false;
          s.time = *in;
          s.none = false;
          return true;
        });
        if (!inRange) return FALSE;
      }
      ShowDateTime(hwnd);
      return TRUE;
    }
    case DTM_GETRANGE: {
      auto* out = reinterpret_cast<SYSTEMTIME*>(lParam);
      if (!out) return 0;
      return With<DateTimeState>(hwnd, LRESULT{0}, [&](DateTimeState& s) {
        // The caller must supply room for two times. A limit that is not set is returned as all
        // zeros, and the returned flags tell which entries count.
        out[0] = (s.rangeFlags & GDTR_MIN) ? s.range[0] : SYSTEMTIME{};
        out[1] = (s.rangeFlags & GDTR_MAX) ? s.range[1] : SYSTEMTIME{};
        return static_cast<LRESULT>(s.rangeFlags);
      });
    }
    case DTM_SETRANGE: {
      const auto* in = reinterpret_cast<const SYSTEMTIME*>(lParam);
      const DWORD flags = static_cast<DWORD>(wParam) & (GDTR_MIN | GDTR_MAX);
      if (flags && !in) return FALSE;
      // Everything is checked before anything is stored, so one bad limit leaves the old range
      // whole. Only entries whose flag is set are read. With no flags the range is removed, and
      // the pointer may then be null.
      if (((flags & GDTR_MIN) && !ValidTime(in[0])) || ((flags & GDTR_MAX) && !ValidTime(in[1]))) return FALSE;
      return With<DateTimeState>(hwnd, LRESULT{FALSE}, [&](DateTimeState& s) {
        s.rangeFlags = flags;
        if (flags & GDTR_MIN) s.range[0] = in[0];
        if (flags & GDTR_MAX) s.range[1] = in[1];
        return LRESULT{TRUE};
      });
    }
    case DTM_SETFORMATW: {
      const auto* format = reinterpret_cast<LPCWSTR>(lParam);
      // A null or empty format brings back the default for the style.
      With<DateTimeState>(hwnd, 0, [&](DateTimeState& s) { return (s.format = format ? format : u""), 0; });
      ShowDateTime(hwnd);
      return TRUE;
    }
    case WM_PAINT:
      PaintText(hwnd, DT_LEFT);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

LRESULT IpAddressWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (FontMessage(hwnd, message, wParam, lParam, &result)) return result;
  switch (message) {
    case WM_NCCREATE:
      Create<IpState>(hwnd);
      DefWindowProcW(hwnd, message, wParam, lParam);
      // Comes after the default handling, so the window text ends up matching the new blank state.
      ShowIp(hwnd);
      return TRUE;
    case WM_NCDESTROY:
      Drop(hwnd);
      return 0;
    case WM_SETTEXT: {
      IpState parsed;
      const auto* text = reinterpret_cast<LPCWSTR>(lParam);
      // Null is treated as empty text and clears the address. Text that is refused changes neither
      // the fields nor what is shown.
      if (!ParseIp(text ? std::u16string(text) : std::u16string(), &parsed)) return FALSE;
      With<IpState>(hwnd, 0, [&](IpState& s) { return (s = parsed), 0; });
      ShowIp(hwnd);
      return TRUE;
    }
    case IPM_CLEARADDRESS:
      With<IpState>(hwnd, 0, [](IpState& s) { return (s = IpState{}), 0; });
      ShowIp(hwnd);
      return 0;
    case IPM_SETADDRESS: {
      const auto address = static_cast<DWORD>(lParam);
      With<IpState>(hwnd, 0, [&](IpState& s) {
        // The first field is the highest byte: 0xC0A80001 becomes 192.168.0.1. All four fields are
        // filled, so even address 0 is not blank afterwards.
        s.fields[0] = static_cast<int>(FIRST_IPADDRESS(address));
        s.fields[1] = static_cast<int>(SECOND_IPADDRESS(address));
        s.fields[2] = static_cast<int>(THIRD_IPADDRESS(address));
        s.fields[3] = static_cast<int>(FOURTH_IPADDRESS(address));
        return 0;
      });
      ShowIp(hwnd);
      return TRUE;
    }
    case IPM_GETADDRESS: {
      auto* out = reinterpret_cast<DWORD*>(lParam);
      return With<IpState>(hwnd, LRESULT{0}, [&](IpState& s) {
        LRESULT filled = 0;
        DWORD address = 0;
        for (int i = 0; i < 4; ++i) {
          // A blank field goes into the address as 0 but is not counted. Fields 10, blank, blank,
          // 5 give 0x0A000005 and a count of 2, which lets the caller tell blanks from typed
          // zeros.
          address = (address << 8) | static_cast<DWORD>(std::max(s.fields[i], 0));
          if (s.fields[i] >= 0) ++filled;
        }
        if (out) *out = address;
        return filled;
      });
    }
    case IPM_ISBLANK:
      return With<IpState>(hwnd, LRESULT{TRUE}, [](IpState& s) {
        return static_cast<LRESULT>(std::all_of(std::begin(s.fields), std::end(s.fields), [](int f) { return f < 0; }));
      });
    case WM_PAINT:
      PaintText(hwnd, DT_LEFT);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace qw::detail

namespace qw::detail {

// What DialogUser's date and time choices do: a moment in the control's
// range replaces the old one and the parent is told.
bool PickDateTimeAsUser(HWND picker, const SYSTEMTIME& moment) {
  // An invalid or out-of-range moment returns false, with no change and no notification.
  if (!ValidTime(moment)) return false;
  const bool inRange = With<DateTimeState>(picker, false, [&](DateTimeState& s) {
    if (!InRange(s, moment)) return false;
    s.time = moment;
    s.none = false;
    return true;
  });
  if (!inRange) return false;
  ShowDateTime(picker);
  NMDATETIMECHANGE change{};
  change.dwFlags = GDT_VALID;
  change.st = moment;
  // Sent after the state and text are updated, so a handler that queries the picker gets the new
  // moment. The header is the first member of the change structure, which is how the parent
  // reaches the rest.
  NotifyParent(picker, &change.nmhdr, DTN_DATETIMECHANGE);
  return true;
}

}  // namespace qw::detail
