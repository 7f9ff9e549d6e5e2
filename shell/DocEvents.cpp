/*
 * Follows a document through the host's events, from opening to closing, and applies its
 * protection along the way. The handlers look up the document's context, file record and content
 * view record in theApp and skip the work of those they do not find. Activation sets the window
 * shield, revocation timer and features for the document in front; changes and saves adjust Save
 * As and write usage records. OnDocWillClose notes the content view, and OnDocDidClose removes the
 * records or reopens the path. Draw events add watermarks and mask the cover's notice.
 */
#include "shell/DocEvents.h"

#include <cstring>
#include <string>

#include "commands/CommandCallbacks.h"
#include "commands/MessageBar.h"
#include "commands/RibbonManager.h"
#include "extpolicy/AuditLogger.h"
#include "extpolicy/ServiceClient.h"
#include "host/file_handlers.h"
#include "rms/DocumentRecords.h"
#include "rms/FileEncryptor.h"
#include "rms/RmsClientApi.h"
#include "rms/RmsSecurityContext.h"
#include "shell/CallbackTables.h"
#include "shell/HostHft.h"
#include "shell/Helpers.h"
#include "shell/HostStrings.h"
#include "shell/MessageView.h"
#include "shell/QIPCPlgApp.h"
#include "watermark/WatermarkDraw.h"
#include "win32/files.h"
#include "win32/text.h"

namespace {

constexpr UINT kErrorIcon = 16;
constexpr UINT kContentViewCoverString = 1249;
constexpr UINT kContentViewRedactedString = 1251;
constexpr UINT kContentViewFullButtonString = 1254;
constexpr UINT kContentViewRedactedButtonString = 1255;
constexpr UINT kBarTitleString = 1040;
constexpr char kContentViewBarName[] = "RMSV2MessageBar2";
constexpr char kContentViewButtonName[] = "RMSV2MessageBarBtnNames";
constexpr char kSnapshotFeature[] = "Snapshot";
constexpr char kSaveAsFeature[] = "SaveAs";
constexpr char kSnapshotTool[] = "Snapshot Tool";
constexpr char kHandTool[] = "Hand";
// The cover's notice band on an A4 page at 96 pixels per inch.
constexpr float kNoticeReferenceWidth = 595.0f;
// The insets and the height are in units of that reference page; MaskCoverNoticeBand scales them
// by page width, resolution and zoom.
constexpr float kNoticeSideInset = 71.0f;
constexpr float kNoticeTopInset = 13.0f;
constexpr float kNoticeHeight = 40.0f;
constexpr uint32_t kOpaqueWhite = 0xFFFFFFFF;

// A ".ppdf" protection completes: the protected file takes the place the
// user chose before the plain source goes, so a failed move loses neither.
// The plain copy handed to the RMS client goes whatever the outcome.
void CompletePendingPpdfRename(const PendingPpdfRename& rename) {
  // When the plain copy is the target or the source itself, deleting it here would take the user's
  // file, even after a failed protection, so both cases are excluded.
  if (!rename.plainCopyPath.empty() && rename.plainCopyPath != rename.targetPath &&
      rename.plainCopyPath != rename.sourcePath) {
    DeleteFileW(rename.plainCopyPath.c_str());
  }
  // A nonzero result is a failed protection: nothing moves and the source file stays.
  if (rename.result != 0) return;
  if (rename.clientOutputPath.empty() || rename.targetPath.empty()) return;
  // If the client already wrote to the target path there is nothing to move, and control goes on
  // to the source file. Without MOVEFILE_COPY_ALLOWED a move to another volume fails; the message
  // then names both paths and the source stays.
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
  // A non-null result guarantees a security context, which is why the draw handlers use it without
  // a test of their own.
  return context->protectionRemoved || !context->securityContext ? nullptr : context;
}

// The rotation of the view of the context's own document; false without one.
bool ViewRotationOf(RmsDocContext* context, int32_t* rotation) {
  // `rotation` is written only when the result is true.
  DocView view = context->document ? HostDocGetView(context->document) : nullptr;
  if (!view) return false;
  *rotation = HostDocViewGetRotation(view);
  return true;
}

// The context of a document, or null.
RmsDocContext* ContextOfDoc(HostDocument doc) {
  // A null document and a document without a context give the same null, so callers need one test.
  RmsDocContext* context = nullptr;
  if (!doc || theApp.FindDocContext(doc, &context) != 0) return nullptr;
  return context;
}

// One usage record of the document, when its log server logs usage.
void LogDocumentAction(HostDocument doc, RmsDocContext* context, const WCHAR* action) {
  // A missing logger, context, security context or log server, or a server whose log status is
  // off, ends this quietly; callers need not check first.
  if (!theApp.m_auditLogger || !context || !context->securityContext) return;
  std::u16string server;
  if (!theApp.GetLogServerForDocument(doc, server) || !theApp.GetServerLogStatus(server.c_str())) return;
  CHostWideString fileName;
  GetDocumentFileName(doc, fileName);
  WStr user = context->securityContext->GetUserName();
  const WCHAR* userText = user ? HostWideStringGetBuffer(user) : nullptr;
  // Strings the host returns as null are logged as empty text.
  theApp.m_auditLogger->LogAction(userText ? userText : u"", action, fileName.Text() ? fileName.Text() : u"", u"",
                                  u"", 0, u"Success", server, nullptr, 0, 1);
}

// "SaveAs" after a change or a save: a modified document of a host that is
// not embedded may be saved as; otherwise the administrator decides.
void FollowSaveAsPolicy(HostDocument doc, RmsDocContext* context) {
  // For example, a modified document in a host that is not embedded gets Save As even if the
  // administrator denies it; once unmodified it gets the administrator's setting. An unmodified
  // document whose protection was removed keeps the state it has.
  if (HostDocIsModified(doc) && !HostAppIsEmbedded()) {
    HostDocEnableFeature(doc, kSaveAsFeature, TRUE);
  } else if (!context->protectionRemoved) {
    HostDocEnableFeature(doc, kSaveAsFeature, theApp.GetAllowSaveAs() ? TRUE : FALSE);
  }
}

void UnprotectMainWindow() {
  if (HWND main = HostAppGetMainWindow()) rmsclient::IpcUnprotectWindow(main);
}

// Reads none of its arguments, so one function can fill slots whose events pass different
// parameters.
void EmptyDocHandler(void*) {}

}  // namespace

