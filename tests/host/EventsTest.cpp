// The events the host raises to the plug-ins' tables: a document's life in
// the order the host documents it, the application's events and tools, the
// print path with its choices and refusals, and the document security
// dialog with the security methods it lists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "HostEntryTestSupport.h"
#include "StateDir.h"
#include "host/file_handlers.h"
#include "host/host.h"
#include "win32/paths.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace {

using namespace qhost;
using namespace hosttest;

// The bytes hold no cross-reference table and no startxref, so a reader has to find the four
// objects by scanning. The two pages are why the jobs below can ask for pages 1 and 2 and are
// refused page 3.
constexpr char kTwoPages[] =
    "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [3 0 R 4 0 R] "
    "/Count 2 >>\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] >>\nendobj\n4 0 obj\n<< "
    "/Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";

// ---- A plug-in linked into the test: one table of each event kind, and a
// security method, each noting what the host asked of it.
namespace fake {

// The log shared by the callbacks below. Tests compare it whole, so the text of an entry is part
// of what is tested: changing a label means changing the expected lists.
std::vector<std::string> g_calls;
std::set<HostDocument> g_printed;  // the documents its print table prints
bool g_refusePrint = false;
HostDocument g_protected = nullptr;  // the document its security method applies to
// Filled by AppEvent while the request event runs, since the answer it keeps can no longer be had
// once PostRequest returns.
std::string g_seenRequest;

// Asks the host for the path instead of remembering it, so each log line also shows that the
// handle still serves lookups during that event.
std::string Name(HostDocument doc) {
  WStr path = Get<entries::HostWideStringNew>()();
  Get<entries::HostDocGetFilePath>()(doc, path);
  // Copied into a std::string before the host's string is destroyed below, as the buffer belongs
  // to that string.
  const std::string native = qw::WideToUtf8(Get<entries::HostWideStringGetBuffer>()(path));
  Get<entries::HostWideStringDestroy>()(path);
  // Keeps what follows the last backslash. Without one, rfind gives npos, and npos + 1 wraps to 0,
  // so the whole text is returned.
  return native.substr(native.rfind('\\') + 1);
}

// A callback table of the size the host expects for one event kind. The header and the client
// pointer take the first two pointer-sized places, so slot numbers start at 2.
template <size_t Bytes>
struct Table {
  HostCallbackTableHeader header{Bytes, 0};
  void* client = nullptr;
  // Slots that are not set stay null.
  void* slots[Bytes / sizeof(void*) - 2] = {};
  // Slot numbers count from the start of the table: slot 3 lands in slots[1]. A number below 2
  // would write in front of the array.
  void Set(int slot, void* fn) { slots[slot - 2] = fn; }
};

// Application events: every slot notes its number.
template <int N>
void AppEvent(void*) {
  // N is a template argument because the callback is not told which slot it was called through;
  // each slot gets its own instance.
  g_calls.push_back("app." + std::to_string(N));
  if (N == app_events::kRequest) {
    g_seenRequest = Get<entries::HostAppHasRequest>()("encryptpdf") ? "encryptpdf" : "none";
  }
}
// The fold expression below calls Set once for each N, shifted by 2 to step over the header and
// the client pointer.
template <int... N>
Table<app_events::kTableSize> MakeAppTable(std::integer_sequence<int, N...>) {
  Table<app_events::kTableSize> table;
  (table.Set(N + 2, reinterpret_cast<void*>(&AppEvent<N + 2>)), ...);
  return table;
}
// The sequence 0 to 11 fills slots 2 to 13.
auto g_appTable = MakeAppTable(std::make_integer_sequence<int, 12>{});

// Document events.
template <int N>
void DocEvent(void*, HostDocument doc) {
  // Fits just the slots that pass a document and nothing else. Slots with more arguments have
  // their own functions below.
  g_calls.push_back("doc." + std::to_string(N) + " " + Name(doc));
}
// The table stores plain void pointers, so the compiler cannot check signatures. A slot with an
// extra argument needs a function that declares it.
void WillClose(void*, HostDocument doc, int32_t closing) {
  g_calls.push_back("doc.6 " + Name(doc) + " " + std::to_string(closing));
}
void DidSave(void*, HostDocument doc, int32_t first, int32_t second) {
  g_calls.push_back("doc.45 " + Name(doc) + " " + std::to_string(first) + " " + std::to_string(second));
}
void ViewReady(void*, HostDocument doc, DocView) { g_calls.push_back("doc.25 " + Name(doc)); }
// The constant picks the slot, while the number given to DocEvent is just the label in the log.
// The two have to be kept in step by hand.
Table<doc_events::kTableSize> MakeDocTable() {
  Table<doc_events::kTableSize> table;
  table.Set(doc_events::kDidOpen, reinterpret_cast<void*>(&DocEvent<3>));
  table.Set(doc_events::kActivate, reinterpret_cast<void*>(&DocEvent<4>));
  table.Set(doc_events::kDeactivate, reinterpret_cast<void*>(&DocEvent<5>));
  table.Set(doc_events::kWillClose, reinterpret_cast<void*>(&WillClose));
  table.Set(doc_events::kStopRevocation, reinterpret_cast<void*>(&DocEvent<8>));
  table.Set(doc_events::kDidClose, reinterpret_cast<void*>(&DocEvent<9>));
  table.Set(doc_events::kPrintFinished, reinterpret_cast<void*>(&DocEvent<12>));
  table.Set(doc_events::kDidChange, reinterpret_cast<void*>(&DocEvent<13>));
  table.Set(doc_events::kViewReady, reinterpret_cast<void*>(&ViewReady));
  table.Set(doc_events::kWillSave, reinterpret_cast<void*>(&DocEvent<44>));
  table.Set(doc_events::kDidSave, reinterpret_cast<void*>(&DidSave));
  return table;
}
auto g_docTable = MakeDocTable();

// Print events.
int32_t IsOurs(void*, HostDocument doc) { return g_printed.count(doc) ? 1 : 0; }
// Writes every argument into one log line, so a single comparison in the print test covers the
// whole call. The answer decides whether the print goes on.
int32_t BeforePrint(void*, HostDocument doc, int32_t copies, int32_t rangeKind, IntArray pages, void* r6, void* r7,
                    int32_t printerFlag, void* r9, WStr printerName, BStr rangeCode, BStr subsetCode, void* r13,
                    void* r14, BStr systemPrinterName) {
  // Each page number is followed by a comma, so pages 2 and 1 give "2,1,". An empty array gives an
  // empty text, which leaves two spaces before "flag".
  std::string list;
  for (int32_t i = 0; i < Get<entries::HostIntArrayGetSize>()(pages); ++i)
    list += std::to_string(Get<entries::HostIntArrayGetAt>()(pages, i)) + ",";
  // These five arguments are expected to be null. If one is not, the line gains a suffix that no
  // expected list contains, and the comparison fails.
  const bool reservedNull = !r6 && !r7 && !r9 && !r13 && !r14;
  g_calls.push_back("print.11 " + Name(doc) + " copies " + std::to_string(copies) + " kind " +
                    std::to_string(rangeKind) + " pages " + list + " flag " + std::to_string(printerFlag) + " '" +
                    qw::WideToUtf8(Get<entries::HostWideStringGetBuffer>()(printerName)) + "' '" +
                    Get<entries::HostByteStringGetCStr>()(rangeCode) + "' '" +
                    Get<entries::HostByteStringGetCStr>()(subsetCode) + "' '" +
                    Get<entries::HostByteStringGetCStr>()(systemPrinterName) + "'" +
                    (reservedNull ? "" : " reserved set"));
  // The call is logged before the refusal, so a refused print still leaves this one entry.
  return g_refusePrint ? 0 : 1;
}
// The index counts from 0, unlike the page numbers of a job: page 2 is logged as 1.
void PageDraw(void*, HostDocument doc, PdfPage, RenderDevice, const Matrix*, int32_t pageIndex) {
  g_calls.push_back("print.8 " + Name(doc) + " " + std::to_string(pageIndex));
}
Table<print_events::kTableSize> MakePrintTable() {
  Table<print_events::kTableSize> table;
  table.Set(print_events::kIsOurDocument, reinterpret_cast<void*>(&IsOurs));
  table.Set(print_events::kBeforePrint, reinterpret_cast<void*>(&BeforePrint));
  table.Set(print_events::kPageDraw, reinterpret_cast<void*>(&PageDraw));
  return table;
}
auto g_printTable = MakePrintTable();

// A security method.
const char* MethodName(void*) { return "Fake Seal"; }
const WCHAR* MethodTitle(void*) { return u"Fake seal protection"; }
int32_t Applies(void*, HostDocument doc) {
  g_calls.push_back("sec.4 " + Name(doc));
  return doc == g_protected ? 1 : 0;
}
int32_t Available(void*) { return 1; }
int32_t CanChange(void*) { return 1; }
int32_t IsOwner(void*) { return 0; }
// The result 5 is an arbitrary value that the dialog test expects back from ApplySecurityMethod,
// to show that the pointer is passed through.
int32_t Apply(void*, int32_t refresh, int32_t* result) {
  g_calls.push_back("sec.7 " + std::to_string(refresh));
  *result = 5;
  return 1;
}
int32_t Remove(void*) {
  g_calls.push_back("sec.8");
  return 1;
}
// An invented handle. It is compared with what the host reports as the pane and is never used here
// as a window.
HWND g_pane = reinterpret_cast<HWND>(0x7A7A);
HWND CreatePane(void*, HWND parent) {
  // Logs whether a parent came along, not its value, which differs from run to run.
  g_calls.push_back(std::string("sec.9 ") + (parent ? "parent" : "none"));
  return g_pane;
}
void DestroyPane(void*) { g_calls.push_back("sec.10"); }
Table<security_method::kTableSize> MakeMethodTable() {
  Table<security_method::kTableSize> table;
  table.Set(security_method::kGetName, reinterpret_cast<void*>(&MethodName));
  table.Set(security_method::kGetTitle, reinterpret_cast<void*>(&MethodTitle));
  table.Set(security_method::kIsApplicable, reinterpret_cast<void*>(&Applies));
  table.Set(security_method::kIsAvailable, reinterpret_cast<void*>(&Available));
  table.Set(security_method::kCanChange, reinterpret_cast<void*>(&CanChange));
  table.Set(security_method::kApply, reinterpret_cast<void*>(&Apply));
  table.Set(security_method::kRemove, reinterpret_cast<void*>(&Remove));
  table.Set(security_method::kCreatePane, reinterpret_cast<void*>(&CreatePane));
  table.Set(security_method::kDestroyPane, reinterpret_cast<void*>(&DestroyPane));
  table.Set(security_method::kIsOwner, reinterpret_cast<void*>(&IsOwner));
  return table;
}
auto g_methodTable = MakeMethodTable();

// The host is given the addresses of tables with static lifetime. The callbacks read g_printed,
// g_refusePrint and g_protected at each call, so a test can change them after the plug-in is
// loaded.
int32_t Init() {
  Get<entries::HostAppRegisterAppEventHandler>()(&g_appTable);
  Get<entries::HostAppRegisterDocEventHandler>()(&g_docTable);
  Get<entries::HostAppRegisterPrintEventHandler>()(&g_printTable);
  Get<entries::HostAppRegisterSecurityMethod>()(&g_methodTable);
  return 1;
}
int32_t Unload() { return 1; }
int32_t Setup(int32_t, HostSetup* setup) {
  setup->SetNames(setup, "FakeEvents", u"Fake event tables");
  setup->RegisterInit(setup, &Init);
  setup->RegisterUnload(setup, &Unload);
  return 1;
}

}  // namespace fake

