// Cover documents: the payload reader (227) and writer (228) of the
// embedded-payload form (an ISO 32000-2 unencrypted wrapper document), the
// wrapper writer (144) of the classic form (a cover appended after the
// payload, its offsets counted from the payload's first byte), and parsing
// through a byte source (91/5).
//
// Both writers use the serializer below rather than QPDFWriter: QPDFWriter
// holds every stream's data in memory to learn its length, while a payload
// has to pass from its reader to the sink in blocks, and the classic form
// needs every offset shifted by the payload's length. The serializer writes
// the objects reachable from the trailer, renumbered from 1, without object
// streams, and a classic cross-reference table.
#include <qpdf/Buffer.hh>
#include <qpdf/QPDFNameTreeObjectHelper.hh>
#include <qpdf/QUtil.hh>

#include <charconv>
#include <climits>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <stdexcept>

#include "FileObjects.h"
#include "Handles.h"
#include "PdfModel.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace qhost {
namespace {

using pdf::Document;

constexpr uint32_t kPayloadBlock = 4u << 20;   // payload bytes read and extracted per block
constexpr uint32_t kUnknownPayloadSize = UINT32_MAX;
constexpr size_t kOutputBlock = size_t{1} << 20;  // bytes handed to a sink per call

// The catalog's key for the writers' tagged items: a dictionary of byte
// strings keyed "T<tag in decimal>". The classic form keeps the same
// dictionary inside the trailer's "Wrapper".
constexpr const char* kTaggedDataKey = "/QueltTaggedData";

template <class Entry>
typename Entry::Fn HostEntry() {
  return reinterpret_cast<typename Entry::Fn>(Host::Instance().Resolve(Entry::category, Entry::selector, 0));
}

// ---- Output: a qpdf pipeline that hands its bytes to a sink in blocks.

struct SinkFailure : std::runtime_error {
  SinkFailure() : std::runtime_error("the sink refused the bytes") {}
};

class BlockOutput : public Pipeline {
 public:
  // `flush` gets each block with its offset from the first byte written.
  using Sink = std::function<bool(const unsigned char* data, uint64_t offset, size_t size)>;
  explicit BlockOutput(Sink flush) : Pipeline("cover output", nullptr), flush_(std::move(flush)) {
    block_.reserve(kOutputBlock);
  }

  void write(unsigned char const* data, size_t len) override {
    if (failed_) throw SinkFailure();
    while (len > 0) {
      const size_t n = std::min(len, kOutputBlock - block_.size());
      block_.append(reinterpret_cast<const char*>(data), n);
      data += n;
      len -= n;
      if (block_.size() == kOutputBlock) Flush();
    }
  }
  void finish() override {
    if (failed_) throw SinkFailure();
    if (!block_.empty()) Flush();
  }
  void Text(std::string_view text) { write(reinterpret_cast<const unsigned char*>(text.data()), text.size()); }
  // Bytes written so far, flushed or not.
  uint64_t Position() const { return flushed_ + block_.size(); }
  bool Failed() const { return failed_; }

 private:
  void Flush() {
    if (!flush_(reinterpret_cast<const unsigned char*>(block_.data()), flushed_, block_.size())) {
      failed_ = true;
      throw SinkFailure();
    }
    flushed_ += block_.size();
    block_.clear();
  }

  Sink flush_;
  std::string block_;
  uint64_t flushed_ = 0;
  bool failed_ = false;
};

struct PayloadTooLarge : std::runtime_error {
  PayloadTooLarge() : std::runtime_error("the payload decodes past its limit") {}
};

// Passes bytes on and counts them; finishing does not finish the target, so
// qpdf's end of one stream does not flush the whole output. Bytes that would
// take the count past `limit` stop the stream that produces them.
class Forward : public Pipeline {
 public:
  explicit Forward(Pipeline* target, uint64_t limit = UINT64_MAX)
      : Pipeline("cover stream", nullptr), target_(target), limit_(limit) {}
  void write(unsigned char const* data, size_t len) override {
    if (exceeded_ || len > limit_ - count_) {
      exceeded_ = true;
      throw PayloadTooLarge();
    }
    target_->write(data, len);
    count_ += len;
  }
  void finish() override {}
  uint64_t Count() const { return count_; }
  bool Exceeded() const { return exceeded_; }

 private:
  Pipeline* target_;
  uint64_t limit_;
  uint64_t count_ = 0;
  bool exceeded_ = false;
};

// ---- The payload of a payload writer: read from its FileRead in blocks,
// looked up by handle each time, so a reader destroyed early is a failure
// and not a dangling pointer.
class PayloadProvider : public QPDFObjectHandle::StreamDataProvider {
 public:
  PayloadProvider(FileRead reader, uint32_t size) : StreamDataProvider(true), reader_(reader), size_(size) {}
  bool provideStreamData(QPDFObjGen const&, Pipeline* pipeline, bool, bool) override {
    std::string block;
    for (uint32_t at = 0; at < size_;) {
      files::Reader* reader = files::GetReader(reader_, "HostPayloadWriterStart");
      if (!reader) return false;
      const uint32_t n = std::min(kPayloadBlock, size_ - at);
      block.resize(n);
      if (!reader->Read(block.data(), at, n)) return false;
      pipeline->write(reinterpret_cast<const unsigned char*>(block.data()), n);
      at += n;
    }
    return true;
  }

