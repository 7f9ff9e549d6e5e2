// The protect-save-open round trip over documents of many shapes: several
// pages, a font with an embedded font file, an image, Flate streams, Info
// strings, object streams and an incremental update. The saved file shows
// nothing of them in the clear, its structure is sound, the authorised
// reader reads back what the author wrote and a user without rights is
// refused.
//
// The client, once loaded, stays in its process; the cases run in a forked
// child.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <stdexcept>
#include <string>
#include <vector>

#include "FreshProcess.h"
#include "MsipcInstall.h"
#include "OutsideTools.h"
#include "PluginFixture.h"
#include "ProtectTestSupport.h"
#include "StateDir.h"
#include "rms/RmsClientLoader.h"
#include "rms/SecurityHandler.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/module.h"
#include "win32/paths.h"

namespace {

using rmstest::kReader;
using rmstest::kStranger;
using rmstest::SetUser;

rmstest::Services g_services;

std::string PageText(int page) { return "BT /F1 12 Tf 72 700 Td (PageMarker" + std::to_string(page) + ") Tj ET"; }
const std::string kImageText = "q 40 0 0 40 72 72 cm /Im1 Do Q";
const std::string kImageBytes = "ImageMarker01234";  // 4 x 4 grey samples
const std::string kFontBytes = "FontFileMarker: the glyph program's bytes";
const std::string kUpdatedText = "BT /F1 12 Tf 72 700 Td (UpdatedPageMarker) Tj ET";
const std::u16string kTitle = u"SecretTitle \u00e9t\u00e9";
const std::u16string kUpdatedTitle = u"UpdatedTitle";
const std::string kAuthorName = "AuthorMarker";
const std::string kUpdatedAuthor = "UpdatedAuthorMarker";
const std::string kSubject = "SubjectMarker (nested) \\ back";

// Every marker a fixture may hold; none may be readable in a protected file.
const char* const kMarkers[] = {"PageMarker", "ImageMarker", "FontFileMarker", "SecretTitle", "UpdatedTitle",
                                "AuthorMarker", "SubjectMarker"};

struct Shape {
  const char* name;
  int pages;
  bool font;           // a TrueType font with an embedded font file
  bool image;          // an image XObject drawn on the first page
  bool compress;       // Flate streams
  bool objectStreams;  // objects in object streams, cross-reference stream
  bool update;         // an update section replacing page 1's content and the Info
};

const Shape kShapes[] = {
    {"pages", 5, false, false, false, false, false}, {"font", 2, true, false, false, false, false},
    {"image", 2, false, true, false, false, false},  {"flate", 3, true, true, true, false, false},
    {"objstm", 3, true, true, true, true, false},    {"updated", 3, true, true, false, false, true},
};

std::string ExpectedContent(const Shape& shape, int index) {
  if (index == 0 && shape.update) return kUpdatedText;
  if (index == 0 && shape.image) return kImageText;
  return PageText(index + 1);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Appends an update section by hand with the objects `objects` (number and
// body) and a classic trailer that names `info` as the Info dictionary.
void AppendUpdate(std::string* bytes, const std::vector<std::pair<int, std::string>>& objects, int info) {
  QPDF base;
  base.processMemoryFile("base", bytes->data(), bytes->size());
  const int root = base.getTrailer().getKey("/Root").getObjectID();
  int size = base.getTrailer().getKey("/Size").getIntValueAsInt();
  const size_t mark = bytes->rfind("startxref");
  const long prev = std::strtol(bytes->c_str() + mark + 9, nullptr, 10);
  if (bytes->back() != '\n') *bytes += '\n';
  std::string table = "xref\n";
  for (const auto& [number, body] : objects) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", bytes->size());
    table += std::to_string(number) + " 1\n" + entry;
    *bytes += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    size = std::max(size, number + 1);
  }
  const size_t xref = bytes->size();
  *bytes += table + "trailer\n<< /Size " + std::to_string(size) + " /Root " + std::to_string(root) + " 0 R /Info " +
            std::to_string(info) + " 0 R /Prev " + std::to_string(prev) + " >>\nstartxref\n" + std::to_string(xref) +
            "\n%%EOF\n";
}

void MakeFixture(const Shape& shape, const std::string& path) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper helper(pdf);
  QPDFObjectHandle font;
  if (shape.font) {
    QPDFObjectHandle file = QPDFObjectHandle::newStream(&pdf, kFontBytes);
    file.getDict().replaceKey("/Length1", QPDFObjectHandle::newInteger(static_cast<long long>(kFontBytes.size())));
    QPDFObjectHandle descriptor = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /FontDescriptor /FontName /Demo /Flags 32 /FontBBox [0 0 1000 1000] /ItalicAngle 0 "
        "/Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 >>"));
    descriptor.replaceKey("/FontFile2", file);
    font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Font /Subtype /TrueType /BaseFont /Demo /FirstChar 32 /LastChar 32 /Widths [500] "
        "/Encoding /WinAnsiEncoding >>"));
    font.replaceKey("/FontDescriptor", descriptor);
  } else {
    font = QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  }
  for (int i = 0; i < shape.pages; ++i) {
    QPDFObjectHandle page =
        pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/Font", QPDFObjectHandle::newDictionary());
    resources.getKey("/Font").replaceKey("/F1", font);
    if (i == 0 && shape.image) {
      QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf, kImageBytes);
      image.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
      image.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
      image.getDict().replaceKey("/Width", QPDFObjectHandle::newInteger(4));
      image.getDict().replaceKey("/Height", QPDFObjectHandle::newInteger(4));
      image.getDict().replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
      image.getDict().replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
      resources.replaceKey("/XObject", QPDFObjectHandle::newDictionary());
      resources.getKey("/XObject").replaceKey("/Im1", image);
    }
    page.replaceKey("/Resources", resources);
    const std::string text = (i == 0 && shape.image) ? kImageText : PageText(i + 1);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, text));
    helper.addPage(page, false);
  }
  QPDFObjectHandle info = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
  pdf.getTrailer().replaceKey("/Info", info);
  // The title as UTF-16BE with its byte order mark.
  std::string utf16 = "\xFE\xFF";
  for (const char16_t c : kTitle) {
    utf16 += static_cast<char>(c >> 8);
    utf16 += static_cast<char>(c & 0xFF);
  }
  info.replaceKey("/Title", QPDFObjectHandle::newString(utf16));
  info.replaceKey("/Author", QPDFObjectHandle::newString(kAuthorName));
  info.replaceKey("/Subject", QPDFObjectHandle::newString(kSubject));
  {
    QPDFWriter writer(pdf, path.c_str());
    writer.setStaticID(true);
    writer.setCompressStreams(shape.compress);
    writer.setObjectStreamMode(shape.objectStreams ? qpdf_o_generate : qpdf_o_disable);
    writer.write();
  }
  if (!shape.update) return;

  // Page 1's content stream is replaced under its own number; the Info is
  // a new object.
  std::string bytes = rmstest::ReadFile(path);
  QPDF written;
  written.processMemoryFile("written", bytes.data(), bytes.size());
  QPDFObjectHandle firstPage = written.getAllPages().at(0);
  const int contents = firstPage.getKey("/Contents").getObjectID();
  const int size = written.getTrailer().getKey("/Size").getIntValueAsInt();
  AppendUpdate(&bytes,
               {{contents, "<< /Length " + std::to_string(kUpdatedText.size()) + " >>\nstream\n" + kUpdatedText +
                               "\nendstream"},
                {size, "<< /Title (UpdatedTitle) /Author (" + kUpdatedAuthor +
                           ") /Subject (SubjectMarker \\(nested\\) \\\\ back) >>"}},
               size);
  WriteFile(path, bytes);
}

