// Rights policies against the real RMS client stand-in: built from scratch,
// from official and custom templates, serialised into signed licences and
// read back; plus the editing rules that need no client.
//
// The client, once loaded, stays in its process, and the loader's own tests
// require a process without it; every case that loads it runs in a forked
// child.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PluginFixture.h"
#include "FreshProcess.h"
#include "MsipcInstall.h"
#include "StateDir.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsClientApi.h"
#include "rms/RmsClientLoader.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

using qtest::InFreshProcess;
using qtest::RunChild;

// The Win32 facility wrapped around ERROR_INVALID_DATA (13, hex D). The cast is needed because the
// literal has its top bit set and does not fit a signed HRESULT.
constexpr HRESULT kLicenceDamaged = static_cast<HRESULT>(0x8007000Du);
// Same value as MB_ICONERROR. The tests compare the whole flags word with it, so a box with
// further style bits would not match.
constexpr UINT kErrorIcon = 0x10;
const char16_t* const kAuthor = u"author@example.com";
const char16_t* const kAlice = u"alice@example.com";
const char16_t* const kCarol = u"carol@example.com";
const char16_t* const kTemplateExpiredText = u"RMS template policy cannot be applied because it has already expired.";
const char16_t* const kServiceUrl = u"https://rms.example.com/licensing/qxrmsext/qxrmsextservice.asmx";

// These are filled once in the parent process by SetUpTestSuite. The children inherit them through
// the fork, and nothing a child assigns would come back.
std::string g_serviceDir;
std::u16string g_richTemplate;
std::u16string g_goneTemplate;
std::u16string g_plainTemplate;

// Resolves the running test binary and looks beside it, so the admin tool is found whatever the
// current directory is.
std::string AdminProgram() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "msipcadmin").string();
}

// Takes the arguments as one command string, with its own quoting for values that hold blanks. For
// "add-template" the returned text is used unchanged as the template id.
std::string Admin(const std::string& args) { return qtest::RunMsipcAdmin(AdminProgram(), g_serviceDir, args); }

// Decides whom the client acts for. Licences are made as one principal and opened as another by
// switching this between SerializeInto and AcquireKey.
void SetUser(const char16_t* principal) { qw::SetSetting("USER_PRINCIPAL", qw::WideToUtf8(principal)); }

// A null buffer reads as empty, because a std::u16string must not be built from a null pointer. A
// comparison with u"" therefore does not tell unset from empty.
std::u16string Text(WStr text) { return HostWideStringGetBuffer(text) ? HostWideStringGetBuffer(text) : u""; }

// Keeps the stored order. Tests that compare the result with a vector pin the order of the rights
// as well as their presence.
std::vector<std::u16string> Rights(const UserRightsEntry* user) {
  std::vector<std::u16string> rights;
  for (int32_t i = 0; i < HostWideStringArrayGetSize(user->rights); ++i)
    rights.push_back(Text(HostWideStringArrayGetAt(user->rights, i)));
  return rights;
}

// Compares whole names without regard to case, so "view" would satisfy "VIEW".
bool Holds(const UserRightsEntry* user, const char16_t* right) {
  for (const auto& r : Rights(user))
    if (qw::EqualsNoCase(r, right)) return true;
  return false;
}

// Entries of that type and id holding the right.
int CountHolders(const RightsPolicy& policy, int32_t type, const char16_t* id, const char16_t* right) {
  // Walks the entries by index instead of calling FindUserRights, which yields one entry per id
  // and would hide the duplicates this count is meant to reveal.
  int32_t count = 0;
  policy.GetUserRightsCount(&count);
  int holders = 0;
  for (int32_t i = 0; i < count; ++i) {
    UserRightsEntry* user = nullptr;
    EXPECT_EQ(policy.GetUserRightsAt(i, &user), 0);
    if (user->userType == type && qw::EqualsNoCase(Text(user->userId), id) && Holds(user, right)) ++holders;
  }
  return holders;
}

// Runs the body in a forked child with the client loaded as the plug-in
// loads it.
void WithClient(const std::function<void()>& body) {
  // Passes when the child exits with code 0; the empty pattern accepts any error output. If
  // loading fails, ASSERT_EQ returns from the lambda and the body is not run. What the body
  // changes in captured variables is lost with the child.
  EXPECT_EXIT(RunChild([&] {
                ASSERT_EQ(LoadMsipcClientLibrary(), S_OK);
                body();
              }),
              ::testing::ExitedWithCode(0), "");
}

