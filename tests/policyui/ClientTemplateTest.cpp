// Templates the RMS client stand-in writes read back through the reader: the
// official templates its service keeps, and the template form a policy
// serialises to (what custom template files hold).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PluginFixture.h"
#include "FreshProcess.h"
#include "MsipcInstall.h"
#include "ScopedSetting.h"
#include "StateDir.h"
#include "TemplateTestSupport.h"
#include "policyui/RightsTemplate.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsClientApi.h"
#include "rms/RmsClientLoader.h"
#include "shell/HostStrings.h"
#include "win32/module.h"
#include "win32/registry.h"
#include "win32/settings.h"

namespace {

using qtest::InFreshProcess;
using qtest::RunChild;

using namespace templatetest;

// Set in SetUpTestSuite before the first Admin call, which passes it to the tool.
std::string g_serviceDir;

std::string Admin(const std::string& args) {
  return qtest::RunMsipcAdmin(std::string(MSIPCADMIN_BIN), g_serviceDir, args);
}

// Everything the reader keeps, as one comparable text.
std::string Summary(const RightsTemplateRecord& record) {
  // The sections come in a fixed order, so a single string comparison covers the whole record and
  // a failure shows the differing line. Validity and referral get a line only when their getter
  // returns 0, so a missing term appears as a missing line, while expiry and interval are always
  // printed.
  std::string out;
  int32_t official = 0;
  const int32_t loaded = record.IsLoaded(&official);
  out += "loaded=" + std::to_string(loaded) + " official=" + std::to_string(official) + "\n";
  int32_t count = 0;
  record.GetDescriptorCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    DescriptorEntry* d = nullptr;
    record.GetDescriptor(i, &d);
    out += "name " + std::to_string(d->lcid) + " " + qw::WideToUtf8(TextOf(d->name)) + " / " +
           qw::WideToUtf8(TextOf(d->description)) + "\n";
  }
  // The count is reused by the three lists, each getter overwriting it before its loop.
  record.GetUserCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    UserRightsEntry* u = nullptr;
    record.GetUser(i, &u);
    out += "user " + std::to_string(u->userType) + " " + qw::WideToUtf8(TextOf(u->userId)) + ":";
    for (int32_t r = 0; r < HostWideStringArrayGetSize(u->rights); ++r) {
      out += " " + qw::WideToUtf8(TextOf(HostWideStringArrayGetAt(u->rights, r)));
    }
    out += "\n";
  }
  record.GetAppDataCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    AppDataEntry* a = nullptr;
    record.GetAppData(i, &a);
    out += "data " + qw::WideToUtf8(TextOf(a->name)) + "=" + qw::WideToUtf8(TextOf(a->value)) + "\n";
  }
  int32_t days = 0;
  record.GetIntervalDays(&days);
  out += "expiry " + std::to_string(days);
  record.GetUsageLicenseDays(&days);
  out += " interval " + std::to_string(days) + "\n";
  SYSTEMTIME from{}, until{};
  if (record.GetValidity(&from, &until) == 0) {
    char text[128];
    // Times are kept to the minute. With four-digit years the line takes 40 characters, well
    // within the buffer.
    snprintf(text, sizeof text, "valid %04u-%02u-%02uT%02u:%02u/%04u-%02u-%02uT%02u:%02u\n", from.wYear, from.wMonth,
             from.wDay, from.wHour, from.wMinute, until.wYear, until.wMonth, until.wDay, until.wHour, until.wMinute);
    out += text;
  }
  WCHAR* referral = nullptr;
  if (record.GetReferralAddress(&referral) == 0) {
    out += "referral " + qw::WideToUtf8(referral) + "\n";
    // The address is a new array that belongs to the caller.
    delete[] referral;
  }
  return out;
}

