// An extended policy set in the restrict dialogs, end to end: the author
// protects a real PDF by naming a reader in the more-options dialog and
// setting opens, prints, pages and an address range in the extended policy
// dialog; the protection registers the document with the real service, and
// the reader's opens and prints are counted there, the pages limited and
// the range enforced at open.
#include <gtest/gtest.h>

#include <string>

#include "DialogScripts.h"
#include "FreshProcess.h"
#include "PluginFixture.h"
#include "ProtectedDocuments.h"
#include "StateDir.h"
#include "TrustedKeys.h"
#include "commands/ProtectFlows.h"
#include "commands/RestrictPolicy.h"
#include "extpolicy/ExtendedPolicyDlg.h"
#include "extpolicy/ExtensionConfigStore.h"
#include "policyui/MoreOptionsDlg.h"
#include "rms/DocumentRecords.h"
#include "rms/RmsSecurityContext.h"
#include "shell/HostHft.h"
#include "shell/PluginEntry.h"
#include "rms/RmsClientLoader.h"
#include "shell/Helpers.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/dialog_user.h"
#include "win32/files.h"
#include "win32/paths.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace {

constexpr int kLink = 1151, kRequest = 1121;
constexpr int kFirstDialog = 176, kRestrictCheck = 1101, kReadBox = 1041, kMoreOptions = 1108;
constexpr int kIpCheck = 1067, kIpFrom = 1137, kIpTo = 1138, kPageCheck = 1140, kPageEdit = 1075;
constexpr int kOpenCheck = 1085, kOpenCount = 1070, kPrintCheck = 22122, kPrintCount = 1071;

// The restrict dialogs as the protection command shows them: here only the
// more-options dialog, played by the author.
RestrictDialogOutcome PlayMoreOptions(const RightsPolicy*, const RightsPolicy*, const std::u16string& userName,
                                      RestrictDialogValues* values, int32_t*) {
  CRestrictedAccessMoreOptionsDlg dialog;
  dialog.m_currentUser = userName;
  dialog.m_readUsers = rmstest::kReader;
  dialog.m_serverExtendedRights = 1;
  qw::QueueDialogScript(kExtendedPolicyTemplate, [](qw::DialogUser& user) {
    user.SetChecked(kIpCheck, true);
    user.Type(kIpFrom, u"127.0.0.1");
    user.Type(kIpTo, u"127.0.0.9");
    user.SetChecked(kPageCheck, true);
    user.TypeKeys(kPageEdit, u"1");
    user.SetChecked(kOpenCheck, true);
    user.TypeKeys(kOpenCount, u"2");
    user.SetChecked(kPrintCheck, true);
    user.TypeKeys(kPrintCount, u"1");
    user.Ok();
  });
  qw::QueueDialogScript(kMoreOptionsTemplate, [](qw::DialogUser& user) {
    user.SetChecked(22121, true);  // print content
    user.SetChecked(kRequest, false);
    user.Click(kLink);
    user.Ok();
  });
  theApp.EnterPluginModuleState();
  const INT_PTR result = dialog.DoModal();
  theApp.LeavePluginModuleState();
  if (result != IDOK) return kRestrictCancelled;
  CopyMoreOptionsResult(dialog, values);
  return kRestrictMoreOptions;
}

class ExtendedPolicyEndToEndTest : public qtest::PluginTest {
 protected:
  static void SetUpTestSuite() { protecttest::StartServices("extended-policy-dialogs"); }
  static void TearDownTestSuite() { protecttest::Services().Stop(); }
  void SetUp() override {
    qtest::PluginTest::SetUp();
    qw::SetSetting("HOST_NAME", "localhost");
    folder_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(folder_ + "/" + name); }
  static size_t Requests(const std::string& method) {
    const std::string log = protecttest::Services().live->Log();
    size_t count = 0;
    for (size_t at = log.find(method); at != std::string::npos; at = log.find(method, at + 1)) ++count;
    return count;
  }
  static std::u16string TakeOneBox() {
    const auto boxes = host().MessageBoxes();
    host().ClearMessageBoxes();
    EXPECT_EQ(boxes.size(), 1u);
    return boxes.empty() ? u"" : boxes.back().text;
  }
  std::string folder_;
};

