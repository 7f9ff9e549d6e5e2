// The policy the restrict dialogs' values make: users and their rights by
// level, extra rights for everyone, the expiry, the request address, the
// must-connect rule, the watermark and the extended policy. The values are
// the records the dialogs hand over; the policies are the RMS client's,
// which is loaded only in forked children.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "FreshProcess.h"
#include "MsipcInstall.h"
#include "PluginFixture.h"
#include "commands/RestrictPolicy.h"
#include "rms/LicenceAppData.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsClientApi.h"
#include "rms/RmsClientLoader.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/settings.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

// Turns hand-filled dialog records into policies and reads the policies back. Inside a forked
// child, NewPolicy loads the client and makes an empty policy, the test fills a
// RestrictDialogValues and passes both to a builder, and the outcome is read through the policy's
// getters, RightsOf or ValidityMinutes. The service directory is prepared once for the suite, and
// its path is shared through g_serviceDir. NewPolicy has to be called in the child, because it
// loads the client into the process that calls it.
constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057);
std::string g_serviceDir;

// Rights come back in the order the entry stores them, so comparing the whole vector also checks
// the order of granting. A user without an entry gives an empty vector, as does a failed lookup.
std::vector<std::string> RightsOf(const RightsPolicy& policy, const std::u16string& user) {
  UserRightsEntry* entry = nullptr;
  std::vector<std::string> rights;
  if (policy.FindUserRights(user.c_str(), &entry) != 0 || !entry) return rights;
  for (int32_t i = 0; i < HostWideStringArrayGetSize(entry->rights); ++i)
    rights.push_back(qw::WideToUtf8(HostWideStringGetBuffer(HostWideStringArrayGetAt(entry->rights, i))));
  return rights;
}

// The clock as seconds since 1970, counted in local time: SystemTimeToFileTime converts the fields
// without any time zone shift. Ticks are 100 ns, so 10,000,000 make a second, and 11,644,473,600
// seconds lie between 1601 and 1970.
int64_t LocalNow() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  FILETIME file{};
  SystemTimeToFileTime(&now, &file);
  const uint64_t ticks = (uint64_t{file.dwHighDateTime} << 32) | file.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

// The validity term in minutes as the serialised licence keeps it; 0 without one.
uint32_t ValidityMinutes(RightsPolicy& policy) {
  // The term is read from a second policy built from the serialised bytes, so it shows what was
  // written and not what the first object remembers. A failed Serialize also gives 0. The second
  // policy ends with the inner block, before the key and the bytes it was made from are released.
  BStr bytes = HostByteStringNew();
  IPC_KEY_HANDLE key = nullptr;
  uint32_t minutes = 0;
  if (policy.Serialize(&bytes, &key) == S_OK) {
    RightsPolicy read(bytes, key, TRUE);
    SYSTEMTIME start{};
    if (read.GetValidity(&start, &minutes) != 0) minutes = 0;
  }
  if (key) rmsclient::IpcCloseHandle(key);
  HostByteStringDestroy(bytes);
  return minutes;
}

class RestrictPolicyTest : public qtest::PluginTest {
 protected:
  static void SetUpTestSuite() {
    g_serviceDir = qw::GetSetting("STATE_DIR") + "/restrict-service";
    qw::SetSetting("MSIPC_SERVICE_DIR", g_serviceDir);
    qtest::RunMsipcAdmin(MSIPCADMIN_BIN, g_serviceDir, "init --sample");
    qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
  }
  void SetUp() override {
    qtest::PluginTest::SetUp();
    // Set again after the base class's SetUp, so that the children this test forks inherit the
    // path.
    qw::SetSetting("MSIPC_SERVICE_DIR", g_serviceDir);
  }

  // In the child: the client, the plug-in's strings and a new policy for the default issuer.
  static std::unique_ptr<RightsPolicy> NewPolicy() {
    // The static loads the client once per process, so a test may call NewPolicy twice in one
    // child; the translator below is guarded for the same reason.
    static const HRESULT loaded = LoadMsipcClientLibrary();
    EXPECT_EQ(loaded, S_OK);
    if (!g_resourceProvider) g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    qw::SetSetting("USER_PRINCIPAL", "alice@example.com");
    IPC_TEMPLATE_ISSUER issuer{{u"https://rms.example.com/licensing/publish", nullptr}, u"Example Corporation"};
    RightsPolicy* made = nullptr;
    EXPECT_EQ(CreateRightsPolicyFromScratch(&made, &issuer), S_OK);
    return std::unique_ptr<RightsPolicy>(made);
  }
};

