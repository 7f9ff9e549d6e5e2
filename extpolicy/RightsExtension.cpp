/*
 * Reads RightInfo XML into a record and builds request XML from it. Both parse entry points meet
 * in ReadRightInfoTree, which fills only the fields it finds. In the other direction BuildRequest
 * makes a root, hangs either a RightInfo element or one WBSRVC_Request on it, and gives the tree
 * to the caller; BuildRequestText passes that tree to SerializeXml and releases it. Rights live in
 * plain members, while the four identity texts are host strings that the record owns until its
 * destructor.
 */
#include "extpolicy/RightsExtension.h"

#include <cstring>
#include <string>

#include "extpolicy/ServiceMessages.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

WStr NewOwnedString(const WCHAR* text) { return text ? HostWideStringNewFromText(text, -1) : nullptr; }

// Takes the pointer by reference so that the member itself becomes null and cannot be destroyed
// twice.
void DestroyOwnedString(WStr& text) {
  if (text) HostWideStringDestroy(text);
  text = nullptr;
}

// Reads an attribute into a text field only when it is there.
void ReadTextAttr(XmlElem element, const char* name, std::u16string& field) {
  // The value lands in a temporary first, so a missing attribute leaves the field's earlier text
  // intact.
  CHostWideString value;
  if (HostXmlGetAttr(element, name, value)) field = value.Text();
}

struct MethodRequest {
  const char* method;
  // Attributes after "Method", in order; each names a record field.
  enum Field { kContentId, kUser } fields[2];
  // How many entries of `fields` count. Unused entries are zero, which equals kContentId, so
  // without this number "GetRevocationIntervalTime" would carry ContentID attributes.
  int fieldCount;
};

// Selectors 2 to 8. "SaveDocInfo" (1) has a shape of its own.
constexpr MethodRequest kMethodRequests[] = {
    {"GetDocOpenTimes", {MethodRequest::kUser, MethodRequest::kContentId}, 2},
    {"GetDocPrintTimes", {MethodRequest::kUser, MethodRequest::kContentId}, 2},
    {"GetRevocationIntervalTime", {}, 0},
    {"IsContentRevoked", {MethodRequest::kContentId}, 1},
    {"IsUserRevoked", {MethodRequest::kUser}, 1},
    {"DecreasePrintTimes", {MethodRequest::kUser, MethodRequest::kContentId}, 2},
    {"DecreaseOpenTimes", {MethodRequest::kUser, MethodRequest::kContentId}, 2},
};

}  // namespace

// Leaves the identity pointers null; a request built from such a record sends them as empty
// values.
RightsExtension::RightsExtension() = default;

// A null argument stays a null member rather than becoming an empty host string, so readers of
// these members go through TextOrEmpty.
RightsExtension::RightsExtension(const WCHAR* contentId, const WCHAR* templateName,
                                 const WCHAR* user, const WCHAR* fileName)
    : m_contentId(NewOwnedString(contentId)),
      m_templateName(NewOwnedString(templateName)),
      m_user(NewOwnedString(user)),
      m_fileName(NewOwnedString(fileName)) {}

RightsExtension::~RightsExtension() {
  DestroyOwnedString(m_contentId);
  DestroyOwnedString(m_templateName);
  DestroyOwnedString(m_user);
  DestroyOwnedString(m_fileName);
}

void RightsExtension::GetIpRange(WStr from, WStr to) const {
  if (from) HostWideStringSetText(from, m_ipFrom.c_str());
  if (to) HostWideStringSetText(to, m_ipTo.c_str());
}

void RightsExtension::GetPages(WStr pages) const {
  if (pages) HostWideStringSetText(pages, m_pages.c_str());
}

// Neither end is checked here. A range with just one end is kept and returned by GetIpRange, but
// BuildRightInfoElement leaves it out.
void RightsExtension::SetIpRange(const WCHAR* from, const WCHAR* to) {
  m_ipFrom = from ? from : u"";
  m_ipTo = to ? to : u"";
}

void RightsExtension::SetPages(const WCHAR* pages) { m_pages = pages ? pages : u""; }

BOOL RightsExtension::ParseRightInfo(const char* utf8, uint32_t size) {
  return ReadRightInfoTree(ParseServiceDocument(utf8, size));
}

BOOL RightsExtension::ParseRightInfoText(const WCHAR* text) {
  return ReadRightInfoTree(ParseServiceDocumentText(text));
}

