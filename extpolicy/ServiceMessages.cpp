/*
 * Builds the XML requests sent to the service and reads its XML answers. A request grows from
 * NewServiceRoot through one WBSRVC_Request child and its attributes, and SerializeServiceDocument
 * turns it into text. An answer goes the other way: ParseServiceDocumentText checks the root,
 * FindResponse picks the response element, and ReadOutcome takes the result from it. A
 * ScopedXmlTree holds the root meanwhile, so elements below it are used only inside that scope.
 * The server queries sit in shared slots filled by SetServerConfigQueries; until then no log
 * request can be built.
 */
#include "extpolicy/ServiceMessages.h"

#include <atomic>
#include <cstring>

#include "extpolicy/RightsExtension.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

// The slots are atomic one by one, not as a pair: a reader that runs during a change may find one
// new and one old query. Each lookup below uses a single slot, so it needs no lock.
std::atomic<BOOL (*)(const WCHAR*)> g_hasDynamicRevocation{nullptr};
std::atomic<BOOL (*)(const WCHAR*, WStr, WStr)> g_getLogDatabase{nullptr};

bool TagIs(XmlElem element, const char* tag) {
  CHostByteString name;
  HostXmlGetTagName(element, 0, name);
  const char* text = HostByteStringGetCStr(name);
  return text && std::strcmp(text, tag) == 0;
}

// The first "WBSRVC_Response" of a response text, with its tree; null when
// the text is not a response.
XmlElem FindResponse(const WCHAR* response, ScopedXmlTree& tree) {
  // The caller's tree takes the root because the element returned lies inside it and must not be
  // used after that tree is reset or destroyed.
  tree.Reset(ParseServiceDocumentText(response));
  if (!tree.Get()) return nullptr;
  return HostXmlFindChild(tree.Get(), nullptr, "WBSRVC_Response");
}

// Reads a string attribute: absent gives empty text.
void ReadText(XmlElem element, const char* name, WStr out) {
  if (!out) return;
  // Clearing on absence keeps an earlier text of the caller from passing as this answer's;
  // CopyNonEmpty does the opposite and leaves it.
  if (!HostXmlGetAttr(element, name, out)) HostWideStringSetText(out, u"");
}

// Copies a string attribute out only when it has text.
void CopyNonEmpty(XmlElem element, const char* name, WStr out) {
  if (!out) return;
  CHostWideString value;
  if (HostXmlGetAttr(element, name, value) && !HostWideStringIsEmpty(value)) HostWideStringCopy(out, value);
}

// "ErrorCode", "Result" and "ErrorDes", read the same way by every response.
int32_t ReadOutcome(XmlElem response, WStr errorDescription, int32_t* errorCode) {
  if (errorCode) HostXmlGetAttrInt(response, "ErrorCode", errorCode);
  // Zero means failure to the callers, so an answer that names no "Result" counts as failed.
  int32_t result = 0;
  HostXmlGetAttrInt(response, "Result", &result);
  ReadText(response, "ErrorDes", errorDescription);
  return result;
}

}  // namespace

std::u16string ServiceUrlFromLicensingUrl(const WCHAR* licensingUrl) {
  std::u16string_view url = licensingUrl ? licensingUrl : u"";
  const size_t slash = url.rfind(u'/');
  // The last slash is cut off too: "host/a/b" gives "host/a" with the service path appended. An
  // address without a slash, or a null one, gives the service path alone.
  std::u16string address(slash == std::u16string_view::npos ? std::u16string_view() : url.substr(0, slash));
  address += kExtensionServicePath;
  return address;
}

void SetServerConfigQueries(const ServerConfigQueries* queries) {
  // The function pointers are copied out, so the struct need not outlive the call. Null empties
  // both slots, after which both lookups answer FALSE.
  g_hasDynamicRevocation.store(queries ? queries->hasDynamicRevocation : nullptr);
  g_getLogDatabase.store(queries ? queries->getLogDatabase : nullptr);
}

BOOL QueryServerHasDynamicRevocation(const WCHAR* serviceUrl) {
  // Loaded once, so the pointer tested is the pointer called even when the slot changes in
  // between.
  auto query = g_hasDynamicRevocation.load();
  if (!query || !serviceUrl || !*serviceUrl) return FALSE;
  return query(serviceUrl) ? TRUE : FALSE;
}

