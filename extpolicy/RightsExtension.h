// The extended rights of one protected document (open and print counts, page
// and IPv4 ranges, dynamic revocation) with the identity of the document and
// of the acting user, their RightInfo XML form, and the requests to the
// extended-policy web service built from them.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_types.h"
#include "win32/types.h"

class RightsExtension {
 public:
  // The child that BuildRequest puts under the root.
  enum Selector : int32_t {
    kRightInfo = 0,
    kSaveDocInfo = 1,
    kGetDocOpenTimes = 2,
    kGetDocPrintTimes = 3,
    kGetRevocationIntervalTime = 4,
    kIsContentRevoked = 5,
    kIsUserRevoked = 6,
    kDecreasePrintTimes = 7,
    kDecreaseOpenTimes = 8,
  };

  // A record for reading a RightInfo text: no document or user identity.
  RightsExtension();
  // Each text may be null; a given one is copied into a string the record owns.
  RightsExtension(const WCHAR* contentId, const WCHAR* templateName, const WCHAR* user,
                  const WCHAR* fileName);
  ~RightsExtension();
  RightsExtension(const RightsExtension&) = delete;
  RightsExtension& operator=(const RightsExtension&) = delete;

  // -1 means unlimited.
  int32_t GetOpenTimes() const { return m_openTimes; }
  int32_t GetPrintTimes() const { return m_printTimes; }
  // Nonzero when the document takes part in dynamic revocation.
  int32_t GetDynamicRevocation() const { return m_dynamicRevocation; }
  // Either output may be null.
  void GetIpRange(WStr from, WStr to) const;
  void GetPages(WStr pages) const;

  void SetOpenTimes(int32_t count) { m_openTimes = count; }
  void SetPrintTimes(int32_t count) { m_printTimes = count; }
  // A null text is an empty one.
  void SetIpRange(const WCHAR* from, const WCHAR* to);
  void SetPages(const WCHAR* pages);

  // Read a RightInfo document into the record: 1 when its "RightInfo"
  // element was found, else 0 with the record unchanged. Elements and
  // attributes that are absent leave their fields as they were.
  BOOL ParseRightInfo(const char* utf8, uint32_t size);
  BOOL ParseRightInfoText(const WCHAR* text);

  // A new detached "RightInfo" element holding the set rights; false, with
  // *element null, when the host cannot make it.
  BOOL BuildRightInfoElement(XmlElem* element) const;

  // A new "QXRMSRightExt" tree with the child the selector chooses (a
  // selector outside 0 to 8 gives the root alone). The service address is
  // read for "SaveDocInfo" only. `buildTime` is the local time that request
  // records; null means now. The caller releases the tree with HostXmlRelease.
  // False, with *root null, when the host cannot make the tree.
  BOOL BuildRequest(XmlElem* root, int32_t selector, const WCHAR* serviceUrl,
                    const SYSTEMTIME* buildTime = nullptr) const;

  // The tree as text after the UTF-8 declaration: a new[] zero-terminated
  // wide buffer (the caller deletes it) and its length in characters.
  // False, with *buffer null and *length 0, when there is nothing to write.
  static BOOL SerializeXml(XmlElem root, WCHAR** buffer, int32_t* length);

  // BuildRequest then SerializeXml: the request's text, empty when the host
  // cannot make it.
  std::u16string BuildRequestText(int32_t selector, const WCHAR* serviceUrl) const;

 private:
  BOOL ReadRightInfoTree(XmlElem root);
  BOOL BuildMethodRequest(XmlElem root, int32_t selector, const WCHAR* serviceUrl,
                          const SYSTEMTIME* buildTime) const;

  int32_t m_openTimes = -1;
  int32_t m_printTimes = -1;
  std::u16string m_ipFrom;
  std::u16string m_ipTo;
  std::u16string m_pages;
  int32_t m_dynamicRevocation = 0;
  WStr m_contentId = nullptr;
  WStr m_templateName = nullptr;
  WStr m_user = nullptr;
  WStr m_fileName = nullptr;
};
