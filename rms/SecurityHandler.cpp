#include "rms/SecurityHandler.h"

#include <memory>
#include <string>

#include "extpolicy/AuditLogger.h"
#include "rms/CryptHandler.h"
#include "rms/DocumentRecords.h"
#include "rms/RmsClientLoader.h"
#include "rms/RmsSecurityContext.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "watermark/WatermarkDraw.h"

// The context owns its security context; the plain output file closes itself.
// The drawer reads the security context: it goes first.
RmsDocContext::~RmsDocContext() {
  delete watermarkDrawer;
  delete securityContext;
}

namespace {

constexpr UINT kLoggingOffString = 1159;
constexpr UINT kErrorIcon = 0x10;

ProtectedFileRecord* LastFileRecord() {
  const int32_t count = theApp.GetFileRecordCount();
  ProtectedFileRecord* record = nullptr;
  if (count <= 0 || theApp.GetFileRecordAt(count - 1, &record) != 0) return nullptr;
  return record;
}

std::u16string DocumentPath(HostDocument document) {
  CHostWideString path;
  if (document) HostDocGetFilePath(document, path);
  const WCHAR* text = path.Text();
  return text ? text : u"";
}

// Remembers that the path is to be reopened, with the cover or without.
void AddReopenView(int32_t cover, HostDocument document) {
  auto* record = new ContentViewRecord;
  record->contentAllowed = 0;
  record->cover = cover;
  record->switchRequested = 0;
  record->reopen = 1;
  record->path = DocumentPath(document);
  if (!theApp.AddContentViewRecord(record)) delete record;
}

// The log server of the file's document when it logs usage.
bool LoggingServerOf(HostDocument document, std::u16string& server) {
  return theApp.GetLogServerForDocument(document, server) && theApp.GetServerLogStatus(server.c_str()) != 0;
}

void LogFailedOpen(const RmsSecurityContext& security, HostDocument document, const std::u16string& server) {
  if (!theApp.m_auditLogger) return;
  CHostWideString fileName;
  GetDocumentFileName(document, fileName);
  const WStr user = security.GetUserName();
  const WCHAR* userText = user ? HostWideStringGetBuffer(user) : nullptr;
  theApp.m_auditLogger->LogAction(userText ? userText : u"", u"Opened", fileName.Text() ? fileName.Text() : u"", u"",
                                  u"", 0, u"Fail", server, nullptr, 0, 1);
}

// A file handler has just taken the file: a new context for the document.
void* OpenNewContext(PdfDict encryptDict, HostPdfDoc pdfDoc) {
  RmsDocContext* existing = nullptr;
  if (theApp.FindDocContextByPdfDoc(pdfDoc, &existing) == 0 && existing)
    return HandlerContextOf(existing->securityContext);

  auto context = std::make_unique<RmsDocContext>(0);
  context->pdfDoc = pdfDoc;
  context->encryptDict = encryptDict;
  context->securityContext = new RmsSecurityContext(0);
  RmsSecurityContext* security = context->securityContext;
  // A dictionary without a licence is refused by the open below.
  security->LoadSecurityData(pdfDoc, encryptDict);

  ProtectedFileRecord* record = LastFileRecord();
  const bool withUi = !HostAppIsNoUIMode();
  if (QVerifyMSIPCClient(GetDialogParentWindow()) != S_OK) {
    if (record && security->IsRedactionProtected() && withUi) AddReopenView(1, record->document);
    return nullptr;
  }
  if (record) context->document = record->document;

  std::u16string server;
  if (security->Open() == 0) {
    if (record && LoggingServerOf(record->document, server) && !IsInternetConnected()) {
      ShowPluginMessageBoxById(kLoggingOffString, kErrorIcon, GetDialogParentWindow(), FALSE);
      if (security->IsRedactionProtected() && withUi) AddReopenView(0, record->document);
      return nullptr;
    }
    // Without the array the context could not be found again or freed.
    if (theApp.AddDocContext(context.get()) != 0) return nullptr;
    return HandlerContextOf(context.release()->securityContext);
  }
  // The owner of a redaction-protected document is refused only so that its
  // cover is shown first: that is no failure to log.
  if (record && LoggingServerOf(record->document, server) && !(security->IsRedactionProtected() && security->IsOwner()))
    LogFailedOpen(*security, record->document, server);
  return nullptr;
}

// The host reopens or parses again a document that is open already: the
// context whose licence is the document's, byte for byte.
void* MatchExistingContext(PdfDict encryptDict, HostPdfDoc pdfDoc) {
  const int32_t count = theApp.GetDocContextCount();
  if (count <= 0) return nullptr;
  RmsSecurityContext probe;
  probe.LoadSecurityData(pdfDoc, encryptDict);
  CHostByteString licence;
  // An empty licence identifies no document.
  if (probe.GetLicenseBytes(licence) != 0 || HostByteStringIsEmpty(licence)) return nullptr;
  for (int32_t i = 0; i < count; ++i) {
    RmsDocContext* context = nullptr;
    if (theApp.GetDocContextAt(i, &context) != 0 || !context || !context->securityContext) continue;
    CHostByteString other;
    if (context->securityContext->GetLicenseBytes(other) != 0) continue;
    if (HostByteStringEqual(licence, other)) return HandlerContextOf(context->securityContext);
  }
  return nullptr;
}

}  // namespace

