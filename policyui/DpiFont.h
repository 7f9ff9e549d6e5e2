// The host's UI font sized for a window's screen scaling, as the policy
// dialogs (and the common controls' list) use it.
#pragma once

#include "win32/gdi.h"

// A new font the caller owns and deletes: the face name and character set
// of the host's UI font, sized by the window's LOGPIXELSX / 96 in whole
// percent; weight 700 when bold, else 400. Null on failure.
HFONT CreateDpiScaledFont(HWND window, BOOL bold);
