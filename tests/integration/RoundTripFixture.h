// The plug-in's web-service client, the real transport library and the real
// service on the loopback, with nothing played in between: one service with
// a fresh state folder per test, the message window the client posts to,
// and the message boxes a user would see.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ExtServiceTestSupport.h"
#include "LiveService.h"
#include "PluginFixture.h"
#include "extpolicy/RightsExtension.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"

namespace itest {

inline constexpr char16_t kTitle[] = u"Quelt PDF Vavuzo";
inline constexpr UINT kErrorIcon = 16;
inline constexpr UINT kInformationIcon = 64;

// What reached the message window.
struct Post {
  UINT message;
  int32_t code;
  bool hasText;
  std::u16string text;
};

// The request of one method built from a document's record, as the callers
// build it.
std::u16string RequestText(const RightsExtension& record, int32_t selector, const WCHAR* serviceUrl = u"",
                           const SYSTEMTIME* buildTime = nullptr);

// The texts of the error table as the user reads them.
std::u16string RevokedText(const std::u16string& name);         // code 1
std::u16string CertificateRevokedText();                        // code 2
std::u16string NotInDatabaseText(const std::u16string& name);   // code 11007
std::u16string ServerErrorText(int code);                       // any other code

class RoundTripTest : public qtest::PluginTest {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // (Re)starts the service on the test's state folder.
  void StartService(const std::string& bind = "127.0.0.1");
  // Runs an admin command on the test's state folder; it must succeed.
  void Admin(std::vector<std::string> args, const std::string& input = "");
  std::string AdminOutput(std::vector<std::string> args);
  // `fault --method M --kind K` with further arguments.
  void InjectFault(const std::string& method, const std::string& kind, std::vector<std::string> more = {});
  std::string StateFile(const std::string& name) const { return dirs_.state + "/" + name; }

  // The boxes shown since the last call; a box is answered only when the
  // test queued an answer for it.
  std::vector<qhost::MessageBoxRecord> Boxes();
  static void AnswerNextBox();
  // Expects exactly this one box, shown without owner (the dialog parent)
  // under the host's title.
  void ExpectOneBox(const std::u16string& text, UINT flags);
  // What was posted to the message window (only `message` when not 0);
  // texts are freed as the window frees them.
  std::vector<Post> TakePosts(UINT message = 0);

  exttest::TestDirs dirs_;
  std::unique_ptr<LiveService> service_;
  std::u16string url_;
  HWND messageWindow_ = nullptr;

 private:
  qhost::HandleStats before_;
};

}  // namespace itest
