/*
 * Finds translated texts in a module's resources and puts them into buffers, dialogs and property
 * pages. A translator handle pairs a module with a language, and the lookups through it try that
 * language first and 1033 (US English) second. String lookups walk the blocks of a string table,
 * while dialog texts come from a template whose offsets are checked against the resource size
 * before use. The remaining entries report the user-interface language and its font, or just note
 * a request.
 */
#include <algorithm>
#include <cstring>

#include "Handles.h"
#include "win32/dialog.h"
#include "win32/gdi.h"
#include "win32/module.h"
#include "win32/settings.h"
#include "win32/text.h"
#include "win32/window.h"

namespace qhost {
namespace {

// The module is fixed when the translator is made; the language can change later and takes effect
// at the next lookup, since no text is cached.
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
  // Blocks are numbered from 1: id 1000 lies in block 1000 / 16 + 1 = 63, at index 1000 % 16 = 8.
  const LPCWSTR block = MAKEINTRESOURCEW(id / 16 + 1);
  HRSRC found = FindResourceExW(module, RT_STRING, block, static_cast<WORD>(language));
  // The fallback works on whole blocks. If the block exists in the wanted language but the text in
  // it is empty, English is not tried.
  if (!found) found = FindResourceExW(module, RT_STRING, block, 1033);
  if (!found) return false;
  const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(module, found)));
  const DWORD size = SizeofResource(module, found);
  if (!data) return false;
  size_t offset = 0;
  for (UINT index = 0; index < 16; ++index) {
    // Both the length and the characters it announces must lie inside the resource, so a damaged
    // block ends the search instead of reading past its end.
    if (offset + 2 > size) return false;
    uint16_t length;
    std::memcpy(&length, data + offset, 2);
    offset += 2;
    if (offset + 2u * length > size) return false;
    if (index == id % 16) {
      // Unused ids in a block are stored with length 0, so an empty text counts as not found.
      if (length == 0) return false;
      text->resize(length);
      std::memcpy(text->data(), data + offset, 2u * length);
      return true;
    }
    // Texts vary in length, so the earlier ones must be stepped over: after lengths 0 and 3 the
    // third entry starts at byte 2 + 2 + 6 = 10.
    offset += 2u * length;
  }
  return false;
}

// A new translator starts in the host's user-interface language, not in the 1033 of the field's
// default.
HostTranslator Create(HINSTANCE module) {
  if (!module) return nullptr;
  return Translators().Make<HostTranslator>(module, Host::Instance().UiLanguage());
}
void Destroy(HostTranslator translator) { Translators().Release(translator, "HostLangDestroyTranslator"); }
void SetLanguage(HostTranslator translator, int32_t language) {
  if (auto* t = Translators().Get(translator, "HostLangSetTranslatorLanguage")) t->language = language;
}
int32_t GetUiLanguage() { return Host::Instance().UiLanguage(); }
// The English name of the user-interface language, by its primary language
// (Chinese by script); a language without a name here reads as English.
std::string LanguageName(int32_t lcid) {
  // Must come before the table: 0x0804 & 0x3FF is 4, which would otherwise match Chinese
  // Traditional.
  if (lcid == 0x0804 || lcid == 0x1004) return "Chinese Simplified";
  struct Name {
    int32_t primary;
    const char* name;
  };
  static const Name names[] = {
      {0x01, "Arabic"},  {0x02, "Bulgarian"}, {0x04, "Chinese Traditional"}, {0x05, "Czech"},
      {0x06, "Danish"},  {0x07, "German"},    {0x08, "Greek"},     {0x09, "English"},   {0x0A, "Spanish"},
      {0x0B, "Finnish"}, {0x0C, "French"},    {0x0D, "Hebrew"},    {0x0E, "Hungarian"}, {0x10, "Italian"},
      {0x11, "Japanese"}, {0x12, "Korean"},   {0x13, "Dutch"},     {0x14, "Norwegian"}, {0x15, "Polish"},
      {0x16, "Portuguese"}, {0x18, "Romanian"}, {0x19, "Russian"}, {0x1A, "Croatian"},  {0x1B, "Slovak"},
      {0x1D, "Swedish"}, {0x1E, "Thai"},      {0x1F, "Turkish"},   {0x22, "Ukrainian"}, {0x24, "Slovenian"}};
  for (const Name& name : names) {
    // The low ten bits hold the primary language and the rest the region, so 0x0C07 gives 0x07,
    // German.
    if (name.primary == (lcid & 0x3FF)) return name.name;
  }
  return "English";
}
void GetUiLanguageName(BStr out) {
  if (auto* s = ByteStrings().Get(out, "HostLangGetUILanguageName")) s->bytes = LanguageName(Host::Instance().UiLanguage());
}
int32_t LoadString(HostTranslator translator, UINT id, WCHAR* buffer, int32_t length) {
  auto* t = Translators().Get(translator, "HostLangLoadString");
  std::u16string text;
  if (!t || !FindString(t->module, t->language, id, &text)) return 0;
  // A null buffer asks for the full length in characters, whatever the length argument says.
  if (!buffer) return static_cast<int32_t>(text.size());
  if (length <= 0) return 0;
  // Cuts the text to the buffer: ten characters into a length of 4 copies 4 and returns 4. No
  // terminating zero is added, so the return value tells where the text ends.
  const size_t count = std::min<size_t>(text.size(), static_cast<size_t>(length));
  std::memcpy(buffer, text.data(), count * sizeof(WCHAR));
  return static_cast<int32_t>(count);
}

