// Protected saves of real PDFs through the host, end to end: a policy of the
// RMS client stand-in, the encrypting save wrapped into a cover in both forms
// and under both filters, the cover opened as an authorised reader through
// the file handler and the security handler, a document opened from a cover
// saved again into the same cover, and protection removed. Every cover is a
// sound PDF that any viewer shows as the notice page; its first page is
// rendered into the test's folder for a person to look at (the state folder
// stays after the run with QUELT_KEEP_TEST_STATE=1).
//
// The client, once loaded, stays in its process; the cases run in forked
// children.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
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
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/module.h"
#include "win32/paths.h"

namespace {

using rmstest::kAuthor;
using rmstest::kReader;
using rmstest::SetUser;

// Started once for the suite in the parent process and stopped after its last case; the forked
// children inherit the object and take its licensingUrl to make their licences.
rmstest::Services g_services;

constexpr int kPages = 3;

// One expected cover. The classic flag decides which of the fields below ExpectEntries compares;
// those of the other kind stay empty or zero in the table and are not looked at.
struct Form {
  const char* name;
  bool classic;
  // Goes through EncryptOpenDocument into both the encryption dictionary and the stream state, so
  // the filter that is named and the format of the streams agree.
  int32_t ownFilter;
  // What the new cover says of itself.
  int kind;
  const char* type;  // classic
  int version;       // classic
  const char16_t* filterName;  // embedded
  float filterVersion;         // embedded
  const char16_t* fileName;    // embedded
};

// The name is the stem of every file a case writes, so it must be unique: all forms of a case
// share one folder. The order counts too, since the last case picks entries 0 and 3 by index.
const Form kForms[] = {
    {"classic-own", true, 1, 1, "QueltRMSV2", 2, u"", 0, u""},
    {"classic-microsoft", true, 0, 1, "MicrosoftIRMServices", 1, u"", 0, u""},
    {"embedded-own", false, 1, 2, "", 0, u"QueltRMS", 4.0f, u"QueltIRMServices Protected PDF.pdf"},
    {"embedded-microsoft", false, 0, 2, "", 0, u"MicrosoftIRMServices", 2.0f,
     u"MicrosoftIRMServices Protected PDF.pdf"},
};

// Pages count from 1 here, as MakePlainPdf writes them, so the result can be compared whole with
// QpdfPageContents.
std::vector<std::string> OriginalContents() {
  std::vector<std::string> contents;
  for (int i = 1; i <= kPages; ++i) contents.push_back(covertest::PageText(i));
  return contents;
}

// The caller must make sure that four bytes follow `at`. The inner cast to uint8_t prevents sign
// extension where char is signed: 0x89 would otherwise become 0xFFFFFF89 and spoil the higher
// bytes. Bytes 00 00 01 2C give 300.
uint32_t BigEndian(const std::string& bytes, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
}

// The share of pixels of an 8-bit grey or RGB(A) PNG that are not white;
// -1 when the file is not such a PNG.
double InkedShare(const std::string& path) {
  const std::string png = rmstest::ReadFile(path);
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return -1;
  uint32_t width = 0, height = 0;
  int channels = 0;
  std::string compressed;
  // A PNG chunk is a four-byte length, a four-byte type, the data and a four-byte checksum, which
  // is why the step is 12 + length. The checksum is skipped, not verified.
  for (size_t at = 8; at + 8 <= png.size();) {
    const uint32_t length = BigEndian(png, at);
    const std::string type = png.substr(at + 4, 4);
    // Without this test substr would quietly return fewer bytes than the chunk states.
    if (at + 12 + length > png.size()) return -1;
    const std::string data = png.substr(at + 8, length);
    if (type == "IHDR") {
      width = BigEndian(data, 0);
      height = BigEndian(data, 4);
      if (data[8] != 8) return -1;
      switch (data[9]) {
        case 0: channels = 1; break;
        case 2: channels = 3; break;
        case 6: channels = 4; break;
        default: return -1;
      }
    } else if (type == "IDAT") {
      // The IDAT chunks are slices of a single zlib stream, so they are joined before anything is
      // inflated.
      compressed += data;
    }
    at += 12 + length;
  }
  if (!width || !height || !channels) return -1;
  const size_t stride = static_cast<size_t>(width) * static_cast<size_t>(channels);
  // Each row is led by one filter byte. A picture of 340 x 440 RGB pixels has a stride of 1020 and
  // so 1021 * 440 = 449240 raw bytes.
  std::vector<uint8_t> raw((stride + 1) * height);
  uLongf rawSize = static_cast<uLongf>(raw.size());
  // rawSize goes in as the capacity and comes back as the number of bytes written; a stream that
  // inflates to less than the header promises is rejected as well.
  if (uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(compressed.data()),
                 static_cast<uLong>(compressed.size())) != Z_OK ||
      rawSize != raw.size())
    return -1;
  // PNG filters treat the row above the first one as all zeros, hence the initial value.
  std::vector<uint8_t> previous(stride, 0), row(stride);
  size_t inked = 0;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t filter = raw[y * (stride + 1)];
    const uint8_t* in = &raw[y * (stride + 1) + 1];
    for (size_t x = 0; x < stride; ++x) {
      // The neighbours are already decoded bytes of the same channel: a to the left, b above, c
      // above left. One pixel back is `channels` bytes back, and left of the row's edge counts as
      // 0.
      const int a = x >= static_cast<size_t>(channels) ? row[x - static_cast<size_t>(channels)] : 0;
      const int b = previous[x];
      const int c = x >= static_cast<size_t>(channels) ? previous[x - static_cast<size_t>(channels)] : 0;
      int predictor = 0;
      switch (filter) {
        case 0: predictor = 0; break;
        case 1: predictor = a; break;
        case 2: predictor = b; break;
        case 3: predictor = (a + b) / 2; break;
        case 4: {
          const int p = a + b - c;
          const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          // The Paeth rule takes the neighbour nearest to a + b - c, with ties going to a, then b.
          // For a = 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and b is
          // chosen.
          predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default: return -1;
      }
      // The sum is meant to wrap modulo 256: 200 plus a predictor of 100 is stored as 44.
      row[x] = static_cast<uint8_t>(in[x] + predictor);
    }
    for (uint32_t px = 0; px < width; ++px) {
      const uint8_t* pixel = &row[static_cast<size_t>(px) * static_cast<size_t>(channels)];
      // Alpha is left out of the test, so only colour decides. One component below 240 is enough
      // to count the pixel: (255, 255, 239) is inked, (240, 240, 240) is white.
      const int colour = std::min(channels, 3);
      if (std::any_of(pixel, pixel + colour, [](uint8_t v) { return v < 240; })) ++inked;
    }
    previous = row;
  }
  // Width is converted first so that the product is formed in double and cannot overflow 32 bits.
  return static_cast<double>(inked) / (static_cast<double>(width) * height);
}

