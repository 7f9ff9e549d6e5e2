// The encrypting save: the metadata choice, the cover form, the ".ppdf"
// source of a re-protected document, the temporary stream files of the
// writer and a save that fails.
//
// Cases that hold a key of the RMS client run in a forked child (the client,
// once loaded, stays in its process).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CoverTestSupport.h"
#include "FreshProcess.h"
#include "MsipcInstall.h"
#include "OutsideTools.h"
#include "PluginFixture.h"
#include "ProtectTestSupport.h"
#include "StateDir.h"
#include "rms/DocumentRecords.h"
#include "rms/FileEncryptor.h"
#include "rms/RmsClientLoader.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/paths.h"

namespace {

using covertest::Preferences;

// One instance serves the whole suite: SetUpTestSuite starts it in the parent, the forked children
// read its licensingUrl, and TearDownTestSuite stops it after the last test.
rmstest::Services g_services;

std::string ReadText(const std::string& path) { return rmstest::ReadFile(path); }
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A scratch folder of the test's own, the record arrays and Init's read of
// the administrator's values undone afterwards.
class FolderTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    qw::SetSetting("HOST_NAME", "localhost");
    // Only a null array is created, so arrays that an earlier test left in this process are kept
    // and not replaced.
    for (PtrArray* array : {&theApp.m_fileRecords, &theApp.m_docContexts, &theApp.m_contentViews})
      if (!*array) *array = HostPtrArrayNew();
    // The folder is named after the running test, so files with the same name in two tests, such
    // as "plain.pdf", stay apart.
    folder_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // The values are cleared before the reload because the reload takes whatever is set at that
  // moment. In the other order the global theApp would carry this test's values into the next test
  // of the process.
  void TearDown() override {
    covertest::ClearAdminValues();
    theApp.LoadAdminPreferences();
    qtest::PluginTest::TearDown();
  }

  // Native and Win name the same file: Native is for std::filesystem, qpdf and the text helpers,
  // Win for the host and the plugin, which take Windows paths in UTF-16.
  std::string Native(const std::string& name) const { return folder_ + "/" + name; }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(Native(name)); }

  std::string folder_;
};

class FileEncryptorTest : public FolderTest {
 protected:
  // Runs once, before any child is forked. The msipcadmin tool is looked up in the folder of the
  // test executable itself, so the working directory does not matter.
  static void SetUpTestSuite() {
    const std::string admin =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "msipcadmin").string();
    ASSERT_TRUE(g_services.Start("file-encryptor", admin));
    qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
  }
  static void TearDownTestSuite() { g_services.Stop(); }

  // In the child: the client, the shared crypt table, the author's key.
  struct Author {
    rmstest::Licence licence;
    IPC_KEY_HANDLE key = nullptr;
    std::unique_ptr<covertest::SharedCryptTable> table;
    // The destructor's body runs before the members are destroyed, so the key is closed while the
    // licence bytes and the crypt table still exist.
    ~Author() {
      if (key) rmsclient::IpcCloseHandle(key);
    }
  };
  // The result goes through a reference because ASSERT macros need a function that returns void.
  // The steps build on each other: the client is loaded before any key is asked for, and AuthorKey
  // needs the bytes that MakeLicence has filled in.
  static void BecomeAuthor(Author& author) {
    ASSERT_EQ(LoadMsipcClientLibrary(), S_OK);
    author.table = std::make_unique<covertest::SharedCryptTable>();
    rmstest::MakeLicence(g_services.licensingUrl, {u"VIEW"}, author.licence);
    author.key = rmstest::AuthorKey(author.licence.bytes);
    ASSERT_NE(author.key, nullptr);
  }

  // Opens a fresh plain copy `name` and protects it to `target`.
  int32_t ProtectCopy(const Author& author, const std::string& name, const std::string& target,
                      int32_t ownFilter = 1) {
    // The source is written again on each call, so callers can pass the same name in a loop and
    // still start from an unprotected two-page file.
    covertest::MakePlainPdf(Native(name), 2);
    HostDocument doc = HostDocOpen(Win(name).c_str(), nullptr, FALSE, FALSE);
    EXPECT_NE(doc, nullptr);
    // ASSERT macros cannot be used in a function that returns a value. The -1 differs from the 1
    // that callers expect, so a failed open also stops their case.
    if (!doc) return -1;
    const int32_t result =
        covertest::EncryptOpenDocument(doc, Win(target), author.licence.bytes, author.key, ownFilter);
    // The open document is plain again.
    PdfDict trailer = HostPdfParserGetTrailer(HostDocGetParser(doc));
    EXPECT_FALSE(HostPdfDictKeyExist(trailer, "Encrypt"));
    HostDocClose(doc, 0, 0, 0);
    return result;
  }
};

