// The directory object picker as the restrict-by-people dialogs use it when
// the mail program is not: users and groups of the joined domain, given back
// as their e-mail addresses.
#pragma once

#include <string>

#include "com/objsel.h"

// S_OK with the picked addresses appended to `result` (';' between them),
// S_FALSE when the user cancelled, a failure when COM or the picker is not
// available (callers then disable their address-book buttons).
HRESULT PickDirectoryUsers(HWND owner, const WCHAR* targetComputer, std::u16string& result);
// The picker's set-up: the joined domain (and the target computer when one
// is given), users and groups, several at a time, fetching "mail".
HRESULT InitDirectoryPicker(IDsObjectPicker* picker, const WCHAR* targetComputer);
// Appends each picked object's address in order; an object without one is
// named to the user (string 1134) and ends the reading.
HRESULT ReadDirectorySelection(IDataObject* selection, std::u16string& result);
