// Page content editing: text in the standard Times faces and images from a
// module's PNG resources land where they were placed (read back with the
// poppler tools), the page's own content still renders and its graphics
// state does not reach what was added, link annotations with URI actions
// join the page's /Annots, and the font metrics and matrices are exact.
#include <gtest/gtest.h>
#include <zlib.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "HostEntryTestSupport.h"
#include "OutsideTools.h"
#include "StateDir.h"
#include "host/host.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/resources.h"
#include "win32/settings.h"

namespace {

using namespace qhost;
using namespace hosttest;

// ---- A PNG written here byte by byte (stored rows, filter 0), so that the
// host's decoder is checked against an encoder of its own.
void Chunk(std::string* png, const char* type, const std::string& data) {
  // The length field counts the data alone, without the type or the checksum, so the empty IEND
  // chunk writes 0.
  const uint32_t length = static_cast<uint32_t>(data.size());
  // PNG numbers are big-endian, so the highest byte goes first: 13 becomes 00 00 00 0D.
  for (int shift = 24; shift >= 0; shift -= 8) *png += static_cast<char>((length >> shift) & 0xFF);
  // The checksum covers the type and the data but not the length, so these two are joined first.
  // The type must be exactly four characters.
  const std::string body = std::string(type, 4) + data;
  *png += body;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  for (int shift = 24; shift >= 0; shift -= 8) *png += static_cast<char>((crc >> shift) & 0xFF);
}
// Width x height RGBA: the left half opaque green, the right half transparent.
std::string MakePng(uint32_t width, uint32_t height) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  for (uint32_t value : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((value >> shift) & 0xFF);
  }
  // The explicit length keeps the zero bytes; without it the string would end after two. With
  // width and height this makes the 13 bytes an IHDR must have.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  Chunk(&png, "IHDR", header);
  std::string rows;
  for (uint32_t y = 0; y < height; ++y) {
    // Each row starts with its filter byte, so a row of 8 pixels takes 1 + 8 * 4 = 33 bytes and 8
    // rows take 264.
    rows += '\0';
    // Width 8 makes columns 0 to 3 green and 4 to 7 transparent. With an odd width the middle
    // column is transparent, as the half is rounded down.
    for (uint32_t x = 0; x < width; ++x) rows += x < width / 2 ? std::string("\x00\xC0\x00\xFF", 4) : std::string(4, '\0');
  }
  // compressBound gives the largest size the packed rows can need. compress then lowers size to
  // what it wrote, and the buffer is trimmed to that so no unused tail enters the chunk.
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
           static_cast<uLong>(rows.size()));
  packed.resize(size);
  Chunk(&png, "IDAT", packed);
  Chunk(&png, "IEND", "");
  return png;
}

// The program's resources of kind "PNG": a good picture (1228) and a damaged one (1229).
alignas(16) unsigned char g_blob[8192];
// Lays out header, two entries, their shared name and the two pictures in g_blob, and returns the
// number of bytes used. Nothing here checks the room: 96 bytes precede the good picture and 18
// follow it, so it may take at most 8192 - 114 = 8078 bytes.
size_t BuildBlob(const std::string& good) {
  const std::string bad = "\x89PNG\r\n\x1a\nnot really";
  std::memset(g_blob, 0, sizeof g_blob);
  qw::ResourceBlobHeader header{};
  std::memcpy(header.magic, qw::kResourceMagic, 8);
  header.count = 2;
  // Offsets count from the start of the blob. The header takes 16 bytes and the entries 2 * 32, so
  // the name is at 80 and the good picture at 96; the damaged one follows directly.
  const uint32_t name = 16 + 2 * 32, goodAt = name + 16, badAt = static_cast<uint32_t>(goodAt + good.size());
  header.size = static_cast<uint32_t>(badAt + bad.size());
  const qw::ResourceBlobEntry entries[2] = {
      {0, name, 1228, 0, 0, goodAt, static_cast<uint32_t>(good.size()), 0},
      {0, name, 1229, 0, 0, badAt, static_cast<uint32_t>(bad.size()), 0}};
  std::memcpy(g_blob, &header, sizeof header);
  std::memcpy(g_blob + 16, entries, sizeof entries);
  // Three UTF-16 units and the terminator make 8 bytes.
  std::memcpy(g_blob + name, u"PNG", 8);
  std::memcpy(g_blob + goodAt, good.data(), good.size());
  std::memcpy(g_blob + badAt, bad.data(), bad.size());
  return header.size;
}

// ---- The page drawn before: a red square, a word in a font of its own
// under /F1, and a q with a scaling cm that it never closes.
constexpr const char* kOriginal =
    "BT /F1 12 Tf 72 500 Td (Original) Tj ET q 1 0 0 rg 400 100 100 100 re f 3 0 0 3 0 0 cm";
