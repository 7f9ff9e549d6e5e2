// Installed font files, found through fontconfig and measured with
// FreeType: the faces behind fonts made from a LOGFONTW (34/70) and the
// font mapper (149/60-62), and the outlines every font is drawn with.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <string>
#include <vector>

#include "PageContent.h"

namespace qhost::pdf {

// One face of an installed font file. Faces are made once and live as long
// as the process, so a pointer to one stays valid.
struct Face {
  std::string file;
  int index = 0;
  std::string family;
  int ascent = 0;   // thousandths of the size
  int descent = 0;  // negative below the baseline
};

// The face fontconfig gives for the family (closest weight and slant);
// null when no installed file matches at all.
const Face* MatchFace(const std::string& family, bool bold, bool italic);
// The first installed face, in fontconfig's order for `family`, that shows
// the character; null when none does.
const Face* FaceForCharacter(const std::string& family, uint32_t unicode);
bool FaceHasCharacter(const Face* face, uint32_t unicode);
// The advance width in thousandths of the size; 0 for a missing character.
int FaceAdvance(const Face* face, uint32_t unicode);

// What a device needs to draw a font's codes: its cairo face and, per
// code, the glyph and the width the layout measured (thousandths).
struct GlyphCode {
  unsigned long glyph = 0;
  int width = 0;
};
// False when the font's outlines cannot be loaded.
bool GlyphsOf(const Font* font, const std::string& codes, cairo_font_face_t** face, std::vector<GlyphCode>* glyphs);

}  // namespace qhost::pdf
