/*
 * Fills the host's application event table and handles four of its events. FillAppEventCallbacks
 * first puts an empty handler in slots 2 to 13 and then overwrites four of them, so that order
 * matters. The handlers work on theApp and the active document, not on their argument, and stop
 * exceptions before they reach the host.
 */
#include "shell/AppEvents.h"

#include "commands/CommandCallbacks.h"
#include "commands/RibbonManager.h"
#include "rms/DocumentRecords.h"
#include "shell/CallbackTables.h"
#include "shell/HostHft.h"
#include "shell/QIPCPlgApp.h"

namespace {

constexpr int kLanguageChangedSlot = 2;
constexpr int kHideBarSlot = 8;
constexpr int kShowBarSlot = 9;
constexpr int kRequestSlot = 11;
constexpr int kLastSlot = 13;
constexpr char kEncryptPdfRequest[] = "encryptpdf";

void EmptyAppHandler(void*) {}

void ShowActiveBar(BOOL show) {
  HostDocument doc = HostAppGetActiveDoc();
  RmsDocContext* context = nullptr;
  // A lookup result of 0 means found. Without a context, a bar name or an existing bar, nothing
  // changes.
  if (!doc || theApp.FindDocContext(doc, &context) != 0 || !context || !context->barName[0]) return;
  if (HostMessageBarExists(doc, context->barName)) HostMessageBarShow(doc, context->barName, show);
}

}  // namespace

void FillAppEventCallbacks(AppEventCallbacks* table) {
  if (!table) return;
  for (int slot = AppEventCallbacks::kFirstSlot; slot <= kLastSlot; ++slot) {
    table->Slot(slot) = reinterpret_cast<void*>(&EmptyAppHandler);
  }
  table->Slot(kLanguageChangedSlot) = reinterpret_cast<void*>(&OnUiLanguageChanged);
  table->Slot(kHideBarSlot) = reinterpret_cast<void*>(&HideActiveDocMessageBar);
  table->Slot(kShowBarSlot) = reinterpret_cast<void*>(&ShowActiveDocMessageBar);
  table->Slot(kRequestSlot) = reinterpret_cast<void*>(&OnEncryptPdfRequestEvent);
}

void OnUiLanguageChanged(void*) {
  try {
    // The translator switches before the ribbon refreshes its texts, which would otherwise be
    // refreshed under the old language.
    if (theApp.m_translator) HostLangSetTranslatorLanguage(theApp.m_translator, HostLangGetUILanguage());
    if (theApp.m_ribbonManager) theApp.m_ribbonManager->RefreshTexts();
  } catch (...) {
  }
}

void HideActiveDocMessageBar(void*) {
  try {
    ShowActiveBar(FALSE);
  } catch (...) {
  }
}

void ShowActiveDocMessageBar(void*) {
  try {
    ShowActiveBar(TRUE);
  } catch (...) {
  }
}

void OnEncryptPdfRequestEvent(void*) {
  try {
    if (!HostAppHasRequest(kEncryptPdfRequest)) return;
    HostAppGetMainWindow();
    OnEncryptPdfRequest();
  } catch (...) {
  }
}