 private:
  FileRead reader_;
  uint32_t size_;
};

// ---- The serializer.

class Serializer {
 public:
  // `base`: where the first byte written stands in the finished file.
  Serializer(QPDF& qpdf, BlockOutput& out, uint64_t base) : qpdf_(qpdf), out_(out), base_(base) {}

  // A stream whose data comes from a provider of known length.
  void SetKnownLength(QPDFObjGen og, uint64_t length) { known_[og] = length; }

  // Writes the header, every object reachable from the trailer's /Root and
  // /Info, the cross-reference table and a trailer with `extra` keys added.
  // False with the reason on an object that cannot be written.
  bool Write(const std::string& version, QPDFObjectHandle extra, std::string* error) {
    QPDFObjectHandle trailer = qpdf_.getTrailer();
    QPDFObjectHandle root = trailer.getKey("/Root");
    if (!root.isIndirect() || !root.isDictionary()) {
      *error = "the document has no catalog";
      return false;
    }
    QPDFObjectHandle written = QPDFObjectHandle::newDictionary();
    written.replaceKey("/Root", root);
    QPDFObjectHandle info = trailer.getKey("/Info");
    if (info.isDictionary()) written.replaceKey("/Info", info);
    QPDFObjectHandle id = trailer.getKey("/ID");
    if (!id.isArray() || id.getArrayNItems() != 2 || !id.getArrayItem(0).isString() ||
        !id.getArrayItem(1).isString()) {
      std::string bytes(16, '\0');
      QUtil::initializeWithRandomBytes(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
      id = QPDFObjectHandle::newArray();
      id.appendItem(QPDFObjectHandle::newString(bytes));
      id.appendItem(QPDFObjectHandle::newString(bytes));
    }
    written.replaceKey("/ID", id);
    if (extra.isDictionary()) {
      for (const std::string& key : extra.getKeys()) written.replaceKey(key, extra.getKey(key));
    }
    Number(written);

    out_.Text("%PDF-" + version + "\n%\xE2\xE3\xCF\xD3\n");
    std::vector<uint64_t> offsets;
    offsets.reserve(order_.size());
    for (QPDFObjectHandle object : order_) {
      offsets.push_back(base_ + out_.Position());
      const int number = numbers_.at(object.getObjGen());
      out_.Text(std::to_string(number) + " 0 obj\n");
      if (object.isStream()) {
        if (!WriteStream(object, error)) return false;
      } else {
        out_.Text(Unparse(object, true));
      }
      out_.Text("\nendobj\n");
    }
    const uint64_t xref = base_ + out_.Position();
    const size_t size = order_.size() + 1;
    written.replaceKey("/Size", QPDFObjectHandle::newInteger(static_cast<long long>(size)));
    out_.Text("xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n");
    char entry[32];
    for (uint64_t offset : offsets) {
      std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(offset));
      out_.Text(entry);
    }
    out_.Text("trailer\n" + Unparse(written, false) + "\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
    out_.finish();
    return true;
  }

 private:
  // Numbers the indirect objects reachable from `start` in the order met.
  void Number(QPDFObjectHandle start) {
    std::deque<QPDFObjectHandle> queue;
    Scan(start, &queue);
    while (!queue.empty()) {
      QPDFObjectHandle object = queue.front();
      queue.pop_front();
      Scan(object.isStream() ? object.getDict() : object, &queue, true);
    }
  }
  // Direct containers are walked here; indirect objects get their number
  // and are queued (a deleted object is null and gets none).
  void Scan(QPDFObjectHandle object, std::deque<QPDFObjectHandle>* queue, bool top = false) {
    if (!top && object.isIndirect()) {
      const QPDFObjGen og = object.getObjGen();
      if (numbers_.count(og) || object.isNull()) return;
      numbers_[og] = static_cast<int>(order_.size()) + 1;
      order_.push_back(object);
      queue->push_back(object);
      return;
    }
    if (object.isArray()) {
      for (QPDFObjectHandle item : object.getArrayAsVector()) Scan(item, queue);
    } else if (object.isDictionary()) {
      for (const std::string& key : object.getKeys()) Scan(object.getKey(key), queue);
    }
  }

  bool Omitted(QPDFObjectHandle value) const {
    if (value.isIndirect()) return !numbers_.count(value.getObjGen());
    return value.isNull();
  }

  std::string Unparse(QPDFObjectHandle object, bool top) const {
    if (!top && object.isIndirect()) {
      auto it = numbers_.find(object.getObjGen());
      return it == numbers_.end() ? "null" : std::to_string(it->second) + " 0 R";
    }
    switch (object.getTypeCode()) {
      case ::ot_array: {
        std::string text = "[";
        for (QPDFObjectHandle item : object.getArrayAsVector()) text += " " + Unparse(item, false);
        return text + " ]";
      }
      case ::ot_dictionary: {
        std::string text = "<<";
        for (const std::string& key : object.getKeys()) {
          QPDFObjectHandle value = object.getKey(key);
          if (Omitted(value)) continue;
          text += " " + QPDFObjectHandle::newName(key).unparse() + " " + Unparse(value, false);
        }
        return text + " >>";
      }
      case ::ot_null:
      case ::ot_boolean:
      case ::ot_integer:
      case ::ot_real:
      case ::ot_name:
      case ::ot_string:
        return object.unparse();
      default:
        throw std::runtime_error("an object of an unexpected kind");
    }
  }

  bool WriteStream(QPDFObjectHandle stream, std::string* error) {
    QPDFObjectHandle dict = stream.getDict().shallowCopy();
    auto known = known_.find(stream.getObjGen());
    if (known != known_.end()) {
      dict.replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(known->second)));
      out_.Text(Unparse(dict, false) + "\nstream\n");
      Forward forward(&out_);
      bool attempted = false;
      const bool ok = stream.pipeStreamData(&forward, &attempted, 0, qpdf_dl_none, true, false);
      if (out_.Failed()) throw SinkFailure();
      if (!ok || forward.Count() != known->second) {
        *error = "the payload could not be read";
        return false;
      }
    } else {
      std::shared_ptr<Buffer> raw = stream.getRawStreamData();
      dict.replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(raw->getSize())));
      out_.Text(Unparse(dict, false) + "\nstream\n");
      out_.write(raw->getBuffer(), raw->getSize());
    }
    out_.Text("\nendstream");
    return true;
  }

  QPDF& qpdf_;
  BlockOutput& out_;
  uint64_t base_;
  std::map<QPDFObjGen, int> numbers_;
  std::vector<QPDFObjectHandle> order_;
  std::map<QPDFObjGen, uint64_t> known_;
};

