/*
 * Keeps the user's custom templates in memory as records read from the .xml files in the
 * unofficial-templates folder. Reload builds the list in name order; Add, Delete and RefreshRecord
 * then change it one record at a time without listing the folder again. These reads go through
 * ReadTemplateFile, which asks for the descriptor of the system's default locale. The store owns
 * its records, so a pointer from GetAt or Add ends with Reload, with Delete of that record or with
 * the store itself.
 */
#include "policyui/TemplateStore.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "policyui/RightsTemplate.h"
#include "rms/RightsPolicy.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/files.h"
#include "win32/paths.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

const WCHAR* Text(WStr text) {
  const WCHAR* buffer = text ? HostWideStringGetBuffer(text) : nullptr;
  return buffer ? buffer : u"";
}

void Fill(TemplateRecord* record, const WCHAR* path, WStr name, WStr description, WStr templateId,
          LCID lcid, int32_t official) {
  HostWideStringSetText(record->path, path);
  HostWideStringCopy(record->name, name);
  HostWideStringCopy(record->description, description);
  HostWideStringCopy(record->templateId, templateId);
  record->lcid = lcid;
  record->official = official;
}

// A new record for a readable template file, else null.
TemplateRecord* ReadRecord(const WCHAR* path) {
  CHostWideString name, description, templateId;
  LCID lcid = 0;
  int32_t official = 0;
  if (TemplateStore::ReadTemplateFile(path, name, description, templateId, &lcid, &official) != 0) {
    return nullptr;
  }
  auto* record = new TemplateRecord();
  Fill(record, path, name, description, templateId, lcid, official);
  return record;
}

}  // namespace

TemplateRecord::TemplateRecord()
    : name(HostWideStringNew()),
      description(HostWideStringNew()),
      path(HostWideStringNew()),
      templateId(HostWideStringNew()) {}

TemplateRecord::~TemplateRecord() {
  HostWideStringDestroy(name);
  HostWideStringDestroy(description);
  HostWideStringDestroy(path);
  HostWideStringDestroy(templateId);
}

TemplateStore::TemplateStore() : m_folder(HostWideStringNew()), m_records(HostPtrArrayNew()) {}

TemplateStore::~TemplateStore() {
  FreeRecords();
  HostPtrArrayDestroy(m_records);
  HostWideStringDestroy(m_folder);
}

// The array holds bare pointers, so it is emptied once the records are deleted; otherwise GetAt
// would hand out freed ones.
void TemplateStore::FreeRecords() {
  for (int32_t i = HostPtrArrayGetSize(m_records) - 1; i >= 0; --i) {
    delete static_cast<TemplateRecord*>(HostPtrArrayGetAt(m_records, i));
  }
  HostPtrArrayRemoveAll(m_records);
}

// Failure leaves the outputs as they were. A template without an ID is still accepted, with
// templateId emptied, whereas one for which FindDescriptor finds no entry is refused.
int32_t TemplateStore::ReadTemplateFile(const WCHAR* path, WStr name, WStr description, WStr templateId,
                                        LCID* lcid, int32_t* official) {
  if (!path || !name || !description || !templateId || !lcid || !official) return 1;
  RightsTemplateRecord tpl;
  int32_t isOfficial = 0;
  if (tpl.LoadFromFile(path) != 0 || !tpl.IsLoaded(&isOfficial)) return 1;
  DescriptorEntry* entry = nullptr;
  if (tpl.FindDescriptor(GetSystemDefaultLCID(), &entry) != 0 || !entry) return 1;
  if (tpl.GetTemplateId(templateId) != 0) HostWideStringEmpty(templateId);
  *lcid = entry->lcid;
  HostWideStringCopy(name, entry->name);
  HostWideStringCopy(description, entry->description);
  *official = isOfficial;
  return 0;
}