// qpdf's copy of `in` to `out` with every stream kept as stored; its exit
// status, and its warnings in `diagnostics`.
int QpdfRewrite(const std::string& in, const std::string& out, std::string* diagnostics) {
  return qtest::RunTool(
      "qpdf --decode-level=none --stream-data=preserve --object-streams=disable '" + in + "' '" + out + "'",
      diagnostics);
}

// The stream at `keys` below the page, each key naming a dictionary but the
// last, which names the stream; its decoded bytes.
std::string StreamAt(PdfDict dict, const std::vector<const char*>& keys) {
  for (size_t i = 0; dict && i + 1 < keys.size(); ++i) dict = HostPdfDictGetDict(dict, keys[i]);
  PdfStream stream = dict ? HostPdfDictGetStream(dict, keys.back()) : nullptr;
  if (!stream) return "<no stream>";
  PdfStreamAcc acc = HostPdfStreamAccNew();
  std::string data;
  if (HostPdfStreamAccLoadAllData(acc, stream, 0, 0, 0))
    data.assign(reinterpret_cast<const char*>(HostPdfStreamAccGetData(acc)), HostPdfStreamAccGetSize(acc));
  HostPdfStreamAccDestroy(acc);
  return data;
}

std::string InfoString(HostPdfDoc pdf, const char* key) {
  PdfDict info = HostPdfDocGetInfo(pdf);
  CHostByteString text;
  if (!info || !HostPdfDictGetString(info, key, text)) return "<none>";
  return std::string(HostByteStringGetCStr(text), static_cast<size_t>(HostByteStringGetLength(text)));
}

