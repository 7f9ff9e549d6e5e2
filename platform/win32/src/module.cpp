// Modules over the dynamic loader, and the resources registered by them.
//
// Locking: the loader holds its own lock while it runs a module's static
// constructors, and those call RegisterModuleResources (and may call the
// functions here). So no dl* function is ever called while one of our locks
// is held, and the two registries have locks of their own.

#include "win32/module.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "last_error.h"
#include "resource_table.h"
#include "win32/files.h"
#include "win32/paths.h"
#include "win32/resources.h"
#include "win32/settings.h"
#include "win32/system.h"
#include "win32/text.h"

using qw::detail::ResourceKey;
using qw::detail::ResourceTable;

// The record an HMODULE points to. Records live as long as the process, so a
// stale handle never points into freed memory; a module loaded again reuses
// its record.
struct QwModule {
  enum class Kind { Program, Shared, DataFile };
  Kind kind = Kind::Shared;
  std::string path;        // native, resolved
  std::string loaderName;  // the name the loader knows the image by (Shared)
  void* handle = nullptr;  // our dlopen handle while refs > 0 (Shared)
  const void* base = nullptr;
  long refs = 0;
  bool attached = false;  // its entries ran with DLL_PROCESS_ATTACH (Shared)
  std::vector<unsigned char> section;     // DataFile: the file's resource section
  std::vector<ResourceTable> fileTables;  // DataFile: the blobs in `section`
};

namespace {

thread_local std::string t_loadError;

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// ---- registered resource blobs, by the image base of their module ----

struct BlobRegistry {
  std::mutex mu;
  std::multimap<const void*, ResourceTable> byBase;
};

BlobRegistry& Blobs() {
  static auto* registry = new BlobRegistry;  // never destroyed: modules unregister at exit
  return *registry;
}

std::vector<ResourceTable> BlobsAt(const void* base) {
  BlobRegistry& r = Blobs();
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<ResourceTable> tables;
  auto [first, last] = r.byBase.equal_range(base);
  for (auto it = first; it != last; ++it) tables.push_back(it->second);
  return tables;
}

// ---- registered module entries, by the image base of their module ----

struct EntryRegistry {
  std::mutex mu;
  std::vector<std::pair<const void*, qw::ModuleEntry>> entries;  // in registration order
};

EntryRegistry& Entries() {
  static auto* registry = new EntryRegistry;  // never destroyed: modules unregister at exit
  return *registry;
}

std::vector<qw::ModuleEntry> EntriesAt(const void* base) {
  EntryRegistry& r = Entries();
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<qw::ModuleEntry> found;
  for (const auto& [at, entry] : r.entries)
    if (at == base) found.push_back(entry);
  return found;
}

// Runs the entries with DLL_PROCESS_ATTACH in order; when one refuses, the
// ones that ran (and the refusing one) get DLL_PROCESS_DETACH in reverse.
bool AttachEntries(const std::vector<qw::ModuleEntry>& entries, HMODULE module) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i](module, DLL_PROCESS_ATTACH)) continue;
    for (size_t k = i + 1; k-- > 0;) entries[k](module, DLL_PROCESS_DETACH);
    return false;
  }
  return true;
}

void DetachEntries(const std::vector<qw::ModuleEntry>& entries, HMODULE module) {
  for (size_t k = entries.size(); k-- > 0;) entries[k](module, DLL_PROCESS_DETACH);
}

// ---- module records ----

struct ModuleRegistry {
  std::mutex mu;
  QwModule* program = nullptr;
  std::map<std::string, QwModule*> shared;     // by resolved native path
  std::map<std::string, QwModule*> dataFiles;  // by resolved native path
  std::set<const QwModule*> all;
};

ModuleRegistry& Modules() {
  static ModuleRegistry* registry = [] {
    auto* r = new ModuleRegistry;
    auto* program = new QwModule;
    program->kind = QwModule::Kind::Program;
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    program->path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    // The program headers lie inside the program's image.
    Dl_info info;
    if (::dladdr(reinterpret_cast<void*>(::getauxval(AT_PHDR)), &info) && info.dli_fbase)
      program->base = info.dli_fbase;
    program->refs = 1;
    r->program = program;
    r->all.insert(program);
    return r;
  }();
  return *registry;
}

