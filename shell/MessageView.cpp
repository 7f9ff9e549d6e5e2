#include "shell/MessageView.h"

#include "extpolicy/AuditLogger.h"
#include "extpolicy/ServiceClient.h"
#include "shell/HostHft.h"
#include "shell/QIPCPlgApp.h"
#include "win32/window.h"

namespace {
// Never shown, so no size of its own.
constexpr DWORD kMessageWindowStyle = 0x40000;
}  // namespace

IMPLEMENT_DYNCREATE(CMessageView, CView)

CMessageView::~CMessageView() {
  // A view whose window was destroyed elsewhere deletes itself; the
  // application object must not keep it then.
  if (theApp.m_messageWindow == this) theApp.m_messageWindow = nullptr;
}

BEGIN_MESSAGE_MAP(CMessageView, CView)
  ON_MESSAGE(kServiceErrorMessage, &CMessageView::OnServiceError)
  ON_MESSAGE(kOpenPathMessage, &CMessageView::OnOpenPath)
  ON_MESSAGE(kFlushUsageLogMessage, &CMessageView::OnFlushUsageLog)
  ON_MESSAGE(kStartLogServerCheckTimerMessage, &CMessageView::OnStartLogServerCheckTimer)
  ON_WM_PAINT()
  ON_WM_SIZE()
END_MESSAGE_MAP()

void CMessageView::PreSubclassWindow() {}

void CMessageView::OnDraw(CDC*) {}

LRESULT CMessageView::OnServiceError(WPARAM wParam, LPARAM lParam) {
  const auto code = static_cast<int32_t>(static_cast<uint32_t>(wParam));
  WCHAR* text = reinterpret_cast<WCHAR*>(lParam);
  // The table of the service's codes, with this window owning the box.
  ReportServiceError(code, text, m_hWnd);
  delete[] text;
  return 0;
}

LRESULT CMessageView::OnOpenPath(WPARAM wParam, LPARAM) {
  WStr path = reinterpret_cast<WStr>(wParam);
  if (!path) return 0;
  HostDocOpen(HostWideStringGetBuffer(path), nullptr, TRUE, TRUE);
  HostWideStringDestroy(path);
  return 0;
}

LRESULT CMessageView::OnFlushUsageLog(WPARAM, LPARAM) {
  AuditLogger* logger = theApp.m_auditLogger;
  if (!logger) return 0;
  logger->WriteLocalLogFile();
  logger->StartResendThread();
  return 0;
}

LRESULT CMessageView::OnStartLogServerCheckTimer(WPARAM, LPARAM) {
  theApp.StartLogServerCheckTimer();
  return 0;
}

// Nothing is drawn. The window core keeps no update region, so handling the
// message is all its validation takes.
void CMessageView::OnPaint() {}

void CMessageView::OnSize(UINT nType, int cx, int cy) { CView::OnSize(nType, cx, cy); }

void PostOpenPathToMessageWindow(WStr path) {
  if (!path) return;
  HWND window = theApp.m_messageWindow ? theApp.m_messageWindow->GetSafeHwnd() : nullptr;
  if (!window || !PostMessageW(window, kOpenPathMessage, reinterpret_cast<WPARAM>(path), 0)) {
    HostWideStringDestroy(path);
  }
}

void CQIPCPlgApp::CreateMessageWindow() {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (m_messageWindow || HostAppIsNoUIMode()) return;
  auto* view = static_cast<CMessageView*>(RUNTIME_CLASS(CMessageView)->CreateObject());
  if (!view) return;
  const CRect empty;
  // A view that cannot make its window deletes itself.
  if (!view->Create(nullptr, kMessageWindowName, kMessageWindowStyle, empty, CWnd::GetDesktopWindow(), 0, nullptr)) {
    return;
  }
  m_messageWindow = view;
  m_messageWindowThread = GetCurrentThreadId();
}

void CQIPCPlgApp::DestroyMessageWindow() {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  CMessageView* view = m_messageWindow;
  if (!view) return;
  m_messageWindow = nullptr;
  // A destroyed window's waiting messages are dropped: free what they carry.
  if (HWND window = view->GetSafeHwnd()) {
    MSG msg;
    while (PeekMessageW(&msg, window, kServiceErrorMessage, kOpenPathMessage, PM_REMOVE)) {
      if (msg.message == kServiceErrorMessage) delete[] reinterpret_cast<WCHAR*>(msg.lParam);
      if (msg.message == kOpenPathMessage && msg.wParam) HostWideStringDestroy(reinterpret_cast<WStr>(msg.wParam));
    }
  }
  delete view;
}
