// Cover documents through the host's entries: the embedded-payload form
// (payload writer and reader) and the classic form (wrapper writer, parsed
// back as payload + cover), with payloads of several kinds; re-wrapping;
// parsing through a byte source; sinks and sources that fail.
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFNameTreeObjectHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "CompressedPayloads.h"
#include "HostEntryTestSupport.h"
#include "OutsideTools.h"
#include "StateDir.h"
#include "host/file_handlers.h"
#include "host/host.h"
#include "win32/paths.h"
#include "win32/settings.h"

namespace {

using namespace qhost;
using namespace hosttest;
using qtest::EmbeddedPayloadCover;
using qtest::Flate;
using qtest::FlateOfZeros;


// Bytes that look like cipher text: they do not compress and carry no PDF structure. The
// generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on each run
// and platform.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// A one-page document showing `marker`, written by qpdf.
std::string MakePdf(const std::string& marker, bool objectStreams) {
  // The font, the page and its content stream are built as objects in an empty document and
  // written to memory. With objectStreams the dictionaries are packed into compressed streams and
  // the cross-reference is a stream too; without it the file has the plain older layout. The tests
  // use both as input for the host's parser.
  QPDF pdf;
  pdf.emptyPDF();
  QPDFObjectHandle font = pdf.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
  QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Page /MediaBox [0 0 612 792] /Resources << /Font << >> >> >>"));
  // parse has no document here to resolve a reference against, so the font is put in by its
  // handle. getKey hands out the page's own dictionaries, so the change reaches the page.
  page.getKey("/Resources").getKey("/Font").replaceKey("/F1", font);
  // The marker goes into a PDF string literal unescaped, so it must not hold backslashes or
  // unbalanced parentheses.
  page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, "BT /F1 24 Tf 72 700 Td (" + marker + ") Tj ET"));
  QPDFPageDocumentHelper(pdf).addPage(page, false);
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  writer.setObjectStreamMode(objectStreams ? qpdf_o_generate : qpdf_o_disable);
  writer.write();
  std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
  // Copied with its size, since a PDF may hold zero bytes, and before the shared buffer goes.
  return {reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize()};
}

// A PDF protected by a filter qpdf does not know: the trailer's /Encrypt
// names it, the content stream is binary.
std::string MakeForeignEncryptedPdf() {
  const std::string content = RandomBytes(3000, 7);
  // The references count on the objects being numbered from 1 in list order: 2 is the page tree, 4
  // the content, 5 the encryption dictionary. /Length covers the random bytes without the line
  // breaks around them.
  return PdfFromObjects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
                         "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
                         "<< /Filter /QueltRMS /V 4 /R 4 /Length 128 >>"},
                        "/Encrypt 5 0 R /ID [<00112233445566778899AABBCCDDEEFF> <00112233445566778899AABBCCDDEEFF>]");
}

// ---- Sources and sinks over memory, through the plug-in's callback records.

struct Source {
  std::string bytes;
  uint32_t failAt = UINT32_MAX;  // reads touching this offset fail
  // Counts the release calls, so that a test can tell a source let go once from one kept or let go
  // twice.
  int released = 0;
};
// Answers all or nothing: a range that passes the end fails and is not cut short. The sum is taken
// in 64 bits, because offset 0xFFFFFFFF with size 2 would wrap to 1 in 32 bits and pass the check.
int32_t SourceRead(void* client, void* buffer, uint32_t offset, uint32_t size) {
  auto* source = static_cast<Source*>(client);
  if (uint64_t{offset} + size > source->bytes.size()) return 0;
  // With failAt 10, a read of 4 bytes at offset 8 covers bytes 8 to 11 and fails, while one at
  // offset 11 goes through. The default of UINT32_MAX lies beyond the sizes used here, so it never
  // hits.
  if (source->failAt >= offset && source->failAt < uint64_t{offset} + size) return 0;
  std::memcpy(buffer, source->bytes.data() + offset, size);
  return 1;
}
uint32_t SourceSize(void* client) { return static_cast<uint32_t>(static_cast<Source*>(client)->bytes.size()); }
void SourceRelease(void* client) { ++static_cast<Source*>(client)->released; }

// Serves both kinds of sink. Writes by offset keep all the fields up to date; appending uses only
// bytes, calls and failOnCall.
struct Sink {
  std::string bytes;
  int failOnCall = -1;  // the n-th write (from 0) fails
  int calls = 0;
  bool increasing = true;
  uint64_t next = 0;
  // Past this end a write fails and is not kept, so that a payload that
  // decodes without bound cannot fill the test's memory.
  uint64_t cap = UINT64_MAX;
  uint64_t written = 0;
};
BOOL SinkWriteAt(void* client, const void* data, uint32_t offset, uint32_t size) {
  auto* sink = static_cast<Sink*>(client);
  // The count is compared before it goes up, so failOnCall 0 refuses the first write and -1 none.
  // Refused writes are counted too, which lets a test see whether the host tried again.
  if (sink->calls++ == sink->failOnCall) return FALSE;
  // Stays true only while each write starts where the one before ended, beginning at 0. A gap
  // clears it just as a step back does.
  sink->increasing = sink->increasing && offset == sink->next;
  sink->next = uint64_t{offset} + size;
  // Counted before the cap is checked, so written also includes the block the cap turns away and
  // shows how much the host handed over.
  sink->written += size;
  if (sink->next > sink->cap) return FALSE;
  // Only ever grows: a write to an earlier offset leaves the later bytes in place, and a skipped
  // stretch reads as zeros.
  if (sink->bytes.size() < sink->next) sink->bytes.resize(sink->next);
  std::memcpy(sink->bytes.data() + offset, data, size);
  return TRUE;
}
uint32_t SinkSize(void* client) { return static_cast<uint32_t>(static_cast<Sink*>(client)->bytes.size()); }
BOOL SinkAppend(void* client, const void* data, uint32_t size) {
  auto* sink = static_cast<Sink*>(client);
  if (sink->calls++ == sink->failOnCall) return FALSE;
  sink->bytes.append(static_cast<const char*>(data), size);
  return TRUE;
}
void SinkRelease(void*) {}

