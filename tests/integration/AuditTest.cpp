// The usage audit against the real service: records kept locally reach the
// service's usage database by the resend with the time they happened at, refused
// ones stay in their file, shutdown does not wait for a hanging service, and
// the log-server probe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "DatabaseTestSupport.h"
#include "RoundTripFixture.h"
#include "ScopedSetting.h"
#include "StateDir.h"
#include "extpolicy/AuditLogger.h"
#include "extpolicy/ExtensionConfigStore.h"
#include "extpolicy/ServiceClient.h"
#include "extpolicy/ServiceMessages.h"
#include "shell/Helpers.h"
#include "shell/QIPCPlgApp.h"
#include "webservice/HttpCallWebService.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace itest {
namespace {

namespace fs = std::filesystem;

constexpr char16_t kAuditKey[] = u"Software\\Policies\\Quelt\\Vavuzo\\RMS\\AuditLog";
constexpr auto kPatience = std::chrono::seconds(30);

// The service's log database as the store would hold it for its server.
BOOL LogDatabase(const WCHAR*, WStr connection, WStr table) {
  HostWideStringSetText(connection,
                        ExtensionConfigStore::BuildLogConnection(u"sqlite", u"usage.db", u"rmslog", u"S3cret")
                            .c_str());
  HostWideStringSetText(table, u"Usage");
  return TRUE;
}
BOOL NoDynamicRevocation(const WCHAR*) { return FALSE; }
const ServerConfigQueries kQueries{&NoDynamicRevocation, &LogDatabase};

std::vector<std::string> Files(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class AuditTest : public RoundTripTest {
 protected:
  void SetUp() override {
    RoundTripTest::SetUp();
    qw::SetSetting("MACHINE_WRITABLE", "1");
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    folder_ = qtest::MakeScratchDir("auditlog_" + name);
    ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, kAuditKey, kLocalLogPathValue,
                                    qw::NativePathToWin(folder_).c_str()));
    Admin({"server", "--log-status", "1", "--log-server", "sqlite", "--log-database", "usage.db",
           "--log-table", "Usage", "--log-user", "rmslog", "--log-password-stdin"},
          "S3cret");
    SetServerConfigQueries(&kQueries);
  }
  void TearDown() override {
    SetServerConfigQueries(nullptr);
    ClearServiceCallCancellation();
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kAuditKey);
    qw::ClearSetting("MACHINE_WRITABLE");
    RoundTripTest::TearDown();
  }

  // Records logged while the service is not a known log server, flushed to
  // one file; returns the file's native path.
  std::string KeepLocally(AuditLogger& logger, const std::vector<std::u16string>& users) {
    for (const auto& user : users)
      EXPECT_NE(logger.LogAction(user.c_str(), u"Opened", u"Plan.pdf", u"", u"", 0, u"Success", url_ + u"?local",
                                 nullptr, 0, 1),
                0);
    EXPECT_EQ(logger.WriteLocalLogFile(), 1);
    const auto files = Files(folder_);
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::string() : folder_ + "/" + files[0];
  }
  // The file's items addressed to the service itself.
  static void Readdress(const std::string& path, const std::u16string& from, const std::u16string& to) {
    std::string bytes = ReadBytes(path);
    std::u16string text((bytes.size() - 2) / 2, u'\0');
    std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
    for (size_t at = text.find(from); at != std::u16string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write("\xFF\xFE", 2);
    out.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size() * 2));
  }
  static std::vector<std::string> Stamps(const std::string& path) {
    const std::string bytes = ReadBytes(path);
    std::u16string text((bytes.size() - 2) / 2, u'\0');
    std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
    const std::string utf8 = qw::WideToUtf8(text);
    std::vector<std::string> stamps;
    for (size_t at = utf8.find("DateTime=\""); at != std::string::npos; at = utf8.find("DateTime=\"", at + 1))
      stamps.push_back(utf8.substr(at + 10, 19));
    return stamps;
  }

  std::string folder_;
};

