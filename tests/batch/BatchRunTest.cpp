// The batch run on a real folder tree: PDFs (good, damaged, already
// protected), text files and pictures are converted where needed and
// protected with one template as the protect command protects a document;
// every bad file is reported with its step, sources stay byte for byte,
// and no temporary file is left. Then cancelling the conversions, a
// template the run cannot use, documents open before the batch, and files
// of a document-management connector.
//
// The RMS client stays in its process once loaded: each case runs in a
// forked child that starts the plug-in as the host does.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "CoverTestSupport.h"
#include "FreshProcess.h"
#include "MsipcInstall.h"
#include "OutsideTools.h"
#include "PluginFixture.h"
#include "StateDir.h"
#include "batch/BatchDialogs.h"
#include "batch/BatchRun.h"
#include "rms/TemplateLists.h"
#include "tests/policyui/TemplateTestSupport.h"
#include "shell/HostHft.h"
#include "shell/PluginEntry.h"
#include "shell/QIPCPlgApp.h"
#include "win32/commctrl.h"
#include "win32/controls.h"
#include "win32/dialog_user.h"
#include "win32/commdlg.h"
#include "win32/menu.h"
#include "win32/paths.h"
#include "win32/shobjidl.h"
#include "win32/treeview.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace {

namespace fs = std::filesystem;

// The user the plug-in runs as: her account protects the files, and ExpectBobReads returns to it
// when it is done.
constexpr char kAlice[] = "alice@example.com";
// A second account for reading the outputs, so that a file which opens does so by the template's
// rights and not because the reader protected it.
constexpr char kBob[] = "bob@example.com";
constexpr char16_t kPartners[] = u"Example Partners";
// The template's display name, compared exactly by OfficialTemplate and picked by the same text in
// the choice dialog.
constexpr char16_t kProjectTeam[] = u"Example Partners - Project Team";
// The number of the Yes button in a Windows message box.
constexpr int32_t kYes = 6;

// Set once for the suite, before any child is forked, so all tests work against the same service
// state.
std::string g_serviceDir;

// Binary mode keeps the bytes exactly as given, which the later comparisons of the sources rely
// on.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

qhost::Host& TheHost() { return qhost::Host::Instance(); }
std::u16string Win(const std::string& native) { return qw::NativePathToWin(native); }
std::string Native(const std::u16string& win) {
  std::string native;
  // A failed conversion is recorded as a test failure, but the function still returns, so the
  // caller goes on with whatever is in `native`.
  EXPECT_TRUE(qw::WinPathToNative(win, &native));
  return native;
}

// The user's temporary files the batch could have left.
std::vector<std::string> TemporaryFiles() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Native(qw::TempFolder()))) {
    const std::string name = entry.path().filename().string();
    // rfind with start 0 asks whether the name begins with the prefix. Other programs' files in
    // the shared folder are left out of the comparison.
    if (name.rfind("QUE", 0) == 0) names.push_back(name);
  }
  return names;
}

// The parent process prepares the service and the scratch folder; each test body then starts the
// plug-in in a child of its own, which inherits the settings made here.
class BatchRunTest : public qtest::PluginTest {
 protected:
  // Runs once, in the parent. The service directory is set before the admin tool fills it, and
  // both are done before a child loads the client.
  static void SetUpTestSuite() {
    ASSERT_NE(qtest::BondPlugin(), nullptr);
    g_serviceDir = qw::GetSetting("STATE_DIR") + "/batch-service";
    qw::SetSetting("MSIPC_SERVICE_DIR", g_serviceDir);
    qtest::RunMsipcAdmin(MSIPCADMIN_BIN, g_serviceDir, "init --sample");
    qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
  }

  void SetUp() override {
    qtest::PluginTest::SetUp();
    dir_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Nothing is ever created at this path, so converting an office file fails in the same way on
    // every machine, whether or not an office program is installed.
    qw::SetSetting("HOST_OFFICE_PROGRAM", dir_ + "/no-office");
  }

  // In the child: the plug-in started as the host starts it, the template
  // loader through; PDF covers unless the test asks for the default format.
  static void StartPlugin(int useMicrosoftIrmV1 = 2, int userSaveAsCopy = 0) {
    // The user and the preferences are set before PluginInit, so that they are in force from the
    // plug-in's first step.
    qw::SetSetting("USER_PRINCIPAL", kAlice);
    covertest::Preferences preferences;
    preferences.useMicrosoftIrmV1 = useMicrosoftIrmV1;
    preferences.userSaveAsCopyName = userSaveAsCopy;
    covertest::ApplyPreferences(preferences);
    // An ASSERT in a helper returns only from the helper: after a failed start the calling test
    // still runs on, with the failure recorded.
    ASSERT_EQ(PluginInit(), 1);
    // The tests read the shared issuer list right after this, and the loader is what has to have
    // finished by then.
    WaitForTemplateLoader();
  }

