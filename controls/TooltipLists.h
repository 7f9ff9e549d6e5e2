// List controls that show a tooltip with an item's whole text: a check
// list box through MFC's own tooltips (two rights explain themselves
// instead), and a combo box that shows a truncated entry (its text, its
// edit part's, or an item of its open list) in one small tooltip window
// shared by every such combo box.
#pragma once

#include <map>

#include "mfc/afxcmn.h"
#include "mfc/afxwin.h"

class CTTCheckListBox : public CCheckListBox {
  DECLARE_DYNAMIC(CTTCheckListBox)

 public:
  ~CTTCheckListBox() override = default;
  void PreSubclassWindow() override;
  // The item nearest the point, whether or not the point lies inside it.
  INT_PTR OnToolHitTest(CPoint point, TOOLINFOW* pTI) const override;

 protected:
  afx_msg BOOL OnToolTipText(UINT id, NMHDR* pNMHDR, LRESULT* pResult);
  DECLARE_MESSAGE_MAP()
};

class CTTComboBox : public CComboBox {
 public:
  CTTComboBox();
  ~CTTComboBox() override;

  // The drop list, or null when its handle is not a window.
  CWnd* GetListBox() const;
  void PreSubclassWindow() override;

  RECT m_buttonRect{};
  COMBOBOXINFO m_info{};

  // Shared by every combo box of the module; a shown tooltip hides itself
  // after 9000 ms.
  static HWND s_tooltip;
  static HFONT s_font;
  static std::map<HWND, WNDPROC> s_procs;        // subclassed lists, edits and the tooltip
  static std::map<HWND, CTTComboBox*> s_owners;  // a list or edit to its combo box
  static int s_tooltipItem;
  static BOOL s_hoverTracking;

 protected:
  afx_msg void OnMouseMove(UINT nFlags, CPoint point);
  afx_msg void OnLButtonDown(UINT nFlags, CPoint point);
  afx_msg void OnMouseHover(UINT nFlags, CPoint point);
  afx_msg void OnMouseLeave();
  afx_msg void OnDropDown();
  DECLARE_MESSAGE_MAP()
};