// A copy of what the resource and symbol functions need, taken under the lock.
struct ModuleView {
  QwModule::Kind kind;
  const void* base;
  std::string loaderName;
  void* handle;
  long refs;
  std::vector<ResourceTable> fileTables;
};

bool ViewOf(HMODULE module, ModuleView* view) {
  ModuleRegistry& r = Modules();
  std::lock_guard<std::mutex> lock(r.mu);
  const QwModule* m = module ? module : r.program;
  if (!r.all.count(m)) return false;
  *view = {m->kind, m->base, m->loaderName, m->handle, m->refs, m->fileTables};
  return true;
}

// Whether an image that we hold no reference to is still the one loaded at `base`.
bool StillLoaded(const void* base, const std::string& loaderName) {
  Dl_info info;
  return base && ::dladdr(base, &info) && info.dli_fbase == base && info.dli_fname &&
         loaderName == info.dli_fname;
}

bool ImageOf(void* handle, const void** base, std::string* loaderName) {
  struct link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld) return false;
  Dl_info info;
  if (!::dladdr(map->l_ld, &info) || !info.dli_fbase) return false;
  *base = info.dli_fbase;
  *loaderName = info.dli_fname ? info.dli_fname : "";
  return true;
}

// The record of a loaded image, made when there is none.
QwModule* RecordFor(const std::string& path, const void* base, const std::string& loaderName) {
  ModuleRegistry& r = Modules();
  std::lock_guard<std::mutex> lock(r.mu);
  QwModule*& m = r.shared[path];
  if (!m) {
    m = new QwModule;
    m->path = path;
    r.all.insert(m);
  }
  m->base = base;
  m->loaderName = loaderName;
  return m;
}

// Takes one more reference to a loaded module through the loader.
bool AddReference(QwModule* m) {
  std::string name;
  {
    ModuleRegistry& r = Modules();
    std::lock_guard<std::mutex> lock(r.mu);
    if (m->kind == QwModule::Kind::Program) return true;
    name = m->loaderName;
  }
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  ModuleRegistry& r = Modules();
  std::lock_guard<std::mutex> lock(r.mu);
  m->handle = handle;
  ++m->refs;
  return true;
}

bool HasPathCharacters(std::u16string_view name) {
  return name.find_first_of(u"\\/:") != std::u16string_view::npos;
}

// The native file a LoadLibrary name stands for.
bool ResolveModulePath(std::u16string_view name, std::string* native) {
  if (HasPathCharacters(name)) {
    if (!qw::WinPathToNative(name, native)) return false;
    return IsRegularFile(*native);
  }
  const std::string file = qw::WideToUtf8(name);
  std::vector<std::string> folders;
  {
    ModuleRegistry& r = Modules();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!r.program->path.empty()) folders.push_back(DirName(r.program->path));
  }
  const std::string systemDir = qw::GetSetting("SYSTEM_DIR");
  if (!systemDir.empty()) folders.push_back(systemDir);
  for (const std::string& folder : folders) {
    const std::string candidate = folder + "/" + file;
    if (IsRegularFile(candidate)) {
      *native = candidate;
      return true;
    }
  }
  return false;
}

HMODULE FailModule(DWORD error, std::string why) {
  t_loadError = std::move(why);
  SetLastError(error);
  return nullptr;
}

HMODULE LoadDataFile(const std::string& path) {
  std::vector<unsigned char> section;
  const DWORD error = qw::detail::ReadResourceSection(path, &section);
  if (error != ERROR_SUCCESS) return FailModule(error, path + ": not a readable module file");
  ModuleRegistry& r = Modules();
  std::lock_guard<std::mutex> lock(r.mu);
  QwModule*& m = r.dataFiles[path];
  if (!m) {
    m = new QwModule;
    m->kind = QwModule::Kind::DataFile;
    m->path = path;
    r.all.insert(m);
  }
  if (m->refs == 0) {
    m->section = std::move(section);
    m->fileTables = qw::detail::SplitResourceSection(m->section.data(), m->section.size());
  }
  ++m->refs;
  return m;
}

