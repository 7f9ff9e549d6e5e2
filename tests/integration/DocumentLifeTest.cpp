// The life of protected documents as the host drives it, end to end: the
// plug-in started as the host starts it, a reader opens, activates, edits,
// saves, prints and closes protected documents; the usage audit reaches the
// real service's usage database (and the local usage log while that is
// down), the main window is withheld from screen capture by the rights of
// the document in front, the protection bar is shown, and the extended
// policy's print limit and the server's printer list are held on the real
// service; the same life under the other filter and in either cover; the
// message naming a file the service does not know; a ".ppdf" file saved as
// plain PDF once its owner removed the protection; and the redacted cover's
// content-view bar and notice band. Each run of the plug-in is a forked child.
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CoverTestSupport.h"
#include "DatabaseTestSupport.h"
#include "FreshProcess.h"
#include "PluginFixture.h"
#include "ProtectedDocuments.h"
#include "StateDir.h"
#include "TrustedKeys.h"
#include "WatermarkTestSupport.h"
#include "extpolicy/AuditLogger.h"
#include "rms/DocumentRecords.h"
#include "rms/FileEncryptor.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsClientLoader.h"
#include "msipc/diagnostics.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/PluginEntry.h"
#include "shell/QIPCPlgApp.h"
#include "host/drawing.h"
#include "win32/diagnostics.h"
#include "win32/gdi.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace {

namespace fs = std::filesystem;

constexpr char16_t kPolicyKey[] = u"Software\\Policies\\Quelt\\Vavuzo\\RMS";
constexpr char16_t kAuditKey[] = u"Software\\Policies\\Quelt\\Vavuzo\\RMS\\AuditLog";
constexpr char kDatabase[] = "life.db";
constexpr char kOfficePrinter[] = "Office Printer";
constexpr char16_t kPrintsExceeded[] =
    u"You have exceeded the allowed number of prints for this document. Please contact your administrator.";
constexpr char16_t kPrinterRestricted[] = u"You cannot print the document because this printer is restricted.";
constexpr UINT kInformationIcon = 64;
constexpr UINT kErrorIcon = 16;

// The forms a protected file takes besides the bare one under the module's
// own filter: bare under the other filter, and inside either cover.
struct Form {
  const char* name;
  int cover;  // 0 none, 1 classic, 2 embedded
  int32_t ownFilter;
};
const Form kForms[] = {
    {"bare-microsoft", 0, 0}, {"classic-own", 1, 1},    {"classic-microsoft", 1, 0},
    {"embedded-own", 2, 1},   {"embedded-microsoft", 2, 0},
};

std::string ServiceRun(std::vector<std::string> args, const std::string& input = "") {
  args.push_back("--state");
  args.push_back(protecttest::Services().dirs.state);
  const exttest::ToolRun run = exttest::RunTool(args, input);
  EXPECT_EQ(run.exitCode, 0) << args.front() << ": " << run.err;
  return run.out;
}

bool IsWindowProtected(HWND window) {
  auto query = reinterpret_cast<PFN_MsipcIsWindowProtected>(
      GetProcAddress(GetModuleHandleW(u"MSIPC.dll"), "MsipcIsWindowProtected"));
  EXPECT_NE(query, nullptr);
  BOOL isProtected = FALSE;
  DWORD count = 0;
  if (query) {
    EXPECT_EQ(query(window, &isProtected, &count), S_OK);
  }
  return isProtected != FALSE;
}