std::u16string InfoText(HostPdfDoc pdf, const char* key) {
  PdfDict info = HostPdfDocGetInfo(pdf);
  CHostWideString text;
  if (!info || !HostPdfDictGetUnicodeText(info, key, text)) return u"<none>";
  return text.Text() ? text.Text() : u"";
}

bool HasMarker(const std::string& bytes) {
  for (const char* marker : kMarkers)
    if (bytes.find(marker) != std::string::npos) return true;
  return false;
}

bool HasMarker(const std::shared_ptr<Buffer>& buffer) {
  return HasMarker(std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize()));
}

// What qpdf itself reads of the protected file with its Encrypt key renamed
// (it knows only the standard filter): no stream decodes to, and no Info
// string holds, anything of the original.
void ExpectNothingReadable(const std::string& renamed) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.processMemoryFile("renamed", renamed.data(), renamed.size());
  int streams = 0;
  for (QPDFObjectHandle object : pdf.getAllObjects()) {
    if (!object.isStream()) continue;
    ++streams;
    EXPECT_FALSE(HasMarker(object.getRawStreamData())) << object.unparse();
    try {
      EXPECT_FALSE(HasMarker(object.getStreamData(qpdf_dl_all))) << object.unparse();
    } catch (const std::exception&) {
      // Ciphertext that no longer inflates reads as nothing.
    }
  }
  EXPECT_GT(streams, 0);
  QPDFObjectHandle info = pdf.getTrailer().getKey("/Info");
  ASSERT_TRUE(info.isDictionary());
  for (const char* key : {"/Title", "/Author", "/Subject"}) {
    QPDFObjectHandle value = info.getKey(key);
    ASSERT_TRUE(value.isString()) << key;
    EXPECT_FALSE(HasMarker(value.getStringValue())) << key;
    EXPECT_FALSE(HasMarker(value.getUTF8Value())) << key;
  }
}

