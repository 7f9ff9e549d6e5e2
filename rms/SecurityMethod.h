// The security method "RMS Encryption" the host offers in its document
// security dialog: its name and title, whether it applies to a document,
// applying or changing this module's protection through the protect
// commands, and removing it from an open document.
#pragma once

#include <cstdint>

#include "host/host_types.h"

struct SecurityMethodCallbacks;

// Fills the slots 2 to 10 and 13.
void FillSecurityMethodCallbacks(SecurityMethodCallbacks* table);

// Slot 2: "RMS Encryption"; null without the state.
const char* RmsSecMethodGetName(void* state);
// Slot 3: the title (string 1011), loaded anew into the state.
const WCHAR* RmsSecMethodGetTitle(void* state);
// Slot 4: 1, remembering the document, when this module protects it and
// its protection stands, or it is a cover shown in place of its content;
// 0 otherwise.
int32_t RmsSecMethodIsApplicable(void* state, HostDocument doc);
// Slot 5: 1 while the host offers security methods.
int32_t RmsSecMethodIsAvailable(void* state);
// Slot 6: whether the user may change the security of the active document.
int32_t RmsSecMethodCanChange(void* state);
// Slot 7: protects the active document, or changes its permissions, with
// the protect commands; `result` gets the command's result. 0 without an
// active document or issuers, the client's failure when it is unusable.
int32_t RmsSecMethodApplySecurity(void* state, int32_t refresh, int32_t* result);
// Slot 8: 1 when the protection is off the document slot 4 last accepted
// (a later save writes it plain); 0 when that is not possible or the user
// is not its owner.
int32_t RmsSecMethodRemoveSecurity(void* state);
// Slot 10: the information pane goes; nothing without one.
void RmsSecMethodDestroyInfoPane(void* state);
// Slot 9: the view-permission pane of the current document, a child of
// `parent`, kept in the state; null without a protected document or a ribbon.
HWND RmsSecMethodCreateInfoPane(void* state, HWND parent);
// Slot 13: the owner flag of the active document's protection.
int32_t RmsSecMethodIsOwner(void* state);
