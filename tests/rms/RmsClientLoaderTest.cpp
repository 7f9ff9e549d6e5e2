// Loading and verifying the RMS client, the download offer, and the exported
// table "RMS Extension HFT".
//
// The client, once in the process, never leaves it; every case that loads it
// therefore runs in a forked child, and this process never loads it itself.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "PluginFixture.h"
#include "FreshProcess.h"
#include "StateDir.h"
#include "msipc/diagnostics.h"
#include "rms/RmsClientApi.h"
#include "rms/RmsClientLoader.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"
#include "win32/shell.h"
#include "win32/text.h"

namespace {

using qtest::InFreshProcess;
using qtest::RunChild;

constexpr int32_t kYes = 6;
constexpr int32_t kNo = 7;
// The message box flags for Yes and No buttons, 0x04, together with the question icon, 0x20.
constexpr UINT kYesNoQuestion = 0x24;
constexpr UINT kWarningIcon = 0x30;
// The HRESULT form of Win32 error 126, module not found. It means that the folder was read but the
// client could not be loaded from it, while kFileNotFound, from error 2, means that no location is
// registered.
constexpr HRESULT kModuleNotFound = static_cast<HRESULT>(0x8007007Eu);
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002u);
// The address expected when neither the link service nor the distributor is set; SetUp clears both
// settings so that it applies.
constexpr char16_t kDefaultDownloadUrl[] =
    u"https://link.quelt.com/go.php?title=ad_rms_sdk_x64&language=en_us&distributor=Quelt";
constexpr char16_t kClientMissingText[] =
    u"To use Information Rights Management (IRM), you need to install the latest version of the Windows Rights "
    u"Management client. Would you like to download it now?";

// Two invented handles, so a test can protect both, release one and see that the other keeps its
// state.
const HWND kWindowA = reinterpret_cast<HWND>(uintptr_t{0x51A0});
const HWND kWindowB = reinterpret_cast<HWND>(uintptr_t{0x51B0});

// Ends in a backslash because the tests append the file name directly; ProgramFilesClientFolder
// has none, and its users add one.
std::u16string BuiltClientFolder() { return qw::NativePathToWin(MSIPC_INSTALL_DIR) + u"\\"; }

std::u16string ProgramFilesClientFolder() {
  return qw::ProgramFilesFolder() + u"\\Active Directory Rights Management Services Client 2.1";
}

// Machine values are read-only for the plug-in; the test writes them as an
// installer would.
class MachineWrites {
 public:
  // Writing is allowed for as long as the object lives, also when an ASSERT leaves the function
  // early. Do not nest these: the inner destructor clears the setting instead of restoring it,
  // which would end the outer permission too.
  MachineWrites() { qw::SetSetting("MACHINE_WRITABLE", "1"); }
  ~MachineWrites() { qw::ClearSetting("MACHINE_WRITABLE"); }
};

// size counts bytes. A failed ASSERT leaves only this helper, so the test is marked as failed but
// the caller carries on.
void SetMachineValue(const char16_t* keyPath, const char16_t* name, DWORD type, const void* data, DWORD size) {
  MachineWrites writable;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(key);
}

