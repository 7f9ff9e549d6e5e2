// The system's "UxTheme.dll": visual styles are on unless the setting
// VISUAL_STYLES is 0; a window's theme is what SetWindowTheme gave it.
#include "win32/gdi.h"
#include "win32/settings.h"
#include "win32/text.h"

typedef void* HTHEME;

namespace {
bool Themed() { return qw::GetSetting("VISUAL_STYLES", "1") != "0"; }
char g_theme;  // every open theme is this one handle
}  // namespace

extern "C" {
QW_API BOOL IsAppThemed() { return Themed() ? TRUE : FALSE; }
QW_API BOOL IsThemeActive() { return Themed() ? TRUE : FALSE; }
// Only the list view's and header's classes have themes here.
QW_API HTHEME OpenThemeData(HWND window, LPCWSTR classList) {
  if (!Themed() || !IsWindow(window) || !classList) return nullptr;
  const std::u16string names = qw::ToLower(classList);
  return names.find(u"listview") != std::u16string::npos || names.find(u"header") != std::u16string::npos ? &g_theme
                                                                                                         : nullptr;
}
QW_API HRESULT CloseThemeData(HTHEME theme) { return theme == &g_theme ? S_OK : E_INVALIDARG; }
QW_API HRESULT SetWindowTheme(HWND window, LPCWSTR subAppName, LPCWSTR subIdList) {
  if (!IsWindow(window)) return E_INVALIDARG;
  qw::SetWindowThemeNames(window, subAppName ? subAppName : u"", subIdList ? subIdList : u"");
  return S_OK;
}
}
