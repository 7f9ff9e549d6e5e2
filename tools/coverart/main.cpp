// quelt_coverart pdf <page source> <out.pdf>
// quelt_coverart png <icon source> <out.png>
//
// Builds the module's built-in cover pages and icons from readable sources
// (resources/covers, resources/images). Lines starting with '#' are comments.
//
// Page source:
//   mediabox <llx> <lly> <urx> <ury>
//   cropbox                           the page's crop box is its media box
//   title <text>                      the document's title (UTF-8)
//   font <name> <base font>           a standard Type 1 font, WinAnsiEncoding
//   cidfont <name> <base font> <cmap> a non-embedded CID font (Adobe-GB1)
//   link <llx> <lly> <urx> <ury> <uri>
//   content                           every later line is the page's content
//                                     stream; {text} becomes the UTF-16BE
//                                     codes of the text as a hex string
//
// Icon source (coordinates in pixels from the top-left corner, colours
// #RRGGBB or #RRGGBBAA, painted in order):
//   size <width> [<height>]           (the height is the width unless given)
//   rrect <x0> <y0> <x1> <y1> <radius> <colour>
//   circle <cx> <cy> <r> <colour>
//   ring <cx> <cy> <r> <width> <colour>
//   arch <cx> <cy> <r> <width> <colour>   the upper half of a ring
//   line <x0> <y0> <x1> <y1> <width> <colour>   with round ends
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) throw Failure("cannot write " + temp);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) throw Failure("cannot write " + path);
}

// ---- UTF-8 to UTF-16BE hex codes.
std::string Utf16Hex(const std::string& utf8, const std::string& where) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "<";
  auto unit = [&out](uint32_t u) {
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(u >> shift) & 0xF]);
  };
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    uint32_t cp;
    size_t extra;
    if (b < 0x80) {
      cp = b;
      extra = 0;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      extra = 3;
    } else {
      throw Failure(where + ": invalid UTF-8");
    }
    for (size_t k = 1; k <= extra; ++k) {
      if (i + k >= utf8.size()) throw Failure(where + ": truncated UTF-8");
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    i += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out + ">";
}

// A PDF literal string; only ASCII is accepted.
std::string Literal(const std::string& text, const std::string& where) {
  std::string out = "(";
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80 || c < 0x20) throw Failure(where + ": literal text must be ASCII");
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + ")";
}

// ---- Pages.

struct Font {
  std::string name;
  std::string baseFont;
  std::string cmap;  // empty: a Type 1 font
};

struct Link {
  std::string rect;
  std::string uri;
};

