// The servers' extended configuration from the real service into the store,
// the usage records it enables, the log-server probes, the flush post of
// each new log server, and cancelled calls.
#include <cstdlib>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "DatabaseTestSupport.h"
#include "RoundTripFixture.h"
#include "TrustedKeys.h"
#include "extpolicy/ExtensionConfigStore.h"
#include "extpolicy/RightsExtension.h"
#include "extpolicy/ServiceClient.h"
#include "extpolicy/ServiceMessages.h"
#include "shell/Helpers.h"
#include "shell/QIPCPlgApp.h"
#include "webservice/HttpCallWebService.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"
#include "win32/sync.h"
#include "win32/text.h"

namespace itest {
namespace {

// Follows a server's extended configuration from the service into ExtensionConfigStore and on to
// the calls that depend on it. The usual order is Admin to configure the service, TrustKeys to
// choose the accepted keys, NewStore for an empty store, then RefreshServer to fetch and check the
// answer. NewStore also installs kQueries, through which later requests read the current store by
// way of g_store. A second NewStore stands for a restart, since the setting file outlives the
// store. The last tests hold a call inside the service and end it through an event.
constexpr char16_t kPolicyKey[] = u"Software\\Policies\\Quelt\\Vavuzo\\RMS";
// Upper bound for what should end at once; never a measurement.
constexpr auto kPatience = std::chrono::seconds(30);

// Strips line ends and spaces from the end only; an empty or all-blank text gives an empty one.
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// A key of some other service: Base64 DER SubjectPublicKeyInfo.
std::u16string OtherServiceKey() {
  // A fresh random key on each call, so it cannot match the key the service signs with.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  // A null pointer makes i2d_PUBKEY allocate the buffer itself, which is why it is released with
  // OPENSSL_free below.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a terminating NUL.
  // For 294 bytes of DER that is 4 * 98 + 1 = 393.
  std::string text(4 * ((static_cast<size_t>(length) + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock returns the length without the NUL, so this resize cuts the spare character
  // off, 393 to 392 in the example.
  text.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), der, length)));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return qw::Utf8ToWide(text);
}

// The application object's side of the store, and the answers it gives the
// request builders, read from the store as the application object reads them.
ExtensionConfigStore* g_store = nullptr;
// Addresses passed to the last link in kLinks, in call order. SetUp clears the list, but NewStore
// does not, so it adds up over a simulated restart.
std::vector<std::u16string> g_probes;

// Log servers go to the real application object, so the addresses it knows are not reset by making
// a new store. Probes are only recorded in g_probes and never sent.
const ExtensionConfigAppLinks kLinks{
    nullptr,
    nullptr,
    [](const WCHAR* address) { theApp.AddKnownLogServer(address); },
    [] { return TRUE; },
    nullptr,
    [](const WCHAR* address, const WCHAR*) { g_probes.push_back(address); },
};

// The record belongs to the store, so it is read while the lock is held. Without a store, or for a
// server it does not hold, the answer is FALSE.
BOOL StoreHasDynamicRevocation(const WCHAR* serviceUrl) {
  if (!g_store) return FALSE;
  ExtensionConfigLock lock(*g_store);
  ExtensionServerConfig* record = nullptr;
  return g_store->FindServer(serviceUrl, &record) && record->dynamicRevocation ? TRUE : FALSE;
}
// Fills in the connection and table under the lock. For an unknown server it returns FALSE and
// leaves both strings untouched.
BOOL StoreLogDatabase(const WCHAR* serviceUrl, WStr connection, WStr table) {
  if (!g_store) return FALSE;
  ExtensionConfigLock lock(*g_store);
  ExtensionServerConfig* record = nullptr;
  if (!g_store->FindServer(serviceUrl, &record)) return FALSE;
  HostWideStringSetText(connection, record->logConnection.c_str());
  HostWideStringSetText(table, record->logTable.c_str());
  return TRUE;
}
// Installed by NewStore and removed before a store goes away, because both functions reach the
// store through g_store.
const ServerConfigQueries kQueries{&StoreHasDynamicRevocation, &StoreLogDatabase};

// Gives each test an empty policy key, no setting file and the service's own public key, but no
// store; a test makes that with NewStore.
class ExConfigurationTest : public RoundTripTest {
 protected:
  void SetUp() override {
    RoundTripTest::SetUp();
    // Switched on before the first change under HKEY_LOCAL_MACHINE and cleared in TearDown only
    // after the last one.
    qw::SetSetting("MACHINE_WRITABLE", "1");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPolicyKey);
    const std::u16string path = GetRMSSettingXmlPath();
    ASSERT_TRUE(qw::WinPathToNative(path, &settingFile_));
    // Without the file, a later check that it exists speaks only of what this test stored.
    std::filesystem::remove(settingFile_);
    g_probes.clear();
    // The key is the first line; the command that trusts it follows.
    const std::string printed = AdminOutput({"public-key"});
    // With no line end in the output, find gives npos and the whole text is taken; Trim drops a
    // carriage return if there is one.
    serviceKey_ = qw::Utf8ToWide(Trim(printed.substr(0, printed.find('\n'))));
    ASSERT_FALSE(serviceKey_.empty());
  }
  void TearDown() override {
    // The queries and g_store are detached before the store is destroyed, so no request builder
    // can reach a store that is gone.
    SetServerConfigQueries(nullptr);
    g_store = nullptr;
    store_.reset();
    std::filesystem::remove(settingFile_);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPolicyKey);
    qw::ClearSetting("MACHINE_WRITABLE");
    RoundTripTest::TearDown();
  }

  // The administrator's trusted service keys.
  static void TrustKeys(const std::vector<std::u16string>& keys) { qtest::TrustServiceKeys(keys); }

  // A store as the application object makes it, answering the request builders.
  ExtensionConfigStore& NewStore() {
    // Detaches the old store before replacing it. The assignment to store_ destroys it, so
    // references and records obtained from it must not be used after this call. The new store is
    // empty until Load or RefreshServer fills it.
    SetServerConfigQueries(nullptr);
    g_store = nullptr;
    store_ = std::make_unique<ExtensionConfigStore>();
    store_->SetAppLinks(&kLinks);
    g_store = store_.get();
    SetServerConfigQueries(&kQueries);
    return *store_;
  }
  // Returns null when the store has no entry for the address. The pointer leads into the current
  // store and is taken without the lock, so use it while no other thread works on the store, and
  // fetch it again after NewStore.
  ExtensionServerConfig* Record(const std::u16string& address) {
    ExtensionServerConfig* record = nullptr;
    return store_->FindServer(address.c_str(), &record) ? record : nullptr;
  }

  // The service's entry for every server, logging to a database.
  void ConfigureLogging(const std::string& password, const std::string& server = "db01.example.com",
                        const std::string& database = "RmsLog") {
    // The password is handed over as Admin's second argument, for standard input, and so does not
    // appear among the command's arguments.
    Admin({"server", "--dynamic-revocation", "1", "--extended-rights", "1", "--log-status", "1", "--log-server",
           server, "--log-database", database, "--log-table", "Usage", "--log-user", "rmslog", "--log-password-stdin"},
          password);
  }

  bool SettingFileExists() const { return std::filesystem::exists(settingFile_); }

  // The key the running service signs with, as Base64 text; tests pass it to TrustKeys.
  std::u16string serviceKey_;
  // Owns the store that g_store points to.
  std::unique_ptr<ExtensionConfigStore> store_;
  std::string settingFile_;
};

