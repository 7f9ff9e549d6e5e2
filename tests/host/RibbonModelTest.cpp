// The host's ribbon, message bars and usage events as a plug-in meets them:
// parts found by name in each frame's own ribbon, items added at a position,
// procedures asked and run as the user looks and chooses, and client data
// that goes with its element or with the plug-in that set it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostEntryTestSupport.h"
#include "StateDir.h"
#include "host/host.h"
#include "win32/paths.h"
#include "win32/text.h"

namespace {

using hosttest::Get;
using qhost::Host;
namespace entries = qhost::entries;

// Drives the one process-wide host through the entry functions that Get resolves, then checks the
// outcome through the host's own accessors. The small procedures handed to the host record their
// calls in g_calls, which the fixture resets before each test. In the unload test LoadPluginEntry
// leads through FakeSetup to PluginInit, which puts an item and two client-data records on the
// ribbon; the other tests call the entries themselves. Order matters in many checks: a state is
// set, an action is tried, and a count is compared with the one before it.
constexpr char kRestrict[] = "Ribbon_Category_Protect/AD RMS Protect/PE_RestrictAccess";

// What the test plug-in's procedures saw.
struct Calls {
  int enabled = 0;
  int executed = 0;
  int freed = 0;
  int pressed = 0;
  // Returned by Enabled, so a test can turn an element off without touching the element itself.
  bool answer = true;
  // Written by Enabled, Execute and Press but not by Free, so after a successful choice it holds
  // what the last of those three was given.
  void* lastData = nullptr;
};
// Global because the procedures are plain functions and get nothing from the host but the client
// data pointer.
Calls g_calls;

BOOL Enabled(void* data) {
  ++g_calls.enabled;
  g_calls.lastData = data;
  return g_calls.answer ? TRUE : FALSE;
}
void Execute(void* data) {
  ++g_calls.executed;
  g_calls.lastData = data;
}
void Free(void*) { ++g_calls.freed; }
void Press(void* data) {
  ++g_calls.pressed;
  g_calls.lastData = data;
}

// Only its address matters: it is the client data the checks look for, and static storage keeps
// the pointer valid until the host lets go of it.
int g_token = 0;
int32_t PluginInit();
int32_t Unload() { return 1; }
// Runs before PluginInit and only registers it, which is why PluginInit is declared above and
// defined below.
int32_t FakeSetup(int32_t, HostSetup* setup) {
  setup->SetNames(setup, "FakeRibbonUser", u"Fake ribbon user");
  setup->RegisterInit(setup, &PluginInit);
  setup->RegisterUnload(setup, &Unload);
  return 1;
}

// Init attaches data and procedures to the drop-down and adds an item.
int32_t PluginInit() {
  RibbonBar bar = Get<entries::HostAppGetRibbonBar>()(nullptr);
  RibbonCategory category = Get<entries::HostRibbonBarGetCategory>()(bar, "Ribbon_Category_Protect");
  RibbonPanel panel = Get<entries::HostRibbonCategoryGetPanel>()(category, "AD RMS Protect");
  RibbonElement restrict = Get<entries::HostRibbonPanelGetElement>()(panel, "PE_RestrictAccess");
  // First of two records with a free procedure; the second is set on the added item below.
  // Unloading must free both, hence the count of 2 in the unload test.
  Get<entries::HostRibbonElementSetClientData>()(restrict, &g_token, &Free);
  // The drop-down starts with two items, so position 2 is the end of the list and the new item is
  // found at index 2 afterwards.
  RibbonItem item = Get<entries::HostRibbonElementAddItem>()(restrict, 0, "mine", u"Mine", 2, FALSE, 0, 0);
  // AddItem gives an item handle while the setters take an element handle, so it has to be
  // converted first.
  RibbonElement element = Get<entries::HostRibbonItemGetElement>()(item);
  Get<entries::HostRibbonElementSetClientData>()(element, &g_token, &Free);
  // No enabled procedure is set here, and the unload test still runs the item: an element without
  // one counts as enabled.
  Get<entries::HostRibbonElementSetExecuteProc>()(element, &Execute);
  return 1;
}

class RibbonModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host().Start();
    // Assigning an empty value also puts answer back to true through its default initializer, so a
    // test that ended with false does not affect the next.
    g_calls = {};
  }
  void TearDown() override { host().Shutdown(); }
  static Host& host() { return Host::Instance(); }
};

