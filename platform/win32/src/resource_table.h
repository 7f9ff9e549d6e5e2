// Reading resource blobs: validation, lookup by kind, name and language, and
// the ".qwres" section of an ELF file read from disk without loading it.
#pragma once

#include <string>
#include <vector>

#include "win32/resources.h"
#include "win32/types.h"

namespace qw::detail {

struct ResourceTable {
  const unsigned char* data = nullptr;
  size_t size = 0;
};

// A kind or name as the functions take it: an integer id (MAKEINTRESOURCEW or
// "#123") or a text, compared without regard to case.
struct ResourceKey {
  bool isId = true;
  uint32_t id = 0;
  std::u16string name;
};
ResourceKey KeyFromParam(LPCWSTR param);

// Empty when the blob is sound, else why it is not.
std::string CheckResourceBlob(const unsigned char* blob, size_t size);

// The sound blobs that follow one another in a section's bytes.
std::vector<ResourceTable> SplitResourceSection(const unsigned char* data, size_t size);

// Finds the entry of (kind, name) in the tables, preferring `language`, then
// language neutral, then 1033, then any. On failure sets *error to
// ERROR_RESOURCE_DATA_NOT_FOUND (no tables), ERROR_RESOURCE_TYPE_NOT_FOUND or
// ERROR_RESOURCE_NAME_NOT_FOUND.
const ResourceBlobEntry* FindResourceEntry(const std::vector<ResourceTable>& tables,
                                           const ResourceKey& kind, const ResourceKey& name,
                                           WORD language, DWORD* error,
                                           const ResourceTable** table = nullptr);

// Reads the bytes of the ".qwres" section of the ELF file at `nativePath`.
// Returns ERROR_SUCCESS (the section may be absent: `data` is then empty),
// the file's open error, or ERROR_BAD_EXE_FORMAT when it is not a sound ELF64
// file.
DWORD ReadResourceSection(const std::string& nativePath, std::vector<unsigned char>* data);

}  // namespace qw::detail