// Takes over the tree, and the scoped holder releases it on every return. No field is touched
// before "RightInfo" is found, which is what keeps the record unchanged on failure.
BOOL RightsExtension::ReadRightInfoTree(XmlElem root) {
  ScopedXmlTree tree(root);
  if (!tree.Get()) return FALSE;
  XmlElem info = HostXmlFindChild(tree.Get(), nullptr, "RightInfo");
  if (!info) return FALSE;

  // Fields are not reset first, so parsing a second document merges into the first: with 5 open
  // times held, a text without "OpenTimes" keeps the 5.
  if (XmlElem open = HostXmlFindChild(info, nullptr, "OpenTimes"))
    HostXmlGetAttrInt(open, "Times", &m_openTimes);
  if (XmlElem print = HostXmlFindChild(info, nullptr, "PrintTimes"))
    HostXmlGetAttrInt(print, "Times", &m_printTimes);
  if (XmlElem ip = HostXmlFindChild(info, nullptr, "RestrictIPRange")) {
    ReadTextAttr(ip, "From", m_ipFrom);
    ReadTextAttr(ip, "To", m_ipTo);
  }
  if (XmlElem pages = HostXmlFindChild(info, nullptr, "RestrictPageRange"))
    ReadTextAttr(pages, "Pages", m_pages);
  // Parsing is the one way this status gets set: the class has no setter for it, and
  // BuildRightInfoElement does not write it out.
  if (XmlElem revocation = HostXmlFindChild(info, nullptr, "DynamicRevocation"))
    HostXmlGetAttrInt(revocation, "Status", &m_dynamicRevocation);
  return TRUE;
}

// The output stays null until the element is complete; an early return lets the scoped holder
// release the partly built one.
BOOL RightsExtension::BuildRightInfoElement(XmlElem* element) const {
  if (!element) return FALSE;
  *element = nullptr;
  ScopedXmlTree info(HostXmlNewElement("RightInfo"));
  if (!info.Get()) return FALSE;

  // Only -1 is left out. A count of 0 is a real limit and is written: open -1 and print 0 give a
  // single "PrintTimes" child with Times 0.
  if (m_openTimes != -1) {
    XmlElem open = AppendNewChild(info.Get(), "OpenTimes");
    if (!open) return FALSE;
    HostXmlSetAttrInt(open, "Times", m_openTimes);
  }
  if (m_printTimes != -1) {
    XmlElem print = AppendNewChild(info.Get(), "PrintTimes");
    if (!print) return FALSE;
    HostXmlSetAttrInt(print, "Times", m_printTimes);
  }
  if (!m_pages.empty()) {
    XmlElem pages = AppendNewChild(info.Get(), "RestrictPageRange");
    if (!pages) return FALSE;
    HostXmlSetAttr(pages, "Pages", m_pages.c_str());
  }
  // Half a range restricts nothing the checks could test.
  if (!m_ipFrom.empty() && !m_ipTo.empty()) {
    XmlElem ip = AppendNewChild(info.Get(), "RestrictIPRange");
    if (!ip) return FALSE;
    HostXmlSetAttr(ip, "From", m_ipFrom.c_str());
    HostXmlSetAttr(ip, "To", m_ipTo.c_str());
  }
  *element = info.Release();
  return TRUE;
}

BOOL RightsExtension::BuildRequest(XmlElem* root, int32_t selector, const WCHAR* serviceUrl,
                                   const SYSTEMTIME* buildTime) const {
  if (!root) return FALSE;
  *root = nullptr;
  ScopedXmlTree tree(NewServiceRoot());
  if (!tree.Get()) return FALSE;

  if (selector == kRightInfo) {
    XmlElem info = nullptr;
    if (!BuildRightInfoElement(&info)) return FALSE;
    // Until this call the new element belongs to nobody but this function, so no return may be
    // placed between building and appending it.
    HostXmlAppendChild(tree.Get(), info);
  } else if (selector >= kSaveDocInfo && selector <= kDecreaseOpenTimes) {
    // On failure the scoped root is released together with any request child already appended to
    // it.
    if (!BuildMethodRequest(tree.Get(), selector, serviceUrl, buildTime)) return FALSE;
  }
  *root = tree.Release();
  return TRUE;
}

