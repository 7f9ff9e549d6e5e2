// What the host draws with: the standard 14 fonts and installed faces with
// their metrics and the font mapper; render devices that record every call
// and paint with cairo into an image device context; document views with
// their page views; the page pictures poppler paints; and the draw and print
// events that hand the plug-ins their contexts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "HostEntryTestSupport.h"
#include "StateDir.h"
#include "host/drawing.h"
#include "host/file_handlers.h"
#include "host/host.h"
#include "win32/gdi.h"
#include "win32/paths.h"

namespace {

using namespace qhost;
using namespace hosttest;

// A page of 200 by 100 points with a red square from (20, 20) to (60, 60);
// the second page is the same turned by /Rotate 90.
void MakeSquares(const std::string& path) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper helper(pdf);
  for (const char* rotate : {"", "/Rotate 90"}) {
    QPDFObjectHandle page = pdf.makeIndirectObject(
        QPDFObjectHandle::parse(std::string("<< /Type /Page /MediaBox [0 0 200 100] ") + rotate + " >>"));
    page.replaceKey("/Resources", QPDFObjectHandle::newDictionary());
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, "1 0 0 rg 20 20 40 40 re f"));
    helper.addPage(page, false);
  }
  QPDFWriter writer(pdf, path.c_str());
  writer.write();
}

// A pixel of an image context as (red, green, blue, alpha).
std::array<int, 4> Pixel(HDC dc, int x, int y) {
  int width = 0, height = 0, stride = 0;
  const uint8_t* pixels = qw::ImageDCPixels(dc, &width, &height, &stride);
  const uint8_t* p = pixels + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
  return {p[2], p[1], p[0], p[3]};
}
bool IsWhite(const std::array<int, 4>& p) { return p[0] == 255 && p[1] == 255 && p[2] == 255; }
bool IsRed(const std::array<int, 4>& p) { return p[0] > 200 && p[1] < 60 && p[2] < 60; }
// The bounds of every pixel that is not white; empty (left > right) when there is none.
RECT Ink(HDC dc) {
  int width = 0, height = 0, stride = 0;
  qw::ImageDCPixels(dc, &width, &height, &stride);
  RECT ink{width, height, -1, -1};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (IsWhite(Pixel(dc, x, y))) continue;
      ink = RECT{std::min<LONG>(ink.left, x), std::min<LONG>(ink.top, y), std::max<LONG>(ink.right, x),
                 std::max<LONG>(ink.bottom, y)};
    }
  }
  return ink;
}

WStr Wide(const std::u16string& text) {
  return Get<entries::HostWideStringNewFromText>()(text.c_str(), static_cast<int32_t>(text.size()));
}
std::string Encoded(PdfFont font, const std::u16string& text) {
  WStr wide = Wide(text);
  BStr codes = Get<entries::HostPdfFontEncodeText>()(font, wide);
  std::string bytes(Get<entries::HostByteStringGetCStr>()(codes),
                    static_cast<size_t>(Get<entries::HostByteStringGetLength>()(codes)));
  Get<entries::HostByteStringDestroy>()(codes);
  Get<entries::HostWideStringDestroy>()(wide);
  return bytes;
}

// ---- What the events hand the plug-in.
struct Seen {
  std::vector<std::string> events;
  std::vector<int32_t> indexes;
  std::vector<RECT> rects;
  std::vector<Matrix> matrices;
  int32_t transparency = 0;
};
Seen g_seen;

