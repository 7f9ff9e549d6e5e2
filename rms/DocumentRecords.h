// The records the application object keeps for open protected documents.
// The handlers that open documents make them and fill the rest of their
// state; the application object finds and destroys them.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_types.h"
#include "win32/files.h"

class RmsSecurityContext;

// A file the protected-PDF file handler took.
struct ProtectedFileRecord {
  virtual ~ProtectedFileRecord() = default;
  HostDocument document = nullptr;
  // The log server of the file's licence; empty when it has none.
  std::u16string serverName;
};

class CRMSWatermarkDraw;

// Where the host's saves of a document's plain content are written; closed
// with the record while it is open.
struct PlainOutputFile {
  PlainOutputFile() = default;
  ~PlainOutputFile() {
    if (open && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  PlainOutputFile(const PlainOutputFile&) = delete;
  PlainOutputFile& operator=(const PlainOutputFile&) = delete;

  HANDLE handle = INVALID_HANDLE_VALUE;
  int32_t open = 0;
};

// One open protected document.
struct RmsDocContext {
  explicit RmsDocContext(int32_t isPpdf = 0) : ppdf(isPpdf) {}
  virtual ~RmsDocContext();
  RmsDocContext(const RmsDocContext&) = delete;
  RmsDocContext& operator=(const RmsDocContext&) = delete;

  // For a protected PDF, the document of the file record that took the file.
  HostDocument document = nullptr;
  // Set for ".ppdf" documents.
  std::u16string path;
  // A ".ppdf" context learns it when its document has opened.
  HostPdfDoc pdfDoc = nullptr;
  PdfDict encryptDict = nullptr;
  RmsSecurityContext* securityContext = nullptr;  // owned
  // Protection was removed from the open document; most handlers then treat
  // it as unprotected.
  int32_t protectionRemoved = 0;
  // "RMSV2MessageBar" and "RMSV2MessageBarBtnNames" once the protection bar
  // was added.
  char barName[100] = {};
  char barButtonName[100] = {};
  // The protection bar's button text ("Change Permission" or "View Permission").
  std::u16string buttonText;
  // "Changed" was logged since the last save.
  int32_t changedLogged = 0;
  PlainOutputFile plainOutput;
  // The host's flag of the last will-close call of a ".ppdf" document.
  int32_t willClose = 0;
  // A working copy of a ".ppdf" file.
  std::u16string workingCopyPath;
  int32_t ppdf = 0;
  // Owned; made on first use by the watermark drawing.
  CRMSWatermarkDraw* watermarkDrawer = nullptr;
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