// An administrator's value other than -1 decides alone: {0, 1} leaves metadata plain although the
// user wants it encrypted, and {2, 0} encrypts it although the user does not. With -1 the user's
// value counts, where 1 encrypts and 0, 2 and -1 do not.
TEST_F(FileEncryptorTest, MetadataStaysPlainByTheAdministratorsValueElseTheUsersPreference) {
  qtest::InFreshProcess([this] {
    Author author;
    BecomeAuthor(author);
    struct Case {
      int admin;
      int user;
      bool plainWritten;  // "EncryptMetadata" false in the dictionary
    };
    // The user's preference encrypts metadata only when it is exactly 1.
    const Case cases[] = {{0, 1, true},   {-1, 0, true}, {-1, 1, false}, {2, 0, false},
                          {1, 0, false},  {-1, 2, true}, {-1, -1, true}};
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE("admin " + std::to_string(c.admin) + " user " + std::to_string(c.user));
      Preferences prefs;
      prefs.adminEncryptMetadata = c.admin;
      prefs.userEncryptMetadata = c.user;
      prefs.useMicrosoftIrmV1 = 1;  // classic: the payload is the file's head
      covertest::ApplyPreferences(prefs);
      // A new target for each case, numbered from 0, keeps every output for the check made after
      // the child has ended.
      const std::string target = "metadata" + std::to_string(n++) + ".pdf";
      ASSERT_EQ(ProtectCopy(author, "plain.pdf", target), 1);
      const covertest::CoverInfo cover = covertest::ReadCover(Win(target));
      ASSERT_EQ(cover.kind, 1);
      ASSERT_GT(cover.wrapperOffset, 0);
      // In the classic form the bytes before wrapperOffset are the protected PDF, so they are cut
      // out and parsed on their own. The check for an offset above 0 comes first, since a negative
      // one would turn into a huge size_t and take in the whole file.
      std::string payload = ReadText(Native(target)).substr(0, static_cast<size_t>(cover.wrapperOffset));
      QPDF pdf;
      QPDFObjectHandle dict = covertest::EncryptDictOf(pdf, &payload);
      ASSERT_TRUE(dict.isDictionary());
      EXPECT_EQ(dict.getKey("/Filter").getName(), "/QueltRMS");
      // getKey answers a null object for a missing key. In the PDF standard a missing
      // EncryptMetadata means true, so encrypted metadata shows as no entry and plain metadata as
      // an explicit false.
      QPDFObjectHandle value = dict.getKey("/EncryptMetadata");
      if (c.plainWritten) {
        ASSERT_TRUE(value.isBool());
        EXPECT_FALSE(value.getBoolValue());
      } else {
        EXPECT_TRUE(value.isNull()) << value.unparse();
      }
      EXPECT_TRUE(covertest::FilesContaining(folder_, ".temp").empty());
    }
  });
  // Variables changed in the child are lost to the parent, but files remain. Seven cases numbered
  // from 0 end with metadata6.pdf, so this file shows that the loop reached its last case.
  EXPECT_TRUE(std::filesystem::exists(Native("metadata6.pdf"))) << "the child ran every case";
}

TEST_F(FileEncryptorTest, UseMicrosoftIrmV1OfOneGivesTheClassicCoverEveryOtherValueTheEmbeddedPayload) {
  qtest::InFreshProcess([this] {
    Author author;
    BecomeAuthor(author);
    // The pairs are the preference and the expected kind of cover. Using 2 and 3 beside 0 shows
    // that the value is compared with 1 and not merely tested for being nonzero.
    const std::pair<int, int> cases[] = {{1, 1}, {0, 2}, {2, 2}, {3, 2}};
    for (const auto& [value, kind] : cases) {
      SCOPED_TRACE(value);
      Preferences prefs;
      prefs.useMicrosoftIrmV1 = value;
      covertest::ApplyPreferences(prefs);
      const std::string target = "form" + std::to_string(value) + ".pdf";
      ASSERT_EQ(ProtectCopy(author, "plain.pdf", target), 1);
      EXPECT_EQ(covertest::ReadCover(Win(target)).kind, kind);
      // In both forms the finished file as a whole, not just the payload inside it, must pass
      // qpdf's check.
      EXPECT_EQ(qtest::QpdfCheck(Native(target)), 0);
    }
  });
}