  // The chosen template as the template choice dialog hands it over.
  static BatchTemplate OfficialTemplate(const std::u16string& name) {
    // Searches the sample service's issuers for kPartners and that issuer's templates for `name`,
    // then copies the texts into the result. Without a match the kind is not set, and the last
    // check reports the name that was looked for.
    BatchTemplate chosen;
    RmsTemplateIssuerList* issuers = GetSharedIssuerList();
    int32_t count = 0;
    // If the list pointer is null, count stays 0 and the loop below never touches it.
    EXPECT_TRUE(issuers && issuers->GetCount(&count) == 0);
    for (int32_t i = 0; i < count; ++i) {
      const IPC_TEMPLATE_ISSUER* issuer = nullptr;
      if (issuers->GetIssuer(i, &issuer) != 0 || std::u16string(issuer->displayName) != kPartners) continue;
      chosen.issuerName = issuer->displayName;
      // Either address may be null, and a std::u16string must not be assigned from a null pointer.
      if (issuer->connectionInfo.intranetUrl) chosen.issuerIntranetUrl = issuer->connectionInfo.intranetUrl;
      if (issuer->connectionInfo.extranetUrl) chosen.issuerExtranetUrl = issuer->connectionInfo.extranetUrl;
      RmsTemplateList* templates = EnsureSharedTemplateList();
      // Held from the fetch to the last GetTemplate, so that the count, the indexes and the info
      // pointers all belong to one state of the shared list.
      ScopedListLock<RmsTemplateList> lock(*templates);
      EXPECT_EQ(templates->FetchForServer(&issuer->connectionInfo), S_OK);
      int32_t n = 0;
      templates->GetCount(&n);
      for (int32_t t = 0; t < n; ++t) {
        const IPC_TEMPLATE_INFO* info = nullptr;
        if (templates->GetTemplate(t, &info) == 0 && std::u16string(info->name) == name) {
          chosen.kind = kBatchOfficialTemplate;
          chosen.name = name;
          chosen.templateRef = info->templateId;
          chosen.language = info->lcid;
        }
      }
    }
    EXPECT_EQ(chosen.kind, kBatchOfficialTemplate) << "no template " << qw::WideToUtf8(name);
    return chosen;
  }

  // An entry as the add-files dialog makes it: a PDF opened in the host,
  // anything else marked for conversion; `output` as OK plans it.
  static BatchFileEntry Entry(const std::string& path, const std::u16string& output = u"") {
    // An empty `output` leaves the choice of name to the run, which then writes "(protected)"
    // copies beside PDF sources. wasOpen and fromConnector are left alone; tests that need them
    // set them afterwards.
    BatchFileEntry entry;
    entry.sourcePath = Win(path);
    entry.outputPath = output;
    // Only a lower-case ".pdf" is opened. The document is null when the host cannot open the file,
    // and the entry is returned all the same.
    if (path.ends_with(".pdf")) {
      entry.document = TheHost().OpenDocumentFile(entry.sourcePath.c_str());
    } else {
      entry.needsConversion = 1;
    }
    return entry;
  }

  static void WritePng(const std::string& path, int width, int height) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    // The fill value is read as red, green, blue and alpha, so the picture is fully opaque.
    gdk_pixbuf_fill(pixbuf, 0xCC3366FF);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
  }

  // Bob, who holds VIEW on the template, opens a protected output.
  static void ExpectBobReads(const std::string& path, const std::string& firstPage = "") {
    // Opens the file as the second user, checks that it is protected and has at least one page,
    // and closes it before switching back to Alice. `firstPage` is given only for PDFs whose page
    // the test itself wrote, since the content of a converted page is not known beforehand.
    SCOPED_TRACE(path);
    qw::SetSetting("USER_PRINCIPAL", kBob);
    HostDocument doc = TheHost().OpenDocumentFile(Win(path).c_str());
    ASSERT_NE(doc, nullptr) << TheHost().LastOpenError();
    // Shows that the file was opened through the protection and is not just a plain PDF that
    // anybody could read.
    EXPECT_TRUE(TheHost().ProtectionOf(doc).throughSecurityHandler);
    EXPECT_GE(HostPdfDocGetPageCount(HostDocGetPdfDoc(doc)), 1);
    if (!firstPage.empty()) {
      EXPECT_EQ(rmstest::PageContent(HostDocGetPdfDoc(doc), 0), firstPage);
    }
    TheHost().CloseDocument(doc);
    qw::SetSetting("USER_PRINCIPAL", kAlice);
  }

  std::string dir_;
};

