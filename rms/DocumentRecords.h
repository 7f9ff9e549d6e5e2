// The records the application object keeps for open protected documents.
// The handlers that open documents make them and fill the rest of their
// state; the application object finds and destroys them.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_types.h"

class RmsSecurityContext;

// A file the protected-PDF file handler took.
struct ProtectedFileRecord {
  virtual ~ProtectedFileRecord() = default;
  HostDocument document = nullptr;
  // The log server of the file's licence; empty when it has none.
  std::u16string serverName;
};

// One open protected document.
struct RmsDocContext {
  explicit RmsDocContext(int32_t isPpdf = 0) : ppdf(isPpdf) {}
  virtual ~RmsDocContext();
  RmsDocContext(const RmsDocContext&) = delete;
  RmsDocContext& operator=(const RmsDocContext&) = delete;

  HostDocument document = nullptr;
  std::u16string path;
  HostPdfDoc pdfDoc = nullptr;
  RmsSecurityContext* securityContext = nullptr;  // owned
  int32_t ppdf = 0;
};

// What the content view shows for one document path.
struct ContentViewRecord {
  char barName[100] = {};
  int32_t contentAllowed = 0;
  int32_t cover = 0;
  int32_t switchRequested = 0;
  int32_t reopen = 0;
  int32_t showBar = 1;
  std::u16string path;
};
