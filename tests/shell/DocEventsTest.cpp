// The events of a protected document's life: what activation, changes and
// saves allow of the host's features, what the will-close event marks, and
// what the did-close event removes and reports; and the application events
// on the active document.
#include "shell/DocEvents.h"

#include "shell/AppEvents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "PluginFixture.h"
#include "StateDir.h"
#include "host/file_handlers.h"
#include "rms/DocumentRecords.h"
#include "rms/RmsSecurityContext.h"
#include "shell/CallbackTables.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/paths.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace {

// The header is followed by three objects and a trailer without a cross-reference table, so
// SetUp's open passes only as long as the host accepts a file of that shape.
constexpr char kPlainPdf[] =
    "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 "
    ">>\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>\nendobj\ntrailer\n<< /Root 1 0 R "
    ">>\n%%EOF\n";

// Gives each test one open, unprotected document. The Add helpers register heap objects for it
// with theApp, and the tests take them away through theApp's Remove calls rather than with delete.
// A pointer returned by an Add helper must therefore not be used after the matching removal.
class DocEventsTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    // theApp outlives a single test, so the arrays are made only where they are still null.
    // Replacing an existing one would drop what it holds.
    for (PtrArray* array : {&theApp.m_fileRecords, &theApp.m_docContexts, &theApp.m_contentViews})
      if (!*array) *array = HostPtrArrayNew();
    // The folder carries the test's own name, so that the files of two tests do not meet.
    folder_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::ofstream(Native("doc.pdf"), std::ios::binary) << kPlainPdf;
    doc_ = HostDocOpen(Win("doc.pdf").c_str(), nullptr, FALSE, FALSE);
    ASSERT_NE(doc_, nullptr);
    theApp.m_currentContentView = nullptr;
  }
  // Clears what the test may have left behind before the document closes, because theApp would
  // otherwise keep entries for a handle that is no longer open. Some tests have removed these
  // entries already, so the removals must accept a document with nothing registered.
  void TearDown() override {
    theApp.RemoveFileRecord(doc_);
    theApp.RemoveDocContext(doc_);
    theApp.RemoveContentViewRecordByDoc(doc_);
    theApp.m_currentContentView = nullptr;
    if (doc_) HostDocClose(doc_, 0, 0, 0);
    qtest::PluginTest::TearDown();
  }

  std::string Native(const std::string& name) const { return folder_ + "/" + name; }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(Native(name)); }

  // A zero answer from AddFileRecord means that the record was taken. The path is the one the
  // document was opened from, while the mode is what the will-close cases vary.
  ProtectedFileRecord* AddRecord(int32_t mode) {
    auto* record = new ProtectedFileRecord;
    record->document = doc_;
    record->SetMode(mode);
    HostWideStringSetText(record->path, Win("doc.pdf").c_str());
    EXPECT_EQ(theApp.AddFileRecord(record), 0);
    return record;
  }
  // A nonzero ppdf makes it the context of a ".ppdf" document, which the handlers treat
  // differently: they leave SaveAs alone and look after a working copy. The default for
  // protectionRemoved is a document that is still protected.
  RmsDocContext* AddContext(int32_t ppdf, int32_t protectionRemoved = 0) {
    auto* context = new RmsDocContext(ppdf);
    context->document = doc_;
    context->securityContext = new RmsSecurityContext(0);
    context->protectionRemoved = protectionRemoved;
    EXPECT_EQ(theApp.AddDocContext(context), 0);
    return context;
  }
  // Sets the path and no document handle. The look-ups by document in the tests below therefore
  // have to get from doc_ to this record by way of the path.
  ContentViewRecord* AddView() {
    auto* view = new ContentViewRecord;
    view->path = Win("doc.pdf");
    EXPECT_TRUE(theApp.AddContentViewRecord(view));
    return view;
  }

  std::string folder_;
  HostDocument doc_ = nullptr;
};

TEST_F(DocEventsTest, TheTableCarriesAHandlerInEverySlotButTheSeventhUpToThirtyThreeAndTheDidSave) {
  // The table starts zeroed, so a slot that the fill leaves out reads as null. Counting begins at
  // slot 2, past the header, and runs to the end of the table as measured in pointers.
  DocEventCallbacks table{};
  table.header.size = sizeof table;
  FillDocEventCallbacks(&table);
  std::vector<int> filled;
  for (int slot = 2; slot < static_cast<int>(sizeof table / sizeof(void*)); ++slot)
    if (doc_events::SlotOf(&table, slot)) filled.push_back(slot);
  // Slots 2 to 33 without 7 are 31 handlers, and the did-save makes 32. The filled slots were
  // gathered in ascending order, so the two lists match only if kDidSave lies above 33.
  std::vector<int> expected;
  for (int slot = 2; slot <= 33; ++slot)
    if (slot != 7) expected.push_back(slot);
  expected.push_back(doc_events::kDidSave);
  EXPECT_EQ(filled, expected);
}

