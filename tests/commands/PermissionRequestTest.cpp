// Asking the author for permission: the address a licence names (its
// referral address, else its owner), the question the user is asked, what
// Yes opens, and the out flag of redaction-protected documents. Licences are
// signed by the RMS client stand-in, loaded only in forked children.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FreshProcess.h"
#include "MsipcInstall.h"
#include "PluginFixture.h"
#include "StateDir.h"
#include "ProtectTestSupport.h"
#include "com/mail_program.h"
#include "com/outbox.h"
#include "commands/PermissionRequest.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsClientLoader.h"
#include "rms/RmsSecurityContext.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/module.h"
#include "win32/shell.h"

namespace {

using rmstest::kAuthor;
using rmstest::kReader;
using rmstest::kStranger;
using rmstest::SetUser;

rmstest::Services g_services;

constexpr int32_t kYes = 6;
constexpr int32_t kNo = 7;
constexpr UINT kQuestionFlags = 36;
constexpr UINT kWarningIcon = 48;

const char16_t kNoAddressText[] =
    u"Sorry, you need permission to open this document. Do you want to request permission from the author of the "
    u"document?";

std::u16string Question(const std::u16string& address) {
  return u"You need permission to open this document. Do you want to request permission from " + address + u"?";
}

class PermissionRequestTest : public qtest::PluginTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(g_services.Start("permission-request", MSIPCADMIN_BIN));
    qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
  }
  static void TearDownTestSuite() { g_services.Stop(); }

  void SetUp() override {
    qtest::PluginTest::SetUp();
    ASSERT_EQ(GetModuleHandleW(u"MSIPC.dll"), nullptr) << "the client must only ever be loaded in child processes";
    qw::SetSetting("HOST_NAME", "localhost");
    qw::ClearShellOpenRequests();
    qw::SetSetting("MAIL_OUTBOX", qtest::MakeScratchDir(
                                      std::string("outbox-") +
                                      ::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }
  void TearDown() override {
    qw::ClearSetting("MAIL_OUTBOX");
    qtest::PluginTest::TearDown();
  }

  // In the child: the client and the plug-in's strings.
  static void StartChild() {
    ASSERT_EQ(LoadMsipcClientLibrary(), S_OK);
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
  }

  // A licence the author signs for the reader, with the given referral
  // address (none when empty).
  static void MakeLicence(const std::u16string& referral, rmstest::Licence& licence) {
    SetUser(kAuthor);
    IPC_TEMPLATE_ISSUER issuer{{g_services.licensingUrl.c_str(), nullptr}, u"Live"};
    RightsPolicy* made = nullptr;
    ASSERT_EQ(CreateRightsPolicyFromScratch(&made, &issuer), S_OK);
    std::unique_ptr<RightsPolicy> policy(made);
    ASSERT_EQ(policy->SetOwner(kUserTypeEmail, kAuthor), 0);
    ASSERT_EQ(policy->GrantUserRight(kReader, u"VIEW"), 0);
    if (!referral.empty()) {
      ASSERT_EQ(policy->SetReferralUrl(referral.c_str()), 0);
    }
    policy->AddDescriptor(1033, u"Board papers", u"Board only", u"Live");
    IPC_KEY_HANDLE key = nullptr;
    ASSERT_EQ(policy->Serialize(&licence.bytes, &key), S_OK);
    rmsclient::IpcCloseHandle(key);
  }
};

struct AskCase {
  const char* name;
  const char16_t* referral;  // empty: the licence has none, its owner is asked
  const char16_t* shown;     // the address the question names
  int32_t answer;
  int32_t redaction;
  const char16_t* opened;  // what the shell was asked to open; empty: nothing
  const char16_t* mailed;  // the mail program's recipient; empty: no mail
};

const AskCase kAskCases[] = {
    {"web page, yes", u"https://ask.example.com/request?doc=1", u"https://ask.example.com/request?doc=1", kYes, 0,
     u"https://ask.example.com/request?doc=1", u""},
    {"web page, no", u"https://ask.example.com/request", u"https://ask.example.com/request", kNo, 0, u"", u""},
    {"web page, no, redaction", u"https://ask.example.com/request", u"https://ask.example.com/request", kNo, 1, u"",
     u""},
    // A mail goes through the mail program; the shell opens nothing.
    {"mail referral, yes, redaction", u"mailto:papers@example.com", u"papers@example.com", kYes, 1, u"",
     u"papers@example.com"},
    {"mail referral, no", u"mailto:papers@example.com", u"papers@example.com", kNo, 0, u"", u""},
    // A scheme in capitals is the same scheme: a mail, never handed to the shell.
    {"capital mail scheme", u"MAILTO:papers@example.com", u"papers@example.com", kYes, 0, u"", u"papers@example.com"},
    {"capital web scheme", u"HTTPS://ask.example.com/", u"HTTPS://ask.example.com/", kYes, 0,
     u"HTTPS://ask.example.com/", u""},
    // The shell opens web pages only: a program or a file the licence names is not run.
    {"a program", u"C:\\Windows\\System32\\calc.exe", u"C:\\Windows\\System32\\calc.exe", kYes, 0, u"", u""},
    {"a file address", u"file:///etc/passwd", u"file:///etc/passwd", kYes, 0, u"", u""},
    {"owner, yes", u"", kAuthor, kYes, 0, u"", kAuthor},
};

TEST_F(PermissionRequestTest, AsksTheAddressTheLicenceNames) {
  qtest::InFreshProcess([&] {
    StartChild();
    for (const AskCase& c : kAskCases) {
      SCOPED_TRACE(c.name);
      rmstest::Licence licence;
      MakeLicence(c.referral, licence);
      ASSERT_NE(licence.bytes, nullptr);
      SetUser(kStranger);
      host().ClearMessageBoxes();
      qw::ClearShellOpenRequests();
      host().QueueMessageBoxAnswer({c.answer, false});
      qcom::ResetMailProgram();
      int32_t flag = 7;
      EXPECT_EQ(RequestPermissionFromAuthor(licence.bytes, c.redaction, &flag), 0);
      EXPECT_EQ(flag, c.redaction ? 1 : 7);
      const auto boxes = host().MessageBoxes();
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, Question(c.shown));
      EXPECT_EQ(boxes[0].flags, kQuestionFlags);
      EXPECT_TRUE(boxes[0].expected);
      const auto requests = qw::ShellOpenRequests();
      if (std::u16string(c.opened).empty()) {
        EXPECT_TRUE(requests.empty());
      } else {
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].verb, u"open");
        EXPECT_EQ(requests[0].file, c.opened);
        EXPECT_EQ(requests[0].showCommand, SW_SHOWNORMAL);
      }
      const auto mails = qcom::ComposeRecords();
      if (std::u16string(c.mailed).empty()) {
        EXPECT_TRUE(mails.empty());
      } else {
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_EQ(mails[0].to, std::vector<std::u16string>{c.mailed});
        EXPECT_TRUE(mails[0].sent);
      }
    }
    EXPECT_EQ(qcom::OutboxMessages().size(), 3u);
  });
}

