// ".ppdf" files end to end through the host on real PDFs: a plain document
// protected as a whole by the RMS client stand-in, reopened by an
// authorised reader through the ".ppdf" file handler, edited and saved back
// into its container; a user without rights asked whether to request
// permission; a container of an already encrypted PDF refused; a save that
// fails midway; the save-as type and the redaction command gate as the host
// offers and checks them.
//
// The client, once loaded, stays in its process; every case runs in a
// forked child.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CoverTestSupport.h"
#include "FreshProcess.h"
#include "MsipcInstall.h"
#include "PluginFixture.h"
#include "ProtectTestSupport.h"
#include "StateDir.h"
#include "rms/DocumentRecords.h"
#include "rms/FileEncryptor.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsClientLoader.h"
#include "shell/CallbackTables.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/shell.h"

namespace {

using rmstest::kAuthor;
using rmstest::kReader;
using rmstest::kStranger;
using rmstest::SetUser;

rmstest::Services g_services;

constexpr int kPages = 3;
constexpr int32_t kYes = 6;
constexpr char16_t kReferral[] = u"https://ask.example.com/board-papers";

class PpdfEndToEndTest : public qtest::PluginTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(g_services.Start("ppdf-e2e", MSIPCADMIN_BIN));
    qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
  }
  static void TearDownTestSuite() { g_services.Stop(); }

  void SetUp() override {
    qtest::PluginTest::SetUp();
    ASSERT_EQ(GetModuleHandleW(u"MSIPC.dll"), nullptr) << "the client must only ever be loaded in child processes";
    qw::SetSetting("HOST_NAME", "localhost");
    folder_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    qw::ClearFileFaults();
    covertest::ClearAdminValues();
    theApp.LoadAdminPreferences();
    qtest::PluginTest::TearDown();
  }

  std::string Native(const std::string& name) const { return folder_ + "/" + name; }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(Native(name)); }
  bool Exists(const std::string& name) const { return std::filesystem::exists(Native(name)); }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  bool IsProtected(const std::string& name) const {
    DWORD status = 0;
    return SUCCEEDED(rmsclient::IpcfIsFileEncrypted(Win(name).c_str(), &status)) &&
           status == IPCF_FILE_STATUS_PROTECTED;
  }

  // In the child: the client and the plug-in's tables registered as Init
  // registers them.
  void StartChild() {
    covertest::StartPluginAsInit();
    HostAppRegisterSaveAsType(theApp.m_saveAsTypeCallbacks);
  }

  // The author's policy: the reader may view and change, requests go to
  // the referral address.
  std::unique_ptr<RightsPolicy> AuthorPolicy() {
    SetUser(kAuthor);
    IPC_TEMPLATE_ISSUER issuer{{g_services.licensingUrl.c_str(), nullptr}, u"Live"};
    RightsPolicy* made = nullptr;
    EXPECT_EQ(CreateRightsPolicyFromScratch(&made, &issuer), S_OK);
    std::unique_ptr<RightsPolicy> policy(made);
    if (!policy) return policy;
    for (const char16_t* right : {u"VIEW", u"EDIT", u"EXTRACT", u"EXTRACTACCESS"})
      EXPECT_EQ(policy->GrantUserRight(kReader, right), 0);
    EXPECT_EQ(policy->SetReferralUrl(kReferral), 0);
    policy->AddDescriptor(1033, u"Board papers", u"Board only", u"Live");
    EXPECT_NE(policy->GetLicenseHandle(), nullptr);
    // The protect flow serialises the policy first, which commits it to the
    // licence handle.
    BStr bytes = nullptr;
    IPC_KEY_HANDLE key = nullptr;
    EXPECT_EQ(policy->Serialize(&bytes, &key), S_OK);
    if (bytes) HostByteStringDestroy(bytes);
    if (key) rmsclient::IpcCloseHandle(key);
    return policy;
  }

  // The author protects a fresh plain "<stem>.pdf" as "<stem>.ppdf"; the
  // protected file is in place once the document has closed.
  void ProtectAsPpdf(const std::string& stem) {
    covertest::MakePlainPdf(Native(stem + ".pdf"), kPages);
    auto policy = AuthorPolicy();
    ASSERT_NE(policy, nullptr);
    HostDocument doc = HostDocOpen(Win(stem + ".pdf").c_str(), nullptr, FALSE, FALSE);
    ASSERT_NE(doc, nullptr);
    ASSERT_EQ(CQIPCFileEncryptor::EncryptPpdf(doc, Win(stem + ".ppdf").c_str(), policy.get()), 1);
    HostDocClose(doc, 0, 0, 0);
    ASSERT_TRUE(IsProtected(stem + ".ppdf"));
    ASSERT_FALSE(Exists(stem + ".pdf"));
  }

  // Opens `name` as `user`; checks the pages against the original.
  HostDocument OpenAs(const char16_t* user, const std::string& name) {
    SetUser(user);
    HostDocument doc = HostDocOpen(Win(name).c_str(), nullptr, FALSE, FALSE);
    EXPECT_NE(doc, nullptr) << name;
    if (!doc) return nullptr;
    HostPdfDoc pdf = HostDocGetPdfDoc(doc);
    EXPECT_EQ(HostPdfDocGetPageCount(pdf), kPages);
    for (int i = 0; i < kPages; ++i) EXPECT_EQ(rmstest::PageContent(pdf, i), covertest::PageText(i + 1)) << i;
    return doc;
  }

  static std::string Title(HostDocument doc) {
    return covertest::DictString(HostPdfDocGetInfo(HostDocGetPdfDoc(doc)), "Title");
  }
  static void SetTitle(HostDocument doc, const char* title) {
    CHostByteString text(title, -1);
    HostPdfDictSetAtString(HostPdfDocGetInfo(HostDocGetPdfDoc(doc)), "Title", text);
    HostDocSetModified(doc);
  }
  static int32_t SaveInPlace(HostDocument doc) {
    CHostWideString path;
    HostDocGetFilePath(doc, path);
    return HostDocSaveAs(doc, path, nullptr, nullptr, 0, 0);
  }

  std::string folder_;
};