// Eight inputs, four good and four that fail in different ways, go through one run. The test
// checks the error list, the outputs, the untouched sources and the progress window, and then runs
// a second batch over the first one's results.
TEST_F(BatchRunTest, AFolderTreeIsProtectedAndEveryBadFileReportedWithItsStep) {
  qtest::InFreshProcess([this] {
    StartPlugin();
    // The tree: PDFs at two depths, a damaged PDF, text, pictures, a
    // picture that is none, an office file without LibreOffice, and an
    // output the host cannot write (its folder is gone).
    fs::create_directories(dir_ + "/tree/sub/deeper");
    const std::string good = dir_ + "/tree/report.pdf", nested = dir_ + "/tree/sub/deeper/minutes.pdf";
    covertest::MakePlainPdf(good, 2, "Report");
    covertest::MakePlainPdf(nested, 1, "Minutes");
    const std::string damaged = dir_ + "/tree/sub/damaged.pdf";
    // The header is that of a PDF but nothing usable follows, so the file looks like one by name
    // and first line and still does not open.
    WriteFile(damaged, "%PDF-1.7\nthis is not a PDF body\n");
    const std::string notes = dir_ + "/tree/notes.txt", picture = dir_ + "/tree/sub/chart.png";
    WriteFile(notes, "Minutes of the meeting\nSecond line\n");
    WritePng(picture, 64, 32);
    const std::string fake = dir_ + "/tree/sub/fake.png", office = dir_ + "/tree/plan.docx";
    WriteFile(fake, "no picture here");
    WriteFile(office, "PK");
    const std::string unwritable = dir_ + "/tree/sub/unwritable.pdf";
    covertest::MakePlainPdf(unwritable, 1);
    // Taken before the run, so it holds the sources only and not the outputs that later appear
    // beside them.
    std::map<std::string, std::string> before;
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "/tree")) {
      if (e.is_regular_file()) before[e.path().string()] = rmstest::ReadFile(e.path().string());
    }
    const auto temporaryBefore = TemporaryFiles();

    // The positions matter below: 0, 1, 3 and 4 are the good files, while 2, 5, 6 and 7 have to
    // fail. The last one plans its output in a folder that was never created.
    std::vector<BatchFileEntry> entries = {
        Entry(good),    Entry(notes, Win(dir_ + "/tree/notes.pdf")),   Entry(damaged),
        Entry(nested),  Entry(picture, Win(dir_ + "/tree/sub/chart.pdf")), Entry(fake, Win(dir_ + "/tree/sub/fake.pdf")),
        Entry(office, Win(dir_ + "/tree/plan.pdf")), Entry(unwritable, Win(dir_ + "/gone/unwritable.pdf"))};
    ASSERT_NE(entries[0].document, nullptr);
    ASSERT_EQ(entries[2].document, nullptr) << "the damaged PDF does not open";
    std::vector<BatchError> errors;
    // The run returns 1 although half of its files fail; failures of single files are told only
    // through `errors`.
    EXPECT_EQ(RunBatchEncryption(OfficialTemplate(kProjectTeam), entries, errors), 1);
    // Closes the documents that the entries opened. The checks for open documents and emptied
    // convertedPath further down hold only after this call.
    FinishBatchEncryption(entries, 1);

    struct Expected {
      std::string document;
      std::u16string output;
      int32_t stage;
    };
    // The errors follow the order of the entries, 2, 5, 6, 7, even though conversions run from the
    // last entry to the first. The damaged PDF has no planned output, so its own path is reported
    // as the output.
    const std::vector<Expected> expected = {
        {damaged, Win(damaged), kBatchStageEncryption},
        {fake, Win(dir_ + "/tree/sub/fake.pdf"), kBatchStageConversion},
        {office, Win(dir_ + "/tree/plan.pdf"), kBatchStageConversion},
        {unwritable, Win(dir_ + "/gone/unwritable.pdf"), kBatchStageEncryption},
    };
    // An ASSERT, because the loop indexes both lists by the same number.
    ASSERT_EQ(errors.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(errors[i].kind, 1);
      EXPECT_EQ(errors[i].document, Win(expected[i].document));
      EXPECT_EQ(errors[i].output, expected[i].output);
      EXPECT_EQ(errors[i].stage, expected[i].stage);
    }
    // The good files: protected copies beside their sources (a PDF never
    // takes its source's place), converted inputs under their planned name.
    EXPECT_TRUE(entries[0].isProtected && entries[1].isProtected && entries[3].isProtected && entries[4].isProtected);
    ExpectBobReads(dir_ + "/tree/report(protected).pdf", covertest::PageText(1));
    ExpectBobReads(dir_ + "/tree/sub/deeper/minutes(protected).pdf", covertest::PageText(1));
    ExpectBobReads(dir_ + "/tree/notes.pdf");
    ExpectBobReads(dir_ + "/tree/sub/chart.pdf");
    EXPECT_EQ(qtest::QpdfCheck(dir_ + "/tree/report(protected).pdf"), 0);
    // A failed conversion must not leave an empty or half-written file under the planned name, and
    // the run must not create the absent folder.
    EXPECT_FALSE(fs::exists(dir_ + "/tree/sub/fake.pdf"));
    EXPECT_FALSE(fs::exists(dir_ + "/tree/plan.pdf"));
    EXPECT_FALSE(fs::exists(dir_ + "/gone"));
    // Every source as it was, nothing left in the temporary folder, and
    // every document the batch opened closed again.
    for (const auto& [path, bytes] : before) EXPECT_EQ(rmstest::ReadFile(path), bytes) << path;
    EXPECT_EQ(TemporaryFiles(), temporaryBefore);
    EXPECT_TRUE(TheHost().OpenDocuments().empty());
    for (const auto& entry : entries) EXPECT_TRUE(entry.convertedPath.empty());
    // Converted from the last entry to the first, in one progress window.
    const auto windows = TheHost().ProgressWindows();
    ASSERT_FALSE(windows.empty());
    EXPECT_EQ(qw::WideToUtf8(windows.front().text), "Converting documents...");
    // The range is the number of all entries, 8, while the window was pumped only for the 4 that
    // needed conversion: notes, picture, fake and office.
    EXPECT_EQ(windows.front().high, 8);
    EXPECT_EQ(windows.front().pumps, 4);
    for (const auto& box : TheHost().MessageBoxes()) EXPECT_TRUE(box.expected) << qw::WideToUtf8(box.text);

    // A second batch meets the protected outputs: already protected is a
    // failure of that file, and the run goes on with the next.
    std::vector<BatchFileEntry> again = {Entry(dir_ + "/tree/report(protected).pdf"), Entry(nested)};
    ASSERT_NE(again[0].document, nullptr) << "Alice opens her protected file";
    TheHost().QueueMessageBoxAnswer({kYes, false});  // replace the first batch's copy of the minutes
    std::vector<BatchError> second;
    RunBatchEncryption(OfficialTemplate(kProjectTeam), again, second);
    FinishBatchEncryption(again, 1);
    // Only the already protected file fails; the minutes after it are still protected, so one
    // failure does not end the run.
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].document, Win(dir_ + "/tree/report(protected).pdf"));
    EXPECT_TRUE(again[1].isProtected);
    ExpectBobReads(dir_ + "/tree/sub/deeper/minutes(protected).pdf", covertest::PageText(1));
    // Runs inside the child, so the plug-in is unloaded in the process that loaded it.
    EXPECT_EQ(PluginUnload(), 1);
  });
}

