/*
 * Turns a chosen policy into a protected file. The entry points fill a FlowRun from a template,
 * from the restrict dialogs or from the document's present licence, and then hand it to
 * RunProtectSequence. That function serialises the policy into a licence and key, registers the
 * document where an extended policy or dynamic revocation asks for it, settles the output path and
 * saves as PDF or PPDF. Old protection is lifted only right before the save, and its flag is put
 * back when the save fails. Zero means success, and a non-zero dialog or service result is passed
 * to the caller unchanged.
 */
#include "commands/ProtectFlows.h"

#include <memory>
#include <string>

#include "commands/MessageBar.h"
#include "commands/OutputPath.h"
#include "commands/Predicates.h"
#include "commands/RestrictPolicy.h"
#include "commands/WarningDialogs.h"
#include "extpolicy/RightsExtension.h"
#include "extpolicy/ServiceClient.h"
#include "rms/CQSDataProcess.h"
#include "rms/CryptHandler.h"
#include "rms/DocumentRecords.h"
#include "rms/EncryptionDict.h"
#include "rms/FileEncryptor.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsClientApi.h"
#include "rms/RmsClientLoader.h"
#include "rms/RmsSecurityContext.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/system.h"

namespace {

constexpr UINT kErrorIcon = 16;
constexpr UINT kWarningIcon = 48;
constexpr UINT kServerNotAccessibleString = 1037;
constexpr UINT kEncryptingString = 1043;
constexpr UINT kExtendedPolicyOffString = 1246;
constexpr UINT kRedactedCopyFailedString = 1260;
constexpr UINT kRestrictedAccessString = 1032;
// Both values are Win32 errors wrapped as HRESULTs: 0x4CF is 1231 and 0x4C7 is 1223.
// ReportSerializeFailure gives the first its own message and stays silent on the second.
constexpr HRESULT kServerNotAccessible = static_cast<HRESULT>(0x800704CF);
constexpr HRESULT kUserCancelled = static_cast<HRESULT>(0x800704C7);
constexpr char kSettingSection[] = "RMS\\Setting";
constexpr int32_t kFailed = 1;

enum class PolicySource { kOfficialTemplate, kCustomTemplate, kPeople, kChange };

// One run of a flow; everything it holds is released when it ends.
struct FlowRun {
  PolicySource source = PolicySource::kOfficialTemplate;
  bool reprotect = false;  // the document carries this plug-in's protection now
  HostDocument doc = nullptr;
  // Borrowed from the application's document records, as the document is from the host; the
  // destructor releases neither.
  RmsDocContext* context = nullptr;
  std::unique_ptr<RightsPolicy> policy;
  // Filled together with the key by Serialize; both are null until RunProtectSequence runs, and
  // the destructor copes with that.
  BStr licence = nullptr;
  IPC_KEY_HANDLE key = nullptr;
  std::u16string serviceUrl;
  int32_t saveAsCopy = 0;
  // Starts as the caller's wish and is overwritten with the policy's own value after serialising,
  // which is the one the PDF save uses.
  int32_t deprecatedEncryption = 0;
  HWND owner = nullptr;
  // A batch plans each file's output: the starting point of its name, and
  // an existing file there is always confirmed.
  std::u16string plannedOutput;
  int32_t confirmOutput = 0;