// Handles over a Source or Sink, destroyed with the object.
class SourceHandle {
 public:
  // The callback record starts with its own size, then carries the client pointer that comes back
  // as the first argument of the callbacks. The Source stays the caller's and has to outlive this
  // object.
  explicit SourceHandle(Source* source)
      : table_{{sizeof(FileReadCallbacks), 0}, source, &SourceRead, &SourceSize, &SourceRelease},
        handle_(Get<entries::HostFileReadNew>()(&table_)) {}
  ~SourceHandle() { Get<entries::HostFileReadDestroy>()(handle_); }
  FileRead get() const { return handle_; }

 private:
  // Declared before handle_, because members are set up in this order and handle_ is made from
  // this record's address.
  FileReadCallbacks table_;
  FileRead handle_;
};
class OffsetSinkHandle {
 public:
  explicit OffsetSinkHandle(Sink* sink)
      : table_{{sizeof(StreamWriteCallbacks), 0}, sink, &SinkSize, nullptr, &SinkWriteAt, &SinkRelease},
        handle_(Get<entries::HostStreamWriteNew>()(&table_)) {}
  ~OffsetSinkHandle() { Get<entries::HostStreamWriteDestroy>()(handle_); }
  // The entries for writing take the address of the handle, where those for reading take the
  // handle itself.
  StreamWrite* address() { return &handle_; }

 private:
  // As above, the record has to be filled before the handle is made from it.
  StreamWriteCallbacks table_;
  StreamWrite handle_;
};
// A sink without offsets. The wrapper writer sends its output here in order, and the payload that
// stands before it in the finished file never passes through.
class AppendSinkHandle {
 public:
  explicit AppendSinkHandle(Sink* sink)
      : table_{{sizeof(FileWriteCallbacks), 0}, sink, &SinkAppend, &SinkRelease},
        handle_(Get<entries::HostFileWriteNew>()(&table_)) {}
  ~AppendSinkHandle() { Get<entries::HostFileWriteDestroy>()(handle_); }
  FileWrite* address() { return &handle_; }

 private:
  FileWriteCallbacks table_;
  FileWrite handle_;
};

// A parsed document; the parser goes with it.
class Parsed {
 public:
  explicit Parsed(const std::string& bytes) : parser_(Get<entries::HostPdfParserNew>()()) {
    // Status 0 is a sound parse. The tests below also meet 1 for a source that cannot be read and
    // 4 for encryption by a filter the host does not know.
    status_ = Get<entries::HostPdfParserStartParseMemory>()(parser_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                            static_cast<uint32_t>(bytes.size()), 0);
  }
  ~Parsed() { Get<entries::HostPdfParserDestroy>()(parser_); }
  int32_t status() const { return status_; }
  // The document belongs to the parser: it is not destroyed on its own and must not be used after
  // this object is gone.
  HostPdfDoc doc() const { return Get<entries::HostPdfParserGetDocument>()(parser_); }
  PdfParser parser() const { return parser_; }

 private:
  PdfParser parser_;
  int32_t status_ = -1;
};

struct CryptFilter {
  const char16_t* name;
  const char16_t* fileName;
  float version;
  const char* versionText;
};
// Two filters that differ in name, file name and version, so that re-wrapping with the second
// shows whether anything of the first was left.
const CryptFilter kOwn{u"QueltRMS", u"QueltIRMServices Protected PDF.pdf", 4.0f, "4.0"};
const CryptFilter kMicrosoft{u"MicrosoftIRMServices", u"MicrosoftIRMServices Protected PDF.pdf", 2.0f, "2.0"};

// Eight bytes without a closing zero, so sizeof gives the exact length to store.
const uint8_t kMarker[] = {'Q', 'u', 'e', 'l', 't', 'L', 'c', 'z'};
// In decimal this is 268437508 (0x10000000 is 268435456 and 0x804 is 2052), which is why the
// covers carry the marker under the key /T268437508.
constexpr uint32_t kMarkerTag = 0x10000804;

// What the payload reader says about a document.
struct ReaderView {
  // The starting values are ones the reader would not give for a sound cover, so a field the host
  // left alone can be told from one it set. An extractResult of 99 means that no extraction was
  // tried.
  int32_t kind = -1;
  std::u16string filter;
  float version = -1;
  std::u16string fileName;
  uint32_t size = 0;
  std::string extracted;
  int32_t extractResult = 99;
  bool increasing = false;
};
// Asks one reader everything it can tell and gives back plain copies, so the view stays good after
// the reader and the document are gone. The kinds met here are 0 for no cover, 1 for a classic
// cover and 2 for an embedded payload, and only the last has something to extract.
ReaderView Read(HostPdfDoc doc) {
  ReaderView view;
  PayloadReader reader = Get<entries::HostPayloadReaderNew>()(doc);
  EXPECT_NE(reader, nullptr);
  view.kind = Get<entries::HostPayloadReaderGetKind>()(reader);
  WStr name = Get<entries::HostWideStringNew>()();
  WStr file = Get<entries::HostWideStringNew>()();
  // The version goes straight into the view, so it keeps its -1 when the host finds no filter.
  Get<entries::HostPayloadReaderGetCryptFilter>()(reader, name, &view.version);
  Get<entries::HostPayloadReaderGetFileName>()(reader, file);
  // Copied out before the wide strings that own these buffers are destroyed.
  view.filter = Get<entries::HostWideStringGetBuffer>()(name);
  view.fileName = Get<entries::HostWideStringGetBuffer>()(file);
  Get<entries::HostWideStringDestroy>()(name);
  Get<entries::HostWideStringDestroy>()(file);
  // Asked before the extraction, so a size that is known only after decoding shows as unknown.
  view.size = Get<entries::HostPayloadReaderGetPayloadSize>()(reader);
  if (view.kind == 2) {
    // Declared before the handle, so the handle is destroyed first and never points at a sink that
    // is gone.
    Sink sink;
    OffsetSinkHandle handle(&sink);
    // A positive result means that there is more to do and Continue is called until it stops. 0 is
    // done and a negative value is a failure.
    view.extractResult = Get<entries::HostPayloadReaderStartExtract>()(reader, handle.address(), 0);
    while (view.extractResult > 0) view.extractResult = Get<entries::HostPayloadReaderContinue>()(reader, 0);
    view.extracted = sink.bytes;
    view.increasing = sink.increasing;
  }
  Get<entries::HostPayloadReaderDestroy>()(reader);
  return view;
}