// ---- Shared helpers.

struct TaggedItems {
  std::map<uint32_t, std::string> items;

  void Add(uint32_t tag, const uint8_t* data, uint32_t size) {
    items[tag] = data ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
  }
  // Merged into `dict` (a dictionary of byte strings keyed "T<tag>").
  void MergeInto(QPDFObjectHandle dict) const {
    for (const auto& [tag, bytes] : items) {
      dict.replaceKey("/T" + std::to_string(tag), QPDFObjectHandle::newString(bytes));
    }
  }
};

std::string Utf8(const WCHAR* text) { return text ? qw::WideToUtf8(text) : std::string(); }

// "4.0" for 4, "2.5" for 2.5.
std::string VersionText(float version) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, version);
  std::string text(buffer, result.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

bool IsName(QPDFObjectHandle object, const char* name) { return object.isName() && object.getName() == name; }

// The /Type of an encrypted payload dictionary: the standard's name, the
// name covers written before this host followed the standard carry, or none.
bool IsPayloadDictionaryType(QPDFObjectHandle type) {
  return type.isNull() || IsName(type, "/EncryptedPayload") || IsName(type, "/EncryptedPayloadDictionary");
}

// A filespec dictionary of an encrypted payload: /AFRelationship
// /EncryptedPayload with an /EP dictionary.
bool IsEncryptedPayload(QPDFObjectHandle fileSpec) {
  if (!fileSpec.isDictionary() || !IsName(fileSpec.getKey("/AFRelationship"), "/EncryptedPayload")) return false;
  QPDFObjectHandle ep = fileSpec.getKey("/EP");
  return ep.isDictionary() && IsPayloadDictionaryType(ep.getKey("/Type"));
}

QPDFObjectHandle EmbeddedFilesTree(QPDFObjectHandle root) {
  QPDFObjectHandle names = root.getKey("/Names");
  if (!names.isDictionary()) return QPDFObjectHandle::newNull();
  QPDFObjectHandle tree = names.getKey("/EmbeddedFiles");
  return tree.isDictionary() ? tree : QPDFObjectHandle::newNull();
}

// The payload's filespec dictionary: the first in the catalog's /AF, then in
// the embedded files; null when there is none.
QPDFObjectHandle FindPayloadSpec(QPDF& qpdf) {
  QPDFObjectHandle root = qpdf.getTrailer().getKey("/Root");
  if (!root.isDictionary()) return QPDFObjectHandle::newNull();
  QPDFObjectHandle af = root.getKey("/AF");
  if (af.isArray()) {
    for (QPDFObjectHandle fileSpec : af.getArrayAsVector()) {
      if (IsEncryptedPayload(fileSpec)) return fileSpec;
    }
  }
  QPDFObjectHandle tree = EmbeddedFilesTree(root);
  if (tree.isDictionary()) {
    QPDFNameTreeObjectHelper files(tree, qpdf, false);
    for (auto& [name, fileSpec] : files) {
      if (IsEncryptedPayload(fileSpec)) return fileSpec;
    }
  }
  return QPDFObjectHandle::newNull();
}

QPDFObjectHandle PayloadStream(QPDFObjectHandle fileSpec) {
  QPDFObjectHandle ef = fileSpec.getKey("/EF");
  if (!ef.isDictionary()) return QPDFObjectHandle::newNull();
  for (const char* key : {"/UF", "/F"}) {
    QPDFObjectHandle stream = ef.getKey(key);
    if (stream.isStream()) return stream;
  }
  return QPDFObjectHandle::newNull();
}

// Sinks over the host's file objects. An offset writer takes 32-bit
// offsets, so a cover that would reach past 4 GiB fails.
BlockOutput::Sink OffsetSink(StreamWrite handle, const char* operation) {
  return [handle, operation](const unsigned char* data, uint64_t offset, size_t size) {
    if (offset + size > uint64_t{UINT32_MAX} + 1) return false;
    files::OffsetWriter* writer = files::GetOffsetWriter(handle, operation);
    return writer && writer->WriteAt(data, static_cast<uint32_t>(offset), static_cast<uint32_t>(size));
  };
}
BlockOutput::Sink AppendSink(FileWrite handle, const char* operation) {
  return [handle, operation](const unsigned char* data, uint64_t, size_t size) {
    files::Appender* appender = files::GetAppender(handle, operation);
    return appender && appender->Append(data, static_cast<uint32_t>(size));
  };
}

void SetWide(WStr out, const std::string& utf8, const char* operation) {
  if (WideStringObject* text = WideStrings().Get(out, operation)) text->text = qw::Utf8ToWide(utf8);
}

// Runs an entry body; exceptions become a journal note and `fallback`.
template <class R, class Body>
R Guard(const char* operation, R fallback, Body body) {
  try {
    return body();
  } catch (std::exception& e) {
    Host::Instance().Note(std::string("cover.Error ") + operation + ": " + e.what());
    return fallback;
  }
}
template <class Body>
void GuardVoid(const char* operation, Body body) {
  try {
    body();
  } catch (std::exception& e) {
    Host::Instance().Note(std::string("cover.Error ") + operation + ": " + e.what());
  }
}

// ---- 91/5 parsing through a byte source. The bytes go to the parser as
// from memory (91/4), which also checks the parser handle; a source that
// cannot give them all leaves the parser failed.
int32_t ParserStartParseReader(PdfParser p, FileRead source, int32_t, int32_t) {
  return Guard("HostPdfParserStartParseReader", pdf::kParseFailed, [&] {
    auto parseMemory = HostEntry<entries::HostPdfParserStartParseMemory>();
    std::string bytes;
    bool complete = false;
    if (files::Reader* reader = files::GetReader(source, "HostPdfParserStartParseReader")) {
      const uint32_t size = reader->Size();
      bytes.resize(size);
      complete = size > 0;
      for (uint32_t at = 0; at < size && complete; at += kPayloadBlock) {
        const uint32_t n = std::min(kPayloadBlock, size - at);
        complete = reader->Read(bytes.data() + at, at, n);
      }
    }
    if (!complete) {
      static const uint8_t nothing = 0;
      parseMemory(p, &nothing, 0, 0);
      return pdf::kParseFailed;
    }
    return parseMemory(p, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), 0);
  });
}

