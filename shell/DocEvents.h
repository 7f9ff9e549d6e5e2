// The document events the host raises for every document (the table
// registered with HostAppRegisterDocEventHandler). For documents this module
// protects they keep the module's records in step with the host's documents.
// Each handler receives the table's client data (null) first.
#pragma once

#include <cstdint>

#include "host/host_types.h"

struct DocEventCallbacks;
struct ContentViewRecord;

// Fills the slots of the handlers below, and empty handlers in the slots of
// the events the module has nothing to do for; the others stay null.
void FillDocEventCallbacks(DocEventCallbacks* table);

// Slot 3: a protected document opened: the host's permission limit, and
// the usage record "Opened".
void OnDocDidOpen(void* clientData, HostDocument doc);
// Slot 4: the document came to the front: the revocation watch, the
// window's shield from screen capture and the features the rights allow.
void OnDocActivate(void* clientData, HostDocument doc);
// Slot 5: a protected document went to the back: the shield goes.
void OnDocDeactivate(void* clientData, HostDocument doc);
// Slot 8: the revocation watch of the document stops.
void OnDocStopRevocation(void* clientData, HostDocument doc);
// Slot 12: a print ended.
void OnPrintFinished(void* clientData, HostDocument doc);
// Slot 13: "Changed" once between saves, and "SaveAs" as the policy says.
void OnDocDidChange(void* clientData, HostDocument doc);
// Slot 45: "Saved", and what a save that closes or replaces the document asks.
void OnDocDidSave(void* clientData, HostDocument doc, int32_t first, int32_t second);

// The content-view bar "RMSV2MessageBar2" of a redaction cover on the
// active document: added when missing and a view is given, then shown or
// hidden.
void ShowContentViewBar(ContentViewRecord* record, DocView view, int32_t show, int32_t cover);
// Paints over the notice band across the top of the cover's first page
// while that page is in view.
void MaskCoverNoticeBand(ContentViewRecord* record, DocView view, HDC dc);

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
