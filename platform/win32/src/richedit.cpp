// The rich edit control: text, one character format per character, the
// selection, and the protected-text and change notifications (richedit.h).
#include "win32/richedit.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "win32/clipboard.h"
#include "win32/module.h"
#include "win32/gdi.h"
#include "win32/text.h"
#include "window_internal.h"

namespace {

// State of one control. `text` and `formats` run in parallel, one format for each character, and
// both selection ends lie between 0 and the text's length; code that changes the text has to
// restore both rules before anything indexes `formats`.
struct RichEdit {
  std::u16string text;  // line breaks as CR alone
  // Must keep the same size as `text`: ReplaceSelection edits both at the same positions, and
  // WM_SETTEXT refills both.
  std::vector<CHARFORMAT2W> formats;
  CHARFORMAT2W defaultFormat{};
  // The format the next typed character gets while the selection is empty. It is also what decides
  // whether an insertion counts as protected.
  CHARFORMAT2W insertion{};
  LONG anchor = 0;  // the selection's fixed end
  LONG active = 0;  // its moving end, the caret
  DWORD eventMask = 0;
  BOOL modified = FALSE;
  LONG undoLimit = 100;
  BOOL hideSelection = FALSE;
  LONG mouseAnchor = -1;  // while the left button is down
};

// Guards the map, not the boxes in it.
std::mutex g_lock;
std::map<HWND, std::unique_ptr<RichEdit>>& Boxes() {
  // Allocated on the heap and not deleted, so the map is still there for a window that gets
  // messages while static objects are being destroyed.
  static auto* boxes = new std::map<HWND, std::unique_ptr<RichEdit>>;
  return *boxes;
}

// The box's state; it belongs to the window's thread, so it is used without
// the lock once found.
RichEdit* Of(HWND hwnd) {
  std::lock_guard lock(g_lock);
  auto found = Boxes().find(hwnd);
  return found == Boxes().end() ? nullptr : found->second.get();
}

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)); }

LONG Length(const RichEdit& box) { return static_cast<LONG>(box.text.size()); }
LONG SelMin(const RichEdit& box) { return std::min(box.anchor, box.active); }
LONG SelMax(const RichEdit& box) { return std::max(box.anchor, box.active); }