// Expects a selector from 1 to 8, which BuildRequest checks; the table lookup below does no check
// of its own.
BOOL RightsExtension::BuildMethodRequest(XmlElem root, int32_t selector, const WCHAR* serviceUrl,
                                         const SYSTEMTIME* buildTime) const {
  XmlElem request = AppendNewChild(root, "WBSRVC_Request");
  if (!request) return FALSE;

  // An identity the caller did not give goes out as an empty value, so the
  // service sees a request of the usual shape and answers with its error.
  if (selector == kSaveDocInfo) {
    SYSTEMTIME now{};
    if (buildTime) now = *buildTime;
    else GetLocalTime(&now);
    // Numbers are not padded: 5 March 2024, 09:07:02 becomes "2024-3-5 9:7:2".
    const std::u16string created = qw::FormatWide(u"%d-%d-%d %d:%d:%d", now.wYear, now.wMonth, now.wDay,
                                                  now.wHour, now.wMinute, now.wSecond);
    HostXmlSetAttr(request, "Method", u"SaveDocInfo");
    HostXmlSetAttr(request, "ContentID", TextOrEmpty(m_contentId));
    HostXmlSetAttr(request, "TemplateName", TextOrEmpty(m_templateName));
    HostXmlSetAttr(request, "Creator", TextOrEmpty(m_user));
    HostXmlSetAttr(request, "FileName", TextOrEmpty(m_fileName));
    HostXmlSetAttr(request, "CreateDate", created.c_str());
    // Unlike the RightInfo form, both counts are always sent here, with -1 for unlimited.
    HostXmlSetAttrInt(request, "PrintTimes", m_printTimes);
    HostXmlSetAttrInt(request, "OpenTimes", m_openTimes);
    // This flag is looked up by service address; the record's own m_dynamicRevocation is not used.
    HostXmlSetAttrInt(request, "RevocationFlag", QueryServerHasDynamicRevocation(serviceUrl));
    return TRUE;
  }

  // The table must keep the selectors' order: kGetDocOpenTimes (2) picks row 0 and
  // kDecreaseOpenTimes (8) row 6, the last. A new selector needs its row at the matching place.
  const MethodRequest& shape = kMethodRequests[selector - kGetDocOpenTimes];
  HostXmlSetAttr(request, "Method", qw::Utf8ToWide(shape.method).c_str());
  for (int i = 0; i < shape.fieldCount; ++i) {
    if (shape.fields[i] == MethodRequest::kUser) HostXmlSetAttr(request, "UserEmail", TextOrEmpty(m_user));
    else HostXmlSetAttr(request, "ContentID", TextOrEmpty(m_contentId));
  }
  return TRUE;
}

// Only reads the tree, so the caller still has to release it. Both outputs are cleared before any
// check, so each failure leaves them in a known state; `length` may be null, `buffer` may not.
BOOL RightsExtension::SerializeXml(XmlElem root, WCHAR** buffer, int32_t* length) {
  if (buffer) *buffer = nullptr;
  if (length) *length = 0;
  if (!root || !buffer) return FALSE;

  CHostByteString body;
  HostXmlSerialize(root, body);
  const int32_t bodyLength = HostByteStringGetLength(body);
  if (bodyLength <= 0) return FALSE;
  std::string utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  const char* bytes = HostByteStringGetCStr(body);
  if (!bytes) return FALSE;
  // The byte count is passed explicitly, so the copy does not depend on a terminator.
  utf8.append(bytes, static_cast<size_t>(bodyLength));

  CHostWideString wide;
  // The result is wide text although its declaration names UTF-8.
  HostWideStringFromUTF8(wide, utf8.data(), static_cast<int32_t>(utf8.size()));
  const int32_t wideLength = HostWideStringGetLength(wide);
  if (wideLength <= 0) return FALSE;

  // One extra unit holds the terminator, which the reported length excludes. The declaration has
  // 38 characters, so a body of "<A/>" gives length 42 and a buffer of 43.
  auto* text = new WCHAR[static_cast<size_t>(wideLength) + 1];
  std::memcpy(text, wide.Text(), sizeof(WCHAR) * static_cast<size_t>(wideLength));
  text[wideLength] = 0;
  *buffer = text;
  if (length) *length = wideLength;
  return TRUE;
}

// Passes no build time, so a "SaveDocInfo" text carries the local time of this call and two calls
// can differ.
std::u16string RightsExtension::BuildRequestText(int32_t selector, const WCHAR* serviceUrl) const {
  XmlElem root = nullptr;
  if (!BuildRequest(&root, selector, serviceUrl) || !root) return {};
  WCHAR* buffer = nullptr;
  int32_t length = 0;
  std::u16string text;
  if (SerializeXml(root, &buffer, &length) && buffer) text.assign(buffer, static_cast<size_t>(length));
  // Runs after a failed SerializeXml too; the buffer is null then, and deleting null does nothing.
  delete[] buffer;
  HostXmlRelease(root);
  return text;
}