// The issuers of the default server, released at the end of the scope.
class Issuers {
 public:
  // Calls into the client, so an Issuers object may only be built inside a WithClient body. The
  // silent flag asks the client not to prompt, as no one is there to answer.
  Issuers() {
    IPC_PROMPT_CONTEXT prompt{sizeof(IPC_PROMPT_CONTEXT), IPC_PROMPT_FLAG_SILENT, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(rmsclient::IpcGetTemplateIssuerList(nullptr, 0, &prompt, &list_), S_OK);
  }
  // The list was allocated by the client and must go back through the client's own release
  // function. It is null when the constructor's call failed.
  ~Issuers() {
    if (list_) rmsclient::IpcFreeMemory(list_);
  }
  // Points into the list, so the result is valid only while this object lives. An empty list gives
  // null just as a failed call does.
  const IPC_TEMPLATE_ISSUER* First() const { return list_ && list_->count ? &list_->entries[0] : nullptr; }

 private:
  IPC_TEMPLATE_ISSUER_LIST* list_ = nullptr;
};

// Serialised licence bytes and the author's content key.
struct Licence {
  // Owns both members once Serialize has filled them. The policies read back from them are
  // declared later in the same scope, so they are destroyed before the bytes are freed and the key
  // is closed.
  Licence() = default;
  ~Licence() {
    if (bytes) HostByteStringDestroy(bytes);
    if (key) rmsclient::IpcCloseHandle(key);
  }
  // A copy would destroy the same string and close the same key a second time.
  Licence(const Licence&) = delete;
  Licence& operator=(const Licence&) = delete;
  BStr bytes = nullptr;
  IPC_KEY_HANDLE key = nullptr;
};

// Returns void because the ASSERT macros need it. The policy is taken by non-const reference:
// after serialising, it holds the owner's entries as well.
void SerializeInto(RightsPolicy& policy, Licence& licence) {
  ASSERT_EQ(policy.Serialize(&licence.bytes, &licence.key), S_OK);
  ASSERT_NE(licence.bytes, nullptr);
  ASSERT_NE(licence.key, nullptr);
}

// The current user's key for the licence, or the client's failure.
HRESULT AcquireKey(BStr bytes, IPC_KEY_HANDLE* key) {
  // The buffer refers to the string's own storage and takes an explicit length. The const_cast
  // only satisfies the structure's field type. On success the caller owns the key and must close
  // it with IpcCloseHandle.
  IPC_BUFFER buffer{const_cast<char*>(HostByteStringGetCStr(bytes)), static_cast<DWORD>(HostByteStringGetLength(bytes))};
  IPC_PROMPT_CONTEXT prompt{sizeof(IPC_PROMPT_CONTEXT), IPC_PROMPT_FLAG_SILENT, nullptr, nullptr, nullptr, nullptr};
  return rmsclient::IpcGetKey(&buffer, 0, &prompt, nullptr, key);
}

// Leaves the weekday, seconds and milliseconds at zero. SystemTimeToFileTime ignores the weekday,
// so the value converts correctly without it.
SYSTEMTIME Time(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0) {
  SYSTEMTIME t{};
  t.wYear = year;
  t.wMonth = month;
  t.wDay = day;
  t.wHour = hour;
  t.wMinute = minute;
  return t;
}

SYSTEMTIME UtcOffsetDays(int days) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // FILETIME counts 100-nanosecond ticks, 10,000,000 to the second. The days are widened before
  // multiplying because 30 days are 25,920,000,000,000 ticks, far beyond an int. The sum is signed
  // so that negative days work.
  const int64_t ticks = static_cast<int64_t>((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime) +
                        int64_t{days} * 86400 * 10'000'000;
  // Whole minutes, so the start reads back exactly.
  const uint64_t minute = 60ull * 10'000'000;
  // Integer division drops the rest of the minute: 12:34:56 becomes 12:34:00.
  const uint64_t rounded = static_cast<uint64_t>(ticks) / minute * minute;
  const FILETIME at{static_cast<DWORD>(rounded), static_cast<DWORD>(rounded >> 32)};
  SYSTEMTIME t{};
  FileTimeToSystemTime(&at, &t);
  return t;
}

// SetValidityRange takes UTC while GetValidity returns the start in local time, so the expected
// start has to pass through this conversion first.
SYSTEMTIME UtcToLocal(const SYSTEMTIME& utc) {
  FILETIME ft{};
  FILETIME local{};
  SYSTEMTIME t{};
  SystemTimeToFileTime(&utc, &ft);
  FileTimeToLocalFileTime(&ft, &local);
  FileTimeToSystemTime(&local, &t);
  return t;
}

// Seconds, milliseconds and the weekday are left out, as validity is kept in minutes.
bool SameMinute(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
         a.wMinute == b.wMinute;
}

class RightsPolicyTest : public qtest::PluginTest {
 protected:
  static void SetUpTestSuite() {
    // Must come before the first Admin call, which passes this directory to the tool. The setting
    // names the same directory, so the client works on the data the tool has written.
    g_serviceDir = qtest::StateDir() + "/rights-policy-service";
    qw::SetSetting("MSIPC_SERVICE_DIR", g_serviceDir);
    setenv("QUELT_USER_PRINCIPAL", "author@example.com", 1);
    Admin("init --sample");
    Admin("add-user carol@example.com");
    // The values here are the ones the official template test expects back: the two grants, five
    // days, two application data entries and the referral address. 1031 is the German locale id.
    g_richTemplate = qw::Utf8ToWide(Admin(
        "add-template 'Example Corporation' Rich --description 'Rich policy' --locale '1031:Reich:Reiche Regel' "
        "--grant ANYONE=VIEW,PRINT --grant alice@example.com=VIEW,EDIT --interval 5 "
        "--appdata QXRMSDWM-First=AAAA --appdata QXRMSDWM-Second=BBBB --referral https://example.com/ask"));
    // Its validity ended in February 2020, so applying it fails as expired whenever the tests run.
    g_goneTemplate = qw::Utf8ToWide(Admin(
        "add-template 'Example Corporation' Gone --description 'Ended' --from 2020-01-01T00:00Z "
        "--until 2020-02-01T00:00Z --grant ANYONE=VIEW"));
    // Has no description and no locales on purpose; the test of the descriptor texts depends on
    // that.
    g_plainTemplate = qw::Utf8ToWide(Admin("add-template 'Example Corporation' Plain --grant ANYONE=VIEW"));

    qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
  }

  void SetUp() override {
    qtest::PluginTest::SetUp();
    // GetModuleHandleW neither loads the module nor adds a reference, so the check itself does not
    // disturb the process it inspects.
    ASSERT_EQ(GetModuleHandleW(u"MSIPC.dll"), nullptr) << "the client must only ever be loaded in child processes";
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    ASSERT_NE(g_resourceProvider, nullptr);
    SetUser(kAuthor);
  }
  void TearDown() override {
    // Released before the base fixture is torn down, the reverse of the order in SetUp, and
    // cleared so that no later code finds a dangling pointer.
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    qtest::PluginTest::TearDown();
  }