// The flag is set only in the default mode, and then if the document stays open or its protection
// was removed. The row {default, 0, 1} keeps 0 because a protected document is really closing,
// while {default, 1, 1} gives 1 because the removed protection outweighs the closing.
TEST_F(DocEventsTest, WillCloseLetsGoOfAClassicCoverAfterTheNextReadUnlessTheProtectedDocumentGoes) {
  struct Case {
    int32_t mode;
    int32_t protectionRemoved;
    int32_t closing;
    int32_t closeAfterRead;
  };
  const Case cases[] = {
      {kFileModeDefault, 0, 1, 0},          {kFileModeDefault, 0, 0, 1},
      {kFileModeDefault, 1, 1, 1},          {kFileModeDefault, 1, 0, 1},
      {kFileModeProtectedPdf, 0, 0, 0},     {kFileModeExtractedPayload, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + std::to_string(c.protectionRemoved) + std::to_string(c.closing));
    ProtectedFileRecord* record = AddRecord(c.mode);
    AddContext(0, c.protectionRemoved);
    OnDocWillClose(nullptr, doc_, c.closing);
    // The flag is read before RemoveFileRecord, after which the pointer may no longer be valid.
    // Both removals are needed in every pass, since the next one registers a new pair under the
    // same document.
    EXPECT_EQ(record->closeAfterRead, c.closeAfterRead);
    theApp.RemoveFileRecord(doc_);
    theApp.RemoveDocContext(doc_);
  }
  // Without a context the document is not this module's.
  ProtectedFileRecord* record = AddRecord(kFileModeDefault);
  // Mode and closing argument are those of the second row, which gave 1. The missing context alone
  // makes the difference.
  OnDocWillClose(nullptr, doc_, 0);
  EXPECT_EQ(record->closeAfterRead, 0);
}

TEST_F(DocEventsTest, WillCloseMakesTheDocumentsContentViewCurrentWhenItGoes) {
  AddRecord(kFileModeProtectedPdf);
  AddContext(0);
  ContentViewRecord* view = AddView();
  // With a closing argument of 0 the document stays, so the view that is registered for it must
  // not become current.
  OnDocWillClose(nullptr, doc_, 0);
  EXPECT_EQ(theApp.m_currentContentView, nullptr);
  OnDocWillClose(nullptr, doc_, 1);
  EXPECT_EQ(theApp.m_currentContentView, view);
  // Removing the record that is current has to clear the current pointer as well, or the pointer
  // would outlive the record.
  theApp.RemoveContentViewRecord(view);
  EXPECT_EQ(theApp.m_currentContentView, nullptr);
  OnDocWillClose(nullptr, doc_, 1);
  EXPECT_EQ(theApp.m_currentContentView, nullptr) << "no record: none is current";
}

// The handler looks at the willClose value left by the call before, then stores its own argument.
// The first call finds no earlier close, keeps the file and stores 1. The second finds that 1,
// deletes the file and stores 0, although its own argument says that the document is not going.
TEST_F(DocEventsTest, WillCloseOfAPpdfDocumentDeletesTheWorkingCopyOfAnEarlierClose) {
  RmsDocContext* context = AddContext(1);
  std::ofstream(Native("copy.ppdf")) << "working copy";
  context->workingCopyPath = Win("copy.ppdf");
  OnDocWillClose(nullptr, doc_, 1);
  EXPECT_TRUE(std::filesystem::exists(Native("copy.ppdf"))) << "no earlier will-close";
  EXPECT_EQ(context->willClose, 1);
  OnDocWillClose(nullptr, doc_, 0);
  EXPECT_FALSE(std::filesystem::exists(Native("copy.ppdf")));
  EXPECT_EQ(context->willClose, 0);
}

