// The cover document: the entries of new covers in both forms, the template
// choice, re-wrapping an existing cover, and failures that must leave the
// protected PDF exactly as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "OutsideTools.h"
#include "PluginFixture.h"
#include "ScopedSetting.h"
#include "StateDir.h"
#include "WrapperCoverSupport.h"
#include "extpolicy/ExtensionConfigStore.h"
#include "rms/CQSDataProcess.h"
#include "rms/WrapperFile.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace {

using wrappertest::Contains;
using wrappertest::CoverEntries;
using wrappertest::ReadBytes;
using wrappertest::ReadCover;
using wrappertest::WriteBytes;

// The description entry is this text with the address joined directly to its last word, without a
// space between them.
constexpr char kSentence[] =
    "This PDF document is protected by Quelt. To view the document, you will need a compatible PDF document "
    "reader. You can download the latest version of Quelt Vavuzo and Quelt PDF Editor at";
constexpr char kDefaultAddress[] = "https://www.quelt.com/products/rms/";
constexpr char kApplication[] = "Quelt PDF Vavuzo 2026.2.0.0";
constexpr char kEnglishCoverTitle[] = "Protected document";
// Written as UTF-8 bytes, the form in which TextOf returns the title.
constexpr char kChineseCoverTitle[] = "\xE5\x8F\x97\xE4\xBF\x9D\xE6\x8A\xA4\xE7\x9A\x84\xE6\x96\x87\xE6\xA1\xA3";

// Gives each test a scratch folder named after it, and undoes the process-wide state that tests
// change: the static test hooks of CWrapperFile and the redaction fields of theApp. Tests build a
// payload in the folder, let a CWrapperFile turn that same file into a cover, and read the result
// back with tools independent of the wrapper.
class WrapperFileTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    folder_ = qtest::MakeScratchDir(std::string("wrapper-") +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    // Runs also after a failed ASSERT has left a test early, so a hook that is still set cannot
    // reach the next test. Here 0 restores the usual size limit and -1 means no injected write
    // fault.
    CWrapperFile::SetPayloadLimitForTesting(0);
    CWrapperFile::SetSinkWriteFaultForTesting(-1);
    theApp.m_redactionMode = 0;
    theApp.m_redactionReprotect = 0;
    theApp.m_redactionCopyPath.clear();
    PluginTest::TearDown();
  }

  // The same file under two spellings: Native for the standard library, qpdf and outside tools,
  // Win for the code under test.
  std::string Native(const std::string& name) const { return folder_ + "/" + name; }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(Native(name)); }

  // A protected PDF stands in for the payload: only its bytes matter here.
  std::string MakePayload(const std::string& name, const std::string& marker = "the protected payload") {
    // Wrapping replaces the payload file in place, so the returned copy is what remains to compare
    // the result with.
    const std::string bytes = wrappertest::MakePdf(300, 400, {}, 1, marker);
    WriteBytes(Native(name), bytes);
    return bytes;
  }

  // The size of the payload the host's reader finds in a cover; -1 for none.
  long long EmbeddedPayloadSize(const std::string& name) {
    // Stays -1 when the file does not parse, when there is no reader for it, or when the reader
    // reports a kind other than 2. The reader is destroyed before the parser, because it was made
    // from that parser's document.
    long long size = -1;
    PdfParser parser = HostPdfParserNew();
    if (HostPdfParserStartParse(parser, Win(name).c_str(), 0) == 0) {
      if (PayloadReader reader = HostPayloadReaderNew(HostPdfParserGetDocument(parser))) {
        if (HostPayloadReaderGetKind(reader) == 2) size = HostPayloadReaderGetPayloadSize(reader);
        HostPayloadReaderDestroy(reader);
      }
    }
    HostPdfParserDestroy(parser);
    return size;
  }

  std::vector<std::string> Files() const {
    // Sorted so that tests can compare with a literal list.
    std::vector<std::string> names = wrappertest::FilesIn(folder_);
    std::sort(names.begin(), names.end());
    return names;
  }

  // "WRAPPERPDF.pdf" beside this program, as the cover rule finds it.
  static std::string BesideProgram() {
    // A null module asks for the path of the running program; its file name is cut off and the
    // cover's name put in its place. This folder is shared by all tests, so a test that puts a
    // file there has to remove it again.
    WCHAR path[1040] = {};
    GetModuleFileNameW(nullptr, path, 1040);
    std::string native;
    qw::WinPathToNative(path, &native);
    return std::filesystem::path(native).parent_path().string() + "/WRAPPERPDF.pdf";
  }

  std::string folder_;
};

// The three flags are the input of one save and the rest is what the cover must then say. Fields
// of the form not in use hold "" or -1 and are not compared.
struct EntryCase {
  BOOL classic;
  BOOL maker;
  BOOL extended;
  const char* type;          // classic: Type
  long long version;         // classic: Version
  const char* cryptFilter;   // embedded
  const char* filterVersion;
  const char* fileName;
  const char* description;
};

