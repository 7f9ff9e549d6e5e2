// The usage audit end to end, into a real database: the plug-in, started as
// the host starts it, opens and closes a protected document through the
// host with the RMS client; its records go through the transport to the
// real service, which writes them into the SQLite or PostgreSQL table its
// log settings name; the test reads the rows back with SQL. Each run of the
// plug-in is a forked child, as a new start of the host would be.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CoverTestSupport.h"
#include "DatabaseTestSupport.h"
#include "FreshProcess.h"
#include "MsipcInstall.h"
#include "PluginFixture.h"
#include "ProtectTestSupport.h"
#include "StateDir.h"
#include "TrustedKeys.h"
#include "extpolicy/AuditLogger.h"
#include "extpolicy/ExtensionConfigStore.h"
#include "rms/TemplateLists.h"
#include "shell/Helpers.h"
#include "shell/PluginEntry.h"
#include "shell/QIPCPlgApp.h"
#include "win32/diagnostics.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace itest {
namespace {

namespace fs = std::filesystem;

constexpr char16_t kPolicyKey[] = u"Software\\Policies\\Quelt\\Vavuzo\\RMS";
constexpr char16_t kAuditKey[] = u"Software\\Policies\\Quelt\\Vavuzo\\RMS\\AuditLog";
constexpr char kPassword[] = "Audit-Pa55;word";
// Upper bound for what should happen well before; never a measurement.
constexpr auto kPatience = std::chrono::seconds(60);

enum class Backend { Sqlite, Postgres };

rmstest::Services g_services;

class AuditDatabaseTest : public qtest::PluginTest, public ::testing::WithParamInterface<Backend> {
 protected:
  static void SetUpTestSuite() {
    const std::string admin = (fs::read_symlink("/proc/self/exe").parent_path() / "msipcadmin").string();
    ASSERT_TRUE(g_services.Start("audit-database", admin));
    qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
  }
  static void TearDownTestSuite() { g_services.Stop(); }

  void SetUp() override {
    qtest::PluginTest::SetUp();
    folder_ = qtest::MakeScratchDir(std::string("audit_db_") + (Postgres() ? "pg" : "sqlite"));
    logFolder_ = folder_ + "/usage-logs";
    fs::create_directories(logFolder_);
    std::error_code ignored;
    std::string setting;
    ASSERT_TRUE(qw::WinPathToNative(GetRMSSettingXmlPath(), &setting));
    fs::remove(setting, ignored);

    if (Postgres()) {
      exttest::PgCluster& pg = exttest::PgCluster::Shared();
      ASSERT_TRUE(pg.Running()) << pg.Problem();
      pg.CreateLogDatabase("rmsaudit", "auditor", kPassword);
      server_ = pg.Server();
      database_ = "rmsaudit";
    } else {
      server_ = "sqlite";
      database_ = "audit.db";
    }
    Admin({"server", "--log-status", "1", "--log-server", server_, "--log-database", database_, "--log-table",
           "UsageAudit", "--log-user", "auditor", "--log-password-stdin"},
          kPassword);

    // The administrator trusts the service's key and keeps local logs here.
    // The key is the first line; the command that trusts it follows.
    const std::string printed = Admin({"public-key"});
    qw::SetSetting("MACHINE_WRITABLE", "1");
    qtest::TrustServiceKeys({qtest::PrintedServiceKey(printed)});
    ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, kAuditKey, kLocalLogPathValue,
                                    qw::NativePathToWin(logFolder_).c_str()));
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPolicyKey);
    qw::ClearSetting("MACHINE_WRITABLE");
    qtest::PluginTest::TearDown();
  }

  bool Postgres() const { return GetParam() == Backend::Postgres; }

  std::string Admin(std::vector<std::string> args, const std::string& input = "") {
    args.push_back("--state");
    args.push_back(g_services.dirs.state);
    const exttest::ToolRun run = exttest::RunTool(args, input);
    EXPECT_EQ(run.exitCode, 0) << args.front() << ": " << run.err;
    return run.out;
  }

  std::string Native(const std::string& name) const { return folder_ + "/" + name; }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(Native(name)); }

  // The table's rows in the order written.
  exttest::Rows Rows() {
    const std::string columns =
        "user_name, ip, action, file_name, printer_name, print_range, CAST(copies AS TEXT), datetime, result";
    if (Postgres()) {
      return exttest::PgCluster::Shared()
          .Query(database_, "SELECT " + columns + " FROM \"UsageAudit\" ORDER BY id")
          .value_or(exttest::Rows{});
    }
    const std::string file = g_services.dirs.state + "/" + database_;
    if (!fs::exists(file)) return {};
    return exttest::SqliteQuery(file, "SELECT " + columns + " FROM \"UsageAudit\" ORDER BY id");
  }
  std::vector<std::string> LocalLogFiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(logFolder_)) names.push_back(entry.path().filename().string());
    return names;
  }

  void TakeDatabaseDown() {
    if (Postgres()) {
      exttest::PgCluster::Shared().Stop();
      return;
    }
    const std::string file = g_services.dirs.state + "/" + database_;
    fs::rename(file, file + ".away");
    fs::create_directory(file);
  }
  void BringDatabaseBack() {
    if (Postgres()) {
      ASSERT_TRUE(exttest::PgCluster::Shared().Start()) << exttest::PgCluster::Shared().Problem();
      return;
    }
    const std::string file = g_services.dirs.state + "/" + database_;
    fs::remove(file);
    fs::rename(file + ".away", file);
  }

  // In the child: the plug-in started as the host starts it. With a stored
  // configuration whose server logs, its probe makes the service a known
  // log server, and the first answer asks for the local usage log to be
  // flushed and resent.
  void StartPlugin(bool configured) {
    ASSERT_EQ(LoadMsipcClientLibrary(), S_OK);
    ASSERT_EQ(PluginInit(), 1);
    // Without a stored configuration, nothing is recorded before the
    // refresher has brought the server's: wait for it as a user would wait
    // for the application to be ready.
    if (!configured) {
      HANDLE done = g_extensionConfigDone.load();
      ASSERT_NE(done, nullptr);
      ASSERT_EQ(WaitForSingleObject(done, 60000), WAIT_OBJECT_0);
    }
    const std::u16string service = g_services.live->Url();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!theApp.IsKnownLogServer(service.c_str()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(theApp.IsKnownLogServer(service.c_str()));
    HandleFlushRequest();
  }
  // What the host's loop does with the message window's queue.
  static void HandleFlushRequest() {
    qw::PumpMessages();
    ASSERT_TRUE(theApp.m_auditLogger->WaitForResendThread(60000));
  }

  // A protected PDF of the author's that the reader may view.
  void MakeProtected(const std::string& name) {
    ASSERT_EQ(LoadMsipcClientLibrary(), S_OK);
    rmstest::Licence licence;
    covertest::MakeProtectedPdf(g_services.licensingUrl, Native("plain.pdf"), Win(name), 2, licence);
  }

  // What a user does with the document: the reader opens ("Opened") and
  // closes it ("Closed"), then a stranger's open is refused ("Opened", "Fail").
  void UseDocument(const std::string& name) {
    rmstest::SetUser(rmstest::kReader);
    HostDocument doc = HostDocOpen(Win(name).c_str(), nullptr, FALSE, FALSE);
    ASSERT_NE(doc, nullptr);
    HostDocClose(doc, 0, 0, 0);
    rmstest::SetUser(rmstest::kStranger);
    for (int i = 0; i < 4; ++i) host().QueueMessageBoxAnswer({1, false});
    EXPECT_EQ(HostDocOpen(Win(name).c_str(), nullptr, FALSE, FALSE), nullptr);
    host().ClearMessageBoxes();
  }

  // The rows one use leaves, with the local address the plug-in sends.
  static std::vector<std::vector<std::string>> UseRows(const std::string& file) {
    std::u16string ip;
    GetLocalIPv4Address(ip);
    const std::string address = qw::WideToUtf8(ip);
    return {{qw::WideToUtf8(rmstest::kReader), address, "Opened", file, "", "", "0", "", "Success"},
            {qw::WideToUtf8(rmstest::kReader), address, "Closed", file, "", "", "0", "", "Success"},
            {qw::WideToUtf8(rmstest::kStranger), address, "Opened", file, "", "", "0", "", "Fail"}};
  }

  std::string folder_;
  std::string logFolder_;
  std::string server_;
  std::string database_;
};