TEST_F(DocEventsTest, DidCloseRemovesTheRecordTheContextTheExtractedPayloadAndTheContentView) {
  ProtectedFileRecord* record = AddRecord(kFileModeExtractedPayload);
  const std::string payload = Native("payload.tmp");
  std::ofstream(payload) << "%PDF-1.7 payload";
  // The payload file belongs to the record from here on, which is why the did-close is expected to
  // delete it from disk and not just to forget its path.
  record->SetPayloadPath(qw::NativePathToWin(payload));
  AddContext(0);
  AddView();
  OnDocDidClose(nullptr, doc_);
  ProtectedFileRecord* found = nullptr;
  // The look-ups answer in two ways: FindFileRecord and FindDocContext return 0 when they find
  // something, so "not 0" means gone, whereas FindContentViewRecordByDoc returns true when it
  // finds something.
  EXPECT_NE(theApp.FindFileRecord(doc_, &found), 0);
  RmsDocContext* context = nullptr;
  EXPECT_NE(theApp.FindDocContext(doc_, &context), 0);
  ContentViewRecord* view = nullptr;
  EXPECT_FALSE(theApp.FindContentViewRecordByDoc(doc_, &view)) << "nothing asks for a reopen";
  EXPECT_FALSE(std::filesystem::exists(payload));

  // A content view of a document the module did not take goes as well.
  AddView();
  OnDocDidClose(nullptr, doc_);
  EXPECT_FALSE(theApp.FindContentViewRecordByDoc(doc_, &view));
  // A null document must be accepted without a crash; there is no result to check.
  OnDocDidClose(nullptr, nullptr);
}

TEST_F(DocEventsTest, DidCloseShowsThePendingServiceErrorOnce) {
  // The message text comes from the translator, so it has to exist before the event is raised.
  g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
  ASSERT_NE(g_resourceProvider, nullptr);
  PendingServiceError error;
  error.pending = 1;
  error.code = 2;
  // theApp gets a pointer to a local variable, so it must be set back to null before the test
  // returns.
  theApp.m_pendingServiceError = &error;
  host().QueueMessageBoxAnswer({1, false});
  OnDocDidClose(nullptr, doc_);
  // Showing the error clears its pending flag. That is what keeps the second did-close silent, and
  // the single box counted below proves it.
  EXPECT_EQ(error.pending, 0);
  OnDocDidClose(nullptr, doc_);
  const auto boxes = host().MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(qw::WideToUtf8(boxes[0].text), "Your certificate has been revoked. Please contact the administrator.");
  theApp.m_pendingServiceError = nullptr;
  HostLangDestroyTranslator(g_resourceProvider);
  // Later tests count on a null translator; the one on the application events calls its handlers
  // without any.
  g_resourceProvider = nullptr;
}

// What the host's features of the document were last set to.
std::map<std::string, bool> Features(HostDocument doc) { return qhost::Host::Instance().GetDocumentState(doc).features; }

// Follows one document through a sequence of activations, each building on the state the one
// before left. The order of the steps matters: the edit stays in effect after it is made, and the
// last step needs Snapshot to be enabled already.
TEST_F(DocEventsTest, ActivationDisablesSnapshotLeavesTheSnapshotToolAndFollowsTheSaveAsPolicy) {
  theApp.m_msipcVerified = true;
  RmsDocContext* context = AddContext(0);
  // Asserted, because the later switch to "Hand" shows something only if the snapshot tool really
  // was active.
  ASSERT_TRUE(host().SetActiveTool("Snapshot Tool"));
  OnDocActivate(nullptr, doc_);
  // The whole map is compared, so this also shows that activation sets no feature besides these
  // two.
  EXPECT_EQ(Features(doc_), (std::map<std::string, bool>{{"SaveAs", false}, {"Snapshot", false}}));
  EXPECT_EQ(host().ActiveToolName(), "Hand");
  EXPECT_EQ(theApp.m_revocationTimer, kTimerNotRunning) << "no dynamic revocation";

  // A modified document may be saved as, unless the host has no user interface.
  host().EditDocument(doc_);
  OnDocActivate(nullptr, doc_);
  EXPECT_TRUE(Features(doc_)["SaveAs"]);
  // The document is still modified here. Without a user interface that no longer counts, and
  // SaveAs falls back to the policy value.
  qw::SetSetting("HOST_NO_UI", "1");
  OnDocActivate(nullptr, doc_);
  EXPECT_FALSE(Features(doc_)["SaveAs"]) << "the administrator's AllowSaveAs (0) decides";
  qw::ClearSetting("HOST_NO_UI");

  // With its protection removed the document gets both back.
  context->protectionRemoved = 1;
  host().SetActiveTool("Snapshot Tool");
  OnDocActivate(nullptr, doc_);
  EXPECT_EQ(Features(doc_), (std::map<std::string, bool>{{"SaveAs", true}, {"Snapshot", true}}));
  EXPECT_EQ(host().ActiveToolName(), "Snapshot Tool");

  // Before the RMS client is verified nothing is touched.
  theApp.m_msipcVerified = false;
  context->protectionRemoved = 0;
  // The document counts as protected again, so a working activation would turn Snapshot off. It
  // keeps the true of the step before, which shows that the handler returned early.
  OnDocActivate(nullptr, doc_);
  EXPECT_TRUE(Features(doc_)["Snapshot"]);
}