  // A policy with no licence handle: the client is not loaded here.
  static std::unique_ptr<RightsPolicy> Unbound() {
    // The cast names the constructor that takes an issuer. Construction reports the missing client
    // through hr, yet the object remains usable for editing, and the tests without a client rely
    // on that.
    HRESULT hr = S_OK;
    auto policy = std::make_unique<RightsPolicy>(static_cast<const IPC_TEMPLATE_ISSUER*>(nullptr), &hr);
    EXPECT_EQ(hr, RMS_E_CLIENT_NOT_BOUND);
    return policy;
  }
};

// ---- Editing rules (no client)

TEST_F(RightsPolicyTest, UsersAndRightsFollowTheEditingRules) {
  auto policy = Unbound();
  EXPECT_EQ(policy->GetLicenseHandle(), nullptr);
  // These editing calls return 0 when accepted and 1 when refused. Granting to an unknown user
  // creates an email entry that starts with VIEW, so PRINT gives VIEW and PRINT. Repeating the
  // grant adds nothing.
  EXPECT_EQ(policy->GrantUserRight(kAlice, u"PRINT"), 0);
  EXPECT_EQ(policy->GrantUserRight(kAlice, u"PRINT"), 0);
  EXPECT_EQ(policy->GrantUserRight(u"bob@example.com", u"VIEW"), 0);
  UserRightsEntry* user = nullptr;
  ASSERT_EQ(policy->FindUserRights(kAlice, &user), 0);
  EXPECT_EQ(user->userType, kUserTypeEmail);
  EXPECT_EQ(Rights(user), (std::vector<std::u16string>{u"VIEW", u"PRINT"}));
  ASSERT_EQ(policy->FindUserRights(u"bob@example.com", &user), 0);
  EXPECT_EQ(Rights(user), std::vector<std::u16string>{u"VIEW"});

  // AddUser never merges; the later entry is the one found.
  EXPECT_EQ(policy->AddUser(kUserTypeEmail, kCarol, u"EDIT"), 0);
  EXPECT_EQ(policy->AddUser(kUserTypeEmail, kCarol, nullptr), 0);
  int32_t count = 0;
  policy->GetUserRightsCount(&count);
  // Alice, Bob and two entries for Carol.
  EXPECT_EQ(count, 4);
  ASSERT_EQ(policy->FindUserRights(kCarol, &user), 0);
  // A null right stands for VIEW. EDIT is absent because it belongs to Carol's earlier entry.
  EXPECT_EQ(Rights(user), std::vector<std::u16string>{u"VIEW"});
  int32_t level = 0;
  ASSERT_EQ(policy->GetUserLevel(kAlice, &level), 0);
  // VIEW and PRINT amount to the read level. With EDIT the same lookup gives the change level, as
  // the official template test shows.
  EXPECT_EQ(level, kUserLevelRead);
  EXPECT_EQ(policy->GetUserLevel(u"nobody@example.com", &level), 1);

  EXPECT_FALSE(policy->HasAnyone());
  EXPECT_EQ(policy->GrantAnyoneRight(u"COMMENT"), 0);
  EXPECT_EQ(policy->GrantAnyoneRight(u"PRINT"), 0);
  EXPECT_TRUE(policy->HasAnyone());
  ASSERT_EQ(policy->FindUserRights(u"ANYONE", &user), 0);
  EXPECT_EQ(user->userType, kUserTypeSpecial);
  // As with named users, the entry opens with VIEW although COMMENT was granted first.
  EXPECT_EQ(Rights(user), (std::vector<std::u16string>{u"VIEW", u"COMMENT", u"PRINT"}));

  // The owner placeholder does not count as a user holding a right.
  EXPECT_EQ(policy->AddUser(kUserTypeSpecial, u"OWNER", u"OWNER"), 0);
  EXPECT_FALSE(policy->AnyUserHasRight(u"OWNER"));
  // EDIT is held only by Carol's first entry, the one FindUserRights passes over, so this search
  // has to cover all entries.
  EXPECT_TRUE(policy->AnyUserHasRight(u"EDIT"));

  // Refusals change nothing.
  EXPECT_EQ(policy->AddUser(0, kAlice, nullptr), 1);
  EXPECT_EQ(policy->AddUser(kUserTypeEmail, u"", nullptr), 1);
  EXPECT_EQ(policy->GrantUserRight(nullptr, u"VIEW"), 1);
  EXPECT_EQ(policy->GrantUserRight(kAlice, u""), 1);
  EXPECT_EQ(policy->SetOwner(0, kAuthor), 1);
  EXPECT_EQ(policy->SetOwner(kUserTypeEmail, u""), 1);
  EXPECT_EQ(policy->SetReferralUrl(u""), 1);
  policy->GetUserRightsCount(&count);
  // The four entries from before plus ANYONE and OWNER; none of the refused calls added one.
  EXPECT_EQ(count, 6);
  int32_t type = 0;
  WCHAR* id = nullptr;
  // The refused SetOwner calls left no owner behind. The getter then returns 1, and there is no
  // string to release.
  EXPECT_EQ(policy->GetOwner(&type, &id), 1);
  WCHAR* url = nullptr;
  EXPECT_EQ(policy->GetReferralUrl(&url), 1);
}

TEST_F(RightsPolicyTest, DescriptorsIntervalAndSerialisingWithoutAHandle) {
  auto policy = Unbound();
  DescriptorEntry* descriptor = nullptr;
  EXPECT_EQ(policy->FindDescriptor(1033, &descriptor), 1);
  EXPECT_EQ(policy->AddDescriptor(0, u"n", u"d", nullptr), 1);
  EXPECT_EQ(policy->AddDescriptor(1033, u"", u"d", nullptr), 1);
  // A null description is refused, while a null issuer name is accepted just below.
  EXPECT_EQ(policy->AddDescriptor(1033, u"n", nullptr, nullptr), 1);
  EXPECT_EQ(policy->AddDescriptor(1033, u"English", u"E", u"Issuer"), 0);
  EXPECT_EQ(policy->AddDescriptor(1031, u"Deutsch", u"D", nullptr), 0);
  ASSERT_EQ(policy->FindDescriptor(1031, &descriptor), 0);
  EXPECT_EQ(Text(descriptor->name), u"Deutsch");
  // There is no entry for 1036, so the lookup falls back to the 1033 one instead of failing.
  ASSERT_EQ(policy->FindDescriptor(1036, &descriptor), 0);
  EXPECT_EQ(Text(descriptor->name), u"English");
  EXPECT_EQ(Text(descriptor->issuerDisplayName), u"Issuer");

  int32_t days = 0;
  // An unset interval is reported twice over, by the return value 1 and by -1 in the
  // out-parameter. Zero is a real setting, and a negative value such as -5 puts the policy back to
  // unset.
  EXPECT_EQ(policy->GetIntervalTime(&days), 1);
  EXPECT_EQ(days, -1);
  policy->SetIntervalTime(0);
  EXPECT_EQ(policy->GetIntervalTime(&days), 0);
  EXPECT_EQ(days, 0);
  policy->SetIntervalTime(-5);
  EXPECT_EQ(policy->GetIntervalTime(&days), 1);
  EXPECT_EQ(days, -1);

  // A recognisable value in the out-parameter shows that both refusals leave the caller's string
  // alone. It still belongs to the test, which destroys it.
  BStr bytes = HostByteStringNewFromText("keep", -1);
  IPC_KEY_HANDLE key = nullptr;
  EXPECT_EQ(policy->Serialize(&bytes, &key), 1);
  EXPECT_EQ(policy->SerializeForTemplate(bytes), 1);
  EXPECT_STREQ(HostByteStringGetCStr(bytes), "keep");
  HostByteStringDestroy(bytes);
}

TEST_F(RightsPolicyTest, ValidityRangeIsRefusedUnlessItEndsAfterItStarts) {
  auto policy = Unbound();
  const SYSTEMTIME from = Time(2030, 3, 1, 8, 0);
  const SYSTEMTIME to = Time(2030, 3, 2, 9, 30);
  ASSERT_EQ(policy->SetValidityRange(&from, &to), 0);
  SYSTEMTIME start{};
  uint32_t minutes = 0;
  ASSERT_EQ(policy->GetValidity(&start, &minutes), 0);
  // From 08:00 on one day to 09:30 on the next is 25.5 hours, or 1530 minutes.
  EXPECT_EQ(minutes, 25u * 60 + 30);
  EXPECT_TRUE(SameMinute(start, UtcToLocal(from)));

  SYSTEMTIME badMonth = to;
  badMonth.wMonth = 13;
  const struct {
    const char* name;
    const SYSTEMTIME* from;
    const SYSTEMTIME* to;
  } refused[] = {
      {"end before start", &to, &from}, {"empty range", &from, &from}, {"no start", nullptr, &to},
      {"no end", &from, nullptr},        {"invalid end", &from, &badMonth},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policy->SetValidityRange(c.from, c.to), 1);
    // Checked after every refusal: the range accepted earlier must survive, still 1530 minutes
    // long.
    ASSERT_EQ(policy->GetValidity(&start, &minutes), 0);
    EXPECT_EQ(minutes, 25u * 60 + 30);
  }

