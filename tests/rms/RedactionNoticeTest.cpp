// The notice drawn on a redacted copy before it becomes a cover: its layout
// on pages of two sizes, its links, the removal of sensitivity labels, and
// the redirect addresses of the host's link service.
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <string>
#include <vector>

#include "OutsideTools.h"
#include "PluginFixture.h"
#include "ScopedSetting.h"
#include "StateDir.h"
#include "WrapperCoverSupport.h"
#include "rms/WrapperFile.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/paths.h"
#include "win32/text.h"

namespace {

using wrappertest::Contains;
using wrappertest::WriteBytes;

// Expected texts, compared byte for byte with what the page draws and also measured for the
// layout, so the trailing spaces count. Position carries meaning throughout: 0 to 2 form the bold
// upper row, 3 to 5 the regular lower row, and 1 and 4 are the link texts. Reordering the array
// means changing those index tests as well.
const char* const kItems[6] = {
    "-  This redacted document is protected by Microsoft RMS. To view the full content, you must download an "
    "updated application from ",
    "here ",
    "-",
    "[Visit ",
    "Quelt website ",
    "to learn more how this PDF was created]",
};

// What the page's content draws, in order.
struct Drawn {
  // Tells the two kinds of entry apart: an image fills only `matrix`, a text fills the other
  // fields and leaves `matrix` empty.
  bool image = false;
  std::string font;  // base font
  double size = 0;
  double x = 0, y = 0;
  std::vector<double> fill;
  std::string text;
  std::vector<double> matrix;  // images
};

// Collects operands until an operator arrives, then applies the few operators the notice needs to
// a running text state. Tj and Do copy that state into `drawn`, so the list keeps painting order.
// It is no full interpreter: Td and cm replace the previous value instead of accumulating, and q
// and Q are ignored, so positions hold only for content that sets them afresh for each item.
class ContentReader : public QPDFObjectHandle::ParserCallbacks {
 public:
  explicit ContentReader(QPDFObjectHandle fonts) : fonts_(fonts) {}
  using ParserCallbacks::handleObject;
  // In a content stream the operands precede their operator. The using-declaration above keeps the
  // base class's other handleObject overloads from being hidden by this override.
  void handleObject(QPDFObjectHandle object) override {
    if (!object.isOperator()) {
      operands_.push_back(object);
      return;
    }
    const std::string op = object.getOperatorValue();
    auto number = [this](size_t i) { return operands_[i].getNumericValue(); };
    if (op == "Tf" && operands_.size() == 2) {
      // Both the Tf operand and the dictionary keys keep their leading slash, so the name serves
      // as the key unchanged. substr(1) then drops the slash from the base font, which turns
      // /Times-Bold into Times-Bold.
      QPDFObjectHandle font = fonts_.isDictionary() ? fonts_.getKey(operands_[0].getName()) : QPDFObjectHandle();
      current_.font = font.isDictionary() ? font.getKey("/BaseFont").getName().substr(1) : "";
      current_.size = number(1);
    } else if (op == "rg" && operands_.size() == 3) {
      current_.fill = {number(0), number(1), number(2)};
    } else if (op == "Td" && operands_.size() == 2) {
      current_.x = number(0);
      current_.y = number(1);
    } else if (op == "Tj" && operands_.size() == 1) {
      // Copied rather than moved, because font, size, colour and position stay in force for a
      // further Tj in the same text object.
      Drawn text = current_;
      text.text = operands_[0].getStringValue();
      drawn.push_back(text);
    } else if (op == "cm" && operands_.size() == 6) {
      matrix_.clear();
      for (size_t i = 0; i < 6; ++i) matrix_.push_back(number(i));
    } else if (op == "Do") {
      Drawn image;
      image.image = true;
      image.matrix = matrix_;
      drawn.push_back(image);
    } else if (op == "BT") {
      // Each text object starts from nothing, so font, colour and position must be set between BT
      // and Tj to be recorded. An item that relied on an earlier block would show an empty font
      // and fill.
      current_ = Drawn{};
    }
    // Runs for unhandled operators too; otherwise their operands would pile up and spoil the size
    // checks of the next operator.
    operands_.clear();
  }
  void handleEOF() override {}
  std::vector<Drawn> drawn;

