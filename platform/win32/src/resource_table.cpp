/*
 * Turns the raw bytes of resource blobs into entries that can be looked up. ReadResourceSection
 * finds the section by walking an ELF file's section headers, SplitResourceSection cuts such bytes
 * into tables that CheckResourceBlob accepts, and FindResourceEntry matches keys, such as those
 * KeyFromParam builds, against the entries of each table. The lookup does not check the entry
 * array against the blob's size again, so a blob has to pass CheckResourceBlob before it is put in
 * a table. Tables and returned entries point into the caller's bytes, which must outlive them and
 * stay where they are.
 */
#include "resource_table.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "last_error.h"
#include "win32/module.h"
#include "win32/text.h"

namespace qw::detail {
namespace {

uint32_t ReadU32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The zero-terminated UTF-16 name at `offset`, or false when it runs past the blob.
bool NameAt(const unsigned char* blob, size_t size, uint32_t offset, std::u16string* name) {
  // A unit takes two bytes, and both must lie inside the blob: with 21 bytes the last unit read is
  // at 18.
  if (offset % 2 != 0 || offset >= size) return false;
  name->clear();
  for (size_t at = offset; at + 1 < size; at += 2) {
    char16_t c;
    std::memcpy(&c, blob + at, 2);
    if (c == 0) return true;
    name->push_back(c);
  }
  return false;
}

// An entry carries a name when its name offset is nonzero and an id otherwise, so an id key does
// not match a named entry, nor a text key a numbered one.
bool KeyMatches(const ResourceTable& table, uint32_t id, uint32_t nameOffset,
                const ResourceKey& key) {
  if (key.isId) return nameOffset == 0 && id == key.id;
  if (nameOffset == 0) return false;
  std::u16string name;
  return NameAt(table.data, table.size, nameOffset, &name) && EqualsNoCase(name, key.name);
}

// Lower is better. FindResourceEntry starts its best rank at 4, one above the worst rank here, so
// an entry in an unrelated language is still taken when nothing closer turns up.
int LanguageRank(uint32_t entryLanguage, WORD wanted) {
  if (entryLanguage == wanted) return 0;
  if (entryLanguage == 0) return 1;
  if (entryLanguage == 1033) return 2;
  return 3;
}

// Owns the descriptor, so that each early return in ReadResourceSection closes it. Copying is
// deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// pread may deliver less than was asked, so the loop goes on until `size` bytes have arrived. End
// of file before that counts as failure, as does an error other than EINTR.
bool ReadAt(int fd, uint64_t offset, void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<size_t>(got);
  }
  return true;
}

// A resource section beyond this is taken for a damaged file rather than read.
constexpr uint64_t kMaxSectionSize = 1ull << 30;

}  // namespace

ResourceKey KeyFromParam(LPCWSTR param) {
  ResourceKey key;
  // A small integer passed in place of a pointer must be caught before `param` is read as text. A
  // null pointer also lands here and gives id 0.
  if (IS_INTRESOURCE(param)) {
    key.id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(param));
    return key;
  }
  std::u16string_view text(param);
  if (text.size() > 1 && text[0] == u'#') {
    uint32_t value = 0;
    bool digits = true;
    for (char16_t c : text.substr(1)) {
      // Testing the value before it is multiplied keeps it from overflowing: it is at most 65535
      // here, so the next step gives at most 655359.
      if (c < u'0' || c > u'9' || value > 0xFFFF) {
        digits = false;
        break;
      }
      value = value * 10 + static_cast<uint32_t>(c - u'0');
    }
    // The last digit can still push the value over the limit. "#70000" leaves the loop with 70000
    // and is therefore kept as a text, its "#" included.
    if (digits && value <= 0xFFFF) {
      key.id = value;
      return key;
    }
  }
  key.isId = false;
  key.name.assign(text);
  return key;
}