TEST_F(RibbonModelTest, EachFrameHasTheDefinedPartsOfItsOwn) {
  RibbonElement restrict = host().FindRibbonElement(nullptr, kRestrict);
  ASSERT_NE(restrict, nullptr);
  std::vector<std::string> names;
  // The names are compared in list order. These two items are the base for the positions and
  // counts in the other ribbon tests.
  for (RibbonElement item : host().RibbonItems(restrict)) names.push_back(host().RibbonInfo(item)->name);
  EXPECT_EQ(names, (std::vector<std::string>{"subItem_unRestrictAccess", "subItem_noIssuer"}));
  for (const char* path : {"Ribbon_Category_Protect/AD RMS Protect/PE_BatchEncrypt",
                           "Ribbon_Category_Protect/AD RMS Protect/PE_Management/subItem_templateMana",
                           "Ribbon_Category_Protect/Protect_Panel_Redaction/PE_ProtectRedation/subItem_noIssuerRedaction",
                           "Ribbon_Category_Share/SPServer Panel/Check Out"}) {
    EXPECT_NE(host().FindRibbonElement(nullptr, path), nullptr) << path;
  }
  // A document-management action stays disabled until a server offers it.
  RibbonElement checkOut = host().FindRibbonElement(nullptr, "Ribbon_Category_Share/SPServer Panel/Check Out");
  EXPECT_FALSE(Get<entries::HostRibbonElementIsEnabled>()(checkOut));
  host().SetRibbonElementEnabled(checkOut, true);
  EXPECT_TRUE(Get<entries::HostRibbonElementIsEnabled>()(checkOut));

  // A second frame, opened while the handle from the first is still held, so the two handles for
  // one path can be compared.
  HWND frame = host().CreateFrameWindow();
  RibbonElement other = host().FindRibbonElement(frame, kRestrict);
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, restrict);
  // Creating the frame is enough to make it the active one; nothing here activates it.
  EXPECT_EQ(host().ActiveFrame(), frame);
  EXPECT_EQ(Get<entries::HostAppGetMainWindow>()(), frame) << "the active frame's main window";
  host().CloseFrameWindow(frame);
  // One frame is left, the one that was there before this test opened its own.
  EXPECT_EQ(host().FrameWindows().size(), 1u);

  // Leaving out a panel takes the elements below it along, while the other panel of the same
  // category keeps its own.
  host().SetRibbonOmissions({"Ribbon_Category_Protect/AD RMS Protect"});
  EXPECT_EQ(host().FindRibbonElement(nullptr, kRestrict), nullptr);
  EXPECT_NE(host().FindRibbonElement(nullptr, "Ribbon_Category_Protect/Protect_Panel_Redaction/PE_ProtectRedation"),
            nullptr);
}