// Writes two pages with the same content. The first has an annotation already; the second has none
// and is rotated, so the tests cover both ways of adding a link and a page box under rotation.
void MakeBase(const std::string& path) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper helper(pdf);
  // Both pages refer to this one font object, but their resource dictionaries are separate, so a
  // font added to the first page must not turn up on the second.
  QPDFObjectHandle font = pdf.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
  for (int i = 0; i < 2; ++i) {
    QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        i == 0 ? "<< /Type /Page /MediaBox [0 0 595 842] /Annots [ << /Type /Annot /Subtype /Text /Rect [0 0 10 10] "
                 "/Contents (Note) >> ] >>"
               : "<< /Type /Page /MediaBox [0 0 595 842] /Rotate 90 >>"));
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/Font", QPDFObjectHandle::newDictionary());
    resources.getKey("/Font").replaceKey("/F1", font);
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, kOriginal));
    // False appends the page at the end, which keeps the pages in loop order.
    helper.addPage(page, false);
  }
  QPDFWriter writer(pdf, path.c_str());
  // A fixed file ID keeps the output the same from run to run.
  writer.setStaticID(true);
  writer.write();
}

// Coordinates are in points with y growing downwards, so yMin is the upper edge. A coordinate
// missing from the tool's output is -1.
struct Word {
  std::string text;
  double xMin, yMin, xMax, yMax;
};
// Words of the first page, from pdftotext's boxes (y measured from the top).
std::vector<Word> Words(const std::string& pdf, const std::string& html) {
  // The paths are put in single quotes for the command line, so they must not contain one
  // themselves.
  EXPECT_EQ(qtest::RunTool("pdftotext -f 1 -l 1 -bbox '" + pdf + "' '" + html + "'"), 0);
  std::vector<Word> words;
  const std::string text = ReadFile(html);
  // Reads the first attribute of this name after from. For xMin="100.5" it skips the four letters
  // plus the equals sign and quote, and strtod stops at the closing quote.
  auto number = [&](size_t from, const char* key) {
    const size_t at = text.find(std::string(key) + "=\"", from);
    return at == std::string::npos ? -1.0 : std::strtod(text.c_str() + at + std::strlen(key) + 2, nullptr);
  };
  // Searching on from at + 1 finds the next word. The text is taken as it stands in the HTML, so a
  // character written there as an entity would stay one; the words looked up below contain none.
  for (size_t at = text.find("<word "); at != std::string::npos; at = text.find("<word ", at + 1)) {
    const size_t open = text.find('>', at), close = text.find("</word>", at);
    // Output cut off inside a word ends the search and keeps the words found so far.
    if (open == std::string::npos || close == std::string::npos) break;
    words.push_back({text.substr(open + 1, close - open - 1), number(at, "xMin"), number(at, "yMin"),
                     number(at, "xMax"), number(at, "yMax")});
  }
  return words;
}

// The first page rendered at 72 dpi: one pixel a point, rows from the top.
struct Raster {
  int width = 0, height = 0;
  std::string rgb;
  // Pixels are three bytes each, row after row: with a width of 595, (225, 492) starts at (492 *
  // 595 + 225) * 3 = 878895. Nothing checks the range, so callers compare width and height first.
  // The casts keep 255 from becoming -1 where char is signed.
  std::array<int, 3> At(int x, int y) const {
    const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
    return {static_cast<unsigned char>(rgb[at]), static_cast<unsigned char>(rgb[at + 1]),
            static_cast<unsigned char>(rgb[at + 2])};
  }
};
// With -singlefile the tool writes prefix.ppm without a page number, so the name to read back is
// known.
Raster Render(const std::string& pdf, const std::string& prefix) {
  EXPECT_EQ(qtest::RunTool("pdftoppm -r 72 -f 1 -singlefile '" + pdf + "' '" + prefix + "'"), 0);
  std::istringstream in(ReadFile(prefix + ".ppm"));
  std::string magic;
  int maxValue = 0;
  Raster raster;
  in >> magic >> raster.width >> raster.height >> maxValue;
  // Exactly one whitespace byte separates the header from the pixels. A formatted read would skip
  // further bytes that happen to look like whitespace, and shift the picture.
  in.get();
  raster.rgb.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  EXPECT_EQ(magic, "P6");
  EXPECT_EQ(raster.rgb.size(), static_cast<size_t>(raster.width) * static_cast<size_t>(raster.height) * 3);
  return raster;
}

