// Version information of a file, read from its resource section on disk; the
// file is never loaded, so none of its code runs.

#include <cstring>
#include <string>
#include <vector>

#include "last_error.h"
#include "resource_table.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/system.h"

namespace {

// VS_VERSIONINFO as the resource compiler writes it: a header, the key
// "VS_VERSION_INFO", padding to a 4-byte boundary, then the fixed record.
constexpr size_t kFixedInfoOffset = 40;
constexpr char16_t kVersionKey[] = u"VS_VERSION_INFO";

// The version resource of the file at `path`, or false with the last error set.
bool ReadVersionResource(LPCWSTR path, std::vector<unsigned char>* data) {
  if (!path || !*path) return qw::detail::Fail(ERROR_INVALID_PARAMETER);
  std::string native;
  if (!qw::WinPathToNative(path, &native)) return qw::detail::Fail(ERROR_PATH_NOT_FOUND);
  std::vector<unsigned char> section;
  DWORD error = qw::detail::ReadResourceSection(native, &section);
  // Windows reports a file that is no module as one without resources.
  if (error == ERROR_BAD_EXE_FORMAT) return qw::detail::Fail(ERROR_RESOURCE_DATA_NOT_FOUND);
  if (error != ERROR_SUCCESS) return qw::detail::Fail(error);
  const auto tables = qw::detail::SplitResourceSection(section.data(), section.size());
  qw::detail::ResourceKey kind, name;
  kind.id = 16;
  name.id = 1;
  const qw::detail::ResourceTable* table = nullptr;
  const qw::ResourceBlobEntry* entry =
      qw::detail::FindResourceEntry(tables, kind, name, 1033, &error, &table);
  if (!entry) return qw::detail::Fail(error);
  data->assign(table->data + entry->dataOffset, table->data + entry->dataOffset + entry->dataSize);
  return true;
}

}  // namespace

extern "C" {

DWORD GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle) {
  if (handle) *handle = 0;
  std::vector<unsigned char> data;
  if (!ReadVersionResource(path, &data)) return 0;
  if (data.empty()) return (qw::detail::Fail(ERROR_RESOURCE_DATA_NOT_FOUND), 0);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(data.size());
}

BOOL GetFileVersionInfoW(LPCWSTR path, DWORD, DWORD size, LPVOID data) {
  if (!data) return qw::detail::Fail(ERROR_INVALID_PARAMETER);
  std::vector<unsigned char> version;
  if (!ReadVersionResource(path, &version)) return FALSE;
  // Windows would truncate silently; a short copy that VerQueryValueW then
  // reads past its end is refused instead.
  if (size < version.size()) return qw::detail::Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(data, version.data(), version.size());
  return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) {
  if (!block || !subBlock || !buffer) return qw::detail::Fail(ERROR_INVALID_PARAMETER);
  const auto* bytes = static_cast<const unsigned char*>(block);
  WORD header[3];
  std::memcpy(header, bytes, sizeof header);
  char16_t key[16];
  std::memcpy(key, bytes + 6, sizeof key);
  VS_FIXEDFILEINFO fixed;
  if (header[0] < kFixedInfoOffset + sizeof fixed || header[1] != sizeof fixed ||
      std::memcmp(key, kVersionKey, sizeof key) != 0)
    return qw::detail::Fail(ERROR_RESOURCE_DATA_NOT_FOUND);
  std::memcpy(&fixed, bytes + kFixedInfoOffset, sizeof fixed);
  if (fixed.dwSignature != 0xFEEF04BDu) return qw::detail::Fail(ERROR_RESOURCE_DATA_NOT_FOUND);
  if (std::u16string_view(subBlock) != u"\\")
    return qw::detail::Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
  *buffer = const_cast<unsigned char*>(bytes + kFixedInfoOffset);
  if (length) *length = sizeof fixed;
  return TRUE;
}

}  // extern "C"
