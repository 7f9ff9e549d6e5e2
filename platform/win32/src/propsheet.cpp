// Property sheets and wizards: a modal dialog of the window core's own
// resources holding the sheet's buttons, a tab control and the pages, which
// are child dialogs made from their templates when first shown. The rules
// of page changes, OK, Apply, Finish and Cancel are the system's (prsht.h).

#include "win32/prsht.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "last_error.h"
#include "win32/controls.h"
#include "win32/gdi.h"
#include "win32/input.h"
#include "win32/module.h"
#include "win32/resources.h"
#include "win32/shobjidl.h"
#include "win32/text.h"
#include "window_internal.h"

namespace {

// The record is a copy whose address goes to the page's callback and to its dialog as the creation
// parameter, so the vector holding the pages must not grow or be reordered once the sheet's dialog
// runs. A null hwnd means the page has not been made yet, and Notify skips it.
struct Page {
  PROPSHEETPAGEW record{};
  HWND hwnd = nullptr;
  SIZE size{};  // pixels, from the template
  // Zero stands for a template named by a string; IndexOfTemplate skips such pages, so they cannot
  // be reached by id.
  int templateId = 0;
  std::u16string title;
  // Set by PSM_CHANGED, cleared by PSM_UNCHANGED or by an Apply that no page refused.
  bool changed = false;
};

struct Sheet {
  PROPSHEETHEADERW header{};
  std::vector<Page> pages;
  bool wizard = false;
  HWND hwnd = nullptr;
  HWND tab = nullptr;
  // Stays -1 until SetCurrent first succeeds; code that indexes pages with it has to test for
  // that.
  int active = -1;
  // Set by End together with result; PSM_GETRESULT answers -1 while it is false.
  bool ended = false;
  INT_PTR result = 0;  // 1: OK or Finish
  POINT pageOrigin{};  // where pages go, in the sheet's client coordinates
  SIZE pageSize{};     // the largest page's: every page is made that size
};

// Sheets by window; each lives on its PropertySheetW call's stack.
struct Sheets {
  // Guards the map and not the sheets in it: SheetOf hands out the pointer after unlocking, which
  // relies on PropertySheetW removing the entry before its Sheet goes out of scope.
  std::mutex mu;
  std::map<HWND, Sheet*> byWindow;
};

Sheets& TheSheets() {
  static auto* sheets = new Sheets;  // outlives every static destructor
  return *sheets;
}

Sheet* SheetOf(HWND hwnd) {
  Sheets& s = TheSheets();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.byWindow.find(hwnd);
  return it == s.byWindow.end() ? nullptr : it->second;
}

// A null sheet removes the window's entry.
void Register(HWND hwnd, Sheet* sheet) {
  Sheets& s = TheSheets();
  std::lock_guard<std::mutex> lock(s.mu);
  if (sheet)
    s.byWindow[hwnd] = sheet;
  else
    s.byWindow.erase(hwnd);
}

int TemplateIdOf(LPCWSTR name) {
  return IS_INTRESOURCE(name) ? static_cast<int>(reinterpret_cast<uintptr_t>(name)) : 0;
}

// The page template's size and caption; false when it is missing or malformed.
bool ReadPageTemplate(const PROPSHEETPAGEW& record, SIZE* size, std::u16string* caption) {
  HRSRC resource = FindResourceW(record.hInstance, record.pszTemplate, RT_DIALOG);
  if (!resource) return false;
  const auto* data = static_cast<const unsigned char*>(LockResource(LoadResource(record.hInstance, resource)));
  const size_t length = SizeofResource(record.hInstance, resource);
  qw::DialogTemplateHeader header;
  // The length test comes before the copy, so a resource shorter than the header is refused and
  // not read past its end.
  if (!data || length < sizeof header) return false;
  std::memcpy(&header, data, sizeof header);
  if (std::memcmp(header.magic, qw::kDialogTemplateMagic, sizeof header.magic) != 0) return false;
  // The template gives its size in dialog units, so it is mapped to pixels before Layout compares
  // pages.
  RECT r{0, 0, header.cx, header.cy};
  qw::detail::DialogUnitsToPixels(&r);
  *size = {r.right, r.bottom};
  // Summed in 64 bits so that a large offset cannot wrap round and pass the test. An offset of 40
  // and a length of 5 characters end at 40 + 5 * 2 = 50, so a resource of 49 bytes is refused.
  const uint64_t end = static_cast<uint64_t>(header.captionOffset) + static_cast<uint64_t>(header.captionLength) * 2;
  if (end > length) return false;
  caption->resize(header.captionLength);
  if (header.captionLength) std::memcpy(caption->data(), data + header.captionOffset, header.captionLength * 2u);
  return true;
}

// Sends one PSN_ code to a page and returns its answer. A page not made yet answers 0, which
// callers take as consent, so Cancel can loop over the pages without testing them. The index must
// be in range.
LRESULT Notify(Sheet* s, int index, UINT code, LPARAM lParam = 0) {
  HWND page = s->pages[static_cast<size_t>(index)].hwnd;
  if (!page) return 0;
  PSHNOTIFY notify{};
  notify.hdr.hwndFrom = s->hwnd;
  notify.hdr.idFrom = 0;
  notify.hdr.code = code;
  notify.lParam = lParam;
  return SendMessageW(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notify));
}

