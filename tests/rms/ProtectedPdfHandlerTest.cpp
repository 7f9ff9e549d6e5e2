// The protected-PDF file handler: which files it takes, what it serves, how
// a save of a taken document goes through it, and the whole open through
// the host with the RMS client (in forked children).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <vector>

#include "CoverTestSupport.h"
#include "FreshProcess.h"
#include "CompressedPayloads.h"
#include "MsipcInstall.h"
#include "PluginFixture.h"
#include "ProtectTestSupport.h"
#include "ScopedSetting.h"
#include "StateDir.h"
#include "host/file_handlers.h"
#include "host/host.h"
#include "rms/CQSDataProcess.h"
#include "rms/DocumentRecords.h"
#include "rms/FileEncryptor.h"
#include "rms/LicenceAppData.h"
#include "rms/ProtectedPdfHandler.h"
#include "rms/RmsClientLoader.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsSecurityContext.h"
#include "rms/SecurityHandler.h"
#include "shell/CallbackTables.h"
#include "shell/DocEvents.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/files.h"
#include "win32/paths.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file, because
// rmstest::ReadFile returns what it gathered. Comparing contents before and after an operation
// therefore means something only when the file is known to exist.
std::string ReadBytes(const std::string& path) { return rmstest::ReadFile(path); }
// The stream is a temporary that closes at the end of the statement, so the bytes are on disk
// before the handler or the host opens the path. An existing file of that name is replaced whole.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A one-page PDF written object by object; `base` is where its first byte
// lies in the file (a classic cover follows its payload). `objects` are the
// bodies of objects 4 and up; `trailer` adds trailer entries.
std::string BuildPdf(const std::vector<std::string>& objects, const std::string& trailer, size_t base = 0) {
  // Objects 1 to 3 are fixed: catalog, page tree and the single page. The first entry of `objects`
  // thus becomes object 4, which is why callers refer to "4 0 R" in their trailer text.
  std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"};
  bodies.insert(bodies.end(), objects.begin(), objects.end());
  // The four bytes above 127 in the second line are the usual sign to tools that the file is
  // binary. The two header lines take 15 bytes, so object 1 starts at `base` + 15.
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < bodies.size(); ++i) {
    // The offset is noted before the object is appended, so it is where "N 0 obj" begins. `base`
    // is added because a cross-reference table counts from the start of the whole file, not from
    // the start of this part.
    offsets.push_back(base + out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  const size_t xref = base + out.size();
  // The count is one more than the bodies because entry 0, the head of the free list, has a row of
  // its own. With one extra object there are four bodies and the section reads "0 5", as does
  // /Size in the trailer.
  out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    // A cross-reference entry must be exactly 20 bytes: ten digits, a space, five digits, a space,
    // the letter, then a space and a newline. Readers seek by that width, so the blank before the
    // newline has to stay.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R " + trailer + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A PDF whose encryption dictionary names `filter` (its content is not
// encrypted: the handler only reads the dictionary).
std::string EncryptedPdf(const std::string& filter, int version = 2) {
  // The dictionary is object 4 and the trailer's /Encrypt points at it. `version` only changes the
  // /Version number; /V stays 4 in every file made here.
  return BuildPdf({"<< /Filter /" + filter + " /Version " + std::to_string(version) + " /V 4 >>"},
                  "/Encrypt 4 0 R /ID [<0123456789abcdef0123456789abcdef> <0123456789abcdef0123456789abcdef>]");
}

// A classic cover: the payload, then a cover whose trailer points at it.
std::string ClassicCover(const std::string& payload, const std::string& type, int version, long long offset) {
  // The payload's length is passed as `base`, so the cover's own table holds offsets that are
  // right in the joined file. `offset` is written into /WrapperOffset as given and is not checked
  // against the payload, which lets a test name a wrong place.
  return payload + BuildPdf({"<< /Type /" + type + " /Version " + std::to_string(version) + " /WrapperOffset " +
                                 std::to_string(offset) + " >>"},
                            "/Wrapper 4 0 R", payload.size());
}

// The cover part begins "%PD?" instead of "%PDF".
std::string BadCoverHeader(std::string file, size_t coverStart) {
  // Index 3 from the start of the cover is the "F" of "%PDF". The string was taken by value, so
  // the caller's cover is not changed; `coverStart` + 3 must lie within it.
  file[coverStart + 3] = '?';
  return file;
}

// An embedded-payload cover around `payload`, made with qpdf.
void MakeEmbeddedCover(const std::string& path, const std::string& payload, const std::string& filter,
                       const std::string& version, const std::string& property = "") {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper(pdf).addPage(
      pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>")), false);
  QPDFObjectHandle stream = QPDFObjectHandle::newStream(&pdf, payload);
  stream.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/EmbeddedFile"));
  QPDFObjectHandle ef = QPDFObjectHandle::newDictionary();
  // One stream object serves both keys, so the payload is stored once whichever of the two names a
  // reader looks up.
  ef.replaceKey("/F", stream);
  ef.replaceKey("/UF", stream);
  QPDFObjectHandle ep = QPDFObjectHandle::parse("<< /Type /EncryptedPayloadDictionary >>");
  // The filter goes in as a name and the version as a text string such as "2.0", unlike the
  // classic cover, where /Version is a plain integer.
  ep.replaceKey("/Subtype", QPDFObjectHandle::newName("/" + filter));
  ep.replaceKey("/Version", QPDFObjectHandle::newString(version));
  QPDFObjectHandle entry = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Filespec /F (payload.pdf) /UF (payload.pdf) /AFRelationship /EncryptedPayload >>"));
  entry.replaceKey("/EF", ef);
  entry.replaceKey("/EP", ep);
  // The file specification hangs from the catalog's /AF array, and that array is the only way to
  // the payload in this file: no name tree entry is made for it.
  QPDFObjectHandle af = QPDFObjectHandle::newArray();
  af.appendItem(entry);
  pdf.getRoot().replaceKey("/AF", af);
  QPDFObjectHandle info = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Title (Cover) >>"));
  // The extra Info key is written only on request. The label test uses it to make two covers that
  // differ in nothing but this key.
  if (!property.empty()) info.replaceKey("/" + property, QPDFObjectHandle::newString("true"));
  pdf.getTrailer().replaceKey("/Info", info);
  QPDFWriter writer(pdf, path.c_str());
  // A static ID replaces the one qpdf would otherwise derive from things like the time, so the
  // same input gives the same bytes on each run.
  writer.setStaticID(true);
  writer.write();
}

// The check is an EXPECT because ASSERT macros can only be used in functions returning void. A
// path that cannot be converted marks the test as failed, but the caller still goes on with the
// returned string.
std::string NativeOf(const std::u16string& path) {
  std::string native;
  EXPECT_TRUE(qw::WinPathToNative(path, &native));
  return native;
}

// FindFileRecord reports success with 0, and any other result becomes null here. The record stays
// theApp's: a pointer from here must not be used once RemoveFileRecord or a close has dropped it.
ProtectedFileRecord* RecordOf(HostDocument doc) {
  ProtectedFileRecord* record = nullptr;
  return theApp.FindFileRecord(doc, &record) == 0 ? record : nullptr;
}

// Drives the handler's functions directly against one open plain document. `doc_` is the key under
// which theApp keeps the records and contexts, while the bytes come from whichever file a test
// passes to Take. Since theApp is shared by all tests of the process, TearDown has to empty what a
// test put into it.
class HandlerTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    // The arrays are made only where theApp has none yet, so a later test in the same process goes
    // on using those of an earlier one.
    for (PtrArray* array : {&theApp.m_fileRecords, &theApp.m_docContexts, &theApp.m_contentViews})
      if (!*array) *array = HostPtrArrayNew();
    // The folder is named after the running test, which keeps fixed names such as "doc.pdf" and
    // "out.tmp" of different tests apart.
    folder_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    theApp.m_openHandOver = 0;
    theApp.m_skipContextMatch = 0;
    // The documents the records are kept for.
    covertest::MakePlainPdf(Native("doc.pdf"), 1);
    // Opened with no handler registered by this fixture; tests of the save later replace this same
    // "doc.pdf", since it is the path the document lives at.
    doc_ = HostDocOpen(Win("doc.pdf").c_str(), nullptr, FALSE, FALSE);
    ASSERT_NE(doc_, nullptr);
  }
  // The loops go on until nothing is found, so a test may leave several entries behind. Records
  // and contexts are looked up by the document handle, so they are dropped before the document is
  // closed.
  void TearDown() override {
    while (RecordOf(doc_)) theApp.RemoveFileRecord(doc_);
    // This call reports a removal with 0, whereas the content view call in the next loop reports
    // it with a true value; hence the different conditions.
    while (theApp.RemoveDocContext(doc_) == 0) {
    }
    while (theApp.RemoveContentViewRecordByDoc(doc_)) {
    }
    // Views made by AddView carry a path and no document, so removing by document does not cover
    // them. Each path is searched until no record with it is left.
    for (const std::u16string& path : views_) {
      ContentViewRecord* view = nullptr;
      while (theApp.FindContentViewRecord(path.c_str(), &view) && view) theApp.RemoveContentViewRecord(view);
    }
    // SetUp can stop at its ASSERT with no document open, and TearDown still runs then.
    if (doc_) HostDocClose(doc_, 0, 0, 0);
    theApp.m_openHandOver = 0;
    theApp.m_skipContextMatch = 0;
    qtest::PluginTest::TearDown();
  }

  std::string Native(const std::string& name) const { return folder_ + "/" + name; }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(Native(name)); }

  // Returns the handler's own answer, 1 for a file it took and 0 for one it left. A take leaves a
  // record under `doc_`, so a test that takes a second file removes the first record before.
  int32_t Take(const std::string& name) { return ProtectedPdfHandlerOpen(nullptr, doc_, Win(name).c_str()); }

  // Serves everything slot 4 announces through slot 5.
  bool Served(std::string* bytes) {
    // The announced size decides how much is asked for, so a file that has become shorter shows up
    // as a failed read. After a false result the string may hold filler bytes and must not be
    // compared. A size of zero counts as served without any read.
    uint32_t size = 0;
    if (!ProtectedPdfHandlerGetSize(nullptr, doc_, &size)) return false;
    bytes->assign(size, '\0');
    return size == 0 || ProtectedPdfHandlerRead(nullptr, doc_, 0, bytes->data(), size) == 1;
  }

  // Both marks start at 1 so that a test can see the handler clear them. The path is remembered
  // for TearDown; the record itself is given up through theApp, never deleted by the test.
  ContentViewRecord* AddView(const std::u16string& path, int32_t contentAllowed, int32_t cover) {
    auto* view = new ContentViewRecord;
    view->contentAllowed = contentAllowed;
    view->cover = cover;
    view->reopen = 1;
    view->switchRequested = 1;
    view->path = path;
    EXPECT_TRUE(theApp.AddContentViewRecord(view));
    views_.push_back(path);
    return view;
  }

  // A document context as the security handler makes it.
  RmsDocContext* AddContext(int32_t protectionRemoved = 0) {
    // The handler's save functions and its permissions look for a context under the document. The
    // returned pointer lets a test inspect the encryption state or change `protectionRemoved`
    // later; TearDown takes the context out again.
    auto* context = new RmsDocContext(0);
    context->document = doc_;
    context->securityContext = new RmsSecurityContext(0);
    context->protectionRemoved = protectionRemoved;
    EXPECT_EQ(theApp.AddDocContext(context), 0);
    return context;
  }

  std::string folder_;
  HostDocument doc_ = nullptr;
  std::vector<std::u16string> views_;
};