// Gives a test a freshly written two-page document, opened in a running host. Tests edit it
// through the host's entries, save it under another name and examine the file with outside tools
// and qpdf.
class PageContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Host::Instance().Start();
    folder_ = qtest::MakeScratchDir("page");
    // The count is taken before the document is opened, so a bad release anywhere from here to
    // TearDown fails the test. A test that provokes an error on purpose must raise errors_ to
    // match.
    errors_ = Host::Instance().Handles().errors.size();
    MakeBase(Native("base.pdf"));
    // The file was written by its native path and is opened by the Windows form of the same path.
    doc_ = Get<entries::HostDocOpen>()(Win("base.pdf").c_str(), nullptr, FALSE, FALSE);
    // A failed assertion here skips the test body, but TearDown still runs.
    ASSERT_NE(doc_, nullptr);
    pdf_ = Get<entries::HostDocGetPdfDoc>()(doc_);
    ASSERT_NE(pdf_, nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(Host::Instance().Handles().errors.size(), errors_);
    Host::Instance().Shutdown();
  }

  std::string Native(const std::string& name) const { return folder_ + "/" + name; }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(Native(name)); }

  // Index 0 is the first page. The new page handle is loaded from the page's dictionary and parsed
  // before it is handed out; the caller releases it with HostPdfPageDestroy.
  PdfPage LoadPage(int index) {
    PdfPage page = Get<entries::HostPdfPageNew>()();
    Get<entries::HostPdfPageLoad>()(page, pdf_, Get<entries::HostPdfDocGetPage>()(pdf_, index), 1);
    Get<entries::HostPdfPageParseContent>()(page, 0);
    return page;
  }
  // The last position is asked for at each call, so repeated calls append in order. The page owns
  // the object afterwards and the caller must not release it.
  void Insert(PdfPage page, PageObject object) {
    Get<entries::HostPdfPageInsertObject>()(page, Get<entries::HostPdfPageGetLastObjectPosition>()(page), object);
  }
  // Returns the text as character codes of this font. The wide string is released here; the codes
  // belong to the caller.
  BStr Encode(PdfFont font, const std::u16string& text) {
    WStr wide = Get<entries::HostWideStringNewFromText>()(text.c_str(), static_cast<int32_t>(text.size()));
    BStr codes = Get<entries::HostPdfFontEncodeText>()(font, wide);
    Get<entries::HostWideStringDestroy>()(wide);
    return codes;
  }
  // Passing the length keeps zero bytes in the copy. The handle stays with the caller.
  std::string Bytes(BStr text) {
    return std::string(Get<entries::HostByteStringGetCStr>()(text),
                       static_cast<size_t>(Get<entries::HostByteStringGetLength>()(text)));
  }
  PdfColor Rgb(int r, int g, int b) {
    ColorSpace rgb = Get<entries::HostColorSpaceGetStock>()(2);
    // Starts at -1, outside the range of a colour component, until SetRGB fills all three. Levels
    // go in as 0 to 255 and end up as 0 to 1: (0, 0, 255) is written to the page as "0 0 1 rg".
    float components[3] = {-1, -1, -1};
    Get<entries::HostColorSpaceSetRGB>()(rgb, components, r, g, b);
    PdfColor color = Get<entries::HostPdfColorNew>()();
    Get<entries::HostPdfColorSetValue>()(color, rgb, components, 3);
    return color;
  }
  // Codes mean something only in the font that made them, so font must be the one set in state.
  // The codes are released once the object has its text; state and color remain the caller's and
  // can serve several objects.
  void AddText(PdfPage page, TextState state, PdfColor color, PdfFont font, const std::u16string& text, float x,
               float y) {
    TextObject object = Get<entries::HostTextObjectNew>()();
    Get<entries::HostTextObjectSetTextState>()(object, state);
    Get<entries::HostPageObjectSetFillColor>()(object, color);
    BStr codes = Encode(font, text);
    Get<entries::HostTextObjectSetText>()(object, codes);
    Get<entries::HostByteStringDestroy>()(codes);
    Get<entries::HostTextObjectSetPosition>()(object, x, y);
    Insert(page, object);
  }
  // The steps of a link annotation as the plug-in takes them.
  // With `targetLate` the action's target is set once its dictionary is indirect.
  BOOL AddLink(PdfPage page, RectF rect, const std::string& uri, bool targetLate = false) {
    PdfDict annot = Get<entries::HostPdfDictNew>()();
    Get<entries::HostPdfDictSetAtRect>()(annot, "Rect", rect);
    Get<entries::HostPdfDictSetAtName>()(annot, "Subtype", "Link");
    Get<entries::HostPdfDictSetAtInteger>()(annot, "F", 4);
    Get<entries::HostPdfDictSetAtInteger>()(annot, "Rotate", 0);
    if (!Get<entries::HostPdfDictKeyExist>()(annot, "BS")) {
      PdfDict border = Get<entries::HostPdfDictNew>()();
      Get<entries::HostPdfDictSetAt>()(annot, "BS", reinterpret_cast<PdfObject>(border), pdf_);
      // The annotation holds the dictionary now, so the creating handle is let go and the
      // dictionary is fetched again below to be changed in place.
      Get<entries::HostPdfObjectRelease>()(reinterpret_cast<PdfObject>(border));
    }
    PdfDict border = Get<entries::HostPdfDictGetDict>()(annot, "BS");
    Get<entries::HostPdfDictSetAtInteger>()(border, "W", 0);
    // As an indirect object the annotation has a number, by which the page's array refers to it.
    // Later changes through annot still reach the saved file, as /A and /P are set after this.
    const uint32_t annotNumber = Get<entries::HostPdfDocAddObject>()(pdf_, reinterpret_cast<PdfObject>(annot));
    EXPECT_NE(annotNumber, 0u);
    PdfAction action = Get<entries::HostPdfActionNew>()(pdf_, 6);
    BStr target = Get<entries::HostByteStringNewFromText>()(uri.c_str(), static_cast<int32_t>(uri.size()));
    if (!targetLate) Get<entries::HostPdfActionSetURI>()(action, target);
    const uint32_t actionNumber =
        Get<entries::HostPdfDocAddObject>()(pdf_, reinterpret_cast<PdfObject>(Get<entries::HostPdfActionGetDict>()(action)));
    if (targetLate) Get<entries::HostPdfActionSetURI>()(action, target);
    Get<entries::HostByteStringDestroy>()(target);
    // The link refers to the action by number, so the action's wrapper can be released next while
    // its dictionary stays in the document.
    Get<entries::HostPdfDictSetAtReference>()(annot, "A", pdf_, actionNumber);
    Get<entries::HostPdfActionDestroy>()(action);
    PdfDict pageDict = Get<entries::HostPdfPageGetDict>()(page);
    BOOL added = FALSE;
    if (pageDict) {
      Get<entries::HostPdfDictSetAtReferenceTo>()(annot, "P", pdf_, pageDict);
      // The base document's first page has an array, which gets one more item. Its second page has
      // none, so a new one is stored in the page, released and fetched again, like the border
      // above.
      PdfArray annots = Get<entries::HostPdfDictGetArray>()(pageDict, "Annots");
      if (!annots) {
        annots = Get<entries::HostPdfArrayNew>()();
        Get<entries::HostPdfDictSetAtArray>()(pageDict, "Annots", annots);
        Get<entries::HostPdfObjectRelease>()(reinterpret_cast<PdfObject>(annots));
        annots = Get<entries::HostPdfDictGetArray>()(pageDict, "Annots");
      }
      Get<entries::HostPdfArrayAddReference>()(annots, pdf_, annotNumber);
      added = TRUE;
    }
    // Gives up this function's own handle; the document keeps the numbered object. This runs
    // whether or not the link was added.
    Get<entries::HostPdfObjectRelease>()(reinterpret_cast<PdfObject>(annot));
    return added;
  }
  // SaveAs reports success as 0, and qpdf then checks the file's structure. The native path is
  // returned, since the outside tools read it by that name.
  std::string Save(const std::string& name) {
    WStr path = Get<entries::HostWideStringNewFromText>()(Win(name).c_str(), -1);
    EXPECT_EQ(Get<entries::HostDocSaveAs>()(doc_, path, nullptr, nullptr, 0, 0), 0);
    Get<entries::HostWideStringDestroy>()(path);
    EXPECT_EQ(qtest::QpdfCheck(Native(name)), 0);
    return Native(name);
  }

  std::string folder_;
  size_t errors_ = 0;
  HostDocument doc_ = nullptr;
  HostPdfDoc pdf_ = nullptr;
};