  // Spans beyond 68 years do not wrap.
  const SYSTEMTIME first = Time(2001, 1, 1);
  const SYSTEMTIME last = Time(2101, 1, 1);
  ASSERT_EQ(policy->SetValidityRange(&first, &last), 0);
  ASSERT_EQ(policy->GetValidity(&start, &minutes), 0);
  EXPECT_EQ(minutes, 36524u * 1440);

  auto days = Unbound();
  days->SetValidityMinutes(3650u * 1440);
  // No start yet: the term begins at the commit.
  EXPECT_EQ(days->GetValidity(&start, &minutes), 1);
}

TEST_F(RightsPolicyTest, ServiceAddressReplacesTheLastPathSegment) {
  // Everything from the last slash on is replaced. "…/_wmcs/licensing" therefore loses
  // "licensing", while "…/licensing/" ends in an empty segment and keeps it. Without a slash
  // nothing of the input remains, and the result is a bare path.
  const struct {
    const char16_t* licensing;
    const char16_t* service;
  } cases[] = {
      {u"https://rms.example.com/_wmcs/licensing", u"https://rms.example.com/_wmcs/qxrmsext/qxrmsextservice.asmx"},
      {u"https://rms.example.com/licensing/", u"https://rms.example.com/licensing/qxrmsext/qxrmsextservice.asmx"},
      {u"rms.example.com", u"/qxrmsext/qxrmsextservice.asmx"},
      {u"", u"/qxrmsext/qxrmsextservice.asmx"},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeExtendedServiceUrl(c.licensing), c.service) << qw::WideToUtf8(c.licensing);
}

TEST_F(RightsPolicyTest, DescriptorTextsAreReadOnlyWithinTheLicenceBytes) {
  // The name runs from ":NAME " to ":DESCRIPTION ", and the description from there to the
  // semicolon.
  const std::string licence = "<X><DESCRIPTOR><NAME>LCID 1033:NAME Quarterly:DESCRIPTION Numbers only;</NAME>"
                              "</DESCRIPTOR></X>";
  std::u16string name;
  std::u16string description;
  ExtractDescriptorTexts(licence.data(), licence.size(), &name, &description);
  EXPECT_EQ(name, u"Quarterly");
  EXPECT_EQ(description, u"Numbers only");

  // Cut before the closing tag: the element is not complete within the bytes.
  const size_t cut = licence.find("</DESCRIPTOR>") + 5;
  // Cleared so that the texts of the previous call cannot pass for, or hide, a result of this one.
  name.clear();
  description.clear();
  ExtractDescriptorTexts(licence.data(), cut, &name, &description);
  EXPECT_TRUE(name.empty());
  EXPECT_TRUE(description.empty());

  // A description without its ";" stays empty; the name is still read.
  const std::string open = "<DESCRIPTOR>:NAME A:DESCRIPTION B</DESCRIPTOR>";
  ExtractDescriptorTexts(open.data(), open.size(), &name, &description);
  EXPECT_EQ(name, u"A");
  EXPECT_TRUE(description.empty());
}

// ---- Against the client

