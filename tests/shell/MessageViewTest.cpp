// The message window: its creation, the three messages and the ownership of
// what they carry, and its destruction.
#include "shell/MessageView.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "PluginFixture.h"
#include "StateDir.h"
#include "extpolicy/AuditLogger.h"
#include "extpolicy/ServiceClient.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/diagnostics.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"
#include "win32/text.h"
#include "win32/window.h"

namespace {

namespace fs = std::filesystem;

constexpr UINT kErrorIcon = 16;
constexpr UINT kInformationIcon = 64;

// Returned as a std::u16string, so the text outlives the holder, which releases its handle on
// return.
std::u16string Title() {
  CHostWideString title;
  GetAppTitle(title);
  return title.Text();
}

// A posted text as a worker allocates it.
WCHAR* NewText(const std::u16string& text) {
  // One extra unit holds the terminator, and the byte count includes it: u"x" takes two units. The
  // array belongs to whoever handles the message, which must free it as an array.
  auto* copy = new WCHAR[text.size() + 1];
  std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return copy;
}

// Compares the host's live handles and the number of windows before and after each test, so a test
// that posts strings or opens the window needs no leak checks of its own.
class MessageViewTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    ASSERT_NE(g_resourceProvider, nullptr);
    // Counted after the translator is made and compared before it is destroyed, so the translator
    // itself never shows as a difference.
    handlesBefore_ = host().Handles();
    windowsBefore_ = qw::WindowCount();
    ASSERT_EQ(theApp.m_messageWindow, nullptr);
  }
  void TearDown() override {
    // Runs whether or not the test has already destroyed the window, since a second call does
    // nothing. It must come before the counts, which expect the window and any waiting strings to
    // be gone.
    theApp.DestroyMessageWindow();
    EXPECT_EQ(theApp.m_messageWindow, nullptr);
    EXPECT_EQ(qw::WindowCount(), windowsBefore_);
    const auto after = host().Handles();
    // A kind that was not seen before the test reads as 0 from the earlier map, so handles of a
    // new kind must all be released again.
    for (const auto& [kind, count] : after.live)
      EXPECT_EQ(count, handlesBefore_.live[kind]) << "live " << kind << " handles changed";
    EXPECT_EQ(after.errors.size(), handlesBefore_.errors.size()) << "a handle was released twice or never made";
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    qtest::PluginTest::TearDown();
  }
  HWND Window() const { return theApp.m_messageWindow ? theApp.m_messageWindow->GetSafeHwnd() : nullptr; }
  // Reads and clears in one go, so each caller sees only the boxes shown since the last call.
  std::vector<qhost::MessageBoxRecord> TakeBoxes() {
    auto boxes = host().MessageBoxes();
    host().ClearMessageBoxes();
    return boxes;
  }

  qhost::HandleStats handlesBefore_;
  size_t windowsBefore_ = 0;
};

TEST_F(MessageViewTest, CreatedOnceAsAHiddenChildOfTheDesktop) {
  theApp.CreateMessageWindow();
  HWND window = Window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(theApp.m_messageWindow->IsKindOf(RUNTIME_CLASS(CMessageView)));
  EXPECT_EQ(FindWindowW(nullptr, kMessageWindowName), window);
  EXPECT_EQ(GetParent(window), GetDesktopWindow());
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  // Both bits must be set. Other style bits are not compared.
  EXPECT_EQ(style & (WS_CHILD | 0x40000u), WS_CHILD | 0x40000u);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(GetDlgCtrlID(window), 0);
  RECT rect{};
  GetWindowRect(window, &rect);
  EXPECT_EQ(rect.right - rect.left, 0);
  EXPECT_EQ(rect.bottom - rect.top, 0);
  EXPECT_EQ(qw::WindowCount(), windowsBefore_ + 1);

  // A second call has to keep the existing window: the handle stays the same and the count is
  // still one above the start.
  theApp.CreateMessageWindow();
  EXPECT_EQ(Window(), window);
  EXPECT_EQ(qw::WindowCount(), windowsBefore_ + 1);

  // Painting and sizing are handled without drawing anything.
  EXPECT_EQ(SendMessageW(window, WM_PAINT, 0, 0), 0);
  EXPECT_EQ(SendMessageW(window, WM_SIZE, 0, 0), 0);

  theApp.DestroyMessageWindow();
  EXPECT_EQ(theApp.m_messageWindow, nullptr);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(FindWindowW(nullptr, kMessageWindowName), nullptr);
  theApp.DestroyMessageWindow();
}