void SetMachineText(const char16_t* keyPath, const char16_t* name, const std::u16string& text) {
  // The stored size includes the terminating zero, as REG_SZ expects: "redirect" has 8 characters
  // and takes (8 + 1) * 2 = 18 bytes.
  SetMachineValue(keyPath, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

void DeleteMachineKey(const char16_t* keyPath) {
  MachineWrites writable;
  // Takes the key with everything below it. The result is ignored because the key is often absent,
  // for example when SetUp runs first.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, keyPath);
}

void SetInstallLocation(const std::u16string& folder) {
  SetMachineText(kMsipcRegistryKey, kMsipcInstallLocationValue, folder);
}

void SetIdentity(const std::u16string& clientId, const std::u16string& redirect) {
  SetMachineText(kAppIdentityRegistryKey, kAppIdentityClientIdValue, clientId);
  SetMachineText(kAppIdentityRegistryKey, kAppIdentityRedirectValue, redirect);
}

// Puts a client file of that version under the Program Files folder, where
// the version is read first.
void InstallClientCopy(const std::string& version) {
  const std::u16string folder = ProgramFilesClientFolder();
  // Fails when the folder is already there, which is fine; if it is missing for another reason,
  // the copy below reports it.
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::u16string source = qw::NativePathToWin(std::string(MSIPC_VERSIONS_DIR) + "/" + version + "/msipc.dll");
  // FALSE lets the copy replace a client file left from an earlier version.
  ASSERT_TRUE(CopyFileW(source.c_str(), (folder + u"\\msipc.dll").c_str(), FALSE)) << version;
}

void RemoveClientCopy() { DeleteFileW((ProgramFilesClientFolder() + u"\\msipc.dll").c_str()); }

// Only looks the module up and returns null when it is absent, so asking never loads the client.
HMODULE ClientModule() { return GetModuleHandleW(u"MSIPC.dll"); }

// What the loaded client was told about the application.
struct AppIdentity {
  DWORD registrations = 0;
  std::u16string clientId;
  std::u16string redirectUrl;
};

// Works only where the client is loaded, which means inside a child process. It asks the client
// itself, so it shows what really arrived there and not what the loader believes it sent.
AppIdentity ClientAppIdentity() {
  AppIdentity identity;
  auto get = reinterpret_cast<PFN_MsipcGetAppIdentity>(GetProcAddress(ClientModule(), "MsipcGetAppIdentity"));
  auto release = reinterpret_cast<PFN_IpcFreeMemory>(GetProcAddress(ClientModule(), "IpcFreeMemory"));
  EXPECT_NE(get, nullptr);
  EXPECT_NE(release, nullptr);
  // ASSERT cannot be used in a function that returns a value, so this return keeps a missing
  // export from being called. The EXPECTs above have already marked the test as failed.
  if (!get || !release) return identity;
  LPWSTR clientId = nullptr;
  LPWSTR redirectUrl = nullptr;
  EXPECT_EQ(get(&identity.registrations, &clientId, &redirectUrl), S_OK);
  // The client owns the memory of both texts, so they are copied before release hands them back. A
  // null text is read as empty.
  identity.clientId = clientId ? clientId : u"";
  identity.redirectUrl = redirectUrl ? redirectUrl : u"";
  release(clientId);
  release(redirectUrl);
  return identity;
}

// Needs a loaded client, like ClientAppIdentity. If the export is missing the answer is false, but
// the EXPECT has then recorded a failure, so a test that expects false does not pass by accident.
bool IsWindowProtected(HWND window) {
  auto query = reinterpret_cast<PFN_MsipcIsWindowProtected>(GetProcAddress(ClientModule(), "MsipcIsWindowProtected"));
  EXPECT_NE(query, nullptr);
  BOOL isProtected = FALSE;
  DWORD count = 0;
  if (query) {
    EXPECT_EQ(query(window, &isProtected, &count), S_OK);
  }
  return isProtected != FALSE;
}

class RmsClientLoaderTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    // Children are forked from this process and would inherit a client loaded here, together with
    // its marks, so no case could start from the unloaded state.
    ASSERT_EQ(ClientModule(), nullptr) << "the client must only ever be loaded in child processes";
    ASSERT_FALSE(theApp.m_msipcLoaded.load());
    ASSERT_FALSE(theApp.m_msipcVerified.load());
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    ASSERT_NE(g_resourceProvider, nullptr);
    // The deletes come first because the install location lives under the first of these keys and
    // would be lost if it were written earlier. Without the identity key a test starts
    // unconfigured and calls SetIdentity if it needs one.
    DeleteMachineKey(kMsipcRegistryKey);
    DeleteMachineKey(kAppIdentityRegistryKey);
    SetInstallLocation(BuiltClientFolder());
    // A copy under Program Files would take precedence when the version is read and change the
    // result of tests that expect the built client.
    RemoveClientCopy();
    qw::ClearSetting("HOST_APP_LINK_SERVICE_URL");
    qw::ClearSetting("HOST_DISTRIBUTOR");
    qw::ClearShellOpenRequests();
  }
  void TearDown() override {
    // Pairs with HostLangCreateTranslator in SetUp; the pointer is cleared so that nothing keeps
    // using the destroyed translator.
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    RemoveClientCopy();
    qtest::PluginTest::TearDown();
  }

  // A registered folder that exists but holds no client.
  void RegisterEmptyFolder() {
    // Keeps the registration valid, so the failure comes from loading, kModuleNotFound, and not
    // from the registry.
    SetInstallLocation(qw::NativePathToWin(qtest::MakeScratchDir("no-client")) + u"\\");
  }

  // Returns whole journal entries, prefix included: "ext.LogUrl ", then the tag, a space and the
  // address.
  std::vector<std::string> LoggedUrls() {
    std::vector<std::string> urls;
    for (const auto& event : host().Journal())
      if (event.rfind("ext.LogUrl ", 0) == 0) urls.push_back(event);
    return urls;
  }
};