class ProtectShapesTest : public qtest::PluginTest {
 protected:
  static void SetUpTestSuite() {
    const std::string admin =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "msipcadmin").string();
    ASSERT_TRUE(g_services.Start("protect-shapes", admin));
    qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
  }
  static void TearDownTestSuite() { g_services.Stop(); }

  void SetUp() override {
    qtest::PluginTest::SetUp();
    ASSERT_EQ(GetModuleHandleW(u"MSIPC.dll"), nullptr) << "the client must only ever be loaded in child processes";
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    ASSERT_NE(g_resourceProvider, nullptr);
    qw::SetSetting("HOST_NAME", "localhost");
    folder_ = qtest::MakeScratchDir("protect-shapes");
    table_.header.size = sizeof(SecurityHandlerCallbacks);
    FillSecurityHandlerCallbacks(&table_);
  }
  void TearDown() override {
    theApp.m_openHandOver = 0;
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    qtest::PluginTest::TearDown();
  }

  std::string Native(const std::string& name) const { return folder_ + "/" + name; }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(Native(name)); }

  // The host's open of a file a file handler has just taken.
  HostDocument OpenHandedOver(const std::string& name) {
    theApp.m_openHandOver = 1;
    return HostDocOpen(Win(name).c_str(), nullptr, FALSE, FALSE);
  }

  void CheckShape(const Shape& shape, BStr licence, IPC_KEY_HANDLE key) {
    const std::string name = shape.name;
    MakeFixture(shape, Native(name + ".pdf"));
    const std::string plain = rmstest::ReadFile(Native(name + ".pdf"));
    ASSERT_EQ(qtest::QpdfCheck(Native(name + ".pdf")), 0) << "the fixture is sound";
    if (!shape.objectStreams) {
      EXPECT_NE(plain.find("AuthorMarker"), std::string::npos) << "the fixture shows it";
    }
    if (!shape.compress) {
      EXPECT_NE(plain.find("PageMarker"), std::string::npos) << "the fixture shows it";
    }

    rmstest::ProtectFile(Win(name + ".pdf"), Win(name + "-protected.pdf"), licence, key);
    const std::string saved = rmstest::ReadFile(Native(name + "-protected.pdf"));
    ASSERT_FALSE(saved.empty());
    for (const char* marker : kMarkers) EXPECT_EQ(saved.find(marker), std::string::npos) << marker;

    // The structure is sound. qpdf knows only the standard filter, so it
    // reads a copy with the trailer's key renamed; its --check would also
    // parse the page contents, which are ciphertext to it, so the copy is
    // rewritten without decoding instead: every object read through the
    // cross-reference table, every stream's length confirmed, in silence.
    std::string renamed = saved;
    const size_t at = renamed.rfind("/Encrypt");
    ASSERT_NE(at, std::string::npos);
    ASSERT_GT(at, renamed.rfind("trailer"));
    renamed.replace(at, 8, "/Encrypx");
    WriteFile(Native(name + "-check.pdf"), renamed);
    std::string diagnostics;
    EXPECT_EQ(QpdfRewrite(Native(name + "-check.pdf"), Native(name + "-rewritten.pdf"), &diagnostics), 0)
        << diagnostics;
    EXPECT_EQ(diagnostics, "");
    ExpectNothingReadable(renamed);

    // The reader reads back what the author wrote.
    SetUser(kReader);
    HostDocument doc = OpenHandedOver(name + "-protected.pdf");
    ASSERT_NE(doc, nullptr);
    HostPdfDoc pdf = HostDocGetPdfDoc(doc);
    EXPECT_TRUE(HostDocIsSecured(doc));
    ASSERT_EQ(HostPdfDocGetPageCount(pdf), shape.pages);
    for (int i = 0; i < shape.pages; ++i) EXPECT_EQ(rmstest::PageContent(pdf, i), ExpectedContent(shape, i)) << i;
    PdfDict first = HostPdfDocGetPage(pdf, 0);
    if (shape.image) {
      EXPECT_EQ(StreamAt(first, {"Resources", "XObject", "Im1"}), kImageBytes);
    }
    if (shape.font) {
      EXPECT_EQ(StreamAt(first, {"Resources", "Font", "F1", "FontDescriptor", "FontFile2"}), kFontBytes);
    }
    EXPECT_EQ(InfoText(pdf, "Title"), shape.update ? kUpdatedTitle : kTitle);
    EXPECT_EQ(InfoString(pdf, "Author"), shape.update ? kUpdatedAuthor : kAuthorName);
    EXPECT_EQ(InfoString(pdf, "Subject"), kSubject);
    EXPECT_EQ(theApp.RemoveDocContext(doc), 0);
    HostDocClose(doc, 0, 0, 0);

    // A user without rights is refused.
    SetUser(kStranger);
    EXPECT_EQ(OpenHandedOver(name + "-protected.pdf"), nullptr);
  }

  SecurityHandlerCallbacks table_{};
  std::string folder_;
};

TEST_F(ProtectShapesTest, EveryShapeRoundTripsForTheReaderAndStaysUnreadableOtherwise) {
  qtest::InFreshProcess([this] {
    ASSERT_EQ(LoadMsipcClientLibrary(), S_OK);
    ASSERT_TRUE(theApp.LoadWebServiceLibrary());
    for (PtrArray* array : {&theApp.m_fileRecords, &theApp.m_docContexts, &theApp.m_contentViews})
      if (!*array) *array = HostPtrArrayNew();
    HostAppRegisterSecurityHandler("QueltRMS", &table_);
    rmstest::Licence licence;
    rmstest::MakeLicence(g_services.licensingUrl, {u"VIEW"}, licence);
    IPC_KEY_HANDLE key = rmstest::AuthorKey(licence.bytes);
    ASSERT_NE(key, nullptr);
    const int32_t contexts = theApp.GetDocContextCount();
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(shape.name);
      CheckShape(shape, licence.bytes, key);
      EXPECT_EQ(theApp.GetDocContextCount(), contexts) << "nothing is kept";
    }
    rmsclient::IpcCloseHandle(key);
  });
}

}  // namespace