// The pictures of a printed file's sheets, in object order.
std::vector<std::string> SheetImages(const std::string& path) {
  QPDF pdf;
  pdf.processFile(path.c_str());
  std::vector<std::string> images;
  for (QPDFObjectHandle object : pdf.getAllObjects()) {
    if (!object.isStream() || !object.getDict().getKey("/Subtype").isNameAndEquals("/Image")) continue;
    std::shared_ptr<Buffer> data = object.getStreamData(qpdf_dl_generalized);
    images.emplace_back(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
  }
  return images;
}

class DocumentLifeTest : public qtest::PluginTest {
 protected:
  static void SetUpTestSuite() { protecttest::StartServices("document-life"); }
  static void TearDownTestSuite() { protecttest::Services().Stop(); }

  void SetUp() override {
    qtest::PluginTest::SetUp();
    folder_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    logFolder_ = folder_ + "/usage-logs";
    fs::create_directories(logFolder_);
    std::string setting;
    ASSERT_TRUE(qw::WinPathToNative(GetRMSSettingXmlPath(), &setting));
    std::error_code ignored;
    fs::remove(setting, ignored);
    // Every server logs usage into the service's SQLite file and prints
    // only on the office printer.
    ServiceRun({"server", "--log-status", "1", "--log-server", "sqlite", "--log-database", kDatabase, "--log-table",
         "Usage", "--log-user", "auditor", "--log-password-stdin"},
        "Pa55word");
    ServiceRun({"server", "--printer-limit", "1", "--printer", kOfficePrinter});
    // The administrator trusts the service's key and keeps local logs here.
    const std::string printed = ServiceRun({"public-key"});
    qw::SetSetting("MACHINE_WRITABLE", "1");
    qtest::TrustServiceKeys({qtest::PrintedServiceKey(printed)});
    ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, kAuditKey, kLocalLogPathValue,
                                    qw::NativePathToWin(logFolder_).c_str()));
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPolicyKey);
    qw::ClearSetting("MACHINE_WRITABLE");
    qtest::PluginTest::TearDown();
  }

  std::string Native(const std::string& name) const { return folder_ + "/" + name; }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(Native(name)); }

  // In a child: "board.pdf" (two pages, the default watermark profile, two
  // prints for each reader, no copying) and "memo.pdf" (copying granted),
  // both the reader's to open; their plain sources stay beside them.
  void MakeDocuments() {
    qtest::InFreshProcess([this] {
      protecttest::StartPlugin();
      rmstest::Licence board;
      protecttest::MakeLicence({{u"Watermark Template", wmtest::DefaultProfile()}},
                               uR"(<OpenTimes Times="-1"/><PrintTimes Times="2"/>)", board);
      ServiceRun({"document", "--id", qw::WideToUtf8(board.contentId), "--open", "-1", "--print", "2", "--creator",
           "author@example.com"});
      protecttest::MakePdf(Native("board-plain.pdf"), protecttest::Letters(2));
      protecttest::Protect(Win("board-plain.pdf"), Win("board.pdf"), board);
      rmstest::Licence memo;
      rmstest::MakeLicence(protecttest::Services().licensingUrl, {u"VIEW", u"EXTRACT"}, memo);
      protecttest::MakePdf(Native("memo-plain.pdf"), protecttest::Letters(1));
      protecttest::Protect(Win("memo-plain.pdf"), Win("memo.pdf"), memo);
    });
  }

  // In the child: a licence for the reader (the default watermark profile,
  // the extended policy `rightInfo`) and, unless `registered` is false, the
  // document known to the service with two prints; the plain file of two
  // pages protected into `name` in the form asked for.
  void MakeDocument(const std::string& name, const Form& form,
                    const std::u16string& rightInfo = uR"(<OpenTimes Times="-1"/><PrintTimes Times="2"/>)",
                    bool registered = true) {
    rmstest::Licence licence;
    protecttest::MakeLicence({{u"Watermark Template", wmtest::DefaultProfile()}}, rightInfo, licence);
    if (registered) {
      ServiceRun({"document", "--id", qw::WideToUtf8(licence.contentId), "--open", "-1", "--print", "2",
                  "--creator", "author@example.com"});
    }
    const std::string plain = name.substr(0, name.size() - 4) + "-plain.pdf";
    protecttest::MakePdf(Native(plain), protecttest::Letters(2));
    IPC_KEY_HANDLE key = rmstest::AuthorKey(licence.bytes);
    ASSERT_NE(key, nullptr);
    if (form.cover == 0) {
      rmstest::ProtectFile(Win(plain), Win(name), licence.bytes, key, false, form.ownFilter);
    } else {
      covertest::Preferences prefs;
      prefs.useMicrosoftIrmV1 = form.cover;
      covertest::ApplyPreferences(prefs);
      HostDocument doc = HostDocOpen(Win(plain).c_str(), nullptr, FALSE, FALSE);
      ASSERT_NE(doc, nullptr);
      EXPECT_EQ(covertest::EncryptOpenDocument(doc, Win(name), licence.bytes, key, form.ownFilter), 1);
      HostDocClose(doc, 0, 0, 0);
      covertest::ClearAdminValues();
      theApp.LoadAdminPreferences();
    }
    rmsclient::IpcCloseHandle(key);
  }

  // In a child: the plug-in as the host starts it, the reader at the machine.
  static void StartPlugin() {
    ASSERT_EQ(LoadMsipcClientLibrary(), S_OK);
    ASSERT_EQ(PluginInit(), 1);
    rmstest::SetUser(rmstest::kReader);
    // The client is verified once the user has used a protection command;
    // until then the window is not shielded.
    ASSERT_EQ(QVerifyMSIPCClient(HostAppGetMainWindow()), S_OK);
  }
  // What the host's loop does with the message window's queue: a flush of
  // the usage log and its resend.
  static void HandleFlushRequest() {
    qw::PumpMessages();
    ASSERT_TRUE(theApp.m_auditLogger->WaitForResendThread(60000));
  }
  HostDocument Open(const std::string& name) {
    std::string whyNot;
    HostDocument doc = host().OpenDocumentFile(Win(name).c_str(), &whyNot);
    EXPECT_NE(doc, nullptr) << name << ": " << whyNot;
    return doc;
  }
  static bool Print(HostDocument doc, const std::string& printer, const std::string& out, std::string* whyNot) {
    qhost::PrintJob job;
    job.printer = qw::Utf8ToWide(printer);
    job.dpi = 72;
    return host().PrintDocument(doc, job, out, whyNot);
  }
  // The one box shown since the last call, with its icon.
  static std::u16string OneBox(UINT icon = kInformationIcon) {
    const auto boxes = host().MessageBoxes();
    host().ClearMessageBoxes();
    EXPECT_EQ(boxes.size(), 1u);
    if (boxes.empty()) return {};
    EXPECT_EQ(boxes.back().flags & 0xF0, icon);
    return boxes.back().text;
  }

  exttest::Rows Rows(const std::string& file) {
    const std::string path = protecttest::Services().dirs.state + "/" + kDatabase;
    if (!fs::exists(path)) return {};
    return exttest::SqliteQuery(path,
                                "SELECT user_name, action, printer_name, print_range, CAST(copies AS TEXT), result "
                                "FROM \"Usage\" WHERE file_name = '" + file + "' ORDER BY id");
  }
  // The text of every local usage-log file.
  std::string LocalLogText() {
    std::string text;
    for (const auto& entry : fs::directory_iterator(logFolder_)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (bytes.size() < 2) continue;
      std::u16string wide((bytes.size() - 2) / 2, u'\0');
      std::memcpy(wide.data(), bytes.data() + 2, wide.size() * 2);
      text += qw::WideToUtf8(wide);
    }
    return text;
  }

  std::string folder_;
  std::string logFolder_;
};