std::u16string TemplateText(const uint8_t* data, DWORD size, uint32_t offset, uint32_t length) {
  // Offset is in bytes, length in characters. Subtracting and halving avoids the overflow that
  // offset + 2 * length could have. With size 100 and offset 90, a length of 5 fits and 6 gives an
  // empty text.
  if (offset > size || length > (size - offset) / 2) return {};
  std::u16string text(length, u'\0');
  std::memcpy(text.data(), data + offset, 2u * length);
  return text;
}

// The caption and each control with an id of their own take their texts from
// the module's template in the translator's language (English when the
// module has none in it).
void TranslateDialog(HostTranslator translator, HWND dialog, UINT templateId) {
  auto* t = Translators().Get(translator, "HostLangTranslateDialog");
  if (!t || !dialog || !IsWindow(dialog)) return;
  const LPCWSTR name = MAKEINTRESOURCEW(templateId);
  HRSRC found = FindResourceExW(t->module, RT_DIALOG, name, static_cast<WORD>(t->language));
  if (!found) found = FindResourceExW(t->module, RT_DIALOG, name, 1033);
  if (!found) return;
  const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(t->module, found)));
  const DWORD size = SizeofResource(t->module, found);
  qw::DialogTemplateHeader header;
  if (!data || size < sizeof header) return;
  std::memcpy(&header, data, sizeof header);
  // Data without the expected mark is not read as a template, and the dialog keeps its texts.
  if (std::memcmp(header.magic, qw::kDialogTemplateMagic, 4) != 0) return;
  if (header.captionLength) {
    SetWindowTextW(dialog, TemplateText(data, size, header.captionOffset, header.captionLength).c_str());
  }
  for (uint32_t index = 0; index < header.itemCount; ++index) {
    const size_t offset = sizeof header + static_cast<size_t>(index) * sizeof(qw::DialogItemTemplate);
    // The item records follow the header back to back. The count is checked against the real size
    // at each step; controls handled before a cut-off keep their new texts.
    if (offset + sizeof(qw::DialogItemTemplate) > size) return;
    qw::DialogItemTemplate item;
    std::memcpy(&item, data + offset, sizeof item);
    // An id of -1 is shared by controls that need no telling apart, so GetDlgItem could not pick
    // the right one. Items without text keep what they show.
    if (item.id == -1 || item.textLength == 0) continue;
    if (HWND control = GetDlgItem(dialog, item.id)) {
      SetWindowTextW(control, TemplateText(data, size, item.textOffset, item.textLength).c_str());
    }
  }
}

// A page is translated as a dialog is; a sheet, named by its control id,
// has no template of its own.
void TranslatePropertyPage(HostTranslator translator, HWND page, UINT templateId, int32_t) {
  TranslateDialog(translator, page, templateId);
}

// The host's UI font: the setting HOST_UI_FONT (default "Segoe UI"), the
// default character set.
void GetUiFont(LOGFONTW* font) {
  if (!font) return;
  const std::u16string face = qw::Utf8ToWide(qw::GetSetting("HOST_UI_FONT", "Segoe UI"));
  // Clearing the whole field first leaves a terminating zero after at most LF_FACESIZE - 1
  // characters. Height, weight and the other fields stay as the caller set them.
  std::memset(font->lfFaceName, 0, sizeof font->lfFaceName);
  std::memcpy(font->lfFaceName, face.data(), std::min<size_t>(face.size(), LF_FACESIZE - 1) * sizeof(WCHAR));
  font->lfCharSet = DEFAULT_CHARSET;
}

// The menu's texts are the module's own here: only the request is noted.
void TranslateMenu(HostTranslator, HMENU menu, UINT menuId) {
  if (menu) Host::Instance().Note("lang.TranslateMenu " + std::to_string(menuId));
}

}  // namespace

// Create and Destroy here are the ones in this file's unnamed namespace; the label code has its
// own pair of the same names, kept apart in the same way.
void DefineLangEntries(Host& host) {
  using namespace entries;
  host.Define<HostLangCreateTranslator>(&Create);
  host.Define<HostLangDestroyTranslator>(&Destroy);
  host.Define<HostLangSetTranslatorLanguage>(&SetLanguage);
  host.Define<HostLangGetUILanguage>(&GetUiLanguage);
  host.Define<HostLangGetUILanguageName>(&GetUiLanguageName);
  host.Define<HostLangLoadString>(&LoadString);
  host.Define<HostLangTranslateDialog>(&TranslateDialog);
  host.Define<HostLangTranslatePropertyPage>(&TranslatePropertyPage);
  host.Define<HostLangGetUIFont>(&GetUiFont);
  host.Define<HostLangTranslateMenu>(&TranslateMenu);
}

}  // namespace qhost