TEST_F(RestrictPolicyTest, LevelsGrantTheirRightsAndTheExtrasGoToEveryUser) {
  qtest::InFreshProcess([] {
    auto policy = NewPolicy();
    ASSERT_TRUE(policy);
    RestrictDialogValues values;
    values.ownerName = u"alice@example.com";
    values.readList = u"a@example.com; b@example.com;";  // a blank entry is nobody
    values.changeList = u"c@example.com";
    values.print = 1;
    values.copy = 1;
    values.requestPermission = 1;
    values.requestAddress = u"mailto:alice@example.com";
    values.requireConnection = 1;
    values.saveAsCopy = 1;
    // The start values differ from the expected ones, so the checks below prove that the builder
    // wrote both flags.
    int32_t remove = -1;
    int32_t copy = 0;
    EXPECT_EQ(BuildPolicyFromRestrictDialog(policy.get(), &values, &remove, &copy), 0);
    EXPECT_EQ(remove, 0);
    EXPECT_EQ(copy, 1);
    using Rights = std::vector<std::string>;
    EXPECT_EQ(RightsOf(*policy, u"a@example.com"), (Rights{"VIEW", "PRINT", "EXPORT", "EXTRACT"}));
    EXPECT_EQ(RightsOf(*policy, u"b@example.com"), (Rights{"VIEW", "PRINT", "EXPORT", "EXTRACT"}));
    // Change users hold EXTRACT through their level already; the extras then add PRINT and EXPORT,
    // and EXTRACT is not listed a second time.
    EXPECT_EQ(RightsOf(*policy, u"c@example.com"),
              (Rights{"VIEW", "EDIT", "EXTRACT", "EXTRACTACCESS", "PRINT", "EXPORT"}));
    int32_t users = 0;
    policy->GetUserRightsCount(&users);
    // Two readers and one change user. The blank entry after the last semicolon would make it
    // four, and the owner gets no entry here.
    EXPECT_EQ(users, 3);
    DescriptorEntry* descriptor = nullptr;
    ASSERT_EQ(policy->GetDescriptorAt(0, &descriptor), 0);
    EXPECT_EQ(qw::WideToUtf8(HostWideStringGetBuffer(descriptor->name)), "Restricted Access");
    WCHAR* referral = nullptr;
    ASSERT_EQ(policy->GetReferralUrl(&referral), 0);
    EXPECT_EQ(std::u16string(referral), u"mailto:alice@example.com");
    // GetReferralUrl hands over an array that the caller has to delete.
    delete[] referral;
    int32_t days = -1;
    policy->GetIntervalTime(&days);
    // Requiring a connection is stored as an interval of 0 days; the start value -1 shows that it
    // was really read.
    EXPECT_EQ(days, 0);
  });
}

TEST_F(RestrictPolicyTest, ChangeForAnyoneIgnoresTheListsAndCommentGoesToEveryone) {
  qtest::InFreshProcess([] {
    auto policy = NewPolicy();
    RestrictDialogValues values;
    values.changeAnyone = 1;
    values.readList = u"a@example.com";
    values.comment = 1;
    int32_t remove = 0;
    // The last out parameter is optional: null is accepted when the caller does not need the copy
    // flag.
    EXPECT_EQ(BuildPolicyFromRestrictDialog(policy.get(), &values, &remove, nullptr), 0);
    EXPECT_TRUE(RightsOf(*policy, u"a@example.com").empty());
    EXPECT_EQ(RightsOf(*policy, u"ANYONE"),
              (std::vector<std::string>{"VIEW", "EDIT", "EXTRACT", "EXTRACTACCESS", "FILLFORM", "ANNOTATE"}));
  });
}

