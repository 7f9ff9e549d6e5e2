// ".ppdf" protection of an open document: the host's plain output moved to
// the plain copy's name and protected by the RMS client, the protected file
// put in place when the document closes (or at once for a copy), and the
// paths where nothing may be overwritten or lost.
//
// The client, once loaded, stays in its process: cases that use it run in
// forked children.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

namespace {

using rmstest::kAuthor;
using rmstest::kReader;
using rmstest::SetUser;

rmstest::Services g_services;

constexpr char16_t kNotSavedText[] =
    u"The document could not be saved. \nThe file may be read-only, or opened by another user. Please save the "
    u"document with a different name or in a different folder.";

TEST(PlainCopyPathTest, CutsOnlyARealPpdfSuffix) {
  struct Case {
    const char16_t* written;
    bool hidden;
    const char16_t* copy;
  };
  const Case cases[] = {
      {u"C:\\F\\N.ppdf", true, u"C:\\F\\~$N.pdf"},
      {u"C:\\F\\N.PPDF", true, u"C:\\F\\~$N.pdf"},
      {u"C:\\F\\N.PpDf", false, u"C:\\F\\N.pdf"},
      {u"C:\\F\\N.ppdf", false, u"C:\\F\\N.pdf"},
      // No ".ppdf" suffix: nothing of the name is cut.
      {u"C:\\F\\N.pdf", true, u"C:\\F\\~$N.pdf.pdf"},
      {u"C:\\F\\Nppdf", true, u"C:\\F\\~$Nppdf.pdf"},
      {u"C:\\F\\N.ppdf.pdf", true, u"C:\\F\\~$N.ppdf.pdf.pdf"},
      // Without a folder the name still begins with "~$".
      {u"N.ppdf", true, u"~$N.pdf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CQIPCFileEncryptor::PlainCopyPath(c.written, c.hidden), c.copy)
        << qw::WideToUtf8(c.written) << " hidden " << c.hidden;
  }
}

class EncryptPpdfTest : public qtest::PluginTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(g_services.Start("encrypt-ppdf", MSIPCADMIN_BIN));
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
  // A container the RMS client wrote.
  bool IsProtected(const std::string& name) const {
    DWORD status = 0;
    return SUCCEEDED(rmsclient::IpcfIsFileEncrypted(Win(name).c_str(), &status)) &&
           status == IPCF_FILE_STATUS_PROTECTED;
  }

  // In the child: the client, the plug-in's tables with the document events
  // registered as Init registers them, and the author's policy.
  void StartChild() {
    ASSERT_EQ(LoadMsipcClientLibrary(), S_OK);
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    for (PtrArray* array : {&theApp.m_fileRecords, &theApp.m_docContexts, &theApp.m_contentViews})
      if (!*array) *array = HostPtrArrayNew();
    theApp.BuildHostCallbackTables();
    HostAppRegisterDocEventHandler(theApp.m_docEventCallbacks);
    SetUser(kAuthor);
    IPC_TEMPLATE_ISSUER issuer{{g_services.licensingUrl.c_str(), nullptr}, u"Live"};
    RightsPolicy* made = nullptr;
    ASSERT_EQ(CreateRightsPolicyFromScratch(&made, &issuer), S_OK);
    policy_.reset(made);
    ASSERT_EQ(policy_->GrantUserRight(kReader, u"VIEW"), 0);
    policy_->AddDescriptor(1033, u"Board papers", u"Board only", u"Live");
    ASSERT_NE(policy_->GetLicenseHandle(), nullptr);
  }

  HostDocument OpenPlain(const std::string& name, const std::string& title = "Plain title") {
    covertest::MakePlainPdf(Native(name), 2, title);
    HostDocument doc = HostDocOpen(Win(name).c_str(), nullptr, FALSE, FALSE);
    EXPECT_NE(doc, nullptr) << name;
    return doc;
  }

  std::string folder_;
  std::unique_ptr<RightsPolicy> policy_;
};

TEST_F(EncryptPpdfTest, ProtectedFileReplacesTheSourceWhenTheDocumentCloses) {
  qtest::InFreshProcess([&] {
    StartChild();
    HostDocument doc = OpenPlain("N.pdf");
    ASSERT_NE(doc, nullptr);
    ASSERT_FALSE(HostDocIsModified(doc));
    ASSERT_EQ(CQIPCFileEncryptor::EncryptPpdf(doc, Win("N.ppdf").c_str(), policy_.get()), 1);
    EXPECT_FALSE(HostDocIsModified(doc));

    // Until the close: the source, the client's output beside it, nothing
    // at the target, and the plain copy the client removed.
    EXPECT_TRUE(Exists("N.pdf"));
    EXPECT_FALSE(Exists("N.ppdf"));
    EXPECT_FALSE(Exists("~$N.pdf"));
    EXPECT_TRUE(IsProtected("~$N.ppdf"));
    const PendingPpdfRename* pending = theApp.FindPendingPpdfRename(doc);
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->result, 0);
    EXPECT_EQ(pending->sourcePath, Win("N.pdf"));
    EXPECT_EQ(pending->targetPath, Win("N.ppdf"));
    EXPECT_EQ(pending->clientOutputPath, Win("~$N.ppdf"));
    EXPECT_EQ(pending->plainCopyPath, Win("~$N.pdf"));

    HostDocClose(doc, 0, 0, 0);
    EXPECT_EQ(theApp.FindPendingPpdfRename(doc), nullptr);
    EXPECT_TRUE(IsProtected("N.ppdf"));
    EXPECT_FALSE(Exists("N.pdf"));
    EXPECT_TRUE(covertest::FilesContaining(folder_, "~$").empty());
    EXPECT_TRUE(host().MessageBoxes().empty());
  });
}

