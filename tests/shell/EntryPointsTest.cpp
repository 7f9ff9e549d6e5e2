// Entry points, handshake, setup, token callback and the label plug-in's table.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "PluginFixture.h"
#include "StateDir.h"
#include "shell/HostHft.h"
#include "shell/PluginEntry.h"
#include "shell/QIPCPlgApp.h"
#include "win32/registry.h"
#include "win32/settings.h"

namespace {

// The version is both input and output: the entry lowers an offer above 0x10000 to 0x10000 and
// leaves a lower one alone. The comparison has to be signed, because -1 must stay -1; taken as
// unsigned it would be the largest offer and would be capped.
TEST(PlugInMain, CapsTheOfferedVersion) {
  struct Case {
    int32_t offered;
    int32_t reported;
  };
  const Case cases[] = {{0x20000, 0x10000}, {0x10001, 0x10000}, {0x10000, 0x10000},
                        {0x8000, 0x8000},   {0, 0},             {-1, -1}};
  for (const auto& c : cases) {
    int32_t version = c.offered;
    PluginHandshakeProc entry = nullptr;
    EXPECT_EQ(PlugInMain(&version, &entry), 1);
    EXPECT_EQ(version, c.reported) << std::hex << c.offered;
    EXPECT_EQ(entry, &PluginHandshake);
  }
}

TEST(PlugInMain, ReportsItsSdkVersion) { EXPECT_STREQ(QueltGetPluginSDKVersion(), "2026.2.0"); }

// A handshake record that records which entries the plug-in called.
struct RecordingHandshake {
  HostHandshake record{};
  std::vector<std::string> calls;
  // Keeps the setup entry that the plug-in registers, so that a test can call it directly after
  // the handshake.
  PluginSetupProc setup = nullptr;