  FlowRun() = default;
  // A copy would release the same licence and key twice.
  FlowRun(const FlowRun&) = delete;
  FlowRun& operator=(const FlowRun&) = delete;
  ~FlowRun() {
    if (licence) HostByteStringDestroy(licence);
    if (key) rmsclient::IpcCloseHandle(key);
  }
};

// A policy of -1 means not set and leaves the choice to the user's preference; any other value
// wins over it. Policy 0 with preference 1 gives 0. A document-management context forces 0 last,
// even against a policy of 1.
int32_t SaveAsCopyChoice() {
  const int32_t policy = theApp.GetSaveAsCopyNamePolicy();
  int32_t choice = policy != -1 ? (policy != 0 ? 1 : 0) : (HostAppGetPrefInt(kSettingSection, "SaveAsCopyName") == 1);
  if (IsDocumentManagementContext()) choice = 0;
  return choice;
}

RmsDocContext* ContextOf(HostDocument doc) {
  RmsDocContext* context = nullptr;
  return doc && theApp.FindDocContext(doc, &context) == 0 ? context : nullptr;
}

// The client library allocates the property, so the text is copied before that memory is freed. A
// null key or a failed query gives an empty name.
std::u16string KeyUser(IPC_KEY_HANDLE key) {
  void* value = nullptr;
  std::u16string user;
  if (key && SUCCEEDED(rmsclient::IpcGetKeyProperty(key, IPC_KEY_PROP_USER_ID, 0, &value)) && value)
    user = static_cast<const WCHAR*>(value);
  if (value) rmsclient::IpcFreeMemory(value);
  return user;
}

// The document's registration with the extended-policy service: 0 to go
// on, else the run's result. `registered` tells whether it chose the path.
int32_t RegisterExtendedPolicy(FlowRun& run, bool hasExtendedPolicy, const std::u16string& extendedValue,
                               bool dynamicRevocation, std::u16string* outputPath) {
  if (ShowFormatWarning() != 1) return kFailed;
  // The path is settled before the request is built because the registered record contains the
  // file name. The caller then skips its own format warning and path dialog.
  if (ChooseProtectedOutputPath(run.doc, run.saveAsCopy, outputPath, 1, run.plannedOutput.c_str(), run.confirmOutput) != 0)
    return kFailed;
  // The active document can change while a dialog is open; a permission change must not go on for
  // a different one.
  if (run.source == PolicySource::kChange && HostAppGetActiveDoc() != run.doc) return kFailed;
  // RunProtectSequence resets this before each registration, so it is set only when the warning
  // and the path were accepted.
  theApp.m_extendedPolicy = 1;

  CHostWideString contentId;
  run.policy->ReadContentId(run.licence, run.key, contentId);
  const std::u16string creator = KeyUser(run.key);
  CHostWideString fileName;
  GetFileNameFromPath(outputPath->c_str(), fileName);
  std::u16string templateName;
  // Policies made by hand have no template name and are registered under the fixed
  // restricted-access text.
  if (run.source == PolicySource::kPeople || run.source == PolicySource::kChange) {
    templateName = LoadResText(kRestrictedAccessString);
  } else {
    // An official template's descriptor is first read from the new licence with its key; a custom
    // template's is looked up directly. If no descriptor suits the system locale, the name stays
    // empty.
    if (run.source == PolicySource::kOfficialTemplate) run.policy->ReadDescriptor(run.licence, run.key);
    DescriptorEntry* descriptor = nullptr;
    if (run.policy->FindDescriptor(GetSystemDefaultLCID(), &descriptor) == 0 && descriptor) {
      const WCHAR* name = HostWideStringGetBuffer(descriptor->name);
      templateName = name ? name : u"";
    }
  }
  RightsExtension extension(contentId.Text(), templateName.c_str(), creator.c_str(), fileName.Text());
  // The policy's extended value is encoded text. Once decoded it supplies the limits tested below;
  // an empty decoding is not parsed.
  if (hasExtendedPolicy) {
    const std::u16string rightInfo = CQSDataProcess::DecodeWideText(extendedValue.c_str());
    if (!rightInfo.empty()) extension.ParseRightInfoText(rightInfo.c_str());
  }
  XmlElem request = nullptr;
  WCHAR* text = nullptr;
  int32_t length = 0;
  // The XML object is released as soon as it is serialised, while the text lives on in requestText
  // until the service call. A request that could not be built leaves the text null, and an empty
  // one is sent.
  if (extension.BuildRequest(&request, RightsExtension::kSaveDocInfo, run.serviceUrl.c_str())) {
    RightsExtension::SerializeXml(request, &text, &length);
    HostXmlRelease(request);
  }
  std::unique_ptr<WCHAR[]> requestText(text);
  // -1 stands for no limit. Open times 5 with print times -1 is limited, so the server must offer
  // extended rights or the run fails with a message.
  const bool limited = extension.GetOpenTimes() != -1 || extension.GetPrintTimes() != -1;
  // Nothing to tell the service. The caller still counts the document as registered, which is
  // right for the path already chosen.
  if (!limited && !dynamicRevocation) return 0;
  if (limited && !theApp.ServerHasExtendedRights(run.serviceUrl.c_str())) {
    ShowPluginMessageBoxById(kExtendedPolicyOffString, kErrorIcon, HostAppGetMainWindow(), FALSE);
    return kFailed;
  }
  return CallSaveDocInfo(requestText ? requestText.get() : u"", run.serviceUrl.c_str());
}

void ReportSerializeFailure(HRESULT result) {
  if (result == kServerNotAccessible) {
    ShowPluginMessageBoxById(kServerNotAccessibleString, kErrorIcon, HostAppGetMainWindow(), FALSE);
  } else if (result != kUserCancelled) {
    ShowRmsClientError(result, kErrorIcon, HostAppGetMainWindow());
  }
}

// The old protection leaves the open document right before the new save;
// a failed save gives the context its protection back.
void RemoveOldProtection(FlowRun& run) {
  // The guard makes a second call harmless. Callers remember the flag's earlier value first,
  // because this overwrites it.
  if (!run.context || run.context->protectionRemoved) return;
  CQIPCFileEncryptor::RemoveEncryption(run.doc);
  run.context->protectionRemoved = 1;
}

// Builds the encryption dictionary from the licence, lifts the old protection and writes the file.
// `ownFilter` is true for a registered document, and `versionOne` keeps the older dictionary
// values.
int32_t SaveProtectedPdf(FlowRun& run, const std::u16string& outputPath, bool ownFilter, bool versionOne,
                         bool watermark) {
  RmsEncryptContext state{};
  state.ownFilter = ownFilter ? 1 : 0;
  state.deprecatedEncryption = run.deprecatedEncryption;
  if (FAILED(PrepareStreamState(&state, run.key))) {
    uint32_t blockSize = 0;
    // The block size itself is not used: the query is repeated for its error code, and E_FAIL
    // stands in when it succeeds. Only the template flows show the message.
    const HRESULT failure = static_cast<HRESULT>(GetKeyBlockSize(run.key, &blockSize));
    if (run.source == PolicySource::kOfficialTemplate || run.source == PolicySource::kCustomTemplate)
      ShowRmsClientError(failure ? failure : E_FAIL, kWarningIcon, HostAppGetMainWindow());
    return kFailed;
  }
  // Created after the stream state is ready, so the early return above has no progress window to
  // close.
  HostProgress progress = HostProgressCreate(HostAppGetMainWindow(), 0);
  HostProgressSetText(progress, LoadResText(kEncryptingString).c_str());

  PdfDict dict = HostPdfDictNew();
  RmsSecurityData data;
  data.SetLicense(run.licence);
  // The newer format sets V 5 and version 2. In the version-one format a watermark forces the own
  // filter even without registration; for example, ownFilter 0 with a watermark becomes 1.
  if (!versionOne) {
    data.SetV(5);
    data.SetIrmVersion(2);
  } else if (watermark) {
    state.ownFilter = 1;
  }
  // Declared outside the branch because WriteEncryptDict receives a pointer into it.
  CHostByteString extension;
  const bool dynamicRevocation = theApp.ServerHasDynamicRevocation(run.serviceUrl.c_str());
  if (dynamicRevocation) {
    CHostWideString contentId;
    run.policy->ReadContentId(run.licence, run.key, contentId);
    RightsPolicy::BuildDynamicRevocationExtension(contentId, extension);
  }
  data.WriteEncryptDict(&dict, state.ownFilter, dynamicRevocation ? HostByteStringGetCStr(extension) : nullptr);

  // Remembered before the removal so that a failed save can restore exactly this value, which may
  // already be 1.
  const int32_t removedBefore = run.context ? run.context->protectionRemoved : 0;
  if (run.reprotect) {
    RemoveOldProtection(run);
    ShowProtectionMessageBar(run.context);
  }
  // Held in a local so that the pointer handed to EncryptPdf stays valid during the call; an empty
  // address is passed as null.
  const std::u16string server = run.policy->GetServiceUrl();
  const int32_t saved =
      CQIPCFileEncryptor::EncryptPdf(run.doc, dict, &state, outputPath.c_str(), server.empty() ? nullptr : server.c_str());
  if (!saved && run.context) run.context->protectionRemoved = removedBefore;
  // The usage event follows a save that took place only.
  if (saved) ReportProtectEvent(run.policy.get(), run.licence, run.key);

  // Reached after a successful and a failed save alike, so the dictionary, stream state and
  // progress window are released on both.
  HostPdfObjectRelease(reinterpret_cast<PdfObject>(dict));
  ReleaseStreamState(&state);
  if (progress) HostProgressDestroy(progress);
  return saved ? 0 : kFailed;
}

// The policy object writes this format itself, so no dictionary or stream state is prepared. A
// document without a context has its encryption removed too, but there is no flag to restore for
// it.
int32_t SaveProtectedPpdf(FlowRun& run, const std::u16string& outputPath) {
  const int32_t removedBefore = run.context ? run.context->protectionRemoved : 0;
  if (run.context) {
    RemoveOldProtection(run);
  } else {
    CQIPCFileEncryptor::RemoveEncryption(run.doc);
  }
  run.policy->SetSaveAsCopy(run.saveAsCopy);
  const int32_t saved = CQIPCFileEncryptor::EncryptPpdf(run.doc, outputPath.c_str(), run.policy.get());
  if (!saved && run.context) run.context->protectionRemoved = removedBefore;
  if (saved) ReportProtectEvent(run.policy.get(), run.licence, run.key);
  return saved ? 0 : kFailed;
}

// Everything after the policy was made: serialise, register, choose, save.
int32_t RunProtectSequence(FlowRun& run) {
  // Only the template flows carry a caller's encryption setting; it has to reach the policy before
  // Serialize. The other flows take the policy's own value, read back below.
  if (run.source == PolicySource::kOfficialTemplate || run.source == PolicySource::kCustomTemplate)
    run.policy->SetDeprecatedEncryption(run.deprecatedEncryption);
  run.licence = HostByteStringNew();
  const HRESULT serialized = run.policy->Serialize(&run.licence, &run.key);
  run.policy->GetDeprecatedEncryption(&run.deprecatedEncryption);
  theApp.m_extendedPolicy = 0;
  // An official template keeps the address its caller passed. For the other sources the policy
  // knows its server, which is why custom templates come in with a null address.
  if (run.source != PolicySource::kOfficialTemplate) run.serviceUrl = run.policy->GetServiceUrl();

  std::u16string outputPath;
  bool registered = false;
  // Registration needs the licence and key, so a failed serialisation skips it. The error is
  // reported further down, after the path has been chosen.
  if (serialized == S_OK) {
    CHostWideString extended;
    // FindExtendedPolicy and FindDynamicWatermark return 0 for found. An extended policy or a
    // server with dynamic revocation is each enough to register.
    const bool hasExtended = run.policy->FindExtendedPolicy(extended) == 0;
    const bool dynamicRevocation = theApp.ServerHasDynamicRevocation(run.serviceUrl.c_str()) != 0;
    if (hasExtended || dynamicRevocation) {
      const int32_t result = RegisterExtendedPolicy(run, hasExtended, extended.Text() ? extended.Text() : u"",
                                                    dynamicRevocation, &outputPath);
      if (result != 0) return result;
      registered = true;
    }
  }
  const bool watermark = run.policy->FindDynamicWatermark(nullptr, nullptr) == 0;
  const bool versionOne = theApp.ShouldWarnWatermarkFormat();
  // Registration has already shown this warning, so it appears at most once in a run.
  if (versionOne && watermark && !registered) {
    if (ShowFormatWarning() != 1) return kFailed;
    if (run.source == PolicySource::kChange && HostAppGetActiveDoc() != run.doc) return kFailed;
  }
  // A registered document already has its path; asking again could give a file name other than the
  // registered one.
  if (!registered && ChooseProtectedOutputPath(run.doc, run.saveAsCopy, &outputPath, watermark ? 1 : 0,
                                               run.plannedOutput.c_str(), run.confirmOutput) != 0)
    return kFailed;
  if (theApp.m_redactionMode) {
    CHostWideString copy;
    if (!HostDocCreateRedactedCopy(run.doc, copy)) {
      ShowPluginMessageBoxById(kRedactedCopyFailedString, kErrorIcon, HostAppGetMainWindow(), FALSE);
      return kFailed;
    }
    // Recorded in the application, not in the run, because EndOfCommand deletes the copy after the
    // flow has returned.
    theApp.m_redactionCopyPath = copy.Text() ? copy.Text() : u"";
  }
  if (serialized != S_OK) {
    ReportSerializeFailure(serialized);
    return kFailed;
  }
  // PPDF needs the user's preference and none of the three exceptions. Preferring PPDF with a
  // watermark present still gives a PDF, as does a registered document.
  const bool pdf = !theApp.PrefersPpdfFormat() || registered || theApp.m_redactionMode || watermark;
  if (!pdf) return SaveProtectedPpdf(run, outputPath);
  return SaveProtectedPdf(run, outputPath, registered, versionOne, watermark);
}

// Shared by the interactive and the batch template entries; a null `target` means the active
// document. The official source uses `serviceUrl`, the custom one `issuer`.
int32_t TemplateFlow(PolicySource source, bool reprotect, const WCHAR* reference, int32_t deprecatedEncryption,
                     HWND owner, const WCHAR* serviceUrl, const IPC_TEMPLATE_ISSUER* issuer,
                     const DocumentProtectTarget* target = nullptr) {
  FlowRun run;
  run.source = source;
  run.reprotect = reprotect;
  run.doc = target ? target->document : HostAppGetActiveDoc();
  if (!run.doc || !reference) return kFailed;
  run.context = ContextOf(run.doc);
  // A reprotect replaces a protection recorded in a context, so without one there is nothing to
  // replace.
  if (reprotect && !run.context) return kFailed;
  run.saveAsCopy = SaveAsCopyChoice();
  if (target) {
    // A batch can only switch copying on: with `asCopy` 0 the policy or preference decides as
    // usual.
    if (target->asCopy) run.saveAsCopy = 1;
    run.plannedOutput = target->plannedOutput;
    run.confirmOutput = 1;
  }
  run.deprecatedEncryption = deprecatedEncryption;
  run.owner = owner;
  if (serviceUrl) run.serviceUrl = serviceUrl;
  RightsPolicy* made = nullptr;
  const HRESULT created = source == PolicySource::kOfficialTemplate
                              ? CreateRightsPolicyFromTemplate(&made, reference, owner)
                              : CreateRightsPolicyFromCustomTemplate(&made, reference, owner, issuer);
  // Ownership is taken before the result is tested, so a policy returned together with an error is
  // still freed.
  run.policy.reset(made);
  if (FAILED(created) || !run.policy) return kFailed;
  return RunProtectSequence(run);
}

}  // namespace