// Five text files are converted from part4 up to part0 and the user cancels on the way. Finished
// conversions go on to be protected, and the rest are reported as failed.
TEST_F(BatchRunTest, CancellingTheConversionsLeavesTheEntriesAboveUnconvertedAndFinishedOutputsWhole) {
  qtest::InFreshProcess([this] {
    StartPlugin();
    std::vector<BatchFileEntry> entries;
    for (int i = 0; i < 5; ++i) {
      const std::string path = dir_ + "/part" + std::to_string(i) + ".txt";
      WriteFile(path, "Part " + std::to_string(i) + "\n");
      entries.push_back(Entry(path, Win(dir_ + "/part" + std::to_string(i) + ".pdf")));
    }
    // The user presses Cancel while the third input from the end converts:
    // that conversion finishes, the two above it are never started.
    TheHost().SetProgressWatcher([](const qhost::ProgressRecord& record) {
      // Positions count from 0, so 2 is the third conversion: part4 and part3 are done and part2
      // is under way. Testing `cancellable` keeps the press away from progress windows that have
      // no Cancel.
      return record.cancellable && record.position == 2;
    });
    std::vector<BatchError> errors;
    RunBatchEncryption(OfficialTemplate(kProjectTeam), entries, errors);
    // Taken away before the entries are finished, so no later progress window meets the test's
    // Cancel.
    TheHost().SetProgressWatcher(nullptr);
    FinishBatchEncryption(entries, 1);
    // part1 and part0 were never started, and they are listed in entry order, so errors[i] belongs
    // to entries[i] here.
    ASSERT_EQ(errors.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(errors[i].document, entries[i].sourcePath);
      EXPECT_EQ(errors[i].stage, kBatchStageConversion);
      EXPECT_FALSE(fs::exists(dir_ + "/part" + std::to_string(i) + ".pdf"));
    }
    // part2 was being converted at the moment of the Cancel and still has to come out as a whole,
    // protected file.
    for (int i = 2; i < 5; ++i) {
      const std::string out = dir_ + "/part" + std::to_string(i) + ".pdf";
      EXPECT_EQ(qtest::QpdfCheck(out), 0) << out;
      ExpectBobReads(out);
    }
    // Conversions that had finished by the time of the Cancel have their temporary files cleared
    // too.
    EXPECT_TRUE(TemporaryFiles().empty());
    EXPECT_EQ(PluginUnload(), 1);
  });
}

// Three templates fail for different reasons within one process. Each case needs both files
// reported and nothing written, opened or left behind for the next one.
TEST_F(BatchRunTest, ATemplateTheRunCannotUseFailsEveryFileAndProtectsNothing) {
  qtest::InFreshProcess([this] {
    StartPlugin();
    const std::string a = dir_ + "/a.pdf", b = dir_ + "/b.txt";
    covertest::MakePlainPdf(a, 1);
    WriteFile(b, "b");
    struct Case {
      const char* name;
      BatchTemplate chosen;
      bool message;  // string 1133 is shown once
    };
    // Each variant starts from a template that works and spoils a single point, so the failure can
    // come only from that point.
    BatchTemplate unknownIssuer = OfficialTemplate(kProjectTeam);
    unknownIssuer.issuerName = u"example partners";  // the issuer's name, case counts
    BatchTemplate missingCustom = OfficialTemplate(kProjectTeam);
    missingCustom.kind = kBatchCustomTemplate;
    // No file is ever written at this path. For a custom template templateRef is a file path, not
    // an id.
    missingCustom.templateRef = Win(dir_ + "/moved-away.xml");
    BatchTemplate separator = OfficialTemplate(kProjectTeam);
    separator.kind = kBatchSeparator;
    const Case cases[] = {{"no issuer", unknownIssuer, false},
                          {"custom template missing", missingCustom, true},
                          {"no template chosen", separator, false}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The number of boxes is checked for each case, so those of the case before must not count.
      TheHost().ClearMessageBoxes();
      // An answer is queued only where a box is due, so none is left waiting in the cases without
      // one.
      if (c.message) TheHost().QueueMessageBoxAnswer({1, false});
      // Built anew each time, because FinishBatchEncryption closes the PDF that Entry opened.
      std::vector<BatchFileEntry> entries = {Entry(a), Entry(b, Win(dir_ + "/b.pdf"))};
      std::vector<BatchError> errors;
      RunBatchEncryption(c.chosen, entries, errors);
      FinishBatchEncryption(entries, 1);
      // The text file counts as failed too, although it could have been converted: without a
      // template neither file can be finished.
      ASSERT_EQ(errors.size(), 2u);
      EXPECT_EQ(errors[0].document, Win(a));
      EXPECT_EQ(errors[1].document, Win(b));
      EXPECT_FALSE(entries[0].isProtected || entries[1].isProtected);
      const auto boxes = TheHost().MessageBoxes();
      // One box for two files: the message belongs to the template and is not repeated for every
      // document.
      ASSERT_EQ(boxes.size(), c.message ? 1u : 0u);
      if (c.message) {
        EXPECT_EQ(qw::WideToUtf8(boxes[0].text),
                  "Template not found. Check if the template was moved, renamed, or deleted.");
      }
      EXPECT_FALSE(fs::exists(dir_ + "/a(protected).pdf"));
      EXPECT_FALSE(fs::exists(dir_ + "/b.pdf"));
      EXPECT_TRUE(TemporaryFiles().empty());
      EXPECT_TRUE(TheHost().OpenDocuments().empty());
    }
    EXPECT_EQ(PluginUnload(), 1);
  });
}

