// The application object's registries: records of open protected documents,
// known log servers and the servers of the extended configuration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PluginFixture.h"
#include "extpolicy/ExtensionConfigStore.h"
#include "rms/DocumentRecords.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"

namespace {

// Exercises the lists the global application object keeps: file records, document contexts,
// content views, known log servers and the configured servers. SetUp gives the object fresh
// pointer arrays and opens two documents, A and B, whose handles and paths serve as lookup keys;
// TearDown takes the arrays away again. The tests add entries, find them by document, path, index
// or URL, and remove them. File records and contexts report success as 0, while most content view
// calls report it as 1, so the expected numbers can't be carried from one test to another.
class AppRegistriesTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    theApp.m_fileRecords = HostPtrArrayNew();
    theApp.m_docContexts = HostPtrArrayNew();
    theApp.m_contentViews = HostPtrArrayNew();
    a_ = host().OpenDocumentForTest(u"Z:\\docs\\A.pdf");
    b_ = host().OpenDocumentForTest(u"Z:\\docs\\B.pdf");
  }
  void TearDown() override {
    // Goes over the addresses of the members, not their values, so that the object, which outlives
    // the test, is left with null instead of pointers to destroyed arrays.
    for (PtrArray* array : {&theApp.m_fileRecords, &theApp.m_docContexts, &theApp.m_contentViews}) {
      HostPtrArrayDestroy(*array);
      *array = nullptr;
    }
    for (ProtectedFileRecord* r : fileRecords_) delete r;
    for (RmsDocContext* c : contexts_) delete c;
    for (ContentViewRecord* r : views_) delete r;
    host().CloseDocument(a_);
    host().CloseDocument(b_);
    qtest::PluginTest::TearDown();
  }

  // Records the test still owns after the array gave them up are deleted in
  // TearDown; records removed through the object are deleted by it.
  ProtectedFileRecord* FileRecord(HostDocument document, std::u16string server = u"") {
    auto* record = new ProtectedFileRecord;
    record->document = document;
    record->serverName = std::move(server);
    return record;
  }
  // Takes the document and the PDF document separately, so that a test can pair one document with
  // the PDF document of another.
  RmsDocContext* Context(HostDocument document, HostPdfDoc pdf) {
    auto* context = new RmsDocContext;
    context->document = document;
    context->pdfDoc = pdf;
    return context;
  }
  ContentViewRecord* View(const std::u16string& path) {
    auto* record = new ContentViewRecord;
    record->path = path;
    return record;
  }

  HostDocument a_ = nullptr;
  HostDocument b_ = nullptr;
  std::vector<ProtectedFileRecord*> fileRecords_;
  std::vector<RmsDocContext*> contexts_;
  std::vector<ContentViewRecord*> views_;
};

TEST_F(AppRegistriesTest, FileRecordsAreFoundLastFirstAndRemovedOneAtATime) {
  ProtectedFileRecord* first = FileRecord(a_);
  ProtectedFileRecord* second = FileRecord(a_);
  EXPECT_EQ(theApp.AddFileRecord(first), 0);
  EXPECT_EQ(theApp.AddFileRecord(second), 0);
  // A null record is refused and not stored, so the count below stays at 2.
  EXPECT_EQ(theApp.AddFileRecord(nullptr), 1);
  EXPECT_EQ(theApp.GetFileRecordCount(), 2);

  ProtectedFileRecord* found = nullptr;
  EXPECT_EQ(theApp.FindFileRecord(a_, &found), 0);
  EXPECT_EQ(found, second) << "the record added last wins";
  EXPECT_EQ(theApp.FindFileRecord(b_, &found), 1);
  EXPECT_EQ(theApp.FindFileRecord(nullptr, &found), 1);
  EXPECT_EQ(theApp.FindFileRecord(a_, nullptr), 1);

  // With two records the valid indexes are 0 and 1, so 2 is the first one past the end.
  for (int32_t bad : {-1, 2, 100}) EXPECT_EQ(theApp.GetFileRecordAt(bad, &found), 1) << bad;
  EXPECT_EQ(theApp.GetFileRecordAt(0, nullptr), 1);
  // Indexes follow the order of adding: 0 is `first`, although the search by document, which
  // prefers the latest, gave `second`.
  EXPECT_EQ(theApp.GetFileRecordAt(0, &found), 0);
  EXPECT_EQ(found, first);

  EXPECT_EQ(theApp.RemoveFileRecord(a_), 0);  // destroys `second`
  EXPECT_EQ(theApp.FindFileRecord(a_, &found), 0);
  EXPECT_EQ(found, first);
  EXPECT_EQ(theApp.RemoveFileRecord(a_), 0);  // destroys `first`
  EXPECT_EQ(theApp.RemoveFileRecord(a_), 1);
  EXPECT_EQ(theApp.GetFileRecordCount(), 0);
}