// The second line `public-key` prints is the command that makes the plug-in
// trust the service, run as the administrator types it.
TEST_F(ExConfigurationTest, TheCommandThePublicKeyComesWithMakesThePluginTrustTheService) {
  // With no trusted key the refresh still returns TRUE, because the service answered, but nothing
  // is stored.
  TrustKeys({});
  Admin({"server", "--extended-rights", "1"});
  EXPECT_TRUE(NewStore().RefreshServer(u"Contoso RMS", url_.c_str(), nullptr));
  EXPECT_EQ(store_->GetServerCount(), 0);

  const std::string printed = AdminOutput({"public-key"});
  // Everything after the first line end, that is the command without the key line above it.
  std::string command = printed.substr(printed.find('\n') + 1);
  // Must hold before the replacement below, which overwrites the first five characters on the
  // assumption that they are "qhost".
  ASSERT_EQ(command.rfind("qhost settings add TrustedServiceKeys ", 0), 0u) << printed;
  // Only the program name is exchanged for the built tool's path; the arguments run exactly as the
  // service printed them.
  command.replace(0, 5, QUELT_QHOST);
  ASSERT_EQ(std::system((command + " >/dev/null").c_str()), 0) << command;
  // The same refresh that stored nothing above now gives one record, and the command is the only
  // thing that changed in between.
  EXPECT_TRUE(NewStore().RefreshServer(u"Contoso RMS", url_.c_str(), nullptr));
  EXPECT_EQ(store_->GetServerCount(), 1);
  ASSERT_NE(Record(url_), nullptr);
  EXPECT_TRUE(Record(url_)->extendedRights);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(ExConfigurationTest, TrustedConfigurationIsStoredAndVerifiesAgainAfterARestart) {
  ConfigureLogging("S3cret");
  // Printer names with what XML must escape: the stored element, written
  // again by the plug-in, must give the bytes the service signed.
  Admin({"server", "--printer-limit", "1", "--printer", "Office Laser", "--printer",
         "B\xc3\xbcro & \"Plotter\" <2>\t'A3'"});
  // The matching key comes second, so the check has to go on past a trusted key that does not fit.
  TrustKeys({OtherServiceKey(), serviceKey_});

  ExtensionConfigStore& store = NewStore();
  EXPECT_FALSE(store.ConfigFileExists());
  EXPECT_TRUE(store.RefreshServer(u"Contoso RMS", url_.c_str(), nullptr));
  ExtensionServerConfig* record = Record(url_);
  ASSERT_NE(record, nullptr);
  // The sign after SERVER is U+FF1D, the full-width equals sign, while the other fields use the
  // ordinary one. The text must match exactly, so do not normalise it.
  const std::u16string connection = u"SERVER\uFF1Ddb01.example.com;DATABASE=RmsLog;UID=rmslog;PWD=S3cret";
  // Run on the fetched record and again on the one loaded after the restart, so both must agree
  // field by field.
  auto expectConfigured = [&](const ExtensionServerConfig& r) {
    EXPECT_EQ(r.url, url_);
    EXPECT_TRUE(r.status);
    EXPECT_TRUE(r.valid);
    EXPECT_TRUE(r.dynamicRevocation);
    EXPECT_TRUE(r.extendedRights);
    EXPECT_TRUE(r.logStatus);
    EXPECT_EQ(r.logConnection, connection);
    EXPECT_EQ(r.logTable, u"Usage");
    EXPECT_TRUE(r.printerLimit);
    EXPECT_EQ(r.printers, (std::vector<std::u16string>{u"Office Laser", u"B\u00fcro & \"Plotter\" <2>\t'A3'"}));
    EXPECT_FALSE(r.wrapperStatus);
  };
  expectConfigured(*record);
  EXPECT_TRUE(store.ConfigFileExists());
  // The name was configured as "Office Laser"; printers are matched without letter case.
  EXPECT_TRUE(store.IsPrinterListed(url_.c_str(), u"office laser"));
  EXPECT_TRUE(theApp.IsKnownLogServer(url_.c_str()));

  // The next start reads the entry back and its signature still verifies.
  ExtensionConfigStore& restarted = NewStore();
  ASSERT_TRUE(restarted.Load());
  ASSERT_EQ(restarted.GetServerCount(), 1);
  record = Record(url_);
  ASSERT_NE(record, nullptr);
  expectConfigured(*record);
  EXPECT_EQ(record->name, u"Contoso RMS");
  // One probe in all, counted over the refresh and the restart together.
  EXPECT_EQ(g_probes, std::vector<std::u16string>{url_});
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(ExConfigurationTest, ConfigurationIsRefusedUnlessItsKeyIsTrustedAndItNamesTheAddressAsked) {
  struct Case {
    const char* name;
    bool trusted;
    bool otherKeyTrusted;
    std::string configuredUrl;  // empty: the service answers with the address asked
    bool accepted;
  };
  const std::string url = qw::WideToUtf8(url_);
  std::string upperHost = url;
  upperHost.replace(0, std::string("http://").size(), "HTTP://");
  const std::vector<Case> cases = {
      {"no key trusted", false, false, "", false},
      {"another service's key", false, true, "", false},
      {"trusted", true, false, "", true},
      {"another address", true, false, "http://rms.elsewhere.example.com/qxrmsext/qxrmsextservice.asmx", false},
      {"the same address in other letter case", true, false, upperHost, true},
  };
  const std::u16string other = OtherServiceKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what an accepted earlier case wrote; otherwise a refused case would find a setting
    // file that is not its own.
    std::filesystem::remove(settingFile_);
    std::vector<std::u16string> keys;
    if (c.trusted) keys.push_back(serviceKey_);
    if (c.otherKeyTrusted) keys.push_back(other);
    TrustKeys(keys);
    // The address is passed in every case, even when empty, so the one set for an earlier case
    // does not carry over.
    Admin({"server", "--extended-rights", "1", "--url", c.configuredUrl});

    ExtensionConfigStore& store = NewStore();
    // The service answered, whatever the store makes of the answer.
    EXPECT_TRUE(store.RefreshServer(u"Contoso RMS", url_.c_str(), nullptr));
    // A refused answer leaves neither a record nor a file, unlike an unreachable service, which
    // leaves a placeholder.
    EXPECT_EQ(store.GetServerCount(), c.accepted ? 1 : 0);
    EXPECT_EQ(SettingFileExists(), c.accepted);
    if (c.accepted) {
      ASSERT_NE(Record(url_), nullptr);
      EXPECT_TRUE(Record(url_)->extendedRights);
    }
  }
  // Refusal is silent: the administrator sees neither a box nor a posted error.
  EXPECT_TRUE(Boxes().empty());
  EXPECT_TRUE(TakePosts(kServiceErrorMessage).empty());
}

TEST_F(ExConfigurationTest, ServiceWithoutAnEntryGivesAnUnconfiguredRecord) {
  TrustKeys({serviceKey_});
  ExtensionConfigStore& store = NewStore();
  // The answer is signed and accepted although the service has no entry for the server, so a
  // record exists but its status stays false.
  EXPECT_TRUE(store.RefreshServer(u"Contoso RMS", url_.c_str(), nullptr));
  ASSERT_NE(Record(url_), nullptr);
  EXPECT_FALSE(Record(url_)->status);
  EXPECT_FALSE(Record(url_)->logStatus);

  // The unconfigured record is written to the file too, and comes back with its name after a
  // restart.
  ExtensionConfigStore& restarted = NewStore();
  ASSERT_TRUE(restarted.Load());
  ASSERT_NE(Record(url_), nullptr);
  EXPECT_FALSE(Record(url_)->status);
  EXPECT_EQ(Record(url_)->name, u"Contoso RMS");
}

TEST_F(ExConfigurationTest, RegisteredDocumentsCarryTheServersDynamicRevocation) {
  Admin({"server", "--dynamic-revocation", "1"});
  TrustKeys({serviceKey_});
  auto save = [&](const WCHAR* id) {
    RightsExtension author(id, u"Confidential", u"alice@example.com", u"Plan.pdf");
    return CallSaveDocInfo(RequestText(author, RightsExtension::kSaveDocInfo, url_.c_str()).c_str(), url_.c_str());
  };
  ExtensionConfigStore& store = NewStore();
  // The store holds no server yet, so StoreHasDynamicRevocation answers FALSE and the document is
  // registered with flag 0.
  EXPECT_EQ(save(u"{BEFORE-REFRESH}"), 0);
  ASSERT_TRUE(store.RefreshServer(u"Contoso RMS", url_.c_str(), nullptr));
  // The refresh has put dynamicRevocation into the store, so the same request now carries flag 1.
  EXPECT_EQ(save(u"{AFTER-REFRESH}"), 0);
  const std::string shown = AdminOutput({"show"});
  const size_t before = shown.find("id = {BEFORE-REFRESH}");
  const size_t after = shown.find("id = {AFTER-REFRESH}");
  ASSERT_NE(before, std::string::npos) << shown;
  ASSERT_NE(after, std::string::npos) << shown;
  // Both searches start at the document's ID. They stop at the same place only if the next flag is
  // 0; with a 1 there, the second search would run on to a later entry or to npos.
  EXPECT_EQ(shown.find("revocation_flag = ", before), shown.find("revocation_flag = 0", before)) << shown;
  EXPECT_EQ(shown.find("revocation_flag = ", after), shown.find("revocation_flag = 1", after)) << shown;
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(ExConfigurationTest, UnreachableServiceLeavesAPlaceholder) {
  TrustKeys({serviceKey_});
  // Stopped before the refresh, so the call fails for want of a connection and not because of the
  // answer's content.
  ASSERT_EQ(service_->Stop(), 0);
  ExtensionConfigStore& store = NewStore();
  // Here the return value is FALSE because no answer came, yet the address still gets a record
  // with status false, and the file is written.
  EXPECT_FALSE(store.RefreshServer(u"Contoso RMS", url_.c_str(), nullptr));
  ASSERT_NE(Record(url_), nullptr);
  EXPECT_FALSE(Record(url_)->status);
  EXPECT_TRUE(SettingFileExists());
  EXPECT_TRUE(TakePosts(kServiceErrorMessage).empty());
}

TEST_F(ExConfigurationTest, UsageRecordsReachTheServicesLogWithTheStoredDatabase) {
  // The connection text carries the password as the store builds it, so the
  // service must read characters that a connection string quotes.
  const std::vector<std::string> passwords = {"S3cret", "p;w=rd {x}"};
  std::u16string ip;
  // The service should log the client's own address, so the expected value is worked out on this
  // machine instead of being fixed.
  GetLocalIPv4Address(ip);
  for (const std::string& password : passwords) {
    SCOPED_TRACE(password);
    // With "sqlite" as the server, the log is the file usage.db in the service's state directory,
    // which the test can query directly.
    ConfigureLogging(password, "sqlite", "usage.db");
    TrustKeys({serviceKey_});
    ExtensionConfigStore& store = NewStore();
    // Each round needs its own refresh: the store is new and the password, which is part of the
    // connection text, has changed.
    ASSERT_TRUE(store.RefreshServer(u"Contoso RMS", url_.c_str(), nullptr));
    ASSERT_NE(Record(url_), nullptr);

    // The time is given explicitly so that the logged row can be compared as a whole.
    EXPECT_EQ(CallLogUserOperation(u"alice@example.com", u"Print", u"Plan \u00e9t\u00e9.pdf", u"Office Laser",
                                   u"1-3", 2, u"Success", url_.c_str(), TRUE, u"2024-03-07 09:05:00"),
              0);
    EXPECT_TRUE(TakePosts(kServiceErrorMessage).empty());
    // Both passwords log to the same table, so the newest row is taken to get the one from this
    // round.
    const exttest::Rows rows = exttest::SqliteQuery(
        StateFile("usage.db"),
        "SELECT user_name, ip, action, file_name, printer_name, print_range, copies, datetime, result FROM Usage "
        "ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(rows, (exttest::Rows{{"alice@example.com", qw::WideToUtf8(ip), "Print", "Plan \xc3\xa9t\xc3\xa9.pdf",
                                    "Office Laser", "1-3", "2", "2024-03-07 09:05:00", "Success"}}));
    // Searches the raw file, not just the queried columns, so the password would be found wherever
    // it had been written.
    const std::string bytes = exttest::ReadFileText(StateFile("usage.db"));
    EXPECT_EQ(bytes.find(password), std::string::npos) << "the record never holds the password";
  }
}