TEST_F(DocumentLifeTest, AReadersUseIsAuditedShieldedAndHeldToThePrintLimitAndThePrinterList) {
  MakeDocuments();
  qtest::InFreshProcess([this] {
    StartPlugin();
    HWND main = HostAppGetMainWindow();
    ASSERT_NE(main, nullptr);

    // Opened and in front: no copying, so the window is shielded, with the bar.
    HostDocument board = Open("board.pdf");
    ASSERT_NE(board, nullptr);
    EXPECT_TRUE(IsWindowProtected(main));
    const auto bars = host().MessageBars(board);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0].name, "RMSV2MessageBar");
    EXPECT_TRUE(bars[0].shown);
    EXPECT_FALSE(host().GetDocumentState(board).features["Snapshot"]);

    // A document that grants copying comes to the front: the shield goes,
    // and comes back with the first one.
    HostDocument memo = Open("memo.pdf");
    ASSERT_NE(memo, nullptr);
    EXPECT_FALSE(IsWindowProtected(main));
    host().SetActiveDocument(board);
    EXPECT_TRUE(IsWindowProtected(main));

    // Two edits before a save are one change; the save is recorded.
    host().EditDocument(board);
    host().EditDocument(board);
    EXPECT_TRUE(host().SaveDocument(board, Win("board.pdf")));

    // A printer the server does not list: refused, and no print is spent.
    std::string whyNot;
    EXPECT_FALSE(Print(board, "Home Printer", Native("home.pdf"), &whyNot));
    EXPECT_EQ(whyNot, "the print was refused");
    EXPECT_EQ(OneBox(), kPrinterRestricted);
    EXPECT_FALSE(fs::exists(Native("home.pdf")));
    EXPECT_EQ(theApp.m_printing, 0);

    // Two prints are allowed, the third is refused with the limit's message.
    EXPECT_TRUE(Print(board, kOfficePrinter, Native("first.pdf"), &whyNot)) << whyNot;
    EXPECT_TRUE(Print(board, kOfficePrinter, Native("second.pdf"), &whyNot)) << whyNot;
    EXPECT_TRUE(host().MessageBoxes().empty());
    EXPECT_EQ(theApp.m_printing, 0) << "each print ended";
    EXPECT_FALSE(Print(board, kOfficePrinter, Native("third.pdf"), &whyNot));
    EXPECT_EQ(OneBox(), kPrintsExceeded);
    EXPECT_FALSE(fs::exists(Native("third.pdf")));
    EXPECT_EQ(theApp.m_printing, 0);

    // The same pages printed without protection, to compare the sheets with.
    HostDocument plain = Open("board-plain.pdf");
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(IsWindowProtected(main)) << "an unprotected document in front";
    EXPECT_TRUE(Print(plain, "Home Printer", Native("plain.pdf"), &whyNot)) << whyNot;
    host().CloseDocument(plain);

    host().CloseDocument(board);
    host().CloseDocument(memo);
    EXPECT_FALSE(IsWindowProtected(main));
    HandleFlushRequest();
    EXPECT_EQ(theApp.m_auditLogger->GetPendingItemCount(), 0) << "every record was sent";
    PluginUnload();
  });

  // The printed sheets carry the print watermarks: each differs from the
  // sheet of the same page printed without protection.
  const auto printed = SheetImages(Native("first.pdf"));
  const auto plain = SheetImages(Native("plain.pdf"));
  ASSERT_EQ(printed.size(), 2u);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_NE(printed[0], plain[0]);
  EXPECT_NE(printed[1], plain[1]);
  EXPECT_EQ(SheetImages(Native("second.pdf")).size(), 2u);

  const std::string reader = qw::WideToUtf8(rmstest::kReader);
  EXPECT_EQ(Rows("board.pdf"), (exttest::Rows{
                                   {reader, "Opened", "", "", "0", "Success"},
                                   {reader, "Changed", "", "", "0", "Success"},
                                   {reader, "Saved", "", "", "0", "Success"},
                                   {reader, "Printed", "Home Printer", "1-2", "1", "Fail"},
                                   {reader, "Printed", kOfficePrinter, "1-2", "1", "Success"},
                                   {reader, "Printed", kOfficePrinter, "1-2", "1", "Success"},
                                   {reader, "Closed", "", "", "0", "Success"},
                               }));
  EXPECT_EQ(Rows("memo.pdf"), (exttest::Rows{{reader, "Opened", "", "", "0", "Success"},
                                             {reader, "Closed", "", "", "0", "Success"}}));
  EXPECT_TRUE(Rows("board-plain.pdf").empty()) << "an unprotected document is not audited";

  // With the database away the service refuses the records: they stay in
  // the local usage log.
  const std::string database = protecttest::Services().dirs.state + "/" + kDatabase;
  fs::rename(database, database + ".away");
  fs::create_directory(database);
  qtest::InFreshProcess([this] {
    StartPlugin();
    HostDocument memo = Open("memo.pdf");
    ASSERT_NE(memo, nullptr);
    host().EditDocument(memo);
    host().CloseDocument(memo);
    EXPECT_EQ(theApp.m_auditLogger->GetPendingItemCount(), 3);
    PluginUnload();
  });
  const std::string local = LocalLogText();
  for (const char* action : {"\"Opened\"", "\"Changed\"", "\"Closed\""})
    EXPECT_NE(local.find(action), std::string::npos) << action << " in " << local;
  EXPECT_NE(local.find("memo.pdf"), std::string::npos);
  fs::remove(database);
  fs::rename(database + ".away", database);
}