// ---- taking a file

TEST_F(HandlerTest, TakesTheProtectedFilesAndCoversItCanReadAndLeavesTheRest) {
  // In a classic cover the payload comes first, so its length `w` is also the offset at which the
  // cover begins, the one correct value for /WrapperOffset.
  const std::string payload = EncryptedPdf("QueltRMS", 4);
  const long long w = static_cast<long long>(payload.size());
  // `taken` is the expected return value and also the expected hand-over mark. For a file that is
  // left, `mode` and `version32` are 0 and are not compared, as there is no record to compare them
  // with.
  struct Case {
    const char* what;
    std::string bytes;     // written to the file (empty: an embedded cover below)
    std::string filter;    // embedded payload's crypt filter
    std::string version;   // and its version text
    int taken;
    int mode;
    int version32;
  };
  // The rows go in pairs around each limit: an embedded Microsoft payload passes with "2.0" and
  // not with "2.1", a classic cover with version 4 and not with 5. Among the wrong offsets, 7
  // lands on the last digit of "%PDF-1.7", where no PDF header starts, and 1000000 lies beyond the
  // file.
  const Case cases[] = {
      {"own filter", EncryptedPdf("QueltRMS", 2), "", "", 1, kFileModeProtectedPdf, 2},
      {"Microsoft filter", EncryptedPdf("MicrosoftIRMServices", 3), "", "", 1, kFileModeProtectedPdf, 3},
      {"another filter", EncryptedPdf("FOPN_foweb"), "", "", 0, 0, 0},
      {"plain PDF", BuildPdf({}, ""), "", "", 0, 0, 0},
      {"not a PDF", "hello, world", "", "", 0, 0, 0},
      {"embedded Microsoft 2.0", "", "MicrosoftIRMServices", "2.0", 1, kFileModeExtractedPayload, 2},
      {"embedded Microsoft 2.1", "", "MicrosoftIRMServices", "2.1", 0, 0, 0},
      {"embedded own 4.0", "", "QueltRMS", "4.0", 1, kFileModeExtractedPayload, 4},
      {"embedded own 4.5", "", "QueltRMS", "4.5", 0, 0, 0},
      {"embedded QueltRMSV2", "", "QueltRMSV2", "4.0", 0, 0, 0},
      {"embedded other name", "", "SomeoneElse", "1.0", 0, 0, 0},
      {"classic QueltRMSV2 4", ClassicCover(payload, "QueltRMSV2", 4, w), "", "", 1, kFileModeDefault, 4},
      {"classic QueltRMS 2", ClassicCover(payload, "QueltRMS", 2, w), "", "", 1, kFileModeDefault, 2},
      {"classic Microsoft 1", ClassicCover(payload, "MicrosoftIRMServices", 1, w), "", "", 1, kFileModeDefault, 1},
      {"classic version 5", ClassicCover(payload, "QueltRMSV2", 5, w), "", "", 0, 0, 0},
      {"classic other type", ClassicCover(payload, "Wrapped", 2, w), "", "", 0, 0, 0},
      {"classic offset 0", ClassicCover(payload, "QueltRMSV2", 4, 0), "", "", 0, 0, 0},
      {"classic offset negative", ClassicCover(payload, "QueltRMSV2", 4, -5), "", "", 0, 0, 0},
      {"classic %PD? at the offset", BadCoverHeader(ClassicCover(payload, "QueltRMSV2", 4, w), payload.size()), "",
       "", 0, 0, 0},
      {"classic offset inside the payload", ClassicCover(payload, "QueltRMSV2", 4, 7), "", "", 0, 0, 0},
      {"classic offset past the end", ClassicCover(payload, "QueltRMSV2", 4, 1000000), "", "", 0, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "case" + std::to_string(n++) + ".pdf";
    // Empty `bytes` marks an embedded cover, which has to be written by qpdf to a path rather than
    // built as a string.
    if (c.bytes.empty()) {
      MakeEmbeddedCover(Native(name), payload, c.filter, c.version);
    } else {
      WriteBytes(Native(name), c.bytes);
    }
    const std::string before = ReadBytes(Native(name));
    // Reset for each case, otherwise the 1 left by a file taken earlier would pass for the answer
    // about this one.
    theApp.m_openHandOver = 0;
    EXPECT_EQ(Take(name), c.taken);
    EXPECT_EQ(theApp.m_openHandOver, c.taken) << "the security handler is told a handler took the file";
    ProtectedFileRecord* record = RecordOf(doc_);
    // Fatal on a mismatch, because the lines below use the record on the strength of `taken`.
    ASSERT_EQ(record != nullptr, c.taken == 1);
    EXPECT_EQ(ReadBytes(Native(name)), before) << "the file is only read";
    if (!record) continue;
    EXPECT_EQ(record->mode, c.mode);
    EXPECT_EQ(record->GetVersion(), c.version32);
    EXPECT_EQ(record->ppdf, 0);
    EXPECT_EQ(std::u16string(HostWideStringGetBuffer(record->path)), Win(name));
    // What the host reads: the protected PDF inside.
    std::string served;
    EXPECT_TRUE(Served(&served));
    // A bare protected PDF is served whole. From either kind of cover the host must get the inner
    // payload only, without a byte of the cover.
    EXPECT_EQ(served, c.mode == kFileModeProtectedPdf ? c.bytes : payload);
    std::string payloadFile;
    if (c.mode == kFileModeExtractedPayload) {
      // The path is copied out now because the record that knows it is about to be removed, and
      // the file has to be looked for afterwards.
      payloadFile = NativeOf(record->GetPayloadPath());
      EXPECT_EQ(ReadBytes(payloadFile), payload);
    }
    // This frees `doc_` for the next case and is also what should delete the extracted file.
    ASSERT_EQ(theApp.RemoveFileRecord(doc_), 0);
    if (!payloadFile.empty()) {
      EXPECT_FALSE(std::filesystem::exists(payloadFile)) << "deleted with the record";
    }
  }
}

// A cover another program wrote may compress its payload: its size is
// known once the payload is extracted, and that is what is served.
TEST_F(HandlerTest, ACompressedPayloadIsTakenWithTheSizeItExtractsTo) {
  const std::string payload = EncryptedPdf("QueltRMS", 4);
  // The cover holds the Flate form of the payload, so the length of the stored stream and the
  // length to announce differ. Handing the stored length to the host would make it read the wrong
  // number of bytes.
  WriteBytes(Native("compressed.pdf"), qtest::EmbeddedPayloadCover(qtest::Flate(payload), "/FlateDecode"));
  ASSERT_EQ(Take("compressed.pdf"), 1);
  ProtectedFileRecord* record = RecordOf(doc_);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->mode, kFileModeExtractedPayload);
  EXPECT_EQ(record->GetSize(), payload.size());
  std::string served;
  EXPECT_TRUE(Served(&served));
  EXPECT_EQ(served, payload);
}

