// The preview of the manager and the editor: a white control without a
// profile, the sample values for the variables, the selected markup or all
// of them regardless of page ranges, the fall-back font; and pictures of the
// preview that match, pixel for pixel, the page of a protected document
// drawn for the same profile and values.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "PluginFixture.h"
#include "ProtectedDocuments.h"
#include "StateDir.h"
#include "WatermarkTestSupport.h"
#include "host/drawing.h"
#include "rms/DocumentRecords.h"
#include "shell/Helpers.h"
#include "shell/QIPCPlgApp.h"
#include "watermark/TextContentParse.h"
#include "watermark/WatermarkMarkupParse.h"
#include "watermark/WatermarkPreview.h"
#include "watermark/WatermarkTextAttri.h"
#include "win32/gdi.h"
#include "win32/paths.h"
#include "win32/system.h"
#include "win32/window.h"

namespace {

using qhost::DrawCall;
using wmtest::Markup;
using wmtest::MarkupXml;
using wmtest::Profile;

// Three markups turned three ways, in three places, without variables.
std::u16string ThreeRotatedMarkups() {
  Markup a;
  a.name = u"Diagonal";
  a.text = u"ROTATED FORTY-FIVE";
  a.size = 40;
  a.rotation = 45;
  a.r = 200;
  a.opacity = 60;
  a.locationType = 4;  // centre, centre
  Markup b;
  b.name = u"Upwards";
  b.text = u"TURNED UP\r\nTWO LINES";
  b.size = 28;
  b.rotation = 90;
  b.b = 180;
  b.align = 1;
  b.locationType = 1;  // left, centre
  b.unit = 0;          // inches
  b.horizontal = 0.5f;
  Markup c;
  c.name = u"Backwards";
  c.text = u"UNDERLINED";
  c.underline = 1;
  c.size = 30;
  c.rotation = -30;
  c.g = 120;
  c.locationType = 8;  // right, bottom
  c.unit = 1;          // percent
  c.horizontal = 5;
  c.vertical = 10;
  return Profile(MarkupXml(a) + MarkupXml(b) + MarkupXml(c));
}

// The pixels of a memory context, 0xAARRGGBB, rows from the top.
std::vector<uint32_t> PixelsOf(HDC dc, int* width, int* height) {
  int stride = 0;
  const uint8_t* bits = qw::ImageDCPixels(dc, width, height, &stride);
  std::vector<uint32_t> pixels;
  if (!bits) return pixels;
  for (int y = 0; y < *height; ++y) {
    for (int x = 0; x < *width; ++x) {
      uint32_t p = 0;
      std::memcpy(&p, bits + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4, 4);
      pixels.push_back(p);
    }
  }
  return pixels;
}
int CountInk(const std::vector<uint32_t>& pixels) {
  int n = 0;
  for (uint32_t p : pixels) n += (p & 0xFFFFFFu) != 0xFFFFFFu;
  return n;
}

std::u16string TextOf(const DrawCall& call) {
  std::u16string text;
  if (call.font.rfind("Times", 0) == 0) {
    for (unsigned char code : call.codes) text += static_cast<char16_t>(code);
  } else {
    for (size_t i = 0; i + 1 < call.codes.size(); i += 2) {
      text += static_cast<char16_t>((static_cast<uint8_t>(call.codes[i]) << 8) | static_cast<uint8_t>(call.codes[i + 1]));
    }
  }
  return text;
}
std::vector<std::u16string> TextsDrawn(const std::vector<DrawCall>& calls) {
  std::vector<std::u16string> texts;
  for (const DrawCall& call : calls) {
    if (call.op == DrawCall::Op::kText) texts.push_back(TextOf(call));
  }
  return texts;
}

// A window with a preview control of that size, as a dialog holds one.
struct PreviewControl {
  HWND parent = nullptr;
  HWND control = nullptr;
  PreviewControl(int width, int height) {
    parent = CreateWindowExW(0, u"Static", u"", WS_POPUP | WS_VISIBLE, 0, 0, width + 40, height + 40, nullptr,
                             nullptr, nullptr, nullptr);
    control = CreateWindowExW(0, u"Static", u"", WS_CHILD | WS_VISIBLE, 20, 20, width, height, parent, nullptr,
                              nullptr, nullptr);
  }
  ~PreviewControl() { DestroyWindow(parent); }
};

class PreviewTest : public qtest::PluginTest {
 protected:
  // What one drawing of the preview drew, and its picture's ink.
  struct Drawn {
    std::vector<std::u16string> texts;
    int ink = 0;
  };
  static Drawn DrawOnce(CMemPreview& preview, HWND control, CQSWatermarkMarkupParse* markups, int32_t all) {
    qhost::RecordDrawing(preview.GetPictureDC(), true);
    preview.Draw(control, markups, all);
    Drawn drawn;
    drawn.texts = TextsDrawn(qhost::RecordedDrawing(preview.GetPictureDC()));
    qhost::RecordDrawing(preview.GetPictureDC(), false);
    int w = 0, h = 0;
    drawn.ink = CountInk(PixelsOf(preview.GetPictureDC(), &w, &h));
    return drawn;
  }
};

TEST_F(PreviewTest, ThePictureHasTheControlsSizeAndStaysWhiteWithoutAProfile) {
  PreviewControl window(300, 200);
  CMemPreview preview(window.control);
  EXPECT_EQ(preview.GetControlRect().left, 0);
  EXPECT_EQ(preview.GetControlRect().right, 300);
  EXPECT_EQ(preview.GetControlRect().bottom, 200);
  CQSWatermarkMarkupParse markups(wmtest::DefaultProfile().c_str());
  EXPECT_GT(DrawOnce(preview, window.control, &markups, 1).ink, 100);
  // Cleared again: not a pixel of the marks is left.
  const Drawn cleared = DrawOnce(preview, window.control, nullptr, 0);
  EXPECT_TRUE(cleared.texts.empty());
  int w = 0, h = 0;
  const std::vector<uint32_t> pixels = PixelsOf(preview.GetPictureDC(), &w, &h);
  EXPECT_EQ(w, 300);
  EXPECT_EQ(h, 200);
  EXPECT_EQ(CountInk(pixels), 0);
  // A profile without markups draws nothing either.
  CQSWatermarkMarkupParse empty(Profile(u"").c_str());
  EXPECT_EQ(DrawOnce(preview, window.control, &empty, 1).ink, 0);
}

TEST_F(PreviewTest, VariablesShowTheSampleValues) {
  PreviewControl window(306, 396);
  CMemPreview preview(window.control);
  Markup m;
  m.text = u"$CURRENTUSER$\r\n$AUTHOR_EMAIL$\r\n$DOCUMENTTITLE$\r\n$CONTENTID$\r\n$DATE$";
  CQSWatermarkMarkupParse markups(Profile(MarkupXml(m)).c_str());
  auto today = []() -> std::u16string {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    CHostWideString date;
    FormatDate(&now, date);
    return date.Text();
  };
  // The date read on either side of the drawing: a run over midnight sees both.
  const std::u16string before = today();
  const Drawn drawn = DrawOnce(preview, window.control, &markups, 0);
  const std::u16string after = today();
  ASSERT_EQ(drawn.texts.size(), 5u);
  const std::vector<std::u16string> expected = {kSampleUserAddress, kSampleAuthorAddress, kSampleDocumentTitle,
                                                kSampleContentId, drawn.texts[4] == before ? before : after};
  EXPECT_EQ(drawn.texts, expected);
}

TEST_F(PreviewTest, TheSelectedMarkupOrAllOfThemWhateverTheirPages) {
  PreviewControl window(306, 396);
  CMemPreview preview(window.control);
  Markup first;
  first.name = u"First";
  first.text = u"ONE";
  first.rangeType = 1;  // pages 3 to 4: not the sample page
  first.from = 3;
  first.to = 4;
  Markup second;
  second.name = u"Second";
  second.text = u"TWO";
  second.rangeType = 2;
  second.pages = u"5-*";
  second.subtype = 1;
  second.locationType = 8;
  CQSWatermarkMarkupParse markups(Profile(MarkupXml(first) + MarkupXml(second)).c_str());
  markups.SelectMarkup(0);
  EXPECT_EQ(DrawOnce(preview, window.control, &markups, 0).texts, std::vector<std::u16string>{u"ONE"});
  markups.SelectMarkup(1);
  EXPECT_EQ(DrawOnce(preview, window.control, &markups, 0).texts, std::vector<std::u16string>{u"TWO"});
  EXPECT_EQ(markups.GetSelectedIndex(), 1) << "the layout leaves the selection as it was";
  EXPECT_EQ(DrawOnce(preview, window.control, &markups, 1).texts, (std::vector<std::u16string>{u"ONE", u"TWO"}));
}

TEST_F(PreviewTest, ARunItsFontCannotShowTakesTheDefaultFont) {
  PreviewControl window(306, 396);
  CMemPreview preview(window.control);
  // The standard Times-Roman of "System" has no code for a character beyond
  // Latin-1 of the narrow kind; U+00FF is the last it has, so take a wide
  // character the mapper's face lacks.
  Markup m;
  m.text = u"\u2603";
  CQSWatermarkMarkupParse markups(Profile(MarkupXml(m)).c_str());
  const Drawn drawn = DrawOnce(preview, window.control, &markups, 0);
  // Drawn with whichever font encodes it, or left out: never a run of no codes.
  for (const std::u16string& text : drawn.texts) EXPECT_FALSE(text.empty());
}

// The preview and the page of a protected document drawn for the same
// profile: one reader's document in a child process, its page drawn through
// the host's view event, the preview's drawing onto a picture of the page's
// size with the document's own values.
class PreviewMatchesPageTest : public qtest::PluginTest {
 protected:
  static void SetUpTestSuite() { protecttest::StartServices("watermark-preview"); }
  static void TearDownTestSuite() { protecttest::Services().Stop(); }
  void SetUp() override {
    qtest::PluginTest::SetUp();
    qw::SetSetting("HOST_NAME", "localhost");
    folder_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // Writes both pictures beside the test and compares them.
  void ExpectSamePicture(const std::u16string& profile, bool withSampleValues) {
    protecttest::StartPlugin();
    rmstest::Licence licence;
    protecttest::MakeLicence({{u"Preview", profile}}, u"", licence);
    protecttest::MakePdf(folder_ + "/plain.pdf", protecttest::Letters(1));
    protecttest::Protect(qw::NativePathToWin(folder_ + "/plain.pdf"), qw::NativePathToWin(folder_ + "/doc.pdf"),
                         licence);
    rmstest::SetUser(rmstest::kReader);
    HostDocument doc = HostDocOpen(qw::NativePathToWin(folder_ + "/doc.pdf").c_str(), nullptr, FALSE, FALSE);
    ASSERT_NE(doc, nullptr);
    RmsDocContext* context = nullptr;
    theApp.FindDocContext(doc, &context);
    ASSERT_NE(context, nullptr);
    ASSERT_TRUE(qhost::ShowPages(doc, {{0, RECT{0, 0, 612, 792}}}, 0, 1.0f));
    HDC page = qw::CreateImageDC(612, 792, 72);
    std::string error;
    ASSERT_TRUE(qhost::DrawDocumentView(doc, page, false, &error)) << error;
    ASSERT_TRUE(qhost::WriteImageDCPng(page, folder_ + "/page.png", &error)) << error;

    CQSWatermarkMarkupParse markups(profile.c_str());
    std::vector<uint32_t> previewPixels;
    int w = 0, h = 0;
    if (withSampleValues) {
      // The preview itself, on a control of the page's size.
      PreviewControl window(612, 792);
      CMemPreview preview(window.control);
      preview.Draw(window.control, &markups, 1);
      ASSERT_TRUE(qhost::WriteImageDCPng(preview.GetPictureDC(), folder_ + "/preview.png", &error)) << error;
      previewPixels = PixelsOf(preview.GetPictureDC(), &w, &h);
    } else {
      // The preview's drawing with the values the document was drawn with.
      wmtest::SamplePage sample;
      HDC picture = qw::CreateImageDC(612, 792, 72);
      CWatermarkDraw(sample.doc, RECT{0, 0, 612, 792}, picture, &markups,
                     context->securityContext->GetDynamicWatermarkValues(), 1);
      DropWatermarkDefaultFonts(sample.doc);
      ASSERT_TRUE(qhost::WriteImageDCPng(picture, folder_ + "/preview.png", &error)) << error;
      previewPixels = PixelsOf(picture, &w, &h);
      DeleteDC(picture);
    }
    int pw = 0, ph = 0;
    const std::vector<uint32_t> pagePixels = PixelsOf(page, &pw, &ph);
    DeleteDC(page);
    HostDocClose(doc, 0, 0, 0);
    ASSERT_EQ(w, pw);
    ASSERT_EQ(h, ph);
    ASSERT_EQ(pagePixels.size(), previewPixels.size());
    EXPECT_GT(CountInk(pagePixels), 1000);
    int different = 0;
    for (size_t i = 0; i < pagePixels.size(); ++i) different += pagePixels[i] != previewPixels[i];
    EXPECT_EQ(different, 0) << "see " << folder_ << "/page.png and preview.png";
  }

  std::string folder_;
};

TEST_F(PreviewMatchesPageTest, TheDefaultProfileLooksAsOnThePage) {
  qtest::InFreshProcess([this] { ExpectSamePicture(wmtest::DefaultProfile(), false); });
}

TEST_F(PreviewMatchesPageTest, ThreeRotatedMarkupsLookAsOnThePage) {
  qtest::InFreshProcess([this] { ExpectSamePicture(ThreeRotatedMarkups(), true); });
}

}  // namespace