TEST_F(EncryptPpdfTest, ACopyIsInPlaceAtOnceAndTheSourceStays) {
  qtest::InFreshProcess([&] {
    StartChild();
    policy_->SetSaveAsCopy(1);
    HostDocument doc = OpenPlain("N.pdf");
    ASSERT_NE(doc, nullptr);
    ASSERT_EQ(CQIPCFileEncryptor::EncryptPpdf(doc, Win("N.ppdf").c_str(), policy_.get()), 1);
    EXPECT_TRUE(IsProtected("N.ppdf"));
    EXPECT_EQ(theApp.FindPendingPpdfRename(doc), nullptr);
    HostDocClose(doc, 0, 0, 0);
    EXPECT_TRUE(IsProtected("N.ppdf"));
    EXPECT_TRUE(Exists("N.pdf"));
    EXPECT_TRUE(covertest::FilesContaining(folder_, "~$").empty());
  });
}

// The plain copy's name is taken: it is not overwritten, and no plain PDF
// is left under the ".ppdf" name.
TEST_F(EncryptPpdfTest, AnExistingPlainCopyNameIsNeverReplaced) {
  qtest::InFreshProcess([&] {
    StartChild();
    std::ofstream(Native("~$N.pdf"), std::ios::binary) << "someone else's file";
    HostDocument doc = OpenPlain("N.pdf");
    ASSERT_NE(doc, nullptr);
    host().QueueMessageBoxAnswer({1, false});
    EXPECT_EQ(CQIPCFileEncryptor::EncryptPpdf(doc, Win("N.ppdf").c_str(), policy_.get()), 0);
    EXPECT_EQ(rmstest::ReadFile(Native("~$N.pdf")), "someone else's file");
    EXPECT_FALSE(Exists("N.ppdf"));
    EXPECT_FALSE(Exists("~$N.ppdf"));
    EXPECT_EQ(theApp.FindPendingPpdfRename(doc), nullptr);
    const auto boxes = host().MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kNotSavedText);
    EXPECT_EQ(boxes[0].flags, 16u);
    HostDocClose(doc, 0, 0, 0);
    EXPECT_TRUE(Exists("N.pdf"));
  });
}

