#include "rms/SecurityMethod.h"

#include "rms/DocumentRecords.h"
#include "shell/CallbackTables.h"
#include "shell/HostHft.h"
#include "shell/QIPCPlgApp.h"

namespace {

constexpr int kIsApplicableSlot = 4;
constexpr int kRemoveSecuritySlot = 8;

// The state's third field holds the document slot 4 last accepted.
HostDocument& CurrentDocument(void* state) {
  return *reinterpret_cast<HostDocument*>(&static_cast<SecurityMethodClientData*>(state)->reserved[1]);
}

}  // namespace

void FillSecurityMethodCallbacks(SecurityMethodCallbacks* table) {
  if (!table) return;
  table->Slot(kIsApplicableSlot) = reinterpret_cast<void*>(&RmsSecMethodIsApplicable);
  table->Slot(kRemoveSecuritySlot) = reinterpret_cast<void*>(&RmsSecMethodRemoveSecurity);
}

int32_t RmsSecMethodIsApplicable(void* state, HostDocument doc) {
  if (!state || !doc) return 0;
  RmsDocContext* context = nullptr;
  ContentViewRecord* view = nullptr;
  const bool hasContext = theApp.FindDocContext(doc, &context) == 0 && context;
  if (!hasContext) {
    WStr path = HostWideStringNew();
    HostDocGetFilePath(doc, path);
    const bool hasView = theApp.FindContentViewRecord(HostWideStringGetBuffer(path), &view) == 1;
    HostWideStringDestroy(path);
    if (!hasView) return 0;
  } else if (context->protectionRemoved) {
    return 0;
  }
  CurrentDocument(state) = doc;
  return 1;
}

int32_t RmsSecMethodRemoveSecurity(void* state) {
  if (!state) return 0;
  HostDocument doc = CurrentDocument(state);
  RmsDocContext* context = nullptr;
  if (!doc || theApp.FindDocContext(doc, &context) != 0 || !context) return 0;
  if (context->protectionRemoved) return 1;
  if (context->ppdf) {
    ProtectedFileRecord* record = nullptr;
    if (theApp.FindFileRecord(doc, &record) == 0 && record) record->protectionRemoved = 1;
  } else {
    HostPdfDoc pdf = HostDocGetPdfDoc(doc);
    PdfParser parser = pdf ? HostPdfDocGetParser(pdf) : nullptr;
    PdfDict encrypt = parser ? HostPdfParserGetEncryptDict(parser) : nullptr;
    PdfWriter writer = HostDocGetWriter(doc);
    PdfDict trailer = parser ? HostPdfParserGetTrailer(parser) : nullptr;
    if (!encrypt || !writer || !trailer) return 0;
    HostPdfWriterResetSecurity(writer);
    HostPdfWriterSetCryptHandler(writer, nullptr, nullptr, FALSE);
    HostPdfDictRemoveAt(trailer, "Encrypt");
    const uint32_t number = HostPdfObjectGetObjNum(reinterpret_cast<PdfObject>(encrypt));
    if (number) HostPdfDocDeleteObject(pdf, number);
    // The JavaScript watermark action goes with the watermarks' own code.
  }
  context->protectionRemoved = 1;
  return 1;
}