TEST_F(PermissionRequestTest, WithoutAnAddressTheUserIsTold) {
  qtest::InFreshProcess([&] {
    StartChild();
    // Bytes the client does not take for a licence name no address.
    CHostByteString garbage(reinterpret_cast<const uint8_t*>("not a licence"), 13);
    host().QueueMessageBoxAnswer({kYes, false});
    int32_t flag = 7;
    EXPECT_EQ(RequestPermissionFromAuthor(garbage, 1, &flag), 1);
    EXPECT_EQ(flag, 7);
    const auto boxes = host().MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kNoAddressText);
    EXPECT_EQ(boxes[0].flags, kWarningIcon);
    EXPECT_TRUE(qw::ShellOpenRequests().empty());
  });
}

TEST_F(PermissionRequestTest, NothingWithoutLicenceBytes) {
  int32_t flag = 7;
  EXPECT_EQ(RequestPermissionFromAuthor(nullptr, 1, &flag), 1);
  CHostByteString empty;
  EXPECT_EQ(RequestPermissionFromAuthor(empty, 1, &flag), 1);
  EXPECT_EQ(flag, 7);
  EXPECT_TRUE(host().MessageBoxes().empty());
}

// The security context's key acquisition reaches the request through the
// hook Init installs: a user without rights is asked.
TEST_F(PermissionRequestTest, KeyAcquisitionWithoutRightsAsks) {
  qtest::InFreshProcess([&] {
    StartChild();
    SetRequestPermissionHook(&RequestPermissionFromAuthorHook);
    rmstest::Licence licence;
    MakeLicence(u"https://ask.example.com/", licence);
    SetUser(kStranger);
    host().ClearMessageBoxes();
    host().QueueMessageBoxAnswer({kNo, false});
    IPC_KEY_HANDLE key = nullptr;
    int32_t mark = 0;
    EXPECT_EQ(AcquireKeyWithUi(licence.bytes, &key, TRUE, &mark), IPC_E_NO_RIGHTS);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(mark, 1);
    const auto boxes = host().MessageBoxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().text, Question(u"https://ask.example.com/"));
  });
}

}  // namespace
