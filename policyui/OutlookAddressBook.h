// The mail program's automation as the restrict-by-people dialogs use it:
// whether it may and can be used, its Select Names dialog, and the name
// resolution that feeds the name check.
#pragma once

#include <string>
#include <vector>

#include "com/outlook.h"
#include "win32/window.h"

class NameCheckQueue;

// The application object with a reference for the caller, or null when the
// preference "DisableOutlookFeature" is 1 or the program is missing, has no
// mail profile or cannot be created.
outlook::_Application* CreateOutlookApplication();
BOOL IsOutlookUsable();

// Shows the Select Names dialog filled from the lists (mode 1: To = list 1,
// Cc = list 2; mode 2: To = list 2) and on OK replaces them with the chosen
// recipients' SMTP addresses. 0 when confirmed; 1 without an application or
// when cancelled; else the failing call's HRESULT. Consumes `application`'s
// reference. `*usedOutlook` is 0 only without an application.
HRESULT ShowOutlookSelectNames(outlook::_Application* application, int mode, const WCHAR* toLabel,
                               const WCHAR* ccLabel, std::u16string& list1, std::u16string& list2,
                               int* usedOutlook);

// Resolves the names in order, queuing one result per name (the address found,
// or the name as typed) and removing each name once queued. True when every
// name was handled. Consumes `application`'s reference. A lost mail program
// shows string 1007 owned by `owner`.
bool ResolveRecipientNames(outlook::_Application* application, std::vector<std::u16string>& names,
                           NameCheckQueue& results, HWND owner);
// True with `name` replaced by the address found. Consumes `nameSpace`'s reference.
bool ResolveRecipientName(outlook::_NameSpace* nameSpace, std::u16string& name);
