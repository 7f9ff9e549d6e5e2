// The notice drawn on a redacted copy before it becomes the cover of the
// protected document, the removal of the copy's sensitivity labels, and the
// redirect addresses of the host's link service.
#include <string>
#include <vector>

#include "rms/WrapperFile.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/text.h"

namespace {

// Adjacent literals are joined and then split at each line break into six items, three for each of
// the notice's two lines. An item's index picks its font, colour and place in DrawRedactionNotice,
// so a break added or removed here makes that method return without drawing. The spaces before the
// breaks stay in the items and count in their widths.
constexpr WCHAR kNoticeText[] =
    u"-  This redacted document is protected by Microsoft RMS. To view the full content, you must download an "
    u"updated application from \n"
    u"here \n"
    u"-\n"
    u"[Visit \n"
    u"Quelt website \n"
    u"to learn more how this PDF was created]";
// Spelled in upper case because the property names are turned to upper case before they are
// searched for it.
constexpr WCHAR kLabelPrefix[] = u"MSIP_LABEL_";
constexpr WCHAR kLinkService[] = u"app link service";
constexpr WCHAR kRedirectLogTag[] = u"RMS Plugin->GetGeneralRedirectURL";
constexpr WCHAR kTitleHere[] = u"redaction_here";
constexpr WCHAR kTitleQuelt[] = u"redaction_quelt";
constexpr char kBoldFont[] = "Times-Bold";
constexpr char kRegularFont[] = "TimesNewRoman";
constexpr UINT kLeftIconId = 1228;
constexpr UINT kRightIconId = 1227;
constexpr int32_t kWinAnsiEncoding = 1;
constexpr int32_t kDeviceRgb = 2;
constexpr int32_t kUriAction = 6;

// RFC 3986: unreserved characters stay, every other UTF-8 byte is %XX.
std::u16string PercentEncode(const std::u16string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::u16string out;
  // The bytes are read as unsigned char so that c >> 4 stays within 0 to 15 for bytes from 0x80 up
  // and can index kHex. An "é" is the two bytes C3 A9 and becomes "%C3%A9"; a space becomes "%20".
  for (const unsigned char c : qw::WideToUtf8(value)) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(u'%');
      out.push_back(static_cast<char16_t>(kHex[c >> 4]));
      out.push_back(static_cast<char16_t>(kHex[c & 0xF]));
    }
  }
  return out;
}

// Copies the host's text, so the result outlives the host string; a null string or buffer gives
// empty text.
std::u16string WideText(WStr text) {
  const WCHAR* buffer = text ? HostWideStringGetBuffer(text) : nullptr;
  return buffer ? std::u16string(buffer) : std::u16string();
}

// A host byte-string answer as wide text.
template <void (*Query)(BStr)>
std::u16string HostByteAnswer() {
  CHostByteString bytes;
  CHostWideString wide;
  Query(bytes);
  HostWideStringFromByteString(wide, bytes);
  return WideText(wide);
}