TEST_F(WrapperFileTest, NewCoversCarryTheEntriesOfTheirFormAndFilter) {
  // The extended flag shows in one place only: a classic cover with the maker flag has version 3
  // instead of 2. In the other three pairs both rows expect the same entries.
  const EntryCase cases[] = {
      {FALSE, FALSE, FALSE, "", -1, "MicrosoftIRMServices", "2.0", "MicrosoftIRMServices Protected PDF.pdf",
       "This embedded file is encrypted using MicrosoftIRMServices filter"},
      {FALSE, FALSE, TRUE, "", -1, "MicrosoftIRMServices", "2.0", "MicrosoftIRMServices Protected PDF.pdf",
       "This embedded file is encrypted using MicrosoftIRMServices filter"},
      {FALSE, TRUE, FALSE, "", -1, "QueltRMS", "4.0", "QueltIRMServices Protected PDF.pdf",
       "This embedded file is encrypted using QueltIRMServices filter"},
      {FALSE, TRUE, TRUE, "", -1, "QueltRMS", "4.0", "QueltIRMServices Protected PDF.pdf",
       "This embedded file is encrypted using QueltIRMServices filter"},
      {TRUE, FALSE, FALSE, "MicrosoftIRMServices", 1, "", "", "", ""},
      {TRUE, FALSE, TRUE, "MicrosoftIRMServices", 1, "", "", "", ""},
      {TRUE, TRUE, FALSE, "QueltRMSV2", 2, "", "", "", ""},
      {TRUE, TRUE, TRUE, "QueltRMSV2", 3, "", "", "", ""},
  };
  int n = 0;
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(n);
    const std::string name = "entries" + std::to_string(n++) + ".pdf";
    const std::string payload = MakePayload(name);
    {
      // The inner block destroys the wrapper before the file is read back, so the checks see the
      // file as it stands once the object is gone.
      CWrapperFile wrapper(Win(name).c_str());
      // The length is known from construction on, before any save.
      EXPECT_EQ(wrapper.GetPayloadLength(), payload.size());
      wrapper.SaveFromBuiltInTemplate(c.maker, c.extended, c.classic, nullptr, 0);
      EXPECT_TRUE(wrapper.Wrote());
      EXPECT_TRUE(wrapper.UsedBuiltInCover());
    }
    const std::string bytes = ReadBytes(Native(name));
    const CoverEntries cover = ReadCover(Native(name));
    ASSERT_TRUE(cover.parsed);
    EXPECT_EQ(qtest::QpdfCheck(Native(name)), 0);
    EXPECT_EQ(cover.classic, c.classic != FALSE);
    EXPECT_EQ(cover.embedded, c.classic == FALSE);
    // This item belongs to redaction covers, where a later test expects to find it.
    EXPECT_FALSE(Contains(bytes, "QueltLcz"));
    if (c.classic) {
      EXPECT_EQ(cover.type, c.type);
      EXPECT_EQ(cover.version, c.version);
      EXPECT_EQ(cover.application, kApplication);
      EXPECT_EQ(cover.url, kDefaultAddress);
      EXPECT_EQ(cover.description, std::string(kSentence) + kDefaultAddress);
      // The payload's bytes come first, unchanged; the cover follows them.
      EXPECT_EQ(bytes.substr(0, payload.size()), payload);
      // The offset points at the cover's own header: a payload of 700 bytes gives 700, and the
      // next line finds the second %PDF at that position.
      EXPECT_EQ(cover.wrapperOffset, static_cast<long long>(payload.size()));
      EXPECT_EQ(bytes.compare(payload.size(), 4, "%PDF"), 0);
    } else {
      EXPECT_EQ(cover.cryptFilter, c.cryptFilter);
      EXPECT_EQ(cover.cryptFilterVersion, c.filterVersion);
      EXPECT_EQ(cover.fileName, c.fileName);
      EXPECT_EQ(cover.fileDescription, c.description);
      // In this form the payload lies inside the cover as an embedded file, so it is measured
      // through the host's reader and not by position.
      EXPECT_EQ(EmbeddedPayloadSize(name), static_cast<long long>(payload.size()));
    }
    EXPECT_EQ(cover.pageCount, 1);
    // n was raised when the file was named, so it equals the number of covers written so far:
    // after the third case the folder must hold three files, and a leftover temporary file would
    // make four.
    EXPECT_EQ(Files().size(), static_cast<size_t>(n)) << "no file is left beside the payload";
  }
}

