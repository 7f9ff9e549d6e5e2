/*
 * Filters typed characters in edits for whole numbers, decimals and page ranges. Each OnChar gets
 * a verdict on the key from its own filter function and hands it to PassKey, which may also
 * classify the text the key would leave. Only when PassKey returns true does Default send the
 * message on to the edit, so a refused key changes nothing. CheckText and the GetValue methods
 * read the window's text anew on each call; no value is cached here. The combo box attaches its
 * edit member when the edit part first asks for its colours.
 */
#include "controls/NumericEdits.h"

#include <string>

#include "shell/Helpers.h"

namespace {

std::u16string TextOf(const CWnd& wnd) {
  CString text;
  wnd.GetWindowText(text);
  return text.Str();
}

// Whether a key goes on to the edit's own handling: keys outside the set
// beep, and a key that would make the text invalid is dropped silently.
bool PassKey(const CEdit& edit, WCHAR key, KeyVerdict verdict, int (*classify)(std::u16string_view)) {
  switch (verdict) {
    case KeyVerdict::Beep:
      MessageBeep(0);
      return false;
    case KeyVerdict::Drop:
      return false;
    case KeyVerdict::Pass:
      return true;
    case KeyVerdict::Classify:
      break;
  }
  // The test is made on the text as it would be after the key, with the selection from start to
  // end taken into account, because the edit itself has not changed yet.
  int start = 0, end = 0;
  edit.GetSel(start, end);
  // Only kTextInvalid stops the key; any other class passes, so a number can be typed through its
  // unfinished stages.
  return classify(TextAfterKey(TextOf(edit), start, end, key)) != kTextInvalid;
}

}  // namespace

BEGIN_MESSAGE_MAP(CIntegerEdit, CEdit)
  ON_WM_CHAR()
END_MESSAGE_MAP()

int CIntegerEdit::CheckText() const { return ClassifyIntegerText(TextOf(*this)); }
int CIntegerEdit::GetValue() const { return IntegerTextValue(TextOf(*this)); }
void CIntegerEdit::SetValue(int value, WCHAR unit) { SetWindowText(IntegerValueText(value, unit).c_str()); }
void CIntegerEdit::OnChar(UINT nChar, UINT, UINT) {
  const auto key = static_cast<WCHAR>(nChar);
  if (PassKey(*this, key, FilterIntegerKey(key), &ClassifyIntegerText)) Default();
}

BEGIN_MESSAGE_MAP(CUIntegerEdit, CEdit)
  ON_WM_CHAR()
END_MESSAGE_MAP()

int CUIntegerEdit::CheckText() const { return ClassifyUIntegerText(TextOf(*this)); }
UINT CUIntegerEdit::GetValue() const { return UIntegerTextValue(TextOf(*this)); }
void CUIntegerEdit::SetValue(UINT value, WCHAR unit) { SetWindowText(IntegerValueText(value, unit).c_str()); }
void CUIntegerEdit::OnChar(UINT nChar, UINT, UINT) {
  const auto key = static_cast<WCHAR>(nChar);
  if (PassKey(*this, key, FilterUIntegerKey(key), &ClassifyUIntegerText)) Default();
}

BEGIN_MESSAGE_MAP(CFloatEdit, CEdit)
  ON_WM_CHAR()
END_MESSAGE_MAP()

int CFloatEdit::CheckText() const { return ClassifyFloatText(TextOf(*this)); }
float CFloatEdit::GetValue() const { return FloatTextValue(TextOf(*this)); }
void CFloatEdit::SetValue(float value) {
  std::u16string text = FloatValueText(value);
  // The separator is adapted before the text reaches the window, in line with OnChar, which
  // filters keys by the same UI language.
  LocalizeDecimalSeparator(text, FALSE);
  SetWindowText(text.c_str());
}
void CFloatEdit::OnChar(UINT nChar, UINT, UINT) {
  const auto key = static_cast<WCHAR>(nChar);
  if (PassKey(*this, key, FilterFloatKey(key, UiLanguageUsesDecimalComma() != FALSE), &ClassifyFloatText)) Default();
}

BEGIN_MESSAGE_MAP(CPageNoInputEdit, CEdit)
  ON_WM_CHAR()
END_MESSAGE_MAP()

int CPageNoInputEdit::CheckText() const { return ClassifyPageRangeText(TextOf(*this)); }
void CPageNoInputEdit::OnChar(UINT nChar, UINT, UINT) {
  const auto key = static_cast<WCHAR>(nChar);
  int start = 0, end = 0;
  GetSel(start, end);
  // This filter also needs the current text and selection, as its verdict on a key can depend on
  // where the key lands.
  if (PassKey(*this, key, FilterPageRangeKey(key, TextOf(*this), start, end), &ClassifyPageRangeText)) Default();
}

BEGIN_MESSAGE_MAP(CFontSizeComboBox, CComboBox)
  ON_WM_CTLCOLOR()
  ON_WM_DESTROY()
END_MESSAGE_MAP()

HBRUSH CFontSizeComboBox::OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor) {
  // The edit part sends this message to the combo box before it paints. The m_hWnd test makes the
  // binding happen once, on the first request.
  if (nCtlColor == CTLCOLOR_EDIT && !m_edit.m_hWnd && pWnd) m_edit.SubclassWindow(pWnd->m_hWnd);
  return CComboBox::OnCtlColor(pDC, pWnd, nCtlColor);
}

void CFontSizeComboBox::OnDestroy() {
  // Child windows still exist during the parent's WM_DESTROY, so the member can let go of the edit
  // here, before the window is destroyed.
  if (m_edit.m_hWnd) m_edit.UnsubclassWindow();
  CComboBox::OnDestroy();
}