TEST_F(RmsClientLoaderTest, LoadsTheClientFromTheRegisteredFolderOnce) {
  InFreshProcess([] {
    EXPECT_EQ(LoadMsipcClientLibrary(), S_OK);
    EXPECT_NE(ClientModule(), nullptr);
    // The binding table is filled from the loaded client.
    EXPECT_NE(g_rmsClientApi.IpcProtectWindow.load(), nullptr);
    EXPECT_NE(g_rmsClientApi.IpcSetGlobalProperty.load(), nullptr);
    EXPECT_TRUE(theApp.m_msipcLoadedByUs.load());
    // A load alone sets neither mark.
    EXPECT_FALSE(theApp.m_msipcLoaded.load());
    EXPECT_FALSE(theApp.m_msipcVerified.load());
    // The second call reports the client as already loaded even though the first load was our own.
    // Callers must treat this code as a usable client and not as a failure.
    EXPECT_EQ(LoadMsipcClientLibrary(), kMsipcAlreadyLoaded);
  });
}

TEST_F(RmsClientLoaderTest, AClientLoadedElsewhereIsBoundButReportedAsAlreadyLoaded) {
  InFreshProcess([] {
    ASSERT_NE(LoadLibraryW((BuiltClientFolder() + u"MSIPC.dll").c_str()), nullptr);
    // Loading the module alone fills no bindings; that happens in LoadMsipcClientLibrary, even
    // when it finds the client already there.
    EXPECT_EQ(g_rmsClientApi.IpcProtectWindow.load(), nullptr);
    EXPECT_EQ(LoadMsipcClientLibrary(), kMsipcAlreadyLoaded);
    EXPECT_NE(g_rmsClientApi.IpcProtectWindow.load(), nullptr);
    // This mark separates our own load from a foreign one. Verification later treats the two
    // differently, as the tests on identity registration show.
    EXPECT_FALSE(theApp.m_msipcLoadedByUs.load());
  });
}

