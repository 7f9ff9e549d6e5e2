// Callback tables a plug-in registers in Init and withdraws in Unload, the
// host's refusal to call into an unloaded plug-in, the host's modes and its
// document model.
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "HostEntryTestSupport.h"
#include "ScopedSetting.h"
#include "StateDir.h"
#include "host/host.h"
#include "win32/paths.h"

namespace {

using namespace qhost;

// Looks an entry up by its category and selector on every call and casts the result to the
// signature the Entry type declares. The cast is unchecked, so Entry::Fn has to match the function
// the host resolves.
template <class Entry>
typename Entry::Fn Get() {
  return reinterpret_cast<typename Entry::Fn>(Host::Instance().Resolve(Entry::category, Entry::selector, 0));
}

// A small plug-in linked into the test: it registers three tables in Init
// and withdraws two of them in Unload, leaving the third to the host.
namespace fake {

// The host keeps the address of such a table rather than a copy, so an instance must outlive its
// registration; the plug-in's three are globals for that reason. The header carries the full size,
// which reappears as the size in the host's record.
struct Table {
  HostCallbackTableHeader header{sizeof(Table), 0};
  void* clientData = nullptr;
  void* slots[4] = {};
};
Table g_appEvents;
Table g_security;
Table g_gate;
// Init stores what registering the gate returned, because withdrawal needs this handle and not the
// table's address.
void* g_gateHandle = nullptr;
int g_unloads = 0;
int g_plainCalls = 0;
void* g_frame = nullptr;

void Plain() { ++g_plainCalls; }
void WithFrame(void* frame) { g_frame = frame; }

// Host slot numbers start at 1, so slot n sits in slots[n - 1]. With 8-byte pointers the nine
// slots take 72 of the 80 bytes given in the header.
struct Lifecycle {
  HostCallbackTableHeader header{80, 0};
  void* slots[9] = {};
};

// The order of these calls is the order the test expects in both the journal and the registration
// records.
int32_t Init() {
  Get<entries::HostAppRegisterAppEventHandler>()(&g_appEvents);
  Get<entries::HostAppRegisterSecurityHandler>()("FakeFilter", &g_security);
  Get<entries::HostAppRegisterFileHandler>()(nullptr);  // refused
  g_gateHandle = Get<entries::HostAppRegisterCommandGate>()(&g_gate);
  return 1;
}
// Two of the four withdrawals match a registration. The other two each add a handle error and
// leave no journal line, and the app event table is not withdrawn at all.
int32_t Unload() {
  ++g_unloads;
  Get<entries::HostAppUnregisterSecurityHandler>()("FakeFilter");
  Get<entries::HostAppUnregisterSecurityHandler>()("NoSuchFilter");  // recorded
  Get<entries::HostAppUnregisterCommandGate>()(g_gateHandle);
  Get<entries::HostAppUnregisterCommandGate>()(&g_gate);  // not a handle: recorded
  return 1;
}
// Only hands over names and callbacks; the tables are registered later, when the host calls Init.
int32_t Setup(int32_t, HostSetup* setup) {
  setup->SetNames(setup, "FakeRegistrar", u"Fake registrar");
  setup->RegisterInit(setup, &Init);
  setup->RegisterUnload(setup, &Unload);
  Lifecycle lifecycle;  // the host copies it during the call
  lifecycle.slots[0] = reinterpret_cast<void*>(&Plain);      // slot 1
  lifecycle.slots[4] = reinterpret_cast<void*>(&WithFrame);  // slot 5
  setup->RegisterLifecycleCallbacks(setup, &lifecycle);
  return 1;
}

}  // namespace fake

// The host is one shared instance, so each test starts it and shuts it down. A test that calls
// Shutdown itself starts the host again, so that TearDown ends a running host.
class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override { host().Start(); }
  void TearDown() override { host().Shutdown(); }
  static Host& host() { return Host::Instance(); }

  // The journal from the first event equal to `from` on.
  static std::vector<std::string> JournalFrom(const std::string& from) {
    // Searching from the back means that a repeated event yields the slice from its last
    // occurrence. The base() of a reverse iterator points one past the element found, hence the
    // minus one. A missing event gives an empty vector. The local journal keeps all the iterators
    // on one container.
    const auto journal = host().Journal();
    auto it = std::find(journal.rbegin(), journal.rend(), from);
    return it == journal.rend() ? std::vector<std::string>{} : std::vector<std::string>(it.base() - 1, journal.end());
  }
  static bool Journaled(const std::string& event) {
    const auto journal = host().Journal();
    return std::find(journal.begin(), journal.end(), event) != journal.end();
  }
};