DWORD LoaderError(const std::string& message) {
  // Windows reports an import that the module's libraries lack this way.
  if (message.find("undefined symbol") != std::string::npos) return ERROR_PROC_NOT_FOUND;
  for (const char* badFormat : {"invalid ELF header", "file too short", "wrong ELF class",
                                "ELF file", "position-independent executable"}) {
    if (message.find(badFormat) != std::string::npos) return ERROR_BAD_EXE_FORMAT;
  }
  return ERROR_MOD_NOT_FOUND;
}

// Tables of a module's resources, or false with the last error set.
bool TablesOf(HMODULE module, std::vector<ResourceTable>* tables) {
  ModuleView view;
  if (!ViewOf(module, &view)) return qw::detail::Fail(ERROR_INVALID_HANDLE);
  switch (view.kind) {
    case QwModule::Kind::DataFile:
      if (view.refs == 0) return qw::detail::Fail(ERROR_INVALID_HANDLE);
      *tables = std::move(view.fileTables);
      return true;
    case QwModule::Kind::Shared:
      if (view.refs == 0 && !StillLoaded(view.base, view.loaderName))
        return qw::detail::Fail(ERROR_INVALID_HANDLE);
      [[fallthrough]];
    case QwModule::Kind::Program:
      *tables = BlobsAt(view.base);
      return true;
  }
  return false;
}

// The table of `tables` that holds the entry a resource handle points to.
const ResourceTable* TableHolding(const std::vector<ResourceTable>& tables, HRSRC resource) {
  const auto* at = reinterpret_cast<const unsigned char*>(resource);
  for (const ResourceTable& t : tables) {
    qw::ResourceBlobHeader header;
    std::memcpy(&header, t.data, sizeof header);
    const unsigned char* first = t.data + sizeof header;
    const size_t count = header.count;
    if (at >= first && at < first + count * sizeof(qw::ResourceBlobEntry) &&
        (at - first) % sizeof(qw::ResourceBlobEntry) == 0)
      return &t;
  }
  return nullptr;
}

}  // namespace

namespace qw {

void RegisterModuleResources(const void* anchor, const unsigned char* blob, size_t size) {
  Dl_info info;
  const bool located = ::dladdr(anchor, &info) && info.dli_fbase;
  const std::string why = located ? detail::CheckResourceBlob(blob, size)
                                  : std::string("the table lies outside any module");
  if (!why.empty()) {
    std::fprintf(stderr, "quelt_win32: resources of %s not registered: %s\n",
                 located && info.dli_fname && *info.dli_fname ? info.dli_fname : "a module",
                 why.c_str());
    return;
  }
  BlobRegistry& r = Blobs();
  std::lock_guard<std::mutex> lock(r.mu);
  r.byBase.emplace(info.dli_fbase, ResourceTable{blob, size});
}

void UnregisterModuleResources(const unsigned char* blob) {
  BlobRegistry& r = Blobs();
  std::lock_guard<std::mutex> lock(r.mu);
  for (auto it = r.byBase.begin(); it != r.byBase.end();) {
    it = it->second.data == blob ? r.byBase.erase(it) : std::next(it);
  }
}

void RegisterModuleEntry(const void* anchor, ModuleEntry entry) {
  Dl_info info;
  if (!entry || !::dladdr(anchor, &info) || !info.dli_fbase) {
    std::fprintf(stderr, "quelt_win32: a module entry outside any module was not registered\n");
    return;
  }
  EntryRegistry& r = Entries();
  std::lock_guard<std::mutex> lock(r.mu);
  r.entries.emplace_back(info.dli_fbase, entry);
}

void UnregisterModuleEntry(ModuleEntry entry) {
  EntryRegistry& r = Entries();
  std::lock_guard<std::mutex> lock(r.mu);
  std::erase_if(r.entries, [&](const auto& e) { return e.second == entry; });
}

BOOL RunProgramModuleEntries(DWORD reason) {
  static std::mutex mu;
  static bool attached = false, answered = false, answer = false;
  std::lock_guard<std::mutex> lock(mu);
  ModuleRegistry& modules = Modules();
  const std::vector<ModuleEntry> entries = EntriesAt(modules.program->base);
  if (reason == DLL_PROCESS_ATTACH) {
    if (!answered) {
      answer = AttachEntries(entries, modules.program);
      answered = true;
      attached = answer;
    }
    return answer ? TRUE : FALSE;
  }
  if (reason == DLL_PROCESS_DETACH && attached) {
    DetachEntries(entries, modules.program);
    attached = false;
    answered = false;
  }
  return TRUE;
}

std::string LastModuleLoadError() { return t_loadError; }

}  // namespace qw

