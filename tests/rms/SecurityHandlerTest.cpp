// The security handler end to end: a real PDF protected with a licence of the
// RMS client stand-in and saved through the host's writer with the crypt
// handler attached, then opened by the host, which finds the handler for the
// file's filter. The authorised reader sees the original page content; a user
// without rights and a damaged licence are refused. The slots that answer
// without a client, and the open's choice between a new context, an existing
// one and a refusal, are tested directly.
//
// The client, once loaded, stays in its process; every case that loads it
// runs in a forked child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <vector>

#include "ExtServiceTestSupport.h"
#include "FreshProcess.h"
#include "LiveService.h"
#include "MsipcInstall.h"
#include "PluginFixture.h"
#include "ProtectTestSupport.h"
#include "StateDir.h"
#include "extpolicy/AuditLogger.h"
#include "extpolicy/ExtensionConfigStore.h"
#include "rms/CryptHandler.h"
#include "rms/DocumentRecords.h"
#include "rms/EncryptionDict.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsClientApi.h"
#include "rms/RmsClientLoader.h"
#include "rms/RmsSecurityContext.h"
#include "rms/SecurityHandler.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace {

using qtest::RunChild;

constexpr UINT kErrorIcon = 0x10;
using rmstest::kAuthor;
using rmstest::kReader;
using rmstest::kStranger;
using rmstest::Licence;
using rmstest::PageContent;
using rmstest::ReadFile;
using rmstest::SetUser;
const char* const kPageText[] = {"BT /F1 12 Tf 72 700 Td (PageMarker one) Tj ET",
                                 "BT /F1 12 Tf 72 700 Td (PageMarker two) Tj ET"};

rmstest::Services g_services;
std::string& g_rmsDir = g_services.rmsDir;
std::unique_ptr<itest::LiveService>& g_service = g_services.live;
exttest::TestDirs& g_serviceDirs = g_services.dirs;
std::u16string& g_licensingUrl = g_services.licensingUrl;

// The client's administration command, beside the test program.
std::string AdminProgram() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "msipcadmin").string();
}

void MakeLicence(const std::vector<std::u16string>& rights, Licence& licence) {
  rmstest::MakeLicence(g_licensingUrl, rights, licence);
}
using rmstest::AuthorKey;

void WithClient(const std::function<void()>& body) {
  EXPECT_EXIT(RunChild([&] {
                ASSERT_EQ(LoadMsipcClientLibrary(), S_OK);
                body();
              }),
              ::testing::ExitedWithCode(0), "");
}

std::u16string ResString(UINT id) {
  CHostWideString text;
  LoadResString(id, text);
  return text.Text() ? text.Text() : u"";
}

