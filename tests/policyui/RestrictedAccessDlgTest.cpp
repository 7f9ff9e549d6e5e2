// The restrict-access dialog played by a scripted user: the restrict check
// box, the Anyone buttons, the address books (the mail program's Select
// Names, the directory picker without it), the name check, OK's address
// check, and its defaults and the policy it loads for a change.
#include "policyui/RestrictedAccessDlg.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "PluginFixture.h"
#include "StateDir.h"
#include "com/mail_program.h"
#include "com/objsel.h"
#include "policyui/OutlookAddressBook.h"
#include "policyui/RestrictDialogs.h"
#include "rms/RightsPolicy.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/dialog_user.h"
#include "win32/registry.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace {

constexpr int kTemplate = 176;
constexpr int kRestrictCheck = 1101;
constexpr int kReadBook = 1027, kReadBox = 1041, kCheckRead = 1013, kAnyoneRead = 1110;
constexpr int kChangeBook = 1109, kChangeBox = 1042, kCheckChange = 1033, kAnyoneChange = 1111;
constexpr int kMoreOptions = 1108;
constexpr char kSetting[] = "RMS\\Setting";
constexpr char kWatermark[] = "RMS\\Setting\\DynamicWatermark";

// SetUp writes this to the test's own book file. Both Singers share a last name, so only their
// full names or addresses single them out.
const char kBook[] = R"(user alice@example.com "Alice Example"
user bob@example.com "Bob Builder"
user carol@example.com "Carol Singer"
user carl@example.com "Carl Singer"
)";

// A missing preference and a stored one without text both read as an empty string.
std::u16string PrefText(const char* section, const char* name) {
  CHostWideString text;
  return HostAppGetPrefString(section, name, text) && text.Text() ? text.Text() : u"";
}

// The user's restrict preferences start unset in every test.
void ClearRestrictPreferences() {
  // Deletes the whole key, so the settings and the watermark values below it go together.
  RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Quelt\\Quelt PDF Vavuzo\\Preferences\\RMS");
}

// Runs the dialog against a scratch address book and clean preferences. dialog_ is a member, so it
// is constructed before SetUp runs and destroyed after TearDown.
class RestrictedAccessDlgTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    ClearRestrictPreferences();
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    qw::ClearDialogRecords();
    qcom::ResetMailProgram();
    // Named after the running test, so tests do not share an address book.
    const std::string dir = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The stream is a temporary that closes at the end of this statement, so the book is complete
    // on disk before the setting points to it.
    std::ofstream(dir + "/book.txt") << kBook;
    qw::SetSetting("ADDRESS_BOOK", dir + "/book.txt");
    qw::SetSetting("MACHINE_WRITABLE", "1");
    // Entered last and left first in TearDown, so the rest of the set-up and clean-up happens
    // outside the plugin's module state.
    theApp.EnterPluginModuleState();
  }
  void TearDown() override {
    theApp.LeavePluginModuleState();
    for (const qw::DialogRecord& r : qw::DialogRecords()) {
      EXPECT_FALSE(r.unexpected) << r.templateId;
      EXPECT_FALSE(r.leftOpen) << r.templateId;
      EXPECT_TRUE(r.refused.empty()) << r.templateId << ": " << (r.refused.empty() ? "" : r.refused[0]);
    }
    EXPECT_EQ(qw::PendingDialogScripts(), 0u);
    // Scripts left by a failed test are dropped here, or they would answer the dialogs of the next
    // one.
    qw::ClearDialogScripts();
    qcom::UninstallMailProgram();
    qcom::ResetMailProgram();
    // Restored for whichever test switched the picker off, even if that test stopped early.
    qw::SetComClassAvailable(CLSID_DsObjectPicker, true);
    qw::ClearSetting("ADDRESS_BOOK");
    qw::ClearSetting("MACHINE_WRITABLE");
    HostLangDestroyTranslator(g_resourceProvider);
    // The pointer is global, so it must not go on pointing to the destroyed translator.
    g_resourceProvider = nullptr;
    ClearRestrictPreferences();
    PluginTest::TearDown();
  }
  // Called before Run, so that the dialog opens with the mail program already in m_outlook. A
  // failed ASSERT here leaves only this helper, not the test that called it.
  void WithMailProgram() {
    ASSERT_TRUE(qcom::InstallMailProgram(QUELT_MAIL_PROGRAM));
    dialog_.m_outlook = CreateOutlookApplication();
    ASSERT_NE(dialog_.m_outlook, nullptr);
  }
  // The script has to be queued first because DoModal does not return until the dialog ends. The
  // result is the id the dialog ended with.
  INT_PTR Run(std::function<void(qw::DialogUser&)> script) {
    qw::QueueDialogScript(kTemplate, std::move(script));
    return dialog_.DoModal();
  }
  // Handles the dialog's messages until its name check has ended.
  void WaitForNameCheck(qw::DialogUser& user) {
    // The name check finishes through messages, so they must be dispatched for it to get on.
    // GetMessageW blocks while the queue is empty and returns zero or less on quit or error, which
    // ends the loop too.
    MSG msg;
    while (dialog_.IsNameCheckRunning() && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    // Handles what is still in the queue when the check reports its end, before the test reads the
    // boxes.
    user.Pump();
  }
  CRestrictedAccessDlg dialog_{nullptr};
};

