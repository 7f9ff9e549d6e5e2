// Parsing, opening through a security handler, and saving of the host's PDF
// documents. qpdf knows only the standard security handler, so for any
// other filter the newest trailer's /Encrypt key is hidden from it under a
// name of the same length; the handler's crypt handler then decrypts every
// string and stream, and a save with a crypt handler attached is written by
// the serializer here, which keeps object numbers (the crypt handler keys on
// them) and puts /Encrypt back into the trailer.
#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_set>

#include "FileObjects.h"
#include "Handles.h"
#include "PdfModel.h"
#include "win32/files.h"
#include "win32/paths.h"

namespace qhost::pdf {
namespace {

// Same length as "/Encrypt", so no offset in the file moves.
constexpr const char* kHiddenEncryptKey = "/Encrypx";
// The largest piece, 64 KiB, handed to a crypt handler in one call.
constexpr size_t kChunkSize = 65536;
// The highest value rather than 0, because 0 is a possible offset.
constexpr uint64_t kNone = UINT64_MAX;

// Guards the set of live objects and also the lists that own them, the document's and the
// free-standing one, as Wrap changes both under one lock. It is never freed, so a document
// destroyed at exit can still take it.
std::mutex& LiveMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::unordered_set<const Object*>& Live() {
  static auto* live = new std::unordered_set<const Object*>;
  return *live;
}
// Free-standing objects, released by HostPdfObjectRelease or at exit.
std::vector<std::unique_ptr<Object>>& FreeObjects() {
  static std::vector<std::unique_ptr<Object>> objects;
  return objects;
}

// ---- A minimal PDF lexer, enough to walk a trailer or an xref stream's dictionary.
struct Token {
  enum Kind { kEnd, kName, kNumber, kKeyword, kString, kDictOpen, kDictClose, kArrayOpen, kArrayClose, kBad };
  Kind kind = kEnd;
  // The offset in the file, kept because FindNewestEncryptKey has to report where the key stands.
  uint64_t begin = 0;
  std::string text;
};

bool IsWhite(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }
// strchr also matches the string's terminating zero, so a zero byte counts as a delimiter here;
// the lexer tests IsWhite first, which takes that byte.
bool IsDelimiter(char c) { return std::strchr("()<>[]{}/%", c) != nullptr; }

// Holds only a pointer to the source and a position, so a copy is a cheap look ahead: SkipValue
// reads on in a copy and assigns it back if the tokens belong together.
class Lexer {
 public:
  Lexer(SourceInput& text, uint64_t pos) : text_(&text), pos_(pos) {}
  Token Next() {
    SkipSpace();
    Token token;
    token.begin = pos_;
    const uint64_t end = text_->Size();
    // At the end every further call returns kEnd again with an empty text, so the loops that read
    // tokens have a firm stop.
    if (pos_ >= end) return token;
    const char c = text_->At(pos_);
    if (c == '/') {
      // The name is kept as written, with its slash and without decoding # escapes, and is
      // compared in that form.
      ++pos_;
      while (pos_ < end && !IsWhite(text_->At(pos_)) && !IsDelimiter(text_->At(pos_))) ++pos_;
      token.kind = Token::kName;
    } else if (c == '<' && pos_ + 1 < end && text_->At(pos_ + 1) == '<') {
      pos_ += 2;
      token.kind = Token::kDictOpen;
    } else if (c == '>' && pos_ + 1 < end && text_->At(pos_ + 1) == '>') {
      pos_ += 2;
      token.kind = Token::kDictClose;
    } else if (c == '[' || c == ']') {
      ++pos_;
      token.kind = c == '[' ? Token::kArrayOpen : Token::kArrayClose;
    } else if (c == '<') {
      while (pos_ < end && text_->At(pos_) != '>') ++pos_;
      if (pos_ >= end) return Bad(token);
      ++pos_;
      token.kind = Token::kString;
    } else if (c == '(') {
      // Parentheses nest in a PDF string: in "(a(b)c)" the depth goes 1, 2, 1, 0 and the last one
      // ends the token.
      int depth = 0;
      for (; pos_ < end; ++pos_) {
        const char d = text_->At(pos_);
        if (d == '\\') {
          // Steps over the escaped byte as well, so "\)" does not close the string.
          ++pos_;
        } else if (d == '(') {
          ++depth;
        } else if (d == ')' && --depth == 0) {
          break;
        }
      }
      // A backslash as the very last byte can push the position one past the end, hence >= and not
      // ==.
      if (pos_ >= end) return Bad(token);
      ++pos_;
      token.kind = Token::kString;
    } else if (IsDelimiter(c)) {
      // Reached by a closing parenthesis, a single > or a brace that starts no token here.
      return Bad(token);
    } else {
      while (pos_ < end && !IsWhite(text_->At(pos_)) && !IsDelimiter(text_->At(pos_))) ++pos_;
      token.text = text_->Text(token.begin, static_cast<size_t>(pos_ - token.begin));
      // Looks only at which characters occur, not at their order, which is enough to tell an
      // offset from a word such as "trailer" or "obj".
      const bool numeric = token.text.find_first_not_of("0123456789+-.") == std::string::npos;
      token.kind = numeric ? Token::kNumber : Token::kKeyword;
      return token;
    }
    token.text = text_->Text(token.begin, static_cast<size_t>(pos_ - token.begin));
    return token;
  }

 private:
  Token Bad(Token token) {
    token.kind = Token::kBad;
    // Jumps to the end so that a caller reading on gets kEnd and cannot pick up tokens in the
    // middle of damaged bytes.
    pos_ = text_->Size();
    return token;
  }
  // Comments are skipped like white space, up to the line break but not past it; the next round
  // takes that.
  void SkipSpace() {
    const uint64_t end = text_->Size();
    while (pos_ < end) {
      const char c = text_->At(pos_);
      if (IsWhite(c)) {
        ++pos_;
      } else if (c == '%') {
        while (pos_ < end && text_->At(pos_) != '\n' && text_->At(pos_) != '\r') ++pos_;
      } else {
        break;
      }
    }
  }

