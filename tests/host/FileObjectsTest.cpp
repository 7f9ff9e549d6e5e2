// File objects behind FileRead, FileWrite, StreamWrite and FileStream
// handles, and the document writer's temporary-stream providers: every
// stream a provider gives a file for goes through that file, and every
// stream it gave is released again, also when the save fails midway.
#include <gtest/gtest.h>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "HostEntryTestSupport.h"
#include "../../platform/host/src/FileObjects.h"
#include "StateDir.h"
#include "host/file_handlers.h"
#include "host/host.h"
#include "host/pdf_handlers.h"
#include "win32/paths.h"

namespace {

using namespace qhost;
using namespace hosttest;

// Returns the names directly inside the folder, without descending. A set makes the comparison
// independent of directory order, and comparing the whole set also catches a temporary file left
// behind.
std::set<std::string> Listing(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// ---- A byte source, a byte sink and an offset sink over test memory.
struct Bytes {
  std::string data;
  // A count and not a flag, so that a second release would show as 2.
  int released = 0;
  // While true, SourceRead, SinkAppend and SinkWriteAt refuse and leave both the data and the
  // buffer alone.
  bool fail = false;
};

// Serves a request whole or not at all. With 16 bytes held, offset 10 and size 4 end at 14 and
// succeed, while offset 14 and size 4 end at 18 and return 0 with the buffer untouched.
int32_t SourceRead(void* client, void* buffer, uint32_t offset, uint32_t size) {
  auto* bytes = static_cast<Bytes*>(client);
  if (bytes->fail || offset + size > bytes->data.size()) return 0;
  std::memcpy(buffer, bytes->data.data() + offset, size);
  return 1;
}
uint32_t SourceSize(void* client) { return static_cast<uint32_t>(static_cast<Bytes*>(client)->data.size()); }
void Released(void* client) { ++static_cast<Bytes*>(client)->released; }
BOOL SinkAppend(void* client, const void* data, uint32_t size) {
  auto* bytes = static_cast<Bytes*>(client);
  if (bytes->fail) return FALSE;
  bytes->data.append(static_cast<const char*>(data), size);
  return TRUE;
}
uint32_t SinkSize(void* client) { return static_cast<uint32_t>(static_cast<Bytes*>(client)->data.size()); }
// Grows the data to fit the write, filling any gap with zero bytes. Five bytes at offset 6 into an
// empty sink make 11 bytes, the first six being zero until a later write covers them.
BOOL SinkWriteAt(void* client, const void* data, uint32_t offset, uint32_t size) {
  auto* bytes = static_cast<Bytes*>(client);
  if (bytes->fail) return FALSE;
  if (bytes->data.size() < offset + size) bytes->data.resize(offset + size);
  std::memcpy(bytes->data.data() + offset, data, size);
  return TRUE;
}

// Starts the host and makes a scratch folder for each test. Host state is read through the handle
// table: live handles by kind, and the number of recorded errors.
class FileObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Host::Instance().Start();
    folder_ = qtest::MakeScratchDir("files");
    // Taken after Start, so the tests count just the errors recorded from here on.
    errors_ = Errors();
  }
  void TearDown() override { Host::Instance().Shutdown(); }

  static int64_t Live(const char* kind) { return Host::Instance().Handles().live[kind]; }
  static size_t Errors() { return Host::Instance().Handles().errors.size(); }
  std::string Native(const std::string& name) const { return folder_ + "/" + name; }
  // The same file as Native(name), in the form the host's path entries take. Standard library and
  // POSIX calls need the Native form.
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(Native(name)); }

  std::string folder_;
  size_t errors_ = 0;
};