TEST_F(PpdfEndToEndTest, ProtectedReopenedEditedSavedAndReopened) {
  qtest::InFreshProcess([&] {
    StartChild();
    ProtectAsPpdf("Board");
    EXPECT_EQ(Files(), std::vector<std::string>{"Board.ppdf"});

    HostDocument doc = OpenAs(kReader, "Board.ppdf");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(Title(doc), "Plain title");
    // Offered its own format while it is protected.
    const auto offers = host().SaveAsTypesFor(doc);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].name, "PPDF File");
    EXPECT_EQ(offers[0].filter, u"PPDF Files (*.ppdf)|*.ppdf");
    EXPECT_EQ(offers[0].extension, u".ppdf");
    // Not once its protection is removed.
    RmsDocContext* context = nullptr;
    ASSERT_EQ(theApp.FindDocContext(doc, &context), 0);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->ppdf, 1);
    context->protectionRemoved = 1;
    EXPECT_TRUE(host().SaveAsTypesFor(doc).empty());
    context->protectionRemoved = 0;
    // A ".ppdf" document is not redaction-protected: the commands stay.
    host().SetActiveDocument(doc);
    EXPECT_TRUE(host().QueryCommandEnabled("Protect_Redaction_Mark"));

    SetTitle(doc, "Edited title");
    ASSERT_EQ(SaveInPlace(doc), 0);
    HostDocClose(doc, 0, 0, 0);
    EXPECT_TRUE(IsProtected("Board.ppdf"));
    // No plain copy, working copy or output stays beside it.
    EXPECT_EQ(Files(), std::vector<std::string>{"Board.ppdf"});
    EXPECT_EQ(rmstest::ReadFile(Native("Board.ppdf")).find("Edited title"), std::string::npos);

    HostDocument reopened = OpenAs(kReader, "Board.ppdf");
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(Title(reopened), "Edited title");
    HostDocClose(reopened, 0, 0, 0);
    EXPECT_EQ(Files(), std::vector<std::string>{"Board.ppdf"});

    // A plain document is never offered the type.
    covertest::MakePlainPdf(Native("plain.pdf"), 1);
    HostDocument plain = HostDocOpen(Win("plain.pdf").c_str(), nullptr, FALSE, FALSE);
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(host().SaveAsTypesFor(plain).empty());
    HostDocClose(plain, 0, 0, 0);
  });
}

TEST_F(PpdfEndToEndTest, AUserWithoutRightsIsOfferedThePermissionRequest) {
  qtest::InFreshProcess([&] {
    StartChild();
    ProtectAsPpdf("Board");
    const std::string before = rmstest::ReadFile(Native("Board.ppdf"));
    host().ClearMessageBoxes();
    qw::ClearShellOpenRequests();
    host().QueueMessageBoxAnswer({kYes, false});
    SetUser(kStranger);
    HostDocument doc = HostDocOpen(Win("Board.ppdf").c_str(), nullptr, FALSE, FALSE);
    EXPECT_EQ(doc, nullptr);
    const auto boxes = host().MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, std::u16string(u"You need permission to open this document. Do you want to request "
                                            u"permission from ") +
                                 kReferral + u"?");
    EXPECT_EQ(boxes[0].flags, 36u);
    const auto requests = qw::ShellOpenRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].verb, u"open");
    EXPECT_EQ(requests[0].file, kReferral);
    EXPECT_EQ(rmstest::ReadFile(Native("Board.ppdf")), before);
    EXPECT_EQ(Files(), std::vector<std::string>{"Board.ppdf"});
  });
}