TEST_F(HandlerTest, ALabelledCoverIsLeftToTheLabelPlugIn) {
  // The property names share the beginning "msip_" and the end "_Enabled"; only the first contains
  // "msip_label_". The second cover shows that a similar name is not enough to be left alone.
  MakeEmbeddedCover(Native("labelled.pdf"), EncryptedPdf("QueltRMS"), "QueltRMS", "4.0", "msip_label_1234_Enabled");
  MakeEmbeddedCover(Native("unlabelled.pdf"), EncryptedPdf("QueltRMS"), "QueltRMS", "4.0", "msip_other_Enabled");
  // Starts at 1 so that the refusal has something to clear. A mark left standing would tell the
  // security handler that this file had been taken.
  theApp.m_openHandOver = 1;
  EXPECT_EQ(Take("labelled.pdf"), 0);
  EXPECT_EQ(RecordOf(doc_), nullptr);
  EXPECT_EQ(theApp.m_openHandOver, 0);
  EXPECT_EQ(theApp.m_skipContextMatch, 1) << "the security handler does not match the labelled document";
  // Cleared by hand so that the last check shows that taking the unlabelled cover does not set it.
  theApp.m_skipContextMatch = 0;
  EXPECT_EQ(Take("unlabelled.pdf"), 1);
  EXPECT_EQ(theApp.m_skipContextMatch, 0);
}

TEST_F(HandlerTest, APathWhoseCoverIsToBeShownIsNotTakenAndItsReopenMarksAreCleared) {
  WriteBytes(Native("a.pdf"), EncryptedPdf("QueltRMS"));
  struct Case {
    int32_t contentAllowed;
    int32_t cover;
    int32_t taken;
  };
  // All four combinations of the two fields: the file is taken only when the content is allowed
  // and the cover is not asked for.
  for (const Case& c : {Case{1, 1, 0}, Case{0, 0, 0}, Case{0, 1, 0}, Case{1, 0, 1}}) {
    SCOPED_TRACE(std::to_string(c.contentAllowed) + std::to_string(c.cover));
    // The record is stored under the path in capitals while Take passes it as written, so a
    // comparison that minds case would miss the record and take the file in all four cases.
    ContentViewRecord* view = AddView(qw::ToUpper(Win("a.pdf")), c.contentAllowed, c.cover);
    EXPECT_EQ(Take("a.pdf"), c.taken) << "found without regard to case";
    // The marks are cleared in the taken case as well as in the refused ones, so a reopen request
    // is used up by one open.
    EXPECT_EQ(view->reopen, 0);
    EXPECT_EQ(view->switchRequested, 0);
    theApp.RemoveContentViewRecord(view);
    // In the three refused cases there is no record and the call finds nothing, so its result is
    // not looked at.
    theApp.RemoveFileRecord(doc_);
  }
}

// ---- reading