// Makes one object of each callback kind, uses it through the internal interface its handle
// resolves to, then destroys it. The release count must be exactly 1 each time, which shows that
// the host calls the table's release with the client pointer it was given.
TEST_F(FileObjectsTest, CallbackObjectsReachThePluginsCallbacksAndReleaseThemOnce) {
  Bytes source{"0123456789abcdef"};
  FileReadCallbacks readTable{{sizeof(FileReadCallbacks), 0}, &source, &SourceRead, &SourceSize, &Released};
  FileRead reader = Get<entries::HostFileReadNew>()(&readTable);
  ASSERT_NE(reader, nullptr);
  files::Reader* r = files::GetReader(reader, "test");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Size(), 16u);
  char buffer[4] = {};
  EXPECT_TRUE(r->Read(buffer, 10, 4));
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_FALSE(r->Read(buffer, 14, 4));  // beyond the end: the callback refuses
  EXPECT_EQ(Live("FileRead"), 1);
  Get<entries::HostFileReadDestroy>()(reader);
  EXPECT_EQ(source.released, 1);
  EXPECT_EQ(Live("FileRead"), 0);

  Bytes sink;
  FileWriteCallbacks writeTable{{sizeof(FileWriteCallbacks), 0}, &sink, &SinkAppend, &Released};
  FileWrite writer = Get<entries::HostFileWriteNew>()(&writeTable);
  ASSERT_NE(writer, nullptr);
  files::Appender* a = files::GetAppender(writer, "test");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->Append("abc", 3));
  EXPECT_TRUE(a->Append("def", 3));
  // The failure comes after two good appends, so the test sees both that the callback's FALSE
  // reaches the caller and that the earlier six bytes stay.
  sink.fail = true;
  EXPECT_FALSE(a->Append("ghi", 3));
  EXPECT_EQ(sink.data, "abcdef");
  Get<entries::HostFileWriteDestroy>()(writer);
  EXPECT_EQ(sink.released, 1);

  Bytes offsets;
  // The slot between SinkSize and SinkWriteAt is left null, and the host must still accept the
  // table and write through it.
  StreamWriteCallbacks streamTable{{sizeof(StreamWriteCallbacks), 0}, &offsets, &SinkSize, nullptr, &SinkWriteAt,
                                   &Released};
  StreamWrite stream = Get<entries::HostStreamWriteNew>()(&streamTable);
  ASSERT_NE(stream, nullptr);
  files::OffsetWriter* w = files::GetOffsetWriter(stream, "test");
  ASSERT_NE(w, nullptr);
  // The later part is written first, so the result is right only if the offsets are passed through
  // and not treated as appends.
  EXPECT_TRUE(w->WriteAt("world", 6, 5));
  EXPECT_TRUE(w->WriteAt("hello ", 0, 6));
  EXPECT_EQ(w->Size(), 11u);
  EXPECT_EQ(offsets.data, "hello world");
  Get<entries::HostStreamWriteDestroy>()(stream);
  EXPECT_EQ(offsets.released, 1);
  EXPECT_EQ(Errors(), errors_);

  // A second release of a dead handle is recorded, and calls nothing.
  Get<entries::HostStreamWriteDestroy>()(stream);
  EXPECT_EQ(offsets.released, 1);
  EXPECT_EQ(Errors(), errors_ + 1);
  // Resolving a dead handle gives null. This comes after the error count is compared, so the test
  // does not fix whether the lookup records an error too.
  EXPECT_EQ(files::GetOffsetWriter(stream, "test"), nullptr);
}

// A table is accepted only when its size field matches exactly. Larger is refused just as smaller
// is, and each refusal is recorded as one error.
TEST_F(FileObjectsTest, TablesOfTheWrongSizeAreRefused) {
  Bytes bytes{"abc"};
  struct Case {
    const char* name;
    uint32_t size;
  };
  // The sizes fit 8-byte pointers, where the read table is 40 bytes, the write table 32 and the
  // stream table 48. A row's number may thus be the right size for one of the tables, and that
  // table gets another value. The row names serve only as labels in failure messages.
  for (const Case& c : {Case{"smaller", 32}, Case{"larger", 48}, Case{"zero", 0}}) {
    SCOPED_TRACE(c.name);
    const size_t before = Errors();
    FileReadCallbacks readTable{{c.size == 32 ? 32u : c.size, 0}, &bytes, &SourceRead, &SourceSize, &Released};
    EXPECT_EQ(Get<entries::HostFileReadNew>()(&readTable), nullptr);
    // 32 is the correct size here, so the first row sends 40 in its place.
    FileWriteCallbacks writeTable{{c.size == 32 ? 40u : c.size, 0}, &bytes, &SinkAppend, &Released};
    EXPECT_EQ(Get<entries::HostFileWriteNew>()(&writeTable), nullptr);
    // 48 is the correct size here, so the second row sends 40 in its place.
    StreamWriteCallbacks streamTable{{c.size == 48 ? 40u : c.size, 0}, &bytes, &SinkSize, nullptr, &SinkWriteAt,
                                     &Released};
    EXPECT_EQ(Get<entries::HostStreamWriteNew>()(&streamTable), nullptr);
    EXPECT_EQ(Errors(), before + 3);
  }
  // A null table also gives a null handle. The error count is not checked for this call.
  EXPECT_EQ(Get<entries::HostFileReadNew>()(nullptr), nullptr);
  // A refused table is not the host's: its release is never called.
  EXPECT_EQ(bytes.released, 0);
  EXPECT_EQ(Live("FileRead") + Live("FileWrite") + Live("StreamWrite"), 0);
}