TEST_F(RestrictedAccessDlgTest, ANewRestrictionStartsSwitchedOffAndOkWithoutItRestrictsNothing) {
  // The current user supplies the default request address, which is checked at the end.
  dialog_.m_currentUser = u"alice@example.com";
  EXPECT_EQ(Run([](qw::DialogUser& user) {
              EXPECT_EQ(user.Caption(), u"Permission");
              EXPECT_FALSE(user.IsChecked(kRestrictCheck));
              // With the restriction off, both levels and the options button are disabled
              // together.
              for (int id : {kReadBook, kReadBox, kAnyoneRead, kChangeBook, kChangeBox, kAnyoneChange, kMoreOptions})
                EXPECT_FALSE(user.IsEnabled(id)) << id;
              // Without the mail program there is no name check.
              EXPECT_FALSE(user.IsVisible(kCheckRead));
              EXPECT_FALSE(user.IsVisible(kCheckChange));
              EXPECT_EQ(user.ToolTip(kReadBook), u"Add users from the Address Book");
              EXPECT_EQ(user.ToolTip(kAnyoneChange), u"Give all users Change access");
              user.Ok();
            }),
            IDOK);
  // OK succeeds although no user was named, because the names do not matter while the restriction
  // is off.
  EXPECT_EQ(dialog_.m_restrict, 0);
  // No stored request address: users ask the protecting user by mail.
  EXPECT_EQ(dialog_.m_requestPermission, 1);
  EXPECT_EQ(dialog_.m_requestPermissionUrl, u"mailto:alice@example.com");
}