// Returns -1 for an unknown id, which callers then reject with their range test; with duplicate
// ids the first page wins.
int IndexOfTemplate(const Sheet* s, LRESULT id) {
  for (size_t i = 0; i < s->pages.size(); ++i)
    if (s->pages[i].templateId != 0 && s->pages[i].templateId == id) return static_cast<int>(i);
  return -1;
}

// Makes the page's dialog on first use and returns true at once on later calls. A PSPCB_CREATE
// callback that returns 0 stops the creation; hwnd then stays null, so a later attempt asks the
// callback again. Layout must have run, since the position and size come from it.
bool MakePage(Sheet* s, int index) {
  Page& page = s->pages[static_cast<size_t>(index)];
  if (page.hwnd) return true;
  if ((page.record.dwFlags & PSP_USECALLBACK) && page.record.pfnCallback &&
      !page.record.pfnCallback(nullptr, PSPCB_CREATE, &page.record))
    return false;
  HWND hwnd = qw::detail::CreatePageDialog(page.record.hInstance, page.record.pszTemplate, s->hwnd,
                                           page.record.pfnDlgProc, reinterpret_cast<LPARAM>(&page.record));
  if (!hwnd) return false;
  page.hwnd = hwnd;
  SetWindowPos(hwnd, nullptr, s->pageOrigin.x, s->pageOrigin.y, s->pageSize.cx, s->pageSize.cy,
               SWP_NOZORDER | SWP_NOACTIVATE);
  return true;
}

// The shown page may be left: PSN_KILLACTIVE answered zero.
bool CanLeave(Sheet* s) { return s->active < 0 || Notify(s, s->active, PSN_KILLACTIVE) == 0; }