TEST_F(WrapperFileTest, TheDescriptionEndsWithTheProductPageOfTheDeployment) {
  const std::u16string key = u"SOFTWARE\\Policies\\Quelt\\Vavuzo\\RMS";
  // The empty string means that no policy value is written, so that pass expects the default
  // address.
  for (const char* configured : {"", "https://intranet.example.org/quelt/"}) {
    SCOPED_TRACE(configured);
    // Stays in force until the end of the pass, so it covers both the registry write and the
    // delete at the bottom.
    qtest::ScopedSetting writable("MACHINE_WRITABLE", "1");
    if (*configured) {
      ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, key.c_str(), u"ProductPageUrl",
                                      qw::Utf8ToWide(configured).c_str()));
    }
    const std::string address = *configured ? configured : kDefaultAddress;
    // Cleared before the wrapper is constructed, because the entry looked for below names the
    // constructor and must come from this pass.
    host().ClearJournal();
    MakePayload("described.pdf");
    {
      CWrapperFile wrapper(Win("described.pdf").c_str());
      wrapper.SaveFromBuiltInTemplate(TRUE, FALSE, TRUE, nullptr, 0);
      ASSERT_TRUE(wrapper.Wrote());
    }
    const CoverEntries cover = ReadCover(Native("described.pdf"));
    const std::string ending = std::string("Quelt PDF Editor at") + address;
    // Without this check, a description shorter than the ending would make the unsigned
    // subtraction below wrap round to a huge position.
    ASSERT_GE(cover.description.size(), ending.size());
    EXPECT_EQ(cover.description.substr(cover.description.size() - ending.size()), ending);
    EXPECT_EQ(cover.url, address);
    const auto journal = host().Journal();
    EXPECT_NE(std::find(journal.begin(), journal.end(),
                        "ext.LogUrl RMS plugin->CWrapperFile::CWrapperFile " + address),
              journal.end());
    // Takes the policy away again, so that later tests get the default address.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
  }
}

TEST_F(WrapperFileTest, TheBuiltInCoverFollowsTheRegionalEdition) {
  struct Case {
    const char* edition;
    const char* title;
    size_t links;
  };
  // Counts through both loops, so the six covers get separate names, edition0.pdf to edition5.pdf.
  int n = 0;
  for (const Case c : {Case{"0", kChineseCoverTitle, 4}, Case{"1", kEnglishCoverTitle, 2},
                       Case{"2", kEnglishCoverTitle, 2}}) {
    SCOPED_TRACE(c.edition);
    qtest::ScopedSetting edition("HOST_REGIONAL_EDITION", c.edition);
    for (const BOOL classic : {FALSE, TRUE}) {
      const std::string name = "edition" + std::to_string(n++) + ".pdf";
      MakePayload(name);
      {
        CWrapperFile wrapper(Win(name).c_str());
        wrapper.SaveFromBuiltInTemplate(TRUE, FALSE, classic, nullptr, 0);
        ASSERT_TRUE(wrapper.Wrote());
      }
      const CoverEntries cover = ReadCover(Native(name));
      EXPECT_EQ(cover.title, c.title);
      EXPECT_EQ(cover.linkUris.size(), c.links);
      ASSERT_EQ(cover.mediaBox.size(), 4u);
      // Compares the width and height of the box, not where it lies, and leaves room for rounding
      // in the written decimals.
      EXPECT_NEAR(cover.mediaBox[2] - cover.mediaBox[0], 759.96, 0.01);
      EXPECT_NEAR(cover.mediaBox[3] - cover.mediaBox[1], 666.99, 0.01);
      EXPECT_EQ(qtest::QpdfCheck(Native(name)), 0);
    }
  }
}

TEST_F(WrapperFileTest, AMissingOrDamagedCoverFileBesideTheProgramGivesTheBuiltInCover) {
  qtest::ScopedSetting edition("HOST_REGIONAL_EDITION", "1");
  const std::string beside = BesideProgram();
  // A file left by an earlier run would otherwise be taken for the cover.
  std::filesystem::remove(beside);
  int n = 0;
  // The cast gives both items one type; a bare nullptr beside a string literal would not let the
  // loop deduce it.
  for (const char* content : {static_cast<const char*>(nullptr), "%PDF-1.7 damaged beyond repair"}) {
    SCOPED_TRACE(content ? "damaged" : "missing");
    if (content) WriteBytes(beside, content);
    const std::string name = "beside" + std::to_string(n++) + ".pdf";
    MakePayload(name);
    CoverTemplateSource source;
    {
      CWrapperFile wrapper(Win(name).c_str());
      // No document and no server are passed and redaction is off, which leaves the file beside
      // the program as the source being tested. The damaged file has a valid PDF header, so
      // looking at its first bytes is not enough to reject it.
      source = WriteNewCover(wrapper, nullptr, TRUE, FALSE, FALSE, nullptr);
    }
    EXPECT_EQ(source, CoverTemplateSource::kBuiltIn);
    EXPECT_EQ(ReadCover(Native(name)).title, kEnglishCoverTitle);
    std::filesystem::remove(beside);
  }
}