struct PayloadCase {
  const char* label;
  std::string bytes;
  bool pdf;  // a classic cover's file is a sound PDF only with a PDF payload before it
};
// The embedded form stores its payload as opaque bytes and takes all three. The blob is marked
// false, so the test of the classic form passes over it.
std::vector<PayloadCase> Payloads() {
  return {{"plain pdf", MakePdf("PayloadMarker", false), true},
          {"foreign encrypted pdf", MakeForeignEncryptedPdf(), true},
          {"binary blob", RandomBytes(5000, 3), false}};
}

class CoverWritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Host::Instance().Start();
    folder_ = qtest::MakeScratchDir("cover");
    coverTemplate_ = MakePdf("CoverNotice", true);
    // The count of handle errors after the start is the baseline. TearDown compares against it
    // while the host is still running, so a test that misuses a handle fails even when its own
    // checks pass.
    errors_ = Host::Instance().Handles().errors.size();
  }
  void TearDown() override {
    EXPECT_EQ(Host::Instance().Handles().errors.size(), errors_) << "handle errors";
    Host::Instance().Shutdown();
  }
  std::string Native(const std::string& name) const { return folder_ + "/" + name; }

  // Writes an embedded-payload cover from `templateBytes`; the result of
  // Start (after any Continue) goes to `result`.
  std::string WriteEmbedded(const std::string& templateBytes, const std::string& payload, const CryptFilter& filter,
                            bool marker, int32_t* result = nullptr, Sink* sinkState = nullptr,
                            Source* sourceState = nullptr) {
    // The template is parsed, a writer is made over its document, and the writer pulls the payload
    // from a Source and pushes the cover to a Sink. A test that wants failures passes its own
    // Source or Sink; otherwise local ones serve.
    Parsed parsed(templateBytes);
    EXPECT_EQ(parsed.status(), 0);
    Source localSource{payload};
    Source* source = sourceState ? sourceState : &localSource;
    // A caller may set only failAt and leave the bytes empty; the payload is then filled in here.
    if (sourceState && source->bytes.empty()) source->bytes = payload;
    Sink localSink;
    Sink* sink = sinkState ? sinkState : &localSink;
    {
      // The inner block ends the handles before the release count is read. The writer is destroyed
      // by hand first, then the sink's handle and the source's go, in reverse order of their
      // making.
      SourceHandle reader(source);
      OffsetSinkHandle writerSink(sink);
      PayloadWriter writer = Get<entries::HostPayloadWriterNew>()(parsed.doc());
      EXPECT_NE(writer, nullptr);
      // Has to come before Start, which refuses to write when no crypt filter was set.
      Get<entries::HostPayloadWriterSetCryptFilter>()(writer, filter.name, filter.fileName, u"Encrypted inside",
                                                      filter.version);
      Get<entries::HostPayloadWriterSetPayload>()(writer, reader.get());
      if (marker) Get<entries::HostPayloadWriterAddTaggedData>()(writer, kMarkerTag, kMarker, sizeof kMarker);
      int32_t status = Get<entries::HostPayloadWriterStart>()(writer, writerSink.address(), 4);
      int32_t last = status;
      while (last > 0) last = Get<entries::HostPayloadWriterContinue>()(writer, 0);
      if (result) *result = status;
      Get<entries::HostPayloadWriterDestroy>()(writer);
    }
    // Exactly one release: the host has neither kept the source nor let go of it twice, also when
    // the writing failed.
    EXPECT_EQ(source->released, 1);
    return sink->bytes;
  }

  // Payload + classic cover.
  std::string WriteClassic(const std::string& templateBytes, const std::string& payload, bool marker,
                           BOOL* result = nullptr, Sink* sinkState = nullptr) {
    // The writer is told only the payload's length and never sees its bytes. It sends the cover
    // alone to the sink, with positions that already count the payload in front of it.
    Parsed parsed(templateBytes);
    EXPECT_EQ(parsed.status(), 0);
    Sink localSink;
    Sink* sink = sinkState ? sinkState : &localSink;
    {
      AppendSinkHandle fileWriter(sink);
      WrapperWriter writer =
          Get<entries::HostWrapperWriterNew>()(parsed.doc(), static_cast<uint32_t>(payload.size()));
      EXPECT_NE(writer, nullptr);
      Get<entries::HostWrapperWriterSetInfo>()(writer, "QueltRMSV2", 3, "Quelt PDF Vavuzo 2026.2.0.0",
                                               "https://example.test/products/rms/", "Protected; see the address");
      if (marker) Get<entries::HostWrapperWriterAddTaggedData>()(writer, kMarkerTag, kMarker, sizeof kMarker);
      const BOOL written = Get<entries::HostWrapperWriterWrite>()(writer, fileWriter.address());
      if (result) *result = written;
      Get<entries::HostWrapperWriterDestroy>()(writer);
    }
    // Puts the file together as it lies on disk, payload first. After a failed write this holds
    // only what the sink accepted.
    return payload + sink->bytes;
  }

  // qpdf's check of bytes saved under `name`.
  bool Check(const std::string& name, const std::string& bytes) {
    // The file stays in the scratch folder under this name, and some tests go on to open it from
    // there.
    WriteFile(Native(name), bytes);
    return qtest::QpdfCheck(Native(name)) == 0;
  }

  std::string folder_;
  std::string coverTemplate_;
  size_t errors_ = 0;
};