// The first OK must fail and leave the dialog usable, so that the second one, after the
// correction, can succeed.
TEST_F(RestrictedAccessDlgTest, TypedAddressesAreCheckedOnOkAndAnInvalidOneKeepsTheDialogOpen) {
  dialog_.m_currentUser = u"alice@example.com";
  EXPECT_EQ(Run([this](qw::DialogUser& user) {
              ASSERT_TRUE(user.SetChecked(kRestrictCheck, true));
              EXPECT_TRUE(user.IsEnabled(kReadBox));
              // The second entry has no address form, and one bad entry is enough to reject the
              // list.
              user.TypeKeys(kReadBox, u"bob@example.com; not an address");
              // The answer has to be waiting before OK is pressed, since the message box opens
              // while OK is still being handled.
              host().QueueMessageBoxAnswer({IDOK, false});
              user.Ok();
              EXPECT_FALSE(user.Ended()) << "an invalid entry keeps the dialog open";
              ASSERT_EQ(host().MessageBoxes().size(), 1u);
              // Searching backwards from position 0 can match only at the start, so this tests for
              // a prefix and leaves the rest of the message open.
              EXPECT_EQ(qw::WideToUtf8(host().MessageBoxes()[0].text).rfind("The email address you entered is invalid.", 0), 0u);
              // Selects the whole text, so the next typing replaces it and does not add to it.
              user.SelectText(kReadBox, 0, -1);
              user.TypeKeys(kReadBox, u"bob@example.com;carol@example.com");
              user.TypeKeys(kChangeBox, u"carl@example.com");
              user.Ok();
              (void)this;
            }),
            IDOK);
  EXPECT_EQ(dialog_.m_restrict, 1);
  // Typed addresses are stored with the separators the user typed, here without a blank.
  EXPECT_EQ(dialog_.m_readUsers, u"bob@example.com;carol@example.com");
  EXPECT_EQ(dialog_.m_changeUsers, u"carl@example.com");
  EXPECT_EQ(dialog_.m_changed, 1);
}

// The two Anyone buttons depend on each other. The names typed before must survive each switch,
// because the boxes show other text meanwhile.
TEST_F(RestrictedAccessDlgTest, AnyoneChangeImpliesReadAndAnyoneReadGivesChangeBack) {
  dialog_.m_currentUser = u"alice@example.com";
  EXPECT_EQ(Run([](qw::DialogUser& user) {
              user.SetChecked(kRestrictCheck, true);
              user.TypeKeys(kReadBox, u"bob@example.com");
              user.TypeKeys(kChangeBox, u"carl@example.com");
              // Change includes Read, so the Read box is emptied and disabled along with its
              // address book, and its names are kept aside.
              user.Click(kAnyoneChange);
              EXPECT_EQ(user.Text(kChangeBox), u"Anyone");
              EXPECT_EQ(user.Text(kReadBox), u"");
              EXPECT_FALSE(user.IsEnabled(kReadBox));
              EXPECT_FALSE(user.IsEnabled(kChangeBox));
              EXPECT_FALSE(user.IsEnabled(kReadBook));
              // Choosing Anyone for Read takes it away from Change, whose own names return and can
              // be edited again.
              user.Click(kAnyoneRead);
              EXPECT_EQ(user.Text(kReadBox), u"Anyone");
              EXPECT_EQ(user.Text(kChangeBox), u"carl@example.com") << "the earlier names come back";
              EXPECT_TRUE(user.IsEnabled(kChangeBox));
              EXPECT_FALSE(user.IsEnabled(kReadBox));
              // A second click switches the button off. The Read names come back although two
              // different states have covered them.
              user.Click(kAnyoneRead);
              EXPECT_EQ(user.Text(kReadBox), u"bob@example.com");
              user.Click(kAnyoneChange);
              // With both boxes off, OK closes without looking at addresses.
              user.Ok();
            }),
            IDOK);
  EXPECT_EQ(dialog_.m_anyoneChange, 1);
  // Only the Change button was clicked last, yet Read is set as well, since it is implied.
  EXPECT_EQ(dialog_.m_anyoneRead, 1);
  // The list keeps the names behind the button, not the word "Anyone" that the box shows.
  EXPECT_EQ(dialog_.m_changeUsers, u"carl@example.com");
}

