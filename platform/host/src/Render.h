// Render devices inside the host: the ones the host makes itself (print).
#pragma once

#include "host/host_types.h"

namespace qhost {

// A device over the context; on a printed page's device FillRect
// rectangles are in page space through `pageToDevice`.
RenderDevice NewRenderDevice(HDC dc, bool printedPage, const Matrix& pageToDevice);
void DestroyRenderDevice(RenderDevice device);

}  // namespace qhost
