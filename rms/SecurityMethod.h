// The security method "RMS Encryption" the host offers in its own security
// user interface: what it asks of a document and the removal of this
// module's protection from an open document.
#pragma once

#include <cstdint>

#include "host/host_types.h"

struct SecurityMethodCallbacks;

// Fills the slots built so far: 4 (applies to a document) and 8 (removes
// the protection of the document slot 4 last accepted).
void FillSecurityMethodCallbacks(SecurityMethodCallbacks* table);

// Slot 4: 1, remembering the document, when this module protects it and
// its protection stands; 0 otherwise.
int32_t RmsSecMethodIsApplicable(void* state, HostDocument doc);
// Slot 8: 1 when the protection is off the open document afterwards (a
// later save writes it plain), 0 when that is not possible.
int32_t RmsSecMethodRemoveSecurity(void* state);