class SecurityHandlerTest : public qtest::PluginTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(g_services.Start("security_handler", AdminProgram())) << (g_service ? g_service->ReadyLine() : "");
    qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
  }
  static void TearDownTestSuite() { g_services.Stop(); }

  void SetUp() override {
    qtest::PluginTest::SetUp();
    ASSERT_EQ(GetModuleHandleW(u"MSIPC.dll"), nullptr) << "the client must only ever be loaded in child processes";
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    ASSERT_NE(g_resourceProvider, nullptr);
    qw::SetSetting("HOST_NAME", "localhost");
    folder_ = qtest::MakeScratchDir("security-handler");
    table_.header.size = sizeof(SecurityHandlerCallbacks);
    table_.clientData = nullptr;
    FillSecurityHandlerCallbacks(&table_);
  }
  // In the child: the record arrays, as Init leaves them.
  static void MakeArrays() {
    for (PtrArray* array : {&theApp.m_fileRecords, &theApp.m_docContexts, &theApp.m_contentViews})
      if (!*array) *array = HostPtrArrayNew();
  }

  void TearDown() override {
    theApp.m_openHandOver = 0;
    theApp.m_skipContextMatch = 0;
    theApp.m_fileHandlerBusy = 0;
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    qtest::PluginTest::TearDown();
  }

  std::string Native(const std::string& name) const { return folder_ + "/" + name; }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(Native(name)); }

  // A two-page document whose content streams are stored uncompressed.
  void MakePlainPdf(const std::string& name) const {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFPageDocumentHelper pages(pdf);
    for (const char* text : kPageText) {
      QPDFObjectHandle page =
          pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
      page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, text));
      pages.addPage(page, false);
    }
    const std::string path = Native(name);  // the writer keeps the pointer
    QPDFWriter writer(pdf, path.c_str());
    writer.setCompressStreams(false);
    writer.write();
  }

  // The protect flow: the licence's dictionary in the trailer, the shared
  // crypt handler with the author's key on the writer, then a save.
  void Protect(const std::string& plain, const std::string& target, BStr licence, IPC_KEY_HANDLE key,
               bool redaction = false) {
    MakePlainPdf(plain);
    rmstest::ProtectFile(Win(plain), Win(target), licence, key, redaction);
  }

  // The host's open of a file a file handler has just taken.
  HostDocument OpenHandedOver(const std::string& name) {
    theApp.m_openHandOver = 1;
    HostDocument doc = HostDocOpen(Win(name).c_str(), nullptr, FALSE, FALSE);
    EXPECT_EQ(theApp.m_openHandOver, 0) << "the open takes the hand-over";
    return doc;
  }

  // A parse of the file as the host makes it when it reads the file again:
  // its encryption dictionary and PDF document. The parser is kept.
  std::pair<PdfDict, HostPdfDoc> Parse(const std::string& name) {
    PdfParser parser = HostPdfParserNew();
    parsers_.push_back(parser);
    EXPECT_EQ(HostPdfParserStartParse(parser, Win(name).c_str(), 0), 4) << "the filter needs its handler";
    return {HostPdfParserGetEncryptDict(parser), HostPdfParserGetDocument(parser)};
  }
  void DestroyParsers() {
    for (PdfParser parser : parsers_) HostPdfParserDestroy(parser);
    parsers_.clear();
  }

  static std::vector<qhost::MessageBoxRecord> TakeBoxes() {
    auto boxes = host().MessageBoxes();
    host().ClearMessageBoxes();
    return boxes;
  }

  SecurityHandlerCallbacks table_{};
  std::string folder_;
  std::vector<PdfParser> parsers_;
};

// ---- Slots without a client