TEST_F(DocumentLifeTest, EveryFilterAndCoverFormLivesTheSameLife) {
  qtest::InFreshProcess([this] {
    protecttest::StartPlugin();
    for (const Form& form : kForms) MakeDocument(std::string(form.name) + ".pdf", form);
  });
  qtest::InFreshProcess([this] {
    StartPlugin();
    HWND main = HostAppGetMainWindow();
    for (const Form& form : kForms) {
      SCOPED_TRACE(form.name);
      const std::string name = std::string(form.name) + ".pdf";
      if (form.cover) {
        EXPECT_EQ(covertest::ReadCover(Win(name)).kind, form.cover);
      }
      HostDocument doc = Open(name);
      ASSERT_NE(doc, nullptr);
      EXPECT_EQ(host().ProtectionOf(doc).filter, form.ownFilter ? "QueltRMS" : "MicrosoftIRMServices");
      EXPECT_TRUE(IsWindowProtected(main));
      const auto bars = host().MessageBars(doc);
      ASSERT_EQ(bars.size(), 1u);
      EXPECT_EQ(bars[0].name, "RMSV2MessageBar");
      EXPECT_TRUE(bars[0].shown);

      host().EditDocument(doc);
      EXPECT_TRUE(host().SaveDocument(doc, Win(name)));
      std::string whyNot;
      const std::string sheets = std::string(form.name) + "-printed.pdf";
      EXPECT_TRUE(Print(doc, kOfficePrinter, Native(sheets), &whyNot)) << whyNot;
      EXPECT_TRUE(host().MessageBoxes().empty());
      EXPECT_EQ(theApp.m_printing, 0);
      host().CloseDocument(doc);
      EXPECT_FALSE(IsWindowProtected(main));
      EXPECT_EQ(SheetImages(Native(sheets)).size(), 2u);

      // The save kept the protection in its form.
      if (form.cover) {
        EXPECT_EQ(covertest::ReadCover(Win(name)).kind, form.cover);
      }
      doc = Open(name);
      ASSERT_NE(doc, nullptr);
      EXPECT_EQ(HostPdfDocGetPageCount(HostDocGetPdfDoc(doc)), 2);
      EXPECT_TRUE(HostDocIsSecured(doc));
      host().CloseDocument(doc);
    }
    HandleFlushRequest();
    EXPECT_EQ(theApp.m_auditLogger->GetPendingItemCount(), 0);
    PluginUnload();
  });

  const std::string reader = qw::WideToUtf8(rmstest::kReader);
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    EXPECT_EQ(Rows(std::string(form.name) + ".pdf"), (exttest::Rows{
                                                         {reader, "Opened", "", "", "0", "Success"},
                                                         {reader, "Changed", "", "", "0", "Success"},
                                                         {reader, "Saved", "", "", "0", "Success"},
                                                         {reader, "Printed", kOfficePrinter, "1-2", "1", "Success"},
                                                         {reader, "Closed", "", "", "0", "Success"},
                                                         {reader, "Opened", "", "", "0", "Success"},
                                                         {reader, "Closed", "", "", "0", "Success"},
                                                     }));
  }
}