void FillDocEventCallbacks(DocEventCallbacks* table) {
  if (!table) return;
  // The events this module has nothing to do for still get a handler.
  for (int slot : {2, 10, 11, 14, 15, 17, 18, 19, 20, 21, 22, 23, 24, 26, 27, 28, 29, 30, 31}) {
    // A slot that is neither in this list nor assigned below keeps what the table held before.
    table->Slot(slot) = reinterpret_cast<void*>(&EmptyDocHandler);
  }
  // The casts hide the signatures from the compiler: a handler whose parameters change must be
  // matched by hand with what the host passes to its slot.
  table->Slot(doc_events::kDidOpen) = reinterpret_cast<void*>(&OnDocDidOpen);
  table->Slot(doc_events::kActivate) = reinterpret_cast<void*>(&OnDocActivate);
  table->Slot(doc_events::kDeactivate) = reinterpret_cast<void*>(&OnDocDeactivate);
  table->Slot(doc_events::kWillClose) = reinterpret_cast<void*>(&OnDocWillClose);
  table->Slot(doc_events::kStopRevocation) = reinterpret_cast<void*>(&OnDocStopRevocation);
  table->Slot(doc_events::kDidClose) = reinterpret_cast<void*>(&OnDocDidClose);
  table->Slot(doc_events::kPrintFinished) = reinterpret_cast<void*>(&OnPrintFinished);
  table->Slot(doc_events::kDidChange) = reinterpret_cast<void*>(&OnDocDidChange);
  table->Slot(doc_events::kPageViewDraw) = reinterpret_cast<void*>(&OnPageViewDraw);
  table->Slot(doc_events::kPagesDraw) = reinterpret_cast<void*>(&OnPageDrawA);
  table->Slot(doc_events::kPageDraw) = reinterpret_cast<void*>(&OnPageDrawB);
  table->Slot(doc_events::kViewReady) = reinterpret_cast<void*>(&OnDocViewReady);
  table->Slot(doc_events::kDidSave) = reinterpret_cast<void*>(&OnDocDidSave);
}