// ---- 227 payload reader.

struct PayloadReaderObject {
  HostPdfDoc doc = nullptr;
};
HandleSet<PayloadReaderObject>& PayloadReaders() {
  static auto* set = new HandleSet<PayloadReaderObject>("PayloadReader");
  return *set;
}

// The reader's document, or null (recorded) when the reader or its document is gone.
Document* ReaderDocument(PayloadReader r, const char* operation) {
  PayloadReaderObject* reader = PayloadReaders().Get(r, operation);
  if (!reader) return nullptr;
  Document* doc = pdf::LiveDocument(reader->doc, operation);
  return doc && doc->qpdf ? doc : nullptr;
}

// The most a payload may decode to: what 32-bit offsets serve, less the
// size that means "not known".
constexpr uint64_t kPayloadLimit = UINT32_MAX - 1;
// Cipher text does not compress: an encrypted payload's stored bytes decode
// to at most this many times their number (the setting may change it).
constexpr uint64_t kDefaultMaxExpansion = 16;

uint64_t MaxExpansion() {
  const std::string text = qw::GetSetting("HOST_PAYLOAD_MAX_EXPANSION");
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) {
    return kDefaultMaxExpansion;
  }
  return value;
}

// A stream whose stored bytes are its data.
bool IsUnfiltered(QPDFObjectHandle stream) {
  QPDFObjectHandle filter = stream.getDict().getKey("/Filter");
  return filter.isNull() || (filter.isArray() && filter.getArrayNItems() == 0);
}

// Discards what it is given; counting happens in front of it.
class Discard : public Pipeline {
 public:
  Discard() : Pipeline("payload discard", nullptr) {}
  void write(unsigned char const*, size_t) override {}
  void finish() override {}
};

// The number of the stream's stored bytes, read through without decoding.
bool StoredSize(QPDFObjectHandle stream, uint64_t* size) {
  Discard discard;
  Forward counter(&discard);
  bool attempted = false;
  if (!stream.pipeStreamData(&counter, &attempted, 0, qpdf_dl_none, true, false)) return false;
  *size = counter.Count();
  return true;
}


PayloadReader PayloadReaderNew(HostPdfDoc d) {
  if (!pdf::LiveDocument(d, "HostPayloadReaderNew")) return nullptr;
  return PayloadReaders().Make<PayloadReader>(d);
}
void PayloadReaderDestroy(PayloadReader r) { PayloadReaders().Release(r, "HostPayloadReaderDestroy"); }

int32_t PayloadReaderGetKind(PayloadReader r) {
  return Guard("HostPayloadReaderGetKind", 0, [&] {
    Document* doc = ReaderDocument(r, "HostPayloadReaderGetKind");
    if (!doc) return 0;
    if (FindPayloadSpec(*doc->qpdf).isDictionary()) return 2;
    return doc->qpdf->getTrailer().getKey("/Wrapper").isDictionary() ? 1 : 0;
  });
}