void OnViewDraw(void*, DocView view, HDC dc) {
  g_seen.events.push_back("view");
  const int32_t count = Get<entries::HostDocViewCountPageViews>()(view);
  for (int32_t i = 0; i < count; ++i) {
    PageView pageView = Get<entries::HostDocViewGetPageView>()(view, i);
    RECT rect{};
    Get<entries::HostPageViewGetDeviceRect>()(pageView, &rect);
    g_seen.indexes.push_back(Get<entries::HostPageViewGetPageIndex>()(pageView));
    g_seen.rects.push_back(rect);
    EXPECT_NE(Get<entries::HostPageViewGetPage>()(pageView), nullptr);
  }
  // Draw a blue band over the first page view, through the device over the context.
  RenderDevice device = Get<entries::HostDCDeviceCreate>()(dc);
  RECT band{0, 0, 10, 10};
  Get<entries::HostRenderDeviceFillRect>()(device, &band, 0xFF0000FF);
  Get<entries::HostDCDeviceDestroy>()(device);
}
void OnPageDraw(void*, PageDrawContext context, HDC) {
  g_seen.events.push_back("page");
  RECT rect{};
  Get<entries::HostPageDrawContextGetDeviceRect>()(context, &rect);
  g_seen.indexes.push_back(Get<entries::HostPageDrawContextGetPageIndex>()(context));
  g_seen.rects.push_back(rect);
  EXPECT_NE(Get<entries::HostPageDrawContextGetPage>()(context), nullptr);
}
void OnPagesDraw(void*, PagesDrawContext context, HDC) {
  g_seen.events.push_back("pages");
  const int32_t first = Get<entries::HostPagesDrawContextGetRange>()(context);
  const int32_t count = Get<entries::HostPagesDrawContextCountPages>()(context);
  for (int32_t index = first; index < first + count; ++index) {
    RECT rect{};
    Get<entries::HostPagesDrawContextGetDeviceRect>()(context, index, &rect);
    g_seen.indexes.push_back(index);
    g_seen.rects.push_back(rect);
    EXPECT_NE(Get<entries::HostPagesDrawContextGetPage>()(context, index), nullptr);
  }
  EXPECT_EQ(Get<entries::HostPagesDrawContextGetPage>()(context, first + count), nullptr);
}
void OnPrintDraw(void*, HostDocument, PdfPage page, RenderDevice device, const Matrix* matrix, int32_t index) {
  g_seen.events.push_back("print");
  g_seen.indexes.push_back(index);
  g_seen.matrices.push_back(*matrix);
  // The page's box is given in page space on a printed page: it covers the whole picture.
  const RectF box = Get<entries::HostPdfPageGetBBox>()(page);
  RECT rect{static_cast<LONG>(box.left), static_cast<LONG>(box.bottom), static_cast<LONG>(box.right),
            static_cast<LONG>(box.top)};
  Get<entries::HostRenderDeviceFillRect>()(device, &rect, 0x8000FF00);
}
int32_t OnPrintTransparency(void*, HostDocument, PdfPage page, int32_t index) {
  EXPECT_NE(page, nullptr);
  g_seen.events.push_back("transparency " + std::to_string(index));
  return g_seen.transparency;
}

struct EventTable {
  HostCallbackTableHeader header;
  void* client;
  void* slots[96];
};
struct PrintTable {
  HostCallbackTableHeader header;
  void* client;
  void* slots[10];
};
static_assert(sizeof(EventTable) == doc_events::kTableSize && sizeof(PrintTable) == print_events::kTableSize);

class DrawingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Host::Instance().Start();
    folder_ = qtest::MakeScratchDir("drawing");
    MakeSquares(folder_ + "/squares.pdf");
    doc_ = Get<entries::HostDocOpen>()(qw::NativePathToWin(folder_ + "/squares.pdf").c_str(), nullptr, FALSE, FALSE);
    ASSERT_NE(doc_, nullptr);
    pdf_ = Get<entries::HostDocGetPdfDoc>()(doc_);
    errors_ = Host::Instance().Handles().errors.size();
    g_seen = Seen{};
  }
  void TearDown() override {
    EXPECT_EQ(Host::Instance().Handles().errors.size(), errors_);
    for (HDC dc : contexts_) DeleteDC(dc);
    Host::Instance().Shutdown();
    for (const char* kind : {"RenderDevice", "Path", "GraphState", "TextDrawContext", "PdfPage", "PageDrawContext",
                             "PagesDrawContext"}) {
      EXPECT_EQ(Host::Instance().Handles().live[kind], 0) << kind;
    }
  }
  HDC Image(int width, int height) {
    HDC dc = qw::CreateImageDC(width, height);
    contexts_.push_back(dc);
    return dc;
  }
  void RegisterEvents() {
    events_ = EventTable{{doc_events::kTableSize, 0}, nullptr, {}};
    events_.slots[doc_events::kPageViewDraw - 2] = reinterpret_cast<void*>(&OnViewDraw);
    events_.slots[doc_events::kPageDraw - 2] = reinterpret_cast<void*>(&OnPageDraw);
    events_.slots[doc_events::kPagesDraw - 2] = reinterpret_cast<void*>(&OnPagesDraw);
    Get<entries::HostAppRegisterDocEventHandler>()(&events_);
    print_ = PrintTable{{print_events::kTableSize, 0}, nullptr, {}};
    print_.slots[print_events::kPageDraw - 2] = reinterpret_cast<void*>(&OnPrintDraw);
    print_.slots[print_events::kPageTransparency - 2] = reinterpret_cast<void*>(&OnPrintTransparency);
    Get<entries::HostAppRegisterPrintEventHandler>()(&print_);
  }

  std::string folder_;
  HostDocument doc_ = nullptr;
  HostPdfDoc pdf_ = nullptr;
  size_t errors_ = 0;
  std::vector<HDC> contexts_;
  EventTable events_{};
  PrintTable print_{};
};