// The encrypted payloads of a wrapper, counted in /AF and in the name tree.
struct PayloadCount {
  int af = 0;
  int tree = 0;
};
// A reader may find the payload through the associated files in /AF or through the name tree of
// embedded files, so a cover needs it once in both. Counting shows an old payload that re-wrapping
// left in either place as a 2.
PayloadCount CountPayloads(QPDF& pdf) {
  PayloadCount count;
  QPDFObjectHandle root = pdf.getRoot();
  for (QPDFObjectHandle fileSpec : root.getKey("/AF").getArrayAsVector()) {
    if (fileSpec.getKey("/AFRelationship").isNameAndEquals("/EncryptedPayload")) ++count.af;
  }
  QPDFNameTreeObjectHelper tree(root.getKey("/Names").getKey("/EmbeddedFiles"), pdf);
  for (auto& entry : tree) {
    if (entry.second.getKey("/AFRelationship").isNameAndEquals("/EncryptedPayload")) ++count.tree;
  }
  return count;
}

TEST_F(CoverWritersTest, EmbeddedPayloadRoundTripsEveryPayloadUnchanged) {
  for (const PayloadCase& payload : Payloads()) {
    SCOPED_TRACE(payload.label);
    int32_t result = 99;
    const std::string cover = WriteEmbedded(coverTemplate_, payload.bytes, kOwn, true, &result);
    EXPECT_EQ(result, 0);
    // The encrypted payload wrapper is a feature of PDF 2.0, so the header has to say so.
    ASSERT_EQ(cover.compare(0, 8, "%PDF-2.0"), 0);
    EXPECT_TRUE(Check("embedded.pdf", cover));

    Parsed parsed(cover);
    ASSERT_EQ(parsed.status(), 0);
    const ReaderView view = Read(parsed.doc());
    EXPECT_EQ(view.kind, 2);
    EXPECT_EQ(view.filter, kOwn.name);
    EXPECT_FLOAT_EQ(view.version, 4.0f);
    EXPECT_EQ(view.fileName, kOwn.fileName);
    EXPECT_EQ(view.size, payload.bytes.size());
    EXPECT_EQ(view.extractResult, 0);
    EXPECT_TRUE(view.increasing);
    // Compared outside EXPECT_EQ so that a mismatch does not print thousands of binary bytes.
    EXPECT_TRUE(view.extracted == payload.bytes);

    // The layout other readers of wrapper documents look for.
    QPDF pdf;
    pdf.processMemoryFile("cover", cover.data(), cover.size());
    QPDFObjectHandle root = pdf.getRoot();
    EXPECT_EQ(CountPayloads(pdf).af, 1);
    EXPECT_EQ(CountPayloads(pdf).tree, 1);
    QPDFObjectHandle fileSpec = root.getKey("/AF").getArrayItem(0);
    // The encrypted payload dictionary as the standard's table has it.
    EXPECT_EQ(fileSpec.getKey("/EP").getKey("/Type").getName(), "/EncryptedPayload");
    EXPECT_EQ(fileSpec.getKey("/EP").getKey("/Subtype").getName(), "/QueltRMS");
    ASSERT_TRUE(fileSpec.getKey("/EP").getKey("/Version").isName());
    EXPECT_EQ(fileSpec.getKey("/EP").getKey("/Version").getName(), "/4.0");
    EXPECT_EQ(fileSpec.getKey("/Desc").getUTF8Value(), "Encrypted inside");
    QPDFObjectHandle stream = fileSpec.getKey("/EF").getKey("/F");
    EXPECT_EQ(stream.getDict().getKey("/Type").getName(), "/EmbeddedFile");
    EXPECT_FALSE(stream.getDict().hasKey("/Filter"));  // stored as given
    EXPECT_EQ(stream.getDict().getKey("/Params").getKey("/Size").getIntValue(),
              static_cast<long long>(payload.bytes.size()));
    // View /H keeps the list of attachments hidden, and /D names the one a viewer should open
    // first. It has to match the payload's file name.
    EXPECT_EQ(root.getKey("/Collection").getKey("/View").getName(), "/H");
    EXPECT_EQ(root.getKey("/Collection").getKey("/D").getUTF8Value(), "QueltIRMServices Protected PDF.pdf");
    EXPECT_EQ(root.getKey("/QueltTaggedData").getKey("/T268437508").getStringValue(), "QueltLcz");
    // One page, the template's own. The payload stays an attachment and adds none.
    EXPECT_EQ(QPDFPageDocumentHelper(pdf).getAllPages().size(), 1u);
  }
}

