// Host string holders, resource strings, message boxes and module state.
#include <gtest/gtest.h>

#include "PluginFixture.h"
#include "mfc/afxstate.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/window.h"

namespace {

constexpr UINT MB_OK_ = 0x0;
constexpr UINT MB_ICONERROR_ = 0x10;

// Gives each test a translator for the plug-in's own module in g_resourceProvider, where
// LoadResString and the message box helpers look for it, and sets ShowWarning to 0 so that a
// choice stored earlier cannot keep ConfirmChangeSecurity from asking.
class HostStringsTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    ASSERT_NE(g_resourceProvider, nullptr);
    HostUserPrefsSetInt("RMS", "ShowWarning", 0);
  }
  void TearDown() override {
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    qtest::PluginTest::TearDown();
  }
  static std::u16string TextOf(WStr text) { return HostWideStringGetBuffer(text); }
};

TEST_F(HostStringsTest, LoadResStringReadsTheModulesStringTable) {
  // A length of -1 takes the text up to its terminator. A positive length takes that many
  // characters, as where u"abc" with 2 gives "ab".
  CHostWideString text(u"unchanged", -1);
  EXPECT_TRUE(LoadResString(1225, text));
  EXPECT_EQ(TextOf(text), u"Do not show this message again");
  EXPECT_TRUE(LoadResString(1253, text));
  EXPECT_EQ(TextOf(text),
            u"The document was already secured.\r\nAre you sure you want to change the security on this document?");

  // A failed load must leave the target as it was. The text put in first tells that apart from a
  // target that was emptied.
  CHostWideString missing(u"unchanged", -1);
  EXPECT_FALSE(LoadResString(9999, missing));
  EXPECT_EQ(TextOf(missing), u"unchanged");
  EXPECT_FALSE(LoadResString(1225, nullptr));

  // TearDown destroys whatever g_resourceProvider holds, so the saved pointer has to go back. Left
  // null, the translator would never be released.
  HostTranslator saved = g_resourceProvider;
  g_resourceProvider = nullptr;
  EXPECT_FALSE(LoadResString(1225, text));
  g_resourceProvider = saved;
}

TEST_F(HostStringsTest, HoldersReleaseTheirHandles) {
  auto before = host().Handles();
  {
    // The inner block ends the holders' lives before the second count. Equal live counts then show
    // that each handle was released, and an unchanged error count that none was released wrongly.
    CHostWideString wide(u"abc", 2);
    EXPECT_EQ(TextOf(wide), u"ab");
    CHostByteString bytes("xyz", -1);
    // The data begins with a zero byte, so a length of 3 is only possible if the given count is
    // used and no terminator is searched for.
    const uint8_t data[] = {0, 1, 2};
    CHostByteString binary(data, 3);
    EXPECT_EQ(HostByteStringGetLength(binary), 3);
  }
  auto after = host().Handles();
  EXPECT_EQ(after.live["WStr"], before.live["WStr"]);
  EXPECT_EQ(after.live["BStr"], before.live["BStr"]);
  EXPECT_EQ(after.errors.size(), before.errors.size());
}

TEST_F(HostStringsTest, HoldersWithoutAHandleReleaseNothing) {
  // A host without the constructors' entries hands out no handles.
  void* newWide = host().Undefine(18, 0);
  // Undefine returns the entry it takes out. It is kept so that DefineRaw can put the same one
  // back after the block.
  void* newBytes = host().Undefine(17, 0);
  const size_t errorsBefore = host().Handles().errors.size();
  {
    // Both holders are also destroyed while the constructors are missing. Their destructors must
    // skip the null handle, or the error count compared at the end would rise.
    CHostWideString wide;
    CHostByteString bytes;
    EXPECT_EQ(wide.Get(), nullptr);
    EXPECT_EQ(bytes.Get(), nullptr);
  }
  host().DefineRaw(18, 0, newWide);
  host().DefineRaw(17, 0, newBytes);
  EXPECT_EQ(host().Handles().errors.size(), errorsBefore);
}

