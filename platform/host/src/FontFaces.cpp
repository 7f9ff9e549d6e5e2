/*
 * Finds font files through fontconfig, measures their glyphs with FreeType, and turns text codes
 * into glyph indices with a cairo face to draw them. MatchFace and FaceForCharacter resolve a
 * family to a file and index, which Load opens once and keeps in a process-wide cache; the Face
 * they return is a key by which the other functions find that entry again. The functions outside
 * the unnamed namespace take the one lock, which is not recursive, so the helpers expect it held
 * and must not call back out to them. Widths are in thousandths of the em.
 */
#include "FontFaces.h"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "win32/fontconfig.h"

namespace qhost::pdf {
namespace {

// Every FreeType call on the measuring faces runs under this lock; cairo
// draws from faces of its own, which it locks itself.
std::mutex& Lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

FT_Library Library() {
  // Set up once, on first use. A failure is kept as null, so later loads fail too without another
  // attempt.
  static FT_Library library = [] {
    FT_Library made = nullptr;
    if (FT_Init_FreeType(&made) != 0) return static_cast<FT_Library>(nullptr);
    return made;
  }();
  return library;
}

struct LoadedFace {
  Face face;
  FT_Face measure = nullptr;  // for metrics and glyph lookup
  cairo_font_face_t* cairo = nullptr;  // made on first draw
  // Widths already measured, by character. Characters the face lacks are stored as well, with
  // width 0.
  std::unordered_map<uint32_t, int> advances;
};

// Faces by file and index; never freed, so pointers to them stay valid.
std::map<std::pair<std::string, int>, std::unique_ptr<LoadedFace>>& Faces() {
  static auto* faces = new std::map<std::pair<std::string, int>, std::unique_ptr<LoadedFace>>;
  return *faces;
}

// Multiplies before dividing to keep the precision: 1024 units in an em of 2048 give 1024 * 1000 /
// 2048 = 500. A face without an em size gives 0 instead of a division by zero.
int Thousandths(FT_Face face, long units) {
  return face->units_per_EM ? static_cast<int>(units * 1000 / face->units_per_EM) : 0;
}

// Under the lock.
LoadedFace* Load(const std::string& file, int index) {
  auto& faces = Faces();
  auto found = faces.find({file, index});
  if (found != faces.end()) return found->second.get();
  FT_Face measure = nullptr;
  // A failed open is not cached, so the same file is tried again at the next request.
  if (!Library() || FT_New_Face(Library(), file.c_str(), index, &measure) != 0) return nullptr;
  auto loaded = std::make_unique<LoadedFace>();
  loaded->measure = measure;
  loaded->face.file = file;
  loaded->face.index = index;
  loaded->face.family = measure->family_name ? measure->family_name : "";
  loaded->face.ascent = Thousandths(measure, measure->ascender);
  loaded->face.descent = Thousandths(measure, measure->descender);
  // The sign is made uniform: a font that stores its descent as a positive 212 comes out as -212,
  // below the baseline.
  if (loaded->face.descent > 0) loaded->face.descent = -loaded->face.descent;
  return faces.emplace(std::make_pair(file, index), std::move(loaded)).first->second.get();
}

// Finds the entry by file and index, not by address, and does not load anything. A Face that did
// not come from the cache gives null unless its file has been loaded already.
LoadedFace* LoadedOf(const Face* face) {
  if (!face) return nullptr;
  auto found = Faces().find({face->file, face->index});
  return found == Faces().end() ? nullptr : found->second.get();
}

bool InitFontconfig() { return qw::FontconfigReady(); }

// The file and index of a fontconfig result.
bool FileOf(FcPattern* pattern, std::string* file, int* index) {
  // The path belongs to the pattern, so it is copied out before the caller destroys the pattern. A
  // result without an index keeps 0, the first face of the file.
  FcChar8* path = nullptr;
  if (FcPatternGetString(pattern, FC_FILE, 0, &path) != FcResultMatch || !path) return false;
  *file = reinterpret_cast<const char*>(path);
  *index = 0;
  FcPatternGetInteger(pattern, FC_INDEX, 0, index);
  return true;
}

// The caller owns the pattern and must destroy it. An empty family is left out, which leaves the
// choice to fontconfig's configuration. Both substitutions have to be done before matching or
// sorting.
FcPattern* PatternFor(const std::string& family, bool bold, bool italic) {
  FcPattern* pattern = FcPatternCreate();
  if (!family.empty()) FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  return pattern;
}

}  // namespace

const Face* MatchFace(const std::string& family, bool bold, bool italic) {
  std::lock_guard lock(Lock());
  if (!InitFontconfig()) return nullptr;
  FcPattern* pattern = PatternFor(family, bold, italic);
  FcResult result = FcResultNoMatch;
  // Gives the closest font there is, so the face may be of another family than the one asked for.
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return nullptr;
  std::string file;
  int index = 0;
  LoadedFace* loaded = FileOf(match, &file, &index) ? Load(file, index) : nullptr;
  FcPatternDestroy(match);
  return loaded ? &loaded->face : nullptr;
}

const Face* FaceForCharacter(const std::string& family, uint32_t unicode) {
  std::lock_guard lock(Lock());
  if (!InitFontconfig() || unicode == 0) return nullptr;
  FcPattern* pattern = PatternFor(family, false, false);
  FcResult result = FcResultNoMatch;
  // Candidates come in order of closeness to the family, and the first that has the character is
  // taken.
  FcFontSet* sorted = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
  FcPatternDestroy(pattern);
  const Face* found = nullptr;
  for (int i = 0; sorted && i < sorted->nfont && !found; ++i) {
    FcCharSet* charset = nullptr;
    if (FcPatternGetCharSet(sorted->fonts[i], FC_CHARSET, 0, &charset) != FcResultMatch || !charset) continue;
    // The character set fontconfig recorded rules out most candidates without opening their files;
    // the check after Load then confirms that the face really maps the character.
    if (!FcCharSetHasChar(charset, unicode)) continue;
    std::string file;
    int index = 0;
    if (!FileOf(sorted->fonts[i], &file, &index)) continue;
    LoadedFace* loaded = Load(file, index);
    if (loaded && FT_Get_Char_Index(loaded->measure, unicode) != 0) found = &loaded->face;
  }
  if (sorted) FcFontSetDestroy(sorted);
  return found;
}

bool FaceHasCharacter(const Face* face, uint32_t unicode) {
  std::lock_guard lock(Lock());
  LoadedFace* loaded = LoadedOf(face);
  return loaded && unicode != 0 && FT_Get_Char_Index(loaded->measure, unicode) != 0;
}

int FaceAdvance(const Face* face, uint32_t unicode) {
  std::lock_guard lock(Lock());
  LoadedFace* loaded = LoadedOf(face);
  if (!loaded) return 0;
  auto cached = loaded->advances.find(unicode);
  if (cached != loaded->advances.end()) return cached->second;
  int width = 0;
  const FT_UInt glyph = FT_Get_Char_Index(loaded->measure, unicode);
  // Unscaled loading gives the advance in font units, which is what Thousandths expects. Glyph 0
  // stands for a missing character and leaves the width at 0.
  if (glyph != 0 && FT_Load_Glyph(loaded->measure, glyph, FT_LOAD_NO_SCALE) == 0) {
    width = Thousandths(loaded->measure, loaded->measure->glyph->advance.x);
  }
  loaded->advances.emplace(unicode, width);
  return width;
}

// Handles two kinds of font: one with a face, whose codes are two bytes each, and one with
// metrics, whose codes are single bytes. The cairo face handed back stays the cache's own, so the
// caller must not destroy it.
bool GlyphsOf(const Font* font, const std::string& codes, cairo_font_face_t** face, std::vector<GlyphCode>* glyphs) {
  if (!font || (!font->metrics && !font->face)) return false;
  std::lock_guard lock(Lock());
  LoadedFace* loaded = font->face ? LoadedOf(font->face) : Load(font->metrics->file, 0);
  if (!loaded) return false;
  if (!loaded->cairo) {
    // Cairo gets a second FreeType face of the same file, so drawing does not touch the one
    // measured under this lock. It is not freed, because the cached cairo face goes on using it.
    FT_Face drawing = nullptr;
    if (FT_New_Face(Library(), loaded->face.file.c_str(), loaded->face.index, &drawing) != 0) return false;
    loaded->cairo = cairo_ft_font_face_create_for_ft_face(drawing, 0);
  }
  *face = loaded->cairo;
  glyphs->clear();
  if (font->face) {
    for (size_t i = 0; i + 1 < codes.size(); i += 2) {
      // High byte first: the bytes 04 and 16 (hex) make 0x0416. A single byte left over at the end
      // is ignored.
      const uint32_t unit = (static_cast<uint8_t>(codes[i]) << 8) | static_cast<uint8_t>(codes[i + 1]);
      const FT_UInt glyph = FT_Get_Char_Index(loaded->measure, unit);
      int width = 0;
      if (glyph != 0 && FT_Load_Glyph(loaded->measure, glyph, FT_LOAD_NO_SCALE) == 0) {
        width = Thousandths(loaded->measure, loaded->measure->glyph->advance.x);
      }
      glyphs->push_back({glyph, width});
    }
  } else {
    for (unsigned char code : codes) {
      // The code selects a glyph name, which is looked up in the font file. A code without a name
      // still adds an entry, glyph 0 with the width from the metrics, so there is one entry for
      // each code.
      const std::string& name = font->metrics->glyphs[code];
      const FT_UInt glyph =
          name.empty() ? 0 : FT_Get_Name_Index(loaded->measure, const_cast<char*>(name.c_str()));
      glyphs->push_back({glyph, font->metrics->widths[code]});
    }
  }
  return true;
}

}  // namespace qhost::pdf