void OnDocDidOpen(void*, HostDocument doc) {
  try {
    RmsDocContext* context = ContextOfDoc(doc);
    if (!context) return;
    uint32_t mask = 0;
    // A mask of 0 is treated like a missing one, and the security context's permission filter is
    // then left as it was.
    if (context->securityContext && HostDocGetPermissionMask(doc, &mask) && mask != 0) {
      context->securityContext->SetPermissionFilter(mask);
    }
    if (context->ppdf) context->pdfDoc = HostDocGetPdfDoc(doc);
    LogDocumentAction(doc, context, u"Opened");
  } catch (...) {
  }
}

// The main window and the timer are shared by all open documents, so each activation sets them
// anew. A protected document without the copy right returns early with the window shielded; every
// other path after the verification check ends by removing the shield.
void OnDocActivate(void*, HostDocument doc) {
  try {
    if (!theApp.m_msipcVerified.load()) return;
    // Stopped before the lookup, so the timer of the document that was in front does not run on
    // behalf of one that has no protection.
    theApp.StopRevocationTimer();
    RmsDocContext* context = ContextOfDoc(doc);
    if (context && !context->protectionRemoved && context->securityContext) {
      RmsSecurityContext* security = context->securityContext;
      // The timer gets its context before it starts, so it cannot fire for the previously active
      // document.
      theApp.SetRevocationTimerContext(context);
      if (security->IsDynamicRevocationEnabled()) theApp.StartRevocationTimer();
      if (!security->AllowsCopy()) {
        if (HWND main = HostAppGetMainWindow()) rmsclient::IpcProtectWindow(main);
      }
      HostDocEnableFeature(doc, kSnapshotFeature, FALSE);
      const BOOL allowSaveAs = theApp.GetAllowSaveAs() ? TRUE : FALSE;
      if (HostDocIsModified(doc)) {
        // With a user interface a modified document may be saved as whatever the administrator
        // chose; in no-UI mode the administrator's setting holds for modified documents too.
        HostDocEnableFeature(doc, kSaveAsFeature, HostAppIsNoUIMode() ? allowSaveAs : TRUE);
      } else {
        HostDocEnableFeature(doc, kSaveAsFeature, allowSaveAs);
      }
      // The active tool belongs to the application, not the document. A snapshot tool chosen in
      // another document would still be active here, so the hand tool replaces it.
      if (Tool tool = HostAppGetActiveTool()) {
        const char* name = HostToolGetName(tool);
        if (name && std::string(name) == kSnapshotTool) {
          if (Tool hand = HostAppGetToolByName(kHandTool)) HostAppSetActiveTool(hand, TRUE);
        }
      }
      // Copying is not granted: the window stays shielded.
      if (!security->AllowsCopy()) return;
    } else if (context && context->protectionRemoved) {
      // Gives back the features that an activation under protection may have turned off. In no-UI
      // mode Save As is left as it is.
      HostDocEnableFeature(doc, kSnapshotFeature, TRUE);
      if (!HostAppIsNoUIMode()) HostDocEnableFeature(doc, kSaveAsFeature, TRUE);
    }
    UnprotectMainWindow();
  } catch (...) {
  }
}

void OnDocDeactivate(void*, HostDocument doc) {
  try {
    // Only a document with a context lifts the shield here; the next OnDocActivate sets it again
    // if the document coming to the front needs it.
    if (theApp.m_msipcVerified.load() && ContextOfDoc(doc)) UnprotectMainWindow();
  } catch (...) {
  }
}

void OnDocStopRevocation(void*, HostDocument doc) {
  try {
    if (!theApp.m_msipcVerified.load()) return;
    RmsDocContext* context = ContextOfDoc(doc);
    // The timers are shared, so a document that does not use dynamic revocation must not stop them
    // for another one.
    if (!context || context->protectionRemoved || !context->securityContext ||
        !context->securityContext->IsDynamicRevocationEnabled()) {
      return;
    }
    theApp.StopRevocationTimer();
    theApp.StopDeferredRevocationTimer();
    if (RibbonBar bar = HostAppGetRibbonBar(nullptr)) HostRibbonBarUpdate(bar);
  } catch (...) {
  }
}

// Clears the flag whichever document finished printing.
void OnPrintFinished(void*, HostDocument) { theApp.m_printing = 0; }

void OnDocDidChange(void*, HostDocument doc) {
  try {
    RmsDocContext* context = ContextOfDoc(doc);
    if (!context) return;
    // Limits the log to one "Changed" record between saves: ten edits, a save and one more edit
    // give two records. The flag is set before logging, so an exception in the logging does not
    // cause a record per edit.
    if (!context->changedLogged) {
      context->changedLogged = 1;
      LogDocumentAction(doc, context, u"Changed");
    }
    // A ppdf document does not follow the Save As policy here, nor in OnDocDidSave.
    if (context->ppdf) return;
    FollowSaveAsPolicy(doc, context);
  } catch (...) {
  }
}