TEST_F(WrapperFileTest, ATemplateGivesTheCoverItsPage) {
  // Size and title differ from those of the payload, which is 300 by 400 and untitled, so a match
  // below can only come from the template.
  WriteBytes(Native("template.pdf"), wrappertest::MakePdf(500, 300, {{"Title", "Our own cover"}}));
  for (const BOOL classic : {FALSE, TRUE}) {
    SCOPED_TRACE(classic);
    // Made anew in each pass, because the pass before has turned the file into a cover.
    MakePayload("templated.pdf");
    {
      CWrapperFile wrapper(Win("templated.pdf").c_str());
      wrapper.SaveFromTemplate(Win("template.pdf").c_str(), FALSE, FALSE, classic, FALSE);
      ASSERT_TRUE(wrapper.Wrote());
      EXPECT_FALSE(wrapper.UsedBuiltInCover());
    }
    const CoverEntries cover = ReadCover(Native("templated.pdf"));
    EXPECT_EQ(cover.title, "Our own cover");
    EXPECT_EQ(cover.mediaBox, (std::vector<double>{0, 0, 500, 300}));
    EXPECT_EQ(qtest::QpdfCheck(Native("templated.pdf")), 0);
  }
}

TEST_F(WrapperFileTest, ReWrappingAClassicCoverOfTheFirstMakerTypeBuildsANewCover) {
  qtest::ScopedSetting edition("HOST_REGIONAL_EDITION", "1");
  std::filesystem::remove(BesideProgram());
  MakePayload("old.pdf", "the first payload");
  {
    CWrapperFile wrapper(Win("old.pdf").c_str());
    wrapper.SaveFromTemplate(nullptr, TRUE, FALSE, TRUE, FALSE);
    ASSERT_TRUE(wrapper.Wrote());
  }
  // The old cover as the first format wrote it: Type "QueltRMS".
  std::string old = ReadBytes(Native("old.pdf"));
  // Searched from the end because in the classic form the cover follows the payload.
  const size_t at = old.rfind("/QueltRMSV2");
  ASSERT_NE(at, std::string::npos);
  // Both texts are 11 characters long. The two spaces end the name early and are legal between PDF
  // tokens, so every offset stored in the file still holds.
  old.replace(at, 11, "/QueltRMS  ");
  WriteBytes(Native("old.pdf"), old);
  // Proves that the edit took effect; otherwise the test would re-wrap a cover of the newer type
  // and miss its subject.
  ASSERT_EQ(ReadCover(Native("old.pdf")).type, "QueltRMS");

  const std::string payload = MakePayload("new.pdf", "the second payload");
  int replaced = 0;
  {
    CWrapperFile wrapper(Win("new.pdf").c_str());
    wrapper.Save(Win("old.pdf").c_str(), TRUE, TRUE, TRUE, &replaced);
    EXPECT_TRUE(wrapper.Wrote());
    EXPECT_TRUE(wrapper.UsedBuiltInCover());
  }
  const CoverEntries cover = ReadCover(Native("new.pdf"));
  EXPECT_EQ(cover.type, "QueltRMSV2");
  // The old cover was written without the extended flag, so 3 shows that the version comes from
  // this save and not from the old file.
  EXPECT_EQ(cover.version, 3);
  EXPECT_EQ(cover.url, kDefaultAddress);
  EXPECT_EQ(cover.application, kApplication);
  EXPECT_EQ(cover.title, kEnglishCoverTitle);
  EXPECT_EQ(ReadBytes(Native("new.pdf")).substr(0, payload.size()), payload);
  // A classic cover does not report a replacement, even though one was built; the embedded form
  // below sets this to 1.
  EXPECT_EQ(replaced, 0);
}

TEST_F(WrapperFileTest, ReWrappingAClassicCoverKeepsItsEntriesWithoutAnAddress) {
  WriteBytes(Native("template.pdf"), wrappertest::MakePdf(500, 300, {{"Title", "Kept page"}}));
  MakePayload("old.pdf", "the first payload");
  {
    CWrapperFile wrapper(Win("old.pdf").c_str());
    wrapper.SaveFromTemplate(Win("template.pdf").c_str(), TRUE, TRUE, TRUE, FALSE);
    ASSERT_TRUE(wrapper.Wrote());
  }
  // Entries another version of the host wrote (same lengths keep the offsets).
  std::string old = ReadBytes(Native("old.pdf"));
  const size_t at = old.rfind(kApplication);
  ASSERT_NE(at, std::string::npos);
  old.replace(at, std::string(kApplication).size(), "Quelt PDF Vavuzo 2025.1.0.0");
  WriteBytes(Native("old.pdf"), old);
  // Read after the edit, so the comparisons below are with the entries that the re-wrap actually
  // saw.
  const CoverEntries before = ReadCover(Native("old.pdf"));
  ASSERT_EQ(before.version, 3);

  const std::string payload = MakePayload("new.pdf", "the second payload");
  {
    CWrapperFile wrapper(Win("new.pdf").c_str());
    // The extended flag is off here, yet version 3 is expected below: an old cover of the newer
    // type passes on its own version. No template is named either, so the title has to come from
    // the old cover's page.
    wrapper.Save(Win("old.pdf").c_str(), TRUE, FALSE, TRUE, nullptr);
    EXPECT_TRUE(wrapper.Wrote());
  }
  const CoverEntries cover = ReadCover(Native("new.pdf"));
  EXPECT_EQ(cover.type, "QueltRMSV2");
  EXPECT_EQ(cover.version, 3);
  EXPECT_EQ(cover.application, "Quelt PDF Vavuzo 2025.1.0.0");
  EXPECT_EQ(cover.description, before.description);
  // The URL entry is not carried over, while the kept description still ends with the old address.
  EXPECT_EQ(cover.url, "");
  EXPECT_EQ(cover.title, "Kept page");
  // This entry must be computed afresh. The two markers differ in length, so an offset copied from
  // the old cover would miss the start of the new one.
  EXPECT_EQ(cover.wrapperOffset, static_cast<long long>(payload.size()));
  EXPECT_EQ(ReadBytes(Native("new.pdf")).substr(0, payload.size()), payload);
  EXPECT_EQ(qtest::QpdfCheck(Native("new.pdf")), 0);
}