TEST_F(ExtendedPolicyEndToEndTest, TheDialogsPolicyIsCountedLimitedAndEnforcedByTheService) {
  qtest::InFreshProcess([this] {
    ASSERT_EQ(LoadMsipcClientLibrary(), S_OK);
    ASSERT_EQ(PluginInit(), 1);
    // The service lets its documents carry extended rights, and the plug-in
    // trusts its configuration.
    protecttest::ServiceAdmin({"server", "--extended-rights", "1"});
    const exttest::ToolRun key = exttest::RunTool({"public-key", "--state", protecttest::Services().dirs.state});
    ASSERT_EQ(key.exitCode, 0) << key.err;
    qw::SetSetting("MACHINE_WRITABLE", "1");
    qtest::TrustServiceKeys({qtest::PrintedServiceKey(key.out)});
    const std::u16string serviceUrl = protecttest::Services().live->Url();
    ASSERT_NE(theApp.m_configStore, nullptr);
    ASSERT_TRUE(theApp.m_configStore->RefreshServer(u"Live", serviceUrl.c_str(), nullptr));
    ASSERT_TRUE(theApp.ServerHasExtendedRights(serviceUrl.c_str()));
    theApp.SetExtendedRightsEnabled(TRUE);
    HostAppSetPrefInt("RMS\\Setting", "DonotShowFormatWarning", 1);

    // The author protects the open document through the dialogs.
    protecttest::MakePdf(folder_ + "/board.pdf", protecttest::Letters(3));
    rmstest::SetUser(rmstest::kAuthor);
    HostDocument doc = host().OpenDocumentFile(Win("board.pdf").c_str());
    ASSERT_NE(doc, nullptr);
    SetRestrictDialogRunner(&PlayMoreOptions);
    host().QueueMessageBoxAnswer({6, false});  // replace the file
    const size_t registrations = Requests("SaveDocInfo");
    IPC_TEMPLATE_ISSUER issuer{{protecttest::Services().licensingUrl.c_str(), nullptr}, u"Live"};
    EXPECT_EQ(ProtectByPeople(&issuer), 0);
    SetRestrictDialogRunner(nullptr);
    qtest::ExpectScriptedDialogsDone();
    host().ClearMessageBoxes();
    host().CloseDocument(doc);
    EXPECT_EQ(Requests("SaveDocInfo"), registrations + 1) << protecttest::Services().live->Log();

    // The reader: two opens, each counted at the service; only page 1.
    rmstest::SetUser(rmstest::kReader);
    for (int open = 0; open < 2; ++open) {
      SCOPED_TRACE(open);
      const size_t decreases = Requests("DecreaseOpenTimes");
      std::string whyNot;
      doc = host().OpenDocumentFile(Win("board.pdf").c_str(), &whyNot);
      ASSERT_NE(doc, nullptr) << whyNot;
      EXPECT_EQ(Requests("DecreaseOpenTimes"), decreases + 1);
      RmsDocContext* context = nullptr;
      ASSERT_EQ(theApp.FindDocContext(doc, &context), 0);
      EXPECT_TRUE(context->securityContext->IsPageRangeRestricted());
      if (open == 0) {
        // One print, counted; the second is refused.
        qhost::PrintJob job;
        job.dpi = 72;
        std::string printed;
        EXPECT_TRUE(host().PrintDocument(doc, job, folder_ + "/printed.pdf", &printed)) << printed;
        host().ClearMessageBoxes();
        host().QueueMessageBoxAnswer({1, false});
        EXPECT_FALSE(host().PrintDocument(doc, job, folder_ + "/again.pdf", &printed));
        EXPECT_EQ(TakeOneBox(), LoadResText(1232));
      }
      host().CloseDocument(doc);
    }
    // The third open is refused: no opens are left.
    host().QueueMessageBoxAnswer({1, false});
    EXPECT_EQ(host().OpenDocumentFile(Win("board.pdf").c_str()), nullptr);
    EXPECT_EQ(TakeOneBox(), LoadResText(1231));

    // The author is held to nothing; from an address outside the range the
    // reader would be refused before any count.
    rmstest::SetUser(rmstest::kAuthor);
    doc = host().OpenDocumentFile(Win("board.pdf").c_str());
    ASSERT_NE(doc, nullptr);
    host().CloseDocument(doc);
    qw::SetSetting("HOST_NAME", "no-such-host.invalid");
    rmstest::SetUser(rmstest::kReader);
    host().QueueMessageBoxAnswer({1, false});
    EXPECT_EQ(host().OpenDocumentFile(Win("board.pdf").c_str()), nullptr);
    EXPECT_FALSE(TakeOneBox().empty());
    qw::SetSetting("HOST_NAME", "localhost");
    qw::ClearSetting("MACHINE_WRITABLE");
    EXPECT_EQ(PluginUnload(), 1);
  });
}

