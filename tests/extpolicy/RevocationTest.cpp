// Revocation of the document the revocation timer watches: it closes with
// the reason shown after the close, or before it when changes would be
// lost; a modal dialog is cancelled and the close waits for the retry timer;
// a document that is no longer open takes nothing else with it. End to end
// on the real extended-policy service: content revoked while the document is
// open, found by the revocation timer.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "PluginFixture.h"
#include "ProtectedDocuments.h"
#include "StateDir.h"
#include "extpolicy/Revocation.h"
#include "extpolicy/ServiceClient.h"
#include "rms/DocumentRecords.h"
#include "rms/RmsSecurityContext.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/diagnostics.h"
#include "win32/paths.h"
#include "win32/text.h"
#include "win32/window.h"

namespace {

bool IsOpen(HostDocument doc) {
  const auto open = qhost::Host::Instance().OpenDocuments();
  return std::find(open.begin(), open.end(), doc) != open.end();
}

// Plays a modal dialog as the revocation meets one: its owner, the host's
// main window, is disabled and it is the active window; IDCANCEL ends it and
// enables the owner again.
class ModalWindow {
 public:
  ModalWindow() {
    static const bool registered = [] {
      WNDCLASSW windowClass{};
      windowClass.lpfnWndProc = &Procedure;
      windowClass.lpszClassName = u"QueltTestModal";
      return RegisterClassW(&windowClass) != 0;
    }();
    EXPECT_TRUE(registered);
    owner_ = HostAppGetMainWindow();
    window_ = CreateWindowExW(0, u"QueltTestModal", u"Modal", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100, owner_, nullptr,
                              nullptr, nullptr);
    EnableWindow(owner_, FALSE);
    SetActiveWindow(window_);
  }
  ~ModalWindow() {
    if (IsWindow(window_)) End(window_);
  }
  bool Open() const { return IsWindow(window_) != FALSE; }
  static std::vector<WPARAM>& Commands() {
    static std::vector<WPARAM> commands;
    return commands;
  }

 private:
  static void End(HWND window) {
    EnableWindow(GetWindow(window, GW_OWNER), TRUE);
    DestroyWindow(window);
  }
  static LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_COMMAND) return DefWindowProcW(window, message, wParam, lParam);
    Commands().push_back(wParam);
    if (wParam == IDCANCEL) End(window);
    return 0;
  }
  HWND owner_ = nullptr;
  HWND window_ = nullptr;
};

class RevocationTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    qw::UseManualTimerClock();
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    if (!theApp.m_docContexts) theApp.m_docContexts = HostPtrArrayNew();
    if (!theApp.m_pendingServiceError) theApp.m_pendingServiceError = new PendingServiceError;
    theApp.CreateMessageWindow();
    SetRevokeActiveDocumentHook(&RevokeWatchedDocument);
    SetCompletePendingRevocationHook(&CompletePendingDenial);
    ModalWindow::Commands().clear();
  }
  void TearDown() override {
    theApp.StopRevocationTimer();
    theApp.StopDeferredRevocationTimer();
    SetRevokeActiveDocumentHook(nullptr);
    SetCompletePendingRevocationHook(nullptr);
    for (HostDocument doc : host().OpenDocuments()) {
      theApp.RemoveDocContext(doc);
      host().CloseDocument(doc);
    }
    qw::PumpMessages();
    theApp.DestroyMessageWindow();
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    qw::UseRealTimerClock();
    qtest::PluginTest::TearDown();
  }

  // An open protected document with its context, watched by the revocation timer.
  RmsDocContext* Watch(const std::u16string& path) {
    auto* context = new RmsDocContext;
    context->document = host().OpenDocumentForTest(path);
    context->securityContext = new RmsSecurityContext(0);
    EXPECT_EQ(theApp.AddDocContext(context), 0);
    theApp.SetRevocationTimerContext(context);
    theApp.StartRevocationTimer();
    return context;
  }
  static std::u16string Revoked(const std::u16string& name) {
    return qw::FormatWide(u"'%s' has been revoked. Please contact the administrator.", name.c_str());
  }
  // The boxes shown since the last call.
  static std::vector<std::u16string> Shown() {
    std::vector<std::u16string> texts;
    for (const auto& box : host().MessageBoxes()) texts.push_back(box.text);
    host().ClearMessageBoxes();
    return texts;
  }
};

