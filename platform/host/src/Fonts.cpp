// Fonts a plug-in adds to a document: the standard 14 Type 1 fonts, not
// embedded, in WinAnsiEncoding (Symbol and ZapfDingbats in their own), and
// faces of installed font files (FontFaces.h), coded UTF-16BE. The standard
// fonts' metrics come from the AFM files of the machine's URW base-35 fonts
// (metric-compatible with the standard ones), read at first use; the folder
// is the setting FONT_METRICS_DIR, and their outlines beside them draw them.
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

#include "FontFaces.h"
#include "PageContent.h"
#include "win32/text.h"
#include "win32/settings.h"

namespace qhost::pdf {
namespace {

// The AFM file of each standard font. "TimesNewRoman" is the regular Times
// face under its other common name.
struct StandardFont {
  // Compared letter for letter in AddStandardFont, so "helvetica" finds nothing.
  const char* name;
  // Written to /BaseFont and used to spot a font the document already has; "Times-Roman" and
  // "TimesNewRoman" therefore share one Font.
  const char* baseFont;
  // File stem in the metrics folder: "NimbusSans-Bold" leads to NimbusSans-Bold.afm for the
  // measurements and NimbusSans-Bold.t1 for the outlines.
  const char* afm;
  // True when the codes come from the AFM file's own encoding; ReadAfm then bypasses WinAnsi() and
  // the font dictionary gets no /Encoding.
  bool builtInEncoding = false;
};
constexpr StandardFont kStandardFonts[] = {
    {"Times-Roman", "Times-Roman", "NimbusRoman-Regular"},
    {"TimesNewRoman", "Times-Roman", "NimbusRoman-Regular"},
    {"Times-Bold", "Times-Bold", "NimbusRoman-Bold"},
    {"Times-Italic", "Times-Italic", "NimbusRoman-Italic"},
    {"Times-BoldItalic", "Times-BoldItalic", "NimbusRoman-BoldItalic"},
    {"Helvetica", "Helvetica", "NimbusSans-Regular"},
    {"Helvetica-Bold", "Helvetica-Bold", "NimbusSans-Bold"},
    {"Helvetica-Oblique", "Helvetica-Oblique", "NimbusSans-Italic"},
    {"Helvetica-BoldOblique", "Helvetica-BoldOblique", "NimbusSans-BoldItalic"},
    {"Courier", "Courier", "NimbusMonoPS-Regular"},
    {"Courier-Bold", "Courier-Bold", "NimbusMonoPS-Bold"},
    {"Courier-Oblique", "Courier-Oblique", "NimbusMonoPS-Italic"},
    {"Courier-BoldOblique", "Courier-BoldOblique", "NimbusMonoPS-BoldItalic"},
    {"Symbol", "Symbol", "StandardSymbolsPS", true},
    {"ZapfDingbats", "ZapfDingbats", "D050000L", true},
};

// WinAnsiEncoding: the Unicode character and glyph name of each code from
// 32 on (0 and null where the code is unused).
struct WinAnsiCode {
  char16_t unicode;
  const char* glyph;
};
// Builds the table once, in the initialiser of a static, so later calls just return the pointer.
// The index is the code itself: entry 65 is "A", while entries 0 to 31 and 127 stay zero and null.
const WinAnsiCode* WinAnsi() {
  static const WinAnsiCode* table = [] {
    static WinAnsiCode codes[256] = {};
    static const char* const ascii[] = {
        "space", "exclam", "quotedbl", "numbersign", "dollar", "percent", "ampersand", "quotesingle",
        "parenleft", "parenright", "asterisk", "plus", "comma", "hyphen", "period", "slash", "zero", "one",
        "two", "three", "four", "five", "six", "seven", "eight", "nine", "colon", "semicolon", "less",
        "equal", "greater", "question", "at", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
        "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "bracketleft", "backslash",
        "bracketright", "asciicircum", "underscore", "grave", "a", "b", "c", "d", "e", "f", "g", "h", "i",
        "j", "k", "l", "m", "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "braceleft",
        "bar", "braceright", "asciitilde"};
    // The name list starts at the space, hence the offset: code 65 takes ascii[33], "A".
    for (int code = 32; code < 127; ++code) codes[code] = {static_cast<char16_t>(code), ascii[code - 32]};
    static const WinAnsiCode high[32] = {
        {0x20AC, "Euro"},         {0, nullptr},           {0x201A, "quotesinglbase"}, {0x0192, "florin"},
        {0x201E, "quotedblbase"}, {0x2026, "ellipsis"},   {0x2020, "dagger"},         {0x2021, "daggerdbl"},
        {0x02C6, "circumflex"},   {0x2030, "perthousand"}, {0x0160, "Scaron"},        {0x2039, "guilsinglleft"},
        {0x0152, "OE"},           {0, nullptr},           {0x017D, "Zcaron"},         {0, nullptr},
        {0, nullptr},             {0x2018, "quoteleft"},  {0x2019, "quoteright"},     {0x201C, "quotedblleft"},
        {0x201D, "quotedblright"}, {0x2022, "bullet"},    {0x2013, "endash"},         {0x2014, "emdash"},
        {0x02DC, "tilde"},        {0x2122, "trademark"},  {0x0161, "scaron"},         {0x203A, "guilsinglright"},
        {0x0153, "oe"},           {0, nullptr},           {0x017E, "zcaron"},         {0x0178, "Ydieresis"}};
    // WinAnsi differs from Latin-1 in this range, so the Unicode value has to be listed: code 147
    // takes high[19], U+201C.
    for (int code = 128; code < 160; ++code) codes[code] = high[code - 128];
    static const char* const latin1[] = {
        "space", "exclamdown", "cent", "sterling", "currency", "yen", "brokenbar", "section", "dieresis",
        "copyright", "ordfeminine", "guillemotleft", "logicalnot", "hyphen", "registered", "macron",
        "degree", "plusminus", "twosuperior", "threesuperior", "acute", "mu", "paragraph", "periodcentered",
        "cedilla", "onesuperior", "ordmasculine", "guillemotright", "onequarter", "onehalf", "threequarters",
        "questiondown", "Agrave", "Aacute", "Acircumflex", "Atilde", "Adieresis", "Aring", "AE", "Ccedilla",
        "Egrave", "Eacute", "Ecircumflex", "Edieresis", "Igrave", "Iacute", "Icircumflex", "Idieresis", "Eth",
        "Ntilde", "Ograve", "Oacute", "Ocircumflex", "Otilde", "Odieresis", "multiply", "Oslash", "Ugrave",
        "Uacute", "Ucircumflex", "Udieresis", "Yacute", "Thorn", "germandbls", "agrave", "aacute",
        "acircumflex", "atilde", "adieresis", "aring", "ae", "ccedilla", "egrave", "eacute", "ecircumflex",
        "edieresis", "igrave", "iacute", "icircumflex", "idieresis", "eth", "ntilde", "ograve", "oacute",
        "ocircumflex", "otilde", "odieresis", "divide", "oslash", "ugrave", "uacute", "ucircumflex",
        "udieresis", "yacute", "thorn", "ydieresis"};
    // From 160 on the code equals the Unicode value again. Codes 160 and 173 name the plain
    // "space" and "hyphen" glyphs, so they get those widths.
    for (int code = 160; code < 256; ++code) codes[code] = {static_cast<char16_t>(code), latin1[code - 160]};
    return codes;
  }();
  return table;
}

// Reads "C code ; WX width ; N name ; B llx lly urx ury ;" lines. The URW
// files leave Ascender and Descender at 0; then the top of "d" and the
// bottom of "p" stand in for them, as the standard faces define them (the
// font's box for the symbolic fonts, which have neither).
bool ReadAfm(const std::string& path, FontMetrics* metrics) {
  std::ifstream file(path);
  if (!file) return false;
  // Everything is collected in locals first and written to metrics at the end, so a false return
  // leaves metrics as it came. The caller must set builtInEncoding before the call, since it
  // decides which codes are filled.
  std::unordered_map<std::string, int> widths;
  std::vector<std::pair<int, std::string>> ownCodes;  // the font's own encoding
  // Zero means "not found": a height that the file omits or gives as 0 falls through to the next
  // choice below.
  int ascender = 0, descender = 0, dTop = 0, pBottom = 0, boxBottom = 0, boxTop = 0;
  bool inMetrics = false;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream in(line);
    std::string keyword;
    in >> keyword;
    if (keyword == "Ascender") {
      in >> ascender;
    } else if (keyword == "Descender") {
      in >> descender;
    } else if (keyword == "FontBBox") {
      // Read only to step over them; the box's bottom and top are the values wanted.
      int left = 0, right = 0;
      in >> left >> boxBottom >> right >> boxTop;
    } else if (keyword == "StartCharMetrics") {
      // Lines starting with "C" count as glyphs only between the two section keywords.
      inMetrics = true;
    } else if (keyword == "EndCharMetrics") {
      inMetrics = false;
    } else if (inMetrics && keyword == "C") {
      std::string name;
      // A code of -1 marks a glyph outside the font's own encoding, and a width of -1 marks a line
      // that had no WX field.
      int code = -1, width = -1, llx = 0, lly = 0, urx = 0, ury = 0;
      bool box = false;
      in >> code;
      // Splits the rest of the line at semicolons. "C 65 ; WX 722 ; N A ; B 15 0 706 674 ;" gives
      // code 65, width 722, name "A" and its box; the blank piece right after the code yields an
      // empty key and matches nothing.
      for (std::string field; std::getline(in, field, ';');) {
        std::istringstream part(field);
        std::string key;
        part >> key;
        if (key == "WX") {
          part >> width;
        } else if (key == "N") {
          part >> name;
        } else if (key == "B") {
          // True only if all four numbers were read, so a cut-off box cannot set dTop or pBottom.
          box = static_cast<bool>(part >> llx >> lly >> urx >> ury);
        }
      }
      if (name.empty() || width < 0) continue;
      // Kept even for glyphs with code -1: WinAnsi looks its glyphs up by name, whatever code the
      // font itself gives them.
      widths[name] = width;
      if (code >= 0 && code < 256) ownCodes.emplace_back(code, name);
      if (box && name == "d") dTop = ury;
      if (box && name == "p") pBottom = lly;
    }
  }
  // A file without one usable glyph line counts as unreadable.
  if (widths.empty()) return false;
  // The symbolic fonts have neither "d" nor "p": their box stands in.
  metrics->ascent = ascender > 0 ? ascender : dTop > 0 ? dTop : boxTop;
  // Descents are negative, so the tests are mirrored: with Descender 0 and a "p" reaching down to
  // -217, the result is -217.
  metrics->descent = descender < 0 ? descender : pBottom < 0 ? pBottom : boxBottom;
  if (metrics->builtInEncoding) {
    // The font's own codes are used as they stand, so a glyph with code -1 cannot be reached in a
    // symbolic font.
    for (const auto& [code, name] : ownCodes) {
      metrics->widths[static_cast<size_t>(code)] = widths[name];
      metrics->present[static_cast<size_t>(code)] = true;
      metrics->glyphs[static_cast<size_t>(code)] = name;
    }
    return true;
  }
  const WinAnsiCode* table = WinAnsi();
  for (int code = 0; code < 256; ++code) {
    if (!table[code].glyph) continue;
    auto found = widths.find(table[code].glyph);
    // The code stays unmarked in present, which makes CodeOf pass over it.
    if (found == widths.end()) continue;
    metrics->widths[static_cast<size_t>(code)] = found->second;
    metrics->present[static_cast<size_t>(code)] = true;
    metrics->glyphs[static_cast<size_t>(code)] = table[code].glyph;
  }
  return true;
}

// Metrics by AFM name, read once; a file that cannot be read is tried again
// at the next request.
const FontMetrics* MetricsFor(const std::string& afm, bool builtInEncoding) {
  // Neither the mutex nor the cache is ever destroyed, so the metrics pointers held by fonts stay
  // valid until the process ends.
  static auto* mutex = new std::mutex;
  static auto* cache = new std::map<std::string, std::unique_ptr<FontMetrics>>;
  // Held while the file is read as well, so two threads asking for the same font parse it once.
  std::lock_guard lock(*mutex);
  auto found = cache->find(afm);
  if (found != cache->end()) return found->second.get();
  // Looked up only on a cache miss: a changed folder does not affect fonts already read.
  const std::string folder = qw::GetSetting("FONT_METRICS_DIR", "/usr/share/fonts/type1/urw-base35");
  auto metrics = std::make_unique<FontMetrics>();
  metrics->builtInEncoding = builtInEncoding;
  // The path is only recorded here; nothing at this point checks that the outline file exists.
  metrics->file = folder + "/" + afm + ".t1";
  if (!ReadAfm(folder + "/" + afm + ".afm", metrics.get())) {
    Host::Instance().Note("pdf.FontMetricsMissing " + afm);
    return nullptr;
  }
  // The map owns each FontMetrics through a unique_ptr, so later insertions do not move it.
  return cache->emplace(afm, std::move(metrics)).first->second.get();
}

// ---- 100 encodings
struct EncodingObject {
  int32_t kind = 0;
};
HandleSet<EncodingObject>& Encodings() {
  static auto* set = new HandleSet<EncodingObject>("PdfFontEncoding");
  return *set;
}
// Kind 1 is the one kind accepted; another value is noted in the journal and gives null.
PdfFontEncoding EncodingNew(int32_t kind) {
  if (kind != 1) {
    Host::Instance().Note("pdf.UnknownFontEncoding " + std::to_string(kind));
    return nullptr;
  }
  return Encodings().Make<PdfFontEncoding>(kind);
}
void EncodingDestroy(PdfFontEncoding e) { Encodings().Release(e, "HostPdfFontEncodingDestroy"); }

// ---- 34/31 a font added to a document; the same font twice is one font.
PdfFont AddStandardFont(Document* doc, const char* baseFont, const char* operation) {
  if (!doc || !baseFont) return nullptr;
  const StandardFont* standard = nullptr;
  // Runs to the end without a break, which is harmless because no name occurs twice in the table.
  for (const StandardFont& candidate : kStandardFonts) {
    if (std::string(baseFont) == candidate.name) standard = &candidate;
  }
  if (!standard) {
    Host::Instance().Note(std::string("pdf.UnknownFont ") + baseFont + " (" + operation + ")");
    return nullptr;
  }
  // The metrics test keeps out face fonts: their baseFont is a family name and could also read
  // "Courier".
  for (const auto& attachment : doc->attachments) {
    auto* font = dynamic_cast<Font*>(attachment.get());
    if (font && font->metrics && font->baseFont == standard->baseFont) return FontHandle(font);
  }
  // Fetched before anything is created, so unreadable metrics leave the document unchanged.
  const FontMetrics* metrics = MetricsFor(standard->afm, standard->builtInEncoding);
  if (!metrics) return nullptr;
  // Widths from the same metrics, so that viewers place the text as it was measured.
  QPDFObjectHandle widths = QPDFObjectHandle::newArray();
  // One entry per code from /FirstChar to /LastChar, 224 in all; code 65 is entry 33. The loop
  // bounds and those two keys must change together.
  for (size_t code = 32; code < 256; ++code) widths.appendItem(QPDFObjectHandle::newInteger(metrics->widths[code]));
  QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/Font"));
  dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Type1"));
  dict.replaceKey("/BaseFont", QPDFObjectHandle::newName(std::string("/") + standard->baseFont));
  // Without /Encoding a viewer uses the encoding built into the font, which is the one ReadAfm
  // took the symbolic fonts' codes from.
  if (!standard->builtInEncoding) dict.replaceKey("/Encoding", QPDFObjectHandle::newName("/WinAnsiEncoding"));
  dict.replaceKey("/FirstChar", QPDFObjectHandle::newInteger(32));
  dict.replaceKey("/LastChar", QPDFObjectHandle::newInteger(255));
  dict.replaceKey("/Widths", widths);
  auto font = std::make_unique<Font>();
  font->doc = doc;
  font->baseFont = standard->baseFont;
  font->metrics = metrics;
  // Made indirect so that users of the font can refer to one object instead of each holding a
  // copy.
  font->dict = doc->qpdf->makeIndirectObject(dict);
  // Taken before the move: from then on the document's attachment list owns the font, and the
  // handle does not.
  Font* raw = font.get();
  doc->attachments.push_back(std::move(font));
  return FontHandle(raw);
}

PdfFont DocAddFont(HostPdfDoc d, const char* baseFont, PdfFontEncoding e) {
  Document* doc = LiveDocument(d, "HostPdfDocAddFont");
  // The encoding only has to be live. EncodingNew makes nothing but kind 1, and AddStandardFont
  // picks WinAnsi or the built-in encoding from the font itself.
  auto* encoding = Encodings().Get(e, "HostPdfDocAddFont");
  if (!doc || !encoding) return nullptr;
  return AddStandardFont(doc, baseFont, "HostPdfDocAddFont");
}

// ---- 99/2 a standard font of the document.
PdfFont LoadStandard(HostPdfDoc d, const char* name) {
  if (!d) return nullptr;
  return AddStandardFont(LiveDocument(d, "HostPdfFontLoadStandard"), name, "HostPdfFontLoadStandard");
}

// A face of an installed file in the document; one font per face.
PdfFont AddFaceFont(Document* doc, const Face* face) {
  if (!doc || !face) return nullptr;
  // Comparing pointers is enough because a face is made once per process.
  for (const auto& attachment : doc->attachments) {
    auto* font = dynamic_cast<Font*>(attachment.get());
    if (font && font->face == face) return FontHandle(font);
  }
  auto font = std::make_unique<Font>();
  font->doc = doc;
  font->baseFont = face->family;
  // A font has either a face or metrics. CodeOf, WidthOf, EncodeText and the two height getters
  // test face first and use metrics without a further check, so one of the two must be set.
  font->face = face;
  Font* raw = font.get();
  doc->attachments.push_back(std::move(font));
  return FontHandle(raw);
}

// ---- 34/70 the installed face closest to the LOGFONTW (its face name,
// weight and italic flag, as fontconfig matches them).
PdfFont DocAddFontFromLogFont(HostPdfDoc d, const LOGFONTW* lf, int32_t, int32_t) {
  Document* doc = LiveDocument(d, "HostPdfDocAddFontFromLogFont");
  if (!doc || !lf) return nullptr;
  // The name may fill the whole array without a terminator, so the scan is bounded by LF_FACESIZE.
  size_t length = 0;
  while (length < LF_FACESIZE && lf->lfFaceName[length]) ++length;
  const std::string family = qw::WideToUtf8(std::u16string_view(lf->lfFaceName, length));
  // Weights from 600 up ask for a bold face: 700 is bold, while 500 or an unspecified 0 is
  // regular.
  return AddFaceFont(doc, MatchFace(family, lf->lfWeight >= 600, lf->lfItalic != 0));
}

// ---- 99 fonts
uint32_t CodeOf(const Font* font, uint32_t unicode) {
  // Zero is the "no code" result throughout, so U+0000 itself cannot be encoded.
  if (unicode == 0) return 0;
  // A face font's code is the UTF-16 unit itself in two bytes, so characters above U+FFFF have
  // none.
  if (font->face) return unicode <= 0xFFFF && FaceHasCharacter(font->face, unicode) ? unicode : 0;
  // The symbolic fonts' codes are their own: a character is its code.
  if (font->metrics->builtInEncoding) return unicode < 256 && font->metrics->present[unicode] ? unicode : 0;
  const WinAnsiCode* table = WinAnsi();
  // The reverse of the WinAnsi table: U+20AC returns 128, provided the font's file has the "Euro"
  // glyph.
  for (uint32_t code = 32; code < 256; ++code) {
    if (table[code].unicode == unicode && font->metrics->present[code]) return code;
  }
  if (unicode == 0x00A0) return 32;  // no-break space: the space glyph
  return 0;
}
uint32_t CharCodeFromUnicode(PdfFont f, uint32_t unicode) {
  Font* font = LiveFont(f, "HostPdfFontCharCodeFromUnicode");
  return font ? CodeOf(font, unicode) : 0;
}
// Standard fonts: characters the encoding cannot show become "?"; a
// surrogate pair is one character. Faces leave out what they cannot show.
BStr EncodeText(PdfFont f, WStr text) {
  Font* font = LiveFont(f, "HostPdfFontEncodeText");
  auto* wide = WideStrings().Get(text, "HostPdfFontEncodeText");
  if (!font || !wide) return nullptr;
  std::string codes;
  const std::u16string& units = wide->text;
  if (font->face) {
    // Each kept unit is written high byte first, as GetStringWidth reads it back: U+0416 becomes
    // the bytes 0x04 0x16.
    for (const char16_t unit : units) {
      if (!CodeOf(font, unit)) continue;
      codes += static_cast<char>(unit >> 8);
      codes += static_cast<char>(unit & 0xFF);
    }
    return ByteStrings().Make<BStr>(std::move(codes));
  }
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    // The extra increment steps over the low half, so "A", 0xD83D, 0xDE00, "B" encodes as "A?B". A
    // lone surrogate falls through to CodeOf, gets no code and also becomes "?".
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      ++i;
      codes += '?';
      continue;
    }
    const uint32_t code = CodeOf(font, unit);
    codes += code ? static_cast<char>(code) : '?';
  }
  return ByteStrings().Make<BStr>(std::move(codes));
}
int32_t GetAscent(PdfFont f) {
  Font* font = LiveFont(f, "HostPdfFontGetAscent");
  if (!font) return 0;
  return font->face ? font->face->ascent : font->metrics->ascent;
}
int32_t GetDescent(PdfFont f) {
  Font* font = LiveFont(f, "HostPdfFontGetDescent");
  if (!font) return 0;
  return font->face ? font->face->descent : font->metrics->descent;
}
// The code is a character for a face and an index into the widths for a standard font; the bound
// keeps codes of 256 and more out of the array.
int32_t WidthOf(const Font* font, uint32_t code) {
  if (font->face) return code ? FaceAdvance(font->face, code) : 0;
  return code < 256 ? font->metrics->widths[code] : 0;
}
int32_t GetCharWidth(PdfFont f, uint32_t code) {
  Font* font = LiveFont(f, "HostPdfFontGetCharWidth");
  return font ? WidthOf(font, code) : 0;
}
int32_t GetStringWidth(PdfFont f, BStr codes) {
  Font* font = LiveFont(f, "HostPdfFontGetStringWidth");
  auto* bytes = ByteStrings().Get(codes, "HostPdfFontGetStringWidth");
  if (!font || !bytes) return 0;
  int32_t width = 0;
  const std::string& text = bytes->bytes;
  if (font->face) {
    // Takes two bytes per code and ignores an odd last one, so five bytes measure two codes. The
    // casts stop bytes from 0x80 up from being sign-extended.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
      width += WidthOf(font, (static_cast<uint8_t>(text[i]) << 8) | static_cast<uint8_t>(text[i + 1]));
    }
    return width;
  }
  // Unsigned, so that codes 128 to 255 index the array correctly. The sum is in thousandths of the
  // size: 1500 at size 12 is 18 units.
  for (unsigned char code : text) width += font->metrics->widths[code];
  return width;
}

