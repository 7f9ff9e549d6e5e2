// What the host gives plug-ins for their windows: render devices over a
// window's device context (pictures drawn with their alpha), the UI font,
// high contrast, menu translation and the system's libraries.
#include <algorithm>
#include <cstring>
#include <vector>

#include "Handles.h"
#include "PageContent.h"
#include "win32/gdi.h"
#include "win32/module.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace qhost {
namespace {

struct DcDevice {
  HDC dc = nullptr;
};

HandleSet<DcDevice>& DcDevices() {
  static auto* set = new HandleSet<DcDevice>("RenderDevice");
  return *set;
}

RenderDevice DcDeviceCreate(HDC dc) {
  if (!dc || GetObjectType(dc) == 0) return nullptr;
  return DcDevices().Make<RenderDevice>(DcDevice{dc});
}

void DcDeviceDestroy(RenderDevice device) { DcDevices().Release(device, "HostDCDeviceDestroy"); }

// The bitmap's BGRA pixels, premultiplied, through a memory context onto the device's.
void StretchBitmap(RenderDevice device, HostBitmap bitmap, int32_t left, int32_t top, int32_t width, int32_t height,
                   int32_t) {
  auto* d = DcDevices().Get(device, "HostRenderDeviceStretchBitmap");
  auto* b = pdf::Bitmaps().Get(bitmap, "HostRenderDeviceStretchBitmap");
  if (!d || !b || width <= 0 || height <= 0 || b->width <= 0 || b->height <= 0) return;
  const size_t count = static_cast<size_t>(b->width) * static_cast<size_t>(b->height);
  if (b->pixels.size() < count * 4) return;
  std::vector<uint8_t> premultiplied(count * 4);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* px = &b->pixels[i * 4];
    const unsigned alpha = px[3];
    for (int c = 0; c < 3; ++c) premultiplied[i * 4 + c] = static_cast<uint8_t>((px[c] * alpha + 127) / 255);
    premultiplied[i * 4 + 3] = static_cast<uint8_t>(alpha);
  }
  HBITMAP picture = CreateBitmap(b->width, b->height, 1, 32, premultiplied.data());
  HDC memory = CreateCompatibleDC(d->dc);
  HGDIOBJ old = SelectObject(memory, picture);
  AlphaBlend(d->dc, left, top, width, height, memory, 0, 0, b->width, b->height,
             BLENDFUNCTION{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA});
  SelectObject(memory, old);
  DeleteDC(memory);
  DeleteObject(picture);
}

BOOL IsHighContrast() { return qw::GetSetting("HOST_HIGH_CONTRAST", "0") == "1"; }

// The host's UI font: the setting HOST_UI_FONT (default "Segoe UI"), the
// default character set.
void GetUiFont(LOGFONTW* font) {
  if (!font) return;
  const std::u16string face = qw::Utf8ToWide(qw::GetSetting("HOST_UI_FONT", "Segoe UI"));
  std::memset(font->lfFaceName, 0, sizeof font->lfFaceName);
  std::memcpy(font->lfFaceName, face.data(), std::min<size_t>(face.size(), LF_FACESIZE - 1) * sizeof(WCHAR));
  font->lfCharSet = DEFAULT_CHARSET;
}

// The menu's texts are the module's own here: only the request is noted.
void TranslateMenu(HostTranslator, HMENU menu, UINT menuId) {
  if (menu) Host::Instance().Note("lang.TranslateMenu " + std::to_string(menuId));
}

HMODULE LoadSystemLibrary(const WCHAR* name) {
  if (!name || !*name) return nullptr;
  const std::u16string file(name);
  // A system library is a bare file name: no folder may be named.
  if (file.find_first_of(u"\\/:") != std::u16string::npos) return nullptr;
  return LoadLibraryW((Host::Instance().ProgramFolder() + u"\\system\\" + file).c_str());
}

}  // namespace

void DefineDeviceEntries(Host& host) {
  using namespace entries;
  host.Define<HostDCDeviceCreate>(&DcDeviceCreate);
  host.Define<HostDCDeviceDestroy>(&DcDeviceDestroy);
  host.Define<HostRenderDeviceStretchBitmap>(&StretchBitmap);
  host.Define<HostExtIsHighContrast>(&IsHighContrast);
  host.Define<HostLangGetUIFont>(&GetUiFont);
  host.Define<HostLangTranslateMenu>(&TranslateMenu);
  host.Define<HostAppLoadSystemLibrary>(&LoadSystemLibrary);
}

}  // namespace qhost