// Line breaks of text coming in (CR LF, CR or LF) become CR.
std::u16string Inbound(std::u16string_view text) {
  // One character for each break keeps positions simple: "a\r\nb" is stored as three characters,
  // with "b" at position 2.
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r') {
      out.push_back(u'\r');
      // Skips the LF of a pair, which would otherwise count as a second break.
      if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    } else if (text[i] == u'\n') {
      out.push_back(u'\r');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The reverse of Inbound, for text that leaves through the window text, WM_GETTEXT or the
// clipboard. Its result is longer than the stored text by one for each break, so positions in it
// are not positions in the box.
std::u16string WithCrLf(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (const char16_t c : text) {
    out.push_back(c);
    if (c == u'\r') out.push_back(u'\n');
  }
  return out;
}

CHARFORMAT2W InitialFormat() {
  CHARFORMAT2W f{};
  f.cbSize = sizeof f;
  f.dwMask = CFM_ALL2;
  f.dwEffects = CFE_AUTOCOLOR | CFE_AUTOBACKCOLOR;
  // In twips, twentieths of a point: 165 makes 8.25 points.
  f.yHeight = 165;
  f.bPitchAndFamily = 0x22;
  const char16_t face[] = u"Tahoma";
  std::memcpy(f.szFaceName, face, sizeof face);
  f.wWeight = 400;
  return f;
}

// Effects that have a mask bit of the same value, which lets Apply and Agreement handle them
// together with bit operations. The automatic colour flags are left out because they travel with
// their colours.
constexpr DWORD kEffectBits = CFM_BOLD | CFM_ITALIC | CFM_UNDERLINE | CFM_STRIKEOUT | CFM_PROTECTED | CFM_LINK;

// The fields of `from` that its mask names, into `to`.
void Apply(CHARFORMAT2W& to, const CHARFORMAT2W& from) {
  const DWORD mask = from.dwMask;
  // Clears the named effects, then sets those that `from` has on. With only CFM_BOLD in the mask
  // and no effects set, bold goes off and italic stays as it was.
  to.dwEffects = (to.dwEffects & ~(mask & kEffectBits)) | (from.dwEffects & mask & kEffectBits);
  if (mask & CFM_COLOR) {
    to.crTextColor = from.crTextColor;
    to.dwEffects = (to.dwEffects & ~CFE_AUTOCOLOR) | (from.dwEffects & CFE_AUTOCOLOR);
  }
  // The shorter CHARFORMATW ends before this field, so its mask bit counts only when the caller's
  // structure has the full size. The weight below follows the same rule.
  if ((mask & CFM_BACKCOLOR) && from.cbSize >= sizeof(CHARFORMAT2W)) {
    to.crBackColor = from.crBackColor;
    to.dwEffects = (to.dwEffects & ~CFE_AUTOBACKCOLOR) | (from.dwEffects & CFE_AUTOBACKCOLOR);
  }
  if (mask & CFM_SIZE) to.yHeight = from.yHeight;
  if (mask & CFM_OFFSET) to.yOffset = from.yOffset;
  if (mask & CFM_CHARSET) to.bCharSet = from.bCharSet;
  if (mask & CFM_FACE) {
    std::memcpy(to.szFaceName, from.szFaceName, sizeof to.szFaceName);
    to.bPitchAndFamily = from.bPitchAndFamily;
  }
  if ((mask & CFM_WEIGHT) && from.cbSize >= sizeof(CHARFORMAT2W)) to.wWeight = from.wWeight;
  // A stored format is always complete, whatever part of it was just changed.
  to.dwMask = CFM_ALL2;
}

// The mask bits on which two formats agree.
DWORD Agreement(const CHARFORMAT2W& a, const CHARFORMAT2W& b) {
  DWORD mask = CFM_ALL2;
  // XOR leaves the bits that differ, and each of them removes the mask bit of the same value.
  mask &= ~((a.dwEffects ^ b.dwEffects) & kEffectBits);
  // A colour agrees only if its automatic flag does too, since the flag decides whether the colour
  // value counts.
  if (a.crTextColor != b.crTextColor || ((a.dwEffects ^ b.dwEffects) & CFE_AUTOCOLOR)) mask &= ~CFM_COLOR;
  if (a.crBackColor != b.crBackColor || ((a.dwEffects ^ b.dwEffects) & CFE_AUTOBACKCOLOR)) mask &= ~CFM_BACKCOLOR;
  if (a.yHeight != b.yHeight) mask &= ~CFM_SIZE;
  if (a.yOffset != b.yOffset) mask &= ~CFM_OFFSET;
  if (a.bCharSet != b.bCharSet) mask &= ~CFM_CHARSET;
  if (std::memcmp(a.szFaceName, b.szFaceName, sizeof a.szFaceName) != 0) mask &= ~CFM_FACE;
  if (a.wWeight != b.wWeight) mask &= ~CFM_WEIGHT;
  return mask;
}

// Hands a format to a caller's structure of `cbSize` bytes (CHARFORMATW or CHARFORMAT2W).
void CopyOut(CHARFORMAT2W* out, const CHARFORMAT2W& format, DWORD mask) {
  if (!out) return;
  // The caller states its structure's size in `cbSize`, and no more than that is written. A size
  // that ends before `wWeight` holds neither structure, so nothing is written at all.
  const UINT size = std::min<UINT>(out->cbSize, sizeof(CHARFORMAT2W));
  if (size < offsetof(CHARFORMAT2W, wWeight)) return;
  CHARFORMAT2W copy = format;
  // The copy goes over the caller's whole structure, so its own size is put back in first.
  copy.cbSize = out->cbSize;
  copy.dwMask = mask;
  std::memcpy(out, &copy, size);
}

// After the caret was placed: typing continues in the format before it.
void TakeInsertionFormat(RichEdit& box) {
  // With a real selection, ReplaceSelection takes the format of the first selected character
  // instead.
  if (SelMin(box) != SelMax(box)) return;
  const LONG at = box.active;
  // An empty box has no character to copy from. At position 0 there is none before the caret, so
  // the first character's format is used.
  if (box.formats.empty())
    box.insertion = box.defaultFormat;
  else
    box.insertion = box.formats[static_cast<size_t>(at > 0 ? at - 1 : 0)];
}

// Takes the ends in either order: `anchor` may lie after `active` when a selection is extended
// backwards. Positions out of range are pulled to the nearest end of the text.
void SetSelection(RichEdit& box, LONG anchor, LONG active) {
  const LONG n = Length(box);
  box.anchor = std::clamp<LONG>(anchor, 0, n);
  box.active = std::clamp<LONG>(active, 0, n);
  TakeInsertionFormat(box);
}

// Keeps the window's own text equal to the box's, with CR LF breaks. It calls DefWindowProcW
// directly, because sending WM_SETTEXT to the window would come back to this control's handler and
// reset formats and selection.
void Mirror(HWND hwnd, const RichEdit& box) {
  const std::u16string shown = WithCrLf(box.text);
  DefWindowProcW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(shown.c_str()));
  InvalidateRect(hwnd, nullptr, TRUE);
}