TEST_F(RestrictedAccessDlgTest, TheSelectNamesChoiceLandsInTheBoxesAsTokens) {
  WithMailProgram();
  // Queued ahead of the click that opens the mail program's dialog. Its To list stands for Read
  // and its Cc list for Change.
  qcom::QueueSelectNamesScript([](qcom::SelectNamesView& view) {
    EXPECT_EQ(view.toLabel, u"Read");
    EXPECT_EQ(view.ccLabel, u"Change");
    // What was typed is handed to the dialog, so confirming the choice does not lose it.
    EXPECT_EQ(view.to, std::vector<std::u16string>{u"bob@example.com"});
    // Added as a display name; the box must end up with the address the book has for it.
    view.to.push_back(u"Carol Singer");
    view.cc = {u"Carl Singer"};
    view.confirm = true;
  });
  EXPECT_EQ(Run([this](qw::DialogUser& user) {
              user.SetChecked(kRestrictCheck, true);
              EXPECT_TRUE(user.IsVisible(kCheckRead));
              user.TypeKeys(kReadBox, u"bob@example.com");
              user.Click(kReadBook);
              EXPECT_EQ(user.Text(kReadBox), u"bob@example.com; carol@example.com");
              // The typed address counts too: it was plain text, and confirming the choice turns
              // it into a token.
              EXPECT_EQ(dialog_.m_readBox.Tokens().size(), 2u);
              EXPECT_EQ(user.Text(kChangeBox), u"carl@example.com");
              EXPECT_EQ(dialog_.m_changeBox.Tokens().size(), 1u);
              user.Ok();
            }),
            IDOK);
  // Names placed by the box are joined with "; ", and the stored list keeps that blank.
  EXPECT_EQ(dialog_.m_readUsers, u"bob@example.com; carol@example.com");
  EXPECT_EQ(dialog_.m_changed, 1);
}

TEST_F(RestrictedAccessDlgTest, ANameCheckResolvesWhatItCanInTheOrderTyped) {
  WithMailProgram();
  EXPECT_EQ(Run([this](qw::DialogUser& user) {
              user.SetChecked(kRestrictCheck, true);
              // One name found, one ambiguous ("Singer" is Carol's and Carl's), one address.
              user.TypeKeys(kReadBox, u"Bob Builder; Singer; carl@example.com");
              user.Click(kCheckRead);
              // The click only starts the check, so the results can be read only after waiting for
              // its end.
              WaitForNameCheck(user);
              // The ambiguous name stays where it was typed as plain text, and the resolved ones
              // around it keep their order.
              EXPECT_EQ(user.Text(kReadBox), u"bob@example.com; Singer; carl@example.com");
              // An ASSERT, because the next lines index the two tokens.
              ASSERT_EQ(dialog_.m_readBox.Tokens().size(), 2u);
              EXPECT_EQ(dialog_.m_readBox.Tokens()[0].text, u"bob@example.com");
              // The first address has 15 characters, "Singer" has 6 and the two separators have 2
              // each, so the last address starts at 15 + 2 + 6 + 2 = 25.
              EXPECT_EQ(dialog_.m_readBox.Tokens()[1].start, 25);
              user.Cancel();
            }),
            IDCANCEL);
}

TEST_F(RestrictedAccessDlgTest, ALostMailProgramEndsTheNameCheckAndTheBoxKeepsItsText) {
  WithMailProgram();
  EXPECT_EQ(Run([this](qw::DialogUser& user) {
              user.SetChecked(kRestrictCheck, true);
              user.TypeKeys(kChangeBox, u"Bob Builder; carl@example.com");
              // Stopped after the dialog has opened with it, so the loss comes to light only
              // during the check.
              qcom::SetMailProgramRunning(false);
              // Answers the message box of the failed check, which would otherwise have no reply
              // waiting.
              host().QueueMessageBoxAnswer({IDOK, false});
              user.Click(kCheckChange);
              WaitForNameCheck(user);
              EXPECT_EQ(user.Text(kChangeBox), u"Bob Builder; carl@example.com");
              // Even the entry that already is an address gets no token: a check that breaks off
              // changes nothing in the box.
              EXPECT_TRUE(dialog_.m_changeBox.Tokens().empty());
              qcom::SetMailProgramRunning(true);
              user.Cancel();
            }),
            IDCANCEL);
}

