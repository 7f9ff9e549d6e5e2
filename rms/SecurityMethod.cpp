/*
 * Lets the host's security dialog show, apply and remove this module's protection. The host calls
 * plain functions through a slot table; what has to last between calls lives in the client-data
 * state, which keeps the title, the information pane and the document last accepted. The
 * applicability check must accept a document before removal can work, because removal acts on that
 * remembered document. The change check, applying and the owner query use the active document
 * instead. The document's context is looked up afresh on each call, and its removed flag ties the
 * calls together.
 */
#include "rms/SecurityMethod.h"

#include "commands/MessageBar.h"
#include "commands/Predicates.h"
#include "commands/ProtectCommands.h"
#include "commands/ViewPermissionPane.h"
#include "extpolicy/ExtensionConfigStore.h"
#include "host/file_handlers.h"
#include "mfc/afxwin.h"
#include "rms/DocumentRecords.h"
#include "rms/RmsClientApi.h"
#include "rms/RmsClientLoader.h"
#include "rms/RmsSecurityContext.h"
#include "rms/TemplateLists.h"
#include "shell/CallbackTables.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "watermark/JavaScriptWatermark.h"

namespace {

constexpr char kMethodName[] = "RMS Encryption";
constexpr UINT kTitleString = 1011;
// Five seconds at most: a slow loader delays the command but cannot block it for good.
constexpr DWORD kConfigWaitMs = 5000;
constexpr char kSnapshotFeature[] = "Snapshot";
constexpr char kSaveAsFeature[] = "SaveAs";

SecurityMethodClientData* StateOf(void* state) { return static_cast<SecurityMethodClientData*>(state); }

// The state's second field holds the information pane, its third the
// document slot 4 last accepted.
CWnd*& Pane(void* state) { return *reinterpret_cast<CWnd**>(&StateOf(state)->reserved[0]); }
// A reference into the state, so assigning to the result is what stores the document; null until
// one has been accepted.
HostDocument& CurrentDocument(void* state) {
  return *reinterpret_cast<HostDocument*>(&StateOf(state)->reserved[1]);
}

// Null for a null document as well as for a failed lookup, so callers need to test the pointer
// alone.
RmsDocContext* ContextOf(HostDocument doc) {
  RmsDocContext* context = nullptr;
  if (!doc || theApp.FindDocContext(doc, &context) != 0) return nullptr;
  return context;
}

void HideBar(HostDocument doc, const char* name) {
  if (name && name[0] && HostMessageBarExists(doc, name)) HostMessageBarShow(doc, name, FALSE);
}

}  // namespace

// The slots are untyped and the casts drop the signatures. A changed parameter list therefore
// still compiles, but no longer matches what the host calls through that slot.
void FillSecurityMethodCallbacks(SecurityMethodCallbacks* table) {
  if (!table) return;
  table->Slot(security_method::kGetName) = reinterpret_cast<void*>(&RmsSecMethodGetName);
  table->Slot(security_method::kGetTitle) = reinterpret_cast<void*>(&RmsSecMethodGetTitle);
  table->Slot(security_method::kIsApplicable) = reinterpret_cast<void*>(&RmsSecMethodIsApplicable);
  table->Slot(security_method::kIsAvailable) = reinterpret_cast<void*>(&RmsSecMethodIsAvailable);
  table->Slot(security_method::kCanChange) = reinterpret_cast<void*>(&RmsSecMethodCanChange);
  table->Slot(security_method::kApply) = reinterpret_cast<void*>(&RmsSecMethodApplySecurity);
  table->Slot(security_method::kRemove) = reinterpret_cast<void*>(&RmsSecMethodRemoveSecurity);
  table->Slot(security_method::kCreatePane) = reinterpret_cast<void*>(&RmsSecMethodCreateInfoPane);
  table->Slot(security_method::kDestroyPane) = reinterpret_cast<void*>(&RmsSecMethodDestroyInfoPane);
  table->Slot(security_method::kIsOwner) = reinterpret_cast<void*>(&RmsSecMethodIsOwner);
}

const char* RmsSecMethodGetName(void* state) { return state ? kMethodName : nullptr; }

