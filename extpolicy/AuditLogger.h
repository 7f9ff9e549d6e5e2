// The usage audit: where each usage record goes (the log server's service or
// the local usage log), the local usage-log files and the thread that sends
// them later, the log-server probe, and the administrator's log policy.
//
// Local usage-log files: "Quelt_RMS_LOG_" + a registry-form GUID + ".xml" in
// the log folder; UTF-16LE after FF FE, "<?xml version="1.0"?>" and the tree
// <Body><Log><Item Error User Action FileName DateTime PrinterName
// PrinterRange Result URL Copies/>...</Log></Body>. A file stays until the
// service has accepted every item in it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host_types.h"
#include "win32/types.h"

class AuditLogger;
class CWinThread;

inline constexpr const char kEditorProductName[] = "Quelt Norvik";
inline constexpr const WCHAR* kLocalLogPathValue = u"LocalLogPath";
inline constexpr const WCHAR* kUsageLogFilePrefix = u"Quelt_RMS_LOG_";

// One usage record, and what a log-server probe thread is handed (only the
// service address, the server name and the logger filled in).
struct UsageLogEntry {
  int32_t allowLocalFallback = 1;
  int32_t showErrors = 0;
  int32_t copies = 0;
  std::u16string user;
  std::u16string action;
  std::u16string fileName;
  std::u16string printerName;
  std::u16string printerRange;
  std::u16string result;
  std::u16string serviceUrl;
  std::u16string dateTime;  // empty: the time of sending
  AuditLogger* logger = nullptr;
  std::u16string serverName;
};

// True when the host's product name is "Quelt Norvik".
BOOL IsEditorHost();
// "Software\Policies\" + "Quelt\Norvik" or "Quelt\Vavuzo" + "\RMS\AuditLog".
std::u16string GetAuditPolicyKeyPathFor(BOOL editor);
std::u16string GetAuditPolicyKeyPath();
// The administrator's "LocalLogPath" (HKEY_LOCAL_MACHINE); empty when unset.
std::u16string ReadLocalLogPathPolicy();

// Probes a log server once; on an answer, a server that was not known yet
// has the usage log flushed (message 0x4C7) and becomes a known log server.
// Nonzero when the server answered.
int32_t TestLogServer(const WCHAR* serviceUrl);
// A probe thread's procedure: `param` is a new UsageLogEntry, which the
// procedure deletes. Returns the probe's result.
UINT LogServerProbeThreadProc(void* param);

class AuditLogger {
 public:
  AuditLogger();
  // Stops the resend thread (StopResendThread), then writes what is still
  // in memory to a local log file.
  ~AuditLogger();
  AuditLogger(const AuditLogger&) = delete;
  AuditLogger& operator=(const AuditLogger&) = delete;

  // Sends the record when the address is a known log server; otherwise, or
  // when sending fails and `allowLocalFallback` is set, keeps it in the
  // in-memory log with its `dateTime` (now when null or empty). Nonzero when
  // sent or kept.
  int32_t LogAction(const WCHAR* user, const WCHAR* action, const WCHAR* fileName, const WCHAR* printerName,
                    const WCHAR* printerRange, int32_t copies, const WCHAR* result, std::u16string serviceUrl,
                    const WCHAR* dateTime, uint8_t showErrors, int32_t allowLocalFallback);
  int32_t LogAction(const UsageLogEntry& entry);

  // Appends one Item to the in-memory log; 1.
  int32_t AddLocalItem(const WCHAR* user, const WCHAR* action, const WCHAR* fileName, const WCHAR* printerName,
                       const WCHAR* printerRange, int32_t copies, const WCHAR* result, const WCHAR* serviceUrl,
                       const WCHAR* dateTime = nullptr);
  // Writes the in-memory log to a new file of its own name and empties it;
  // 1 when written. 0 when there was nothing, no folder could be resolved
  // or the file could not be written; the items stay in memory then.
  int32_t WriteLocalLogFile();
  // Writes a tree over a file; 1 when written.
  static int32_t RewriteLogFile(XmlElem root, const WCHAR* path);

  // Resolves the log folder (once it has succeeded it is kept) and a fresh
  // log file path in it; nonzero on success.
  BOOL ResolveLogFilePath();
  // The log folder, ending with "\" or "/"; false when none resolves.
  BOOL GetLogFolder(std::u16string& folder);
  std::u16string GetLogFilePath();

  // Starts the resend thread once in the logger's life.
  void StartResendThread();
  // Asks the resend thread to stop, which also cancels its send in
  // progress, and returns once it has ended. It stops before its next item
  // or as soon as the transport sees the cancel; a thread still running
  // after `patienceMs` is waited for without limit, since it may be inside
  // the transport, which Unload frees next.
  void StopResendThread(DWORD patienceMs = kResendStopWaitMs);
  static UINT ResendThreadProc(void* param);
  // Tries every item of one file; nonzero when the file could be read.
  BOOL ResendLogFile(const WCHAR* path);
  BOOL IsStopRequested();
  // The files directly in the folder whose extension is "xml" in any case.
  static void FindFilesByExtension(const std::u16string& folder, std::vector<std::u16string>& paths);
  // The extension without its dot.
  static std::u16string GetFileExtension(const WCHAR* path);

  // Items waiting in memory.
  int32_t GetPendingItemCount();
  // Nonzero when the resend thread has ended (or was never started) within
  // the wait.
  BOOL WaitForResendThread(DWORD milliseconds);

  // How long shutdown waits for the resend thread before it says so and
  // waits on.
  static constexpr DWORD kResendStopWaitMs = 10000;

  struct Core;

 private:
  std::shared_ptr<Core> m_core;
  CWinThread* m_resendThread = nullptr;
};