TEST_F(RegistrationTest, InitRegistersUnloadWithdrawsAndTheHostRefusesAnUnloadedPlugin) {
  // These counters are globals and would carry over if the test ran again in the same process.
  fake::g_unloads = fake::g_plainCalls = 0;
  // Errors are compared with this starting count, so entries left from earlier do not matter.
  const size_t errors = host().Handles().errors.size();
  std::string error;
  PluginRecord* plugin = host().LoadPluginEntry(&hosttest::PlugInMain<&fake::Setup>, "fake", &error);
  ASSERT_NE(plugin, nullptr) << error;

  EXPECT_EQ(JournalFrom("plugin.Init FakeRegistrar"),
            (std::vector<std::string>{"plugin.Init FakeRegistrar", "register AppEventHandler",
                                      "register SecurityHandler FakeFilter", "register CommandGate"}));
  auto records = host().Registrations();
  ASSERT_EQ(records.size(), 3u);  // the null table was not registered
  // The one extra error comes from the null file handler table in Init.
  EXPECT_EQ(host().Handles().errors.size(), errors + 1);
  const struct {
    const char* kind;
    const char* filter;
    const void* table;
  } expected[] = {{"AppEventHandler", "", &fake::g_appEvents},
                  {"SecurityHandler", "FakeFilter", &fake::g_security},
                  {"CommandGate", "", &fake::g_gate}};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].kind, expected[i].kind);
    EXPECT_EQ(records[i].filterName, expected[i].filter);
    EXPECT_EQ(records[i].table, expected[i].table);  // the plug-in's own table, not a copy
    EXPECT_EQ(records[i].size, sizeof(fake::Table));
    EXPECT_EQ(records[i].pluginId, plugin->id);
    EXPECT_TRUE(records[i].active);
  }
  ASSERT_NE(fake::g_gateHandle, nullptr);
  // Of these two kinds, the command gate record carries a handle and the app event record has
  // none.
  EXPECT_EQ(records[2].handle, fake::g_gateHandle);
  EXPECT_EQ(records[0].handle, nullptr);

  EXPECT_EQ(host().CallableTable("AppEventHandler"), &fake::g_appEvents);
  EXPECT_EQ(host().CallableTable("SecurityHandler", "FakeFilter"), &fake::g_security);
  EXPECT_EQ(host().CallableTable("SecurityHandler", "OtherFilter"), nullptr);
  int frame = 0;
  EXPECT_TRUE(host().CallLifecycleSlot(plugin, 1, nullptr));
  EXPECT_TRUE(host().CallLifecycleSlot(plugin, 5, &frame));
  EXPECT_EQ(fake::g_plainCalls, 1);
  EXPECT_EQ(fake::g_frame, &frame);
  // Slots 0 and 10 lie outside the nine, while 2 and 9 are in range but were left null. All four
  // report false instead of calling anything.
  for (int empty : {0, 2, 9, 10}) EXPECT_FALSE(host().CallLifecycleSlot(plugin, empty, nullptr)) << empty;

  // Clearing here lets the comparison below cover the whole journal and see nothing but the
  // unload.
  host().ClearJournal();
  EXPECT_TRUE(host().UnloadPlugin(plugin));
  // The record stays usable as an argument after the unload; a second attempt returns false and
  // does not run Unload again.
  EXPECT_FALSE(host().UnloadPlugin(plugin));
  EXPECT_EQ(fake::g_unloads, 1);
  EXPECT_EQ(host().Journal(),
            (std::vector<std::string>{"plugin.Unload FakeRegistrar", "unregister SecurityHandler FakeFilter",
                                      "unregister CommandGate"}));
  // One error from Init plus the two from Unload.
  EXPECT_EQ(host().Handles().errors.size(), errors + 3);  // unknown filter, unknown handle
  records = host().Registrations();
  ASSERT_EQ(records.size(), 3u);
  // Unloading makes all three records inactive, but unregistered is set just for the two the
  // plug-in withdrew itself.
  for (const auto& record : records) EXPECT_FALSE(record.active) << record.kind;
  EXPECT_FALSE(records[0].unregistered);  // left to the host
  EXPECT_TRUE(records[1].unregistered);
  EXPECT_TRUE(records[2].unregistered);

  // The lookup itself writes the refusal to the journal, so it has to come before the Journaled
  // check.
  EXPECT_EQ(host().CallableTable("AppEventHandler"), nullptr);
  EXPECT_TRUE(Journaled("refused AppEventHandler after unload"));
  EXPECT_EQ(host().CallableTable("SecurityHandler", "FakeFilter"), nullptr);
  EXPECT_TRUE(Journaled("refused SecurityHandler FakeFilter after unload"));
  EXPECT_FALSE(host().CallLifecycleSlot(plugin, 1, nullptr));
  EXPECT_EQ(fake::g_plainCalls, 1);
  EXPECT_TRUE(Journaled("refused lifecycle slot 1 of FakeRegistrar after unload"));
  EXPECT_FALSE(Get<entries::HostPluginsIsLoaded>()("FakeRegistrar"));

  // A table registered later by someone else is the one called.
  fake::Table other;
  Get<entries::HostAppRegisterAppEventHandler>()(&other);
  EXPECT_EQ(host().CallableTable("AppEventHandler"), &other);

  host().Shutdown();  // the plug-in is not unloaded twice
  EXPECT_EQ(fake::g_unloads, 1);
  host().Start();
  EXPECT_TRUE(host().Registrations().empty());
}