// One PDF is already open when the batch begins and the other is opened for it. Afterwards only
// the first may still be open, and both protected copies have to exist beside unchanged sources.
TEST_F(BatchRunTest, ADocumentOpenBeforeTheBatchStaysOpenAndTheDefaultFormatKeepsTheSource) {
  qtest::InFreshProcess([this] {
    // The administrator asks for the ".ppdf" format, written when the document closes.
    StartPlugin(0);
    const std::string open = dir_ + "/open.pdf", other = dir_ + "/other.pdf";
    covertest::MakePlainPdf(open, 1);
    covertest::MakePlainPdf(other, 1);
    const std::string openBytes = rmstest::ReadFile(open), otherBytes = rmstest::ReadFile(other);
    HostDocument already = TheHost().OpenDocumentFile(Win(open).c_str());
    ASSERT_NE(already, nullptr);
    std::vector<BatchFileEntry> entries = {Entry(open), Entry(other)};
    // Set by hand because Entry does not look for it; the add-files dialog sets it itself when it
    // meets an open document. It is what keeps FinishBatchEncryption from closing the user's
    // document.
    entries[0].wasOpen = 1;
    // Opening the same path again gives back the document that is already open, so both handles
    // are one.
    ASSERT_EQ(entries[0].document, already);
    std::vector<BatchError> errors;
    RunBatchEncryption(OfficialTemplate(kProjectTeam), entries, errors);
    FinishBatchEncryption(entries, 1);
    EXPECT_TRUE(errors.empty());
    const auto documents = TheHost().OpenDocuments();
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0], already);
    // The copy is written when the document closes, so this has to come before the check for
    // "open(protected).ppdf".
    TheHost().CloseDocument(already);
    EXPECT_TRUE(fs::exists(dir_ + "/other(protected).ppdf"));
    EXPECT_TRUE(fs::exists(dir_ + "/open(protected).ppdf"));
    EXPECT_EQ(rmstest::ReadFile(open), openBytes);
    EXPECT_EQ(rmstest::ReadFile(other), otherBytes);
    EXPECT_EQ(PluginUnload(), 1);
  });
}

// The batch works on local copies of files kept in a store. Both copies have to be handed back and
// deleted, but only the one that was protected may be uploaded.
TEST_F(BatchRunTest, ConnectorCopiesAreHandedBackUploadedOnlyWhenProtectedInTheirPlace) {
  qtest::InFreshProcess([this] {
    StartPlugin();
    fs::create_directories(dir_ + "/store");
    const std::string contract = dir_ + "/store/contract.pdf", memo = dir_ + "/store/memo.txt";
    covertest::MakePlainPdf(contract, 1);
    WriteFile(memo, "memo");
    // Kept to show later that the store's file was really replaced.
    const std::string contractBytes = rmstest::ReadFile(contract);
    const auto copies = TheHost().FetchConnectorFiles(u"ExampleECM", {contract, memo});
    ASSERT_EQ(copies.size(), 2u);
    std::vector<BatchFileEntry> entries = {Entry(Native(copies[0])), Entry(Native(copies[1]))};
    // Marks the entries as local copies of stored files, which changes where the result goes: the
    // contract is protected in its place, with no "(protected)" copy beside it.
    for (auto& entry : entries) entry.fromConnector = 1;
    // The memo cannot be converted: its copy goes back unchanged.
    WriteFile(Native(copies[1]), std::string("\x01\x00", 2));
    std::vector<BatchError> errors;
    RunBatchEncryption(OfficialTemplate(kProjectTeam), entries, errors);
    FinishBatchEncryption(entries, 1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].stage, kBatchStageConversion);
    const auto files = TheHost().ConnectorFiles();
    ASSERT_EQ(files.size(), 2u);
    // Both files come back in the order they were fetched: the contract uploaded, the memo only
    // released.
    EXPECT_TRUE(files[0].released && files[0].uploaded);
    EXPECT_TRUE(files[1].released && !files[1].uploaded);
    for (const auto& copy : copies) EXPECT_FALSE(fs::exists(Native(copy))) << "the local copy is deleted";
    // The store now holds the protected document; the memo is as it was.
    EXPECT_NE(rmstest::ReadFile(contract), contractBytes);
    ExpectBobReads(contract, covertest::PageText(1));
    // The store still has the original text and not the two bytes written into the local copy,
    // which shows that nothing was uploaded for it.
    EXPECT_EQ(rmstest::ReadFile(memo), "memo");
    EXPECT_EQ(PluginUnload(), 1);
  });
}

// ---- the dialogs and the ribbon's command

constexpr int kAddFilesDialog = 1230, kOutputDialog = 1231, kChoiceDialog = 1233, kErrorsDialog = 22152;

// Clicks "Add Files..." and chooses `command` in its menu; the file dialog
// or the folder browser is answered beforehand by the caller.
void ChooseAdd(qw::DialogUser& user, const char16_t* command) {
  // The menu opens inside the click and blocks until it is answered, so its script is queued
  // first. The item is found by its full text, including the & of its access key.
  qw::QueueMenuScript([command](const qw::MenuView& menu) { return menu.IdOf(command); });
  user.Click(kBatchAddButton);
}

void AnswerFolder(const std::u16string& folder) {
  // Has to be queued before the click that opens the folder browser, for the same reason.
  qw::QueueDialogScript(qw::kFolderPickerTemplate, [folder](qw::DialogUser& picker) {
    picker.Type(qw::kFolderPickerPathBox, folder);
    picker.Ok();
  });
}

