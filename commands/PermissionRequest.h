// Asking the author of a protected document for permission, for a user who
// holds no right to it: by mail to the licence's referral or owner address,
// or by opening the referral web page.
#pragma once

#include <cstdint>

#include "host/host_types.h"

// Reads the referral address and the owner from the licence and offers to
// ask that address; with `redaction` set, `*outFlag` becomes 1 whatever the
// answer (a null `outFlag` is allowed). 1 without licence bytes; 0 when an
// address was found; 1 when the licence names none (the user is told so).
int32_t RequestPermissionFromAuthor(BStr licence, int32_t redaction, int32_t* outFlag);

// The form the security context's key acquisition calls.
void RequestPermissionFromAuthorHook(BStr licence, BOOL redaction, int32_t* outFlag);
