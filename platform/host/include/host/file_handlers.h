// Callback records through which the host reads and writes bytes a plug-in
// serves or receives, and the slots of a file handler: a plug-in that takes
// a file before the host opens it and serves the host the bytes to parse.
// Each table begins with a HostCallbackTableHeader, then its client data;
// every callback receives the client data first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_types.h"
#include "host/plugin_abi.h"

// ---- A source of bytes (HostFileReadNew, 14/0).
// 1 when `size` bytes at `offset` were copied into `buffer`, else 0.
typedef int32_t (*FileReadBlockProc)(void* clientData, void* buffer, uint32_t offset, uint32_t size);
typedef uint32_t (*FileReadGetSizeProc)(void* clientData);
typedef void (*FileReadReleaseProc)(void* clientData);

struct FileReadCallbacks {
  HostCallbackTableHeader header;  // size 40
  void* clientData;
  FileReadBlockProc readBlock;
  FileReadGetSizeProc getSize;
  FileReadReleaseProc release;  // when the host reader is destroyed
};
static_assert(sizeof(FileReadCallbacks) == 40);

// ---- A sink the host appends to (HostFileWriteNew, 15/0).
// TRUE when written.
typedef BOOL (*FileWriteAppendProc)(void* clientData, const void* data, uint32_t size);
typedef void (*FileWriteReleaseProc)(void* clientData);

struct FileWriteCallbacks {
  HostCallbackTableHeader header;  // size 32
  void* clientData;
  FileWriteAppendProc append;
  FileWriteReleaseProc release;  // when the host writer is destroyed
};
static_assert(sizeof(FileWriteCallbacks) == 32);

// ---- A sink the host writes at offsets (HostStreamWriteNew, 125/0).
typedef uint32_t (*StreamWriteGetSizeProc)(void* clientData);
// TRUE when written.
typedef BOOL (*StreamWriteBlockProc)(void* clientData, const void* data, uint32_t offset, uint32_t size);
typedef void (*StreamWriteReleaseProc)(void* clientData);

struct StreamWriteCallbacks {
  HostCallbackTableHeader header;  // size 48
  void* clientData;
  StreamWriteGetSizeProc getSize;
  void* reserved;  // null
  StreamWriteBlockProc writeBlock;
  StreamWriteReleaseProc release;  // when the host writer is destroyed
};
static_assert(sizeof(StreamWriteCallbacks) == 48);

// ---- File handlers (HostAppRegisterFileHandler, 20/35): a 232-byte table,
// size, client data, then slots 2 to 28; field n is slot n. The host asks
// every handler, in registration order, before it opens a file itself.
// The host keeps which handler took a document and talks only to that one.
namespace file_handler {

inline constexpr uint32_t kTableSize = 232;

// Slot 2: 1 takes the file (the host then parses only the served bytes).
typedef int32_t (*OpenProc)(void* clientData, HostDocument doc, const WCHAR* path);
// Slot 3: the permission value the host uses instead of its own.
typedef uint32_t (*GetPermissionsProc)(void* clientData, HostDocument doc, uint32_t hostValue);
// Slot 4: 1 with the served size, 0 when the handler has no such file.
typedef int32_t (*GetSizeProc)(void* clientData, HostDocument doc, uint32_t* size);
// Slot 5: 1 when `count` bytes at `offset` of the served bytes were read.
typedef int32_t (*ReadProc)(void* clientData, HostDocument doc, uint32_t offset, void* buffer, uint32_t count);
// Slot 6: the bytes of a save, in order; `outputPath` is the file the host
// expects them in. 1 written. (Slot 26, write and commit in one call, has
// the same form; this host never calls it: every save is slot 6 blocks,
// then slot 22.)
typedef int32_t (*WriteProc)(void* clientData, HostDocument doc, const void* data, uint32_t size,
                             const WCHAR* outputPath);
// Slot 7: the document closes (after the will-close event, before did-close).
typedef void (*CloseProc)(void* clientData, HostDocument doc);
// Slots 8 to 13, 16 and 21: constant answers the host may ask for.
typedef int32_t (*ConstantProc)(void* clientData);
// Slot 14: 1 once after a save rebuilt the file around what was written.
typedef int32_t (*TakeRewrittenFlagProc)(void* clientData, HostDocument doc);
// Slot 15: before a save of a taken document; 0 refuses the save.
typedef int32_t (*PrepareSaveProc)(void* clientData, HostDocument doc);
// Slot 22: after the last write; `path` is the file written, `success` 0
// when the host's writing failed. 1 done.
typedef int32_t (*CommitSaveProc)(void* clientData, HostDocument doc, const WCHAR* path, int32_t success);

enum Slot : int {
  kOpen = 2,
  kGetPermissions = 3,
  kGetSize = 4,
  kRead = 5,
  kWrite = 6,
  kClose = 7,
  kTakeRewrittenFlag = 14,
  kPrepareSave = 15,
  kCommitSave = 22,
  kWriteAndCommit = 26,  // not called by this host
  kLastSlot = 28,
};

// Field n of a file-handler table.
inline void* SlotOf(const void* table, int n) { return static_cast<void* const*>(table)[n]; }
inline void* ClientDataOf(const void* table) { return static_cast<void* const*>(table)[1]; }

}  // namespace file_handler

