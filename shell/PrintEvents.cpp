#include "shell/PrintEvents.h"

#include "host/file_handlers.h"
#include "rms/DocumentRecords.h"
#include "rms/RmsSecurityContext.h"
#include "shell/CallbackTables.h"
#include "shell/HostHft.h"
#include "shell/QIPCPlgApp.h"
#include "watermark/WatermarkDraw.h"

namespace {

RmsDocContext* ProtectedContextOf(HostDocument doc) {
  RmsDocContext* context = nullptr;
  if (!doc || theApp.FindDocContextByPdfDoc(HostDocGetPdfDoc(doc), &context) != 0 || !context) return nullptr;
  return context->protectionRemoved || !context->securityContext ? nullptr : context;
}

}  // namespace

void FillPrintEventCallbacks(PrintEventCallbacks* table) {
  if (!table) return;
  table->Slot(print_events::kPageDraw) = reinterpret_cast<void*>(&OnPrintPageDraw);
  table->Slot(print_events::kPageDrawTwin) = reinterpret_cast<void*>(&OnPrintPageDraw);
  table->Slot(print_events::kPageTransparency) = reinterpret_cast<void*>(&OnPrintPageTransparency);
}

void OnPrintPageDraw(void*, HostDocument doc, PdfPage page, RenderDevice device, const Matrix* pageToDevice,
                     int32_t pageIndex) {
  try {
    RmsDocContext* context = ProtectedContextOf(doc);
    if (!context || !pageToDevice) return;
    // Each drawing gets its own copy of the matrix.
    DrawDynamicWatermarksOnPrintPage(context, doc, page, pageIndex, *pageToDevice, device);
    if (context->securityContext->IsPageRangeRestricted()) {
      DrawHidePageWatermarksOnPrintPage(context, doc, page, pageIndex, *pageToDevice, device);
    }
  } catch (...) {
  }
}

int32_t OnPrintPageTransparency(void*, HostDocument doc, PdfPage page, int32_t pageIndex) {
  try {
    RmsDocContext* context = ProtectedContextOf(doc);
    return context ? PageNeedsWatermarkTransparency(context, doc, page, pageIndex) : 0;
  } catch (...) {
    return 0;
  }
}