BOOL QueryServerLogDatabase(const WCHAR* serviceUrl, WStr connection, WStr table) {
  auto query = g_getLogDatabase.load();
  if (!query || !serviceUrl || !*serviceUrl || !connection || !table) return FALSE;
  return query(serviceUrl, connection, table) ? TRUE : FALSE;
}

BOOL BuildLogUserOperationRequest(const WCHAR* user, const WCHAR* ip, const WCHAR* action,
                                  const WCHAR* fileName, const WCHAR* printerName,
                                  const WCHAR* printRange, int32_t copies, const WCHAR* result,
                                  const WCHAR* serviceUrl, const WCHAR* dateText, WStr text,
                                  const SYSTEMTIME* buildTime) {
  if (!text) return FALSE;
  CHostWideString connection;
  CHostWideString table;
  // Looked up before any XML is built: without a log database the function ends here and `text`
  // keeps its content.
  if (!QueryServerLogDatabase(serviceUrl, connection, table)) return FALSE;

  std::u16string date;
  // A given text goes in unchanged, then `buildTime` counts, then the local clock. The padding
  // keeps the width fixed: month 3 is written as 03, hour 9 as 09.
  if (dateText && *dateText) {
    date = dateText;
  } else {
    SYSTEMTIME now{};
    if (buildTime) now = *buildTime;
    else GetLocalTime(&now);
    date = qw::FormatWide(u"%04d-%02d-%02d %02d:%02d:%02d", now.wYear, now.wMonth, now.wDay, now.wHour,
                          now.wMinute, now.wSecond);
  }

  ScopedXmlTree tree(NewServiceRoot());
  XmlElem request = tree.Get() ? AppendNewChild(tree.Get(), "WBSRVC_Request") : nullptr;
  if (!request) return FALSE;
  // Null arguments become empty attributes, so the request carries the same set of attributes
  // whatever the caller leaves out.
  auto orEmpty = [](const WCHAR* value) { return value ? value : u""; };
  HostXmlSetAttr(request, "Method", u"LogUserOperation");
  HostXmlSetAttr(request, "ConnectionInfo", connection.Text());
  HostXmlSetAttr(request, "Table", table.Text());
  HostXmlSetAttr(request, "User", orEmpty(user));
  HostXmlSetAttr(request, "IP", orEmpty(ip));
  HostXmlSetAttr(request, "Action", orEmpty(action));
  HostXmlSetAttr(request, "FileName", orEmpty(fileName));
  HostXmlSetAttr(request, "PrinterName", orEmpty(printerName));
  HostXmlSetAttr(request, "PrintRange", orEmpty(printRange));
  HostXmlSetAttrInt(request, "Copies", copies);
  HostXmlSetAttr(request, "Datetime", date.c_str());
  HostXmlSetAttr(request, "Result", orEmpty(result));
  return SerializeServiceDocument(tree.Get(), text);
}

BOOL BuildGetLogInfoCountRequest(WStr text) {
  if (!text) return FALSE;
  ScopedXmlTree tree(NewServiceRoot());
  XmlElem request = tree.Get() ? AppendNewChild(tree.Get(), "WBSRVC_Request") : nullptr;
  if (!request) return FALSE;
  // Unlike the log request, this one names no database and so can be built before any server query
  // is installed.
  HostXmlSetAttr(request, "Method", u"GetLogInfoCount");
  return SerializeServiceDocument(tree.Get(), text);
}

