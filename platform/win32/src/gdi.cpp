// Device contexts and font families. Image contexts are live objects in a
// set, so a stale handle is refused rather than read.
#include "win32/gdi.h"
#include "win32/fontconfig.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "win32/settings.h"
#include "win32/text.h"

struct QwDeviceContext {
  bool image = false;
  int width = 0;
  int height = 0;
  int dpi = 96;
  std::vector<uint8_t> pixels;
};

struct QwGdiObject {
  LOGFONTW font{};
};

namespace {

std::mutex& ContextsLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::set<HDC>& LiveContexts() {
  static auto* set = new std::set<HDC>;
  return *set;
}

QwDeviceContext& Screen() {
  static auto* screen = new QwDeviceContext;
  return *screen;
}

bool IsLive(HDC dc) {
  if (!dc) return false;
  if (dc == &Screen()) return true;
  std::lock_guard lock(ContextsLock());
  return LiveContexts().count(dc) != 0;
}

int ScreenDpi() {
  const int dpi = std::atoi(qw::GetSetting("SCREEN_DPI", "96").c_str());
  return dpi > 0 ? dpi : 96;
}

void SetFace(LOGFONTW* font, const std::u16string& face) {
  const size_t n = std::min(face.size(), static_cast<size_t>(LF_FACESIZE - 1));
  std::memcpy(font->lfFaceName, face.data(), n * sizeof(WCHAR));
  font->lfFaceName[n] = 0;
}

}  // namespace

HDC GetDC(HWND) { return &Screen(); }
int ReleaseDC(HWND, HDC dc) { return dc == &Screen() ? 1 : 0; }

int GetDeviceCaps(HDC dc, int index) {
  if (!IsLive(dc)) return 0;
  const int dpi = dc == &Screen() ? ScreenDpi() : dc->dpi;
  switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY:
      return dpi;
    case HORZRES:
      return dc->width;
    case VERTRES:
      return dc->height;
    default:
      return 0;
  }
}

int EnumFontFamiliesW(HDC dc, LPCWSTR family, FONTENUMPROCW proc, LPARAM data) {
  if (!proc || !IsLive(dc)) return 0;
  std::vector<std::pair<std::u16string, int>> faces;  // family, weight
  {
    static std::mutex lock;
    std::lock_guard guard(lock);
    if (!qw::FontconfigReady()) return 0;
    FcPattern* pattern = FcPatternCreate();
    if (family && *family) {
      const std::string name = qw::WideToUtf8(family);
      FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    }
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_WEIGHT, nullptr);
    FcFontSet* set = FcFontList(nullptr, pattern, objects);
    std::set<std::u16string> seen;
    for (int i = 0; set && i < set->nfont; ++i) {
      FcChar8* name = nullptr;
      if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &name) != FcResultMatch || !name) continue;
      int weight = FC_WEIGHT_REGULAR;
      FcPatternGetInteger(set->fonts[i], FC_WEIGHT, 0, &weight);
      const std::u16string face = qw::Utf8ToWide(reinterpret_cast<const char*>(name));
      // Families once each; a named family once per weight.
      const std::u16string key = family && *family ? face + u"/" + qw::Utf8ToWide(std::to_string(weight)) : face;
      if (!seen.insert(key).second) continue;
      // A family stands for its regular face; a named family's faces have their weights.
      const bool bold = family && *family && weight >= FC_WEIGHT_BOLD;
      faces.emplace_back(face, bold ? FW_BOLD : FW_NORMAL);
    }
    // Listing order is fontconfig's own, which differs between runs; sorted,
    // the first family that matches is always the same one.
    std::stable_sort(faces.begin(), faces.end());
    if (set) FcFontSetDestroy(set);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
  }
  int result = 1;
  for (const auto& [face, weight] : faces) {
    LOGFONTW font{};
    font.lfWeight = weight;
    font.lfCharSet = DEFAULT_CHARSET;
    SetFace(&font, face);
    TEXTMETRICW metrics{};
    metrics.tmWeight = weight;
    result = proc(&font, &metrics, TRUETYPE_FONTTYPE, data);
    if (result == 0) break;
  }
  return result;
}

HGDIOBJ GetStockObject(int object) {
  if (object != DEFAULT_GUI_FONT) return nullptr;
  static QwGdiObject* gui = [] {
    auto* font = new QwGdiObject;
    font->font.lfHeight = -11;
    font->font.lfWeight = FW_NORMAL;
    font->font.lfCharSet = DEFAULT_CHARSET;
    SetFace(&font->font, qw::Utf8ToWide(qw::GetSetting("GUI_FONT_FACE", "Nimbus Sans")));
    return font;
  }();
  return gui;
}

int GetObjectW(HGDIOBJ object, int size, void* out) {
  if (!object || object != GetStockObject(DEFAULT_GUI_FONT)) return 0;
  if (!out) return static_cast<int>(sizeof(LOGFONTW));
  const int n = std::min(size, static_cast<int>(sizeof(LOGFONTW)));
  if (n <= 0) return 0;
  std::memcpy(out, &object->font, static_cast<size_t>(n));
  return n;
}

BOOL DeleteDC(HDC dc) {
  if (!dc || dc == &Screen()) return FALSE;
  {
    std::lock_guard lock(ContextsLock());
    if (!LiveContexts().erase(dc)) return FALSE;
  }
  delete dc;
  return TRUE;
}

namespace qw {

bool FontconfigReady() {
  static const bool ready = [] {
    if (FcInit() != FcTrue) return false;
    std::atexit([] { FcFini(); });
    return true;
  }();
  return ready;
}

HDC CreateImageDC(int width, int height, int dpi) {
  if (width < 0 || height < 0 || dpi <= 0 || static_cast<int64_t>(width) * height > (int64_t{1} << 28)) return nullptr;
  auto* dc = new QwDeviceContext;
  dc->image = true;
  dc->width = width;
  dc->height = height;
  dc->dpi = dpi;
  dc->pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0xFF);
  std::lock_guard lock(ContextsLock());
  LiveContexts().insert(dc);
  return dc;
}

uint8_t* ImageDCPixels(HDC dc, int* width, int* height, int* stride) {
  if (!IsLive(dc) || !dc->image) return nullptr;
  if (width) *width = dc->width;
  if (height) *height = dc->height;
  if (stride) *stride = dc->width * 4;
  return dc->pixels.data();
}

bool IsImageDC(HDC dc) { return IsLive(dc) && dc->image; }

}  // namespace qw
