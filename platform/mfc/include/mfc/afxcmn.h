// The common controls of the MFC stand-in (CToolTipCtrl) live with the
// other controls in afxwin.h.
#pragma once

#include "mfc/afxwin.h"
