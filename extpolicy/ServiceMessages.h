// The plain-text requests and responses of the extended-policy web service
// (root "QXRMSRightExt", elements "WBSRVC_Request" and "WBSRVC_Response"), and
// the rule that gives a server's service address.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_types.h"
#include "win32/types.h"

// The path of the service under a licensing server's address.
inline constexpr const WCHAR* kExtensionServicePath = u"/qxrmsext/qxrmsextservice.asmx";

// A licensing URL cut before its last '/' (all of it when it has none),
// followed by the service path.
std::u16string ServiceUrlFromLicensingUrl(const WCHAR* licensingUrl);

// What the request builders need to know of the servers' extended
// configuration, keyed by service address. The application object installs
// its answers once it holds the configuration store; until then (and for a
// null entry) no server has an extended configuration.
struct ServerConfigQueries {
  // Nonzero when the server takes part in dynamic revocation.
  BOOL (*hasDynamicRevocation)(const WCHAR* serviceUrl);
  // The server's log-database connection text and table; 0 when unknown.
  BOOL (*getLogDatabase)(const WCHAR* serviceUrl, WStr connection, WStr table);
};
// Null removes them. The queries may be called from any thread.
void SetServerConfigQueries(const ServerConfigQueries* queries);
BOOL QueryServerHasDynamicRevocation(const WCHAR* serviceUrl);
BOOL QueryServerLogDatabase(const WCHAR* serviceUrl, WStr connection, WStr table);

// The "LogUserOperation" request of one usage record, as wide text. A null or
// empty date text means the local time of building ("%Y-%m-%d %H:%M:%S";
// `buildTime` stands for now when given). False, with `text` unchanged, when
// the service address has no extended configuration or the host fails.
BOOL BuildLogUserOperationRequest(const WCHAR* user, const WCHAR* ip, const WCHAR* action,
                                  const WCHAR* fileName, const WCHAR* printerName,
                                  const WCHAR* printRange, int32_t copies, const WCHAR* result,
                                  const WCHAR* serviceUrl, const WCHAR* dateText, WStr text,
                                  const SYSTEMTIME* buildTime = nullptr);

// The "GetLogInfoCount" request, which has no attribute besides its method.
BOOL BuildGetLogInfoCountRequest(WStr text);

// Reads a response: returns its "Result" (0 when absent), or 0 when the text
// is not a response, leaving every output untouched then. The error code and
// the value keep their preset when their attribute is absent; the value is
// read for the methods that answer one ("DocOpenTimes", "DocPrintTimes",
// "Revoked", "RevocationIntervalTime"). Any output may be null.
int32_t ParseServiceResponse(const WCHAR* response, WStr errorDescription, int32_t* errorCode,
                             int32_t* value);

// Reads a "GetExConfiguration" response: true when it is one and its
// "Result" is nonzero. Plaintext, signature and public key are copied out
// only when not empty, whatever the result. Any output may be null.
BOOL ParseExConfigurationResponse(const WCHAR* response, WStr errorDescription,
                                  int32_t* errorCode, WStr plaintext, WStr signature,
                                  WStr publicKey);

// ---- Building blocks shared by the request and RightInfo code.

// Releases a host element tree through its root.
class ScopedXmlTree {
 public:
  explicit ScopedXmlTree(XmlElem root = nullptr) : m_root(root) {}
  ~ScopedXmlTree();
  ScopedXmlTree(const ScopedXmlTree&) = delete;
  ScopedXmlTree& operator=(const ScopedXmlTree&) = delete;
  XmlElem Get() const { return m_root; }
  // Releases the tree held before.
  void Reset(XmlElem root);
  XmlElem Release() {
    XmlElem root = m_root;
    m_root = nullptr;
    return root;
  }

 private:
  XmlElem m_root;
};

// A new "QXRMSRightExt" root with its version 1.0; null when the host fails.
XmlElem NewServiceRoot();
// A new child of that tag appended to the parent; null when the host fails.
XmlElem AppendNewChild(XmlElem parent, const char* tag);
// Parses UTF-8 text whose root is "QXRMSRightExt" with at least one child;
// null otherwise (the tree, if any, released).
XmlElem ParseServiceDocument(const char* utf8, uint32_t size);
XmlElem ParseServiceDocumentText(const WCHAR* text);
// The tree as wide text after the UTF-8 declaration; false when the host fails.
BOOL SerializeServiceDocument(XmlElem root, WStr text);
// A value for an attribute: the string's text, empty for a missing string.
const WCHAR* TextOrEmpty(WStr text);