TEST_F(CoverWritersTest, RewrappingReplacesThePayload) {
  const std::string first = RandomBytes(4000, 11);
  const std::string second = MakeForeignEncryptedPdf();
  const std::string old = WriteEmbedded(coverTemplate_, first, kOwn, true);
  // Written without the marker, so a marker found in the new cover can only have come from the old
  // one.
  const std::string cover = WriteEmbedded(old, second, kMicrosoft, false);
  EXPECT_TRUE(Check("rewrapped.pdf", cover));
  // The payload is stored without a filter, so a copy left in the file would show up byte for
  // byte. 64 random bytes do not turn up by chance.
  EXPECT_EQ(cover.find(first.substr(100, 64)), std::string::npos) << "the old payload is gone";

  Parsed parsed(cover);
  const ReaderView view = Read(parsed.doc());
  EXPECT_EQ(view.kind, 2);
  EXPECT_EQ(view.filter, kMicrosoft.name);
  EXPECT_FLOAT_EQ(view.version, 2.0f);
  EXPECT_EQ(view.fileName, kMicrosoft.fileName);
  EXPECT_TRUE(view.extracted == second);

  QPDF pdf;
  pdf.processMemoryFile("cover", cover.data(), cover.size());
  EXPECT_EQ(CountPayloads(pdf).af, 1);
  EXPECT_EQ(CountPayloads(pdf).tree, 1);
  // The template's own entries stay: the marker the old cover carried.
  EXPECT_EQ(pdf.getRoot().getKey("/QueltTaggedData").getKey("/T268437508").getStringValue(), "QueltLcz");
}

// Covers written before the writer followed the standard, and by programs
// that leave out /Type, still open; an /EP of another type is no payload.
TEST_F(CoverWritersTest, ReaderTakesEveryFormOfThePayloadDictionary) {
  const std::string payload = MakeForeignEncryptedPdf();
  const std::string cover = WriteEmbedded(coverTemplate_, payload, kMicrosoft, false);
  struct Case {
    const char* label;
    const char* type;     // null: no /Type
    const char* version;  // as written in the file
    int32_t kind;
    float readVersion;
  };
  // The version may be a name, a string or a number: /2.0, (2.0) and 2 are all read as 2.0. With
  // another type the reader finds no payload, so the kind is 0 and the version stays at the -1 it
  // was set to.
  const Case cases[] = {
      {"standard form", "/EncryptedPayload", "/2.0", 2, 2.0f},
      {"earlier form", "/EncryptedPayloadDictionary", "(2.0)", 2, 2.0f},
      {"no type, name version", nullptr, "/1.5", 2, 1.5f},
      {"no type, number version", nullptr, "2", 2, 2.0f},
      {"another type", "/Metadata", "/2.0", 0, -1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QPDF pdf;
    // Each case starts from a fresh parse of the same cover, so no edit carries over to the next.
    pdf.processMemoryFile("cover", cover.data(), cover.size());
    // This handle shares the document's own dictionary, so the edits below end up in the file
    // written from it.
    QPDFObjectHandle ep = pdf.getRoot().getKey("/AF").getArrayItem(0).getKey("/EP");
    if (c.type) {
      ep.replaceKey("/Type", QPDFObjectHandle::parse(c.type));
    } else {
      ep.removeKey("/Type");
    }
    ep.replaceKey("/Version", QPDFObjectHandle::parse(c.version));
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.write();
    std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
    Parsed parsed(std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize()));
    ASSERT_EQ(parsed.status(), 0);
    const ReaderView view = Read(parsed.doc());
    EXPECT_EQ(view.kind, c.kind);
    EXPECT_FLOAT_EQ(view.version, c.readVersion);
    if (c.kind == 2) {
      EXPECT_EQ(view.filter, kMicrosoft.name);
      EXPECT_TRUE(view.extracted == payload);
    }
  }
}

// A wrapper written by another program may compress its payload: the reader
// decodes it once, as it goes to the sink, so its size is known only then.
TEST_F(CoverWritersTest, ReaderDecodesACompressedPayloadOnceAsItExtracts) {
  const std::string payload = MakeForeignEncryptedPdf();
  const std::string compressed = Flate(payload);
  // The bulk of this payload is random and does not shrink. The PDF text around it does, by enough
  // to make the stored form the smaller one, so the two sizes cannot be mixed up below.
  ASSERT_LT(compressed.size(), payload.size());
  // PDF allows a single filter as a bare name or as an array of one, and the reader has to take
  // both.
  for (const char* filter : {"/FlateDecode", "[/FlateDecode]"}) {
    SCOPED_TRACE(filter);
    Parsed parsed(EmbeddedPayloadCover(compressed, filter));
    ASSERT_EQ(parsed.status(), 0);
    const ReaderView view = Read(parsed.doc());
    EXPECT_EQ(view.kind, 2);
    // The highest 32-bit value stands for a size that is not known yet.
    EXPECT_EQ(view.size, 0xFFFFFFFFu) << "not decoded to be counted";
    EXPECT_EQ(view.extractResult, 0);
    EXPECT_TRUE(view.extracted == payload);
  }
  // Stored as it is, its size is that of the stored bytes.
  Parsed plain(EmbeddedPayloadCover(payload, ""));
  const ReaderView view = Read(plain.doc());
  EXPECT_EQ(view.size, payload.size());
  EXPECT_TRUE(view.extracted == payload);
}