void OnDocDidSave(void*, HostDocument doc, int32_t first, int32_t second) {
  try {
    RmsDocContext* context = ContextOfDoc(doc);
    if (context) {
      // Lets the first change after this save be logged again.
      context->changedLogged = 0;
      if (!context->ppdf) FollowSaveAsPolicy(doc, context);
    }
    ProtectedFileRecord* record = nullptr;
    const bool hasRecord = doc && theApp.FindFileRecord(doc, &record) == 0 && record;
    if (hasRecord) {
      // The record's user is the context's: without one there is nobody to name.
      if (context) LogDocumentAction(doc, context, u"Saved");
      // A ppdf document that was saved after its protection was removed is renamed and closed
      // here, and the content view step below is skipped.
      if (record->ppdf && record->protectionRemoved && first == 0) {
        // Set before HostDocClose, because the close acts on it and may remove the record.
        record->reopenCopy = second == 0 ? 1 : 0;
        const WCHAR* path = record->path ? HostWideStringGetBuffer(record->path) : nullptr;
        const WCHAR* target = record->saveTarget ? HostWideStringGetBuffer(record->saveTarget) : nullptr;
        // The plain file takes its new name before the close, which reopens
        // it there when asked to.
        if (path && target && *path && *target) MoveFileExW(path, target, 0);
        HostDocClose(doc, 0, 1, 0);
        // The close can run OnDocDidClose, which removes the file record and the context, so
        // neither pointer may be used after it.
        return;
      }
    }
    // The current content view was noted by OnDocWillClose, so this part concerns a save made
    // while a document closes.
    if (first != 0 && theApp.m_currentContentView) {
      ContentViewRecord* view = theApp.m_currentContentView;
      if (view->cover) {
        ShowContentViewBar(view, nullptr, 0, 1);
        // The removal ends the record's use, so the shared pointer is cleared with it; otherwise a
        // later save would read a removed record.
        theApp.RemoveContentViewRecord(view);
        theApp.m_currentContentView = nullptr;
      } else if (hasRecord && record->document) {
        // The view follows the document to the path it now has; a null path is stored as empty
        // text.
        CHostWideString path;
        HostDocGetFilePath(record->document, path);
        view->path = path.Text() ? path.Text() : u"";
      }
    }
  } catch (...) {
  }
}

// Adds the bar to the active document, with a button that runs ToggleRedactedViewCallback. `cover`
// selects the texts and `show` whether the new bar is visible. Without a view or an active
// document, or when the bar exists already, only the record's bar name is set.
void ShowContentViewBar(ContentViewRecord* record, DocView view, int32_t show, int32_t cover) {
  if (!record) return;
  HostDocument doc = HostAppGetActiveDoc();
  std::strncpy(record->barName, kContentViewBarName, sizeof record->barName - 1);
  if (!doc || HostMessageBarExists(doc, record->barName) || !view) return;
  const std::u16string text = LoadResText(cover ? kContentViewCoverString : kContentViewRedactedString);
  const std::u16string buttonText = LoadResText(cover ? kContentViewFullButtonString : kContentViewRedactedButtonString);
  const std::u16string title = LoadResText(kBarTitleString);
  static const WCHAR kEmpty[] = u"";
  // Static, so the array the descriptor points to still exists after this function returns.
  static MessageBarButtonProc callbacks[1] = {&ToggleRedactedViewCallback};
  WStrArray texts = HostWideStringArrayNew();
  CHostWideString button(buttonText.c_str(), -1);
  HostWideStringArrayAdd(texts, button);
  BStrArray names = HostByteStringArrayNew();
  HostByteStringArrayAdd(names, kContentViewButtonName, -1);
  MessageBarDesc desc{};
  desc.size = sizeof(MessageBarDesc);
  // The host keeps the bare record pointer as client data for the bar and its button, so the
  // record has to outlive the bar.
  desc.clientData = record;
  desc.buttonClientData = record;
  desc.barName = record->barName;
  desc.text = text.c_str();
  desc.text2 = kEmpty;
  desc.value104 = 1;
  desc.value112 = 0;
  desc.text3 = kEmpty;
  desc.value128 = 24;
  desc.title = title.c_str();
  desc.buttonCount = 1;
  desc.buttonNames = names;
  desc.buttonTexts = texts;
  desc.buttonCallbacks = callbacks;
  HostMessageBarAdd(doc, &desc);
  HostWideStringArrayDestroy(texts);
  HostByteStringArrayDestroy(names);
  // The bar is added even when `show` is 0; it is then present but hidden, and a later call finds
  // it existing.
  HostMessageBarShow(doc, record->barName, show ? TRUE : FALSE);
}

