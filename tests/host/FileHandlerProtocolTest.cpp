// The host's file-handler protocol, driven by a small handler written here
// in place of a plug-in's: it takes files whose name ends in ".wrapped" and
// serves the bytes after a 16-byte prefix, and on a save writes what the
// host hands it into the file the host names and puts the prefix back in
// front. Document events are recorded by a second table.
#include <gtest/gtest.h>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "HostEntryTestSupport.h"
#include "StateDir.h"
#include "host/file_handlers.h"
#include "host/host.h"
#include "win32/paths.h"
#include "win32/text.h"

namespace {

using namespace qhost;
using namespace hosttest;

// Comparing the full set of names catches a temporary file that a save left behind, whatever it is
// called.
std::set<std::string> Listing(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

const std::string kPrefix = "WRAPPED-16BYTES:";
// The literal has 16 characters and its terminating null. The handler's offsets rest on this
// length.
static_assert(sizeof("WRAPPED-16BYTES:") == 17);

// Stands at the very start of a page's content, so a check can compare the first bytes and ignore
// the noise after them.
std::string PageText(int page) { return "BT /F1 12 Tf 72 720 Td (PageMarker" + std::to_string(page) + ") Tj ET"; }

// Comment lines of text that does not compress much, so a document with
// them stays larger than a block when written compressed.
std::string Noise(size_t size) {
  std::string out;
  // The fixed seed gives the same bytes on every run, which keeps the number of blocks in a save
  // repeatable.
  uint32_t state = 12345;
  while (out.size() < size) {
    out += "\n%";
    // Each round adds 100 bytes, "\n%" and 98 characters, so the length is the size rounded up to
    // the next hundred, plus the final newline: 10 gives 101. A size of 0 gives just the newline.
    for (int i = 0; i < 98; ++i) {
      state = state * 1103515245u + 12345u;
      // The remainder runs from 0 to 74, so the characters run from '0' to 'z'. No line break can
      // appear and end the comment early.
      out += static_cast<char>('0' + (state >> 16) % 75);
    }
  }
  return out + "\n";
}

// A plain PDF of two pages; `padding` bytes of comments make the first page's content large.
std::string MakePdf(size_t padding) {
  // Builds the file in memory with qpdf. Page 1 carries the padding and page 2 stays small, so a
  // test can tell whether opening the file reads page 1's content.
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper helper(pdf);
  for (int i = 1; i <= 2; ++i) {
    QPDFObjectHandle page = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] /Resources << >> >>"));
    page.replaceKey("/Contents",
                    QPDFObjectHandle::newStream(&pdf, PageText(i) + Noise(i == 1 ? padding : 0)));
    // The false appends the page at the end, so PageMarker1 is on the first page.
    helper.addPage(page, false);
  }
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  // Left uncompressed so that the padding counts in full towards the size of the file.
  writer.setCompressStreams(false);
  writer.write();
  std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
  // The string is built from pointer and length, since the bytes may contain nulls, and it copies
  // them before the buffer is released.
  return {reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize()};
}

// Parses with qpdf, not with the host. The parser reads from the caller's bytes without copying
// them, so they have to stay alive until this returns.
std::string FirstPageText(const std::string& pdfBytes) {
  QPDF pdf;
  pdf.processMemoryFile("check", pdfBytes.data(), pdfBytes.size());
  QPDFObjectHandle page = pdf.getAllPages().at(0);
  std::shared_ptr<Buffer> data = page.getKey("/Contents").getStreamData();
  const std::string text(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
  return text.substr(0, PageText(1).size());
}

// ---- The test handler.
std::vector<std::string> g_log;

// One handler's switches, which the tests set, and its records, which they read afterwards. The
// host holds its address as the client pointer, so it must not move while its table is registered.
struct Handler {
  std::string name;
  bool takes = true;
  bool failRead = false;
  bool serveJunk = false;
  int prepareAnswer = 1;
  // Counts from 0, so 1 fails the second block; -1 matches no block and lets all writes pass.
  int failWriteAt = -1;  // the block whose write fails
  int commitAnswer = 1;
  uint32_t permissionMask = 0xFFFFFFFFu;
  // Sizes are noted before the read can fail, so refused reads are in the list too.
  std::vector<uint32_t> readSizes;  // of every read served
  uint32_t seenHostValue = 0;
  // The current save.
  int writes = 0;
  size_t written = 0;
  std::string outputPath;  // native
  bool outputWasNew = false;
  // Raised by a commit and lowered when the host asks for it, so one commit is reported once.
  int rewritten = 0;
};

bool EndsWith(const std::u16string& text, const std::u16string& tail) {
  // The length is compared first because the subtraction would wrap around for a text shorter than
  // the tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Gives a native path, so the callbacks can read the file with ordinary calls. It asks the host
// each time, and so follows the document when a save gives it a new path.
std::string PathOf(HostDocument doc) {
  WStr text = Get<entries::HostWideStringNew>()();
  Get<entries::HostDocGetFilePath>()(doc, text);
  std::string native;
  qw::WinPathToNative(Get<entries::HostWideStringGetBuffer>()(text), &native);
  Get<entries::HostWideStringDestroy>()(text);
  return native;
}

// One set of functions serves several handlers; the client pointer the host passes back tells them
// apart, and its name starts each log entry.
Handler* H(void* client) { return static_cast<Handler*>(client); }
void Log(void* client, const std::string& what) { g_log.push_back(H(client)->name + "." + what); }

int32_t HOpen(void* client, HostDocument doc, const WCHAR* path) {
  // Logged before the answer is decided, so the log also shows the handlers that were asked and
  // declined.
  Log(client, "open");
  // The document exists already: the handler can look it up.
  if (PathOf(doc).empty()) Log(client, "open-without-document");
  return H(client)->takes && EndsWith(path, u".wrapped") ? 1 : 0;
}
uint32_t HPermissions(void* client, HostDocument, uint32_t hostValue) {
  Log(client, "permissions");
  // Keeps the host's own value so a test can check what the handler was offered, apart from what
  // it returned.
  H(client)->seenHostValue = hostValue;
  return hostValue & H(client)->permissionMask;
}
int32_t HGetSize(void* client, HostDocument doc, uint32_t* size) {
  Log(client, "size");
  const std::string bytes = ReadFile(PathOf(doc));
  // A file shorter than the prefix is refused, as the subtraction below would wrap to a huge size.
  if (bytes.size() < kPrefix.size()) return 0;
  *size = static_cast<uint32_t>(bytes.size() - kPrefix.size());
  return 1;
}
int32_t HRead(void* client, HostDocument doc, uint32_t offset, void* buffer, uint32_t count) {
  Log(client, "read");
  H(client)->readSizes.push_back(count);
  if (H(client)->failRead) return 0;
  const std::string bytes = ReadFile(PathOf(doc));
  // Refuses a read that would run past the end instead of shortening it. Offsets count from behind
  // the prefix: served offset 0 is byte 16 of the file.
  if (kPrefix.size() + offset + count > bytes.size()) return 0;
  std::memcpy(buffer, bytes.data() + kPrefix.size() + offset, count);
  // Overwrites the bytes after a successful read, so the host sees a correct size and working
  // reads but no PDF.
  if (H(client)->serveJunk) std::memset(buffer, 'x', count);
  return 1;
}
// Shared by both write slots. It checks as it goes that the host names one new file and keeps to
// it for every block of a save.
int32_t Write(void* client, const void* data, uint32_t size, const WCHAR* outputPath) {
  Handler* h = H(client);
  const int block = h->writes++;
  h->written += size;
  std::string native;
  qw::WinPathToNative(outputPath, &native);
  if (block == 0) {
    h->outputPath = native;
    // The host names a file that does not exist; the handler makes it.
    const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    h->outputWasNew = fd >= 0;
    if (fd >= 0) ::close(fd);
  } else if (native != h->outputPath) {
    Log(client, "output-path-changed");
  }
  // Each block opens the file, appends and closes it again, so the bytes are on disk for the
  // commit to read.
  std::ofstream(native, std::ios::binary | std::ios::app).write(static_cast<const char*>(data), size);
  // The failing block has already been appended. A failed save therefore leaves a real partial
  // file for the host to remove.
  return block == h->failWriteAt ? 0 : 1;
}
// Does the same as HWriteOwn below apart from the log entry, which is how a test sees which of the
// two slots the host used.
int32_t HWrite(void* client, HostDocument, const void* data, uint32_t size, const WCHAR* outputPath) {
  Log(client, "write6");
  return Write(client, data, size, outputPath);
}
int32_t HWriteOwn(void* client, HostDocument, const void* data, uint32_t size, const WCHAR* outputPath) {
  Log(client, "write26");
  return Write(client, data, size, outputPath);
}
void HClose(void* client, HostDocument) { Log(client, "close"); }
int32_t HRewritten(void* client, HostDocument) {
  Log(client, "rewritten");
  // Reading the flag clears it, so a second question without a new commit gets 0.
  const int value = H(client)->rewritten;
  H(client)->rewritten = 0;
  return value;
}
int32_t HPrepare(void* client, HostDocument) {
  Log(client, "prepare");
  // The counters restart here and not at the end of a save, so a test can still read them after
  // SaveAs returns.
  H(client)->writes = 0;
  H(client)->written = 0;
  return H(client)->prepareAnswer;
}
int32_t HCommit(void* client, HostDocument, const WCHAR* path, int32_t success) {
  Log(client, "commit " + std::to_string(success));
  std::string native;
  qw::WinPathToNative(path, &native);
  // The commit has to name the file the blocks went to; any other path leaves an entry that breaks
  // the expected log.
  if (native != H(client)->outputPath) Log(client, "commit-path-changed");
  // Told that the save failed, the handler leaves the partial file untouched.
  if (!success) return 1;
  // The written document goes back behind the prefix.
  WriteFile(native, kPrefix + ReadFile(native));
  H(client)->rewritten = 1;
  // A commitAnswer of 0 refuses after the file was rewritten, so the host has a complete file that
  // it still must not use.
  return H(client)->commitAnswer;
}

// Laid out as the host reads it: header, client, then the slots, whose numbers start at 2. Set
// therefore stores slot 6 in slots[4].
struct HandlerTable {
  HostCallbackTableHeader header;
  void* client;
  void* slots[27];  // slots 2 to 28
  void Set(int slot, void* fn) { slots[slot - 2] = fn; }
};
// Fails the build if the slot count and the size the host expects drift apart.
static_assert(sizeof(HandlerTable) == file_handler::kTableSize);

// Slots left out here stay null through the empty braces.
HandlerTable MakeHandlerTable(Handler* handler) {
  HandlerTable table{{file_handler::kTableSize, 0}, handler, {}};
  table.Set(file_handler::kOpen, reinterpret_cast<void*>(&HOpen));
  table.Set(file_handler::kGetPermissions, reinterpret_cast<void*>(&HPermissions));
  table.Set(file_handler::kGetSize, reinterpret_cast<void*>(&HGetSize));
  table.Set(file_handler::kRead, reinterpret_cast<void*>(&HRead));
  table.Set(file_handler::kWrite, reinterpret_cast<void*>(&HWrite));
  table.Set(file_handler::kClose, reinterpret_cast<void*>(&HClose));
  table.Set(file_handler::kTakeRewrittenFlag, reinterpret_cast<void*>(&HRewritten));
  table.Set(file_handler::kPrepareSave, reinterpret_cast<void*>(&HPrepare));
  table.Set(file_handler::kCommitSave, reinterpret_cast<void*>(&HCommit));
  table.Set(file_handler::kWriteAndCommit, reinterpret_cast<void*>(&HWriteOwn));
  return table;
}

// ---- Document events.
void EDidOpen(void*, HostDocument) { g_log.push_back("event.DidOpen"); }
void EWillClose(void*, HostDocument, int32_t closing) {
  g_log.push_back("event.WillClose " + std::to_string(closing));
}
void EDidClose(void*, HostDocument doc) {
  // The handle still serves lookups.
  g_log.push_back("event.DidClose " + std::filesystem::path(PathOf(doc)).filename().string());
}
void EDidSave(void*, HostDocument, int32_t first, int32_t second) {
  g_log.push_back("event.DidSave " + std::to_string(first) + " " + std::to_string(second));
}

struct EventTable {
  HostCallbackTableHeader header;
  void* client;
  void* slots[96];  // slots 2 to 97
  void Set(int slot, void* fn) { slots[slot - 2] = fn; }
};
static_assert(sizeof(EventTable) == doc_events::kTableSize);

// The log entries from the first one starting with `from`.
std::vector<std::string> LogFrom(const std::string& from) {
  // rfind with position 0 tests for a prefix. If no entry matches, the result is empty.
  auto it = std::find_if(g_log.begin(), g_log.end(), [&](const std::string& e) { return e.rfind(from, 0) == 0; });
  return {it, g_log.end()};
}
constexpr size_t kBlock = 1u << 20;
// Rounds up to whole blocks: 1 byte needs one, 1,048,577 bytes need two, and 0 needs none.
size_t Blocks(size_t size) { return (size + kBlock - 1) / kBlock; }
std::vector<std::string> Repeat(const std::string& entry, size_t n) { return std::vector<std::string>(n, entry); }
std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// The log without the reads, which come as the parser needs them.
std::vector<std::string> LogWithoutReads() {
  std::vector<std::string> out;
  for (const std::string& entry : g_log) {
    // The length check keeps the subtraction from wrapping on short entries.
    if (entry.size() < 5 || entry.compare(entry.size() - 5, 5, ".read") != 0) out.push_back(entry);
  }
  return out;
}
int Count(const std::string& entry) { return static_cast<int>(std::count(g_log.begin(), g_log.end(), entry)); }
// Searches the host's whole journal. Clearing g_log does not clear it, so a line may come from an
// earlier step of the same test.
bool Journaled(const std::string& line) {
  const auto journal = Host::Instance().Journal();
  return std::find(journal.begin(), journal.end(), line) != journal.end();
}

// A plug-in linked into the test that registers a handler and an event
// table of its own in Init.
namespace fake {
Handler g_handler;
HandlerTable g_table;
EventTable g_events;
// Its own text, marked with P, tells this table's event from the fixture's.
void EWillClose(void*, HostDocument, int32_t) { g_log.push_back("P.event.WillClose"); }
int32_t Init() {
  // Built anew at each load, with a pointer to g_handler. A test has to reset g_handler before
  // loading the plug-in.
  g_table = MakeHandlerTable(&g_handler);
  Get<entries::HostAppRegisterFileHandler>()(&g_table);
  g_events = EventTable{{doc_events::kTableSize, 0}, nullptr, {}};
  g_events.Set(doc_events::kWillClose, reinterpret_cast<void*>(&EWillClose));
  Get<entries::HostAppRegisterDocEventHandler>()(&g_events);
  return 1;
}
int32_t Unload() { return 1; }
int32_t Setup(int32_t, HostSetup* setup) {
  setup->SetNames(setup, "FakeFileHandler", u"Fake file handler");
  setup->RegisterInit(setup, &Init);
  setup->RegisterUnload(setup, &Unload);
  return 1;
}
}  // namespace fake

class FileHandlerProtocolTest : public ::testing::Test {
 protected:
  // Registers A, B and C in that order. A declines everything, so B is the first to take a wrapped
  // file, and an entry from C shows that the host went on asking.
  void SetUp() override {
    Host::Instance().Start();
    folder_ = qtest::MakeScratchDir("handler");
    g_log.clear();
    a_ = Handler{};
    a_.name = "A";
    a_.takes = false;
    b_ = Handler{};
    b_.name = "B";
    c_ = Handler{};
    c_.name = "C";
    tables_ = {MakeHandlerTable(&a_), MakeHandlerTable(&b_), MakeHandlerTable(&c_)};
    // The host gets the addresses of the vector's elements, so tables_ must not grow or be
    // reassigned after this.
    for (auto& table : tables_) Get<entries::HostAppRegisterFileHandler>()(&table);
    events_ = EventTable{{doc_events::kTableSize, 0}, nullptr, {}};
    events_.Set(doc_events::kDidOpen, reinterpret_cast<void*>(&EDidOpen));
    events_.Set(doc_events::kWillClose, reinterpret_cast<void*>(&EWillClose));
    events_.Set(doc_events::kDidClose, reinterpret_cast<void*>(&EDidClose));
    events_.Set(doc_events::kDidSave, reinterpret_cast<void*>(&EDidSave));
    Get<entries::HostAppRegisterDocEventHandler>()(&events_);
    // Large enough to be saved in more than one block and for a read of the whole file to stand
    // out. The plain file stays small.
    pdf_ = MakePdf(3'500'000);
    WriteFile(Native("doc.wrapped"), kPrefix + pdf_);
    WriteFile(Native("plain.pdf"), MakePdf(10));
    // A baseline: tests compare against it at their end, so just the handle errors they caused
    // count.
    errors_ = Host::Instance().Handles().errors.size();
  }
  void TearDown() override {
    Host::Instance().Shutdown();
    // Checked after the shutdown, so documents that a test left open must have been released by
    // it.
    EXPECT_EQ(Host::Instance().Handles().live["HostDocument"], 0);
  }

  std::string Native(const std::string& name) const { return folder_ + "/" + name; }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(Native(name)); }
  HostDocument Open(const std::string& name) {
    return Get<entries::HostDocOpen>()(Win(name).c_str(), nullptr, FALSE, FALSE);
  }

  std::string folder_;
  Handler a_, b_, c_;
  std::vector<HandlerTable> tables_;
  EventTable events_{};
  std::string pdf_;
  size_t errors_ = 0;
};

TEST_F(FileHandlerProtocolTest, HandlersAreAskedInOrderAndTheFirstTakerServesTheBytes) {
  HostDocument doc = Open("doc.wrapped");
  ASSERT_NE(doc, nullptr);
  // The size is asked before the did-open event, and C is not asked once B has taken the file.
  EXPECT_EQ(LogWithoutReads(), (std::vector<std::string>{"A.open", "B.open", "B.size", "event.DidOpen"}));
  // The host reads the served bytes as it needs them, in blocks of at most
  // 1 MiB, and holds no copy of the whole: the first page's large content
  // stream is not read to open the document.
  ASSERT_GT(pdf_.size(), 3'000'000u);
  EXPECT_EQ(Count("B.read"), static_cast<int>(b_.readSizes.size()));
  uint64_t served = 0;
  for (uint32_t size : b_.readSizes) {
    EXPECT_LE(size, kBlock);
    served += size;
  }
  EXPECT_GT(served, 0u);
  // The first page's content makes up nearly the whole file, so staying under a quarter shows that
  // it was not read.
  EXPECT_LT(served, pdf_.size() / 4);
  // The journal counts handlers from 1 in the order of registration, so B is 2.
  EXPECT_TRUE(Journaled("doc.TakenBy 2"));
  // What was parsed is what the handler served, not the file.
  HostPdfDoc pdf = Get<entries::HostDocGetPdfDoc>()(doc);
  ASSERT_NE(pdf, nullptr);
  EXPECT_EQ(Get<entries::HostPdfDocGetPageCount>()(pdf), 2);
  EXPECT_EQ(Host::Instance().ActiveDocument(), doc);

  // A file nobody takes is read by the host itself, after every handler was asked.
  g_log.clear();
  HostDocument plain = Open("plain.pdf");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(g_log, (std::vector<std::string>{"A.open", "B.open", "C.open", "event.DidOpen"}));

  // Neither taken nor a PDF: no document, no events, the active one stays.
  WriteFile(Native("junk.txt"), "not a PDF");
  g_log.clear();
  const int64_t live = Host::Instance().Handles().live["HostDocument"];
  EXPECT_EQ(Open("junk.txt"), nullptr);
  EXPECT_EQ(g_log, (std::vector<std::string>{"A.open", "B.open", "C.open"}));
  EXPECT_EQ(Host::Instance().Handles().live["HostDocument"], live);
  // The wrapped and the plain document are both still open; the failed open added nothing.
  EXPECT_EQ(Host::Instance().OpenDocuments().size(), 2u);
  EXPECT_EQ(Host::Instance().ActiveDocument(), plain);

  // The normal close: will-close, the taker's close, did-close.
  g_log.clear();
  Get<entries::HostDocClose>()(doc, 0, 0, 0);
  EXPECT_EQ(g_log, (std::vector<std::string>{"event.WillClose 1", "B.close", "event.DidClose doc.wrapped"}));
  g_log.clear();
  Get<entries::HostDocClose>()(plain, 0, 0, 0);
  // No handler took this file, so none is told of its close.
  EXPECT_EQ(g_log, (std::vector<std::string>{"event.WillClose 1", "event.DidClose plain.pdf"}));
  EXPECT_EQ(Host::Instance().Handles().errors.size(), errors_);
}

TEST_F(FileHandlerProtocolTest, AFailedOpenOfATakenFileRunsTheCloseSequence) {
  struct Case {
    const char* name;
    bool failRead;
    bool serveJunk;
  };
  HostDocument plain = Open("plain.pdf");
  ASSERT_NE(plain, nullptr);
  for (const Case& c : {Case{"read fails", true, false}, Case{"served bytes are no PDF", false, true}}) {
    SCOPED_TRACE(c.name);
    b_.failRead = c.failRead;
    b_.serveJunk = c.serveJunk;
    g_log.clear();
    EXPECT_EQ(Open("doc.wrapped"), nullptr);
    // The document never reported did-open, yet its close is announced in full, so the handler and
    // the listeners can drop what they hold for it.
    EXPECT_EQ(LogFrom("event"),
              (std::vector<std::string>{"event.WillClose 1", "B.close", "event.DidClose doc.wrapped"}));
    // After a failure the host does not offer the file to the next handler.
    EXPECT_EQ(Count("C.open"), 0);
    EXPECT_EQ(Host::Instance().OpenDocuments(), std::vector<HostDocument>{plain});
    EXPECT_EQ(Host::Instance().ActiveDocument(), plain);
  }
  EXPECT_EQ(Host::Instance().Handles().live["HostDocument"], 1);
  EXPECT_EQ(Host::Instance().Handles().errors.size(), errors_);
}

TEST_F(FileHandlerProtocolTest, PermissionsOfATakenDocumentAreTheHandlers) {
  b_.permissionMask = ~0x8u;
  HostDocument doc = Open("doc.wrapped");
  ASSERT_NE(doc, nullptr);
  // The mask clears one bit of the host's value: 0xFFFFFFFC becomes 0xFFFFFFF4.
  EXPECT_EQ(Get<entries::HostDocGetPermissions>()(doc), 0xFFFFFFFCu & ~0x8u);
  EXPECT_EQ(b_.seenHostValue, 0xFFFFFFFCu);  // the host's own value for a plain file
  EXPECT_FALSE(Get<entries::HostDocHasPermission>()(doc, 0x8));
  EXPECT_TRUE(Get<entries::HostDocHasPermission>()(doc, 0x4));
  // One call for HostDocGetPermissions and one for each HostDocHasPermission: the handler is asked
  // anew each time.
  EXPECT_EQ(Count("B.permissions"), 3);

  HostDocument plain = Open("plain.pdf");
  g_log.clear();
  EXPECT_EQ(Get<entries::HostDocGetPermissions>()(plain), 0xFFFFFFFCu);
  EXPECT_TRUE(Get<entries::HostDocHasPermission>()(plain, 0x8));
  EXPECT_TRUE(g_log.empty());
}

TEST_F(FileHandlerProtocolTest, TablesOfAnUnloadedPluginAreNoLongerCalled) {
  // With B and C declining too, the plug-in's handler, registered last, is the one that takes the
  // file. That makes it number 4 in the journal.
  b_.takes = c_.takes = false;
  fake::g_handler = Handler{};
  fake::g_handler.name = "P";
  std::string error;
  PluginRecord* plugin = Host::Instance().LoadPluginEntry(&hosttest::PlugInMain<&fake::Setup>, "fake", &error);
  ASSERT_NE(plugin, nullptr) << error;
  HostDocument doc = Open("doc.wrapped");
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(Journaled("doc.TakenBy 4"));
  EXPECT_EQ(Count("P.open"), 1);

  ASSERT_TRUE(Host::Instance().UnloadPlugin(plugin));
  g_log.clear();
  Get<entries::HostDocClose>()(doc, 0, 0, 0);
  // Neither P.close nor P.event.WillClose appears, although the plug-in's handler had taken this
  // document. The fixture's own table is still served.
  EXPECT_EQ(g_log, (std::vector<std::string>{"event.WillClose 1", "event.DidClose doc.wrapped"}));
  EXPECT_TRUE(Journaled("refused FileHandler after unload"));
  EXPECT_TRUE(Journaled("refused DocEventHandler after unload"));
  g_log.clear();
  Open("doc.wrapped");
  EXPECT_EQ(Count("P.open"), 0);
}

struct ProcRecord {
  int calls = 0;
  std::u16string path;
  // Tells whether the target existed when the procedure ran, which a check made after SaveAs
  // returned could not show.
  bool targetInPlace = false;
};
// Finds its record through the data pointer given to SaveAs, so the record has to live until that
// call returns.
void SavedProc(HostDocument, WStr path, void* data) {
  auto* record = static_cast<ProcRecord*>(data);
  ++record->calls;
  record->path = Get<entries::HostWideStringGetBuffer>()(path);
  std::string native;
  qw::WinPathToNative(record->path, &native);
  record->targetInPlace = std::filesystem::exists(native);
}

class HandlerSaveTest : public FileHandlerProtocolTest {
 protected:
  // The start of the first page's content, as the open document has it.
  static std::string OpenPageText(HostDocument doc) {
    PdfDict page = Get<entries::HostPdfDocGetPage>()(Get<entries::HostDocGetPdfDoc>()(doc), 0);
    PdfStream contents = page ? Get<entries::HostPdfDictGetStream>()(page, "Contents") : nullptr;
    return StreamData(contents).substr(0, PageText(1).size());
  }

  // Returns the host's result, where the tests take 0 as success. The path string is made and
  // destroyed here, so SavedProc copies the path it is given.
  int32_t SaveAs(HostDocument doc, const std::string& name, ProcRecord* record, int32_t kind = 0) {
    WStr path = Get<entries::HostWideStringNewFromText>()(Win(name).c_str(), -1);
    const int32_t result = Get<entries::HostDocSaveAs>()(doc, path, &SavedProc, record, 0, kind);
    Get<entries::HostWideStringDestroy>()(path);
    return result;
  }
};

TEST_F(HandlerSaveTest, ASaveGoesThroughTheHandlerIntoANewFileBesideTheTarget) {
  HostDocument doc = Open("doc.wrapped");
  ASSERT_NE(doc, nullptr);
  g_log.clear();
  ProcRecord record;
  ASSERT_EQ(SaveAs(doc, "saved.wrapped", &record), 0);
  const size_t blocks = Blocks(b_.written);
  // At least two blocks are needed for the checks on the order of writes and on the unchanging
  // output path to mean anything.
  ASSERT_GE(blocks, 2u);
  EXPECT_EQ(LogWithoutReads(), Join({{"B.prepare"},
                                     Repeat("B.write6", blocks),
                                     {"B.commit 1", "B.rewritten", "event.DidSave 0 0"}}));
  // Everything read for the save was read before the handler committed.
  EXPECT_EQ(LogFrom("B.write6"), Join({Repeat("B.write6", blocks), {"B.commit 1", "B.rewritten", "event.DidSave 0 0"}}));
  EXPECT_TRUE(Journaled("doc.Rewritten 1"));
  // The handler was given a new name beside the target, and the host renamed it.
  EXPECT_TRUE(b_.outputWasNew);
  // Being in the same folder, the finished file can be moved onto the target with a plain rename.
  EXPECT_EQ(std::filesystem::path(b_.outputPath).parent_path(), std::filesystem::path(folder_));
  EXPECT_NE(std::filesystem::path(b_.outputPath).filename(), "saved.wrapped");
  // The file written by the handler is gone under its temporary name.
  EXPECT_EQ(Listing(folder_), (std::set<std::string>{"doc.wrapped", "plain.pdf", "saved.wrapped"}));
  const std::string saved = ReadFile(Native("saved.wrapped"));
  ASSERT_EQ(saved.compare(0, kPrefix.size(), kPrefix), 0);
  // The parse starts behind one prefix, so a prefix added twice or a missing one would fail here
  // or just above.
  EXPECT_EQ(FirstPageText(saved.substr(kPrefix.size())), PageText(1));
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.path, Win("saved.wrapped"));
  EXPECT_TRUE(record.targetInPlace);
  EXPECT_EQ(Host::Instance().DocumentPath(doc), Win("saved.wrapped"));
  // The handler serves the saved file from now on; the open document reads
  // nothing more of the bytes it was parsed from.
  EXPECT_EQ(OpenPageText(doc), PageText(1));

  // Saved to its own file, the bytes go through slot 6 blocks and slot 22 like any save; the new file reads back.
  g_log.clear();
  ASSERT_EQ(SaveAs(doc, "saved.wrapped", &record, 1), 0);
  // written was reset by the prepare step, so it counts the bytes of this second save alone.
  EXPECT_EQ(Count("B.write6"), static_cast<int>(Blocks(b_.written)));
  EXPECT_EQ(Count("B.write26"), 0);
  EXPECT_EQ(Listing(folder_), (std::set<std::string>{"doc.wrapped", "plain.pdf", "saved.wrapped"}));
  Get<entries::HostDocClose>()(doc, 0, 0, 0);
  HostDocument again = Open("saved.wrapped");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Get<entries::HostPdfDocGetPageCount>()(Get<entries::HostDocGetPdfDoc>()(again)), 2);
  EXPECT_EQ(Host::Instance().Handles().errors.size(), errors_);
}