TEST_F(RestrictPolicyTest, TheExpiryNeverBecomesNoExpiryAndAPassedOneIsRefused) {
  struct Case {
    const char* name;
    int64_t ahead;  // seconds from now
    uint32_t minutes;
    int32_t result;
  };
  // 36 hours are 2160 minutes, which become one whole day, 1440. Three days and a minute are 4321
  // minutes and become 4320. 1770 seconds are 29.5 minutes, less than a day, so minutes are kept
  // instead of being cut to zero days.
  const Case cases[] = {
      {"36 hours: whole days", 36 * 3600, 1440, 0},
      {"three days", 3 * 86400 + 60, 3 * 1440, 0},
      {"half an hour: its minutes, not no expiry", 30 * 60 - 30, 30, 0},
      {"passed", -60, 0, kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qtest::InFreshProcess([&c] {
      auto policy = NewPolicy();
      RestrictDialogValues values;
      values.readList = u"a@example.com";
      values.expiry = 1;
      // Taken in the child just before the build, so that starting the process does not eat into
      // the margin.
      values.expiryPoint = LocalNow() + c.ahead;
      // A later step that succeeds does not hide the failure.
      values.requestPermission = 1;
      values.requestAddress = u"https://example.com/ask";
      int32_t remove = 0;
      EXPECT_EQ(BuildPolicyFromRestrictDialog(policy.get(), &values, &remove, nullptr), c.result);
      // Within a minute of the point: the commit's clock runs on.
      const uint32_t minutes = ValidityMinutes(*policy);
      // The two checks accept the expected number or one less: for 1440 that is 1439 or 1440. For
      // the passed expiry only 0 fits.
      EXPECT_LE(minutes, c.minutes);
      EXPECT_GE(minutes + 1, c.minutes);
    });
  }
}

TEST_F(RestrictPolicyTest, MoreOptionsAddsTheWatermarkAndTheExtendedPolicy) {
  qtest::InFreshProcess([] {
    auto policy = NewPolicy();
    RestrictDialogValues values;
    values.readAnyone = 1;
    values.expiry = 1;
    // This builder takes its term in minutes, while the first dialog's builder works from
    // expiryPoint. That point is not set here, which is why the expiry is switched off before the
    // second build.
    values.expiryMinutes = 90;
    values.watermark = 1;
    values.watermarkName = u"Confidential";
    values.watermarkMarkup = u"eJwrAAAAdQB1";
    values.extendedPolicy = 1;
    values.extendedPolicyValue = u"eJwLAAAAVgBW";
    int32_t remove = 0;
    EXPECT_EQ(BuildPolicyFromMoreOptionsDialog(policy.get(), &values, &remove, nullptr), 0);
    EXPECT_EQ(RightsOf(*policy, u"ANYONE"), std::vector<std::string>{"VIEW"});
    std::u16string name, value;
    ASSERT_EQ(policy->FindDynamicWatermark(&name, &value), 0);
    EXPECT_EQ(name, u"Confidential");
    EXPECT_EQ(value, u"eJwrAAAAdQB1");
    CHostWideString extended;
    ASSERT_EQ(policy->FindExtendedPolicy(extended), 0);
    EXPECT_EQ(std::u16string(extended.Text()), u"eJwLAAAAVgBW");
    EXPECT_EQ(ValidityMinutes(*policy), 90u);
    // The first dialog carries no extended policy.
    values.expiry = 0;
    auto first = NewPolicy();
    EXPECT_EQ(BuildPolicyFromRestrictDialog(first.get(), &values, &remove, nullptr), 0);
    CHostWideString none;
    EXPECT_NE(first->FindExtendedPolicy(none), 0);
  });
}

TEST_F(RestrictPolicyTest, TakingTheProtectionOffLeavesThePolicyAsItWas) {
  qtest::InFreshProcess([] {
    auto policy = NewPolicy();
    RestrictDialogValues values;
    // With restrict at 0 the reader list is ignored: the builder reports the removal through the
    // out flag and grants nothing.
    values.restrict = 0;
    values.readList = u"a@example.com";
    int32_t remove = 0;
    EXPECT_EQ(BuildPolicyFromRestrictDialog(policy.get(), &values, &remove, nullptr), 0);
    EXPECT_EQ(remove, 1);
    int32_t users = -1;
    policy->GetUserRightsCount(&users);
    EXPECT_EQ(users, 0);
    // A null policy gives 1, the same value a cancelled run returns.
    EXPECT_EQ(BuildPolicyFromRestrictDialog(nullptr, &values, &remove, nullptr), 1);
    // Without the dialogs' runner the road is cancelled.
    EXPECT_EQ(RunRestrictDialogs(policy.get(), u"alice@example.com", &remove, nullptr), 1);
  });
}

}  // namespace