// The file holds 19 bytes. Offset 4 with size 5 gives "quick", while offset 16 with size 5 would
// end at 21, so only three bytes remain and the read fails. A missing file and a folder both give
// a null handle and leave nothing live.
TEST_F(FileObjectsTest, ReaderOnAFileServesItsBytes) {
  std::ofstream(Native("data.bin"), std::ios::binary) << "The quick brown fox";
  FileRead reader = Get<entries::HostFileReadOpenPath>()(Win("data.bin").c_str());
  ASSERT_NE(reader, nullptr);
  files::Reader* r = files::GetReader(reader, "test");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Size(), 19u);
  char buffer[5] = {};
  EXPECT_TRUE(r->Read(buffer, 4, 5));
  EXPECT_EQ(std::string(buffer, 5), "quick");
  EXPECT_FALSE(r->Read(buffer, 16, 5));  // a short read is a failure
  Get<entries::HostFileReadDestroy>()(reader);
  EXPECT_EQ(Get<entries::HostFileReadOpenPath>()(Win("missing.bin").c_str()), nullptr);
  std::filesystem::create_directory(Native("folder"));
  EXPECT_EQ(Get<entries::HostFileReadOpenPath>()(Win("folder").c_str()), nullptr);
  EXPECT_EQ(Live("FileRead"), 0);
}