 private:
  QPDFObjectHandle fonts_;
  std::vector<QPDFObjectHandle> operands_;
  Drawn current_;
  std::vector<double> matrix_;
};

// The numbers of `rect` stay in file order, which ExpectRect reads as left, bottom, right, top.
struct Link {
  std::vector<double> rect;
  std::string uri;
};

struct NoticePage {
  std::vector<Drawn> drawn;
  std::vector<Link> links;
};

// Reads the first page back with qpdf, independently of the host that wrote it. Only numbers and
// strings are copied out, so the result outlives the local QPDF object. A file without pages makes
// at(0) throw.
NoticePage ReadNoticePage(const std::string& path) {
  NoticePage page;
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.processFile(path.c_str());
  QPDFPageObjectHelper first = QPDFPageDocumentHelper(pdf).getAllPages().at(0);
  // getAttribute also finds resources inherited from the page tree, which a plain key lookup on
  // the page would miss.
  QPDFObjectHandle resources = first.getAttribute("/Resources", false);
  ContentReader reader(resources.isDictionary() ? resources.getKey("/Font") : QPDFObjectHandle());
  first.parseContents(&reader);
  page.drawn = reader.drawn;
  QPDFObjectHandle annots = first.getObjectHandle().getKey("/Annots");
  for (int i = 0; annots.isArray() && i < annots.getArrayNItems(); ++i) {
    QPDFObjectHandle annot = annots.getArrayItem(i);
    Link link;
    QPDFObjectHandle rect = annot.getKey("/Rect");
    for (int k = 0; rect.isArray() && k < rect.getArrayNItems(); ++k)
      link.rect.push_back(rect.getArrayItem(k).getNumericValue());
    link.uri = annot.getKey("/A").getKey("/URI").getStringValue();
    // These checks cover every annotation on the page, so one that is not a link without a visible
    // border fails any test that reads the page.
    EXPECT_EQ(annot.getKey("/Subtype").getName(), "/Link");
    EXPECT_EQ(annot.getKey("/F").getIntValue(), 4);
    EXPECT_EQ(annot.getKey("/BS").getKey("/W").getIntValue(), 0);
    page.links.push_back(link);
  }
  return page;
}

class RedactionNoticeTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first. The folder is named after the running test, so tests can
    // reuse names such as cover.pdf without meeting each other's files.
    PluginTest::SetUp();
    folder_ = qtest::MakeScratchDir(std::string("notice-") +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // Native paths go to qpdf and the file helpers, Win paths to the plugin and the host; both name
  // the same file.
  std::string Native(const std::string& name) const { return folder_ + "/" + name; }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(Native(name)); }

  // The notice drawn on `templateName` and the cover written (classic form).
  void WriteNoticeCover(const std::string& templateName, const std::string& coverName) {
    // The cover path first holds a small payload document, and the finished cover is read back
    // from that same path. The template must already exist. A failed assertion here leaves only
    // this helper, so the calling test carries on.
    WriteBytes(Native(coverName), wrappertest::MakePdf(200, 200, {}, 1, "payload"));
    CWrapperFile wrapper(Win(coverName).c_str());
    wrapper.SaveFromTemplate(Win(templateName).c_str(), TRUE, FALSE, TRUE, TRUE);
    ASSERT_TRUE(wrapper.Wrote());
  }