TEST_F(PageContentTest, FontsMeasureAsTheirMetricsSay) {
  PdfFontEncoding encoding = Get<entries::HostPdfFontEncodingNew>()(1);
  ASSERT_NE(encoding, nullptr);
  PdfFont bold = Get<entries::HostPdfDocAddFont>()(pdf_, "Times-Bold", encoding);
  PdfFont regular = Get<entries::HostPdfDocAddFont>()(pdf_, "TimesNewRoman", encoding);
  ASSERT_NE(bold, nullptr);
  ASSERT_NE(regular, nullptr);
  EXPECT_NE(bold, regular);
  // Asking again for the same face and encoding gives the same font, not a second one.
  EXPECT_EQ(Get<entries::HostPdfDocAddFont>()(pdf_, "Times-Bold", encoding), bold);
  EXPECT_EQ(Get<entries::HostPdfDocAddFont>()(pdf_, "NoSuchFace", encoding), nullptr);
  EXPECT_EQ(Get<entries::HostPdfFontEncodingNew>()(7), nullptr);

  // "here " in Times-Bold: h 556, e 444, r 444, e 444, space 250.
  BStr here = Encode(bold, u"here ");
  EXPECT_EQ(Bytes(here), "here ");
  EXPECT_EQ(Get<entries::HostPdfFontGetStringWidth>()(bold, here), 2138);
  // Widths are in thousandths of the font size, so at 8 points the word with its space is 17.104
  // wide. The link test below uses this as the width of its rectangle.
  EXPECT_NEAR(Get<entries::HostPdfFontGetStringWidth>()(bold, here) / 1000.0 * 8, 17.104, 1e-9);
  Get<entries::HostByteStringDestroy>()(here);

  struct Case {
    PdfFont font;
    uint32_t unicode;
    uint32_t code;
    int32_t width;
  };
  // The codes are those of WinAnsi: the euro sign moves from 0x20AC to 0x80 and the curly
  // apostrophe from 0x2019 to 0x92, while 0xE9 stays. U+4E2D has no code and gives 0, with width
  // 0.
  const Case cases[] = {{regular, u' ', 32, 250},   {bold, u' ', 32, 250},     {regular, u'W', 'W', 944},
                        {bold, u'W', 'W', 1000},    {regular, 0x20AC, 0x80, 500}, {regular, 0x00E9, 0xE9, 444},
                        {regular, 0x2019, 0x92, 333}, {regular, 0x4E2D, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unicode);
    const uint32_t code = Get<entries::HostPdfFontCharCodeFromUnicode>()(c.font, c.unicode);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(Get<entries::HostPdfFontGetCharWidth>()(c.font, code), c.width);
  }
  EXPECT_EQ(Get<entries::HostPdfFontGetAscent>()(regular), 683);
  EXPECT_EQ(Get<entries::HostPdfFontGetDescent>()(regular), -217);
  EXPECT_GT(Get<entries::HostPdfFontGetAscent>()(bold), 650);
  EXPECT_LT(Get<entries::HostPdfFontGetDescent>()(bold), -150);

  // Characters outside WinAnsi become "?", a surrogate pair one of them.
  BStr mixed = Encode(regular, u"caf\u00e9 \u20ac \u4e2d\U0001F600.");
  // U+4E2D gave code 0 in the single lookup above; encoding a text puts a question mark in its
  // place instead of dropping it.
  EXPECT_EQ(Bytes(mixed), "caf\xe9 \x80 ??.");
  Get<entries::HostByteStringDestroy>()(mixed);
  Get<entries::HostPdfFontEncodingDestroy>()(encoding);
}