// The whole path from the ribbon button: choose files, choose a template, run, and show the
// errors. All dialogs open within a single ExecuteRibbonElement call, so every script is queued
// before it.
TEST_F(BatchRunTest, TheRibbonCommandRunsTheDialogsAndReportsEveryFailedFile) {
  qtest::InFreshProcess([this] {
    StartPlugin();
    fs::create_directories(dir_ + "/tree/sub/deeper");
    const std::string report = dir_ + "/tree/report.pdf", damaged = dir_ + "/tree/damaged.pdf";
    const std::string notes = dir_ + "/tree/notes.txt";
    covertest::MakePlainPdf(report, 2, "Report");
    WriteFile(damaged, "%PDF-1.7\nnot a body\n");
    WriteFile(notes, "Notes\n");
    const std::string minutes = dir_ + "/tree/sub/deeper/minutes.pdf", chart = dir_ + "/tree/sub/chart.png";
    const std::string plan = dir_ + "/tree/sub/plan.docx", ignored = dir_ + "/tree/sub/readme.md";
    covertest::MakePlainPdf(minutes, 1, "Minutes");
    WritePng(chart, 40, 20);
    WriteFile(plan, "PK");
    WriteFile(ignored, "# not a supported file");
    // A link back to the top of the tree; a folder scan that followed it would bring in files from
    // outside the chosen folder.
    fs::create_directory_symlink(dir_ + "/tree", dir_ + "/tree/sub/loop");
    std::map<std::string, std::string> before;
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "/tree"))
      if (e.is_regular_file() && !e.is_symlink()) before[e.path().string()] = rmstest::ReadFile(e.path().string());
    const auto temporaryBefore = TemporaryFiles();

    qw::QueueDialogScript(kAddFilesDialog, [&](qw::DialogUser& user) {
      EXPECT_EQ(user.Text(kBatchCountLabel), u"Total 0 File(s)");
      EXPECT_FALSE(user.IsEnabled(IDOK));
      // Three files of one folder (the damaged one is refused), then the
      // same file again, then the subfolder's tree.
      qw::QueueFileDialogAnswers({Win(report), Win(damaged), Win(notes)}, [](const qw::FileDialogRecord& r) {
        EXPECT_TRUE(r.flags & OFN_ALLOWMULTISELECT);
        ASSERT_FALSE(r.filter.empty());
        EXPECT_EQ(qw::WideToUtf8(r.filter[0]).rfind("All Supported Files (*.pdf;*.ppdf;", 0), 0u);
      });
      ChooseAdd(user, u"Add Fil&es...");
      // The second choice of the same file is answered by a message box, and its answer has to be
      // waiting before the menu command runs.
      qw::QueueFileDialogAnswers({Win(report)});
      TheHost().QueueMessageBoxAnswer({1, false});
      ChooseAdd(user, u"Add Fil&es...");
      AnswerFolder(Win(dir_ + "/tree/sub"));
      ChooseAdd(user, u"Add &Folder...");
      const auto rows = user.ListViewRows(kBatchFileList);
      // The five are report.pdf, notes.txt, minutes.pdf, chart.png and plan.docx. The damaged PDF,
      // the repeated report and the unsupported readme.md give no row.
      ASSERT_EQ(rows.size(), 5u);
      std::vector<std::u16string> names;
      for (const auto& row : rows) names.push_back(row[0]);
      // Only the first two names have a fixed place; the rows from the folder come in the order
      // the scan met them.
      EXPECT_EQ(names[0], u"report.pdf");
      EXPECT_EQ(names[1], u"notes.txt");
      EXPECT_EQ(rows[0][1], Win(dir_ + "/tree"));
      EXPECT_EQ(user.Text(kBatchCountLabel), u"Total 5 File(s)");
      EXPECT_TRUE(user.IsEnabled(IDOK));
      user.Ok();
    });
    qw::QueueDialogScript(kChoiceDialog, [&](qw::DialogUser& user) {
      const auto issuers = user.ListItems(kChoiceIssuers);
      ASSERT_FALSE(issuers.empty());
      EXPECT_TRUE(user.IsEnabled(IDOK));
      EXPECT_TRUE(user.ChooseInList(kChoiceIssuers, kPartners));
      EXPECT_TRUE(user.ChooseInList(kChoiceTemplates, kProjectTeam));
      user.Ok();
    });
    std::vector<std::u16string> tree;
    qw::QueueDialogScript(kErrorsDialog, [&](qw::DialogUser& user) {
      EXPECT_EQ(user.Caption(), u"Warnings and Errors");
      // Copied out for the comparison after the command, when the dialog no longer exists.
      tree = user.TreeItems(22195);
      user.Ok();
    });
    RibbonElement command = TheHost().FindRibbonElement(nullptr, "Ribbon_Category_Protect/AD RMS Protect/PE_BatchEncrypt");
    ASSERT_NE(command, nullptr);
    ASSERT_TRUE(TheHost().IsRibbonElementEnabled(command));
    TheHost().ExecuteRibbonElement(command);
    for (const qw::DialogRecord& r : qw::DialogRecords()) {
      EXPECT_FALSE(r.unexpected) << r.templateId;
      // `refused` holds what the scripted user tried and could not do, such as a click on a
      // disabled button.
      EXPECT_TRUE(r.refused.empty()) << r.templateId << ": " << (r.refused.empty() ? "" : r.refused[0]);
    }
    // An empty queue shows that each of the three dialogs really appeared, the error dialog
    // included.
    EXPECT_EQ(qw::PendingDialogScripts(), 0u);
    EXPECT_EQ(qw::PendingFileDialogAnswers(), 0u);
    // The duplicate was refused in the user's words.
    const auto boxes = TheHost().MessageBoxes();
    ASSERT_FALSE(boxes.empty());
    // As the first box of the run, it also shows that refusing the damaged PDF brought up no box
    // before it.
    EXPECT_EQ(boxes[0].text, u"This file already exists, there is no need to choose it again.");
    EXPECT_EQ(boxes[0].caption, u"Batch Encrypt");

    // The office file (no converter here) is the one failure, in its step.
    const std::vector<std::u16string> expectedTree = {
        u"Document RMS encryption failed.", u"  Document:" + Win(plan), u"  Command:Conversation in progress",
        u"  Output:" + Win(dir_ + "/tree/sub/plan.pdf")};
    // The planned output is the source's name with .pdf in the source's folder, and it is listed
    // although the file was never made.
    EXPECT_EQ(tree, expectedTree);
    ExpectBobReads(dir_ + "/tree/report(protected).pdf", covertest::PageText(1));
    ExpectBobReads(dir_ + "/tree/sub/deeper/minutes(protected).pdf", covertest::PageText(1));
    ExpectBobReads(dir_ + "/tree/notes.pdf");
    ExpectBobReads(dir_ + "/tree/sub/chart.pdf");
    EXPECT_FALSE(fs::exists(dir_ + "/tree/sub/readme.pdf"));
    for (const auto& [path, bytes] : before) EXPECT_EQ(rmstest::ReadFile(path), bytes) << path;
    EXPECT_EQ(TemporaryFiles(), temporaryBefore);
    EXPECT_TRUE(TheHost().OpenDocuments().empty());
    EXPECT_EQ(PluginUnload(), 1);
  });
}