class EventsTest : public ::testing::Test {
 protected:
  // The fake plug-in's state is global and outlives a test, so it is reset here before the plug-in
  // is loaded.
  void SetUp() override {
    host().Start();
    fake::g_calls.clear();
    fake::g_printed.clear();
    fake::g_refusePrint = false;
    fake::g_protected = nullptr;
    fake::g_seenRequest.clear();
    std::string error;
    plugin_ = host().LoadPluginEntry(&hosttest::PlugInMain<&fake::Setup>, "fake", &error);
    ASSERT_NE(plugin_, nullptr) << error;
    // Each test works in a folder named after itself, which keeps the files of one test out of
    // another's checks.
    folder_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (const char* name : {"a.pdf", "b.pdf"}) WriteFile(folder_ + "/" + name, kTwoPages);
    // Cleared a second time so that nothing logged while the plug-in was loading reaches the first
    // Take.
    fake::g_calls.clear();
  }
  void TearDown() override { host().Shutdown(); }
  static Host& host() { return Host::Instance(); }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(folder_ + "/" + name); }
  std::string Native(const std::string& name) const { return folder_ + "/" + name; }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed open
  // reports its reason and hands null to the caller.
  HostDocument Open(const std::string& name) {
    std::string whyNot;
    HostDocument doc = host().OpenDocumentFile(Win(name).c_str(), &whyNot);
    EXPECT_NE(doc, nullptr) << whyNot;
    return doc;
  }
  // The swap empties the log, so each comparison covers just the events since the last Take.
  static std::vector<std::string> Take() {
    std::vector<std::string> calls;
    calls.swap(fake::g_calls);
    return calls;
  }
  // Counts with qpdf directly, so the host's output is not judged by the host's own reader.
  static int PageCount(const std::string& path) {
    QPDF pdf;
    pdf.processFile(path.c_str());
    return static_cast<int>(QPDFPageDocumentHelper(pdf).getAllPages().size());
  }

  PluginRecord* plugin_ = nullptr;
  std::string folder_;
};