// The service's stored configuration allows extended rights with a value
// other than 1: the server has them, but nothing switched them on plug-in
// wide, and no count would reach the licence. The person who restricts the
// document through the dialogs the plug-in installs is not offered the
// counts; the pages they set are kept.
TEST_F(ExtendedPolicyEndToEndTest, CountsTheLicenceCannotKeepAreNotOffered) {
  qtest::InFreshProcess([this] {
    // Nothing stored, and no answer of the service passes the checks now.
    DeleteFileW(GetRMSSettingXmlPath().c_str());
    qw::SetSetting("MACHINE_WRITABLE", "1");
    qtest::TrustServiceKeys({});
    qw::ClearSetting("MACHINE_WRITABLE");
    ASSERT_EQ(LoadMsipcClientLibrary(), S_OK);
    ASSERT_EQ(PluginInit(), 1);
    const std::u16string serviceUrl = protecttest::Services().live->Url();
    ASSERT_NE(theApp.m_configStore, nullptr);
    theApp.m_configStore->AddServerFromPlaintext(
        serviceUrl.c_str(), (u"<RMSServer Name=\"Live\" URL=\"" + serviceUrl +
                             u"\" Status=\"1\"><ExtensionSetting DynamicRevocation=\"0\" ExtendedRights=\"2\"/>"
                             u"</RMSServer>")
                                .c_str());
    ASSERT_TRUE(theApp.ServerHasExtendedRights(serviceUrl.c_str()));
    ASSERT_FALSE(theApp.IsExtendedRightsEnabled());
    HostAppSetPrefInt("RMS\\Setting", "DonotShowFormatWarning", 1);

    protecttest::MakePdf(folder_ + "/minutes.pdf", protecttest::Letters(3));
    rmstest::SetUser(rmstest::kAuthor);
    HostDocument doc = host().OpenDocumentFile(Win("minutes.pdf").c_str());
    ASSERT_NE(doc, nullptr);
    bool countsOffered = false;
    qw::QueueDialogScript(kFirstDialog, [](qw::DialogUser& user) {
      user.SetChecked(kRestrictCheck, true);
      user.TypeKeys(kReadBox, rmstest::kReader);
      user.Click(kMoreOptions);
    });
    qw::QueueDialogScript(kMoreOptionsTemplate, [](qw::DialogUser& user) {
      user.SetChecked(kRequest, false);
      user.Click(kLink);
      user.Ok();
    });
    qw::QueueDialogScript(kExtendedPolicyTemplate, [&countsOffered](qw::DialogUser& user) {
      for (int id : {kOpenCheck, kOpenCount, kPrintCheck, kPrintCount}) countsOffered |= user.IsVisible(id);
      if (countsOffered) {
        // Shown, a limit of one open would be taken, and then dropped.
        user.SetChecked(kOpenCheck, true);
        user.TypeKeys(kOpenCount, u"1");
      }
      EXPECT_TRUE(user.IsVisible(kPageCheck));
      EXPECT_TRUE(user.IsVisible(kIpCheck));
      user.SetChecked(kPageCheck, true);
      user.TypeKeys(kPageEdit, u"1");
      user.Ok();
    });
    host().QueueMessageBoxAnswer({6, false});  // replace the file
    const size_t registrations = Requests("SaveDocInfo");
    IPC_TEMPLATE_ISSUER issuer{{protecttest::Services().licensingUrl.c_str(), nullptr}, u"Live"};
    EXPECT_EQ(ProtectByPeople(&issuer), 0);
    qtest::ExpectScriptedDialogsDone();
    host().ClearMessageBoxes();
    host().CloseDocument(doc);
    EXPECT_FALSE(countsOffered) << "a count was offered that the licence does not keep";
    EXPECT_EQ(Requests("SaveDocInfo"), registrations) << "nothing is counted, nothing registered";

    // The reader gets the pages; opens are not counted.
    rmstest::SetUser(rmstest::kReader);
    for (int open = 0; open < 2; ++open) {
      std::string whyNot;
      doc = host().OpenDocumentFile(Win("minutes.pdf").c_str(), &whyNot);
      ASSERT_NE(doc, nullptr) << whyNot;
      RmsDocContext* context = nullptr;
      ASSERT_EQ(theApp.FindDocContext(doc, &context), 0);
      EXPECT_TRUE(context->securityContext->IsPageRangeRestricted());
      host().CloseDocument(doc);
    }
    EXPECT_EQ(PluginUnload(), 1);
  });
}

}  // namespace
