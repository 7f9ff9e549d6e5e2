// The host's PDF layer over qpdf: a parser owns one parsed document; the
// handles of its objects are wrappers the document owns until it goes.
#pragma once

#include <qpdf/InputSource.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <functional>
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

// The bytes a document is parsed from, read where they lie (memory, or the
// reads a file handler serves) for as long as the document lives.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t Size() = 0;
  // Exactly `size` bytes at `offset`; false when they cannot be had.
  virtual bool Read(uint64_t offset, char* out, size_t size) = 0;
};

// Bytes held in memory by the source itself.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() override { return bytes_.size(); }
  bool Read(uint64_t offset, char* out, size_t size) override;

 private:
  std::string bytes_;
};

// A regular file, read where its bytes lie with positioned reads, held
// open for as long as the document lives: a save over the file replaces
// it with a new one, so the document goes on reading the bytes it opened.
class FileSource : public ByteSource {
 public:
  // Null when the file cannot be opened for reading.
  static std::shared_ptr<FileSource> Open(const std::string& nativePath);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  uint64_t Size() override { return size_; }
  bool Read(uint64_t offset, char* out, size_t size) override;

 private:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

// What qpdf parses from: the source read in blocks as it asks, with
// `patch` laid over the source's bytes at `patchAt`. A source that cannot
// give the bytes asked for makes the read throw.
class SourceInput : public InputSource {
 public:
  SourceInput(std::shared_ptr<ByteSource> source, std::string name, uint64_t patchAt = 0, std::string patch = {});

  uint64_t Size() const { return size_; }
  // The byte at `at` (below Size()), and up to `count` bytes from `at`.
  char At(uint64_t at);
  std::string Text(uint64_t at, size_t count);

  qpdf_offset_t findAndSkipNextEOL() override;
  std::string const& getName() const override { return name_; }
  qpdf_offset_t tell() override { return static_cast<qpdf_offset_t>(pos_); }
  void seek(qpdf_offset_t offset, int whence) override;
  void rewind() override { pos_ = 0; }
  size_t read(char* buffer, size_t length) override;
  void unreadCh(char ch) override;

 private:
  static constexpr size_t kBlock = size_t{256} << 10;
  struct Block {
    uint64_t start = 0;
    std::string bytes;
    uint64_t used = 0;
    bool valid = false;
  };
  void Fetch(uint64_t at, char* out, size_t count);
  const Block& BlockAt(uint64_t start);
  [[noreturn]] void Fail(uint64_t at) const;

  std::shared_ptr<ByteSource> source_;
  std::string name_;
  uint64_t size_;
  uint64_t pos_ = 0;
  uint64_t patchAt_;
  std::string patch_;
  // A few blocks, as the parser moves between a trailer, objects and streams.
  Block blocks_[4];
  uint64_t uses_ = 0;
};

struct Document {
  Parser* parser = nullptr;
  std::unique_ptr<QPDF> qpdf;  // reads its objects from the source it was parsed from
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

// Parses the source into the parser's document (replacing what it held);
// the document reads from the source as it needs. When it fails, `reason`
// says what the bytes are instead ("a text file, not a PDF", "a truncated
// PDF file: ...", the password reason above, ...).
int32_t ParseSource(Parser* parser, std::shared_ptr<ByteSource> source, const std::string& description,
                    std::string* reason = nullptr);
// The same over bytes in memory.
int32_t ParseBytes(Parser* parser, std::string bytes, const std::string& description, std::string* reason = nullptr);
// Takes the stored bytes of every stream into memory, so the document no
// longer reads from its source (whose bytes are about to change).
void DetachFromSource(Document* doc);
// Runs the registered security handler of the document's filter and decrypts
// its strings and streams through the crypt handler it hands over. False,
// with the reason, when there is no handler, it refuses or a stream fails.
bool OpenThroughSecurityHandler(Document* doc, std::string* error);
// Takes a save's bytes in order, in blocks of at most 1 MiB; false stops the save.
using SaveOutput = std::function<bool(const char* data, size_t size)>;
// The bytes a save would write, handed to `output` as they are made (for a
// file handler that writes them itself). False, with the reason, when the
// document cannot be written or the output refused a block.
bool SerializeDocument(Document* doc, const SaveOutput& output, std::string* error);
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