using Calls = std::vector<std::string>;

TEST_F(EventsTest, ADocumentsLifeIsRaisedInTheDocumentedOrder) {
  HostDocument a = Open("a.pdf");
  EXPECT_EQ(Take(), (Calls{"doc.3 a.pdf", "doc.25 a.pdf", "doc.4 a.pdf"}));
  HostDocument b = Open("b.pdf");
  // The new document is open and its view ready before the old one is deactivated; the activation
  // comes last.
  EXPECT_EQ(Take(), (Calls{"doc.3 b.pdf", "doc.25 b.pdf", "doc.5 a.pdf", "doc.4 b.pdf"}));
  // Opening a file already open brings its document to the front.
  EXPECT_EQ(Open("a.pdf"), a);
  EXPECT_EQ(Take(), (Calls{"doc.5 b.pdf", "doc.4 a.pdf"}));
  host().SetActiveDocument(a);
  EXPECT_TRUE(Take().empty()) << "already in front";

  host().EditDocument(a);
  EXPECT_EQ(Take(), (Calls{"doc.13 a.pdf"}));
  EXPECT_TRUE(host().SaveDocument(a, Win("a.pdf")));
  EXPECT_EQ(Take(), (Calls{"doc.44 a.pdf", "doc.45 a.pdf 0 0"}));

  // The active document closes: the other comes to the front after it went.
  EXPECT_TRUE(host().CloseDocument(a));
  // Deactivation comes first in the close, and b.pdf is activated after a.pdf has reported its
  // did-close, so no two documents are active at once.
  EXPECT_EQ(Take(), (Calls{"doc.5 a.pdf", "doc.8 a.pdf", "doc.6 a.pdf 1", "doc.9 a.pdf", "doc.4 b.pdf"}));
  // A document in the back closes without activations.
  HostDocument again = Open("a.pdf");
  Take();
  EXPECT_TRUE(host().CloseDocument(b));
  EXPECT_EQ(Take(), (Calls{"doc.8 b.pdf", "doc.6 b.pdf 1", "doc.9 b.pdf"}));
  EXPECT_TRUE(host().CloseDocument(again));
  // This was the last open document, so no activation follows the did-close.
  EXPECT_EQ(Take(), (Calls{"doc.5 a.pdf", "doc.8 a.pdf", "doc.6 a.pdf 1", "doc.9 a.pdf"}));
}