TEST_F(DrawingTest, StandardFontsAndInstalledFacesMeasureAsTheirFilesSay) {
  // Every standard font, by name, with the widths of its AFM file.
  struct Case {
    const char* name;
    char16_t character;
    uint32_t code;
    int32_t width;
  };
  const Case cases[] = {{"Times-Roman", u'W', 'W', 944},     {"Times-Bold", u'W', 'W', 1000},
                        {"Times-Italic", u'W', 'W', 833},    {"Times-BoldItalic", u'W', 'W', 889},
                        {"Helvetica", u'W', 'W', 944},       {"Helvetica-Bold", u'W', 'W', 944},
                        {"Helvetica-Oblique", u'A', 'A', 667}, {"Helvetica-BoldOblique", u'A', 'A', 722},
                        {"Courier", u'W', 'W', 600},         {"Courier-Bold", u'W', 'W', 600},
                        {"Courier-Oblique", u'i', 'i', 600}, {"Courier-BoldOblique", u'i', 'i', 600},
                        {"Symbol", u'a', 'a', 631},          {"ZapfDingbats", u'a', 'a', 789}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfFont font = Get<entries::HostPdfFontLoadStandard>()(pdf_, c.name);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(Get<entries::HostPdfFontLoadStandard>()(pdf_, c.name), font);
    const uint32_t code = Get<entries::HostPdfFontCharCodeFromUnicode>()(font, c.character);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(Get<entries::HostPdfFontGetCharWidth>()(font, code), c.width);
    EXPECT_GT(Get<entries::HostPdfFontGetAscent>()(font), 0);
  }
  EXPECT_EQ(Get<entries::HostPdfFontLoadStandard>()(nullptr, "Times-Roman"), nullptr);
  EXPECT_EQ(Get<entries::HostPdfFontLoadStandard>()(pdf_, "Arial"), nullptr);

  // A face by its LOGFONTW: codes are UTF-16BE, what it lacks is left out.
  LOGFONTW logFont{};
  const std::u16string face = u"DejaVu Sans";
  std::copy(face.begin(), face.end(), logFont.lfFaceName);
  logFont.lfWeight = FW_NORMAL;
  PdfFont dejavu = Get<entries::HostPdfDocAddFontFromLogFont>()(pdf_, &logFont, 0, 0);
  ASSERT_NE(dejavu, nullptr);
  EXPECT_EQ(Get<entries::HostPdfDocAddFontFromLogFont>()(pdf_, &logFont, 0, 0), dejavu);
  EXPECT_EQ(Encoded(dejavu, u"A\u0416\uFFFE"), std::string("\x00" "A" "\x04\x16", 4));
  EXPECT_EQ(Get<entries::HostPdfFontCharCodeFromUnicode>()(dejavu, 0x0416), 0x0416u);
  EXPECT_EQ(Get<entries::HostPdfFontCharCodeFromUnicode>()(dejavu, 0xFFFE), 0u);
  // DejaVu Sans: 2048 units to the em, "A" advances 1401 of them.
  EXPECT_EQ(Get<entries::HostPdfFontGetCharWidth>()(dejavu, u'A'), 1401 * 1000 / 2048);
  EXPECT_GT(Get<entries::HostPdfFontGetAscent>()(dejavu), 700);
  EXPECT_LT(Get<entries::HostPdfFontGetDescent>()(dejavu), -200);

  // The mapper finds a face for a character Times lacks, and gives its font.
  FontMapper mapper = Get<entries::HostExtGetFontMapper>()(pdf_);
  ASSERT_NE(mapper, nullptr);
  EXPECT_EQ(Get<entries::HostExtGetFontMapper>()(pdf_), mapper);
  void* snowmanFace = Get<entries::HostExtMapperFindFace>()(mapper, 0x2603, "Times-Roman", 0, 1, 0, 0);
  ASSERT_NE(snowmanFace, nullptr);
  IntArray chars = Get<entries::HostIntArrayNew>()();
  Get<entries::HostIntArrayAdd>()(chars, 0x2603);
  PdfFont snowman = Get<entries::HostExtMapperGetFont>()(mapper, snowmanFace, chars, 0);
  ASSERT_NE(snowman, nullptr);
  EXPECT_EQ(Get<entries::HostPdfFontCharCodeFromUnicode>()(snowman, 0x2603), 0x2603u);
  EXPECT_GT(Get<entries::HostPdfFontGetCharWidth>()(snowman, 0x2603), 0);
  EXPECT_EQ(Get<entries::HostExtMapperFindFace>()(mapper, 0xFFFE, "Times-Roman", 0, 1, 0, 0), nullptr);
  EXPECT_EQ(Get<entries::HostExtMapperGetFont>()(mapper, nullptr, chars, 0), nullptr);
  // Released, the mapper no longer knows the faces it gave.
  Get<entries::HostExtReleaseObject>()(pdf_);
  EXPECT_EQ(Get<entries::HostExtMapperGetFont>()(mapper, snowmanFace, chars, 0), nullptr);
  EXPECT_EQ(Host::Instance().Handles().errors.size(), errors_ + 1);
  errors_ += 1;
  Get<entries::HostIntArrayDestroy>()(chars);
}