// Shows page `index`, or the one its PSN_SETACTIVE sends to (-1: the next in
// `direction`).
bool SetCurrent(Sheet* s, int index, int direction) {
  const int count = static_cast<int>(s->pages.size());
  // The bound stops pages that keep sending to each other. With 3 pages at most 4 PSN_SETACTIVE
  // are sent before the function gives up.
  for (int tries = 0; tries <= count; ++tries) {
    if (index < 0 || index >= count) return false;
    if (!MakePage(s, index)) return false;
    const LRESULT answer = Notify(s, index, PSN_SETACTIVE);
    if (answer == 0) break;
    // An answer of -1 skips the page. Moving forward over 3 pages, a refusal by page 1 leads to
    // page 2, and a refusal there gives index 3, which the range test turns into false. An unknown
    // template id becomes -1 and ends the same way.
    index = answer == -1 ? index + direction : IndexOfTemplate(s, answer);
    if (tries == count) return false;
  }
  // The sheet's state changes only from here on, so a false return leaves the active index and the
  // shown page as they were.
  const int previous = s->active;
  s->active = index;
  HWND shown = s->pages[static_cast<size_t>(index)].hwnd;
  ShowWindow(shown, SW_SHOWNA);
  // The indexes are equal when Apply returns to a page that is already shown; hiding it then would
  // leave the sheet blank.
  if (previous >= 0 && previous != index) ShowWindow(s->pages[static_cast<size_t>(previous)].hwnd, SW_HIDE);
  // Keeps the tab control in step when the change came from a button or a message and not from a
  // click on a tab.
  SendMessageW(s->tab, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
  return true;
}

// Stores the result before EndDialog, because PropertySheetW returns the stored value and treats a
// dialog that closed without it as cancelled.
void End(Sheet* s, INT_PTR result) {
  s->ended = true;
  s->result = result;
  EndDialog(s->hwnd, result);
}

// Sets the whole state of the three buttons on each call: a flag left out disables its button.
// PSWIZB_BACK | PSWIZB_FINISH enables Back, shows Finish enabled and hides Next, while
// PSWIZB_DISABLEDFINISH alone shows Finish greyed.
void SetWizardButtons(Sheet* s, DWORD flags) {
  HWND back = GetDlgItem(s->hwnd, IDC_BACK_BUTTON);
  HWND next = GetDlgItem(s->hwnd, IDC_NEXT_BUTTON);
  HWND finish = GetDlgItem(s->hwnd, IDC_FINISH_BUTTON);
  EnableWindow(back, (flags & PSWIZB_BACK) != 0);
  // Next and Finish share one place: Finish is shown when asked for.
  const bool showFinish = (flags & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH)) != 0;
  ShowWindow(finish, showFinish ? SW_SHOWNA : SW_HIDE);
  EnableWindow(finish, (flags & PSWIZB_FINISH) != 0);
  ShowWindow(next, showFinish ? SW_HIDE : SW_SHOWNA);
  EnableWindow(next, (flags & PSWIZB_NEXT) != 0);
}

// Carries out Back and Next. The page's answer to the code picks the target: 0 is the neighbour in
// the direction, -1 stays, and other values are template ids.
void GoBy(Sheet* s, UINT code, int direction) {
  if (s->active < 0) return;
  const LRESULT answer = Notify(s, s->active, code);
  if (answer == -1) return;
  const int index = answer == 0 ? s->active + direction : IndexOfTemplate(s, answer);
  // Tested before CanLeave, so a page is not sent PSN_KILLACTIVE when there is nowhere to go, as
  // with Next on the last page.
  if (index < 0 || index >= static_cast<int>(s->pages.size())) return;
  if (!CanLeave(s)) return;
  SetCurrent(s, index, direction);
}

// Asks the active page alone; a nonzero answer keeps the wizard open. Neither PSN_KILLACTIVE nor
// PSN_APPLY is sent on this path.
void Finish(Sheet* s) {
  if (s->active < 0 || Notify(s, s->active, PSN_WIZFINISH) != 0) return;
  End(s, 1);
}

// The active page must first agree to be left, then the pages made so far get PSN_APPLY in index
// order, with TRUE for OK and FALSE for Apply. The first refusal stops the loop, though earlier
// pages have already applied; the changed flags then stay set.
bool Apply(Sheet* s, bool ok) {
  if (!CanLeave(s)) return false;
  for (int i = 0; i < static_cast<int>(s->pages.size()); ++i) {
    if (!s->pages[static_cast<size_t>(i)].hwnd) continue;
    const LRESULT answer = Notify(s, i, PSN_APPLY, ok ? TRUE : FALSE);
    if (answer == PSNRET_INVALID) {
      // PSNRET_INVALID brings the refusing page to the front, whereas PSNRET_INVALID_NOCHANGEPAGE
      // leaves the shown page alone.
      SetCurrent(s, i, 1);
      return false;
    }
    if (answer == PSNRET_INVALID_NOCHANGEPAGE) return false;
  }
  for (Page& page : s->pages) page.changed = false;
  EnableWindow(GetDlgItem(s->hwnd, IDC_APPLY_BUTTON), FALSE);
  return true;
}

// The active page can veto with a nonzero answer to PSN_QUERYCANCEL; after that no page can stop
// the close, and PSN_RESET tells the pages to drop their edits.
void Cancel(Sheet* s) {
  if (s->active >= 0 && Notify(s, s->active, PSN_QUERYCANCEL) != 0) return;
  for (int i = 0; i < static_cast<int>(s->pages.size()); ++i) Notify(s, i, PSN_RESET);
  End(s, 0);
}