// Cipher text does not compress: a payload whose stored bytes inflate past
// what an encrypted payload can is refused as it extracts, with no more
// than that bound handed to the sink. Here 10 KB inflate (twice) to 4 GiB.
TEST_F(CoverWritersTest, APayloadThatInflatesBeyondWhatCipherTextCanIsRefusedAtItsBound) {
  // Deflate shrinks at most by about 1000 to 1, so 4 GiB of zeros are still some 4 MB after one
  // pass. Those are regular enough to shrink again in the second. The size is given in 64 bits
  // because 4 << 30 does not fit an int.
  const std::string stored = Flate(FlateOfZeros(uint64_t{4} << 30));
  ASSERT_LT(stored.size(), 64u << 10);
  Parsed parsed(EmbeddedPayloadCover(stored, "[/FlateDecode /FlateDecode]"));
  ASSERT_EQ(parsed.status(), 0);
  PayloadReader reader = Get<entries::HostPayloadReaderNew>()(parsed.doc());
  EXPECT_EQ(Get<entries::HostPayloadReaderGetKind>()(reader), 2);
  EXPECT_EQ(Get<entries::HostPayloadReaderGetPayloadSize>()(reader), 0xFFFFFFFFu);
  Sink sink;
  // A backstop of 64 MiB for the test itself, far above what the host may hand over. The check of
  // written below is the real measure.
  sink.cap = 64u << 20;
  {
    OffsetSinkHandle handle(&sink);
    EXPECT_LT(Get<entries::HostPayloadReaderStartExtract>()(reader, handle.address(), 0), 0);
  }
  Get<entries::HostPayloadReaderDestroy>()(reader);
  // Without a setting the bound is 16 times the stored size: 10 KB stored allow some 160 KB out of
  // the 4 GiB.
  EXPECT_LE(sink.written, 16 * stored.size());
  const auto journal = Host::Instance().Journal();
  // rfind with position 0 can match only at the start of the line, so this looks for a journal
  // line that begins with the text.
  EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), [](const std::string& line) {
    return line.rfind("cover.Refused the payload decodes past", 0) == 0;
  }));

  // The bound is a setting: a payload that compresses well (not one a
  // cipher wrote) extracts once the setting allows its ratio.
  const std::string text = MakePdf("Compressible", false) + std::string(40000, 'A');
  const std::string packed = Flate(text);
  // Makes sure that the payload really passes the default bound. The 40000 equal letters see to
  // that, and without it the refusal below would prove nothing.
  ASSERT_GT(text.size(), 16 * packed.size());
  Parsed compressible(EmbeddedPayloadCover(packed, "/FlateDecode"));
  EXPECT_EQ(Read(compressible.doc()).extractResult, -1);
  // Both reads use the same parsed document and only the setting changes between them. So the
  // bound must not be fixed at parsing, and a refused extraction must leave the document readable.
  qw::SetSetting("HOST_PAYLOAD_MAX_EXPANSION", "1000");
  const ReaderView allowed = Read(compressible.doc());
  qw::SetSetting("HOST_PAYLOAD_MAX_EXPANSION", "");
  EXPECT_EQ(allowed.extractResult, 0);
  EXPECT_TRUE(allowed.extracted == text);
}

TEST_F(CoverWritersTest, ClassicCoverFollowsThePayloadAndParsesAsTheCover) {
  for (const PayloadCase& payload : Payloads()) {
    // With a payload that is no PDF the joined file would not be a sound PDF either, and qpdf's
    // check would fail.
    if (!payload.pdf) continue;
    SCOPED_TRACE(payload.label);
    BOOL result = FALSE;
    const std::string file = WriteClassic(coverTemplate_, payload.bytes, true, &result);
    EXPECT_TRUE(result);
    ASSERT_GT(file.size(), payload.bytes.size());
    EXPECT_EQ(file.compare(0, payload.bytes.size(), payload.bytes), 0) << "the payload's bytes stay first";
    EXPECT_EQ(file.compare(payload.bytes.size(), 4, "%PDF"), 0);
    EXPECT_TRUE(Check("classic.pdf", file));

    // The host's parser on the whole file: the cover, not the payload.
    PdfParser parser = Get<entries::HostPdfParserNew>()();
    const std::u16string path = qw::NativePathToWin(Native("classic.pdf"));
    // Reads the file that Check has just saved. The name given there and the one here have to stay
    // the same.
    ASSERT_EQ(Get<entries::HostPdfParserStartParse>()(parser, path.c_str(), 0), 0);
    HostPdfDoc doc = Get<entries::HostPdfParserGetDocument>()(parser);
    EXPECT_EQ(Read(doc).kind, 1);
    EXPECT_EQ(Get<entries::HostPdfDocGetPageCount>()(doc), 1);
    PdfDict wrapper = Get<entries::HostPdfDictGetDict>()(Get<entries::HostPdfParserGetTrailer>()(parser), "Wrapper");
    ASSERT_NE(wrapper, nullptr);
    // The cover starts right behind the payload, so its offset is the payload's length. A reader
    // cuts the file there to get the payload back.
    EXPECT_EQ(Get<entries::HostPdfDictGetInteger>()(wrapper, "WrapperOffset"), static_cast<int>(payload.bytes.size()));
    EXPECT_EQ(Get<entries::HostPdfDictGetInteger>()(wrapper, "Version"), 3);
    BStr text = Get<entries::HostByteStringNew>()();
    EXPECT_TRUE(Get<entries::HostPdfDictGetString>()(wrapper, "Application", text));
    EXPECT_STREQ(Get<entries::HostByteStringGetCStr>()(text), "Quelt PDF Vavuzo 2026.2.0.0");
    EXPECT_TRUE(Get<entries::HostPdfDictGetString>()(wrapper, "URL", text));
    EXPECT_STREQ(Get<entries::HostByteStringGetCStr>()(text), "https://example.test/products/rms/");
    Get<entries::HostByteStringDestroy>()(text);
    Get<entries::HostPdfParserDestroy>()(parser);

    QPDF pdf;
    pdf.processMemoryFile("classic", file.data(), file.size());
    QPDFObjectHandle wrapperDict = pdf.getTrailer().getKey("/Wrapper");
    EXPECT_EQ(wrapperDict.getKey("/Type").getName(), "/QueltRMSV2");
    EXPECT_EQ(wrapperDict.getKey("/QueltTaggedData").getKey("/T268437508").getStringValue(), "QueltLcz");
    // The trailer found is the cover's own. An /Encrypt would ask for the payload's filter just to
    // show the notice, and a /Prev would chain the cover's cross-reference to an older one.
    EXPECT_FALSE(pdf.getTrailer().hasKey("/Encrypt"));
    EXPECT_FALSE(pdf.getTrailer().hasKey("/Prev"));
  }
}