TEST_F(HandlerTest, ReadsOfAClassicCoverServeItsFirstWrapperOffsetBytesAndShortReadsFail) {
  const std::string payload = EncryptedPdf("QueltRMS", 4);
  const std::string file = ClassicCover(payload, "QueltRMS", 2, static_cast<long long>(payload.size()));
  WriteBytes(Native("classic.pdf"), file);
  ASSERT_EQ(Take("classic.pdf"), 1);
  uint32_t size = 0;
  ASSERT_EQ(ProtectedPdfHandlerGetSize(nullptr, doc_, &size), 1);
  // The file is longer than this, as the cover follows the payload. The size announced has to stop
  // at the wrapper offset.
  EXPECT_EQ(size, payload.size());
  char block[16] = {};
  ASSERT_EQ(ProtectedPdfHandlerRead(nullptr, doc_, 0, block, 8), 1);
  EXPECT_EQ(std::string(block, 8), "%PDF-1.7");
  // The last six bytes of the payload are "%%EOF" and its newline, so this read ends exactly at
  // the limit and must still succeed.
  ASSERT_EQ(ProtectedPdfHandlerRead(nullptr, doc_, size - 6, block, 6), 1);
  EXPECT_EQ(std::string(block, 6), payload.substr(payload.size() - 6));
  // One byte more than the read before. The file does have that byte, the first of the cover, so
  // the refusal must come from the served size and not from the end of the file.
  EXPECT_EQ(ProtectedPdfHandlerRead(nullptr, doc_, size - 6, block, 7), 0) << "past the served bytes";
  EXPECT_EQ(ProtectedPdfHandlerRead(nullptr, doc_, size + 1, block, 1), 0);
  uint32_t unknown = 7;
  // The address of a local integer serves as a document handle under which no record is kept, so
  // both calls must report 0.
  int other = 0;
  EXPECT_EQ(ProtectedPdfHandlerGetSize(nullptr, reinterpret_cast<HostDocument>(&other), &unknown), 0);
  EXPECT_EQ(ProtectedPdfHandlerRead(nullptr, reinterpret_cast<HostDocument>(&other), 0, block, 1), 0);

  // A file cut short after the take: the read fails rather than serve less.
  theApp.RemoveFileRecord(doc_);
  WriteBytes(Native("protected.pdf"), payload);
  ASSERT_EQ(Take("protected.pdf"), 1);
  std::filesystem::resize_file(Native("protected.pdf"), payload.size() - 10);
  std::string served;
  EXPECT_FALSE(Served(&served));
}

TEST_F(HandlerTest, ADamagedCoverIsNotTaken) {
  MakeEmbeddedCover(Native("cover.pdf"), EncryptedPdf("QueltRMS"), "QueltRMS", "4.0");
  const std::string cover = ReadBytes(Native("cover.pdf"));
  // Two cuts fall in the body of the file; the third takes off only the last 40 bytes, which is
  // enough to lose the "startxref" and "%%EOF" lines while nearly all the objects remain.
  for (size_t cut : {cover.size() / 3, cover.size() / 2, cover.size() - 40}) {
    SCOPED_TRACE(cut);
    WriteBytes(Native("damaged.pdf"), cover.substr(0, cut));
    EXPECT_EQ(Take("damaged.pdf"), 0);
    EXPECT_EQ(RecordOf(doc_), nullptr);
    // A damaged file is left byte for byte as it was, with no repair written back to it.
    EXPECT_EQ(ReadBytes(Native("damaged.pdf")), cover.substr(0, cut));
  }
}

// ---- saving a taken document again

TEST_F(HandlerTest, ASavedProtectedPdfIsReadFromTheDocumentsPathAfterTheCommit) {
  WriteBytes(Native("protected.pdf"), EncryptedPdf("QueltRMS"));
  ASSERT_EQ(Take("protected.pdf"), 1);
  // Nothing to save into without the document's context.
  EXPECT_EQ(ProtectedPdfHandlerPrepareSave(nullptr, doc_), 0);
  // Without a context each step of a save answers 0, so the host cannot get halfway through one.
  // The taken file alone is not enough to save into.
  EXPECT_EQ(ProtectedPdfHandlerWrite(nullptr, doc_, "x", 1, Win("out.tmp").c_str()), 0);
  EXPECT_EQ(ProtectedPdfHandlerCommitSave(nullptr, doc_, Win("out.tmp").c_str(), 1), 0);
  EXPECT_EQ(ProtectedPdfHandlerTakeRewrittenFlag(nullptr, doc_), 0);
  RmsDocContext* context = AddContext();
  ProtectedFileRecord* record = RecordOf(doc_);
  ASSERT_NE(record, nullptr);
  std::string served;
  ASSERT_TRUE(Served(&served));  // the data stream is open on the old file

  ASSERT_EQ(ProtectedPdfHandlerPrepareSave(nullptr, doc_), 1);
  // Preparing hands the record's path to the encryption state as the target, so this has to run
  // before the first block is written.
  EXPECT_EQ(context->securityContext->encryptState.targetPath, record->path);
  EXPECT_EQ(CQIPCFileEncryptor::ProviderTableCount(), 1u) << "the writer's temp-stream provider";
  // A commit with no block written is refused, yet it still ends the save and releases the
  // provider. That is why the save has to be prepared again before the real writes.
  EXPECT_EQ(ProtectedPdfHandlerCommitSave(nullptr, doc_, Win("out.tmp").c_str(), 1), 0) << "nothing written yet";
  EXPECT_EQ(CQIPCFileEncryptor::ProviderTableCount(), 0u) << "the save ended";
  ASSERT_EQ(ProtectedPdfHandlerPrepareSave(nullptr, doc_), 1);
  // The text after the end marker makes the new file longer than the one being served, so the two
  // cannot be mistaken for each other by size or by content.
  const std::string saved = EncryptedPdf("QueltRMS", 3) + "% saved";
  // The data goes in two pieces: the first 100 bytes here, the rest through the call that writes
  // and commits. The pointer and the length of the second piece both move by 100.
  ASSERT_EQ(ProtectedPdfHandlerWrite(nullptr, doc_, saved.data(), 100, Win("out.tmp").c_str()), 1);
  ASSERT_EQ(ProtectedPdfHandlerWriteAndCommit(nullptr, doc_, saved.data() + 100,
                                              static_cast<uint32_t>(saved.size() - 100), Win("out.tmp").c_str()),
            1);
  // The count runs over both pieces, so it must equal the whole length and not that of the last
  // block.
  EXPECT_EQ(record->writtenCount, saved.size());
  // The last block was already sent with the committing write, and the host's closing call with
  // success flag 1 must still be accepted after it.
  ASSERT_EQ(ProtectedPdfHandlerCommitSave(nullptr, doc_, Win("out.tmp").c_str(), 1), 1);
  // The output has to be closed by now, because the file is moved over the document's path further
  // down.
  EXPECT_EQ(context->plainOutput.open, 0);
  EXPECT_EQ(CQIPCFileEncryptor::ProviderTableCount(), 0u);
  EXPECT_EQ(ReadBytes(Native("out.tmp")), saved);
  EXPECT_EQ(ProtectedPdfHandlerTakeRewrittenFlag(nullptr, doc_), 0) << "a bare protected PDF gets no cover";

  // The host puts the written file where the document now lives; the old
  // file was let go, so it can be replaced.
  ASSERT_TRUE(MoveFileExW(Win("out.tmp").c_str(), Win("doc.pdf").c_str(), MOVEFILE_REPLACE_EXISTING));
  // From here the bytes come from "doc.pdf", the path of the open document, although the record
  // was made for "protected.pdf".
  ASSERT_TRUE(Served(&served));
  EXPECT_EQ(served, saved);
  EXPECT_EQ(std::u16string(HostWideStringGetBuffer(record->path)), Win("doc.pdf"));
}