// A document the service does not know: its counts are refused with the
// message that names the file the reader opened, bare or in a cover.
TEST_F(DocumentLifeTest, ADocumentTheServiceDoesNotKnowIsNamedInTheMessage) {
  const Form bare{"bare-own", 0, 1};
  const Form embedded = kForms[3];
  qtest::InFreshProcess([&] {
    protecttest::StartPlugin();
    for (const Form* form : {&bare, &embedded}) {
      const std::string stem = form->name;
      // Counted opens: asked for as the file opens.
      MakeDocument(stem + "-opens.pdf", *form, uR"(<OpenTimes Times="3"/><PrintTimes Times="-1"/>)", false);
      // Counted prints only: asked for as it prints.
      MakeDocument(stem + "-prints.pdf", *form, uR"(<OpenTimes Times="-1"/><PrintTimes Times="2"/>)", false);
    }
  });
  qtest::InFreshProcess([&] {
    StartPlugin();
    for (const Form* form : {&bare, &embedded}) {
      SCOPED_TRACE(form->name);
      const std::string opens = std::string(form->name) + "-opens.pdf";
      std::string whyNot;
      EXPECT_EQ(host().OpenDocumentFile(Win(opens).c_str(), &whyNot), nullptr);
      EXPECT_EQ(OneBox(kErrorIcon), u"Information for '" + qw::Utf8ToWide(opens) + u"' doesn't exist in the database.");

      const std::string prints = std::string(form->name) + "-prints.pdf";
      HostDocument doc = Open(prints);
      ASSERT_NE(doc, nullptr);
      EXPECT_FALSE(Print(doc, kOfficePrinter, Native("never.pdf"), &whyNot));
      EXPECT_EQ(OneBox(kErrorIcon), u"Information for '" + qw::Utf8ToWide(prints) + u"' doesn't exist in the database.");
      EXPECT_FALSE(fs::exists(Native("never.pdf")));
      EXPECT_EQ(theApp.m_printing, 0);
      host().CloseDocument(doc);
    }
    PluginUnload();
  });
}