// Clicks and PSM_PRESSBUTTON both arrive here, which is why the wizard buttons are tested for
// being enabled: a message could otherwise press a disabled one. OK and Apply do nothing in a
// wizard, nor do Back, Next and Finish in a plain sheet.
void PressButton(Sheet* s, int button) {
  switch (button) {
    case PSBTN_BACK:
      if (s->wizard && IsWindowEnabled(GetDlgItem(s->hwnd, IDC_BACK_BUTTON))) GoBy(s, PSN_WIZBACK, -1);
      break;
    case PSBTN_NEXT:
      if (s->wizard && IsWindowEnabled(GetDlgItem(s->hwnd, IDC_NEXT_BUTTON))) GoBy(s, PSN_WIZNEXT, 1);
      break;
    case PSBTN_FINISH:
      if (s->wizard && IsWindowEnabled(GetDlgItem(s->hwnd, IDC_FINISH_BUTTON))) Finish(s);
      break;
    case PSBTN_OK:
      if (!s->wizard && Apply(s, true)) End(s, 1);
      break;
    case PSBTN_APPLYNOW:
      if (!s->wizard) Apply(s, false);
      break;
    case PSBTN_CANCEL:
      Cancel(s);
      break;
    default:
      break;
  }
}

// Pixels of the layout: the dialog margin and the buttons, in dialog units
// mapped as every dialog maps them.
struct Metrics {
  int margin, buttonWidth, buttonHeight, gap;
};
// Uses the edges of a rectangle as separate measures: left 7 is the margin, right 50 the button
// width and bottom 14 the button height, each mapped on its own. The second rectangle maps the gap
// of 4.
Metrics MetricsOf() {
  RECT r{7, 7, 50, 14};
  qw::detail::DialogUnitsToPixels(&r);
  RECT g{4, 0, 0, 0};
  qw::detail::DialogUnitsToPixels(&g);
  return {r.left, r.right, r.bottom, g.left};
}

constexpr int kTabStripHeight = 24;  // the row of tabs above a page, borders included
constexpr int kTabBorder = 2;

