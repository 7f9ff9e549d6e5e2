/*
 * Works out the state of the ribbon's protection commands afresh at each call and passes the
 * user's choices on to the flows that carry them out. The tests that depend on the document start
 * from the host's active document and, where needed, its RmsDocContext, whose securityContext
 * describes the current licence. IsDocumentProtectable is the shared gate: the template and
 * restricted-access tests call it, and the redaction variants add their own conditions before it.
 * The marking tests compare a TemplateMenuItem with the policy in that licence. The template
 * commands wait for or reload the shared issuer list before they use it.
 */
#include "commands/CommandCallbacks.h"

#include "batch/BatchDialogs.h"
#include "commands/Predicates.h"
#include "commands/ProtectCommands.h"
#include "commands/ProtectFlows.h"
#include "commands/RestrictPolicy.h"
#include "commands/RibbonManager.h"
#include "extpolicy/ExtensionConfigStore.h"
#include "rms/DocumentRecords.h"
#include "rms/RmsClientLoader.h"
#include "rms/RmsSecurityContext.h"
#include "rms/TemplateLists.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/sync.h"

namespace {

constexpr UINT kRestrictedAccessString = 1032;
constexpr uint32_t kModifyPermission = 0x8;
constexpr UINT kErrorIcon = 16;
constexpr DWORD kConfigWaitMs = 5000;

// Sets `*doc` in every case and returns null both when no document is open and when the open one
// has no record. Callers that must tell these two apart test `doc` as well as the result.
RmsDocContext* ActiveContext(HostDocument* doc) {
  *doc = HostAppGetActiveDoc();
  RmsDocContext* context = nullptr;
  return *doc && theApp.FindDocContext(*doc, &context) == 0 ? context : nullptr;
}

// A record can outlive its protection, so finding one is not enough: protectionRemoved must be
// clear too.
bool ProtectionStands(const RmsDocContext* context) { return context && !context->protectionRemoved; }

bool IsOwner(const RmsDocContext* context) {
  return context && context->securityContext && context->securityContext->IsOwner();
}

bool RedactionProtected(const RmsDocContext* context) {
  return ProtectionStands(context) && context->securityContext && context->securityContext->IsRedactionProtected();
}

// The licence's extranet address, when it has one, is the item's too.
bool ExtranetMatches(RmsSecurityContext* security, const TemplateMenuItem* item) {
  const WCHAR* const* connection = security->GetConnectionInfo();
  const WCHAR* extranet = connection ? connection[1] : nullptr;
  if (!extranet || !*extranet) return true;
  return HostWideStringCompareTextEx(item->issuerExtranetUrl, extranet) == 0;
}

// Two issuers can share a display name, so the extranet address is compared as well. A licence
// without an issuer name matches no item.
bool SamePolicyIssuer(RmsSecurityContext* security, const TemplateMenuItem* item) {
  WStr issuer = security->GetIssuerDisplayName();
  return issuer && HostWideStringCompareEx(issuer, item->issuerName) == 0 && ExtranetMatches(security, item);
}

}  // namespace

BOOL AlwaysEnabled(void*) { return TRUE; }
BOOL NeverMarked(void*) { return FALSE; }

// Each test can only refuse; a document must pass them all. The last one separates two cases: a
// document without a record may be protected by whoever has it open, while one with a record needs
// its owner, even when protectionRemoved is set.
bool IsDocumentProtectable() {
  // Refuses while the ribbon menu is still pending, before the document is looked at.
  if (HostAppIsRibbonUI() && theApp.m_ribbonManager && theApp.m_ribbonManager->IsMenuPending()) return false;
  HostDocument doc = nullptr;
  RmsDocContext* context = ActiveContext(&doc);
  if (!doc || !IsPdfAProtectionAllowed(doc)) return false;
  HostPdfDoc pdf = HostDocGetPdfDoc(doc);
  if (IsPortfolio(pdf) || IsPdfDocRestricted(pdf) || HasOtherVendorDrmFilter(pdf) || HasEmbeddedFileEncryption(pdf) ||
      IsDocumentLocked(doc))
    return false;
  if (HostDocIsReadOnly(doc) || HostDocGetAccessStatus(doc) == 1) return false;
  // Existing security is no obstacle by itself; it is one when this user may not change it.
  if (HostDocIsSecured(doc) && !HostDocCanChangeSecurity(doc)) return false;
  if (!(HostDocGetPermissions(doc) & kModifyPermission)) return false;
  return !context || IsOwner(context);
}