TEST_F(RestrictedAccessDlgTest, WithoutTheMailProgramTheDirectoryPickerAppendsAndAMissingOneSwitchesTheBooksOff) {
  // No mail program is installed in this test, so the address book button opens the directory
  // picker instead.
  qcom::QueuePickerScript([](qcom::PickerView& view) { view.picked = {u"Carol Singer"}; });
  EXPECT_EQ(Run([](qw::DialogUser& user) {
              user.SetChecked(kRestrictCheck, true);
              user.TypeKeys(kChangeBox, u"bob@example.com");
              user.Click(kChangeBook);
              // The picked display name is resolved to its address and appended after a semicolon;
              // the typed entry stays in front.
              EXPECT_EQ(user.Text(kChangeBox), u"bob@example.com;carol@example.com");
              // Switched off after one successful pick, so the dialog learns of it only at the
              // next click. That click disables both books but leaves the boxes open for typing.
              qw::SetComClassAvailable(CLSID_DsObjectPicker, false);
              user.Click(kReadBook);
              EXPECT_FALSE(user.IsEnabled(kReadBook));
              EXPECT_FALSE(user.IsEnabled(kChangeBook));
              EXPECT_TRUE(user.IsEnabled(kReadBox));
              user.Ok();
            }),
            IDOK);
  EXPECT_EQ(dialog_.m_changeUsers, u"bob@example.com;carol@example.com");
  EXPECT_EQ(dialog_.m_addressBookAvailable, 0);
}

TEST_F(RestrictedAccessDlgTest, DefaultsComeFromThePreferencesAndTheWatermarkIsImportedOnce) {
  // Installing the template does not switch the watermark on, as the next check shows.
  // LoadDefaults does that on its first run.
  theApp.InstallWatermarkTemplate();
  EXPECT_EQ(HostAppGetPrefInt(kWatermark, "DYNAMICWATERMARK"), 0);
  HostAppSetPrefInt(kSetting, "RequestPermission", 1);
  HostAppSetPrefString(kSetting, "RequestPermissionURL", u"https://example.com/ask");
  HostAppSetPrefInt(kSetting, "RequireConnection", 1);
  HostAppSetPrefInt(kSetting, "2048-bit", 1);
  HostAppSetPrefInt(kSetting, "SaveAsCopyName", 1);
  // This dialog is never shown; LoadDefaults fills the members without a window.
  CRestrictedAccessDlg holder(nullptr);
  holder.LoadDefaults();
  EXPECT_EQ(holder.m_requestPermission, 1);
  EXPECT_EQ(holder.m_requestPermissionUrl, u"https://example.com/ask");
  EXPECT_EQ(holder.m_requireConnection, 1);
  // The flag has the opposite sense of the preference: 1 for 2048-bit gives 0 here.
  EXPECT_EQ(holder.m_deprecatedEncryption, 0);
  EXPECT_EQ(holder.m_saveAsCopy, 1);
  // The first run makes the default profile the user's watermark.
  EXPECT_EQ(HostAppGetPrefInt(kWatermark, "DYNAMICWATERMARK"), 1);
  EXPECT_EQ(PrefText(kWatermark, "DWMName"), u"Watermark Template");
  const std::u16string content = PrefText(kWatermark, "DWMContent");
  // Makes the later comparison with this text meaningful, as two empty strings would be equal as
  // well.
  EXPECT_FALSE(content.empty());
  EXPECT_EQ(holder.m_useWatermark, 1);
  EXPECT_EQ(holder.m_watermarkName, u"Watermark Template");
  EXPECT_EQ(std::u16string(HostWideStringGetBuffer(holder.m_watermarkMarkup)), content);
  // A second run leaves the user's choice as it is.
  HostAppSetPrefInt(kWatermark, "DYNAMICWATERMARK", 0);
  CRestrictedAccessDlg again(nullptr);
  again.LoadDefaults();
  EXPECT_EQ(again.m_useWatermark, 0);
  EXPECT_EQ(HostAppGetPrefInt(kWatermark, "DYNAMICWATERMARK"), 0);
}