// ---- 149/60-63 the font mapper: one per document, an attachment of it.
struct Mapper : Attachment {
  Document* doc = nullptr;
  // MapperGetFont accepts only pointers in this set, so a value coming from a plug-in is checked
  // before it is used as a Face.
  std::set<const Face*> given;  // faces FindFace handed out since the last release
};
// With make false a document without a mapper stays without one, which lets ReleaseObject run
// without creating an object just to empty it.
Mapper* MapperOf(Document* doc, bool make) {
  for (const auto& attachment : doc->attachments) {
    if (auto* mapper = dynamic_cast<Mapper*>(attachment.get())) return mapper;
  }
  if (!make) return nullptr;
  auto mapper = std::make_unique<Mapper>();
  mapper->doc = doc;
  Mapper* raw = mapper.get();
  doc->attachments.push_back(std::move(mapper));
  return raw;
}
Mapper* LiveMapper(FontMapper m, const char* operation) {
  Attachment* attachment = Attachment::Live(m, operation);
  auto* mapper = dynamic_cast<Mapper*>(attachment);
  // A font handle is a live attachment too, so being live is not enough; the wrong type is
  // recorded separately.
  if (attachment && !mapper) Host::Instance().HandleError(std::string(operation) + " on another attachment");
  return mapper;
}
FontMapper GetFontMapper(HostPdfDoc d) {
  Document* doc = d ? LiveDocument(d, "HostExtGetFontMapper") : nullptr;
  Mapper* mapper = doc ? MapperOf(doc, true) : nullptr;
  // Cast to the base first, because Attachment::Live takes the handle as an Attachment, and
  // MapperFindFace and MapperGetFont go through it.
  return mapper ? reinterpret_cast<FontMapper>(static_cast<Attachment*>(mapper)) : nullptr;
}
void* MapperFindFace(FontMapper m, WCHAR ch, const char* faceAnsi, int32_t, int32_t, int32_t, int32_t) {
  Mapper* mapper = LiveMapper(m, "HostExtMapperFindFace");
  if (!mapper) return nullptr;
  // The character is a single UTF-16 unit, so the search covers U+0000 to U+FFFF.
  const Face* face = FaceForCharacter(faceAnsi ? faceAnsi : "", ch);
  if (face) mapper->given.insert(face);
  return const_cast<Face*>(face);
}
PdfFont MapperGetFont(FontMapper m, void* face, IntArray, int32_t) {
  Mapper* mapper = LiveMapper(m, "HostExtMapperGetFont");
  if (!mapper || !face) return nullptr;
  auto* found = static_cast<const Face*>(face);
  // Looks up the address alone and does not read through it.
  if (!mapper->given.count(found)) {
    Host::Instance().HandleError("HostExtMapperGetFont of a face the mapper did not give");
    return nullptr;
  }
  // Shares AddFaceFont with the LOGFONTW path, so both give the same font for the same face.
  return AddFaceFont(mapper->doc, found);
}
void ReleaseObject(HostPdfDoc d) {
  Document* doc = d ? LiveDocument(d, "HostExtReleaseObject") : nullptr;
  // Forgets which faces were handed out, so each must be found again before MapperGetFont takes
  // it. The mapper, the faces and fonts already added remain.
  if (Mapper* mapper = doc ? MapperOf(doc, false) : nullptr) mapper->given.clear();
}

}  // namespace