int32_t ProtectWithOfficialTemplate(const WCHAR* templateId, int32_t deprecatedEncryption, int32_t, HWND owner,
                                    const WCHAR* serviceUrl) {
  return TemplateFlow(PolicySource::kOfficialTemplate, false, templateId, deprecatedEncryption, owner, serviceUrl,
                      nullptr);
}

int32_t ReprotectWithOfficialTemplate(const WCHAR* templateId, int32_t deprecatedEncryption, int32_t, HWND owner,
                                      const WCHAR* serviceUrl) {
  return TemplateFlow(PolicySource::kOfficialTemplate, true, templateId, deprecatedEncryption, owner, serviceUrl,
                      nullptr);
}

int32_t ProtectWithCustomTemplate(const WCHAR* templatePath, int32_t deprecatedEncryption, int32_t, HWND owner,
                                  const IPC_TEMPLATE_ISSUER* issuer) {
  // No service address is passed; RunProtectSequence reads it from the policy once that is
  // serialised.
  return TemplateFlow(PolicySource::kCustomTemplate, false, templatePath, deprecatedEncryption, owner, nullptr, issuer);
}

int32_t ReprotectWithCustomTemplate(const WCHAR* templatePath, int32_t deprecatedEncryption, int32_t, HWND owner,
                                    const IPC_TEMPLATE_ISSUER* issuer) {
  return TemplateFlow(PolicySource::kCustomTemplate, true, templatePath, deprecatedEncryption, owner, nullptr, issuer);
}