  // Widths of texts in the notice's fonts, as the host measures them.
  struct Metrics {
    double widths[6];
    double space;
    double boldHeight;
    double regularHeight;
  };
  // Asks the host for the metrics instead of hard-coding them, using a scratch document to hold
  // the fonts. Font units are thousandths of the font size: a width of 500 at size 8 gives 500 /
  // 1000 * 8 = 4.
  Metrics Measure(double fontSize) {
    Metrics metrics{};
    WriteBytes(Native("measure.pdf"), wrappertest::MakePdf(100, 100));
    PdfParser parser = HostPdfParserNew();
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void.
    EXPECT_EQ(HostPdfParserStartParse(parser, Win("measure.pdf").c_str(), 0), 0);
    HostPdfDoc doc = HostPdfParserGetDocument(parser);
    PdfFontEncoding encoding = HostPdfFontEncodingNew(1);
    PdfFont bold = HostPdfDocAddFont(doc, "Times-Bold", encoding);
    PdfFont regular = HostPdfDocAddFont(doc, "TimesNewRoman", encoding);
    for (int i = 0; i < 6; ++i) {
      const std::u16string item = qw::Utf8ToWide(kItems[i]);
      CHostWideString text(item.c_str(), -1);
      PdfFont font = i < 3 ? bold : regular;
      BStr codes = HostPdfFontEncodeText(font, text);
      metrics.widths[i] = HostPdfFontGetStringWidth(font, codes) / 1000.0 * fontSize;
      HostByteStringDestroy(codes);
    }
    // The regular font's space separates the items of both rows, including the bold one.
    metrics.space =
        HostPdfFontGetCharWidth(regular, HostPdfFontCharCodeFromUnicode(regular, 0x20)) / 1000.0 * fontSize;
    metrics.boldHeight = (HostPdfFontGetAscent(bold) - HostPdfFontGetDescent(bold)) / 1000.0 * fontSize;
    metrics.regularHeight = (HostPdfFontGetAscent(regular) - HostPdfFontGetDescent(regular)) / 1000.0 * fontSize;
    HostPdfFontEncodingDestroy(encoding);
    HostPdfParserDestroy(parser);
    return metrics;
  }

  std::string folder_;
};

void ExpectRect(const std::vector<double>& rect, double left, double bottom, double right, double top) {
  // Guards the indexing below; on failure it returns from this helper only.
  ASSERT_EQ(rect.size(), 4u);
  EXPECT_NEAR(rect[0], left, 0.01);
  EXPECT_NEAR(rect[1], bottom, 0.01);
  EXPECT_NEAR(rect[2], right, 0.01);
  EXPECT_NEAR(rect[3], top, 0.01);
}