BOOL IsRestrictAccessEnabled(void*) { return IsDocumentProtectable() ? TRUE : FALSE; }
BOOL IsTemplateItemEnabled(void*) { return IsDocumentProtectable() ? TRUE : FALSE; }

BOOL IsRestrictAccessRedactionEnabled(void*) {
  HostDocument doc = nullptr;
  RmsDocContext* context = ActiveContext(&doc);
  if (!doc || HostDocIsReadOnly(doc)) return FALSE;
  // A document already protected for redaction needs no new marks, so its policy can still be
  // changed. Otherwise there must be redaction marks to apply.
  if (RedactionProtected(context)) return IsDocumentProtectable() ? TRUE : FALSE;
  return HostDocHasRedactionMarks(doc) && IsDocumentProtectable() ? TRUE : FALSE;
}

BOOL IsTemplateItemRedactionEnabled(void*) {
  HostDocument doc = nullptr;
  RmsDocContext* context = ActiveContext(&doc);
  if (!doc) return FALSE;
  if (RedactionProtected(context)) return IsDocumentProtectable() ? TRUE : FALSE;
  return HostDocHasRedactionMarks(doc) && (HostDocGetPermissions(doc) & kModifyPermission) && IsDocumentProtectable()
             ? TRUE
             : FALSE;
}

// "Restricted Access" is recognised by name: the licence's policy name must equal string 1032 in
// the loaded resources, and the issuer must be the one this item belongs to. With several issuers,
// only the matching issuer's item is marked.
BOOL IsRestrictAccessMarked(void* data) {
  const auto* item = static_cast<const TemplateMenuItem*>(data);
  HostDocument doc = nullptr;
  RmsDocContext* context = ActiveContext(&doc);
  if (!item || !ProtectionStands(context) || !context->securityContext) return FALSE;
  RmsSecurityContext* security = context->securityContext;
  WStr name = security->GetPolicyName();
  CHostWideString restricted(LoadResText(kRestrictedAccessString).c_str(), -1);
  if (!name || HostWideStringCompareEx(name, restricted) != 0) return FALSE;
  return SamePolicyIssuer(security, item) ? TRUE : FALSE;
}

// Marks an item when policy name, issuer, language and origin all agree. The language id keeps
// apart translations that share a name. The origin keeps apart an official and a custom template
// of the same name: a licence made from a template marks the kMenuItemOfficial item, another one
// the kMenuItemCustom item. Items of a different kind are never marked.
BOOL IsTemplateItemMarked(void* data) {
  const auto* item = static_cast<const TemplateMenuItem*>(data);
  HostDocument doc = nullptr;
  RmsDocContext* context = ActiveContext(&doc);
  if (!item || !ProtectionStands(context) || !context->securityContext) return FALSE;
  RmsSecurityContext* security = context->securityContext;
  WStr name = security->GetPolicyName();
  if (!name || HostWideStringCompareEx(name, item->templateName) != 0 || !SamePolicyIssuer(security, item)) return FALSE;
  if (security->GetPolicyLcid() != item->lcid) return FALSE;
  const bool fromTemplate = security->IsFromTemplate() != 0;
  if (item->kind == kMenuItemOfficial) return fromTemplate ? TRUE : FALSE;
  if (item->kind == kMenuItemCustom) return fromTemplate ? FALSE : TRUE;
  return FALSE;
}

BOOL IsUnrestrictedAccessEnabled(void*) {
  HostDocument doc = nullptr;
  RmsDocContext* context = ActiveContext(&doc);
  if (!doc) return FALSE;
  HostPdfDoc pdf = HostDocGetPdfDoc(doc);
  if (IsPdfDocRestricted(pdf) || HasOtherVendorDrmFilter(pdf) || HasEmbeddedFileEncryption(pdf) ||
      IsDocumentLocked(doc))
    return FALSE;
  // Without a record there is no protection here to remove, so a null context refuses, unlike in
  // IsDocumentProtectable, where it allows.
  if (HostDocGetAccessStatus(doc) == 1 || HostDocIsReadOnly(doc) || !context || !HostDocCanChangeSecurity(doc))
    return FALSE;
  return ProtectionStands(context) && IsOwner(context) ? TRUE : FALSE;
}