  // The record's members are plain function pointers, so the lambdas cannot capture anything. They
  // get back to this object through hostData, which Of() casts back.
  RecordingHandshake() {
    // The record holds this object's address, so the object must stay where it was built. A copy
    // would still write its calls into the original.
    record.hostData = this;
    record.RegisterSetup = [](HostHandshake* self, PluginSetupProc s) {
      Of(self)->calls.push_back("RegisterSetup");
      Of(self)->setup = s;
    };
    record.GetCoreHft = [](HostHandshake* self) {
      Of(self)->calls.push_back("GetCoreHft");
      return g_coreHft;  // keep the plug-in bonded to the real host
    };
    record.GetPluginId = [](HostHandshake* self) {
      Of(self)->calls.push_back("GetPluginId");
      return g_pluginId;
    };
    record.DeclareVersion = [](HostHandshake* self, uint32_t value) {
      // The value is written in decimal here, which is why the expected list below uses to_string,
      // while the host's own journal shows the same number in hexadecimal.
      Of(self)->calls.push_back("DeclareVersion " + std::to_string(value));
    };
    record.RegisterTokenCallback = [](HostHandshake* self, PluginTokenProc) {
      Of(self)->calls.push_back("RegisterTokenCallback");
    };
  }
  static RecordingHandshake* Of(HostHandshake* self) { return static_cast<RecordingHandshake*>(self->hostData); }
};

class EntryPointsTest : public qtest::PluginTest {};

TEST_F(EntryPointsTest, HandshakeRunsInOrderAndOnlyAtItsVersion) {
  // None of these is the accepted interface version. The refusal must come before the first use of
  // the record, so the list of calls stays empty.
  for (int32_t version : {0x8000, 0x10001, 0x20000, 0}) {
    RecordingHandshake refused;
    EXPECT_EQ(PluginHandshake(version, &refused.record), 0);
    EXPECT_TRUE(refused.calls.empty());
  }
  RecordingHandshake accepted;
  ASSERT_EQ(PluginHandshake(kHostInterfaceVersion, &accepted.record), 1);
  const std::vector<std::string> expected = {"GetCoreHft", "GetPluginId", "RegisterTokenCallback", "RegisterSetup",
                                             "DeclareVersion " + std::to_string(0x0B000000)};
  // The list is compared as a whole, so an added, missing or moved call fails the test.
  EXPECT_EQ(accepted.calls, expected);
  ASSERT_NE(accepted.setup, nullptr);

  // The setup entry refuses other versions without touching the record.
  HostSetup untouched{};
  // The members of this record are null. A setup entry that used one before checking the version
  // would crash here, not merely give a wrong answer.
  for (int32_t version : {0x8000, 0x10001}) EXPECT_EQ(accepted.setup(version, &untouched), 0);
}

TEST_F(EntryPointsTest, HostRecordsHandshakeAndSetupInOrder) {
  // The bond the fixture made went through the host; replay it on a second
  // host-side bond of the same entry to read the journal.
  std::string error;
  host().ClearJournal();
  // The host refuses the duplicate name only after the handshake and setup have run, so the
  // journal still holds the complete sequence although no plug-in is returned.
  EXPECT_EQ(host().LoadPluginEntry(&PlugInMain, "second", &error), nullptr);  // same name: refused
  const auto journal = host().Journal();
  const std::vector<std::string> expected = {
      "plugin.PlugInMain offered 0x10000",
      "plugin.PlugInMain answered 0x10000",
      "handshake.GetCoreHft",
      "handshake.GetPluginId",
      "handshake.RegisterTokenCallback",
      "handshake.RegisterSetup",
      "handshake.DeclareVersion 0xB000000",
      "setup.SetNames QueltInnerPluginQueltRMS_V2 QueltRMS_V2",
      "setup.RegisterExportHfts",
      "setup.RegisterImportHfts",
      "setup.RegisterInit",
      "setup.RegisterLifecycleCallbacks",
      "setup.RegisterUnload",
  };
  // Asserted first, because the range built below would run past the end of a shorter journal.
  // Entries after the expected ones are allowed.
  ASSERT_GE(journal.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(journal.begin(), journal.begin() + expected.size()), expected);
  EXPECT_NE(error.find("already loaded"), std::string::npos) << error;
}

TEST_F(EntryPointsTest, HostRefusesAnOfferTheHandshakeDoesNotAccept) {
  std::string error;
  qhost::Host::LoadOptions options;
  // This is below the cap in PlugInMain, which passes it on unchanged. The refusal therefore comes
  // from the handshake, as the error text confirms.
  options.offeredVersion = 0x8000;
  EXPECT_EQ(host().LoadPluginEntry(&PlugInMain, "old host", &error, options), nullptr);
  EXPECT_NE(error.find("refused the handshake"), std::string::npos) << error;
}

TEST_F(EntryPointsTest, LifecycleTableOutlivesSetupAndHasItsSize) {
  ASSERT_TRUE(plugin_->hasLifecycle);
  HostCallbackTableHeader header;
  std::memcpy(&header, plugin_->lifecycle.data(), sizeof header);
  // With eight-byte pointers, 80 bytes are ten places, numbered 0 to 9, so slot 9 is the last one.
  EXPECT_EQ(header.size, 80u);
  EXPECT_EQ(header.reserved, 0u);
  // Slots 7 and 9 stay null.
  EXPECT_EQ(plugin_->lifecycle[7], nullptr);
  EXPECT_EQ(plugin_->lifecycle[9], nullptr);
  // A second build gives the same table, so a host that keeps the pointer
  // sees valid slots.
  AppLifecycleCallbacks again;
  // The table is compared byte for byte and is not cleared beforehand, so the build has to write
  // all of it, null slots included.
  BuildAppLifecycleCallbacks(&again);
  EXPECT_EQ(std::memcmp(&again, plugin_->lifecycle.data(), sizeof again), 0);
}

// Takes the data by value and ciphers that copy in place, leaving the caller's bytes alone. With a
// stream cipher one and the same operation enciphers and deciphers, so the tests use this function
// in both directions.
std::vector<uint8_t> HostCipher(std::vector<uint8_t> data, const std::string& key) {
  EXPECT_TRUE(qhost::Host::StreamCipher(reinterpret_cast<const uint8_t*>(key.data()), key.size(), data.data(),
                                        data.size()));
  return data;
}

TEST_F(EntryPointsTest, TokenCallbackCiphersWithTheSharedKey) {
  const std::vector<uint8_t> source = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  // Filled with a value that differs from the source, so that bytes the callback failed to write
  // would show up. The 13 bytes also show that the length need not be a multiple of a block size.
  std::vector<uint8_t> answer(source.size(), 0xEE);
  ASSERT_EQ(PluginTokenCallback(source.data(), answer.data(), static_cast<uint32_t>(answer.size())), 1);
  EXPECT_NE(answer, source);
  EXPECT_EQ(answer, HostCipher(source, PluginTokenKey()));
  EXPECT_EQ(HostCipher(answer, PluginTokenKey()), source);  // the host can invert it

  // A null source stands for zero bytes.
  std::vector<uint8_t> fromNull(16, 0xAB);
  // Enciphering zeros gives the bare key stream, and deciphering that must give zeros again. The
  // 0xAB fill makes sure that the buffer's old content was not taken as the source.
  ASSERT_EQ(PluginTokenCallback(nullptr, fromNull.data(), 16), 1);
  EXPECT_EQ(HostCipher(fromNull, PluginTokenKey()), std::vector<uint8_t>(16, 0));
}

// The key is looked up on each call and not kept: the same process sees the default, then the
// registry value, then the default again. Plug-in and host are checked side by side, because the
// host can undo the cipher only if both find the same key.
TEST_F(EntryPointsTest, TokenKeyComesFromTheSharedSetting) {
  EXPECT_EQ(PluginTokenKey(), kDefaultTokenKey);
  EXPECT_EQ(qhost::Host::TokenKey(), kDefaultTokenKey);

  // The machine hive accepts writes only while this setting is on, so it is switched on just for
  // the change and off again before the key is read.
  qw::SetSetting("MACHINE_WRITABLE", "1");
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTokenKeyRegistryPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const std::u16string value = u"site-specific token key";
  // A REG_SZ size is given in bytes and includes the terminator: 23 characters plus one, times
  // two, make 48 bytes.
  RegSetValueExW(key, kTokenKeyValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
  qw::ClearSetting("MACHINE_WRITABLE");

  EXPECT_EQ(PluginTokenKey(), "site-specific token key");
  EXPECT_EQ(qhost::Host::TokenKey(), "site-specific token key");
  std::vector<uint8_t> answer(8, 0);
  ASSERT_EQ(PluginTokenCallback(nullptr, answer.data(), 8), 1);
  EXPECT_EQ(HostCipher(answer, "site-specific token key"), std::vector<uint8_t>(8, 0));

  qw::SetSetting("MACHINE_WRITABLE", "1");
  // The registry value would outlast this test and change the key for the tests that expect the
  // default one.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kTokenKeyRegistryPath);
  qw::ClearSetting("MACHINE_WRITABLE");
  EXPECT_EQ(PluginTokenKey(), kDefaultTokenKey);
}

class LabelTableImport : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    // The table pointer is global and may be left from an earlier test. Starting from null makes
    // each import do its look-up.
    g_rivEzeruHft = nullptr;
  }
  // Counts journal entries equal to the whole text; an entry that merely contains it does not
  // count.
  int Count(const std::string& event) {
    const auto journal = host().Journal();
    return static_cast<int>(std::count(journal.begin(), journal.end(), event));
  }
};