// Returns 0 even without a folder, when the list ends up empty; unreadable files are passed over.
int32_t TemplateStore::Reload() {
  std::u16string folder;
  if (!GetUnofficialTemplatesFolder(folder)) {
    FreeRecords();
    HostWideStringEmpty(m_folder);
    return 0;
  }
  HostWideStringSetText(m_folder, folder.c_str());
  FreeRecords();
  std::vector<TemplateRecord*> sorted;
  for (const auto& path : ListFilesWithExtension(folder, u".xml")) {
    TemplateRecord* record = ReadRecord(path.c_str());
    if (!record) continue;
    // Before the first greater name: equal names keep the listing order.
    auto at = std::find_if(sorted.begin(), sorted.end(), [&](const TemplateRecord* held) {
      return HostWideStringCompareTextEx(held->name, Text(record->name)) > 0;
    });
    // With Alpha and Gamma held, Beta goes before Gamma; a name with no greater one goes to the
    // end.
    sorted.insert(at, record);
  }
  for (TemplateRecord* record : sorted) HostPtrArrayAdd(m_records, record);
  return 0;
}

int32_t TemplateStore::GetCount(int32_t* count) const {
  if (!count) return 1;
  *count = HostPtrArrayGetSize(m_records);
  return 0;
}

int32_t TemplateStore::GetAt(int32_t index, TemplateRecord** record) const {
  if (!record || index < 0 || index >= HostPtrArrayGetSize(m_records)) return 1;
  *record = static_cast<TemplateRecord*>(HostPtrArrayGetAt(m_records, index));
  return 0;
}

// The new record goes to the end, not to its place by name. A path already listed is not looked
// for, so adding it twice gives two records.
TemplateRecord* TemplateStore::Add(const WCHAR* path) {
  if (!path) return nullptr;
  TemplateRecord* record = ReadRecord(path);
  if (record) HostPtrArrayAdd(m_records, record);
  return record;
}

int32_t TemplateStore::Delete(TemplateRecord* record, BOOL* fileDeleted) {
  if (fileDeleted) *fileDeleted = FALSE;
  if (!record) return 1;
  const int32_t count = HostPtrArrayGetSize(m_records);
  for (int32_t i = 0; i < count; ++i) {
    if (HostPtrArrayGetAt(m_records, i) != record) continue;
    // The record leaves the array first, and its path is used before it is deleted. When the file
    // cannot be deleted the record still goes and the result is 0; only fileDeleted tells.
    HostPtrArrayRemoveAt(m_records, i, 1);
    const BOOL deleted = DeleteFileW(Text(record->path));
    if (fileDeleted) *fileDeleted = deleted ? TRUE : FALSE;
    delete record;
    return 0;
  }
  return 1;
}

// The record is changed in place, so pointers to it stay valid and it keeps its position even
// under a new name. An unreadable file leaves the old values and still gives 0.
int32_t TemplateStore::RefreshRecord(TemplateRecord* record, const WCHAR* path) {
  if (!record || !path) return 1;
  CHostWideString name, description, templateId;
  LCID lcid = 0;
  int32_t official = 0;
  if (ReadTemplateFile(path, name, description, templateId, &lcid, &official) == 0) {
    Fill(record, path, name, description, templateId, lcid, official);
  }
  return 0;
}

// Returns 1 for a match and 0 for none, unlike the store's methods, where 0 is success. The first
// match in listing order wins; one without an ID still gives 1, with templateId emptied.
int32_t FindTemplateIdByName(LCID lcid, const WCHAR* name, WStr templateId) {
  if (!name || !templateId) return 0;
  std::u16string folder;
  if (!GetUnofficialTemplatesFolder(folder)) return 0;
  for (const auto& path : ListFilesWithExtension(folder, u".xml")) {
    // A template whose body type was known is searched even when a later
    // part of its text was missing.
    RightsTemplateRecord tpl;
    tpl.LoadFromFile(path.c_str());
    if (!tpl.IsLoaded(nullptr)) continue;
    int32_t count = 0;
    tpl.GetDescriptorCount(&count);
    for (int32_t i = 0; i < count; ++i) {
      DescriptorEntry* entry = nullptr;
      if (tpl.GetDescriptor(i, &entry) != 0 || entry->lcid != lcid) continue;
      if (HostWideStringCompareTextEx(entry->name, name) != 0) continue;
      if (tpl.GetTemplateId(templateId) != 0) HostWideStringEmpty(templateId);
      return 1;
    }
  }
  return 0;
}