INSTANTIATE_TEST_SUITE_P(Databases, AuditDatabaseTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return std::string(info.param == Backend::Sqlite ? "SQLite" : "PostgreSQL");
                         });

// Datetime is the time of sending, which the rows compare without.
exttest::Rows WithoutTimes(exttest::Rows rows, std::vector<std::string>* times) {
  for (auto& row : rows) {
    times->push_back(row[7]);
    row[7] = "";
  }
  return rows;
}

TEST_P(AuditDatabaseTest, RecordsOfADocumentsUseBecomeRowsAndSurviveTheDatabaseBeingDown) {
  qtest::InFreshProcess([this] { MakeProtected("Board minutes.pdf"); });
  ASSERT_TRUE(fs::exists(Native("Board minutes.pdf")));

  // A run of the plug-in with the database up: one row per record.
  qtest::InFreshProcess([this] {
    // The first open gets the server's configuration from the service (or
    // from the start-up refresher's call to it) before it logs anything.
    StartPlugin(false);
    UseDocument("Board minutes.pdf");
    EXPECT_EQ(theApp.m_auditLogger->GetPendingItemCount(), 0) << "every record was sent";
    HandleFlushRequest();
    PluginUnload();
  });
  std::vector<std::string> times;
  exttest::Rows rows = WithoutTimes(Rows(), &times);
  EXPECT_EQ(rows, UseRows("Board minutes.pdf"));
  for (const std::string& time : times) EXPECT_EQ(time.size(), 19u) << time;  // "%Y-%m-%d %H:%M:%S"
  EXPECT_TRUE(LocalLogFiles().empty());

  // A run with the database down: the service refuses, the plug-in keeps
  // the records in its local usage log.
  TakeDatabaseDown();
  qtest::InFreshProcess([this] {
    StartPlugin(true);
    UseDocument("Board minutes.pdf");
    EXPECT_EQ(theApp.m_auditLogger->GetPendingItemCount(), 3);
    PluginUnload();
  });
  EXPECT_EQ(LocalLogFiles().size(), 1u);
  BringDatabaseBack();

  // The next run resends them: every one reaches the table, none twice.
  qtest::InFreshProcess([this] {
    StartPlugin(true);
    PluginUnload();
  });
  EXPECT_TRUE(LocalLogFiles().empty());
  times.clear();
  rows = WithoutTimes(Rows(), &times);
  exttest::Rows expected = UseRows("Board minutes.pdf");
  const exttest::Rows again = UseRows("Board minutes.pdf");
  expected.insert(expected.end(), again.rbegin(), again.rend());  // the resend goes from the last item
  EXPECT_EQ(rows, expected);
  ASSERT_EQ(times.size(), 6u);
  EXPECT_LE(times[0], times[3]) << "resent records carry the time they happened at";
}

}  // namespace
}  // namespace itest
