// The security handler the host calls when it opens a PDF whose encryption
// dictionary names one of the plug-in's filters. Its open makes the
// document's context and security context, acquires the key and checks the
// extended policy; the security context is then the handler context the
// host passes to the other slots.
#pragma once

#include <cstdint>

#include "host/host_types.h"
#include "host/pdf_handlers.h"

// Fills slots 2 to 9; size and client data are left as they are.
void FillSecurityHandlerCallbacks(SecurityHandlerCallbacks* table);

// The handler context of a security context, as the host is given it (the
// crypt handler reads it as its own context), and back; null for null.
class RmsSecurityContext;
void* HandlerContextOf(RmsSecurityContext* context);
RmsSecurityContext* SecurityContextOf(void* handlerContext);

// The slots; each receives the table's client data first.
void* RmsSecHandlerOpen(void* clientData, uint32_t unused, PdfDict encryptDict, HostPdfDoc pdfDoc);
int32_t RmsSecHandlerSlot3Default(void* clientData);
uint32_t RmsSecHandlerGetPermissions(void* clientData, void* handlerContext);
BOOL RmsSecHandlerIsOwner(void* clientData, void* handlerContext);
int32_t RmsSecHandlerSlot6Default(void* clientData);
// 1 without a handler context.
BOOL RmsSecHandlerEncryptsMetadata(void* clientData, void* handlerContext);
void RmsSecHandlerSlot8Default(void* clientData);
// Always writes 0 to `out`; the context's own crypt-handler table, or null.
const CryptHandlerCallbacks* RmsSecHandlerGetCryptHandler(void* clientData, void* handlerContext, int32_t* out);