std::string Lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // the bytes of UTF-8 text would be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return text;
}

class CoverEndToEndTest : public qtest::PluginTest {
 protected:
  static void SetUpTestSuite() {
    // The tool is found beside the test's own executable, whatever the working directory is.
    const std::string admin =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "msipcadmin").string();
    ASSERT_TRUE(g_services.Start("cover-e2e", admin));
    qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
  }
  static void TearDownTestSuite() { g_services.Stop(); }

  void SetUp() override {
    qtest::PluginTest::SetUp();
    // A forked child starts as a copy of this process, so a client loaded here would already be
    // present in every child.
    ASSERT_EQ(GetModuleHandleW(u"MSIPC.dll"), nullptr) << "the client must only ever be loaded in child processes";
    qw::SetSetting("HOST_NAME", "localhost");
    folder_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    // Protect stores administrator values through ApplyPreferences. They are deleted before the
    // preferences are read again, so that theApp reads a state without them.
    covertest::ClearAdminValues();
    theApp.LoadAdminPreferences();
    qtest::PluginTest::TearDown();
  }

  // Native and Win name the same file in two notations: the first for qpdf, the command-line tools
  // and direct reads, the second for calls into the host.
  std::string Native(const std::string& name) const { return folder_ + "/" + name; }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(Native(name)); }

  // In the child: the client, the plug-in's tables registered as Init
  // registers them, and the author's licence granting the reader `rights`.
  void StartChild(const std::vector<std::u16string>& rights) {
    // This must come first, because making the licence and getting the author's key both need the
    // loaded client.
    covertest::StartPluginAsInit();
    licence_ = std::make_unique<rmstest::Licence>();
    rmstest::MakeLicence(g_services.licensingUrl, rights, *licence_);
    key_ = rmstest::AuthorKey(licence_->bytes);
    ASSERT_NE(key_, nullptr);
  }

  // The author protects a fresh plain file into the cover `cover`.
  void Protect(const Form& form, const std::string& cover) {
    covertest::Preferences prefs;
    // The administrator's value picks the form of the cover, 1 for classic and 2 for embedded,
    // while ownFilter picks the filter separately. ApplyPreferences clears the values of the
    // previous form before it sets this one.
    prefs.useMicrosoftIrmV1 = form.classic ? 1 : 2;
    covertest::ApplyPreferences(prefs);
    const std::string plain = std::string(form.name) + "-plain.pdf";
    covertest::MakePlainPdf(Native(plain), kPages);
    // Needed on every call: the previous round of a case's loop may have ended with the reader as
    // the user.
    SetUser(kAuthor);
    HostDocument doc = HostDocOpen(Win(plain).c_str(), nullptr, FALSE, FALSE);
    ASSERT_NE(doc, nullptr);
    // EncryptPdf reports success as 1, unlike HostDocSaveAs and RemoveEncryption, which the cases
    // below expect to return 0.
    ASSERT_EQ(covertest::EncryptOpenDocument(doc, Win(cover), licence_->bytes, key_, form.ownFilter), 1);
    HostDocClose(doc, 0, 0, 0);
    EXPECT_TRUE(covertest::FilesContaining(folder_, ".temp").empty());
  }

  // Opens `name` as `user` through the host; checks the pages against the
  // original and answers the Info title (the caller closes the document).
  HostDocument OpenAs(const char16_t* user, const std::string& name) {
    SetUser(user);
    HostDocument doc = HostDocOpen(Win(name).c_str(), nullptr, FALSE, FALSE);
    // Only EXPECT_ checks fit here, since a gtest ASSERT_ cannot be used in a function that
    // returns a value. The null goes back to the caller, which asserts on it before going on.
    EXPECT_NE(doc, nullptr) << name;
    if (!doc) return nullptr;
    EXPECT_TRUE(HostDocIsSecured(doc));
    HostPdfDoc pdf = HostDocGetPdfDoc(doc);
    EXPECT_EQ(HostPdfDocGetPageCount(pdf), kPages);
    for (int i = 0; i < kPages; ++i) EXPECT_EQ(rmstest::PageContent(pdf, i), covertest::PageText(i + 1)) << i;
    return doc;
  }

  std::string Title(HostDocument doc) {
    // DictString answers an empty string for a missing dictionary or entry, so a lost title shows
    // up as a failed comparison.
    return covertest::DictString(HostPdfDocGetInfo(HostDocGetPdfDoc(doc)), "Title");
  }

  // What any viewer shows: a sound PDF whose first page is the notice.
  void ExpectViewerSeesTheNotice(const std::string& cover) {
    EXPECT_EQ(qtest::QpdfCheck(Native(cover)), 0) << qtest::ToolOutput("qpdf --check '" + Native(cover) + "'");
    // Cuts the four characters of ".pdf", so the cover's name must end in them: "classic-own.pdf"
    // gives "classic-own".
    const std::string stem = Native(cover.substr(0, cover.size() - 4));
    // With -singlefile pdftoppm adds no page number, so the picture is exactly the stem plus
    // ".png", the path read next.
    qtest::RunTool("pdftoppm -png -r 40 -f 1 -l 1 -singlefile '" + Native(cover) + "' '" + stem + "'");
    const double inked = InkedShare(stem + ".png");
    // Also catches a picture that is missing or not readable, for which InkedShare returns -1.
    EXPECT_GT(inked, 0.002) << "the rendered page " << stem << ".png is blank";
    EXPECT_LT(inked, 0.98) << "the rendered page " << stem << ".png is one colour";
    const std::string text = qtest::ToolOutput("pdftotext -f 1 -l 1 '" + Native(cover) + "' -");
    // The built-in page is in English or, for the host's default regional
    // edition, in Chinese; both name the product that opens the document.
    const bool notice = Lower(text).find("protected") != std::string::npos ||
                        text.find("\u53d7\u4fdd\u62a4") != std::string::npos;  // "protected"
    EXPECT_TRUE(notice) << text;
    EXPECT_NE(text.find("Quelt Vavuzo"), std::string::npos) << text;
    EXPECT_EQ(text.find("Original page"), std::string::npos) << "the viewer sees the notice, not the content";
  }

  void ExpectEntries(const covertest::CoverInfo& cover, const Form& form) {
    // Checked for both forms, because ReadCover fills only the fields that belong to the kind it
    // found and leaves the others at their defaults.
    EXPECT_EQ(cover.kind, form.kind);
    if (form.classic) {
      EXPECT_EQ(cover.type, form.type);
      EXPECT_EQ(cover.version, form.version);
      EXPECT_GT(cover.wrapperOffset, 0);
    } else {
      EXPECT_EQ(cover.filterName, form.filterName);
      EXPECT_FLOAT_EQ(cover.filterVersion, form.filterVersion);
      EXPECT_EQ(cover.fileName, form.fileName);
      EXPECT_GT(cover.payloadSize, 0u);
    }
  }

  std::string folder_;
  // Created only inside the child, after the client is loaded. Its bytes serve every Protect call
  // of a case, so it has to outlive the loop over the forms.
  std::unique_ptr<rmstest::Licence> licence_;
  // Obtained in StartChild and shared by all forms of a case; each case closes it once, after its
  // loop.
  IPC_KEY_HANDLE key_ = nullptr;
};