TEST_F(RibbonModelTest, ItemsGoWhereAskedAndOnlyThere) {
  const auto add = Get<entries::HostRibbonElementAddItem>();
  const auto element = Get<entries::HostRibbonItemGetElement>();
  const auto count = Get<entries::HostRibbonElementCountItems>();
  RibbonElement restrict = host().FindRibbonElement(nullptr, kRestrict);
  // Allowed positions run from 0 to the current count. With two items, 3 and -1 give null and add
  // nothing, and 2 appends.
  EXPECT_EQ(add(restrict, 0, "a", u"A", 3, FALSE, 0, 0), nullptr) << "past the count";
  EXPECT_EQ(add(restrict, 0, "a", u"A", -1, FALSE, 0, 0), nullptr);
  RibbonElement a = element(add(restrict, 0, "a", u"A", 2, FALSE, 0, 0));
  // Inserted at 0, the separator pushes the others up: "a" moves from index 2 to 3 and the count
  // becomes 4.
  RibbonElement first = element(add(restrict, kRibbonItemSeparator, "sperator", u"", 0, TRUE, 0, 0));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(count(restrict), 4);
  EXPECT_EQ(Get<entries::HostRibbonElementGetItem>()(restrict, 0), first);
  EXPECT_EQ(Get<entries::HostRibbonElementGetItem>()(restrict, 3), a);
  EXPECT_EQ(Get<entries::HostRibbonElementFindItem>()(restrict, "a"), a);
  EXPECT_EQ(host().RibbonInfo(first)->kind, kRibbonItemSeparator);
  EXPECT_TRUE(host().RibbonInfo(a)->addedByPlugin);

  // Chosen: only a visible, enabled element runs, with its client data.
  Get<entries::HostRibbonElementSetExecuteProc>()(a, &Execute);
  Get<entries::HostRibbonElementSetEnabledProc>()(a, &Enabled);
  Get<entries::HostRibbonElementSetClientData>()(a, &g_token, &Free);
  // Both procedures receive the client data, and Execute runs only after Enabled has answered
  // TRUE.
  EXPECT_TRUE(host().ExecuteRibbonElement(a));
  EXPECT_EQ(g_calls.lastData, &g_token);
  g_calls.answer = false;
  EXPECT_FALSE(host().ExecuteRibbonElement(a));
  // Restored before hiding the element, so that visibility alone explains the next refusal.
  g_calls.answer = true;
  Get<entries::HostRibbonElementSetVisible>()(a, FALSE);
  EXPECT_FALSE(host().ExecuteRibbonElement(a));
  // Three attempts, one run: the disabled and the hidden attempt never reached Execute.
  EXPECT_EQ(g_calls.executed, 1);

  // Client data goes with its element, and once when replaced.
  int other = 0;
  // Setting a new record frees the old one at once, giving 1; removing the element then frees this
  // one, giving 2.
  Get<entries::HostRibbonElementSetClientData>()(a, &other, &Free);
  EXPECT_EQ(g_calls.freed, 1);
  Get<entries::HostRibbonElementRemove>()(a);
  EXPECT_EQ(g_calls.freed, 2);
  EXPECT_EQ(count(restrict), 3);
  // Sampled just before the call on the dead handle, so exactly that call must account for the one
  // new error.
  const size_t errors = host().Handles().errors.size();
  Get<entries::HostRibbonElementSetTitle>()(a, u"gone");
  EXPECT_EQ(host().Handles().errors.size(), errors + 1) << "a removed element is dead";
}

TEST_F(RibbonModelTest, WhatAPluginLeftOnTheRibbonGoesWhenItIsUnloaded) {
  std::string error;
  qhost::PluginRecord* plugin = host().LoadPluginEntry(&hosttest::PlugInMain<&FakeSetup>, "fake", &error);
  ASSERT_NE(plugin, nullptr) << error;
  RibbonElement restrict = host().FindRibbonElement(nullptr, kRestrict);
  // Two defined items plus the one from PluginInit, which shows that loading has already run it.
  ASSERT_EQ(host().RibbonItems(restrict).size(), 3u);
  RibbonElement mine = host().RibbonItems(restrict)[2];
  EXPECT_TRUE(host().ExecuteRibbonElement(mine));
  ASSERT_TRUE(host().UnloadPlugin(plugin));
  EXPECT_EQ(g_calls.freed, 2) << "both records went through their free procedure";
  EXPECT_EQ(host().RibbonItems(restrict).size(), 2u) << "its item went too";
  // The drop-down belongs to the host and stays, but must not keep a pointer into the plug-in that
  // has gone.
  EXPECT_EQ(host().RibbonInfo(restrict)->clientData, nullptr);
}