// Must run after the tab control exists and the Apply and Help buttons have their final
// visibility, and before the first page is made, since MakePage reads pageOrigin and pageSize.
void Layout(Sheet* s) {
  LONG width = 0, height = 0;
  for (const Page& page : s->pages) {
    width = std::max(width, page.size.cx);
    height = std::max(height, page.size.cy);
  }
  s->pageSize = {width, height};
  const Metrics m = MetricsOf();
  int buttonsTop;
  LONG clientWidth;
  if (s->wizard) {
    s->pageOrigin = {m.margin, m.margin};
    MoveWindow(s->tab, m.margin, m.margin, width, kTabStripHeight, FALSE);
    // With a margin of 10 and pages 200 high, the line lies at 10 + 200 + 10 = 220 and the buttons
    // start at 220 + 2 + 10 = 232.
    const int lineTop = m.margin + static_cast<int>(height) + m.margin;
    clientWidth = width + 2 * m.margin;
    if (HWND line = GetDlgItem(s->hwnd, 12326)) MoveWindow(line, 0, lineTop, clientWidth, 2, FALSE);
    buttonsTop = lineTop + 2 + m.margin;
  } else {
    const int tabWidth = static_cast<int>(width) + 2 * kTabBorder;
    // With a margin of 10 and pages of 300 by 200, the tab control is 304 by 226, pages start at
    // (12, 34), the client width is 324 and the buttons start at 246.
    const int tabHeight = static_cast<int>(height) + kTabStripHeight + kTabBorder;
    MoveWindow(s->tab, m.margin, m.margin, tabWidth, tabHeight, FALSE);
    s->pageOrigin = {m.margin + kTabBorder, m.margin + kTabStripHeight};
    clientWidth = tabWidth + 2 * m.margin;
    buttonsTop = m.margin + tabHeight + m.margin;
  }
  // The buttons, right-aligned in the order of the template; the wizard's
  // Next and Finish share a place, and Back sits against it.
  std::vector<HWND> row;
  for (HWND c = GetWindow(s->hwnd, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    WCHAR name[16];
    if (!GetClassNameW(c, name, 16) || !qw::EqualsNoCase(name, WC_BUTTONW)) continue;
    const int id = GetDlgCtrlID(c);
    // Finish takes Next's rectangle below, so giving it a place of its own would shift the row.
    if (id == IDC_FINISH_BUTTON) continue;
    const bool shown = (GetWindowLongPtrW(c, GWL_STYLE) & WS_VISIBLE) != 0;  // the sheet itself is not shown yet
    if (!shown && id != IDC_NEXT_BUTTON) continue;
    row.push_back(c);
  }
  int x = static_cast<int>(clientWidth) - m.margin;
  // Places the buttons from the right edge leftwards. With a client width of 324, margin 10,
  // button width 75 and gap 6, the last button starts at 239 and the one before it at 158.
  for (auto it = row.rbegin(); it != row.rend(); ++it) {
    const int id = GetDlgCtrlID(*it);
    x -= m.buttonWidth;
    MoveWindow(*it, x, buttonsTop, m.buttonWidth, m.buttonHeight, FALSE);
    if (id == IDC_NEXT_BUTTON)
      if (HWND finish = GetDlgItem(s->hwnd, IDC_FINISH_BUTTON))
        MoveWindow(finish, x, buttonsTop, m.buttonWidth, m.buttonHeight, FALSE);
    if (id != IDC_NEXT_BUTTON) x -= m.gap;
  }
  const int clientHeight = buttonsTop + m.buttonHeight + m.margin;
  RECT window, client;
  GetWindowRect(s->hwnd, &window);
  GetClientRect(s->hwnd, &client);
  // The client rectangle starts at zero, so the difference is the space taken by the frame and
  // caption, which is added to turn the wanted client size into a window size.
  const LONG frameX = (window.right - window.left) - client.right;
  const LONG frameY = (window.bottom - window.top) - client.bottom;
  SetWindowPos(s->hwnd, nullptr, 0, 0, clientWidth + frameX, clientHeight + frameY,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// A dialog procedure returns whether it handled the message, so the real answer travels through
// DWLP_MSGRESULT. TRUE is needed even when the answer itself is 0 or FALSE.
BOOL Answer(HWND hwnd, LONG_PTR result) {
  SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, result);
  return TRUE;
}

std::u16string TextOf(HINSTANCE instance, LPCWSTR text) {
  // Null has to be tested first, because it would also pass as an integer resource.
  if (!text) return {};
  if (!IS_INTRESOURCE(text)) return text;
  // With a buffer size of 0, LoadStringW stores a pointer to the resource's own text and returns
  // its length. That text need not end in a null, so the string is built from the length.
  const WCHAR* loaded = nullptr;
  const int n = LoadStringW(instance, static_cast<UINT>(reinterpret_cast<uintptr_t>(text)),
                            reinterpret_cast<LPWSTR>(&loaded), 0);
  return n > 0 && loaded ? std::u16string(loaded, static_cast<size_t>(n)) : std::u16string();
}

BOOL InitSheet(HWND hwnd, Sheet* s) {
  s->hwnd = hwnd;
  // Registered before any page exists, so that PSM_ messages a page sends while it is being
  // created find the sheet.
  Register(hwnd, s);
  SetWindowTextW(hwnd, TextOf(s->header.hInstance, s->header.pszCaption).c_str());
  DWORD tabStyle = WS_CHILD;
  if (s->wizard)
    tabStyle |= WS_DISABLED;  // the wizard keeps its tab control, unseen
  else
    tabStyle |= WS_VISIBLE | WS_TABSTOP;
  s->tab = CreateWindowExW(0, WC_TABCONTROLW, nullptr, tabStyle, 0, 0, 0, 0, hwnd,
                           reinterpret_cast<HMENU>(static_cast<intptr_t>(IDC_TABCONTROL)), nullptr, nullptr);
  // Behind the pages, so that they draw over it.
  SetWindowPos(s->tab, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  for (size_t i = 0; i < s->pages.size(); ++i) {
    Page& page = s->pages[i];
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = const_cast<LPWSTR>(page.title.c_str());
    // Tabs are inserted in page order, so a tab's index is its page's index; SetCurrent and
    // TCN_SELCHANGE depend on that.
    SendMessageW(s->tab, TCM_INSERTITEMW, i, reinterpret_cast<LPARAM>(&item));
  }
  if (s->header.dwFlags & PSH_NOAPPLYNOW) ShowWindow(GetDlgItem(hwnd, IDC_APPLY_BUTTON), SW_HIDE);
  if (s->header.dwFlags & PSH_HASHELP) ShowWindow(GetDlgItem(hwnd, IDHELP), SW_SHOWNA);
  Layout(s);
  // Set before the first page is shown, so that the page can replace these defaults from its
  // PSN_SETACTIVE.
  if (s->wizard) SetWizardButtons(s, PSWIZB_BACK | PSWIZB_NEXT);
  if ((s->header.dwFlags & PSH_USECALLBACK) && s->header.pfnCallback)
    s->header.pfnCallback(hwnd, PSCB_INITIALIZED, 0);
  // A start index outside the pages falls back to 0, and the first page is also tried when the
  // wanted one cannot be shown.
  const UINT start = s->header.nStartPage < s->pages.size() ? s->header.nStartPage : 0;
  if (!SetCurrent(s, static_cast<int>(start), 1)) SetCurrent(s, 0, 1);
  return TRUE;
}

INT_PTR SheetProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Comes before the lookup because InitSheet does the registering; messages that arrive earlier
  // find no sheet and get FALSE.
  if (message == WM_INITDIALOG) return InitSheet(hwnd, reinterpret_cast<Sheet*>(lParam));
  Sheet* s = SheetOf(hwnd);
  if (!s) return FALSE;
  switch (message) {
    case WM_COMMAND: {
      if (HIWORD(wParam) != BN_CLICKED) return FALSE;
      switch (LOWORD(wParam)) {
        case IDOK:
          PressButton(s, PSBTN_OK);
          return TRUE;
        case IDCANCEL:
          PressButton(s, PSBTN_CANCEL);
          return TRUE;
        case IDC_APPLY_BUTTON:
          PressButton(s, PSBTN_APPLYNOW);
          return TRUE;
        case IDC_BACK_BUTTON:
          PressButton(s, PSBTN_BACK);
          return TRUE;
        case IDC_NEXT_BUTTON:
          PressButton(s, PSBTN_NEXT);
          return TRUE;
        case IDC_FINISH_BUTTON:
          PressButton(s, PSBTN_FINISH);
          return TRUE;
        default:
          return FALSE;
      }
    }
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lParam);
      if (!header || header->hwndFrom != s->tab) return FALSE;
      // TRUE tells the tab control to keep its selection, so a page that refuses PSN_KILLACTIVE
      // stays shown.
      if (header->code == TCN_SELCHANGING) return Answer(hwnd, CanLeave(s) ? FALSE : TRUE);
      if (header->code == TCN_SELCHANGE) {
        const int chosen = static_cast<int>(SendMessageW(s->tab, TCM_GETCURSEL, 0, 0));
        // The control has already moved its selection by now, so a failed change has to move it
        // back to the active page.
        if (!SetCurrent(s, chosen, 1)) SendMessageW(s->tab, TCM_SETCURSEL, static_cast<WPARAM>(s->active), 0);
        return Answer(hwnd, 0);
      }
      return FALSE;
    }
    case PSM_SETCURSEL: {
      int index = static_cast<int>(wParam);
      if (lParam) index = -1;  // page handles are not modelled
      if (index < 0 || index >= static_cast<int>(s->pages.size()) || !CanLeave(s)) return Answer(hwnd, FALSE);
      return Answer(hwnd, SetCurrent(s, index, 1) ? TRUE : FALSE);
    }
    case PSM_CHANGED:
    case PSM_UNCHANGED: {
      // Apply is enabled while at least one page is changed, so PSM_UNCHANGED from one page does
      // not disable it when another still has edits.
      bool any = false;
      for (Page& page : s->pages) {
        if (page.hwnd && page.hwnd == reinterpret_cast<HWND>(wParam)) page.changed = message == PSM_CHANGED;
        any = any || page.changed;
      }
      EnableWindow(GetDlgItem(hwnd, IDC_APPLY_BUTTON), any);
      return Answer(hwnd, 0);
    }
    case PSM_CANCELTOCLOSE:
      EnableWindow(GetDlgItem(hwnd, IDCANCEL), FALSE);
      SetDlgItemTextW(hwnd, IDOK, u"Close");
      return Answer(hwnd, 0);
    case PSM_APPLY:
      return Answer(hwnd, Apply(s, false) ? TRUE : FALSE);
    case PSM_SETWIZBUTTONS:
      if (s->wizard) SetWizardButtons(s, static_cast<DWORD>(lParam));
      return Answer(hwnd, 0);
    case PSM_PRESSBUTTON:
      PressButton(s, static_cast<int>(wParam));
      return Answer(hwnd, 0);
    case PSM_GETTABCONTROL:
      return Answer(hwnd, reinterpret_cast<LONG_PTR>(s->tab));
    case PSM_GETCURRENTPAGEHWND:
      return Answer(hwnd, s->ended || s->active < 0
                              ? 0
                              : reinterpret_cast<LONG_PTR>(s->pages[static_cast<size_t>(s->active)].hwnd));
    case PSM_SETTITLEW:
      SetWindowTextW(hwnd, TextOf(s->header.hInstance, reinterpret_cast<LPCWSTR>(lParam)).c_str());
      return Answer(hwnd, 0);
    case PSM_HWNDTOINDEX:
      for (size_t i = 0; i < s->pages.size(); ++i)
        if (s->pages[i].hwnd && s->pages[i].hwnd == reinterpret_cast<HWND>(wParam))
          return Answer(hwnd, static_cast<LONG_PTR>(i));
      return Answer(hwnd, -1);
    case PSM_INDEXTOHWND:
      // The answer is null for an index out of range and also for a page not made yet.
      return Answer(hwnd, wParam < s->pages.size() ? reinterpret_cast<LONG_PTR>(s->pages[wParam].hwnd) : 0);
    case PSM_IDTOINDEX:
      return Answer(hwnd, IndexOfTemplate(s, static_cast<LRESULT>(lParam)));
    case PSM_GETRESULT:
      return Answer(hwnd, s->ended ? s->result : -1);
    default:
      return FALSE;
  }
}

}  // namespace