TEST_F(DocEventsTest, ChangesAndSavesFollowTheSaveAsPolicyAndASaveWithoutContextIsHarmless) {
  AddRecord(kFileModeProtectedPdf);
  RmsDocContext* context = AddContext(0);
  OnDocDidChange(nullptr, doc_);
  // The flag marks that a change has been logged since the last save. The did-save sets it back to
  // 0, so that the first change after a save is logged again.
  EXPECT_EQ(context->changedLogged, 1);
  EXPECT_FALSE(Features(doc_)["SaveAs"]) << "not modified: AllowSaveAs";
  host().EditDocument(doc_);
  OnDocDidChange(nullptr, doc_);
  EXPECT_TRUE(Features(doc_)["SaveAs"]) << "modified";
  OnDocDidSave(nullptr, doc_, 0, 0);
  EXPECT_EQ(context->changedLogged, 0) << "the next change is logged again";

  // A ".ppdf" context leaves SaveAs alone.
  RmsDocContext* ppdf = nullptr;
  theApp.RemoveDocContext(doc_);
  ppdf = AddContext(1);
  // Wipes the feature values set by the earlier steps. Without this, an empty map could not serve
  // as proof that the ".ppdf" path set nothing.
  host().SetDocumentState(doc_, {});
  OnDocDidChange(nullptr, doc_);
  OnDocDidSave(nullptr, doc_, 0, 0);
  EXPECT_TRUE(Features(doc_).empty());
  EXPECT_EQ(ppdf->changedLogged, 0);

  // A file record without a context: the save names nobody and fails nothing.
  theApp.RemoveDocContext(doc_);
  OnDocDidSave(nullptr, doc_, 1, 0);
  ProtectedFileRecord* record = nullptr;
  // Zero means found: the save must leave the file record registered even though there was no
  // context to go with it.
  EXPECT_EQ(theApp.FindFileRecord(doc_, &record), 0);
}

TEST_F(DocEventsTest, DidCloseRemovesAContextWhoseRecordIsAlreadyGone) {
  // No file record is added at all, so the handler has to find the context by the document itself
  // and not by way of a record.
  AddContext(0);
  OnDocDidClose(nullptr, doc_);
  RmsDocContext* context = nullptr;
  EXPECT_NE(theApp.FindDocContext(doc_, &context), 0);
}

TEST_F(DocEventsTest, ThePrintFinishedEventEndsThePrinting) {
  theApp.m_printing = 1;
  OnPrintFinished(nullptr, doc_);
  EXPECT_EQ(theApp.m_printing, 0);
}

TEST_F(DocEventsTest, TheApplicationEventsActOnTheActiveProtectedDocumentsBarOnly) {
  AppEventCallbacks table{};
  table.header.size = sizeof table;
  FillAppEventCallbacks(&table);
  // Slots 2 to 13 must be filled and the later ones null, so a handler added beyond 13 fails here
  // just as a missing one does.
  for (int slot = 2; slot < static_cast<int>(sizeof table / sizeof(void*)); ++slot)
    EXPECT_EQ(table.Slot(slot) != nullptr, slot <= 13) << slot;

  // Without a translator, a ribbon, a context or its bar: nothing.
  OnUiLanguageChanged(nullptr);
  HideActiveDocMessageBar(nullptr);
  RmsDocContext* context = AddContext(0);
  HideActiveDocMessageBar(nullptr);
  // The context now names a bar, but none was ever created on the document. Showing it must not
  // create one, which the empty list of bars confirms.
  std::strncpy(context->barName, "RMSV2MessageBar", sizeof context->barName - 1);
  ShowActiveDocMessageBar(nullptr);
  EXPECT_TRUE(host().MessageBars(doc_).empty());
  OnEncryptPdfRequestEvent(nullptr);
}

}  // namespace