// Runs without a child process because every case fails before a module is loaded; the null check
// of ClientModule in the loop guards this.
TEST_F(RmsClientLoaderTest, RegistrationAndLoaderFailuresAreHresultsAndLoadNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    HRESULT expected;
  };
  const DWORD number = 7;
  const std::u16string folder = BuiltClientFolder();
  const std::vector<Case> cases = {
      {"REG_DWORD location",
       [&] { SetMachineValue(kMsipcRegistryKey, kMsipcInstallLocationValue, REG_DWORD, &number, sizeof number); },
       kMsipcLocationNotText},
      {"REG_BINARY location",
       [&] {
         // The bytes are those of a valid folder, so only the value's type can be the reason for
         // the refusal.
         SetMachineValue(kMsipcRegistryKey, kMsipcInstallLocationValue, REG_BINARY, folder.c_str(),
                         static_cast<DWORD>(folder.size() * 2));
       },
       kMsipcLocationNotText},
      {"no value",
       [&] {
         // Leaves the key in place with an unrelated value. A missing value and a missing key must
         // give the same error.
         DeleteMachineKey(kMsipcRegistryKey);
         SetMachineText(kMsipcRegistryKey, u"Other", u"x");
       },
       kFileNotFound},
      {"no key", [&] { DeleteMachineKey(kMsipcRegistryKey); }, kFileNotFound},
      {"folder without the client", [&] { RegisterEmptyFolder(); }, kModuleNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from a valid location and recreates the key that an earlier case may have
    // deleted, so a failure comes from this case's own change.
    SetInstallLocation(folder);
    c.arrange();
    EXPECT_EQ(LoadMsipcClientLibrary(), c.expected);
    EXPECT_EQ(ClientModule(), nullptr);
    EXPECT_FALSE(theApp.m_msipcLoadedByUs.load());
  }
  // LoadMsipcClientLibrary reports by return value alone; the prompt belongs to
  // QVerifyMSIPCClient.
  EXPECT_TRUE(host().MessageBoxes().empty());
}

TEST_F(RmsClientLoaderTest, AMissingClientOffersTheDownloadPageAndOpensItOnlyOnYes) {
  RegisterEmptyFolder();
  for (const int32_t answer : {kYes, kNo}) {
    SCOPED_TRACE(answer == kYes ? "Yes" : "No");
    host().ClearMessageBoxes();
    host().ClearJournal();
    qw::ClearShellOpenRequests();
    // The answer must be waiting before the call, because the box is shown and answered inside it.
    host().QueueMessageBoxAnswer({answer, false});

    // The user's answer does not change the result: opening the download page does not make the
    // client available, so Yes returns the load error just as No does.
    EXPECT_EQ(QVerifyMSIPCClient(host().MainWindow()), kModuleNotFound);

    const auto boxes = host().MessageBoxes();
    // An ASSERT, since boxes[0] is read right after it.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kClientMissingText);
    EXPECT_EQ(boxes[0].flags, kYesNoQuestion);
    EXPECT_EQ(boxes[0].caption, host().Title());
    EXPECT_EQ(boxes[0].owner, host().MainWindow());
    // A failure leaves the marks clear, so the next call tries again.
    EXPECT_FALSE(theApp.m_msipcVerified.load());
    const auto opened = qw::ShellOpenRequests();
    if (answer == kYes) {
      ASSERT_EQ(opened.size(), 1u);
      EXPECT_EQ(opened[0].file, kDefaultDownloadUrl);
      EXPECT_EQ(opened[0].verb, u"open");
      EXPECT_EQ(opened[0].showCommand, SW_SHOWNORMAL);
      EXPECT_EQ(LoggedUrls(), std::vector<std::string>{"ext.LogUrl RMS Plugin->QVerifyMSIPCClient " +
                                                       qw::WideToUtf8(kDefaultDownloadUrl)});
    } else {
      EXPECT_TRUE(opened.empty());
      EXPECT_TRUE(LoggedUrls().empty());
    }
  }
}

TEST_F(RmsClientLoaderTest, VerifyingWithoutPromptShowsNothing) {
  RegisterEmptyFolder();
  // Called twice to show that a failure is not remembered as success and that a repeated attempt
  // stays silent too.
  EXPECT_EQ(VerifyMsipcClientWithoutPrompt(), kModuleNotFound);
  EXPECT_EQ(VerifyMsipcClientWithoutPrompt(), kModuleNotFound);
  EXPECT_TRUE(host().MessageBoxes().empty());
  EXPECT_TRUE(qw::ShellOpenRequests().empty());
  // The validity check fails the same way without verification.
  EXPECT_EQ(QSCheckMSIPCClientValid(host().MainWindow()), 1);
  EXPECT_TRUE(host().MessageBoxes().empty());
}

