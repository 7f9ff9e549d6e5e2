// The directory object picker of the system over the address book: what the
// user picks comes back as addresses; an object without one is named.
#include "policyui/DirectoryPicker.h"

#include <gtest/gtest.h>

#include <fstream>

#include "PluginFixture.h"
#include "StateDir.h"
#include "com/mail_program.h"
#include "shell/HostStrings.h"
#include "shell/HostHft.h"
#include "shell/Helpers.h"
#include "win32/settings.h"

namespace {

// Each test gets its own address book file, and a queued script then plays the person at the
// picker. The settings, the class availability and the translator outlive the fixture object, so
// TearDown puts them back for the next test.
class DirectoryPickerTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // The plug-in's strings, for its messages.
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    qcom::ResetMailProgram();
    const std::string dir = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The picker offers the entries in the order of these lines, which the first test checks. The
    // dash sits where the other lines have an address, so Night Shift is an object without one.
    std::ofstream(dir + "/book.txt") << "user alice@example.com \"Alice Example\"\n"
                                        "user bob@example.com \"Bob Builder\"\n"
                                        "group - \"Night Shift\"\n"
                                        "user carol@example.com \"Carol Singer\"\n";
    qw::SetSetting("ADDRESS_BOOK", dir + "/book.txt");
  }
  void TearDown() override {
    qw::ClearSetting("ADDRESS_BOOK");
    // The last test makes the class unavailable and does not undo it itself; without this line a
    // later test could find no picker.
    qw::SetComClassAvailable(CLSID_DsObjectPicker, true);
    qcom::ResetMailProgram();
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    PluginTest::TearDown();
  }
};

TEST_F(DirectoryPickerTest, PickedUsersAreAppendedAfterWhatTheBoxHolds) {
  qcom::QueuePickerScript([](qcom::PickerView& view) {
    EXPECT_EQ(view.offered,
              (std::vector<std::u16string>{u"Alice Example", u"Bob Builder", u"Night Shift", u"Carol Singer"}));
    // One entry is picked by its display name and the other by its address; both must come back as
    // addresses, joined with semicolons after dave.
    view.picked = {u"Alice Example", u"bob@example.com"};
  });
  std::u16string result = u"dave@example.com";
  EXPECT_EQ(PickDirectoryUsers(nullptr, nullptr, result), S_OK);
  EXPECT_EQ(result, u"dave@example.com;alice@example.com;bob@example.com");
  EXPECT_TRUE(host().MessageBoxes().empty());
}

TEST_F(DirectoryPickerTest, AGroupWithoutAnAddressIsNamedAndEndsTheReading) {
  qcom::QueuePickerScript([](qcom::PickerView& view) {
    // Carol has a usable address but comes after the group, so her absence from the result shows
    // that reading stops at Night Shift instead of skipping it. Alice, read earlier, stays.
    view.picked = {u"Alice Example", u"Night Shift", u"Carol Singer"};
  });
  host().QueueMessageBoxAnswer({1, false});
  std::u16string result;
  EXPECT_EQ(PickDirectoryUsers(nullptr, nullptr, result), S_OK);
  EXPECT_EQ(result, u"alice@example.com");
  const auto boxes = host().MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"Cannot recognize 'Night Shift'. Select users with e-mail addresses.");
  EXPECT_EQ(boxes[0].flags, 0x40u);
}

TEST_F(DirectoryPickerTest, CancellingChangesNothingAndAMissingPickerIsAFailure) {
  qcom::QueuePickerScript([](qcom::PickerView& view) { view.confirm = false; });
  std::u16string result = u"dave@example.com";
  // S_FALSE counts as success under SUCCEEDED, so a caller must compare with S_OK to tell a pick
  // from a cancel.
  EXPECT_EQ(PickDirectoryUsers(nullptr, nullptr, result), S_FALSE);
  EXPECT_EQ(result, u"dave@example.com");
  qw::SetComClassAvailable(CLSID_DsObjectPicker, false);
  EXPECT_LT(PickDirectoryUsers(nullptr, nullptr, result), 0);
  EXPECT_EQ(result, u"dave@example.com");
  EXPECT_EQ(InitDirectoryPicker(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(ReadDirectorySelection(nullptr, result), E_INVALIDARG);
}

}  // namespace
