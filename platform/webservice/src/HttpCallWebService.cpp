// The web-service transport over libcurl. Each call uses its own handles, so
// calls from several threads never share state.
#include "webservice/HttpCallWebService.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "Answer.h"
#include "win32/settings.h"
#include "win32/sync.h"
#include "win32/text.h"

// C linkage keeps the names unmangled, and default visibility exports them even when the library
// is built with hidden symbols.
#define WEBSERVICE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr long kDefaultConnectTimeoutMs = 15000;
constexpr long kDefaultTimeoutMs = 60000;
constexpr long long kDefaultMaxAnswerBytes = 16ll * 1024 * 1024;
// How often a cancellable call looks at its event while the network is quiet.
constexpr long long kDefaultCancelPollMs = 50;

// Raised and lowered by Guarded around each call, and shared by all threads.
std::atomic<int> g_callsInProgress{0};

// A positive number, or the default for anything else.
long long NumberSetting(const char* name, long long fallback) {
  const std::string text = qw::GetSetting(name);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "50ms" stops at the "m" and gives the default, as do "0",
  // "-1" and a value too large for long long.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value <= 0) return fallback;
  return value;
}

struct Settings {
  long connectTimeoutMs;
  long timeoutMs;
  int cancelPollMs;
  size_t maxAnswerBytes;
  std::string caFile;
};

// Exchange runs this once per request. Values are capped to the types libcurl takes, so a huge
// setting becomes the longest wait and does not wrap to a negative one.
Settings ReadSettings() {
  constexpr long long kLongMax = std::numeric_limits<long>::max();
  Settings settings;
  settings.connectTimeoutMs =
      static_cast<long>(std::min(NumberSetting("WEBSERVICE_CONNECT_TIMEOUT_MS", kDefaultConnectTimeoutMs), kLongMax));
  settings.timeoutMs = static_cast<long>(std::min(NumberSetting("WEBSERVICE_TIMEOUT_MS", kDefaultTimeoutMs), kLongMax));
  settings.cancelPollMs =
      static_cast<int>(std::min<long long>(NumberSetting("WEBSERVICE_CANCEL_POLL_MS", kDefaultCancelPollMs), INT_MAX));
  settings.maxAnswerBytes = static_cast<size_t>(NumberSetting("WEBSERVICE_MAX_ANSWER_BYTES", kDefaultMaxAnswerBytes));
  settings.caFile = qw::GetSetting("WEBSERVICE_CA_FILE");
  return settings;
}

// ---- Input checks --------------------------------------------------------------