TEST_F(RightsPolicyTest, AScratchPolicySerialisesAndReadsBackIntact) {
  WithClient([] {
    Issuers issuers;
    ASSERT_NE(issuers.First(), nullptr);
    RightsPolicy* built = nullptr;
    ASSERT_EQ(CreateRightsPolicyFromScratch(&built, issuers.First()), S_OK);
    // The factory hands over a raw pointer that the caller owns.
    std::unique_ptr<RightsPolicy> policy(built);
    EXPECT_EQ(policy->GetServiceUrl(), kServiceUrl);

    // The range starts yesterday and ends in 30 days, so the licence is already valid when it is
    // read below.
    const SYSTEMTIME from = UtcOffsetDays(-1);
    const SYSTEMTIME to = UtcOffsetDays(30);
    ASSERT_EQ(policy->SetOwner(kUserTypeEmail, kAuthor), 0);
    policy->GrantUserRight(kAlice, u"PRINT");
    policy->GrantUserRight(kAlice, u"EXTRACT");
    policy->AddDescriptor(1033, u"Board papers", u"Board only", u"Example Corporation");
    policy->AddDescriptor(1031, u"Vorstand", u"Nur Vorstand", u"Example Corporation");
    ASSERT_EQ(policy->SetValidityRange(&from, &to), 0);
    policy->SetIntervalTime(7);
    policy->SetReferralUrl(u"mailto:author@example.com");
    // Application data under this name is what FindExtendedPolicy returns further down.
    policy->AddAppData(u"QXRMSExtension", u"RVhU", 0);

    Licence licence;
    SerializeInto(*policy, licence);

    // TRUE asks for the whole policy to be read. The key is only lent, as the Licence object
    // closes it.
    RightsPolicy read(licence.bytes, licence.key, TRUE);
    EXPECT_EQ(read.GetKind(), kPolicyFromLicense);
    EXPECT_EQ(read.GetLicenseHandle(), nullptr);
    UserRightsEntry* user = nullptr;
    ASSERT_EQ(read.FindUserRights(kAlice, &user), 0);
    // The order differs from that of granting, which was VIEW, PRINT, EXTRACT.
    EXPECT_EQ(Rights(user), (std::vector<std::u16string>{u"EXTRACT", u"PRINT", u"VIEW"}));
    // The owner appears as two separate entries: the email address holding OWNER, and the special
    // OWNER placeholder.
    EXPECT_EQ(CountHolders(read, kUserTypeEmail, kAuthor, u"OWNER"), 1);
    EXPECT_EQ(CountHolders(read, kUserTypeSpecial, u"OWNER", u"OWNER"), 1);
    EXPECT_FALSE(read.HasAnyone());

    int32_t type = 0;
    WCHAR* owner = nullptr;
    ASSERT_EQ(read.GetOwner(&type, &owner), 0);
    EXPECT_EQ(type, kUserTypeEmail);
    EXPECT_TRUE(qw::EqualsNoCase(owner, kAuthor));
    // The string getters allocate with new[] and pass ownership to the caller.
    delete[] owner;

    SYSTEMTIME start{};
    uint32_t minutes = 0;
    ASSERT_EQ(read.GetValidity(&start, &minutes), 0);
    EXPECT_TRUE(SameMinute(start, UtcToLocal(from)));
    // One day back plus thirty ahead: 31 days, or 44,640 minutes.
    EXPECT_EQ(minutes, 31u * 1440);
    int32_t days = 0;
    ASSERT_EQ(read.GetIntervalTime(&days), 0);
    EXPECT_EQ(days, 7);

    WCHAR* referral = nullptr;
    ASSERT_EQ(read.GetReferralUrl(&referral), 0);
    EXPECT_EQ(std::u16string(referral), u"mailto:author@example.com");
    delete[] referral;

    DescriptorEntry* descriptor = nullptr;
    ASSERT_EQ(read.FindDescriptor(1033, &descriptor), 0);
    EXPECT_EQ(Text(descriptor->name), u"Board papers");
    EXPECT_EQ(Text(descriptor->description), u"Board only");
    EXPECT_EQ(Text(descriptor->issuerDisplayName), u"Example Corporation");
    EXPECT_EQ(descriptor->fromTemplate, 0);

    CHostWideString extension;
    ASSERT_EQ(read.FindExtendedPolicy(extension), 0);
    EXPECT_EQ(Text(extension), u"RVhU");
    ASSERT_NE(read.GetConnectionInfoPtr()->intranetUrl, nullptr);
    EXPECT_EQ(std::u16string(read.GetConnectionInfoPtr()->intranetUrl), u"https://rms.example.com/licensing/publish");
    EXPECT_EQ(read.GetServiceUrl(), kServiceUrl);
    // Starts at 1 so that the expected 0 must have been written by the call.
    int32_t deprecated = 1;
    read.GetDeprecatedEncryption(&deprecated);
    EXPECT_EQ(deprecated, 0);

    CHostWideString contentId;
    ASSERT_EQ(read.ReadContentId(licence.bytes, licence.key, contentId), S_OK);
    EXPECT_FALSE(HostWideStringIsEmpty(contentId));

    // Without reading all, only the service address is derived.
    RightsPolicy bare(licence.bytes, nullptr, FALSE);
    int32_t count = -1;
    bare.GetUserRightsCount(&count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(bare.GetServiceUrl(), kServiceUrl);
  });
}

TEST_F(RightsPolicyTest, TheOwnerEntryIsNotDuplicated) {
  WithClient([] {
    Issuers issuers;
    HRESULT hr = E_FAIL;
    RightsPolicy policy(issuers.First(), &hr);
    ASSERT_EQ(hr, S_OK);
    policy.SetOwner(kUserTypeEmail, kAuthor);
    policy.GrantUserRight(kAlice, u"VIEW");
    // Serialising twice matters here: the second pass meets the owner entries left by the first
    // and must recognise them.
    Licence first;
    SerializeInto(policy, first);
    Licence second;
    SerializeInto(policy, second);
    EXPECT_EQ(CountHolders(policy, kUserTypeEmail, kAuthor, u"OWNER"), 1);
    EXPECT_EQ(CountHolders(policy, kUserTypeSpecial, u"OWNER", u"OWNER"), 1);
    int32_t count = 0;
    policy.GetUserRightsCount(&count);
    // Alice, the author's address and the OWNER placeholder.
    EXPECT_EQ(count, 3);

    // Re-protecting: a new policy takes over the users of the read licence.
    RightsPolicy read(second.bytes, second.key, TRUE);
    RightsPolicy again(issuers.First(), &hr);
    ASSERT_EQ(hr, S_OK);
    read.GetUserRightsCount(&count);
    for (int32_t i = 0; i < count; ++i) {
      UserRightsEntry* user = nullptr;
      ASSERT_EQ(read.GetUserRightsAt(i, &user), 0);
      const auto rights = Rights(user);
      // AddUser comes first because it takes the entry's type, which GrantUserRight does not. The
      // loop then repeats the first right, which is harmless since a right already held is not
      // added again.
      again.AddUser(user->userType, Text(user->userId).c_str(), rights.front().c_str());
      for (const auto& right : rights) again.GrantUserRight(Text(user->userId).c_str(), right.c_str());
    }
    again.SetOwner(kUserTypeEmail, kAuthor);
    Licence third;
    SerializeInto(again, third);
    // The owner entries were copied over and SetOwner was called as well; each must still appear
    // once.
    EXPECT_EQ(CountHolders(again, kUserTypeEmail, kAuthor, u"OWNER"), 1);
    EXPECT_EQ(CountHolders(again, kUserTypeSpecial, u"OWNER", u"OWNER"), 1);
    again.GetUserRightsCount(&count);
    EXPECT_EQ(count, 3);

    // The owner travels as a user holding "OWNER", not as the owner
    // property, which the client then fills with the serialising user.
    RightsPolicy delegated(issuers.First(), &hr);
    delegated.SetOwner(kUserTypeEmail, kAlice);
    Licence fourth;
    SerializeInto(delegated, fourth);
    RightsPolicy readDelegated(fourth.bytes, fourth.key, TRUE);
    EXPECT_EQ(CountHolders(readDelegated, kUserTypeEmail, kAlice, u"OWNER"), 1);
    int32_t type = 0;
    WCHAR* owner = nullptr;
    ASSERT_EQ(readDelegated.GetOwner(&type, &owner), 0);
    EXPECT_TRUE(qw::EqualsNoCase(owner, kAuthor));
    delete[] owner;

    // Without a key out-parameter the caller's bytes stay as they were.
    BStr kept = fourth.bytes;
    const std::string before = HostByteStringGetCStr(kept);
    EXPECT_EQ(delegated.Serialize(&fourth.bytes, nullptr), S_OK);
    EXPECT_EQ(fourth.bytes, kept);
    EXPECT_EQ(std::string(HostByteStringGetCStr(fourth.bytes)), before);
  });
}

TEST_F(RightsPolicyTest, AlteredLicenceBytesAreRefused) {
  WithClient([] {
    Issuers issuers;
    HRESULT hr = E_FAIL;
    RightsPolicy policy(issuers.First(), &hr);
    policy.GrantAnyoneRight(u"VIEW");
    policy.SetReferralUrl(u"https://example.com/ask");
    Licence licence;
    SerializeInto(policy, licence);

    std::string bytes(HostByteStringGetCStr(licence.bytes), static_cast<size_t>(HostByteStringGetLength(licence.bytes)));
    const size_t at = bytes.find("example.com/ask");
    ASSERT_NE(at, std::string::npos);
    // Changes the case of a single letter, which leaves the address equivalent as a host name. The
    // refusal thus comes from the altered bytes and not from an unusable value.
    bytes[at] = 'E';
    CHostByteString altered(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));

    // This constructor has no result parameter. A licence that fails the check shows itself as a
    // policy without users, referral or descriptors.
    RightsPolicy read(altered, nullptr, TRUE);
    int32_t count = -1;
    read.GetUserRightsCount(&count);
    EXPECT_EQ(count, 0);
    WCHAR* referral = nullptr;
    EXPECT_EQ(read.GetReferralUrl(&referral), 1);
    read.GetDescriptorCount(&count);
    EXPECT_EQ(count, 0);
    CHostWideString contentId;
    EXPECT_EQ(read.ReadContentId(altered, nullptr, contentId), kLicenceDamaged);
    IPC_KEY_HANDLE key = nullptr;
    EXPECT_EQ(AcquireKey(altered, &key), kLicenceDamaged);
    EXPECT_EQ(key, nullptr);
  });
}

