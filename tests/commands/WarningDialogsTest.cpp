// The two warnings before a protection: the format notice, which the user
// may switch off, and the redaction warning, which names the policy.
#include <gtest/gtest.h>

#include "DialogScripts.h"
#include "PluginFixture.h"
#include "commands/WarningDialogs.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/dialog_user.h"
#include "win32/text.h"
#include "win32/window.h"

namespace {

// Plays both warning dialogs with a scripted user and checks what each returns and what stays
// behind in the preference. A script is queued before each call that opens a dialog, because the
// call is modal and returns only once the script has closed it. The format notice and the tests
// share one stored integer, so its value decides whether a dialog appears at all.
constexpr int kDontShowAgain = 1085;
constexpr int kMessage = 1103;

class WarningDialogsTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    // Start from 0: a stored 1 would make ShowFormatWarning return without a dialog, and the
    // queued scripts would stay unplayed.
    HostAppSetPrefInt("RMS\\Setting", "DonotShowFormatWarning", 0);
    qw::ClearDialogRecords();
  }
  void TearDown() override {
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    qtest::ExpectScriptedDialogsDone();
    qtest::PluginTest::TearDown();
  }
  static int32_t Stored() { return HostAppGetPrefInt("RMS\\Setting", "DonotShowFormatWarning"); }
};

TEST_F(WarningDialogsTest, TheFormatWarningIsStoppedOnlyByATickedBoxAndOk) {
  // Ticked, then closed with Escape: nothing stored, the flow stops.
  qw::QueueDialogScript(kFormatWarningTemplate, [](qw::DialogUser& user) {
    EXPECT_EQ(user.Caption(), u"Quelt PDF Vavuzo");
    // With a start position of 0, rfind can match only at index 0, so this is a "starts with"
    // test.
    EXPECT_EQ(qw::WideToUtf8(user.Text(kMessage)).rfind("This file will be saved with a dynamic security watermark", 0),
              0u);
    EXPECT_TRUE(user.SetChecked(kDontShowAgain, true));
    EXPECT_FALSE(user.IsVisible(IDCANCEL)) << "the notice has no Cancel button";
    user.PressKey(VK_ESCAPE);
  });
  EXPECT_EQ(ShowFormatWarning(), IDCANCEL);
  EXPECT_EQ(Stored(), 0);
  // OK without the box: goes on, asked again next time.
  qw::QueueDialogScript(kFormatWarningTemplate, [](qw::DialogUser& user) { user.Ok(); });
  EXPECT_EQ(ShowFormatWarning(), IDOK);
  EXPECT_EQ(Stored(), 0);
  // Ticked and OK: stored, and no dialog after that.
  qw::QueueDialogScript(kFormatWarningTemplate, [](qw::DialogUser& user) {
    user.SetChecked(kDontShowAgain, true);
    user.Ok();
  });
  EXPECT_EQ(ShowFormatWarning(), IDOK);
  EXPECT_EQ(Stored(), 1);
  const size_t shown = qw::DialogRecords().size();
  // No script is queued here. The stored 1 skips the dialog, and the result equals IDOK, so a
  // caller goes on as after OK.
  EXPECT_EQ(ShowFormatWarning(), 1);
  EXPECT_EQ(qw::DialogRecords().size(), shown);
}

TEST_F(WarningDialogsTest, TheRedactionWarningNamesThePolicy) {
  qw::QueueDialogScript(kProtectRedactionWarningTemplate, [](qw::DialogUser& user) {
    const std::string text = qw::WideToUtf8(user.Text(kMessage));
    EXPECT_NE(text.find("per 'Confidential' permissions"), std::string::npos) << text;
    user.Cancel();
  });
  EXPECT_EQ(ShowProtectRedactionWarning(LoadResText(1259).c_str(), u"Confidential"), IDCANCEL);
  qw::QueueDialogScript(kProtectRedactionWarningTemplate, [](qw::DialogUser& user) { user.Ok(); });
  EXPECT_EQ(ShowProtectRedactionWarning(LoadResText(1259).c_str(), u"Confidential"), IDOK);
}

TEST_F(WarningDialogsTest, TheIconFollowsTheScreensScale) {
  // The size is not simply 32 times the scale: 1.19 stays at 32 instead of 38, and 2.0 gives 80
  // instead of 64.
  EXPECT_EQ(WarningIconSize(1.0), 32);
  EXPECT_EQ(WarningIconSize(1.19), 32);
  EXPECT_EQ(WarningIconSize(1.5), 48);
  EXPECT_EQ(WarningIconSize(2.0), 80);
}

}  // namespace
