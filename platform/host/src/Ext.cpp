// The administrator's managed preferences: a machine registry key and a
// managed XML file that an administrator deploys. The registry wins.
#include <expat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Handles.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"
#include "win32/text.h"
#include "win32/window.h"

namespace qhost {
namespace {

// The one store; its address is its handle.
int g_managedStore = 0;

// Reads one value below the managed root; a null or empty path means the root key itself. *result
// is written only on success, so ReadPreferenceInt can go on to the XML file with it unchanged.
bool ReadRegistryInt(const WCHAR* path, const WCHAR* valueName, int32_t* result) {
  if (!valueName || !*valueName) return false;
  std::u16string key = Host::kManagedRegistryRoot;
  if (path && *path) key += u"\\" + std::u16string(path);
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS) return false;
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  const LONG status = RegQueryValueExW(handle, valueName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(handle);
  // Only a four-byte REG_DWORD counts; a number stored as text is not converted and reads as
  // absent. The bits are then taken as signed, so 0xFFFFFFFF comes back as -1.
  if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return false;
  *result = static_cast<int32_t>(value);
  return true;
}

// Finds root/<section>/<element> and the attribute's text.
struct XmlSearch {
  std::string section;
  std::string element;
  std::string attribute;
  // Number of elements open at the moment. The root makes it 1, a section 2 and an element inside
  // a section 3.
  int depth = 0;
  // True while the parser is inside a depth-2 element with the wanted section name.
  bool inSection = false;
  bool found = false;
  std::string value;
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* search = static_cast<XmlSearch*>(data);
  ++search->depth;
  // Set anew at each depth-2 element, so a section that appears twice is searched both times. The
  // root's own name is not compared with anything.
  if (search->depth == 2) search->inSection = search->section == name;
  // The first element that carries the attribute wins. A matching element without it leaves found
  // false, so a later one of the same name can still supply the value. Deeper elements, from depth
  // 4 on, are ignored even if their names match.
  if (search->depth == 3 && search->inSection && !search->found && search->element == name) {
    // Expat passes names and values alternately and ends the array with null, hence the step of
    // two and the value at i + 1.
    for (int i = 0; attributes[i]; i += 2) {
      if (search->attribute == attributes[i]) {
        search->value = attributes[i + 1];
        search->found = true;
      }
    }
  }
}

void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto* search = static_cast<XmlSearch*>(data);
  // Tested before the decrement, so depth 2 here means that the section itself is closing, not one
  // of its children.
  if (search->depth == 2) search->inSection = false;
  --search->depth;
}

void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  // No DTDs in a settings file.
  static_cast<XmlSearch*>(data)->found = false;
  // Parsing goes on after this, and the emptied section name is the signal: ReadXmlInt refuses the
  // whole file when it finds it empty, whatever the elements held.
  static_cast<XmlSearch*>(data)->section.clear();
}

bool ReadXmlInt(const WCHAR* section, const WCHAR* element, const char* attribute, int32_t* result) {
  if (!section || !element || !attribute) return false;
  // The file is opened and parsed on each call with nothing cached, so a newly deployed file takes
  // effect at the next read.
  std::ifstream file(Host::Instance().ManagedSettingsXmlNative(), std::ios::binary);
  if (!file) return false;
  std::stringstream text;
  text << file.rdbuf();
  const std::string bytes = text.str();
  // At most 1 MiB, that is 1,048,576 bytes, is parsed. The limit also keeps the size well within
  // the int that XML_Parse takes.
  if (bytes.size() > (1u << 20)) return false;
  XmlSearch search;
  search.section = qw::WideToUtf8(section);
  search.element = qw::WideToUtf8(element);
  search.attribute = attribute;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (!parser) return false;
  XML_SetUserData(parser, &search);
  XML_SetElementHandler(parser, &OnStart, &OnEnd);
  XML_SetStartDoctypeDeclHandler(parser, &OnDoctype);
  // The final 1 marks this as the last piece, so a truncated document is an error. A value found
  // before a syntax error further down is discarded too, because parsed is then false.
  const bool parsed = XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!parsed || !search.found || search.section.empty()) return false;
  try {
    size_t used = 0;
    const long long value = std::stoll(search.value, &used, 10);
    // The whole text must be a number: "12" uses both characters and passes, while "12px" stops
    // after 2 of 4 and is refused. Text without digits, or too large for long long, makes stoll
    // throw and ends in the catch below.
    if (used != search.value.size() || value < INT32_MIN || value > INT32_MAX) return false;
    *result = static_cast<int32_t>(value);
    return true;
  } catch (...) {
    return false;
  }
}

void* GetPreferenceStore() { return &g_managedStore; }

// The XML file is opened only when the registry gives no usable value. The store is checked by its
// address alone, the last argument is ignored, and *result keeps its old value when neither source
// has an answer.
BOOL ReadPreferenceInt(void* store, const WCHAR* path, const WCHAR* regValueName, const WCHAR* section,
                       const WCHAR* element, const char* attribute, int32_t* result, int32_t) {
  if (store != &g_managedStore || !result) return FALSE;
  return ReadRegistryInt(path, regValueName, result) || ReadXmlInt(section, element, attribute, result);
}