// The payload probe: the first WrapperOffset bytes, parsed through a byte
// source, are the payload again (a foreign filter answers 4).
TEST_F(CoverWritersTest, ParsingThroughASourceSeesThePayloadPart) {
  struct Case {
    std::string payload;
    int32_t status;
  };
  for (const Case& c : {Case{MakePdf("PayloadMarker", false), 0}, Case{MakeForeignEncryptedPdf(), 4}}) {
    const std::string file = WriteClassic(coverTemplate_, c.payload, false);
    // Only the payload's part of the file is offered, cut at the length the writer was given. The
    // parser sees no trace of the cover, so the kind below is 0.
    Source source{file.substr(0, c.payload.size())};
    {
      SourceHandle reader(&source);
      PdfParser parser = Get<entries::HostPdfParserNew>()();
      EXPECT_EQ(Get<entries::HostPdfParserStartParseReader>()(parser, reader.get(), 0, 0), c.status);
      HostPdfDoc doc = Get<entries::HostPdfParserGetDocument>()(parser);
      // The unknown filter gives status 4 and still a document, which a caller can look into. The
      // failing source further down gives none.
      ASSERT_NE(doc, nullptr);
      EXPECT_EQ(Read(doc).kind, 0);
      Get<entries::HostPdfParserDestroy>()(parser);
    }
  }
  // A source that fails is a failed parse, with no document.
  Source failing{MakePdf("PayloadMarker", false), 10};
  SourceHandle reader(&failing);
  PdfParser parser = Get<entries::HostPdfParserNew>()();
  EXPECT_EQ(Get<entries::HostPdfParserStartParseReader>()(parser, reader.get(), 0, 0), 1);
  EXPECT_EQ(Get<entries::HostPdfParserGetDocument>()(parser), nullptr);
  Get<entries::HostPdfParserDestroy>()(parser);
}

// A classic cover is a template again: its document is the cover part only.
TEST_F(CoverWritersTest, ClassicCoverRewrapsFromItself) {
  // This template is a payload with a cover behind it. WriteClassic expects it to parse with
  // status 0, which holds only if the parser picks the cover, since the payload's own filter would
  // answer 4.
  const std::string first = WriteClassic(coverTemplate_, MakeForeignEncryptedPdf(), false);
  const std::string payload = MakePdf("SecondPayload", true);
  BOOL result = FALSE;
  const std::string second = WriteClassic(first, payload, false, &result);
  EXPECT_TRUE(result);
  EXPECT_TRUE(Check("rewrapped-classic.pdf", second));
  // The left side is the new cover alone, the right side the old cover with its payload of more
  // than 3000 bytes. The new cover may differ a little in size, but it has no room for the old
  // payload.
  EXPECT_LT(second.size() - payload.size(), first.size()) << "nothing of the old payload is carried";
  QPDF pdf;
  pdf.processMemoryFile("classic", second.data(), second.size());
  EXPECT_EQ(pdf.getTrailer().getKey("/Wrapper").getKey("/WrapperOffset").getIntValue(),
            static_cast<long long>(payload.size()));
}

TEST_F(CoverWritersTest, CoversShowTheTemplatePage) {
  WriteFile(Native("shown.pdf"), WriteEmbedded(coverTemplate_, MakeForeignEncryptedPdf(), kOwn, false));
  // The notice is looked for in the text that pdftotext extracts, because the content stream may
  // be compressed in the file. The dash sends the text to standard output.
  EXPECT_NE(qtest::ToolOutput("pdftotext '" + Native("shown.pdf") + "' -").find("CoverNotice"), std::string::npos);
  WriteFile(Native("classic.pdf"), WriteClassic(coverTemplate_, MakeForeignEncryptedPdf(), false));
  EXPECT_NE(qtest::ToolOutput("pdftotext '" + Native("classic.pdf") + "' -").find("CoverNotice"), std::string::npos);
  // Here a common viewer library draws the joined file, whose first bytes are the payload. With
  // -singlefile the picture is named classic.png, without a page number.
  ASSERT_EQ(
      qtest::RunTool("pdftoppm -r 20 -png -singlefile '" + Native("classic.pdf") + "' '" + Native("classic") + "'"), 0);
  // A PNG file starts with the byte 0x89, so its letters stand at offset 1.
  EXPECT_EQ(ReadFile(Native("classic.png")).compare(1, 3, "PNG"), 0);
}