std::string BuildPdf(const std::vector<std::string>& lines, const std::string& source) {
  std::string mediaBox;
  bool cropBox = false;
  std::string title;
  std::vector<Font> fonts;
  std::vector<Link> links;
  std::string content;
  bool inContent = false;
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string where = source + ":" + std::to_string(n + 1);
    const std::string& line = lines[n];
    if (inContent) {
      if (!line.empty() && line[0] == '#') continue;
      std::string expanded;
      for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '{') {
          const size_t close = line.find('}', i);
          if (close == std::string::npos) throw Failure(where + ": unclosed {");
          expanded += Utf16Hex(line.substr(i + 1, close - i - 1), where);
          i = close;
        } else {
          expanded.push_back(line[i]);
        }
      }
      content += expanded + "\n";
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string keyword;
    words >> keyword;
    if (keyword == "mediabox") {
      double v[4];
      if (!(words >> v[0] >> v[1] >> v[2] >> v[3])) throw Failure(where + ": expected mediabox llx lly urx ury");
      std::ostringstream box;
      box << "[" << v[0] << " " << v[1] << " " << v[2] << " " << v[3] << "]";
      mediaBox = box.str();
    } else if (keyword == "cropbox") {
      cropBox = true;
    } else if (keyword == "title") {
      std::getline(words >> std::ws, title);
    } else if (keyword == "font" || keyword == "cidfont") {
      Font font;
      if (!(words >> font.name >> font.baseFont)) throw Failure(where + ": expected a name and a base font");
      if (keyword == "cidfont" && !(words >> font.cmap)) throw Failure(where + ": expected a CMap");
      fonts.push_back(font);
    } else if (keyword == "link") {
      double v[4];
      Link link;
      if (!(words >> v[0] >> v[1] >> v[2] >> v[3] >> link.uri)) throw Failure(where + ": expected link rect uri");
      std::ostringstream rect;
      rect << "[" << v[0] << " " << v[1] << " " << v[2] << " " << v[3] << "]";
      link.rect = rect.str();
      Literal(link.uri, where);
      links.push_back(link);
    } else if (keyword == "content") {
      inContent = true;
    } else {
      throw Failure(where + ": unknown keyword " + keyword);
    }
  }
  if (mediaBox.empty()) throw Failure(source + ": no mediabox");
  if (content.empty()) throw Failure(source + ": no content");

  // Objects: 1 catalog, 2 pages, 3 page, 4 content, 5 info, then fonts
  // (a CID font takes two), then links.
  std::vector<std::string> objects(5);
  std::string fontResources;
  for (const Font& font : fonts) {
    const size_t number = objects.size() + 1;
    fontResources += "/" + font.name + " " + std::to_string(number) + " 0 R ";
    if (font.cmap.empty()) {
      objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /" + font.baseFont +
                        " /Encoding /WinAnsiEncoding >>");
    } else {
      objects.push_back("<< /Type /Font /Subtype /Type0 /BaseFont /" + font.baseFont + "-" + font.cmap +
                        " /Encoding /" + font.cmap + " /DescendantFonts [" + std::to_string(number + 1) +
                        " 0 R] >>");
      objects.push_back("<< /Type /Font /Subtype /CIDFontType0 /BaseFont /" + font.baseFont +
                        " /CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 2 >>"
                        " /FontDescriptor " +
                        std::to_string(number + 2) + " 0 R /DW 1000 /W [1 95 500] >>");
      objects.push_back("<< /Type /FontDescriptor /FontName /" + font.baseFont +
                        " /Flags 6 /FontBBox [-25 -254 1000 880] /ItalicAngle 0 /Ascent 880 /Descent -120"
                        " /CapHeight 880 /StemV 93 >>");
    }
  }
  std::string annots;
  for (const Link& link : links) {
    annots += std::to_string(objects.size() + 1) + " 0 R ";
    objects.push_back("<< /Type /Annot /Subtype /Link /Rect " + link.rect +
                      " /Border [0 0 0] /F 4 /P 3 0 R /A << /S /URI /URI " + Literal(link.uri, source) + " >> >>");
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
  objects[2] = "<< /Type /Page /Parent 2 0 R /MediaBox " + mediaBox + (cropBox ? " /CropBox " + mediaBox : "") +
               " /Resources << " + (fonts.empty() ? "" : "/Font << " + fontResources + ">> ") + ">> /Contents 4 0 R" +
               (annots.empty() ? "" : " /Annots [" + annots + "]") + " >>";
  objects[3] = "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream";
  objects[4] = "<< /Title <FEFF" + Utf16Hex(title, source).substr(1) + " /Producer (Quelt cover builder) >>";

  std::string pdf = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char entry[32];
  for (size_t offset : offsets) {
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R /Info 5 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// ---- Icons.

struct Rgba {
  double r, g, b, a;
};

Rgba ParseColour(const std::string& text, const std::string& where) {
  if ((text.size() != 7 && text.size() != 9) || text[0] != '#') throw Failure(where + ": colour #RRGGBB[AA]");
  auto byte = [&](size_t at) {
    return std::stoi(text.substr(at, 2), nullptr, 16) / 255.0;
  };
  return Rgba{byte(1), byte(3), byte(5), text.size() == 9 ? byte(7) : 1.0};
}

double SegmentDistance(double px, double py, double x0, double y0, double x1, double y1) {
  const double dx = x1 - x0, dy = y1 - y0;
  const double length2 = dx * dx + dy * dy;
  double t = length2 > 0 ? ((px - x0) * dx + (py - y0) * dy) / length2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(px - (x0 + t * dx), py - (y0 + t * dy));
}

std::string BuildPng(const std::vector<std::string>& lines, const std::string& source) {
  int size = 0;    // the width
  int height = 0;  // the same as the width unless given
  std::vector<Rgba> pixels;
  constexpr int kSamples = 4;  // per axis, for smooth edges
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string where = source + ":" + std::to_string(n + 1);
    const std::string& line = lines[n];
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string keyword;
    words >> keyword;
    if (keyword == "size") {
      if (!(words >> size) || size < 1 || size > 1024) throw Failure(where + ": size 1-1024 [height 1-1024]");
      if (!(words >> height)) height = size;
      if (height < 1 || height > 1024) throw Failure(where + ": size 1-1024 [height 1-1024]");
      pixels.assign(static_cast<size_t>(size) * static_cast<size_t>(height), Rgba{0, 0, 0, 0});
      continue;
    }
    if (!size) throw Failure(where + ": size comes first");
    std::function<bool(double, double)> inside;
    std::string colour;
    if (keyword == "rrect") {
      double x0, y0, x1, y1, radius;
      if (!(words >> x0 >> y0 >> x1 >> y1 >> radius >> colour)) throw Failure(where + ": rrect x0 y0 x1 y1 r colour");
      inside = [=](double x, double y) {
        if (x < x0 || x > x1 || y < y0 || y > y1) return false;
        const double cx = std::clamp(x, x0 + radius, x1 - radius);
        const double cy = std::clamp(y, y0 + radius, y1 - radius);
        return std::hypot(x - cx, y - cy) <= radius;
      };
    } else if (keyword == "circle") {
      double cx, cy, r;
      if (!(words >> cx >> cy >> r >> colour)) throw Failure(where + ": circle cx cy r colour");
      inside = [=](double x, double y) { return std::hypot(x - cx, y - cy) <= r; };
    } else if (keyword == "ring" || keyword == "arch") {
      double cx, cy, r, width;
      if (!(words >> cx >> cy >> r >> width >> colour)) throw Failure(where + ": " + keyword + " cx cy r w colour");
      const bool upper = keyword == "arch";
      inside = [=](double x, double y) {
        if (upper && y > cy) return false;
        return std::fabs(std::hypot(x - cx, y - cy) - r) <= width / 2;
      };
    } else if (keyword == "line") {
      double x0, y0, x1, y1, width;
      if (!(words >> x0 >> y0 >> x1 >> y1 >> width >> colour)) throw Failure(where + ": line x0 y0 x1 y1 w colour");
      inside = [=](double x, double y) { return SegmentDistance(x, y, x0, y0, x1, y1) <= width / 2; };
    } else {
      throw Failure(where + ": unknown shape " + keyword);
    }
    const Rgba paint = ParseColour(colour, where);
    for (int py = 0; py < height; ++py) {
      for (int px = 0; px < size; ++px) {
        int hits = 0;
        for (int sy = 0; sy < kSamples; ++sy) {
          for (int sx = 0; sx < kSamples; ++sx) {
            if (inside(px + (sx + 0.5) / kSamples, py + (sy + 0.5) / kSamples)) ++hits;
          }
        }
        if (!hits) continue;
        const double alpha = paint.a * hits / (kSamples * kSamples);
        Rgba& d = pixels[static_cast<size_t>(py) * static_cast<size_t>(size) + static_cast<size_t>(px)];
        const double outA = alpha + d.a * (1 - alpha);
        auto mix = [&](double s, double t) { return outA > 0 ? (s * alpha + t * d.a * (1 - alpha)) / outA : 0; };
        d = Rgba{mix(paint.r, d.r), mix(paint.g, d.g), mix(paint.b, d.b), outA};
      }
    }
  }
  if (!size) throw Failure(source + ": no size");

  std::vector<unsigned char> rows(static_cast<size_t>(size) * static_cast<size_t>(height) * 4);
  for (size_t i = 0; i < pixels.size(); ++i) {
    auto level = [](double v) { return static_cast<unsigned char>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    rows[i * 4 + 0] = level(pixels[i].r);
    rows[i * 4 + 1] = level(pixels[i].g);
    rows[i * 4 + 2] = level(pixels[i].b);
    rows[i * 4 + 3] = level(pixels[i].a);
  }

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw Failure("libpng cannot start");
  }
  std::string bytes;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw Failure("libpng failed writing " + source);
  }
  png_set_write_fn(
      png, &bytes,
      [](png_structp p, png_bytep data, png_size_t length) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) png_write_row(png, &rows[static_cast<size_t>(y) * static_cast<size_t>(size) * 4]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[1]) != "pdf" && std::string(argv[1]) != "png")) {
    std::cerr << "usage: quelt_coverart pdf|png <source> <output>\n";
    return 2;
  }
  try {
    const std::vector<std::string> lines = ReadLines(argv[2]);
    WriteFile(argv[3], std::string(argv[1]) == "pdf" ? BuildPdf(lines, argv[2]) : BuildPng(lines, argv[2]));
  } catch (const std::exception& e) {
    std::cerr << "quelt_coverart: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