TEST_F(RestrictedAccessDlgTest, APolicyFillsTheListsByLevelWithoutTheCurrentUser) {
  // The cast gives the null pointer a type, so that the constructor taking an issuer is the one
  // chosen.
  RightsPolicy policy(static_cast<const IPC_TEMPLATE_ISSUER*>(nullptr), nullptr);
  // The owner is set apart from the grants and still appears in the full control list, behind the
  // granted user.
  ASSERT_EQ(policy.SetOwner(kUserTypeEmail, u"olga@example.com"), 0);
  // This is the current user, so the grant must not show up in the full control list.
  policy.GrantUserRight(u"alice@example.com", u"OWNER");
  policy.GrantUserRight(u"frank@example.com", u"OWNER");
  // "OWNER" as a user name is a placeholder and not an address, and it is left out of the list.
  policy.GrantUserRight(u"OWNER", u"OWNER");
  policy.GrantUserRight(u"carl@example.com", u"EDIT");
  policy.GrantUserRight(u"bob@example.com", u"VIEW");
  // A second right for the same user sets the print option and does not list the user twice.
  // Copying was not granted, so that option stays 0.
  policy.GrantUserRight(u"bob@example.com", u"PRINT");
  policy.SetReferralUrl(u"mailto:olga@example.com");
  // An interval of zero comes back as the option to require a connection.
  policy.SetIntervalTime(0);
  CRestrictedAccessDlg holder(nullptr);
  holder.m_newProtection = 0;
  holder.m_currentUser = u"alice@example.com";
  // The defaults are loaded first and the policy after them, so the policy's values are the ones
  // that remain.
  holder.LoadDefaults();
  ASSERT_EQ(holder.LoadFromPolicy(&policy), 1);
  EXPECT_EQ(holder.m_restrict, 1);
  EXPECT_EQ(holder.m_fullControlUsers, u"frank@example.com;olga@example.com");
  EXPECT_EQ(holder.m_changeUsers, u"carl@example.com");
  EXPECT_EQ(holder.m_readUsers, u"bob@example.com");
  EXPECT_EQ(holder.m_allowPrint, 1);
  EXPECT_EQ(holder.m_allowCopy, 0);
  EXPECT_EQ(holder.m_requestPermission, 1);
  EXPECT_EQ(holder.m_requestPermissionUrl, u"mailto:olga@example.com");
  EXPECT_EQ(holder.m_requireConnection, 1);
  // Without a policy the call reports 0.
  EXPECT_EQ(holder.LoadFromPolicy(nullptr), 0);
}

TEST_F(RestrictedAccessDlgTest, TheConfirmedDialogBecomesTheValuesThePolicyIsBuiltFrom) {
  dialog_.m_currentUser = u"alice@example.com";
  Run([](qw::DialogUser& user) {
    user.SetChecked(kRestrictCheck, true);
    user.TypeKeys(kReadBox, u"bob@example.com");
    user.TypeKeys(kChangeBox, u"carl@example.com");
    user.Ok();
  });
  RestrictDialogValues values;
  // The dialog has ended by now, so the values come from the members that OK stored, not from the
  // controls.
  TakeRestrictDialogValues(dialog_, &values);
  EXPECT_EQ(values.restrict, 1);
  // The current user becomes the owner without having been typed into either list.
  EXPECT_EQ(values.ownerName, u"alice@example.com");
  EXPECT_EQ(values.readList, u"bob@example.com");
  EXPECT_EQ(values.changeList, u"carl@example.com");
  // The script did not touch this option, so 1 is what a new restriction starts with.
  EXPECT_EQ(values.programmaticAccess, 1);
  EXPECT_EQ(values.requestAddress, u"mailto:alice@example.com");
}

}  // namespace