// The owner takes the protection off a ".ppdf" file through the security
// dialog and saves it: the plain PDF takes the ".pdf" name beside it, and
// the save is audited like any other.
TEST_F(DocumentLifeTest, APpdfWhoseOwnerRemovedItsProtectionSavesAsPlainPdfAndIsAudited) {
  qtest::InFreshProcess([this] {
    protecttest::StartPlugin();
    rmstest::SetUser(rmstest::kAuthor);
    IPC_TEMPLATE_ISSUER issuer{{protecttest::Services().licensingUrl.c_str(), nullptr}, u"Live"};
    RightsPolicy* made = nullptr;
    ASSERT_EQ(CreateRightsPolicyFromScratch(&made, &issuer), S_OK);
    std::unique_ptr<RightsPolicy> policy(made);
    ASSERT_EQ(policy->GrantUserRight(rmstest::kReader, u"VIEW"), 0);
    policy->AddDescriptor(1033, u"Minutes", u"Board only", u"Live");
    BStr bytes = nullptr;
    IPC_KEY_HANDLE key = nullptr;
    ASSERT_EQ(policy->Serialize(&bytes, &key), S_OK);
    HostByteStringDestroy(bytes);
    rmsclient::IpcCloseHandle(key);
    protecttest::MakePdf(Native("minutes.pdf"), protecttest::Letters(2));
    HostDocument doc = HostDocOpen(Win("minutes.pdf").c_str(), nullptr, FALSE, FALSE);
    ASSERT_NE(doc, nullptr);
    ASSERT_EQ(CQIPCFileEncryptor::EncryptPpdf(doc, Win("minutes.ppdf").c_str(), policy.get()), 1);
    HostDocClose(doc, 0, 0, 0);
    ASSERT_FALSE(fs::exists(Native("minutes.pdf")));
  });
  qtest::InFreshProcess([this] {
    StartPlugin();
    rmstest::SetUser(rmstest::kAuthor);
    HostDocument doc = Open("minutes.ppdf");
    ASSERT_NE(doc, nullptr);
    bool listed = false;
    for (const auto& choice : host().OpenSecurityDialog(doc)) listed = listed || choice.name == "RMS Encryption";
    EXPECT_TRUE(listed);
    EXPECT_TRUE(host().RemoveSecurityMethod("RMS Encryption"));
    host().CloseSecurityDialog();
    EXPECT_TRUE(host().SaveDocument(doc, Win("minutes.ppdf")));
    // The save closed it (and, asked to, opened the plain file in its place).
    const auto open = host().OpenDocuments();
    EXPECT_EQ(std::find(open.begin(), open.end(), doc), open.end());
    for (HostDocument left : open) host().CloseDocument(left);
    HandleFlushRequest();
    EXPECT_EQ(theApp.m_auditLogger->GetPendingItemCount(), 0);
    PluginUnload();
  });
  ASSERT_TRUE(fs::exists(Native("minutes.pdf")));
  QPDF plain;
  plain.processFile(Native("minutes.pdf").c_str());
  EXPECT_FALSE(plain.isEncrypted());
  EXPECT_EQ(plain.getAllPages().size(), 2u);
  const std::string author = qw::WideToUtf8(rmstest::kAuthor);
  EXPECT_EQ(Rows("minutes.ppdf"), (exttest::Rows{{author, "Opened", "", "", "0", "Success"},
                                                 {author, "Saved", "", "", "0", "Success"},
                                                 {author, "Closed", "", "", "0", "Success"}}));
}

