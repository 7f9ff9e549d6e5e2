// The views of the host's documents and the pictures of their pages.
#pragma once

#include <string>
#include <vector>

#include "PdfModel.h"

namespace qhost {

// The document's view (26/24), made on first use.
DocView DocumentView(HostDocument doc);
// Both go with the document at its close.
void DropDocumentView(HostDocument doc);
void DropPageRaster(pdf::Document* doc);

// Paints the page's content through poppler into the image context at the
// rectangle, turned by its /Rotate plus `viewTurns` clockwise quarter turns.
bool PaintPageContent(pdf::Document* doc, int32_t pageIndex, HDC dc, const RECT& rect, int viewTurns,
                      std::string* error);

// The print-event tables that print the document: those whose slot 2
// answers 1 for it, and those without a slot 2.
std::vector<const void*> PrintTablesOf(HostDocument doc);

void DefineRenderEntries(Host& host);
void DefineViewEntries(Host& host);

}  // namespace qhost
