// An owner-drawn static that shows a one-line link and, when clicked or
// when the space bar is released on it, opens a web or mail address with
// the shell, mails to it, or calls a function of its owner. The dialog item
// (or the creating code) gives it SS_OWNERDRAW and SS_NOTIFY.
#pragma once

#include "mfc/afxwin.h"

// Posted to the parent when the link's hover state changed in a popup pane.
#define WM_LINK_HOTCHANGED 0x658

typedef void (*LinkCallback)(LONG_PTR argument);

class CLink : public CStatic {
 public:
  enum Action { kOpen = 0, kMail = 1, kCallback = 2 };

  CLink() = default;
  ~CLink() override;

  void SetAction(int action, LPCWSTR target, LinkCallback callback);
  void SetCallbackParam(LONG_PTR argument) { m_callbackArgument = argument; }
  void SetText(LPCWSTR text) { m_text = text; }
  // Theme mode selects the link colour and allows hover underlining; callers
  // pass whether the host shows a ribbon.
  void SetThemeMode(BOOL themeMode) { m_themeMode = themeMode; }
  void SetInPopupPane(BOOL inPopupPane) { m_inPopupPane = inPopupPane; }
  BOOL IsHot() const { return m_hot; }
  // The underlined (SetHot) or plain font of the host's UI face.
  void SetHot();
  void ClearHot();

  BOOL DestroyWindow() override { return CStatic::DestroyWindow(); }
  // The space bar released on the link runs it.
  BOOL PreTranslateMessage(MSG* pMsg) override;
  void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) override;

 protected:
  BOOL m_hot = FALSE;
  BOOL m_themeMode = FALSE;
  CFont m_font;
  int m_action = kOpen;
  CString m_target;
  LinkCallback m_callback = nullptr;
  CString m_text;
  BOOL m_inPopupPane = FALSE;
  LONG_PTR m_callbackArgument = 0;

  afx_msg void OnClicked();
  afx_msg void OnMouseMove(UINT nFlags, CPoint point);
  afx_msg void OnMouseLeave();
  DECLARE_MESSAGE_MAP()

 private:
  void Run();
  void UseFont(bool underline);
  // The pane's popup window: the fourth ancestor, the fifth in theme mode;
  // null when the walk runs out or reaches the host's main window.
  HWND PopupWindow() const;
};
