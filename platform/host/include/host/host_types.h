// Handle and record types of the host's function table. Handles are opaque,
// pointer-sized and of one kind per category.
#pragma once

#include <cstdint>

#include "win32/gdi.h"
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
QHOST_HANDLE(DocView);
QHOST_HANDLE(BinaryBuffer);
QHOST_HANDLE(FileRead);
QHOST_HANDLE(PdfParser);
QHOST_HANDLE(PdfWriter);
// A dictionary, array or stream handle is also a PdfObject handle of that object.
QHOST_HANDLE(PdfObject);
QHOST_HANDLE(PdfDict);
QHOST_HANDLE(PdfArray);
QHOST_HANDLE(PdfStream);
QHOST_HANDLE(PdfStreamAcc);
QHOST_HANDLE(PdfPage);
QHOST_HANDLE(PageObject);
QHOST_HANDLE(PdfFont);
QHOST_HANDLE(PdfFontEncoding);
QHOST_HANDLE(FileWrite);
QHOST_HANDLE(StreamWrite);
QHOST_HANDLE(FileStream);
QHOST_HANDLE(PayloadReader);
QHOST_HANDLE(PayloadWriter);
QHOST_HANDLE(WrapperWriter);
QHOST_HANDLE(PdfAction);
QHOST_HANDLE(PdfColor);
QHOST_HANDLE(ColorSpace);
QHOST_HANDLE(TextState);
QHOST_HANDLE(PdfImage);
QHOST_HANDLE(RenderDevice);

#undef QHOST_HANDLE

// Text and image objects are page objects of those kinds.
typedef PageObject TextObject;
typedef PageObject ImageObject;

// Records of the PDF layer, defined in host/pdf_handlers.h.
struct CryptHandlerCallbacks;
struct TempStreamProvider;
struct FileReadCallbacks;
struct FileWriteCallbacks;
struct StreamWriteCallbacks;
struct LOGFONTW;

// A rectangle in PDF user space.
struct RectF {
  float left;
  float bottom;
  float right;
  float top;
};

struct PointF {
  float x;
  float y;
};

// The affine matrix [a b c d e f] of PDF.
struct Matrix {
  float a;
  float b;
  float c;
  float d;
  float e;
  float f;
};

// Runs after HostDocSaveAs wrote the file, with the path written.
typedef void (*PostSaveProc)(HostDocument doc, WStr path, void* data);

// The check box of HostUIMessageBoxWithCheck: shown when `show` is 1; the
// host writes the final state back into `checked`.
struct HostMessageCheckBox {
  int32_t show;
  WStr label;
  int32_t checked;
};
