// The message window: a hidden view that worker threads (and handlers that
// must not do the work themselves) post to, so that the work runs on the
// user-interface thread. What a message carries belongs to its handler.
#pragma once

#include "host/host_types.h"
#include "mfc/afxwin.h"

// wParam: a host wide string holding a file path, destroyed by the handler.
inline constexpr UINT kOpenPathMessage = 0x4BD;
// Neither parameter is read: starts the log-server check timer on the
// window's thread (CQIPCPlgApp::StartLogServerCheckTimer from a worker).
inline constexpr UINT kStartLogServerCheckTimerMessage = 0x4C8;

class CMessageView : public CView {
  DECLARE_DYNCREATE(CMessageView)

 public:
  CMessageView() = default;
  ~CMessageView() override;

 protected:
  void PreSubclassWindow() override;
  void OnDraw(CDC* pDC) override;

  // wParam: the service's 32-bit error code; lParam: a new[] wide text or
  // null. Shows the error, then frees the text.
  afx_msg LRESULT OnServiceError(WPARAM wParam, LPARAM lParam);
  // wParam: a host wide string holding the path; opens it in the host.
  afx_msg LRESULT OnOpenPath(WPARAM wParam, LPARAM lParam);
  // Writes the usage log held in memory and starts its resending.
  afx_msg LRESULT OnFlushUsageLog(WPARAM wParam, LPARAM lParam);
  afx_msg LRESULT OnStartLogServerCheckTimer(WPARAM wParam, LPARAM lParam);
  afx_msg void OnPaint();
  afx_msg void OnSize(UINT nType, int cx, int cy);

  DECLARE_MESSAGE_MAP()
};

// Hands the path to the message window, which opens it on the
// user-interface thread and destroys the string. Without a window, or when
// the post fails, the string is destroyed here.
void PostOpenPathToMessageWindow(WStr path);
