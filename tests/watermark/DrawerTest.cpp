// The watermarks of open protected documents, drawn through the host's
// draw and print events: the default profile with the user's values on
// every page, one layout per page size, upright on turned pages, page ranges
// and subsets, the transparency answer, the document's own title and view,
// underlines, the hide-page notice over pages a reader may not see, and
// documents without watermarks.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "PluginFixture.h"
#include "ProtectedDocuments.h"
#include "StateDir.h"
#include "WatermarkTestSupport.h"
#include "host/drawing.h"
#include "rms/DocumentRecords.h"
#include "watermark/WatermarkDraw.h"
#include "win32/gdi.h"
#include "win32/paths.h"

namespace {

using qhost::DrawCall;
using wmtest::Markup;
using wmtest::MarkupXml;
using protecttest::PageShape;
using wmtest::Profile;

bool IsStandard(const std::string& font) {
  return font.rfind("Times", 0) == 0 || font.rfind("Helvetica", 0) == 0 || font.rfind("Courier", 0) == 0;
}
// The text a call drew.
std::u16string TextOf(const DrawCall& call) {
  std::u16string text;
  if (IsStandard(call.font)) {
    for (unsigned char code : call.codes) text += static_cast<char16_t>(code);
  } else {
    for (size_t i = 0; i + 1 < call.codes.size(); i += 2) {
      text += static_cast<char16_t>((static_cast<uint8_t>(call.codes[i]) << 8) | static_cast<uint8_t>(call.codes[i + 1]));
    }
  }
  return text;
}
std::vector<DrawCall> Calls(const std::vector<DrawCall>& calls, DrawCall::Op op) {
  std::vector<DrawCall> out;
  for (const DrawCall& call : calls) {
    if (call.op == op) out.push_back(call);
  }
  return out;
}
// Texts drawn, runs of one line joined.
std::vector<std::u16string> Texts(const std::vector<DrawCall>& calls) {
  std::vector<std::u16string> texts;
  for (const DrawCall& call : Calls(calls, DrawCall::Op::kText)) texts.push_back(TextOf(call));
  return texts;
}
bool Contains(const std::vector<std::u16string>& texts, const std::u16string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class DrawerTest : public qtest::PluginTest {
 protected:
  static void SetUpTestSuite() { protecttest::StartServices("watermark-draw"); }
  static void TearDownTestSuite() { protecttest::Services().Stop(); }

  void SetUp() override {
    qtest::PluginTest::SetUp();
    ASSERT_EQ(GetModuleHandleW(u"MSIPC.dll"), nullptr) << "the client must only ever be loaded in child processes";
    qw::SetSetting("HOST_NAME", "localhost");
    folder_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(folder_ + "/" + name); }

  // In the child: a document of those pages protected with the profiles,
  // opened as `user`.
  HostDocument OpenProtected(const std::vector<std::pair<std::u16string, std::u16string>>& profiles,
                             const std::vector<PageShape>& pages, const char16_t* user = rmstest::kReader,
                             const std::u16string& rightInfo = u"", const std::string& name = "doc") {
    protecttest::StartPlugin();
    rmstest::Licence licence;
    protecttest::MakeLicence(profiles, rightInfo, licence);
    protecttest::MakePdf(folder_ + "/" + name + "-plain.pdf", pages);
    protecttest::Protect(Win(name + "-plain.pdf"), Win(name + ".pdf"), licence);
    rmstest::SetUser(user);
    HostDocument doc = HostDocOpen(Win(name + ".pdf").c_str(), nullptr, FALSE, FALSE);
    EXPECT_NE(doc, nullptr);
    return doc;
  }
  static RmsDocContext* ContextOf(HostDocument doc) {
    RmsDocContext* context = nullptr;
    theApp.FindDocContext(doc, &context);
    return context;
  }
  // Shows the pages one above the other at 72 dots per inch; their rectangles.
  static std::vector<RECT> ShowAll(HostDocument doc, int count, int rotation = 0) {
    std::vector<qhost::PageViewPlacement> placements;
    std::vector<RECT> rects;
    int top = 0;
    for (int i = 0; i < count; ++i) {
      int w = 0, h = 0;
      EXPECT_TRUE(qhost::DisplayedPageSize(doc, i, rotation, 72, &w, &h));
      placements.push_back({i, RECT{0, top, w, top + h}});
      rects.push_back(RECT{0, top, w, top + h});
      top += h + 10;
    }
    EXPECT_TRUE(qhost::ShowPages(doc, placements, rotation, 1.0f));
    return rects;
  }
  // What the page-view event drew, recorded on a context without pixels.
  static std::vector<DrawCall> DrawView(HostDocument doc) {
    HDC dc = GetDC(nullptr);
    qhost::RecordDrawing(dc, true);
    std::string error;
    EXPECT_TRUE(qhost::DrawDocumentView(doc, dc, false, &error)) << error;
    std::vector<DrawCall> calls = qhost::RecordedDrawing(dc);
    qhost::RecordDrawing(dc, false);
    ReleaseDC(nullptr, dc);
    return calls;
  }
  static std::vector<DrawCall> DrawPage(HostDocument doc, int index, const RECT& rect) {
    HDC dc = GetDC(nullptr);
    qhost::RecordDrawing(dc, true);
    qhost::RaisePageDraw(doc, index, rect, dc);
    std::vector<DrawCall> calls = qhost::RecordedDrawing(dc);
    qhost::RecordDrawing(dc, false);
    ReleaseDC(nullptr, dc);
    return calls;
  }
  static std::vector<DrawCall> Print(HostDocument doc, int index) {
    int w = 0, h = 0;
    EXPECT_TRUE(qhost::DisplayedPageSize(doc, index, 0, 36, &w, &h));
    HDC dc = qw::CreateImageDC(w, h, 36);
    qhost::RecordDrawing(dc, true);
    std::string error;
    EXPECT_TRUE(qhost::PrintPage(doc, index, dc, false, &error)) << error;
    std::vector<DrawCall> calls = qhost::RecordedDrawing(dc);
    qhost::RecordDrawing(dc, false);
    DeleteDC(dc);
    return calls;
  }

  std::string folder_;
};

TEST_F(DrawerTest, TheDefaultProfileShowsOnEveryPageWithTheUsersValues) {
  qtest::InFreshProcess([this] {
    HostDocument doc = OpenProtected({{u"Watermark Template", wmtest::DefaultProfile()}}, protecttest::Letters(2));
    ASSERT_NE(doc, nullptr);
    RmsDocContext* context = ContextOf(doc);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->watermarkDrawer, nullptr) << "made on first use";
    ShowAll(doc, 2);
    const std::vector<DrawCall> calls = DrawView(doc);
    ASSERT_NE(context->watermarkDrawer, nullptr);
    const std::vector<std::u16string> texts = Texts(calls);
    // Three markups on each of the two pages: the date and the time on lines of their own.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), u"HIGHLY CONFIDENTIAL"), 2);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), std::u16string(rmstest::kReader)), 2);
    const WatermarkRenderData* values = context->securityContext->GetDynamicWatermarkValues();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), std::u16string(HostWideStringGetBuffer(values->dateText))), 2);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), std::u16string(HostWideStringGetBuffer(values->timeText))), 2);
    for (const DrawCall& text : Calls(calls, DrawCall::Op::kText)) EXPECT_EQ(text.fill >> 24, 0x33u);  // 20 %
    // Each page's drawing is clipped to its page.
    EXPECT_EQ(Calls(calls, DrawCall::Op::kSaveState).size(), 2u);
    EXPECT_EQ(Calls(calls, DrawCall::Op::kClipRect).size(), 2u);
    EXPECT_EQ(context->watermarkDrawer->GetCacheSize(kDynamicWatermarks), 1);

    // In print the same, and the page needs transparency.
    EXPECT_TRUE(qhost::PrintNeedsTransparency(doc, 1));
    const std::vector<std::u16string> printed = Texts(Print(doc, 1));
    EXPECT_TRUE(Contains(printed, u"HIGHLY CONFIDENTIAL"));
    EXPECT_TRUE(Contains(printed, rmstest::kReader));
    HostDocClose(doc, 0, 0, 0);
  });
}

