#include "extpolicy/Revocation.h"

#include <string>

#include "extpolicy/ServiceClient.h"
#include "rms/DocumentRecords.h"
#include "rms/RmsSecurityContext.h"
#include "shell/HostHft.h"
#include "shell/QIPCPlgApp.h"
#include "win32/dialog.h"

namespace {

// The open context holding a deferred denial, or null.
RmsDocContext* ContextWithPendingDenial() {
  const int32_t count = theApp.GetDocContextCount();
  for (int32_t i = 0; i < count; ++i) {
    RmsDocContext* open = nullptr;
    if (theApp.GetDocContextAt(i, &open) == 0 && open && open->securityContext &&
        open->securityContext->GetPendingDenial().pending) {
      return open;
    }
  }
  return nullptr;
}

// With no modal dialog open: the document goes (or, in an embedded host,
// the main window), and the reason is shown; `stopTimer` then stops the
// timer that led here.
void CloseAndReport(HostDocument doc, HWND mainWindow, const PendingDenial& denial, void (CQIPCPlgApp::*stopTimer)()) {
  const WCHAR* text = denial.text.c_str();
  if (HostAppIsEmbedded()) {
    if (PendingServiceError* error = theApp.m_pendingServiceError) {
      error->pending = 1;
      error->code = denial.code;
      error->owner = GetParent(mainWindow);
      error->text = denial.text;
    }
    DestroyWindow(mainWindow);
  } else if (denial.closeFlag1 && HostDocIsModified(doc)) {
    // Changes are about to be lost: the reason comes first.
    (theApp.*stopTimer)();
    ReportServiceError(denial.code, text, nullptr);
    HostDocClose(doc, denial.closeFlag1, denial.closeFlag2, 0);
  } else {
    HostDocClose(doc, denial.closeFlag1, denial.closeFlag2, 0);
    PostServiceError(denial.code, text);
  }
  (theApp.*stopTimer)();
}

}  // namespace

int32_t RevokeWatchedDocument(int32_t closeFlag1, int32_t closeFlag2, int32_t code, const WCHAR* text) {
  // The document the timer watched, not whichever is active now; gone, it
  // has nothing left to revoke.
  RmsDocContext* context = theApp.GetRevocationTimerContext();
  if (!context || !theApp.IsOpenDocContext(context) || !context->document || !HostAppGetActiveDoc()) return 0;
  HostDocument doc = context->document;
  HWND mainWindow = HostAppGetMainWindow();
  const PendingDenial denial{1, closeFlag1, closeFlag2, code, text ? text : u""};
  if (IsWindowEnabled(mainWindow)) {
    CloseAndReport(doc, mainWindow, denial, &CQIPCPlgApp::StopRevocationTimer);
    return 1;
  }
  // A modal dialog is open: it is cancelled, and the close waits for the
  // host's window to be enabled again.
  HWND active = GetActiveWindow();
  if (!active || active == mainWindow) return 0;
  if (SendMessageW(active, WM_COMMAND, IDCANCEL, 0) != 0 && SendMessageW(active, WM_COMMAND, IDNO, 0) != 0) {
    EndDialog(active, IDCANCEL);
  }
  if (context->securityContext) context->securityContext->SetPendingDenial(denial);
  theApp.StartDeferredRevocationTimer();
  theApp.StopRevocationTimer();
  return 1;
}

void CompletePendingDenial(HWND, UINT, UINT_PTR, DWORD) {
  RmsDocContext* context = ContextWithPendingDenial();
  if (!context || !context->document) {
    // Its document went meanwhile: nothing is left to wait for.
    theApp.StopDeferredRevocationTimer();
    return;
  }
  HWND mainWindow = HostAppGetMainWindow();
  if (IsWindowEnabled(mainWindow)) {
    const PendingDenial denial = context->securityContext->GetPendingDenial();
    context->securityContext->SetPendingDenial(PendingDenial{});
    CloseAndReport(context->document, mainWindow, denial, &CQIPCPlgApp::StopDeferredRevocationTimer);
    return;
  }
  HWND active = GetActiveWindow();
  if (!active || active == mainWindow) return;
  if (SendMessageW(active, WM_COMMAND, IDCANCEL, 0) != 0) EndDialog(active, IDCANCEL);
}