TEST_F(SecurityHandlerTest, SlotsAnswerAsDocumentedWithAndWithoutAContext) {
  EXPECT_EQ(table_.header.size, 80u) << "the size is the caller's";
  EXPECT_EQ(table_.clientData, nullptr);
  EXPECT_EQ(table_.slot3(nullptr), 1);
  EXPECT_EQ(table_.slot6(nullptr), 1);
  table_.slot8(nullptr);

  int32_t out = 7;
  EXPECT_EQ(table_.getCryptHandler(nullptr, nullptr, &out), nullptr);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(table_.getCryptHandler(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(table_.encryptsMetadata(nullptr, nullptr), 1) << "no context: metadata counts as encrypted";
  EXPECT_EQ(table_.getPermissions(nullptr, nullptr), 0u);
  EXPECT_EQ(table_.isOwner(nullptr, nullptr), 0);

  // A context as the host holds it: the crypt handler's view of it.
  RmsSecurityContext context;
  void* handler = HandlerContextOf(&context);
  EXPECT_EQ(static_cast<CryptHandlerContext*>(handler), static_cast<CryptHandlerContext*>(&context));
  EXPECT_EQ(SecurityContextOf(handler), &context);
  out = 7;
  EXPECT_EQ(table_.getCryptHandler(nullptr, handler, &out), context.GetCryptHandlerTable());
  EXPECT_NE(context.GetCryptHandlerTable(), nullptr);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(table_.getPermissions(nullptr, handler), 0xFFFFF0C0u) << "no key: the base bits only";
  EXPECT_EQ(table_.isOwner(nullptr, handler), 0);

  // The metadata flag follows the dictionary the context was loaded from.
  for (const BOOL metadata : {FALSE, TRUE}) {
    PdfDict dict = HostPdfDictNew();
    HostPdfDictSetAtBoolean(dict, "EncryptMetadata", metadata);
    RmsSecurityContext loaded;
    loaded.LoadSecurityData(nullptr, dict);
    EXPECT_EQ(table_.encryptsMetadata(nullptr, HandlerContextOf(&loaded)), metadata);
    HostPdfObjectRelease(reinterpret_cast<PdfObject>(dict));
  }

  RmsSecurityContext copy(1);
  EXPECT_EQ(table_.getCryptHandler(nullptr, HandlerContextOf(&copy), &out), nullptr) << "a copy has no table";
  FillSecurityHandlerCallbacks(nullptr);
}

TEST_F(SecurityHandlerTest, OpenDeclinesWithoutCreatingAnythingUnlessAFileHandlerTookTheFile) {
  const int32_t contexts = theApp.GetDocContextCount();
  PdfDict dict = HostPdfDictNew();
  HostPdfDoc pdf = nullptr;

  // While the file handler reads the file itself, even a hand-over waits.
  theApp.m_fileHandlerBusy = 1;
  theApp.m_openHandOver = 1;
  EXPECT_EQ(table_.open(nullptr, 0, dict, pdf), nullptr);
  EXPECT_EQ(theApp.m_openHandOver, 1) << "the hand-over is kept for the handler's own open";
  theApp.m_fileHandlerBusy = 0;
  theApp.m_openHandOver = 0;

  // A file the label plug-in took is declined once.
  theApp.m_skipContextMatch = 1;
  EXPECT_EQ(table_.open(nullptr, 0, dict, pdf), nullptr);
  EXPECT_EQ(theApp.m_skipContextMatch, 0);

  // Nothing handed over and no open context to match.
  EXPECT_EQ(table_.open(nullptr, 0, dict, pdf), nullptr);
  EXPECT_EQ(theApp.GetDocContextCount(), contexts);
  HostPdfObjectRelease(reinterpret_cast<PdfObject>(dict));
}

// ---- End to end

TEST_F(SecurityHandlerTest, AProtectedFileOpensThroughTheHostForTheAuthorisedReaderOnly) {
  WithClient([this] {
    ASSERT_TRUE(theApp.LoadWebServiceLibrary());
    MakeArrays();
    HostAppRegisterSecurityHandler("QueltRMS", &table_);
    Licence licence;
    MakeLicence({u"VIEW"}, licence);
    IPC_KEY_HANDLE key = AuthorKey(licence.bytes);
    ASSERT_NE(key, nullptr);
    Protect("plain.pdf", "protected.pdf", licence.bytes, key);
    const std::string saved = ReadFile(Native("protected.pdf"));
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.find("PageMarker"), std::string::npos) << "the streams are not stored in the clear";
    EXPECT_NE(saved.find("/QueltRMS"), std::string::npos);

    // Without a hand-over and with no open context the host is refused.
    SetUser(kReader);
    EXPECT_EQ(HostDocOpen(Win("protected.pdf").c_str(), nullptr, FALSE, FALSE), nullptr);

    // The reader: a new context joins the application object.
    const int32_t before = theApp.GetDocContextCount();
    HostDocument doc = OpenHandedOver("protected.pdf");
    ASSERT_NE(doc, nullptr);
    HostPdfDoc pdf = HostDocGetPdfDoc(doc);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(PageContent(pdf, i), kPageText[i]);
    EXPECT_TRUE(HostDocIsSecured(doc));
    EXPECT_FALSE(HostDocHasPermission(doc, 0x4)) << "the reader may only view";
    ASSERT_EQ(theApp.GetDocContextCount(), before + 1);
    RmsDocContext* context = nullptr;
    ASSERT_EQ(theApp.FindDocContextByPdfDoc(pdf, &context), 0);
    ASSERT_NE(context->securityContext, nullptr);
    EXPECT_EQ(context->ppdf, 0);
    EXPECT_EQ(context->document, nullptr) << "no file record took the file";
    EXPECT_NE(context->encryptDict, nullptr);
    EXPECT_NE(context->securityContext->GetKeyHandle(), nullptr);
    void* handler = HandlerContextOf(context->securityContext);
    EXPECT_EQ(table_.isOwner(nullptr, handler), 0);
    EXPECT_EQ(table_.getPermissions(nullptr, handler) & 0x4, 0u);

    // Another hand-over of the same document gives its context back.
    theApp.m_openHandOver = 1;
    EXPECT_EQ(table_.open(nullptr, 0, context->encryptDict, pdf), handler);
    EXPECT_EQ(theApp.GetDocContextCount(), before + 1);

    // A parse of the same file again: matched by its licence bytes.
    auto [again, againPdf] = Parse("protected.pdf");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(table_.open(nullptr, 0, again, againPdf), handler);
    // Another licence matches nothing.
    Licence other;
    MakeLicence({u"VIEW"}, other);
    IPC_KEY_HANDLE otherKey = AuthorKey(other.bytes);
    Protect("plain2.pdf", "other.pdf", other.bytes, otherKey);
    SetUser(kReader);
    auto [otherDict, otherPdf] = Parse("other.pdf");
    EXPECT_EQ(table_.open(nullptr, 0, otherDict, otherPdf), nullptr);
    EXPECT_EQ(theApp.GetDocContextCount(), before + 1);
    DestroyParsers();

    ASSERT_EQ(theApp.RemoveDocContext(doc), 0);
    HostDocClose(doc, 0, 0, 0);

    // A user without rights is refused and nothing is kept.
    SetUser(kStranger);
    EXPECT_EQ(OpenHandedOver("protected.pdf"), nullptr);
    EXPECT_EQ(theApp.GetDocContextCount(), before);
    EXPECT_TRUE(TakeBoxes().empty());

    // A damaged licence is refused with the client's message.
    const int32_t length = HostByteStringGetLength(licence.bytes);
    std::string bytes(HostByteStringGetCStr(licence.bytes), static_cast<size_t>(length));
    bytes[static_cast<size_t>(length) / 2] ^= 0x01;
    CHostByteString damaged;
    HostByteStringSetBytes(damaged, reinterpret_cast<const uint8_t*>(bytes.data()),
                           static_cast<uint32_t>(bytes.size()));
    Protect("plain3.pdf", "damaged.pdf", damaged, key);
    SetUser(kReader);
    host().QueueMessageBoxAnswer({1, false});
    EXPECT_EQ(OpenHandedOver("damaged.pdf"), nullptr);
    EXPECT_EQ(theApp.GetDocContextCount(), before);
    const auto boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].flags & 0xF0, kErrorIcon);

    rmsclient::IpcCloseHandle(otherKey);
    rmsclient::IpcCloseHandle(key);
  });
}

