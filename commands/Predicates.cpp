/*
 * Answers questions about a document from three sources: the host's own state, the PDF's
 * dictionaries and the licence in its RmsDocContext. The dictionary tests walk from the catalogue
 * or the trailer and treat a missing link as a plain no. IsDocumentManagementContext instead reads
 * the state of interface buttons, and HasExtendedPolicyLimits decodes the extended policy stored
 * in the licence. Nothing is cached, so each answer reflects the moment of the call.
 */
#include "commands/Predicates.h"

#include <memory>

#include "extpolicy/RightsExtension.h"
#include "rms/CQSDataProcess.h"
#include "rms/DocumentRecords.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsSecurityContext.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"

namespace {

constexpr WCHAR kLabelMethod[] = u"AIP Label";
constexpr WCHAR kOtherVendorMethod[] = u"Fasoo DRM Protection";
constexpr char kOtherVendorFilter[] = "FOPN_foweb";
constexpr int32_t kReferenceType = 9;
constexpr uint32_t kModifyPermission = 0x8;
constexpr int32_t kNormalizeWhiteSpace = 32;

// An unsecured document is refused before its method name is read, so the name is compared only
// where security exists.
BOOL SecuredByMethod(HostDocument doc, const WCHAR* method) {
  if (!doc || !HostDocIsSecured(doc)) return FALSE;
  CHostWideString name;
  HostDocGetSecurityMethodName(doc, name);
  return HostWideStringCompareTextEx(name, method) == 0 ? TRUE : FALSE;
}

// Null means there is no encryption dictionary or no way to reach it; both callers take that as
// "not encrypted this way".
PdfDict TrailerEncryptDict(HostPdfDoc pdf) {
  if (!pdf) return nullptr;
  PdfParser parser = HostPdfDocGetParser(pdf);
  if (!parser) return nullptr;
  PdfDict trailer = HostPdfParserGetTrailer(parser);
  return trailer ? HostPdfDictGetDict(trailer, "Encrypt") : nullptr;
}

}  // namespace

// Returns -1 without a catalogue, 0 without a usable XFA form, 1 for a form with NeedsRendering
// set to true and 2 for any other form. An array whose streams are all empty gives 0, because one
// stream with a Length other than zero is required.
int32_t GetXfaKind(HostPdfDoc pdf) {
  PdfDict root = pdf ? HostPdfDocGetRoot(pdf) : nullptr;
  if (!root) return -1;
  PdfDict acroForm = HostPdfDictGetDict(root, "AcroForm");
  if (!acroForm) return 0;
  PdfObject xfa = HostPdfDictGetElement(acroForm, "XFA");
  // An XFA entry that is one stream counts as no XFA form.
  PdfArray packets = xfa ? HostPdfObjectGetArray(xfa) : nullptr;
  if (!packets) return 0;
  const int32_t count = HostPdfArrayGetCount(packets);
  bool counting = false;
  for (int32_t i = 0; i < count && !counting; ++i) {
    PdfObject element = HostPdfArrayGetElement(packets, i);
    // An XFA array alternates packet names with references to their streams; only the references
    // are of interest, so the names are skipped.
    if (!element || HostPdfObjectGetType(element) != kReferenceType) continue;
    PdfDict dict = HostPdfObjectGetDict(element);
    PdfDict streamDict = dict ? HostPdfObjectGetDict(reinterpret_cast<PdfObject>(dict)) : nullptr;
    counting = streamDict && HostPdfDictGetInteger(streamDict, "Length") != 0;
  }
  if (!counting) return 0;
  // An absent NeedsRendering entry counts as false, which gives 2.
  return HostPdfDictKeyExist(root, "NeedsRendering") && HostPdfDictGetBoolean(root, "NeedsRendering") ? 1 : 2;
}

BOOL IsRivEzeruSecured(HostDocument doc) { return SecuredByMethod(doc, kLabelMethod); }
BOOL IsOtherVendorDrmSecured(HostDocument doc) { return SecuredByMethod(doc, kOtherVendorMethod); }

// Looks at the security handler's name in the trailer, so it needs only the PDF object, whereas
// IsOtherVendorDrmSecured asks the host about an open document.
BOOL HasOtherVendorDrmFilter(HostPdfDoc pdf) {
  PdfDict encrypt = TrailerEncryptDict(pdf);
  if (!encrypt) return FALSE;
  CHostByteString filter;
  if (!HostPdfDictGetString(encrypt, "Filter", filter)) return FALSE;
  return HostByteStringEqualEx(filter, kOtherVendorFilter) ? TRUE : FALSE;
}

BOOL HasEmbeddedFileEncryption(HostPdfDoc pdf) {
  PdfDict encrypt = TrailerEncryptDict(pdf);
  PdfDict filters = encrypt ? HostPdfDictGetDict(encrypt, "CF") : nullptr;
  if (!filters) return FALSE;
  PdfDict filter = HostPdfDictGetDict(filters, "StdCF");
  // DefEmbeddedFile is consulted only when StdCF is missing. A StdCF filter with another AuthEvent
  // therefore settles the answer as no.
  if (!filter) filter = HostPdfDictGetDict(filters, "DefEmbeddedFile");
  if (!filter) return FALSE;
  CHostByteString event;
  if (!HostPdfDictGetString(filter, "AuthEvent", event)) return FALSE;
  // In a PDF crypt filter, EFOpen asks for authorisation when an embedded file is opened, as
  // opposed to DocOpen for the document itself.
  return HostByteStringEqualEx(event, "EFOpen") ? TRUE : FALSE;
}

