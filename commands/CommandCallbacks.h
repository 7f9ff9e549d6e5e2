// The procedures of the ribbon elements: whether each is enabled or marked
// for the active document (they change nothing) and what it does when the
// user chooses it. Each gets the element's client data.
#pragma once

#include <cstdint>

#include "host/host_types.h"

BOOL AlwaysEnabled(void* clientData);
BOOL NeverMarked(void* clientData);

BOOL IsUnrestrictedAccessEnabled(void* clientData);
BOOL IsUnrestrictedAccessMarked(void* clientData);
void OnUnrestrictedAccess(void* clientData);
void OnConnectToServers(void* clientData);

BOOL IsRestrictAccessEnabled(void* item);
BOOL IsRestrictAccessRedactionEnabled(void* item);
BOOL IsRestrictAccessMarked(void* item);
BOOL IsTemplateItemEnabled(void* item);
BOOL IsTemplateItemRedactionEnabled(void* item);
BOOL IsTemplateItemMarked(void* item);
void OnRefreshTemplates(void* item);

BOOL IsBatchEncryptEnabled(void* clientData);
void OnBatchEncrypt(void* clientData);
BOOL IsTemplateManagerEnabled(void* clientData);
void OnTemplateManager(void* clientData);
BOOL IsWatermarkManagerEnabled(void* clientData);
void OnWatermarkManager(void* clientData);

// The content-view bar's button (client data: the ContentViewRecord).
void ToggleRedactedViewCallback(void* record);
// The host's "encryptpdf" request: nothing to do.
int32_t OnEncryptPdfRequest();

// The protectable-document test of the template items and "Restricted Access".
bool IsDocumentProtectable();
