// The cover document: an unprotected PDF that any viewer shows (a notice
// page), with the protected PDF inside it, either as an embedded payload
// (ISO 32000-2 wrapper) or, in the classic form, as the bytes before the
// cover with a trailer "Wrapper" dictionary pointing at it.
//
// One object is made on the path of the encrypted PDF (the payload), one save
// runs, and the object goes. When a save succeeds the file at that path has
// become the cover with the payload in it; when it fails the file is the
// encrypted PDF it was.
#pragma once

#include <cstdint>
#include <string>

#include "host/file_handlers.h"
#include "host/host_types.h"
#include "win32/files.h"

// Where the product page is when the host names no website: a deployment
// may point it at its own copy (HKEY_LOCAL_MACHINE, REG_SZ).
inline constexpr const WCHAR* kProductPageKey = u"SOFTWARE\\Policies\\Quelt\\Vavuzo\\RMS";
inline constexpr const WCHAR* kProductPageValue = u"ProductPageUrl";

// The file the host writers write to: opened on first use for reading and
// writing, others denied writing; never created here.
struct WrapperFileSink {
  std::u16string path;
  HANDLE file = INVALID_HANDLE_VALUE;  // absent until first use
  BOOL open = FALSE;
  // Set when a write through the sink failed, so a writer that reports
  // success after a lost block is not believed.
  bool failed = false;
};

// Sink callbacks of the host writers (client data: a WrapperFileSink).
uint32_t WrapperSinkGetSize(void* client);
BOOL WrapperSinkWriteAt(void* client, const void* data, uint32_t offset, uint32_t size);
BOOL WrapperSinkAppend(void* client, const void* data, uint32_t size);
void WrapperSinkRelease(void* client);

// Where the page of a new cover came from.
enum class CoverTemplateSource {
  kNone,          // nothing was written
  kRedaction,     // the redacted copy (or the document's own cover when re-protecting)
  kServer,        // the licensing server's cover document
  kBesideHost,    // "WRAPPERPDF.pdf" beside the host program
  kBuiltIn,       // the module's own cover page
};

class CWrapperFile {
 public:
  explicit CWrapperFile(const WCHAR* payloadPath);
  ~CWrapperFile();
  CWrapperFile(const CWrapperFile&) = delete;
  CWrapperFile& operator=(const CWrapperFile&) = delete;

  // A new cover from the template PDF at `templatePath` (null: the built-in
  // cover). A template that does not parse gives the built-in cover.
  void SaveFromTemplate(const WCHAR* templatePath, BOOL makerFilter, BOOL extendedPolicy, BOOL classicForm,
                        BOOL redactionNotice);
  // A new cover from PDF bytes (the server's cover), or from the module's
  // own cover page when `coverData` is null.
  void SaveFromBuiltInTemplate(BOOL makerFilter, BOOL extendedPolicy, BOOL classicForm, const uint8_t* coverData,
                               uint32_t coverDataSize);
  // Re-wraps with the cover the document came from, keeping its entries.
  // `replaced` (may be null) gets 1 when the embedded-payload cover was
  // replaced.
  void Save(const WCHAR* existingCoverPath, BOOL makerFilter, BOOL extendedPolicy, BOOL classicForm, int* replaced);

  // The redaction notice on a redacted copy that becomes a cover.
  void RemoveSensitivityLabelProperties(HostPdfDoc doc);
  void DrawRedactionNotice(HostPdfDoc doc);
  BOOL AddLinkAnnotation(HostPdfDoc doc, PdfPage page, const float rect[4], BStr uri);
  void InsertImageObject(HostPdfDoc doc, PdfPage page, HostBitmap bitmap, const float matrix[6]);
  void InsertTextObject(HostPdfDoc doc, PdfPage page, TextState textState, PdfColor color, BStr codes, float x,
                        float y);

  // True when the last save left a complete cover at the payload path.
  bool Wrote() const { return m_wrote; }
  // True when the last complete cover came from the module's own page
  // (asked for, or as the fallback of a template that did not parse).
  bool UsedBuiltInCover() const { return m_usedBuiltIn; }
  uint32_t GetPayloadLength() const { return m_payloadLength; }
  // Payloads are kept in 32 bits; a larger one is never wrapped.
  bool PayloadTooLarge() const { return m_payloadTooLarge; }

  // Test seam: the largest payload length that is wrapped (default 4 GiB - 1).
  static void SetPayloadLimitForTesting(uint64_t limit);
  // Test seam: sink writes fail once `writes` more of them succeeded (-1: never).
  static void SetSinkWriteFaultForTesting(int writes);

 private:
  struct CoverEntries;
  static CoverEntries NewCoverEntries(BOOL makerFilter, BOOL extendedPolicy);
  bool CanWrap() const;
  void SaveFromFileBesideHost(BOOL makerFilter, BOOL extendedPolicy, BOOL classicForm);
  bool WriteCover(HostPdfDoc cover, const CoverEntries& entries, BOOL classicForm, bool redactionMarker);
  bool WriteEmbeddedPayloadForm(HostPdfDoc cover, const CoverEntries& entries, bool redactionMarker);
  bool WriteClassicForm(HostPdfDoc cover, const CoverEntries& entries, bool redactionMarker);
  void ClosePayloadFile();

  WrapperFileSink m_payloadSink;
  WStr m_payloadPath = nullptr;
  uint32_t m_payloadLength = 0;
  std::string m_productPageAddress;
  std::string m_coverDescription;
  FileWriteCallbacks m_writeCallbacks{};
  bool m_wrote = false;
  bool m_usedBuiltIn = false;
  bool m_payloadTooLarge = false;
};

// The cover of a freshly encrypted save, by the first rule that applies: the
// redaction copy (Protect Redactions), the licensing server's cover (looked
// up by `serverName`), "WRAPPERPDF.pdf" beside the host program, the
// built-in cover. Answers which one was used.
CoverTemplateSource WriteNewCover(CWrapperFile& wrapper, HostDocument doc, BOOL makerFilter, BOOL extendedPolicy,
                                  BOOL classicForm, const WCHAR* serverName);

// The host link service's redirect address for `title`, with the host's
// product, language, version, edition and distributor.
WStr GetGeneralRedirectURL(WStr out, const WCHAR* title);
