// The servers' extended configuration: how a server is addressed and how its
// configuration is asked for.
#pragma once

#include "host/host_types.h"
#include "msipc/msipc.h"
#include "win32/types.h"

class ExtensionConfigStore {
 public:
  // The service address of a template issuer: its intranet licensing URL, or
  // the extranet one when that is empty, cut before its last '/' and followed
  // by the service path. The same rule as the engine's for opened licences,
  // so both meet on one key. 0 only when no issuer is given.
  static BOOL BuildServiceUrl(const IPC_TEMPLATE_ISSUER* issuer, WStr address);

  // The "GetExConfiguration" request for a server as wide text; false, with
  // `text` unchanged, when the host fails.
  static BOOL BuildExConfigurationRequest(const WCHAR* serverName, const WCHAR* serviceUrl,
                                          WStr text);
};