TEST_F(EventsTest, ApplicationEventsToolsAndRequests) {
  host().AnnounceStarted();
  host().SetUiLanguage(1031);
  EXPECT_EQ(host().UiLanguage(), 1031);
  host().SetFullScreen(true);
  host().SetFullScreen(true);
  host().SetFullScreen(false);
  // Five calls leave four entries: the repeated SetFullScreen(true) changes nothing and adds none.
  EXPECT_EQ(Take(), (Calls{"app.3", "app.2", "app.8", "app.9"}));

  // A request is known to the host while the plug-ins hear of it, not after.
  host().PostRequest("encryptpdf");
  EXPECT_EQ(Take(), (Calls{"app.11"}));
  EXPECT_EQ(fake::g_seenRequest, "encryptpdf");
  EXPECT_FALSE(host().HasRequest("encryptpdf"));

  // Tools by name; a tool the host does not have is refused.
  EXPECT_EQ(host().ActiveToolName(), "Hand");
  Tool snapshot = Get<entries::HostAppGetToolByName>()("Snapshot Tool");
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(Get<entries::HostAppGetToolByName>()("Lasso"), nullptr);
  Get<entries::HostAppSetActiveTool>()(snapshot, 1);
  EXPECT_STREQ(Get<entries::HostToolGetName>()(Get<entries::HostAppGetActiveTool>()()), "Snapshot Tool");
  EXPECT_FALSE(host().SetActiveTool("Lasso"));
  // A refused name leaves the earlier choice in place.
  EXPECT_EQ(host().ActiveToolName(), "Snapshot Tool");

  // Once the host quits, a closing document is never reopened.
  HostDocument a = Open("a.pdf");
  // Set, read and cleared once first, so that the 0 read after quitting is known to come from the
  // quit and not from a state that never took effect.
  Get<entries::HostDocSetCloseState>()(a, 1);
  EXPECT_EQ(Get<entries::HostDocQueryCloseState>()(a), 1);
  Get<entries::HostDocSetCloseState>()(a, 0);
  EXPECT_EQ(Get<entries::HostDocQueryCloseState>()(a), 0);
  Get<entries::HostDocSetCloseState>()(a, 1);
  Take();
  host().AnnounceQuitting();
  host().AnnounceQuitting();
  // Announcing the quit twice raises the event once.
  EXPECT_EQ(Take(), (Calls{"app.4"}));
  EXPECT_EQ(Get<entries::HostDocQueryCloseState>()(a), 0);
}