int32_t ParseServiceResponse(const WCHAR* response, WStr errorDescription, int32_t* errorCode,
                             int32_t* value) {
  ScopedXmlTree tree;
  XmlElem element = FindResponse(response, tree);
  // Empty text, malformed XML and a foreign root all end here as result 0, with the description,
  // code and value left as the caller set them.
  if (!element) return 0;

  CHostWideString method;
  HostXmlGetAttr(element, "Method", method);
  const std::u16string name = method.Text();
  // The answer's own "Method" selects the attribute, not the call that was made. With
  // "GetDocPrintTimes" and DocPrintTimes 3, `*value` becomes 3; a method not listed leaves
  // `*value` alone. The value is read whatever "Result" says, so callers must check the return
  // first.
  const char* valueName = nullptr;
  if (name == u"GetDocOpenTimes") valueName = "DocOpenTimes";
  else if (name == u"GetDocPrintTimes") valueName = "DocPrintTimes";
  else if (name == u"IsContentRevoked" || name == u"IsUserRevoked") valueName = "Revoked";
  else if (name == u"GetRevocationIntervalTime") valueName = "RevocationIntervalTime";
  if (valueName && value) HostXmlGetAttrInt(element, valueName, value);

  return ReadOutcome(element, errorDescription, errorCode);
}

BOOL ParseExConfigurationResponse(const WCHAR* response, WStr errorDescription,
                                  int32_t* errorCode, WStr plaintext, WStr signature,
                                  WStr publicKey) {
  ScopedXmlTree tree;
  XmlElem element = FindResponse(response, tree);
  if (!element) return FALSE;

  CHostWideString method;
  if (!HostXmlGetAttr(element, "Method", method) || std::u16string(method.Text()) != u"GetExConfiguration")
    return FALSE;
  // Copied before "Result" is read, so the three outputs may be filled even when the function
  // returns FALSE.
  CopyNonEmpty(element, "Plaintext", plaintext);
  CopyNonEmpty(element, "SignatureData", signature);
  CopyNonEmpty(element, "PublicKey", publicKey);
  return ReadOutcome(element, errorDescription, errorCode) != 0 ? TRUE : FALSE;
}

// ---- Building blocks

ScopedXmlTree::~ScopedXmlTree() { Reset(nullptr); }

void ScopedXmlTree::Reset(XmlElem root) {
  // Resetting to the root already held must not release it, or the tree would keep a dead pointer.
  if (m_root && m_root != root) HostXmlRelease(m_root);
  m_root = root;
}

XmlElem NewServiceRoot() {
  XmlElem root = HostXmlNewElement("QXRMSRightExt");
  if (root) HostXmlSetAttrFloat(root, "version", 1.0f);
  return root;
}

XmlElem AppendNewChild(XmlElem parent, const char* tag) {
  XmlElem child = HostXmlNewElement(tag);
  if (child) HostXmlAppendChild(parent, child);
  return child;
}

XmlElem ParseServiceDocument(const char* utf8, uint32_t size) {
  if (!utf8 || size == 0) return nullptr;
  ScopedXmlTree tree(HostXmlParse(utf8, size, 0, nullptr));
  if (!tree.Get()) return nullptr;
  // A root without children is refused as well, since the response is looked for among them. An
  // early return lets the scope release the parsed root; only Release hands it to the caller.
  if (!TagIs(tree.Get(), "QXRMSRightExt") || HostXmlCountChildren(tree.Get()) < 1) return nullptr;
  return tree.Release();
}

XmlElem ParseServiceDocumentText(const WCHAR* text) {
  if (!text) return nullptr;
  CHostWideString wide(text, -1);
  CHostByteString utf8;
  HostWideStringToUTF8(wide, utf8);
  // The length counts UTF-8 bytes, not characters. It is tested while still signed, because a
  // negative value would turn into a huge size in the cast.
  const int32_t size = HostByteStringGetLength(utf8);
  if (size <= 0) return nullptr;
  return ParseServiceDocument(HostByteStringGetCStr(utf8), static_cast<uint32_t>(size));
}

BOOL SerializeServiceDocument(XmlElem root, WStr text) {
  if (!text) return FALSE;
  WCHAR* buffer = nullptr;
  int32_t length = 0;
  // On success the buffer belongs to this function, which deletes it once `text` is set; on
  // failure `text` stays as it was.
  if (!RightsExtension::SerializeXml(root, &buffer, &length)) return FALSE;
  HostWideStringSetText(text, buffer);
  delete[] buffer;
  return TRUE;
}

const WCHAR* TextOrEmpty(WStr text) {
  // Both a null handle and a string without a buffer give the empty literal, so the result is
  // never null.
  const WCHAR* buffer = text ? HostWideStringGetBuffer(text) : nullptr;
  return buffer ? buffer : u"";
}