TEST_F(RightsPolicyTest, OnlyTheUsersOfTheLicenceAreAdmitted) {
  WithClient([] {
    Issuers issuers;
    const struct {
      const char* name;
      bool anyone;
      const char16_t* reader;
      HRESULT expected;
    } cases[] = {
        {"named user", false, kAlice, S_OK},
        {"user without rights", false, kCarol, IPC_E_NO_RIGHTS},
        {"anyone admits another user", true, kCarol, S_OK},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The previous round ended as the reader, and the licence must be made by the author.
      SetUser(kAuthor);
      HRESULT hr = E_FAIL;
      RightsPolicy policy(issuers.First(), &hr);
      ASSERT_EQ(hr, S_OK);
      policy.GrantUserRight(kAlice, u"PRINT");
      if (c.anyone) policy.GrantAnyoneRight(u"VIEW");
      Licence licence;
      SerializeInto(policy, licence);

      SetUser(c.reader);
      IPC_KEY_HANDLE key = nullptr;
      EXPECT_EQ(AcquireKey(licence.bytes, &key), c.expected);
      // A refused reader has no key, so the checks of rights and the final close do not apply.
      if (!key) continue;
      BOOL granted = FALSE;
      EXPECT_EQ(rmsclient::IpcAccessCheck(key, u"VIEW", &granted), S_OK);
      EXPECT_TRUE(granted);
      EXPECT_EQ(rmsclient::IpcAccessCheck(key, u"PRINT", &granted), S_OK);
      // Alice was granted PRINT by name. Carol gets in through ANYONE, which carries VIEW alone,
      // so PRINT is expected exactly when ANYONE is absent.
      EXPECT_EQ(granted != FALSE, !c.anyone);
      // The reader's key reads the licence's policy back.
      RightsPolicy read(licence.bytes, key, TRUE);
      EXPECT_EQ(read.HasAnyone(), c.anyone ? TRUE : FALSE);
      // This key came from AcquireKey and not from Serialize, so the Licence object does not close
      // it.
      rmsclient::IpcCloseHandle(key);
    }
    SetUser(kAuthor);
  });
}

