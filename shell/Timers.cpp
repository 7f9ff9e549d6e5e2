// The revocation timer, the deferred revocation timer and the log-server
// check timer: thread-less timers on the user-interface thread, all served
// by PluginTimerProc.
#include "shell/Timers.h"

#include <string>
#include <vector>

#include "extpolicy/ServiceClient.h"
#include "rms/DocumentRecords.h"
#include "rms/RmsSecurityContext.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/MessageView.h"
#include "shell/QIPCPlgApp.h"

namespace {

// Without a window the system assigns the id; these are only requests.
constexpr UINT_PTR kRevocationTimerRequest = 1;
constexpr UINT_PTR kDeferredRevocationTimerRequest = 2;
constexpr UINT_PTR kLogServerCheckTimerRequest = 3;
constexpr UINT kDeferredRevocationInterval = 100;
constexpr UINT kLogServerCheckInterval = 50000;

constexpr int32_t kRevokedContent = 1;
constexpr int32_t kRevokedUser = 2;

// Kills the timer behind `id` when it runs; the id reads "not running" after.
void KillRunningTimer(UINT_PTR& id) {
  if (id == kTimerNotRunning) return;
  KillTimer(nullptr, id);
  id = kTimerNotRunning;
}

UINT_PTR StartTimer(UINT_PTR request, UINT interval) {
  const UINT_PTR id = SetTimer(nullptr, request, interval, &PluginTimerProc);
  return id ? id : kTimerNotRunning;
}

// One check of the watched document for revocation of its content, then of
// its user.
void CheckActiveDocumentRevocation() {
  RmsDocContext* context = theApp.GetRevocationTimerContext();
  if (!context || !theApp.IsOpenDocContext(context) || !context->securityContext) {
    theApp.StopRevocationTimer();
    return;
  }
  if (theApp.m_printing) return;
  HostDocument document = HostAppGetActiveDoc();
  if (!document) return;

  CHostWideString fileName;
  GetDocumentFileName(document, fileName);
  // Copies: a revocation the calls carry out may close the document and
  // destroy its context.
  const RmsSecurityContext& security = *context->securityContext;
  const std::u16string serviceUrl = security.GetServiceUrl();
  const std::u16string contentRequest = security.GetContentRevokedRequest();
  const std::u16string userRequest = security.GetUserRevokedRequest();

  int32_t revoked = 0;
  if (CallIsContentRevoked(contentRequest.c_str(), serviceUrl.c_str(), document, &revoked, TRUE) != 0) {
    theApp.StopRevocationTimer();
    return;
  }
  if (revoked) {
    if (RevokeActiveDocument(0, 1, kRevokedContent, fileName.Text()) != 0) theApp.StopRevocationTimer();
    return;
  }
  // The first call may have ended the watch.
  if (theApp.GetRevocationTimerContext() != context) return;

  revoked = 0;
  if (CallIsUserRevoked(userRequest.c_str(), serviceUrl.c_str(), &revoked, TRUE) != 0) {
    theApp.StopRevocationTimer();
    return;
  }
  if (revoked && RevokeActiveDocument(0, 1, kRevokedUser, u"") != 0) theApp.StopRevocationTimer();
}

// Tests every known log server once, as they stood when the tick began, and
// forgets those that no longer answer.
void RecheckKnownLogServers() {
  std::vector<std::u16string> servers;
  const int32_t count = theApp.GetKnownLogServerCount();
  servers.reserve(static_cast<size_t>(count > 0 ? count : 0));
  for (int32_t i = 0; i < count; ++i) servers.push_back(theApp.GetKnownLogServer(i));
  for (const std::u16string& server : servers) {
    if (!CallGetLogInfoCount(server.c_str())) theApp.RemoveKnownLogServer(server.c_str());
  }
}

}  // namespace

void PluginTimerProc(HWND window, UINT message, UINT_PTR id, DWORD time) {
  if (id == kTimerNotRunning) return;
  if (id == theApp.m_revocationTimer) {
    CheckActiveDocumentRevocation();
  } else if (id == theApp.m_deferredRevocationTimer) {
    CompletePendingRevocation(window, message, id, time);
  } else if (id == theApp.GetLogServerCheckTimer()) {
    RecheckKnownLogServers();
  }
}

void CQIPCPlgApp::SetRevocationTimerContext(RmsDocContext* context) { m_revocationTimerContext = context; }

void CQIPCPlgApp::ForgetRevocationTimerContext(RmsDocContext* context) {
  if (!context || context != m_revocationTimerContext) return;
  StopRevocationTimer();
  m_revocationTimerContext = nullptr;
}

void CQIPCPlgApp::StartRevocationTimer() {
  RmsDocContext* context = m_revocationTimerContext;
  if (!context) return;
  // A restart replaces the running timer; the watched context stays.
  KillRunningTimer(m_revocationTimer);
  const UINT interval =
      context->securityContext ? context->securityContext->GetRevocationCheckInterval() : kDefaultRevocationCheckInterval;
  m_revocationTimer = StartTimer(kRevocationTimerRequest, interval);
}

void CQIPCPlgApp::StopRevocationTimer() {
  if (m_revocationTimer == kTimerNotRunning) return;
  KillRunningTimer(m_revocationTimer);
  m_revocationTimerContext = nullptr;
}

void CQIPCPlgApp::StartDeferredRevocationTimer() {
  KillRunningTimer(m_deferredRevocationTimer);
  m_deferredRevocationTimer = StartTimer(kDeferredRevocationTimerRequest, kDeferredRevocationInterval);
}

void CQIPCPlgApp::StopDeferredRevocationTimer() { KillRunningTimer(m_deferredRevocationTimer); }

void CQIPCPlgApp::StartLogServerCheckTimer() {
  // A thread-less timer fires on the thread that set it, in its message
  // loop: a worker (the extended-configuration refresher) has none.
  HWND window = m_messageWindow ? m_messageWindow->GetSafeHwnd() : nullptr;
  if (window && GetCurrentThreadId() != m_messageWindowThread) {
    PostMessageW(window, kStartLogServerCheckTimerMessage, 0, 0);
    return;
  }
  SectionLock lock(&m_timerLock);
  if (m_logServerCheckTimer != kTimerNotRunning) return;
  m_logServerCheckTimer = StartTimer(kLogServerCheckTimerRequest, kLogServerCheckInterval);
}

void CQIPCPlgApp::StopLogServerCheckTimer() {
  SectionLock lock(&m_timerLock);
  KillRunningTimer(m_logServerCheckTimer);
}

UINT_PTR CQIPCPlgApp::GetLogServerCheckTimer() {
  SectionLock lock(&m_timerLock);
  return m_logServerCheckTimer;
}