TEST_F(AppRegistriesTest, ADocumentFindsTheContextOfItsPdfDocument) {
  HostPdfDoc pdfOfA = HostDocGetPdfDoc(a_);
  ASSERT_NE(pdfOfA, nullptr);
  // A context made for another document that holds A's PDF document.
  RmsDocContext* other = Context(b_, pdfOfA);
  ASSERT_EQ(theApp.AddDocContext(other), 0);
  EXPECT_EQ(theApp.AddDocContext(nullptr), 1);

  RmsDocContext* found = nullptr;
  // The context names B as its document, yet A finds it: the match is made on the PDF document.
  EXPECT_EQ(theApp.FindDocContext(a_, &found), 0);
  EXPECT_EQ(found, other);
  EXPECT_EQ(theApp.FindDocContextByPdfDoc(pdfOfA, &found), 0);
  // B's own PDF document finds nothing, although the context's document field holds B.
  EXPECT_EQ(theApp.FindDocContextByPdfDoc(HostDocGetPdfDoc(b_), &found), 1);
  EXPECT_EQ(theApp.FindDocContext(nullptr, &found), 1);
  EXPECT_EQ(theApp.GetDocContextAt(1, &found), 1);

  // Removing through A removes the context it matched, and the revocation
  // timer stops watching it.
  theApp.SetRevocationTimerContext(other);
  // The removal deletes `other`, so a timer context left in place would point to freed memory.
  EXPECT_EQ(theApp.RemoveDocContext(a_), 0);
  EXPECT_EQ(theApp.GetRevocationTimerContext(), nullptr);
  EXPECT_EQ(theApp.RemoveDocContext(a_), 1);
  EXPECT_EQ(theApp.GetDocContextCount(), 0);
}

// Adding and finding answer 1 for success and 0 for failure, the reverse of the file record and
// context calls.
TEST_F(AppRegistriesTest, ContentViewRecordsMatchPathsIgnoringCaseAndAnswerTheOtherWayRound) {
  ContentViewRecord* record = View(u"Z:\\DOCS\\a.PDF");
  EXPECT_EQ(theApp.AddContentViewRecord(record), 1);
  EXPECT_EQ(theApp.AddContentViewRecord(nullptr), 0);

  ContentViewRecord* found = nullptr;
  EXPECT_EQ(theApp.FindContentViewRecord(u"z:\\docs\\A.pdf", &found), 1);
  EXPECT_EQ(found, record);
  // The document is matched through its path: A was opened as Z:\docs\A.pdf and the record holds
  // Z:\DOCS\a.PDF.
  EXPECT_EQ(theApp.FindContentViewRecordByDoc(a_, &found), 1);
  EXPECT_EQ(theApp.FindContentViewRecordByDoc(b_, &found), 0) << "nothing matches: 0, unlike the other finders";
  EXPECT_EQ(theApp.FindContentViewRecordByDoc(nullptr, &found), 0);

  // Removing the current record through a copy of it clears the current one.
  theApp.m_currentContentView = record;
  ContentViewRecord copy;
  copy.path = u"Z:\\docs\\A.pdf";
  // Here 0 goes with a successful removal, as the failed search below confirms, whereas removal by
  // document returns 1 when it removes something. The record is matched by path, so a copy on the
  // stack can stand for the stored one.
  EXPECT_EQ(theApp.RemoveContentViewRecord(&copy), 0);
  EXPECT_EQ(theApp.m_currentContentView, nullptr);
  EXPECT_EQ(theApp.FindContentViewRecord(u"Z:\\docs\\A.pdf", &found), 0);

  theApp.AddContentViewRecord(View(u"Z:\\docs\\B.pdf"));
  EXPECT_EQ(theApp.RemoveContentViewRecordByDoc(b_), 1);
  EXPECT_EQ(theApp.RemoveContentViewRecordByDoc(b_), 0);
}