bool HasLoneSurrogate(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate needs a low one right after it: D83D DE00 passes and is skipped as a
      // pair, while D83D at the end of the text is refused.
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return true;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// The name goes into the URL path unescaped, so only ASCII letters, digits and underscore pass; a
// slash, dot, percent sign or question mark would change what the URL names.
bool IsMethodName(std::u16string_view name) {
  if (name.empty()) return false;
  for (const char16_t c : name) {
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
    if (!ok) return false;
  }
  return true;
}

// Only the text is folded to lower case, so the prefix must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The address must be a plain http(s) URL with a host and no query or
// fragment, so that appending "/method" names the method's path.
bool IsServiceAddress(std::string_view address) {
  size_t hostStart;
  if (StartsWithNoCase(address, "http://")) {
    hostStart = 7;
  } else if (StartsWithNoCase(address, "https://")) {
    hostStart = 8;
  } else {
    return false;
  }
  // The URL parser would read "http:///x" as the host "x".
  if (hostStart >= address.size() || address[hostStart] == '/') return false;
  for (const char c : address) {
    // Bytes from 0x80 up are refused whether char is signed or not: signed they are negative and
    // meet the first test, unsigned they meet the second.
    if (c <= 0x20 || c >= 0x7F || c == '?' || c == '#') return false;
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  // The copy supplies the terminating zero that a string_view does not promise.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(address).c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return false;
  const bool hasHost = host && *host;
  curl_free(host);
  return hasHost;
}

// ---- The exchange ----------------------------------------------------------------

std::once_flag g_curlInit;
// Written once inside call_once and read only after it, so it needs no lock of its own. A failed
// initialisation is remembered, not tried again.
bool g_curlReady = false;

// What OnAnswerBytes needs and leaves behind for one request. libcurl reports an aborted write
// with the same code whatever the cause, so the two flags keep the reason for Exchange.
struct Transfer {
  CURL* easy = nullptr;
  size_t maxBytes = 0;
  std::string body;
  bool tooLarge = false;
  bool refusedStatus = false;
};

// libcurl may call this many times for one answer, each time with the next piece of the body.
// Returning the error value ends the transfer.
size_t OnAnswerBytes(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    // The body of a refused answer is of no use; stop reading it.
    transfer->refusedStatus = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // The body never grows past maxBytes, so this subtraction cannot wrap, whereas adding the
  // lengths could. With a limit of 100 and 90 bytes held, 10 more fit and 11 are refused.
  if (length > transfer->maxBytes - transfer->body.size()) {
    transfer->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->body.append(data, length);
  return length;
}

// Exchange looks at the Transfer flags first, so an aborted write with a known reason does not end
// up in the default branch here.
int FromCurl(CURLcode code) {
  switch (code) {
    case CURLE_OK: return WEBSERVICE_OK;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return WEBSERVICE_E_INVALID_ADDRESS;
    case CURLE_OUT_OF_MEMORY: return WEBSERVICE_E_OUT_OF_MEMORY;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return WEBSERVICE_E_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return WEBSERVICE_E_TIMEOUT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return WEBSERVICE_E_TLS;
    // Raised when the server announces a length above the limit; OnAnswerBytes catches the answers
    // that announce none.
    case CURLE_FILESIZE_EXCEEDED: return WEBSERVICE_E_ANSWER_TOO_LARGE;
    case CURLE_FAILED_INIT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION: return WEBSERVICE_E_INTERNAL;
    default: return WEBSERVICE_E_TRANSFER;
  }
}

// Reads the cancel event without waiting. A handle that stopped being valid
// during the call cancels too: its owner is going away.
bool CancelRequested(HANDLE cancel) { return cancel && WaitForSingleObject(cancel, 0) != WAIT_TIMEOUT; }

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Sends one POST and blocks until it ends. The easy handle is driven through a private multi
// handle, because curl_easy_perform would leave no point between steps at which to look at the
// cancel event. The answer is assigned only on success.
int Exchange(const std::string& url, const std::string& form, HANDLE cancel, std::string& answer) {
  const Settings settings = ReadSettings();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return WEBSERVICE_E_INTERNAL;

  std::unique_ptr<curl_slist, ListDeleter> headers;
  // "Expect:" without a value removes the header libcurl may add for larger bodies, so the form is
  // sent without waiting for an interim reply.
  for (const char* header : {"Content-Type: application/x-www-form-urlencoded", "Expect:"}) {
    curl_slist* grown = curl_slist_append(headers.get(), header);
    if (!grown) return WEBSERVICE_E_OUT_OF_MEMORY;
    // Appending to a list that is not empty returns the same head, so reset without release would
    // free the list just grown. When appending fails, the old list is still owned and gets freed.
    headers.release();
    headers.reset(grown);
  }

  Transfer transfer;
  transfer.easy = easy.get();
  transfer.maxBytes = settings.maxAnswerBytes;
  CURL* e = easy.get();
  bool set = true;
  // Remembers whether any option failed, so one test after the last option covers them all.
  const auto option = [&](CURLcode code) { set = set && code == CURLE_OK; };
  option(curl_easy_setopt(e, CURLOPT_URL, url.c_str()));
  option(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  // A redirect is not followed; its status is reported to the caller like any other that is not
  // 200.
  option(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  // Keeps libcurl from using signals for its timeouts, which matters when several threads make
  // calls.
  option(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  option(curl_easy_setopt(e, CURLOPT_POST, 1L));
  // libcurl keeps this pointer and does not copy the bytes, so the form must outlive the transfer.
  option(curl_easy_setopt(e, CURLOPT_POSTFIELDS, form.data()));
  option(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size())));
  option(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()));
  option(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, settings.connectTimeoutMs));
  // Limits the whole request, with the time spent connecting included.
  option(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, settings.timeoutMs));
  option(curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.maxAnswerBytes)));
  option(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  // The value 2 requires the certificate to name the host being called.
  option(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!settings.caFile.empty()) {
    option(curl_easy_setopt(e, CURLOPT_CAINFO, settings.caFile.c_str()));
    // Clears the default certificate directory, so that only the configured file decides which
    // authorities count. The cast is needed because the function is variadic and must receive a
    // real pointer.
    option(curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
  }
  option(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnAnswerBytes));
  option(curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer));
  if (!set) return WEBSERVICE_E_INTERNAL;

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return WEBSERVICE_E_INTERNAL;
  // Detaches the easy handle before either is cleaned up, on every path.
  const auto detach = [&](int result) {
    curl_multi_remove_handle(multi.get(), e);
    return result;
  };

  CURLcode outcome = CURLE_OK;
  for (;;) {
    // Checked before the first step and again after every wait, so a signal is noticed before more
    // work is done.
    if (CancelRequested(cancel)) return detach(WEBSERVICE_E_CANCELLED);
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return detach(WEBSERVICE_E_INTERNAL);
    if (running == 0) break;
    // Returns early on network activity. On a quiet connection the timeout bounds how late a
    // cancel is noticed; without an event there is nothing to look for and longer waits do.
    if (curl_multi_poll(multi.get(), nullptr, 0, cancel ? settings.cancelPollMs : 1000, nullptr) != CURLM_OK) {
      return detach(WEBSERVICE_E_INTERNAL);
    }
  }
  int pending = 0;
  // curl_multi_perform reports only failures of the multi handle; the result of the transfer
  // itself comes through this queue. It is copied out before detaching, which makes the message
  // invalid.
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &pending)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == e) outcome = message->data.result;
  }

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // The flag comes first because the aborted write also makes the outcome an error. The second
  // test catches an answer without a body, such as a 204, for which OnAnswerBytes is not called. A
  // 404 is returned as the base less 404.
  if (transfer.refusedStatus || (outcome == CURLE_OK && status != 200)) {
    return detach(status > 0 && status < 1000 ? WEBSERVICE_E_HTTP_STATUS_BASE - static_cast<int>(status)
                                              : WEBSERVICE_E_TRANSFER);
  }
  // Must precede the general mapping, which would report the aborted write as a plain transfer
  // error.
  if (transfer.tooLarge) return detach(WEBSERVICE_E_ANSWER_TOO_LARGE);
  if (outcome != CURLE_OK) return detach(FromCurl(outcome));
  answer = std::move(transfer.body);
  return detach(WEBSERVICE_OK);
}