// Looks at the dialog alone, without a run: the output path planned for each row, and who closes
// the documents that the rows opened. One of the PDFs is open before the dialog, so both kinds of
// ownership occur.
TEST_F(BatchRunTest, TheAddFilesDialogPlansOutputsAndReleasesWhatItsRowsHeld) {
  qtest::InFreshProcess([this] {
    StartPlugin();
    fs::create_directories(dir_ + "/in");
    fs::create_directories(dir_ + "/out");
    const std::string data = dir_ + "/in/data.pdf", open = dir_ + "/in/open.pdf", text = dir_ + "/in/report.docx";
    covertest::MakePlainPdf(data, 1);
    covertest::MakePlainPdf(open, 1);
    WriteFile(text, "PK");
    HostDocument openBefore = TheHost().OpenDocumentFile(Win(open).c_str());
    ASSERT_NE(openBefore, nullptr);

    struct Case {
      const char* what;
      std::u16string folder;  // chosen in the output options; empty: none
      std::vector<std::u16string> outputs;
    };
    // Beside the sources a PDF gets an empty output, which leaves the naming to the run, while the
    // converted file needs its .pdf name at once. With a chosen folder all three get a full path
    // there.
    const std::vector<Case> cases = {
        {"beside the sources", u"", {u"", u"", Win(dir_ + "/in/report.pdf")}},
        {"into a folder", Win(dir_ + "/out"),
         {Win(dir_ + "/out/data.pdf"), Win(dir_ + "/out/open.pdf"), Win(dir_ + "/out/report.pdf")}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      CDlgBatchEncryptAddFiles dialog(nullptr);
      qw::QueueDialogScript(kAddFilesDialog, [&](qw::DialogUser& user) {
        qw::QueueFileDialogAnswers({Win(data), Win(open), Win(text)});
        ChooseAdd(user, u"Add Fil&es...");
        if (!c.folder.empty()) {
          // Queued just before the click that opens it, because the same template id is scripted
          // twice in this case with different expectations.
          qw::QueueDialogScript(kOutputDialog, [&](qw::DialogUser& output) {
            EXPECT_TRUE(output.IsChecked(kOutputSameFolder));
            EXPECT_FALSE(output.IsEnabled(kOutputBrowse));
            output.Click(kOutputChosenFolder);
            EXPECT_FALSE(output.IsEnabled(IDOK)) << "no folder yet";
            AnswerFolder(c.folder);
            output.Click(kOutputBrowse);
            // The path picked in the folder browser has to appear in the edit box, and that is
            // also what enables OK.
            EXPECT_EQ(output.Text(kOutputFolderEdit), c.folder);
            EXPECT_TRUE(output.IsEnabled(IDOK));
            output.Ok();
          });
          user.Click(kBatchOutputOptions);
          // Opened again, it shows the folder.
          qw::QueueDialogScript(kOutputDialog, [&](qw::DialogUser& output) {
            EXPECT_TRUE(output.IsChecked(kOutputChosenFolder));
            EXPECT_EQ(output.Text(kOutputFolderEdit), c.folder);
            EXPECT_TRUE(output.IsEnabled(kOutputBrowse));
            // Cancelling the second visit must not lose the folder; the outputs checked below
            // still lie in it.
            output.Cancel();
          });
          user.Click(kBatchOutputOptions);
        }
        user.Ok();
      });
      ASSERT_EQ(dialog.DoModal(), IDOK);
      ASSERT_EQ(dialog.m_entries.size(), 3u);
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(dialog.m_entries[i].outputPath, c.outputs[i]) << i;
      // Holds in the second case too, because finishing the first case closed data.pdf again.
      EXPECT_EQ(dialog.m_entries[0].wasOpen, 0);
      EXPECT_EQ(dialog.m_entries[1].wasOpen, 1) << "the open document is used";
      EXPECT_EQ(dialog.m_entries[1].document, openBefore);
      EXPECT_EQ(dialog.m_entries[2].needsConversion, 1);
      // No run took place here. The call still closes data.pdf, but it leaves the document that
      // was open before.
      FinishBatchEncryption(dialog.m_entries, 0);
    }

    // Removing rows and cancelling closes what the rows opened; the
    // document open before stays open.
    CDlgBatchEncryptAddFiles dialog(nullptr);
    qw::QueueDialogScript(kAddFilesDialog, [&](qw::DialogUser& user) {
      qw::QueueFileDialogAnswers({Win(data), Win(open), Win(text)});
      ChooseAdd(user, u"Add Fil&es...");
      // data.pdf and open.pdf; the office file is only marked for conversion and is not opened.
      EXPECT_EQ(TheHost().OpenDocuments().size(), 2u);
      user.ClickRow(kBatchFileList, 0);
      EXPECT_FALSE(user.IsEnabled(kBatchMoveUp));
      EXPECT_TRUE(user.IsEnabled(kBatchMoveDown));
      user.Click(kBatchRemove);
      EXPECT_EQ(user.Text(kBatchCountLabel), u"Total 2 File(s)");
      // Removing the row closes data.pdf at once, without waiting for the dialog to end.
      EXPECT_EQ(TheHost().OpenDocuments().size(), 1u);
      user.Cancel();
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    // After Cancel the caller gets no entries, so it has nothing to finish or close.
    EXPECT_TRUE(dialog.m_entries.empty());
    ASSERT_EQ(TheHost().OpenDocuments().size(), 1u);
    EXPECT_EQ(TheHost().OpenDocuments()[0], openBefore);
    TheHost().CloseDocument(openBefore);
    EXPECT_EQ(PluginUnload(), 1);
  });
}

// Feeds the dialog two errors made by hand and compares the tree's lines. Every error gives four
// lines: a heading, then the document, the step and the output.
TEST_F(BatchRunTest, TheErrorsDialogListsEachFileWithItsStepAndPlannedOutput) {
  qtest::InFreshProcess([] {
    StartPlugin();
    // The first error keeps its default stage, which the dialog shows as "Encryption in progress".
    // The second has no output, and its output line is still there, with nothing after the colon.
    std::vector<BatchError> errors(2);
    errors[0].document = u"Z:\\in\\a.pdf";
    errors[0].output = u"Z:\\in\\a.pdf";
    errors[1].document = u"Z:\\in\\b.docx";
    errors[1].stage = kBatchStageConversion;
    std::vector<std::u16string> tree;
    int height = 0;
    qw::QueueDialogScript(kErrorsDialog, [&](qw::DialogUser& user) {
      tree = user.TreeItems(22195);
      // Asked inside the script, since the tree window exists only while the dialog is open.
      height = static_cast<int>(SendMessageW(user.Item(22195), TVM_GETITEMHEIGHT, 0, 0));
      user.Ok();
    });
    // The ribbon command is not involved here, so the test itself enters the module state the
    // dialog needs for its resources, and leaves it after the dialog has closed.
    theApp.EnterPluginModuleState();
    CDlgBatchEncrypt_Error dialog(nullptr);
    EXPECT_EQ(dialog.ShowErrors(errors), IDOK);
    theApp.LeavePluginModuleState();
    EXPECT_EQ(tree, (std::vector<std::u16string>{u"Document RMS encryption failed.", u"  Document:Z:\\in\\a.pdf",
                                                 u"  Command:Encryption in progress", u"  Output:Z:\\in\\a.pdf",
                                                 u"Document RMS encryption failed.", u"  Document:Z:\\in\\b.docx",
                                                 u"  Command:Conversation in progress", u"  Output:"}));
    EXPECT_EQ(height, 20);
    EXPECT_EQ(PluginUnload(), 1);
  });
}

// The template list shows the issuer's templates, an empty separator row and the custom templates.
// The test tries to rest the selection on the separator by mouse and by arrow keys.
TEST_F(BatchRunTest, TheTemplateChoiceKeepsTheSelectionOffTheSeparator) {
  qtest::InFreshProcess([] {
    StartPlugin();
    // Written with Beta first, while the list is expected to show Alpha first, so the order cannot
    // come from the order of creation.
    for (const char* name : {"Beta Custom", "Alpha Custom"}) {
      const std::u16string path = templatetest::TemplatesFolder() + u"\\" + qw::Utf8ToWide(name) + u".xml";
      ASSERT_TRUE(templatetest::WriteTemplateFile(path, templatetest::Named(name).Wide()));
    }
    constexpr int kUp = 0x26, kDown = 0x28;
    std::vector<std::u16string> rows;
    std::vector<std::u16string> selections;
    qw::QueueDialogScript(kChoiceDialog, [&](qw::DialogUser& user) {
      EXPECT_EQ(user.Caption(), u"RMS Protection");
      ASSERT_TRUE(user.ChooseInList(kChoiceIssuers, kPartners));
      // Read before `selected` is used, because that helper looks up its row numbers here.
      rows = user.ListItems(kChoiceTemplates);
      auto selected = [&] {
        // The message gives -1 when nothing is selected, which the range check below turns into
        // "(none)".
        const LRESULT row = SendMessageW(user.Item(kChoiceTemplates), LB_GETCURSEL, 0, 0);
        return row >= 0 && static_cast<size_t>(row) < rows.size() ? rows[static_cast<size_t>(row)] : u"(none)";
      };
      // A click on the separator keeps the row chosen before; moving onto it
      // with the arrows goes on to the row beyond.
      user.ChooseInList(kChoiceTemplates, u"");
      selections.push_back(selected());
      // From row 0 the arrow would reach the separator at row 1 and has to go on to row 2, Alpha
      // Custom. The way back up skips it in the same manner and ends on row 0.
      user.PressKeyOn(kChoiceTemplates, kDown);
      user.ChooseInList(kChoiceTemplates, u"");
      selections.push_back(selected());
      user.PressKeyOn(kChoiceTemplates, kUp);
      user.ChooseInList(kChoiceTemplates, u"");
      selections.push_back(selected());
      // Ends on a custom template, so that the result below has to carry a file path and not a
      // template id.
      user.ChooseInList(kChoiceTemplates, u"Beta Custom");
      user.Ok();
    });
    theApp.EnterPluginModuleState();
    CDlgBatchSelectTemplate dialog(nullptr);
    EXPECT_EQ(dialog.DoModal(), IDOK);
    theApp.LeavePluginModuleState();
    EXPECT_EQ(rows, (std::vector<std::u16string>{kProjectTeam, u"", u"Alpha Custom", u"Beta Custom"}));
    EXPECT_EQ(selections, (std::vector<std::u16string>{kProjectTeam, u"Alpha Custom", kProjectTeam}));
    EXPECT_EQ(dialog.m_chosen.kind, kBatchCustomTemplate);
    EXPECT_EQ(dialog.m_chosen.name, u"Beta Custom");
    EXPECT_EQ(dialog.m_chosen.templateRef, templatetest::TemplatesFolder() + u"\\Beta Custom.xml");
    EXPECT_EQ(dialog.m_chosen.issuerName, kPartners);
    // One of the two addresses is enough; an issuer need not have both.
    EXPECT_FALSE(dialog.m_chosen.issuerIntranetUrl.empty() && dialog.m_chosen.issuerExtranetUrl.empty());
    EXPECT_EQ(PluginUnload(), 1);
  });
}

}  // namespace
