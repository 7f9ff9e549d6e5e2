// The recipient box of the restrict-access dialog: a rich edit in which
// names are separated by "; ", and a name the mail program resolved stands
// as a token (underlined and protected) that the caret never enters, a
// click or double click selects whole, Backspace and Delete remove whole,
// and a drag selects whole. The box keeps its list of tokens in step with
// every edit. It belongs to the user-interface thread.
#pragma once

#include <string>
#include <vector>

#include "mfc/afxcmn.h"

struct RecipientToken {
  LONG start = 0;   // character position (a line break counts one)
  LONG length = 0;  // characters
  std::u16string text;
};

class CRichEditCtrlEx : public CRichEditCtrl {
  DECLARE_DYNAMIC(CRichEditCtrlEx)

 public:
  CRichEditCtrlEx();
  ~CRichEditCtrlEx() override = default;

  // Once the window exists: default format, change and protected
  // notifications, no undo, and the length and selection taken.
  void InitFormat();
  // Appends at the end: kind 1 a token, kind 0 plain text; each followed by "; ".
  void AppendName(const std::u16string& text, int kind);
  // The whole text becomes the names of a ';'-list, each as a token.
  void SetResolvedNames(const std::u16string& list);
  // The whole text becomes plain text; the tokens go at the next resynchronisation.
  void SetPlainText(const std::u16string& text);
  void RemoveTrailingSeparator();
  void ClearTokens() { m_tokens.clear(); }
  // Empties the box (its change notification skipped) and its token list.
  void ClearText();
  // The box's text as a ';'-list in which every token stands between separators.
  void NormalizeNameText(std::u16string& text) const;
  // The normalised names, each followed by ';' ("a;b;").
  void GetNameList(const std::u16string& text, std::u16string& out) const;
  // Non-zero refuses the edit of protected characters.
  LRESULT OnProtected(const ENPROTECTED* notification);

  const std::vector<RecipientToken>& Tokens() const { return m_tokens; }
  // The text as the window gives it (CR LF for line breaks).
  std::u16string Text() const;

 protected:
  void AddToken(LONG start, const std::u16string& text);
  // The token strictly holding `position`, else (position, position).
  CHARRANGE FindToken(LONG position) const;
  // After the characters [a, b) were removed.
  void RemoveTokenRange(CHARRANGE range);
  void ResyncTokens();
  BOOL IsSelectionUnderlined() const;
  // Bit 0: the range's first character is underlined; bit 1: its last.
  int GetSelectionTokenEnds(CHARRANGE range);
  // Selects the token holding the range's start (which 0) or end (which 1),
  // or puts the caret there when it holds none.
  void SelectTokenAtEnd(int which, CHARRANGE range);
  void OnTextChanged();
  void OnArrowKey(UINT key, CHARRANGE after);
  void OnHomeEnd(UINT key, CHARRANGE after);
  void RemoveTokenOrCharacter(LONG probe, CHARRANGE removed);
  void OnBackspace(CHARRANGE before);
  void OnDelete(CHARRANGE before);

  afx_msg void OnKeyDown(UINT nChar, UINT nRepCnt, UINT nFlags);
  afx_msg void OnKeyUp(UINT nChar, UINT nRepCnt, UINT nFlags);
  afx_msg void OnLButtonDown(UINT nFlags, CPoint point);
  afx_msg void OnLButtonUp(UINT nFlags, CPoint point);
  afx_msg void OnLButtonDblClk(UINT nFlags, CPoint point);
  afx_msg void OnMouseMove(UINT nFlags, CPoint point);
  afx_msg void OnChangeReflect();

  DECLARE_MESSAGE_MAP()

 private:
  LONG CharCount() const;
  void Select(LONG start, LONG end);
  void Caret(LONG position) { Select(position, position); }
  // The selection into m_selection; an empty one gets the default format.
  void TakeSelection();
  // m_textLength and the selection.
  void TakeState();

  CHARRANGE m_selection{0, 0};
  LONG m_anchor = 0;
  LONG m_textLength = 0;
  BOOL m_skipChange = FALSE;
  BOOL m_changeHandled = FALSE;
  CHARFORMAT2W m_defaultFormat{};
  std::vector<RecipientToken> m_tokens;
};