TEST_F(FileEncryptorTest, AFailedSaveReturnsZeroAndLeavesTheOpenDocumentAsItWas) {
  qtest::InFreshProcess([this] {
    Author author;
    BecomeAuthor(author);
    // Both starting states are needed: a failed save that sets the modified flag shows up in the
    // first round, one that clears it in the second.
    for (const bool wasModified : {false, true}) {
      SCOPED_TRACE(wasModified);
      covertest::MakePlainPdf(Native("plain.pdf"), 2);
      HostDocument doc = HostDocOpen(Win("plain.pdf").c_str(), nullptr, FALSE, FALSE);
      ASSERT_NE(doc, nullptr);
      if (wasModified) {
        HostDocSetModified(doc);
      } else {
        HostDocClearModified(doc);
      }
      // The live crypt handlers are counted before the save and compared afterwards, so a handler
      // that the failing path does not release is noticed whatever number existed before.
      const int64_t handlers = host().Handles().live["CryptHandler"];
      // The target's folder does not exist.
      EXPECT_EQ(covertest::EncryptOpenDocument(doc, Win("missing/out.pdf"), author.licence.bytes, author.key, 1), 0);
      PdfDict trailer = HostPdfParserGetTrailer(HostDocGetParser(doc));
      EXPECT_FALSE(HostPdfDictKeyExist(trailer, "Encrypt"));
      EXPECT_EQ(host().Handles().live["CryptHandler"], handlers);
      EXPECT_EQ(HostDocIsModified(doc) != 0, wasModified);
      // The save must fail on the absent folder and not create it.
      EXPECT_FALSE(std::filesystem::exists(Native("missing")));
      EXPECT_TRUE(covertest::FilesContaining(folder_, ".temp").empty());

      // The document saves as the plain document it is.
      CHostWideString plainCopy(Win("again.pdf").c_str(), -1);
      // HostDocSaveAs answers 0 for success, the opposite of the encrypting save, where 0 is
      // failure and 1 success.
      ASSERT_EQ(HostDocSaveAs(doc, plainCopy, nullptr, nullptr, 0, 0), 0);
      HostDocClose(doc, 0, 0, 0);
      EXPECT_EQ(qtest::QpdfCheck(Native("again.pdf")), 0);
      // The page texts are compared as well, because a file could pass the structural check and
      // still hold content that the failed save had altered.
      EXPECT_EQ(covertest::QpdfPageContents(Native("again.pdf")),
                (std::vector<std::string>{covertest::PageText(1), covertest::PageText(2)}));
    }
  });
}

// No key is involved, so this runs in the test process without loading the client. Each refusal
// must come before the target file is created and before the trailer or the modified flag changes.
TEST_F(FileEncryptorTest, WithoutDictionaryKeyOrTableNothingIsSaved) {
  covertest::MakePlainPdf(Native("plain.pdf"), 1);
  HostDocument doc = HostDocOpen(Win("plain.pdf").c_str(), nullptr, FALSE, FALSE);
  ASSERT_NE(doc, nullptr);
  HostDocClearModified(doc);
  uint8_t scratch[64] = {};
  // Only the scratch buffer and the block size are filled in. The first call therefore fails for
  // want of a key even with a document and a dictionary; the next two lack the dictionary or the
  // document as well.
  RmsEncryptContext keyless{};
  keyless.scratch = scratch;
  keyless.blockSize = 16;
  PdfDict dict = HostPdfDictNew();
  EXPECT_EQ(CQIPCFileEncryptor::EncryptPdf(doc, dict, &keyless, Win("out.pdf").c_str(), nullptr), 0);
  EXPECT_EQ(CQIPCFileEncryptor::EncryptPdf(doc, nullptr, &keyless, Win("out.pdf").c_str(), nullptr), 0);
  EXPECT_EQ(CQIPCFileEncryptor::EncryptPdf(nullptr, dict, &keyless, Win("out.pdf").c_str(), nullptr), 0);
  EXPECT_FALSE(std::filesystem::exists(Native("out.pdf")));
  EXPECT_FALSE(HostPdfDictKeyExist(HostPdfParserGetTrailer(HostDocGetParser(doc)), "Encrypt"));
  EXPECT_FALSE(HostDocIsModified(doc));
  HostPdfObjectRelease(reinterpret_cast<PdfObject>(dict));
  HostDocClose(doc, 0, 0, 0);
}