// Name and version stay as they were when the document has no payload or
// its /EP lacks them.
void PayloadReaderGetCryptFilter(PayloadReader r, WStr name, float* version) {
  GuardVoid("HostPayloadReaderGetCryptFilter", [&] {
    Document* doc = ReaderDocument(r, "HostPayloadReaderGetCryptFilter");
    if (!doc) return;
    QPDFObjectHandle fileSpec = FindPayloadSpec(*doc->qpdf);
    if (!fileSpec.isDictionary()) return;
    QPDFObjectHandle ep = fileSpec.getKey("/EP");
    QPDFObjectHandle subtype = ep.getKey("/Subtype");
    if (name && subtype.isName()) SetWide(name, subtype.getName().substr(1), "HostPayloadReaderGetCryptFilter");
    QPDFObjectHandle value = ep.getKey("/Version");
    if (!version) return;
    // A name (/4.0) in the standard's form, a text string in older covers.
    if (value.isString() || value.isName()) {
      const std::string text = value.isName() ? value.getName().substr(1) : value.getUTF8Value();
      float parsed = 0;
      auto result = std::from_chars(text.data(), text.data() + text.size(), parsed);
      if (result.ec == std::errc() && result.ptr == text.data() + text.size()) *version = parsed;
    } else if (value.isNumber()) {
      *version = static_cast<float>(value.getNumericValue());
    }
  });
}

// Nothing is decoded to answer: a payload stored as it is has the size of
// its stored bytes; a filtered one is known only once extracted.
uint32_t PayloadReaderGetPayloadSize(PayloadReader r) {
  return Guard("HostPayloadReaderGetPayloadSize", 0u, [&] {
    Document* doc = ReaderDocument(r, "HostPayloadReaderGetPayloadSize");
    if (!doc) return 0u;
    QPDFObjectHandle stream = PayloadStream(FindPayloadSpec(*doc->qpdf));
    if (!stream.isStream()) return 0u;
    if (!IsUnfiltered(stream)) return kUnknownPayloadSize;
    uint64_t stored = 0;
    if (!StoredSize(stream, &stored)) return 0u;
    return stored > kPayloadLimit ? kUnknownPayloadSize : static_cast<uint32_t>(stored);
  });
}

void PayloadReaderGetFileName(PayloadReader r, WStr out) {
  GuardVoid("HostPayloadReaderGetFileName", [&] {
    Document* doc = ReaderDocument(r, "HostPayloadReaderGetFileName");
    if (!doc) return;
    QPDFObjectHandle fileSpec = FindPayloadSpec(*doc->qpdf);
    if (!fileSpec.isDictionary()) return;
    for (const char* key : {"/UF", "/F"}) {
      QPDFObjectHandle name = fileSpec.getKey(key);
      if (name.isString()) {
        SetWide(out, name.getUTF8Value(), "HostPayloadReaderGetFileName");
        return;
      }
    }
  });
}

// The whole payload goes out in this call, decoded once as it streams to
// the sink: 0 when every byte was written, -1 when the payload cannot be
// decoded, decodes past the payload limit or past what an encrypted
// payload's stored bytes can expand to, or the sink refused a block.
int32_t PayloadReaderStartExtract(PayloadReader r, StreamWrite* writer, int32_t) {
  return Guard("HostPayloadReaderStartExtract", -1, [&]() -> int32_t {
    Document* doc = ReaderDocument(r, "HostPayloadReaderStartExtract");
    if (!doc || !writer) return -1;
    QPDFObjectHandle stream = PayloadStream(FindPayloadSpec(*doc->qpdf));
    uint64_t stored = 0;
    if (!stream.isStream() || !StoredSize(stream, &stored)) return -1;
    const uint64_t expansion = MaxExpansion();
    const uint64_t limit = stored > kPayloadLimit / expansion ? kPayloadLimit : stored * expansion;
    BlockOutput out(OffsetSink(*writer, "HostPayloadReaderStartExtract"));
    Forward bounded(&out, limit);
    bool attempted = false;
    bool decoded = false;
    try {
      decoded = stream.pipeStreamData(&bounded, &attempted, 0, qpdf_dl_specialized, true, false);
      if (decoded && !bounded.Exceeded() && !out.Failed()) out.finish();
    } catch (SinkFailure&) {
      return -1;
    } catch (PayloadTooLarge&) {
    }
    if (bounded.Exceeded()) {
      Host::Instance().Note("cover.Refused the payload decodes past " + std::to_string(limit) + " bytes (" +
                            std::to_string(stored) + " stored)");
      return -1;
    }
    return decoded && !out.Failed() ? 0 : -1;
  });
}
int32_t PayloadReaderContinue(PayloadReader r, int32_t) {
  PayloadReaders().Get(r, "HostPayloadReaderContinue");
  return 0;
}

// ---- 228 payload writer.

struct PayloadWriterObject {
  HostPdfDoc doc = nullptr;
  std::string filter;  // crypt filter name, UTF-8
  std::string fileName;
  std::string description;
  float version = 0;
  FileRead payload = nullptr;
  TaggedItems tagged;
  bool failed = false;
};
HandleSet<PayloadWriterObject>& PayloadWriters() {
  static auto* set = new HandleSet<PayloadWriterObject>("PayloadWriter");
  return *set;
}