// Used by the entries above on each call: a handle that is not live gives null, and a live
// attachment of another type gives null and a recorded error.
Font* LiveFont(PdfFont handle, const char* operation) {
  Attachment* attachment = Attachment::Live(handle, operation);
  auto* font = dynamic_cast<Font*>(attachment);
  if (attachment && !font) Host::Instance().HandleError(std::string(operation) + " on a PdfImage");
  return font;
}

void DefineFontEntries(Host& host) {
  using namespace entries;
  host.Define<HostPdfFontEncodingNew>(&Guarded<&EncodingNew>::Call);
  host.Define<HostPdfFontEncodingDestroy>(&Guarded<&EncodingDestroy>::Call);
  // This entry, HostPdfFontLoadStandard, HostPdfDocAddFontFromLogFont and HostExtMapperGetFont all
  // return the same kind of handle, so the encoding and measuring entries serve fonts from each of
  // them.
  host.Define<HostPdfDocAddFont>(&Guarded<&DocAddFont>::Call);
  host.Define<HostPdfFontCharCodeFromUnicode>(&Guarded<&CharCodeFromUnicode>::Call);
  host.Define<HostPdfFontEncodeText>(&Guarded<&EncodeText>::Call);
  host.Define<HostPdfFontGetAscent>(&Guarded<&GetAscent>::Call);
  host.Define<HostPdfFontGetDescent>(&Guarded<&GetDescent>::Call);
  host.Define<HostPdfFontGetCharWidth>(&Guarded<&GetCharWidth>::Call);
  host.Define<HostPdfFontGetStringWidth>(&Guarded<&GetStringWidth>::Call);
  host.Define<HostPdfFontLoadStandard>(&Guarded<&LoadStandard>::Call);
  host.Define<HostPdfDocAddFontFromLogFont>(&Guarded<&DocAddFontFromLogFont>::Call);
  host.Define<HostExtGetFontMapper>(&Guarded<&GetFontMapper>::Call);
  host.Define<HostExtMapperFindFace>(&Guarded<&MapperFindFace>::Call);
  host.Define<HostExtMapperGetFont>(&Guarded<&MapperGetFont>::Call);
  host.Define<HostExtReleaseObject>(&Guarded<&ReleaseObject>::Call);
}

}  // namespace qhost::pdf