// The return value is 0 when an entry was removed and 1 when there was none. The second answer
// must leave the document unmodified, or merely asking would make a clean document look changed.
TEST_F(FileEncryptorTest, RemoveEncryptionTakesTheEntryAndItsObjectAndAnswersOneWithoutThem) {
  covertest::MakePlainPdf(Native("plain.pdf"), 1);
  HostDocument doc = HostDocOpen(Win("plain.pdf").c_str(), nullptr, FALSE, FALSE);
  ASSERT_NE(doc, nullptr);
  HostDocClearModified(doc);
  EXPECT_EQ(CQIPCFileEncryptor::RemoveEncryption(doc), 1);
  EXPECT_FALSE(HostDocIsModified(doc));

  HostPdfDoc pdf = HostDocGetPdfDoc(doc);
  PdfDict dict = HostPdfDictNew();
  HostPdfDictSetAtName(dict, "Filter", "QueltRMS");
  // The dictionary becomes an object of its own and the trailer only refers to its number, as in a
  // real encrypted file. Removing the trailer entry alone would leave this object behind.
  const uint32_t number = HostPdfDocAddObject(pdf, reinterpret_cast<PdfObject>(dict));
  PdfDict trailer = HostPdfParserGetTrailer(HostDocGetParser(doc));
  HostPdfDictSetAtReference(trailer, "Encrypt", pdf, number);
  ASSERT_TRUE(HostPdfDictKeyExist(trailer, "Encrypt"));
  EXPECT_EQ(CQIPCFileEncryptor::RemoveEncryption(doc), 0);
  EXPECT_FALSE(HostPdfDictKeyExist(trailer, "Encrypt"));
  EXPECT_TRUE(HostDocIsModified(doc));
  CHostWideString copy(Win("copy.pdf").c_str(), -1);
  ASSERT_EQ(HostDocSaveAs(doc, copy, nullptr, nullptr, 0, 0), 0);
  // The test holds on to its own reference to the dictionary until the save is done, and gives it
  // up only here.
  HostPdfObjectRelease(reinterpret_cast<PdfObject>(dict));
  HostDocClose(doc, 0, 0, 0);
  EXPECT_EQ(qtest::QpdfCheck(Native("copy.pdf")), 0);
  // The filter name was written only in the added dictionary, so finding it in the copy would mean
  // that the object had outlived its trailer entry.
  EXPECT_EQ(ReadText(Native("copy.pdf")).find("QueltRMS"), std::string::npos);
}

