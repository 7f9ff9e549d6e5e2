// The web-service client: the envelope of requests and answers, one call per
// method of the extended-policy service, and the report of its failures.
// Calls return 0 on success and 1 on failure unless said otherwise.
#pragma once

#include "host/host_types.h"

// The message window that worker threads post to, and its messages:
// a service error (wParam the code, lParam a new[] wide text or null, which
// the window frees) and the flush of the usage log.
inline constexpr const WCHAR* kMessageWindowName = u"MessageWnd";
inline constexpr UINT kServiceErrorMessage = 0x4BC;
inline constexpr UINT kFlushUsageLogMessage = 0x4C7;

// Where an administrator sets the request key: HKEY_LOCAL_MACHINE, this key,
// a REG_SZ value of exactly 24 ASCII characters. Absent or malformed, the key
// supplied with the plug-in is used.
inline constexpr const WCHAR* kServiceKeyRegistryPath = u"SOFTWARE\\Policies\\Quelt\\Vavuzo\\RMS";
inline constexpr const WCHAR* kServiceKeyValueName = u"ServiceRequestKey";

// The envelope: UTF-8, zero padding to the next multiple of 16 above the
// length, the host's block cipher under the request key, then compressed Base64.
void EncryptServiceRequest(const WCHAR* request, WStr enveloped);
// An absent or empty answer, or one whose cipher text is not whole blocks,
// leaves `text` as it was.
void DecryptServiceResponse(const WCHAR* answer, WStr text);

// The request key: the setting of the plug-in that holds the service's key
// (24 single-byte characters).
void GetServiceRequestKey(uint8_t key[24]);

int32_t CallSaveDocInfo(const WCHAR* request, const WCHAR* serviceUrl);
int32_t CallDecreaseOpenTimes(const WCHAR* request, const WCHAR* serviceUrl);
int32_t CallDecreasePrintTimes(const WCHAR* request, const WCHAR* serviceUrl);
int32_t CallGetDocOpenTimes(const WCHAR* request, const WCHAR* serviceUrl, HostDocument document, int32_t* count);
int32_t CallGetDocPrintTimes(const WCHAR* request, const WCHAR* serviceUrl, HostDocument document, int32_t* count);
// The interval in milliseconds.
int32_t CallGetRevocationIntervalTime(const WCHAR* request, const WCHAR* serviceUrl, int32_t* interval);
int32_t CallIsContentRevoked(const WCHAR* request, const WCHAR* serviceUrl, HostDocument document, int32_t* revoked,
                             BOOL fromTimer);
int32_t CallIsUserRevoked(const WCHAR* request, const WCHAR* serviceUrl, int32_t* revoked, BOOL fromTimer);
// 0 with the opened answer in `response`; the transport's code on a transport
// failure; 1 for an empty answer. `cancelEvent` null: a blocking call.
int32_t CallGetExConfiguration(const WCHAR* request, const WCHAR* serviceUrl, BOOL showErrors, HANDLE* cancelEvent,
                               WStr response);
int32_t CallLogUserOperation(const WCHAR* user, const WCHAR* action, const WCHAR* fileName, const WCHAR* printerName,
                             const WCHAR* printRange, int32_t copies, const WCHAR* result, const WCHAR* serviceUrl,
                             BOOL showErrors, const WCHAR* dateText);
// The same through the asynchronous transport: a signalled `*cancelEvent`
// ends the call (a failure) at once.
int32_t CallLogUserOperationCancellable(const WCHAR* user, const WCHAR* action, const WCHAR* fileName,
                                        const WCHAR* printerName, const WCHAR* printRange, int32_t copies,
                                        const WCHAR* result, const WCHAR* serviceUrl, BOOL showErrors,
                                        const WCHAR* dateText, HANDLE* cancelEvent);
// True when the service answers that it keeps usage logs. The call can be
// cancelled through the application object's cancel events.
BOOL CallGetLogInfoCount(const WCHAR* serviceUrl);

// Unload's cancellation of the pending asynchronous calls: signals every
// registered cancel event, and from then on an event registered late (a
// probe thread that reaches its call only now) is signalled as it is
// registered, so that call ends at once too. Init clears the mark.
void CancelPendingServiceCalls();
void ClearServiceCallCancellation();
// Adds the cancel event to the application object's cancel events, set at
// once when the calls are being cancelled.
void RegisterServiceCancelEvent(HANDLE* slot);

// The revocation of the active document, which the periodic revocation
// checks call when a check fails: (first close flag, second close flag,
// code, text) -> nonzero when the revocation was carried out. The slot stays
// empty until the revocation is installed; while it is empty no revocation
// is carried out.
typedef int32_t (*RevokeActiveDocumentProc)(int32_t closeFlag1, int32_t closeFlag2, int32_t code,
                                            const WCHAR* text);
void SetRevokeActiveDocumentHook(RevokeActiveDocumentProc revoke);
// Carries out the revocation through the slot; 0 while it is empty.
int32_t RevokeActiveDocument(int32_t closeFlag1, int32_t closeFlag2, int32_t code, const WCHAR* text);

// The completion of a revocation that found a modal dialog open, run by the
// deferred revocation timer with the timer procedure's arguments. The slot
// stays empty until that revocation is installed; while it is empty a tick
// does nothing.
typedef void (*CompletePendingRevocationProc)(HWND window, UINT message, UINT_PTR id, DWORD time);
void SetCompletePendingRevocationHook(CompletePendingRevocationProc complete);
void CompletePendingRevocation(HWND window, UINT message, UINT_PTR id, DWORD time);

// Shows the failure at once (null owner: the dialog parent window).
void ReportServiceError(int32_t code, const WCHAR* text, HWND owner);
// Hands the failure to the message window, which shows it on the
// user-interface thread; for worker threads.
void PostServiceError(int32_t code, const WCHAR* text);