TEST_F(WrapperFileTest, ReWrappingAnEmbeddedPayloadCoverKeepsItsEntriesAndReportsTheReplacement) {
  MakePayload("old.pdf", "the first payload");
  {
    CWrapperFile wrapper(Win("old.pdf").c_str());
    wrapper.SaveFromBuiltInTemplate(FALSE, FALSE, FALSE, nullptr, 0);
    ASSERT_TRUE(wrapper.Wrote());
  }
  // Longer than the first payload, so the size check below tells the new payload from the old.
  const std::string payload = MakePayload("new.pdf", "the second, longer payload of the document");
  int replaced = 0;
  {
    CWrapperFile wrapper(Win("new.pdf").c_str());
    // The maker flag is on, although the old cover was written without it. The checks below show
    // which side wins for each entry.
    wrapper.Save(Win("old.pdf").c_str(), TRUE, FALSE, FALSE, &replaced);
    EXPECT_TRUE(wrapper.Wrote());
  }
  EXPECT_EQ(replaced, 1);
  const CoverEntries cover = ReadCover(Native("new.pdf"));
  EXPECT_EQ(cover.cryptFilter, "MicrosoftIRMServices");
  EXPECT_EQ(cover.cryptFilterVersion, "2.0");
  EXPECT_EQ(cover.fileName, "MicrosoftIRMServices Protected PDF.pdf");
  // The one entry here that follows the flag of the new save; filter, version and file name stay
  // as the old cover had them.
  EXPECT_EQ(cover.fileDescription, "This embedded file is encrypted using QueltIRMServices filter");
  EXPECT_EQ(EmbeddedPayloadSize("new.pdf"), static_cast<long long>(payload.size()));
  EXPECT_EQ(qtest::QpdfCheck(Native("new.pdf")), 0);
}

TEST_F(WrapperFileTest, ACoverThatDoesNotParseIsNotReWrapped) {
  WriteBytes(Native("old.pdf"), "not a PDF at all");
  // Made once for both passes, which works because neither may change it.
  const std::string payload = MakePayload("new.pdf");
  for (const BOOL classic : {FALSE, TRUE}) {
    int replaced = 0;
    {
      CWrapperFile wrapper(Win("new.pdf").c_str());
      wrapper.Save(Win("old.pdf").c_str(), TRUE, FALSE, classic, &replaced);
      EXPECT_FALSE(wrapper.Wrote());
    }
    EXPECT_EQ(replaced, 0);
    EXPECT_EQ(ReadBytes(Native("new.pdf")), payload);
  }
}

TEST_F(WrapperFileTest, ARedactionCoverCarriesTheNoticeAndTheTaggedItem) {
  // The two Info entries are expected to part ways: the cover keeps the title and loses the label.
  WriteBytes(Native("redacted.pdf"),
             wrappertest::MakePdf(595, 842, {{"Title", "Quarterly"}, {"MSIP_Label_1234_Enabled", "true"}}));
  // The mode and the path of the redacted copy together select this source in WriteNewCover;
  // TearDown resets both.
  theApp.m_redactionMode = 1;
  theApp.m_redactionCopyPath = Win("redacted.pdf");
  int n = 0;
  for (const BOOL classic : {FALSE, TRUE}) {
    SCOPED_TRACE(classic);
    const std::string name = "redaction" + std::to_string(n++) + ".pdf";
    MakePayload(name);
    CoverTemplateSource source;
    {
      CWrapperFile wrapper(Win(name).c_str());
      source = WriteNewCover(wrapper, nullptr, TRUE, FALSE, classic, nullptr);
    }
    EXPECT_EQ(source, CoverTemplateSource::kRedaction);
    const std::string bytes = ReadBytes(Native(name));
    EXPECT_TRUE(Contains(bytes, "QueltLcz"));
    EXPECT_FALSE(Contains(bytes, "MSIP_Label_1234_Enabled"));
    const CoverEntries cover = ReadCover(Native(name));
    EXPECT_EQ(cover.title, "Quarterly");
    // MakePdf writes no annotations, so all four links were added by the wrapper. The ASSERT also
    // guards the index on the next line.
    ASSERT_EQ(cover.linkUris.size(), 4u);
    EXPECT_TRUE(Contains(cover.linkUris[0], "title=redaction_here"));
    EXPECT_EQ(qtest::QpdfCheck(Native(name)), 0);
  }
}