TEST_F(HandlerTest, AFailedSaveLeavesTheServedFileAsItWas) {
  const std::string bytes = EncryptedPdf("QueltRMS");
  WriteBytes(Native("protected.pdf"), bytes);
  ASSERT_EQ(Take("protected.pdf"), 1);
  AddContext();
  ASSERT_EQ(ProtectedPdfHandlerPrepareSave(nullptr, doc_), 1);
  ASSERT_EQ(ProtectedPdfHandlerWrite(nullptr, doc_, "partial", 7, Win("out.tmp").c_str()), 1);
  // The last argument 0 tells the handler that the save failed. The call itself still returns 1:
  // ending a failed save is a success of its own, and the record goes on serving the old file.
  ASSERT_EQ(ProtectedPdfHandlerCommitSave(nullptr, doc_, Win("out.tmp").c_str(), 0), 1);
  std::string served;
  ASSERT_TRUE(Served(&served));
  EXPECT_EQ(served, bytes);
  // A null path is refused with 0, so a block without a destination is not counted as written.
  EXPECT_EQ(ProtectedPdfHandlerWrite(nullptr, doc_, "x", 1, nullptr), 0) << "no output path";
}

TEST_F(HandlerTest, AResavedClassicCoverGetsItsCoverBackAroundTheNewPayload) {
  const std::string payload = EncryptedPdf("QueltRMS", 4);
  WriteBytes(Native("classic.pdf"),
             ClassicCover(payload, "QueltRMSV2", 4, static_cast<long long>(payload.size())));
  ASSERT_EQ(Take("classic.pdf"), 1);
  AddContext();
  ProtectedFileRecord* record = RecordOf(doc_);
  ASSERT_EQ(ProtectedPdfHandlerPrepareSave(nullptr, doc_), 1);
  const std::string saved = EncryptedPdf("QueltRMS", 5);
  // Only the payload passes through the write call. The cover is put around it by the commit, so
  // the temporary file is not complete before that.
  ASSERT_EQ(ProtectedPdfHandlerWrite(nullptr, doc_, saved.data(), static_cast<uint32_t>(saved.size()),
                                     Win("out.tmp").c_str()),
            1);
  ASSERT_EQ(ProtectedPdfHandlerCommitSave(nullptr, doc_, Win("out.tmp").c_str(), 1), 1);
  // The record now counts the new payload only, while the file on disk also holds the cover behind
  // it.
  EXPECT_EQ(record->contentSize, saved.size());
  const std::string written = ReadBytes(Native("out.tmp"));
  EXPECT_EQ(written.substr(0, saved.size()), saved) << "the new payload first";
  const covertest::CoverInfo info = covertest::ReadCover(Win("out.tmp"));
  // Kind 1 is the classic form and kind 2, checked in the next test, the embedded one: a save must
  // not turn one into the other.
  EXPECT_EQ(info.kind, 1);
  EXPECT_EQ(info.wrapperOffset, static_cast<int>(saved.size()));
  ASSERT_TRUE(MoveFileExW(Win("out.tmp").c_str(), Win("doc.pdf").c_str(), MOVEFILE_REPLACE_EXISTING));
  std::string served;
  ASSERT_TRUE(Served(&served));
  EXPECT_EQ(served, saved);
}

TEST_F(HandlerTest, AResavedEmbeddedPayloadCoverIsRebuiltAndSaysSoOnce) {
  MakeEmbeddedCover(Native("cover.pdf"), EncryptedPdf("QueltRMS", 4), "QueltRMS", "4.0");
  ASSERT_EQ(Take("cover.pdf"), 1);
  RmsDocContext* context = AddContext();
  ProtectedFileRecord* record = RecordOf(doc_);
  std::string served;
  // Reading the payload is what this test uses to get the cover held open, so the later check can
  // show the handle being released.
  ASSERT_TRUE(Served(&served));
  EXPECT_NE(record->lockStream, INVALID_HANDLE_VALUE) << "the cover is held while its payload is read";
  ASSERT_EQ(ProtectedPdfHandlerPrepareSave(nullptr, doc_), 1);
  const std::string saved = EncryptedPdf("QueltRMS", 5);
  ASSERT_EQ(ProtectedPdfHandlerWrite(nullptr, doc_, saved.data(), static_cast<uint32_t>(saved.size()),
                                     Win("out.tmp").c_str()),
            1);
  ASSERT_EQ(ProtectedPdfHandlerCommitSave(nullptr, doc_, Win("out.tmp").c_str(), 1), 1);
  // The cover must be let go once the save is committed, or the host could not replace the file at
  // that path.
  EXPECT_EQ(record->lockStream, INVALID_HANDLE_VALUE);
  const covertest::CoverInfo info = covertest::ReadCover(Win("out.tmp"));
  EXPECT_EQ(info.kind, 2);
  EXPECT_EQ(info.payloadSize, saved.size());
  // Asking for the flag uses it up. A caller that needs the answer twice has to keep it.
  EXPECT_EQ(ProtectedPdfHandlerTakeRewrittenFlag(nullptr, doc_), 1);
  EXPECT_EQ(ProtectedPdfHandlerTakeRewrittenFlag(nullptr, doc_), 0) << "once";
  // With the protection removed the host keeps what it wrote.
  context->protectionRemoved = 1;
  // The flag was used up two calls before, so this 1 can only come from the context's removed
  // protection.
  EXPECT_EQ(ProtectedPdfHandlerTakeRewrittenFlag(nullptr, doc_), 1);
}

// ---- permissions

TEST_F(HandlerTest, PermissionsAreTheContextsWithinTheHostsMask) {
  // With no context the argument comes back unchanged, so a document of no concern to the plug-in
  // keeps the permissions the host gave it; a null document is treated the same way.
  EXPECT_EQ(ProtectedPdfHandlerGetPermissions(nullptr, doc_, 0x1234u), 0x1234u) << "no context: the host's value";
  EXPECT_EQ(ProtectedPdfHandlerGetPermissions(nullptr, nullptr, 0x55u), 0x55u);
  RmsDocContext* context = AddContext();
  // Asked of the security context directly, to have a value to hold the handler's answer against.
  const uint32_t own = context->securityContext->GetPermissions(nullptr);
  EXPECT_EQ(ProtectedPdfHandlerGetPermissions(nullptr, doc_, 0x1234u), own);
}