TEST_F(RevocationTest, TheWatchedDocumentClosesAndTheReasonFollows) {
  RmsDocContext* watched = Watch(u"Z:\\docs\\board.pdf");
  HostDocument doc = watched->document;
  // Another document opened later is the active one; it stays.
  HostDocument other = host().OpenDocumentForTest(u"Z:\\docs\\other.pdf");
  ASSERT_EQ(HostAppGetActiveDoc(), other);
  host().QueueMessageBoxAnswer({1, false});
  EXPECT_EQ(RevokeActiveDocument(0, 1, 1, u"board.pdf"), 1);
  EXPECT_FALSE(IsOpen(doc));
  EXPECT_TRUE(IsOpen(other));
  EXPECT_EQ(theApp.m_revocationTimer, kTimerNotRunning);
  // The reason shows once the close is done, from the message window.
  EXPECT_TRUE(Shown().empty());
  qw::PumpMessages();
  EXPECT_EQ(Shown(), (std::vector<std::u16string>{Revoked(u"board.pdf")}));
}

TEST_F(RevocationTest, WithUnsavedChangesTheReasonComesBeforeTheClose) {
  RmsDocContext* watched = Watch(u"Z:\\docs\\draft.pdf");
  HostDocument doc = watched->document;
  HostDocSetModified(doc);
  bool openWhenShown = false;
  host().SetMessageBoxObserver([&](const qhost::MessageBoxRecord&) { openWhenShown = IsOpen(doc); });
  host().QueueMessageBoxAnswer({1, false});
  EXPECT_EQ(RevokeActiveDocument(1, 1, 2, u""), 1);
  host().SetMessageBoxObserver(nullptr);
  EXPECT_TRUE(openWhenShown);
  EXPECT_FALSE(IsOpen(doc));
  EXPECT_EQ(Shown(), (std::vector<std::u16string>{u"Your certificate has been revoked. Please contact the administrator."}));
  qw::PumpMessages();
  EXPECT_TRUE(Shown().empty());
}

TEST_F(RevocationTest, NothingIsClosedWithoutAWatchedOpenDocument) {
  HostDocument active = host().OpenDocumentForTest(u"Z:\\docs\\active.pdf");
  EXPECT_EQ(RevokeActiveDocument(0, 1, 1, u"x"), 0);
  // A watched context that is no longer one of the open documents' (its
  // document closed): the active document is not taken in its place.
  RmsDocContext stale;
  stale.document = active;
  theApp.SetRevocationTimerContext(&stale);
  EXPECT_EQ(RevokeActiveDocument(0, 1, 1, u"x"), 0);
  EXPECT_TRUE(IsOpen(active));
  theApp.SetRevocationTimerContext(nullptr);
  stale.document = nullptr;
  // Nothing pending: a retry tick stops its timer.
  theApp.StartDeferredRevocationTimer();
  qw::AdvanceTimerClock(100);
  qw::PumpMessages();
  EXPECT_EQ(theApp.m_deferredRevocationTimer, kTimerNotRunning);
  EXPECT_TRUE(Shown().empty());
}

TEST_F(RevocationTest, AModalDialogIsCancelledAndTheCloseWaitsForTheRetryTimer) {
  RmsDocContext* watched = Watch(u"Z:\\docs\\memo.pdf");
  HostDocument doc = watched->document;
  {
    ModalWindow modal;
    EXPECT_EQ(RevokeActiveDocument(0, 1, 1, u"memo.pdf"), 1);
    EXPECT_FALSE(modal.Open());
    EXPECT_EQ(ModalWindow::Commands(), (std::vector<WPARAM>{IDCANCEL}));
  }
  EXPECT_TRUE(IsOpen(doc)) << "the close waits for the retry timer";
  EXPECT_EQ(watched->securityContext->GetPendingDenial().pending, 1);
  EXPECT_EQ(theApp.m_revocationTimer, kTimerNotRunning);
  ASSERT_NE(theApp.m_deferredRevocationTimer, kTimerNotRunning);

  // A dialog opened meanwhile: the retry tick cancels it and waits again.
  {
    ModalWindow again;
    qw::AdvanceTimerClock(100);
    qw::PumpMessages();
    EXPECT_FALSE(again.Open());
    EXPECT_TRUE(IsOpen(doc));
  }
  host().QueueMessageBoxAnswer({1, false});
  qw::AdvanceTimerClock(100);
  qw::PumpMessages();
  EXPECT_FALSE(IsOpen(doc));
  EXPECT_EQ(theApp.m_deferredRevocationTimer, kTimerNotRunning);
  qw::PumpMessages();
  EXPECT_EQ(Shown(), (std::vector<std::u16string>{Revoked(u"memo.pdf")}));
}

