/*
 * Keeps name and value entries in the policy's list m_appData, answers lookups over that list, and
 * builds an encoded XML text that carries a content id. The lookups by name walk from the last
 * entry to the first, so of several matching entries the one added last wins. The status results
 * are 0 for success and 1 for refused input or no match.
 */
#include "rms/LicenceAppData.h"

#include <string>
#include <string_view>

#include "rms/CQSDataProcess.h"
#include "rms/RightsPolicy.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/system.h"

namespace {

constexpr char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// A null handle and a null buffer both give an empty view. The view points into the string's own
// buffer, so it must not be kept once that string changes or goes away.
std::u16string_view TextOf(WStr text) {
  const WCHAR* buffer = text ? HostWideStringGetBuffer(text) : nullptr;
  return buffer ? std::u16string_view(buffer) : std::u16string_view();
}

bool IsEmpty(const WCHAR* text) { return !text || !*text; }

const AppDataEntry* EntryAt(PtrArray list, int32_t index) {
  return static_cast<const AppDataEntry*>(HostPtrArrayGetAt(list, index));
}

}  // namespace

// Names are not checked for duplicates: a second entry of the same name is simply added and hides
// the first from the lookups. The list stores the pointer itself, so the entry is not deleted
// here.
int32_t RightsPolicy::AddAppData(const WCHAR* name, const WCHAR* value, LCID lcid) {
  if (IsEmpty(name) || IsEmpty(value)) return 1;
  auto* entry = new AppDataEntry;
  HostWideStringSetText(entry->name, name);
  HostWideStringSetText(entry->value, value);
  entry->lcid = lcid ? lcid : GetSystemDefaultLCID();
  HostPtrArrayAdd(m_appData, entry);
  return 0;
}

int32_t RightsPolicy::GetAppDataCount(int32_t* count) const {
  if (count) *count = HostPtrArrayGetSize(m_appData);
  return 0;
}

// Hands out the list's own entry, not a copy, so the caller must not delete it.
int32_t RightsPolicy::GetAppDataAt(int32_t index, AppDataEntry** entry) const {
  if (!entry || index < 0 || index >= HostPtrArrayGetSize(m_appData)) return 1;
  *entry = static_cast<AppDataEntry*>(HostPtrArrayGetAt(m_appData, index));
  return 0;
}

int32_t RightsPolicy::GetAppDataValue(const WCHAR* name, WCHAR** value) const {
  if (IsEmpty(name) || !value) return 1;
  for (int32_t i = HostPtrArrayGetSize(m_appData) - 1; i >= 0; --i) {
    const AppDataEntry* entry = EntryAt(m_appData, i);
    if (!entry || TextOf(entry->name) != name) continue;
    const std::u16string_view text = TextOf(entry->value);
    // The result is a new[] array with its own terminator, which the caller has to release with
    // delete[]. When 1 is returned, *value is left as it was.
    auto* copy = new WCHAR[text.size() + 1];
    text.copy(copy, text.size());
    copy[text.size()] = 0;
    *value = copy;
    return 0;
  }
  return 1;
}

int32_t RightsPolicy::FindDynamicWatermark(std::u16string* name, std::u16string* value) const {
  for (int32_t i = HostPtrArrayGetSize(m_appData) - 1; i >= 0; --i) {
    const AppDataEntry* entry = EntryAt(m_appData, i);
    if (!entry) continue;
    const std::u16string_view entryName = TextOf(entry->name);
    // substr clamps to the length, so a name shorter than the prefix compares unequal instead of
    // throwing. "QXRMSDWM-Draft" matches and gives the name "Draft".
    if (entryName.substr(0, kDynamicWatermarkPrefixLength) != kDynamicWatermarkPrefix) continue;
    if (name) *name = entryName.substr(kDynamicWatermarkPrefixLength);
    if (value) *value = TextOf(entry->value);
    return 0;
  }
  return 1;
}

int32_t RightsPolicy::FindExtendedPolicy(WStr value) const {
  for (int32_t i = HostPtrArrayGetSize(m_appData) - 1; i >= 0; --i) {
    const AppDataEntry* entry = EntryAt(m_appData, i);
    if (!entry) continue;
    const std::u16string_view entryName = TextOf(entry->name);
    // The policy name may stand anywhere in the entry's name. The second test passes over a
    // watermark whose profile name happens to contain it, such as "QXRMSDWM-QXRMSExtension".
    if (entryName.find(kExtendedPolicyName) == std::u16string_view::npos ||
        entryName.find(kDynamicWatermarkPrefix) != std::u16string_view::npos)
      continue;
    if (value) HostWideStringCopy(value, entry->value);
    return 0;
  }
  return 1;
}

void RightsPolicy::BuildDynamicRevocationExtension(WStr contentId, BStr out) {
  if (!out) return;
  XmlElem root = HostXmlNewElement("QXRMSRightExt");
  if (!root) return;
  HostXmlSetAttrFloat(root, "version", 1.0f);
  XmlElem info = HostXmlNewElement("RightInfo");
  XmlElem revocation = HostXmlNewElement("DynamicRevocation");
  HostXmlSetAttrInt(revocation, "Status", 1);
  HostXmlSetAttr(revocation, "ContentID", std::u16string(TextOf(contentId)).c_str());
  HostXmlAppendChild(info, revocation);
  HostXmlAppendChild(root, info);

  CHostByteString body;
  HostXmlSerialize(root, body);
  HostXmlRelease(root);
  CHostByteString text(kXmlDeclaration, -1);
  HostByteStringAppendBytes(text, reinterpret_cast<const uint8_t*>(HostByteStringGetCStr(body)),
                            static_cast<uint32_t>(HostByteStringGetLength(body)));
  CQSDataProcess::EncodeData(HostByteStringGetCStr(text), static_cast<uint32_t>(HostByteStringGetLength(text)), out);
}
