// The administrator's configuration from the host's managed store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "PluginFixture.h"
#include "ScopedSetting.h"
#include "shell/QIPCPlgApp.h"
#include "win32/registry.h"

namespace {

// Writes administrator preferences into the managed registry key and the managed settings XML,
// reloads them into the global application object and checks what its getters then answer.
// SetRegistry and SetXml fill the two sources, Loaded reads them, and TearDown wipes both so that
// no value reaches the next test. A value written after a load needs another Loaded call before
// the getters are asked.
class AdminConfigTest : public qtest::PluginTest {
 protected:
  void TearDown() override {
    qtest::ScopedSetting writable("MACHINE_WRITABLE", "1");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, qhost::Host::kManagedRegistryRoot);
    std::error_code ec;
    std::filesystem::remove(qhost::Host::ManagedSettingsXmlNative(), ec);
    qtest::PluginTest::TearDown();
  }
  static void SetRegistry(const WCHAR* name, DWORD value) {
    qtest::ScopedSetting writable("MACHINE_WRITABLE", "1");
    const std::u16string key = std::u16string(qhost::Host::kManagedRegistryRoot) + u"\\RMS\\Preferences";
    HKEY handle = nullptr;
    // A failed ASSERT leaves only this helper, not the calling test, and compiles only because the
    // helper returns void.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(handle);
  }
  static void SetXml(const std::string& body) {
    const std::string path = qhost::Host::ManagedSettingsXmlNative();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Replaces the whole file, so a second call drops the earlier settings; the temporary stream
    // closes at the end of the statement, before anything reads the XML.
    std::ofstream(path) << body;
  }
  static CQIPCPlgApp& Loaded() {
    EXPECT_TRUE(theApp.LoadAdminPreferences());
    return theApp;
  }
};

// The two policies that answer -1 keep "not set" apart from a stored 0.
TEST_F(AdminConfigTest, NothingSetGivesTheDefaults) {
  CQIPCPlgApp& app = Loaded();
  EXPECT_EQ(app.GetAllowSaveAs(), 0);
  EXPECT_EQ(app.GetSaveAsCopyNamePolicy(), -1);
  EXPECT_EQ(app.GetEncryptMetadataPolicy(), -1);
  EXPECT_EQ(app.GetRmsInteroperability(), 0);
  EXPECT_EQ(app.GetDeprecatedEncryptionPolicy(), 0);
  EXPECT_FALSE(app.PrefersPpdfFormat());  // UseMicrosoftIRMV1 2
  EXPECT_FALSE(app.ShouldWarnWatermarkFormat());
  EXPECT_FALSE(IsAipSyncAuthApp());
}

// SaveAsCopyName is in both sources, 0 in the registry and 1 in the XML; the answer 0 shows that a
// stored zero still counts as set.
TEST_F(AdminConfigTest, RegistryAndManagedXmlBothServeAndTheRegistryWins) {
  SetRegistry(u"AllowSaveAs", 1);
  SetRegistry(u"SaveAsCopyName", 0);
  SetXml(
      "<ManagedSettings><Preferences>"
      "<RMSSetting SaveAsCopyName=\"1\" EncryptMetadata=\"7\"/>"
      "<RMSInteroperability Enable=\"1\"/><UseMicrosoftIRMV1 Enable=\"3\"/>"
      "<AIPSyncAuthApp Mode=\"1\"/>"
      "</Preferences></ManagedSettings>");
  CQIPCPlgApp& app = Loaded();
  EXPECT_EQ(app.GetAllowSaveAs(), 1);
  EXPECT_EQ(app.GetSaveAsCopyNamePolicy(), 0);  // the registry's value, not the XML's
  EXPECT_EQ(app.GetEncryptMetadataPolicy(), 7);
  EXPECT_EQ(app.GetRmsInteroperability(), 1);
  EXPECT_TRUE(app.PrefersPpdfFormat());  // 3 behaves like 0
  EXPECT_TRUE(IsAipSyncAuthApp());
}

TEST_F(AdminConfigTest, OutputFormatChoices) {
  struct Case {
    int value;
    bool ppdf;
    bool warnWatermark;
  };
  // 0 and 3 choose PPDF, 1 only warns, and 5, outside the known choices, ends up like the default
  // 2.
  const Case cases[] = {{0, true, false}, {1, false, true}, {2, false, false}, {3, true, false}, {5, false, false}};
  for (const auto& c : cases) {
    SetRegistry(u"UseMicrosoftIRMV1", static_cast<DWORD>(c.value));
    CQIPCPlgApp& app = Loaded();
    EXPECT_EQ(app.PrefersPpdfFormat(), c.ppdf) << c.value;
    EXPECT_EQ(app.ShouldWarnWatermarkFormat(), c.warnWatermark) << c.value;
  }
}

// The value has to be exactly 1: "1x" is not read as its leading digit. A DOCTYPE makes even Mode
// 1 count as off.
TEST_F(AdminConfigTest, AipSyncModeOtherThanOneIsOff) {
  SetXml("<ManagedSettings><Preferences><AIPSyncAuthApp Mode=\"2\"/></Preferences></ManagedSettings>");
  EXPECT_FALSE(IsAipSyncAuthApp());
  SetXml("<ManagedSettings><Preferences><AIPSyncAuthApp Mode=\"1x\"/></Preferences></ManagedSettings>");
  EXPECT_FALSE(IsAipSyncAuthApp());
  SetXml("<!DOCTYPE x><ManagedSettings><Preferences><AIPSyncAuthApp Mode=\"1\"/></Preferences></ManagedSettings>");
  EXPECT_FALSE(IsAipSyncAuthApp());
}

TEST_F(AdminConfigTest, WindowsVersionKinds) {
  struct Case {
    const char* major;
    const char* minor;
    int kind;
    bool loads;
  };
  // Kind 0 covers versions after 6.1 and still loads, so a kind of 0 is no failure; only the 5.x
  // versions refuse to load.
  const Case cases[] = {{"5", "1", 2, false}, {"5", "2", 3, false}, {"6", "0", 4, true},
                        {"6", "1", 5, true},  {"6", "2", 0, true},  {"10", "0", 0, true}};
  for (const auto& c : cases) {
    qtest::ScopedSetting major("OS_MAJOR", c.major);
    qtest::ScopedSetting minor("OS_MINOR", c.minor);
    EXPECT_EQ(GetWindowsVersionKind(), c.kind) << c.major << "." << c.minor;
    EXPECT_EQ(theApp.LoadAdminPreferences(), c.loads) << c.major << "." << c.minor;
  }
}

}  // namespace
