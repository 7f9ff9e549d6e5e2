#include "extpolicy/ExtensionConfigStore.h"

#include "extpolicy/ServiceMessages.h"
#include "shell/HostHft.h"

BOOL ExtensionConfigStore::BuildServiceUrl(const IPC_TEMPLATE_ISSUER* issuer, WStr address) {
  if (!issuer) return FALSE;
  const IPC_CONNECTION_INFO& connection = issuer->connectionInfo;
  const WCHAR* licensingUrl = connection.intranetUrl;
  if (!licensingUrl || !*licensingUrl) licensingUrl = connection.extranetUrl;
  if (address) HostWideStringSetText(address, ServiceUrlFromLicensingUrl(licensingUrl).c_str());
  return TRUE;
}

BOOL ExtensionConfigStore::BuildExConfigurationRequest(const WCHAR* serverName,
                                                       const WCHAR* serviceUrl, WStr text) {
  if (!text) return FALSE;
  ScopedXmlTree tree(NewServiceRoot());
  XmlElem request = tree.Get() ? AppendNewChild(tree.Get(), "WBSRVC_Request") : nullptr;
  if (!request) return FALSE;
  HostXmlSetAttr(request, "Method", u"GetExConfiguration");
  HostXmlSetAttr(request, "Server", serverName ? serverName : u"");
  HostXmlSetAttr(request, "URL", serviceUrl ? serviceUrl : u"");
  return SerializeServiceDocument(tree.Get(), text);
}
