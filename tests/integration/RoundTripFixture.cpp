/*
 * Sets up and takes down the surroundings of each round-trip test: the plug-in's globals, a window
 * that receives posted errors, a state folder and a live service working on it. Tests steer the
 * service through admin commands on that same folder, send requests to url_, and then collect what
 * the client did from the recorded message boxes and the posted messages. Both collectors empty
 * what they read, so a check covers only what came since the previous one. Teardown compares the
 * host's handles with the snapshot taken during setup.
 */
#include "RoundTripFixture.h"

#include <stdlib.h>

#include <cctype>

#include "extpolicy/ServiceClient.h"
#include "shell/Helpers.h"
#include "shell/QIPCPlgApp.h"
#include "win32/text.h"
#include "win32/window.h"

namespace itest {

std::u16string RequestText(const RightsExtension& record, int32_t selector, const WCHAR* serviceUrl,
                           const SYSTEMTIME* buildTime) {
  XmlElem root = nullptr;
  // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT; a failure
  // is recorded, and the result is empty if no buffer was made.
  EXPECT_TRUE(record.BuildRequest(&root, selector, serviceUrl, buildTime));
  WCHAR* buffer = nullptr;
  int32_t length = 0;
  EXPECT_TRUE(RightsExtension::SerializeXml(root, &buffer, &length));
  if (root) HostXmlRelease(root);
  std::u16string text = buffer ? std::u16string(buffer, static_cast<size_t>(length)) : std::u16string();
  delete[] buffer;
  return text;
}

std::u16string RevokedText(const std::u16string& name) {
  return qw::FormatWide(u"'%s' has been revoked. Please contact the administrator.", name.c_str());
}
std::u16string CertificateRevokedText() {
  return u"Your certificate has been revoked. Please contact the administrator.";
}
std::u16string NotInDatabaseText(const std::u16string& name) {
  return qw::FormatWide(u"Information for '%s' doesn't exist in the database.", name.c_str());
}
std::u16string ServerErrorText(int code) {
  return qw::FormatWide(
      u"The server has returned an error. The error code is %d. Please contact the server administrator.", code);
}

void RoundTripTest::SetUpTestSuite() {
  // The loopback is never reached through a proxy.
  setenv("no_proxy", "127.0.0.0/8,localhost", 1);
  // Both spellings are set because HTTP clients differ in which one they read.
  setenv("NO_PROXY", "127.0.0.0/8,localhost", 1);
}

void RoundTripTest::SetUp() {
  qtest::PluginTest::SetUp();
  g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
  ASSERT_NE(g_resourceProvider, nullptr);
  ASSERT_TRUE(theApp.LoadWebServiceLibrary()) << "the transport library is not in the plugins folder";
  // As the plug-in's initialisation makes it.
  if (!theApp.m_cancelEvents) theApp.m_cancelEvents = HostPtrArrayNew();
  messageWindow_ = CreateWindowExW(0, u"QueltTestView", kMessageWindowName, 0, 0, 0, 0, 0, nullptr, nullptr,
                                   nullptr, nullptr);
  ASSERT_NE(messageWindow_, nullptr);
  // Taken once the translator and the cancel list exist; TearDown therefore compares before it
  // frees these two.
  before_ = host().Handles();

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("live_") + info->test_suite_name() + "_" + info->name();
  // The slashes in the names of parameterised tests become underscores too, so the name can serve
  // as a folder name.
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  dirs_ = exttest::MakeTestDirs(name);
  StartService();
}

void RoundTripTest::TearDown() {
  if (service_) service_->Stop();
  SetRevokeActiveDocumentHook(nullptr);
  if (messageWindow_) {
    // Unread error posts still own their text; draining the queue frees it before the window goes.
    TakePosts();
    DestroyWindow(messageWindow_);
  }
  auto after = host().Handles();
  for (const auto& [kind, count] : after.live)
    EXPECT_EQ(count, before_.live[kind]) << "live " << kind << " handles changed";
  EXPECT_EQ(after.errors.size(), before_.errors.size()) << "a handle was released twice or never made";
  HostPtrArrayDestroy(theApp.m_cancelEvents);
  theApp.m_cancelEvents = nullptr;
  HostLangDestroyTranslator(g_resourceProvider);
  g_resourceProvider = nullptr;
  qtest::PluginTest::TearDown();
}

void RoundTripTest::StartService(const std::string& bind) {
  // The old service is destroyed first; the assignment alone would start the new process on the
  // state folder while the old object still existed.
  service_.reset();
  service_ = std::make_unique<LiveService>(dirs_.state, bind);
  ASSERT_TRUE(service_->Started()) << service_->ReadyLine() << "\n" << service_->Log();
  // A restart picks a free port again, so the address has to be read anew.
  url_ = service_->Url();
}

void RoundTripTest::Admin(std::vector<std::string> args, const std::string& input) {
  args.push_back("--state");
  args.push_back(dirs_.state);
  const exttest::ToolRun run = exttest::RunTool(args, input);
  ASSERT_EQ(run.exitCode, 0) << args.front() << ": " << run.err;
}

std::string RoundTripTest::AdminOutput(std::vector<std::string> args) {
  args.push_back("--state");
  args.push_back(dirs_.state);
  const exttest::ToolRun run = exttest::RunTool(args);
  EXPECT_EQ(run.exitCode, 0) << args.front() << ": " << run.err;
  return run.out;
}

void RoundTripTest::InjectFault(const std::string& method, const std::string& kind, std::vector<std::string> more) {
  std::vector<std::string> args{"fault", "--method", method, "--kind", kind};
  args.insert(args.end(), more.begin(), more.end());
  Admin(args);
}

std::vector<qhost::MessageBoxRecord> RoundTripTest::Boxes() {
  auto boxes = host().MessageBoxes();
  host().ClearMessageBoxes();
  return boxes;
}

void RoundTripTest::AnswerNextBox() { host().QueueMessageBoxAnswer({1, false}); }

void RoundTripTest::ExpectOneBox(const std::u16string& text, UINT flags) {
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  // Compared as UTF-8 so that a mismatch prints readable text.
  EXPECT_EQ(qw::WideToUtf8(boxes[0].text), qw::WideToUtf8(text));
  EXPECT_EQ(boxes[0].flags, flags);
  EXPECT_EQ(boxes[0].caption, kTitle);
  EXPECT_EQ(boxes[0].owner, GetDialogParentWindow());
  EXPECT_TRUE(boxes[0].expected);
}

std::vector<Post> RoundTripTest::TakePosts(UINT message) {
  std::vector<Post> posts;
  MSG msg;
  // Every queued message is removed, including those that the `message` filter then leaves out of
  // the result.
  while (PeekMessageW(&msg, messageWindow_, 0, 0, PM_REMOVE)) {
    auto* text = reinterpret_cast<WCHAR*>(msg.lParam);
    Post post{msg.message, static_cast<int32_t>(msg.wParam), msg.lParam != 0, u""};
    // Only this message is taken to carry a heap text in lParam, which the receiver must release;
    // for others lParam counts only as present or absent.
    if (msg.message == kServiceErrorMessage) {
      post.text = text ? text : u"";
      delete[] text;
    }
    if (message == 0 || msg.message == message) posts.push_back(post);
  }
  return posts;
}

}  // namespace itest
