// The print events' answers that need no service: which documents are the
// module's to print, the page-range texts of the usage record, and a print
// of a document that is not protected.
#include "shell/PrintEvents.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "PluginFixture.h"
#include "StateDir.h"
#include "host/drawing.h"
#include "rms/DocumentRecords.h"
#include "rms/RmsSecurityContext.h"
#include "shell/HostHft.h"
#include "shell/QIPCPlgApp.h"
#include "win32/paths.h"
#include "win32/text.h"

namespace {

// A document of `pages` letter pages.
std::string PdfOfPages(int pages) {
  std::string kids, objects;
  // Objects 1 and 2 are the catalog and the page tree, so pages are numbered from 3: two pages
  // give the kids "3 0 R 4 0 R ".
  for (int i = 0; i < pages; ++i) {
    kids += std::to_string(3 + i) + " 0 R ";
    objects += std::to_string(3 + i) + " 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>\nendobj\n";
  }
  // No cross-reference table is written, so whoever opens the file has to find the objects by
  // scanning it.
  return "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [" + kids +
         "] /Count " + std::to_string(pages) + " >>\nendobj\n" + objects + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

// Fixture that opens generated documents from a scratch folder named after the running test.
class PrintEventsTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    // Makes just the arrays that are missing. They stay in theApp after the test, and a later one
    // uses them again.
    for (PtrArray* array : {&theApp.m_fileRecords, &theApp.m_docContexts, &theApp.m_contentViews})
      if (!*array) *array = HostPtrArrayNew();
    folder_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    for (HostDocument doc : host().OpenDocuments()) {
      // The context is taken out before its document closes, so none is left pointing to a closed
      // document.
      theApp.RemoveDocContext(doc);
      host().CloseDocument(doc);
    }
    // OnBeforePrint sets this mark in the global application object, where it would otherwise
    // reach the next test.
    theApp.m_printing = 0;
    qtest::PluginTest::TearDown();
  }
  HostDocument Open(const std::string& name, int pages) {
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // host opens it.
    std::ofstream(folder_ + "/" + name, std::ios::binary) << PdfOfPages(pages);
    HostDocument doc = HostDocOpen(qw::NativePathToWin(folder_ + "/" + name).c_str(), nullptr, FALSE, FALSE);
    EXPECT_NE(doc, nullptr);
    return doc;
  }
  static std::string Choice(HostDocument doc, const char* range, const char* subset) {
    BStr r = HostByteStringNewFromText(range, -1);
    BStr s = HostByteStringNewFromText(subset, -1);
    const std::string text = qw::WideToUtf8(PrintChoiceToRangeText(doc, r, s));
    // The strings belong to this helper, which frees them once the text has been converted.
    HostByteStringDestroy(r);
    HostByteStringDestroy(s);
    return text;
  }

  std::string folder_;
};

TEST_F(PrintEventsTest, PageListsBecomeRunsInTheHostsOrder) {
  // A run grows only while the next page is exactly one higher. {5, 4, 3} therefore stays single
  // pages, and in {1, 2, 2, 3} the repeated 2 closes one run and opens another: "1-2,2-3".
  const struct {
    std::vector<int32_t> pages;
    const char* text;
  } cases[] = {
      {{}, ""},           {{4}, "4"},           {{1, 2, 3, 5}, "1-3,5"}, {{1, 3}, "1,3"},
      {{2, 3, 4, 7, 8}, "2-4,7-8"}, {{5, 4, 3}, "5,4,3"}, {{1, 2, 2, 3}, "1-2,2-3"},
  };
  for (const auto& c : cases) {
    IntArray list = HostIntArrayNew();
    for (int32_t page : c.pages) HostIntArrayAdd(list, page);
    EXPECT_EQ(qw::WideToUtf8(PageListToRangeText(list)), c.text);
    HostIntArrayDestroy(list);
  }
  // A null list reads as an empty one.
  EXPECT_EQ(PageListToRangeText(nullptr), u"");
}

TEST_F(PrintEventsTest, TheDialogsChoiceIsReadOnThePrintedDocumentNotTheActiveOne) {
  HostDocument one = Open("one.pdf", 1);
  HostDocument five = Open("five.pdf", 5);
  // The one-page document is active, so an answer taken from it would give "1" where five pages
  // expect "1-5".
  host().SetActiveDocument(one);
  // By the expected texts, range 0 takes the whole document and 4 the current page, which is 1
  // before any view is shown; subset 1 keeps odd and 2 even pages. Even pages of a single page, or
  // the range 9, give an empty text.
  const struct {
    HostDocument doc;
    const char* range;
    const char* subset;
    const char* text;
  } cases[] = {
      {one, "0", "0", "1"},       {five, "0", "0", "1-5"},   {five, "0", "1", "1,3,5"}, {five, "0", "2", "2,4"},
      {one, "0", "2", ""},        {five, "4", "0", "1"},     {five, "9", "0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Choice(c.doc, c.range, c.subset), c.text) << c.range << c.subset;
  // The current page is the one the printed document's view shows.
  ASSERT_TRUE(qhost::ShowPages(five, {{2, RECT{0, 0, 612, 792}}}, 0, 1.0f));
  // The view shows page index 2, counted from 0, which is page 3 in the text.
  EXPECT_EQ(Choice(five, "4", "0"), "3");
}

TEST_F(PrintEventsTest, OnlyTheModulesDocumentsAreItsToPrintAndOthersPrintUntouched) {
  HostDocument doc = Open("plain.pdf", 2);
  // Opened but without a context in theApp, so it is not the module's.
  EXPECT_EQ(IsOurPrintDocument(nullptr, doc), 0);
  // An answer of 1 lets the print go ahead.
  EXPECT_EQ(OnBeforePrint(nullptr, doc, 1, 1, nullptr, nullptr, nullptr, 1, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr),
            1);
  EXPECT_EQ(theApp.m_printing, 1) << "set for every print until it finishes";
  auto* context = new RmsDocContext;
  context->document = doc;
  context->securityContext = new RmsSecurityContext(0);
  // From here theApp knows the document as protected; TearDown removes the context again.
  ASSERT_EQ(theApp.AddDocContext(context), 0);
  EXPECT_EQ(IsOurPrintDocument(nullptr, doc), 1);
  EXPECT_EQ(IsOurPrintDocument(nullptr, nullptr), 0);
  // With its protection removed it prints as any other document.
  context->protectionRemoved = 1;
  EXPECT_EQ(OnBeforePrint(nullptr, doc, 1, 1, nullptr, nullptr, nullptr, 1, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr),
            1);
  // Neither print put a message before the user.
  EXPECT_TRUE(host().MessageBoxes().empty());
}

}  // namespace
