// Save-as types and command gates a plug-in registers, as the host's Save As
// dialog and command dispatch use them, and the header text of a document.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "HostEntryTestSupport.h"
#include "StateDir.h"
#include "host/file_handlers.h"
#include "host/host.h"
#include "win32/paths.h"

namespace {

using namespace qhost;
using namespace hosttest;

// ---- A plug-in linked into the test: two save-as types and a gate.
namespace fake {

// Plays a plug-in that registers two save-as types and a command gate, and checks how the host
// consults them. The callbacks append each question to this log, so the tests can compare both the
// answers and the exact order of the calls. Each callback table carries a client pointer that
// comes back as the first argument, which lets one set of functions serve several types or gates.
// The fixture resets the shared objects, loads the plug-in and then takes the error count as a
// baseline. Handles, journal entries and this log together show what the host did and what it left
// alone.
std::vector<std::string> g_calls;

struct SaveAsType {
  // Serves twice: GetName offers it, and the filter and extension questions are answered only when
  // they bring exactly this name back.
  const char* name;
  const char16_t* filter;
  const char16_t* extension;
  // The documents Applies says yes to; empty means the type is offered for none.
  std::set<HostDocument> accepted;
  bool ownsName = true;  // slots 9 and 10 answer for the name
};

// Laid out as the host reads it: header, client pointer, then function pointers. Slots that are
// not set stay null.
struct SaveAsTable {
  HostCallbackTableHeader header{save_as_type::kTableSize, 0};
  void* client = nullptr;
  void* slots[30] = {};  // slots 2 to 31
  // Slot numbers count from the start of the table, so slot 2 is slots[0] and slot 31 is
  // slots[29]. There is no range check; callers must stay within 2 to 31.
  void Set(int slot, void* fn) { slots[slot - 2] = fn; }
};
// Stops the build if a member or its padding moves the layout away from the size the header
// announces.
static_assert(sizeof(SaveAsTable) == save_as_type::kTableSize);

// The client pointer is the SaveAsType that MakeSaveAsTable stored, so the callbacks need no
// globals to know which type is asked.
SaveAsType* T(void* client) { return static_cast<SaveAsType*>(client); }

int32_t Applies(void* client, int32_t value, HostDocument doc) {
  // Logged before the answer is worked out, so a type that declines still shows up in the call
  // list.
  g_calls.push_back(std::string(T(client)->name) + ".applies " + std::to_string(value));
  return T(client)->accepted.count(doc) ? 1 : 0;
}
int32_t GetName(void* client, int32_t value, BStr out) {
  g_calls.push_back(std::string(T(client)->name) + ".name " + std::to_string(value));
  // Fills a string the host made and passed in; the callback neither creates nor destroys it.
  Get<entries::HostByteStringSetText>()(out, T(client)->name);
  return 1;
}
// Shared by the filter and extension callbacks; what only labels the log entry. On a foreign name,
// or with ownsName off, it returns 0 and leaves the string untouched.
int32_t Text(void* client, const char* typeName, WStr out, const char16_t* text, const char* what) {
  g_calls.push_back(std::string(T(client)->name) + "." + what + " " + typeName);
  if (!T(client)->ownsName || std::strcmp(typeName, T(client)->name) != 0) return 0;
  Get<entries::HostWideStringSetText>()(out, text);
  return 1;
}
int32_t GetFilter(void* client, const char* typeName, WStr out) {
  return Text(client, typeName, out, T(client)->filter, "filter");
}
int32_t GetExtension(void* client, const char* typeName, WStr out) {
  return Text(client, typeName, out, T(client)->extension, "extension");
}

// The table keeps only the address of the type, so the type must outlive every use of the table;
// both are globals here.
SaveAsTable MakeSaveAsTable(SaveAsType* type) {
  SaveAsTable table;
  table.client = type;
  table.Set(save_as_type::kAppliesToDoc, reinterpret_cast<void*>(&Applies));
  table.Set(save_as_type::kGetName, reinterpret_cast<void*>(&GetName));
  table.Set(save_as_type::kGetFilter, reinterpret_cast<void*>(&GetFilter));
  table.Set(save_as_type::kGetExtension, reinterpret_cast<void*>(&GetExtension));
  return table;
}

SaveAsType g_sealed{"Sealed File", u"Sealed Files (*.sealed)|*.sealed", u".sealed", {}};
SaveAsType g_other{"Other File", u"Other Files (*.other)|*.other", u".other", {}};
SaveAsTable g_sealedTable = MakeSaveAsTable(&g_sealed);
SaveAsTable g_otherTable = MakeSaveAsTable(&g_other);

// The gate disables the commands named in its set, asked with state -1.
struct Gate {
  std::set<std::string> disables;
  int calls = 0;
};
Gate g_gate;

int32_t GateCommands(void* client, const char* commandName, int32_t state, HostCommand* command) {
  Gate* gate = static_cast<Gate*>(client);
  ++gate->calls;
  g_calls.push_back(std::string("gate ") + commandName + " " + std::to_string(state) +
                    (command ? " command" : " null"));
  // Steps in only for a state query that carries a command object and a name from its set.
  // Otherwise it returns 0 and leaves the command alone.
  if (state != command_gate::kQueryState || !command || !gate->disables.count(commandName)) return 0;
  // The disabling happens through the object, not through the return value alone.
  command->SetEnabled(0);
  return 1;
}

struct GateTable {
  HostCallbackTableHeader header{command_gate::kTableSize, 0};
  // Points at the shared gate unless a test replaces it, as the one with a second gate does.
  void* client = &g_gate;
  void* slots[4] = {reinterpret_cast<void*>(&GateCommands), nullptr, nullptr, nullptr};
};
static_assert(sizeof(GateTable) == command_gate::kTableSize);
GateTable g_gateTable;

int32_t Init() {
  // Registration order is the order of the offers: sealed first, other second.
  Get<entries::HostAppRegisterSaveAsType>()(&g_sealedTable);
  Get<entries::HostAppRegisterSaveAsType>()(&g_otherTable);
  Get<entries::HostAppRegisterCommandGate>()(&g_gateTable);
  return 1;
}
// Leaves its gate registered: only the host's refusal keeps it from being called.
int32_t Unload() { return 1; }
int32_t Setup(int32_t, HostSetup* setup) {
  setup->SetNames(setup, "FakeSaveAsGate", u"Fake save-as types and gate");
  setup->RegisterInit(setup, &Init);
  setup->RegisterUnload(setup, &Unload);
  return 1;
}

}  // namespace fake

class SaveAsTypeGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host().Start();
    // The shared state is reset before the plug-in is loaded, because these globals outlive each
    // test while the host is started anew.
    fake::g_calls.clear();
    fake::g_sealed.accepted.clear();
    fake::g_other.accepted.clear();
    fake::g_sealed.ownsName = fake::g_other.ownsName = true;
    fake::g_gate = {};
    std::string error;
    plugin_ = host().LoadPluginEntry(&hosttest::PlugInMain<&fake::Setup>, "fake", &error);
    ASSERT_NE(plugin_, nullptr) << error;
    // Named after the running test, so that no two tests in this class share files.
    folder_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Taken after loading, so that later comparisons count only errors from the test body.
    errors_ = host().Handles().errors.size();
  }
  void TearDown() override { host().Shutdown(); }
  static Host& host() { return Host::Instance(); }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(folder_ + "/" + name); }
  // Looks for the whole entry, not a part of it, and says nothing about order or number.
  static bool Journaled(const std::string& event) {
    const auto journal = host().Journal();
    return std::find(journal.begin(), journal.end(), event) != journal.end();
  }
  // A kind with no entry in the statistics counts as 0 live handles.
  static int64_t Live(const char* kind) {
    const auto live = host().Handles().live;
    auto it = live.find(kind);
    return it == live.end() ? 0 : it->second;
  }

  PluginRecord* plugin_ = nullptr;
  std::string folder_;
  size_t errors_ = 0;
};