void ReplaceAll(std::u16string& text, std::u16string_view from, std::u16string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again: in "a b" the space at 1 becomes "%20" and the search resumes at 4. `from` must
  // not be empty, as an empty one is found at every position and the loop would not end.
  for (size_t at = text.find(from); at != std::u16string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::vector<std::u16string> SplitItems(std::u16string_view text) {
  std::vector<std::u16string> items;
  size_t start = 0;
  // Empty items are dropped: "a\n\nb" gives "a" and "b". The last item ends at the end of the
  // text, which puts `start` one past the size and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string_view::npos) end = text.size();
    if (end > start) items.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

Matrix MatrixOf(const float m[6]) { return Matrix{m[0], m[1], m[2], m[3], m[4], m[5]}; }

// Everything the notice makes; released on every way out.
struct NoticeResources {
  // Everything starts as null, so the destructor releases just what had been made when
  // DrawRedactionNotice returned early.
  PdfPage page = nullptr;
  PdfFontEncoding encoding = nullptr;
  TextState bold = nullptr;
  TextState regular = nullptr;
  PdfColor black = nullptr;
  PdfColor blue = nullptr;
  HostBitmap leftIcon = nullptr;
  HostBitmap rightIcon = nullptr;
  // Holds one entry per text item, null ones included, so that an item's index also finds its
  // codes.
  std::vector<BStr> codes;

  ~NoticeResources() {
    for (BStr c : codes) {
      if (c) HostByteStringDestroy(c);
    }
    if (page) HostPdfPageDestroy(page);
    if (encoding) HostPdfFontEncodingDestroy(encoding);
    if (bold) HostTextStateDestroy(bold);
    if (regular) HostTextStateDestroy(regular);
    if (black) HostPdfColorDestroy(black);
    if (blue) HostPdfColorDestroy(blue);
    if (leftIcon) HostBitmapDestroy(leftIcon);
    if (rightIcon) HostBitmapDestroy(rightIcon);
  }
};

// The host turns the integer values (255 is passed for full blue) into the three components of the
// colour space. The caller owns the colour, which is null when the host could not make one.
PdfColor MakeColor(ColorSpace space, int32_t r, int32_t g, int32_t b) {
  float components[3] = {0, 0, 0};
  HostColorSpaceSetRGB(space, components, r, g, b);
  PdfColor color = HostPdfColorNew();
  if (color) HostPdfColorSetValue(color, space, components, 3);
  return color;
}

// The caller owns the text state. DrawRedactionNotice keeps it in NoticeResources, as several text
// objects use the same one.
TextState MakeTextState(PdfFont font, float size) {
  TextState state = HostTextStateNew();
  if (state) {
    HostTextStateSetFont(state, font);
    HostTextStateSetFontSize(state, size);
  }
  return state;
}

}  // namespace

// Fills `out` with the address and returns it; with a null `out` the address is still built and
// logged. A null title gives an empty title parameter.
WStr GetGeneralRedirectURL(WStr out, const WCHAR* title) {
  const std::u16string product = HostByteAnswer<&HostAppGetProductName>();
  const std::u16string version = HostByteAnswer<&HostAppGetVersion>();
  const std::u16string language = HostByteAnswer<&HostLangGetUILanguageName>();
  const std::u16string edition = HostByteAnswer<&HostAppGetEdition>();
  CHostWideString base;
  CHostWideString distributor;
  HostExtGetServiceUrl(kLinkService, base);
  HostExtGetDistributor(distributor);

  std::u16string url = WideText(base);
  url += u"/go.php?do=redirect&title=";
  // Each value is escaped by itself, so a character in it can't end the parameter: a product "A&B"
  // is sent as "A%26B". The base address goes in unescaped, since its own slashes and colon must
  // survive.
  url += PercentEncode(title ? title : u"");
  url += u"&product=" + PercentEncode(product);
  url += u"&language=" + PercentEncode(language);
  url += u"&version=" + PercentEncode(version);
  url += u"&edition=" + PercentEncode(edition);
  url += u"&distributor=" + PercentEncode(WideText(distributor));

  HostExtLogUrl(url.c_str(), kRedirectLogTag);
  if (out) HostWideStringSetText(out, url.c_str());
  return out;
}

// Removes each custom property whose name holds the label prefix at any position and in any letter
// case. The names are collected into a separate array first, so removing a property does not
// disturb the walk.
void CWrapperFile::RemoveSensitivityLabelProperties(HostPdfDoc doc) {
  if (!doc) return;
  WStrArray names = HostWideStringArrayNew();
  if (!names) return;
  const int32_t count = HostPdfDocGetCustomPropertyNames(doc, names);
  if (count >= 1) {
    for (int32_t index = count - 1; index >= 0; --index) {
      WStr name = HostWideStringArrayGetAt(names, index);
      if (!name) continue;
      const std::u16string spelled = WideText(name);
      // The upper-case copy serves the comparison alone. The property is removed under its
      // original spelling, because that is the name the document knows it by.
      CHostWideString upper(spelled.c_str(), static_cast<int32_t>(spelled.size()));
      HostWideStringMakeUpper(upper);
      if (HostWideStringFind(upper, kLabelPrefix, 0) >= 0) {
        CHostWideString original(spelled.c_str(), static_cast<int32_t>(spelled.size()));
        HostPdfDocRemoveCustomProperty(doc, original);
      }
    }
    HostPdfDocCommitProperties(doc);
  }
  HostWideStringArrayDestroy(names);
}

// Draws two centred lines of text between two icons at the top of the first page and lays links
// over them. The page's objects are changed first and written to its content by the last call, so
// an early return writes no notice text or icon.
void CWrapperFile::DrawRedactionNotice(HostPdfDoc doc) {
  if (!doc) return;
  const std::vector<std::u16string> items = SplitItems(kNoticeText);
  // The code below uses the item indices 0 to 5 directly, so any other count ends here.
  if (items.size() != 6) return;

  CHostWideString hereAddress;
  CHostWideString queltAddress;
  GetGeneralRedirectURL(hereAddress, kTitleHere);
  GetGeneralRedirectURL(queltAddress, kTitleQuelt);
  std::u16string a1 = WideText(hereAddress);
  std::u16string a2 = WideText(queltAddress);
  // The values are escaped already; a space left would be the base address's.
  ReplaceAll(a1, u" ", u"%20");
  ReplaceAll(a2, u" ", u"%20");
  CHostWideString wideA1(a1.c_str(), static_cast<int32_t>(a1.size()));
  CHostWideString wideA2(a2.c_str(), static_cast<int32_t>(a2.size()));
  CHostByteString uriHere;
  CHostByteString uriQuelt;
  HostWideStringToUTF8(wideA1, uriHere);
  HostWideStringToUTF8(wideA2, uriQuelt);

  PdfDict pageDict = HostPdfDocGetPage(doc, 0);
  if (!pageDict) return;  // no page: there is nothing to draw on
  NoticeResources r;
  r.page = HostPdfPageNew();
  if (!r.page) return;
  HostPdfPageLoad(r.page, doc, pageDict, 1);
  // The page's own content is parsed before anything is added, because the new objects are
  // inserted after its last object and the content is generated from the page's objects at the
  // end.
  HostPdfPageParseContent(r.page, 0);
  const RectF box = HostPdfPageGetBBox(r.page);

  const float W = box.right - box.left;
  const float H = box.top - box.bottom;
  // All measures scale with the page width, 595 points being the width of A4. There s is 1, F is
  // 8, the margin m about 51.8, the icon side a about 31.8 and the text block about 491.5 wide.
  // Two margins and the block make up the full width (2 * 0.087 + 0.826 = 1). Distances from the
  // top scale with the width too: at W = 1190 the icons start 80 below it.
  const float s = W / 595.0f;
  const float F = 8.0f * s;
  const float m = 0.087f * W;
  const float a = 0.615f * m;
  const float block = 0.826f * W;
  const float iconBottom = H - 40.0f * s;
  // The layout counts from the lower left corner of the box. This matrix moves it to page
  // coordinates, so that a box starting at (10, 20) puts layout point (50, 50) at (60, 70).
  const Matrix pageMatrix{1, 0, 0, 1, box.left, box.bottom};

  r.encoding = HostPdfFontEncodingNew(kWinAnsiEncoding);
  PdfFont boldFont = HostPdfDocAddFont(doc, kBoldFont, r.encoding);
  PdfFont regularFont = HostPdfDocAddFont(doc, kRegularFont, r.encoding);
  r.bold = MakeTextState(boldFont, F);
  r.regular = MakeTextState(regularFont, F);
  ColorSpace rgb = HostColorSpaceGetStock(kDeviceRgb);
  r.black = MakeColor(rgb, 0, 0, 0);
  r.blue = MakeColor(rgb, 0, 0, 255);

  // Items 0 to 2 are set in the bold font, 3 to 5 in the regular one.
  float widths[6] = {};
  for (size_t i = 0; i < items.size(); ++i) {
    PdfFont font = i < 3 ? boldFont : regularFont;
    CHostWideString text(items[i].c_str(), static_cast<int32_t>(items[i].size()));
    BStr codes = HostPdfFontEncodeText(font, text);
    r.codes.push_back(codes);
    // Font widths come in thousandths of the font size: 2500 units at F = 8 are 20 points.
    widths[i] = static_cast<float>(HostPdfFontGetStringWidth(font, codes)) / 1000.0f * F;
  }
  // The gap between items is a space of the regular font in both lines.
  const uint32_t spaceCode = HostPdfFontCharCodeFromUnicode(regularFont, 0x20);
  const float sp = static_cast<float>(HostPdfFontGetCharWidth(regularFont, spaceCode)) / 1000.0f * F;
  // The descent is negative below the baseline, so subtracting it gives the full height: 700 and
  // -200 give 900 units, or 7.2 points at F = 8.
  const float hB =
      static_cast<float>(HostPdfFontGetAscent(boldFont) - HostPdfFontGetDescent(boldFont)) / 1000.0f * F;
  const float hR =
      static_cast<float>(HostPdfFontGetAscent(regularFont) - HostPdfFontGetDescent(regularFont)) / 1000.0f * F;

  // Centres the three items and two gaps in the text block. With a block of 490, items of 400 in
  // all and gaps of 5, the line starts 40 right of the margin. A line wider than the block starts
  // left of the margin.
  const float x1 = (block - widths[0] - widths[1] - widths[2] - 2 * sp) / 2 + m;
  const float x2 = (block - widths[3] - widths[4] - widths[5] - 2 * sp) / 2 + m;

  r.rightIcon = LoadPluginImage(kRightIconId);
  r.leftIcon = LoadPluginImage(kLeftIconId);

  // The result is a temporary whose data() is passed straight to AddLinkAnnotation; it lives until
  // that call has returned.
  auto linkRect = [&pageMatrix](float left, float bottom, float right, float top) {
    const RectF mapped = HostMatrixConcat(&pageMatrix, RectF{left, bottom, right, top});
    return std::vector<float>{mapped.left, mapped.bottom, mapped.right, mapped.top};
  };
  auto placeIcon = [&](HostBitmap icon, float left) {
    // An image fills the unit square, so this scales it to a by a and moves it into place; the
    // page offset is applied after that. A null icon is skipped, though its link is still added.
    const Matrix placement{a, 0, 0, a, left, iconBottom};
    const Matrix m2 = HostMatrixMultiply(&placement, &pageMatrix);
    const float matrix[6] = {m2.a, m2.b, m2.c, m2.d, m2.e, m2.f};
    if (icon) InsertImageObject(doc, r.page, icon, matrix);
  };
  auto placeText = [&](size_t item, float x, float y) {
    const PointF at = HostMatrixTransformPoint(&pageMatrix, PointF{x, y});
    TextState state = item < 3 ? r.bold : r.regular;
    PdfColor color = (item == 1 || item == 4) ? r.blue : r.black;
    InsertTextObject(doc, r.page, state, color, r.codes[item], at.x, at.y);
  };

  // Left icon, and its link: the only one to the "here" address.
  placeIcon(r.leftIcon, m - a);
  // When this first link fails, the notice is abandoned before any content is generated. The
  // results of the later links are not looked at.
  if (!AddLinkAnnotation(doc, r.page, linkRect(m - a, iconBottom, m, iconBottom + a).data(), uriHere)) return;

  const float y1 = H - 21.0f * s;
  const float item1X = x1 + widths[0] + sp;
  placeText(0, x1, y1);
  placeText(1, item1X, y1);
  placeText(2, item1X + widths[1] + sp, y1);
  // The link's rectangle reuses the x and the measured width of the item drawn above, so a change
  // to one must be made to both.
  AddLinkAnnotation(doc, r.page, linkRect(item1X, y1, item1X + widths[1], y1 + hB).data(), uriQuelt);

  const float y2 = H - 33.0f * s;
  const float item4X = x2 + widths[3] + sp;
  placeText(3, x2, y2);
  placeText(4, item4X, y2);
  placeText(5, item4X + widths[4] + sp, y2);
  AddLinkAnnotation(doc, r.page, linkRect(item4X, y2, item4X + widths[4], y2 + hR).data(), uriQuelt);

  // The icon's left edge lies on the block's right edge, W - m, mirroring the left icon, whose
  // right edge lies on m.
  placeIcon(r.rightIcon, W - m);
  AddLinkAnnotation(doc, r.page, linkRect(W - m, iconBottom, W - m + a, iconBottom + a).data(), uriQuelt);

  HostPdfPageGenerateContent(r.page);
}

// Adds a borderless link over `rect`, given in page coordinates as left, bottom, right, top. FALSE
// means that no dictionary could be made or the page has none; TRUE does not tell whether the link
// got its action.
BOOL CWrapperFile::AddLinkAnnotation(HostPdfDoc doc, PdfPage page, const float rect[4], BStr uri) {
  PdfDict annotation = HostPdfDictNew();
  if (!annotation) return FALSE;
  HostPdfDictSetAtRect(annotation, "Rect", RectF{rect[0], rect[1], rect[2], rect[3]});
  HostPdfDictSetAtName(annotation, "Subtype", "Link");
  // Flag 4 is the PDF print flag.
  HostPdfDictSetAtInteger(annotation, "F", 4);
  HostPdfDictSetAtInteger(annotation, "Rotate", 0);
  if (!HostPdfDictKeyExist(annotation, "BS")) {
    PdfDict border = HostPdfDictNew();
    if (border) {
      // Width 0 hides the frame; without a border style a viewer draws a link with a one-point
      // border.
      HostPdfDictSetAtInteger(border, "W", 0);
      HostPdfDictSetAt(annotation, "BS", reinterpret_cast<PdfObject>(border), doc);
      HostPdfObjectRelease(reinterpret_cast<PdfObject>(border));
    }
  }
  const uint32_t annotationNumber = HostPdfDocAddObject(doc, reinterpret_cast<PdfObject>(annotation));

  if (PdfAction action = HostPdfActionNew(doc, kUriAction)) {
    HostPdfActionSetURI(action, uri);
    if (PdfDict actionDict = HostPdfActionGetDict(action)) {
      // The action's dictionary becomes an object of its own in the document and is tied to the
      // link by number, before the action wrapper is destroyed.
      const uint32_t number = HostPdfDocAddObject(doc, reinterpret_cast<PdfObject>(actionDict));
      HostPdfDictSetAtReference(annotation, "A", doc, number);
    }
    HostPdfActionDestroy(action);
  }

  PdfDict pageDict = page ? HostPdfPageGetDict(page) : nullptr;
  if (!pageDict) {
    HostPdfObjectRelease(reinterpret_cast<PdfObject>(annotation));
    return FALSE;
  }
  HostPdfDictSetAtReferenceTo(annotation, "P", doc, pageDict);
  PdfArray annots = HostPdfDictGetArray(pageDict, "Annots");
  // An existing array is extended, so the page keeps its own annotations; a new one is made just
  // when there is none.
  if (annots) {
    HostPdfArrayAddReference(annots, doc, annotationNumber);
  } else {
    PdfArray fresh = HostPdfArrayNew();
    HostPdfArrayAddReference(fresh, doc, annotationNumber);
    HostPdfDictSetAtArray(pageDict, "Annots", fresh);
    HostPdfObjectRelease(reinterpret_cast<PdfObject>(fresh));
  }
  HostPdfObjectRelease(reinterpret_cast<PdfObject>(annotation));
  return TRUE;
}

void CWrapperFile::InsertImageObject(HostPdfDoc doc, PdfPage page, HostBitmap bitmap, const float matrix[6]) {
  ImageObject object = HostImageObjectNew();
  if (!object) return;
  PdfImage image = HostPdfImageNew(doc);
  if (!image) {
    // The object is destroyed here because it has not reached the page yet; once inserted it is
    // left to the page.
    HostPageObjectDestroy(object);
    return;
  }
  HostPdfImageSetBitmap(image, bitmap, 0, 0);
  HostImageObjectSetImage(object, image);
  const Matrix m = MatrixOf(matrix);
  HostImageObjectSetMatrix(object, &m);
  // Inserting behind the last object draws the image over what the page already shows.
  HostPdfPageInsertObject(page, HostPdfPageGetLastObjectPosition(page), object);
}

// `x` and `y` are page coordinates of the start of the baseline. The text state and colour are
// shared between calls, so they are not released here.
void CWrapperFile::InsertTextObject(HostPdfDoc, PdfPage page, TextState textState, PdfColor color, BStr codes,
                                    float x, float y) {
  TextObject object = HostTextObjectNew();
  if (!object) return;
  HostTextObjectSetTextState(object, textState);
  HostPageObjectSetFillColor(object, color);
  HostTextObjectSetText(object, codes);
  HostTextObjectSetPosition(object, x, y);
  HostPdfPageInsertObject(page, HostPdfPageGetLastObjectPosition(page), object);
}