TEST_F(HostStringsTest, MessageBoxByIdUsesTheHostTitleOrTheOwnersText) {
  host().QueueMessageBoxAnswer({1});
  // The last argument chooses the caption: FALSE takes the host's title, TRUE the window text of
  // the owner. The queued answer comes back as the result.
  EXPECT_EQ(ShowPluginMessageBoxById(1011, MB_ICONERROR_, host().MainWindow(), FALSE), 1);
  auto boxes = host().MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"RMS Protection");
  EXPECT_EQ(boxes[0].caption, u"Quelt PDF Vavuzo");
  EXPECT_EQ(boxes[0].flags, MB_ICONERROR_);
  EXPECT_EQ(boxes[0].owner, host().MainWindow());

  HWND captioned = CreateWindowExW(0, u"Dialog", u"Protect Files", 0, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
  HWND bare = CreateWindowExW(0, u"Dialog", u"", 0, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
  host().QueueMessageBoxAnswer({6});
  EXPECT_EQ(ShowPluginMessageBoxById(1011, MB_OK_, captioned, TRUE), 6);
  EXPECT_EQ(host().MessageBoxes().back().caption, u"Protect Files");

  host().ClearMessageBoxes();
  // No answer is queued here because no box may appear. An owner with an empty caption and a text
  // id that is not in the string table both end in 2, the same value as a cancelled box.
  EXPECT_EQ(ShowPluginMessageBoxById(1011, MB_OK_, bare, TRUE), 2);
  EXPECT_EQ(ShowPluginMessageBoxById(9999, MB_OK_, host().MainWindow(), FALSE), 2);
  EXPECT_TRUE(host().MessageBoxes().empty());
  DestroyWindow(captioned);
  DestroyWindow(bare);
}

TEST_F(HostStringsTest, MessageBoxWithTextDefaultsToTheHostTitle) {
  host().QueueMessageBoxAnswer({1});
  host().QueueMessageBoxAnswer({2});
  // Answers are used up in the order they were queued, so the first box gets 1 and the second 2.
  EXPECT_EQ(ShowPluginMessageBox(u"text", nullptr, MB_OK_, nullptr), 1);
  EXPECT_EQ(ShowPluginMessageBox(u"text", u"Own caption", MB_OK_, nullptr), 2);
  const auto boxes = host().MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].caption, u"Quelt PDF Vavuzo");
  EXPECT_EQ(boxes[1].caption, u"Own caption");

  HostTranslator saved = g_resourceProvider;
  g_resourceProvider = nullptr;
  // Without a translator the call gives 2 and shows nothing, although the caller supplied the text
  // itself. The box count therefore stays at the two from above.
  EXPECT_EQ(ShowPluginMessageBox(u"text", nullptr, MB_OK_, nullptr), 2);
  g_resourceProvider = saved;
  EXPECT_EQ(host().MessageBoxes().size(), 2u);
}

TEST_F(HostStringsTest, ConfirmChangeSecurityRemembersOnlyAnOkWithTheBoxTicked) {
  struct Step {
    qhost::MessageBoxAnswer answer;
    bool confirmed;
    int storedAfter;
  };
  // Cancel with the box ticked stores nothing; OK unticked stores 0 and asks
  // again; OK ticked stores 1 and stops asking.
  const Step steps[] = {{{2, true}, false, 0}, {{1, false}, true, 0}, {{1, true}, true, 1}};
  // The steps share one stored value, so their order matters: the first two leave 0 and the
  // question comes again, while the third stores 1 and ends the asking.
  for (const auto& step : steps) {
    host().ClearMessageBoxes();
    host().QueueMessageBoxAnswer(step.answer);
    EXPECT_EQ(ConfirmChangeSecurity(), step.confirmed);
    const auto boxes = host().MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].withCheck);
    EXPECT_EQ(boxes[0].checkLabel, u"Do not show this message again");
    EXPECT_EQ(boxes[0].owner, host().MainWindow());
    // The default of -1 differs from both values a step can leave, so a missing entry cannot pass
    // for a stored 0.
    EXPECT_EQ(HostUserPrefsGetInt("RMS", "ShowWarning", -1), step.storedAfter);
  }
  host().ClearMessageBoxes();
  EXPECT_TRUE(ConfirmChangeSecurity());
  EXPECT_TRUE(host().MessageBoxes().empty());

  // Back to 0, because the 1 stored by the last step would confirm the change before the label
  // text is needed.
  HostUserPrefsSetInt("RMS", "ShowWarning", 0);
  HostTranslator saved = g_resourceProvider;
  g_resourceProvider = nullptr;
  EXPECT_FALSE(ConfirmChangeSecurity());  // no label text: no question either
  g_resourceProvider = saved;
  EXPECT_TRUE(host().MessageBoxes().empty());
}

TEST_F(HostStringsTest, DialogParentIsTheMainWindowWhileItIsEnabled) {
  HWND main = host().MainWindow();
  HWND dialog = CreateWindowExW(0, u"Dialog", u"d", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  SetActiveWindow(dialog);
  EXPECT_EQ(GetDialogParentWindow(), main);
  // With the main window disabled, the active window becomes the parent. Once there is no active
  // window either, the main window is returned even though it is still disabled.
  EnableWindow(main, FALSE);
  EXPECT_EQ(GetDialogParentWindow(), dialog);
  DestroyWindow(dialog);
  SetActiveWindow(nullptr);
  EXPECT_EQ(GetDialogParentWindow(), main);
  EnableWindow(main, TRUE);
  SetActiveWindow(main);
}

TEST(ModuleState, EnterTwiceLeaveOnceRestoresTheFirstState) {
  AFX_MODULE_STATE* before = AfxGetModuleState();
  // The test must start in a state other than the static one, or the switch made by Enter could
  // not be seen.
  ASSERT_NE(before, AfxGetStaticModuleState());
  theApp.EnterPluginModuleState();
  EXPECT_EQ(AfxGetModuleState(), AfxGetStaticModuleState());
  // The second Enter must not store the state that is already switched. If it did, the single
  // Leave below would return to the static state instead of the first one.
  theApp.EnterPluginModuleState();
  theApp.LeavePluginModuleState();
  EXPECT_EQ(AfxGetModuleState(), before);
  theApp.LeavePluginModuleState();  // nothing stored: no change
  EXPECT_EQ(AfxGetModuleState(), before);
}

}  // namespace