// Checks the arguments, sends the request and decodes the answer. The response is nulled as soon
// as its pointer is known to be there, so every later failure leaves it null. Exceptions pass
// through to Guarded.
int Call(LPCWSTR serviceAddress, LPCWSTR methodName, LPCWSTR request, LPWSTR* response, int format, HANDLE cancel) {
  if (!response) return WEBSERVICE_E_INVALID_ARGUMENT;
  *response = nullptr;
  if (!serviceAddress || !methodName || !request || format != WEBSERVICE_FORM_POST) {
    return WEBSERVICE_E_INVALID_ARGUMENT;
  }
  const std::u16string_view method(methodName);
  const std::u16string_view requestText(request);
  if (!IsMethodName(method) || HasLoneSurrogate(requestText)) return WEBSERVICE_E_INVALID_ARGUMENT;
  // One look at the event both checks the handle and takes a signal that is
  // already there: a second look would miss an auto-reset event's signal.
  // An event set before the call sends nothing.
  if (cancel) {
    const DWORD state = WaitForSingleObject(cancel, 0);
    if (state == WAIT_FAILED) return WEBSERVICE_E_INVALID_ARGUMENT;
    if (state != WAIT_TIMEOUT) return WEBSERVICE_E_CANCELLED;
  }

  // Has to come before IsServiceAddress, which already uses libcurl's URL parser. Concurrent first
  // calls wait here for the one that initialises.
  std::call_once(g_curlInit, [] { g_curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!g_curlReady) return WEBSERVICE_E_INTERNAL;

  const std::string address = qw::WideToUtf8(serviceAddress);
  if (!IsServiceAddress(address)) return WEBSERVICE_E_INVALID_ADDRESS;
  const std::string url = address + "/" + qw::WideToUtf8(method);

  const std::string utf8Request = qw::WideToUtf8(requestText);
  // curl_easy_escape takes its length as an int, so a longer text would be cut or turn negative in
  // the cast.
  if (utf8Request.size() > static_cast<size_t>(INT_MAX)) return WEBSERVICE_E_INVALID_ARGUMENT;
  // Escaping keeps the request in one form field: "a&b" becomes "a%26b". For an empty request the
  // length 0 makes libcurl measure the text itself, which works because the string ends in a zero.
  char* escaped = curl_easy_escape(nullptr, utf8Request.data(), static_cast<int>(utf8Request.size()));
  if (!escaped) return WEBSERVICE_E_OUT_OF_MEMORY;
  std::string form = "request=";
  form += escaped;
  curl_free(escaped);

  std::string body;
  const int result = Exchange(url, form, cancel, body);
  if (result != WEBSERVICE_OK) return result;

  std::u16string text;
  if (!webservice::ReadAnswer(body, text)) return WEBSERVICE_E_BAD_ANSWER;
  // The caller owns this block and gives it back through FreeBuffer, whose delete[] matches this
  // new[]. ReadAnswer lets no zero character through, so the terminator added here is the only
  // one.
  auto* buffer = new WCHAR[text.size() + 1];
  std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
  buffer[text.size()] = 0;
  *response = buffer;
  return WEBSERVICE_OK;
}

// Keeps C++ exceptions from crossing the C interface by turning them into result codes. The
// counter object lives outside the try block, so its destructor lowers the count on every way out.
int Guarded(LPCWSTR serviceAddress, LPCWSTR methodName, LPCWSTR request, LPWSTR* response, int format,
            HANDLE cancel) {
  struct InProgress {
    InProgress() { g_callsInProgress.fetch_add(1); }
    ~InProgress() { g_callsInProgress.fetch_sub(1); }
  } inProgress;
  try {
    return Call(serviceAddress, methodName, request, response, format, cancel);
  } catch (const std::bad_alloc&) {
    return WEBSERVICE_E_OUT_OF_MEMORY;
  } catch (...) {
    return WEBSERVICE_E_INTERNAL;
  }
}

}  // namespace

