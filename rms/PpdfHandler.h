// The ".ppdf" file handler: takes files the RMS client protected as a whole,
// opens them through the client's file functions with the file's own
// licence and key, and serves the host the plain PDF inside, whole or
// through a moving window. Saves write the host's plain bytes to an
// owner-only output, encrypt them into a working copy of the ".ppdf" file
// and put the protected bytes in that output; the host's rename of its
// output over the target is then the only replacement of the user's file.
//
// Every slot runs on the host's user-interface thread and answers failure
// rather than let an exception reach the host. The client data is the
// handler's 32-bit taken flag.
#pragma once

#include <cstdint>

#include "host/host_types.h"

struct FileHandlerCallbacks;
struct ProtectedFileRecord;

// Fills slots 2 to 16, 21, 22 and 26 of the table; keeps its client data.
void FillPpdfFileHandler(FileHandlerCallbacks* table);

// ---- the slots (client data first: the taken flag)
int32_t PpdfHandlerOpen(void* clientData, HostDocument doc, const WCHAR* path);
uint32_t PpdfHandlerGetPermissions(void* clientData, HostDocument doc, uint32_t hostValue);
int32_t PpdfHandlerGetSize(void* clientData, HostDocument doc, uint32_t* size);
int32_t PpdfHandlerRead(void* clientData, HostDocument doc, uint32_t offset, void* buffer, uint32_t count);
int32_t PpdfHandlerWrite(void* clientData, HostDocument doc, const void* data, uint32_t size,
                         const WCHAR* outputPath);
void PpdfHandlerClose(void* clientData, HostDocument doc);
int32_t PpdfHandlerSlot8Default(void* clientData);
int32_t PpdfHandlerSlot9Default(void* clientData);
int32_t PpdfHandlerSlot10Default(void* clientData);
int32_t PpdfHandlerSlot11Default(void* clientData);
int32_t PpdfHandlerSlot12Default(void* clientData);
int32_t PpdfHandlerSlot13Default(void* clientData);
int32_t PpdfHandlerGetWillCloseFlag(void* clientData, HostDocument doc);
int32_t PpdfHandlerPrepareSave(void* clientData, HostDocument doc);
int32_t PpdfHandlerIsTaken(void* clientData);
int32_t PpdfHandlerSlot21Default(void* clientData);
int32_t PpdfHandlerCommitSave(void* clientData, HostDocument doc, const WCHAR* path, int32_t success);
int32_t PpdfHandlerWriteAndCommit(void* clientData, HostDocument doc, const void* data, uint32_t size,
                                  const WCHAR* outputPath);

// `count` plain bytes at `offset` of a ".ppdf" record into `buffer`, from
// the whole content in memory or through the window (refilled from the
// offset when the range leaves it; the window buffer is made when missing).
// 0 for a range past the content size or wider than a window.
int32_t PpdfReadContent(ProtectedFileRecord* record, uint32_t offset, void* buffer, uint32_t count);