// Asking for the permissions also offers Save As: always for a document the
// user changed (with a user interface to save it from), else as the
// administrator allows; a document whose protection was removed is left as
// it is.
TEST_F(HandlerTest, PermissionsOfferSaveAsForAChangedDocumentElseAsTheAdministratorAllows) {
  // An empty `saveAs` means that the feature must not be set at all, which is different from being
  // set to false.
  struct Case {
    bool modified;
    bool noUi;
    int allowSaveAs;
    bool protectionRemoved;
    std::optional<bool> saveAs;
  };
  // A changed document gets Save As with the administrator's value at 0, but the same document
  // without a user interface does not: rows one and four differ only in `noUi` and expect true and
  // false.
  const Case cases[] = {
      {true, false, 0, false, true},   {false, false, 0, false, false}, {false, false, 1, false, true},
      {true, true, 0, false, false},   {true, true, 1, false, true},    {false, true, 1, false, true},
      {true, false, 0, true, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    covertest::ClearAdminValues();
    covertest::SetAdminValue(u"AllowSaveAs", static_cast<DWORD>(c.allowSaveAs));
    // The values are read into theApp only by this call, so changing them without loading again
    // would test the previous row's setting.
    ASSERT_TRUE(theApp.LoadAdminPreferences());
    // The setting lasts for one pass of the loop; the object's destructor ends it.
    qtest::ScopedSetting noUi("HOST_NO_UI", c.noUi ? "1" : "0");
    // A fresh document each time: its feature starts unset.
    const std::string name = "feature" + std::to_string(n++) + ".pdf";
    covertest::MakePlainPdf(Native(name), 1);
    HostDocument doc = HostDocOpen(Win(name).c_str(), nullptr, FALSE, FALSE);
    ASSERT_NE(doc, nullptr);
    // Built by hand because AddContext ties its context to `doc_`, and the feature has to be
    // observed on a fresh document.
    auto* context = new RmsDocContext(0);
    context->document = doc;
    context->securityContext = new RmsSecurityContext(0);
    context->protectionRemoved = c.protectionRemoved ? 1 : 0;
    ASSERT_EQ(theApp.AddDocContext(context), 0);
    if (c.modified) HostDocSetModified(doc);
    // The returned permissions are not looked at here. The call is made for its side effect on the
    // document's Save As feature.
    ProtectedPdfHandlerGetPermissions(nullptr, doc, 0xFFFFFFFFu);
    // This refers to the host's live state of the document, so it must be read before the document
    // is closed at the end of the pass.
    const auto& features = host().GetDocumentState(doc).features;
    const auto saveAs = features.find("SaveAs");
    // A missing entry becomes an empty optional, which keeps "not set" apart from "set to false"
    // in the comparison.
    EXPECT_EQ(saveAs == features.end() ? std::nullopt : std::optional<bool>(saveAs->second), c.saveAs);
    theApp.RemoveDocContext(doc);
    HostDocClose(doc, 0, 0, 0);
  }
  // Clearing alone would leave the last row's value loaded in theApp, and later tests in the
  // process would run with it.
  covertest::ClearAdminValues();
  theApp.LoadAdminPreferences();
}

// ---- the table

TEST(ProtectedPdfHandlerTable, FillsExactlyItsSlots) {
  FileHandlerCallbacks table{};
  // The size is set before the table is filled, as for the other callback tables in these tests.
  table.header.size = sizeof table;
  FillProtectedPdfFileHandler(&table);
  std::vector<int> filled;
  for (int slot = 2; slot <= 28; ++slot)
    if (file_handler::SlotOf(&table, slot)) filled.push_back(slot);
  // Slots 17 to 20, 23 to 25, 27 and 28 must stay empty. An entry added to or dropped from the
  // table has to be matched here.
  EXPECT_EQ(filled, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 21, 22, 26}));
  EXPECT_EQ(file_handler::ClientDataOf(&table), nullptr);
  struct Constant {
    int slot;
    int32_t value;
  };
  for (const Constant c : {Constant{8, -1}, Constant{9, -1}, Constant{10, 1}, Constant{11, 1}, Constant{12, 0},
                           Constant{13, 0}, Constant{16, 0}, Constant{21, 1}}) {
    // These slots answer with a fixed value and need nothing but the client data pointer, which is
    // null as the check above shows, so they can all be called through one function type.
    auto proc = reinterpret_cast<file_handler::ConstantProc>(file_handler::SlotOf(&table, c.slot));
    EXPECT_EQ(proc(nullptr), c.value) << c.slot;
  }
}

// ---- the ".ppdf" content reader

TEST(RecordContentReader, ServesTheBufferAndRefusesRangesPastTheContent) {
  ProtectedFileRecord record;
  const std::string content = "%PDF-1.7 decrypted";
  // The size and the buffer are set together because the reader checks ranges against
  // `contentSize` and copies from `contentBuffer`; a larger size would let it read past the
  // allocation.
  record.contentSize = static_cast<uint32_t>(content.size());
  record.contentBuffer = new uint8_t[content.size()];
  std::memcpy(record.contentBuffer, content.data(), content.size());
  EXPECT_EQ(RecordContentGetSize(&record), content.size());
  EXPECT_EQ(RecordContentGetSize(nullptr), 0u);
  char buffer[32] = {};
  // The content is 18 bytes long, so 9 bytes from offset 9 end exactly at its end and are allowed.
  // The same length from offset 10 would need a 19th byte and is refused below.
  ASSERT_EQ(RecordContentRead(&record, buffer, 9, 9), 1);
  EXPECT_EQ(std::string(buffer, 9), "decrypted");
  EXPECT_EQ(RecordContentRead(&record, buffer, 10, 9), 0);
  EXPECT_EQ(RecordContentRead(nullptr, buffer, 0, 1), 0);
  RecordContentRelease(&record);
}

// ---- through the host, with the RMS client

rmstest::Services g_services;

// Adds the licensing services and the real open through the host. The services are started once
// for the suite in the parent process, while the client is loaded inside each forked child,
// because it cannot be unloaded again and would stay with every later test.
class HandlerOpenTest : public HandlerTest {
 protected:
  static void SetUpTestSuite() {
    // The administration tool is looked for beside the running test program, so the working
    // directory of the run does not matter.
    const std::string admin =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "msipcadmin").string();
    ASSERT_TRUE(g_services.Start("protected-pdf-handler", admin));
    qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
  }
  static void TearDownTestSuite() { g_services.Stop(); }

  // In the child: the tables a loaded plug-in registers for opening files.
  struct Registered {
    // Holds the tables as members, so they exist as long as the object does; keep it alive while
    // documents are open. Creating it inside the child leaves the parent's host without these
    // handlers.
    FileHandlerCallbacks files{};
    SecurityHandlerCallbacks security{};
    DocEventCallbacks events{};
    Registered() {
      files.header.size = sizeof files;
      FillProtectedPdfFileHandler(&files);
      security.header.size = sizeof security;
      FillSecurityHandlerCallbacks(&security);
      events.header.size = sizeof events;
      FillDocEventCallbacks(&events);
      HostAppRegisterFileHandler(&files);
      // The same table is registered under both filter names, so either kind of protected file
      // reaches the same security handler.
      HostAppRegisterSecurityHandler("QueltRMS", &security);
      HostAppRegisterSecurityHandler("MicrosoftIRMServices", &security);
      HostAppRegisterDocEventHandler(&events);
    }
  };

  // A protected PDF of the author's, readable by the reader.
  void MakeProtected(const std::string& name, rmstest::Licence& licence) {
    // The client must be loaded before a licence can be signed, so this comes first; a test that
    // does not use this helper loads the client itself.
    ASSERT_EQ(LoadMsipcClientLibrary(), S_OK);
    covertest::MakeProtectedPdf(g_services.licensingUrl, Native("plain.pdf"), Win(name), 2, licence);
  }
};