TEST_F(HandlerSaveTest, AFailedHandlerSaveLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    const char* name;
    int prepareAnswer;
    int failWriteAt;
    int commitAnswer;
    // The complete log of the failing save, reads included. A refused prepare is followed by no
    // commit, while a failed write is followed by a commit with 0.
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"prepare refuses", 0, -1, 1, {"B.prepare"}},
      {"second write fails", 1, 1, 1, {"B.prepare", "B.write6", "B.write6", "B.commit 0"}},
      {"commit fails", 1, -1, 0, {"B.prepare", "B.write6", "B.write6", "B.write6", "B.commit 1"}},
  };
  HostDocument doc = Open("doc.wrapped");
  ASSERT_NE(doc, nullptr);
  {
    // The document is written in three blocks.
    ProcRecord record;
    ASSERT_EQ(SaveAs(doc, "first.wrapped", &record), 0);
    // The expected logs depend on this number: three writes before the failing commit. If the
    // padding changes, this stops the test with a clear reason.
    ASSERT_EQ(Blocks(b_.written), 3u);
    // Saving back gives the document its old path again, which each case checks. These saves also
    // mean that the failing ones below need no reads from the handler.
    ASSERT_EQ(SaveAs(doc, "doc.wrapped", &record), 0);
    std::filesystem::remove(Native("first.wrapped"));
  }
  WriteFile(Native("target.wrapped"), "ORIGINAL BYTES");
  const std::set<std::string> before = Listing(folder_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b_.prepareAnswer = c.prepareAnswer;
    b_.failWriteAt = c.failWriteAt;
    b_.commitAnswer = c.commitAnswer;
    // Set before each case, so that the check at the end shows a failed save does not clear the
    // mark.
    Get<entries::HostDocSetModified>()(doc);
    g_log.clear();
    ProcRecord record;
    EXPECT_NE(SaveAs(doc, "target.wrapped", &record), 0);
    // No entry follows the failed commit: the host neither asks for the rewritten flag nor raises
    // did-save.
    EXPECT_EQ(g_log, c.expected);
    EXPECT_EQ(record.calls, 0);
    EXPECT_EQ(ReadFile(Native("target.wrapped")), "ORIGINAL BYTES");
    // The partial or complete file that the handler made has to be gone again.
    EXPECT_EQ(Listing(folder_), before);
    EXPECT_EQ(Host::Instance().DocumentPath(doc), Win("doc.wrapped"));
    EXPECT_TRUE(Get<entries::HostDocIsModified>()(doc));
  }
}