TEST_F(WrapperFileTest, ARedactedCopyThatDoesNotParseGivesTheBuiltInCoverWithoutTheItem) {
  qtest::ScopedSetting edition("HOST_REGIONAL_EDITION", "1");
  // The header is in order but no objects follow, so the copy has to fail in parsing and not in a
  // check of its first bytes.
  WriteBytes(Native("redacted.pdf"), "%PDF-1.7 broken");
  theApp.m_redactionMode = 1;
  theApp.m_redactionCopyPath = Win("redacted.pdf");
  for (const BOOL classic : {FALSE, TRUE}) {
    MakePayload("cover.pdf");
    CoverTemplateSource source;
    {
      CWrapperFile wrapper(Win("cover.pdf").c_str());
      source = WriteNewCover(wrapper, nullptr, TRUE, FALSE, classic, nullptr);
    }
    EXPECT_EQ(source, CoverTemplateSource::kBuiltIn);
    // The item must be absent although redaction mode is still on: it goes with the redacted page,
    // not with the mode.
    EXPECT_FALSE(Contains(ReadBytes(Native("cover.pdf")), "QueltLcz"));
    EXPECT_EQ(ReadCover(Native("cover.pdf")).title, kEnglishCoverTitle);
  }
}

TEST_F(WrapperFileTest, ReProtectingARedactionCoverReWrapsTheDocumentsOwnCover) {
  WriteBytes(Native("template.pdf"), wrappertest::MakePdf(500, 300, {{"Title", "Redacted before"}}));
  MakePayload("old.pdf", "the first payload");
  {
    CWrapperFile wrapper(Win("old.pdf").c_str());
    wrapper.SaveFromTemplate(Win("template.pdf").c_str(), TRUE, FALSE, FALSE, FALSE);
    ASSERT_TRUE(wrapper.Wrote());
  }
  // The open document stands for the one being protected again, and its own cover is the page that
  // must reappear.
  HostDocument doc = host().OpenDocumentForTest(Win("old.pdf"));
  ASSERT_NE(doc, nullptr);
  theApp.m_redactionMode = 1;
  // The path of the redacted copy stays empty, so the title checked below cannot come from such a
  // copy.
  theApp.m_redactionReprotect = 1;
  MakePayload("new.pdf", "the second payload");
  CoverTemplateSource source;
  {
    CWrapperFile wrapper(Win("new.pdf").c_str());
    source = WriteNewCover(wrapper, doc, TRUE, FALSE, FALSE, nullptr);
  }
  EXPECT_EQ(source, CoverTemplateSource::kRedaction);
  EXPECT_EQ(ReadCover(Native("new.pdf")).title, "Redacted before");
  // Closed after the wrapper is gone, since WriteNewCover was given this document.
  HostDocClose(doc, 0, 0, 0);
}

// The licensing server's cover, from its extended configuration: used when
// it is a PDF, nothing written when it is not, the built-in cover when its
// text does not decode.
TEST_F(WrapperFileTest, TheLicensingServersCoverComesFromItsConfiguration) {
  qtest::ScopedSetting edition("HOST_REGIONAL_EDITION", "1");
  const std::u16string server = u"https://rms.example.com/_wmcs/licensing";
  struct Case {
    const char* what;
    std::string cover;  // bytes encoded into the configuration; empty: text that is not Base64
    CoverTemplateSource source;
    // Null means that no cover may be written, and the payload is compared instead.
    const char* title;
  };
  const Case cases[] = {
      {"a PDF", wrappertest::MakePdf(400, 200, {{"Title", "Server cover"}}), CoverTemplateSource::kServer,
       "Server cover"},
      {"not a PDF", "these bytes are no PDF", CoverTemplateSource::kNone, nullptr},
      {"not decodable", "", CoverTemplateSource::kBuiltIn, kEnglishCoverTitle},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The percent sign is outside the Base64 alphabet, so decoding cannot succeed.
    std::u16string data = u"%%not base64%%";
    if (!c.cover.empty()) {
      CHostWideString encoded;
      CQSDataProcess::EncodeDataW(c.cover.data(), static_cast<uint32_t>(c.cover.size()), encoded);
      data = encoded.Text();
    }
    ExtensionConfigStore store;
    // Nothing is escaped for XML. That holds because the address, the Base64 text and the
    // undecodable text contain no quotes, ampersands or angle brackets.
    const std::u16string configuration = u"<Configuration URL=\"" + server +
                                         u"\" Status=\"1\"><WrapperInfo Status=\"1\" WrapperFileData=\"" + data +
                                         u"\"/></Configuration>";
    store.AddServerFromPlaintext(server.c_str(), configuration.c_str());
    ExtensionConfigStore* saved = theApp.m_configStore;
    // The application now points at a local object, and the pointer is put back before the store
    // goes out of scope. No ASSERT may stand between the two, since it would return with the
    // pointer left on a dead object.
    theApp.m_configStore = &store;
    const std::string name = "server" + std::to_string(n++) + ".pdf";
    const std::string payload = MakePayload(name);
    CoverTemplateSource source;
    {
      CWrapperFile wrapper(Win(name).c_str());
      source = WriteNewCover(wrapper, nullptr, TRUE, FALSE, FALSE, server.c_str());
    }
    theApp.m_configStore = saved;
    EXPECT_EQ(source, c.source);
    if (c.title) {
      EXPECT_EQ(ReadCover(Native(name)).title, c.title);
    } else {
      EXPECT_EQ(ReadBytes(Native(name)), payload);
    }
  }
}

