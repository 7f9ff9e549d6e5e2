// Handle and record types of the host's function table. Handles are opaque,
// pointer-sized and of one kind per category.
#pragma once

#include <cstddef>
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
QHOST_HANDLE(HostControl);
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
QHOST_HANDLE(PageView);
QHOST_HANDLE(PageDrawContext);
QHOST_HANDLE(PagesDrawContext);
QHOST_HANDLE(RenderDevice);
QHOST_HANDLE(GraphState);
QHOST_HANDLE(TextDrawContext);
QHOST_HANDLE(Tool);
QHOST_HANDLE(Path);
QHOST_HANDLE(FontMapper);
// The user interface: ribbon bars of frame windows and their parts, classic
// tool bars, property bags of usage events and progress windows.
QHOST_HANDLE(RibbonBar);
QHOST_HANDLE(RibbonCategory);
QHOST_HANDLE(RibbonPanel);
QHOST_HANDLE(RibbonElement);
QHOST_HANDLE(RibbonItem);
QHOST_HANDLE(ToolbarSet);
QHOST_HANDLE(Toolbar);
QHOST_HANDLE(ToolbarButton);
QHOST_HANDLE(PropertyBag);
QHOST_HANDLE(HostProgress);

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

// Ribbon element procedures; each gets the element's client data.
typedef BOOL (*RibbonStateProc)(void* clientData);
typedef void (*RibbonCommandProc)(void* clientData);
typedef void (*RibbonFreeProc)(void* clientData);
// Ribbon item kinds of HostRibbonElementAddItem.
inline constexpr int32_t kRibbonItemButton = 0;
inline constexpr int32_t kRibbonItemSeparator = 11;

// A message bar's button callback gets the bar's second client data.
typedef void (*MessageBarButtonProc)(void* clientData);

// The description of a message bar handed to HostMessageBarAdd (188/11):
// 144 bytes, the fields at the offsets the host reads.
struct MessageBarDesc {
  uint32_t size;  // 144
  uint32_t reserved0;
  void* clientData;
  void* buttonClientData;
  const char* barName;
  const WCHAR* text;
  void* reserved1;
  int32_t reserved2;
  int32_t reserved3;
  const WCHAR* text2;  // empty text
  void* reserved4;
  int32_t buttonCount;
  int32_t reserved5;
  BStrArray buttonNames;
  WStrArray buttonTexts;
  MessageBarButtonProc* buttonCallbacks;  // one per button
  int64_t value104;  // 1
  int32_t value112;  // 0
  int32_t reserved6;
  const WCHAR* text3;  // empty text
  int32_t value128;  // 24
  int32_t reserved7;
  const WCHAR* title;
};
static_assert(sizeof(MessageBarDesc) == 144, "MessageBarDesc is 144 bytes");
static_assert(offsetof(MessageBarDesc, clientData) == 8 && offsetof(MessageBarDesc, buttonClientData) == 16);
static_assert(offsetof(MessageBarDesc, barName) == 24 && offsetof(MessageBarDesc, text) == 32);
static_assert(offsetof(MessageBarDesc, text2) == 56 && offsetof(MessageBarDesc, buttonCount) == 72);
static_assert(offsetof(MessageBarDesc, buttonNames) == 80 && offsetof(MessageBarDesc, buttonTexts) == 88);
static_assert(offsetof(MessageBarDesc, buttonCallbacks) == 96 && offsetof(MessageBarDesc, value104) == 104);
static_assert(offsetof(MessageBarDesc, value112) == 112 && offsetof(MessageBarDesc, text3) == 120);
static_assert(offsetof(MessageBarDesc, value128) == 128 && offsetof(MessageBarDesc, title) == 136);

// The check box of HostUIMessageBoxWithCheck: shown when `show` is 1; the
// host writes the final state back into `checked`.
struct HostMessageCheckBox {
  int32_t show;
  WStr label;
  int32_t checked;
};