TEST_F(FileObjectsTest, TemporaryStreamFilesAreNewOwnerOnlyAndNeverFollowLinks) {
  FileStream stream = Get<entries::HostFileStreamOpenPath>()(Win("s.temp").c_str(), 2, 0);
  ASSERT_NE(stream, nullptr);
  struct stat st {};
  // lstat looks at the name itself and would not follow a link placed there.
  ASSERT_EQ(::lstat(Native("s.temp").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  files::TempFile* file = files::GetTempFile(stream, "test");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->Write("abc", 3));
  EXPECT_TRUE(file->Write("defg", 4));
  std::string back;
  // Both writes must come back from the first byte on, although writing left off at the end of the
  // file.
  EXPECT_TRUE(file->ReadAll(&back));
  EXPECT_EQ(back, "abcdefg");

  // The name now exists: a second open is refused.
  EXPECT_EQ(Get<entries::HostFileStreamOpenPath>()(Win("s.temp").c_str(), 2, 0), nullptr);
  Get<entries::HostFileStreamDestroy>()(stream);
  EXPECT_EQ(ReadFile(Native("s.temp")), "abcdefg");  // the maker of the name deletes it

  // A link under the name, to an existing file or to nothing, is refused and
  // its target untouched.
  std::ofstream(Native("victim"), std::ios::binary) << "keep";
  std::filesystem::create_symlink(Native("victim"), Native("link.temp"));
  // Opening through this link with creation allowed would make "nowhere", so the check that it
  // does not exist shows that the link was not followed.
  std::filesystem::create_symlink(Native("nowhere"), Native("dangling.temp"));
  EXPECT_EQ(Get<entries::HostFileStreamOpenPath>()(Win("link.temp").c_str(), 2, 0), nullptr);
  EXPECT_EQ(Get<entries::HostFileStreamOpenPath>()(Win("dangling.temp").c_str(), 2, 0), nullptr);
  EXPECT_EQ(ReadFile(Native("victim")), "keep");
  EXPECT_FALSE(std::filesystem::exists(Native("nowhere")));
  EXPECT_EQ(Live("FileStream"), 0);
  EXPECT_EQ(Errors(), errors_);
}

// ---- Providers.

// A provider that makes one file per stream at a fixed name, as the
// plug-in's do, and deletes it on release.
struct Provider {
  // One fixed name for all streams. Because opening refuses an existing name, the next request can
  // succeed only after the previous file was removed.
  std::u16string path;
  size_t minimumSize = 0;  // streams below this stored size get no file
  int failAt = -1;         // this request (0-based) answers a dead handle
  // Counts every request, also those answered with null, while given counts only the handles
  // returned.
  int asked = 0;
  int given = 0;
  int released = 0;
  std::vector<uint32_t> sizes;
  // The callbacks note a problem here and the test compares it with "" after the save.
  std::string error;
  // The handle destroyed for failAt, remembered so that ProviderRelease does not destroy it a
  // second time.
  void* dead = nullptr;
};

// Answers a request with a new file at the provider's path, or with null when the stream is to get
// none.
void* ProviderGet(void* client, PdfObject object) {
  auto* p = static_cast<Provider*>(client);
  // Numbered before any check, so failAt counts requests for small streams too.
  const int request = p->asked++;
  // Type 7 is a stream. The cast below is valid only after this check.
  if (Get<entries::HostPdfObjectGetType>()(object) != 7) {
    p->error = "asked for an object that is not a stream";
    return nullptr;
  }
  const uint32_t size = Get<entries::HostPdfStreamGetRawSize>()(reinterpret_cast<PdfStream>(object));
  p->sizes.push_back(size);
  if (size < p->minimumSize) return nullptr;
  FileStream stream = Get<entries::HostFileStreamOpenPath>()(p->path.c_str(), 2, 0);
  if (!stream) {
    p->error = "the previous file was not released before the next request";
    return nullptr;
  }
  ++p->given;
  // The dead handle is still returned and counted as given, so the caller meets a handle that
  // fails on use and yet has to release it.
  if (request == p->failAt) {
    Get<entries::HostFileStreamDestroy>()(stream);
    p->dead = stream;
  }
  return stream;
}
// Destroys the handle and then deletes the file, since destroying leaves the file in place. The
// deletion frees the name for the next request.
void ProviderRelease(void* client, void* stream) {
  auto* p = static_cast<Provider*>(client);
  ++p->released;
  std::string native;
  qw::WinPathToNative(p->path, &native);
  // Destroying the dead handle again would record one more error and upset the test that expects
  // exactly one.
  if (stream != p->dead) Get<entries::HostFileStreamDestroy>()(static_cast<FileStream>(stream));
  std::filesystem::remove(native);
}

// A crypt handler that flips every byte, failing from a chosen stream on.
struct Flip {
  // Advances only while failFrom is 0 or more, because the check on failFrom comes first.
  int calls = 0;
  int failFrom = -1;
};
// The callbacks ignore their pointer arguments and take their settings from here.
// ProviderTest::SetUp resets it, so a failure chosen in one test does not reach the next.
Flip g_flip;
// Flipping keeps the length, so the output needs as many bytes as the input.
uint32_t FlipSize(void*, void*, uint32_t, uint32_t, const uint8_t*, uint32_t size) { return size; }
// With failFrom 2 the calls numbered 0 and 1 succeed and the third returns 0 before writing any
// output. Otherwise each byte is inverted, so 'P' (0x50) becomes 0xAF.
int32_t FlipBuffer(void*, void*, uint32_t, uint32_t, const uint8_t* data, uint32_t size, uint8_t* out,
                   uint32_t* outSize) {
  if (g_flip.failFrom >= 0 && g_flip.calls++ >= g_flip.failFrom) return 0;
  for (uint32_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(data[i] ^ 0xFF);
  *outSize = size;
  return 1;
}
CryptHandlerCallbacks g_flipTable{{sizeof(CryptHandlerCallbacks), 0}, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, &FlipSize, &FlipBuffer, nullptr, nullptr, nullptr, nullptr};

// Writes a document whose page i has the text "Page" and i, padded with i * 2000 spaces. The
// operators and text take 16 bytes, so three pages have content streams of 2016, 4016 and 6016
// bytes, which the provider tests tell apart by size.
void MakePdf(const std::string& path, int pages) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper helper(pdf);
  for (int i = 1; i <= pages; ++i) {
    QPDFObjectHandle page = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] /Resources << >> >>"));
    page.replaceKey("/Contents",
                    QPDFObjectHandle::newStream(&pdf, "BT (Page" + std::to_string(i) + ") Tj ET" +
                                                          std::string(static_cast<size_t>(i) * 2000, ' ')));
    helper.addPage(page, false);
  }
  QPDFWriter writer(pdf, path.c_str());
  // The padding would compress to almost nothing, and the streams would then fall below the sizes
  // the tests rely on.
  writer.setCompressStreams(false);
  // Object streams would be further streams in the file, while the tests expect one provider
  // request per page.
  writer.setObjectStreamMode(qpdf_o_disable);
  writer.write();
}