TEST_F(PageContentTest, TextImagesAndLinksLandWhereTheyWerePlaced) {
  // The open document's view holds its shown page; only this test's own
  // handles must be gone at the end.
  auto live = [] { return Host::Instance().Handles().live; };
  // A copy of the counts, so later changes in the host do not alter it.
  auto before = live();
  const std::string png = MakePng(8, 8);
  const size_t size = BuildBlob(png);
  qw::RegisterModuleResources(g_blob, g_blob, size);
  HMODULE program = GetModuleHandleW(nullptr);
  EXPECT_EQ(Get<entries::HostBitmapLoadResource>()(program, 1229), nullptr);  // damaged
  EXPECT_EQ(Get<entries::HostBitmapLoadResource>()(program, 1227), nullptr);  // missing
  HostBitmap bitmap = Get<entries::HostBitmapLoadResource>()(program, 1228);
  // The bitmap's size is read and its pixels are used after this, so loading must have taken what
  // it needs from the blob. Standing before the assertion, it also runs when the load failed.
  qw::UnregisterModuleResources(g_blob);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(Get<entries::HostBitmapGetWidth>()(bitmap), 8);
  EXPECT_EQ(Get<entries::HostBitmapGetHeight>()(bitmap), 8);

  PdfPage page = LoadPage(0);
  const RectF box = Get<entries::HostPdfPageGetBBox>()(page);
  EXPECT_EQ(box.right, 595.0f);
  EXPECT_EQ(box.top, 842.0f);

  PdfFontEncoding encoding = Get<entries::HostPdfFontEncodingNew>()(1);
  PdfFont bold = Get<entries::HostPdfDocAddFont>()(pdf_, "Times-Bold", encoding);
  PdfFont regular = Get<entries::HostPdfDocAddFont>()(pdf_, "TimesNewRoman", encoding);
  TextState boldState = Get<entries::HostTextStateNew>()();
  Get<entries::HostTextStateSetFont>()(boldState, bold);
  Get<entries::HostTextStateSetFontSize>()(boldState, 8);
  TextState regularState = Get<entries::HostTextStateNew>()();
  Get<entries::HostTextStateSetFont>()(regularState, regular);
  Get<entries::HostTextStateSetFontSize>()(regularState, 12);
  PdfColor black = Rgb(0, 0, 0);
  PdfColor blue = Rgb(0, 0, 255);

  // An image 100 points square at (200, 300), then two words and a word with
  // the characters a literal string escapes.
  ImageObject image = Get<entries::HostImageObjectNew>()();
  PdfImage xobject = Get<entries::HostPdfImageNew>()(pdf_);
  Get<entries::HostPdfImageSetBitmap>()(xobject, bitmap, 0, 0);
  Get<entries::HostImageObjectSetImage>()(image, xobject);
  // An image fills the unit square, so this matrix spreads it over x 200 to 300 and y 300 to 400.
  // Its opaque left half ends at x = 250.
  const Matrix place{100, 0, 0, 100, 200, 300};
  Get<entries::HostImageObjectSetMatrix>()(image, &place);
  Insert(page, image);
  AddText(page, boldState, blue, bold, u"here ", 100, 700);
  AddText(page, regularState, black, regular, u"Website", 150, 650);
  AddText(page, regularState, black, regular, u"a(b)c\\", 300, 650);
  EXPECT_TRUE(AddLink(page, RectF{100, 700, 117.104f, 707.2f}, "https://example.test/go.php?title=redaction_quelt"));
  // Must come before the page is destroyed, because the inserted objects belong to the page and
  // are not yet in its content. The link went straight into the page's dictionary, which is why
  // the second page below needs no such call.
  Get<entries::HostPdfPageGenerateContent>()(page);
  Get<entries::HostPdfPageDestroy>()(page);

  // A page without annotations gets an array of its own.
  PdfPage second = LoadPage(1);
  const RectF turned = Get<entries::HostPdfPageGetBBox>()(second);  // the unrotated box
  EXPECT_EQ(turned.right, 595.0f);
  EXPECT_EQ(turned.top, 842.0f);
  EXPECT_TRUE(AddLink(second, RectF{1, 2, 3, 4}, "https://example.test/second", true));
  Get<entries::HostPdfPageDestroy>()(second);

  // These handles, and the bitmap, are released before the save, so the document must already hold
  // what it needs from them.
  for (TextState state : {boldState, regularState}) Get<entries::HostTextStateDestroy>()(state);
  for (PdfColor color : {black, blue}) Get<entries::HostPdfColorDestroy>()(color);
  Get<entries::HostPdfFontEncodingDestroy>()(encoding);
  Get<entries::HostBitmapDestroy>()(bitmap);
  const std::string saved = Save("saved.pdf");

  // The words, where they were put (boxes measured from the top of the page).
  std::map<std::string, Word> words;
  for (const Word& word : Words(saved, Native("words.html"))) words[word.text] = word;
  struct Expected {
    const char* text;
    double x, baseline, width;
  };
  // A width of -1 is not checked. The tool reports "here" without its space, so the width is 1888
  // * 8 / 1000 = 15.104 and not 17.104.
  const Expected expected[] = {{"Original", 72, 500, -1},
                               {"here", 100, 700, (556 + 444 + 444 + 444) * 8 / 1000.0},
                               {"Website", 150, 650, -1},
                               {"a(b)c\\", 300, 650, -1}};
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.text);
    // Must stop here when the word is missing, as the lookup below would add an empty one.
    ASSERT_TRUE(words.count(e.text));
    const Word& word = words[e.text];
    EXPECT_NEAR(word.xMin, e.x, 1.0);
    // A baseline at 700 from the bottom is 142 from the top of an 842 point page. The box must
    // span that line and end at most about 4 points below it.
    EXPECT_LE(word.yMin, 842 - e.baseline);
    EXPECT_GE(word.yMax, 842 - e.baseline);
    EXPECT_NEAR(word.yMax, 842 - e.baseline, 4.0);
    if (e.width > 0) {
      EXPECT_NEAR(word.xMax - word.xMin, e.width, 1.0);
    }
  }

  // Pixels: the old red square, the image's opaque left half, its
  // transparent right half showing the white page.
  const Raster raster = Render(saved, Native("page"));
  ASSERT_EQ(raster.width, 595);
  ASSERT_EQ(raster.height, 842);
  // The old square covers x 400 to 500 and y 100 to 200. The sample is its middle, with y turned
  // into a row from the top.
  EXPECT_EQ(raster.At(450, 842 - 150), (std::array<int, 3>{255, 0, 0}));
  const std::array<int, 3> green = raster.At(225, 842 - 350);
  EXPECT_LT(green[0], 30);
  EXPECT_GT(green[1], 160);
  EXPECT_LT(green[2], 30);
  // The transparent half has black colour values, so white here shows that transparency was
  // applied and not just dropped.
  EXPECT_EQ(raster.At(275, 842 - 350), (std::array<int, 3>{255, 255, 255}));
  // The blue of the linked word.
  bool blueSeen = false;
  // Looks through the lower part of the letters, rows 136 to 141 just above the baseline. One
  // clearly blue pixel is enough, since edges are blended with the white page.
  for (int x = 100; x < 117 && !blueSeen; ++x) {
    for (int y = 842 - 706; y < 842 - 700; ++y) {
      const auto px = raster.At(x, y);
      blueSeen = blueSeen || (px[2] > 150 && px[0] < 100 && px[1] < 100);
    }
  }
  EXPECT_TRUE(blueSeen);

  // The file itself: the old content wrapped and closed, new resources under
  // fresh names, the links after the page's own annotation.
  QPDF check;
  check.processFile(saved.c_str());
  std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(check).getAllPages();
  QPDFObjectHandle first = pages[0].getObjectHandle();
  QPDFObjectHandle contents = first.getKey("/Contents");
  ASSERT_TRUE(contents.isArray());
  ASSERT_EQ(contents.getArrayNItems(), 3);
  auto data = [](QPDFObjectHandle stream) {
    std::shared_ptr<Buffer> buffer = stream.getStreamData();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  };
  // This q saves the state before the old content. The added stream then starts with two Q: the
  // first closes the q the old content leaves open, the second closes this one. Without them the
  // scaling by 3 would still apply and move the image from (200, 300) to (600, 900), off the page.
  EXPECT_EQ(data(contents.getArrayItem(0)), "q\n");
  EXPECT_EQ(data(contents.getArrayItem(1)), kOriginal);
  const std::string added = data(contents.getArrayItem(2));
  EXPECT_EQ(added.rfind("\nQ\nQ\nq 100 0 0 100 200 300 cm /Im1 Do Q\nq BT /F2 8 Tf 0 0 1 rg 100 700 Td (here ) Tj ET Q\n", 0), 0u)
      << added;
  // Parentheses and the backslash each get a backslash in a PDF string; C++ doubles those again
  // here.
  EXPECT_NE(added.find("(a\\(b\\)c\\\\) Tj"), std::string::npos) << added;
  QPDFObjectHandle fonts = first.getKey("/Resources").getKey("/Font");
  EXPECT_EQ(fonts.getKey("/F1").getKey("/BaseFont").getName(), "/Helvetica");
  // /F1 was taken, so the new fonts get the next free names.
  EXPECT_EQ(fonts.getKey("/F2").getKey("/BaseFont").getName(), "/Times-Bold");
  EXPECT_EQ(fonts.getKey("/F3").getKey("/BaseFont").getName(), "/Times-Roman");
  EXPECT_EQ(fonts.getKey("/F3").getKey("/Encoding").getName(), "/WinAnsiEncoding");
  QPDFObjectHandle picture = first.getKey("/Resources").getKey("/XObject").getKey("/Im1");
  EXPECT_EQ(picture.getDict().getKey("/ColorSpace").getName(), "/DeviceRGB");
  EXPECT_EQ(picture.getDict().getKey("/Filter").getName(), "/FlateDecode");
  // The picture itself has three colour components, so its transparency is stored in a separate
  // mask stream.
  EXPECT_TRUE(picture.getDict().getKey("/SMask").isStream());
  // The second page's resources are its own still.
  EXPECT_FALSE(pages[1].getObjectHandle().getKey("/Resources").getKey("/Font").hasKey("/F2"));

  QPDFObjectHandle annots = first.getKey("/Annots");
  ASSERT_EQ(annots.getArrayNItems(), 2);
  EXPECT_EQ(annots.getArrayItem(0).getKey("/Subtype").getName(), "/Text");
  QPDFObjectHandle link = annots.getArrayItem(1);
  EXPECT_TRUE(link.isIndirect());
  EXPECT_EQ(link.getKey("/Subtype").getName(), "/Link");
  EXPECT_EQ(link.getKey("/F").getIntValue(), 4);
  EXPECT_EQ(link.getKey("/BS").getKey("/W").getIntValue(), 0);
  // The link's /P must be this very page object, not a copy of its dictionary.
  EXPECT_EQ(link.getKey("/P").getObjGen(), first.getObjGen());
  // Item 2 of a rectangle is its right edge. It passed through a float and decimal text, hence the
  // tolerance.
  EXPECT_NEAR(link.getKey("/Rect").getArrayItem(2).getNumericValue(), 117.104, 1e-3);
  QPDFObjectHandle action = link.getKey("/A");
  EXPECT_TRUE(action.isIndirect());
  EXPECT_EQ(action.getKey("/S").getName(), "/URI");
  EXPECT_EQ(action.getKey("/URI").getStringValue(), "https://example.test/go.php?title=redaction_quelt");
  QPDFObjectHandle secondAnnots = pages[1].getObjectHandle().getKey("/Annots");
  ASSERT_TRUE(secondAnnots.isArray());
  ASSERT_EQ(secondAnnots.getArrayNItems(), 1);
  // This target was set after the action became an indirect object, and it must be saved all the
  // same.
  EXPECT_EQ(secondAnnots.getArrayItem(0).getKey("/A").getKey("/URI").getStringValue(), "https://example.test/second");

  auto after = live();
  for (const char* kind : {"PdfPage", "PageObject", "TextState", "PdfColor", "PdfAction", "HostBitmap",
                           "PdfFontEncoding"}) {
    EXPECT_EQ(after[kind], before[kind]) << kind;
  }
}