// Saved under another name: the file of that name without ".ppdf" is not
// the document's source and is never deleted.
TEST_F(EncryptPpdfTest, OnlyTheDocumentsOwnSourceIsDeleted) {
  qtest::InFreshProcess([&] {
    StartChild();
    covertest::MakePlainPdf(Native("Other.pdf"), 1, "Unrelated");
    const std::string unrelated = rmstest::ReadFile(Native("Other.pdf"));
    HostDocument doc = OpenPlain("Report.pdf");
    ASSERT_NE(doc, nullptr);
    ASSERT_EQ(CQIPCFileEncryptor::EncryptPpdf(doc, Win("Other.PPDF").c_str(), policy_.get()), 1);
    const PendingPpdfRename* pending = theApp.FindPendingPpdfRename(doc);
    ASSERT_NE(pending, nullptr);
    EXPECT_TRUE(pending->sourcePath.empty());
    HostDocClose(doc, 0, 0, 0);
    EXPECT_TRUE(IsProtected("Other.PPDF"));
    EXPECT_EQ(rmstest::ReadFile(Native("Other.pdf")), unrelated);
    EXPECT_TRUE(Exists("Report.pdf"));
  });
}

// The target cannot take the protected file at close: both files stay and
// the user is told where the protected one is.
TEST_F(EncryptPpdfTest, AFailedMoveAtCloseLeavesBothAndSaysSo) {
  qtest::InFreshProcess([&] {
    StartChild();
    HostDocument doc = OpenPlain("N.pdf");
    ASSERT_NE(doc, nullptr);
    ASSERT_EQ(CQIPCFileEncryptor::EncryptPpdf(doc, Win("N.ppdf").c_str(), policy_.get()), 1);
    // Something now sits at the target, held open by another program.
    std::ofstream(Native("N.ppdf"), std::ios::binary) << "held";
    qw::SetHeldByOtherProgram(Win("N.ppdf"), true);
    host().QueueMessageBoxAnswer({1, false});
    HostDocClose(doc, 0, 0, 0);
    qw::SetHeldByOtherProgram(Win("N.ppdf"), false);
    EXPECT_TRUE(Exists("N.pdf"));
    EXPECT_TRUE(IsProtected("~$N.ppdf"));
    EXPECT_EQ(rmstest::ReadFile(Native("N.ppdf")), "held");
    const auto boxes = host().MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"The protected file could not be moved to " + Win("N.ppdf") + u". It is kept at " +
                                 Win("~$N.ppdf") + u", and no other file was deleted.");
    EXPECT_EQ(boxes[0].flags, 16u);
  });
}

// Two documents protected before either closes: each close completes its
// own protection only.
TEST_F(EncryptPpdfTest, PendingRenamesAreKeptPerDocument) {
  qtest::InFreshProcess([&] {
    StartChild();
    HostDocument a = OpenPlain("A.pdf");
    HostDocument b = OpenPlain("B.pdf");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(CQIPCFileEncryptor::EncryptPpdf(a, Win("A.ppdf").c_str(), policy_.get()), 1);
    ASSERT_EQ(CQIPCFileEncryptor::EncryptPpdf(b, Win("B.ppdf").c_str(), policy_.get()), 1);
    ASSERT_NE(theApp.FindPendingPpdfRename(a), nullptr);
    ASSERT_NE(theApp.FindPendingPpdfRename(b), nullptr);
    HostDocClose(b, 0, 0, 0);
    EXPECT_TRUE(IsProtected("B.ppdf"));
    EXPECT_FALSE(Exists("B.pdf"));
    EXPECT_FALSE(Exists("A.ppdf"));
    EXPECT_TRUE(Exists("A.pdf"));
    ASSERT_NE(theApp.FindPendingPpdfRename(a), nullptr);
    HostDocClose(a, 0, 0, 0);
    EXPECT_TRUE(IsProtected("A.ppdf"));
    EXPECT_FALSE(Exists("A.pdf"));
  });
}

