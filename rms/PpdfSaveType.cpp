/*
 * Offers the host a save-as type for documents whose record is marked as ".ppdf", and disables two
 * redaction commands where the security context reports redaction protection. The two fill
 * functions place the callbacks in the host's tables. The applies-to-document check looks the
 * document up through theApp and sets a shared flag, which the filter callback reads before it
 * supplies any text.
 */
#include "rms/PpdfSaveType.h"

#include <cstring>

#include "rms/DocumentRecords.h"
#include "rms/RmsSecurityContext.h"
#include "shell/CallbackTables.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"

namespace {

constexpr char kTypeName[] = "PPDF File";
constexpr char16_t kExtension[] = u".ppdf";
constexpr UINT kStringFilter = 1252;

// Set to 1 by the first document that qualifies and not cleared here, so it says that some
// document has qualified, not that the current one does.
int32_t g_accepted = 0;

bool IsOurType(const char* typeName) { return typeName && std::strcmp(typeName, kTypeName) == 0; }

// Command names are ASCII; the comparison does not depend on the locale.
bool EqualsAsciiNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    const char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
    const char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (x != y) return false;
  }
  // True only if both strings ended together, so "Protect_Redaction_Mark" does not match
  // "Protect_Redaction_MarkPages".
  return *a == *b;
}

}  // namespace

int32_t PpdfSaveTypeSlot6Default(void*) { return 0; }
int32_t PpdfSaveTypeSlot7Default(void*) { return 1; }
int32_t PpdfSaveTypeSlot15Default(void*) { return 0; }

int32_t PpdfSaveTypeGetName(void*, int32_t, BStr out) {
  if (out) HostByteStringSetText(out, kTypeName);
  return 1;
}

int32_t PpdfSaveTypeGetFilter(void*, const char* typeName, WStr out) {
  if (!IsOurType(typeName)) return 0;
  // Answers success but leaves the caller's string untouched until a document has qualified.
  if (!g_accepted) return 1;
  if (out) LoadResString(kStringFilter, out);
  return 1;
}

int32_t PpdfSaveTypeGetExtension(void*, const char* typeName, WStr out) {
  if (!IsOurType(typeName)) return 0;
  if (out) HostWideStringSetText(out, kExtension);
  return 1;
}

int32_t PpdfSaveTypeAppliesToDoc(void*, int32_t, HostDocument doc) {
  RmsDocContext* context = nullptr;
  if (!doc || theApp.FindDocContext(doc, &context) != 0 || !context) return 0;
  // Removing the protection ends eligibility for this document, yet an earlier acceptance stays
  // recorded.
  if (!context->ppdf || context->protectionRemoved) return 0;
  g_accepted = 1;
  return 1;
}

int32_t PpdfSaveTypeAccepted() { return g_accepted; }

int32_t GateRedactionCommands(void*, const char* commandName, int32_t state, HostCommand* command) {
  // The answer is 1 only after the command has been disabled; every other path returns 0 and
  // leaves it unchanged.
  if (state != command_gate::kQueryState || !commandName) return 0;
  if (!EqualsAsciiNoCase(commandName, "Protect_Redaction_Mark") &&
      !EqualsAsciiNoCase(commandName, "Protect_Redaction_MarkPages"))
    return 0;
  HostDocument doc = HostAppGetActiveDoc();
  RmsDocContext* context = nullptr;
  if (!doc || theApp.FindDocContext(doc, &context) != 0 || !context) return 0;
  if (!context->securityContext || !context->securityContext->IsRedactionProtected()) return 0;
  if (!command) return 0;
  command->SetEnabled(0);
  return 1;
}

void FillPpdfSaveAsType(SaveAsTypeCallbacks* table) {
  if (!table) return;
  table->clientData = nullptr;
  // The cast drops the signature, so the compiler cannot catch a callback whose parameters stop
  // matching its slot.
  table->Slot(6) = reinterpret_cast<void*>(&PpdfSaveTypeSlot6Default);
  table->Slot(7) = reinterpret_cast<void*>(&PpdfSaveTypeSlot7Default);
  table->Slot(save_as_type::kGetName) = reinterpret_cast<void*>(&PpdfSaveTypeGetName);
  table->Slot(save_as_type::kGetFilter) = reinterpret_cast<void*>(&PpdfSaveTypeGetFilter);
  table->Slot(save_as_type::kGetExtension) = reinterpret_cast<void*>(&PpdfSaveTypeGetExtension);
  table->Slot(save_as_type::kAppliesToDoc) = reinterpret_cast<void*>(&PpdfSaveTypeAppliesToDoc);
  table->Slot(15) = reinterpret_cast<void*>(&PpdfSaveTypeSlot15Default);
}

void FillRedactionCommandGate(CommandGateCallbacks* table) {
  if (!table) return;
  table->clientData = nullptr;
  table->Slot(command_gate::kGate) = reinterpret_cast<void*>(&GateRedactionCommands);
}
