// The document events the host raises for every document (the table
// registered with HostAppRegisterDocEventHandler). For documents this module
// protects they keep the module's records in step with the host's documents.
// Each handler receives the table's client data (null) first.
#pragma once

#include <cstdint>

#include "host/host_types.h"

struct DocEventCallbacks;

// Fills the slots of the handlers below; the others stay null.
void FillDocEventCallbacks(DocEventCallbacks* table);

// Slot 6: `closing` is 1 when the document goes away.
void OnDocWillClose(void* clientData, HostDocument doc, int32_t closing);
// Slot 9: the document has closed; its handle still answers lookups.
void OnDocDidClose(void* clientData, HostDocument doc);
// Slot 16: the host painted the pages of a document's view.
void OnPageViewDraw(void* clientData, DocView view, HDC dc);
// Slots 32 and 33: the host painted pages in one pass, or one page.
void OnPageDrawA(void* clientData, PagesDrawContext context, HDC dc);
void OnPageDrawB(void* clientData, PageDrawContext context, HDC dc);
// Slot 25: the document's view is shown: a protected document gets its
// protection bar.
void OnDocViewReady(void* clientData, HostDocument doc, DocView view);
