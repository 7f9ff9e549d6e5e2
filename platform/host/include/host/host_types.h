// Handle and record types of the host's function table. Handles are opaque,
// pointer-sized and of one kind per category.
#pragma once

#include <cstdint>

#include "win32/types.h"

#define QHOST_HANDLE(name) \
  struct name##_;          \
  typedef name##_* name

QHOST_HANDLE(Hft);
QHOST_HANDLE(WStr);
QHOST_HANDLE(BStr);
QHOST_HANDLE(PtrArray);
QHOST_HANDLE(IntArray);
QHOST_HANDLE(BStrArray);
QHOST_HANDLE(WStrArray);
QHOST_HANDLE(XmlElem);
QHOST_HANDLE(HostTranslator);
QHOST_HANDLE(HostDocument);
QHOST_HANDLE(HostPdfDoc);
QHOST_HANDLE(HostBitmap);
QHOST_HANDLE(Base64Encoder);
QHOST_HANDLE(Base64Decoder);

#undef QHOST_HANDLE

// The check box of HostUIMessageBoxWithCheck: shown when `show` is 1; the
// host writes the final state back into `checked`.
struct HostMessageCheckBox {
  int32_t show;
  WStr label;
  int32_t checked;
};