// Failures of the writers: the protected PDF stays byte for byte, and no
// temporary file is left beside it.
TEST_F(WrapperFileTest, AFailedWrapLeavesThePayloadAsItWas) {
  struct Case {
    const char* what;
    int writesBeforeFault;  // -1: no injected fault
    uint64_t payloadLimit;  // 0: the usual limit
  };
  const Case cases[] = {
      {"the first write fails", 0, 0},
      {"a later write fails", 1, 0},
      {"the payload is too large", -1, 100},
  };
  // Large enough, and random enough not to shrink, that the writers hand
  // over several blocks.
  std::string noise(1500000, ' ');
  // A generator with a fixed seed gives the same text on every run, and the unsigned arithmetic
  // wraps by definition. The upper half of the state is used because its low bits repeat quickly.
  // The first state is 3554416254, its upper half 54236 is divisible by 26, and so the first
  // letter is 'a'. Letters alone also keep line breaks out of the marker.
  uint32_t state = 12345;
  for (char& ch : noise) {
    state = state * 1103515245u + 12345u;
    ch = static_cast<char>('a' + (state >> 16) % 26);
  }
  // The template carries the noise as well, so the cover is large even apart from its payload.
  WriteBytes(Native("template.pdf"), wrappertest::MakePdf(300, 400, {}, 1, noise));
  for (const Case& c : cases) {
    for (const BOOL classic : {FALSE, TRUE}) {
      SCOPED_TRACE(std::string(c.what) + (classic ? " (classic)" : " (embedded)"));
      const std::string payload = MakePayload("payload.pdf", noise);
      // Set before construction, because the wrapper is asked whether the payload is too large
      // before any save.
      CWrapperFile::SetPayloadLimitForTesting(c.payloadLimit);
      {
        CWrapperFile wrapper(Win("payload.pdf").c_str());
        EXPECT_EQ(wrapper.PayloadTooLarge(), c.payloadLimit != 0);
        // Armed for the save alone, so the count starts with its first write: 0 fails that one, 1
        // lets it through and fails the second.
        CWrapperFile::SetSinkWriteFaultForTesting(c.writesBeforeFault);
        wrapper.SaveFromTemplate(Win("template.pdf").c_str(), TRUE, FALSE, classic, FALSE);
        CWrapperFile::SetSinkWriteFaultForTesting(-1);
        EXPECT_FALSE(wrapper.Wrote());
      }
      CWrapperFile::SetPayloadLimitForTesting(0);
      // Compared inside EXPECT_TRUE so that a failure does not print two texts of 1.5 million
      // characters.
      EXPECT_TRUE(ReadBytes(Native("payload.pdf")) == payload);
      EXPECT_EQ(Files(), (std::vector<std::string>{"payload.pdf", "template.pdf"}));
    }
  }
}

TEST_F(WrapperFileTest, APayloadOfFourGibibytesIsNotWrapped) {
  const std::string path = Native("huge.pdf");
  WriteBytes(path, wrappertest::MakePdf(300, 400));
  std::error_code ec;
  // The size is 4294967296 bytes, one more than a 32-bit length can hold. The error code keeps a
  // refusal from throwing, so the test can skip instead.
  std::filesystem::resize_file(path, 0x100000000ull, ec);  // sparse: no disk space is taken
  if (ec) GTEST_SKIP() << "the file system has no sparse files";
  for (const BOOL classic : {FALSE, TRUE}) {
    CWrapperFile wrapper(Win("huge.pdf").c_str());
    EXPECT_TRUE(wrapper.PayloadTooLarge());
    wrapper.SaveFromBuiltInTemplate(TRUE, FALSE, classic, nullptr, 0);
    EXPECT_FALSE(wrapper.Wrote());
  }
  // The size stands in for a comparison of the content, which would mean reading 4 GiB.
  EXPECT_EQ(std::filesystem::file_size(path), 0x100000000ull);
  EXPECT_EQ(Files(), std::vector<std::string>{"huge.pdf"});
  std::filesystem::remove(path);
}