int32_t ProtectDocumentWithOfficialTemplate(const DocumentProtectTarget& target, const WCHAR* templateId,
                                            int32_t deprecatedEncryption, HWND owner, const WCHAR* serviceUrl) {
  return TemplateFlow(PolicySource::kOfficialTemplate, false, templateId, deprecatedEncryption, owner, serviceUrl,
                      nullptr, &target);
}

int32_t ProtectDocumentWithCustomTemplate(const DocumentProtectTarget& target, const WCHAR* templatePath,
                                          int32_t deprecatedEncryption, HWND owner, const IPC_TEMPLATE_ISSUER* issuer) {
  return TemplateFlow(PolicySource::kCustomTemplate, false, templatePath, deprecatedEncryption, owner, nullptr, issuer,
                      &target);
}

// Builds a policy from scratch, lets the user fill it in dialogs and protects the active document
// with it. ChangeActiveDocumentPermission also uses it to replace a template policy.
int32_t ProtectByPeople(const IPC_TEMPLATE_ISSUER* issuer) {
  FlowRun run;
  run.source = PolicySource::kPeople;
  run.doc = HostAppGetActiveDoc();
  if (!run.doc || !issuer) return kFailed;
  RightsPolicy* made = nullptr;
  CreateRightsPolicyFromScratch(&made, issuer);
  run.policy.reset(made);
  // The creation result is not kept; a policy without a licence handle is what counts as failure.
  if (!run.policy || !run.policy->GetLicenseHandle()) return kFailed;

  // The current user: the identity of a key of a second, empty policy.
  std::u16string userName;
  {
    RightsPolicy* probe = nullptr;
    CreateRightsPolicyFromScratch(&probe, issuer);
    std::unique_ptr<RightsPolicy> owned(probe);
    if (owned && owned->GetLicenseHandle()) {
      BStr bytes = HostByteStringNew();
      IPC_KEY_HANDLE key = nullptr;
      // A key exists only after serialising, so the throwaway policy is serialised just to learn
      // the user. On failure the name stays empty and the dialogs still open.
      if (owned->Serialize(&bytes, &key) == S_OK && key) userName = KeyUser(key);
      if (key) rmsclient::IpcCloseHandle(key);
      HostByteStringDestroy(bytes);
    }
  }
  int32_t remove = 0;
  const int32_t dialogs = RunRestrictDialogs(run.policy.get(), userName, &remove, &run.saveAsCopy);
  if (dialogs != 0) return dialogs;
  // Checked after the dialogs because the user may have switched documents meanwhile, and the
  // policy was meant for the first one.
  if (HostAppGetActiveDoc() != run.doc) return kFailed;
  if (remove) return RestoreUnprotectedView();
  // Looked up only now, so that it reflects the document's state after the dialogs. A context
  // whose protection was removed leaves `reprotect` false.
  run.context = ContextOf(run.doc);
  if (run.context && !run.context->protectionRemoved) {
    run.reprotect = true;
  } else if (!run.context && g_rivEzeruHft) {
    using LabelProc = int32_t (*)(HostDocument);
    auto isLabelled = reinterpret_cast<LabelProc>(HftEntry(g_rivEzeruHft, 0));
    auto prepare = reinterpret_cast<LabelProc>(HftEntry(g_rivEzeruHft, 1));
    if (isLabelled && isLabelled(run.doc) && prepare) prepare(run.doc);
  }
  return RunProtectSequence(run);
}