// The counterpart of the marks on the protection items: set for an open document that has no
// record or whose protection was removed.
BOOL IsUnrestrictedAccessMarked(void*) {
  HostDocument doc = nullptr;
  RmsDocContext* context = ActiveContext(&doc);
  if (!doc) return FALSE;
  return ProtectionStands(context) ? FALSE : TRUE;
}

void OnUnrestrictedAccess(void*) { RestoreUnprotectedView(); }

void OnConnectToServers(void*) {
  if (HostAppIsRibbonUI()) RefreshAllTemplates();
}

// Reloads the issuer list, then the templates of the one issuer that `data` belongs to. With null
// client data only the list is reloaded.
void OnRefreshTemplates(void* data) {
  const auto* item = static_cast<const TemplateMenuItem*>(data);
  if (FAILED(VerifyMSIPCClientForDialogParent())) return;
  if (theApp.m_configStore && !theApp.m_configStore->ConfigFileExists()) {
    // Before the configuration file exists, a background refresh may still be running, so this
    // gives it up to 5000 ms. The outcome of the wait is not looked at: after a timeout the
    // command goes on with its own load.
    if (HANDLE done = g_templateRefreshDone.load()) WaitForSingleObject(done, kConfigWaitMs);
  }
  const HWND mainWindow = HostAppGetMainWindow();
  HRESULT result = LoadTemplateIssuerList(mainWindow);
  RmsTemplateIssuerList* issuers = GetSharedIssuerList();
  // The shared pointer keeps this list alive for the whole loop, because `issuer` points into its
  // entries.
  const std::shared_ptr<const IPC_TEMPLATE_ISSUER_LIST> list = issuers ? issuers->GetList() : nullptr;
  if (!list || list->count == 0) return;
  for (DWORD i = 0; item && i < list->count; ++i) {
    const IPC_TEMPLATE_ISSUER* issuer = &list->entries[i];
    if (!IssuerMatchesItem(issuer, item, false)) continue;
    // Replaces the result of the list load, so the message below reports the template load once an
    // issuer has matched.
    result = LoadIssuerTemplatesIntoMenus(issuer, mainWindow);
    if (theApp.m_configStore) theApp.m_configStore->RefreshIssuer(issuer, nullptr);
    break;
  }
  if (result != 0) ShowRmsClientError(result, kErrorIcon, mainWindow);
}

// Read under the issuer list's own lock, so the loader thread that fills
// the list is never raced.
BOOL IsBatchEncryptEnabled(void*) { return GetTemplateIssuerCount() > 0 ? TRUE : FALSE; }

void OnBatchEncrypt(void*) { RunBatchEncryptCommand(); }

BOOL IsTemplateManagerEnabled(void*) {
  HostDocument doc = HostAppGetActiveDoc();
  if (doc && IsPortfolio(HostDocGetPdfDoc(doc))) return FALSE;
  // With a ribbon manager, the command waits until the menu is built; in the toolbar interface, or
  // without a manager, it is available at once.
  if (HostAppIsRibbonUI() && theApp.m_ribbonManager) return theApp.m_ribbonManager->IsMenuBuilt();
  return TRUE;
}

void OnTemplateManager(void*) {
  // The loader thread has to finish before the list is loaded again here; the manager opens only
  // when that load returns 0.
  WaitForTemplateLoader();
  if (LoadTemplateIssuerList(HostAppGetMainWindow()) == 0) RunTemplateManager();
}

BOOL IsWatermarkManagerEnabled(void*) {
  HostDocument doc = HostAppGetActiveDoc();
  if (!doc) return TRUE;
  return IsPortfolio(HostDocGetPdfDoc(doc)) ? FALSE : TRUE;
}

void OnWatermarkManager(void*) { LaunchWatermarkManager(); }

void ToggleRedactedViewCallback(void* data) {
  auto* record = static_cast<ContentViewRecord*>(data);
  if (!record) return;
  // The record is updated before the document is closed, so the request is already in place when
  // the close begins. Each press flips `cover`: 1 becomes 0, and 0 becomes 1.
  record->switchRequested = 1;
  record->reopen = 1;
  record->cover = record->cover ? 0 : 1;
  if (HostDocument doc = HostAppGetActiveDoc()) HostDocClose(doc, 1, 1, 0);
}

int32_t OnEncryptPdfRequest() { return 0; }