extern "C" {

HMODULE LoadLibraryW(LPCWSTR path) { return LoadLibraryExW(path, nullptr, 0); }

HMODULE LoadLibraryExW(LPCWSTR path, HANDLE, DWORD flags) {
  t_loadError.clear();
  if (!path || !*path) return FailModule(ERROR_INVALID_PARAMETER, "no module name");
  std::string native;
  if (!ResolveModulePath(path, &native))
    return FailModule(ERROR_MOD_NOT_FOUND, qw::WideToUtf8(path) + ": no such module");
  native = RealPath(native);
  if (flags & LOAD_LIBRARY_AS_DATAFILE) return LoadDataFile(native);

  {
    ModuleRegistry& r = Modules();
    std::lock_guard<std::mutex> lock(r.mu);
    if (native == r.program->path) return r.program;
  }
  void* handle = ::dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* message = ::dlerror();
    const std::string why = message ? message : native + ": cannot be loaded";
    return FailModule(LoaderError(why), why);
  }
  const void* base = nullptr;
  std::string loaderName;
  if (!ImageOf(handle, &base, &loaderName)) {
    ::dlclose(handle);
    return FailModule(ERROR_BAD_EXE_FORMAT, native + ": the loader reports no image");
  }
  QwModule* m = RecordFor(native, base, loaderName);
  bool attach = false;
  {
    ModuleRegistry& r = Modules();
    std::lock_guard<std::mutex> lock(r.mu);
    m->handle = handle;
    ++m->refs;
    attach = !m->attached;
    m->attached = true;
  }
  if (attach && !AttachEntries(EntriesAt(base), m)) {
    {
      ModuleRegistry& r = Modules();
      std::lock_guard<std::mutex> lock(r.mu);
      --m->refs;
      m->attached = false;
      if (m->refs == 0) m->handle = nullptr;
    }
    ::dlclose(handle);
    return FailModule(ERROR_DLL_INIT_FAILED, native + ": the module's initialisation failed");
  }
  return m;
}

BOOL FreeLibrary(HMODULE module) {
  void* handle = nullptr;
  bool detach = false;
  const void* base = nullptr;
  {
    ModuleRegistry& r = Modules();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!module || !r.all.count(module)) return qw::detail::Fail(ERROR_INVALID_HANDLE);
    if (module->kind == QwModule::Kind::Program) return TRUE;
    // A module we hold no reference to is someone else's to unload.
    if (module->refs == 0) return qw::detail::Fail(ERROR_INVALID_HANDLE);
    --module->refs;
    if (module->kind == QwModule::Kind::DataFile) {
      if (module->refs == 0) {
        module->fileTables.clear();
        std::vector<unsigned char>().swap(module->section);
      }
      return TRUE;
    }
    handle = module->handle;
    if (module->refs == 0) {
      module->handle = nullptr;
      detach = module->attached;
      module->attached = false;
      base = module->base;
    }
  }
  if (detach) DetachEntries(EntriesAt(base), module);
  ::dlclose(handle);
  return TRUE;
}

