// Revocation of the document the revocation timer watches: closes it and
// shows the reason, or, while a modal dialog is open, cancels the dialog and
// finishes from the 100 ms retry timer once the dialogs are gone.
// RevokeActiveDocument and CompletePendingRevocation (ServiceClient.h)
// carry these out through their slots, which Init fills.
#pragma once

#include "host/host_types.h"
#include "win32/window.h"

// (first close flag, second close flag, code, text) -> 1 when the document
// was closed, the main window destroyed or the close deferred; 0 when there
// is nothing to revoke (no watched document open) or no dialog to cancel.
int32_t RevokeWatchedDocument(int32_t closeFlag1, int32_t closeFlag2, int32_t code, const WCHAR* text);
// The retry timer's tick: carries out the deferred close once the host's main
// window is enabled again, else tries again to cancel the open dialog.
void CompletePendingDenial(HWND window, UINT message, UINT_PTR id, DWORD time);
