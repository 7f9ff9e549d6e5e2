// Permission requests by mail: the default mail program's new-message window
// through Simple MAPI, with the given recipients and nothing else.
#pragma once

#include <cstdint>

#include "win32/types.h"

// `recipients` is a ';'-list; every non-empty piece becomes one primary
// recipient, as it stands. 1 when Simple MAPI was called (whatever it then
// reported: a refused message is shown as string 1076), 0 for a missing text
// or when Simple MAPI is not available.
int32_t SendMailWithMapi(const WCHAR* recipients);