TEST_F(RightsPolicyTest, AnOfficialTemplateCarriesItsPolicyIntoTheLicence) {
  WithClient([this] {
    RightsPolicy* made = nullptr;
    ASSERT_EQ(CreateRightsPolicyFromTemplate(&made, g_richTemplate.c_str(), host().MainWindow()), S_OK);
    std::unique_ptr<RightsPolicy> policy(made);
    EXPECT_TRUE(host().MessageBoxes().empty());
    EXPECT_EQ(policy->GetKind(), kPolicyFromTemplate);
    EXPECT_EQ(policy->GetServiceUrl(), kServiceUrl);
    // Only the application data is read from the template's handle,
    // last first.
    int32_t count = 0;
    policy->GetUserRightsCount(&count);
    EXPECT_EQ(count, 0);
    policy->GetAppDataCount(&count);
    EXPECT_EQ(count, 2);
    std::u16string name;
    std::u16string value;
    // The "QXRMSDWM-" prefix marks the entry as a watermark and is cut from the returned name. Of
    // the two candidates, the one added to the template first is returned.
    ASSERT_EQ(policy->FindDynamicWatermark(&name, &value), 0);
    EXPECT_EQ(name, u"First");
    EXPECT_EQ(value, u"AAAA");

    Licence licence;
    SerializeInto(*policy, licence);
    // The grants appear here although the policy object listed no users: they reach the licence
    // through the template itself.
    RightsPolicy read(licence.bytes, licence.key, TRUE);
    UserRightsEntry* user = nullptr;
    ASSERT_EQ(read.FindUserRights(u"ANYONE", &user), 0);
    EXPECT_TRUE(Holds(user, u"PRINT"));
    ASSERT_EQ(read.FindUserRights(kAlice, &user), 0);
    EXPECT_TRUE(Holds(user, u"EDIT"));
    int32_t level = 0;
    read.GetUserLevel(kAlice, &level);
    EXPECT_EQ(level, kUserLevelChange);
    int32_t days = 0;
    ASSERT_EQ(read.GetIntervalTime(&days), 0);
    EXPECT_EQ(days, 5);
    // The licence gives one descriptor, in the user's language.
    read.GetDescriptorCount(&count);
    EXPECT_EQ(count, 1);
    DescriptorEntry* descriptor = nullptr;
    ASSERT_EQ(read.FindDescriptor(1031, &descriptor), 0);
    // German was asked for, but the licence holds a single English descriptor, so the lookup falls
    // back to it.
    EXPECT_EQ(descriptor->lcid, 1033u);
    EXPECT_EQ(Text(descriptor->name), u"Rich");
    EXPECT_EQ(Text(descriptor->description), u"Rich policy");
    EXPECT_EQ(descriptor->fromTemplate, 1);
    WCHAR* referral = nullptr;
    ASSERT_EQ(read.GetReferralUrl(&referral), 0);
    EXPECT_EQ(std::u16string(referral), u"https://example.com/ask");
    delete[] referral;
    read.GetAppDataCount(&count);
    EXPECT_EQ(count, 2);

    // Reading all from the template's handle: the flag stays 0 there.
    HRESULT hr = E_FAIL;
    // Opens the template directly with TRUE, so users, interval, descriptors and referral come
    // from the template and no licence has to be made.
    RightsPolicy full(g_richTemplate.c_str(), TRUE, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(full.FindUserRights(kAlice, &user), 0);
    EXPECT_TRUE(Holds(user, u"EDIT"));
    EXPECT_TRUE(full.HasAnyone());
    ASSERT_EQ(full.GetIntervalTime(&days), 0);
    EXPECT_EQ(days, 5);
    ASSERT_EQ(full.FindDescriptor(1033, &descriptor), 0);
    EXPECT_EQ(Text(descriptor->name), u"Rich");
    EXPECT_EQ(descriptor->fromTemplate, 0);
    ASSERT_EQ(full.GetReferralUrl(&referral), 0);
    delete[] referral;
  });
}

TEST_F(RightsPolicyTest, AFailedOfficialTemplateIsShownAndHandsOutNothing) {
  WithClient([this] {
    const struct {
      const char* name;
      std::u16string id;
      HRESULT expected;
      bool expiredText;
    } cases[] = {
        {"expired", g_goneTemplate, IPC_E_TEMPLATE_EXPIRED, true},
        {"unknown", u"{00000000-0000-0000-0000-000000000000}", static_cast<HRESULT>(0x80070490u), false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      host().ClearMessageBoxes();
      // The answer has to be queued before the call, because the box is shown while the call runs.
      host().QueueMessageBoxAnswer({1, false});
      // A non-null marker that is never dereferenced. It proves that failure sets the
      // out-parameter to null and does not merely leave it alone.
      RightsPolicy* made = reinterpret_cast<RightsPolicy*>(uintptr_t{1});
      EXPECT_EQ(CreateRightsPolicyFromTemplate(&made, c.id.c_str(), host().MainWindow()), c.expected);
      EXPECT_EQ(made, nullptr);
      const auto boxes = host().MessageBoxes();
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].flags, kErrorIcon);
      EXPECT_EQ(boxes[0].owner, host().MainWindow());
      // An expired template gets the plug-in's own wording; other failures show the client's
      // message for the code, under the host's title.
      if (c.expiredText) {
        EXPECT_EQ(boxes[0].text, kTemplateExpiredText);
      } else {
        LPWSTR text = nullptr;
        ASSERT_EQ(rmsclient::IpcGetErrorMessageText(c.expected, 0, &text), S_OK);
        EXPECT_EQ(boxes[0].text, text);
        EXPECT_EQ(boxes[0].caption, host().Title());
        rmsclient::IpcFreeMemory(text);
      }
    }
  });
}