HMODULE GetModuleHandleW(LPCWSTR name) {
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, name, &module) ? module
                                                                                         : nullptr;
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR nameOrAddress, HMODULE* module) {
  if (!module) return qw::detail::Fail(ERROR_INVALID_PARAMETER);
  *module = nullptr;
  ModuleRegistry& r = Modules();
  const bool countIt = !(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT);

  std::string loaderName;
  const void* base = nullptr;
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    Dl_info info;
    if (!nameOrAddress || !::dladdr(nameOrAddress, &info) || !info.dli_fbase)
      return qw::detail::Fail(ERROR_MOD_NOT_FOUND);
    if (info.dli_fbase == r.program->base) {
      *module = r.program;
      return TRUE;
    }
    base = info.dli_fbase;
    loaderName = info.dli_fname ? info.dli_fname : "";
  } else if (!nameOrAddress) {
    *module = r.program;
    return TRUE;
  } else {
    const std::u16string_view name(nameOrAddress);
    std::string wanted;  // a native path, or else a file name
    if (HasPathCharacters(name)) {
      if (!qw::WinPathToNative(name, &wanted)) return qw::detail::Fail(ERROR_MOD_NOT_FOUND);
      wanted = RealPath(wanted);
      if (wanted == r.program->path) {
        *module = r.program;
        return TRUE;
      }
    } else {
      if (qw::EqualsNoCase(name, qw::Utf8ToWide(BaseName(r.program->path)))) {
        *module = r.program;
        return TRUE;
      }
      // The first loaded image of that file name.
      struct Search {
        std::u16string name;
        std::string found;
      } search{std::u16string(name), {}};
      ::dl_iterate_phdr(
          [](struct dl_phdr_info* image, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            if (!image->dlpi_name || !*image->dlpi_name) return 0;
            if (!qw::EqualsNoCase(qw::Utf8ToWide(BaseName(image->dlpi_name)), s->name)) return 0;
            s->found = image->dlpi_name;
            return 1;
          },
          &search);
      if (search.found.empty()) return qw::detail::Fail(ERROR_MOD_NOT_FOUND);
      wanted = search.found;
    }
    void* probe = ::dlopen(wanted.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!probe) return qw::detail::Fail(ERROR_MOD_NOT_FOUND);
    const bool known = ImageOf(probe, &base, &loaderName);
    ::dlclose(probe);
    if (!known) return qw::detail::Fail(ERROR_MOD_NOT_FOUND);
  }

  QwModule* m = RecordFor(RealPath(loaderName), base, loaderName);
  if (countIt && !AddReference(m)) return qw::detail::Fail(ERROR_MOD_NOT_FOUND);
  *module = m;
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (!name || IS_INTRESOURCE(name)) return (qw::detail::Fail(ERROR_PROC_NOT_FOUND), nullptr);
  ModuleView view;
  if (!ViewOf(module, &view)) return (qw::detail::Fail(ERROR_INVALID_HANDLE), nullptr);
  if (view.kind == QwModule::Kind::DataFile)
    return (qw::detail::Fail(ERROR_PROC_NOT_FOUND), nullptr);

  void* handle = view.handle;
  void* probe = nullptr;
  if (view.kind == QwModule::Kind::Program) {
    handle = probe = ::dlopen(nullptr, RTLD_NOW);
  } else if (view.refs == 0) {
    handle = probe = ::dlopen(view.loaderName.c_str(), RTLD_NOW | RTLD_NOLOAD);
  }
  if (!handle) return (qw::detail::Fail(ERROR_MOD_NOT_FOUND), nullptr);
  void* symbol = ::dlsym(handle, name);
  // dlsym also searches the module's dependencies; only the module's own count.
  Dl_info info;
  const bool own = symbol && ::dladdr(symbol, &info) && info.dli_fbase == view.base;
  if (probe) ::dlclose(probe);
  if (!own) return (qw::detail::Fail(ERROR_PROC_NOT_FOUND), nullptr);
  return reinterpret_cast<FARPROC>(symbol);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  std::string path;
  {
    ModuleRegistry& r = Modules();
    std::lock_guard<std::mutex> lock(r.mu);
    const QwModule* m = module ? module : r.program;
    if (!r.all.count(m)) return (qw::detail::Fail(ERROR_MOD_NOT_FOUND), 0);
    path = m->path;
  }
  const std::u16string win = qw::NativePathToWin(path);
  if (!buffer || size == 0) return (qw::detail::Fail(ERROR_INSUFFICIENT_BUFFER), 0);
  if (win.size() < size) {
    std::memcpy(buffer, win.data(), win.size() * sizeof(WCHAR));
    buffer[win.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(win.size());
  }
  std::memcpy(buffer, win.data(), (size - 1) * sizeof(WCHAR));
  buffer[size - 1] = 0;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  return FindResourceExW(module, type, name, 0);
}

HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
  std::vector<ResourceTable> tables;
  if (!TablesOf(module, &tables)) return nullptr;
  if (language == 0) language = GetUserDefaultUILanguage();
  DWORD error = ERROR_SUCCESS;
  const qw::ResourceBlobEntry* entry = qw::detail::FindResourceEntry(
      tables, qw::detail::KeyFromParam(type), qw::detail::KeyFromParam(name), language, &error);
  if (!entry) return (qw::detail::Fail(error), nullptr);
  return reinterpret_cast<HRSRC>(const_cast<qw::ResourceBlobEntry*>(entry));
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
  std::vector<ResourceTable> tables;
  if (!resource) return (qw::detail::Fail(ERROR_INVALID_HANDLE), nullptr);
  if (!TablesOf(module, &tables)) return nullptr;
  const ResourceTable* table = TableHolding(tables, resource);
  if (!table) return (qw::detail::Fail(ERROR_INVALID_HANDLE), nullptr);
  const auto* entry = reinterpret_cast<const qw::ResourceBlobEntry*>(resource);
  return const_cast<unsigned char*>(table->data + entry->dataOffset);
}

LPVOID LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE module, HRSRC resource) {
  std::vector<ResourceTable> tables;
  if (!resource) return (qw::detail::Fail(ERROR_INVALID_HANDLE), 0);
  if (!TablesOf(module, &tables)) return 0;
  if (!TableHolding(tables, resource)) return (qw::detail::Fail(ERROR_INVALID_HANDLE), 0);
  return reinterpret_cast<const qw::ResourceBlobEntry*>(resource)->dataSize;
}

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int max) {
  if (!buffer || max < 0) return (qw::detail::Fail(ERROR_INVALID_PARAMETER), 0);
  std::vector<ResourceTable> tables;
  if (!TablesOf(instance, &tables)) return 0;
  const UINT textId = id & 0xFFFFu;
  ResourceKey kind;
  kind.id = 6;
  ResourceKey block;
  block.id = (textId >> 4) + 1;
  DWORD error = ERROR_SUCCESS;
  const ResourceTable* table = nullptr;
  const qw::ResourceBlobEntry* entry = qw::detail::FindResourceEntry(
      tables, kind, block, GetUserDefaultUILanguage(), &error, &table);
  if (!entry) return (qw::detail::Fail(error), 0);

  // Walk the block's length-prefixed texts to the one wanted.
  const unsigned char* at = table->data + entry->dataOffset;
  const unsigned char* end = at + entry->dataSize;
  WORD length = 0;
  for (UINT index = 0;; ++index) {
    if (end - at < 2) return (qw::detail::Fail(ERROR_RESOURCE_NAME_NOT_FOUND), 0);
    std::memcpy(&length, at, 2);
    at += 2;
    if (static_cast<size_t>(end - at) < size_t{length} * 2)
      return (qw::detail::Fail(ERROR_RESOURCE_NAME_NOT_FOUND), 0);
    if (index == (textId & 15u)) break;
    at += size_t{length} * 2;
  }
  if (length == 0) return (qw::detail::Fail(ERROR_RESOURCE_NAME_NOT_FOUND), 0);
  const auto* text = reinterpret_cast<const WCHAR*>(at);
  if (max == 0) {
    std::memcpy(buffer, &text, sizeof text);
    return length;
  }
  const int copied = length < max ? length : max - 1;
  std::memcpy(buffer, text, static_cast<size_t>(copied) * sizeof(WCHAR));
  buffer[copied] = 0;
  return copied;
}

}  // extern "C"
