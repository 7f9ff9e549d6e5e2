// The records the application object keeps for open protected documents.
// The handlers that open documents make them and fill the rest of their
// state; the application object finds and destroys them.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_types.h"
#include "msipc/msipc.h"
#include "win32/files.h"

class RmsSecurityContext;
struct RmsDocContext;

// What a file record serves the host.
enum ProtectedFileMode : int32_t {
  kFileModeProtectedPdf = 0,      // an RMS-protected PDF file, served whole
  kFileModeDefault = 1,           // a classic cover (its first bytes) or a ".ppdf" file
  kFileModeExtractedPayload = 2,  // the payload of an embedded-payload cover, from a temporary file
};

// A file one of the two file handlers took: the protected-PDF handler or
// the ".ppdf" handler. Owned by the application object's file-record
// array and found there by its document. Files are win32 handles,
// INVALID_HANDLE_VALUE while not open.
struct ProtectedFileRecord {
  ProtectedFileRecord();
  virtual ~ProtectedFileRecord();
  ProtectedFileRecord(const ProtectedFileRecord&) = delete;
  ProtectedFileRecord& operator=(const ProtectedFileRecord&) = delete;

  // The file's path; the ".ppdf" handler points it at a working copy while
  // it saves.
  WStr path = nullptr;
  // A classic cover's WrapperOffset; a ".ppdf" file's decrypted size.
  uint32_t contentSize = 0;
  // Bytes written to the plain output file during a save.
  uint32_t writtenCount = 0;
  HostDocument document = nullptr;  // the key of the record
  // After a committed save the next read takes the path anew from the document.
  int32_t pathChanged = 0;
  int32_t ppdf = 0;  // set only by the ".ppdf" handler
  // ---- ".ppdf" files
  BStr licence = nullptr;   // the serialised licence
  WStr user = nullptr;      // the user's identity from the key
  IPC_KEY_HANDLE keyHandle = nullptr;  // the content key; closed with the record
  RmsDocContext* docContext = nullptr;  // not owned
  int32_t reopen = 0;  // the next read opens the file again
  IPC_FILE_HANDLE clientFileHandle = nullptr;  // the RMS client's open file; closed with the record
  HANDLE sourceFile = INVALID_HANDLE_VALUE;
  // The decrypted content (whole, or a window of it), from new[].
  uint8_t* contentBuffer = nullptr;
  uint32_t windowStart = 0;
  uint32_t windowEnd = 0;
  // ----
  uint8_t rewritten = 0;  // a save rebuilt the cover
  int32_t protectionRemoved = 0;
  WStr saveTarget = nullptr;
  int32_t reopenCopy = 1;
  // The real path while `path` names a working copy.
  WStr savedPath = nullptr;
  // The payload file while an embedded payload is extracted into it.
  HANDLE extractionFile = INVALID_HANDLE_VALUE;
  int32_t extractionOpen = 0;
  // Keeps the cover file open, writing denied, while its extracted payload is read.
  HANDLE lockStream = INVALID_HANDLE_VALUE;
  int32_t mode = kFileModeDefault;
  // The encryption dictionary's, the classic cover's or the embedded
  // payload's crypt filter version (cut to an integer).
  int32_t version = 0;
  // The temporary file holding an extracted payload; deleted with the record.
  std::u16string payloadPath;
  // The file's length (mode 0) or the payload's length (mode 2).
  uint32_t payloadLength = 0;
  // Reads are served from it.
  HANDLE dataStream = INVALID_HANDLE_VALUE;
  // Set when the document will close: the next read closes the streams.
  int32_t closeAfterRead = 0;
  // The extended-policy service of the file's licence, which is also its log
  // server; empty when it has none.
  std::u16string serverName;

  // Close (when open) the data and lock streams / the lock stream only.
  void CloseStreams();
  void CloseLockStream();
  // Without a lock stream and with a path: opens one on the path for
  // reading, others denied writing.
  void OpenLockStream();
  // `count` served bytes at `offset` into `buffer`: 1 when all were read, 0
  // otherwise (a file that cannot be opened, a short read, a range past the
  // served size).
  int32_t ReadAt(HostDocument doc, uint32_t offset, void* buffer, uint32_t count);
  // The served size: the content size in mode 1, the payload length otherwise.
  uint32_t GetSize() const { return mode == kFileModeDefault ? contentSize : payloadLength; }
  int32_t GetVersion() const { return version; }
  void SetVersion(int32_t value) { version = value; }
  void SetMode(int32_t value) { mode = value; }
  const std::u16string& GetPayloadPath() const { return payloadPath; }
  void SetPayloadPath(const std::u16string& value) { payloadPath = value; }
  void SetCloseAfterRead(int32_t value) { closeAfterRead = value; }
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
  // The bar's button changes the permissions (else it shows them).
  int32_t barChangesPermission = 0;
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