TEST_F(SaveAsTypeGateTest, TypesAreOfferedOnlyForTheDocumentsTheyAccept) {
  HostDocument sealedDoc = host().OpenDocumentForTest(Win("a.sealed"));
  HostDocument bothDoc = host().OpenDocumentForTest(Win("b.pdf"));
  HostDocument plainDoc = host().OpenDocumentForTest(Win("c.pdf"));
  fake::g_sealed.accepted = {sealedDoc, bothDoc};
  fake::g_other.accepted = {bothDoc};
  // Taken after the documents are open and before the first question, so any string left over from
  // asking would show in the later comparison.
  const int64_t wide = Live("WStr"), bytes = Live("BStr");

  const SaveAsTypeOffer sealed{"Sealed File", u"Sealed Files (*.sealed)|*.sealed", u".sealed"};
  const SaveAsTypeOffer other{"Other File", u"Other Files (*.other)|*.other", u".other"};
  struct Case {
    const char* name;
    HostDocument doc;
    std::vector<SaveAsTypeOffer> offers;
  } cases[] = {
      {"accepted by one", sealedDoc, {sealed}},
      {"accepted by both, in registration order", bothDoc, {sealed, other}},
      {"accepted by none", plainDoc, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(host().SaveAsTypesFor(c.doc), c.offers) << c.name;

  // Acceptance first, then the name, then the texts for that name.
  fake::g_calls.clear();
  // Sealed accepts and is asked four questions; Other declines at the first one and is asked
  // nothing more, which makes five entries.
  host().SaveAsTypesFor(sealedDoc);
  EXPECT_EQ(fake::g_calls,
            (std::vector<std::string>{"Sealed File.applies 0", "Sealed File.name 0", "Sealed File.filter Sealed File",
                                      "Sealed File.extension Sealed File", "Other File.applies 0"}));
  // A type whose texts disown its name is not offered.
  fake::g_other.ownsName = false;
  // Both types accept this document, but Other now returns 0 for its texts and drops out, leaving
  // one offer.
  EXPECT_EQ(host().SaveAsTypesFor(bothDoc), (std::vector<SaveAsTypeOffer>{sealed}));
  // The strings the host made for the answers are gone again.
  EXPECT_EQ(Live("WStr"), wide);
  EXPECT_EQ(Live("BStr"), bytes);

  // Closed, nothing is offered and no table is asked.
  host().CloseDocument(plainDoc);
  fake::g_calls.clear();
  // The empty call log shows that the host stops at the closed document, before it turns to the
  // tables.
  EXPECT_TRUE(host().SaveAsTypesFor(plainDoc).empty());
  EXPECT_TRUE(fake::g_calls.empty());

  // Once the plug-in is unloaded its types are not offered.
  host().UnloadPlugin(plugin_);
  // This document is still open and still in the accepted set, so only the unload can explain the
  // empty list.
  EXPECT_TRUE(host().SaveAsTypesFor(sealedDoc).empty());
  EXPECT_TRUE(Journaled("refused SaveAsType after unload"));
  // Refusing a table of an unloaded plug-in goes to the journal and is not counted as a handle
  // error.
  EXPECT_EQ(host().Handles().errors.size(), errors_);
}

TEST_F(SaveAsTypeGateTest, SavingAsATypeNeedsTheTypeOffered) {
  HostDocument doc = host().OpenDocumentForTest(Win("a.sealed"));
  fake::g_sealed.accepted = {doc};
  host().ClearJournal();

  // The type is registered, but this document is not in its accepted set, so nothing may be
  // written.
  EXPECT_FALSE(host().SaveAsWithType(doc, Win("out.other"), "Other File"));
  EXPECT_FALSE(host().SaveAsWithType(doc, Win("out.other"), "sealed file"));  // names are exact
  EXPECT_TRUE(Journaled("doc.SaveAsTypeNotOffered Other File"));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/out.other"));

  ASSERT_TRUE(host().SaveAsWithType(doc, Win("out.sealed"), "Sealed File"));
  EXPECT_TRUE(Journaled("doc.SaveAs kind 0"));
  EXPECT_TRUE(std::filesystem::is_regular_file(folder_ + "/out.sealed"));
  // After a successful save the document carries the new path.
  EXPECT_EQ(host().DocumentPath(doc), Win("out.sealed"));
}

TEST_F(SaveAsTypeGateTest, GatesDisableCommandsThroughTheCommandObject) {
  fake::g_gate.disables = {"Mark"};
  host().ClearJournal();

  EXPECT_FALSE(host().QueryCommandEnabled("Mark"));
  EXPECT_TRUE(host().QueryCommandEnabled("Other"));
  // The log was cleared before loading and Init adds nothing to it, so these two queries are its
  // full content.
  EXPECT_EQ(fake::g_calls, (std::vector<std::string>{"gate Mark -1 command", "gate Other -1 command"}));
  EXPECT_TRUE(Journaled("command.Disabled Mark"));
  EXPECT_FALSE(Journaled("command.Disabled Other"));

  // A disabled command returns false and leaves no run entry in the journal.
  EXPECT_FALSE(host().RunCommand("Mark"));
  EXPECT_TRUE(host().RunCommand("Other"));
  EXPECT_FALSE(Journaled("command.Run Mark"));
  EXPECT_TRUE(Journaled("command.Run Other"));

  // A second gate cannot enable what the first disabled; every gate is asked.
  fake::Gate second;
  fake::GateTable secondTable;
  secondTable.client = &second;
  void* handle = Get<entries::HostAppRegisterCommandGate>()(&secondTable);
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(host().QueryCommandEnabled("Mark"));
  // Asked once although the first gate had already disabled the command.
  EXPECT_EQ(second.calls, 1);
  // The table lives on this function's stack, so it has to be unregistered before the test
  // returns.
  Get<entries::HostAppUnregisterCommandGate>()(handle);
  EXPECT_EQ(host().Handles().errors.size(), errors_);
}

TEST_F(SaveAsTypeGateTest, TheGateOfAnUnloadedPluginIsNotCalled) {
  fake::g_gate.disables = {"Mark"};
  ASSERT_FALSE(host().QueryCommandEnabled("Mark"));
  // Kept to show that neither the query nor the run after the unload reaches the gate.
  const int calls = fake::g_gate.calls;
  ASSERT_TRUE(host().UnloadPlugin(plugin_));
  host().ClearJournal();

  // With the gate refused nobody disables the command, though its set still names it.
  EXPECT_TRUE(host().QueryCommandEnabled("Mark"));
  EXPECT_TRUE(host().RunCommand("Mark"));
  EXPECT_EQ(fake::g_gate.calls, calls);
  EXPECT_TRUE(Journaled("refused CommandGate after unload"));
  EXPECT_TRUE(Journaled("command.Run Mark"));
}

TEST_F(SaveAsTypeGateTest, HeaderTextIsKeptPerDocument) {
  HostDocument first = host().OpenDocumentForTest(Win("a.pdf"));
  HostDocument second = host().OpenDocumentForTest(Win("b.pdf"));
  const auto setHeader = Get<entries::HostDocSetHeaderText>();
  WStr text = Get<entries::HostWideStringNewFromText>()(u"PDF-1.7", -1);
  host().ClearJournal();

  EXPECT_EQ(host().DocumentHeaderText(first), u"");
  setHeader(first, text);
  // The same string object is reused for the second document. Had the host kept the handle instead
  // of the text, the first header would change with it.
  Get<entries::HostWideStringSetText>()(text, u"PDF-2.0");
  setHeader(second, text);
  EXPECT_EQ(host().DocumentHeaderText(first), u"PDF-1.7");
  EXPECT_EQ(host().DocumentHeaderText(second), u"PDF-2.0");
  EXPECT_EQ(host().Journal(), (std::vector<std::string>{"doc.HeaderText PDF-1.7", "doc.HeaderText PDF-2.0"}));
  setHeader(first, text);  // replaced
  EXPECT_EQ(host().DocumentHeaderText(first), u"PDF-2.0");

  // A closed document, or a dead string, is the caller's fault and changes nothing.
  host().CloseDocument(first);
  // Each of the two misuses adds exactly one error. The closed document then reads as empty, and
  // the second one keeps its last good header.
  setHeader(first, text);
  EXPECT_EQ(host().Handles().errors.size(), errors_ + 1);
  EXPECT_EQ(host().DocumentHeaderText(first), u"");
  Get<entries::HostWideStringDestroy>()(text);
  setHeader(second, text);
  EXPECT_EQ(host().Handles().errors.size(), errors_ + 2);
  EXPECT_EQ(host().DocumentHeaderText(second), u"PDF-2.0");
}

}  // namespace