TEST_F(LabelTableImport, MissingSiblingIsNotAnError) {
  host().SetPluginsFolderNative(qtest::MakeScratchDir("empty-plugins"));
  EXPECT_FALSE(theApp.ImportRivEzeruHft());
  EXPECT_EQ(g_rivEzeruHft, nullptr);
  // The import looks for the table, tries to load the sibling, and looks once more. A failed load
  // does not skip the second look, so both searches are in the journal.
  EXPECT_EQ(Count("hft.Find RIVEzeru Extension HFT v1"), 2);
  EXPECT_EQ(Count("plugins.Load QueltInnerPluginRIVEzeru"), 1);
}

// Runs before any test installs the sibling, so its table is not published yet.
TEST_F(LabelTableImport, SiblingIsLoadedOnDemandThenFoundDirectly) {
  // Once the sibling is loaded its table can be found at the first look, and the path that loads
  // it on demand could no longer be tested.
  ASSERT_EQ(host().FindPlugin("QueltInnerPluginRIVEzeru"), nullptr);
  const std::string folder = qtest::MakeScratchDir("plugins");
  // The folder holds just this one plug-in, so whatever gets loaded from it can only be the
  // sibling.
  std::filesystem::copy_file(std::string(QUELT_PLUGIN_DIR) + "/QueltInnerPluginRIVEzeru.qpi",
                             folder + "/QueltInnerPluginRIVEzeru.qpi");
  host().SetPluginsFolderNative(folder);

  EXPECT_TRUE(theApp.ImportRivEzeruHft());
  ASSERT_NE(g_rivEzeruHft, nullptr);
  EXPECT_EQ(Count("plugins.Load QueltInnerPluginRIVEzeru"), 1);
  EXPECT_EQ(Count("hft.Find RIVEzeru Extension HFT v1"), 2);

  // Entries 0 and 1 answer as the label plug-in's settings say.
  using LabelEntry = int32_t (*)(HostDocument);
  // A table entry carries no type, so the cast must match the real signature; the compiler cannot
  // check it.
  auto isProtected = reinterpret_cast<LabelEntry>(HftEntry(g_rivEzeruHft, 0));
  auto allow = reinterpret_cast<LabelEntry>(HftEntry(g_rivEzeruHft, 1));
  ASSERT_TRUE(isProtected && allow);
  EXPECT_EQ(isProtected(nullptr), 0);
  EXPECT_EQ(allow(nullptr), 1);
  // The same two pointers give the opposite answers after the settings change, so the label
  // plug-in reads its settings on each call.
  qw::SetSetting("LABEL_PROTECTED", "1");
  qw::SetSetting("LABEL_ALLOW_PROTECT", "0");
  EXPECT_EQ(isProtected(nullptr), 1);
  EXPECT_EQ(allow(nullptr), 0);
  qw::ClearSetting("LABEL_PROTECTED");
  qw::ClearSetting("LABEL_ALLOW_PROTECT");

  // Once published, the first look-up finds it and nothing is loaded.
  host().ClearJournal();
  // Forgets the pointer while the table stays published, so the import has to search again. One
  // search and no load show that the first look was enough.
  g_rivEzeruHft = nullptr;
  EXPECT_TRUE(theApp.ImportRivEzeruHft());
  EXPECT_EQ(Count("hft.Find RIVEzeru Extension HFT v1"), 1);
  EXPECT_EQ(Count("plugins.Load QueltInnerPluginRIVEzeru"), 0);
}

}  // namespace
