// The host's web-service transport, "HttpCallWebService.dll" in the host's
// "plugins" folder. Callers load it with LoadLibraryW and look up the three
// entries by name; the types below are their signatures.
//
// On the wire a call is an HTTP POST of one form field to the service
// address + "/" + the method name:
//   Content-Type: application/x-www-form-urlencoded
//   body:         request=<the request text, UTF-8, URL-encoded>
// and the service answers 200 with exactly
//   <?xml version="1.0" encoding="utf-8"?><string xmlns="http://tempuri.org/">TEXT</string>
// where TEXT is the answer text, XML-escaped. Any other answer fails.
//
// Settings (win32/settings.h: an in-process value or the environment
// variable QUELT_<NAME>), read at each call:
//   WEBSERVICE_CONNECT_TIMEOUT_MS  connection set-up, TLS included (default 15000)
//   WEBSERVICE_TIMEOUT_MS          whole exchange (default 60000)
//   WEBSERVICE_MAX_ANSWER_BYTES    largest answer body accepted (default 16 MiB)
//   WEBSERVICE_CA_FILE             PEM file of the certificate authorities
//                                  trusted for HTTPS in place of the system's
// A number setting that is not a positive number keeps its default.
// HTTPS certificates and host names are always verified. Redirects are not
// followed: a 3xx answer fails like any status other than 200. Proxies
// come from the usual environment variables (http_proxy, no_proxy, ...).
#pragma once

#include "win32/types.h"

// The one wire form this transport speaks; the fifth argument of both calls.
#define WEBSERVICE_FORM_POST 1

// Results. 0 is success. The failures are all below -1000, apart from the
// service's own codes (1, 2, 11007, -1) that share the error table callers
// show to the user.
#define WEBSERVICE_OK 0
#define WEBSERVICE_E_INVALID_ARGUMENT (-1001)  // null pointer, bad method name, broken UTF-16, bad format
#define WEBSERVICE_E_INVALID_ADDRESS (-1002)   // not an http:// or https:// address with a host
#define WEBSERVICE_E_OUT_OF_MEMORY (-1003)
#define WEBSERVICE_E_CONNECT (-1004)           // name not resolved, connection refused
#define WEBSERVICE_E_TIMEOUT (-1005)           // connect or total time-out
#define WEBSERVICE_E_TLS (-1006)               // TLS failed, certificate not trusted or wrong name
#define WEBSERVICE_E_TRANSFER (-1007)          // connection dropped, malformed HTTP, other network failure
#define WEBSERVICE_E_ANSWER_TOO_LARGE (-1008)
#define WEBSERVICE_E_BAD_ANSWER (-1009)        // 200, but not the answer document above
#define WEBSERVICE_E_CANCELLED (-1010)         // the cancel event was signalled
#define WEBSERVICE_E_INTERNAL (-1011)
// An HTTP status other than 200 gives WEBSERVICE_E_HTTP_STATUS_BASE - status:
// -2500 for 500, -2302 for a redirect with 302.
#define WEBSERVICE_E_HTTP_STATUS_BASE (-2000)

extern "C" {
// Posts `request` to `serviceAddress` + "/" + `methodName` and waits for the
// answer. On success returns 0 with *response a new zero-terminated text
// (possibly empty) that the caller releases with FreeBuffer; on failure
// returns a code above and leaves *response null. `methodName` is ASCII
// letters, digits and '_'; the address has no query or fragment.
typedef int (*PFN_CallWebService)(LPCWSTR serviceAddress, LPCWSTR methodName, LPCWSTR request,
                                  LPWSTR* response, int format);
// As CallWebService, and returns WEBSERVICE_E_CANCELLED soon after the event
// held in *cancelEvent is signalled (an event already signalled sends
// nothing). The handle is read once, at the start, and looked at every
// 50 ms while the call runs (the setting WEBSERVICE_CANCEL_POLL_MS may make
// that longer); seeing an auto-reset event signalled takes its
// signal. A null address or a null handle cannot cancel; a handle that is
// not open gives WEBSERVICE_E_INVALID_ARGUMENT, and one closed during the
// call cancels it.
typedef int (*PFN_CallWebServiceAsync)(LPCWSTR serviceAddress, LPCWSTR methodName, LPCWSTR request,
                                       LPWSTR* response, int format, HANDLE* cancelEvent);
// Frees *buffer (an answer of either call, or null) and sets *buffer to null.
typedef void (*PFN_FreeBuffer)(LPWSTR* buffer);
// For tests, "WebServiceCallsInProgress": the calls of either kind that have
// not returned yet, so a test can tell that no thread is inside the library
// when it is to be freed.
typedef int (*PFN_WebServiceCallsInProgress)();
}