// The file's record names the document the context then belongs to; the
// owner of a plain protected document opens it with every right.
TEST_F(SecurityHandlerTest, TheFileRecordsDocumentBecomesTheContextsDocument) {
  WithClient([this] {
    ASSERT_TRUE(theApp.LoadWebServiceLibrary());
    MakeArrays();
    HostAppRegisterSecurityHandler("QueltRMS", &table_);
    Licence licence;
    MakeLicence({u"VIEW"}, licence);
    IPC_KEY_HANDLE key = AuthorKey(licence.bytes);
    Protect("plain.pdf", "owned.pdf", licence.bytes, key);

    auto* record = new ProtectedFileRecord;
    record->document = host().OpenDocumentForTest(u"Z:\\docs\\owned.pdf");
    ASSERT_EQ(theApp.AddFileRecord(record), 0);
    SetUser(kAuthor);
    HostDocument doc = OpenHandedOver("owned.pdf");
    ASSERT_NE(doc, nullptr);
    RmsDocContext* context = nullptr;
    ASSERT_EQ(theApp.FindDocContextByPdfDoc(HostDocGetPdfDoc(doc), &context), 0);
    EXPECT_EQ(context->document, record->document);
    EXPECT_EQ(table_.isOwner(nullptr, HandlerContextOf(context->securityContext)), 1);
    EXPECT_TRUE(HostDocHasPermission(doc, 0x4));
    EXPECT_EQ(PageContent(HostDocGetPdfDoc(doc), 1), kPageText[1]);
    EXPECT_TRUE(TakeBoxes().empty());

    // Refused with a record: the context is destroyed all the same.
    ASSERT_EQ(theApp.RemoveDocContext(doc), 0);
    HostDocClose(doc, 0, 0, 0);
    const int32_t count = theApp.GetDocContextCount();
    SetUser(kStranger);
    EXPECT_EQ(OpenHandedOver("owned.pdf"), nullptr);
    EXPECT_EQ(theApp.GetDocContextCount(), count);
    rmsclient::IpcCloseHandle(key);
  });
}