// Takes every encrypted payload out of the catalog's /AF and embedded files
// and deletes its objects.
void RemovePayloads(QPDF& qpdf, QPDFObjectHandle root) {
  std::vector<QPDFObjectHandle> removed;
  QPDFObjectHandle af = root.getKey("/AF");
  if (af.isArray()) {
    QPDFObjectHandle kept = QPDFObjectHandle::newArray();
    for (QPDFObjectHandle fileSpec : af.getArrayAsVector()) {
      if (IsEncryptedPayload(fileSpec)) {
        removed.push_back(fileSpec);
      } else {
        kept.appendItem(fileSpec);
      }
    }
    af.setArrayFromVector(kept.getArrayAsVector());
  }
  QPDFObjectHandle tree = EmbeddedFilesTree(root);
  if (tree.isDictionary()) {
    QPDFNameTreeObjectHelper files(tree, qpdf);
    std::vector<std::string> names;
    for (auto& [name, fileSpec] : files) {
      if (IsEncryptedPayload(fileSpec)) {
        names.push_back(name);
        removed.push_back(fileSpec);
      }
    }
    for (const std::string& name : names) files.remove(name);
  }
  std::vector<QPDFObjGen> objects;
  for (QPDFObjectHandle fileSpec : removed) {
    if (fileSpec.isIndirect()) objects.push_back(fileSpec.getObjGen());
    QPDFObjectHandle ep = fileSpec.getKey("/EP");
    if (ep.isIndirect()) objects.push_back(ep.getObjGen());
    QPDFObjectHandle ef = fileSpec.getKey("/EF");
    if (ef.isDictionary()) {
      if (ef.isIndirect()) objects.push_back(ef.getObjGen());
      for (const std::string& key : ef.getKeys()) {
        if (ef.getKey(key).isIndirect()) objects.push_back(ef.getKey(key).getObjGen());
      }
    }
  }
  for (QPDFObjGen og : objects) qpdf.replaceObject(og, QPDFObjectHandle::newNull());
}

// Turns the document into the wrapper of the payload; returns the payload's
// stream.
QPDFObjectHandle MakeWrapper(QPDF& qpdf, const PayloadWriterObject& w, uint32_t size) {
  QPDFObjectHandle root = qpdf.getTrailer().getKey("/Root");
  RemovePayloads(qpdf, root);

  QPDFObjectHandle stream = QPDFObjectHandle::newStream(&qpdf);
  stream.replaceStreamData(std::make_shared<PayloadProvider>(w.payload, size), QPDFObjectHandle::newNull(),
                           QPDFObjectHandle::newNull());
  QPDFObjectHandle streamDict = stream.getDict();
  streamDict.replaceKey("/Type", QPDFObjectHandle::newName("/EmbeddedFile"));
  streamDict.replaceKey("/Subtype", QPDFObjectHandle::newName("/application/pdf"));
  QPDFObjectHandle params = QPDFObjectHandle::newDictionary();
  params.replaceKey("/Size", QPDFObjectHandle::newInteger(size));
  streamDict.replaceKey("/Params", params);
  streamDict.replaceKey("/Length", QPDFObjectHandle::newInteger(size));

  QPDFObjectHandle ep = QPDFObjectHandle::newDictionary();
  ep.replaceKey("/Type", QPDFObjectHandle::newName("/EncryptedPayload"));
  ep.replaceKey("/Subtype", QPDFObjectHandle::newName("/" + w.filter));
  ep.replaceKey("/Version", QPDFObjectHandle::newName("/" + VersionText(w.version)));

  QPDFObjectHandle ef = QPDFObjectHandle::newDictionary();
  ef.replaceKey("/F", stream);
  ef.replaceKey("/UF", stream);
  QPDFObjectHandle fileSpec = qpdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
  fileSpec.replaceKey("/Type", QPDFObjectHandle::newName("/Filespec"));
  fileSpec.replaceKey("/F", QPDFObjectHandle::newUnicodeString(w.fileName));
  fileSpec.replaceKey("/UF", QPDFObjectHandle::newUnicodeString(w.fileName));
  fileSpec.replaceKey("/Desc", QPDFObjectHandle::newUnicodeString(w.description));
  fileSpec.replaceKey("/EF", ef);
  fileSpec.replaceKey("/AFRelationship", QPDFObjectHandle::newName("/EncryptedPayload"));
  fileSpec.replaceKey("/EP", ep);

  QPDFObjectHandle af = root.getKey("/AF");
  if (!af.isArray()) {
    af = QPDFObjectHandle::newArray();
    root.replaceKey("/AF", af);
  }
  af.appendItem(fileSpec);

  QPDFObjectHandle names = root.getKey("/Names");
  if (!names.isDictionary()) {
    names = QPDFObjectHandle::newDictionary();
    root.replaceKey("/Names", names);
  }
  QPDFObjectHandle tree = names.getKey("/EmbeddedFiles");
  if (!tree.isDictionary()) {
    tree = QPDFNameTreeObjectHelper::newEmpty(qpdf).getObjectHandle();
    names.replaceKey("/EmbeddedFiles", tree);
  }
  QPDFNameTreeObjectHelper(tree, qpdf).insert(w.fileName, fileSpec);

  QPDFObjectHandle collection = QPDFObjectHandle::newDictionary();
  collection.replaceKey("/Type", QPDFObjectHandle::newName("/Collection"));
  collection.replaceKey("/D", QPDFObjectHandle::newUnicodeString(w.fileName));
  collection.replaceKey("/View", QPDFObjectHandle::newName("/H"));
  root.replaceKey("/Collection", collection);

  if (!w.tagged.items.empty()) {
    QPDFObjectHandle tagged = root.getKey(kTaggedDataKey);
    if (!tagged.isDictionary()) {
      tagged = QPDFObjectHandle::newDictionary();
      root.replaceKey(kTaggedDataKey, tagged);
    }
    w.tagged.MergeInto(tagged);
  }
  return stream;
}

