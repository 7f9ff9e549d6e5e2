// The protected-PDF file handler: asked by the host before it opens a file
// itself, it takes RMS-protected PDFs and the two forms of cover document
// around them, and serves the host the bytes of the protected PDF inside.
// When the user saves a document it took, the host writes the new encrypted
// file through it and it rebuilds the cover around that file.
//
// Every slot runs on the host's user-interface thread and answers failure
// rather than let an exception reach the host.
#pragma once

#include <cstdint>

#include "host/host_types.h"

struct FileHandlerCallbacks;

// Fills slots 2 to 16, 21, 22 and 26 of the table; the others stay null.
void FillProtectedPdfFileHandler(FileHandlerCallbacks* table);

// The document's "SaveAs" feature while it is protected: on once it was
// changed (unless the host has no user interface), else as the administrator
// allows.
void ApplySaveAsFeature(HostDocument doc);

// ---- the slots (client data first; null for this handler)
int32_t ProtectedPdfHandlerOpen(void* clientData, HostDocument doc, const WCHAR* path);
uint32_t ProtectedPdfHandlerGetPermissions(void* clientData, HostDocument doc, uint32_t hostValue);
int32_t ProtectedPdfHandlerGetSize(void* clientData, HostDocument doc, uint32_t* size);
int32_t ProtectedPdfHandlerRead(void* clientData, HostDocument doc, uint32_t offset, void* buffer, uint32_t count);
int32_t ProtectedPdfHandlerWrite(void* clientData, HostDocument doc, const void* data, uint32_t size,
                                 const WCHAR* outputPath);
void ProtectedPdfHandlerClose(void* clientData, HostDocument doc);
int32_t ProtectedPdfHandlerSlot8Default(void* clientData);
int32_t ProtectedPdfHandlerSlot9Default(void* clientData);
int32_t ProtectedPdfHandlerSlot10Default(void* clientData);
int32_t ProtectedPdfHandlerSlot11Default(void* clientData);
int32_t ProtectedPdfHandlerSlot12Default(void* clientData);
int32_t ProtectedPdfHandlerSlot13Default(void* clientData);
int32_t ProtectedPdfHandlerTakeRewrittenFlag(void* clientData, HostDocument doc);
int32_t ProtectedPdfHandlerPrepareSave(void* clientData, HostDocument doc);
int32_t ProtectedPdfHandlerSlot16Default(void* clientData);
int32_t ProtectedPdfHandlerSlot21Default(void* clientData);
int32_t ProtectedPdfHandlerCommitSave(void* clientData, HostDocument doc, const WCHAR* path, int32_t success);
int32_t ProtectedPdfHandlerWriteAndCommit(void* clientData, HostDocument doc, const void* data, uint32_t size,
                                          const WCHAR* outputPath);

// Whether a classic cover found in no-UI mode may be taken: 0 when its
// payload (the first `wrapperOffset` bytes of the file) is
// redaction-protected and cannot be opened for this user, after adding a
// content-view record for the path that shows the cover; else 1. Opens the
// protection for this file only and without the extended checks.
int32_t ProbeCoverPayload(const WCHAR* path, uint32_t wrapperOffset);

// ---- the sink of an embedded payload's extraction (client data: the
// ProtectedFileRecord in mode 2, whose payload file receives the blocks)
uint32_t PayloadSinkGetSize(void* client);
BOOL PayloadSinkWrite(void* client, const void* data, uint32_t offset, uint32_t size);
void PayloadSinkRelease(void* client);

// ---- the content of a ".ppdf" record as a host byte source (client data:
// the ProtectedFileRecord)
// Decrypted content below this size is served from the content buffer.
inline constexpr uint32_t kRecordContentBufferLimit = 0x6400000;
uint32_t RecordContentGetSize(void* client);
int32_t RecordContentRead(void* client, void* buffer, uint32_t offset, uint32_t size);
void RecordContentRelease(void* client);