TEST_F(MessageViewTest, NoWindowWithoutTheInteractiveInterface) {
  // The setting matters only while the window is being created, so it is cleared at once. The
  // posts further down fail because there is no window, not because of the setting.
  qw::SetSetting("HOST_NO_UI", "1");
  theApp.CreateMessageWindow();
  qw::ClearSetting("HOST_NO_UI");
  EXPECT_EQ(theApp.m_messageWindow, nullptr);
  EXPECT_EQ(qw::WindowCount(), windowsBefore_);

  // Nothing can be posted then, and what would have been carried is freed.
  PostServiceError(2, u"lost");
  // The call takes over the string handle even when it cannot post it. If it did not release it,
  // the live count in TearDown would be one too high. A null handle is accepted as well.
  PostOpenPathToMessageWindow(HostWideStringNewFromText(u"Z:\\tmp\\a.pdf", -1));
  PostOpenPathToMessageWindow(nullptr);
  EXPECT_TRUE(TakeBoxes().empty());
}

TEST_F(MessageViewTest, ServiceErrorShowsTheCodesTextAndFreesThePostedText) {
  theApp.CreateMessageWindow();
  ASSERT_NE(Window(), nullptr);
  struct Case {
    int32_t code;
    const char16_t* posted;  // null: no text
    std::u16string shown;
    UINT flags;
  };
  // The cases cover each way a text is made: -1 shows the posted text itself, 1 and 11007 put it
  // into a sentence as a file name, 2 ignores it, and codes without a sentence of their own, such
  // as -2404 and 7, put the number into a general one.
  const Case cases[] = {
      {-1, u"The server is being serviced.", u"The server is being serviced.", kErrorIcon},
      {1, u"Plan.pdf", u"'Plan.pdf' has been revoked. Please contact the administrator.", kInformationIcon},
      {2, u"ignored", u"Your certificate has been revoked. Please contact the administrator.", kInformationIcon},
      {2, nullptr, u"Your certificate has been revoked. Please contact the administrator.", kInformationIcon},
      {11007, u"Plan.pdf", u"Information for 'Plan.pdf' doesn't exist in the database.", kErrorIcon},
      {-2404, u"ignored",
       u"The server has returned an error. The error code is -2404. Please contact the server administrator.",
       kErrorIcon},
      {7, nullptr,
       u"The server has returned an error. The error code is 7. Please contact the server administrator.", kErrorIcon},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The answer has to be queued before the messages are pumped, because the box is shown and
    // answered inside PumpMessages.
    host().QueueMessageBoxAnswer({1, false});
    // As a worker posts it: the code as a 32-bit wParam, a new[] copy of the text.
    PostServiceError(c.code, c.posted);
    // The handler must read the code back as a signed 32-bit value. Taken as unsigned, -2404 would
    // appear in the text as 4294964892.
    qw::PumpMessages();
    const auto boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    // Compared as UTF-8 so that a failure prints readable text.
    EXPECT_EQ(qw::WideToUtf8(boxes[0].text), qw::WideToUtf8(c.shown));
    EXPECT_EQ(boxes[0].flags, c.flags);
    EXPECT_EQ(boxes[0].owner, Window());
    EXPECT_EQ(boxes[0].caption, Title());
    EXPECT_TRUE(boxes[0].expected);
  }

  // Sent straight to the handler: 0, and the text is freed (a leak would
  // show under the address sanitizer).
  host().QueueMessageBoxAnswer({1, false});
  // SendMessageW runs the handler directly, so its return value can be checked, which a posted
  // message does not allow. The handler owns the new array from here on.
  EXPECT_EQ(SendMessageW(Window(), kServiceErrorMessage, 2, reinterpret_cast<LPARAM>(NewText(u"x"))), 0);
  EXPECT_EQ(TakeBoxes().size(), 1u);
}

TEST_F(MessageViewTest, OpenPathOpensThroughTheHostAndDestroysTheString) {
  theApp.CreateMessageWindow();
  ASSERT_NE(Window(), nullptr);
  const auto liveStrings = [&] { return host().Handles().live["WStr"]; };
  const int64_t before = liveStrings();
  // Ownership of the string passes to the call, so the test never releases it. The live count goes
  // up by one here and comes back down only when the handler has run.
  PostOpenPathToMessageWindow(HostWideStringNewFromText(u"Z:\\tmp\\Plan.pdf", -1));
  // The string travels with the message until the handler destroys it.
  EXPECT_EQ(liveStrings(), before + 1);
  qw::PumpMessages();
  EXPECT_EQ(liveStrings(), before);
  const auto opened = host().OpenedPaths();
  // Only the last path is compared, so paths opened before this test do not matter.
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.back(), u"Z:\\tmp\\Plan.pdf");
  EXPECT_EQ(SendMessageW(Window(), kOpenPathMessage, 0, 0), 0) << "no string, nothing to open";
  EXPECT_EQ(host().OpenedPaths().size(), opened.size());
  EXPECT_TRUE(TakeBoxes().empty());
}