class ClientTemplateTest : public qtest::PluginTest {
 protected:
  static void SetUpTestSuite() {
    g_serviceDir = qtest::StateDir() + "/template-service";
    // The setting names the same folder that Admin passes to the tool, so the client and the tool
    // work on one service.
    qw::SetSetting("MSIPC_SERVICE_DIR", g_serviceDir);
    setenv("QUELT_USER_PRINCIPAL", "author@example.com", 1);
    Admin("init --force");  // a repeated run finds the service it made
    // Both tests need this issuer: the first adds its template under the name Example, the second
    // builds its policy from the first issuer listed.
    Admin("add-issuer Example https://rms.example.com/_wmcs/licensing");

    qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
  }

  // With no offset from UTC, the times in the summaries are those given with a Z in the templates.
  qtest::ScopedSetting utc_{"UTC_OFFSET_MINUTES", "0"};
};

TEST_F(ClientTemplateTest, AnOfficialTemplateOfTheServiceReadsBack) {
  // The locale 66567 is 65536 + 1031, so an identifier cut to 16 bits would read back as 1031. The
  // semicolon in the description must survive although the descriptor text also ends its entries
  // with one. NOLICCACHE=1 stays in the summary beside the interval of 30, because the reader only
  // stores it; turning it into an interval of zero happens in ApplyToPolicy.
  const std::string id = Admin(
      "add-template Example Confidential --lcid 1033 --description 'Staff; and partners' "
      "--locale '66567:Vertraulich:Nur intern' --grant alice@example.com=VIEW,PRINT,DOCEDIT "
      "--grant ANYONE=VIEW --grant OWNER=OWNER --grant Bob@Example.com=VIEW --from 2026-01-02T03:04Z "
      "--until 2027-05-06T07:08Z --days 7 --interval 30 --appdata NOLICCACHE=1 --appdata QXRMSExtension=eJwLAQ== "
      "--referral mailto:owner@example.com");
  // Must hold before the search below, since an empty id would be found in any file.
  ASSERT_FALSE(id.empty());
  std::string text;
  // The template is found by its id in the contents, so the test does not depend on how the
  // service names its files.
  for (const auto& entry : std::filesystem::directory_iterator(g_serviceDir + "/templates")) {
    std::FILE* file = std::fopen(entry.path().c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::string content;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
    std::fclose(file);
    if (content.find(id) != std::string::npos) text = content;
  }
  // Stops here if no file held the id, rather than reporting a parse error on empty text.
  ASSERT_FALSE(text.empty());
  RightsTemplateRecord record;
  ASSERT_EQ(record.LoadFromText(qw::Utf8ToWide(text).c_str()), 0) << text;
  CHostWideString templateId;
  ASSERT_EQ(record.GetTemplateId(templateId), 0);
  // The tool's output is compared whole with the id the reader took from the file.
  EXPECT_EQ(qw::WideToUtf8(TextOf(templateId)), id);
  // The owner comes first although it was granted third, and the application data is in the
  // reverse of the order given. Bob's address keeps its capitals. A template of the service reads
  // as official, unlike the serialised policy in the next test.
  EXPECT_EQ(Summary(record),
            "loaded=1 official=1\n"
            "name 1033 Confidential / Staff; and partners\n"
            "name 66567 Vertraulich / Nur intern\n"
            "user 2 OWNER: OWNER\n"
            "user 1 alice@example.com: DOCEDIT PRINT VIEW\n"
            "user 1 Bob@Example.com: VIEW\n"
            "user 2 ANYONE: VIEW\n"
            "data QXRMSExtension=eJwLAQ==\n"
            "data NOLICCACHE=1\n"
            "expiry 7 interval 30\n"
            "valid 2026-01-02T03:04/2027-05-06T07:08\n"
            "referral mailto:owner@example.com\n")
      << text;
}

// A hand-made template applied to a policy of the client and serialised as
// a template reads back with the same contents; the client lists the
// identification entries in the other order and adds the owner placeholder.
TEST_F(ClientTemplateTest, APolicySerialisedAsTemplateReadsBack) {
  // The body runs in the child process of a death test, which must end with exit code 0. The
  // client library is therefore bound only in that child and does not stay loaded for tests that
  // expect a policy without a client.
  EXPECT_EXIT(RunChild([] {
                // Comes first because the rmsclient calls below go through the library loaded
                // here.
                ASSERT_EQ(LoadMsipcClientLibrary(), S_OK);
                // The fields are filled by position: the structure's size, then the flags, then
                // four unused pointers.
                IPC_PROMPT_CONTEXT prompt{sizeof(IPC_PROMPT_CONTEXT), IPC_PROMPT_FLAG_SILENT, nullptr, nullptr,
                                          nullptr, nullptr};
                IPC_TEMPLATE_ISSUER_LIST* issuers = nullptr;
                ASSERT_EQ(rmsclient::IpcGetTemplateIssuerList(nullptr, 0, &prompt, &issuers), S_OK);
                // The policy is built from entries[0], which exists only if the list is not empty.
                ASSERT_GT(issuers->count, 0u);

                XrmlText t;
                // In "Counsel; only;" just the last semicolon ends the entry, so the description
                // reads back as "Counsel; only".
                t.descriptor = Names(
                    "LCID 1033:NAME Legal hold:DESCRIPTION Counsel; only;\nLCID1031:NAME Sperre:DESCRIPTION Recht;");
                t.points =
                    "<DISTRIBUTIONPOINT><OBJECT type=\"Referral-Info\"><ADDRESS>https://example.com/ask</ADDRESS>"
                    "</OBJECT></DISTRIBUTIONPOINT>";
                t.preconditions = Range("2030-03-01T08:00Z", "2030-04-01T08:00Z");
                // The 12 days stand in both blocks, and the summary shows them once, as the
                // interval of the whole template. EXTRACTACCESS is written as a named RIGHT
                // element and must come back as an ordinary right of alice.
                t.rights = Right("VIEW", Email("alice@example.com") + Internal("ANYONE") + Internal("OWNER"),
                                 "<TIME><INTERVALTIME days=\"12\"/></TIME>") +
                           Right("RIGHT", Email("alice@example.com"), "<TIME><INTERVALTIME days=\"12\"/></TIME>",
                                 "name=\"EXTRACTACCESS\"");
                t.appData = "<AUTHENTICATEDDATA name=\"QXRMSDWM-Legal\">TEVHQUw=</AUTHENTICATEDDATA>";
                RightsTemplateRecord source;
                ASSERT_EQ(source.LoadFromText(t.Wide().c_str()), 0);

                // A constructor has no return value, so the policy reports through hr. It starts
                // as a failure, so a constructor that never wrote it would not pass for success.
                HRESULT hr = E_FAIL;
                RightsPolicy policy(&issuers->entries[0], &hr);
                ASSERT_EQ(hr, S_OK);
                ASSERT_EQ(source.ApplyToPolicy(&policy), 0);
                CHostByteString xrml;
                ASSERT_EQ(policy.SerializeForTemplate(xrml), S_OK);
                // The serialised template is a byte string in UTF-8, while the reader takes wide
                // text.
                const std::u16string text = qw::Utf8ToWide(HostByteStringGetCStr(xrml));

                RightsTemplateRecord read;
                ASSERT_EQ(read.LoadFromText(text.c_str()), 0) << qw::WideToUtf8(text);
                // The names come back with 1031 ahead of 1033. The expiry is 0 because the source
                // gives a fixed range and no number of days, and the range itself returns
                // unchanged on the valid line.
                EXPECT_EQ(Summary(read),
                          "loaded=1 official=0\n"
                          "name 1031 Sperre / Recht\n"
                          "name 1033 Legal hold / Counsel; only\n"
                          "user 2 OWNER: OWNER\n"
                          "user 1 alice@example.com: EXTRACTACCESS VIEW\n"
                          "user 2 ANYONE: VIEW\n"
                          "data QXRMSDWM-Legal=TEVHQUw=\n"
                          "expiry 0 interval 12\n"
                          "valid 2030-03-01T08:00/2030-04-01T08:00\n"
                          "referral https://example.com/ask\n")
                    << qw::WideToUtf8(text);
                // The issuer list is released last, after the policy built from its first entry
                // has been serialised.
                rmsclient::IpcFreeMemory(issuers);
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