std::string CheckResourceBlob(const unsigned char* blob, size_t size) {
  if (!blob || size < sizeof(ResourceBlobHeader)) return "shorter than its header";
  // FindResourceEntry reads the entries in place through a typed pointer, which needs this
  // alignment.
  if (reinterpret_cast<uintptr_t>(blob) % alignof(ResourceBlobEntry) != 0) return "misaligned";
  ResourceBlobHeader header;
  std::memcpy(&header, blob, sizeof header);
  if (std::memcmp(header.magic, kResourceMagic, sizeof header.magic) != 0) return "bad magic";
  if (header.size != size) return "size in the header does not match";
  // Computed in 64 bits, since a large 32-bit count times the entry size could wrap and pass the
  // test below.
  const uint64_t entriesEnd =
      sizeof(ResourceBlobHeader) + uint64_t{header.count} * sizeof(ResourceBlobEntry);
  if (entriesEnd > size) return "entry table runs past the end";
  std::u16string name;
  for (uint32_t i = 0; i < header.count; ++i) {
    ResourceBlobEntry e;
    std::memcpy(&e, blob + sizeof(ResourceBlobHeader) + i * sizeof(ResourceBlobEntry), sizeof e);
    if (uint64_t{e.dataOffset} + e.dataSize > size) return "entry data runs past the end";
    // Offset 0 means the entry goes by its id, so there is no name to check.
    if (e.kindNameOffset != 0 && !NameAt(blob, size, e.kindNameOffset, &name))
      return "kind name runs past the end";
    if (e.idNameOffset != 0 && !NameAt(blob, size, e.idNameOffset, &name))
      return "resource name runs past the end";
  }
  return {};
}

std::vector<ResourceTable> SplitResourceSection(const unsigned char* data, size_t size) {
  std::vector<ResourceTable> tables;
  size_t at = 0;
  // `at` never exceeds `size` here, so the unsigned subtraction cannot wrap. The loop ends at the
  // first blob that fails its check; a size of 0 fails as too short, so padding cannot make it
  // spin.
  while (size - at >= sizeof(ResourceBlobHeader)) {
    const uint32_t blobSize = ReadU32(data + at + 12);
    if (blobSize > size - at || !CheckResourceBlob(data + at, blobSize).empty()) break;
    tables.push_back({data + at, blobSize});
    // The next blob starts at the next multiple of 16: a blob of 40 bytes moves `at` by 48.
    // Padding missing after the last blob takes `at` past the end, which the next line catches.
    at += (static_cast<size_t>(blobSize) + 15) & ~size_t{15};
    if (at > size) break;
  }
  return tables;
}

const ResourceBlobEntry* FindResourceEntry(const std::vector<ResourceTable>& tables,
                                           const ResourceKey& kind, const ResourceKey& name,
                                           WORD language, DWORD* error,
                                           const ResourceTable** table) {
  if (tables.empty()) {
    *error = ERROR_RESOURCE_DATA_NOT_FOUND;
    return nullptr;
  }
  bool kindSeen = false;
  const ResourceBlobEntry* best = nullptr;
  const ResourceTable* bestTable = nullptr;
  int bestRank = 4;
  for (const ResourceTable& t : tables) {
    ResourceBlobHeader header;
    std::memcpy(&header, t.data, sizeof header);
    const auto* entries =
        reinterpret_cast<const ResourceBlobEntry*>(t.data + sizeof(ResourceBlobHeader));
    for (uint32_t i = 0; i < header.count; ++i) {
      const ResourceBlobEntry& e = entries[i];
      if (!KeyMatches(t, e.kindId, e.kindNameOffset, kind)) continue;
      // Remembered across all tables, so that a failure can tell an unknown kind from a known kind
      // without that name.
      kindSeen = true;
      if (!KeyMatches(t, e.id, e.idNameOffset, name)) continue;
      const int rank = LanguageRank(e.language, language);
      // Strictly less, so among entries of equal rank the first one in table order wins.
      if (rank < bestRank) {
        best = &e;
        bestTable = &t;
        bestRank = rank;
      }
    }
  }
  if (!best) {
    *error = kindSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND;
    return nullptr;
  }
  if (table) *table = bestTable;
  return best;
}