TEST_F(FileEncryptorTest, TheSourcePpdfOfTheDocumentIsDeletedUnlessSavesKeepACopy) {
  struct Case {
    int ppdf;
    int admin;  // SaveAsCopyName, -1 not set
    int user;
    bool deleted;
  };
  // The source goes only if the record's ppdf is 1 and copies are not kept. The administrator's
  // value beats the user's: {1, 1, 0} keeps the file and {1, 0, 1} deletes it. In the last case
  // the settings would allow deletion, but ppdf 0 prevents it.
  const Case cases[] = {{1, -1, 0, true}, {1, -1, 1, false}, {1, 1, 0, false}, {1, 0, 1, true}, {0, -1, 0, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    Preferences prefs;
    prefs.adminSaveAsCopyName = c.admin;
    prefs.userSaveAsCopyName = c.user;
    covertest::ApplyPreferences(prefs);
    const std::string stem = "case" + std::to_string(n++);
    covertest::MakePlainPdf(Native(stem + ".pdf"), 1);
    HostDocument doc = HostDocOpen(Win(stem + ".pdf").c_str(), nullptr, FALSE, FALSE);
    ASSERT_NE(doc, nullptr);
    // Placeholder text is enough, since the test looks only at whether the file still exists.
    WriteText(Native(stem + ".ppdf"), "the document's source");
    auto* record = new ProtectedFileRecord;
    record->document = doc;
    record->ppdf = c.ppdf;
    HostWideStringSetText(record->path, Win(stem + ".ppdf").c_str());
    ASSERT_EQ(theApp.AddFileRecord(record), 0);

    // What the host wrote; the wrap makes it a cover.
    covertest::MakePlainPdf(Native(stem + "-written.pdf"), 1);
    // WrapAfterSave is called directly on a file already written, so the step after a save is
    // tested without a key or the client.
    EncryptPostSaveRecord post;
    post.ownFilter = 1;
    CHostWideString written(Win(stem + "-written.pdf").c_str(), -1);
    CQIPCFileEncryptor::WrapAfterSave(doc, written, &post);

    EXPECT_EQ(std::filesystem::exists(Native(stem + ".ppdf")), !c.deleted);
    EXPECT_EQ(covertest::ReadCover(Win(stem + "-written.pdf")).kind, 2);
    // The record is found by its document, so it is taken out before the document is closed.
    // Otherwise theApp would keep a record that points to a closed document when the next case
    // starts.
    EXPECT_EQ(theApp.RemoveFileRecord(doc), 0);
    HostDocClose(doc, 0, 0, 0);
  }
}

// The writer's temporary files. A context that names the target.
class TempStreamTest : public FolderTest {
 protected:
  // The path string is a member, not a local, so it is still there when TearDown releases the
  // streams of the context that names it.
  void SetUp() override {
    FolderTest::SetUp();
    target_ = std::make_unique<CHostWideString>(Win("out.pdf").c_str(), -1);
    context_.targetPath = *target_;
  }
  // The streams are released before the counts are read. The counts are not tied to one context,
  // so a stream or table left over from any save in the process would show here.
  void TearDown() override {
    CQIPCFileEncryptor::ReleaseTempStreams(&context_);
    EXPECT_EQ(CQIPCFileEncryptor::OpenTempStreamCount(), 0u);
    EXPECT_EQ(CQIPCFileEncryptor::ProviderTableCount(), 0u) << "a save's tables go when it ends";
    FolderTest::TearDown();
  }
  std::vector<std::string> TempFiles() const {
    auto names = covertest::FilesContaining(folder_, ".temp");
    // A directory listing has no fixed order, and the tests compare whole lists. In sorted order
    // "out.pdf.PE.1.temp" comes before "out.pdf.PE.temp", because '1' is less than 't'.
    std::sort(names.begin(), names.end());
    return names;
  }
  RmsEncryptContext context_{};
  std::unique_ptr<CHostWideString> target_;
};

TEST_F(TempStreamTest, TheCopyProviderGivesAStreamOnlyFromFiftyMebibytesOfStoredData) {
  {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFObjectHandle page =
        pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
    // The two streams lie on either side of the limit: one byte below it gives no temporary
    // stream, exactly the limit gives one.
    page.replaceKey("/Short", QPDFObjectHandle::newStream(&pdf, std::string(kCopyTempStreamThreshold - 1, ' ')));
    page.replaceKey("/Exact", QPDFObjectHandle::newStream(&pdf, std::string(kCopyTempStreamThreshold, ' ')));
    QPDFPageDocumentHelper(pdf).addPage(page, false);
    const std::string path = Native("large.pdf");  // the writer keeps the name
    QPDFWriter writer(pdf, path.c_str());
    // The limit applies to the stored length. Compressed, these long runs of spaces would shrink
    // to far less than the limit, and neither stream would reach it.
    writer.setCompressStreams(false);
    writer.write();
  }
  HostDocument doc = HostDocOpen(Win("large.pdf").c_str(), nullptr, FALSE, FALSE);
  ASSERT_NE(doc, nullptr);
  PdfDict page = HostPdfDocGetPage(HostDocGetPdfDoc(doc), 0);
  ASSERT_NE(page, nullptr);
  const TempStreamProvider* provider = CQIPCFileEncryptor::CopyTempStreamProvider(&context_);
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->header.size, 32u);
  // The caller hands clientData back as the first argument of each callback, which is how
  // getStream learns the context and its target path.
  EXPECT_EQ(provider->clientData, &context_);
  EXPECT_EQ(CQIPCFileEncryptor::CopyTempStreamProvider(&context_), provider) << "one table per client";

  struct Case {
    PdfObject object;
    bool stream;
  };
  const Case cases[] = {
      {reinterpret_cast<PdfObject>(HostPdfDictGetStream(page, "Short")), false},
      {reinterpret_cast<PdfObject>(HostPdfDictGetStream(page, "Exact")), true},
      {reinterpret_cast<PdfObject>(page), false},  // not a stream
      {nullptr, false},
  };
  for (const Case& c : cases) {
    void* stream = provider->getStream(provider->clientData, c.object);
    EXPECT_EQ(stream != nullptr, c.stream);
    EXPECT_EQ(TempFiles(), c.stream ? std::vector<std::string>{"out.pdf.CO.temp"} : std::vector<std::string>{});
    // Three of the four cases pass a null stream here, so releaseStream has to accept null. In the
    // remaining case it deletes the file, as the empty list afterwards shows.
    provider->releaseStream(provider->clientData, stream);
    EXPECT_TRUE(TempFiles().empty());
  }
  HostDocClose(doc, 0, 0, 0);
}

