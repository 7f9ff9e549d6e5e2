/*
 * Keeps the text of a rich edit and a list of underlined, protected name ranges (tokens) in step
 * while the user types, pastes, clicks and drags. A name added as a token is inserted, formatted
 * and recorded with its position; after an edit, a search finds the recorded names again and keeps
 * those still underlined. Key and mouse handlers mostly let the control act first through
 * Default(), then move the selection to token borders or clear the rest of a damaged token. Two
 * flags hold back change notifications that a handler accounts for itself, and the last known
 * selection and length tell what an edit replaced. InitFormat has to run before names are added,
 * because it reads the default format that ends a token's underline.
 */
#include "policyui/RecipientBox.h"

#include <algorithm>

#include "shell/Helpers.h"
#include "win32/clipboard.h"

namespace {

// RemoveTrailingSeparator counts on this being two characters long.
constexpr WCHAR kSeparator[] = u"; ";

// The search resumes behind the inserted text, so one pass turns ";;;" into ";;". `from` must not
// be empty, or the loop would not end.
void ReplaceAll(std::u16string& text, std::u16string_view from, std::u16string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::u16string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

void TrimLeadingBlanks(std::u16string& text) {
  size_t n = 0;
  while (n < text.size() && IsBlank(text[n])) ++n;
  text.erase(0, n);
}

}  // namespace

IMPLEMENT_DYNAMIC(CRichEditCtrlEx, CRichEditCtrl)

BEGIN_MESSAGE_MAP(CRichEditCtrlEx, CRichEditCtrl)
ON_WM_KEYDOWN()
ON_WM_KEYUP()
ON_WM_LBUTTONDOWN()
ON_WM_LBUTTONUP()
ON_WM_LBUTTONDBLCLK()
ON_WM_MOUSEMOVE()
ON_CONTROL_REFLECT(EN_CHANGE, &CRichEditCtrlEx::OnChangeReflect)
END_MESSAGE_MAP()

CRichEditCtrlEx::CRichEditCtrlEx() { m_defaultFormat.cbSize = sizeof m_defaultFormat; }

// Without GTL_USECRLF a line break counts as one character, which matches the positions that
// selections and tokens use.
LONG CRichEditCtrlEx::CharCount() const { return GetTextLengthEx(GTL_NUMCHARS | GTL_PRECISE); }

void CRichEditCtrlEx::Select(LONG start, LONG end) {
  m_selection = {start, end};
  SetSel(m_selection);
  // A caret beside a token would otherwise pass the token's underline and protection on to the
  // next characters typed.
  if (start == end) SetSelectionCharFormat(m_defaultFormat);
}

void CRichEditCtrlEx::TakeSelection() {
  GetSel(m_selection);
  if (m_selection.cpMin == m_selection.cpMax) SetSelectionCharFormat(m_defaultFormat);
}

void CRichEditCtrlEx::TakeState() {
  m_textLength = CharCount();
  TakeSelection();
}

std::u16string CRichEditCtrlEx::Text() const {
  CString text;
  GetWindowText(text);
  return std::u16string(text.GetString());
}

// The control sends EN_CHANGE and EN_PROTECTED only for the bits set in its event mask. With the
// undo limit at 0, no undo can bring back a name whose token has already left the list.
void CRichEditCtrlEx::InitFormat() {
  GetDefaultCharFormat(m_defaultFormat);
  SetEventMask(ENM_CHANGE | ENM_PROTECTED);
  SendMessage(EM_SETUNDOLIMIT, 0);
  m_textLength = CharCount();
  GetSel(m_selection);
}

void CRichEditCtrlEx::AddToken(LONG start, const std::u16string& text) {
  m_tokens.push_back(RecipientToken{start, static_cast<LONG>(text.size()), text});
}

void CRichEditCtrlEx::AppendName(const std::u16string& text, int kind) {
  const LONG end = CharCount();
  Caret(end);
  if (kind == 0) {
    ReplaceSel(text.c_str());
    SetSelectionCharFormat(m_defaultFormat);
  } else {
    // The start is measured before the insertion. In an empty box "Ann" becomes the token at 0
    // with length 3, its separator takes 3 and 4, and the next name starts at 5.
    const LONG start = CharCount();
    ReplaceSel(text.c_str());
    Select(start, start + static_cast<LONG>(text.size()));
    CHARFORMAT2W token{};
    token.cbSize = sizeof token;
    token.dwMask = CFM_UNDERLINE | CFM_PROTECTED;
    token.dwEffects = CFE_UNDERLINE | CFE_PROTECTED;
    SetSelectionCharFormat(token);
    AddToken(start, text);
    // Leaving the token and returning to the default format keeps the separator below plain, so
    // the user can edit it.
    Caret(m_selection.cpMax);
  }
  ReplaceSel(kSeparator);
}

void CRichEditCtrlEx::SetResolvedNames(const std::u16string& list) {
  std::vector<std::u16string> names;
  SplitSemicolonList(list.c_str(), names);
  m_skipChange = TRUE;
  SetWindowText(u"");
  // The flag is taken back by hand in case no notification used it up; left set, it would swallow
  // the user's next change.
  m_skipChange = FALSE;
  ClearTokens();
  TakeState();
  for (const std::u16string& name : names) AppendName(name, 1);
  RemoveTrailingSeparator();
}

void CRichEditCtrlEx::ClearText() {
  SetSel(0, -1);
  m_skipChange = TRUE;
  Clear();
  m_skipChange = FALSE;
  ClearTokens();
  TakeState();
}

void CRichEditCtrlEx::SetPlainText(const std::u16string& text) {
  SetWindowText(text.c_str());
  TakeState();
}

void CRichEditCtrlEx::RemoveTrailingSeparator() {
  HideSelection(TRUE, FALSE);
  const LONG end = CharCount();
  SetSel(std::max<LONG>(end - 2, 0), end);
  // The last two characters go only if they are exactly the separator; text that ends otherwise
  // stays as it is and gets the caret at its end.
  if (end >= 2 && std::u16string(GetSelText().GetString()) == kSeparator) {
    m_skipChange = TRUE;
    Clear();
    m_skipChange = FALSE;
  } else {
    SetSel(end, end);
  }
  TakeState();
  HideSelection(FALSE, FALSE);
}

CHARRANGE CRichEditCtrlEx::FindToken(LONG p) const {
  // Relies on the tokens being in order of position, so the first and last bound them all.
  if (!m_tokens.empty() && p >= m_tokens.front().start && p <= m_tokens.back().start + m_tokens.back().length) {
    // Both borders are excluded: for a token from 5 to 8, positions 6 and 7 find it, while 5 and 8
    // come back as an empty range. Callers test cpMin against cpMax to see whether a token was
    // hit.
    for (const RecipientToken& t : m_tokens)
      if (t.start < p && p < t.start + t.length) return {t.start, t.start + t.length};
  }
  return {p, p};
}

// Works in the positions from before the removal. With tokens at 0 to 3 and 5 to 8, removing 0 to
// 5 drops the first and moves the second to start at 0.
void CRichEditCtrlEx::RemoveTokenRange(CHARRANGE range) {
  const LONG a = std::min(range.cpMin, range.cpMax), b = std::max(range.cpMin, range.cpMax);
  if (m_tokens.empty() || a == b || a >= m_tokens.back().start + m_tokens.back().length) return;
  if (a <= m_tokens.front().start && b >= m_tokens.back().start + m_tokens.back().length) {
    m_tokens.clear();
    return;
  }
  std::vector<RecipientToken> kept;
  for (RecipientToken& t : m_tokens) {
    const LONG end = t.start + t.length;
    if (end <= a) {
      kept.push_back(t);
    } else if (t.start >= b) {
      t.start -= b - a;
      kept.push_back(t);
    } else if (t.start >= a && end <= b) {
      continue;  // removed with the range
    } else {
      kept.push_back(t);  // cut only partly: the next resynchronisation decides
    }
  }
  m_tokens.swap(kept);
}

BOOL CRichEditCtrlEx::IsSelectionUnderlined() const {
  CHARFORMAT2W format{};
  const DWORD mask = GetSelectionCharFormat(format);
  // The returned mask has a bit set only where the whole selection agrees, so a partly underlined
  // selection counts as not underlined.
  return (mask & CFM_UNDERLINE) && (format.dwEffects & CFE_UNDERLINE);
}

void CRichEditCtrlEx::ResyncTokens() {
  // m_selection still holds the selection from before the edit, which is the text the edit
  // replaced.
  RemoveTokenRange(m_selection);
  if (m_tokens.empty()) return;
  HideSelection(TRUE, FALSE);
  GetSel(m_selection);
  std::u16string text = Text();
  ReplaceAll(text, u"\r\n", u"|");
  std::vector<RecipientToken> found;
  size_t from = 0;
  for (RecipientToken& token : m_tokens) {
    while (true) {
      // Searching goes on behind the previous match, so two tokens with the same text find two
      // different occurrences.
      const size_t at = text.find(token.text, from);
      if (at == std::u16string::npos || token.text.empty()) break;
      SetSel(static_cast<long>(at), static_cast<long>(at) + 1);
      // The underline tells a token from the same name typed as plain text; a plain match is
      // passed over and the search continues.
      const bool underlined = IsSelectionUnderlined();
      from = at + token.text.size();
      if (underlined) {
        token.start = static_cast<LONG>(at);
        found.push_back(token);
        break;
      }
    }
  }
  m_tokens.swap(found);
  // The underline tests moved the real selection, so the user's is put back before it is shown
  // again.
  SetSel(m_selection);
  HideSelection(FALSE, FALSE);
}

void CRichEditCtrlEx::OnTextChanged() {
  // The flag covers a single notification and is spent here.
  if (m_skipChange) {
    m_skipChange = FALSE;
    return;
  }
  if (CharCount() == 0)
    m_tokens.clear();
  else
    ResyncTokens();
  TakeState();
}

void CRichEditCtrlEx::OnChangeReflect() {
  if (m_changeHandled)
    m_changeHandled = FALSE;
  else
    OnTextChanged();
}

void CRichEditCtrlEx::OnKeyDown(UINT nChar, UINT, UINT) {
  // Set before Default() so that the control's own deletion is not resynchronised; OnBackspace or
  // OnDelete updates the tokens from the earlier selection.
  if (nChar == VK_BACK || nChar == VK_DELETE) m_skipChange = TRUE;
  if (nChar == 'V' && GetKeyState(VK_CONTROL) < 0) {
    // Pasting as plain text brings in no foreign formatting. The return skips Default(), which
    // would hand the same key to the control as well.
    PasteSpecial(CF_TEXT);
    TakeState();
    return;
  }
  CHARRANGE before{};
  // Must be read before Default(), since a deletion leaves nothing of the old range to ask for.
  GetSel(before);
  if (before.cpMin == before.cpMax) SetSelectionCharFormat(m_defaultFormat);
  Default();
  CHARRANGE after{};
  GetSel(after);
  if (after.cpMin == after.cpMax) SetSelectionCharFormat(m_defaultFormat);
  switch (nChar) {
    case VK_LEFT:
    case VK_UP:
    case VK_RIGHT:
    case VK_DOWN:
      OnArrowKey(nChar, after);
      break;
    case VK_BACK:
      OnBackspace(before);
      break;
    case VK_DELETE:
      OnDelete(before);
      break;
    case VK_END:
    case VK_HOME:
      OnHomeEnd(nChar, after);
      break;
    default:
      break;
  }
  // A key that changed nothing leaves no skip behind for a later change.
  if (nChar == VK_BACK || nChar == VK_DELETE) m_skipChange = FALSE;
  TakeState();
}

void CRichEditCtrlEx::OnArrowKey(UINT key, CHARRANGE s) {
  switch (key) {
    case VK_LEFT:
      Caret(FindToken(s.cpMin).cpMin);
      break;
    case VK_RIGHT:
      Caret(FindToken(s.cpMax).cpMax);
      break;
    default: {
      const CHARRANGE t = FindToken(s.cpMin);
      // Up and Down go to the nearer border, a tie to the right one: in a token from 4 to 10, a
      // caret at 6 goes to 4 and one at 7 goes to 10.
      Caret(s.cpMin - t.cpMin >= t.cpMax - s.cpMax ? t.cpMax : t.cpMin);
      break;
    }
  }
}

void CRichEditCtrlEx::OnHomeEnd(UINT key, CHARRANGE s) {
  if (GetKeyState(VK_SHIFT) < 0) {
    // With Shift held the selection only grows outward, until neither end lies inside a token.
    Select(std::min(FindToken(s.cpMin).cpMin, s.cpMin), std::max(FindToken(s.cpMax).cpMax, s.cpMax));
    return;
  }
  if (key == VK_END) {
    const CHARRANGE t = FindToken(s.cpMax);
    if (t.cpMin != t.cpMax) Caret(t.cpMax);
  } else {
    const CHARRANGE t = FindToken(s.cpMin);
    if (t.cpMin != t.cpMax) Caret(t.cpMin);
  }
}

// After the control removed the character `removed` next to the caret: a
// token that held `probe` goes whole (its rest cleared), else only that character.
void CRichEditCtrlEx::RemoveTokenOrCharacter(LONG probe, CHARRANGE removed) {
  const CHARRANGE t = FindToken(probe);
  if (t.cpMin == t.cpMax) {
    RemoveTokenRange(removed);
    return;
  }
  // The control has already taken one character: of a token listed at 5 to 8, what remains is 5 to
  // 7. The list still has the old positions, so RemoveTokenRange gets the full range and later
  // tokens move by the whole length.
  SetSel(t.cpMin, t.cpMax - 1);
  m_skipChange = TRUE;
  Clear();
  RemoveTokenRange(t);
}

// The probe has to lie strictly inside the token: with the caret at 8, behind a token from 5 to 8,
// Backspace asks at 7. OnDelete, with the caret in front at 5, asks at 6.
void CRichEditCtrlEx::OnBackspace(CHARRANGE s) {
  if (s.cpMin == s.cpMax && s.cpMin > 0)
    RemoveTokenOrCharacter(s.cpMin - 1, {s.cpMin - 1, s.cpMin});
  else
    RemoveTokenRange(s);
}

void CRichEditCtrlEx::OnDelete(CHARRANGE s) {
  if (s.cpMin == s.cpMax)
    RemoveTokenOrCharacter(s.cpMin + 1, {s.cpMin, s.cpMin + 1});
  else
    RemoveTokenRange(s);
}

void CRichEditCtrlEx::OnKeyUp(UINT, UINT, UINT) {
  Default();
  if (GetModify()) {
    m_changeHandled = TRUE;
    // An unchanged length since the last TakeState is taken to mean that the edit has already been
    // accounted for.
    if (CharCount() == m_textLength) {
      SetModify(FALSE);
      m_changeHandled = FALSE;
      return;
    }
    OnTextChanged();
  }
  SetModify(FALSE);
}

void CRichEditCtrlEx::OnLButtonDown(UINT, CPoint point) {
  m_anchor = CharFromPos(point);
  // The control sets a caret of its own here, so the token selection has to follow it.
  Default();
  const CHARRANGE t = FindToken(m_anchor);
  if (t.cpMin != t.cpMax)
    Select(t.cpMin, t.cpMax);
  else
    Caret(m_anchor);
}

void CRichEditCtrlEx::OnMouseMove(UINT nFlags, CPoint point) {
  if (!(nFlags & MK_LBUTTON)) {
    Default();
    return;
  }
  const LONG p = CharFromPos(point);
  const CHARRANGE at = FindToken(p), from = FindToken(m_anchor);
  // Default() is left out while dragging, so this selection stands. It spans the tokens at both
  // ends: pressed inside a token from 5 to 8 and dragged to plain text at 12, it is 5 to 12;
  // dragged back to 2, it is 2 to 8.
  Select(std::min(at.cpMin, from.cpMin), std::max(at.cpMax, from.cpMax));
}

void CRichEditCtrlEx::OnLButtonUp(UINT, CPoint) {
  Default();
  TakeState();
}

// Needs a range of at least one character. It restores the range with SetSel, leaving m_selection
// alone.
int CRichEditCtrlEx::GetSelectionTokenEnds(CHARRANGE range) {
  int ends = 0;
  SetSel(range.cpMin, range.cpMin + 1);
  if (IsSelectionUnderlined()) ends |= 1;
  SetSel(range.cpMax - 1, range.cpMax);
  if (IsSelectionUnderlined()) ends |= 2;
  SetSel(range);
  return ends;
}

void CRichEditCtrlEx::SelectTokenAtEnd(int which, CHARRANGE range) {
  const LONG at = which == 0 ? range.cpMin : range.cpMax;
  const CHARRANGE t = FindToken(at);
  Select(t.cpMin, t.cpMax);
}

void CRichEditCtrlEx::OnLButtonDblClk(UINT, CPoint) {
  Default();
  CHARRANGE s{};
  GetSel(s);
  if (s.cpMax - s.cpMin < 1) return;
  const int ends = GetSelectionTokenEnds(s);
  if (ends == 3) {
    // The word the control selected may begin on the token's border, which FindToken does not
    // count as inside, hence the step of one.
    const CHARRANGE t = FindToken(s.cpMin + 1);
    Select(t.cpMin, t.cpMax);
  } else if (ends == 1) {
    SelectTokenAtEnd(0, s);
  } else if (ends == 2) {
    SelectTokenAtEnd(1, s);
  }
}

LRESULT CRichEditCtrlEx::OnProtected(const ENPROTECTED* p) {
  if (!p) return 1;
  // An empty range touches no protected character, and copying below changes nothing, so both are
  // allowed.
  if (p->chrg.cpMin == p->chrg.cpMax) return 0;
  if (p->msg == WM_COPY) return 0;
  if (p->msg == EM_PASTESPECIAL) {
    if (OpenClipboard(m_hWnd)) {
      if (IsClipboardFormatAvailable(CF_TEXT)) SetSelectionCharFormat(m_defaultFormat);
      CloseClipboard();
    }
    return 0;
  }
  if (p->msg == 0 && p->wParam == 0 && p->lParam == 0) return 1;
  // The edit is allowed, but the token's formatting goes first; ResyncTokens drops a name that is
  // no longer underlined.
  SetSelectionCharFormat(m_defaultFormat);
  return 0;
}

// With the token "Ann", "Bob Ann; Cy" first becomes "Bob ;Ann;; Cy", and joining the double
// separators gives "Bob ;Ann; Cy". Leading blanks and separators go beforehand, so the list does
// not start with an empty name.
void CRichEditCtrlEx::NormalizeNameText(std::u16string& text) const {
  ReplaceAll(text, u"\r\n", u";");
  TrimLeadingBlanks(text);
  while (!text.empty() && text[0] == u';') {
    size_t n = 0;
    while (n < text.size() && text[n] == u';') ++n;
    text.erase(0, n);
    TrimLeadingBlanks(text);
  }
  if (m_tokens.empty()) return;
  size_t from = 0;
  for (const RecipientToken& token : m_tokens) {
    if (token.text.empty()) continue;
    size_t at = text.find(token.text, from);
    if (at == std::u16string::npos) continue;
    // A token at the very start gets no separator before it; at++ keeps the index on the token
    // after the insertion.
    if (at != 0) text.insert(at++, 1, u';');
    const size_t after = at + token.text.size();
    text.insert(after, 1, u';');
    from = after + 1;
  }
  ReplaceAll(text, u";;", u";");
  ReplaceAll(text, u"; ;", u";");
}

void CRichEditCtrlEx::GetNameList(const std::u16string& text, std::u16string& out) const {
  std::u16string normalized = text;
  NormalizeNameText(normalized);
  std::vector<std::u16string> names;
  SplitSemicolonList(normalized.c_str(), names);
  // Text that yields no names is handed back in its normalised form.
  if (names.empty()) {
    out = normalized;
    return;
  }
  out.clear();
  for (const std::u16string& name : names) out += name + u";";
}