// A template under the standard security handler (an owner password only)
// gives covers without encryption, in both forms.
TEST_F(CoverWritersTest, ProtectedTemplateGivesPlainCovers) {
  QPDF pdf;
  pdf.processMemoryFile("template", coverTemplate_.data(), coverTemplate_.size());
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  // Revision 6 is the AES-256 form. The user password is empty, so the template opens without
  // asking, yet its strings and streams are encrypted and have to be decrypted before they are
  // copied into a cover.
  writer.setR6EncryptionParameters("", "owner", true, false, true, true, true, true, qpdf_r3p_full, true);
  writer.write();
  std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
  const std::string protectedTemplate(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  const std::string payload = MakeForeignEncryptedPdf();

  const std::string embedded = WriteEmbedded(protectedTemplate, payload, kOwn, false);
  const std::string classic = WriteClassic(protectedTemplate, payload, false);
  for (const std::string* file : {&embedded, &classic}) {
    // Both covers are saved under the same name in turn, and the text check below reads the one
    // saved last.
    EXPECT_TRUE(Check("from-protected.pdf", *file));
    QPDF cover;
    cover.processMemoryFile("cover", file->data(), file->size());
    EXPECT_FALSE(cover.isEncrypted());
    EXPECT_NE(qtest::ToolOutput("pdftotext '" + Native("from-protected.pdf") + "' -").find("CoverNotice"),
              std::string::npos);
  }
  Parsed parsed(embedded);
  EXPECT_TRUE(Read(parsed.doc()).extracted == payload);
}

// Failures: the writer stops at once and says so, and writes nothing more.
TEST_F(CoverWritersTest, EmbeddedWriterReportsSinkAndSourceFailures) {
  const std::string payload = RandomBytes(3u << 20, 9);  // several output blocks
  struct Case {
    const char* label;
    int failOnCall;
    uint32_t failAt;
  };
  // The first two cases refuse an output block. In the third the sink takes everything and the
  // source fails at 2 MiB, inside the 3 MiB payload.
  for (const Case& c : {Case{"first block refused", 0, UINT32_MAX}, Case{"second block refused", 1, UINT32_MAX},
                        Case{"payload unreadable", -1, 2u << 20}}) {
    SCOPED_TRACE(c.label);
    Sink sink;
    sink.failOnCall = c.failOnCall;
    // Left empty on purpose: WriteEmbedded fills in the payload and keeps the failAt set here.
    Source source;
    source.failAt = c.failAt;
    int32_t result = 99;
    WriteEmbedded(coverTemplate_, payload, kOwn, false, &result, &sink, &source);
    EXPECT_LT(result, 0);
    // The limit comes to 3 in all three cases: the larger of 1, 2 or 0 and 3.
    EXPECT_LE(sink.calls, std::max(c.failOnCall + 1, 3));
  }

  // A failed writer stays failed.
  Parsed parsed(coverTemplate_);
  Source source{payload};
  SourceHandle reader(&source);
  Sink sink;
  sink.failOnCall = 0;
  OffsetSinkHandle handle(&sink);
  PayloadWriter writer = Get<entries::HostPayloadWriterNew>()(parsed.doc());
  Get<entries::HostPayloadWriterSetCryptFilter>()(writer, kOwn.name, kOwn.fileName, u"d", kOwn.version);
  Get<entries::HostPayloadWriterSetPayload>()(writer, reader.get());
  EXPECT_LT(Get<entries::HostPayloadWriterStart>()(writer, handle.address(), 4), 0);
  // Nothing is pending after a failed Start, so Continue answers 0. The failure has to be taken
  // from Start's own result.
  EXPECT_EQ(Get<entries::HostPayloadWriterContinue>()(writer, 0), 0);
  // The sink would accept data again from here on. That the second Start still fails, with the
  // call count left at 1, shows that the writer itself remembers the failure.
  sink.failOnCall = -1;
  EXPECT_LT(Get<entries::HostPayloadWriterStart>()(writer, handle.address(), 4), 0);
  EXPECT_EQ(sink.calls, 1);
  Get<entries::HostPayloadWriterDestroy>()(writer);

  // Without a crypt filter nothing is written.
  PayloadWriter bare = Get<entries::HostPayloadWriterNew>()(parsed.doc());
  Get<entries::HostPayloadWriterSetPayload>()(bare, reader.get());
  EXPECT_LT(Get<entries::HostPayloadWriterStart>()(bare, handle.address(), 4), 0);
  // Still the one call of the failed writer above: the refusal comes before the first write.
  EXPECT_EQ(sink.calls, 1);
  Get<entries::HostPayloadWriterDestroy>()(bare);
}

TEST_F(CoverWritersTest, ClassicWriterReportsSinkFailuresAndRefusesAnEmptyPayload) {
  Sink sink;
  sink.failOnCall = 0;
  // Starts as the opposite of what is expected, so a result that was never set fails the check.
  BOOL result = TRUE;
  WriteClassic(coverTemplate_, MakeForeignEncryptedPdf(), false, &result, &sink);
  EXPECT_FALSE(result);

  Sink unused;
  result = TRUE;
  WriteClassic(coverTemplate_, std::string(), false, &result, &unused);
  EXPECT_FALSE(result);
  // An empty payload is refused before a byte is written, so the sink is not called at all.
  EXPECT_EQ(unused.calls, 0);
}

TEST_F(CoverWritersTest, ExtractionReportsARefusingSink) {
  // 6 MiB, enough for more than one block, so that the second write refused below does take place.
  const std::string cover = WriteEmbedded(coverTemplate_, RandomBytes(6u << 20, 1), kOwn, false);
  Parsed parsed(cover);
  PayloadReader reader = Get<entries::HostPayloadReaderNew>()(parsed.doc());
  Sink sink;
  sink.failOnCall = 1;
  OffsetSinkHandle handle(&sink);
  EXPECT_LT(Get<entries::HostPayloadReaderStartExtract>()(reader, handle.address(), 0), 0);
  // One write accepted and one refused. The reader neither tries again nor goes on with the next
  // block.
  EXPECT_EQ(sink.calls, 2);
  EXPECT_EQ(Get<entries::HostPayloadReaderContinue>()(reader, 0), 0);
  Get<entries::HostPayloadReaderDestroy>()(reader);
}

TEST_F(CoverWritersTest, DocumentsWithoutACoverAreKindZero) {
  Parsed parsed(coverTemplate_);
  const ReaderView view = Read(parsed.doc());
  EXPECT_EQ(view.kind, 0);
  // 0 here means that there is no payload, as against 0xFFFFFFFF for one whose size is not known.
  EXPECT_EQ(view.size, 0u);
  EXPECT_TRUE(view.filter.empty());
  EXPECT_FLOAT_EQ(view.version, -1.0f) << "left as the caller set it";
}

}  // namespace