TEST_F(ExConfigurationTest, RefusedUsageRecordsArePostedWhenAsked) {
  ConfigureLogging("S3cret", "sqlite", "usage.db");
  TrustKeys({serviceKey_});
  ExtensionConfigStore& store = NewStore();
  ASSERT_TRUE(store.RefreshServer(u"Contoso RMS", url_.c_str(), nullptr));

  // The service's database changed since the store took its configuration.
  Admin({"server", "--log-table", "Archive"});
  // The store still names the table Usage while the service now uses Archive, so the record is
  // refused. With FALSE the caller learns this from the result alone.
  EXPECT_EQ(CallLogUserOperation(u"alice@example.com", u"Open", u"Plan.pdf", u"", u"", 0, u"Success", url_.c_str(),
                                 FALSE, nullptr),
            1);
  EXPECT_TRUE(TakePosts(kServiceErrorMessage).empty());
  // The same refusal with TRUE puts exactly one message in the queue as well.
  EXPECT_EQ(CallLogUserOperation(u"alice@example.com", u"Open", u"Plan.pdf", u"", u"", 0, u"Success", url_.c_str(),
                                 TRUE, nullptr),
            1);
  auto posts = TakePosts(kServiceErrorMessage);
  ASSERT_EQ(posts.size(), 1u);
  // A refusal by the service itself is posted as -1 together with the service's own text.
  EXPECT_EQ(posts[0].code, -1);
  EXPECT_EQ(posts[0].text, u"The usage log named in the request is not this service's.");

  InjectFault("LogUserOperation", "http500");
  EXPECT_EQ(CallLogUserOperation(u"alice@example.com", u"Open", u"Plan.pdf", u"", u"", 0, u"Success", url_.c_str(),
                                 TRUE, nullptr),
            1);
  posts = TakePosts(kServiceErrorMessage);
  ASSERT_EQ(posts.size(), 1u);
  // A transport failure is told apart by its code, the base value less the HTTP status, and comes
  // without text.
  EXPECT_EQ(posts[0].code, WEBSERVICE_E_HTTP_STATUS_BASE - 500);
  EXPECT_FALSE(posts[0].hasText);
  // Neither the refused records nor the faulted one made the service create its database.
  EXPECT_FALSE(std::filesystem::exists(StateFile("usage.db")));
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(ExConfigurationTest, ProbeAsksWhetherTheServiceKeepsUsageLogs) {
  EXPECT_FALSE(CallGetLogInfoCount(url_.c_str()));
  ConfigureLogging("S3cret");
  EXPECT_TRUE(CallGetLogInfoCount(url_.c_str()));
  Admin({"server", "--log-status", "0"});
  EXPECT_FALSE(CallGetLogInfoCount(url_.c_str()));
  // A probe has an event in this list while it runs; each of the three must have taken its own out
  // again.
  EXPECT_EQ(HostPtrArrayGetSize(theApp.m_cancelEvents), 0);
  EXPECT_TRUE(Boxes().empty());
  EXPECT_TRUE(TakePosts().empty());
}

// The known log servers are held by theApp, beyond the life of one test, so the addresses must be
// new for the count of posts to mean anything.
TEST_F(ExConfigurationTest, EachNewLogServerHasTheUsageLogFlushedOnce) {
  // Two services on loopback addresses of their own, which no other test
  // uses, so neither is known yet.
  auto secondDirs = exttest::MakeTestDirs("live_second_service");
  StartService("127.0.0.2");
  LiveService second(secondDirs.state, "127.0.0.3");
  ASSERT_TRUE(second.Started()) << second.Log();
  // Checks that precondition: a server known already would cause no flush, and the count below
  // would be too low.
  ASSERT_FALSE(theApp.IsKnownLogServer(url_.c_str()));
  ASSERT_FALSE(theApp.IsKnownLogServer(second.Url().c_str()));

  CHostWideString request;
  ASSERT_TRUE(ExtensionConfigStore::BuildExConfigurationRequest(u"Contoso RMS", url_.c_str(), request));
  // Sends the one prepared request to the given address and checks that an answer to this method
  // came back.
  auto call = [&](const std::u16string& address) {
    CHostWideString response;
    const int32_t result = CallGetExConfiguration(request.Text(), address.c_str(), TRUE, nullptr, response);
    EXPECT_NE(std::u16string(response.Text()).find(u"Method=\"GetExConfiguration\""), std::u16string::npos);
    return result;
  };
  std::u16string otherCase = second.Url();
  // Replacing "http" with "HTTP" changes the text but not the server, so it must not count as a
  // new one.
  otherCase.replace(0, 4, u"HTTP");  // the same server
  // A failed call makes no log server.
  exttest::ToolRun run =
      exttest::RunTool({"fault", "--state", secondDirs.state, "--method", "GetExConfiguration", "--kind", "http500"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  CHostWideString response;
  // The failure must not mark the second server as known, or its first successful call below would
  // post no flush.
  EXPECT_EQ(CallGetExConfiguration(request.Text(), second.Url().c_str(), FALSE, nullptr, response),
            WEBSERVICE_E_HTTP_STATUS_BASE - 500);
  EXPECT_TRUE(TakePosts().empty());
  // Clears the fault, so the calls below get real answers from the second service.
  run = exttest::RunTool({"fault", "--state", secondDirs.state, "--clear"});
  ASSERT_EQ(run.exitCode, 0) << run.err;

  // Six calls reach two servers. The first call to each posts a flush, while the repeats and the
  // address in capitals add nothing, which leaves two posts.
  for (const std::u16string& address : {url_, url_, second.Url(), otherCase, second.Url(), url_})
    EXPECT_EQ(call(address), 0);
  const auto posts = TakePosts();
  ASSERT_EQ(posts.size(), 2u);
  for (const Post& post : posts) {
    EXPECT_EQ(post.message, kFlushUsageLogMessage);
    EXPECT_EQ(post.code, 0);
    EXPECT_FALSE(post.hasText);
  }
  EXPECT_TRUE(theApp.IsKnownLogServer(url_.c_str()));
  EXPECT_TRUE(theApp.IsKnownLogServer(second.Url().c_str()));
}

TEST_F(ExConfigurationTest, CancelEventEndsAConfigurationCallTheServiceHolds) {
  // Far longer than any wait below: a call that returns is a cancelled one.
  InjectFault("GetExConfiguration", "none", {"--delay-ms", "120000"});
  CHostWideString request;
  ASSERT_TRUE(ExtensionConfigStore::BuildExConfigurationRequest(u"Contoso RMS", url_.c_str(), request));
  const std::u16string requestText = request.Text();

  // Manual reset and not signalled: once set, the event stays set however many waits look at it.
  HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(cancel, nullptr);
  std::u16string response = u"unchanged";
  auto pending = std::async(std::launch::async, [&] {
    // Starts with a known text, so a cancelled call that wrote to its output would be noticed.
    CHostWideString out(u"unchanged", -1);
    const int32_t result = CallGetExConfiguration(requestText.c_str(), url_.c_str(), TRUE, &cancel, out);
    response = out.Text();
    return result;
  });
  // Waits until the service has the request in hand, so that the event ends a call in progress and
  // not one that has yet to start.
  ASSERT_TRUE(service_->WaitForLog("GetExConfiguration: fault none after 120000 ms", kPatience)) << service_->Log();
  // Still pending after 200 ms, which shows that the later return is due to the event.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "it waits for the answer";
  SetEvent(cancel);
  ASSERT_EQ(pending.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(pending.get(), WEBSERVICE_E_CANCELLED);
  CloseHandle(cancel);
  // The other thread wrote response before get() returned, so reading it here is ordered after
  // that write.
  EXPECT_EQ(response, u"unchanged");
  const auto posts = TakePosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].message, kServiceErrorMessage);
  // The call was made with TRUE, so even a cancellation is posted as an error.
  EXPECT_EQ(posts[0].code, WEBSERVICE_E_CANCELLED);
  EXPECT_FALSE(theApp.IsKnownLogServer(url_.c_str()));

  // The extended-configuration thread's refresh, cancelled at unload:
  // the address gets a placeholder.
  TrustKeys({serviceKey_});
  ExtensionConfigStore& store = NewStore();
  HANDLE threadEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto refresh = std::async(std::launch::async,
                            [&] { return store.RefreshServer(u"Contoso RMS", url_.c_str(), &threadEvent); });
  // The first call already left this line in the log, so the wait is for its second appearance,
  // the one from the refresh.
  ASSERT_TRUE(service_->WaitForLog("GetExConfiguration: fault none after 120000 ms", kPatience, 2)) << service_->Log();
  SetEvent(threadEvent);
  ASSERT_EQ(refresh.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(refresh.get());
  CloseHandle(threadEvent);
  // A cancelled refresh ends like one to an unreachable service: FALSE, with a record whose status
  // is false.
  ASSERT_NE(Record(url_), nullptr);
  EXPECT_FALSE(Record(url_)->status);
  EXPECT_TRUE(TakePosts(kServiceErrorMessage).empty()) << "refreshes show no errors";
  // The service is still sitting on the delayed answers, so it is killed instead of being left to
  // wait out the 120 seconds.
  service_->Kill();
}

TEST_F(ExConfigurationTest, UnloadEndsAPendingProbe) {
  ConfigureLogging("S3cret");
  InjectFault("GetLogInfoCount", "none", {"--delay-ms", "120000"});
  // The probe takes no event from its caller; it registers one of its own with theApp, which is
  // how unloading can reach it.
  auto probe = std::async(std::launch::async, [&] { return CallGetLogInfoCount(url_.c_str()); });
  // Once the service logs the fault the probe is in progress, so its event must be in the list by
  // now.
  ASSERT_TRUE(service_->WaitForLog("GetLogInfoCount: fault none after", kPatience)) << service_->Log();
  // As Unload does it: every registered event is signalled.
  EXPECT_EQ(HostPtrArrayGetSize(theApp.m_cancelEvents), 1);
  theApp.SignalCancelEvents(TRUE, FALSE, nullptr);
  ASSERT_EQ(probe.wait_for(kPatience), std::future_status::ready);
  // The service does keep usage logs here, so FALSE is the result of the cancellation and not the
  // service's answer.
  EXPECT_FALSE(probe.get());
  // A cancelled probe must also take its event out of the list, just as a completed one does.
  EXPECT_EQ(HostPtrArrayGetSize(theApp.m_cancelEvents), 0);
  // As above, the delayed answer is still outstanding, so the service is ended by force.
  service_->Kill();
}

}  // namespace
}  // namespace itest
