// Edits that accept only the text of one kind of value, tested key by key
// while the user types (EditGrammar.h), and a combo box whose edit part is
// an unsigned-number edit. Pasted text and text set by program are not
// filtered; CheckText classifies whatever the window holds.
#pragma once

#include "controls/EditGrammar.h"
#include "mfc/afxwin.h"

// A signed whole number with an optional trailing degree sign (U+00BA).
class CIntegerEdit : public CEdit {
 public:
  ~CIntegerEdit() override = default;
  int CheckText() const;
  // The number of the text, clamped to the range of int; 0 when invalid.
  int GetValue() const;
  // "%d" of the value, followed by the unit sign unless it is 0.
  void SetValue(int value, WCHAR unit);

 protected:
  afx_msg void OnChar(UINT nChar, UINT nRepCnt, UINT nFlags);
  DECLARE_MESSAGE_MAP()
};

// An unsigned whole number with an optional trailing "%".
class CUIntegerEdit : public CEdit {
 public:
  ~CUIntegerEdit() override = default;
  int CheckText() const;
  UINT GetValue() const;
  void SetValue(UINT value, WCHAR unit);

 protected:
  afx_msg void OnChar(UINT nChar, UINT nRepCnt, UINT nFlags);
  DECLARE_MESSAGE_MAP()
};

// A decimal number with the decimal separator of the host's UI language.
class CFloatEdit : public CEdit {
 public:
  ~CFloatEdit() override = default;
  int CheckText() const;
  // The value rounded to two decimals; 0 unless the text is complete.
  float GetValue() const;
  // "%.2f" of the value with the language's separator.
  void SetValue(float value);

 protected:
  afx_msg void OnChar(UINT nChar, UINT nRepCnt, UINT nFlags);
  DECLARE_MESSAGE_MAP()
};

// Pages and page ranges such as 1-3,5,9-* ("*" is the last page).
class CPageNoInputEdit : public CEdit {
 public:
  ~CPageNoInputEdit() override = default;
  int CheckText() const;

 protected:
  afx_msg void OnChar(UINT nChar, UINT nRepCnt, UINT nFlags);
  DECLARE_MESSAGE_MAP()
};

// A combo box whose edit part is a CUIntegerEdit: the member binds to the
// window that asks for an edit's colours first (the edit part).
class CFontSizeComboBox : public CComboBox {
 public:
  ~CFontSizeComboBox() override = default;
  CUIntegerEdit m_edit;

 protected:
  afx_msg HBRUSH OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor);
  afx_msg void OnDestroy();
  DECLARE_MESSAGE_MAP()
};
