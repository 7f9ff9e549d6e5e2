// The application events the host raises (the table registered with
// HostAppRegisterAppEventHandler): the user-interface language, the active
// document's protection bar while the document area fills the screen, and
// the host's named requests. Each handler receives the table's client data
// (null) and reads nothing else.
#pragma once

struct AppEventCallbacks;

// Fills slots 2 to 13: the handlers below, and empty handlers in the others.
void FillAppEventCallbacks(AppEventCallbacks* table);

// Slot 2: the translator and the ribbon's texts follow the host's language.
void OnUiLanguageChanged(void* clientData);
// Slots 8 and 9: hide or show the active protected document's bar.
void HideActiveDocMessageBar(void* clientData);
void ShowActiveDocMessageBar(void* clientData);
// Slot 11: the host's "encryptpdf" request.
void OnEncryptPdfRequestEvent(void* clientData);
