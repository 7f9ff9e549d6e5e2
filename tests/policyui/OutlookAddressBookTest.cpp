// The mail program's address book through its automation: whether it is
// used, its Select Names dialog played by a scripted user, and the name
// resolution that feeds the name check.
#include "policyui/OutlookAddressBook.h"

#include <gtest/gtest.h>

#include <fstream>

#include "PluginFixture.h"
#include "StateDir.h"
#include "com/mail_program.h"
#include "policyui/NameCheck.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/HostHft.h"
#include "shell/Helpers.h"
#include "win32/settings.h"

namespace {

// One entry stands on each line. The word Example occurs in two user names and so resolves to
// neither, Nobody Mailable has no address, and bob and the team carry an Exchange address beside
// the SMTP one that must be given back.
const char kBook[] = R"(user alice@example.com "Alice Example"
user bob@example.com "Bob Builder" exchange=/o=Example/cn=bob list="Global Address List"
group team@example.com "Project Team" exchange=/o=Example/cn=team members="alice@example.com;bob@example.com"
user - "Nobody Mailable"
user alex@example.com "Alex Example"
)";

class OutlookAddressBookTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // The plug-in's strings, for its messages.
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    qcom::ResetMailProgram();
    const std::string dir = qtest::MakeScratchDir("outlook-book");
    std::ofstream(dir + "/book.txt") << kBook;
    qw::SetSetting("ADDRESS_BOOK", dir + "/book.txt");
    // Installing writes the machine's registry, as an installer may.
    qw::SetSetting("MACHINE_WRITABLE", "1");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
    // mail program.
    ASSERT_TRUE(qcom::InstallMailProgram(QUELT_MAIL_PROGRAM));
  }
  void TearDown() override {
    // Uninstalling comes first, while MACHINE_WRITABLE is still set, as it was for the
    // installation.
    qcom::UninstallMailProgram();
    qcom::ResetMailProgram();
    qw::ClearSetting("ADDRESS_BOOK");
    qw::ClearSetting("MACHINE_WRITABLE");
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    PluginTest::TearDown();
  }
};

TEST_F(OutlookAddressBookTest, UsedOnlyWhenInstalledWithAProfileAndNotSwitchedOff) {
  outlook::_Application* application = CreateOutlookApplication();
  ASSERT_NE(application, nullptr);
  // The pointer comes with a reference that belongs to the caller.
  application->Release();

  HostAppSetPrefInt("RMS\\Setting", "DisableOutlookFeature", 1);
  EXPECT_EQ(CreateOutlookApplication(), nullptr);
  // Switched on again before the program is uninstalled, so that the null below can only come from
  // the missing installation.
  HostAppSetPrefInt("RMS\\Setting", "DisableOutlookFeature", 0);

  qcom::UninstallMailProgram();
  EXPECT_FALSE(IsOutlookUsable());
  EXPECT_EQ(CreateOutlookApplication(), nullptr);
}

TEST_F(OutlookAddressBookTest, SelectNamesShowsBothListsAndGivesBackSmtpAddresses) {
  qcom::QueueSelectNamesScript([](qcom::SelectNamesView& view) {
    EXPECT_EQ(view.selectors, 2);
    EXPECT_EQ(view.toLabel, u"Read");
    EXPECT_EQ(view.ccLabel, u"Change");
    EXPECT_EQ(view.addressList, u"Global Address List");
    // The dialog opens with the entries as the caller's strings hold them: bob is still a bare
    // name here and becomes an address only in the result.
    EXPECT_EQ(view.to, (std::vector<std::u16string>{u"alice@example.com", u"bob"}));
    EXPECT_EQ(view.cc, std::vector<std::u16string>{u"alex@example.com"});
    // The person moves Alex up to Read and picks the team for Change.
    view.to.push_back(u"Alex Example");
    view.cc = {u"Project Team"};
    view.confirm = true;
  });
  std::u16string read = u"alice@example.com;bob", change = u"alex@example.com";
  int used = 0;
  // Mode 1 fills two lists, read into To and change into Cc. The strings are replaced by what the
  // dialog holds at the end, so alex leaves the change list and joins the read list.
  EXPECT_EQ(ShowOutlookSelectNames(CreateOutlookApplication(), 1, u"Read", u"Change", read, change, &used), 0);
  EXPECT_EQ(used, 1);
  // An Exchange user and list give their SMTP addresses, not their Exchange ones.
  EXPECT_EQ(read, u"alice@example.com;bob@example.com;alex@example.com");
  EXPECT_EQ(change, u"team@example.com");
  ASSERT_EQ(qcom::SelectNamesRecords().size(), 1u);
  EXPECT_EQ(qcom::SelectNamesRecords()[0].caption, u"Select Names");
}