// A document whose licence's server logs usage: refused offline even though
// the key is granted; a refused open is logged as a failure, except for the
// owner of a redaction-protected document, who is refused only so that the
// cover shows first.
TEST_F(SecurityHandlerTest, OpensOfLoggedDocumentsNeedTheConnectionAndFailuresAreLogged) {
  WithClient([this] {
    ASSERT_TRUE(theApp.LoadWebServiceLibrary());
    MakeArrays();
    HostAppRegisterSecurityHandler("QueltRMS", &table_);
    theApp.CreateAuditLogger();
    ExtensionConfigStore store;
    ExtensionConfigStore* const previous = theApp.m_configStore;
    theApp.m_configStore = &store;
    const std::u16string server = g_service->Url();
    store.AddServerFromPlaintext(
        server.c_str(), (u"<RMSServer Name=\"S\" URL=\"" + server +
                         u"\" Status=\"1\"><LogSetting Status=\"1\"><Database ServerName=\"db\" "
                         u"Database=\"logs\" Table=\"T\" UserName=\"u\" Password=\"p\"/></LogSetting></RMSServer>")
                            .c_str());
    ASSERT_NE(theApp.GetServerLogStatus(server.c_str()), 0);

    Licence licence;
    MakeLicence({u"VIEW"}, licence);
    IPC_KEY_HANDLE key = AuthorKey(licence.bytes);
    Protect("plain.pdf", "logged.pdf", licence.bytes, key);
    Protect("plain2.pdf", "redacted.pdf", licence.bytes, key, true);
    auto* record = new ProtectedFileRecord;
    record->document = host().OpenDocumentForTest(u"Z:\\docs\\logged.pdf");
    ASSERT_EQ(theApp.AddFileRecord(record), 0);
    const int32_t contexts = theApp.GetDocContextCount();

    // Offline: message 1159, nothing kept.
    SetUser(kReader);
    qw::SetSetting("CONNECTED", "0");
    host().QueueMessageBoxAnswer({1, false});
    EXPECT_EQ(OpenHandedOver("logged.pdf"), nullptr);
    qw::SetSetting("CONNECTED", "1");
    auto boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, ResString(1159));
    EXPECT_EQ(boxes[0].flags & 0xF0, kErrorIcon);
    EXPECT_EQ(theApp.GetDocContextCount(), contexts);

    // Online the same open succeeds.
    HostDocument doc = OpenHandedOver("logged.pdf");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(theApp.GetDocContextCount(), contexts + 1);
    ASSERT_EQ(theApp.RemoveDocContext(doc), 0);
    HostDocClose(doc, 0, 0, 0);

    struct Case {
      const char* file;
      const char16_t* user;
      int32_t logged;
    };
    for (const Case c : {Case{"logged.pdf", kStranger, 1}, Case{"redacted.pdf", kAuthor, 0}}) {
      SCOPED_TRACE(c.file);
      SetUser(c.user);
      const int32_t pending = theApp.m_auditLogger->GetPendingItemCount();
      EXPECT_EQ(OpenHandedOver(c.file), nullptr);
      EXPECT_EQ(theApp.m_auditLogger->GetPendingItemCount(), pending + c.logged);
      EXPECT_EQ(theApp.GetDocContextCount(), contexts);
    }
    ContentViewRecord* view = nullptr;
    EXPECT_TRUE(theApp.FindContentViewRecordByDoc(record->document, &view)) << "the owner is shown the cover";
    EXPECT_TRUE(TakeBoxes().empty());

    theApp.m_configStore = previous;
    rmsclient::IpcCloseHandle(key);
  });
}

}  // namespace