TEST_F(HandlerOpenTest, TheHostOpensAProtectedPdfThroughTheHandlerAndTheCloseDropsItsRecord) {
  qtest::InFreshProcess([this] {
    rmstest::Licence licence;
    MakeProtected("protected.pdf", licence);
    const std::string before = ReadBytes(Native("protected.pdf"));
    // Registered only after the protected file has been made, so the opening and saving done while
    // protecting it do not run through the handlers under test.
    Registered tables;
    // The file was made as the author. From here the user is the reader, whose rights come from
    // the licence and not from ownership.
    rmstest::SetUser(rmstest::kReader);
    HostDocument doc = HostDocOpen(Win("protected.pdf").c_str(), nullptr, FALSE, FALSE);
    ASSERT_NE(doc, nullptr);
    ProtectedFileRecord* record = RecordOf(doc);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->mode, kFileModeProtectedPdf);
    EXPECT_EQ(theApp.m_openHandOver, 0) << "the security handler took the hand-over";
    RmsDocContext* context = nullptr;
    ASSERT_EQ(theApp.FindDocContext(doc, &context), 0);
    // Readable page text shows the whole chain at work: the file handler served the bytes and the
    // security handler supplied the decryption.
    EXPECT_EQ(rmstest::PageContent(HostDocGetPdfDoc(doc), 0), covertest::PageText(1));
    HostDocClose(doc, 0, 0, 0);
    // The closed handle is used only as a key for the lookup. The close events must have removed
    // both the record and the context by now.
    EXPECT_EQ(RecordOf(doc), nullptr);
    EXPECT_NE(theApp.FindDocContext(doc, &context), 0);
    EXPECT_EQ(ReadBytes(Native("protected.pdf")), before);
  });
}

TEST_F(HandlerOpenTest, ACoverWithAnEmbeddedPayloadOpensFromItsExtractedCopy) {
  qtest::InFreshProcess([this] {
    rmstest::Licence licence;
    MakeProtected("protected.pdf", licence);
    // The payload is a truly encrypted file here, unlike in the tests without the client, so the
    // host has to decrypt what it reads from the extracted copy.
    MakeEmbeddedCover(Native("cover.pdf"), ReadBytes(Native("protected.pdf")), "QueltRMS", "4.0");
    const std::string before = ReadBytes(Native("cover.pdf"));
    Registered tables;
    rmstest::SetUser(rmstest::kReader);
    HostDocument doc = HostDocOpen(Win("cover.pdf").c_str(), nullptr, FALSE, FALSE);
    ASSERT_NE(doc, nullptr);
    ProtectedFileRecord* record = RecordOf(doc);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->mode, kFileModeExtractedPayload);
    // Taken before the close, since the record that knows the path is gone afterwards.
    const std::string payloadFile = NativeOf(record->GetPayloadPath());
    EXPECT_TRUE(std::filesystem::exists(payloadFile));
    // The page index counts from 0 and the text from 1, so index 1 is the page with text 2.
    EXPECT_EQ(rmstest::PageContent(HostDocGetPdfDoc(doc), 1), covertest::PageText(2));
    HostDocClose(doc, 0, 0, 0);
    EXPECT_EQ(RecordOf(doc), nullptr);
    EXPECT_FALSE(std::filesystem::exists(payloadFile)) << "the extracted payload goes with the record";
    EXPECT_EQ(ReadBytes(Native("cover.pdf")), before);
  });
}

// The payload files the handler extracts into ("qlt" files of the
// temporary folder).
std::vector<std::string> PayloadFiles() {
  WCHAR folder[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, folder);
  std::string native;
  std::vector<std::string> names;
  // A folder that cannot be converted or does not exist gives an empty list, as no payload can
  // have been left there.
  if (!qw::WinPathToNative(folder, &native) || !std::filesystem::exists(native)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(native))
    if (entry.path().filename().string().rfind("qlt", 0) == 0) names.push_back(entry.path().string());
  return names;
}

TEST_F(HandlerOpenTest, ACoverWhosePayloadCannotBeReadDoesNotOpenProtectedAndLeavesNothingBehind) {
  qtest::InFreshProcess([this] {
    Registered tables;
    const std::string payload = EncryptedPdf("QueltRMS");
    MakeEmbeddedCover(Native("notpdf.pdf"), "this is not a PDF at all", "QueltRMS", "4.0");
    MakeEmbeddedCover(Native("half.pdf"), payload.substr(0, payload.size() / 2), "QueltRMS", "4.0");
    {
      // A payload whose compressed data is cut off.
      QPDF pdf;
      // The cover is reused from the first damaged file and only its payload stream is replaced,
      // so the surroundings stay those of a valid cover.
      pdf.processFile(Native("notpdf.pdf").c_str());
      QPDFObjectHandle stream = pdf.getRoot().getKey("/AF").getArrayItem(0).getKey("/EF").getKey("/F");
      stream.replaceStreamData("x\x9c\xcb\x48\xcd", QPDFObjectHandle::parse("/FlateDecode"),
                               QPDFObjectHandle::newNull());
      QPDFWriter writer(pdf, Native("truncated.pdf").c_str());
      writer.setStaticID(true);
      writer.setCompressStreams(false);
      // With compression off and no decoding the writer copies the broken stream as it is.
      // Otherwise qpdf would try to unpack and repack it, and the damage meant for the handler
      // would be met here.
      writer.setDecodeLevel(qpdf_dl_none);
      writer.write();
    }
    // 10 KB whose payload inflates, twice, to 4.29 GB. Writes stop at 64 MiB
    // should the extraction run unbounded.
    WriteBytes(Native("bomb.pdf"), qtest::EmbeddedPayloadCover(qtest::Flate(qtest::FlateOfZeros((uint64_t{4} << 30) -
                                                                                                  (1u << 20))),
                                                                 "[/FlateDecode /FlateDecode]"));
    // The limit is 64 times 1048576, or 67108864 bytes. It is set after the test files have been
    // written, so it does not affect making them.
    qw::InjectWriteFailure(u"", 64u << 20);
    // The temporary folder may already hold such files from elsewhere, so the check compares with
    // this list instead of expecting none.
    const std::vector<std::string> payloadsBefore = PayloadFiles();
    for (const char* name : {"notpdf.pdf", "half.pdf", "truncated.pdf", "bomb.pdf"}) {
      SCOPED_TRACE(name);
      const std::string before = ReadBytes(Native(name));
      HostDocument doc = HostDocOpen(Win(name).c_str(), nullptr, FALSE, FALSE);
      // Either the open fails or the host shows the cover itself.
      if (doc) {
        EXPECT_EQ(RecordOf(doc), nullptr);
        HostDocClose(doc, 0, 0, 0);
      }
      EXPECT_EQ(theApp.GetFileRecordCount(), 0) << "the close events removed the record";
      EXPECT_EQ(theApp.GetDocContextCount(), 0);
      EXPECT_EQ(ReadBytes(Native(name)), before);
      EXPECT_EQ(PayloadFiles(), payloadsBefore) << "no extracted payload is left";
    }
    qw::ClearFileFaults();
    // The bomb was refused at the bound an encrypted payload can have, not
    // at the disk's end.
    const auto journal = qhost::Host::Instance().Journal();
    // Looking for the refusal by its beginning tells it apart from an extraction that was merely
    // stopped by the write limit set above.
    EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), [](const std::string& line) {
      return line.rfind("cover.Refused the payload decodes past", 0) == 0;
    }));
  });
}

