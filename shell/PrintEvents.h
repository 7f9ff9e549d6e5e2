// The print events the host raises for every document (the table
// registered with HostAppRegisterPrintEventHandler): the security watermarks
// of a protected document on each printed page.
#pragma once

#include <cstdint>

#include "host/host_types.h"

struct PrintEventCallbacks;

// Fills the slots of the handlers below; the others stay null.
void FillPrintEventCallbacks(PrintEventCallbacks* table);

// Slots 8 and 9: draws the watermarks over the printed page.
void OnPrintPageDraw(void* clientData, HostDocument doc, PdfPage page, RenderDevice device, const Matrix* pageToDevice,
                     int32_t pageIndex);
// Slot 10: 1 when the page's watermarks need transparency.
int32_t OnPrintPageTransparency(void* clientData, HostDocument doc, PdfPage page, int32_t pageIndex);