TEST_F(PageContentTest, PositionsOrderTheObjectsAndThePageOwnsThem) {
  PdfPage page = LoadPage(0);
  // Marks the end of the old content, taken before anything is inserted. It stays usable after
  // later insertions, as "First" goes in behind it once "Second" is there.
  void* start = Get<entries::HostPdfPageGetLastObjectPosition>()(page);
  ASSERT_NE(start, nullptr);
  PdfFontEncoding encoding = Get<entries::HostPdfFontEncodingNew>()(1);
  PdfFont font = Get<entries::HostPdfDocAddFont>()(pdf_, "Helvetica", encoding);
  TextState state = Get<entries::HostTextStateNew>()();
  Get<entries::HostTextStateSetFont>()(state, font);
  auto text = [&](const char* codes) {
    TextObject object = Get<entries::HostTextObjectNew>()();
    Get<entries::HostTextObjectSetTextState>()(object, state);
    // A length of -1 takes the text up to its terminator.
    BStr bytes = Get<entries::HostByteStringNewFromText>()(codes, -1);
    Get<entries::HostTextObjectSetText>()(object, bytes);
    Get<entries::HostByteStringDestroy>()(bytes);
    return object;
  };
  TextObject second = text("Second");
  Insert(page, second);
  Get<entries::HostPdfPageInsertObject>()(page, start, text("First"));  // right after the old content
  Insert(page, text("Third"));
  EXPECT_NE(Get<entries::HostPdfPageGetLastObjectPosition>()(page), start);
  // One the page owns is not the caller's to release.
  const size_t before = Host::Instance().Handles().errors.size();
  // The release is refused and recorded. The page must keep the object, because "(Second)" is
  // still looked for in the saved file.
  Get<entries::HostPageObjectDestroy>()(second);
  EXPECT_EQ(Host::Instance().Handles().errors.size(), before + 1);
  // Tells TearDown about the one error made on purpose; its comparison would fail otherwise.
  errors_ = before + 1;
  // One never inserted is.
  Get<entries::HostPageObjectDestroy>()(text("Dropped"));

  Get<entries::HostPdfPageGenerateContent>()(page);
  Get<entries::HostPdfPageGenerateContent>()(page);  // nothing new: nothing written twice
  Get<entries::HostPdfPageDestroy>()(page);
  Get<entries::HostTextStateDestroy>()(state);
  Get<entries::HostPdfFontEncodingDestroy>()(encoding);
  const std::string saved = Save("ordered.pdf");
  QPDF check;
  check.processFile(saved.c_str());
  QPDFObjectHandle contents = QPDFPageDocumentHelper(check).getAllPages()[0].getObjectHandle().getKey("/Contents");
  // One stream before the old content and one after it. A second batch written by the repeated
  // call would show up here or in the added text.
  ASSERT_EQ(contents.getArrayNItems(), 3);
  std::shared_ptr<Buffer> buffer = contents.getArrayItem(2).getStreamData();
  const std::string added(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  const size_t first = added.find("(First)"), middle = added.find("(Second)"), last = added.find("(Third)");
  // A text that is not found has the largest size_t as its position. The two comparisons catch a
  // missing "First" or "Second", but a missing "Third" would pass them, so it has a check of its
  // own.
  EXPECT_LT(first, middle);
  EXPECT_LT(middle, last);
  EXPECT_NE(last, std::string::npos);
  EXPECT_EQ(added.find("(Dropped)"), std::string::npos);
  // Destroying the page must have released the three objects it owned; the dropped one was
  // released by the test.
  EXPECT_EQ(Host::Instance().Handles().live["PageObject"], 0);
}

TEST(PageContentMatrices, MapPointsRectanglesAndProducts) {
  // This test has no fixture, so it starts and stops the host itself.
  Host::Instance().Start();
  const Matrix scale{2, 0, 0, 3, 0, 0};
  const Matrix move{1, 0, 0, 1, 10, 20};
  const Matrix quarter{0, 1, -1, 0, 0, 0};  // a quarter turn anticlockwise
  struct PointCase {
    Matrix m;
    PointF in, out;
  };
  // The quarter turn maps x to -y and y to x, so (1, 2) becomes (-2, 1).
  const PointCase points[] = {{scale, {1, 1}, {2, 3}}, {move, {1, 1}, {11, 21}}, {quarter, {1, 2}, {-2, 1}}};
  for (const PointCase& c : points) {
    const PointF p = Get<entries::HostMatrixTransformPoint>()(&c.m, c.in);
    EXPECT_FLOAT_EQ(p.x, c.out.x);
    EXPECT_FLOAT_EQ(p.y, c.out.y);
  }
  // The bounding rectangle of the mapped corners.
  const RectF r = Get<entries::HostMatrixConcat>()(&quarter, RectF{1, 2, 4, 6});
  // The corners (1, 2) and (4, 6) turn into (-2, 1) and (-6, 4). Left and right swap their order,
  // so the result has to be sorted again.
  EXPECT_FLOAT_EQ(r.left, -6);
  EXPECT_FLOAT_EQ(r.bottom, 1);
  EXPECT_FLOAT_EQ(r.right, -2);
  EXPECT_FLOAT_EQ(r.top, 4);
  // First applied, then second: scaling then moving differs from moving then scaling.
  const Matrix scaledThenMoved = Get<entries::HostMatrixMultiply>()(&scale, &move);
  const Matrix movedThenScaled = Get<entries::HostMatrixMultiply>()(&move, &scale);
  const PointF a = Get<entries::HostMatrixTransformPoint>()(&scaledThenMoved, PointF{1, 1});
  const PointF b = Get<entries::HostMatrixTransformPoint>()(&movedThenScaled, PointF{1, 1});
  // Scaling gives (2, 3) and moving adds (10, 20). The other order moves to (11, 21) first and
  // scales that to (22, 63).
  EXPECT_FLOAT_EQ(a.x, 12);
  EXPECT_FLOAT_EQ(a.y, 23);
  EXPECT_FLOAT_EQ(b.x, 22);
  EXPECT_FLOAT_EQ(b.y, 63);
  const Matrix turnedThenMoved = Get<entries::HostMatrixMultiply>()(&quarter, &move);
  const PointF c = Get<entries::HostMatrixTransformPoint>()(&turnedThenMoved, PointF{1, 2});
  // The turn gives (-2, 1), then the move makes it (8, 21).
  EXPECT_FLOAT_EQ(c.x, 8);
  EXPECT_FLOAT_EQ(c.y, 21);
  Host::Instance().Shutdown();
}

TEST(PageContentHostTexts, EditionAndLanguageName) {
  Host::Instance().Start();
  // The entry fills a string handed to it. The text is copied out before that string is released.
  auto text = [](auto entry) {
    BStr out = Get<entries::HostByteStringNew>()();
    entry(out);
    std::string value = Get<entries::HostByteStringGetCStr>()(out);
    Get<entries::HostByteStringDestroy>()(out);
    return value;
  };
  EXPECT_EQ(text(Get<entries::HostAppGetEdition>()), "Standard");
  // The setting takes effect at the next call, without restarting the host. It is cleared again so
  // that later tests see the default.
  qw::SetSetting("HOST_EDITION", "Enterprise");
  EXPECT_EQ(text(Get<entries::HostAppGetEdition>()), "Enterprise");
  qw::ClearSetting("HOST_EDITION");
  const int32_t language = Host::Instance().UiLanguage();
  // 1033 and 2057 are two regions of one language and share a name, while for Chinese the region
  // decides: 2052 is Simplified, 1028 Traditional. The last value belongs to neither of these
  // languages and falls back to English.
  const std::pair<int32_t, const char*> names[] = {
      {1033, "English"}, {2057, "English"}, {1031, "German"}, {1036, "French"}, {2052, "Chinese Simplified"},
      {1028, "Chinese Traditional"}, {1041, "Japanese"}, {0x047E, "English"}};
  for (const auto& [lcid, name] : names) {
    Host::Instance().SetUiLanguage(lcid);
    EXPECT_EQ(text(Get<entries::HostLangGetUILanguageName>()), name) << lcid;
  }
  // Puts back the language found at the start, so the loop leaves no trace for tests that follow.
  Host::Instance().SetUiLanguage(language);
  Host::Instance().Shutdown();
}

}  // namespace
