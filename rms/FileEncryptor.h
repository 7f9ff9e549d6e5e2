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
class RightsPolicy;

// Stored sizes from which a stream of a document whose protection was
// removed is written through a temporary file.
inline constexpr uint32_t kCopyTempStreamThreshold = 52428800;

// Handed to the host save as the data of CQIPCFileEncryptor::WrapAfterSave.
struct EncryptPostSaveRecord {
  int32_t ownFilter = 0;  // the payload uses "QueltRMS"
  int32_t reserved = 0;
  std::u16string serverName;  // the licensing server whose configuration may give the cover
};

// "The protected file could not be moved to %s. ..." (target, where it is kept).
inline constexpr uint32_t kStringPpdfMoveFailed = 1400;
// "The document could not be saved. ..."
inline constexpr uint32_t kStringDocumentNotSaved = 1263;

// Handed to the host save as the data of CQIPCFileEncryptor::EncryptPpdfAfterSave.
struct PpdfPostSaveRecord {
  RightsPolicy* policy = nullptr;  // the licence handle and the save-as-copy flag
  // The document's own file before the save: the plain source that the
  // protected file replaces at close, when the two names match.
  std::u16string documentPath;
  // Set when the host's output could not be handed to the RMS client.
  int32_t failed = 0;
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

  // Saves `doc` as a plain PDF to `targetPath` (the ".ppdf" path) and has
  // the RMS client protect that file as a whole with `policy`'s licence
  // handle. 1 when the host saved the file and its output went to the
  // client; 0 otherwise. Unless saved as a copy, the protected file takes
  // its place when the document closes (a pending rename).
  static int32_t EncryptPpdf(HostDocument doc, const WCHAR* targetPath, RightsPolicy* policy);

  // The post-save procedure of EncryptPpdf (`data`: a PpdfPostSaveRecord).
  // The plain PDF the host wrote at `path` is moved to the plain copy's
  // name ("~$" before the file name, the ".ppdf" suffix made ".pdf"; never
  // over an existing file) and protected by the client from there.
  static void EncryptPpdfAfterSave(HostDocument doc, WStr path, void* data);

  // The plain copy's name for the written path `path`: a ".ppdf" suffix (in
  // any case) becomes ".pdf"; any other name gets ".pdf" appended. With
  // `hidden`, "~$" goes before the file name.
  static std::u16string PlainCopyPath(const std::u16string& path, bool hidden);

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

  // The end of a save of `client`'s: releases the streams its providers
  // still hand out and deletes their files (a writer that stopped without
  // releasing them), and forgets its provider tables, which no writer may
  // hold any more.
  static void ReleaseTempStreams(void* client);
  // Streams handed out and not yet released, for all clients.
  static size_t OpenTempStreamCount();
  // Provider tables kept, for all clients.
  static size_t ProviderTableCount();
};