// Sent only when the owner asked for it with ENM_CHANGE and the window is a child, as the
// notification goes to the parent as a WM_COMMAND.
void NotifyChange(HWND hwnd, const RichEdit& box) {
  if (!(box.eventMask & ENM_CHANGE) || !(StyleOf(hwnd) & WS_CHILD)) return;
  if (HWND parent = GetParent(hwnd))
    SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(hwnd), EN_CHANGE), reinterpret_cast<LPARAM>(hwnd));
}

// Whether the parent lets an edit of [start, end) go ahead.
bool MayEdit(HWND hwnd, RichEdit& box, LONG start, LONG end, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!(box.eventMask & ENM_PROTECTED)) return true;
  bool touches = false;
  // An insertion touches no existing character, so the format the new text would take decides.
  if (start == end) {
    touches = (box.insertion.dwEffects & CFE_PROTECTED) != 0;
  } else {
    for (LONG i = start; i < end && !touches; ++i)
      touches = (box.formats[static_cast<size_t>(i)].dwEffects & CFE_PROTECTED) != 0;
  }
  if (!touches) return true;
  HWND parent = GetParent(hwnd);
  // With nobody to ask, the edit goes ahead.
  if (!parent) return true;
  ENPROTECTED note{};
  note.nmhdr.hwndFrom = hwnd;
  note.nmhdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(hwnd));
  note.nmhdr.code = static_cast<UINT>(EN_PROTECTED);
  note.msg = message;
  note.wParam = wParam;
  note.lParam = lParam;
  note.chrg = {start, end};
  // The parent refuses by returning a nonzero value. The message and its parameters go along in
  // the note, so it can tell typing from a paste or a cut.
  return SendMessageW(parent, WM_NOTIFY, note.nmhdr.idFrom, reinterpret_cast<LPARAM>(&note)) == 0;
}

// Replaces the selection with `text` once the parent allows it; the new
// text takes the format of the first replaced character, or the insertion
// format. False when refused.
bool ReplaceSelection(HWND hwnd, RichEdit& box, std::u16string_view rawText, UINT message, WPARAM wParam,
                      LPARAM lParam) {
  const LONG start = SelMin(box), end = SelMax(box);
  // Made before the box is touched, so the caller's text is no longer needed once the edit begins.
  const std::u16string text = Inbound(rawText);
  // Nothing to remove and nothing to add: this succeeds without asking the parent, setting the
  // modified flag or sending a change notification.
  if (start == end && text.empty()) return true;
  if (!MayEdit(hwnd, box, start, end, message, wParam, lParam)) return false;
  // The parent may have changed the selection's format meanwhile.
  const CHARFORMAT2W format = start < end ? box.formats[static_cast<size_t>(start)] : box.insertion;
  // Text and formats change over the same range. Replacing 2..5 by two characters removes three
  // formats and inserts two, and the caret ends at 4.
  box.text.replace(static_cast<size_t>(start), static_cast<size_t>(end - start), text);
  box.formats.erase(box.formats.begin() + start, box.formats.begin() + end);
  box.formats.insert(box.formats.begin() + start, text.size(), format);
  const LONG caret = start + static_cast<LONG>(text.size());
  box.anchor = box.active = caret;
  box.insertion = format;
  // After a plain deletion the format just stored belongs to a character that is gone, so it is
  // taken again from the one before the caret.
  if (text.empty()) TakeInsertionFormat(box);
  box.modified = TRUE;
  // The window text is brought up to date before the parent hears of the change, as the parent may
  // read it in its handler.
  Mirror(hwnd, box);
  NotifyChange(hwnd, box);
  return true;
}

