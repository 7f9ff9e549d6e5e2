// What every dialog of the plug-in does with its window's layout.
#pragma once

#include "mfc/afxwin.h"

// After the default WM_NCCREATE handling (`created`): a right-to-left user
// interface mirrors the window unless it is mirrored already. Returns
// `created`.
LRESULT MirrorForRightToLeft(CWnd& window, LRESULT created);