TEST_F(CoverEndToEndTest, EveryFormAndFilterGivesACoverTheReaderOpensThroughTheHost) {
  // The body works on the child's copy of the fixture: what it stores in licence_ and key_ does
  // not reach the parent.
  qtest::InFreshProcess([this] {
    StartChild({u"VIEW"});
    for (const Form& form : kForms) {
      SCOPED_TRACE(form.name);
      const std::string cover = std::string(form.name) + ".pdf";
      Protect(form, cover);
      const covertest::CoverInfo info = covertest::ReadCover(Win(cover));
      ExpectEntries(info, form);
      if (form.classic) {
        // The payload stands unchanged before the cover.
        const std::string bytes = rmstest::ReadFile(Native(cover));
        EXPECT_EQ(bytes.compare(0, 5, "%PDF-"), 0);
        // The offset recorded in the Wrapper dictionary counts from the start of the file and must
        // land on the cover's own PDF header, the second one in the file.
        EXPECT_EQ(bytes.compare(static_cast<size_t>(info.wrapperOffset), 4, "%PDF"), 0);
      }
      ExpectViewerSeesTheNotice(cover);

      // Counted before the open, so the check after the close is relative and does not require the
      // arrays to be empty.
      const int32_t records = theApp.GetFileRecordCount();
      const int32_t contexts = theApp.GetDocContextCount();
      HostDocument doc = OpenAs(kReader, cover);
      ASSERT_NE(doc, nullptr);
      EXPECT_EQ(Title(doc), "Plain title");
      HostDocClose(doc, 0, 0, 0);
      EXPECT_EQ(theApp.GetFileRecordCount(), records) << "the close removes the record";
      EXPECT_EQ(theApp.GetDocContextCount(), contexts);
    }
    rmsclient::IpcCloseHandle(key_);
  });
}