TEST_F(HandlerSaveTest, APlainDocumentSavesAsBeforeAndTheProcRunsOnlyAfterSuccess) {
  HostDocument doc = Open("plain.pdf");
  ASSERT_NE(doc, nullptr);
  g_log.clear();
  ProcRecord record;
  ASSERT_EQ(SaveAs(doc, "copy.pdf", &record), 0);
  // The three handlers declined this file when it was opened, and none of them is called for its
  // save.
  EXPECT_EQ(g_log, std::vector<std::string>{"event.DidSave 0 0"});
  EXPECT_EQ(record.calls, 1);
  EXPECT_TRUE(record.targetInPlace);
  EXPECT_EQ(FirstPageText(ReadFile(Native("copy.pdf"))), PageText(1));

  g_log.clear();
  EXPECT_NE(SaveAs(doc, "no-such-folder/copy.pdf", &record), 0);
  // The same record is used for both saves, so a count still at 1 means that the failed one did
  // not run the procedure.
  EXPECT_EQ(record.calls, 1);
  EXPECT_TRUE(g_log.empty());
}

TEST_F(HandlerSaveTest, ASaveTargetIsRememberedUntilTheSaveEnds) {
  HostDocument doc = Open("plain.pdf");
  ASSERT_NE(doc, nullptr);
  WStr target = Get<entries::HostWideStringNewFromText>()(Win("target.pdf").c_str(), -1);
  WStr other = Get<entries::HostWideStringNewFromText>()(Win("other.pdf").c_str(), -1);
  BStr scratch = Get<entries::HostByteStringNew>()();
  EXPECT_EQ(Get<entries::HostDocHasSaveTarget>()(doc), 0);
  EXPECT_TRUE(Get<entries::HostAppBeginSaveToPath>()(doc, target, scratch));
  EXPECT_EQ(Get<entries::HostDocHasSaveTarget>()(doc), 1);
  Get<entries::HostAppEndSaveToPath>()(other);
  // Ending a save to another path leaves this document's target alone; the path has to match.
  EXPECT_EQ(Get<entries::HostDocHasSaveTarget>()(doc), 1);
  Get<entries::HostAppEndSaveToPath>()(target);
  EXPECT_EQ(Get<entries::HostDocHasSaveTarget>()(doc), 0);
  // The second way to set a target takes a plain text instead of a host string, and the same end
  // call clears it.
  Get<entries::HostAppSetSaveTarget>()(doc, Win("target.pdf").c_str());
  EXPECT_EQ(Get<entries::HostDocHasSaveTarget>()(doc), 1);
  Get<entries::HostAppEndSaveToPath>()(target);
  EXPECT_EQ(Get<entries::HostDocHasSaveTarget>()(doc), 0);
  const std::string name = qw::WideToUtf8(Win("target.pdf"));
  // The journal holds the path as UTF-8 in its Windows form, so the expected name is converted the
  // same way.
  EXPECT_TRUE(Journaled("doc.BeginSaveToPath " + name));
  EXPECT_TRUE(Journaled("doc.SetSaveTarget " + name));
  EXPECT_TRUE(Journaled("doc.EndSaveToPath " + name));
  Get<entries::HostWideStringDestroy>()(target);
  Get<entries::HostWideStringDestroy>()(other);
  Get<entries::HostByteStringDestroy>()(scratch);
  // Checked after the three strings are destroyed, so an error raised by destroying them is
  // counted too.
  EXPECT_EQ(Host::Instance().Handles().errors.size(), errors_);
}

}  // namespace