TEST_F(EventsTest, APrintAsksTheTablesThatPrintTheDocumentWithTheUsersChoices) {
  HostDocument a = Open("a.pdf");
  fake::g_printed = {a};
  Take();
  PrintJob job;
  job.copies = 2;
  // Page numbers count from 1, and their order is the order of printing.
  job.pages = {2, 1};
  job.printer = u"Office \u00c9tage";
  std::string whyNot;
  ASSERT_TRUE(host().PrintDocument(a, job, Native("out.pdf"), &whyNot)) << whyNot;
  // The job's pages 2 and 1 are drawn as indexes 1, 0, and the whole list is run through again for
  // the second copy: 1, 0, 1, 0. The print-finished event comes once, after the last sheet.
  EXPECT_EQ(Take(), (Calls{"print.11 a.pdf copies 2 kind 0 pages 2,1, flag 1 'Office \xc3\x89tage' '0' '0' "
                           "'Office \xc3\x89tage'",
                           "print.8 a.pdf 1", "print.8 a.pdf 0", "print.8 a.pdf 1", "print.8 a.pdf 0",
                           "doc.12 a.pdf"}));
  EXPECT_EQ(PageCount(Native("out.pdf")), 4) << "one sheet per page and copy";

  // The dialog's choices: odd pages of all; no printer of the system.
  PrintJob odd;
  odd.subsetCode = "1";
  odd.printer.clear();
  ASSERT_TRUE(host().PrintDocument(a, odd, Native("odd.pdf"), &whyNot)) << whyNot;
  // With no page list the kind is 1 instead of 0 and the pages are empty. With no printer the flag
  // is 0 and both names are empty. Of the two pages just the first is odd, so index 0 is drawn.
  EXPECT_EQ(Take(), (Calls{"print.11 a.pdf copies 1 kind 1 pages  flag 0 '' '0' '1' ''", "print.8 a.pdf 0",
                           "doc.12 a.pdf"}));
  EXPECT_EQ(PageCount(Native("odd.pdf")), 1);

  // A refusal prints nothing, writes nothing and ends no print.
  fake::g_refusePrint = true;
  EXPECT_FALSE(host().PrintDocument(a, job, Native("refused.pdf"), &whyNot));
  EXPECT_EQ(whyNot, "the print was refused");
  EXPECT_FALSE(std::filesystem::exists(Native("refused.pdf")));
  const Calls refused = Take();
  ASSERT_EQ(refused.size(), 1u);
  // rfind with position 0 matches at the start alone, so this tests for a prefix.
  EXPECT_EQ(refused[0].rfind("print.11", 0), 0u);

  // A table that does not print the document hears nothing of its print.
  fake::g_printed.clear();
  // g_refusePrint is still true here. The print succeeds because IsOurs now answers 0 and the
  // table is not asked.
  ASSERT_TRUE(host().PrintDocument(a, job, Native("other.pdf"), &whyNot)) << whyNot;
  EXPECT_EQ(Take(), (Calls{"doc.12 a.pdf"}));

  // Choices the document cannot meet are refused before anyone is asked.
  PrintJob missing;
  missing.pages = {3};
  EXPECT_FALSE(host().PrintDocument(a, missing, Native("missing.pdf"), &whyNot));
  EXPECT_EQ(whyNot, "the document has no page 3 (it has 2)");
  PrintJob none;
  none.copies = 0;
  EXPECT_FALSE(host().PrintDocument(a, none, Native("none.pdf"), &whyNot));
  // Nor is a pipe at the path replaced by the sheets.
  ASSERT_EQ(mkfifo(Native("pipe.pdf").c_str(), 0600), 0);
  EXPECT_FALSE(host().PrintDocument(a, job, Native("pipe.pdf"), &whyNot));
  EXPECT_EQ(whyNot, "cannot write the file: not a regular file");
  EXPECT_TRUE(std::filesystem::is_fifo(Native("pipe.pdf")));
  // Covers the three refused jobs together: none of them raised the print-finished event.
  EXPECT_TRUE(Take().empty());
  EXPECT_FALSE(std::filesystem::exists(Native("missing.pdf")));
}

