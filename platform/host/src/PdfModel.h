// The host's PDF layer over qpdf: a parser owns one parsed document; the
// handles of its objects are wrappers the document owns until it goes.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "host/host.h"
#include "host/pdf_handlers.h"

namespace qhost::pdf {

struct Document;

// Behind every PdfObject, PdfDict, PdfArray and PdfStream handle. `reference`
// marks an entry handed out as stored, so its type is "reference".
struct Object {
  QPDFObjectHandle handle;
  Document* doc = nullptr;  // null: a free-standing object the caller releases
  bool reference = false;
};

// The crypt handler a save encrypts through.
struct AttachedCrypt {
  const CryptHandlerCallbacks* table = nullptr;
  void* context = nullptr;  // the security handler's context; null for a table with its own client data
  QPDFObjectHandle encryptDict;
  bool encryptMetadata = true;
};

struct Writer {
  Document* doc = nullptr;
  std::unique_ptr<AttachedCrypt> crypt;
  bool keepStandardSecurity = true;  // cleared by HostPdfWriterResetSecurity
  const TempStreamProvider* tempProvider = nullptr;
  const TempStreamProvider* copyProvider = nullptr;
};

struct Parser;

// Something a document owns beyond its objects' handles (its fonts and
// images): it goes with the document. Live ones are known, so that a handle
// of one is checked before it is used.
struct Attachment {
  Attachment();
  virtual ~Attachment();
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  // The attachment behind a handle, or null (recorded) when it is not live.
  static Attachment* Live(const void* handle, const char* operation);
};

struct Document {
  Parser* parser = nullptr;
  std::unique_ptr<QPDF> qpdf;
  std::string data;  // the bytes qpdf reads, kept for its whole life
  std::string filter;  // the encryption dictionary's filter without "/", empty for a plain file
  QPDFObjectHandle encryptDict;  // null handle for a plain file
  bool decrypted = false;  // strings and streams went through a security handler's crypt handler
  const SecurityHandlerCallbacks* securityHandler = nullptr;
  void* securityContext = nullptr;
  Writer writer;
  std::vector<std::unique_ptr<Object>> objects;
  std::set<std::string> removedProperties;  // Info keys to remove at the next commit
  std::vector<std::unique_ptr<Attachment>> attachments;  // last member: goes before the objects it refers to

  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
};

struct Parser {
  std::unique_ptr<Document> doc;
  int32_t status = -1;
};

// Parser results.
inline constexpr int32_t kParseOk = 0;
inline constexpr int32_t kParseFailed = 1;
inline constexpr int32_t kParseNeedsHandler = 4;

// False, with the reason, when a viewer could show no page of the document
// (no catalog, no page tree, a page tree that loops).
bool HasPages(Document* doc, std::string* error);
// Why a file protected with a password by the standard security handler
// does not open: the host has no password to give it.
inline constexpr const char* kPasswordReason =
    "protected with a password by the standard security handler: it opens only with its password";

// Parses bytes into the parser's document (replacing what it held). When it
// fails, `reason` says what the bytes are instead ("a text file, not a PDF",
// "a truncated PDF file: ...", the password reason above, ...).
int32_t ParseBytes(Parser* parser, std::string bytes, const std::string& description, std::string* reason = nullptr);
// Runs the registered security handler of the document's filter and decrypts
// its strings and streams through the crypt handler it hands over. False,
// with the reason, when there is no handler, it refuses or a stream fails.
bool OpenThroughSecurityHandler(Document* doc, std::string* error);
// Writes the document to `nativePath` through a temporary file beside it.
// False, with the reason, when nothing was written; the target is untouched.
bool SaveDocument(Document* doc, const std::string& nativePath, std::string* error);

// A new handle for `handle` owned by `doc` (or free-standing without one).
Object* Wrap(Document* doc, QPDFObjectHandle handle, bool reference = false);
// The object behind a handle, or null (recorded) when the handle is not live.
Object* Get(const void* handle, const char* operation);
void ReleaseFree(const void* handle, const char* operation);

Parser* NewParser();
void DestroyParser(Parser* parser);
// Parsers whose documents are live handles.
void TrackParser(Parser* parser, bool live);
Document* LiveDocument(HostPdfDoc handle, const char* operation);
// A parser holding an empty one-page document, for documents without a file.
Parser* NewEmptyParser();
uint32_t Permissions(Document* doc);
bool IsSecured(Document* doc);

// Runs an entry with qpdf's exceptions (a damaged object read late, a
// handle of a closed document inside another object) turned into a journal
// note and an empty result, so they never cross into the plug-in.
template <auto Fn>
struct Guarded;
template <class R, class... A, R (*Fn)(A...)>
struct Guarded<Fn> {
  static R Call(A... args) {
    try {
      return Fn(args...);
    } catch (std::exception& e) {
      Host::Instance().Note(std::string("pdf.Error ") + e.what());
      if constexpr (!std::is_void_v<R>) return R{};
    }
  }
};

}  // namespace qhost::pdf