int32_t ChangeDocumentPermission(const IPC_TEMPLATE_ISSUER* issuer) {
  FlowRun run;
  run.source = PolicySource::kChange;
  run.reprotect = true;
  run.doc = HostAppGetActiveDoc();
  run.context = ContextOf(run.doc);
  if (!run.doc || !run.context || !run.context->securityContext || !issuer) return kFailed;
  CHostByteString licence;
  run.context->securityContext->GetLicenseBytes(licence);
  // The policy in force, rebuilt from the document's licence and key for the dialogs to start
  // from. The result goes into the second, new policy, which is the one saved.
  auto current = std::make_unique<RightsPolicy>(licence.Get(), run.context->securityContext->GetKeyHandle(), TRUE);
  RightsPolicy* made = nullptr;
  CreateRightsPolicyFromScratch(&made, issuer);
  run.policy.reset(made);
  if (!run.policy || !run.policy->GetLicenseHandle()) return kFailed;
  int32_t remove = 0;
  // Starts as changed. If the dialogs clear it the run ends with kFailed and nothing is saved; a
  // wish to remove the protection is dealt with first.
  int32_t changed = 1;
  const int32_t dialogs = RunChangePermissionDialogs(current.get(), run.policy.get(), &remove, &changed, &run.saveAsCopy);
  if (dialogs != 0) return dialogs;
  if (remove) return RestoreUnprotectedView();
  if (!changed) return kFailed;
  return RunProtectSequence(run);
}

// Lifts the restrictions from the open document without writing a file. Calling it again after a
// success returns 0 at once.
int32_t RestoreUnprotectedView() {
  HostDocument doc = HostAppGetActiveDoc();
  RmsDocContext* context = ContextOf(doc);
  if (!doc || !context) return kFailed;
  if (context->protectionRemoved) return 0;
  // Only the owner takes the protection off.
  if (!context->securityContext || !context->securityContext->IsOwner()) return kFailed;
  // The host must agree before the flag changes; on refusal the context still counts as protected
  // and the bar stays.
  if (!HostDocQueryRestoreState(doc)) return kFailed;
  context->protectionRemoved = 1;
  if (context->barName[0] && HostMessageBarExists(doc, context->barName))
    HostMessageBarShow(doc, context->barName, FALSE);
  HostDocEnableFeature(doc, "Snapshot", TRUE);
  // "SaveAs" is given back only when the host runs with its user interface.
  if (!HostAppIsNoUIMode()) HostDocEnableFeature(doc, "SaveAs", TRUE);
  // Ends the client library's screen-capture protection of the main window.
  rmsclient::IpcUnprotectWindow(HostAppGetMainWindow());
  return 0;
}