// Paints a white band over the notice on the first page. At 96 dpi, zoom 1 and a page width of 595
// the step is 1: a page rectangle with left 100, top 50 and right 695 gives a band from 171 to 624
// across and from 63 to 103 down. Zoom 2 doubles the insets and the height to 142, 26 and 80.
void MaskCoverNoticeBand(ContentViewRecord*, DocView view, HDC dc) {
  if (!view || !dc) return;
  const float dpi = static_cast<float>(GetDeviceCaps(dc, LOGPIXELSX));
  for (int32_t i = HostDocViewCountPageViews(view) - 1; i >= 0; --i) {
    PageView pageView = HostDocViewGetPageView(view, i);
    // Only views of page index 0 are painted; the loop goes on because the first page need not be
    // at a fixed place among the page views.
    if (!pageView || HostPageViewGetPageIndex(pageView) != 0) continue;
    PdfPage page = HostPageViewGetPage(pageView);
    if (!page) return;
    const float scale = (HostPdfPageGetWidth(page) / kNoticeReferenceWidth) * (dpi / 96.0f);
    const float zoom = HostDocViewGetZoom(view);
    RECT rect{};
    HostPageViewGetDeviceRect(pageView, &rect);
    const float step = zoom * scale;
    RECT band{};
    band.left = static_cast<LONG>(rect.left + kNoticeSideInset * step);
    band.right = static_cast<LONG>(rect.right - kNoticeSideInset * step);
    band.top = static_cast<LONG>(rect.top + kNoticeTopInset * step);
    // Measured from the band's own top, which is already cut to a whole pixel, so the height does
    // not depend on the fraction lost there.
    band.bottom = static_cast<LONG>(band.top + kNoticeHeight * step);
    RenderDevice device = HostDCDeviceCreate(dc);
    if (!device) return;
    // The state is saved and restored around the fill, so the host goes on drawing with the
    // settings it had.
    HostRenderDeviceSaveState(device);
    HostRenderDeviceFillRect(device, &band, kOpaqueWhite);
    HostRenderDeviceRestoreState(device, 1);
    HostDCDeviceDestroy(device);
  }
}

void OnDocViewReady(void*, HostDocument doc, DocView view) {
  try {
    if (!doc) return;
    ContentViewRecord* record = nullptr;
    if (theApp.FindContentViewRecordByDoc(doc, &record) && record && record->contentAllowed && record->showBar) {
      // After a temporary or numbered copy was opened the bar is still created, but hidden.
      ShowContentViewBar(record, view, (g_openedTempCopy || g_openedNumberedCopy) ? 0 : 1, record->cover);
    }
    RmsDocContext* context = nullptr;
    if (theApp.FindDocContext(doc, &context) != 0 || !context) return;
    HostDocument active = HostAppGetActiveDoc();
    // An empty bar name means the context has no bar yet. The test keeps a repeated event from
    // adding a second one.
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
      // A protected document that is closing is the one case left out: protection present with
      // `closing` 0 sets the flag, and removed protection sets it for either value of `closing`.
      if (theApp.FindFileRecord(doc, &record) == 0 && record && record->mode == kFileModeDefault &&
          !(context->protectionRemoved == 0 && closing)) {
        // The document stays: let go of the cover after the host's next read.
        record->SetCloseAfterRead(1);
      }
    }
    if (closing) {
      ContentViewRecord* view = nullptr;
      // Null when the closing document has no content view, so that OnDocDidSave does not act on
      // the view of an earlier document.
      theApp.m_currentContentView = theApp.FindContentViewRecordByDoc(doc, &view) ? view : nullptr;
    }
  } catch (...) {
  }
}

