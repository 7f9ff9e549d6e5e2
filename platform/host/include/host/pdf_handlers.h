// The callback tables through which the host's PDF layer hands a protected
// document's encryption to a plug-in: the security handler a plug-in
// registers per encryption filter, the crypt handler it gives back for the
// document's strings and streams, and the writer's temporary-stream
// providers. Each table begins with a HostCallbackTableHeader, then its
// client data; every slot receives the client data first.
#pragma once

#include <cstdint>

#include "host/host_types.h"
#include "host/plugin_abi.h"

// ---- Crypt handler: slot 4's result is the context of slots 5 and 6; the
// other slots receive the handler context the security handler opened.
// Streams are begun and ended in nested order.
typedef uint32_t (*CryptDecryptedSizeProc)(void* clientData, void* context, uint32_t size);
// Bounds the stream's length (its stored size); answers the value.
typedef uint32_t (*CryptSeekProc)(void* clientData, void* context, uint32_t value);
typedef void* (*CryptBeginDecryptProc)(void* clientData, void* context, uint32_t objNum);
// 1 success, 0 failure or empty chunk.
typedef int32_t (*CryptDecryptStreamProc)(void* clientData, void* context, const uint8_t* chunk, uint32_t size,
                                          BinaryBuffer out);
typedef int32_t (*CryptEndDecryptProc)(void* clientData, void* context, BinaryBuffer out);
// At least the size of the encrypted form of `size` bytes.
typedef uint32_t (*CryptEncryptedSizeProc)(void* clientData, void* context, uint32_t objNum, uint32_t generation,
                                           const uint8_t* data, uint32_t size);
// `out` holds at least CryptEncryptedSizeProc's size. 1 success, 0 failure or empty input.
typedef int32_t (*CryptEncryptBufferProc)(void* clientData, void* context, uint32_t objNum, uint32_t generation,
                                          const uint8_t* data, uint32_t size, uint8_t* out, uint32_t* outSize);
typedef void (*CryptSlot9Proc)(void* clientData, void* context);
// 1 when the stream goes piecewise through slots 11 and 12, else 0 (slot 8).
typedef int32_t (*CryptBeginEncryptProc)(void* clientData, void* context, uint32_t objNum, uint32_t generation,
                                         uint32_t size);
typedef int32_t (*CryptEncryptStreamProc)(void* clientData, void* context, uint32_t objNum, uint32_t generation,
                                          const uint8_t* chunk, uint32_t size, BinaryBuffer out);
typedef int32_t (*CryptEndEncryptProc)(void* clientData, void* context, BinaryBuffer out);

struct CryptHandlerCallbacks {
  HostCallbackTableHeader header;  // size 104
  void* clientData;
  CryptDecryptedSizeProc decryptedSize;    // slot 2
  CryptSeekProc seek;                      // slot 3
  CryptBeginDecryptProc beginDecrypt;      // slot 4
  CryptDecryptStreamProc decryptStream;    // slot 5
  CryptEndDecryptProc endDecrypt;          // slot 6
  CryptEncryptedSizeProc encryptedSize;    // slot 7
  CryptEncryptBufferProc encryptBuffer;    // slot 8
  CryptSlot9Proc slot9;                    // slot 9
  CryptBeginEncryptProc beginEncrypt;      // slot 10
  CryptEncryptStreamProc encryptStream;    // slot 11
  CryptEndEncryptProc endEncrypt;          // slot 12
};
static_assert(sizeof(CryptHandlerCallbacks) == 104);

// ---- Security handler, registered per filter name (HostAppRegisterSecurityHandler).
// Null refuses the document.
typedef void* (*SecHandlerOpenProc)(void* clientData, uint32_t unused, PdfDict encryptDict, HostPdfDoc pdfDoc);
typedef int32_t (*SecHandlerSlot3Proc)(void* clientData);
typedef uint32_t (*SecHandlerGetPermissionsProc)(void* clientData, void* context);
typedef BOOL (*SecHandlerIsOwnerProc)(void* clientData, void* context);
typedef int32_t (*SecHandlerSlot6Proc)(void* clientData);
typedef BOOL (*SecHandlerEncryptsMetadataProc)(void* clientData, void* context);
typedef void (*SecHandlerSlot8Proc)(void* clientData);
// The document's crypt handler, or null; writes 0 to `out`.
typedef const CryptHandlerCallbacks* (*SecHandlerGetCryptHandlerProc)(void* clientData, void* context, int32_t* out);

struct SecurityHandlerCallbacks {
  HostCallbackTableHeader header;  // size 80
  void* clientData;
  SecHandlerOpenProc open;                           // slot 2
  SecHandlerSlot3Proc slot3;                         // slot 3
  SecHandlerGetPermissionsProc getPermissions;       // slot 4
  SecHandlerIsOwnerProc isOwner;                     // slot 5
  SecHandlerSlot6Proc slot6;                         // slot 6
  SecHandlerEncryptsMetadataProc encryptsMetadata;   // slot 7
  SecHandlerSlot8Proc slot8;                         // slot 8
  SecHandlerGetCryptHandlerProc getCryptHandler;     // slot 9
};
static_assert(sizeof(SecurityHandlerCallbacks) == 80);

// ---- The writer's source of temporary files for large objects.
typedef void* (*TempStreamGetProc)(void* clientData, PdfObject object);
typedef void (*TempStreamReleaseProc)(void* clientData, void* stream);

struct TempStreamProvider {
  HostCallbackTableHeader header;  // size 32
  void* clientData;
  TempStreamGetProc getStream;
  TempStreamReleaseProc releaseStream;
};
static_assert(sizeof(TempStreamProvider) == 32);