extern "C" {

// Runs the sheet modally and returns 1 for OK or Finish, 0 for Cancel and -1 on failure. It takes
// an array of page records, so PSH_PROPSHEETPAGE is required, and modeless sheets are refused.
INT_PTR PropertySheetW(const PROPSHEETHEADERW* header) {
  using qw::detail::Fail;
  if (!header || header->dwSize < sizeof(PROPSHEETHEADERW) || !(header->dwFlags & PSH_PROPSHEETPAGE) ||
      (header->dwFlags & PSH_MODELESS) || !header->ppsp || header->nPages == 0)
    return (Fail(ERROR_INVALID_PARAMETER), -1);
  Sheet sheet;
  sheet.header = *header;
  sheet.wizard = (header->dwFlags & (PSH_WIZARD | PSH_WIZARD97)) != 0;
  for (UINT i = 0; i < header->nPages; ++i) {
    Page page;
    page.record = header->ppsp[i];
    page.templateId = TemplateIdOf(page.record.pszTemplate);
    std::u16string caption;
    // The templates are read up front because Layout needs the largest size before a page exists;
    // a bad one fails the call before a window is shown.
    if (!ReadPageTemplate(page.record, &page.size, &caption)) return (Fail(ERROR_RESOURCE_NAME_NOT_FOUND), -1);
    page.title = (page.record.dwFlags & PSP_USETITLE) ? TextOf(page.record.hInstance, page.record.pszTitle) : caption;
    sheet.pages.push_back(std::move(page));
  }
  const int id = sheet.wizard ? qw::kWizardTemplate : qw::kPropertySheetTemplate;
  const INT_PTR shown = DialogBoxParamW(qw::SystemDialogsModule(), MAKEINTRESOURCEW(id), header->hwndParent,
                                        &SheetProc, reinterpret_cast<LPARAM>(&sheet));
  // The Sheet is a local variable, so its map entry has to go before the function returns; hwnd is
  // null when InitSheet did not run.
  if (sheet.hwnd) Register(sheet.hwnd, nullptr);
  for (Page& page : sheet.pages)
    if ((page.record.dwFlags & PSP_USECALLBACK) && page.record.pfnCallback)
      page.record.pfnCallback(nullptr, PSPCB_RELEASE, &page.record);
  if (shown == -1) return -1;
  return sheet.ended ? sheet.result : 0;
}

}  // extern "C"