DWORD ReadResourceSection(const std::string& nativePath, std::vector<unsigned char>* data) {
  data->clear();
  Fd fd(::open(nativePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return WinErrorFromErrno(errno, &nativePath);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return WinErrorFromErrno(errno, &nativePath);
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);

  Elf64_Ehdr eh;
  if (fileSize < sizeof eh || !ReadAt(fd.get(), 0, &eh, sizeof eh)) return ERROR_BAD_EXE_FORMAT;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB)
    return ERROR_BAD_EXE_FORMAT;
  if (eh.e_shoff == 0) return ERROR_SUCCESS;  // no section table: no resources
  if (eh.e_shentsize != sizeof(Elf64_Shdr)) return ERROR_BAD_EXE_FORMAT;
  // Compared by subtraction, because adding the header size to a huge offset could wrap around.
  if (eh.e_shoff > fileSize || fileSize - eh.e_shoff < sizeof(Elf64_Shdr))
    return ERROR_BAD_EXE_FORMAT;

  // Extended numbering: counts that do not fit the header live in section 0.
  Elf64_Shdr first;
  if (!ReadAt(fd.get(), eh.e_shoff, &first, sizeof first)) return ERROR_BAD_EXE_FORMAT;
  uint64_t count = eh.e_shnum != 0 ? eh.e_shnum : first.sh_size;
  uint64_t names = eh.e_shstrndx != SHN_XINDEX ? eh.e_shstrndx : first.sh_link;
  // Dividing the bytes left by the header size bounds the count without a product that could
  // overflow, and limits the allocation below to what the file can hold: 200 bytes left allow 3
  // headers of 64.
  if (count == 0 || count > (fileSize - eh.e_shoff) / sizeof(Elf64_Shdr) || names >= count)
    return ERROR_BAD_EXE_FORMAT;
  std::vector<Elf64_Shdr> sections(count);
  if (!ReadAt(fd.get(), eh.e_shoff, sections.data(), count * sizeof(Elf64_Shdr)))
    return ERROR_BAD_EXE_FORMAT;

  const Elf64_Shdr& strtab = sections[names];
  // A NOBITS section occupies no bytes in the file, so it cannot supply the section names.
  if (strtab.sh_type == SHT_NOBITS || strtab.sh_offset > fileSize ||
      strtab.sh_size > fileSize - strtab.sh_offset || strtab.sh_size > kMaxSectionSize)
    return ERROR_BAD_EXE_FORMAT;
  std::string nameBytes(strtab.sh_size, '\0');
  if (!ReadAt(fd.get(), strtab.sh_offset, nameBytes.data(), nameBytes.size()))
    return ERROR_BAD_EXE_FORMAT;

  static constexpr char kSectionName[] = ".qwres";
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_name >= nameBytes.size()) continue;
    // The comparison is bounded by the bytes left in the name table. The second test asks for room
    // for the terminator too; without it, a table ending in ".qwre" would match on those five
    // characters alone.
    if (std::strncmp(nameBytes.data() + s.sh_name, kSectionName, nameBytes.size() - s.sh_name) !=
            0 ||
        nameBytes.size() - s.sh_name < sizeof kSectionName)
      continue;
    if (s.sh_type == SHT_NOBITS) return ERROR_SUCCESS;
    if (s.sh_offset > fileSize || s.sh_size > fileSize - s.sh_offset || s.sh_size > kMaxSectionSize)
      return ERROR_BAD_EXE_FORMAT;
    data->resize(s.sh_size);
    if (!ReadAt(fd.get(), s.sh_offset, data->data(), data->size())) {
      // Drops a partly filled buffer, so that a caller does not see bytes along with an error.
      data->clear();
      return ERROR_BAD_EXE_FORMAT;
    }
    return ERROR_SUCCESS;
  }
  return ERROR_SUCCESS;
}

}  // namespace qw::detail