// ---- Document events (HostAppRegisterDocEventHandler, 20/26): a 784-byte
// table of slots 2 to 97; the host calls these slots, others are not raised.
namespace doc_events {

inline constexpr uint32_t kTableSize = 784;

typedef void (*DocProc)(void* clientData, HostDocument doc);
typedef void (*WillCloseProc)(void* clientData, HostDocument doc, int32_t closing);
typedef void (*DidSaveProc)(void* clientData, HostDocument doc, int32_t first, int32_t second);
typedef void (*PrintFinishedProc)(void* clientData, HostDocument doc);
// Drawing over what the host painted, with the window's device context.
typedef void (*PageViewDrawProc)(void* clientData, DocView view, HDC dc);
typedef void (*PagesDrawProc)(void* clientData, PagesDrawContext context, HDC dc);
typedef void (*PageDrawProc)(void* clientData, PageDrawContext context, HDC dc);
typedef void (*ViewReadyProc)(void* clientData, HostDocument doc, DocView view);

// The order of one document's life: did-open, view-ready, activate (the
// previous active document deactivates first); while open: did-change for
// each edit, will-save and did-save around each save, print-finished after
// each print that ran; at close: deactivate (when active), stop-revocation,
// will-close, the taking file handler's close, did-close, then activate of
// the document that comes to the front.
enum Slot : int {
  kDidOpen = 3,        // DocProc: the document opened and is shown
  kActivate = 4,       // DocProc: the document's window came to the front
  kDeactivate = 5,     // DocProc: another window came to the front, or the document closes
  kWillClose = 6,      // WillCloseProc: `closing` 1 when the document goes away
  kStopRevocation = 8, // DocProc: the document closes; what watches it stops
  kDidClose = 9,       // DocProc: the handle is still valid for lookups, not for calls
  kPrintFinished = 12, // PrintFinishedProc: a print of the document has ended
  kDidChange = 13,     // DocProc: the user changed the document (Host::EditDocument)
  kPageViewDraw = 16,  // PageViewDrawProc: after the view's pages were painted
  kPagesDraw = 32,     // PagesDrawProc: after several pages were painted in one pass
  kPageDraw = 33,      // PageDrawProc: after one page was painted
  kViewReady = 25,     // ViewReadyProc: the document's view is shown (right after did-open)
  kWillSave = 44,      // DocProc: before a save writes anything
  kDidSave = 45,       // DidSaveProc: this host raises it with (0, 0) after every save
};

inline void* SlotOf(const void* table, int n) { return static_cast<void* const*>(table)[n]; }
inline void* ClientDataOf(const void* table) { return static_cast<void* const*>(table)[1]; }

}  // namespace doc_events

// ---- Application events (HostAppRegisterAppEventHandler, 20/21): a
// 456-byte table, size, client data, then slots 2 to 56; field n is slot n.
// Every handler takes the client data only.
namespace app_events {

inline constexpr uint32_t kTableSize = 456;

typedef void (*EventProc)(void* clientData);

enum Slot : int {
  kLanguageChanged = 2,  // the user-interface language changed (Host::SetUiLanguage)
  kDidStart = 3,         // every plug-in is loaded and initialised (Host::AnnounceStarted)
  kWillQuit = 4,         // the host begins to quit, before its documents close (Host::AnnounceQuitting)
  kFrameActivated = 5,   // another frame window came to the front (Host::SetActiveFrame)
  kEnterFullScreen = 8,  // the document area fills the screen: bars over documents go (Host::SetFullScreen)
  kLeaveFullScreen = 9,  // the document area is back in its frame
  kRequest = 11,         // a named request arrived (Host::PostRequest; HostAppHasRequest answers it)
};

}  // namespace app_events

