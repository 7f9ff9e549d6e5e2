/*
 * Starts a protection of the active document from a template item, an issuer block or the
 * protection bar. The commands first run checks that can stop them, then wait for the
 * configuration and load the issuer list, and only then pick an issuer and call a protect flow. A
 * document's context decides between a first protection and a replacement, and a context whose
 * protection was removed counts as a first protection. Redaction state travels to the flows
 * through fields of theApp, and EndOfCommand clears it once a flow has returned.
 */
#include "commands/ProtectCommands.h"

#include "commands/MessageBar.h"
#include "commands/Predicates.h"
#include "commands/ProtectFlows.h"
#include "commands/RibbonManager.h"
#include "commands/WarningDialogs.h"
#include "extpolicy/ExtensionConfigStore.h"
#include "rms/DocumentRecords.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsClientLoader.h"
#include "rms/RmsSecurityContext.h"
#include "rms/TemplateLists.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/files.h"
#include "win32/sync.h"

namespace {

constexpr UINT kRestrictedAccessString = 1032;
constexpr UINT kTemplateNotFoundString = 1133;
constexpr UINT kExtendedPolicyChangeString = 1247;
constexpr UINT kPolicyInUseString = 1151;
constexpr UINT kRedactionWarningString = 1259;
constexpr UINT kWarningIcon = 48;
// The Win32 yes/no button value 4 plus the question icon value 32; the answer is compared with 6,
// the Yes button.
constexpr UINT kYesNoQuestion = 36;
constexpr int32_t kAnswerYes = 6;
constexpr DWORD kConfigWaitMs = 5000;

// FindDocContext reports success as 0. A null document and a failed lookup both give null, which
// the callers read as a document without this plug-in's protection.
RmsDocContext* ContextOf(HostDocument doc) {
  RmsDocContext* context = nullptr;
  return doc && theApp.FindDocContext(doc, &context) == 0 ? context : nullptr;
}

bool IsOwner(const RmsDocContext* context) {
  return context && context->securityContext && context->securityContext->IsOwner();
}

bool CarriesRedaction(const RmsDocContext* context) {
  return context && context->securityContext && context->securityContext->IsRedactionProtected();
}

// Another security method of the host: false stops the command.
bool OtherSecurityStep(HostDocument doc) {
  // The order matters: an unsecured document passes at once, one whose security cannot be replaced
  // stops without a question, and the two known methods pass without the confirmation other
  // methods need.
  if (!HostDocIsSecured(doc)) return true;
  if (!HostDocCanReplaceSecurity(doc)) return false;
  if (IsRivEzeruSecured(doc) || IsOtherVendorDrmSecured(doc)) return true;
  return ConfirmChangeSecurity() != 0;
}

// The sibling label plug-in prepares a document it labelled; false stops.
bool LabelPluginStep(HostDocument doc) {
  if (!g_rivEzeruHft) return true;
  using LabelProc = int32_t (*)(HostDocument);
  auto isLabelled = reinterpret_cast<LabelProc>(HftEntry(g_rivEzeruHft, 0));
  auto prepare = reinterpret_cast<LabelProc>(HftEntry(g_rivEzeruHft, 1));
  // Entry 0 of the table tells whether the document is labelled and entry 1 prepares it. A missing
  // entry lets the command go on; only a prepare call that returns 0 stops it.
  if (!isLabelled || !isLabelled(doc)) return true;
  return !prepare || prepare(doc) != 0;
}

// False when the user cancelled the redaction warning.
bool RedactionWarningStep(HostDocument doc, const WCHAR* policyName) {
  if (!theApp.m_redactionMode) return true;
  const RmsDocContext* context = ContextOf(doc);
  // No second warning when the protection now in force already carries redaction. A removed
  // protection does not count, so such a document is warned about again.
  if (context && !context->protectionRemoved && CarriesRedaction(context)) return true;
  return ShowProtectRedactionWarning(LoadResText(kRedactionWarningString).c_str(), policyName) != IDCANCEL;
}

// Gives a running template refresh up to five seconds when the configuration file does not exist
// yet. The wait's result is not looked at, so after a timeout the command goes on with what is
// loaded.
void ExtendedConfigurationWait() {
  if (!theApp.m_configStore || theApp.m_configStore->ConfigFileExists()) return;
  if (HANDLE done = g_templateRefreshDone.load()) WaitForSingleObject(done, kConfigWaitMs);
}

// Deletes the redacted copy that RunProtectSequence recorded and resets both flags. Without this
// the next command would start in redaction mode or treat its document as a redaction reprotect.
void EndOfCommand() {
  if (!theApp.m_redactionCopyPath.empty()) {
    DeleteFileW(theApp.m_redactionCopyPath.c_str());
    theApp.m_redactionCopyPath.clear();
  }
  theApp.m_redactionMode = 0;
  theApp.m_redactionReprotect = 0;
}

// Held by the caller while it uses the issuers: a reload meanwhile does not free them.
std::shared_ptr<const IPC_TEMPLATE_ISSUER_LIST> IssuerList() {
  RmsTemplateIssuerList* issuers = GetSharedIssuerList();
  return issuers ? issuers->GetList() : nullptr;
}

int32_t Ask(UINT stringId) {
  return ShowPluginMessageBoxById(stringId, kYesNoQuestion, HostAppGetMainWindow(), FALSE);
}

}  // namespace