TEST_F(DrawingTest, DevicesRecordTheirCallsAndPaintTheImage) {
  HDC dc = Image(100, 80);
  RecordDrawing(dc, true);
  RenderDevice device = Get<entries::HostDCDeviceCreate>()(dc);
  ASSERT_NE(device, nullptr);
  const RECT clip{10, 10, 50, 40};
  Get<entries::HostRenderDeviceSaveState>()(device);
  Get<entries::HostRenderDeviceSetClipRect>()(device, &clip);
  const RECT everything{0, 0, 100, 80};
  Get<entries::HostRenderDeviceFillRect>()(device, &everything, 0xFFFF0000);  // red, clipped
  Get<entries::HostRenderDeviceRestoreState>()(device, 1);
  Get<entries::HostRenderDeviceRestoreState>()(device, 1);  // one too many: noted, nothing else
  // Half-transparent blue over the right edge, after the clip went.
  const RECT edge{90, 0, 100, 80};
  Get<entries::HostRenderDeviceFillRect>()(device, &edge, 0x800000FF);
  // A path: a band from (60, 60) to (80, 70) in its own space, moved by 5.
  Path path = Get<entries::HostPathNew>()();
  Get<entries::HostPathAppendRect>()(path, 80, 70, 60, 60);
  GraphState gs = Get<entries::HostGraphStateNew>()();
  const Matrix move{1, 0, 0, 1, 5, 5};
  Get<entries::HostRenderDeviceDrawPath>()(device, path, &move, gs, 0xFF00FF00, 0x00FFFFFF, 1, 1, 0, 0);
  Get<entries::HostPathDestroy>()(path);
  Get<entries::HostDCDeviceDestroy>()(device);

  EXPECT_TRUE(IsWhite(Pixel(dc, 5, 5)));
  EXPECT_TRUE(IsRed(Pixel(dc, 11, 11)));
  EXPECT_TRUE(IsRed(Pixel(dc, 49, 39)));
  EXPECT_TRUE(IsWhite(Pixel(dc, 50, 40)));
  const auto blended = Pixel(dc, 95, 5);
  EXPECT_NEAR(blended[0], 127, 2);
  EXPECT_NEAR(blended[1], 127, 2);
  EXPECT_EQ(blended[2], 255);
  EXPECT_EQ(Pixel(dc, 70, 70)[1], 255);
  EXPECT_TRUE(IsWhite(Pixel(dc, 64, 64)));

  const std::vector<DrawCall> calls = RecordedDrawing(dc);
  std::vector<DrawCall::Op> ops;
  for (const DrawCall& call : calls) ops.push_back(call.op);
  using Op = DrawCall::Op;
  EXPECT_EQ(ops, (std::vector<Op>{Op::kSaveState, Op::kClipRect, Op::kFillRect, Op::kRestoreState,
                                  Op::kRestoreState, Op::kFillRect, Op::kPath}));
  EXPECT_EQ(calls[1].rect.right, 50);
  EXPECT_EQ(calls[2].fill, 0xFFFF0000u);
  EXPECT_EQ(calls[6].pathBounds.left, 60.0f);
  EXPECT_EQ(calls[6].pathBounds.top, 70.0f);
  EXPECT_EQ(calls[6].matrix.e, 5.0f);
  const auto journal = Host::Instance().Journal();
  EXPECT_NE(std::find(journal.begin(), journal.end(), "render.RestoreWithoutSave"), journal.end());

  // Calls on a device that is gone are refused and recorded as handle errors.
  Get<entries::HostRenderDeviceSaveState>()(device);
  EXPECT_EQ(Host::Instance().Handles().errors.size(), errors_ + 1);
  errors_ += 1;
  Get<entries::HostGraphStateDestroy>()(gs);
  RecordDrawing(dc, false);
  EXPECT_TRUE(RecordedDrawing(dc).empty());
}