// A disk that fills up while the plain output is written: nothing is
// protected, nothing waits for the close, and only the source stays.
TEST_F(EncryptPpdfTest, AFailedProtectionLeavesOnlyTheSource) {
  qtest::InFreshProcess([&] {
    StartChild();
    HostDocument doc = OpenPlain("N.pdf");
    ASSERT_NE(doc, nullptr);
    const std::string source = rmstest::ReadFile(Native("N.pdf"));
    qw::InjectWriteFailure(u"", 512);
    EXPECT_EQ(CQIPCFileEncryptor::EncryptPpdf(doc, Win("N.ppdf").c_str(), policy_.get()), 0);
    qw::ClearFileFaults();
    EXPECT_TRUE(host().MessageBoxes().empty());
    EXPECT_EQ(theApp.FindPendingPpdfRename(doc), nullptr);
    EXPECT_FALSE(Exists("N.ppdf"));
    HostDocClose(doc, 0, 0, 0);
    EXPECT_EQ(rmstest::ReadFile(Native("N.pdf")), source);
    EXPECT_FALSE(Exists("N.ppdf"));
    EXPECT_TRUE(covertest::FilesContaining(folder_, "~$").empty());
  });
}

// After a failed protection the close deletes only the plain copy that was
// handed to the client.
TEST_F(EncryptPpdfTest, AfterAFailedProtectionTheCloseDeletesOnlyThePlainCopy) {
  qtest::InFreshProcess([&] {
    StartChild();
    HostDocument doc = OpenPlain("N.pdf");
    ASSERT_NE(doc, nullptr);
    covertest::MakePlainPdf(Native("~$N.pdf"), 1);
    PendingPpdfRename failed;
    failed.document = doc;
    failed.plainCopyPath = Win("~$N.pdf");
    failed.sourcePath = Win("N.pdf");
    failed.result = static_cast<int32_t>(0x8007000D);
    theApp.SetPendingPpdfRename(failed);
    HostDocClose(doc, 0, 0, 0);
    EXPECT_FALSE(Exists("~$N.pdf"));
    EXPECT_TRUE(Exists("N.pdf"));
    EXPECT_EQ(theApp.FindPendingPpdfRename(doc), nullptr);
  });
}

TEST_F(EncryptPpdfTest, NothingIsSavedWithoutALicence) {
  HostDocument doc = nullptr;
  covertest::MakePlainPdf(Native("N.pdf"), 1);
  doc = HostDocOpen(Win("N.pdf").c_str(), nullptr, FALSE, FALSE);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(CQIPCFileEncryptor::EncryptPpdf(doc, Win("N.ppdf").c_str(), nullptr), 0);
  EXPECT_EQ(CQIPCFileEncryptor::EncryptPpdf(nullptr, Win("N.ppdf").c_str(), nullptr), 0);
  HostDocClose(doc, 0, 0, 0);
  EXPECT_FALSE(Exists("N.ppdf"));
}

// The pending renames are a per-document table.
TEST(PendingPpdfRenameTest, SetReplacesTheRecordOfItsDocumentOnly) {
  CQIPCPlgApp& app = theApp;
  auto* docA = reinterpret_cast<HostDocument>(uintptr_t{0x10});
  auto* docB = reinterpret_cast<HostDocument>(uintptr_t{0x20});
  PendingPpdfRename first;
  first.document = docA;
  first.targetPath = u"a1";
  app.SetPendingPpdfRename(first);
  PendingPpdfRename other;
  other.document = docB;
  other.targetPath = u"b";
  app.SetPendingPpdfRename(other);
  PendingPpdfRename second = first;
  second.targetPath = u"a2";
  app.SetPendingPpdfRename(second);
  PendingPpdfRename none;
  none.targetPath = u"nobody";
  app.SetPendingPpdfRename(none);
  ASSERT_NE(app.FindPendingPpdfRename(docA), nullptr);
  EXPECT_EQ(app.FindPendingPpdfRename(docA)->targetPath, u"a2");
  EXPECT_EQ(app.FindPendingPpdfRename(docB)->targetPath, u"b");
  EXPECT_EQ(app.FindPendingPpdfRename(nullptr), nullptr);
  app.RemovePendingPpdfRename(docA);
  EXPECT_EQ(app.FindPendingPpdfRename(docA), nullptr);
  EXPECT_NE(app.FindPendingPpdfRename(docB), nullptr);
  app.RemovePendingPpdfRename(docB);
  EXPECT_TRUE(app.m_pendingPpdfRenames.empty());
}

}  // namespace