TEST_F(RegistrationTest, DisabledPluginsAndReadOnlyModeComeFromSettings) {
  const auto disabled = Get<entries::HostExtIsPluginDisabled>();
  // Items are split at commas, trimmed at the ends and compared whole without regard to case. So "
  // Other ,  QUELTRMS " matches QueltRMS, but QueltRMS_V2 and "Quelt RMS" do not. Empty items and
  // an empty, blank or null id match nothing.
  const struct {
    const char* list;
    const char16_t* id;
    BOOL expected;
  } cases[] = {
      {"", u"QueltRMS", FALSE},
      {"QueltRMS", u"queltrms", TRUE},
      {" Other ,  QUELTRMS ", u"QueltRMS", TRUE},
      {",,QueltRMS,", u"QueltRMS", TRUE},
      {"QueltRMS_V2,Other", u"QueltRMS", FALSE},
      {"Quelt RMS", u"QueltRMS", FALSE},
      {"QueltRMS", u"", FALSE},
      {"QueltRMS", nullptr, FALSE},
      {" , ", u" ", FALSE},
  };
  for (const auto& c : cases) {
    // The function was fetched once, before the loop, yet it follows each new value, so the
    // setting takes effect without restarting the host.
    qtest::ScopedSetting setting("HOST_DISABLED_PLUGINS", c.list);
    EXPECT_EQ(disabled(c.id, 0), c.expected) << "[" << c.list << "]";
  }

  const auto readOnly = Get<entries::HostAppIsReadOnlyMode>();
  EXPECT_FALSE(readOnly());
  // Only the first element names std::pair; the list takes its type from it and the other braces
  // convert to that. Of the values tried, just "1" turns the mode on.
  for (const auto& [value, expected] : {std::pair{"1", TRUE}, {"0", FALSE}, {"yes", FALSE}}) {
    qtest::ScopedSetting setting("HOST_READ_ONLY", value);
    EXPECT_EQ(readOnly(), expected) << value;
  }
}

