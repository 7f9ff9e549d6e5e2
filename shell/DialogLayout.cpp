/*
 * Mirrors a dialog's layout while its window is created; a failed creation (zero) passes through
 * unchanged.
 */
#include "shell/DialogLayout.h"

#include "shell/HostHft.h"

LRESULT MirrorForRightToLeft(CWnd& window, LRESULT created) {
  if (!created) return created;
  if (HostAppIsRightToLeftUI() && !(window.GetExStyle() & WS_EX_LAYOUTRTL)) window.ModifyStyleEx(0, WS_EX_LAYOUTRTL);
  return created;
}
