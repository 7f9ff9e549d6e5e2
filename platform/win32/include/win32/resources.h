// The embedded resource table. The build turns resources/ into one blob
// (magic, entries, data) placed in a module's ".qwres" section; the module
// registers it at load time with the address of something inside the module.
#pragma once

#include <cstdint>

#include "win32/types.h"

namespace qw {

inline constexpr char kResourceMagic[8] = {'Q', 'W', 'R', 'E', 'S', '0', '1', '\0'};

// Blob layout (little endian): header, then `count` entries, then names and
// data. `size` is the whole blob's byte count, so that several blobs can sit
// one after another (each 16-aligned) in one section.
// A kind or name is either an integer id (nameOffset 0) or a UTF-16 text at
// nameOffset (zero-terminated) within the blob. Strings live in blocks of 16
// (kind 6, id = text id / 16 + 1), each text a length-prefixed UTF-16 run.
// The version resource (kind 16, id 1) is a VS_VERSIONINFO whose value is the
// VS_FIXEDFILEINFO.
struct ResourceBlobHeader {
  char magic[8];
  uint32_t count;
  uint32_t size;
};
struct ResourceBlobEntry {
  uint32_t kindId;
  uint32_t kindNameOffset;
  uint32_t id;
  uint32_t idNameOffset;
  uint32_t language;
  uint32_t dataOffset;
  uint32_t dataSize;
  uint32_t reserved;
};
static_assert(sizeof(ResourceBlobHeader) == 16 && sizeof(ResourceBlobEntry) == 32);

// Called by a module's generated resource source at load time; `anchor` is
// any address inside that module. A malformed blob is refused with a message
// on stderr. The unregistration runs when the module is unloaded.
QW_API void RegisterModuleResources(const void* anchor, const unsigned char* blob, size_t size);
QW_API void UnregisterModuleResources(const unsigned char* blob);

}  // namespace qw