TEST_F(PpdfEndToEndTest, AContainerOfAnEncryptedPdfIsRefused) {
  qtest::InFreshProcess([&] {
    StartChild();
    // A PDF encrypted by the crypt handler, then protected as a whole.
    rmstest::Licence licence;
    rmstest::MakeLicence(g_services.licensingUrl, {u"VIEW"}, licence);
    IPC_KEY_HANDLE key = rmstest::AuthorKey(licence.bytes);
    ASSERT_NE(key, nullptr);
    covertest::MakePlainPdf(Native("plain.pdf"), kPages);
    rmstest::ProtectFile(Win("plain.pdf"), Win("Twice.pdf"), licence.bytes, key);
    rmsclient::IpcCloseHandle(key);
    auto policy = AuthorPolicy();
    ASSERT_NE(policy, nullptr);
    LPWSTR output = nullptr;
    IPC_PROMPT_CONTEXT prompt{sizeof(IPC_PROMPT_CONTEXT), IPC_PROMPT_FLAG_SILENT, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(rmsclient::IpcfEncryptFile(Win("Twice.pdf").c_str(), policy->GetLicenseHandle(),
                                         IPCF_ENCRYPT_SOURCE_LICENSE_HANDLE, IPCF_ENCRYPT_FLAG_REMOVE_PLAIN_INPUT,
                                         &prompt, nullptr, &output),
              S_OK);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(std::u16string(output), Win("Twice.ppdf"));
    rmsclient::IpcFreeMemory(output);

    host().ClearMessageBoxes();
    host().QueueMessageBoxAnswer({1, false});
    SetUser(kReader);
    EXPECT_EQ(HostDocOpen(Win("Twice.ppdf").c_str(), nullptr, FALSE, FALSE), nullptr);
    const auto boxes = host().MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    const std::u16string expected =
        u"This document has been protected by two different methods, and cannot be opened by ";
    EXPECT_EQ(boxes[0].text.substr(0, expected.size()), expected);
    EXPECT_NE(boxes[0].text.find(u"Please contact the document provider."), std::u16string::npos);
    EXPECT_TRUE(IsProtected("Twice.ppdf"));
  });
}

TEST_F(PpdfEndToEndTest, ASaveFailingMidwayLeavesTheOriginalAndNoPlainCopy) {
  qtest::InFreshProcess([&] {
    StartChild();
    ProtectAsPpdf("Board");
    const std::string before = rmstest::ReadFile(Native("Board.ppdf"));
    // Writes stop after so many bytes through any one handle: at once, in
    // the host's plain output, and further on.
    for (const uint64_t afterBytes : {uint64_t{0}, uint64_t{1024}, uint64_t{before.size() / 2}}) {
      SCOPED_TRACE(afterBytes);
      HostDocument doc = OpenAs(kReader, "Board.ppdf");
      ASSERT_NE(doc, nullptr);
      SetTitle(doc, "Never saved");
      qw::InjectWriteFailure(u"", afterBytes);
      EXPECT_NE(SaveInPlace(doc), 0);
      qw::ClearFileFaults();
      EXPECT_EQ(rmstest::ReadFile(Native("Board.ppdf")), before);
      EXPECT_EQ(Files(), std::vector<std::string>{"Board.ppdf"});
      HostDocClose(doc, 0, 0, 0);
      EXPECT_EQ(rmstest::ReadFile(Native("Board.ppdf")), before);
      EXPECT_EQ(Files(), std::vector<std::string>{"Board.ppdf"});
    }

    HostDocument reopened = OpenAs(kReader, "Board.ppdf");
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(Title(reopened), "Plain title");
    HostDocClose(reopened, 0, 0, 0);
  });
}

// The gate disables the redaction commands on a redaction-protected PDF
// opened through the host, and only there.
TEST_F(PpdfEndToEndTest, RedactionCommandsAreGatedOnRedactionProtectedDocuments) {
  qtest::InFreshProcess([&] {
    StartChild();
    rmstest::Licence licence;
    rmstest::MakeLicence(g_services.licensingUrl, {u"VIEW"}, licence);
    IPC_KEY_HANDLE key = rmstest::AuthorKey(licence.bytes);
    ASSERT_NE(key, nullptr);
    for (const bool redaction : {false, true}) {
      SCOPED_TRACE(redaction ? "redaction-protected" : "protected");
      const std::string plain = redaction ? "r-plain.pdf" : "p-plain.pdf";
      const std::string target = redaction ? "redacted.pdf" : "protected.pdf";
      covertest::MakePlainPdf(Native(plain), kPages);
      rmstest::ProtectFile(Win(plain), Win(target), licence.bytes, key, redaction);
      SetUser(kReader);
      HostDocument doc = HostDocOpen(Win(target).c_str(), nullptr, FALSE, FALSE);
      ASSERT_NE(doc, nullptr);
      host().SetActiveDocument(doc);
      EXPECT_EQ(host().QueryCommandEnabled("Protect_Redaction_Mark"), !redaction);
      EXPECT_EQ(host().QueryCommandEnabled("Protect_Redaction_MarkPages"), !redaction);
      EXPECT_TRUE(host().QueryCommandEnabled("Protect_Redaction_Apply"));
      // Never offered the ".ppdf" type.
      EXPECT_TRUE(host().SaveAsTypesFor(doc).empty());
      HostDocClose(doc, 0, 0, 0);
    }
    rmsclient::IpcCloseHandle(key);
  });
}

}  // namespace
