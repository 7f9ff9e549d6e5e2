// Application data of licences: the watermark and extended-policy entries,
// their order through a signed licence of the real RMS client stand-in, and
// the dynamic-revocation extension.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "PluginFixture.h"
#include "FreshProcess.h"
#include "MsipcInstall.h"
#include "StateDir.h"
#include "rms/CQSDataProcess.h"
#include "rms/LicenceAppData.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsClientApi.h"
#include "rms/RmsClientLoader.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace {

using qtest::InFreshProcess;
using qtest::RunChild;

// A string without a buffer counts as empty here, since building a std::u16string from a null
// pointer is undefined.
std::u16string Text(WStr text) { return HostWideStringGetBuffer(text) ? HostWideStringGetBuffer(text) : u""; }

class LicenceAppDataTest : public qtest::PluginTest {
 protected:
  // A policy without a licence handle: the client is not loaded here.
  static std::unique_ptr<RightsPolicy> NewPolicy() {
    // The cast gives the null pointer its type, so the constructor that takes a template issuer is
    // chosen. The result in hr is not looked at, as these tests use only the entries kept in
    // memory.
    HRESULT hr = S_OK;
    return std::make_unique<RightsPolicy>(static_cast<const IPC_TEMPLATE_ISSUER*>(nullptr), &hr);
  }
};

TEST_F(LicenceAppDataTest, EntriesAreAppendedAndFoundFromTheLast) {
  auto policy = NewPolicy();
  // AddAppData answers 0 when it has added the entry and 1 when it refuses. An empty value, an
  // empty name and a null name are refused, and the count stays 0.
  EXPECT_EQ(policy->AddAppData(u"QXRMSDWM-", u"", 0), 1);
  EXPECT_EQ(policy->AddAppData(u"", u"x", 0), 1);
  EXPECT_EQ(policy->AddAppData(nullptr, u"x", 0), 1);
  int32_t count = -1;
  policy->GetAppDataCount(&count);
  EXPECT_EQ(count, 0);
  std::u16string name;
  std::u16string value;
  EXPECT_EQ(policy->FindDynamicWatermark(&name, &value), 1);

  // An LCID of 0 stands for the system's, here 1036, while an explicit 1031 is kept. The setting
  // is cleared before the entries are read back, so the 1036 found later was fixed when the entry
  // was added.
  qw::SetSetting("SYSTEM_LCID", "1036");
  EXPECT_EQ(policy->AddAppData(u"QXRMSDWM-A", u"first", 0), 0);
  EXPECT_EQ(policy->AddAppData(u"QXRMSDWM-B", u"second", 1031), 0);
  EXPECT_EQ(policy->AddAppData(u"Note", u"one", 0), 0);
  EXPECT_EQ(policy->AddAppData(u"Note", u"two", 0), 0);
  qw::ClearSetting("SYSTEM_LCID");

  policy->GetAppDataCount(&count);
  ASSERT_EQ(count, 4);
  AppDataEntry* entry = nullptr;
  ASSERT_EQ(policy->GetAppDataAt(0, &entry), 0);
  EXPECT_EQ(entry->lcid, 1036u);
  ASSERT_EQ(policy->GetAppDataAt(1, &entry), 0);
  EXPECT_EQ(entry->lcid, 1031u);
  // Four entries have the indexes 0 to 3, so 4 and -1 are the nearest values outside the range.
  EXPECT_EQ(policy->GetAppDataAt(4, &entry), 1);
  EXPECT_EQ(policy->GetAppDataAt(-1, &entry), 1);

  // The search runs from the end, so the later of the two watermarks is found. The prefix is cut
  // off the name: "QXRMSDWM-B" gives "B".
  ASSERT_EQ(policy->FindDynamicWatermark(&name, &value), 0);
  EXPECT_EQ(name, u"B");
  EXPECT_EQ(value, u"second");
  WCHAR* copy = nullptr;
  // The value comes back as an array that the caller owns and frees with delete[]. Of the two
  // entries with the same name, the later one is returned.
  ASSERT_EQ(policy->GetAppDataValue(u"Note", &copy), 0);
  EXPECT_EQ(std::u16string(copy), u"two");
  delete[] copy;
  EXPECT_EQ(policy->GetAppDataValue(u"Missing", &copy), 1);
  CHostWideString extension;
  EXPECT_EQ(policy->FindExtendedPolicy(extension), 1);
}