TEST_F(OutlookAddressBookTest, ACancelledDialogLeavesTheListsAndNoApplicationMeansThePicker) {
  qcom::QueueSelectNamesScript([](qcom::SelectNamesView& view) {
    EXPECT_EQ(view.selectors, 1);
    EXPECT_EQ(view.to, std::vector<std::u16string>{u"alice@example.com"});
    view.to.clear();
    view.confirm = false;
  });
  std::u16string first = u"unused", second = u"alice@example.com";
  int used = 0;
  // Mode 2 has a single list, which travels in the second string; the first is neither shown nor
  // altered. The script empties the list before it cancels, so an unchanged string shows that the
  // edits were dropped.
  EXPECT_EQ(ShowOutlookSelectNames(CreateOutlookApplication(), 2, u"Add", u"", first, second, &used), 1);
  EXPECT_EQ(used, 1);
  EXPECT_EQ(first, u"unused");
  EXPECT_EQ(second, u"alice@example.com");
  EXPECT_EQ(ShowOutlookSelectNames(nullptr, 2, u"Add", u"", first, second, &used), 1);
  // Without an application the call returns 1, just as a cancel does. Only this flag tells them
  // apart: 1 means the person saw the dialog and declined, 0 that the caller should turn to
  // another picker.
  EXPECT_EQ(used, 0);
}

TEST_F(OutlookAddressBookTest, ALostProgramFailsSelectNamesWithItsResult) {
  outlook::_Application* application = CreateOutlookApplication();
  ASSERT_NE(application, nullptr);
  // The program stops after the application object was obtained, so the failure arises during the
  // call and not at creation.
  qcom::SetMailProgramRunning(false);
  std::u16string a, b = u"alice@example.com";
  int used = 0;
  EXPECT_EQ(ShowOutlookSelectNames(application, 2, u"Add", u"", a, b, &used), static_cast<HRESULT>(0x800706BA));
  EXPECT_EQ(b, u"alice@example.com");
}

TEST_F(OutlookAddressBookTest, NamesResolveInOrderAndTheUnresolvableStayAsTyped) {
  NameCheckQueue& queue = NameCheckQueue::Instance();
  queue.Reset();
  // A cancel left from an earlier run is cleared and the run goes on.
  queue.Cancel();
  // Each name meets a different case: a single match, two matches, an entry without an address, an
  // entry with an Exchange address, and one missing from the book. Carol's text looks like an
  // address but still counts as unresolved.
  std::vector<std::u16string> names = {u"alice", u"Example", u"Nobody", u"bob", u"carol@example.com"};
  EXPECT_TRUE(ResolveRecipientNames(CreateOutlookApplication(), names, queue, nullptr));
  // Names are taken out of the list as they are handed to the queue, so a full run leaves it
  // empty.
  EXPECT_TRUE(names.empty());
  const struct {
    const char16_t* text;
    bool resolved;
  } expected[] = {
      {u"alice@example.com", true},  {u"Example", false},  // two entries share the word
      {u"Nobody", false},                                   // an entry without an address
      {u"bob@example.com", true},    {u"carol@example.com", false},
  };
  // Has to be fatal, since the loop below reads five results by index.
  ASSERT_EQ(queue.Count(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    NameCheckResult result;
    ASSERT_TRUE(queue.CopyResult(i, &result));
    EXPECT_EQ(result.text, expected[i].text);
    EXPECT_EQ(result.resolved, expected[i].resolved);
  }
  EXPECT_FALSE(queue.IsCancelled());
}

TEST_F(OutlookAddressBookTest, ALostProgramDuringResolutionIsToldOnceAndStops) {
  NameCheckQueue& queue = NameCheckQueue::Instance();
  queue.Reset();
  outlook::_Application* application = CreateOutlookApplication();
  ASSERT_NE(application, nullptr);
  qcom::SetMailProgramRunning(false);
  host().QueueMessageBoxAnswer({1, false});
  std::vector<std::u16string> names = {u"alice", u"bob"};
  // Two names are waiting but just one box may appear: the first failure ends the run, nothing is
  // queued, and both names stay in the list.
  EXPECT_FALSE(ResolveRecipientNames(application, names, queue, nullptr));
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_EQ(names.size(), 2u);
  const auto boxes = host().MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"An Outlook error occurred. Please close and restart the program.");
  EXPECT_EQ(boxes[0].flags, 0x10u);
}

}  // namespace