TEST_F(MessageViewTest, WhatWaitsWhenTheWindowGoesIsFreed) {
  theApp.CreateMessageWindow();
  ASSERT_NE(Window(), nullptr);
  PostServiceError(1, u"Plan.pdf");
  PostOpenPathToMessageWindow(HostWideStringNewFromText(u"Z:\\tmp\\Plan.pdf", -1));
  // This message carries nothing, so only the two before it leave something to free.
  PostMessageW(Window(), kFlushUsageLogMessage, 0, 0);
  // Destroyed before any pumping, so all three messages are still waiting at this moment. The pump
  // afterwards must find none that would show a box.
  theApp.DestroyMessageWindow();
  qw::PumpMessages();
  EXPECT_TRUE(TakeBoxes().empty()) << "nothing is shown for a window that is gone";
  // TearDown finds the string released, the sanitizer the text freed.
}

// Points the policy value for the local log path at a scratch folder, so that the files the logger
// writes and reads there can be counted.
class FlushUsageLogTest : public MessageViewTest {
 protected:
  static constexpr char16_t kPolicyKey[] = u"Software\\Policies\\Quelt\\Vavuzo\\RMS\\AuditLog";
  void SetUp() override {
    MessageViewTest::SetUp();
    // In force for as long as the test touches HKEY_LOCAL_MACHINE: set before the value is
    // written, and cleared in TearDown only after the key has been deleted.
    qw::SetSetting("MACHINE_WRITABLE", "1");
    folder_ = qtest::MakeScratchDir("message_view_usage_log");
    ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, kPolicyKey, kLocalLogPathValue,
                                    qw::NativePathToWin(folder_).c_str()));
  }
  void TearDown() override {
    // The test puts the logger into theApp, so it is deleted here. The pointer is cleared at once
    // so that nothing in the base TearDown can reach the freed object.
    delete theApp.m_auditLogger;
    theApp.m_auditLogger = nullptr;
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPolicyKey);
    qw::ClearSetting("MACHINE_WRITABLE");
    MessageViewTest::TearDown();
  }
  size_t FileCount() const {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) count += entry.is_regular_file() ? 1 : 0;
    return count;
  }
  std::string folder_;
};

TEST_F(FlushUsageLogTest, FlushWritesTheLogAndStartsItsResending) {
  theApp.CreateMessageWindow();
  ASSERT_NE(Window(), nullptr);
  // Sent before a logger exists, so the handler has to check the pointer before it uses it.
  EXPECT_EQ(SendMessageW(Window(), kFlushUsageLogMessage, 0, 0), 0) << "without a logger nothing happens";

  theApp.m_auditLogger = new AuditLogger;
  AuditLogger& logger = *theApp.m_auditLogger;
  // A file left by an earlier run, and one record in memory; neither server
  // is known, so the resend keeps both records in memory.
  {
    // The stream lives in its own block so that it is closed, and the file complete, before the
    // logger reads the folder.
    std::ofstream old(folder_ + "/old.xml", std::ios::binary);
    const std::u16string text =
        u"<?xml version=\"1.0\"?><Body><Log><Item Error=\"\" User=\"a\" Action=\"Opened\" FileName=\"x.pdf\" "
        u"DateTime=\"2024-01-02 03:04:05\" PrinterName=\"\" PrinterRange=\"\" Result=\"Success\" "
        u"URL=\"http://unknown.example/\" Copies=\"0\"/></Log></Body>";
    // A byte-order mark, then the text as 16-bit units. The byte count is therefore twice the
    // number of units, and no terminator is written.
    old.write("\xFF\xFE", 2);
    old.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size() * 2));
  }
  logger.AddLocalItem(u"b", u"Opened", u"y.pdf", u"", u"", 0, u"Success", u"http://unknown.example/");
  ASSERT_EQ(logger.GetPendingItemCount(), 1);

  PostMessageW(Window(), kFlushUsageLogMessage, 0, 0);
  qw::PumpMessages();
  // The handler only starts the resend thread. The counts below are settled once that thread has
  // ended, so the test stops here if it does not end in time.
  ASSERT_TRUE(logger.WaitForResendThread(30000));
  // Written to a file, and every file of the folder read back by the resend.
  EXPECT_EQ(FileCount(), 0u);
  // One record was in memory and one in the old file. The flush moves the first into a file, and
  // the resend reads both files back, which leaves 1 + 1 = 2 records and no file.
  EXPECT_EQ(logger.GetPendingItemCount(), 2);
}

}  // namespace
