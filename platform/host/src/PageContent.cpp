// Pages and what a plug-in adds to them: text and image objects, their text
// states and colours, URI actions, and the matrices they are placed with.
// A page's existing content is kept as it is; new objects are written as a
// content stream appended to /Contents, the old content wrapped in q ... Q
// so that its graphics state cannot reach them, and their fonts and images
// join the page's /Resources under fresh names.
#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_set>

#include "PageContent.h"

namespace qhost::pdf {

// ---- attachments
namespace {
// The mutex and the set below are allocated once and never freed, so an attachment destroyed while
// the process shuts down can still lock the one and erase itself from the other.
std::mutex& AttachmentsMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::unordered_set<const Attachment*>& LiveAttachments() {
  static auto* live = new std::unordered_set<const Attachment*>;
  return *live;
}
}  // namespace

// Registers the address of the Attachment part of the object. A handle has to carry that same
// address, which is why FontHandle casts to Attachment before it makes one; the address of the
// derived object could differ and would then count as dead.
Attachment::Attachment() {
  std::lock_guard lock(AttachmentsMutex());
  LiveAttachments().insert(this);
}
Attachment::~Attachment() {
  std::lock_guard lock(AttachmentsMutex());
  LiveAttachments().erase(this);
}
// Looks the handle up by address only and does not read through it before it is found, so a stale
// pointer is merely compared. What comes back is the Attachment part; the caller has to know
// whether it is a font or an image.
Attachment* Attachment::Live(const void* handle, const char* operation) {
  auto* attachment = static_cast<const Attachment*>(handle);
  {
    // The lock ends with this block, so HandleError below runs without the mutex held.
    std::lock_guard lock(AttachmentsMutex());
    if (attachment && LiveAttachments().count(attachment)) return const_cast<Attachment*>(attachment);
  }
  // A null handle is reported as well: a null passed by HostTextStateSetFont would read
  // "HostTextStateSetFont on a null font or image".
  Host::Instance().HandleError(std::string(operation) + (attachment ? " on a dead " : " on a null ") +
                               "font or image");
  return nullptr;
}

namespace {

// A document handle is the address of its Document, so making one checks nothing; LiveDocument
// does that when the handle comes back.
HostPdfDoc DocHandle(Document* doc) { return reinterpret_cast<HostPdfDoc>(doc); }

// ---- 1 matrices
PointF Apply(const Matrix& m, float x, float y) { return PointF{m.a * x + m.c * y + m.e, m.b * x + m.d * y + m.f}; }
PointF MatrixTransformPoint(const Matrix* m, PointF point) { return m ? Apply(*m, point.x, point.y) : point; }
// Maps all four corners and returns the upright box around them, because a turned rectangle is no
// longer aligned to the axes. With {0, 1, -1, 0, 0, 0}, a quarter turn, the box from (0, 0) to (2,
// 1) becomes left -1, bottom 0, right 0, top 2. The result is normalized even if the input was
// not, except that a null matrix returns the input unchanged.
RectF MatrixConcat(const Matrix* m, RectF rect) {
  if (!m) return rect;
  const PointF corners[4] = {Apply(*m, rect.left, rect.bottom), Apply(*m, rect.right, rect.bottom),
                             Apply(*m, rect.left, rect.top), Apply(*m, rect.right, rect.top)};
  RectF out{corners[0].x, corners[0].y, corners[0].x, corners[0].y};
  for (const PointF& p : corners) {
    out.left = std::min(out.left, p.x);
    out.right = std::max(out.right, p.x);
    out.bottom = std::min(out.bottom, p.y);
    out.top = std::max(out.top, p.y);
  }
  return out;
}
// The product applies `first` and then `second`; null stands for the identity. Scaling by 2 and
// then moving by 10 takes x = 1 to 12, while the other order would give 22, so the arguments
// cannot be swapped.
Matrix MatrixMultiply(const Matrix* first, const Matrix* second) {
  const Matrix identity{1, 0, 0, 1, 0, 0};
  const Matrix& p = first ? *first : identity;
  const Matrix& q = second ? *second : identity;
  return Matrix{p.a * q.a + p.b * q.c,       p.a * q.b + p.b * q.d,       p.c * q.a + p.d * q.c,
                p.c * q.b + p.d * q.d,       p.e * q.a + p.f * q.c + q.e, p.e * q.b + p.f * q.d + q.f};
}

// ---- 107 colour spaces: stock ones only, never released.
struct ColorSpaceObject {
  int32_t family;
  // The number of operands fillOperator takes; PageGenerateContent writes exactly this many
  // numbers in front of it.
  int32_t components;
  const char* fillOperator;
};
ColorSpaceObject g_deviceRgb{2, 3, "rg"};
// Compares addresses without reading through the handle. An unknown one gives null and no message,
// so the callers simply do nothing.
ColorSpaceObject* LiveColorSpace(ColorSpace cs) {
  auto* space = reinterpret_cast<ColorSpaceObject*>(cs);
  return space == &g_deviceRgb ? space : nullptr;
}
ColorSpace ColorSpaceGetStock(int32_t family) {
  if (family == g_deviceRgb.family) return reinterpret_cast<ColorSpace>(&g_deviceRgb);
  Host::Instance().Note("pdf.UnknownColorSpace " + std::to_string(family));
  return nullptr;
}
// Writes three floats, so the caller's array needs room for them. Values are clamped before the
// division: 300 gives 1.0 and -5 gives 0.
void ColorSpaceSetRGB(ColorSpace cs, float* components, int32_t r, int32_t g, int32_t b) {
  if (!LiveColorSpace(cs) || !components) return;
  const int32_t values[3] = {r, g, b};
  for (int i = 0; i < 3; ++i) components[i] = static_cast<float>(std::clamp(values[i], 0, 255)) / 255.0f;
}

// ---- 78 colours
struct ColorObject {
  // Null until ColorSetValue accepts a space; PageObjectSetFillColor ignores a colour still in
  // that state.
  ColorSpaceObject* space = nullptr;
  float components[4] = {};
};
// The handle sets in this code are allocated once and not freed, so a handle released late during
// exit still finds its set.
HandleSet<ColorObject>& Colors() {
  static auto* set = new HandleSet<ColorObject>("PdfColor");
  return *set;
}
PdfColor ColorNew() { return Colors().Make<PdfColor>(); }
void ColorDestroy(PdfColor c) { Colors().Release(c, "HostPdfColorDestroy"); }
// Components beyond the space's count are ignored; missing ones are 0.
void ColorSetValue(PdfColor c, ColorSpace cs, const float* components, int32_t count) {
  auto* color = Colors().Get(c, "HostPdfColorSetValue");
  ColorSpaceObject* space = LiveColorSpace(cs);
  if (!color || !space) return;
  color->space = space;
  for (int32_t i = 0; i < 4; ++i) {
    // Null components read as all zeros. With a count of 2 in the RGB space the third value
    // becomes 0 rather than keeping what an earlier call stored.
    const float value = components && i < count && i < space->components ? components[i] : 0.0f;
    // The finite test comes first because clamping does not remove a NaN. Infinity becomes 0 as
    // well, not 1.
    color->components[i] = std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : 0.0f;
  }
}

// ---- 79 text states
struct TextStateObject {
  PdfFont font = nullptr;
  float size = 12;
};
HandleSet<TextStateObject>& TextStates() {
  static auto* set = new HandleSet<TextStateObject>("TextState");
  return *set;
}
TextState TextStateNew() { return TextStates().Make<TextState>(); }
void TextStateDestroy(TextState ts) { TextStates().Release(ts, "HostTextStateDestroy"); }
// A null font is accepted and clears the state's font. A dead one fails in LiveFont, and the font
// set before stays.
void TextStateSetFont(TextState ts, PdfFont font) {
  auto* state = TextStates().Get(ts, "HostTextStateSetFont");
  if (state && (!font || LiveFont(font, "HostTextStateSetFont"))) state->font = font;
}
void TextStateSetFontSize(TextState ts, float size) {
  auto* state = TextStates().Get(ts, "HostTextStateSetFontSize");
  // Only NaN and infinity are turned away; zero and negative sizes are stored as given.
  if (state && std::isfinite(size)) state->size = size;
}

// ---- 82, 83, 85 page objects
struct PageObj;
// One record serves both kinds, and `kind` decides which fields PageGenerateContent reads. The
// text and image setters check it through LiveOfKind. The fill colour can be set on either kind,
// but it is written for text only.
struct PageObjectRecord {
  enum class Kind { kText, kImage } kind;
  // Null while the caller still owns the object. PageInsertObject sets it once and nothing clears
  // it, so an object cannot move to another page.
  PageObj* owner = nullptr;  // the page it was inserted into
  bool hasFill = false;
  ColorSpaceObject* fillSpace = nullptr;
  float fill[4] = {};
  // Text: the text state as it was set, the codes and the start of the baseline.
  PdfFont font = nullptr;
  float size = 12;
  // Character codes in the font's own encoding, not Unicode text; they reach the content stream
  // byte for byte, escaped by LiteralString.
  std::string codes{};
  float x = 0, y = 0;
  // Image.
  PdfImage image = nullptr;
  // PDF draws an image into the unit square, so this matrix alone sets its size and place; the
  // identity would show it one unit wide and high.
  Matrix matrix{1, 0, 0, 1, 0, 0};
};
HandleSet<PageObjectRecord>& PageObjects() {
  static auto* set = new HandleSet<PageObjectRecord>("PageObject");
  return *set;
}
PageObjectRecord* LivePageObject(PageObject o, const char* operation) { return PageObjects().Get(o, operation); }
PageObject Handle(PageObjectRecord* record) { return reinterpret_cast<PageObject>(record); }

// One inserted into a page is the page's to release.
void PageObjectDestroy(PageObject o) {
  auto* object = LivePageObject(o, "HostPageObjectDestroy");
  if (!object) return;
  // The page's lists hold plain pointers, and PageDestroy releases each of them. Releasing the
  // object here as well would leave a dangling entry behind.
  if (object->owner) {
    Host::Instance().HandleError("HostPageObjectDestroy of an object a page owns");
    return;
  }
  PageObjects().Release(o, "HostPageObjectDestroy");
}
void PageObjectSetFillColor(PageObject o, PdfColor c) {
  auto* object = LivePageObject(o, "HostPageObjectSetFillColor");
  auto* color = Colors().Get(c, "HostPageObjectSetFillColor");
  // A colour without a space changes nothing. Text that never gets a fill is written without a
  // colour operator and so shows in the initial black.
  if (!object || !color || !color->space) return;
  object->hasFill = true;
  object->fillSpace = color->space;
  // The values are copied, so the PdfColor may be changed or destroyed afterwards without touching
  // the object.
  std::copy(std::begin(color->components), std::end(color->components), object->fill);
}
TextObject TextObjectNew() {
  return PageObjects().Make<TextObject>(PageObjectRecord{PageObjectRecord::Kind::kText});
}
// Returns null both for a dead handle and for an object of the other kind, so a setter needs one
// test before it writes its fields.
PageObjectRecord* LiveOfKind(PageObject o, PageObjectRecord::Kind kind, const char* operation) {
  auto* object = LivePageObject(o, operation);
  if (object && object->kind != kind) {
    Host::Instance().HandleError(std::string(operation) + " on a page object of another kind");
    return nullptr;
  }
  return object;
}
void TextObjectSetText(TextObject o, BStr codes) {
  auto* object = LiveOfKind(o, PageObjectRecord::Kind::kText, "HostTextObjectSetText");
  auto* bytes = ByteStrings().Get(codes, "HostTextObjectSetText");
  // Empty codes are stored too; PageGenerateContent then leaves the object out.
  if (object && bytes) object->codes = bytes->bytes;
}
void TextObjectSetPosition(TextObject o, float x, float y) {
  auto* object = LiveOfKind(o, PageObjectRecord::Kind::kText, "HostTextObjectSetPosition");
  // The point is taken or refused as a pair, so one bad coordinate does not leave the object half
  // moved.
  if (!object || !std::isfinite(x) || !std::isfinite(y)) return;
  object->x = x;
  object->y = y;
}
void TextObjectSetTextState(TextObject o, TextState ts) {
  auto* object = LiveOfKind(o, PageObjectRecord::Kind::kText, "HostTextObjectSetTextState");
  auto* state = TextStates().Get(ts, "HostTextObjectSetTextState");
  if (!object || !state) return;
  // Font and size are copied at the time of the call. Changing the text state later does not reach
  // this object, so the state has to be filled in before it is set here.
  object->font = state->font;
  object->size = state->size;
}
ImageObject ImageObjectNew() {
  return PageObjects().Make<ImageObject>(PageObjectRecord{PageObjectRecord::Kind::kImage});
}
void ImageObjectSetMatrix(ImageObject o, const Matrix* m) {
  auto* object = LiveOfKind(o, PageObjectRecord::Kind::kImage, "HostImageObjectSetMatrix");
  // The matrix is copied and its numbers are not tested here; Number turns a value that is not
  // finite into 0 when the content is written.
  if (object && m) object->matrix = *m;
}
void ImageObjectSetImage(ImageObject o, PdfImage image) {
  auto* object = LiveOfKind(o, PageObjectRecord::Kind::kImage, "HostImageObjectSetImage");
  if (object && (!image || LiveImage(image, "HostImageObjectSetImage"))) object->image = image;
}

// ---- 73 pages
struct PageObj {
  // Null until PageLoad or NewPageOf sets it together with `dict`. The page does not own the
  // document and may outlive it, so PageDoc asks whether it is still open.
  Document* doc = nullptr;
  QPDFObjectHandle dict;
  std::vector<PageObjectRecord*> pending;  // inserted, not yet written
  // Kept after writing because the caller may still hold these handles; PageDestroy releases them.
  std::vector<PageObjectRecord*> written;  // written by GenerateContent, still the page's
};
HandleSet<PageObj>& Pages() {
  static auto* set = new HandleSet<PageObj>("PdfPage");
  return *set;
}
PdfPage PageNew() { return Pages().Make<PdfPage>(); }
void PageDestroy(PdfPage p) {
  auto* page = Pages().Get(p, "HostPdfPageDestroy");
  if (!page) return;
  // An inserted object is in exactly one of the two lists, since an owned object cannot be
  // inserted again and PageGenerateContent moves rather than copies. Each is therefore released
  // once.
  for (auto* list : {&page->pending, &page->written}) {
    for (PageObjectRecord* object : *list) PageObjects().Release(Handle(object), "HostPdfPageDestroy");
  }
  Pages().Release(p, "HostPdfPageDestroy");
}
void PageLoad(PdfPage p, HostPdfDoc d, PdfDict pageDict, int32_t) {
  auto* page = Pages().Get(p, "HostPdfPageLoad");
  Document* doc = LiveDocument(d, "HostPdfPageLoad");
  Object* dict = Get(pageDict, "HostPdfPageLoad");
  // When a handle is bad or the object is no dictionary, the page keeps what it had loaded before.
  if (!page || !doc || !dict || !dict->handle.isDictionary()) return;
  page->doc = doc;
  // A qpdf handle shares the object it names, so keys replaced through `dict` change the
  // document's own page.
  page->dict = dict->handle;
}
// The page's document, when it is still open.
Document* PageDoc(PageObj* page, const char* operation) {
  return page && page->doc ? LiveDocument(DocHandle(page->doc), operation) : nullptr;
}
PdfDict PageGetDict(PdfPage p) {
  auto* page = Pages().Get(p, "HostPdfPageGetDict");
  Document* doc = PageDoc(page, "HostPdfPageGetDict");
  // The wrapper made here belongs to the document, not to the page, so the returned handle
  // survives PageDestroy.
  return doc ? reinterpret_cast<PdfDict>(Wrap(doc, page->dict)) : nullptr;
}
HostPdfDoc PageGetDocument(PdfPage p) {
  auto* page = Pages().Get(p, "HostPdfPageGetDocument");
  return page ? DocHandle(page->doc) : nullptr;
}
// The crop box (else the media box, else letter size), normalized and
// unrotated: /Rotate turns the page when it is shown, not its box.
RectF PageBox(PageObj* page) {
  RectF box{0, 0, 612, 792};
  if (!page || !page->doc) return box;
  try {
    // Both false arguments ask qpdf to copy nothing into the page, so reading the box does not
    // change the document.
    QPDFObjectHandle array = QPDFPageObjectHelper(page->dict).getCropBox(false, false);
    if (!array.isRectangle()) return box;
    const QPDFObjectHandle::Rectangle r = array.getArrayAsRectangle();
    // A PDF rectangle may name any two opposite corners: [612 792 0 0] becomes left 0, bottom 0,
    // right 612, top 792.
    box = RectF{static_cast<float>(std::min(r.llx, r.urx)), static_cast<float>(std::min(r.lly, r.ury)),
                static_cast<float>(std::max(r.llx, r.urx)), static_cast<float>(std::max(r.lly, r.ury))};
  } catch (std::exception&) {
  }
  return box;
}
// The page's own /Rotate in quarter turns clockwise.
int PageQuarterTurns(PageObj* page) {
  if (!page || !page->doc) return 0;
  try {
    // qpdf looks the attribute up through the page's ancestors as well, because /Rotate can be
    // inherited from the page tree.
    QPDFObjectHandle rotate = QPDFPageObjectHelper(page->dict).getAttribute("/Rotate", false);
    const int degrees = rotate.isInteger() ? rotate.getIntValueAsInt() : 0;
    // The remainder of a negative number is negative in C++, hence the +4: -90 gives -1, then 3,
    // and 450 gives 5, then 1.
    return ((degrees / 90) % 4 + 4) % 4;
  } catch (std::exception&) {
    return 0;
  }
}
float PageGetWidth(PdfPage p) {
  auto* page = Pages().Get(p, "HostPdfPageGetWidth");
  const RectF box = PageBox(page);
  // The width as shown: a 612 by 792 page turned by 90 degrees reports 792. PageGetBBox keeps the
  // unturned box.
  return PageQuarterTurns(page) % 2 ? box.top - box.bottom : box.right - box.left;
}
RectF PageGetBBox(PdfPage p) { return PageBox(Pages().Get(p, "HostPdfPageGetBBox")); }
// Maps the page box onto the device rectangle (y downwards), turned by the
// page's /Rotate plus the view's rotation (quarter turns, or degrees).
Matrix PageGetDisplayMatrix(PdfPage p, int32_t left, int32_t top, int32_t width, int32_t height, int32_t rotation) {
  auto* page = Pages().Get(p, "HostPdfPageGetDisplayMatrix");
  const RectF box = PageBox(page);
  // Values from -89 to 89 count as quarter turns and the rest as degrees, so 2 and 180 both mean
  // half a turn.
  const int view = rotation >= 90 || rotation <= -90 ? rotation / 90 : rotation;
  const int turns = ((PageQuarterTurns(page) + view) % 4 + 4) % 4;
  // At least 1, so that the divisions below have no zero divisor on an empty box.
  const float w = std::max(box.right - box.left, 1.0f);
  const float h = std::max(box.top - box.bottom, 1.0f);
  const float x0 = static_cast<float>(left), y0 = static_cast<float>(top);
  const float dw = static_cast<float>(width), dh = static_cast<float>(height);
  // Every case sends one page corner to the top left of the device rectangle: the bottom left for
  // 1, the bottom right for 2, the top right for 3 and the top left by default. Unturned, a 612 by
  // 792 page on 306 by 396 at the origin gives {0.5, 0, 0, -0.5, 0, 396}, so y = 792 lands on 0.
  switch (turns) {
    case 1: return Matrix{0, dh / w, dw / h, 0, x0 - box.bottom * dw / h, y0 - box.left * dh / w};
    case 2: return Matrix{-dw / w, 0, 0, dh / h, x0 + box.right * dw / w, y0 - box.bottom * dh / h};
    case 3: return Matrix{0, -dh / w, -dw / h, 0, x0 + box.top * dw / h, y0 + box.right * dh / w};
    default: return Matrix{dw / w, 0, 0, -dh / h, x0 - box.left * dw / w, y0 + box.top * dh / h};
  }
}

// The page's existing content stays one block in front of the objects
// added, so there is nothing to take apart: only the page is checked.
void PageParseContent(PdfPage p, int32_t) {
  auto* page = Pages().Get(p, "HostPdfPageParseContent");
  if (page) PageDoc(page, "HostPdfPageParseContent");
}
// The last added object, or the page itself for the place right after its
// existing content.
void* PageGetLastObjectPosition(PdfPage p) {
  auto* page = Pages().Get(p, "HostPdfPageGetLastObjectPosition");
  if (!page) return nullptr;
  // After PageGenerateContent `pending` is empty again, so the page's own address comes back and
  // new objects follow those already written.
  return page->pending.empty() ? static_cast<void*>(page) : static_cast<void*>(page->pending.back());
}
// Inserts after `position` (null: at the end); the page owns the object from then on.
void PageInsertObject(PdfPage p, void* position, PageObject o) {
  auto* page = Pages().Get(p, "HostPdfPageInsertObject");
  auto* object = LivePageObject(o, "HostPdfPageInsertObject");
  if (!page || !object) return;
  // A second insertion would put the object into two lists, or twice into one, and PageDestroy
  // would release it twice.
  if (object->owner) {
    Host::Instance().HandleError("HostPdfPageInsertObject of an object a page owns already");
    return;
  }
  // With A and B pending, a null position gives A B C, the page's address C A B, and A's address A
  // C B.
  auto at = page->pending.end();
  if (position == page) {
    at = page->pending.begin();
  } else if (position) {
    // The position is compared, not read through, so a stale pointer is simply not found. Objects
    // already written are not found either, as only `pending` is searched.
    auto found = std::find(page->pending.begin(), page->pending.end(), static_cast<PageObjectRecord*>(position));
    if (found == page->pending.end()) {
      Host::Instance().HandleError("HostPdfPageInsertObject at a position not on the page");
      return;
    }
    at = found + 1;
  }
  page->pending.insert(at, object);
  object->owner = page;
}

// ---- content generation
std::string Number(double value) {
  // PDF has no notation for infinity or NaN, and a word in place of a number would break the
  // operator it belongs to.
  if (!std::isfinite(value)) return "0";
  char text[32];
  // Fixed notation, since PDF numbers have no exponent form. 12.5 becomes "12.5000" and then
  // "12.5"; 100 becomes "100.0000", "100." and "100", the point keeping its own zeros from being
  // stripped.
  std::snprintf(text, sizeof text, "%.4f", value);
  std::string out = text;
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  // A tiny negative number such as -0.00001 is rounded to "-0.0000" and stripped to "-0", which is
  // written as plain 0.
  return out == "-0" || out.empty() ? "0" : out;
}

std::string LiteralString(const std::string& bytes) {
  std::string out = "(";
  // Read as unsigned, so that bytes from 128 up print as three octal digits and not as a negative
  // number's many.
  for (unsigned char c : bytes) {
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 32 || c >= 127) {
      char octal[5];
      // Three digits even for small codes, so a digit that follows is not taken into the escape:
      // byte 0 and then "1" gives \0001. Control bytes are escaped because a raw carriage return
      // in a literal string would be read as a line feed.
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + ")";
}

// The name `target` has in a resource category, or a fresh one made from `prefix`.
std::string ResourceName(QPDFObjectHandle category, const std::string& prefix, QPDFObjectHandle target) {
  for (const std::string& key : category.getKeys()) {
    QPDFObjectHandle value = category.getKey(key);
    // The same indirect object keeps one name, however many page objects use it. Keys carry their
    // slash, which the returned name drops.
    if (value.isIndirect() && value.getObjGen() == target.getObjGen()) return key.substr(1);
  }
  for (int n = 1;; ++n) {
    const std::string name = prefix + std::to_string(n);
    // Counts up until a name is free: with F1 and F2 taken by other fonts the new one becomes F3,
    // so the page's existing content keeps its meaning.
    if (!category.hasKey("/" + name)) {
      category.replaceKey("/" + name, target);
      return name;
    }
  }
}

// Counts the q operators of the existing content that no Q closes.
class SaveDepth : public QPDFObjectHandle::ParserCallbacks {
 public:
  using ParserCallbacks::handleObject;
  void handleObject(QPDFObjectHandle object) override {
    // The parser hands over whole tokens, so a letter q inside a string or a name is not counted.
    if (!object.isOperator()) return;
    const std::string op = object.getOperatorValue();
    if (op == "q") ++depth;
    // A Q with nothing to close is ignored, so "Q q" still leaves a depth of 1.
    if (op == "Q" && depth > 0) --depth;
  }
  void handleEOF() override {}
  int depth = 0;
};

void PageGenerateContent(PdfPage p) {
  auto* page = Pages().Get(p, "HostPdfPageGenerateContent");
  Document* doc = PageDoc(page, "HostPdfPageGenerateContent");
  // `doc` is null whenever `page` is, so this test also covers a dead page handle.
  if (!doc || page->pending.empty()) return;
  QPDFPageObjectHelper helper(page->dict);

  // The page's own resources, copied so that resources shared with other
  // pages stay as they were.
  QPDFObjectHandle inherited = helper.getAttribute("/Resources", false);
  // The copy is one level deep and still shares its /Font and /XObject dictionaries, so `category`
  // copies those too before a name is added.
  QPDFObjectHandle resources = inherited.isDictionary() ? inherited.shallowCopy() : QPDFObjectHandle::newDictionary();
  auto category = [&](const char* key) {
    QPDFObjectHandle existing = resources.getKey(key);
    QPDFObjectHandle copy = existing.isDictionary() ? existing.shallowCopy() : QPDFObjectHandle::newDictionary();
    resources.replaceKey(key, copy);
    // The handle returned and the entry in `resources` are the same dictionary, so names that
    // ResourceName adds later appear in both.
    return copy;
  };
  // Left uninitialized until a page object needs them, so a page that gets only text has its
  // /XObject category left alone.
  QPDFObjectHandle fonts, xobjects;

  std::string content;
  for (PageObjectRecord* object : page->pending) {
    std::string fill;
    if (object->hasFill && object->fillSpace) {
      // Red gives "1 0 0 rg ", ready to go in front of the text position.
      for (int i = 0; i < object->fillSpace->components; ++i) fill += Number(object->fill[i]) + " ";
      fill += std::string(object->fillSpace->fillOperator) + " ";
    }
    if (object->kind == PageObjectRecord::Kind::kText) {
      Font* font = object->font ? LiveFont(object->font, "HostPdfPageGenerateContent") : nullptr;
      // A font of another document would be a foreign object here, and an installed face has no
      // dictionary that a resource could name.
      if (!font || font->doc != doc || !font->dict.isInitialized() || object->codes.empty()) {
        Host::Instance().Note("pdf.TextObjectSkipped");
        continue;
      }
      if (!fonts.isInitialized()) fonts = category("/Font");
      const std::string name = ResourceName(fonts, "F", font->dict);
      // A finished line reads "q BT /F1 12 Tf 1 0 0 rg 72 700 Td (Hi) Tj ET Q". Its own q ... Q
      // keeps the colour and font from reaching the next object.
      content += "q BT /" + name + " " + Number(object->size) + " Tf " + fill + Number(object->x) + " " +
                 Number(object->y) + " Td " + LiteralString(object->codes) + " Tj ET Q\n";
    } else {
      Image* image = object->image ? LiveImage(object->image, "HostPdfPageGenerateContent") : nullptr;
      if (!image || image->doc != doc || !image->stream.isInitialized()) {
        Host::Instance().Note("pdf.ImageObjectSkipped");
        continue;
      }
      if (!xobjects.isInitialized()) xobjects = category("/XObject");
      const std::string name = ResourceName(xobjects, "Im", image->stream);
      const Matrix& m = object->matrix;
      // An image 100 wide and 50 high at (72, 600) gives "q 100 0 0 50 72 600 cm /Im1 Do Q";
      // without the Q the next object would be scaled too.
      content += "q " + Number(m.a) + " " + Number(m.b) + " " + Number(m.c) + " " + Number(m.d) + " " +
                 Number(m.e) + " " + Number(m.f) + " cm /" + name + " Do Q\n";
    }
  }
  // Skipped objects move as well, so a second call writes only what was inserted since this one.
  page->written.insert(page->written.end(), page->pending.begin(), page->pending.end());
  page->pending.clear();
  // Nothing was drawn, and the page's dictionary is still untouched, since `resources` is attached
  // only at the end.
  if (content.empty()) return;

  QPDFObjectHandle contents = page->dict.getKey("/Contents");
  QPDFObjectHandle array = QPDFObjectHandle::newArray();
  if (contents.isStream() || contents.isArray()) {
    SaveDepth depth;
    try {
      helper.parseContents(&depth);
    } catch (std::exception&) {
      depth.depth = 0;  // damaged content: its own q ... Q still closes around it
    }
    // The opening q is a stream of its own, so the existing streams are referenced and not
    // rewritten. A page with stream S ends up with three entries: q, S, and the closing Q together
    // with the new objects.
    array.appendItem(QPDFObjectHandle::newStream(doc->qpdf.get(), "q\n"));
    if (contents.isStream()) {
      array.appendItem(contents);
    } else {
      for (int i = 0; i < contents.getArrayNItems(); ++i) array.appendItem(contents.getArrayItem(i));
    }
    // The line break keeps the last token of the old content apart from the first Q.
    std::string closing = "\n";
    // One Q more than the open depth, the extra one closing the q put in front: content that
    // leaves 2 open gets 3.
    for (int i = 0; i <= depth.depth; ++i) closing += "Q\n";
    content = closing + content;
  }
  array.appendItem(QPDFObjectHandle::newStream(doc->qpdf.get(), content));
  // Both keys change together after all the content is built, so the new names and the stream that
  // uses them arrive in the same step.
  page->dict.replaceKey("/Resources", resources);
  page->dict.replaceKey("/Contents", array);
}

// ---- 45 actions. The dictionary's handle is made with the action and
// belongs to the document; it follows the dictionary when 34/42 makes it
// indirect, so a target set later still lands in the stored object.
struct ActionObject {
  Document* doc = nullptr;
  // Owned by the document, so ActionDestroy releases the action and leaves the dictionary in
  // place.
  Object* dict = nullptr;
};
HandleSet<ActionObject>& Actions() {
  static auto* set = new HandleSet<ActionObject>("PdfAction");
  return *set;
}
constexpr int32_t kUriAction = 6;
PdfAction ActionNew(HostPdfDoc d, int32_t kind) {
  Document* doc = LiveDocument(d, "HostPdfActionNew");
  if (!doc) return nullptr;
  if (kind != kUriAction) {
    Host::Instance().Note("pdf.UnknownActionKind " + std::to_string(kind));
    return nullptr;
  }
  QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/Action"));
  dict.replaceKey("/S", QPDFObjectHandle::newName("/URI"));
  // The new dictionary has no /URI yet; ActionSetURI adds it, and a later call replaces it.
  return Actions().Make<PdfAction>(doc, Wrap(doc, dict));
}
void ActionDestroy(PdfAction a) { Actions().Release(a, "HostPdfActionDestroy"); }
// The action's dictionary while its document is open.
Object* ActionDict(PdfAction a, const char* operation) {
  auto* action = Actions().Get(a, operation);
  // The document is tested before the dictionary's handle, because that handle goes away with the
  // document.
  if (!action || !LiveDocument(DocHandle(action->doc), operation)) return nullptr;
  return Get(action->dict, operation);
}
void ActionSetURI(PdfAction a, BStr uri) {
  Object* dict = ActionDict(a, "HostPdfActionSetURI");
  auto* bytes = ByteStrings().Get(uri, "HostPdfActionSetURI");
  if (dict && bytes) dict->handle.replaceKey("/URI", QPDFObjectHandle::newString(bytes->bytes));
}
PdfDict ActionGetDict(PdfAction a) { return reinterpret_cast<PdfDict>(ActionDict(a, "HostPdfActionGetDict")); }

}  // namespace

// `index` counts from 0, and one past the last page gives null. The caller has to pass the handle
// to DestroyPage.
PdfPage NewPageOf(Document* doc, int32_t index) {
  if (!doc || index < 0) return nullptr;
  const auto& pages = doc->qpdf->getAllPages();
  if (static_cast<size_t>(index) >= pages.size()) return nullptr;
  PdfPage handle = PageNew();
  auto* page = Pages().Get(handle, "NewPageOf");
  page->doc = doc;
  page->dict = pages[static_cast<size_t>(index)];
  return handle;
}
void DestroyPage(PdfPage page) { PageDestroy(page); }
RectF BoxOfPage(PdfPage page) { return PageBox(Pages().Get(page, "BoxOfPage")); }
int QuarterTurnsOfPage(PdfPage page) { return PageQuarterTurns(Pages().Get(page, "QuarterTurnsOfPage")); }
Matrix DisplayMatrixOf(PdfPage page, const RECT& rect, int32_t rotation) {
  // Turns the rectangle's edges into the origin and size PageGetDisplayMatrix expects; right and
  // bottom are exclusive, so no 1 is added.
  return PageGetDisplayMatrix(page, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, rotation);
}

}  // namespace qhost::pdf

namespace qhost {
void DefinePageContentEntries(Host& host) {
  using namespace entries;
  using pdf::Guarded;
  // Each entry is bound through Guarded, so a plug-in's call does not reach the function directly.
  // The template argument names the entry, and the function given has to fit its signature.
  host.Define<HostMatrixTransformPoint>(&Guarded<&pdf::MatrixTransformPoint>::Call);
  host.Define<HostMatrixConcat>(&Guarded<&pdf::MatrixConcat>::Call);
  host.Define<HostMatrixMultiply>(&Guarded<&pdf::MatrixMultiply>::Call);
  host.Define<HostColorSpaceGetStock>(&Guarded<&pdf::ColorSpaceGetStock>::Call);
  host.Define<HostColorSpaceSetRGB>(&Guarded<&pdf::ColorSpaceSetRGB>::Call);
  host.Define<HostPdfColorNew>(&Guarded<&pdf::ColorNew>::Call);
  host.Define<HostPdfColorDestroy>(&Guarded<&pdf::ColorDestroy>::Call);
  host.Define<HostPdfColorSetValue>(&Guarded<&pdf::ColorSetValue>::Call);
  host.Define<HostTextStateNew>(&Guarded<&pdf::TextStateNew>::Call);
  host.Define<HostTextStateDestroy>(&Guarded<&pdf::TextStateDestroy>::Call);
  host.Define<HostTextStateSetFont>(&Guarded<&pdf::TextStateSetFont>::Call);
  host.Define<HostTextStateSetFontSize>(&Guarded<&pdf::TextStateSetFontSize>::Call);
  host.Define<HostPageObjectDestroy>(&Guarded<&pdf::PageObjectDestroy>::Call);
  host.Define<HostPageObjectSetFillColor>(&Guarded<&pdf::PageObjectSetFillColor>::Call);
  host.Define<HostTextObjectNew>(&Guarded<&pdf::TextObjectNew>::Call);
  host.Define<HostTextObjectSetText>(&Guarded<&pdf::TextObjectSetText>::Call);
  host.Define<HostTextObjectSetPosition>(&Guarded<&pdf::TextObjectSetPosition>::Call);
  host.Define<HostTextObjectSetTextState>(&Guarded<&pdf::TextObjectSetTextState>::Call);
  host.Define<HostImageObjectNew>(&Guarded<&pdf::ImageObjectNew>::Call);
  host.Define<HostImageObjectSetMatrix>(&Guarded<&pdf::ImageObjectSetMatrix>::Call);
  host.Define<HostImageObjectSetImage>(&Guarded<&pdf::ImageObjectSetImage>::Call);
  host.Define<HostPdfPageNew>(&Guarded<&pdf::PageNew>::Call);
  host.Define<HostPdfPageDestroy>(&Guarded<&pdf::PageDestroy>::Call);
  host.Define<HostPdfPageLoad>(&Guarded<&pdf::PageLoad>::Call);
  host.Define<HostPdfPageGetDict>(&Guarded<&pdf::PageGetDict>::Call);
  host.Define<HostPdfPageGetDocument>(&Guarded<&pdf::PageGetDocument>::Call);
  host.Define<HostPdfPageGetWidth>(&Guarded<&pdf::PageGetWidth>::Call);
  host.Define<HostPdfPageGetBBox>(&Guarded<&pdf::PageGetBBox>::Call);
  host.Define<HostPdfPageGetDisplayMatrix>(&Guarded<&pdf::PageGetDisplayMatrix>::Call);
  host.Define<HostPdfPageParseContent>(&Guarded<&pdf::PageParseContent>::Call);
  host.Define<HostPdfPageGetLastObjectPosition>(&Guarded<&pdf::PageGetLastObjectPosition>::Call);
  host.Define<HostPdfPageInsertObject>(&Guarded<&pdf::PageInsertObject>::Call);
  host.Define<HostPdfPageGenerateContent>(&Guarded<&pdf::PageGenerateContent>::Call);
  host.Define<HostPdfActionNew>(&Guarded<&pdf::ActionNew>::Call);
  host.Define<HostPdfActionDestroy>(&Guarded<&pdf::ActionDestroy>::Call);
  host.Define<HostPdfActionSetURI>(&Guarded<&pdf::ActionSetURI>::Call);
  host.Define<HostPdfActionGetDict>(&Guarded<&pdf::ActionGetDict>::Call);
  // Fonts and images define their own entries; they are called from here so that one call sets up
  // everything a page's content needs.
  pdf::DefineFontEntries(host);
  pdf::DefineImageEntries(host);
}
}  // namespace qhost