// ---- End to end on the real service.

class LiveRevocationTest : public RevocationTest {
 protected:
  static void SetUpTestSuite() { protecttest::StartServices("revocation"); }
  static void TearDownTestSuite() { protecttest::Services().Stop(); }
  void SetUp() override {
    RevocationTest::SetUp();
    qw::SetSetting("HOST_NAME", "localhost");
    folder_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(folder_ + "/" + name); }
  // A document with dynamic revocation, registered with the service, opened
  // by the reader and watched as the activation of its window starts the watch.
  // A failure stops the caller (ASSERT_NO_FATAL_FAILURE) before it uses
  // what was not made.
  void OpenWatched(const std::string& name, std::string* contentId, HostDocument* opened) {
    *opened = nullptr;
    rmstest::Licence licence;
    protecttest::MakeLicence({}, uR"(<OpenTimes Times="-1"/><DynamicRevocation Status="1"/>)", licence);
    *contentId = qw::WideToUtf8(licence.contentId);
    protecttest::ServiceAdmin({"document", "--id", *contentId, "--open", "-1", "--creator", "author@example.com"});
    protecttest::MakePdf(folder_ + "/" + name + "-plain.pdf", protecttest::Letters(1));
    protecttest::Protect(Win(name + "-plain.pdf"), Win(name + ".pdf"), licence);
    rmstest::SetUser(rmstest::kReader);
    HostDocument doc = HostDocOpen(Win(name + ".pdf").c_str(), nullptr, FALSE, FALSE);
    ASSERT_NE(doc, nullptr) << name << ".pdf did not open";
    RmsDocContext* context = nullptr;
    ASSERT_EQ(theApp.FindDocContext(doc, &context), 0);
    ASSERT_NE(context, nullptr);
    ASSERT_NE(context->securityContext, nullptr);
    EXPECT_EQ(context->securityContext->IsDynamicRevocationEnabled(), 1);
    theApp.SetRevocationTimerContext(context);
    theApp.StartRevocationTimer();
    *opened = doc;
  }
  std::string folder_;
};

TEST_F(LiveRevocationTest, RevokedContentIsClosedByTheTimerAndAModalDialogDefersIt) {
  qtest::InFreshProcess([this] {
    protecttest::StartPlugin();
    theApp.CreateMessageWindow();
    protecttest::ServiceAdmin({"interval", "5"});
    std::string id;
    HostDocument doc = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenWatched("board", &id, &doc));
    const uint32_t interval = 5000;
    // Not revoked: the checks go on.
    qw::AdvanceTimerClock(interval);
    qw::PumpMessages();
    EXPECT_TRUE(IsOpen(doc));
    ASSERT_NE(theApp.m_revocationTimer, kTimerNotRunning);
    // Revoked while open: the next check closes it and says why.
    protecttest::ServiceAdmin({"revoke", "--content", id});
    host().QueueMessageBoxAnswer({1, false});
    qw::AdvanceTimerClock(interval);
    qw::PumpMessages();
    EXPECT_FALSE(IsOpen(doc));
    EXPECT_EQ(theApp.m_revocationTimer, kTimerNotRunning);
    qw::PumpMessages();
    EXPECT_EQ(Shown(), (std::vector<std::u16string>{Revoked(u"board.pdf")}));

    // With a modal dialog open, the check cancels it and the close follows
    // one retry tick after it ended.
    std::string secondId;
    HostDocument second = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenWatched("memo", &secondId, &second));
    protecttest::ServiceAdmin({"revoke", "--content", secondId});
    {
      ModalWindow modal;
      qw::AdvanceTimerClock(interval);
      qw::PumpMessages();
      EXPECT_FALSE(modal.Open());
    }
    EXPECT_TRUE(IsOpen(second));
    host().QueueMessageBoxAnswer({1, false});
    qw::AdvanceTimerClock(100);
    qw::PumpMessages();
    EXPECT_FALSE(IsOpen(second));
    qw::PumpMessages();
    EXPECT_EQ(Shown(), (std::vector<std::u16string>{Revoked(u"memo.pdf")}));
    theApp.DestroyMessageWindow();
  });
}

}  // namespace