TEST_F(CoverEndToEndTest, ADocumentOpenedFromACoverSavesIntoTheSameCoverWithANewPayload) {
  qtest::InFreshProcess([this] {
    StartChild({u"VIEW"});
    for (const Form& form : kForms) {
      SCOPED_TRACE(form.name);
      const std::string cover = std::string(form.name) + ".pdf";
      Protect(form, cover);
      const covertest::CoverInfo before = covertest::ReadCover(Win(cover));
      // qpdf reads the outer file here, so this is the notice page and not the protected content.
      // It is the baseline for both saves below.
      const std::vector<std::string> coverPages = covertest::QpdfPageContents(Native(cover));

      HostDocument doc = OpenAs(kAuthor, cover);
      ASSERT_NE(doc, nullptr);
      CHostByteString title("Saved again", -1);
      HostPdfDictSetAtString(HostPdfDocGetInfo(HostDocGetPdfDoc(doc)), "Title", title);
      // The title was written straight into the Info dictionary, so the document is marked as
      // changed explicitly before the save.
      HostDocSetModified(doc);
      const std::string resaved = std::string(form.name) + "-resaved.pdf";
      CHostWideString path(Win(resaved).c_str(), -1);
      ASSERT_EQ(HostDocSaveAs(doc, path, nullptr, nullptr, 0, 0), 0);
      HostDocClose(doc, 0, 0, 0);
      EXPECT_TRUE(covertest::FilesContaining(folder_, ".temp").empty());

      // The old cover's page and entries, around the new payload.
      const covertest::CoverInfo after = covertest::ReadCover(Win(resaved));
      ExpectEntries(after, form);
      // These six comparisons suit both forms: the fields that do not belong to the cover's kind
      // are empty or zero on both sides.
      EXPECT_EQ(after.type, before.type);
      EXPECT_EQ(after.version, before.version);
      EXPECT_EQ(after.application, before.application);
      EXPECT_EQ(after.description, before.description);
      EXPECT_EQ(after.filterName, before.filterName);
      EXPECT_EQ(after.fileName, before.fileName);
      EXPECT_EQ(covertest::QpdfPageContents(Native(resaved)), coverPages);
      ExpectViewerSeesTheNotice(resaved);

      HostDocument reread = OpenAs(kReader, resaved);
      ASSERT_NE(reread, nullptr);
      EXPECT_EQ(Title(reread), "Saved again");
      HostDocClose(reread, 0, 0, 0);

      // Saved over the file it came from.
      HostDocument again = OpenAs(kAuthor, resaved);
      ASSERT_NE(again, nullptr);
      CHostByteString third("Saved in place", -1);
      HostPdfDictSetAtString(HostPdfDocGetInfo(HostDocGetPdfDoc(again)), "Title", third);
      HostDocSetModified(again);
      // `path` still names the resaved file, from which `again` was opened, so source and target
      // are the same file.
      ASSERT_EQ(HostDocSaveAs(again, path, nullptr, nullptr, 0, 0), 0);
      HostDocClose(again, 0, 0, 0);
      ExpectEntries(covertest::ReadCover(Win(resaved)), form);
      // Compared with the page of the very first cover, so it must have survived two saves in a
      // row.
      EXPECT_EQ(covertest::QpdfPageContents(Native(resaved)), coverPages);
      EXPECT_EQ(qtest::QpdfCheck(Native(resaved)), 0);
      HostDocument inPlace = OpenAs(kReader, resaved);
      ASSERT_NE(inPlace, nullptr);
      EXPECT_EQ(Title(inPlace), "Saved in place");
      HostDocClose(inPlace, 0, 0, 0);
      EXPECT_TRUE(covertest::FilesContaining(folder_, ".temp").empty());
    }
    rmsclient::IpcCloseHandle(key_);
  });
}

