// The dialog that adds users or groups, or Anyone, to a custom template.
#include "policyui/AddUserOrGroupDlg.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "DialogScripts.h"
#include "PluginFixture.h"
#include "StateDir.h"
#include "com/mail_program.h"
#include "win32/settings.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/dialog_user.h"

namespace {

constexpr int kAddressesRadio = 1067, kAddressEdit = 1068, kBrowse = 1013, kAnyoneRadio = 1002;

class AddUserOrGroupDlgTest : public qtest::ScriptedDialogTest {
 protected:
  static INT_PTR Run(CAddUserOrGroupDlg& dialog, std::function<void(qw::DialogUser&)> script) {
    return ScriptedDialogTest::Run(dialog, kAddUserOrGroupTemplate, std::move(script));
  }
};

// Each case starts a new dialog, checks its initial state, performs its action and presses OK. The
// addresses are validated only while the address radio button is chosen: "not an address" passes
// with Anyone, and the text still reaches m_addresses.
TEST_F(AddUserOrGroupDlgTest, OkWantsAddressesOrAnyoneAndChecksOnlyTheAddresses) {
  struct Case {
    const char* what;
    std::function<void(qw::DialogUser&)> act;
    INT_PTR result;
    int anyone;
    const char16_t* addresses;
    bool refused;  // the invalid-address message
  } cases[] = {
      {"one address", [](qw::DialogUser& u) { u.Type(kAddressEdit, u"bob@example.com"); }, IDOK, 0,
       u"bob@example.com", false},
      {"two, one of them invalid", [](qw::DialogUser& u) { u.Type(kAddressEdit, u"bob@example.com; bob"); },
       IDCANCEL, 0, u"bob@example.com; bob", true},
      {"Anyone with addresses left in the edit",
       [](qw::DialogUser& u) {
         u.Type(kAddressEdit, u"not an address");
         u.Click(kAnyoneRadio);
         EXPECT_FALSE(u.IsEnabled(kAddressEdit));
         EXPECT_FALSE(u.IsEnabled(kBrowse));
         EXPECT_FALSE(u.IsChecked(kAddressesRadio));
       },
       IDOK, 1, u"not an address", false},
  };
  for (const Case& c : cases) {
    // Clears the boxes of the previous case, so the count checked below belongs to this one.
    host().ClearMessageBoxes();
    // The answer must be queued before the dialog runs, because the message appears while the
    // script is inside Ok().
    if (c.refused) host().QueueMessageBoxAnswer({IDOK, false});
    CAddUserOrGroupDlg dialog;
    const INT_PTR result = Run(dialog, [&](qw::DialogUser& user) {
      EXPECT_TRUE(user.IsChecked(kAddressesRadio));
      EXPECT_FALSE(user.IsEnabled(IDOK)) << "no addresses yet";
      EXPECT_EQ(user.Text(1126).rfind(u"Type a semicolon to separate email addresses", 0), 0u);
      c.act(user);
      user.Ok();
      // A refused OK leaves the dialog open, and Cancel is then what ends it. That is why the
      // invalid case expects IDCANCEL, although m_addresses already holds the typed text.
      if (!user.Ended()) user.Cancel();
    });
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(dialog.m_anyone, c.anyone) << c.what;
    EXPECT_EQ(dialog.m_addresses, c.addresses) << c.what;
    const auto boxes = host().MessageBoxes();
    ASSERT_EQ(boxes.size(), c.refused ? 1u : 0u) << c.what;
    if (c.refused) {
      // Finding the text at position 0 makes this a prefix test, so the rest of the message is
      // free to differ.
      EXPECT_EQ(boxes[0].text.rfind(u"The email address you entered is invalid.", 0), 0u);
    }
  }
}

TEST_F(AddUserOrGroupDlgTest, WithoutTheMailProgramBrowseAppendsWhatTheDirectoryPickerChose) {
  qcom::ResetMailProgram();
  const std::string dir = qtest::MakeScratchDir("add-users-book");
  // The temporary stream is closed at the end of this statement, so the book is fully written
  // before the dialog can read it.
  std::ofstream(dir + "/book.txt") << "user carol@example.com \"Carol Singer\"\n";
  qw::SetSetting("ADDRESS_BOOK", dir + "/book.txt");
  // Queued ahead because the picker opens during the Browse click. The script picks a display
  // name; the book maps Carol Singer to the address, which is joined to the existing text by a
  // semicolon without a space.
  qcom::QueuePickerScript([](qcom::PickerView& view) { view.picked = {u"Carol Singer"}; });
  CAddUserOrGroupDlg dialog;
  Run(dialog, [](qw::DialogUser& user) {
    user.Type(kAddressEdit, u"bob@example.com");
    user.Click(kBrowse);
    EXPECT_EQ(user.Text(kAddressEdit), u"bob@example.com;carol@example.com");
    user.Ok();
  });
  EXPECT_EQ(dialog.m_addresses, u"bob@example.com;carol@example.com");
  qw::ClearSetting("ADDRESS_BOOK");
  // Reset again at the end so that nothing set up here reaches the next test.
  qcom::ResetMailProgram();
}

}  // namespace