TEST_F(RedactionNoticeTest, TheNoticeIsLaidOutAcrossTheTopOfTheFirstPage) {
  // Worked values for each page. Scale follows the width alone: 1190 / 595 = 2 doubles the font
  // size, margin and icon. For 595 the margin is 0.087 * 595 = 51.765 and the icon 0.615 * 51.765
  // = 31.835.
  struct Case {
    double left, bottom, width, height;
    double fontSize, margin, icon;
  };
  const Case cases[] = {
      {0, 0, 595, 842, 8, 51.765, 31.835},
      {0, 0, 1190, 1684, 16, 103.53, 63.671},
      {100, 50, 595, 842, 8, 51.765, 31.835},  // a box away from the origin
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string name = "redacted" + std::to_string(n) + ".pdf";
    // The increment comes last, so both names and the trace above share one number.
    const std::string cover = "cover" + std::to_string(n++) + ".pdf";
    WriteBytes(Native(name), wrappertest::MakePdf(c.width, c.height, {}, 2, "redacted", c.left, c.bottom));
    WriteNoticeCover(name, cover);
    EXPECT_EQ(qtest::QpdfCheck(Native(cover)), 0);
    const NoticePage page = ReadNoticePage(Native(cover));

    const double s = c.width / 595;
    const double W = c.width, H = c.height;
    const double m = 0.087 * W, a = 0.615 * m;
    EXPECT_NEAR(m, c.margin, 0.001);
    EXPECT_NEAR(a, c.icon, 0.001);
    const Metrics metrics = Measure(c.fontSize);
    const double* w = metrics.widths;
    const double sp = metrics.space;

    // Left icon, items 0 to 5, right icon.
    ASSERT_EQ(page.drawn.size(), 8u);
    ASSERT_TRUE(page.drawn[0].image);
    ASSERT_TRUE(page.drawn[7].image);
    // With the offset box this is 50 + 842 - 40 = 852. The left icon ends at the left margin and
    // the right icon begins at the right margin, so both stay clear of the text band.
    const double iconBottom = c.bottom + H - 40 * s;
    const std::vector<double> leftIcon{a, 0, 0, a, c.left + m - a, iconBottom};
    const std::vector<double> rightIcon{a, 0, 0, a, c.left + W - m, iconBottom};
    for (size_t k = 0; k < 6; ++k) {
      EXPECT_NEAR(page.drawn[0].matrix[k], leftIcon[k], 0.01) << k;
      EXPECT_NEAR(page.drawn[7].matrix[k], rightIcon[k], 0.01) << k;
    }
    for (int i = 0; i < 6; ++i) {
      const Drawn& item = page.drawn[static_cast<size_t>(i + 1)];
      SCOPED_TRACE(i);
      ASSERT_FALSE(item.image);
      EXPECT_EQ(item.text, kItems[i]);
      EXPECT_NEAR(item.size, c.fontSize, 0.001);
      // The regular font is requested as TimesNewRoman when measuring, but the page must name it
      // Times-Roman.
      EXPECT_EQ(item.font, i < 3 ? "Times-Bold" : "Times-Roman");
      const bool link = i == 1 || i == 4;
      EXPECT_EQ(item.fill, (std::vector<double>{0, 0, link ? 1.0 : 0.0}));
      // Baselines lie 21 and 33 scaled units below the top edge; for the offset box that is 871
      // and 859.
      EXPECT_NEAR(item.y, c.bottom + H - (i < 3 ? 21 : 33) * s, 0.01);
    }
    // Each row is centred in the middle 82.6 % of the width, its items one
    // regular space apart.
    for (int row = 0; row < 2; ++row) {
      // Entry 0 is the left icon, so row 0 takes entries 1 to 3 with widths 0 to 2, and row 1
      // takes entries 4 to 6 with widths 3 to 5.
      const Drawn* items = &page.drawn[static_cast<size_t>(1 + 3 * row)];
      const double* widths = &w[3 * row];
      EXPECT_NEAR(items[1].x, items[0].x + widths[0] + sp, 0.01);
      EXPECT_NEAR(items[2].x, items[1].x + widths[1] + sp, 0.01);
      // Equal gaps on both sides mean the row is centred. At width 595 the band runs from 51.765
      // for 491.47 units, leaving another 51.765 on the right.
      const double before = items[0].x - (c.left + m);
      const double after = (c.left + m + 0.826 * W) - (items[2].x + widths[2]);
      EXPECT_NEAR(before, after, 0.01) << "row " << row;
    }

    // Links: left icon, "here ", "Quelt website ", right icon.
    ASSERT_EQ(page.links.size(), 4u);
    ExpectRect(page.links[0].rect, c.left + m - a, iconBottom, c.left + m, iconBottom + a);
    const Drawn& here = page.drawn[2];
    // Text rectangles start at the baseline and rise by ascent minus descent of the item's own
    // font.
    ExpectRect(page.links[1].rect, here.x, here.y, here.x + w[1], here.y + metrics.boldHeight);
    const Drawn& website = page.drawn[5];
    ExpectRect(page.links[2].rect, website.x, website.y, website.x + w[4], website.y + metrics.regularHeight);
    ExpectRect(page.links[3].rect, c.left + W - m, iconBottom, c.left + W - m + a, iconBottom + a);
    // Only the left icon carries redaction_here; the "here " text shares redaction_quelt with the
    // other two. The ampersands make the whole value match, not just a prefix.
    EXPECT_TRUE(Contains(page.links[0].uri, "&title=redaction_here&"));
    for (size_t k = 1; k < 4; ++k) EXPECT_TRUE(Contains(page.links[k].uri, "&title=redaction_quelt&")) << k;
  }
}

TEST_F(RedactionNoticeTest, RedirectAddressesEscapeTheirValues) {
  qtest::ScopedSetting service("HOST_APP_LINK_SERVICE_URL", "https://links.example.com/");
  // The values mix characters that must be escaped with ones that must not. The two UTF-8 bytes at
  // the end become %C3%BC, one escape per byte, while ~ _ . and - pass through unchanged.
  qtest::ScopedSetting edition("HOST_EDITION", "Pro & Team/\xC3\xBC");
  qtest::ScopedSetting distributor("HOST_DISTRIBUTOR", "Reseller A~B_C.d-e");
  // Cleared so that the entry found below can only come from this call.
  host().ClearJournal();
  CHostWideString out;
  // The function both fills `out` and returns its buffer.
  EXPECT_EQ(GetGeneralRedirectURL(out, u"redaction_here"), out.Get());
  const std::string url = qw::WideToUtf8(out.Text());
  EXPECT_EQ(url,
            "https://links.example.com/go.php?do=redirect&title=redaction_here&product=Quelt%20PDF%20Vavuzo"
            "&language=English&version=2026.2.0.0&edition=Pro%20%26%20Team%2F%C3%BC"
            "&distributor=Reseller%20A~B_C.d-e");
  const auto journal = host().Journal();
  EXPECT_NE(std::find(journal.begin(), journal.end(), "ext.LogUrl RMS Plugin->GetGeneralRedirectURL " + url),
            journal.end());
}