// Names are tried in turn: "out.pdf.PE.temp" is taken by a file and "out.pdf.PE.1.temp" by a link,
// so the first stream gets number 2. Unlike the copy provider, this one gives a stream even for a
// null object.
TEST_F(TempStreamTest, ProtectStreamsGetNewOwnerOnlyFilesBesideTakenNamesAndLinksAndDeleteOnlyTheirOwn) {
  WriteText(Native("out.pdf.PE.temp"), "someone else's");
  WriteText(Native("victim.txt"), "not to be touched");
  ASSERT_EQ(symlink(Native("victim.txt").c_str(), Native("out.pdf.PE.1.temp").c_str()), 0);
  const TempStreamProvider* provider = CQIPCFileEncryptor::ProtectTempStreamProvider(&context_);
  ASSERT_NE(provider, nullptr);
  EXPECT_NE(provider, CQIPCFileEncryptor::CopyTempStreamProvider(&context_));

  void* first = provider->getStream(provider->clientData, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(TempFiles(), (std::vector<std::string>{"out.pdf.PE.1.temp", "out.pdf.PE.2.temp", "out.pdf.PE.temp"}));
  struct stat info{};
  // lstat looks at the name itself and does not follow a link, so a regular file here is really a
  // new one.
  ASSERT_EQ(lstat(Native("out.pdf.PE.2.temp").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // The mask 077 keeps the permission bits of group and others: 0600 leaves 0, while 0644 would
  // leave 044 and fail.
  EXPECT_EQ(info.st_mode & 077, 0u) << "owner only";
  // The first stream is still open and holds number 2, so the second moves on to number 3.
  void* second = provider->getStream(provider->clientData, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(std::filesystem::exists(Native("out.pdf.PE.3.temp")));
  EXPECT_EQ(CQIPCFileEncryptor::OpenTempStreamCount(), 2u);

  provider->releaseStream(provider->clientData, first);
  EXPECT_EQ(TempFiles(), (std::vector<std::string>{"out.pdf.PE.1.temp", "out.pdf.PE.3.temp", "out.pdf.PE.temp"}));
  // Streams the writer never released go with the save.
  CQIPCFileEncryptor::ReleaseTempStreams(&context_);
  // Only the stream still open, number 3, is deleted by this call. The two names that existed
  // beforehand stay, because the save did not create them.
  EXPECT_EQ(TempFiles(), (std::vector<std::string>{"out.pdf.PE.1.temp", "out.pdf.PE.temp"}));
  EXPECT_EQ(ReadText(Native("out.pdf.PE.temp")), "someone else's");
  // Had the link been opened for writing, its target would have been changed, so the unchanged
  // text shows that it was passed over.
  EXPECT_EQ(ReadText(Native("victim.txt")), "not to be touched");
  EXPECT_TRUE(std::filesystem::is_symlink(Native("out.pdf.PE.1.temp")));

  // No target, no file.
  RmsEncryptContext nameless{};
  EXPECT_EQ(CQIPCFileEncryptor::OpenProtectTempStream(&nameless, nullptr), nullptr);
  EXPECT_EQ(CQIPCFileEncryptor::OpenProtectTempStream(nullptr, nullptr), nullptr);
}

}  // namespace
