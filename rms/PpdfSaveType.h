// The "PPDF File" save-as type, offered for documents opened from a ".ppdf"
// file that are still protected, and the command gate that keeps further
// redaction marks off redaction-protected documents.
#pragma once

#include <cstdint>

#include "host/file_handlers.h"
#include "host/host_types.h"

struct SaveAsTypeCallbacks;
struct CommandGateCallbacks;

// Save-as type slots (after the client data).
int32_t PpdfSaveTypeSlot6Default(void* clientData);
int32_t PpdfSaveTypeSlot7Default(void* clientData);
int32_t PpdfSaveTypeGetName(void* clientData, int32_t value, BStr out);
int32_t PpdfSaveTypeGetFilter(void* clientData, const char* typeName, WStr out);
int32_t PpdfSaveTypeGetExtension(void* clientData, const char* typeName, WStr out);
int32_t PpdfSaveTypeAppliesToDoc(void* clientData, int32_t value, HostDocument doc);
int32_t PpdfSaveTypeSlot15Default(void* clientData);

// Set once slot 14 accepted a document; never cleared.
int32_t PpdfSaveTypeAccepted();

// Command gate slot 2: disables "Protect_Redaction_Mark" and
// "Protect_Redaction_MarkPages" (any case) when asked (state -1) on a
// redaction-protected active document; 1 when it did.
int32_t GateRedactionCommands(void* clientData, const char* commandName, int32_t state, HostCommand* command);

void FillPpdfSaveAsType(SaveAsTypeCallbacks* table);
void FillRedactionCommandGate(CommandGateCallbacks* table);