// Searches the catalogue's XMP metadata for the PDF/A conformance property. Its presence is
// enough: neither the level nor actual conformance is checked. Missing, unreadable or empty
// metadata means no.
BOOL IsPdfA(HostPdfDoc pdf) {
  PdfDict root = pdf ? HostPdfDocGetRoot(pdf) : nullptr;
  if (!root || !HostPdfDictGetElementValue(root, "Metadata")) return FALSE;
  PdfStream metadata = HostPdfDictGetStream(root, "Metadata");
  if (!metadata) return FALSE;
  PdfStreamAcc accessor = HostPdfStreamAccNew();
  BOOL found = FALSE;
  if (accessor && HostPdfStreamAccLoadAllData(accessor, metadata, 0, 0, 0) && HostPdfStreamAccGetSize(accessor) > 0) {
    BStr bytes = HostByteStringNewFromBytes(HostPdfStreamAccGetData(accessor), HostPdfStreamAccGetSize(accessor));
    BStr normalized = HostByteStringNew();
    // White space is normalised on a separate string, and the search runs on that one; both
    // strings are destroyed before leaving the block.
    HostByteStringCopy(normalized, bytes);
    HostByteStringNormalize(normalized, kNormalizeWhiteSpace);
    found = HostByteStringFind(normalized, "pdfaid:conformance", 0) >= 0 ? TRUE : FALSE;
    HostByteStringDestroy(normalized);
    HostByteStringDestroy(bytes);
  }
  // Outside the block above, so the accessor is released after a failed load too.
  if (accessor) HostPdfStreamAccDestroy(accessor);
  return found;
}

// An ordinary PDF always passes; a PDF/A file passes only with the modify permission. A document
// without a PDF object is refused.
BOOL IsPdfAProtectionAllowed(HostDocument doc) {
  HostPdfDoc pdf = doc ? HostDocGetPdfDoc(doc) : nullptr;
  if (!pdf) return FALSE;
  if (!IsPdfA(pdf)) return TRUE;
  return (HostDocGetPermissions(doc) & kModifyPermission) ? TRUE : FALSE;
}

BOOL IsPortfolio(HostPdfDoc pdf) {
  PdfDict root = pdf ? HostPdfDocGetRoot(pdf) : nullptr;
  // A Collection dictionary in the catalogue is what makes a PDF a portfolio.
  return root && HostPdfDictGetDict(root, "Collection") ? TRUE : FALSE;
}

BOOL IsDocumentLocked(HostDocument doc) { return doc && HostDocIsLocked(doc) ? TRUE : FALSE; }

BOOL IsPdfDocRestricted(HostPdfDoc pdf) { return pdf && HostPdfDocIsRestricted(pdf) ? TRUE : FALSE; }

// Infers from the interface whether a document server is in use: one enabled server command is
// enough. The ribbon is asked for four commands by name, while the toolbar is scanned button by
// button. If the panel or the toolbar is absent, the answer is no.
BOOL IsDocumentManagementContext() {
  if (HostAppIsRibbonUI()) {
    RibbonBar bar = HostAppGetRibbonBar(nullptr);
    RibbonCategory category = bar ? HostRibbonBarGetCategory(bar, "Ribbon_Category_Share") : nullptr;
    RibbonPanel panel = category ? HostRibbonCategoryGetPanel(category, "SPServer Panel") : nullptr;
    if (!panel) return FALSE;
    for (const char* name : {"Check Out", "Check In", "Discard Check Out", "Prepare Doc Properties"}) {
      RibbonElement element = HostRibbonPanelGetElement(panel, name);
      if (element && HostRibbonElementIsEnabled(element)) return TRUE;
    }
    return FALSE;
  }
  ToolbarSet toolbars = HostAppGetToolbars();
  Toolbar server = toolbars ? HostToolbarSetGetToolbar(toolbars, "SPServer") : nullptr;
  if (!server) return FALSE;
  for (int32_t i = HostToolbarCountButtons(server) - 1; i >= 0; --i) {
    ToolbarButton button = HostToolbarGetButton(server, i);
    if (!button) continue;
    const char* name = HostToolbarButtonGetName(button);
    const std::string text = name ? name : "";
    // These two buttons concern online accounts, so they say nothing about a server even when
    // enabled.
    if (text == "OpenOnlineAccount" || text == "SavetoOnlineAccount") continue;
    if (HostToolbarButtonIsEnabled(button)) return TRUE;
  }
  return FALSE;
}

// True when the active document's licence carries an extended policy that limits opening or
// printing. Each step needs the one before it: record, licence bytes, policy, encoded text, parsed
// rights. A failure at any of them counts as having no limits.
BOOL HasExtendedPolicyLimits() {
  HostDocument doc = HostAppGetActiveDoc();
  RmsDocContext* context = nullptr;
  if (!doc || theApp.FindDocContext(doc, &context) != 0 || !context || !context->securityContext) return FALSE;
  RmsSecurityContext* security = context->securityContext;
  CHostByteString licence;
  if (security->GetLicenseBytes(licence) != 0) return FALSE;
  auto policy = std::make_unique<RightsPolicy>(licence.Get(), security->GetKeyHandle(), TRUE);
  CHostWideString extended;
  if (policy->FindExtendedPolicy(extended) != 0) return FALSE;
  const std::u16string decoded = CQSDataProcess::DecodeWideText(extended.Text());
  RightsExtension extension;
  if (decoded.empty() || !extension.ParseRightInfoText(decoded.c_str())) return FALSE;
  // -1 stands for no limit. Open times of 3 with print times of -1 give TRUE; -1 for both gives
  // FALSE. A count of 0 is still a limit.
  return extension.GetOpenTimes() != -1 || extension.GetPrintTimes() != -1 ? TRUE : FALSE;
}