// The end is clamped against the clamped start, so a reversed range such as 5 to 3 gives an empty
// text instead of a negative length.
std::u16string Range(const RichEdit& box, LONG start, LONG end) {
  start = std::clamp<LONG>(start, 0, Length(box));
  end = std::clamp<LONG>(end, start, Length(box));
  return box.text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// Line and column of a position, and back.
void LineOf(const RichEdit& box, LONG at, LONG* line, LONG* column) {
  LONG l = 0, start = 0;
  for (LONG i = 0; i < at && i < Length(box); ++i)
    if (box.text[static_cast<size_t>(i)] == u'\r') {
      ++l;
      start = i + 1;
    }
  *line = l;
  *column = at - start;
}

LONG LineStart(const RichEdit& box, LONG line) {
  LONG l = 0;
  for (LONG i = 0; i < Length(box); ++i) {
    if (l == line) return i;
    if (box.text[static_cast<size_t>(i)] == u'\r') ++l;
  }
  return l == line ? Length(box) : -1;
}

// Stops on the CR that ends the line, or at the end of the text for the last line.
LONG LineEnd(const RichEdit& box, LONG start) {
  LONG i = start;
  while (i < Length(box) && box.text[static_cast<size_t>(i)] != u'\r') ++i;
  return i;
}

// An empty text still has one line, which FromPoint relies on for its upper bound.
LONG LineCount(const RichEdit& box) {
  return 1 + static_cast<LONG>(std::count(box.text.begin(), box.text.end(), u'\r'));
}

// The position in `line` nearest `column`, or -1 past the last line.
LONG AtColumn(const RichEdit& box, LONG line, LONG column) {
  const LONG start = LineStart(box, line);
  if (start < 0) return -1;
  // A column past the line's end gives the line's end, so moving up or down onto a shorter line
  // stays within it.
  return std::min(start + std::max<LONG>(column, 0), LineEnd(box, start));
}

// The character whose cell holds the point (kept within its line), or the
// character boundary nearest it.
LONG FromPoint(const RichEdit& box, LONG x, LONG y, bool nearestBoundary) {
  // The 1 is the pixel that Paint leaves at the top and left. Points above the first line or below
  // the last are taken to that line.
  const LONG line = std::clamp<LONG>((y - 1) / kRichEditLineHeight, 0, LineCount(box) - 1);
  const LONG cell = x - 1;
  // Adding half a cell rounds to the nearer edge. If cells were 8 wide, offset 13 would give
  // column 2 as a boundary, (13 + 4) / 8, but column 1 as a character, 13 / 8.
  const LONG column = nearestBoundary ? (cell + kRichEditCellWidth / 2) / kRichEditCellWidth : cell / kRichEditCellWidth;
  return AtColumn(box, line, column);
}

bool IsWordBreak(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u';' || c == u','; }

// Selects the word around `at` together with the blanks after it: in "foo  bar" position 1 gives 0
// to 5. On a separator it selects that one character and the blanks that follow.
void SelectWord(RichEdit& box, LONG at) {
  const LONG n = Length(box);
  if (n == 0) return;
  // A click after the last character arrives as the text's length, which is no index into the
  // text.
  at = std::clamp<LONG>(at, 0, n - 1);
  LONG start = at, end = at;
  if (IsWordBreak(box.text[static_cast<size_t>(at)])) {
    end = at + 1;
  } else {
    while (start > 0 && !IsWordBreak(box.text[static_cast<size_t>(start - 1)])) --start;
    while (end < n && !IsWordBreak(box.text[static_cast<size_t>(end)])) ++end;
  }
  while (end < n && (box.text[static_cast<size_t>(end)] == u' ' || box.text[static_cast<size_t>(end)] == u'\t')) ++end;
  SetSelection(box, start, end);
}

// GetKeyState sets the high bit while a key is down, which makes its result negative.
bool Held(UINT key) { return GetKeyState(static_cast<int>(key)) < 0; }

void CopyToClipboard(HWND hwnd, RichEdit& box) {
  const std::u16string text = WithCrLf(Range(box, SelMin(box), SelMax(box)));
  // Checked before the clipboard is opened and emptied, so copying an empty selection leaves its
  // contents alone.
  if (text.empty() || !OpenClipboard(hwnd)) return;
  EmptyClipboard();
  // Without GMEM_MOVEABLE the block is fixed and its handle is its address, which is why it can be
  // written without a lock. The extra unit holds the terminator.
  HANDLE block = GlobalAlloc(GMEM_ZEROINIT, (text.size() + 1) * sizeof(char16_t));
  if (block) {
    std::memcpy(block, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    SetClipboardData(CF_UNICODETEXT, block);
  }
  CloseClipboard();
}

bool ClipboardText(HWND hwnd, UINT format, std::u16string* text) {
  // Both text formats are served from the Unicode data; other formats are turned down before the
  // clipboard is opened.
  if (format != CF_TEXT && format != CF_UNICODETEXT) return false;
  if (!OpenClipboard(hwnd)) return false;
  bool found = false;
  if (HANDLE block = GetClipboardData(CF_UNICODETEXT)) {
    *text = static_cast<const char16_t*>(GlobalLock(block));
    found = true;
  }
  CloseClipboard();
  return found;
}

// `message`, `format` and `lParam` are passed on only so that a protected-text notification can
// show the parent what started the edit.
void Paste(HWND hwnd, RichEdit& box, UINT message, UINT format, LPARAM lParam) {
  std::u16string text;
  if (ClipboardText(hwnd, format, &text)) ReplaceSelection(hwnd, box, text, message, format, lParam);
}

// Handles the keys that move or delete, plus Return and the Ctrl shortcuts. Printable characters
// come through WM_CHAR instead.
void KeyDown(HWND hwnd, RichEdit& box, WPARAM key) {
  const bool shift = Held(VK_SHIFT), control = Held(VK_CONTROL);
  const LONG start = SelMin(box), end = SelMax(box), caret = box.active;
  // With Shift the anchor stays and only the caret moves, which extends or shrinks the selection;
  // without it both ends go to the new place.
  auto moveTo = [&](LONG to) {
    if (shift)
      SetSelection(box, box.anchor, to);
    else
      SetSelection(box, to, to);
    InvalidateRect(hwnd, nullptr, TRUE);
  };
  LONG line = 0, column = 0;
  LineOf(box, caret, &line, &column);
  // Keys not listed here go on to the second switch, where Home and End check Ctrl for themselves.
  if (control) {
    switch (key) {
      case 'A':
        SetSelection(box, 0, Length(box));
        return;
      case 'C':
        // Sent as a message instead of calling the copy code, so the request takes the same path,
        // with its protection check, as one from outside.
        SendMessageW(hwnd, WM_COPY, 0, 0);
        return;
      case 'X':
        SendMessageW(hwnd, WM_CUT, 0, 0);
        return;
      case 'V':
        SendMessageW(hwnd, WM_PASTE, 0, 0);
        return;
      default:
        break;
    }
  }
  switch (key) {
    case VK_LEFT:
      // Without Shift, an existing selection collapses to its edge instead of moving by one: with
      // 2 to 5 selected, Left goes to 2 and Right to 5.
      moveTo(!shift && start != end ? start : std::max<LONG>(caret - 1, 0));
      return;
    case VK_RIGHT:
      moveTo(!shift && start != end ? end : std::min(caret + 1, Length(box)));
      return;
    case VK_UP:
      // On the first line Up goes to the start of the text, and on the last line Down goes to its
      // end.
      moveTo(line == 0 ? 0 : AtColumn(box, line - 1, column));
      return;
    case VK_DOWN: {
      const LONG below = AtColumn(box, line + 1, column);
      moveTo(below < 0 ? Length(box) : below);
      return;
    }
    case VK_HOME:
      // The caret's position less its column is the start of its line.
      moveTo(control ? 0 : caret - column);
      return;
    case VK_END:
      moveTo(control ? Length(box) : LineEnd(box, caret - column));
      return;
    case VK_BACK:
      // With nothing selected, the character before the caret is selected first, so that the
      // deletion is an ordinary replacement by nothing. If the parent refuses, the caret goes back
      // to where it was.
      if (start == end) {
        if (caret == 0) return;
        SetSelection(box, caret - 1, caret);
      }
      if (!ReplaceSelection(hwnd, box, u"", WM_KEYDOWN, key, 0)) SetSelection(box, caret, caret);
      return;
    case VK_DELETE:
      if (start == end) {
        if (caret >= Length(box)) return;
        SetSelection(box, caret, caret + 1);
      }
      if (!ReplaceSelection(hwnd, box, u"", WM_KEYDOWN, key, 0)) SetSelection(box, caret, caret);
      return;
    case VK_RETURN:
      // Return makes a new line only with both styles. The break is inserted here, as WM_CHAR
      // ignores characters below 0x20 and so does not add a second one.
      if ((StyleOf(hwnd) & ES_MULTILINE) && (StyleOf(hwnd) & ES_WANTRETURN))
        ReplaceSelection(hwnd, box, u"\r", WM_KEYDOWN, key, 0);
      return;
    default:
      return;
  }
}

// Draws the text on a fixed grid, one cell for each character. FromPoint and EM_POSFROMCHAR
// compute with the same cell size and the same 1 pixel margin, so the three must change together.
void Paint(HWND hwnd, const RichEdit& box) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd, &paint);
  if (!dc) return;
  RECT client;
  GetClientRect(hwnd, &client);
  FillRect(dc, &client, GetSysColorBrush(IsWindowEnabled(hwnd) ? COLOR_WINDOW : COLOR_BTNFACE));
  auto* font = static_cast<HFONT>(qw::detail::WindowFont(hwnd));
  SelectObject(dc, font ? font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(IsWindowEnabled(hwnd) ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
  LONG line = 0, column = 0;
  for (LONG i = 0; i < Length(box); ++i) {
    const char16_t c = box.text[static_cast<size_t>(i)];
    // A break takes no cell; it only moves drawing to the start of the next line.
    if (c == u'\r') {
      ++line;
      column = 0;
      continue;
    }
    RECT cell{1 + column * kRichEditCellWidth, 1 + line * kRichEditLineHeight,
              1 + (column + 1) * kRichEditCellWidth, 1 + (line + 1) * kRichEditLineHeight};
    // The count of 1 is needed because a single character has no terminator. DT_NOPREFIX makes "&"
    // appear as itself, and DT_NOCLIP lets a glyph wider than its cell show in full.
    DrawTextW(dc, &c, 1, &cell, DT_SINGLELINE | DT_NOPREFIX | DT_NOCLIP);
    if (box.formats[static_cast<size_t>(i)].dwEffects & CFE_UNDERLINE) {
      RECT under{cell.left, cell.bottom - 2, cell.right, cell.bottom - 1};
      FillRect(dc, &under, GetSysColorBrush(COLOR_WINDOWTEXT));
    }
    ++column;
  }
  FrameRect(dc, &client, GetSysColorBrush(COLOR_BTNSHADOW));
  EndPaint(hwnd, &paint);
}

}  // namespace

namespace qw::detail {

// Window procedure of the control. The box is created at WM_NCCREATE and erased at WM_NCDESTROY;
// messages that find no box get the default handling.
LRESULT RichEditWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto box = std::make_unique<RichEdit>();
    box->defaultFormat = box->insertion = InitialFormat();
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    // The name may be an integer id in place of a pointer, which must not be read as text.
    if (create && create->lpszName && !IS_INTRESOURCE(create->lpszName)) {
      box->text = Inbound(create->lpszName);
      box->formats.assign(box->text.size(), box->defaultFormat);
    }
    {
      // The lock covers only the insertion. Of takes the same mutex, which is not recursive, so
      // holding it through the calls below would deadlock.
      std::lock_guard lock(g_lock);
      Boxes()[hwnd] = std::move(box);
    }
    const LRESULT result = DefWindowProcW(hwnd, message, wParam, lParam);
    // Done after the default handling, so that the window text ends up in the box's form, with
    // each break as CR LF.
    if (RichEdit* made = Of(hwnd)) Mirror(hwnd, *made);
    return result;
  }
  if (message == WM_NCDESTROY) {
    std::lock_guard lock(g_lock);
    Boxes().erase(hwnd);
    return 0;
  }
  RichEdit* found = Of(hwnd);
  if (!found) return DefWindowProcW(hwnd, message, wParam, lParam);
  RichEdit& box = *found;
  switch (message) {
    // Replaces everything without asking the parent about protected text. The new text takes the
    // default format, and the box then counts as unmodified, unlike after an edit by
    // ReplaceSelection.
    case WM_SETTEXT: {
      box.text = Inbound(lParam ? reinterpret_cast<LPCWSTR>(lParam) : u"");
      box.formats.assign(box.text.size(), box.defaultFormat);
      box.anchor = box.active = 0;
      TakeInsertionFormat(box);
      box.modified = FALSE;
      Mirror(hwnd, box);
      NotifyChange(hwnd, box);
      return TRUE;
    }
    case WM_GETTEXT: {
      const std::u16string shown = WithCrLf(box.text);
      // A size of 0 leaves no room even for the terminator, and `wParam - 1` would wrap to a huge
      // number.
      if (!lParam || wParam == 0) return 0;
      const size_t n = std::min<size_t>(shown.size(), wParam - 1);
      std::memcpy(reinterpret_cast<LPWSTR>(lParam), shown.data(), n * sizeof(char16_t));
      reinterpret_cast<LPWSTR>(lParam)[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
      // Counts breaks as CR LF, as WM_GETTEXT writes them, so a buffer of this length plus one
      // holds the whole text.
      return static_cast<LRESULT>(WithCrLf(box.text).size());
    case EM_GETTEXTLENGTHEX: {
      const auto* how = reinterpret_cast<const GETTEXTLENGTHEX*>(wParam);
      // For "a\rb" the count is 4 with the flag and 3 without; the latter fits positions in the
      // box.
      const bool crlf = how && (how->flags & 1u);
      return static_cast<LRESULT>(crlf ? WithCrLf(box.text).size() : box.text.size());
    }
    case EM_GETSEL: {
      const LONG start = SelMin(box), end = SelMax(box);
      if (wParam) *reinterpret_cast<DWORD*>(wParam) = static_cast<DWORD>(start);
      if (lParam) *reinterpret_cast<DWORD*>(lParam) = static_cast<DWORD>(end);
      // The packed result has 16 bits for each end, so larger positions read as 65535. The
      // pointers above receive the full values.
      return MAKELONG(std::min<LONG>(start, 0xFFFF), std::min<LONG>(end, 0xFFFF));
    }
    case EM_EXGETSEL:
      if (auto* range = reinterpret_cast<CHARRANGE*>(lParam)) *range = {SelMin(box), SelMax(box)};
      return 0;
    case EM_SETSEL:
    case EM_EXSETSEL: {
      LONG start = 0, end = 0;
      if (message == EM_SETSEL) {
        start = static_cast<LONG>(static_cast<intptr_t>(wParam));
        end = static_cast<LONG>(lParam);
      } else if (const auto* range = reinterpret_cast<const CHARRANGE*>(lParam)) {
        start = range->cpMin;
        end = range->cpMax;
      }
      // 0 and -1 select everything. A negative start drops the selection and leaves the caret at
      // its end, and a negative end alone stands for the end of the text.
      if (start == 0 && end == -1)
        SetSelection(box, 0, Length(box));
      else if (start < 0)
        SetSelection(box, SelMax(box), SelMax(box));
      else
        SetSelection(box, start, end < 0 ? Length(box) : end);
      InvalidateRect(hwnd, nullptr, TRUE);
      return SelMax(box);
    }
    case EM_REPLACESEL:
      ReplaceSelection(hwnd, box, lParam ? reinterpret_cast<LPCWSTR>(lParam) : u"", EM_REPLACESEL, wParam, lParam);
      return 0;
    case WM_CLEAR:
      if (SelMin(box) != SelMax(box)) ReplaceSelection(hwnd, box, u"", WM_CLEAR, 0, 0);
      return 0;
    case WM_COPY:
      if (SelMin(box) != SelMax(box) && MayEdit(hwnd, box, SelMin(box), SelMax(box), WM_COPY, 0, 0))
        CopyToClipboard(hwnd, box);
      return 0;
    case WM_CUT:
      if (SelMin(box) == SelMax(box)) return 0;
      // The copy has to come first, since the replacement removes the selected text.
      CopyToClipboard(hwnd, box);
      ReplaceSelection(hwnd, box, u"", WM_CUT, 0, 0);
      return 0;
    case WM_PASTE:
      Paste(hwnd, box, WM_PASTE, CF_UNICODETEXT, 0);
      return 0;
    case EM_PASTESPECIAL:
      Paste(hwnd, box, EM_PASTESPECIAL, static_cast<UINT>(wParam), lParam);
      return 0;
    case EM_GETTEXTRANGE: {
      auto* range = reinterpret_cast<TEXTRANGEW*>(lParam);
      if (!range || !range->lpstrText) return 0;
      // A negative end stands for the end of the text. The caller's buffer must have room for the
      // range and a terminator, as the message carries no buffer size.
      const LONG end = range->chrg.cpMax < 0 ? Length(box) : range->chrg.cpMax;
      const std::u16string text = Range(box, range->chrg.cpMin, end);
      std::memcpy(range->lpstrText, text.c_str(), (text.size() + 1) * sizeof(char16_t));
      return static_cast<LRESULT>(text.size());
    }
    case EM_GETSELTEXT: {
      const std::u16string text = Range(box, SelMin(box), SelMax(box));
      // Without a buffer only the length is returned. Breaks stay single CRs here, so the length
      // equals the size of the selection.
      if (lParam) std::memcpy(reinterpret_cast<LPWSTR>(lParam), text.c_str(), (text.size() + 1) * sizeof(char16_t));
      return static_cast<LRESULT>(text.size());
    }
    case EM_GETCHARFORMAT: {
      auto* out = reinterpret_cast<CHARFORMAT2W*>(lParam);
      if (!out) return 0;
      if (wParam == SCF_DEFAULT) {
        CopyOut(out, box.defaultFormat, CFM_ALL2);
        return CFM_ALL2;
      }
      const LONG start = SelMin(box), end = SelMax(box);
      // An empty selection reports the format that typing would use.
      if (start == end) {
        CopyOut(out, box.insertion, CFM_ALL2);
        return CFM_ALL2;
      }
      const CHARFORMAT2W& first = box.formats[static_cast<size_t>(start)];
      DWORD mask = CFM_ALL2;
      // Comparing each character with the first is enough: a mask bit survives only if all the
      // selected characters agree with it. A selection half in bold comes back without CFM_BOLD.
      for (LONG i = start + 1; i < end; ++i) mask &= Agreement(first, box.formats[static_cast<size_t>(i)]);
      CopyOut(out, first, mask);
      return mask;
    }
    case EM_SETCHARFORMAT: {
      const auto* in = reinterpret_cast<const CHARFORMAT2W*>(lParam);
      // The structure must reach at least to `wWeight`; Apply checks for the full size before it
      // reads the fields beyond.
      if (!in || in->cbSize < offsetof(CHARFORMAT2W, wWeight)) return FALSE;
      // Tested before the selection flag, so it wins when both are set. The insertion format
      // changes too, so that typing goes on in the new look.
      if (wParam & SCF_ALL) {
        for (CHARFORMAT2W& f : box.formats) Apply(f, *in);
        Apply(box.insertion, *in);
      } else if (wParam & SCF_SELECTION) {
        const LONG start = SelMin(box), end = SelMax(box);
        if (start == end) Apply(box.insertion, *in);
        for (LONG i = start; i < end; ++i) Apply(box.formats[static_cast<size_t>(i)], *in);
      } else {
        // Characters already in the box keep their formats; the default reaches text when
        // WM_SETTEXT fills the box, or through the insertion format of an empty one.
        Apply(box.defaultFormat, *in);
      }
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case EM_SETEVENTMASK:
      // Returns the previous mask, so a caller can switch notifications off for a while and
      // restore them afterwards.
      return static_cast<LRESULT>(std::exchange(box.eventMask, static_cast<DWORD>(lParam)));
    case EM_GETEVENTMASK:
      return static_cast<LRESULT>(box.eventMask);
    case EM_SETUNDOLIMIT:
      box.undoLimit = static_cast<LONG>(wParam);
      return static_cast<LRESULT>(box.undoLimit);
    case EM_CANUNDO:
      return FALSE;
    case EM_GETMODIFY:
      return box.modified;
    case EM_SETMODIFY:
      box.modified = wParam ? TRUE : FALSE;
      return 0;
    case EM_HIDESELECTION:
      box.hideSelection = wParam ? TRUE : FALSE;
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case EM_CHARFROMPOS: {
      const auto* point = reinterpret_cast<const POINTL*>(lParam);
      return point ? FromPoint(box, point->x, point->y, false) : 0;
    }
    case EM_POSFROMCHAR: {
      auto* point = reinterpret_cast<POINTL*>(wParam);
      if (!point) return 0;
      LONG line = 0, column = 0;
      // The text's length is a valid position here and gives the place just after the last
      // character.
      LineOf(box, std::clamp<LONG>(static_cast<LONG>(lParam), 0, Length(box)), &line, &column);
      *point = {1 + column * kRichEditCellWidth, 1 + line * kRichEditLineHeight};
      return 0;
    }
    case WM_GETDLGCODE: {
      UINT code = DLGC_WANTCHARS | DLGC_WANTARROWS | DLGC_HASSETSEL;
      // Inside a dialog, Return would otherwise go to the default button; this is asked for under
      // the same styles for which KeyDown inserts a break.
      if ((StyleOf(hwnd) & ES_MULTILINE) && (StyleOf(hwnd) & ES_WANTRETURN)) code |= DLGC_WANTALLKEYS;
      return code;
    }
    case WM_KEYDOWN:
      KeyDown(hwnd, box, wParam);
      return 0;
    case WM_KEYUP:
      return 0;
    case WM_CHAR: {
      const auto c = static_cast<char16_t>(wParam);
      // Control characters are dropped because Return, Backspace and the Ctrl shortcuts were
      // already handled at WM_KEYDOWN.
      if (c >= 0x20 && !(StyleOf(hwnd) & ES_READONLY)) ReplaceSelection(hwnd, box, std::u16string(1, c), WM_CHAR, wParam, lParam);
      return 0;
    }
    case WM_LBUTTONDOWN: {
      const LONG at = FromPoint(box, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), true);
      // Remembered as the fixed end of a drag. The capture taken below keeps mouse moves coming
      // when the pointer leaves the window.
      box.mouseAnchor = at;
      SetSelection(box, at, at);
      SetFocus(hwnd);
      SetCapture(hwnd);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case WM_MOUSEMOVE:
      // All three are needed: the button may have gone down elsewhere, or another window may have
      // taken the capture since.
      if ((wParam & MK_LBUTTON) && box.mouseAnchor >= 0 && GetCapture() == hwnd) {
        SetSelection(box, box.mouseAnchor, FromPoint(box, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), true));
        InvalidateRect(hwnd, nullptr, TRUE);
      }
      return 0;
    case WM_LBUTTONUP:
      box.mouseAnchor = -1;
      if (GetCapture() == hwnd) ReleaseCapture();
      return 0;
    case WM_LBUTTONDBLCLK:
      // Asks for the character under the pointer, not the nearest boundary: on the right half of a
      // word's last letter the boundary would already be past the word.
      SelectWord(box, FromPoint(box, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), false));
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_SETFONT:
      qw::detail::SetWindowFont(hwnd, reinterpret_cast<void*>(wParam));
      // The low word says whether the sender wants the window redrawn at once.
      if (LOWORD(lParam)) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(qw::detail::WindowFont(hwnd));
    case WM_PAINT:
      Paint(hwnd, box);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace qw::detail
