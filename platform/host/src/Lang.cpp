#include <cstring>

#include "Handles.h"
#include "win32/module.h"

namespace qhost {
namespace {

struct TranslatorObject {
  HINSTANCE module = nullptr;
  int32_t language = 1033;
};

HandleSet<TranslatorObject>& Translators() {
  static auto* set = new HandleSet<TranslatorObject>("Translator");
  return *set;
}

// A text of the module's string table in one language: blocks of 16 texts,
// each a 16-bit length and that many characters.
bool FindString(HINSTANCE module, int32_t language, UINT id, std::u16string* text) {
  const LPCWSTR block = MAKEINTRESOURCEW(id / 16 + 1);
  HRSRC found = FindResourceExW(module, RT_STRING, block, static_cast<WORD>(language));
  if (!found) found = FindResourceExW(module, RT_STRING, block, 1033);
  if (!found) return false;
  const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(module, found)));
  const DWORD size = SizeofResource(module, found);
  if (!data) return false;
  size_t offset = 0;
  for (UINT index = 0; index < 16; ++index) {
    if (offset + 2 > size) return false;
    uint16_t length;
    std::memcpy(&length, data + offset, 2);
    offset += 2;
    if (offset + 2u * length > size) return false;
    if (index == id % 16) {
      if (length == 0) return false;
      text->resize(length);
      std::memcpy(text->data(), data + offset, 2u * length);
      return true;
    }
    offset += 2u * length;
  }
  return false;
}

HostTranslator Create(HINSTANCE module) {
  if (!module) return nullptr;
  return Translators().Make<HostTranslator>(module, Host::Instance().UiLanguage());
}
void Destroy(HostTranslator translator) { Translators().Release(translator, "HostLangDestroyTranslator"); }
void SetLanguage(HostTranslator translator, int32_t language) {
  if (auto* t = Translators().Get(translator, "HostLangSetTranslatorLanguage")) t->language = language;
}
int32_t GetUiLanguage() { return Host::Instance().UiLanguage(); }
int32_t LoadString(HostTranslator translator, UINT id, WCHAR* buffer, int32_t length) {
  auto* t = Translators().Get(translator, "HostLangLoadString");
  std::u16string text;
  if (!t || !FindString(t->module, t->language, id, &text)) return 0;
  if (!buffer) return static_cast<int32_t>(text.size());
  if (length <= 0) return 0;
  const size_t count = std::min<size_t>(text.size(), static_cast<size_t>(length));
  std::memcpy(buffer, text.data(), count * sizeof(WCHAR));
  return static_cast<int32_t>(count);
}

}  // namespace

void DefineLangEntries(Host& host) {
  using namespace entries;
  host.Define<HostLangCreateTranslator>(&Create);
  host.Define<HostLangDestroyTranslator>(&Destroy);
  host.Define<HostLangSetTranslatorLanguage>(&SetLanguage);
  host.Define<HostLangGetUILanguage>(&GetUiLanguage);
  host.Define<HostLangLoadString>(&LoadString);
}

}  // namespace qhost