TEST_F(AppRegistriesTest, KnownLogServersIgnoreCase) {
  const std::u16string a = u"https://log.example/QXRMSService.asmx";
  theApp.AddKnownLogServer(a.c_str());
  // The same address in other letter case is not added again; the count stays 1 and the first
  // spelling is the one kept.
  theApp.AddKnownLogServer(u"HTTPS://LOG.EXAMPLE/qxrmsservice.asmx");
  ASSERT_EQ(theApp.GetKnownLogServerCount(), 1);
  EXPECT_EQ(theApp.GetKnownLogServer(0), a);
  // An index outside the list gives an empty string, so callers can't tell it from an empty entry
  // by the result alone.
  EXPECT_EQ(theApp.GetKnownLogServer(1), u"");
  EXPECT_EQ(theApp.GetKnownLogServer(-1), u"");
  EXPECT_TRUE(theApp.IsKnownLogServer(u"https://Log.Example/QXRMSService.asmx"));
  // Removing an address that isn't in the list changes nothing.
  theApp.RemoveKnownLogServer(u"https://other.example/");
  EXPECT_EQ(theApp.GetKnownLogServerCount(), 1);
  theApp.RemoveKnownLogServer(u"HTTPS://log.example/QXRMSService.asmx");
  EXPECT_EQ(theApp.GetKnownLogServerCount(), 0);
}

TEST_F(AppRegistriesTest, ServersOfTheExtendedConfiguration) {
  const std::u16string url = u"https://rms.example/_wmcs/licensing/QXRMSService.asmx";
  std::u16string name;
  // Without a store nobody is known.
  EXPECT_FALSE(theApp.GetDefaultServerName(name));
  EXPECT_EQ(theApp.GetServerLogStatus(url.c_str()), 0);

  ExtensionConfigStore store;
  // The object only borrows the store, a local of this test, so the pointer has to be cleared
  // before the test ends.
  theApp.m_configStore = &store;
  store.AddServerFromPlaintext(
      url.c_str(),
      (u"<RMSServer Name=\"S\" URL=\"" + url +
       u"\" Status=\"1\"><ExtensionSetting DynamicRevocation=\"1\" ExtendedRights=\"0\"/>"
       u"<LogSetting Status=\"1\"><Database ServerName=\"db\" Database=\"logs\" Table=\"T\" UserName=\"u\" "
       u"Password=\"p\"/></LogSetting></RMSServer>")
          .c_str());
  ASSERT_EQ(store.GetServerCount(), 1);

  EXPECT_TRUE(theApp.GetDefaultServerName(name));
  // The default server's "name" is its URL, not the Name attribute "S" from the XML.
  EXPECT_EQ(name, url);
  EXPECT_TRUE(theApp.ServerHasDynamicRevocation(u"HTTPS://RMS.EXAMPLE/_wmcs/licensing/QXRMSService.asmx"));
  EXPECT_FALSE(theApp.ServerHasDynamicRevocation(u"https://unknown.example/"));
  EXPECT_FALSE(theApp.ServerHasExtendedRights(url.c_str()));
  // Status 1 of LogSetting makes this nonzero; before the store was attached the same URL gave 0.
  EXPECT_NE(theApp.GetServerLogStatus(url.c_str()), 0);
  CHostWideString connection;
  CHostWideString table;
  // The log database comes back in two parts: the table name by itself, and a connection string in
  // which the Database attribute appears as DATABASE=logs.
  EXPECT_EQ(theApp.GetServerLogDatabase(url.c_str(), connection, table), TRUE);
  EXPECT_EQ(std::u16string(table.Text()), u"T");
  EXPECT_NE(std::u16string(connection.Text()).find(u"DATABASE=logs"), std::u16string::npos);
  EXPECT_FALSE(theApp.GetServerLogDatabase(u"https://unknown.example/", connection, table));

  // A document with a file record takes its record's server, even an empty
  // one; without a record the default server answers.
  ProtectedFileRecord* withServer = FileRecord(a_, u"https://log.example/");
  ProtectedFileRecord* withoutServer = FileRecord(b_);
  theApp.AddFileRecord(withServer);
  theApp.AddFileRecord(withoutServer);
  EXPECT_TRUE(theApp.GetLogServerForDocument(a_, name));
  EXPECT_EQ(name, u"https://log.example/");
  // Emptied first because it still holds A's log server; otherwise the check that B's lookup
  // leaves it empty would fail.
  name.clear();
  EXPECT_FALSE(theApp.GetLogServerForDocument(b_, name));
  EXPECT_TRUE(name.empty()) << "the default server is not tried";
  // C has no file record, so its lookup falls through to the default server. It is closed here
  // because TearDown closes only A and B.
  HostDocument c = host().OpenDocumentForTest(u"Z:\\docs\\C.pdf");
  EXPECT_TRUE(theApp.GetLogServerForDocument(c, name));
  EXPECT_EQ(name, url);
  host().CloseDocument(c);
  // Both records are removed while the arrays still exist, which also deletes them.
  theApp.RemoveFileRecord(a_);
  theApp.RemoveFileRecord(b_);
  theApp.m_configStore = nullptr;
}

}  // namespace