TEST_F(RedactionNoticeTest, TheNoticeLinksCarryTheProductNameWithoutSpaces) {
  WriteBytes(Native("redacted.pdf"), wrappertest::MakePdf(595, 842));
  WriteNoticeCover("redacted.pdf", "cover.pdf");
  const NoticePage page = ReadNoticePage(Native("cover.pdf"));
  ASSERT_EQ(page.links.size(), 4u);
  for (const Link& link : page.links) {
    EXPECT_TRUE(Contains(link.uri, "&product=Quelt%20PDF%20Vavuzo&")) << link.uri;
    EXPECT_EQ(link.uri.find(' '), std::string::npos) << link.uri;
  }
}

TEST_F(RedactionNoticeTest, SensitivityLabelsGoUnderTheirOwnSpellingOtherPropertiesStay) {
  // Three label spellings: mixed case, all lower case, and one with a letter in front. All must
  // go, so neither an exact-case nor a start-of-name match would do.
  WriteBytes(Native("labelled.pdf"), wrappertest::MakePdf(595, 842,
                                                          {{"Title", "Report"},
                                                           {"MSIP_Label_1_Enabled", "true"},
                                                           {"msip_label_2_Name", "Secret"},
                                                           {"XMsip_Label_3", "x"},
                                                           {"Department", "Finance"}}));
  PdfParser parser = HostPdfParserNew();
  ASSERT_EQ(HostPdfParserStartParse(parser, Win("labelled.pdf").c_str(), 0), 0);
  HostPdfDoc doc = HostPdfParserGetDocument(parser);
  CWrapperFile wrapper(Win("labelled.pdf").c_str());
  // Works on the open document passed in, and the checks below read that same document; nothing is
  // saved or reloaded.
  wrapper.RemoveSensitivityLabelProperties(doc);

  WStrArray names = HostWideStringArrayNew();
  const int32_t count = HostPdfDocGetCustomPropertyNames(doc, names);
  std::vector<std::string> left;
  for (int32_t i = 0; i < count; ++i) left.push_back(qw::WideToUtf8(HostWideStringGetBuffer(HostWideStringArrayGetAt(names, i))));
  HostWideStringArrayDestroy(names);
  // Title is not expected among the custom names although it must survive, so it is looked up
  // separately in the info dictionary.
  EXPECT_EQ(left, std::vector<std::string>{"Department"});
  PdfDict info = HostPdfDocGetInfo(doc);
  CHostByteString title;
  EXPECT_TRUE(HostPdfDictGetString(info, "Title", title));
  EXPECT_STREQ(HostByteStringGetCStr(title), "Report");
  HostPdfParserDestroy(parser);
}

TEST_F(RedactionNoticeTest, ADocumentWithoutPagesOrNoDocumentGetsNoNotice) {
  CWrapperFile wrapper(u"");
  // A null document must simply return.
  wrapper.DrawRedactionNotice(nullptr);
  WriteBytes(Native("empty.pdf"), wrappertest::MakePdf(595, 842, {}, 0));
  PdfParser parser = HostPdfParserNew();
  ASSERT_EQ(HostPdfParserStartParse(parser, Win("empty.pdf").c_str(), 0), 0);
  HostPdfDoc doc = HostPdfParserGetDocument(parser);
  // Counted after loading and compared after the call, so a font, image or annotation object added
  // before noticing that there is no page would show up.
  const uint32_t objects = HostPdfParserGetObjectCount(parser);
  wrapper.DrawRedactionNotice(doc);
  EXPECT_EQ(HostPdfParserGetObjectCount(parser), objects);
  HostPdfParserDestroy(parser);
}

}  // namespace
