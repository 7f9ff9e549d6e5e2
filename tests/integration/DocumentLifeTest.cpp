// The life of protected documents as the host drives it, end to end: the
// plug-in started as the host starts it, a reader opens, activates, edits,
// saves, prints and closes protected documents; the usage audit reaches the
// real service's usage database (and the local usage log while that is
// down), the main window is withheld from screen capture by the rights of
// the document in front, the protection bar is shown, and the extended
// policy's print limit and the server's printer list are held on the real
// service. Each run of the plug-in is a forked child.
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

#include "DatabaseTestSupport.h"
#include "FreshProcess.h"
#include "PluginFixture.h"
#include "ProtectedDocuments.h"
#include "StateDir.h"
#include "TrustedKeys.h"
#include "extpolicy/AuditLogger.h"
#include "rms/DocumentRecords.h"
#include "rms/RmsClientLoader.h"
#include "msipc/diagnostics.h"
#include "shell/Helpers.h"
#include "shell/PluginEntry.h"
#include "shell/QIPCPlgApp.h"
#include "win32/diagnostics.h"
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

std::string ServiceRun(std::vector<std::string> args, const std::string& input = "") {
  args.push_back("--state");
  args.push_back(protecttest::Services().dirs.state);
  const exttest::ToolRun run = exttest::RunTool(args, input);
  EXPECT_EQ(run.exitCode, 0) << args.front() << ": " << run.err;
  return run.out;
}

// The default watermark profile the module carries.
std::u16string DefaultProfile() {
  const HINSTANCE module = GetPluginInstanceHandle();
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1090), u"WATERMARK");
  if (!found) return {};
  const auto* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
  const DWORD size = SizeofResource(module, found);
  if (!data || size < 2) return {};
  std::u16string text((size - 2) / 2, u'\0');
  std::memcpy(text.data(), data + 2, text.size() * 2);
  return text;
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
      protecttest::MakeLicence({{u"Watermark Template", DefaultProfile()}},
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
  // The one box shown since the last call.
  static std::u16string OneBox() {
    const auto boxes = host().MessageBoxes();
    host().ClearMessageBoxes();
    EXPECT_EQ(boxes.size(), 1u);
    if (boxes.empty()) return {};
    EXPECT_EQ(boxes.back().flags & 0xF0, kInformationIcon);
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

}  // namespace