// Adds an open three-page document, its writer and a provider table to the started host. Each test
// chooses which provider slot of the writer the table goes into.
class ProviderTest : public FileObjectsTest {
 protected:
  void SetUp() override {
    // Must come first: it starts the host and sets folder_, which the paths below are built from.
    FileObjectsTest::SetUp();
    g_flip = Flip{};
    MakePdf(Native("in.pdf"), 3);
    doc_ = Get<entries::HostDocOpen>()(Win("in.pdf").c_str(), nullptr, FALSE, FALSE);
    ASSERT_NE(doc_, nullptr);
    writer_ = Get<entries::HostDocGetWriter>()(doc_);
    provider_.path = Win("out.pdf.PE.temp");
  }

  // Gives the document an encryption dictionary and the writer the flipping handler. The
  // dictionary is first added to the document, since the trailer refers to it by the object number
  // that this returns. Tests calling this hand crypt_ back through
  // HostPdfWriterReleaseCryptHandler after saving.
  void AttachCrypt() {
    HostPdfDoc pdf = Get<entries::HostDocGetPdfDoc>()(doc_);
    PdfDict trailer = Get<entries::HostPdfParserGetTrailer>()(Get<entries::HostPdfDocGetParser>()(pdf));
    PdfDict encrypt = Get<entries::HostPdfDictNew>()();
    Get<entries::HostPdfDictSetAtName>()(encrypt, "Filter", "FlipTest");
    const uint32_t number = Get<entries::HostPdfDocAddObject>()(pdf, reinterpret_cast<PdfObject>(encrypt));
    Get<entries::HostPdfDictSetAtReference>()(trailer, "Encrypt", pdf, number);
    crypt_ = Get<entries::HostPdfWriterSetCryptHandler>()(writer_, encrypt, &g_flipTable, TRUE);
    ASSERT_NE(crypt_, nullptr);
  }

  // Returns the host's result, where 0 means success. The path string is destroyed after the save
  // whatever the outcome.
  int32_t SaveAs(const std::string& name) {
    WStr path = Get<entries::HostWideStringNewFromText>()(Win(name).c_str(), -1);
    const int32_t result = Get<entries::HostDocSaveAs>()(doc_, path, nullptr, nullptr, 0, 0);
    Get<entries::HostWideStringDestroy>()(path);
    return result;
  }

  HostDocument doc_ = nullptr;
  PdfWriter writer_ = nullptr;
  void* crypt_ = nullptr;
  Provider provider_;
  // Holds the address of provider_, so a test may assign a fresh Provider to that member between
  // saves and the table still reaches it.
  TempStreamProvider table_{{sizeof(TempStreamProvider), 0}, &provider_, &ProviderGet, &ProviderRelease};
};

// Each encrypted stream must pass through its own temporary file, and be released before the next
// is asked for, since all share one name.
TEST_F(ProviderTest, EncryptedStreamsGoThroughTheTempProviderOneAtATime) {
  AttachCrypt();
  Get<entries::HostPdfWriterSetTempStreamProvider>()(writer_, &table_);
  ASSERT_EQ(SaveAs("out.pdf"), 0);
  EXPECT_EQ(provider_.error, "");
  EXPECT_EQ(provider_.asked, 3);  // one per content stream
  EXPECT_EQ(provider_.given, 3);
  EXPECT_EQ(provider_.released, 3);
  // The stored sizes the provider saw are those of the three pages.
  std::multiset<uint32_t> sizes(provider_.sizes.begin(), provider_.sizes.end());
  EXPECT_EQ(sizes.size(), 3u);
  EXPECT_GE(*sizes.begin(), 2000u);
  const std::string bytes = ReadFile(Native("out.pdf"));
  // The readable text must be gone and its inverted form present, which shows that the handler's
  // output, not the original stream, reached the file.
  EXPECT_EQ(bytes.find("Page2"), std::string::npos);
  std::string flipped = "Page2";
  for (char& c : flipped) c = static_cast<char>(c ^ 0xFF);
  EXPECT_NE(bytes.find(flipped), std::string::npos);
  EXPECT_EQ(Listing(folder_), (std::set<std::string>{"in.pdf", "out.pdf"}));
  Get<entries::HostPdfWriterReleaseCryptHandler>()(writer_, crypt_);
  EXPECT_EQ(Live("FileStream"), 0);
  EXPECT_EQ(Errors(), errors_);
}

