#include "extpolicy/ServiceClient.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "extpolicy/ServiceMessages.h"
#include "rms/CQSDataProcess.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/registry.h"
#include "win32/sync.h"
#include "win32/text.h"
#include "win32/window.h"

namespace {

constexpr int32_t kBlockSize = 16;
constexpr int32_t kKeyLength = 24;
constexpr size_t kCipherContextSize = 2048;
constexpr int32_t kEncrypt = 0;
constexpr int32_t kDecrypt = 1;
// The key the service is delivered with; an administrator may set another.
constexpr char kDefaultRequestKey[] = "ZandorQuikVelmTrasopine ";
static_assert(sizeof(kDefaultRequestKey) - 1 == kKeyLength);

constexpr UINT kIconError = 16;
constexpr UINT kIconInformation = 64;

constexpr int32_t kContentRevoked = 1;
constexpr int32_t kCertificateRevoked = 2;
constexpr int32_t kNotInDatabase = 11007;
constexpr int32_t kServiceDescription = -1;

constexpr UINT kContentRevokedString = 1233;
constexpr UINT kCertificateRevokedString = 1234;
constexpr UINT kNotInDatabaseString = 1236;
constexpr UINT kServerErrorString = 1241;

// Reported when the transport library is not loaded, as the transport
// reports its own inner failures.
constexpr int32_t kNoTransport = WEBSERVICE_E_INTERNAL;

std::atomic<RevokeActiveDocumentProc> g_revokeActiveDocument{nullptr};
std::atomic<CompletePendingRevocationProc> g_completePendingRevocation{nullptr};
// Set by Unload's cancellation; read and written under the cancel-event lock.
bool g_cancellingServiceCalls = false;

// Clears key material so it does not outlive the operation.
void Wipe(void* data, size_t size) {
  volatile auto* bytes = static_cast<volatile uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

// One envelope operation's cipher: a zeroed context of its own, the request
// key and a zero initial vector.
class BlockCipher {
 public:
  explicit BlockCipher(int32_t direction) {
    uint8_t key[kKeyLength];
    GetServiceRequestKey(key);
    const uint8_t iv[kBlockSize] = {};
    HostCryptBlockInit(m_context, kBlockSize, key, kKeyLength, direction);
    HostCryptBlockSetIV(m_context, iv);
    Wipe(key, sizeof key);
  }
  ~BlockCipher() { Wipe(m_context, sizeof m_context); }
  BlockCipher(const BlockCipher&) = delete;
  BlockCipher& operator=(const BlockCipher&) = delete;
  void* Context() { return m_context; }

 private:
  alignas(16) uint8_t m_context[kCipherContextSize] = {};
};

const WCHAR* OrEmpty(const WCHAR* text) { return text ? text : u""; }

void PostToMessageWindow(UINT message, WPARAM wParam, LPARAM lParam, WCHAR* ownedText) {
  HWND window = FindWindowW(nullptr, kMessageWindowName);
  // Without the window (a host without user interface) nothing is shown,
  // and the text the window would have freed is freed here.
  if (!window || !PostMessageW(window, message, wParam, lParam)) delete[] ownedText;
}

// The exchange of one method: envelope, transport, and the opened answer.
struct Exchange {
  int32_t transportCode = 0;  // nonzero: the transport failed
  bool answered = false;      // the transport handed back a non-empty answer
  CHostWideString opened;     // the answer's text, empty when there was none
};

// `cancelEvent` non-null: the asynchronous transport with that event.
void Run(const WCHAR* method, const WCHAR* request, const WCHAR* serviceUrl, bool async, HANDLE* cancelEvent,
         Exchange& exchange) {
  CHostWideString enveloped;
  EncryptServiceRequest(request, enveloped);
  if (!theApp.m_pfnCallWebService || !theApp.m_pfnCallWebServiceAsync || !theApp.m_pfnFreeBuffer) {
    exchange.transportCode = kNoTransport;
    return;
  }
  LPWSTR answer = nullptr;
  const int code = async ? theApp.m_pfnCallWebServiceAsync(OrEmpty(serviceUrl), method, enveloped.Text(), &answer,
                                                           WEBSERVICE_FORM_POST, cancelEvent)
                         : theApp.m_pfnCallWebService(OrEmpty(serviceUrl), method, enveloped.Text(), &answer,
                                                      WEBSERVICE_FORM_POST);
  exchange.transportCode = code;
  if (code == 0 && answer) {
    exchange.answered = answer[0] != 0;
    DecryptServiceResponse(answer, exchange.opened);
  }
  if (answer) theApp.m_pfnFreeBuffer(&answer);
}

// A blocking exchange read as a response: "Result", with the service's code
// (0 unless it names one) and description; `value` gets the method's value.
struct Outcome {
  int32_t transportCode = 0;
  int32_t result = 0;
  int32_t errorCode = 0;
  CHostWideString description;
};

void CallAndRead(const WCHAR* method, const WCHAR* request, const WCHAR* serviceUrl, int32_t* value,
                 Outcome& outcome) {
  Exchange exchange;
  Run(method, request, serviceUrl, false, nullptr, exchange);
  outcome.transportCode = exchange.transportCode;
  if (exchange.transportCode != 0) return;
  outcome.result = ParseServiceResponse(exchange.opened.Text(), outcome.description, &outcome.errorCode, value);
}

// The common shape of the calls that report: 0 when the service answered
// with a nonzero "Result". A failure is shown with the transport's code and
// an empty text, or with the service's code and description (the document's
// file name for 11007 when one is given).
int32_t ReportingCall(const WCHAR* method, const WCHAR* request, const WCHAR* serviceUrl, int32_t* value,
                      HostDocument document, bool namesDocument) {
  Outcome outcome;
  CallAndRead(method, request, serviceUrl, value, outcome);
  if (outcome.transportCode != 0) {
    ReportServiceError(outcome.transportCode, u"", nullptr);
    return 1;
  }
  if (outcome.result == 0) {
    if (namesDocument && outcome.errorCode == kNotInDatabase) {
      CHostWideString fileName;
      GetDocumentFileName(document, fileName);
      ReportServiceError(outcome.errorCode, fileName.Text(), nullptr);
    } else {
      ReportServiceError(outcome.errorCode, outcome.description.Text(), nullptr);
    }
    return 1;
  }
  return 0;
}

// The revocation checks: reported while a document opens, a revocation of
// the active document when the timer checks. `fileName` stands in for the
// transport failure's text and, when `namesDocument`, for code 11007.
int32_t RevocationCheck(const WCHAR* method, const WCHAR* request, const WCHAR* serviceUrl, int32_t* revoked,
                        BOOL fromTimer, const WCHAR* fileName, bool namesDocument) {
  Outcome outcome;
  CallAndRead(method, request, serviceUrl, revoked, outcome);
  if (outcome.transportCode != 0) {
    if (!fromTimer) {
      ReportServiceError(outcome.transportCode, fileName, nullptr);
      return 1;
    }
    if (RevokeActiveDocument(1, 1, outcome.transportCode, fileName)) return 1;
    if (revoked) *revoked = 0;
    return 0;
  }
  if (outcome.result == 0) {
    const WCHAR* text =
        namesDocument && outcome.errorCode == kNotInDatabase ? fileName : outcome.description.Text();
    if (!fromTimer) {
      ReportServiceError(outcome.errorCode, text, nullptr);
      return 1;
    }
    if (!RevokeActiveDocument(1, 1, outcome.errorCode, text) && revoked) *revoked = 0;
    return 0;
  }
  return 0;
}

// A string-table text with its placeholder filled.
std::u16string FormatResString(UINT id, const WCHAR* text) {
  CHostWideString format;
  if (!LoadResString(id, format)) return {};
  return qw::FormatWide(format.Text(), OrEmpty(text));
}

std::u16string FormatResString(UINT id, int32_t code) {
  CHostWideString format;
  if (!LoadResString(id, format)) return {};
  return qw::FormatWide(format.Text(), static_cast<int>(code));
}

void ShowFormatted(const std::u16string& text, UINT flags, HWND owner) {
  if (!text.empty()) ShowPluginMessageBox(text.c_str(), nullptr, flags, owner);
}

}  // namespace

void GetServiceRequestKey(uint8_t key[24]) {
  std::u16string stored = ReadRegistryString(HKEY_LOCAL_MACHINE, kServiceKeyRegistryPath, kServiceKeyValueName);
  bool usable = stored.size() == static_cast<size_t>(kKeyLength);
  for (WCHAR c : stored) usable = usable && c > 0 && c < 0x80;
  if (usable) {
    for (int32_t i = 0; i < kKeyLength; ++i) key[i] = static_cast<uint8_t>(stored[static_cast<size_t>(i)]);
  } else {
    std::memcpy(key, kDefaultRequestKey, kKeyLength);
  }
  Wipe(stored.data(), stored.size() * sizeof(WCHAR));
}

void EncryptServiceRequest(const WCHAR* request, WStr enveloped) {
  if (!enveloped) return;
  CHostWideString wide(OrEmpty(request), -1);
  CHostByteString utf8;
  HostWideStringToUTF8(wide, utf8);
  const int32_t length = HostByteStringGetLength(utf8);
  const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
  // Always 1 to 16 zero bytes: the service cuts the text at the first one.
  const size_t padded = n - n % kBlockSize + kBlockSize;
  std::vector<uint8_t> plain(padded, 0);
  if (n) std::memcpy(plain.data(), HostByteStringGetCStr(utf8), n);
  std::vector<uint8_t> cipher(padded, 0);
  {
    BlockCipher cipherContext(kEncrypt);
    HostCryptBlockEncrypt(cipherContext.Context(), plain.data(), cipher.data(), static_cast<uint32_t>(padded));
  }
  Wipe(plain.data(), plain.size());
  CQSDataProcess::EncodeDataW(cipher.data(), static_cast<uint32_t>(padded), enveloped);
}

void DecryptServiceResponse(const WCHAR* answer, WStr text) {
  if (!answer || !*answer || !text) return;
  CHostWideString encoded(answer, -1);
  uint8_t* cipher = nullptr;
  uint32_t size = 0;
  CQSDataProcess::DecodeDataW(encoded, &cipher, &size);
  // The codec caps the inflated size; a cipher text that is not whole
  // blocks was not made by the service and is not read.
  if (cipher && size > 0 && size % kBlockSize == 0) {
    std::vector<uint8_t> plain(static_cast<size_t>(size) + 1, 0);
    {
      BlockCipher cipherContext(kDecrypt);
      HostCryptBlockDecrypt(cipherContext.Context(), cipher, plain.data(), size);
    }
    const size_t cut = std::strlen(reinterpret_cast<const char*>(plain.data()));
    HostWideStringFromUTF8(text, reinterpret_cast<const char*>(plain.data()), static_cast<int32_t>(cut));
    Wipe(plain.data(), plain.size());
  }
  delete[] cipher;
}

int32_t CallSaveDocInfo(const WCHAR* request, const WCHAR* serviceUrl) {
  return ReportingCall(u"SaveDocInfo", request, serviceUrl, nullptr, nullptr, false);
}

int32_t CallDecreaseOpenTimes(const WCHAR* request, const WCHAR* serviceUrl) {
  return ReportingCall(u"DecreaseOpenTimes", request, serviceUrl, nullptr, nullptr, false);
}

int32_t CallDecreasePrintTimes(const WCHAR* request, const WCHAR* serviceUrl) {
  return ReportingCall(u"DecreasePrintTimes", request, serviceUrl, nullptr, nullptr, false);
}

int32_t CallGetDocOpenTimes(const WCHAR* request, const WCHAR* serviceUrl, HostDocument document, int32_t* count) {
  return ReportingCall(u"GetDocOpenTimes", request, serviceUrl, count, document, true);
}

int32_t CallGetDocPrintTimes(const WCHAR* request, const WCHAR* serviceUrl, HostDocument document, int32_t* count) {
  return ReportingCall(u"GetDocPrintTimes", request, serviceUrl, count, document, true);
}

int32_t CallGetRevocationIntervalTime(const WCHAR* request, const WCHAR* serviceUrl, int32_t* interval) {
  const int32_t failed = ReportingCall(u"GetRevocationIntervalTime", request, serviceUrl, interval, nullptr, false);
  if (!failed && interval) *interval *= 1000;
  return failed;
}

int32_t CallIsContentRevoked(const WCHAR* request, const WCHAR* serviceUrl, HostDocument document, int32_t* revoked,
                             BOOL fromTimer) {
  CHostWideString fileName;
  GetDocumentFileName(document, fileName);
  return RevocationCheck(u"IsContentRevoked", request, serviceUrl, revoked, fromTimer, fileName.Text(), true);
}

int32_t CallIsUserRevoked(const WCHAR* request, const WCHAR* serviceUrl, int32_t* revoked, BOOL fromTimer) {
  return RevocationCheck(u"IsUserRevoked", request, serviceUrl, revoked, fromTimer, u"", false);
}

int32_t CallGetExConfiguration(const WCHAR* request, const WCHAR* serviceUrl, BOOL showErrors, HANDLE* cancelEvent,
                               WStr response) {
  Exchange exchange;
  Run(u"GetExConfiguration", request, serviceUrl, cancelEvent != nullptr, cancelEvent, exchange);
  if (exchange.transportCode != 0) {
    if (showErrors) PostServiceError(exchange.transportCode, u"");
    return exchange.transportCode;
  }
  if (!exchange.answered) return 1;
  // A server that answers is a log server; the first answer of each one
  // has the pending usage records written and the stored ones resent.
  if (!theApp.IsKnownLogServer(OrEmpty(serviceUrl))) PostToMessageWindow(kFlushUsageLogMessage, 0, 0, nullptr);
  theApp.AddKnownLogServer(OrEmpty(serviceUrl));
  if (response && !HostWideStringIsEmpty(exchange.opened)) HostWideStringCopy(response, exchange.opened);
  return 0;
}

int32_t CallLogUserOperation(const WCHAR* user, const WCHAR* action, const WCHAR* fileName, const WCHAR* printerName,
                             const WCHAR* printRange, int32_t copies, const WCHAR* result, const WCHAR* serviceUrl,
                             BOOL showErrors, const WCHAR* dateText) {
  return CallLogUserOperationCancellable(user, action, fileName, printerName, printRange, copies, result, serviceUrl,
                                         showErrors, dateText, nullptr);
}

int32_t CallLogUserOperationCancellable(const WCHAR* user, const WCHAR* action, const WCHAR* fileName,
                                        const WCHAR* printerName, const WCHAR* printRange, int32_t copies,
                                        const WCHAR* result, const WCHAR* serviceUrl, BOOL showErrors,
                                        const WCHAR* dateText, HANDLE* cancelEvent) {
  std::u16string ip;
  GetLocalIPv4Address(ip);
  CHostWideString request;
  // Without the server's log database there is nothing the service could
  // store; the caller keeps the record.
  if (!BuildLogUserOperationRequest(user, ip.c_str(), action, fileName, printerName, printRange, copies, result,
                                    serviceUrl, dateText, request))
    return 1;
  Outcome outcome;
  if (cancelEvent) {
    Exchange exchange;
    Run(u"LogUserOperation", request.Text(), serviceUrl, true, cancelEvent, exchange);
    outcome.transportCode = exchange.transportCode;
    if (exchange.transportCode == 0)
      outcome.result = ParseServiceResponse(exchange.opened.Text(), outcome.description, &outcome.errorCode, nullptr);
  } else {
    CallAndRead(u"LogUserOperation", request.Text(), serviceUrl, nullptr, outcome);
  }
  if (outcome.transportCode != 0) {
    if (showErrors) PostServiceError(outcome.transportCode, u"");
    return 1;
  }
  if (outcome.result == 0) {
    if (showErrors) PostServiceError(outcome.errorCode, outcome.description.Text());
    return 1;
  }
  return 0;
}

BOOL CallGetLogInfoCount(const WCHAR* serviceUrl) {
  if (!serviceUrl || !*serviceUrl) return FALSE;
  CHostWideString request;
  if (!BuildGetLogInfoCountRequest(request)) return FALSE;

  // Manual reset: a signal that arrives before the transport looks at the
  // event must still be there when it does.
  HANDLE cancelEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (cancelEvent) RegisterServiceCancelEvent(&cancelEvent);
  Exchange exchange;
  Run(u"GetLogInfoCount", request.Text(), serviceUrl, true, &cancelEvent, exchange);
  if (cancelEvent) {
    // Removed under the lock before the close, so Unload never signals a
    // closed handle.
    theApp.SignalCancelEvents(FALSE, TRUE, &cancelEvent);
    CloseHandle(cancelEvent);
    cancelEvent = nullptr;
  }
  if (exchange.transportCode != 0) return FALSE;
  return ParseServiceResponse(exchange.opened.Text(), nullptr, nullptr, nullptr) != 0 ? TRUE : FALSE;
}

void ReportServiceError(int32_t code, const WCHAR* text, HWND owner) {
  if (!owner) owner = GetDialogParentWindow();
  switch (code) {
    case kContentRevoked:
      ShowFormatted(FormatResString(kContentRevokedString, text), kIconInformation, owner);
      break;
    case kCertificateRevoked:
      ShowPluginMessageBoxById(kCertificateRevokedString, kIconInformation, owner, FALSE);
      break;
    case kNotInDatabase:
      ShowFormatted(FormatResString(kNotInDatabaseString, text), kIconError, owner);
      break;
    case kServiceDescription:
      ShowPluginMessageBox(OrEmpty(text), nullptr, kIconError, owner);
      break;
    default:
      ShowFormatted(FormatResString(kServerErrorString, code), kIconError, owner);
      break;
  }
}

void PostServiceError(int32_t code, const WCHAR* text) {
  WCHAR* copy = nullptr;
  if (text && *text) {
    const size_t length = qw::WideLen(text);
    copy = new WCHAR[length + 1];
    std::memcpy(copy, text, (length + 1) * sizeof(WCHAR));
  }
  PostToMessageWindow(kServiceErrorMessage, static_cast<WPARAM>(static_cast<uint32_t>(code)),
                      reinterpret_cast<LPARAM>(copy), copy);
}

void SetRevokeActiveDocumentHook(RevokeActiveDocumentProc revoke) { g_revokeActiveDocument.store(revoke); }

int32_t RevokeActiveDocument(int32_t closeFlag1, int32_t closeFlag2, int32_t code, const WCHAR* text) {
  const RevokeActiveDocumentProc revoke = g_revokeActiveDocument.load();
  return revoke ? revoke(closeFlag1, closeFlag2, code, OrEmpty(text)) : 0;
}

void SetCompletePendingRevocationHook(CompletePendingRevocationProc complete) {
  g_completePendingRevocation.store(complete);
}

void CompletePendingRevocation(HWND window, UINT message, UINT_PTR id, DWORD time) {
  const CompletePendingRevocationProc complete = g_completePendingRevocation.load();
  if (complete) complete(window, message, id, time);
}

void RegisterServiceCancelEvent(HANDLE* slot) {
  if (!slot) return;
  EnterCriticalSection(&theApp.m_cancelEventLock);
  if (theApp.m_cancelEvents) HostPtrArrayAdd(theApp.m_cancelEvents, slot);
  if (g_cancellingServiceCalls && *slot) SetEvent(*slot);
  LeaveCriticalSection(&theApp.m_cancelEventLock);
}

void CancelPendingServiceCalls() {
  EnterCriticalSection(&theApp.m_cancelEventLock);
  g_cancellingServiceCalls = true;
  LeaveCriticalSection(&theApp.m_cancelEventLock);
  theApp.SignalCancelEvents(TRUE, FALSE, nullptr);
}

void ClearServiceCallCancellation() {
  EnterCriticalSection(&theApp.m_cancelEventLock);
  g_cancellingServiceCalls = false;
  LeaveCriticalSection(&theApp.m_cancelEventLock);
}