TEST_F(RightsPolicyTest, ADescriptorWithoutDescriptionIsTakenFromTheLicenceText) {
  WithClient([] {
    // Set before the policy is made. The template has no German texts, yet the descriptor read
    // back carries 1031: the language id follows this setting.
    qw::SetSetting("SYSTEM_LCID", "1031");
    RightsPolicy* made = nullptr;
    ASSERT_EQ(CreateRightsPolicyFromTemplate(&made, g_plainTemplate.c_str(), nullptr), S_OK);
    std::unique_ptr<RightsPolicy> policy(made);
    Licence licence;
    SerializeInto(*policy, licence);
    RightsPolicy read(licence.bytes, licence.key, TRUE);
    int32_t count = 0;
    read.GetDescriptorCount(&count);
    ASSERT_EQ(count, 1);
    DescriptorEntry* descriptor = nullptr;
    ASSERT_EQ(read.GetDescriptorAt(0, &descriptor), 0);
    EXPECT_EQ(descriptor->lcid, 1031u);
    EXPECT_EQ(Text(descriptor->name), u"Plain");
    // The missing description stays empty and does not cost the descriptor its name or issuer.
    EXPECT_EQ(Text(descriptor->description), u"");
    EXPECT_EQ(Text(descriptor->issuerDisplayName), u"Example Corporation");
    EXPECT_EQ(descriptor->fromTemplate, 1);
    qw::ClearSetting("SYSTEM_LCID");
  });
}

TEST_F(RightsPolicyTest, ACustomTemplateFileBecomesAPolicyForTheIssuer) {
  WithClient([] {
    Issuers issuers;
    // A custom template file as the template wizard writes one: the
    // policy's template form as UTF-16LE after a byte-order mark.
    HRESULT hr = E_FAIL;
    RightsPolicy source(issuers.First(), &hr);
    ASSERT_EQ(hr, S_OK);
    source.AddDescriptor(1033, u"Legal hold", u"Legal team only", nullptr);
    source.GrantUserRight(kAlice, u"PRINT");
    source.GrantAnyoneRight(u"VIEW");
    source.SetIntervalTime(3);
    source.SetReferralUrl(u"https://example.com/legal");
    source.AddAppData(u"QXRMSDWM-Legal", u"TEVHQUw=", 0);
    CHostByteString xrml;
    ASSERT_EQ(source.SerializeForTemplate(xrml), S_OK);
    const std::u16string text = qw::Utf8ToWide(HostByteStringGetCStr(xrml));
    const std::u16string path = qw::NativePathToWin(qtest::MakeScratchDir("custom") + "/Legal hold.xml");
    // The size is given in bytes, two for each UTF-16 unit.
    ASSERT_EQ(WriteWholeFile(path.c_str(), CREATE_ALWAYS, text.data(), static_cast<DWORD>(text.size() * 2), TRUE),
              S_OK);

    RightsPolicy* made = nullptr;
    ASSERT_EQ(CreateRightsPolicyFromCustomTemplate(&made, path.c_str(), nullptr, issuers.First()), S_OK);
    std::unique_ptr<RightsPolicy> policy(made);
    // Although it began as a template file, the result counts as built from scratch, unlike one
    // made from an official template.
    EXPECT_EQ(policy->GetKind(), kPolicyFromScratch);
    // The source policy never had an owner, so one is set here before serialising.
    policy->SetOwner(kUserTypeEmail, kAuthor);
    Licence licence;
    SerializeInto(*policy, licence);

    RightsPolicy read(licence.bytes, licence.key, TRUE);
    UserRightsEntry* user = nullptr;
    ASSERT_EQ(read.FindUserRights(kAlice, &user), 0);
    EXPECT_TRUE(Holds(user, u"PRINT"));
    EXPECT_TRUE(read.HasAnyone());
    EXPECT_EQ(CountHolders(read, kUserTypeEmail, kAuthor, u"OWNER"), 1);
    DescriptorEntry* descriptor = nullptr;
    ASSERT_EQ(read.FindDescriptor(1033, &descriptor), 0);
    EXPECT_EQ(Text(descriptor->name), u"Legal hold");
    EXPECT_EQ(Text(descriptor->description), u"Legal team only");
    int32_t days = 0;
    ASSERT_EQ(read.GetIntervalTime(&days), 0);
    EXPECT_EQ(days, 3);
    WCHAR* referral = nullptr;
    ASSERT_EQ(read.GetReferralUrl(&referral), 0);
    EXPECT_EQ(std::u16string(referral), u"https://example.com/legal");
    delete[] referral;
    std::u16string name;
    std::u16string value;
    ASSERT_EQ(read.FindDynamicWatermark(&name, &value), 0);
    EXPECT_EQ(name, u"Legal");
    EXPECT_EQ(value, u"TEVHQUw=");

    // A file that cannot be loaded gives no policy.
    made = reinterpret_cast<RightsPolicy*>(uintptr_t{1});
    const std::u16string missing = path + u".missing";
    // Only failure is required, not a particular code, along with the cleared out-parameter.
    EXPECT_NE(CreateRightsPolicyFromCustomTemplate(&made, missing.c_str(), nullptr, issuers.First()), S_OK);
    EXPECT_EQ(made, nullptr);
    // A null path or issuer yields 1, which is not a failure code to the SUCCEEDED macro. Callers
    // must compare with S_OK.
    EXPECT_EQ(CreateRightsPolicyFromCustomTemplate(&made, nullptr, nullptr, issuers.First()), 1);
    EXPECT_EQ(CreateRightsPolicyFromCustomTemplate(&made, path.c_str(), nullptr, nullptr), 1);
  });
}

}  // namespace