TEST_F(RibbonModelTest, MessageBarsFollowTheirDescriptionAndTheirDocument) {
  const std::string folder = qtest::MakeScratchDir("message-bars");
  HostDocument doc = host().OpenDocumentForTest(qw::NativePathToWin(folder + "/a.pdf"));
  WStrArray texts = Get<entries::HostWideStringArrayNew>()();
  WStr text = Get<entries::HostWideStringNewFromText>()(u"View Permission", -1);
  Get<entries::HostWideStringArrayAdd>()(texts, text);
  BStrArray names = Get<entries::HostByteStringArrayNew>()();
  Get<entries::HostByteStringArrayAdd>()(names, "button", -1);
  // Names, texts and callbacks are parallel lists: entry 0 of each describes the same button, and
  // buttonCount says how many entries there are.
  MessageBarButtonProc callbacks[] = {&Press};
  MessageBarDesc desc{};
  // The host checks this size before accepting the description; the value 100 used further down is
  // refused.
  desc.size = sizeof desc;
  desc.buttonClientData = &g_token;
  desc.barName = "bar";
  desc.text = u"Policy - description";
  desc.title = u"AD RMS Protection";
  desc.buttonCount = 1;
  desc.buttonNames = names;
  desc.buttonTexts = texts;
  desc.buttonCallbacks = callbacks;
  desc.value128 = 24;
  // Adding registers the bar but leaves it hidden, so it exists and yet its button cannot be
  // pressed until it is shown.
  Get<entries::HostMessageBarAdd>()(doc, &desc);
  EXPECT_TRUE(Get<entries::HostMessageBarExists>()(doc, "bar"));
  EXPECT_FALSE(host().PressMessageBarButton(doc, "bar", "button")) << "not shown yet";
  Get<entries::HostMessageBarShow>()(doc, "bar", TRUE);
  Get<entries::HostMessageBarEnableButton>()(doc, "bar", "button", FALSE);
  EXPECT_FALSE(host().PressMessageBarButton(doc, "bar", "button")) << "disabled";
  Get<entries::HostMessageBarEnableButton>()(doc, "bar", "button", TRUE);
  // The button is addressed by its name, which stays "button" when the shown text changes.
  Get<entries::HostMessageBarSetButtonText>()(doc, "bar", "button", u"Change Permission");
  EXPECT_TRUE(host().PressMessageBarButton(doc, "bar", "button"));
  EXPECT_EQ(g_calls.lastData, &g_token);
  const auto bars = host().MessageBars(doc);
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].text, u"Policy - description");
  EXPECT_EQ(bars[0].buttons.at(0).text, u"Change Permission");
  EXPECT_EQ(bars[0].value128, 24);
  // The host copied everything: the plug-in's arrays may go.
  Get<entries::HostWideStringArrayDestroy>()(texts);
  Get<entries::HostByteStringArrayDestroy>()(names);
  Get<entries::HostWideStringDestroy>()(text);
  // Only the size is changed here, and exactly one error is expected although the description now
  // also holds destroyed handles.
  desc.size = 100;
  const size_t errors = host().Handles().errors.size();
  Get<entries::HostMessageBarAdd>()(doc, &desc);
  EXPECT_EQ(host().Handles().errors.size(), errors + 1) << "a description of another size is refused";

  // A usage event keeps the bag's values; the bag stays the caller's.
  PropertyBag bag = Get<entries::HostPropertyBagNew>()(1);
  BStr value = Get<entries::HostByteStringNewFromText>()("Confidential", -1);
  Get<entries::HostPropertyBagSetString>()(bag, "RightPolicyTemplates", value);
  Get<entries::HostAppReportEvent>()(doc, "Protect", "RMSProtect", bag);
  // The bag is emptied and destroyed before the events are read, so the value found below must be
  // the host's own copy.
  Get<entries::HostPropertyBagRemoveAll>()(bag);
  Get<entries::HostPropertyBagDestroy>()(bag);
  Get<entries::HostByteStringDestroy>()(value);
  const auto events = host().UsageEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].action, "RMSProtect");
  EXPECT_EQ(events[0].properties.at("RightPolicyTemplates"), "Confidential");

  host().CloseDocument(doc);
  EXPECT_TRUE(host().MessageBars(doc).empty()) << "bars go with their document";
}

}  // namespace
