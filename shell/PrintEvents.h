// The print events the host raises for every document (the table
// registered with HostAppRegisterPrintEventHandler): the security watermarks
// of a protected document on each printed page.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_types.h"

struct PrintEventCallbacks;

// Fills the slots of the handlers below; the others stay null.
void FillPrintEventCallbacks(PrintEventCallbacks* table);

// Slot 2: 1 when this module protects the document.
int32_t IsOurPrintDocument(void* clientData, HostDocument doc);
// Slot 11: 1 lets the print go on. Refuses a printer the document's server
// does not allow (a "Fail" record, message 1160) before a print limit is
// checked and counted down on the service (message 1232 when none is
// left); writes "Printed" with the printer, range and copies.
int32_t OnBeforePrint(void* clientData, HostDocument doc, int32_t copies, int32_t rangeKind, IntArray pages,
                      void* reserved6, void* reserved7, int32_t printerFlag, void* reserved9, WStr printerName,
                      BStr rangeCode, BStr subsetCode, void* reserved13, void* reserved14, BStr systemPrinterName);

// The printed range of a list of page numbers: runs as "a-b", joined by
// ",": 1, 2, 3, 5 gives "1-3,5".
std::u16string PageListToRangeText(IntArray pages);
// The printed range of the print dialog's choice for the printed document:
// the current page ("4"), or all ("0") of its pages, every one ("0"), the
// odd ("1") or the even ones.
std::u16string PrintChoiceToRangeText(HostDocument doc, BStr rangeCode, BStr subsetCode);

// Slots 8 and 9: draws the watermarks over the printed page.
void OnPrintPageDraw(void* clientData, HostDocument doc, PdfPage page, RenderDevice device, const Matrix* pageToDevice,
                     int32_t pageIndex);
// Slot 10: 1 when the page's watermarks need transparency.
int32_t OnPrintPageTransparency(void* clientData, HostDocument doc, PdfPage page, int32_t pageIndex);
