#include "batch/BatchRun.h"

#include "commands/OutputPath.h"
#include "commands/ProtectFlows.h"
#include "extpolicy/ExtensionConfigStore.h"
#include "rms/DocumentRecords.h"
#include "rms/RightsPolicy.h"
#include "rms/TemplateLists.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/files.h"
#include "win32/sync.h"
#include "win32/text.h"

namespace {

constexpr UINT kWarningIcon = 48;
constexpr UINT kTemplateNotFoundString = 1133;
constexpr UINT kConvertingString = 1281;
constexpr DWORD kConfigWaitMs = 5000;
constexpr int32_t kFailed = 1;

bool SamePath(const std::u16string& a, const std::u16string& b) { return qw::EqualsNoCase(a, b); }

// The issuer of the chosen template in the one issuer list: the display
// name equal (case counts) and, when the issuer has an intranet address,
// that address equal ignoring case.
const IPC_TEMPLATE_ISSUER* FindTemplateIssuer(const BatchTemplate& chosen) {
  RmsTemplateIssuerList* issuers = GetSharedIssuerList();
  int32_t count = 0;
  if (!issuers || issuers->GetCount(&count) != 0) return nullptr;
  for (int32_t i = 0; i < count; ++i) {
    const IPC_TEMPLATE_ISSUER* issuer = nullptr;
    if (issuers->GetIssuer(i, &issuer) != 0 || !issuer) continue;
    const std::u16string name = issuer->displayName ? issuer->displayName : u"";
    if (name != chosen.issuerName) continue;
    const WCHAR* intranet = issuer->connectionInfo.intranetUrl;
    if (intranet && *intranet && !qw::EqualsNoCase(intranet, chosen.issuerIntranetUrl)) continue;
    return issuer;
  }
  return nullptr;
}

// The extended-policy service of the issuer: its extranet address, else
// its intranet one.
std::u16string BatchServiceUrl(const IPC_TEMPLATE_ISSUER* issuer) {
  const WCHAR* extranet = issuer->connectionInfo.extranetUrl;
  const WCHAR* intranet = issuer->connectionInfo.intranetUrl;
  const WCHAR* licensing = extranet && *extranet ? extranet : intranet;
  return MakeExtendedServiceUrl(licensing ? licensing : u"");
}

BatchError ErrorFor(const BatchFileEntry& entry, int32_t stage) {
  BatchError error;
  error.document = entry.sourcePath;
  error.stage = stage;
  error.output = stage == kBatchStageConversion || !entry.outputPath.empty() ? entry.outputPath : entry.sourcePath;
  return error;
}

// A document that carries a protection already (this plug-in's, a cover,
// or another security method) is not protected again.
bool AlreadyProtected(HostDocument document) {
  RmsDocContext* context = nullptr;
  if (theApp.FindDocContext(document, &context) == 0 && context) return true;
  return HostDocIsSecured(document) != FALSE;
}

// Whether the output would take the place of one of the batch's sources:
// the document's own place (no planned output) or another entry's source.
bool OutputMeetsASource(const BatchFileEntry& entry, const std::vector<BatchFileEntry>& entries) {
  // A connector's local copy is protected in its own place and handed back.
  if (entry.fromConnector && entry.outputPath.empty()) return false;
  if (entry.outputPath.empty() && !entry.needsConversion) return true;
  const std::u16string output =
      entry.outputPath.empty() ? CutDocumentSuffix(entry.sourcePath) + u".pdf" : entry.outputPath;
  for (const BatchFileEntry& other : entries) {
    if (SamePath(output, other.sourcePath)) return true;
  }
  return false;
}

}  // namespace

int32_t RunBatchEncryption(const BatchTemplate& chosen, std::vector<BatchFileEntry>& entries,
                           std::vector<BatchError>& errors) {
  if (theApp.m_configStore && !theApp.m_configStore->ConfigFileExists()) {
    if (HANDLE done = g_templateRefreshDone.load()) WaitForSingleObject(done, kConfigWaitMs);
  }
  // A failure has been shown already and leaves the list as it was.
  LoadTemplateIssuerList(HostAppGetMainWindow());
  ConvertBatchInputs(entries);
  ProtectBatchFiles(entries, chosen, errors);
  return 1;
}

int32_t ConvertBatchInputs(std::vector<BatchFileEntry>& entries) {
  const HWND mainWindow = HostAppGetMainWindow();
  HostProgress progress = HostProgressCreate(mainWindow, 1);
  HostProgressSetText(progress, LoadResText(kConvertingString).c_str());
  HostProgressSetRange(progress, 0, static_cast<int32_t>(entries.size()));
  WCHAR tempFolder[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, tempFolder);

  for (size_t i = entries.size(); i-- > 0;) {
    BatchFileEntry& entry = entries[i];
    if (!entry.needsConversion) continue;
    HostProgressPump(progress);
    if (HostProgressIsCancelled(progress)) break;
    // The placeholder reserves a name no other input gets; the converted
    // file is moved onto it. It never outlives a failed conversion.
    WCHAR placeholder[MAX_PATH + 1] = {};
    if (GetTempFileNameW(tempFolder, u"QUELT", 0, placeholder) != 0) {
      const std::u16string target = std::u16string(placeholder) + u".pdf";
      const bool converted =
          HostAppConvertToPdf(entry.sourcePath.c_str(), target.c_str(), mainWindow, 1, 0, 0) == 0 &&
          MoveFileExW(target.c_str(), placeholder, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED);
      if (converted) {
        entry.convertedPath = placeholder;
      } else {
        DeleteFileW(target.c_str());
        DeleteFileW(placeholder);
      }
    }
    HostProgressSetPos(progress, static_cast<int32_t>(entries.size() - 1 - i));
  }
  HostProgressDestroy(progress);
  return 1;
}

