// The watermark script some protected PDFs run when they open: a JavaScript
// action marked "rms_watermark" (true) as the catalog's open action, or as
// the action that open action runs next. It goes with the protection.
#pragma once

#include "host/host_types.h"

// Removes the marked action (and its object) from the document; a document
// without one is left as it was.
void RemoveJavaScriptWatermark(HostPdfDoc doc);