// The extended policy is recognised by its name anywhere within the entry's name, with case
// respected. An entry with the watermark prefix is not taken for one, even if the rest of its name
// matches.
TEST_F(LicenceAppDataTest, WatermarkNamesKeepTheirSuffixAndTheExtendedPolicyIsFoundByName) {
  const struct {
    const char16_t* name;
    bool extended;
  } cases[] = {
      {u"QXRMSExtension", true},
      {u"xQXRMSExtension", true},
      {u"QXRMSExtension2", true},
      {u"QXRMSDWM-QXRMSExtension", false},
      {u"qxrmsextension", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(qw::WideToUtf8(c.name));
    auto policy = NewPolicy();
    policy->AddAppData(c.name, u"RVhU", 0);
    CHostWideString value;
    EXPECT_EQ(policy->FindExtendedPolicy(value), c.extended ? 0 : 1);
    if (c.extended) {
      EXPECT_EQ(Text(value), u"RVhU");
    }
  }

  // Only the prefix is removed. An ending that looks like a language mark stays part of the
  // watermark's name.
  auto policy = NewPolicy();
  policy->AddAppData(u"QXRMSDWM-Confidential_LCID_1033", u"V0FUTQ==", 0);
  std::u16string name;
  std::u16string value;
  ASSERT_EQ(policy->FindDynamicWatermark(&name, &value), 0);
  EXPECT_EQ(name, u"Confidential_LCID_1033");
}

TEST_F(LicenceAppDataTest, TheDynamicRevocationExtensionIsCompressedRightInfo) {
  CHostWideString contentId(u"{5A1B-77}", -1);
  CHostByteString out;
  RightsPolicy::BuildDynamicRevocationExtension(contentId, out);
  ASSERT_FALSE(HostByteStringIsEmpty(out));
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  // The extension is built in encoded form, so it is decoded before the XML is compared. The
  // decoded buffer belongs to the caller, who frees it with delete[].
  CQSDataProcess::DecodeData(out, &bytes, &length);
  const std::string text(reinterpret_cast<const char*>(bytes));
  delete[] bytes;
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><QXRMSRightExt version=\"1\"><RightInfo>"
            "<DynamicRevocation Status=\"1\" ContentID=\"{5A1B-77}\"/></RightInfo></QXRMSRightExt>");
}

// ---- Through a licence of the client

void SetUpService() {
  // This runs in the parent before the child is forked, so the child inherits the settings and the
  // environment variable. The service folder is filled by msipcadmin, whose output is thrown away;
  // only its exit status counts.
  const std::string dir = qtest::StateDir() + "/app-data-service";
  qw::SetSetting("MSIPC_SERVICE_DIR", dir);
  qw::SetSetting("USER_PRINCIPAL", "author@example.com");
  setenv("QUELT_USER_PRINCIPAL", "author@example.com", 1);
  const std::string admin = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "msipcadmin").string();
  ASSERT_EQ(std::system((admin + " --dir " + dir + " init --sample >/dev/null 2>&1").c_str()), 0);

  qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
}

TEST_F(LicenceAppDataTest, ALicenceGivesItsEntriesBackInReverseOrder) {
  SetUpService();
  EXPECT_EXIT(RunChild([] {
                ASSERT_EQ(LoadMsipcClientLibrary(), S_OK);
                // The silent flag keeps the client from showing a dialog, which nobody could
                // answer in a test.
                IPC_PROMPT_CONTEXT prompt{sizeof(IPC_PROMPT_CONTEXT), IPC_PROMPT_FLAG_SILENT, nullptr, nullptr,
                                          nullptr, nullptr};
                IPC_TEMPLATE_ISSUER_LIST* issuers = nullptr;
                ASSERT_EQ(rmsclient::IpcGetTemplateIssuerList(nullptr, 0, &prompt, &issuers), S_OK);
                BStr bytes = nullptr;
                IPC_KEY_HANDLE key = nullptr;
                {
                  HRESULT hr = E_FAIL;
                  // The policy lives in an inner block and is gone before the licence is read, so
                  // what is read afterwards can come only from the serialized bytes and the key.
                  // The issuer list is freed after that block, since the policy was built from one
                  // of its entries.
                  RightsPolicy policy(&issuers->entries[0], &hr);
                  ASSERT_EQ(hr, S_OK);
                  policy.GrantAnyoneRight(u"VIEW");
                  policy.AddAppData(u"QXRMSDWM-A", u"QUFB", 1033);
                  policy.AddAppData(u"QXRMSDWM-B", u"QkJC", 1031);
                  policy.AddAppData(u"QXRMSExtension", u"RVhU", 0);
                  std::u16string name;
                  ASSERT_EQ(policy.FindDynamicWatermark(&name, nullptr), 0);
                  EXPECT_EQ(name, u"B");
                  ASSERT_EQ(policy.Serialize(&bytes, &key), S_OK);
                }
                rmsclient::IpcFreeMemory(issuers);

                RightsPolicy read(bytes, key, TRUE);
                int32_t count = 0;
                read.GetAppDataCount(&count);
                ASSERT_EQ(count, 3);
                // The entries went in as A, B, extension and come back as extension, B, A, so
                // index 0 is the extension and index 2 is A.
                AppDataEntry* entry = nullptr;
                ASSERT_EQ(read.GetAppDataAt(0, &entry), 0);
                EXPECT_EQ(Text(entry->name), u"QXRMSExtension");
                ASSERT_EQ(read.GetAppDataAt(2, &entry), 0);
                EXPECT_EQ(Text(entry->name), u"QXRMSDWM-A");
                EXPECT_EQ(entry->lcid, 1033u);
                std::u16string name;
                std::u16string value;
                // The search still starts from the end, so the reversed order changes its answer:
                // before serializing it found B, now it finds A.
                ASSERT_EQ(read.FindDynamicWatermark(&name, &value), 0);
                EXPECT_EQ(name, u"A");
                EXPECT_EQ(value, u"QUFB");
                CHostWideString extension;
                ASSERT_EQ(read.FindExtendedPolicy(extension), 0);
                EXPECT_EQ(Text(extension), u"RVhU");
                HostByteStringDestroy(bytes);
                rmsclient::IpcCloseHandle(key);
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