const WCHAR* RmsSecMethodGetTitle(void* state) {
  if (!state) return nullptr;
  SecurityMethodClientData* data = StateOf(state);
  // The string object is made on the first call and loaded again on later ones. The returned text
  // belongs to the state, so a pointer from an earlier call should not be kept across another.
  if (!data->title) data->title = HostWideStringNew();
  LoadResString(kTitleString, data->title);
  return HostWideStringGetBuffer(data->title);
}

int32_t RmsSecMethodIsApplicable(void* state, HostDocument doc) {
  if (!state || !doc) return 0;
  RmsDocContext* context = ContextOf(doc);
  // Without a context the document may still be a cover, which is known by its path. This lookup
  // reports a hit with 1, whereas the context lookup reports success with 0.
  if (!context) {
    ContentViewRecord* view = nullptr;
    WStr path = HostWideStringNew();
    HostDocGetFilePath(doc, path);
    const bool hasView = theApp.FindContentViewRecord(HostWideStringGetBuffer(path), &view) == 1;
    HostWideStringDestroy(path);
    if (!hasView) return 0;
  } else if (context->protectionRemoved) {
    return 0;
  }
  // Written on acceptance alone: a refusal leaves the document accepted before in place for
  // removal and the pane.
  CurrentDocument(state) = doc;
  return 1;
}

int32_t RmsSecMethodIsAvailable(void*) { return HostAppQuery92() != 0 ? 1 : 0; }

int32_t RmsSecMethodCanChange(void*) {
  if (HostAppIsReadOnlyMode()) return 0;
  HostDocument doc = HostAppGetActiveDoc();
  RmsDocContext* context = ContextOf(doc);
  // A document this module does not protect may be given its protection.
  if (!context || !context->securityContext) return 1;
  // For a protected document these refusals come before the owner flag, so even an owner cannot
  // change a read-only document.
  if (IsDocumentManagementContext() || !IsPdfAProtectionAllowed(doc) || HostDocIsReadOnly(doc)) return 0;
  return context->securityContext->IsOwner() ? 1 : 0;
}

// The return value tells whether the command could run, not what it achieved: 1 when it ran
// through, 0 without a document or an issuer, or the client's failure code. The outcome of the
// permission change travels through `result`, which starts at 0.
int32_t RmsSecMethodApplySecurity(void*, int32_t refresh, int32_t* result) {
  HostDocument doc = HostAppGetActiveDoc();
  if (!doc) return 0;
  theApp.m_lastPermissionChangeResult = 0;
  if (result) *result = 0;
  RmsDocContext* context = ContextOf(doc);
  if (!context) {
    const HRESULT verified = QVerifyMSIPCClient(GetDialogParentWindow());
    if (FAILED(verified)) return verified;
    // Without a configuration file the loader is given time to finish. A null event means that
    // none was started, and a timeout is not an error: the command goes on either way.
    if (theApp.m_configStore && !theApp.m_configStore->ConfigFileExists()) {
      if (HANDLE done = g_templateRefreshDone.load()) WaitForSingleObject(done, kConfigWaitMs);
    }
    // The return value can be ignored because a failed query leaves the shared list empty, and the
    // count test below then ends the command.
    LoadTemplateIssuerList(HostAppGetMainWindow());
    RmsTemplateIssuerList* issuers = GetSharedIssuerList();
    int32_t count = 0;
    if (!issuers || issuers->GetCount(&count) != 0 || count < 1) return 0;
    const IPC_TEMPLATE_ISSUER* issuer = nullptr;
    if (issuers->GetIssuer(0, &issuer) == 0 && issuer) {
      theApp.m_lastPermissionChangeResult = ChangeActiveDocumentPermission(issuer);
      if (result) *result = theApp.m_lastPermissionChangeResult;
    }
  } else {
    // The command leaves its outcome in the application object. The field was cleared above, so a
    // result of an earlier command cannot be reported here.
    OnChangePermissionButton(context);
    if (result) *result = theApp.m_lastPermissionChangeResult;
  }
  if (refresh) {
    if (RibbonBar bar = HostAppGetRibbonBar(nullptr)) HostRibbonBarUpdate(bar);
  }
  return 1;
}