TEST_F(DrawingTest, TextStandsAsTheTextMatrixTurnsIt) {
  PdfFont font = Get<entries::HostPdfFontLoadStandard>()(pdf_, "Helvetica-Bold");
  const std::string codes = Encoded(font, u"HI");
  BStr bytes = Get<entries::HostByteStringNewFromText>()(codes.c_str(), static_cast<int32_t>(codes.size()));
  GraphState gs = Get<entries::HostGraphStateNew>()();
  TextDrawContext tdc = Get<entries::HostTextDrawContextNew>()();
  // "HI" in Helvetica-Bold at 50: H 722, I 278 thousandths wide, caps 720 high.
  const float width = 50 * (722 + 278) / 1000.0f, capHeight = 50 * 0.72f;
  struct Case {
    const char* what;
    Matrix matrix;  // text space to device (y down on the device)
    RECT expected;  // where the ink must lie, from the origin (100, 100)
  };
  const Case cases[] = {
      {"upright", {1, 0, 0, -1, 0, 0}, {100, static_cast<LONG>(100 - capHeight), static_cast<LONG>(100 + width), 100}},
      {"a quarter turn anticlockwise",
       {0, -1, -1, 0, 0, 0},
       {static_cast<LONG>(100 - capHeight), static_cast<LONG>(100 - width), 100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HDC dc = Image(200, 200);
    RenderDevice device = Get<entries::HostDCDeviceCreate>()(dc);
    Get<entries::HostRenderDeviceDrawText>()(device, PointF{100, 100}, font, 50, &c.matrix, bytes, 0xFF000000,
                                             0x00FFFFFF, gs, tdc);
    Get<entries::HostDCDeviceDestroy>()(device);
    const RECT ink = Ink(dc);
    // Within the glyphs' side bearings of the advances.
    EXPECT_NEAR(ink.left, c.expected.left, 5);
    EXPECT_NEAR(ink.top, c.expected.top, 5);
    EXPECT_NEAR(ink.right, c.expected.right, 5);
    EXPECT_NEAR(ink.bottom, c.expected.bottom, 5);
  }
  Get<entries::HostByteStringDestroy>()(bytes);
  Get<entries::HostGraphStateDestroy>()(gs);
  Get<entries::HostTextDrawContextDestroy>()(tdc);
}

TEST_F(DrawingTest, ViewsShowPagesAndTheHostPaintsThem) {
  // By default the first page at 96 dots per inch.
  DocView view = Get<entries::HostDocGetView>()(doc_);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(Get<entries::HostDocViewGetDoc>()(view), doc_);
  ASSERT_EQ(Get<entries::HostDocViewCountPageViews>()(view), 1);
  RECT rect{};
  Get<entries::HostPageViewGetDeviceRect>()(Get<entries::HostDocViewGetCurrentPageView>()(view), &rect);
  EXPECT_EQ(rect.right, 267);  // 200 points
  EXPECT_EQ(rect.bottom, 133);
  EXPECT_EQ(Get<entries::HostDocViewGetPageView>()(view, 1), nullptr);

  // The page turned by /Rotate 90 is tall; a view rotation turns both further.
  int width = 0, height = 0;
  ASSERT_TRUE(DisplayedPageSize(doc_, 1, 0, 72, &width, &height));
  EXPECT_EQ(width, 100);
  EXPECT_EQ(height, 200);
  ASSERT_TRUE(DisplayedPageSize(doc_, 0, 270, 72, &width, &height));
  EXPECT_EQ(width, 100);
  EXPECT_FALSE(DisplayedPageSize(doc_, 2, 0, 72, &width, &height));

  ASSERT_TRUE(ShowPages(doc_, {{0, {0, 0, 200, 100}}, {1, {0, 110, 100, 310}}}, 0, 1.0f));
  EXPECT_FALSE(ShowPages(doc_, {{5, {0, 0, 10, 10}}}, 0, 1.0f));
  view = Get<entries::HostDocGetView>()(doc_);
  ASSERT_EQ(Get<entries::HostDocViewCountPageViews>()(view), 2);
  EXPECT_EQ(Get<entries::HostPageViewGetPageIndex>()(Get<entries::HostDocViewGetPageView>()(view, 1)), 1);
  EXPECT_EQ(Get<entries::HostDocViewGetRotation>()(view), 0);

  // Painted: the square at its place on the plain page (y from the top) and
  // turned a quarter clockwise with the page on the other.
  HDC dc = Image(200, 310);
  std::string error;
  ASSERT_TRUE(DrawDocumentView(doc_, dc, true, &error)) << error;
  EXPECT_TRUE(IsRed(Pixel(dc, 40, 60)));   // (40, 40) in page space
  EXPECT_TRUE(IsWhite(Pixel(dc, 40, 20)));
  EXPECT_TRUE(IsRed(Pixel(dc, 40, 150)));  // turned: x = page y, y = 110 + page x
  EXPECT_TRUE(IsWhite(Pixel(dc, 90, 150)));
  // The page-view event came after the painting, with the view's pages.
  EXPECT_EQ(g_seen.events, (std::vector<std::string>{}));
  RegisterEvents();
  ASSERT_TRUE(DrawDocumentView(doc_, dc, false, &error)) << error;
  EXPECT_EQ(g_seen.events, (std::vector<std::string>{"view"}));
  EXPECT_EQ(g_seen.indexes, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(g_seen.rects[1].top, 110);
  EXPECT_EQ(Pixel(dc, 5, 5)[2], 255);  // the event's blue band

  // A view rotated a half turn paints the square at the opposite corner.
  ASSERT_TRUE(ShowPages(doc_, {{0, {0, 0, 200, 100}}}, 180, 1.0f));
  HDC turned = Image(200, 100);
  ASSERT_TRUE(PaintPage(doc_, 0, turned, {0, 0, 200, 100}, 180, &error)) << error;
  EXPECT_TRUE(IsRed(Pixel(turned, 160, 40)));
  EXPECT_TRUE(IsWhite(Pixel(turned, 40, 60)));

  // The image context as a PNG for a person to look at.
  const std::string png = folder_ + "/view.png";
  ASSERT_TRUE(WriteImageDCPng(dc, png, &error)) << error;
  const std::string bytes = ReadFile(png);
  ASSERT_GT(bytes.size(), 24u);
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(bytes.substr(16, 8), std::string("\0\0\0\xC8\0\0\x01\x36", 8));  // 200 by 310
  EXPECT_FALSE(std::filesystem::exists(png + ".part"));
  // A pipe at the path is not replaced by the picture.
  const std::string pipe = folder_ + "/pipe.png";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_FALSE(WriteImageDCPng(dc, pipe, &error));
  EXPECT_EQ(error, "not a regular file");
  EXPECT_TRUE(std::filesystem::is_fifo(pipe));
  HDC screen = GetDC(nullptr);
  EXPECT_FALSE(WriteImageDCPng(screen, folder_ + "/screen.png", &error));
  ReleaseDC(nullptr, screen);
}

TEST_F(DrawingTest, DrawAndPrintEventsHandOverTheirContexts) {
  RegisterEvents();
  HDC dc = Image(300, 300);
  RaisePageDraw(doc_, 1, {5, 6, 105, 206}, dc);
  RaisePagesDraw(doc_, 0, {{0, 0, 200, 100}, {0, 110, 100, 310}, {0, 320, 10, 330}}, dc);
  EXPECT_EQ(g_seen.events, (std::vector<std::string>{"page", "pages"}));
  // The third rectangle has no page: the context holds the two there are.
  EXPECT_EQ(g_seen.indexes, (std::vector<int32_t>{1, 0, 1}));
  EXPECT_EQ(g_seen.rects[0].bottom, 206);
  EXPECT_EQ(g_seen.rects[2].top, 110);

  // Printing: the transparency question, then the drawing over the painted
  // page with the page-to-device matrix of the picture.
  g_seen = Seen{};
  EXPECT_FALSE(PrintNeedsTransparency(doc_, 0));
  g_seen.transparency = 1;
  EXPECT_TRUE(PrintNeedsTransparency(doc_, 0));
  HDC printed = Image(400, 200);  // page 1 at 144 dots per inch
  std::string error;
  ASSERT_TRUE(PrintPage(doc_, 0, printed, true, &error)) << error;
  EXPECT_EQ(g_seen.events, (std::vector<std::string>{"transparency 0", "transparency 0", "print"}));
  ASSERT_EQ(g_seen.matrices.size(), 1u);
  const Matrix& m = g_seen.matrices[0];
  EXPECT_FLOAT_EQ(m.a, 2.0f);
  EXPECT_FLOAT_EQ(m.d, -2.0f);
  EXPECT_FLOAT_EQ(m.f, 200.0f);
  // The box filled in page space covers the whole picture, half green over the page.
  const auto corner = Pixel(printed, 2, 2), square = Pixel(printed, 80, 120);
  EXPECT_NEAR(corner[0], 127, 2);
  EXPECT_EQ(corner[1], 255);
  EXPECT_NEAR(square[0], 127, 2);
  EXPECT_NEAR(square[1], 127, 2);
  EXPECT_FALSE(PrintPage(doc_, 7, printed, false, &error));
}

}  // namespace

namespace {

using namespace qhost;
using namespace hosttest;

// Where the page's corners land on the device, for the page's /Rotate and
// the view's clockwise rotation; and matrices applied one after the other.
TEST_F(DrawingTest, DisplayMatricesTurnClockwiseWithYDownwards) {
  struct Case {
    int page;      // 0: plain, 1: /Rotate 90
    int rotation;  // the view's
    PointF bottomLeft, topRight;  // of the page box (0, 0, 200, 100), on the device
  };
  // The device rectangle is (10, 20) to (10 + w, 20 + h), w and h as shown.
  const Case cases[] = {
      {0, 0, {10, 120}, {210, 20}},   {0, 90, {10, 20}, {110, 220}},  {0, 180, {210, 20}, {10, 120}},
      {0, 270, {110, 220}, {10, 20}}, {1, 0, {10, 20}, {110, 220}},   {1, 270, {10, 120}, {210, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + " turned " + std::to_string(c.rotation));
    PdfPage page = Get<entries::HostPdfPageNew>()();
    Get<entries::HostPdfPageLoad>()(page, pdf_, Get<entries::HostPdfDocGetPage>()(pdf_, c.page), 0);
    const bool tall = (c.page == 1) != (c.rotation % 180 != 0);
    const int w = tall ? 100 : 200, h = tall ? 200 : 100;
    const Matrix m = Get<entries::HostPdfPageGetDisplayMatrix>()(page, 10, 20, w, h, c.rotation);
    const PointF bl = Get<entries::HostMatrixTransformPoint>()(&m, PointF{0, 0});
    const PointF tr = Get<entries::HostMatrixTransformPoint>()(&m, PointF{200, 100});
    EXPECT_NEAR(bl.x, c.bottomLeft.x, 1e-3);
    EXPECT_NEAR(bl.y, c.bottomLeft.y, 1e-3);
    EXPECT_NEAR(tr.x, c.topRight.x, 1e-3);
    EXPECT_NEAR(tr.y, c.topRight.y, 1e-3);
    Get<entries::HostPdfPageDestroy>()(page);
  }
  // "A then B": a quarter turn anticlockwise, then the move.
  const Matrix turn{0, 1, -1, 0, 0, 0}, move{1, 0, 0, 1, 5, 7};
  const Matrix both = Get<entries::HostMatrixMultiply>()(&turn, &move);
  const PointF p = Get<entries::HostMatrixTransformPoint>()(&both, PointF{2, 0});
  EXPECT_FLOAT_EQ(p.x, 5);
  EXPECT_FLOAT_EQ(p.y, 9);
}

}  // namespace