TEST_F(WrapperFileTest, TheSinkWritesAtOffsetsAndAtTheEndOfAnExistingFileOnly) {
  WriteBytes(Native("sink.bin"), "0123456789");
  WrapperFileSink sink;
  sink.path = Win("sink.bin");
  // Only the path was set, so this first call is what opens the file, as the next line confirms.
  EXPECT_EQ(WrapperSinkGetSize(&sink), 10u);
  EXPECT_TRUE(sink.open);
  EXPECT_TRUE(WrapperSinkWriteAt(&sink, "ab", 2, 2));
  EXPECT_TRUE(WrapperSinkAppend(&sink, "XYZ", 3));
  // After the append the file has 13 bytes, at positions 0 to 12. Writing at 14 leaves a gap at
  // 13, which reads back as a zero byte.
  EXPECT_TRUE(WrapperSinkWriteAt(&sink, "!", 14, 1));
  // Others may read, not write, while the sink holds the file.
  EXPECT_EQ(CreateFileW(sink.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  WrapperSinkRelease(&sink);
  EXPECT_EQ(sink.file, INVALID_HANDLE_VALUE);
  // The explicit length is needed because the text contains a zero byte, at which a plain literal
  // would end.
  EXPECT_EQ(ReadBytes(Native("sink.bin")), std::string("01ab456789XYZ\0!", 15));
  // Released, the file opens again on the next call.
  EXPECT_TRUE(WrapperSinkAppend(&sink, "+", 1));
  WrapperSinkRelease(&sink);
  EXPECT_EQ(ReadBytes(Native("sink.bin")).back(), '+');

  // A sink never creates its file: each call reports 0 or failure, and releasing a sink that never
  // opened anything is allowed.
  WrapperFileSink missing;
  missing.path = Win("missing.bin");
  EXPECT_EQ(WrapperSinkGetSize(&missing), 0u);
  EXPECT_FALSE(WrapperSinkWriteAt(&missing, "x", 0, 1));
  EXPECT_FALSE(WrapperSinkAppend(&missing, "x", 1));
  WrapperSinkRelease(&missing);
  EXPECT_FALSE(std::filesystem::exists(Native("missing.bin")));
}

// The built-in English cover is a page any viewer shows: it renders, and its
// text is there to be found.
TEST_F(WrapperFileTest, TheBuiltInCoverRendersWithItsNotice) {
  qtest::ScopedSetting edition("HOST_REGIONAL_EDITION", "1");
  MakePayload("cover.pdf");
  {
    CWrapperFile wrapper(Win("cover.pdf").c_str());
    wrapper.SaveFromBuiltInTemplate(TRUE, FALSE, FALSE, nullptr, 0);
    ASSERT_TRUE(wrapper.Wrote());
  }
  const std::string cover = Native("cover.pdf");
  // The tool adds the extension to the name it is given, so this makes page.png and the second run
  // page.pgm. At 40 dots per inch a page of 759.96 by 666.99 points comes to about 422 by 371
  // pixels.
  ASSERT_EQ(qtest::RunTool("pdftoppm -r 40 -png -singlefile '" + cover + "' '" + Native("page") + "'"), 0);
  EXPECT_GT(std::filesystem::file_size(Native("page.png")), 1000u);
  ASSERT_EQ(qtest::RunTool("pdftoppm -r 40 -gray -singlefile '" + cover + "' '" + Native("page") + "'"), 0);
  const std::string gray = ReadBytes(Native("page.pgm"));
  // P5 <width> <height> 255, then one byte per pixel.
  std::istringstream header(gray);
  std::string magic;
  int width = 0, height = 0, maxValue = 0;
  header >> magic >> width >> height >> maxValue;
  ASSERT_EQ(magic, "P5");
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  ASSERT_GE(gray.size(), pixels);
  // The pixels are taken from the end because the length of the text header varies with the
  // numbers in it. The check above keeps the subtraction from wrapping.
  const std::string data = gray.substr(gray.size() - pixels);
  // Where char is signed, a white pixel of 255 would read as -1 and count as dark without the
  // cast.
  const size_t dark = static_cast<size_t>(std::count_if(data.begin(), data.end(),
                                                        [](char v) { return static_cast<unsigned char>(v) < 128; }));
  // More than one pixel in a hundred must be dark, about 1560 of them at this size.
  EXPECT_GT(dark, pixels / 100) << "the page is blank";

  ASSERT_EQ(qtest::RunTool("pdftotext '" + cover + "' '" + Native("page.txt") + "'"), 0);
  const std::string text = ReadBytes(Native("page.txt"));
  // Short phrases, so that a line break in the extracted text is less likely to split one.
  for (const char* words : {"This document is protected", "Quelt Vavuzo", "Quelt PDF Editor"}) {
    EXPECT_TRUE(Contains(text, words)) << words;
  }
}

}  // namespace