TEST_F(DrawerTest, PagesOfEachSizeShareALayoutAndTurnedPagesStayUpright) {
  qtest::InFreshProcess([this] {
    Markup m;
    m.font = u"NoSuchFace";
    m.text = u"UP";
    m.locationType = 0;  // left, top, a point in
    m.unit = 5;
    m.horizontal = 1;
    m.vertical = 1;
    const std::vector<PageShape> pages = {{612, 792, 0},   {612, 792, 90}, {792, 612, 0}, {612, 792, 180},
                                          {612, 792, 270}, {612, 792, 360}, {500, 500, 0}};
    HostDocument doc = OpenProtected({{u"Up", Profile(MarkupXml(m))}}, pages);
    ASSERT_NE(doc, nullptr);
    const std::vector<RECT> rects = ShowAll(doc, static_cast<int>(pages.size()));
    const std::vector<DrawCall> calls = DrawView(doc);
    // Portrait, landscape (the portrait page turned by a quarter among them), square.
    EXPECT_EQ(ContextOf(doc)->watermarkDrawer->GetCacheSize(kDynamicWatermarks), 3);
    const std::vector<DrawCall> texts = Calls(calls, DrawCall::Op::kText);
    ASSERT_EQ(texts.size(), pages.size());
    // Page views are drawn from the last to the first.
    for (size_t i = 0; i < texts.size(); ++i) {
      const DrawCall& text = texts[i];
      const RECT& rect = rects[pages.size() - 1 - i];
      SCOPED_TRACE(pages.size() - 1 - i);
      // Upright: text space's x to the right on the device, its y upwards.
      EXPECT_GT(text.matrix.a, 0.99f);
      EXPECT_NEAR(text.matrix.b, 0, 1e-4);
      EXPECT_NEAR(text.matrix.c, 0, 1e-4);
      EXPECT_LT(text.matrix.d, -0.99f);
      // At the shown page's top left corner, a point in, the baseline below the top.
      EXPECT_NEAR(text.origin.x, rect.left + 1, 0.01);
      EXPECT_GT(text.origin.y, rect.top + 1);
      EXPECT_LT(text.origin.y, rect.top + 1 + text.size);
    }
    HostDocClose(doc, 0, 0, 0);
  });
}