TEST_F(ProviderTest, AFailedEncryptedSaveStillReleasesEveryStream) {
  AttachCrypt();
  Get<entries::HostPdfWriterSetTempStreamProvider>()(writer_, &table_);
  // The third stream's encryption fails, after two went through their files.
  g_flip.failFrom = 2;
  EXPECT_NE(SaveAs("out.pdf"), 0);
  // The failing stream is never given a file, so the count stops at the two streams that were
  // encrypted.
  EXPECT_EQ(provider_.given, 2);
  EXPECT_EQ(provider_.released, 2);
  EXPECT_FALSE(std::filesystem::exists(Native("out.pdf")));
  // Neither a partial output nor a temporary file may remain beside the input.
  EXPECT_EQ(Listing(folder_), std::set<std::string>{"in.pdf"});
  Get<entries::HostPdfWriterReleaseCryptHandler>()(writer_, crypt_);
  EXPECT_EQ(Live("FileStream"), 0);
}

TEST_F(ProviderTest, PlainSaveCopiesLargeStreamsThroughTheCopyProvider) {
  provider_.path = Win("out.pdf.CO.temp");
  // Lies between the 2016 bytes of page 1 and the 4016 of page 2. A null answer for page 1 must
  // not stop the save.
  provider_.minimumSize = 4000;
  Get<entries::HostPdfWriterSetCopyStreamProvider>()(writer_, &table_);
  ASSERT_EQ(SaveAs("out.pdf"), 0);
  EXPECT_EQ(provider_.error, "");
  EXPECT_EQ(provider_.asked, 3);
  EXPECT_EQ(provider_.given, 2);  // pages 2 and 3 are large enough
  EXPECT_EQ(provider_.released, 2);
  EXPECT_EQ(Listing(folder_), (std::set<std::string>{"in.pdf", "out.pdf"}));
  // The result is read back with qpdf and not with the host, so an error shared by the host's
  // reading and writing cannot hide. Index 2 is page 3, one of the pages copied through a file.
  QPDF check;
  const std::string out = Native("out.pdf");
  check.processFile(out.c_str());
  ASSERT_EQ(check.getAllPages().size(), 3u);
  QPDFObjectHandle page = check.getAllPages()[2];
  std::shared_ptr<Buffer> data = page.getKey("/Contents").getStreamData();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->getBuffer()), 12), "BT (Page3) T");

  // A stream whose file is gone fails the save, and is released all the same.
  provider_ = Provider{};
  provider_.path = Win("again.pdf.CO.temp");
  provider_.minimumSize = 4000;
  // The third request. It has to be for a stream of at least 4000 bytes, because ProviderGet
  // answers smaller ones with null before it looks at failAt.
  provider_.failAt = 2;
  const size_t errorsBefore = Errors();
  EXPECT_NE(SaveAs("again.pdf"), 0);
  EXPECT_EQ(Errors(), errorsBefore + 1);  // the dead handle is recorded
  EXPECT_GE(provider_.given, 1);
  // The dead handle counts on both sides, so it must be released like the good ones.
  EXPECT_EQ(provider_.released, provider_.given);
  EXPECT_FALSE(std::filesystem::exists(Native("again.pdf")));
  // The earlier out.pdf stays, and the failed save adds nothing to the folder.
  EXPECT_EQ(Listing(folder_), (std::set<std::string>{"in.pdf", "out.pdf"}));
  EXPECT_EQ(Live("FileStream"), 0);
}

}  // namespace