TEST_F(AuditTest, ResentRecordsReachTheUsageLogWithTheirStoredTimes) {
  auto logger = std::make_unique<AuditLogger>();
  const std::string file = KeepLocally(*logger, {u"alice@example.com", u"bob@example.com"});
  Readdress(file, url_ + u"?local", url_);
  const auto stamps = Stamps(file);
  ASSERT_EQ(stamps.size(), 2u);

  theApp.AddKnownLogServer(url_.c_str());
  logger->StartResendThread();
  ASSERT_TRUE(logger->WaitForResendThread(30000));
  EXPECT_TRUE(Files(folder_).empty()) << "every item was accepted";
  // The resend goes from the last item to the first.
  EXPECT_EQ(exttest::SqliteQuery(StateFile("usage.db"), "SELECT user_name, datetime FROM Usage ORDER BY id"),
            (exttest::Rows{{"bob@example.com", stamps[1]}, {"alice@example.com", stamps[0]}}));
  EXPECT_EQ(logger->GetPendingItemCount(), 0);
  logger.reset();
  EXPECT_TRUE(Files(folder_).empty());
  EXPECT_TRUE(TakePosts(kServiceErrorMessage).empty()) << "audit records show no errors";
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(AuditTest, RefusedRecordsStayInTheirFile) {
  AuditLogger logger;
  const std::string file = KeepLocally(logger, {u"alice@example.com"});
  Readdress(file, url_ + u"?local", url_);
  const std::string before = ReadBytes(file);
  theApp.AddKnownLogServer(url_.c_str());
  InjectFault("LogUserOperation", "http500");
  EXPECT_TRUE(logger.ResendLogFile(qw::NativePathToWin(file).c_str()));
  EXPECT_EQ(ReadBytes(file), before);
  EXPECT_EQ(logger.GetPendingItemCount(), 0) << "a refused resend is not kept twice";
  EXPECT_TRUE(TakePosts(kServiceErrorMessage).empty());
}

TEST_F(AuditTest, ShutdownEndsASendToAHangingService) {
  auto logger = std::make_unique<AuditLogger>();
  const std::string file = KeepLocally(*logger, {u"alice@example.com", u"bob@example.com"});
  Readdress(file, url_ + u"?local", url_);
  const std::string before = ReadBytes(file);
  theApp.AddKnownLogServer(url_.c_str());
  InjectFault("LogUserOperation", "none", {"--delay-ms", "120000"});
  logger->StartResendThread();
  ASSERT_TRUE(service_->WaitForLog("LogUserOperation: fault none after", kPatience)) << service_->Log();

  auto shutdown = std::async(std::launch::async, [&] { logger.reset(); });
  ASSERT_EQ(shutdown.wait_for(kPatience), std::future_status::ready);
  shutdown.get();
  // Neither the item in flight nor the one after it is lost.
  EXPECT_EQ(ReadBytes(file), before);
  service_->Kill();
}

// A send that sees its cancel late (here the transport looks at its event
// once an hour; the service answers after 1.5 s) keeps the resend inside
// the transport past the stop's patience: the stop returns only once the
// thread has left it, since Unload frees the transport next.
TEST_F(AuditTest, StoppingTheResendWaitsUntilItHasLeftTheTransport) {
  qtest::ScopedSetting poll("WEBSERVICE_CANCEL_POLL_MS", "3600000");
  auto callsInProgress = reinterpret_cast<PFN_WebServiceCallsInProgress>(
      GetProcAddress(theApp.m_webServiceLibrary, "WebServiceCallsInProgress"));
  ASSERT_NE(callsInProgress, nullptr);
  auto logger = std::make_unique<AuditLogger>();
  const std::string file = KeepLocally(*logger, {u"alice@example.com"});
  Readdress(file, url_ + u"?local", url_);
  theApp.AddKnownLogServer(url_.c_str());
  InjectFault("LogUserOperation", "none", {"--delay-ms", "1500"});
  logger->StartResendThread();
  ASSERT_TRUE(service_->WaitForLog("LogUserOperation: fault none after", kPatience)) << service_->Log();
  EXPECT_EQ(callsInProgress(), 1);
  logger->StopResendThread(100);
  EXPECT_EQ(callsInProgress(), 0) << "the resend was left inside the transport";
  EXPECT_TRUE(logger->WaitForResendThread(0));
  logger.reset();
  service_->Kill();
}

TEST_F(AuditTest, FirstAnswerOfAServerFlushesOnceAndMakesItKnown) {
  // An address of its own, which no other test makes known.
  StartService("127.0.0.71");
  ASSERT_FALSE(theApp.IsKnownLogServer(url_.c_str()));
  EXPECT_NE(TestLogServer(url_.c_str()), 0);
  EXPECT_TRUE(theApp.IsKnownLogServer(url_.c_str()));
  EXPECT_EQ(TakePosts(kFlushUsageLogMessage).size(), 1u);
  EXPECT_NE(TestLogServer(url_.c_str()), 0);
  EXPECT_TRUE(TakePosts(kFlushUsageLogMessage).empty()) << "a known server is not flushed for again";

  // A server that keeps no usage logs is not made known.
  StartService("127.0.0.72");
  Admin({"server", "--log-status", "0"});
  auto* entry = new UsageLogEntry;
  entry->serviceUrl = url_;
  EXPECT_EQ(LogServerProbeThreadProc(entry), 0u);
  EXPECT_FALSE(theApp.IsKnownLogServer(url_.c_str()));
  EXPECT_TRUE(TakePosts().empty());
}

TEST_F(AuditTest, ProbeStartedAfterUnloadBeganIsCancelledAtOnce) {
  InjectFault("GetLogInfoCount", "none", {"--delay-ms", "120000"});
  CancelPendingServiceCalls();
  auto probe = std::async(std::launch::async, [&] { return TestLogServer(url_.c_str()); });
  ASSERT_EQ(probe.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(probe.get(), 0);
  EXPECT_EQ(HostPtrArrayGetSize(theApp.m_cancelEvents), 0);
  EXPECT_TRUE(TakePosts().empty());
  // A new start probes again.
  ClearServiceCallCancellation();
  Admin({"fault", "--clear"});
  EXPECT_NE(TestLogServer(url_.c_str()), 0);
  service_->Kill();
}

}  // namespace
}  // namespace itest
