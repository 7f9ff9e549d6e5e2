/*
 * Builds the bar shown over a protected document and reports a finished protection to the host.
 * ShowProtectionMessageBar fills the names and button state kept in the RmsDocContext, then hands
 * the host a descriptor that points into that record and into local texts.
 * BarOffersPermissionChange picks which of two buttons the bar gets. ReportProtectEvent is
 * separate from the bar: it reads template and watermark names from the licence and sends them as
 * event properties.
 */
#include "commands/MessageBar.h"

#include <cstring>
#include <string>

#include "commands/Predicates.h"
#include "rms/DocumentRecords.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsSecurityContext.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/text.h"

namespace {

constexpr UINT kViewPermissionString = 1029;
constexpr UINT kChangePermissionString = 1030;
constexpr UINT kBarTitleString = 1040;
constexpr char kSecurityPluginName[] = "QueltInnerPluginSecurity";

// strncpy leaves no terminator when the name fills the field, so at most 99 characters are copied
// and the last byte is always set to zero.
void CopyName(char (&field)[100], const char* name) {
  std::strncpy(field, name, sizeof field - 1);
  field[sizeof field - 1] = '\0';
}

// The descriptor only borrows its pointers: barName belongs to the record, `text` and `title` to
// the caller, who must keep them alive until the bar is added. kEmpty is static so that its
// address outlives this call.
MessageBarDesc NewDesc(RmsDocContext* context, const WCHAR* text, const WCHAR* title) {
  static const WCHAR kEmpty[] = u"";
  MessageBarDesc desc{};
  desc.size = sizeof(MessageBarDesc);
  desc.clientData = context;
  desc.buttonClientData = context;
  desc.barName = context->barName;
  desc.text = text;
  desc.text2 = kEmpty;
  desc.value104 = 1;
  desc.value112 = 0;
  desc.text3 = kEmpty;
  desc.value128 = 24;
  desc.title = title;
  return desc;
}

}  // namespace

// Only the owner may change permissions, and only for a policy that is plain restricted access:
// one made from a template, or differing from restricted access, gets the view button. The
// document and the host must also allow changes, so a locked or read-only document gets the view
// button too.
bool BarOffersPermissionChange(RmsDocContext* context) {
  RmsSecurityContext* security = context ? context->securityContext : nullptr;
  if (!security || !security->IsOwner() || HostAppIsNoUIMode()) return false;
  HostDocument active = HostAppGetActiveDoc();
  if (IsPdfDocRestricted(context->pdfDoc) || IsDocumentManagementContext() || IsDocumentLocked(active)) return false;
  if (!IsPdfAProtectionAllowed(active) || HostDocIsReadOnly(active)) return false;
  if (security->IsFromTemplate() || security->DiffersFromRestrictedAccess()) return false;
  return !HostAppIsReadOnlyMode();
}

void ShowProtectionMessageBar(RmsDocContext* context) {
  if (!context) return;
  // The names go into the record first because the lookup below and the descriptor both use the
  // record's copy. The lookup also makes repeated calls harmless: a second one finds the bar and
  // adds nothing.
  CopyName(context->barName, kProtectionBarName);
  CopyName(context->barButtonName, kProtectionBarButtonName);
  HostDocument doc = HostAppGetActiveDoc();
  if (!doc) return;
  // The host may now hold another PDF object for this document; the record follows it, so that the
  // tests below look at the current one.
  if (HostPdfDoc pdf = HostDocGetPdfDoc(doc); pdf && pdf != context->pdfDoc) context->pdfDoc = pdf;
  if (HostMessageBarExists(doc, context->barName)) return;
  RmsSecurityContext* security = context->securityContext;
  WStr caption = security ? security->GetPolicyCaption() : nullptr;
  // Points into the buffer of `caption`, which therefore has to stay in scope until the bar is
  // added.
  const WCHAR* text = caption ? HostWideStringGetBuffer(caption) : u"";
  const std::u16string title = LoadResText(kBarTitleString);

  // A portfolio gets the caption and title only, without a button.
  if (IsPortfolio(context->pdfDoc)) {
    MessageBarDesc desc = NewDesc(context, text, title.c_str());
    HostMessageBarAdd(doc, &desc);
    HostMessageBarShow(doc, context->barName, TRUE);
    return;
  }
  // This one answer sets the stored flag, the button's text and its callback, so the three cannot
  // disagree.
  const bool change = BarOffersPermissionChange(context);
  context->barChangesPermission = change ? 1 : 0;
  context->buttonText = LoadResText(change ? kChangePermissionString : kViewPermissionString);
  // Static, because the descriptor carries the address of an entry and not the function itself.
  static MessageBarButtonProc callbacks[2] = {&OnViewPermissionButton, &OnChangePermissionButton};
  WStrArray texts = HostWideStringArrayNew();
  CHostWideString buttonText(context->buttonText.c_str(), -1);
  HostWideStringArrayAdd(texts, buttonText);
  BStrArray names = HostByteStringArrayNew();
  HostByteStringArrayAdd(names, context->barButtonName, -1);
  MessageBarDesc desc = NewDesc(context, text, title.c_str());
  desc.buttonCount = 1;
  desc.buttonNames = names;
  desc.buttonTexts = texts;
  // With a buttonCount of 1 the host is given a one-entry array: entry 1 changes the permissions,
  // entry 0 shows them.
  desc.buttonCallbacks = &callbacks[change ? 1 : 0];
  HostMessageBarAdd(doc, &desc);
  HostMessageBarEnableButton(doc, context->barName, context->barButtonName,
                             HostPluginsIsLoaded(kSecurityPluginName) ? TRUE : FALSE);
  HostWideStringArrayDestroy(texts);
  HostByteStringArrayDestroy(names);
  HostMessageBarShow(doc, context->barName, TRUE);
}

int32_t ReportProtectEvent(RightsPolicy* policy, BStr licenseBytes, IPC_KEY_HANDLE key) {
  if (!policy) return 0;
  const char* action = theApp.m_redactionMode ? "ProtectRedactions" : "RMSProtect";
  // Both reads must come before the lookups: GetDescriptorAt and FindDynamicWatermark query what
  // the policy object holds.
  policy->ReadDescriptor(licenseBytes, key);
  policy->ReadAppData(licenseBytes, key);
  DescriptorEntry* descriptor = nullptr;
  // The first descriptor names the template in the event; without one nothing is sent.
  if (policy->GetDescriptorAt(0, &descriptor) != 0 || !descriptor) return 0;
  HostDocument doc = HostAppGetActiveDoc();
  PropertyBag bag = HostPropertyBagNew(1);
  CHostByteString name;
  HostWideStringToUTF8(descriptor->name, name);
  HostPropertyBagSetString(bag, "RightPolicyTemplates", name);
  std::u16string watermark;
  // The watermark is optional: if it is missing or empty, the event goes out without that
  // property.
  if (policy->FindDynamicWatermark(&watermark, nullptr) == 0 && !watermark.empty()) {
    CHostWideString wide(watermark.c_str(), -1);
    CHostByteString utf8;
    HostWideStringToUTF8(wide, utf8);
    HostPropertyBagSetString(bag, "WatermarkTemplates", utf8);
  }
  HostAppReportEvent(doc, "Protect", action, bag);
  HostPropertyBagRemoveAll(bag);
  HostPropertyBagDestroy(bag);
  return 1;
}

void OnViewPermissionButton(void*) { HostAppShowDocProperties("Security"); }