TEST_F(DrawerTest, RangesSubsetsAndTransparencyFollowEachMarkup) {
  qtest::InFreshProcess([this] {
    Markup second, even, opaque;
    second.name = u"Second";
    second.text = u"SECOND";
    second.font = u"NoSuchFace";
    second.rangeType = 1;
    second.from = second.to = 2;
    even.name = u"Even";
    even.text = u"EVEN";
    even.font = u"NoSuchFace";
    even.subtype = 1;
    even.opacity = 99;  // alpha 0xFC
    opaque.name = u"Odd";
    opaque.text = u"ODD";
    opaque.font = u"NoSuchFace";
    opaque.subtype = 2;
    HostDocument doc = OpenProtected({{u"Ranges", Profile(MarkupXml(second) + MarkupXml(even) + MarkupXml(opaque))}},
                                     protecttest::Letters(6));
    ASSERT_NE(doc, nullptr);
    ShowAll(doc, 1);
    for (int index = 0; index < 6; ++index) {
      SCOPED_TRACE(index + 1);
      const std::vector<std::u16string> texts = Texts(DrawPage(doc, index, RECT{0, 0, 612, 792}));
      EXPECT_EQ(Contains(texts, u"SECOND"), index == 1);
      EXPECT_EQ(Contains(texts, u"EVEN"), index % 2 == 1);
      EXPECT_EQ(Contains(texts, u"ODD"), index % 2 == 0);
      // Only the even pages carry a mark that is not opaque.
      EXPECT_EQ(qhost::PrintNeedsTransparency(doc, index), index % 2 == 1);
    }
    HostDocClose(doc, 0, 0, 0);
  });
}

TEST_F(DrawerTest, TheTitleAndTheViewAreThoseOfTheDocumentsOwn) {
  qtest::InFreshProcess([this] {
    Markup m;
    m.text = u"$DOCUMENTTITLE$";
    m.font = u"NoSuchFace";
    HostDocument doc = OpenProtected({{u"Title", Profile(MarkupXml(m))}}, protecttest::Letters(1), rmstest::kReader, u"",
                                     "board-papers");
    ASSERT_NE(doc, nullptr);
    ASSERT_TRUE(qhost::ShowPages(doc, {{0, RECT{0, 0, 792, 612}}}, 90, 1.0f));
    // Another document becomes the active one.
    protecttest::MakePdf(folder_ + "/other.pdf", protecttest::Letters(1), "Other title");
    HostDocument other = HostDocOpen(Win("other.pdf").c_str(), nullptr, FALSE, FALSE);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(HostAppGetActiveDoc(), other);
    const std::vector<DrawCall> calls = DrawPage(doc, 0, RECT{0, 0, 792, 612});
    const std::vector<DrawCall> texts = Calls(calls, DrawCall::Op::kText);
    ASSERT_EQ(texts.size(), 1u);
    // No title in the licence or the Info dictionary: the file's name.
    EXPECT_EQ(TextOf(texts[0]), u"board-papers");
    // The page is shown turned a quarter clockwise in its own view: so is its text.
    EXPECT_NEAR(texts[0].matrix.a, 0, 1e-4);
    EXPECT_GT(texts[0].matrix.b, 0.99f);
    HostDocClose(other, 0, 0, 0);
    HostDocClose(doc, 0, 0, 0);
  });
}