int32_t RmsSecMethodRemoveSecurity(void* state) {
  if (!state) return 0;
  HostDocument doc = CurrentDocument(state);
  RmsDocContext* context = ContextOf(doc);
  if (!context) return 0;
  // Removing twice is harmless: the second call reports success and changes nothing.
  if (context->protectionRemoved) return 1;
  // Only the owner may take the protection off.
  if (!context->securityContext || !context->securityContext->HasOwnerRight()) return 0;
  // With `ppdf` set the removal is noted in the file record and the PDF objects are left alone.
  // Otherwise the encryption is taken out of the open PDF itself.
  if (context->ppdf) {
    ProtectedFileRecord* record = nullptr;
    if (theApp.FindFileRecord(doc, &record) == 0 && record) record->protectionRemoved = 1;
  } else {
    HostPdfDoc pdf = HostDocGetPdfDoc(doc);
    PdfParser parser = pdf ? HostPdfDocGetParser(pdf) : nullptr;
    PdfDict encrypt = parser ? HostPdfParserGetEncryptDict(parser) : nullptr;
    PdfWriter writer = HostDocGetWriter(doc);
    PdfDict trailer = parser ? HostPdfParserGetTrailer(parser) : nullptr;
    // All three are obtained before the first change, so a missing one leaves the document as it
    // was.
    if (!encrypt || !writer || !trailer) return 0;
    HostPdfWriterResetSecurity(writer);
    HostPdfWriterSetCryptHandler(writer, nullptr, nullptr, FALSE);
    HostPdfDictRemoveAt(trailer, "Encrypt");
    const uint32_t number = HostPdfObjectGetObjNum(reinterpret_cast<PdfObject>(encrypt));
    // Number 0 means that the dictionary is not an indirect object, so there is no numbered object
    // to delete.
    if (number) HostPdfDocDeleteObject(pdf, number);
    RemoveJavaScriptWatermark(pdf);
  }
  // From now on the applicability check refuses the document and a repeated removal returns early.
  context->protectionRemoved = 1;
  // The bars of the document acted on, which need not be the active one.
  HideBar(doc, context->barName);
  ContentViewRecord* view = nullptr;
  if (theApp.FindContentViewRecordByDoc(doc, &view) && view) HideBar(doc, view->barName);
  context->securityContext->SetRedactionProtected(0);
  HostDocEnableFeature(doc, kSnapshotFeature, TRUE);
  if (!HostAppIsNoUIMode()) HostDocEnableFeature(doc, kSaveAsFeature, TRUE);
  if (HWND main = HostAppGetMainWindow()) rmsclient::IpcUnprotectWindow(main);
  // Nothing above writes the file; the modified mark tells the host that there is a change to
  // save.
  HostDocSetModified(doc);
  return 1;
}

HWND RmsSecMethodCreateInfoPane(void* state, HWND parent) {
  if (!state || !HostAppIsRibbonUI()) return nullptr;
  // The remembered document comes first; the active one stands in while none has been accepted.
  HostDocument doc = CurrentDocument(state) ? CurrentDocument(state) : HostAppGetActiveDoc();
  RmsDocContext* context = ContextOf(doc);
  if (!context || !context->securityContext) return nullptr;
  RmsSecMethodDestroyInfoPane(state);  // one pane per showing
  CViewPermSubDlg_Ribbon* pane = CreateViewPermissionPane(context->securityContext, parent);
  Pane(state) = pane;
  return pane ? pane->m_hWnd : nullptr;
}

void RmsSecMethodDestroyInfoPane(void* state) {
  if (!state) return;
  CWnd*& pane = Pane(state);
  if (!pane) return;
  if (HostAppIsRibbonUI()) {
    // MFC finds its window objects through the current module state, so the plug-in's own state
    // must be active here. The window is destroyed before the delete, while the derived object is
    // still whole.
    theApp.EnterPluginModuleState();
    pane->DestroyWindow();
    delete pane;
    theApp.LeavePluginModuleState();
  }
  pane = nullptr;
}

int32_t RmsSecMethodIsOwner(void*) {
  RmsDocContext* context = ContextOf(HostAppGetActiveDoc());
  return context && context->securityContext && context->securityContext->IsOwner() ? 1 : 0;
}