TEST_F(RmsClientLoaderTest, TheDownloadAddressComesFromTheHostAndOnlyWebAddressesAreOpened) {
  struct Case {
    const char* service;
    const char* distributor;
    std::u16string expected;
    bool opened;
  };
  // The slash before go.php is added only when the service address lacks one, so the first two
  // rows both end up with a single slash. The scheme is compared without regard to case, which
  // lets HTTP through. A file address and an empty service still produce a text, but it is not
  // opened.
  const std::vector<Case> cases = {
      {"https://links.example.test/", "Example Reseller",
       u"https://links.example.test/go.php?title=ad_rms_sdk_x64&language=en_us&distributor=Example Reseller", true},
      {"HTTP://links.example.test", "X",
       u"HTTP://links.example.test/go.php?title=ad_rms_sdk_x64&language=en_us&distributor=X", true},
      {"file:///bin/sh", "X", u"file:///bin/sh/go.php?title=ad_rms_sdk_x64&language=en_us&distributor=X", false},
      {"", "X", u"/go.php?title=ad_rms_sdk_x64&language=en_us&distributor=X", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    qw::SetSetting("HOST_APP_LINK_SERVICE_URL", c.service);
    qw::SetSetting("HOST_DISTRIBUTOR", c.distributor);
    host().ClearJournal();
    qw::ClearShellOpenRequests();
    EXPECT_EQ(MsipcDownloadUrl(), c.expected);
    OpenMsipcDownloadPage(u"tag");
    // The address is logged in every row, also when it is then not opened.
    EXPECT_EQ(LoggedUrls(), std::vector<std::string>{"ext.LogUrl tag " + qw::WideToUtf8(c.expected)});
    EXPECT_EQ(qw::ShellOpenedUrls(), c.opened ? std::vector<std::u16string>{c.expected} : std::vector<std::u16string>{});
  }
}

TEST_F(RmsClientLoaderTest, VersionTextsParseAndDecideValidityAndIdentity) {
  struct Case {
    std::u16string text;
    MsipcVersion parsed;
    bool valid;
    bool takesIdentity;
  };
  const std::vector<Case> cases = {
      {u"1.0.623.20", {1, 0, 623, 20}, true, false},
      {u"1.0.623.19", {1, 0, 623, 19}, false, false},
      {u"1.0.622.999", {1, 0, 622, 999}, false, false},
      {u"1.0.624.0", {1, 0, 624, 0}, true, false},
      {u"1.0.2190.9", {1, 0, 2190, 9}, true, false},
      {u"1.0.2191.0", {1, 0, 2191, 0}, true, true},
      {u"1.1.0.0", {1, 1, 0, 0}, true, true},
      {u"2.0.0.0", {2, 0, 0, 0}, true, true},
      {u"0.0.0.0", {0, 0, 0, 0}, false, true},
      // Parts that do not parse stay 0, and so do all after them.
      {u"1.2", {1, 2, 0, 0}, true, true},
      {u"1.x.3.4", {1, 0, 0, 0}, false, false},
      {u"", {0, 0, 0, 0}, false, true},
      {u"99999999999.0.0.0", {2147483647, 0, 0, 0}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(qw::WideToUtf8(c.text));
    const MsipcVersion v = ParseMsipcVersion(c.text);
    EXPECT_EQ(v.major, c.parsed.major);
    EXPECT_EQ(v.minor, c.parsed.minor);
    EXPECT_EQ(v.build, c.parsed.build);
    EXPECT_EQ(v.revision, c.parsed.revision);
    EXPECT_EQ(IsMsipcVersionValid(v), c.valid);
    EXPECT_EQ(MsipcVersionTakesAppIdentity(v), c.takesIdentity);
  }
}

TEST_F(RmsClientLoaderTest, TheVersionIsReadUnderProgramFilesFirstThenInTheRegisteredFolder) {
  // Nothing lies under Program Files yet, so this version comes from the registered folder. The
  // empty u"" joins with the macro's literal and makes the whole text char16_t.
  EXPECT_EQ(ReadMsipcClientVersionText(), u"" MSIPC_BUILD_VERSION);
  InstallClientCopy("1.0.623.19");
  // The built client is still registered, so this result shows which place wins when both hold a
  // client.
  EXPECT_EQ(ReadMsipcClientVersionText(), u"1.0.623.19");
  RemoveClientCopy();
  RegisterEmptyFolder();
  // With no client in either place the reader returns a text and not an error; it parses to a
  // version that IsMsipcVersionValid rejects.
  EXPECT_EQ(ReadMsipcClientVersionText(), u"0.0.0.0");
}

TEST_F(RmsClientLoaderTest, TheValidityCheckOffersTheDownloadForAnOldClient) {
  // One revision below the minimum. Only the version is read from this copy; the client that gets
  // loaded is still the built one from the registered folder.
  InstallClientCopy("1.0.623.19");
  InFreshProcess([this] {
    host().QueueMessageBoxAnswer({kYes, false});
    // Here 1 means that the client cannot be used and 0 that it can.
    EXPECT_EQ(QSCheckMSIPCClientValid(host().MainWindow()), 1);
    EXPECT_EQ(host().MessageBoxes().size(), 1u);
    EXPECT_EQ(qw::ShellOpenedUrls(), std::vector<std::u16string>{kDefaultDownloadUrl});
    EXPECT_EQ(LoggedUrls(), std::vector<std::string>{"ext.LogUrl RMS Plugin->QSCheckMSIPCClientValid " +
                                                     qw::WideToUtf8(kDefaultDownloadUrl)});
    // The client itself loaded and was verified; only its version is too old.
    EXPECT_TRUE(theApp.m_msipcVerified.load());
  });
  RemoveClientCopy();
  // A new child is needed because the first one is already verified. Those marks died with it, so
  // this one loads and verifies from the start, now with the version of the built client.
  InFreshProcess([this] {
    EXPECT_EQ(QSCheckMSIPCClientValid(host().MainWindow()), 0);
    EXPECT_TRUE(host().MessageBoxes().empty());
  });
}

TEST_F(RmsClientLoaderTest, TheFirstVerificationRegistersTheIdentityOnce) {
  // Written before the child starts, because the identity is registered during the first
  // verification and not added afterwards.
  SetIdentity(u"0d3f6c1e-7a41-4c55-9d0a-5c2e8b7f1a90", u"quelt-vavuzo://rms");
  InFreshProcess([this] {
    EXPECT_EQ(QVerifyMSIPCClient(host().MainWindow()), S_OK);
    EXPECT_TRUE(theApp.m_msipcVerified.load());
    // The two marks are independent: verification sets only m_msipcVerified, while m_msipcLoaded
    // is set through entry 0 of the exported table.
    EXPECT_FALSE(theApp.m_msipcLoaded.load());
    EXPECT_EQ(VerifyMsipcClientWithoutPrompt(), S_OK);
    EXPECT_EQ(VerifyMSIPCClientForDialogParent(), S_OK);
    const AppIdentity identity = ClientAppIdentity();
    // Three successful calls through three different functions, but one registration: the later
    // calls rely on the mark left by the first.
    EXPECT_EQ(identity.registrations, 1u);
    EXPECT_EQ(identity.clientId, u"0d3f6c1e-7a41-4c55-9d0a-5c2e8b7f1a90");
    EXPECT_EQ(identity.redirectUrl, u"quelt-vavuzo://rms");
    EXPECT_TRUE(host().MessageBoxes().empty());
  });
}

TEST_F(RmsClientLoaderTest, IdentityRegistrationFollowsTheClientVersionAndTheConfiguration) {
  struct Case {
    const char* name;
    const char* copy;  // client version under Program Files, or null for the built one
    bool configured;
    DWORD registrations;
  };
  const std::vector<Case> cases = {
      {"1.0.2190.9", "1.0.2190.9", true, 0},
      {"1.0.2191.0", "1.0.2191.0", true, 1},
      {"not configured", nullptr, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the identity of the round before; otherwise the unconfigured row would still find
    // one and register it.
    DeleteMachineKey(kAppIdentityRegistryKey);
    if (c.configured) SetIdentity(u"id", u"redirect");
    RemoveClientCopy();
    if (c.copy) InstallClientCopy(c.copy);
    InFreshProcess([&] {
      // Verification succeeds in every row, so a client too old for the identity or a missing
      // configuration is no error, only a reason not to register.
      EXPECT_EQ(VerifyMsipcClientWithoutPrompt(), S_OK);
      EXPECT_TRUE(theApp.m_msipcVerified.load());
      EXPECT_EQ(ClientAppIdentity().registrations, c.registrations);
    });
  }
}

TEST_F(RmsClientLoaderTest, AClientAnotherComponentLoadedIsUsedButNotVerified) {
  SetIdentity(u"id", u"redirect");
  InFreshProcess([this] {
    ASSERT_NE(LoadLibraryW((BuiltClientFolder() + u"MSIPC.dll").c_str()), nullptr);
    // The second round shows that the S_OK of the first did not turn into a verified mark.
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(QVerifyMSIPCClient(host().MainWindow()), S_OK);
      EXPECT_FALSE(theApp.m_msipcVerified.load());
    }
    // An identity is configured, so the zero comes from the foreign load and not from missing
    // settings.
    EXPECT_EQ(ClientAppIdentity().registrations, 0u);
    EXPECT_TRUE(host().MessageBoxes().empty());
  });
}

TEST_F(RmsClientLoaderTest, OurOwnEarlierLoadStillGetsVerifiedWithTheIdentity) {
  SetIdentity(u"id", u"redirect");
  InFreshProcess([] {
    // Loads the client without registering anything. Because the load is our own, the verification
    // below still registers the identity, unlike after a foreign load.
    ASSERT_TRUE(theApp.EnsureMsipcLoaded());
    EXPECT_EQ(ClientAppIdentity().registrations, 0u);
    EXPECT_FALSE(theApp.m_msipcVerified.load());
    EXPECT_EQ(VerifyMsipcClientWithoutPrompt(), S_OK);
    EXPECT_TRUE(theApp.m_msipcVerified.load());
    EXPECT_EQ(ClientAppIdentity().registrations, 1u);
  });
}

TEST_F(RmsClientLoaderTest, TheExportedTableHasThreeEntries) {
  Hft table = host().FindHft(kRmsExtensionHftName, kRmsExtensionHftVersion);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(host().GetHftEntry(table, 0), reinterpret_cast<void*>(&RmsExtHftEnsureMsipc));
  EXPECT_EQ(host().GetHftEntry(table, 1), reinterpret_cast<void*>(&RmsExtHftProtectWindow));
  EXPECT_EQ(host().GetHftEntry(table, 2), reinterpret_cast<void*>(&RmsExtHftUnprotectWindow));
  // An index just past the last entry gives null, which fixes the table's length at three. The
  // order is part of the contract, as callers pick entries by number.
  EXPECT_EQ(host().GetHftEntry(table, 3), nullptr);
}

TEST_F(RmsClientLoaderTest, WindowEntriesActOnlyAfterEntryZeroSucceeded) {
  SetIdentity(u"id", u"redirect");
  Hft table = host().FindHft(kRmsExtensionHftName, kRmsExtensionHftVersion);
  ASSERT_NE(table, nullptr);
  const auto ensure = reinterpret_cast<RmsExtHftEnsureMsipcProc>(HftEntry(table, 0));
  const auto protect = reinterpret_cast<RmsExtHftWindowProc>(HftEntry(table, 1));
  const auto unprotect = reinterpret_cast<RmsExtHftWindowProc>(HftEntry(table, 2));
  InFreshProcess([&] {
    // Another component's load binds the client, but the entries still wait
    // for entry 0.
    ASSERT_NE(LoadLibraryW((BuiltClientFolder() + u"MSIPC.dll").c_str()), nullptr);
    // Fills the bindings, so the protect call below has a working function behind it and its lack
    // of effect can come only from the entry's own check.
    ASSERT_EQ(LoadMsipcClientLibrary(), kMsipcAlreadyLoaded);
    protect(kWindowA);
    EXPECT_FALSE(IsWindowProtected(kWindowA));

    // Entry 0 accepts a client that another component loaded; it sets m_msipcLoaded, and from then
    // on the window entries act.
    EXPECT_TRUE(ensure());
    EXPECT_TRUE(theApp.m_msipcLoaded.load());
    protect(kWindowA);
    protect(kWindowB);
    EXPECT_TRUE(IsWindowProtected(kWindowA));
    unprotect(kWindowA);
    EXPECT_FALSE(IsWindowProtected(kWindowA));
    // Protection is kept per window, so releasing A must leave B protected.
    EXPECT_TRUE(IsWindowProtected(kWindowB));
    // Entry 0 neither verifies nor registers the application.
    EXPECT_FALSE(theApp.m_msipcVerified.load());
    EXPECT_EQ(ClientAppIdentity().registrations, 0u);
  });
}

TEST_F(RmsClientLoaderTest, EntryZeroFailsWithoutTheClientAndTriesAgainLater) {
  RegisterEmptyFolder();
  InFreshProcess([] {
    // A failed attempt leaves m_msipcLoaded clear, so the next call reads the registry again and
    // picks up the location corrected in between.
    EXPECT_FALSE(RmsExtHftEnsureMsipc());
    EXPECT_FALSE(theApp.m_msipcLoaded.load());
    SetInstallLocation(BuiltClientFolder());
    EXPECT_TRUE(RmsExtHftEnsureMsipc());
    EXPECT_TRUE(theApp.m_msipcLoaded.load());
    EXPECT_TRUE(theApp.m_msipcLoadedByUs.load());
    RmsExtHftProtectWindow(kWindowA);
    EXPECT_TRUE(IsWindowProtected(kWindowA));
  });
  EXPECT_TRUE(host().MessageBoxes().empty());
}

// Replaces the host's answer so that every document counts as remote.
BOOL RemoteDocument(HostDocument) { return TRUE; }

TEST_F(RmsClientLoaderTest, OnlyLocalDocumentsMayBeProtected) {
  // An invented handle that is not null; the replaced host entry ignores it.
  HostDocument document = reinterpret_cast<HostDocument>(uintptr_t{0xD0C});
  // A missing document is refused without a message: the one box counted at the end belongs to the
  // remote document.
  EXPECT_EQ(RequireLocalDocument(nullptr, host().MainWindow()), 1);
  // The host has no documents yet, so it cannot say a document is remote.
  EXPECT_EQ(RequireLocalDocument(document, host().MainWindow()), 0);

  host().Define<qhost::entries::HostDocIsRemote>(&RemoteDocument);
  // Queued just before the only call here that is expected to show a box.
  host().QueueMessageBoxAnswer({1, false});
  EXPECT_EQ(RequireLocalDocument(document, host().MainWindow()), 1);
  host().Undefine(26, 54);
  const auto boxes = host().MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"To encrypt this document with AD RMS, please save it locally.");
  EXPECT_EQ(boxes[0].flags, kWarningIcon);
  EXPECT_EQ(boxes[0].owner, host().MainWindow());
}

}  // namespace