std::u16string IssuerServiceUrl(const IPC_TEMPLATE_ISSUER* issuer) {
  if (!issuer) return {};
  const WCHAR* intranet = issuer->connectionInfo.intranetUrl;
  const WCHAR* extranet = issuer->connectionInfo.extranetUrl;
  // An empty intranet address counts like a null one: intranet "" with extranet "B" gives "B".
  // With both null an empty text is passed on.
  const WCHAR* licensing = intranet && *intranet ? intranet : extranet;
  return MakeExtendedServiceUrl(licensing ? licensing : u"");
}

bool IssuerMatchesItem(const IPC_TEMPLATE_ISSUER* issuer, const TemplateMenuItem* item, bool exactName) {
  if (!issuer || !item) return false;
  // A null display name is compared as empty text, so it matches only an item whose issuer name is
  // empty as well.
  const WCHAR* name = issuer->displayName ? issuer->displayName : u"";
  const int32_t byName = exactName ? HostWideStringCompareText(item->issuerName, name)
                                   : HostWideStringCompareTextEx(item->issuerName, name);
  if (byName != 0) return false;
  const WCHAR* extranet = issuer->connectionInfo.extranetUrl;
  return !extranet || !*extranet || HostWideStringCompareTextEx(item->issuerExtranetUrl, extranet) == 0;
}

void OnApplyTemplate(void* data) {
  auto* item = static_cast<TemplateMenuItem*>(data);
  HostDocument doc = HostAppGetActiveDoc();
  if (!doc) return;
  const HWND mainWindow = HostAppGetMainWindow();
  if (RequireLocalDocument(doc, mainWindow) != 0) return;
  // A document secured by another method gets the replacement question; an unsecured one, or one
  // with a context, goes through the label plug-in instead.
  if (!ContextOf(doc) && HostDocIsSecured(doc)) {
    if (!OtherSecurityStep(doc)) return;
  } else if (!LabelPluginStep(doc)) {
    return;
  }
  if (FAILED(VerifyMSIPCClientForDialogParent())) return;
  ExtendedConfigurationWait();
  LoadTemplateIssuerList(mainWindow);
  const std::shared_ptr<const IPC_TEMPLATE_ISSUER_LIST> list = IssuerList();
  if (!list || list->count == 0 || !item) return;
  // The first issuer is the fallback: when no entry matches the item in the loop below, the
  // command still runs with this one.
  const IPC_TEMPLATE_ISSUER* issuer = &list->entries[0];
  const std::u16string templateName = HostWideStringGetBuffer(item->templateName);
  if (!RedactionWarningStep(doc, templateName.c_str())) return;
  for (DWORD i = 0; i < list->count; ++i) {
    if (IssuerMatchesItem(&list->entries[i], item, true)) {
      issuer = &list->entries[i];
      break;
    }
  }
  // The item's values are copied to locals before the missing-file branch, which can destroy the
  // item, and before the flows run.
  const std::u16string reference = HostWideStringGetBuffer(item->templateReference);
  const int32_t kind = item->kind;
  const int32_t encryptMetadata = item->encryptMetadata;
  // Only a custom item's reference is a path, so an official template skips the file test. A
  // custom file that has vanished since the menu was built takes its menu entry with it.
  if (kind == kMenuItemCustom && !FileExists(reference.c_str())) {
    // The element goes, and with it the item's record: nothing of it is read after.
    RibbonElement element = item->element;
    TemplateMenuBuilder* menus = theApp.m_ribbonManager ? theApp.m_ribbonManager->GetTemplateMenus() : nullptr;
    if (!menus || !menus->RemoveCustomItemElement(element)) {
      if (HostAppIsRibbonUI()) {
        HostRibbonElementRemove(element);
      } else {
        HostToolbarButtonRemove(reinterpret_cast<ToolbarButton>(element));
      }
    }
    ShowPluginMessageBoxById(kTemplateNotFoundString, kWarningIcon, mainWindow, FALSE);
    return;
  }
  const int32_t deprecated = theApp.GetDeprecatedEncryptionPolicy();
  const std::u16string serviceUrl = IssuerServiceUrl(issuer);
  RmsDocContext* context = ContextOf(doc);
  // Somebody else's protection is left as it is: the flags are cleared and no flow runs.
  if (context && !IsOwner(context)) {
    EndOfCommand();
    return;
  }
  // The reprotect flows take the old protection off just before saving, so they are chosen only
  // while it is in force. Official templates need the service address, custom ones the issuer
  // itself.
  if (context && !context->protectionRemoved) {
    if (CarriesRedaction(context)) theApp.m_redactionReprotect = 1;
    if (kind == kMenuItemOfficial) {
      ReprotectWithOfficialTemplate(reference.c_str(), deprecated, encryptMetadata, mainWindow, serviceUrl.c_str());
    } else {
      ReprotectWithCustomTemplate(reference.c_str(), deprecated, encryptMetadata, mainWindow, issuer);
    }
  } else if (kind == kMenuItemOfficial) {
    ProtectWithOfficialTemplate(reference.c_str(), deprecated, encryptMetadata, mainWindow, serviceUrl.c_str());
  } else {
    ProtectWithCustomTemplate(reference.c_str(), deprecated, encryptMetadata, mainWindow, issuer);
  }
  EndOfCommand();
}