void ProtectBatchFiles(std::vector<BatchFileEntry>& entries, BatchTemplate chosen, std::vector<BatchError>& errors) {
  const int32_t deprecated = theApp.GetDeprecatedEncryptionPolicy();
  const HWND mainWindow = HostAppGetMainWindow();
  // Without the template's issuer, or without the custom template's file,
  // nothing can be protected: every file is a failure (never a success).
  const IPC_TEMPLATE_ISSUER* issuer = FindTemplateIssuer(chosen);
  bool usable = issuer != nullptr;
  if (usable && chosen.kind == kBatchCustomTemplate && !FileExists(chosen.templateRef.c_str())) {
    ShowPluginMessageBoxById(kTemplateNotFoundString, kWarningIcon, mainWindow, FALSE);
    usable = false;
  }
  const std::u16string serviceUrl = issuer ? BatchServiceUrl(issuer) : std::u16string();

  for (BatchFileEntry& entry : entries) {
    if (!usable) {
      errors.push_back(ErrorFor(entry, kBatchStageEncryption));
      continue;
    }
    if (!entry.document && entry.needsConversion) {
      if (entry.convertedPath.empty()) {
        errors.push_back(ErrorFor(entry, kBatchStageConversion));
        continue;
      }
      entry.document = HostDocOpen(entry.convertedPath.c_str(), nullptr, 0, 0);
    }
    // A converted input is named after its source, never after its
    // temporary file (which the clean-up deletes).
    std::u16string output = entry.outputPath;
    if (entry.needsConversion && output.empty()) output = CutDocumentSuffix(entry.sourcePath) + u".pdf";
    const bool asCopy = OutputMeetsASource(entry, entries);
    int32_t result = kFailed;
    if (entry.document && !AlreadyProtected(entry.document)) {
      if (chosen.kind == kBatchOfficialTemplate) {
        result = ProtectFileWithOfficialTemplate(entry.document, chosen.templateRef.c_str(), deprecated, mainWindow,
                                                 serviceUrl.c_str(), output, asCopy);
      } else if (chosen.kind == kBatchCustomTemplate) {
        result = ProtectFileWithCustomTemplate(entry.document, chosen.templateRef.c_str(), deprecated, mainWindow,
                                               issuer, output, asCopy);
      }
    }
    if (result == 0) {
      entry.isProtected = 1;
    } else {
      errors.push_back(ErrorFor(entry, kBatchStageEncryption));
    }
  }
}

int32_t ProtectFileWithOfficialTemplate(HostDocument document, const WCHAR* templateId, int32_t deprecatedEncryption,
                                        HWND mainWindow, const WCHAR* serviceUrl, const std::u16string& output,
                                        bool asCopy) {
  if (!document || !templateId || !*templateId) return kFailed;
  DocumentProtectTarget target{document, output, asCopy};
  return ProtectDocumentWithOfficialTemplate(target, templateId, deprecatedEncryption, mainWindow, serviceUrl);
}

int32_t ProtectFileWithCustomTemplate(HostDocument document, const WCHAR* templatePath, int32_t deprecatedEncryption,
                                      HWND mainWindow, const IPC_TEMPLATE_ISSUER* issuer,
                                      const std::u16string& output, bool asCopy) {
  if (!document || !templatePath || !*templatePath) return kFailed;
  DocumentProtectTarget target{document, output, asCopy};
  return ProtectDocumentWithCustomTemplate(target, templatePath, deprecatedEncryption, mainWindow, issuer);
}

void FinishBatchEncryption(std::vector<BatchFileEntry>& entries, int32_t runFlag) {
  for (BatchFileEntry& entry : entries) {
    if (entry.document && !entry.wasOpen) {
      HostDocClose(entry.document, 0, 0, 0);
      entry.document = nullptr;
    }
    // Every converted file goes, also one whose document never opened.
    if (!entry.convertedPath.empty()) {
      DeleteFileW(entry.convertedPath.c_str());
      entry.convertedPath.clear();
    }
    if (entry.fromConnector) {
      // A protected copy that took the local copy's place goes back to the
      // store; any other local copy is handed back unchanged.
      const BOOL upload = entry.isProtected && runFlag != 0 && entry.outputPath.empty() ? TRUE : FALSE;
      HostAppConnectorReleaseFile(entry.sourcePath.c_str(), u"", 4, upload);
      DeleteFileW(entry.sourcePath.c_str());
    }
  }
}