  SourceInput* text_;
  uint64_t pos_;
};

// Skips one value whose first token is `first`; false on malformed input.
bool SkipValue(Lexer& lexer, const Token& first) {
  if (first.kind == Token::kDictOpen || first.kind == Token::kArrayOpen) {
    // One counter serves dictionaries and arrays alike. For "<</A [1 2]>>" it goes 1, 2, 1, 0, and
    // the lexer stands behind the last bracket.
    int depth = 1;
    while (depth > 0) {
      const Token token = lexer.Next();
      if (token.kind == Token::kEnd || token.kind == Token::kBad) return false;
      if (token.kind == Token::kDictOpen || token.kind == Token::kArrayOpen) ++depth;
      if (token.kind == Token::kDictClose || token.kind == Token::kArrayClose) --depth;
    }
    return true;
  }
  if (first.kind == Token::kNumber) {
    // "N G R" is one value.
    Lexer probe(lexer);
    const Token generation = probe.Next();
    const Token r = probe.Next();
    // For "12 0 R" the lexer moves behind the R; for "12 /Next" it stays behind the 12, so the
    // name is still there to be read as the next key.
    if (generation.kind == Token::kNumber && r.kind == Token::kKeyword && r.text == "R") lexer = probe;
    return true;
  }
  // A closing bracket, the end or a bad token is no value, so a key without one ends the search in
  // FindTopLevelKey.
  return first.kind == Token::kName || first.kind == Token::kString || first.kind == Token::kKeyword;
}

// The offset of the top-level key `key` of the dictionary starting at the
// lexer's position, or npos.
uint64_t FindTopLevelKey(Lexer& lexer, const std::string& key) {
  if (lexer.Next().kind != Token::kDictOpen) return kNone;
  for (;;) {
    const Token name = lexer.Next();
    if (name.kind != Token::kName) return kNone;  // ">>" or malformed
    if (name.text == key) return name.begin;
    // Skipping whole values keeps keys of nested dictionaries out: in "<</A <</Encrypt 1>>
    // /Encrypt 5 0 R>>" the second one is found.
    if (!SkipValue(lexer, lexer.Next())) return kNone;
  }
}

// The offset of the "/Encrypt" key in the newest trailer (a classic trailer
// or a cross-reference stream's dictionary), or kNone. Reads the tail and
// the trailer only.
uint64_t FindNewestEncryptKey(SourceInput& data) {
  const uint64_t tailStart = data.Size() > 1024 ? data.Size() - 1024 : 0;
  const std::string tail = data.Text(tailStart, 1024);
  // The last "startxref" counts, since each incremental update appends its own behind the earlier
  // ones.
  const size_t found = tail.rfind("startxref");
  if (found == std::string::npos) return kNone;
  // 9 is the length of "startxref", so the next token is the offset.
  Lexer after(data, tailStart + found + 9);
  const Token offsetToken = after.Next();
  if (offsetToken.kind != Token::kNumber) return kNone;
  const unsigned long long offset = std::strtoull(offsetToken.text.c_str(), nullptr, 10);
  // An offset beyond the file gives kNone rather than an error; ParseSource then lets qpdf parse
  // the file as it is.
  if (offset >= data.Size()) return kNone;
  Lexer lexer(data, offset);
  const Token first = lexer.Next();
  if (first.kind == Token::kKeyword && first.text == "xref") {
    // Walks the table itself, whose tokens are numbers and the marks n and f; any other token
    // before "trailer" means the offset did not lead to a table.
    for (;;) {
      const Token token = lexer.Next();
      if (token.kind == Token::kKeyword && token.text == "trailer") break;
      if (token.kind != Token::kNumber && !(token.kind == Token::kKeyword && (token.text == "n" || token.text == "f"))) {
        return kNone;
      }
    }
    return FindTopLevelKey(lexer, "/Encrypt");
  }
  if (first.kind == Token::kNumber) {
    // A cross-reference stream starts like any object, "12 0 obj", and its dictionary does the
    // trailer's work.
    const Token generation = lexer.Next();
    const Token obj = lexer.Next();
    if (generation.kind != Token::kNumber || obj.kind != Token::kKeyword || obj.text != "obj") return kNone;
    return FindTopLevelKey(lexer, "/Encrypt");
  }
  return kNone;
}

std::string FilterOf(QPDFObjectHandle dict) {
  if (!dict.isDictionary()) return {};
  QPDFObjectHandle filter = dict.getKey("/Filter");
  // The name without its slash, as security handlers are looked up by it; empty when there is no
  // filter name.
  return filter.isName() ? filter.getName().substr(1) : std::string();
}

// The document gets its QPDF only after a successful parse, so a failed load leaves `doc->qpdf` as
// it was.
bool LoadInto(Document* doc, std::shared_ptr<InputSource> input, std::string* error) {
  auto qpdf = std::make_unique<QPDF>();
  // qpdf would otherwise print its warnings about damaged files to the error stream.
  qpdf->setSuppressWarnings(true);
  try {
    qpdf->processInputSource(std::move(input));
  } catch (QPDFExc& e) {
    // The reason without the file name and offset qpdf puts before it.
    *error = e.getErrorCode() == qpdf_e_password ? kPasswordReason : e.getMessageDetail();
    return false;
  } catch (std::exception& e) {
    *error = e.what();
    return false;
  }
  doc->qpdf = std::move(qpdf);
  return true;
}

// Why bytes that qpdf could not read are no document, in the words a user
// needs: what the file is instead, or what is wrong with the PDF. Reads only
// the head and the tail.
std::string UnreadableReason(SourceInput& source, const std::string& parserError) {
  // The tests go from the plainest cause to the vaguest: empty, compressed, without a PDF header,
  // locked, cut off, and only then damaged with the parser's own words.
  try {
    const uint64_t size = source.Size();
    if (size == 0) return "an empty file, not a PDF";
    const std::string head = source.Text(0, 4096);
    // The two bytes that every gzip file starts with.
    if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1F && static_cast<unsigned char>(head[1]) == 0x8B)
      return "a gzip-compressed file, not a PDF (decompress it first)";
    // Readers look for the header within the first kilobyte.
    if (head.substr(0, 1024).find("%PDF-") == std::string::npos) {
      bool text = true;
      for (size_t i = 0; i < head.size() && text; ++i) {
        const auto c = static_cast<unsigned char>(head[i]);
        // Bytes from 0x80 up pass, so UTF-8 text is still called text; one control byte other than
        // line breaks, tabs and form feeds makes it "not a PDF file".
        text = c >= 0x20 || c == '\n' || c == '\r' || c == '\t' || c == '\f';
      }
      return text ? "a text file, not a PDF" : "not a PDF file";
    }
    // Comes before the end marker test, because a file that only lacks its password should not be
    // called truncated.
    if (parserError == kPasswordReason) return parserError;
    const uint64_t tailStart = size > 1024 ? size - 1024 : 0;
    if (source.Text(tailStart, 1024).find("%%EOF") == std::string::npos) {
      return "a truncated PDF file: it ends after " + std::to_string(size) + " bytes without its end-of-file marker";
    }
    return "a damaged PDF file: " + parserError;
  } catch (std::exception& e) {
    return e.what();  // the bytes themselves cannot be read
  }
}

// ---- Crypt handler calls.

BinaryBuffer NewBuffer(std::string** bytes);
// Declared ahead because the buffers' handle set is defined further down, outside this unnamed
// namespace.
void DestroyBuffer(BinaryBuffer buffer);

// Runs one string or stream through the handler: beginDecrypt, seek if there is one, decryptStream
// for each piece, endDecrypt. The handler delivers the plain bytes by appending to the buffer, and
// `out` receives them only if every step succeeded. Empty input succeeds without a call.
bool Decrypt(const CryptHandlerCallbacks* table, void* context, uint32_t objNum, std::string_view in,
             std::string* out) {
  out->clear();
  if (in.empty()) return true;
  if (!table->beginDecrypt || !table->decryptStream || !table->endDecrypt) return false;
  std::string* bytes = nullptr;
  BinaryBuffer buffer = NewBuffer(&bytes);
  const uint32_t size = static_cast<uint32_t>(in.size());
  // Only a reservation, capped at the input's size, so a wrong answer from the handler cannot ask
  // for a huge block. The buffer still grows if more bytes come.
  if (table->decryptedSize) bytes->reserve(std::min<uint32_t>(table->decryptedSize(table->clientData, context, size), size));
  void* stream = table->beginDecrypt(table->clientData, context, objNum);
  if (table->seek) table->seek(table->clientData, stream, size);
  bool ok = true;
  // 150000 bytes go out as 65536, 65536 and 18928.
  for (size_t at = 0; at < in.size() && ok; at += kChunkSize) {
    const size_t n = std::min(kChunkSize, in.size() - at);
    ok = table->decryptStream(table->clientData, stream, reinterpret_cast<const uint8_t*>(in.data() + at),
                              static_cast<uint32_t>(n), buffer) != 0;
  }
  // The stream is ended even after a failure, so the handler's nesting stays balanced.
  ok = table->endDecrypt(table->clientData, stream, buffer) != 0 && ok;
  // Moved out before DestroyBuffer, since `bytes` points into the buffer object that call
  // releases.
  if (ok) *out = std::move(*bytes);
  DestroyBuffer(buffer);
  return ok;
}

// Two ways to the same result: the handler takes the data in pieces if beginEncrypt accepts the
// object, otherwise it fills one block whose size it names beforehand. `out` is cleared first, so
// `in` must not be a view of it.
bool Encrypt(const AttachedCrypt& crypt, QPDFObjGen og, std::string_view in, std::string* out) {
  out->clear();
  if (in.empty()) return true;
  const CryptHandlerCallbacks* table = crypt.table;
  const uint32_t objNum = static_cast<uint32_t>(og.getObj());
  const uint32_t generation = static_cast<uint32_t>(og.getGen());
  const uint32_t size = static_cast<uint32_t>(in.size());
  // A missing beginEncrypt and one that returns 0 both lead to the single-block way below.
  if (table->beginEncrypt && table->beginEncrypt(table->clientData, crypt.context, objNum, generation, size)) {
    if (!table->encryptStream || !table->endEncrypt) return false;
    std::string* bytes = nullptr;
    BinaryBuffer buffer = NewBuffer(&bytes);
    bool ok = true;
    for (size_t at = 0; at < in.size() && ok; at += kChunkSize) {
      const size_t n = std::min(kChunkSize, in.size() - at);
      ok = table->encryptStream(table->clientData, crypt.context, objNum, generation,
                                reinterpret_cast<const uint8_t*>(in.data() + at), static_cast<uint32_t>(n), buffer) != 0;
    }
    ok = table->endEncrypt(table->clientData, crypt.context, buffer) != 0 && ok;
    if (ok) *out = std::move(*bytes);
    DestroyBuffer(buffer);
    return ok;
  }
  if (!table->encryptedSize || !table->encryptBuffer) return false;
  // An upper bound for the block; the handler reports in `written` how much it used, and the
  // string is cut to that.
  const uint32_t capacity = table->encryptedSize(table->clientData, crypt.context, objNum, generation,
                                                 reinterpret_cast<const uint8_t*>(in.data()), size);
  out->assign(capacity, '\0');
  uint32_t written = 0;
  if (!table->encryptBuffer(table->clientData, crypt.context, objNum, generation,
                            reinterpret_cast<const uint8_t*>(in.data()), size,
                            reinterpret_cast<uint8_t*>(out->data()), &written) ||
      written > capacity) {
    out->clear();
    return false;
  }
  out->resize(written);
  return true;
}

bool IsType(QPDFObjectHandle object, const char* type) {
  // The type of a stream stands in its dictionary, so callers may pass either kind of object.
  QPDFObjectHandle dict = object.isStream() ? object.getDict() : object;
  return dict.isDictionary() && dict.getKey("/Type").isNameAndEquals(type);
}

// Decrypts the strings of a direct object tree in place, with the number of
// the indirect object that holds them.
bool DecryptStrings(QPDFObjectHandle object, const CryptHandlerCallbacks* table, void* context, uint32_t objNum) {
  std::string plain;
  if (object.isArray()) {
    const int n = object.getArrayNItems();
    for (int i = 0; i < n; ++i) {
      QPDFObjectHandle item = object.getArrayItem(i);
      // An indirect item has its own number and is reached through the cross-reference table in
      // DecryptDocument. Taking it here would use the wrong number and decrypt it twice.
      if (item.isIndirect()) continue;
      if (item.isString()) {
        if (!Decrypt(table, context, objNum, item.getStringValue(), &plain)) return false;
        object.setArrayItem(i, QPDFObjectHandle::newString(plain));
      } else if (!DecryptStrings(item, table, context, objNum)) {
        return false;
      }
    }
  } else if (object.isDictionary()) {
    // getKeys returns a set of its own, so replacing values inside the loop does not disturb it.
    for (const std::string& key : object.getKeys()) {
      QPDFObjectHandle item = object.getKey(key);
      if (item.isIndirect()) continue;
      if (item.isString()) {
        if (!Decrypt(table, context, objNum, item.getStringValue(), &plain)) return false;
        object.replaceKey(key, QPDFObjectHandle::newString(plain));
      } else if (!DecryptStrings(item, table, context, objNum)) {
        return false;
      }
    }
  }
  // Numbers, names and the like hold no string and count as success.
  return true;
}

bool DecryptStreamData(QPDFObjectHandle stream, const CryptHandlerCallbacks* table, void* context) {
  std::string plain;
  {
    // Raw means still compressed: encryption lies outside the stream's filters, so only that layer
    // comes off here. The inner block lets go of the cipher bytes before the plain ones are
    // stored.
    std::shared_ptr<Buffer> raw = stream.getRawStreamData();
    const std::string_view cipher(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
    if (!Decrypt(table, context, static_cast<uint32_t>(stream.getObjectID()), cipher, &plain)) return false;
  }
  QPDFObjectHandle dict = stream.getDict();
  // The same filter and parameters go back in, because the plain bytes are still encoded with
  // them.
  stream.replaceStreamData(plain, dict.getKey("/Filter"), dict.getKey("/DecodeParms"));
  return true;
}

bool DecryptDocument(Document* doc, const CryptHandlerCallbacks* table, void* context, bool encryptMetadata,
                     std::string* error) {
  // For a direct encryption dictionary this is the empty object number 0, which no object in use
  // has, so nothing is left out for it.
  const QPDFObjGen encryptOg = doc->encryptDict.isIndirect() ? doc->encryptDict.getObjGen() : QPDFObjGen();
  try {
    // A copy of the table, so the loops do not depend on qpdf's own while objects are being
    // replaced.
    const std::map<QPDFObjGen, QPDFXRefEntry> xref = doc->qpdf->getXRefTable();
    // Object streams first: the objects in them are read from their decrypted data.
    std::set<int> objectStreams;
    for (const auto& [og, entry] : xref) {
      // Type 2 entries lie inside an object stream, and the entry names that stream.
      if (entry.getType() == 2) objectStreams.insert(entry.getObjStreamNumber());
    }
    for (int number : objectStreams) {
      QPDFObjectHandle stream = doc->qpdf->getObject(number, 0);
      if (!stream.isStream() || !DecryptStreamData(stream, table, context)) {
        *error = "object stream " + std::to_string(number) + " cannot be decrypted";
        return false;
      }
    }
    for (const auto& [og, entry] : xref) {
      // Free entries hold nothing. The encryption dictionary is stored in the clear, and the
      // object streams were done above; a second pass would garble them.
      if (entry.getType() == 0 || og == encryptOg || objectStreams.count(og.getObj())) continue;
      QPDFObjectHandle object = doc->qpdf->getObject(og);
      const uint32_t objNum = static_cast<uint32_t>(og.getObj());
      if (object.isStream()) {
        // Cross-reference streams are not encrypted, as a reader needs them before it can decrypt
        // anything.
        if (IsType(object, "/XRef")) continue;
        // With /EncryptMetadata false the metadata stream is plain already, so decrypting it would
        // destroy it.
        if (!encryptMetadata && IsType(object, "/Metadata")) continue;
        // The strings in a stream's dictionary are encrypted under the stream's own object number,
        // like its data.
        if (!DecryptStrings(object.getDict(), table, context, objNum) || !DecryptStreamData(object, table, context)) {
          *error = "stream " + std::to_string(objNum) + " cannot be decrypted";
          return false;
        }
      } else if (object.isString()) {
        std::string plain;
        if (!Decrypt(table, context, objNum, object.getStringValue(), &plain)) {
          *error = "string " + std::to_string(objNum) + " cannot be decrypted";
          return false;
        }
        // A string that is itself an indirect object has no container to change in place, so the
        // whole object is replaced under its number.
        doc->qpdf->replaceObject(og, QPDFObjectHandle::newString(plain));
      } else if (!DecryptStrings(object, table, context, objNum)) {
        *error = "strings of object " + std::to_string(objNum) + " cannot be decrypted";
        return false;
      }
    }
  } catch (std::exception& e) {
    *error = e.what();
    return false;
  }
  return true;
}

// ---- The writer's temporary-stream providers.

// A provider the writer may call: its own record size and a GetStream slot.
const TempStreamProvider* UsableProvider(const TempStreamProvider* provider) {
  if (!provider) return nullptr;
  // The size has to match exactly. A provider that does not fit is noted and ignored, and the save
  // goes on without temporary files.
  if (provider->header.size != sizeof(TempStreamProvider) || !provider->getStream) {
    Host::Instance().Note("pdf.ProviderIgnored size " + std::to_string(provider->header.size));
    return nullptr;
  }
  return provider;
}

// One stream's bytes through the temporary file a provider gives for it:
// asked per stream, and released on every path, also when the save fails.
class ProvidedStream {
 public:
  ProvidedStream(const TempStreamProvider* provider, Document* doc, QPDFObjectHandle object)
      : provider_(provider), number_(object.getObjectID()) {
    if (provider_) {
      // A null answer means the provider wants no file for this stream; PassThrough then leaves
      // the bytes alone.
      stream_ = provider_->getStream(provider_->clientData, reinterpret_cast<PdfObject>(Wrap(doc, object)));
    }
  }
  ~ProvidedStream() {
    // releaseStream is optional, and it is called only for a stream that was given.
    if (stream_ && provider_->releaseStream) provider_->releaseStream(provider_->clientData, stream_);
  }
  // Not copyable, because two copies would both release the same stream.
  ProvidedStream(const ProvidedStream&) = delete;
  ProvidedStream& operator=(const ProvidedStream&) = delete;

  // Without a file the bytes stay as they are; with one they are written to
  // it and `data` becomes what reads back.
  bool PassThrough(std::string* data, std::string* error) {
    if (!stream_) return true;
    files::TempFile* file = files::GetTempFile(static_cast<FileStream>(stream_), "TempStreamProvider GetStream");
    std::string back;
    // The size is compared here for every save; only CopyStreamsThroughProvider compares the bytes
    // themselves too.
    if (!file || !file->Write(data->data(), data->size()) || !file->ReadAll(&back) || back.size() != data->size()) {
      *error = "the temporary file of stream " + std::to_string(number_) + " failed";
      return false;
    }
    Host::Instance().Note("pdf.TempStream " + std::to_string(number_));
    *data = std::move(back);
    return true;
  }

 private:
  const TempStreamProvider* provider_;
  int number_;
  void* stream_ = nullptr;
};

// ---- Where a save's bytes go.

// Passes a save's bytes on in order, in blocks of 1 MiB (the last one
// shorter), and counts them. After a failed block it passes nothing more.
class BlockWriter {
 public:
  // Keeps a reference to the output function, which therefore has to outlive the writer.
  explicit BlockWriter(const SaveOutput& output) : output_(output) { buffer_.reserve(kBlock); }
  void Put(const char* data, size_t size) {
    // Counts what was put in, not what has been passed on, so Offset is the position in the
    // finished file even while bytes wait in the buffer. WriteEncrypted takes its cross-reference
    // offsets from it.
    offset_ += size;
    while (size > 0 && !failed_) {
      // At least 1, since a full buffer is flushed at once. 2.5 MiB put into an empty buffer gives
      // two calls of 1 MiB and leaves half a MiB waiting.
      const size_t n = std::min(size, kBlock - buffer_.size());
      buffer_.append(data, n);
      data += n;
      size -= n;
      if (buffer_.size() == kBlock) Flush();
    }
  }
  void Put(std::string_view text) { Put(text.data(), text.size()); }
  // Has to be called once at the end to pass on the last, shorter block. A failure sticks: from
  // then on it returns false and the output is not called again.
  bool Flush() {
    if (!failed_ && !buffer_.empty()) failed_ = !output_(buffer_.data(), buffer_.size());
    buffer_.clear();
    return !failed_;
  }
  uint64_t Offset() const { return offset_; }
  bool Failed() const { return failed_; }

 private:
  static constexpr size_t kBlock = size_t{1} << 20;
  const SaveOutput& output_;
  std::string buffer_;
  uint64_t offset_ = 0;
  bool failed_ = false;
};

// qpdf's writer into a BlockWriter.
class WriterPipeline : public Pipeline {
 public:
  // No next pipeline: the chain ends here.
  explicit WriterPipeline(BlockWriter& out) : Pipeline("save output", nullptr), out_(out) {}
  // Cannot report a failure to qpdf. BlockWriter remembers it and drops the rest, and WritePlain
  // learns of it from Flush.
  void write(unsigned char const* data, size_t len) override { out_.Put(reinterpret_cast<const char*>(data), len); }
  void finish() override {}

 private:
  BlockWriter& out_;
};

// ---- The serializer of saves through a crypt handler.

std::string HexString(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out = "<";
  for (unsigned char c : bytes) {
    // High half first: byte 0x1F becomes "1F". Hexadecimal needs no escapes, which suits encrypted
    // bytes that can take any value.
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out + ">";
}

// Writes a direct value; strings are encrypted with `og` unless `crypt` is null.
bool Serialize(QPDFObjectHandle object, const AttachedCrypt* crypt, QPDFObjGen og, std::string* out,
               bool top = false) {
  // `top` is set for the object being written itself. It is indirect, and without the flag its
  // body would be just a reference to itself.
  if (!top && object.isIndirect()) {
    *out += std::to_string(object.getObjectID()) + " " + std::to_string(object.getGeneration()) + " R";
    return true;
  }
  switch (object.getTypeCode()) {
    case ::ot_string: {
      std::string bytes = object.getStringValue();
      // The string is fetched a second time for the input because Encrypt clears `bytes` before it
      // reads.
      if (crypt && !Encrypt(*crypt, og, object.getStringValue(), &bytes)) return false;
      *out += HexString(bytes);
      return true;
    }
    case ::ot_array: {
      *out += "[";
      const int n = object.getArrayNItems();
      for (int i = 0; i < n; ++i) {
        *out += ' ';
        if (!Serialize(object.getArrayItem(i), crypt, og, out)) return false;
      }
      *out += " ]";
      return true;
    }
    case ::ot_dictionary: {
      *out += "<<";
      for (const std::string& key : object.getKeys()) {
        QPDFObjectHandle value = object.getKey(key);
        // In PDF a key with a null value equals a missing key, so it is dropped. A reference is
        // kept even if its target is null.
        if (value.isNull() && !value.isIndirect()) continue;
        *out += ' ' + QPDFObjectHandle::newName(key).unparse() + ' ';
        if (!Serialize(value, crypt, og, out)) return false;
      }
      *out += " >>";
      return true;
    }
    case ::ot_null:
    case ::ot_boolean:
    case ::ot_integer:
    case ::ot_real:
    case ::ot_name:
      *out += object.unparse();
      return true;
    // A stream ends up here on purpose: WriteEncrypted writes its data itself and passes only the
    // dictionary.
    default:
      return false;
  }
}

std::string RandomId() {
  std::string id(16, '\0');
  QUtil::initializeWithRandomBytes(reinterpret_cast<unsigned char*>(id.data()), id.size());
  return id;
}

// Writes object by object into `out`: only one object's bytes are held at a time.
bool WriteEncrypted(Document* doc, const AttachedCrypt& crypt, BlockWriter& out, std::string* error) {
  QPDF& qpdf = *doc->qpdf;
  QPDFObjectHandle trailer = qpdf.getTrailer();
  QPDFObjectHandle encryptDict = crypt.encryptDict;
  if (!encryptDict.isDictionary()) {
    *error = "the crypt handler has no encryption dictionary";
    return false;
  }
  // Made indirect before the objects are listed, so the dictionary is written as one of them and
  // can be told by its number and left unencrypted.
  if (!encryptDict.isIndirect()) encryptDict = qpdf.makeIndirectObject(encryptDict);
  const QPDFObjGen encryptOg = encryptDict.getObjGen();
  const TempStreamProvider* tempProvider = UsableProvider(doc->writer.tempProvider);

  // Compared as text, which works for these one-digit versions: 1.3 is raised to 1.4, while 1.7
  // and 2.0 stay.
  const std::string version = std::max(qpdf.getPDFVersion(), std::string("1.4"));
  // The comment line of four bytes above 127 marks the file as binary for programs that would
  // otherwise convert line ends.
  out.Put("%PDF-" + version + "\n%\xE2\xE3\xCF\xD3\n");
  std::map<int, std::pair<uint64_t, int>> offsets;  // object number -> offset, generation
  std::string text;
  for (QPDFObjectHandle object : qpdf.getAllObjects()) {
    const QPDFObjGen og = object.getObjGen();
    if (object.isNull()) continue;  // deleted
    // The objects held in object streams are written one by one as ordinary objects, and a classic
    // table follows at the end, so both kinds of container have become useless.
    if (object.isStream() && (IsType(object, "/XRef") || IsType(object, "/ObjStm"))) continue;
    // Mirrors what DecryptDocument leaves alone, so the file can be opened again the same way.
    const bool plain = og == encryptOg || (!crypt.encryptMetadata && IsType(object, "/Metadata"));
    const AttachedCrypt* strings = plain ? nullptr : &crypt;
    // Taken before the object's first byte goes out, because the table has to point at its number.
    offsets[og.getObj()] = {out.Offset(), og.getGen()};
    text = std::to_string(og.getObj()) + " " + std::to_string(og.getGen()) + " obj\n";
    if (object.isStream()) {
      std::string data;
      {
        // Raw again: the data is encrypted in its filtered form, the reverse of DecryptStreamData.
        std::shared_ptr<Buffer> raw = object.getRawStreamData();
        const std::string_view stored(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
        if (plain) {
          data.assign(stored);
        } else if (!Encrypt(crypt, og, stored, &data)) {
          *error = "stream " + std::to_string(og.getObj()) + " cannot be encrypted";
          return false;
        }
      }
      // Asked after the encryption, so the provider's file gets the bytes as they will stand in
      // the saved file.
      ProvidedStream provided(tempProvider, doc, object);
      if (!provided.PassThrough(&data, error)) return false;
      // A copy, so that the new /Length does not change the open document. The length is that of
      // the encrypted bytes, which may differ from the plain ones.
      QPDFObjectHandle dict = object.getDict().shallowCopy();
      dict.replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(data.size())));
      if (!Serialize(dict, strings, og, &text)) {
        *error = "object " + std::to_string(og.getObj()) + " cannot be written";
        return false;
      }
      text += "\nstream\n";
      out.Put(text);
      out.Put(data);
      out.Put("\nendstream\nendobj\n");
    } else {
      if (!Serialize(object, strings, og, &text, true)) {
        *error = "object " + std::to_string(og.getObj()) + " cannot be written";
        return false;
      }
      text += "\nendobj\n";
      out.Put(text);
    }
    // The failure shows once a block has been passed on, so a full disk stops the save here
    // instead of after all objects.
    if (out.Failed()) {
      *error = "the output failed";
      return false;
    }
  }
  // One more than the highest number, which the ordered map has last; the table starts at object
  // 0.
  const int size = offsets.empty() ? 1 : offsets.rbegin()->first + 1;
  const uint64_t xrefOffset = out.Offset();
  // Object 0 is the head of the free list and by the standard has generation 65535.
  out.Put("xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n");
  char entry[32];
  for (int number = 1; number < size; ++number) {
    auto it = offsets.find(number);
    if (it == offsets.end()) {
      // Numbers without an object become free entries: with objects 1 and 3 the size is 4 and
      // entry 2 is free. Closing the gap would renumber objects, and the handler's keys depend on
      // the numbers.
      out.Put("0000000000 00000 f \n");
    } else {
      // Exactly 20 bytes with the space and line break at its end, because readers find an entry
      // by multiplying.
      std::snprintf(entry, sizeof entry, "%010llu %05d n \n", static_cast<unsigned long long>(it->second.first),
                    it->second.second);
      out.Put(entry);
    }
  }
  // Built anew with only these keys, so no /Prev from the source points to a table that this file
  // does not have.
  QPDFObjectHandle written = QPDFObjectHandle::newDictionary();
  written.replaceKey("/Size", QPDFObjectHandle::newInteger(size));
  written.replaceKey("/Root", trailer.getKey("/Root"));
  if (trailer.getKey("/Info").isDictionary()) written.replaceKey("/Info", trailer.getKey("/Info"));
  written.replaceKey("/Encrypt", encryptDict);
  QPDFObjectHandle id = trailer.getKey("/ID");
  // An identifier of two parts is kept as it is; otherwise one random value stands for both, as in
  // a file saved for the first time.
  if (!id.isArray() || id.getArrayNItems() != 2) {
    id = QPDFObjectHandle::newArray();
    const std::string first = RandomId();
    id.appendItem(QPDFObjectHandle::newString(first));
    id.appendItem(QPDFObjectHandle::newString(first));
  }
  written.replaceKey("/ID", id);
  text = "trailer\n";
  // Without a crypt, since strings in the trailer, such as /ID, are not encrypted.
  Serialize(written, nullptr, QPDFObjGen(), &text);
  text += "\nstartxref\n" + std::to_string(xrefOffset) + "\n%%EOF\n";
  out.Put(text);
  if (!out.Flush()) {
    *error = "the output failed";
    return false;
  }
  return true;
}

// The copy provider, asked per stream before a plain save: a stream it
// gives a file for is written there and its data read back for the save.
bool CopyStreamsThroughProvider(Document* doc, std::string* error) {
  const TempStreamProvider* provider = UsableProvider(doc->writer.copyProvider);
  if (!provider) return true;
  for (QPDFObjectHandle object : doc->qpdf->getAllObjects()) {
    // These containers are left alone because qpdf's writer makes its own.
    if (!object.isStream() || IsType(object, "/XRef") || IsType(object, "/ObjStm")) continue;
    ProvidedStream provided(provider, doc, object);
    std::shared_ptr<Buffer> raw = object.getRawStreamData();
    std::string data(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
    if (!provided.PassThrough(&data, error)) return false;
    // A copy must not alter anything, so the save is given up if even one byte came back
    // different.
    if (data.size() != raw->getSize() || std::memcmp(data.data(), raw->getBuffer(), data.size()) != 0) {
      *error = "stream " + std::to_string(object.getObjectID()) + " read back changed";
      return false;
    }
    QPDFObjectHandle dict = object.getDict();
    // The document now holds the data in memory, and the provider's file can be released at the
    // end of this round.
    object.replaceStreamData(data, dict.getKey("/Filter"), dict.getKey("/DecodeParms"));
  }
  return true;
}

// A plain save by qpdf into `out`.
bool WritePlain(Document* doc, BlockWriter& out, std::string* error) {
  try {
    // Inside the try, since reading a stream's raw data can throw as well.
    if (!CopyStreamsThroughProvider(doc, error)) return false;
    WriterPipeline pipeline(out);
    QPDFWriter writer(*doc->qpdf);
    writer.setOutputPipeline(&pipeline);
    // Decides whether a file protected by the standard handler stays protected or is saved in the
    // clear.
    writer.setPreserveEncryption(doc->writer.keepStandardSecurity);
    writer.write();
  } catch (std::exception& e) {
    *error = e.what();
    return false;
  }
  // Passes on the last block and also reports a block that failed earlier, which the writer above
  // could not see.
  if (!out.Flush()) {
    *error = "the output failed";
    return false;
  }
  return true;
}

// True when a crypt handler is attached, as OpenThroughSecurityHandler does it; otherwise qpdf
// writes the file.
bool Encrypting(const Document* doc) { return doc->writer.crypt && doc->writer.crypt->table; }

}  // namespace

// ---- Binary buffers: bytes a crypt handler appends to.
struct BinaryBufferObject {
  // Decrypt and Encrypt read it through the pointer from NewBuffer, while the crypt handler fills
  // it through BinaryBufferAppend.
  std::string bytes;
};
HandleSet<BinaryBufferObject>& BinaryBuffers() {
  static auto* set = new HandleSet<BinaryBufferObject>("BinaryBuffer");
  return *set;
}
namespace {
// The pointer handed back lies inside the buffer object and is valid until DestroyBuffer.
BinaryBuffer NewBuffer(std::string** bytes) {
  BinaryBuffer buffer = BinaryBuffers().Make<BinaryBuffer>();
  *bytes = &BinaryBuffers().Get(buffer, "HostBinaryBufferNew")->bytes;
  return buffer;
}
void DestroyBuffer(BinaryBuffer buffer) { BinaryBuffers().Release(buffer, "HostBinaryBufferDestroy"); }
}  // namespace

void BinaryBufferAppend(BinaryBuffer buffer, const uint8_t* data, uint32_t size) {
  auto* object = BinaryBuffers().Get(buffer, "HostBinaryBufferAppend");
  // A size of 0 is accepted quietly, even without data; only a missing pointer with a size is an
  // error.
  if (!object || size == 0) return;
  if (!data) {
    Host::Instance().HandleError("HostBinaryBufferAppend without data");
    return;
  }
  object->bytes.append(reinterpret_cast<const char*>(data), size);
}

Document::Document() { writer.doc = this; }

Document::~Document() {
  std::lock_guard lock(LiveMutex());
  // Takes the document's handles out of the live set while the objects still exist; they are freed
  // after this body. From then on Get reports such a handle as dead instead of reading freed
  // memory.
  for (const auto& object : objects) Live().erase(object.get());
}

// Makes a new handle on each call, even for the same PDF object, so two handles can be unequal and
// still name one object. A document's handles live as long as it does; without a document they go
// to the free-standing list until ReleaseFree.
Object* Wrap(Document* doc, QPDFObjectHandle handle, bool reference) {
  auto object = std::make_unique<Object>();
  object->handle = std::move(handle);
  object->doc = doc;
  object->reference = reference;
  Object* raw = object.get();
  // One lock covers both steps, so no other thread sees the handle as live before it has an owner.
  std::lock_guard lock(LiveMutex());
  Live().insert(raw);
  if (doc) {
    doc->objects.push_back(std::move(object));
  } else {
    FreeObjects().push_back(std::move(object));
  }
  return raw;
}

// A null handle returns null without a message, unlike Attachment::Live; only a dead one is
// reported, after the lock has been let go.
Object* Get(const void* handle, const char* operation) {
  auto* object = static_cast<const Object*>(handle);
  {
    std::lock_guard lock(LiveMutex());
    if (object && Live().count(object)) return const_cast<Object*>(object);
  }
  if (object) Host::Instance().HandleError(std::string(operation) + " on a dead PdfObject");
  return nullptr;
}

void ReleaseFree(const void* handle, const char* operation) {
  Object* object = Get(handle, operation);
  // Objects of a document belong to it and go with it.
  if (!object || object->doc) return;
  // Locked only now, because Get takes the same mutex, which cannot be locked twice by one thread.
  std::lock_guard lock(LiveMutex());
  Live().erase(object);
  auto& objects = FreeObjects();
  for (auto it = objects.begin(); it != objects.end(); ++it) {
    if (it->get() == object) {
      objects.erase(it);
      break;
    }
  }
}

// The count goes up here and down in DestroyParser, so a parser must be destroyed through that
// function and not by delete.
Parser* NewParser() {
  auto* parser = new Parser;
  Host::Instance().CountHandle("PdfParser", +1);
  return parser;
}

void DestroyParser(Parser* parser) {
  Host::Instance().CountHandle("PdfParser", -1);
  // The parser owns its document, so the document and its handles go with it.
  delete parser;
}

Parser* NewEmptyParser() {
  Parser* parser = NewParser();
  auto doc = std::make_unique<Document>();
  doc->parser = parser;
  doc->qpdf = std::make_unique<QPDF>();
  doc->qpdf->emptyPDF();
  parser->doc = std::move(doc);
  // There is nothing to read and so nothing to fail: the parser counts as parsed at once.
  parser->status = kParseOk;
  return parser;
}

// The PDF permission bits: the security handler's, the standard handler's
// /P, or all for a plain file.
uint32_t Permissions(Document* doc) {
  if (doc->securityHandler) {
    const auto* handler = doc->securityHandler;
    // A handler that cannot say grants nothing: 0 has no permission bit set.
    return handler->getPermissions ? handler->getPermissions(handler->clientData, doc->securityContext) : 0;
  }
  int revision = 0;
  int permissions = 0;
  // /P is a signed number, and the cast keeps its bits: -4 becomes 0xFFFFFFFC.
  if (doc->qpdf && doc->qpdf->isEncrypted(revision, permissions)) return static_cast<uint32_t>(permissions);
  // Every bit but the lowest two, which PDF reserves as 0.
  return 0xFFFFFFFCu;
}

// After a plug-in's handler has decrypted the document qpdf does not see it as encrypted, hence
// the separate flag.
bool IsSecured(Document* doc) { return doc->decrypted || (doc->qpdf && doc->qpdf->isEncrypted()); }

bool HasPages(Document* doc, std::string* error) {
  try {
    QPDFObjectHandle root = doc->qpdf->getTrailer().getKey("/Root");
    if (!root.isDictionary()) {
      *error = "a damaged PDF file: it has no catalog";
      return false;
    }
    // qpdf reads the whole page tree here, and what it throws on a broken one is turned into the
    // message below.
    if (doc->qpdf->getAllPages().empty()) {
      // An empty page tree, well formed, is a document without pages yet; a
      // missing or broken one is damage that leaves nothing to show.
      QPDFObjectHandle pages = root.getKey("/Pages");
      const bool emptyTree = pages.isDictionary() && pages.getKey("/Kids").isArray() &&
                             pages.getKey("/Kids").getArrayNItems() == 0;
      if (!emptyTree) {
        *error = "a damaged PDF file: its page tree holds no page";
        return false;
      }
    }
  } catch (std::exception& e) {
    *error = std::string("a damaged PDF file: ") + e.what();
    return false;
  }
  return true;
}

int32_t ParseSource(Parser* parser, std::shared_ptr<ByteSource> source, const std::string& description,
                    std::string* reason) {
  auto doc = std::make_unique<Document>();
  doc->parser = parser;
  // The old document goes first and the status is set to failed, so each early return leaves the
  // parser in that state; only the three successful ends change it.
  parser->doc.reset();
  parser->status = kParseFailed;
  std::string error;
  auto plain = std::make_shared<SourceInput>(source, description);
  // Called right after a failed load, while `error` holds the parser's words. The caller gets the
  // version for users, the note keeps the original.
  auto failed = [&]() {
    Host::Instance().Note("pdf.ParseFailed " + error);
    if (reason) *reason = UnreadableReason(*plain, error);
    return parser->status;
  };
  uint64_t encryptKey = kNone;
  try {
    encryptKey = FindNewestEncryptKey(*plain);
  } catch (std::exception&) {
    // The parse below meets the same unreadable bytes and says so.
  }
  // No key in the newest trailer, or none that could be found; qpdf then reads the file as it is.
  if (encryptKey == kNone) {
    if (!LoadInto(doc.get(), plain, &error)) return failed();
    // Encrypted with the standard handler, which qpdf reads itself.
    QPDFObjectHandle encrypt = doc->qpdf->getTrailer().getKey("/Encrypt");
    if (encrypt.isDictionary()) {
      doc->encryptDict = encrypt;
      doc->filter = FilterOf(encrypt);
    }
    parser->doc = std::move(doc);
    return parser->status = kParseOk;
  }
  // The same source again, with the key's name replaced at its offset, so qpdf takes the file for
  // an unencrypted one and hands out strings and streams as stored.
  if (!LoadInto(doc.get(), std::make_shared<SourceInput>(source, description, encryptKey, kHiddenEncryptKey),
                &error)) {
    return failed();
  }
  QPDFObjectHandle trailer = doc->qpdf->getTrailer();
  QPDFObjectHandle encrypt = trailer.getKey(kHiddenEncryptKey);
  const std::string filter = FilterOf(encrypt);
  // qpdf can decrypt the standard filter itself, but only if it sees the key, so the file is
  // loaded a second time unchanged. A fresh Document is needed because the first was parsed as if
  // unencrypted.
  if (filter == "Standard" || !encrypt.isDictionary()) {
    doc = std::make_unique<Document>();
    doc->parser = parser;
    if (!LoadInto(doc.get(), std::make_shared<SourceInput>(source, description), &error)) return failed();
    encrypt = doc->qpdf->getTrailer().getKey("/Encrypt");
    if (encrypt.isDictionary()) {
      doc->encryptDict = encrypt;
      doc->filter = FilterOf(encrypt);
    }
    parser->doc = std::move(doc);
    return parser->status = kParseOk;
  }
  // The trailer shows the key under its own name again.
  trailer.replaceKey("/Encrypt", trailer.getKey(kHiddenEncryptKey));
  // Without this the invented name would stay in the trailer as a second entry.
  trailer.removeKey(kHiddenEncryptKey);
  doc->encryptDict = encrypt;
  doc->filter = filter;
  parser->doc = std::move(doc);
  // The structure is readable, but strings and streams are still encrypted;
  // OpenThroughSecurityHandler has to succeed before the content is used.
  return parser->status = kParseNeedsHandler;
}

int32_t ParseBytes(Parser* parser, std::string bytes, const std::string& description, std::string* reason) {
  // The bytes are moved into a source the document's input shares, so they stay available for
  // streams read later.
  return ParseSource(parser, std::make_shared<MemorySource>(std::move(bytes)), description, reason);
}

// qpdf reads stream data from the source when it is asked for. Storing each stream's raw bytes in
// the document ends that, at the price of holding them all in memory.
void DetachFromSource(Document* doc) {
  if (!doc || !doc->qpdf) return;
  for (QPDFObjectHandle object : doc->qpdf->getAllObjects()) {
    if (!object.isStream()) continue;
    QPDFObjectHandle dict = object.getDict();
    object.replaceStreamData(object.getRawStreamData(), dict.getKey("/Filter"), dict.getKey("/DecodeParms"));
  }
}

// Finds the plug-in's table by the filter name, lets it open the document, and decrypts everything
// with the crypt handler it gives. The document's security fields are set only after that
// succeeded.
bool OpenThroughSecurityHandler(Document* doc, std::string* error) {
  const auto* handler = static_cast<const SecurityHandlerCallbacks*>(
      Host::Instance().CallableTable("SecurityHandler", doc->filter));
  // A larger table is accepted, as it starts with the fields used here; a smaller one would be
  // read past its end.
  if (!handler || handler->header.size < sizeof(SecurityHandlerCallbacks) || !handler->open ||
      !handler->getCryptHandler) {
    *error = "protected by the security handler of the filter " + doc->filter + ", which no loaded plug-in provides";
    return false;
  }
  Object* encryptDict = Wrap(doc, doc->encryptDict);
  void* context = handler->open(handler->clientData, 0, reinterpret_cast<PdfDict>(encryptDict),
                                reinterpret_cast<HostPdfDoc>(doc));
  // A null context is the handler's refusal, told apart from a missing handler so that the user
  // learns which plug-in said no.
  if (!context) {
    const std::string plugin = Host::Instance().PluginOfTable(handler);
    *error = "protected by " + (plugin.empty() ? std::string("a plug-in") : "the plug-in " + plugin) +
             ", whose security handler of the filter " + doc->filter + " refused to open it";
    return false;
  }
  int32_t unused = 0;
  const CryptHandlerCallbacks* crypt = handler->getCryptHandler(handler->clientData, context, &unused);
  if (!crypt || crypt->header.size < sizeof(CryptHandlerCallbacks)) {
    *error = "the security handler of " + doc->filter + " gave no crypt handler";
    return false;
  }
  QPDFObjectHandle encryptMetadata = doc->encryptDict.getKey("/EncryptMetadata");
  // A missing or malformed entry counts as true, the default in PDF.
  const bool metadata = !(encryptMetadata.isBool() && !encryptMetadata.getBoolValue());
  if (!DecryptDocument(doc, crypt, context, metadata, error)) return false;
  doc->decrypted = true;
  doc->securityHandler = handler;
  doc->securityContext = context;
  // A save of the still protected document encrypts through the same handler.
  auto attached = std::make_unique<AttachedCrypt>();
  attached->table = crypt;
  attached->context = context;
  attached->encryptDict = doc->encryptDict;
  attached->encryptMetadata = metadata;
  // From now on Encrypting is true, and SerializeDocument takes the way through WriteEncrypted.
  doc->writer.crypt = std::move(attached);
  return true;
}

// Writes through the system's file functions, as a viewer's save does: a
// read-only target, a file another program holds or a full disk fail the
// save as they would there, and the target stays as it was. The bytes go
// to the temporary file as they are made.
bool SaveDocument(Document* doc, const std::string& nativePath, std::string* error) {
  if (!doc || !doc->qpdf) {
    *error = "no document";
    return false;
  }
  const std::filesystem::path target(nativePath);
  std::error_code ec;
  if (std::filesystem::is_directory(target, ec)) {
    *error = "the target is a folder";
    return false;
  }
  // A temporary file beside the target, renamed over it only when complete.
  std::u16string temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  // For doc.pdf and process 42 the first name is ".doc.pdf.42-0.save". The same folder keeps the
  // final rename within one file system.
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    const std::string name =
        (target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "-" +
                                 std::to_string(attempt) + ".save"))
            .string();
    temp = qw::NativePathToWin(name);
    // CREATE_NEW fails on an existing file, so the leftovers of another save are not overwritten;
    // the next number is tried instead.
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Any other error, such as a folder without write access, would be the same for each name, so
    // it ends the loop.
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    *error = "cannot create a temporary file beside " + nativePath + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  std::string writeError;
  const SaveOutput output = [&](const char* data, size_t size) {
    DWORD written = 0;
    // A short write counts as a failure, as it would leave a hole in the file.
    if (WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) && written == size) return true;
    writeError = "cannot write " + nativePath + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  };
  bool ok = SerializeDocument(doc, output, error);
  // The system's error says more than the "the output failed" that the serializer reports for the
  // same event.
  if (!ok && !writeError.empty()) *error = writeError;
  // Closed before the rename, since the file was opened without sharing and could not be moved
  // while open.
  CloseHandle(file);
  const std::u16string targetWin = qw::NativePathToWin(nativePath);
  if (ok && !MoveFileExW(temp.c_str(), targetWin.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    *error = "cannot replace " + nativePath + " (error " + std::to_string(GetLastError()) + ")";
    ok = false;
  }
  // Covers a failed write and a failed rename alike; the target has not been touched in either
  // case.
  if (!ok) DeleteFileW(temp.c_str());
  return ok;
}

bool SerializeDocument(Document* doc, const SaveOutput& output, std::string* error) {
  if (!doc || !doc->qpdf) {
    *error = "no document";
    return false;
  }
  BlockWriter out(output);
  // WritePlain catches its own exceptions; WriteEncrypted does not, which is what the try below is
  // for.
  if (!Encrypting(doc)) return WritePlain(doc, out, error);
  try {
    return WriteEncrypted(doc, *doc->writer.crypt, out, error);
  } catch (std::exception& e) {
    *error = e.what();
    return false;
  }
}

}  // namespace qhost::pdf