// A redaction-protected file: its owner first sees the redacted cover with
// the bar that offers the full content, switches to it and back; someone
// without rights sees the cover with its notice band painted over.
TEST_F(DocumentLifeTest, TheRedactedCoverOffersItsOwnerTheFullContentAndHidesItsNoticeFromOthers) {
  qtest::InFreshProcess([this] {
    protecttest::StartPlugin();
    rmstest::Licence licence;
    rmstest::MakeLicence(protecttest::Services().licensingUrl, {u"VIEW"}, licence);
    IPC_KEY_HANDLE key = rmstest::AuthorKey(licence.bytes);
    ASSERT_NE(key, nullptr);
    protecttest::MakePdf(Native("redacted-plain.pdf"), protecttest::Letters(2));
    HostDocument doc = HostDocOpen(Win("redacted-plain.pdf").c_str(), nullptr, FALSE, FALSE);
    ASSERT_NE(doc, nullptr);
    theApp.m_redactionMode = 1;
    EXPECT_EQ(covertest::EncryptOpenDocument(doc, Win("redacted.pdf"), licence.bytes, key, 1), 1);
    theApp.m_redactionMode = 0;
    HostDocClose(doc, 0, 0, 0);
    rmsclient::IpcCloseHandle(key);
  });

  // The content-view bar of the document in front: its text and its button.
  const auto viewBar = [](HostDocument doc) {
    for (const auto& bar : host().MessageBars(doc)) {
      if (bar.name == "RMSV2MessageBar2") return bar;
    }
    return qhost::MessageBarRecord{};
  };
  // What the user sees once the open is through: a refused open of the
  // content reopens the path from the message window's queue, as the cover.
  const auto shown = [&](const std::string& name) -> HostDocument {
    std::string whyNot;
    if (HostDocument doc = host().OpenDocumentFile(Win(name).c_str(), &whyNot)) return doc;
    qw::PumpMessages();
    const auto open = host().OpenDocuments();
    EXPECT_EQ(open.size(), 1u) << whyNot;
    return open.empty() ? nullptr : open.back();
  };
  qtest::InFreshProcess([&] {
    StartPlugin();
    rmstest::SetUser(rmstest::kAuthor);
    // The owner sees the cover first; the bar's button closes what is shown
    // and opens the other view of the file in its place, and back.
    struct Shown {
      bool content;
      const char16_t* text;
      const char16_t* button;
    };
    const Shown cover{false, u"This document is protected by Microsoft Rights Management.", u"View the full content"};
    const Shown content{true, u"To view the redacted document switch to Redacted Mode.", u"Redacted Mode"};
    HostDocument doc = shown("redacted.pdf");
    for (const Shown& expected : {cover, content, cover}) {
      SCOPED_TRACE(qw::WideToUtf8(expected.text));
      ASSERT_NE(doc, nullptr);
      EXPECT_EQ(HostDocIsSecured(doc) != FALSE, expected.content);
      EXPECT_EQ(HostPdfDocGetPageCount(HostDocGetPdfDoc(doc)), expected.content ? 2 : 1);
      const qhost::MessageBarRecord bar = viewBar(doc);
      EXPECT_TRUE(bar.shown);
      EXPECT_EQ(bar.text, expected.text);
      ASSERT_EQ(bar.buttons.size(), 1u);
      EXPECT_EQ(bar.buttons[0].text, expected.button);
      ASSERT_TRUE(host().PressMessageBarButton(doc, "RMSV2MessageBar2", bar.buttons[0].name));
      qw::PumpMessages();
      const auto open = host().OpenDocuments();
      ASSERT_EQ(open.size(), 1u);
      doc = open[0];
    }
    host().CloseDocument(doc);
    EXPECT_EQ(HostPtrArrayGetSize(theApp.m_contentViews), 0) << "the view records went with the document";
    PluginUnload();
  });

  qtest::InFreshProcess([&] {
    StartPlugin();
    rmstest::SetUser(rmstest::kStranger);
    HostDocument doc = shown("redacted.pdf");
    ASSERT_NE(doc, nullptr);
    EXPECT_FALSE(HostDocIsSecured(doc));
    EXPECT_TRUE(viewBar(doc).name.empty()) << "no content to offer";
    int width = 0, height = 0;
    ASSERT_TRUE(qhost::DisplayedPageSize(doc, 0, 0, 96, &width, &height));
    ASSERT_TRUE(qhost::ShowPages(doc, {{0, RECT{0, 0, width, height}}}, 0, 96.0f / 72.0f));
    // The band across the top of the first page, where the notice stands,
    // in the page's width of an A4 page (a pixel in from each edge).
    const RECT band{width * 71 / 595 + 2, width * 13 / 595 + 2, width - width * 71 / 595 - 2, width * 53 / 595 - 2};
    const auto inked = [&](HDC dc) {
      int w = 0, h = 0, stride = 0;
      const uint8_t* pixels = qw::ImageDCPixels(dc, &w, &h, &stride);
      int count = 0;
      for (LONG y = band.top; y < band.bottom; ++y) {
        for (LONG x = band.left; x < band.right; ++x) {
          const uint8_t* p = pixels + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
          if (p[0] < 250 || p[1] < 250 || p[2] < 250) ++count;
        }
      }
      return count;
    };
    std::string error;
    HDC page = qw::CreateImageDC(width, height);
    ASSERT_TRUE(qhost::PaintPage(doc, 0, page, RECT{0, 0, width, height}, 0, &error)) << error;
    EXPECT_GT(inked(page), 0) << "the cover's notice is in the band";
    HDC view = qw::CreateImageDC(width, height);
    ASSERT_TRUE(qhost::DrawDocumentView(doc, view, true, &error)) << error;
    EXPECT_EQ(inked(view), 0) << "painted over";
    DeleteDC(page);
    DeleteDC(view);
    host().CloseDocument(doc);
    PluginUnload();
  });
}

}  // namespace