TEST_F(RegistrationTest, DocumentsOpenFromFilesAndCloseAtShutdown) {
  const std::string folder = qtest::MakeScratchDir("documents");
  for (const char* name : {"/a.pdf", "/b.pdf"}) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFWriter(pdf, (folder + name).c_str()).write();
  }
  // A header line with no body, so the file exists but is refused as a document. The temporary
  // stream closes at the end of the statement, which puts the text on disk before the open.
  std::ofstream(folder + "/not-a-pdf.pdf") << "%PDF-1.7\n";
  const std::u16string notPdf = qw::NativePathToWin(folder + "/not-a-pdf.pdf");
  const std::u16string a = qw::NativePathToWin(folder + "/a.pdf");
  const std::u16string b = qw::NativePathToWin(folder + "/b.pdf");
  const std::u16string missing = qw::NativePathToWin(folder + "/missing.pdf");
  const std::u16string directory = qw::NativePathToWin(folder);

  const auto open = Get<entries::HostDocOpen>();
  const auto active = Get<entries::HostAppGetActiveDoc>();
  const auto pdfOf = Get<entries::HostDocGetPdfDoc>();
  const auto pathOf = Get<entries::HostDocGetFilePath>();
  const auto wNew = Get<entries::HostWideStringNew>();
  const auto wText = Get<entries::HostWideStringGetBuffer>();
  const auto wDestroy = Get<entries::HostWideStringDestroy>();
  // Baseline for the count of live document handles, checked after the opens and again after
  // Shutdown.
  const int64_t live = host().Handles().live["HostDocument"];
  const size_t errors = host().Handles().errors.size();
  // The test owns this string, reuses it for each path query and must destroy it itself.
  WStr path = wNew();

  EXPECT_EQ(active(), nullptr);
  EXPECT_EQ(pdfOf(nullptr), nullptr);
  EXPECT_EQ(open(missing.c_str(), nullptr, TRUE, FALSE), nullptr);
  EXPECT_EQ(open(directory.c_str(), nullptr, TRUE, FALSE), nullptr);
  EXPECT_EQ(open(u"relative\\a.pdf", nullptr, TRUE, FALSE), nullptr);
  EXPECT_EQ(open(notPdf.c_str(), nullptr, TRUE, FALSE), nullptr);
  HostDocument docA = open(a.c_str(), nullptr, TRUE, FALSE);
  ASSERT_NE(docA, nullptr);
  HostDocument docB = open(b.c_str(), nullptr, TRUE, TRUE);
  ASSERT_NE(docB, nullptr);
  EXPECT_EQ(active(), docB);
  EXPECT_EQ(open(a.c_str(), nullptr, TRUE, FALSE), docA);  // already open: brought to the front
  EXPECT_EQ(active(), docA);
  EXPECT_EQ(host().OpenDocuments(), (std::vector<HostDocument>{docA, docB}));
  // Every attempt is recorded in call order, refused and repeated ones included: four refusals,
  // then a, b and a again.
  EXPECT_EQ(host().OpenedPaths(), (std::vector<std::u16string>{missing, directory, u"relative\\a.pdf", notPdf, a, b, a}));
  EXPECT_EQ(host().Handles().live["HostDocument"], live + 2);

  ASSERT_NE(pdfOf(docA), nullptr);
  EXPECT_NE(pdfOf(docA), pdfOf(docB));
  EXPECT_NE(static_cast<void*>(pdfOf(docA)), static_cast<void*>(docA));
  pathOf(docB, path);
  EXPECT_EQ(std::u16string(wText(path)), b);
  // Neither the null document nor the four refused opens counts as a handle error.
  EXPECT_EQ(host().Handles().errors.size(), errors);

  // The security handler's word on a document's JavaScript stays with it.
  const auto setJavaScript = Get<entries::HostDocSetExtendedPermissions>();
  EXPECT_TRUE(host().DocumentAllowsJavaScript(docB));
  setJavaScript(docB, FALSE);
  EXPECT_FALSE(host().DocumentAllowsJavaScript(docB));
  EXPECT_TRUE(host().DocumentAllowsJavaScript(docA));
  setJavaScript(docB, TRUE);
  EXPECT_TRUE(host().DocumentAllowsJavaScript(docB));

  EXPECT_TRUE(host().CloseDocument(docA));
  EXPECT_EQ(active(), docB);
  EXPECT_FALSE(host().CloseDocument(docA));
  EXPECT_EQ(pdfOf(docA), nullptr);
  pathOf(docA, path);
  EXPECT_EQ(std::u16string(wText(path)), u"");
  // The second close, pdfOf and pathOf on the closed docA add three errors between them. Unlike
  // null, a stale document is recorded, and pathOf also empties the string that still held b's
  // path.
  EXPECT_EQ(host().Handles().errors.size(), errors + 3);
  EXPECT_EQ(host().DocumentPath(docA), u"");

  // Gives a document with a path but needs no file on disk, and makes it the active one.
  HostDocument unsaved = host().OpenDocumentForTest(u"Z:\\nowhere\\unsaved.pdf");
  EXPECT_EQ(active(), unsaved);
  host().SetActiveDocument(docB);
  EXPECT_EQ(active(), docB);
  EXPECT_EQ(host().DocumentPath(unsaved), u"Z:\\nowhere\\unsaved.pdf");
  wDestroy(path);

  host().Shutdown();
  // docB and the unsaved document were still open, so it is Shutdown that brings the count back to
  // the baseline.
  EXPECT_EQ(host().Handles().live["HostDocument"], live);
  host().Start();
  EXPECT_TRUE(host().OpenDocuments().empty());
  EXPECT_EQ(active(), nullptr);
}

}  // namespace
