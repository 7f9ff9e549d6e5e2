// Turns the open document into a protected file on disk: the host saves it
// with the crypt handler encrypting every string and stream, the saved file
// is wrapped in place into a cover document, and the document that stays
// open is plain again.
//
// Everything runs on the host's user-interface thread inside a protect
// command.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_types.h"
#include "host/pdf_handlers.h"

struct RmsEncryptContext;

// Stored sizes from which a stream of a document whose protection was
// removed is written through a temporary file.
inline constexpr uint32_t kCopyTempStreamThreshold = 52428800;

// Handed to the host save as the data of CQIPCFileEncryptor::WrapAfterSave.
struct EncryptPostSaveRecord {
  int32_t ownFilter = 0;  // the payload uses "QueltRMS"
  int32_t reserved = 0;
  std::u16string serverName;  // the licensing server whose configuration may give the cover
};

class CQIPCFileEncryptor {
 public:
  CQIPCFileEncryptor() = delete;

  // Saves `doc` to `targetPath` encrypted with the dictionary `encryptDict`
  // (filled by the flow, owned by the caller) and the key of `context`,
  // wraps the file into a cover and leaves the open document plain. 1 when
  // the host saved the file; 0 when it did not (nothing is saved without a
  // document, dictionary, context key, block size and scratch buffer), and
  // the open document is then as it was before the call.
  static int32_t EncryptPdf(HostDocument doc, PdfDict encryptDict, RmsEncryptContext* context,
                            const WCHAR* targetPath, const WCHAR* serverName);

  // Detaches the crypt handler and removes the trailer's "Encrypt" entry and
  // its object. 0 done, 1 when the document has no parser, trailer or
  // "Encrypt" dictionary (the crypt handler is detached in any case).
  static int32_t RemoveEncryption(HostDocument doc);

  // The post-save procedure of EncryptPdf (`data`: an EncryptPostSaveRecord):
  // wraps the file the host wrote at `path` into a cover. A cover that cannot
  // be written leaves the encrypted PDF there.
  static void WrapAfterSave(HostDocument doc, WStr path, void* data);

  // The writer's temporary-stream providers; the client is an
  // RmsEncryptContext whose target path names the file. Each stream gets a
  // new file of its own beside the target, created exclusively and readable
  // by the owner only ("<target>.PE.temp", or "<target>.PE.<n>.temp" when the
  // name is taken; ".CO." for the copy provider), deleted when the stream is
  // released. The copy provider gives a stream only for a stream object whose
  // stored size is at least kCopyTempStreamThreshold.
  static void* OpenProtectTempStream(void* client, PdfObject object);
  static void CloseProtectTempStream(void* client, void* stream);
  static void* OpenCopyTempStream(void* client, PdfObject object);
  static void CloseCopyTempStream(void* client, void* stream);

  // The provider tables for `client`. A writer keeps the table's address, so
  // each client has its own table for the life of the process.
  static const TempStreamProvider* ProtectTempStreamProvider(RmsEncryptContext* client);
  static const TempStreamProvider* CopyTempStreamProvider(RmsEncryptContext* client);

  // Releases the streams `client`'s providers still hand out and deletes
  // their files (a writer that stopped without releasing them).
  static void ReleaseTempStreams(void* client);
  // Streams handed out and not yet released, for all clients.
  static size_t OpenTempStreamCount();
};