void* HandlerContextOf(RmsSecurityContext* context) {
  return context ? static_cast<void*>(static_cast<CryptHandlerContext*>(context)) : nullptr;
}

RmsSecurityContext* SecurityContextOf(void* handlerContext) {
  return handlerContext ? static_cast<RmsSecurityContext*>(static_cast<CryptHandlerContext*>(handlerContext)) : nullptr;
}

void* RmsSecHandlerOpen(void*, uint32_t, PdfDict encryptDict, HostPdfDoc pdfDoc) {
  // The protected-PDF file handler is reading the file itself.
  if (theApp.m_fileHandlerBusy) return nullptr;
  if (theApp.m_openHandOver) {
    theApp.m_openHandOver = 0;
    return OpenNewContext(encryptDict, pdfDoc);
  }
  // The file went to the sensitivity-label plug-in.
  if (theApp.m_skipContextMatch) {
    theApp.m_skipContextMatch = 0;
    return nullptr;
  }
  return MatchExistingContext(encryptDict, pdfDoc);
}

int32_t RmsSecHandlerSlot3Default(void*) { return 1; }

uint32_t RmsSecHandlerGetPermissions(void*, void* handlerContext) {
  const RmsSecurityContext* context = SecurityContextOf(handlerContext);
  return context ? context->GetPermissions(nullptr) : 0;
}

BOOL RmsSecHandlerIsOwner(void*, void* handlerContext) {
  const RmsSecurityContext* context = SecurityContextOf(handlerContext);
  return context ? context->IsOwner() : 0;
}

int32_t RmsSecHandlerSlot6Default(void*) { return 1; }

BOOL RmsSecHandlerEncryptsMetadata(void*, void* handlerContext) {
  const RmsSecurityContext* context = SecurityContextOf(handlerContext);
  return context ? context->GetEncryptMetadata() : 1;
}

void RmsSecHandlerSlot8Default(void*) {}

const CryptHandlerCallbacks* RmsSecHandlerGetCryptHandler(void*, void* handlerContext, int32_t* out) {
  if (out) *out = 0;
  const RmsSecurityContext* context = SecurityContextOf(handlerContext);
  return context ? context->GetCryptHandlerTable() : nullptr;
}

void FillSecurityHandlerCallbacks(SecurityHandlerCallbacks* table) {
  if (!table) return;
  table->open = &RmsSecHandlerOpen;
  table->slot3 = &RmsSecHandlerSlot3Default;
  table->getPermissions = &RmsSecHandlerGetPermissions;
  table->isOwner = &RmsSecHandlerIsOwner;
  table->slot6 = &RmsSecHandlerSlot6Default;
  table->encryptsMetadata = &RmsSecHandlerEncryptsMetadata;
  table->slot8 = &RmsSecHandlerSlot8Default;
  table->getCryptHandler = &RmsSecHandlerGetCryptHandler;
}
