#include "shell/DocEvents.h"

#include <string>

#include "commands/MessageBar.h"
#include "extpolicy/ServiceClient.h"
#include "host/file_handlers.h"
#include "rms/DocumentRecords.h"
#include "rms/FileEncryptor.h"
#include "rms/RmsSecurityContext.h"
#include "shell/CallbackTables.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/MessageView.h"
#include "shell/QIPCPlgApp.h"
#include "watermark/WatermarkDraw.h"
#include "win32/files.h"
#include "win32/text.h"

namespace {

constexpr UINT kErrorIcon = 16;

// A ".ppdf" protection completes: the protected file takes the place the
// user chose before the plain source goes, so a failed move loses neither.
// After a failed protection only the plain copy handed to the client goes.
void CompletePendingPpdfRename(const PendingPpdfRename& rename) {
  if (rename.result != 0) {
    if (!rename.plainCopyPath.empty()) DeleteFileW(rename.plainCopyPath.c_str());
    return;
  }
  if (rename.clientOutputPath.empty() || rename.targetPath.empty()) return;
  if (rename.clientOutputPath != rename.targetPath &&
      !MoveFileExW(rename.clientOutputPath.c_str(), rename.targetPath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    CHostWideString format;
    LoadResString(kStringPpdfMoveFailed, format);
    const std::u16string text = qw::FormatWide(format.Text() ? format.Text() : u"", rename.targetPath.c_str(),
                                               rename.clientOutputPath.c_str());
    ShowPluginMessageBox(text.c_str(), nullptr, kErrorIcon, GetDialogParentWindow());
    return;
  }
  if (!rename.sourcePath.empty()) DeleteFileW(rename.sourcePath.c_str());
}

// The protected document of a PDF document, unless its protection was removed.
RmsDocContext* ProtectedContextOf(HostPdfDoc pdf) {
  RmsDocContext* context = nullptr;
  if (!pdf || theApp.FindDocContextByPdfDoc(pdf, &context) != 0 || !context) return nullptr;
  return context->protectionRemoved || !context->securityContext ? nullptr : context;
}

// The rotation of the view of the context's own document; false without one.
bool ViewRotationOf(RmsDocContext* context, int32_t* rotation) {
  DocView view = context->document ? HostDocGetView(context->document) : nullptr;
  if (!view) return false;
  *rotation = HostDocViewGetRotation(view);
  return true;
}

}  // namespace

void FillDocEventCallbacks(DocEventCallbacks* table) {
  if (!table) return;
  table->Slot(doc_events::kWillClose) = reinterpret_cast<void*>(&OnDocWillClose);
  table->Slot(doc_events::kDidClose) = reinterpret_cast<void*>(&OnDocDidClose);
  table->Slot(doc_events::kPageViewDraw) = reinterpret_cast<void*>(&OnPageViewDraw);
  table->Slot(doc_events::kPagesDraw) = reinterpret_cast<void*>(&OnPageDrawA);
  table->Slot(doc_events::kPageDraw) = reinterpret_cast<void*>(&OnPageDrawB);
  table->Slot(doc_events::kViewReady) = reinterpret_cast<void*>(&OnDocViewReady);
}

void OnDocViewReady(void*, HostDocument doc, DocView) {
  try {
    // The content-view bar of a redaction cover comes with the other
    // document events.
    RmsDocContext* context = nullptr;
    if (!doc || theApp.FindDocContext(doc, &context) != 0 || !context) return;
    HostDocument active = HostAppGetActiveDoc();
    if (context->barName[0] && active && HostMessageBarExists(active, context->barName)) return;
    ShowProtectionMessageBar(context);
  } catch (...) {
  }
}

void OnDocWillClose(void*, HostDocument doc, int32_t closing) {
  try {
    RmsDocContext* context = nullptr;
    if (!doc || theApp.FindDocContext(doc, &context) != 0 || !context) return;
    if (context->ppdf) {
      // A working copy left by an earlier close that did not complete.
      if (!context->workingCopyPath.empty() && context->willClose) DeleteFileW(context->workingCopyPath.c_str());
      HostDocSetCloseState(doc, 0);
      context->willClose = closing;
    } else {
      ProtectedFileRecord* record = nullptr;
      if (theApp.FindFileRecord(doc, &record) == 0 && record && record->mode == kFileModeDefault &&
          !(context->protectionRemoved == 0 && closing)) {
        // The document stays: let go of the cover after the host's next read.
        record->SetCloseAfterRead(1);
      }
    }
    if (closing) {
      ContentViewRecord* view = nullptr;
      theApp.m_currentContentView = theApp.FindContentViewRecordByDoc(doc, &view) ? view : nullptr;
    }
  } catch (...) {
  }
}

void OnDocDidClose(void*, HostDocument doc) {
  try {
    if (PendingServiceError* error = theApp.m_pendingServiceError; error && error->pending) {
      error->pending = 0;
      ReportServiceError(error->code, error->text.c_str(), error->owner);
    }
    if (!doc) return;
    if (const PendingPpdfRename* pending = theApp.FindPendingPpdfRename(doc)) {
      const PendingPpdfRename rename = *pending;
      theApp.RemovePendingPpdfRename(doc);
      CompletePendingPpdfRename(rename);
    }

    ContentViewRecord* view = nullptr;
    if (!theApp.FindContentViewRecordByDoc(doc, &view)) view = nullptr;

    ProtectedFileRecord* record = nullptr;
    const bool hadRecord = theApp.FindFileRecord(doc, &record) == 0 && record;
    if (hadRecord) {
      theApp.RemoveFileRecord(doc);
      theApp.RemoveDocContext(doc);
      if (!view) return;
    }
    if (!view) return;

    const bool reopen = ((hadRecord && view->reopen) || (view->contentAllowed && view->switchRequested)) &&
                        HostDocQueryCloseState(doc) != 0;
    if (reopen) {
      // The message window opens the path again in the other view.
      WStr path = HostWideStringNew();
      HostDocGetFilePath(doc, path);
      PostOpenPathToMessageWindow(path);
      return;
    }
    theApp.RemoveContentViewRecordByDoc(doc);
  } catch (...) {
  }
}

void OnPageViewDraw(void*, DocView view, HDC dc) {
  try {
    HostDocument doc = view ? HostDocViewGetDoc(view) : nullptr;
    RmsDocContext* context = doc ? ProtectedContextOf(HostDocGetPdfDoc(doc)) : nullptr;
    if (!context) return;
    DrawDynamicWatermarksOnView(context, view, dc);
    if (context->securityContext->IsPageRangeRestricted()) DrawHidePageWatermarksOnView(context, view, dc);
  } catch (...) {
  }
}

void OnPageDrawA(void*, PagesDrawContext drawContext, HDC dc) {
  try {
    // The context's first page (its pages are found by their own indexes).
    PdfPage page = drawContext ? HostPagesDrawContextGetPage(drawContext, HostPagesDrawContextGetRange(drawContext))
                               : nullptr;
    RmsDocContext* context = page ? ProtectedContextOf(HostPdfPageGetDocument(page)) : nullptr;
    int32_t rotation = 0;
    if (!context || !ViewRotationOf(context, &rotation)) return;
    DrawDynamicWatermarksOnPageDrawEx(context, drawContext, dc, rotation);
    if (context->securityContext->IsPageRangeRestricted()) {
      DrawHidePageWatermarksOnPageDrawEx(context, drawContext, dc, rotation);
    }
  } catch (...) {
  }
}

void OnPageDrawB(void*, PageDrawContext drawContext, HDC dc) {
  try {
    PdfPage page = drawContext ? HostPageDrawContextGetPage(drawContext) : nullptr;
    RmsDocContext* context = page ? ProtectedContextOf(HostPdfPageGetDocument(page)) : nullptr;
    int32_t rotation = 0;
    if (!context || !ViewRotationOf(context, &rotation)) return;
    DrawDynamicWatermarksOnPageDraw(context, drawContext, dc, rotation);
    if (context->securityContext->IsPageRangeRestricted()) {
      DrawHidePageWatermarksOnPageDraw(context, drawContext, dc, rotation);
    }
  } catch (...) {
  }
}