TEST_F(CoverEndToEndTest, RemovingProtectionSavesAPlainPdfThatOpensWithoutAPassword) {
  qtest::InFreshProcess([this] {
    StartChild({u"VIEW"});
    // One classic cover with the own filter and one embedded cover with the Microsoft filter,
    // which covers each form and each filter once.
    for (const Form& form : {kForms[0], kForms[3]}) {
      SCOPED_TRACE(form.name);
      const std::string cover = std::string(form.name) + ".pdf";
      Protect(form, cover);
      HostDocument doc = OpenAs(kAuthor, cover);
      ASSERT_NE(doc, nullptr);
      RmsDocContext* context = nullptr;
      ASSERT_EQ(theApp.FindDocContext(doc, &context), 0);
      // Set on the record theApp keeps for this document, through the pointer it handed out,
      // before the encryption is removed and the file saved.
      context->protectionRemoved = 1;
      EXPECT_EQ(CQIPCFileEncryptor::RemoveEncryption(doc), 0);
      const std::string plain = std::string(form.name) + "-unprotected.pdf";
      CHostWideString path(Win(plain).c_str(), -1);
      ASSERT_EQ(HostDocSaveAs(doc, path, nullptr, nullptr, 0, 0), 0);
      HostDocClose(doc, 0, 0, 0);

      EXPECT_EQ(qtest::QpdfCheck(Native(plain)), 0);
      EXPECT_NE(qtest::ToolOutput("qpdf --show-encryption '" + Native(plain) + "'").find("not encrypted"),
                std::string::npos);
      // qpdf opens the file without being given a password, so equal contents show that the pages
      // themselves are stored in plain form.
      EXPECT_EQ(covertest::QpdfPageContents(Native(plain)), OriginalContents());
      // Zero also means that the host parsed the file: ReadCover leaves the kind at -1 when
      // parsing fails.
      EXPECT_EQ(covertest::ReadCover(Win(plain)).kind, 0) << "no cover around a plain file";
      EXPECT_TRUE(covertest::FilesContaining(folder_, ".temp").empty());
    }
    rmsclient::IpcCloseHandle(key_);
  });
}

}  // namespace