// ---- Print events (HostAppRegisterPrintEventHandler, 20/59): a 96-byte
// table, size, client data, then slots 2 to 11; field n is slot n. A print
// asks slot 2 of every table whether the plug-in prints the document with
// it; only tables that answer 1 (or have no slot 2) hear of the print. They
// are asked slot 11 before anything prints (0 from any stops the print:
// nothing is printed and no print-finished event follows). While a page
// prints, the host asks slot 10 whether its drawing needs transparency,
// paints the page, then calls slot 8 to draw over it on the printer's device
// with the page-to-device matrix it printed with. After the last page the
// document events' print-finished slot is raised.
namespace print_events {

inline constexpr uint32_t kTableSize = 96;

typedef int32_t (*IsOurDocumentProc)(void* clientData, HostDocument doc);
typedef void (*PageDrawProc)(void* clientData, HostDocument doc, PdfPage page, RenderDevice device,
                             const Matrix* pageToDevice, int32_t pageIndex);
typedef int32_t (*PageTransparencyProc)(void* clientData, HostDocument doc, PdfPage page, int32_t pageIndex);
// The print's choices, by position (client data is 1): 3 copies; 4 range
// kind (0 a list of pages in 5, else the print dialog's range code in 11
// and subset code in 12); 5 the page numbers, from 1, in print order; 8 the
// printer flag (1 for a printer of the system, 0 for none); 10 the
// printer's name as the user reads it; 15 its name as the system knows it.
// Positions 6, 7, 9, 13 and 14 are null. Codes: range "0" all pages, "4"
// the current page; subset "0" all, "1" odd, "2" even pages.
typedef int32_t (*BeforePrintProc)(void* clientData, HostDocument doc, int32_t copies, int32_t rangeKind,
                                   IntArray pages, void* reserved6, void* reserved7, int32_t printerFlag,
                                   void* reserved9, WStr printerName, BStr rangeCode, BStr subsetCode,
                                   void* reserved13, void* reserved14, BStr systemPrinterName);

enum Slot : int {
  kIsOurDocument = 2,      // IsOurDocumentProc: 1 when the plug-in prints the document with this table
  kPageDraw = 8,           // PageDrawProc
  kPageDrawTwin = 9,       // PageDrawProc; this host calls slot 8 only
  kPageTransparency = 10,  // PageTransparencyProc: non-zero when the page needs it
  kBeforePrint = 11,       // BeforePrintProc: 1 lets the print go on
};

}  // namespace print_events

// ---- Security methods (HostAppRegisterSecurityMethod, 20/73): a 144-byte
// table, size, client data, then slots 2 to 17; field n is slot n. The
// host's document security dialog (Host::OpenSecurityDialog) lists every
// available method (slot 5) with its name (slot 2) and title (slot 3),
// asks which applies to the document (slot 4), whether the user may change
// the active document's security (slot 6) and is its owner (slot 13), and
// shows the information pane of the method that applies (slot 9, destroyed
// with slot 10 when the dialog closes). The user applies or changes a
// method's protection (slot 7) or removes it (slot 8).
namespace security_method {

inline constexpr uint32_t kTableSize = 144;

typedef const char* (*GetNameProc)(void* clientData);
typedef const WCHAR* (*GetTitleProc)(void* clientData);
typedef int32_t (*IsApplicableProc)(void* clientData, HostDocument doc);
typedef int32_t (*QueryProc)(void* clientData);
typedef int32_t (*ApplyProc)(void* clientData, int32_t refresh, int32_t* result);
typedef int32_t (*RemoveProc)(void* clientData);
typedef HWND (*CreatePaneProc)(void* clientData, HWND parent);
typedef void (*DestroyPaneProc)(void* clientData);

enum Slot : int {
  kGetName = 2,
  kGetTitle = 3,
  kIsApplicable = 4,
  kIsAvailable = 5,
  kCanChange = 6,
  kApply = 7,
  kRemove = 8,
  kCreatePane = 9,
  kDestroyPane = 10,
  kIsOwner = 13,
};

}  // namespace security_method

// ---- Save-as types (HostAppRegisterSaveAsType, 20/77): a 256-byte table,
// size, client data, then slots 2 to 31; field n is slot n. The host offers
// a type in its Save As choices for the documents slot 14 accepts.
namespace save_as_type {

inline constexpr uint32_t kTableSize = 256;

// Slot 14: 1 when the type is offered for the document (`value` 0).
typedef int32_t (*AppliesToDocProc)(void* clientData, int32_t value, HostDocument doc);
// Slot 8: the type's name into `out` (`value` 0). 1 given.
typedef int32_t (*GetNameProc)(void* clientData, int32_t value, BStr out);
// Slots 9 and 10: the filter text ("description|pattern") or the extension
// (".ext") of the type named `typeName`; 0 when that is not this type's name.
typedef int32_t (*GetTextProc)(void* clientData, const char* typeName, WStr out);
// Slots 6, 7 and 15: constant answers this host does not ask for.
typedef int32_t (*ConstantProc)(void* clientData);

enum Slot : int {
  kGetName = 8,
  kGetFilter = 9,
  kGetExtension = 10,
  kAppliesToDoc = 14,
  kLastSlot = 31,
};

}  // namespace save_as_type

// ---- Command gates (HostAppRegisterCommandGate, 20/104; withdrawn by the
// handle with 20/105): a 48-byte table, size, client data, slot 2, then
// slots 3 to 5 (unused).
//
// The host's object for one of its commands, given to the gates. Its first
// virtual function is the one a gate calls.
struct HostCommand {
  // 0 disables the command, any other value enables it.
  virtual void SetEnabled(int32_t enabled) = 0;

 protected:
  ~HostCommand() = default;
};

namespace command_gate {

inline constexpr uint32_t kTableSize = 48;
// The state the host passes when it asks whether a command may run.
inline constexpr int32_t kQueryState = -1;

// Slot 2: 1 when the gate acted on the command (through `command`), else 0.
typedef int32_t (*GateProc)(void* clientData, const char* commandName, int32_t state, HostCommand* command);

enum Slot : int {
  kGate = 2,
  kLastSlot = 5,
};

}  // namespace command_gate
