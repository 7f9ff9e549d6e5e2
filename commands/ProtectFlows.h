// The protect flows: the active document becomes a protected file. Each
// builds a policy, serialises it into a licence and content key, registers
// the document with the extended-policy service when the policy or the
// server asks for it, chooses the output path and format, fills the
// encryption dictionary and saves protected; then it reports the protection.
//
// Every flow returns 0 when the protected file was written and non-zero
// otherwise (1, or the service's refusal). The old protection of a document
// being protected again leaves it only right before the save, so a cancel
// leaves the document as it was.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_types.h"
#include "msipc/msipc.h"

int32_t ProtectWithOfficialTemplate(const WCHAR* templateId, int32_t deprecatedEncryption, int32_t encryptMetadata,
                                    HWND owner, const WCHAR* serviceUrl);
int32_t ReprotectWithOfficialTemplate(const WCHAR* templateId, int32_t deprecatedEncryption, int32_t encryptMetadata,
                                      HWND owner, const WCHAR* serviceUrl);
int32_t ProtectWithCustomTemplate(const WCHAR* templatePath, int32_t deprecatedEncryption, int32_t encryptMetadata,
                                  HWND owner, const IPC_TEMPLATE_ISSUER* issuer);
int32_t ReprotectWithCustomTemplate(const WCHAR* templatePath, int32_t deprecatedEncryption, int32_t encryptMetadata,
                                    HWND owner, const IPC_TEMPLATE_ISSUER* issuer);
// One document that is not (necessarily) the active one, as a batch
// protects it: the output name starts from `plannedOutput` (empty: the
// document's own path), an existing file there is confirmed, and `asCopy`
// names the output as a protected copy so that it never takes the
// document's own place.
struct DocumentProtectTarget {
  HostDocument document = nullptr;
  std::u16string plannedOutput;
  bool asCopy = false;
};
int32_t ProtectDocumentWithOfficialTemplate(const DocumentProtectTarget& target, const WCHAR* templateId,
                                            int32_t deprecatedEncryption, HWND owner, const WCHAR* serviceUrl);
int32_t ProtectDocumentWithCustomTemplate(const DocumentProtectTarget& target, const WCHAR* templatePath,
                                          int32_t deprecatedEncryption, HWND owner, const IPC_TEMPLATE_ISSUER* issuer);
int32_t ProtectByPeople(const IPC_TEMPLATE_ISSUER* issuer);
int32_t ChangeDocumentPermission(const IPC_TEMPLATE_ISSUER* issuer);
// Takes this plug-in's protection off the active document's view, for its
// owner only: 0 when it was removed already (or now), 1 when there is no
// protected active document, the user is not its owner or the host refuses.
int32_t RestoreUnprotectedView();