PayloadWriter PayloadWriterNew(HostPdfDoc cover) {
  if (!pdf::LiveDocument(cover, "HostPayloadWriterNew")) return nullptr;
  PayloadWriter w = PayloadWriters().Make<PayloadWriter>();
  PayloadWriters().Get(w, "HostPayloadWriterNew")->doc = cover;
  return w;
}
void PayloadWriterDestroy(PayloadWriter w) { PayloadWriters().Release(w, "HostPayloadWriterDestroy"); }

void PayloadWriterSetCryptFilter(PayloadWriter w, const WCHAR* name, const WCHAR* fileName,
                                 const WCHAR* description, float version) {
  GuardVoid("HostPayloadWriterSetCryptFilter", [&] {
    PayloadWriterObject* writer = PayloadWriters().Get(w, "HostPayloadWriterSetCryptFilter");
    if (!writer) return;
    writer->filter = Utf8(name);
    writer->fileName = Utf8(fileName);
    writer->description = Utf8(description);
    writer->version = version;
  });
}
void PayloadWriterSetPayload(PayloadWriter w, FileRead payload) {
  if (PayloadWriterObject* writer = PayloadWriters().Get(w, "HostPayloadWriterSetPayload")) writer->payload = payload;
}
void PayloadWriterAddTaggedData(PayloadWriter w, uint32_t tag, const uint8_t* data, uint32_t size) {
  GuardVoid("HostPayloadWriterAddTaggedData", [&] {
    if (PayloadWriterObject* writer = PayloadWriters().Get(w, "HostPayloadWriterAddTaggedData")) {
      writer->tagged.Add(tag, data, size);
    }
  });
}

int32_t PayloadWriterStart(PayloadWriter w, StreamWrite* sink, int32_t) {
  constexpr const char* kOperation = "HostPayloadWriterStart";
  PayloadWriterObject* writer = PayloadWriters().Get(w, kOperation);
  if (!writer) return -1;
  const bool ok = Guard(kOperation, false, [&] {
    if (writer->failed || !sink) return false;
    Document* doc = pdf::LiveDocument(writer->doc, kOperation);
    files::Reader* payload = files::GetReader(writer->payload, kOperation);
    if (!doc || !doc->qpdf || !payload) return false;
    if (writer->filter.empty() || writer->fileName.empty()) {
      Host::Instance().Note("cover.Refused the payload writer has no crypt filter or file name");
      return false;
    }
    const uint32_t size = payload->Size();
    QPDFObjectHandle stream = MakeWrapper(*doc->qpdf, *writer, size);
    BlockOutput out(OffsetSink(*sink, kOperation));
    Serializer serializer(*doc->qpdf, out, 0);
    serializer.SetKnownLength(stream.getObjGen(), size);
    const std::string version = std::max(doc->qpdf->getPDFVersion(), std::string("2.0"));
    std::string error;
    try {
      if (!serializer.Write(version, QPDFObjectHandle::newNull(), &error)) {
        Host::Instance().Note("cover.Failed " + error);
        return false;
      }
    } catch (SinkFailure&) {
      Host::Instance().Note("cover.Failed the stream writer refused a block");
      return false;
    }
    return true;
  });
  if (!ok) writer->failed = true;
  return ok ? 0 : -1;
}
int32_t PayloadWriterContinue(PayloadWriter w, int32_t) {
  PayloadWriters().Get(w, "HostPayloadWriterContinue");
  return 0;
}

// ---- 144 wrapper writer (classic form).

struct WrapperWriterObject {
  HostPdfDoc doc = nullptr;
  uint32_t payloadLength = 0;
  std::string type;
  int32_t version = 0;
  std::string application;
  std::string address;
  std::string description;
  TaggedItems tagged;
};
HandleSet<WrapperWriterObject>& WrapperWriters() {
  static auto* set = new HandleSet<WrapperWriterObject>("WrapperWriter");
  return *set;
}

WrapperWriter WrapperWriterNew(HostPdfDoc cover, uint32_t payloadLength) {
  if (!pdf::LiveDocument(cover, "HostWrapperWriterNew")) return nullptr;
  WrapperWriter w = WrapperWriters().Make<WrapperWriter>();
  WrapperWriterObject* writer = WrapperWriters().Get(w, "HostWrapperWriterNew");
  writer->doc = cover;
  writer->payloadLength = payloadLength;
  return w;
}
void WrapperWriterDestroy(WrapperWriter w) { WrapperWriters().Release(w, "HostWrapperWriterDestroy"); }