TEST_F(DrawerTest, UnderlinesAreDrawnForEveryLineWithText) {
  qtest::InFreshProcess([this] {
    Markup m;
    m.text = u"FIRST\r\n\r\nTHIRD";
    m.font = u"NoSuchFace";
    m.underline = 1;
    m.rotation = 30;
    HostDocument doc = OpenProtected({{u"Lines", Profile(MarkupXml(m))}}, protecttest::Letters(1));
    ASSERT_NE(doc, nullptr);
    ShowAll(doc, 1);
    const std::vector<DrawCall> calls = DrawView(doc);
    const std::vector<DrawCall> paths = Calls(calls, DrawCall::Op::kPath);
    ASSERT_EQ(paths.size(), 2u);
    const std::vector<DrawCall> texts = Calls(calls, DrawCall::Op::kText);
    for (const DrawCall& path : paths) {
      // The band is turned with the text.
      EXPECT_NEAR(path.matrix.a, texts[0].matrix.a, 1e-3);
      EXPECT_NEAR(path.matrix.b, texts[0].matrix.b, 1e-3);
      EXPECT_GT(path.pathBounds.top - path.pathBounds.bottom, 0);
    }
    HostDocClose(doc, 0, 0, 0);
  });
}

TEST_F(DrawerTest, PagesAReaderMayNotSeeArePaintedOverWithTheNotice) {
  qtest::InFreshProcess([this] {
    HostDocument doc = OpenProtected({{u"Watermark Template", wmtest::DefaultProfile()}}, protecttest::Letters(4),
                                     rmstest::kReader, uR"(<RestrictPageRange Pages="1-3"/>)");
    ASSERT_NE(doc, nullptr);
    ASSERT_TRUE(ContextOf(doc)->securityContext->IsPageRangeRestricted());
    const std::vector<RECT> rects = ShowAll(doc, 4);
    const std::vector<DrawCall> calls = DrawView(doc);
    const std::vector<DrawCall> fills = Calls(calls, DrawCall::Op::kFillRect);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].fill, 0xFFFFFFFFu);
    EXPECT_EQ(fills[0].rect.top, rects[3].top);
    const std::vector<std::u16string> texts = Texts(calls);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), u"HIGHLY CONFIDENTIAL"), 4);
    EXPECT_TRUE(Contains(texts, u"You do not have permission to view this page."));
    // The notice comes after the dynamic watermarks of that page, over them.
    size_t fillAt = 0, lastMark = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].op == DrawCall::Op::kFillRect) fillAt = i;
      if (calls[i].op == DrawCall::Op::kText && TextOf(calls[i]) == u"HIGHLY CONFIDENTIAL" && lastMark == 0) lastMark = i;
    }
    EXPECT_GT(fillAt, lastMark);

    // In print: page 4 is filled in page space and carries the notice; page 1 is not.
    const std::vector<DrawCall> printed = Print(doc, 3);
    const std::vector<DrawCall> printFills = Calls(printed, DrawCall::Op::kFillRect);
    ASSERT_EQ(printFills.size(), 1u);
    EXPECT_EQ(printFills[0].rect.right, 612);
    EXPECT_EQ(printFills[0].rect.bottom, 792);
    EXPECT_TRUE(Contains(Texts(printed), u"You do not have permission to view this page."));
    EXPECT_TRUE(Calls(Print(doc, 0), DrawCall::Op::kFillRect).empty());
    HostDocClose(doc, 0, 0, 0);
  });
}

TEST_F(DrawerTest, ADocumentWithoutWatermarksGetsNoDrawer) {
  qtest::InFreshProcess([this] {
    HostDocument doc = OpenProtected({}, protecttest::Letters(2));
    ASSERT_NE(doc, nullptr);
    ShowAll(doc, 2);
    EXPECT_TRUE(DrawView(doc).empty());
    EXPECT_TRUE(Print(doc, 0).empty());
    EXPECT_FALSE(qhost::PrintNeedsTransparency(doc, 0));
    EXPECT_EQ(ContextOf(doc)->watermarkDrawer, nullptr);
    HostDocClose(doc, 0, 0, 0);
  });
}

}  // namespace