void OnDocDidClose(void*, HostDocument doc) {
  try {
    // Runs before the null test on the document, so the error is reported in either case.
    // `pending` is cleared first, so a close that arrives during the report does not repeat it.
    if (PendingServiceError* error = theApp.m_pendingServiceError; error && error->pending) {
      error->pending = 0;
      ReportServiceError(error->code, error->text.c_str(), error->owner);
    }
    if (!doc) return;
    if (const PendingPpdfRename* pending = theApp.FindPendingPpdfRename(doc)) {
      // Copied because the removal ends the life of the entry. The entry goes before the work
      // starts, so a message box shown by that work cannot lead to the same rename being done
      // twice.
      const PendingPpdfRename rename = *pending;
      theApp.RemovePendingPpdfRename(doc);
      CompletePendingPpdfRename(rename);
    }

    ContentViewRecord* view = nullptr;
    if (!theApp.FindContentViewRecordByDoc(doc, &view)) view = nullptr;

    ProtectedFileRecord* record = nullptr;
    // Remembered as a flag, because the record itself is gone after the next line while the reopen
    // test still needs to know it existed.
    const bool hadRecord = theApp.FindFileRecord(doc, &record) == 0 && record;
    if (hadRecord) theApp.RemoveFileRecord(doc);
    // A context whose record is already gone goes with its document all the same.
    if (ContextOfDoc(doc)) theApp.RemoveDocContext(doc);
    if (!view) return;

    // Two ways lead to a reopening: a view marked `reopen` whose document had a file record, or a
    // requested switch in a view whose content is allowed. Both also need a nonzero close state
    // from the host.
    const bool reopen = ((hadRecord && view->reopen) || (view->contentAllowed && view->switchRequested)) &&
                        HostDocQueryCloseState(doc) != 0;
    if (reopen) {
      // The message window opens the path again in the other view.
      WStr path = HostWideStringNew();
      HostDocGetFilePath(doc, path);
      // The path is handed over as a raw string that is not freed here. The view record stays in
      // theApp on this path; only a close without reopening removes it.
      PostOpenPathToMessageWindow(path);
      return;
    }
    theApp.RemoveContentViewRecordByDoc(doc);
  } catch (...) {
  }
}

// Watermarks depend on the document's protection and the notice mask on its content view record,
// so one draw may do both. The mask comes last and covers whatever was drawn in its band.
void OnPageViewDraw(void*, DocView view, HDC dc) {
  try {
    HostDocument doc = view ? HostDocViewGetDoc(view) : nullptr;
    RmsDocContext* context = doc ? ProtectedContextOf(HostDocGetPdfDoc(doc)) : nullptr;
    if (context) {
      DrawDynamicWatermarksOnView(context, view, dc);
      // Pages are hidden only when the rights cover part of the document's pages.
      if (context->securityContext->IsPageRangeRestricted()) DrawHidePageWatermarksOnView(context, view, dc);
    }
    ContentViewRecord* record = nullptr;
    // While the content is not allowed, the notice band of the first page is painted over at each
    // draw.
    if (doc && theApp.FindContentViewRecordByDoc(doc, &record) && record && !record->contentAllowed) {
      MaskCoverNoticeBand(record, view, dc);
    }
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
    // The event passes no view, so the rotation comes from the view of the context's own document.
    if (!context || !ViewRotationOf(context, &rotation)) return;
    DrawDynamicWatermarksOnPageDrawEx(context, drawContext, dc, rotation);
    if (context->securityContext->IsPageRangeRestricted()) {
      DrawHidePageWatermarksOnPageDrawEx(context, drawContext, dc, rotation);
    }
  } catch (...) {
  }
}

// The counterpart of OnPageDrawA for a context that holds a single page, which is asked for
// directly instead of through a range.
void OnPageDrawB(void*, PageDrawContext drawContext, HDC dc) {
  try {
    PdfPage page = drawContext ? HostPageDrawContextGetPage(drawContext) : nullptr;
    RmsDocContext* context = page ? ProtectedContextOf(HostPdfPageGetDocument(page)) : nullptr;
    int32_t rotation = 0;
    if (!context || !ViewRotationOf(context, &rotation)) return;
    DrawDynamicWatermarksOnPageDraw(context, drawContext, dc, rotation);
    // The hidden-page marks are drawn after the dynamic watermarks, in the same order as in the
    // other two draw handlers.
    if (context->securityContext->IsPageRangeRestricted()) {
      DrawHidePageWatermarksOnPageDraw(context, drawContext, dc, rotation);
    }
  } catch (...) {
  }
}
