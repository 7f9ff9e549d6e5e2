// Batch protection: one template applied to many files in one run. Inputs
// that are not PDFs are first converted into temporary PDFs through the
// host; then every file is protected exactly as the protect commands
// protect one open document, each failure becomes a BatchError, and the
// clean-up closes what the batch opened and removes what it made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_types.h"
#include "msipc/msipc.h"

// One file of a batch, made by the add-files dialog (one per list row) and
// updated in place by the run.
struct BatchFileEntry {
  std::u16string sourcePath;     // the file the user added (a connector's local copy)
  std::u16string convertedPath;  // the temporary PDF of a converted input; empty before or when it failed
  std::u16string outputPath;     // where the protected file should go; empty: next to the document
  HostDocument document = nullptr;
  int32_t needsConversion = 0;   // 1 for an input that is not a PDF or ".ppdf" file
  uint8_t wasOpen = 0;           // open before the batch: never closed by it
  uint8_t fromConnector = 0;     // a document-management connector's local copy
  uint8_t isProtected = 0;       // set when the protect pass protected the file
};

enum BatchTemplateKind : int32_t { kBatchSeparator = 0, kBatchOfficialTemplate = 1, kBatchCustomTemplate = 2 };

// The template chosen for a batch.
struct BatchTemplate {
  std::u16string issuerName;
  std::u16string issuerIntranetUrl;
  std::u16string issuerExtranetUrl;
  uint32_t language = 0;
  int32_t kind = kBatchSeparator;
  std::u16string name;
  std::u16string templateRef;  // an official template's ID, or a custom template file's full path
};

enum BatchErrorStage : int32_t { kBatchStageEncryption = 0, kBatchStageConversion = 1 };

// One file that failed.
struct BatchError {
  int32_t kind = 1;  // the document's protection failed
  std::u16string document;
  std::u16string output;
  int32_t stage = kBatchStageEncryption;
};

// The whole run with the chosen template; always 1. Failures are appended
// to `errors` in the order of the entries.
int32_t RunBatchEncryption(const BatchTemplate& chosen, std::vector<BatchFileEntry>& entries,
                           std::vector<BatchError>& errors);
// The clean-up, once for every batch whose file list was confirmed: after
// the run with its result, or with 0 when the batch went no further.
void FinishBatchEncryption(std::vector<BatchFileEntry>& entries, int32_t runFlag);

// The conversion pass (from the last entry to the first, cancellable); 1.
int32_t ConvertBatchInputs(std::vector<BatchFileEntry>& entries);
// The protect pass with a copy of the chosen template.
void ProtectBatchFiles(std::vector<BatchFileEntry>& entries, BatchTemplate chosen, std::vector<BatchError>& errors);

// One file: 0 when it was protected, non-zero otherwise. `output` is the
// entry's planned output path; `asCopy` names the output as a protected
// copy, so that it never takes the place of a source of the batch.
int32_t ProtectFileWithOfficialTemplate(HostDocument document, const WCHAR* templateId, int32_t deprecatedEncryption,
                                        HWND mainWindow, const WCHAR* serviceUrl, const std::u16string& output,
                                        bool asCopy);
int32_t ProtectFileWithCustomTemplate(HostDocument document, const WCHAR* templatePath, int32_t deprecatedEncryption,
                                      HWND mainWindow, const IPC_TEMPLATE_ISSUER* issuer,
                                      const std::u16string& output, bool asCopy);