TEST_F(HandlerOpenTest, InNoUiModeARedactionCoverTheUserCannotOpenIsLeftToTheHost) {
  qtest::InFreshProcess([this] {
    ASSERT_EQ(LoadMsipcClientLibrary(), S_OK);
    rmstest::Licence licence;
    rmstest::MakeLicence(g_services.licensingUrl, {u"VIEW"}, licence);
    IPC_KEY_HANDLE key = rmstest::AuthorKey(licence.bytes);
    ASSERT_NE(key, nullptr);
    covertest::MakePlainPdf(Native("plain.pdf"), 1);
    // The last argument turns on redaction mode while the encryption dictionary is written, which
    // makes this the kind of file the test's name speaks of.
    rmstest::ProtectFile(Win("plain.pdf"), Win("redacted.pdf"), licence.bytes, key, true);
    rmsclient::IpcCloseHandle(key);
    const std::string payload = ReadBytes(Native("redacted.pdf"));
    WriteBytes(Native("classic.pdf"),
               ClassicCover(payload, "QueltRMSV2", 4, static_cast<long long>(payload.size())));
    qw::SetSetting("HOST_NO_UI", "1");
    // A stranger gets no key: the probe declines and records the cover view.
    rmstest::SetUser(rmstest::kStranger);
    // Compared as a difference, so whatever records exist already do not matter.
    const int32_t opensBefore = theApp.GetFileRecordCount();
    EXPECT_EQ(Take("classic.pdf"), 0);
    EXPECT_EQ(theApp.GetFileRecordCount(), opensBefore);
    // The probe must leave this mark at 0 on the refusing path too, or a later open would find the
    // handler still busy.
    EXPECT_EQ(theApp.m_fileHandlerBusy, 0);
    ContentViewRecord* view = nullptr;
    ASSERT_TRUE(theApp.FindContentViewRecord(Win("classic.pdf").c_str(), &view));
    EXPECT_EQ(view->contentAllowed, 0);
    EXPECT_EQ(view->cover, 0);
    views_.push_back(Win("classic.pdf"));
    // This has to go before the next attempt: a record with `contentAllowed` 0 makes the handler
    // refuse the path whoever the user is, so the reader would be turned away as well.
    theApp.RemoveContentViewRecord(view);
    // The reader may open it: taken.
    rmstest::SetUser(rmstest::kReader);
    EXPECT_EQ(Take("classic.pdf"), 1);
    qw::SetSetting("HOST_NO_UI", "0");
  });
}

// The probe opens the protection of the file it looks at, not of the last
// file taken, and does not count an open at the extended-policy service.
TEST_F(HandlerOpenTest, TheProbeCountsNoOpenAtTheService) {
  qtest::InFreshProcess([this] {
    ASSERT_EQ(LoadMsipcClientLibrary(), S_OK);
    ASSERT_TRUE(theApp.LoadWebServiceLibrary());
    qw::SetSetting("HOST_NAME", "localhost");
    // A licence whose extended policy counts the reader's opens.
    rmstest::SetUser(rmstest::kAuthor);
    // The policy is put together here because rmstest::MakeLicence adds no application data and so
    // cannot carry the open count.
    IPC_TEMPLATE_ISSUER issuer{{g_services.licensingUrl.c_str(), nullptr}, u"Live"};
    RightsPolicy* made = nullptr;
    ASSERT_EQ(CreateRightsPolicyFromScratch(&made, &issuer), S_OK);
    std::unique_ptr<RightsPolicy> policy(made);
    ASSERT_EQ(policy->SetOwner(kUserTypeEmail, rmstest::kAuthor), 0);
    ASSERT_EQ(policy->GrantUserRight(rmstest::kReader, u"VIEW"), 0);
    policy->AddDescriptor(1033, u"Board papers", u"Board only", u"Live");
    const std::u16string rightInfo =
        u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><QXRMSRightExt version=\"1.0\"><RightInfo>"
        u"<OpenTimes Times=\"5\"/></RightInfo></QXRMSRightExt>";
    CHostWideString encoded;
    // The length is in bytes, hence the factor for the two-byte characters; the plain character
    // count would encode only half of the text.
    CQSDataProcess::EncodeDataW(rightInfo.data(), static_cast<uint32_t>(rightInfo.size() * sizeof(char16_t)),
                                encoded);
    policy->AddAppData(kExtendedPolicyName, HostWideStringGetBuffer(encoded), 0);
    rmstest::Licence licence;
    IPC_KEY_HANDLE key = nullptr;
    // The policy must be complete at this point, as the licence bytes and the author's key are
    // produced from what has been added so far.
    ASSERT_EQ(policy->Serialize(&licence.bytes, &key), S_OK);
    CHostWideString id;
    ASSERT_EQ(policy->ReadContentId(licence.bytes, key, id), S_OK);
    // The content identifier joins the two sides: the service keeps its counts under it, so the
    // commands below must use the one from this very licence.
    const std::string contentId = qw::WideToUtf8(HostWideStringGetBuffer(id));
    // The first command allows five opens of the document and the second sets the reader's count
    // to 3, so the service has figures to answer with when the real open asks.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"document", "--id", contentId, "--open", "5", "--creator", "author@example.com"},
          std::vector<std::string>{"user-counts", "--id", contentId, "--user", "reader@example.com", "--open", "3"}}) {
      std::vector<std::string> command = args;
      command.push_back("--state");
      command.push_back(g_services.dirs.state);
      const exttest::ToolRun run = exttest::RunTool(command);
      ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    covertest::MakePlainPdf(Native("plain.pdf"), 1);
    rmstest::ProtectFile(Win("plain.pdf"), Win("redacted.pdf"), licence.bytes, key, true);
    rmsclient::IpcCloseHandle(key);
    const std::string payload = ReadBytes(Native("redacted.pdf"));
    WriteBytes(Native("classic.pdf"),
               ClassicCover(payload, "QueltRMSV2", 4, static_cast<long long>(payload.size())));
    // Counts how often either method name occurs in the service's whole log. Each search resumes
    // one character after the last hit, so repeated calls are counted separately.
    const auto counted = [] {
      const std::string log = g_services.live->Log();
      size_t count = 0;
      for (const std::string method : {"GetDocOpenTimes", "DecreaseOpenTimes"})
        for (size_t at = log.find(method); at != std::string::npos; at = log.find(method, at + 1)) ++count;
      return count;
    };

    qw::SetSetting("HOST_NO_UI", "1");
    rmstest::SetUser(rmstest::kReader);
    // Read after the set-up, so that only requests made by the take can change the number.
    const size_t before = counted();
    // The take has to succeed for the next check to mean anything: a probe that never ran would
    // ask the service nothing either.
    ASSERT_EQ(Take("classic.pdf"), 1);
    EXPECT_EQ(counted(), before) << "the probe asks the service nothing";

    // The open that follows counts it, once.
    PdfParser parser = HostPdfParserNew();
    ASSERT_EQ(HostPdfParserStartParse(parser, Win("redacted.pdf").c_str(), 0), 4);
    RmsSecurityContext security(0);
    // The dictionary comes from the parser, which is therefore destroyed only after the open.
    // Loading must come before Open, which works on the licence found here.
    ASSERT_EQ(security.LoadSecurityData(nullptr, HostPdfParserGetEncryptDict(parser)), 0);
    EXPECT_EQ(security.Open(), 0);
    // The control for the check above: a real open does reach the service and shows in the same
    // log, so the unchanged count after the probe was not due to a service that logs nothing.
    EXPECT_GT(counted(), before);
    HostPdfParserDestroy(parser);
    qw::SetSetting("HOST_NO_UI", "0");
  });
}

}  // namespace