WEBSERVICE_EXPORT int CallWebService(LPCWSTR serviceAddress, LPCWSTR methodName, LPCWSTR request,
                                     LPWSTR* response, int format) {
  return Guarded(serviceAddress, methodName, request, response, format, nullptr);
}

// Blocks the calling thread just as CallWebService does; the difference is the event, which
// another thread can set to end the call. The handle is read once at entry, so replacing it later
// has no effect. A null pointer or null handle makes the call one that cannot be cancelled.
WEBSERVICE_EXPORT int CallWebServiceAsync(LPCWSTR serviceAddress, LPCWSTR methodName, LPCWSTR request,
                                          LPWSTR* response, int format, HANDLE* cancelEvent) {
  return Guarded(serviceAddress, methodName, request, response, format, cancelEvent ? *cancelEvent : nullptr);
}

// Nulls the caller's pointer after freeing, so a second call with the same variable deletes null,
// which does nothing.
WEBSERVICE_EXPORT void FreeBuffer(LPWSTR* buffer) {
  if (!buffer) return;
  delete[] *buffer;
  *buffer = nullptr;
}

// A snapshot: another thread may start or finish a call right after it is read. Calls refused for
// bad arguments count too while they run.
WEBSERVICE_EXPORT int WebServiceCallsInProgress() { return g_callsInProgress.load(); }

// Callers that look the exports up by name use these pointer types, so a signature changed on one
// side alone stops the build.
static_assert(std::is_same_v<decltype(&CallWebService), PFN_CallWebService>);
static_assert(std::is_same_v<decltype(&WebServiceCallsInProgress), PFN_WebServiceCallsInProgress>);
static_assert(std::is_same_v<decltype(&CallWebServiceAsync), PFN_CallWebServiceAsync>);
static_assert(std::is_same_v<decltype(&FreeBuffer), PFN_FreeBuffer>);