// The host's link service: where its "go" pages (download offers and the
// like) live. A deployment points it elsewhere with the setting.
constexpr char kAppLinkServiceSetting[] = "HOST_APP_LINK_SERVICE_URL";
constexpr char kAppLinkServiceDefault[] = "https://link.quelt.com";
constexpr char kDistributorSetting[] = "HOST_DISTRIBUTOR";
constexpr char kDistributorDefault[] = "Quelt";

void GetDistributor(WStr out) {
  auto* text = WideStrings().Get(out, "HostExtGetDistributor");
  if (!text) return;
  text->text = qw::Utf8ToWide(qw::GetSetting(kDistributorSetting, kDistributorDefault));
}

void GetServiceUrl(const WCHAR* serviceName, WStr out) {
  auto* text = WideStrings().Get(out, "HostExtGetServiceUrl");
  if (!text) return;
  // Cleared before the name is checked, so an unknown service leaves an empty string and not the
  // caller's earlier text.
  text->text.clear();
  if (!serviceName || !qw::EqualsNoCase(serviceName, u"app link service")) return;
  // Trailing slashes are stripped below, so that a caller can append a path starting with its own
  // slash.
  std::string url = qw::GetSetting(kAppLinkServiceSetting, kAppLinkServiceDefault);
  while (!url.empty() && url.back() == '/') url.pop_back();
  text->text = qw::Utf8ToWide(url);
}

// The host draws its combo boxes itself; here preparing one only records it.
void PrepareComboBox(HWND combo) {
  if (combo && IsWindow(combo)) Host::Instance().Note("ext.PrepareComboBox");
}

// Which edition of the host runs: 0 is the one that offers the China cloud.
int32_t GetRegionalEdition() {
  try {
    // Leading digits are enough, so "2x" gives 2. Text that does not start with a number, or one
    // too large for an int, throws and gives 0.
    return std::stoi(qw::GetSetting("HOST_REGIONAL_EDITION", "0"));
  } catch (...) {
    return 0;
  }
}

void LogUrl(const WCHAR* url, const WCHAR* tag) {
  Host::Instance().Note("ext.LogUrl " + qw::WideToUtf8(tag ? tag : u"") + " " + qw::WideToUtf8(url ? url : u""));
}

// Plug-ins the user or the administrator turned off: the setting lists their
// identifiers, comma-separated, in any case.
BOOL IsPluginDisabled(const WCHAR* pluginId, int32_t) {
  const std::u16string_view wanted = qw::Trim(pluginId ? pluginId : u"");
  if (wanted.empty()) return FALSE;
  const std::u16string list = qw::Utf8ToWide(qw::GetSetting("HOST_DISABLED_PLUGINS"));
  size_t start = 0;
  // The comparison includes the end of the list so that the last item is handled like the others.
  // For "a, B", of length 4, the first pass takes "a" and sets start to 2; the second finds no
  // comma, takes " B", trims it and sets start to 5, which ends the loop. Empty items, as after a
  // trailing comma, are skipped.
  while (start <= list.size()) {
    size_t end = list.find(u',', start);
    if (end == std::u16string::npos) end = list.size();
    const std::u16string_view item = qw::Trim(std::u16string_view(list).substr(start, end - start));
    if (!item.empty() && qw::EqualsNoCase(item, wanted)) return TRUE;
    start = end + 1;
  }
  return FALSE;
}

BOOL IsHighContrast() { return qw::GetSetting("HOST_HIGH_CONTRAST", "0") == "1"; }

// The high-contrast scheme: white on black, the selection black on cyan.
DWORD HighContrastBackColor() { return 0x00000000u; }
DWORD HighContrastTextColor() { return 0x00FFFFFFu; }
void HighContrastSelectionColors(DWORD* text, DWORD* back) {
  if (text) *text = 0x00000000u;
  // A COLORREF holds blue, green and red from the high byte down, so full blue and green with no
  // red make cyan.
  if (back) *back = 0x00FFFF00u;
}

void FormatFileInfo(WStr) {}

}  // namespace

std::string Host::ManagedSettingsXmlNative() {
  std::string native;
  qw::WinPathToNative(kManagedSettingsXml, &native);
  return native;
}

void DefineExtEntries(Host& host) {
  using namespace entries;
  host.Define<HostExtGetPreferenceStore>(&GetPreferenceStore);
  host.Define<HostExtReadPreferenceInt>(&ReadPreferenceInt);
  host.Define<HostExtGetDistributor>(&GetDistributor);
  host.Define<HostExtGetServiceUrl>(&GetServiceUrl);
  host.Define<HostExtLogUrl>(&LogUrl);
  host.Define<HostExtPrepareComboBox>(&PrepareComboBox);
  host.Define<HostExtGetRegionalEdition>(&GetRegionalEdition);
  host.Define<HostExtIsPluginDisabled>(&IsPluginDisabled);
  host.Define<HostExtIsHighContrast>(&IsHighContrast);
  host.Define<HostExtGetHighContrastBackColor>(&HighContrastBackColor);
  host.Define<HostExtGetHighContrastTextColor>(&HighContrastTextColor);
  host.Define<HostExtGetHighContrastSelectionColors>(&HighContrastSelectionColors);
  host.Define<HostExtFormatFileInfo>(&FormatFileInfo);
}

}  // namespace qhost