void OnRestrictAccess(void* data) {
  const auto* item = static_cast<const TemplateMenuItem*>(data);
  HostDocument doc = HostAppGetActiveDoc();
  RmsDocContext* context = ContextOf(doc);
  if (!RedactionWarningStep(doc, LoadResText(kRestrictedAccessString).c_str())) return;
  // Only a document with a context is prepared here; for one without, ProtectByPeople calls the
  // label plug-in after its dialogs.
  if (context && !LabelPluginStep(doc)) return;
  const HWND mainWindow = HostAppGetMainWindow();
  if (FAILED(QVerifyMSIPCClient(mainWindow))) return;
  ExtendedConfigurationWait();
  LoadTemplateIssuerList(mainWindow);
  const std::shared_ptr<const IPC_TEMPLATE_ISSUER_LIST> list = IssuerList();
  // The names are compared ignoring case, and there is no fallback: without a matching issuer,
  // list or item nothing is started.
  for (DWORD i = 0; list && item && i < list->count; ++i) {
    if (IssuerMatchesItem(&list->entries[i], item, false)) {
      ChangeActiveDocumentPermission(&list->entries[i]);
      return;
    }
  }
}

BOOL ChangeActiveDocumentPermission(const IPC_TEMPLATE_ISSUER* issuer) {
  HostDocument doc = HostAppGetActiveDoc();
  if (!issuer || !doc) return FALSE;
  if (RequireLocalDocument(doc, HostAppGetMainWindow()) != 0) return FALSE;
  RmsDocContext* context = ContextOf(doc);
  // Zero means success and is also what remains when no flow runs, for instance after the user
  // answers No, so those paths return TRUE.
  int32_t result = 0;
  if (!context) {
    if (HostDocIsSecured(doc) && !OtherSecurityStep(doc)) return FALSE;
    result = ProtectByPeople(issuer);
  } else if (!IsOwner(context)) {
    // Not the owner's document: nothing is done.
  } else if (context->protectionRemoved) {
    result = ProtectByPeople(issuer);
  } else {
    if (CarriesRedaction(context)) theApp.m_redactionReprotect = 1;
    RmsSecurityContext* security = context->securityContext;
    // A policy the owner set by hand can be edited by ChangeDocumentPermission. One that came from
    // a template or differs from restricted access is replaced through ProtectByPeople, after a
    // question.
    const bool ownPolicy = !security->IsFromTemplate() && !security->DiffersFromRestrictedAccess();
    if (ownPolicy) {
      // Open or print limits can only be edited while extended rights are enabled. Otherwise the
      // user is asked, and Yes starts a new policy instead of an edit.
      if (!HasExtendedPolicyLimits() || theApp.IsExtendedRightsEnabled()) {
        result = ChangeDocumentPermission(issuer);
      } else if (Ask(kExtendedPolicyChangeString) == kAnswerYes) {
        result = ProtectByPeople(issuer);
      }
    } else if (Ask(kPolicyInUseString) == kAnswerYes) {
      result = ProtectByPeople(issuer);
    }
  }
  EndOfCommand();
  return result == 0 ? TRUE : FALSE;
}

void OnChangePermissionButton(void* data) {
  auto* context = static_cast<RmsDocContext*>(data);
  if (!context || !context->securityContext) return;
  const WCHAR* const* connection = context->securityContext->GetConnectionInfo();
  // A missing connection leaves both addresses null; the list is then requested with an empty
  // server description.
  IPC_CONNECTION_INFO info{connection ? connection[0] : nullptr, connection ? connection[1] : nullptr};
  const HWND mainWindow = HostAppGetMainWindow();
  if (FAILED(QVerifyMSIPCClient(mainWindow))) return;
  ExtendedConfigurationWait();
  LoadTemplateIssuerListForServer(&info, mainWindow);
  const std::shared_ptr<const IPC_TEMPLATE_ISSUER_LIST> list = IssuerList();
  if (!list || list->count == 0) return;
  // Keeps redaction across the change: in this mode the flow makes a redacted copy and saves as
  // PDF.
  if (CarriesRedaction(context)) theApp.m_redactionMode = 1;
  // The list was loaded for the document's own server, so its first entry is used without
  // comparing names.
  theApp.m_lastPermissionChangeResult = ChangeActiveDocumentPermission(&list->entries[0]);
}