TEST_F(EventsTest, TheSecurityDialogListsTheMethodsAndShowsThePaneOfTheOneThatApplies) {
  HostDocument a = Open("a.pdf");
  HostDocument b = Open("b.pdf");
  fake::g_protected = a;
  Take();
  auto choices = host().OpenSecurityDialog(a);
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(host().ActiveDocument(), a) << "the dialog's document comes to the front";
  EXPECT_EQ(choices[0].name, "Fake Seal");
  EXPECT_EQ(choices[0].title, u"Fake seal protection");
  EXPECT_TRUE(choices[0].applies);
  EXPECT_TRUE(choices[0].canChange);
  EXPECT_FALSE(choices[0].owner);
  EXPECT_EQ(choices[0].pane, fake::g_pane);
  // b.pdf was opened last, so the dialog first brings a.pdf forward. The pane is created after the
  // method has said that it applies.
  EXPECT_EQ(Take(), (Calls{"doc.5 b.pdf", "doc.4 a.pdf", "sec.4 a.pdf", "sec.9 parent"}));

  int32_t result = 0;
  EXPECT_TRUE(host().ApplySecurityMethod("Fake Seal", &result));
  EXPECT_EQ(result, 5);
  EXPECT_FALSE(host().ApplySecurityMethod("Other", &result));
  EXPECT_TRUE(host().RemoveSecurityMethod("Fake Seal"));
  // The call for "Other" leaves no entry, so an unknown name never reaches the fake method.
  EXPECT_EQ(Take(), (Calls{"sec.7 1", "sec.8"}));
  host().CloseSecurityDialog();
  host().CloseSecurityDialog();
  // The second close finds nothing to destroy, so the pane is destroyed once.
  EXPECT_EQ(Take(), (Calls{"sec.10"}));

  // For a document it does not apply to, the method is listed without a pane.
  choices = host().OpenSecurityDialog(b);
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_FALSE(choices[0].applies);
  EXPECT_EQ(choices[0].pane, nullptr);
  host().CloseSecurityDialog();
  // No sec.9 means no pane was made, and so closing the dialog logs no sec.10.
  EXPECT_EQ(Take(), (Calls{"doc.5 a.pdf", "doc.4 b.pdf", "sec.4 b.pdf"}));

  // A host that offers no plug-in methods lists none.
  qw::SetSetting("HOST_SECURITY_METHODS", "0");
  // EXPECT lets the test run on after a failure, so the setting below is cleared either way and
  // does not leak into later tests.
  EXPECT_TRUE(host().OpenSecurityDialog(a).empty());
  qw::ClearSetting("HOST_SECURITY_METHODS");
}

}  // namespace
