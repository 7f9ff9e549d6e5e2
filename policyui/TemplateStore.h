// The custom rights-policy templates on disk: one XrML file each in the
// user's unofficial-templates folder, listed with the few values the user
// interface shows.
#pragma once

#include <cstdint>

#include "host/host_types.h"
#include "win32/types.h"

// One custom template file; made and owned by a TemplateStore.
struct TemplateRecord {
  TemplateRecord();
  ~TemplateRecord();
  TemplateRecord(const TemplateRecord&) = delete;
  TemplateRecord& operator=(const TemplateRecord&) = delete;

  LCID lcid = 0;  // of the identification entry shown
  WStr name = nullptr;
  WStr description = nullptr;
  WStr path = nullptr;        // full path of the file
  WStr templateId = nullptr;  // empty when the file has none
  int32_t official = 0;       // 1 for "Microsoft Official Rights Template"
};

// Sorted by name, without regard to case, after each Reload; Add appends.
class TemplateStore {
 public:
  TemplateStore();
  ~TemplateStore();
  TemplateStore(const TemplateStore&) = delete;
  TemplateStore& operator=(const TemplateStore&) = delete;

  // Reads every "*.xml" file of the folder that is a template; files that
  // are not are skipped. 0; the store is empty when there is no folder.
  int32_t Reload();
  int32_t GetCount(int32_t* count) const;
  // 0 with the record (still the store's); 1 for an index out of range or a
  // null out pointer.
  int32_t GetAt(int32_t index, TemplateRecord** record) const;
  // Reads the file and appends a record for it; null when it is not a
  // template.
  TemplateRecord* Add(const WCHAR* path);
  // 0 when the record was in the store: it is removed, its file deleted and
  // the record freed; 1 otherwise. `fileDeleted` (may be null) tells whether
  // the file went too: a file that stays does not keep the record.
  int32_t Delete(TemplateRecord* record, BOOL* fileDeleted = nullptr);
  // Re-reads the file at `path` into the record, its path included; a file
  // that cannot be read leaves the record as it was. 1 for a missing argument.
  int32_t RefreshRecord(TemplateRecord* record, const WCHAR* path);

  // 0 when the file is a template with an identification entry; the entry
  // shown is that of the system default LCID, else the first.
  static int32_t ReadTemplateFile(const WCHAR* path, WStr name, WStr description, WStr templateId,
                                  LCID* lcid, int32_t* official);

 private:
  void FreeRecords();

  WStr m_folder = nullptr;
  PtrArray m_records = nullptr;  // TemplateRecord*
};

// 1, with the template's ID in `templateId`, when some template file of the
// folder has an identification entry of that LCID and name (name without
// regard to case); 0 otherwise, `templateId` unchanged.
int32_t FindTemplateIdByName(LCID lcid, const WCHAR* name, WStr templateId);