void WrapperWriterSetInfo(WrapperWriter w, const char* type, int32_t version, const char* application,
                          const char* address, const char* description) {
  GuardVoid("HostWrapperWriterSetInfo", [&] {
    WrapperWriterObject* writer = WrapperWriters().Get(w, "HostWrapperWriterSetInfo");
    if (!writer) return;
    writer->type = type ? type : "";
    writer->version = version;
    writer->application = application ? application : "";
    writer->address = address ? address : "";
    writer->description = description ? description : "";
  });
}
void WrapperWriterAddTaggedData(WrapperWriter w, uint32_t tag, const uint8_t* data, uint32_t size) {
  GuardVoid("HostWrapperWriterAddTaggedData", [&] {
    if (WrapperWriterObject* writer = WrapperWriters().Get(w, "HostWrapperWriterAddTaggedData")) {
      writer->tagged.Add(tag, data, size);
    }
  });
}

BOOL WrapperWriterWrite(WrapperWriter w, FileWrite* sink) {
  constexpr const char* kOperation = "HostWrapperWriterWrite";
  return Guard(kOperation, FALSE, [&]() -> BOOL {
    WrapperWriterObject* writer = WrapperWriters().Get(w, kOperation);
    if (!writer || !sink) return FALSE;
    Document* doc = pdf::LiveDocument(writer->doc, kOperation);
    if (!doc || !doc->qpdf) return FALSE;
    // The readers need a non-zero offset that fits a PDF integer of theirs.
    if (writer->payloadLength == 0 || writer->payloadLength > INT32_MAX || writer->type.empty()) {
      Host::Instance().Note("cover.Refused a classic cover needs a type and a payload below 2 GiB");
      return FALSE;
    }
    QPDFObjectHandle wrapper = QPDFObjectHandle::newDictionary();
    wrapper.replaceKey("/Type", QPDFObjectHandle::newName("/" + writer->type));
    wrapper.replaceKey("/Version", QPDFObjectHandle::newInteger(writer->version));
    wrapper.replaceKey("/WrapperOffset", QPDFObjectHandle::newInteger(writer->payloadLength));
    wrapper.replaceKey("/Application", QPDFObjectHandle::newString(writer->application));
    wrapper.replaceKey("/URL", QPDFObjectHandle::newString(writer->address));
    wrapper.replaceKey("/Description", QPDFObjectHandle::newString(writer->description));
    if (!writer->tagged.items.empty()) {
      QPDFObjectHandle tagged = QPDFObjectHandle::newDictionary();
      writer->tagged.MergeInto(tagged);
      wrapper.replaceKey(kTaggedDataKey, tagged);
    }
    QPDFObjectHandle extra = QPDFObjectHandle::newDictionary();
    extra.replaceKey("/Wrapper", wrapper);

    BlockOutput out(AppendSink(*sink, kOperation));
    Serializer serializer(*doc->qpdf, out, writer->payloadLength);
    std::string version = doc->qpdf->getPDFVersion();
    if (version.empty()) version = "1.7";
    std::string error;
    try {
      if (!serializer.Write(version, extra, &error)) {
        Host::Instance().Note("cover.Failed " + error);
        return FALSE;
      }
    } catch (SinkFailure&) {
      Host::Instance().Note("cover.Failed the file writer refused a block");
      return FALSE;
    }
    return TRUE;
  });
}

}  // namespace

void DefineCoverEntries(Host& host) {
  using namespace entries;
  host.Define<HostPdfParserStartParseReader>(&ParserStartParseReader);
  host.Define<HostPayloadReaderNew>(&PayloadReaderNew);
  host.Define<HostPayloadReaderDestroy>(&PayloadReaderDestroy);
  host.Define<HostPayloadReaderGetKind>(&PayloadReaderGetKind);
  host.Define<HostPayloadReaderGetCryptFilter>(&PayloadReaderGetCryptFilter);
  host.Define<HostPayloadReaderGetPayloadSize>(&PayloadReaderGetPayloadSize);
  host.Define<HostPayloadReaderGetFileName>(&PayloadReaderGetFileName);
  host.Define<HostPayloadReaderStartExtract>(&PayloadReaderStartExtract);
  host.Define<HostPayloadReaderContinue>(&PayloadReaderContinue);
  host.Define<HostPayloadWriterNew>(&PayloadWriterNew);
  host.Define<HostPayloadWriterDestroy>(&PayloadWriterDestroy);
  host.Define<HostPayloadWriterSetCryptFilter>(&PayloadWriterSetCryptFilter);
  host.Define<HostPayloadWriterSetPayload>(&PayloadWriterSetPayload);
  host.Define<HostPayloadWriterStart>(&PayloadWriterStart);
  host.Define<HostPayloadWriterContinue>(&PayloadWriterContinue);
  host.Define<HostPayloadWriterAddTaggedData>(&PayloadWriterAddTaggedData);
  host.Define<HostWrapperWriterNew>(&WrapperWriterNew);
  host.Define<HostWrapperWriterDestroy>(&WrapperWriterDestroy);
  host.Define<HostWrapperWriterSetInfo>(&WrapperWriterSetInfo);
  host.Define<HostWrapperWriterWrite>(&WrapperWriterWrite);
  host.Define<HostWrapperWriterAddTaggedData>(&WrapperWriterAddTaggedData);
}

}  // namespace qhost
