#include "watermark/JavaScriptWatermark.h"

#include "shell/HostHft.h"
#include "shell/HostStrings.h"

namespace {

// The marker's value must be the string "true", byte for byte.
bool IsMarked(PdfDict action) {
  CHostByteString value;
  if (!HostPdfDictGetString(action, "rms_watermark", value)) return false;
  CHostByteString marker("true", -1);
  return HostByteStringEqual(value, marker) != FALSE;
}

// Takes `key` out of `holder` and deletes the action's object.
void RemoveAction(HostPdfDoc doc, PdfDict holder, const char* key, PdfDict action) {
  const uint32_t number = HostPdfObjectGetObjNum(reinterpret_cast<PdfObject>(action));
  HostPdfDictRemoveAt(holder, key);
  if (number != 0) HostPdfDocDeleteObject(doc, number);
}

}  // namespace

void RemoveJavaScriptWatermark(HostPdfDoc doc) {
  if (!doc) return;
  PdfDict catalog = HostPdfDocGetRoot(doc);
  if (!catalog || !HostPdfDictKeyExist(catalog, "OpenAction")) return;
  PdfDict open = HostPdfDictGetDict(catalog, "OpenAction");
  if (!open) return;
  PdfDict next = HostPdfDictGetDict(open, "Next");
  if (!next) {
    if (IsMarked(open)) RemoveAction(doc, catalog, "OpenAction", open);
    return;
  }
  // Only the action run next is looked at; the open action stays.
  if (IsMarked(next)) RemoveAction(doc, open, "Next", next);
}
