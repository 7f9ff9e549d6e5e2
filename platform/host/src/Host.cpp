/*
 * Loads plug-in modules, bonds them to the host, runs their entries and takes them down again.
 * LoadPluginModule and LoadPluginEntry both start the host and end in Bond, which takes the
 * plug-in through PlugInMain, handshake, setup and a token check while callbacks fill its
 * PluginRecord; only then does the record join plugins_ and InitPlugin run. A bonded plug-in
 * reaches host functions through the core table, whose resolve slot leads to Host::Resolve and the
 * entries_ map. mutex_ guards the shared tables, journal, message boxes and handle counts, and is
 * not held while plug-in entries run, because they call back into the host. Shutdown unloads in
 * reverse order and resets the state so that Start can run again.
 */
#include "host/host.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "UiModel.h"
#include "Views.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/text.h"
#include "win32/window.h"

namespace qhost {
namespace {

// The longest result, "0xFFFFFFFF", needs 11 bytes with its terminator, so 16 are enough.
std::string Hex32(uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%X", value);
  return buffer;
}

// The record being bonded, reached from the handshake and setup records.
struct BondContext {
  Host* host;
  // Owned by Bond while the callbacks run; the record is not in plugins_ yet.
  PluginRecord* plugin;
};

// Bond sets hostData to a local of its own, so the handshake and setup callbacks work only until
// Bond returns.
BondContext* ContextOf(void* hostData) { return static_cast<BondContext*>(hostData); }

void HsRegisterSetup(HostHandshake* self, PluginSetupProc setup) {
  auto* ctx = ContextOf(self->hostData);
  ctx->host->Note("handshake.RegisterSetup");
  // Only stored; Bond calls it after the handshake has succeeded and refuses the plug-in if it is
  // still null.
  ctx->plugin->setup = setup;
}
Hft HsGetCoreHft(HostHandshake* self) {
  auto* ctx = ContextOf(self->hostData);
  ctx->host->Note("handshake.GetCoreHft");
  return ctx->host->CoreHft();
}
int32_t HsGetPluginId(HostHandshake* self) {
  auto* ctx = ContextOf(self->hostData);
  ctx->host->Note("handshake.GetPluginId");
  // Already final here: Bond assigns the id before it calls any plug-in code.
  return ctx->plugin->id;
}
void HsDeclareVersion(HostHandshake* self, uint32_t value) {
  auto* ctx = ContextOf(self->hostData);
  ctx->host->Note("handshake.DeclareVersion " + Hex32(value));
  ctx->plugin->declaredVersion = value;
}
void HsRegisterToken(HostHandshake* self, PluginTokenProc callback) {
  auto* ctx = ContextOf(self->hostData);
  ctx->host->Note("handshake.RegisterTokenCallback");
  ctx->plugin->token = callback;
}

void SuSetNames(HostSetup* self, const char* internalName, const WCHAR* displayName) {
  auto* ctx = ContextOf(self->hostData);
  // Both names are copied, so the plug-in may free its strings after the call. A null internal
  // name becomes empty, which Bond then refuses.
  ctx->plugin->internalName = internalName ? internalName : "";
  ctx->plugin->displayName = displayName ? std::u16string(displayName) : std::u16string();
  ctx->host->Note("setup.SetNames " + ctx->plugin->internalName + " " +
                  qw::WideToUtf8(ctx->plugin->displayName));
}
void SuRegisterExport(HostSetup* self, PluginEntryProc entry) {
  auto* ctx = ContextOf(self->hostData);
  ctx->host->Note("setup.RegisterExportHfts");
  // Storing is all that happens here. InitPlugin later calls the export, import and init entries
  // in that order, whatever order they were registered in.
  ctx->plugin->exportHfts = entry;
}
void SuRegisterImport(HostSetup* self, PluginEntryProc entry) {
  auto* ctx = ContextOf(self->hostData);
  ctx->host->Note("setup.RegisterImportHfts");
  ctx->plugin->importHfts = entry;
}
void SuRegisterInit(HostSetup* self, PluginEntryProc entry) {
  auto* ctx = ContextOf(self->hostData);
  ctx->host->Note("setup.RegisterInit");
  ctx->plugin->init = entry;
}
void SuRegisterLifecycle(HostSetup* self, const void* table) {
  auto* ctx = ContextOf(self->hostData);
  ctx->host->Note("setup.RegisterLifecycleCallbacks");
  // Cleared first, so a null table withdraws an earlier registration and a shorter table leaves no
  // old entries behind.
  ctx->plugin->hasLifecycle = false;
  ctx->plugin->lifecycle.fill(nullptr);
  if (!table) return;
  // The table lives only for the call: copy what its size field covers.
  HostCallbackTableHeader header;
  std::memcpy(&header, table, sizeof header);
  // Capped by the host's own array. With 8-byte pointers a size of 40 fills slots 0 to 4 and
  // leaves the others null. The copy starts at the header, so slot 0 holds header bytes and not an
  // entry, which is why CallLifecycleSlot starts at 1.
  const size_t bytes = std::min<size_t>(header.size, sizeof(void*) * ctx->plugin->lifecycle.size());
  std::memcpy(ctx->plugin->lifecycle.data(), table, bytes);
  ctx->plugin->hasLifecycle = true;
}
void SuRegisterUnload(HostSetup* self, PluginEntryProc entry) {
  auto* ctx = ContextOf(self->hostData);
  ctx->host->Note("setup.RegisterUnload");
  ctx->plugin->unload = entry;
}

// A free function, because plug-ins call the slot as a plain function pointer without a Host
// object.
void* CoreResolve(int32_t category, int32_t selector, int32_t pluginId) {
  return Host::Instance().Resolve(category, selector, pluginId);
}

// Runs a plug-in entry with the plug-in marked as current.
class CurrentPluginScope {
 public:
  // Remembers the previous id, so calls nest: if plug-in 1 loads plug-in 2 by name, id 1 is
  // current again once the load returns, on early returns too.
  CurrentPluginScope(int32_t* slot, int32_t id) : slot_(slot), saved_(*slot) { *slot = id; }
  ~CurrentPluginScope() { *slot_ = saved_; }

 private:
  int32_t* slot_;
  int32_t saved_;
};

}  // namespace

Host& Host::Instance() {
  static Host* host = new Host();  // never destroyed: plug-ins may call it during exit
  return *host;
}

void Host::Start() {
  HWND mainWindow = nullptr;
  {
    // Repeated calls do nothing until Shutdown clears started_, so each load function can call
    // Start without asking first.
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    coreTable_.fill(nullptr);
    // The other slots stay null; plug-ins get at host functions by asking this one for a category
    // and selector.
    coreTable_[kCoreHftResolveSlot] = reinterpret_cast<void*>(&CoreResolve);
    DefineEntries();
    mainWindow_ = CreateWindowExW(0, u"QueltHostFrame", Title().c_str(), WS_OVERLAPPED | WS_VISIBLE,
                                  0, 0, 1280, 800, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    SetActiveWindow(mainWindow_);
    mainWindow = mainWindow_;
  }
  // The ribbon model calls back into the host (notes, the current plug-in)
  // under its own lock, so it is never entered with the host's held.
  ui::StartFrames(mainWindow);
}

// Needed on each Start, not just the first, because Shutdown empties entries_.
void Host::DefineEntries() {
  DefineHftEntries(*this);
  DefineStringEntries(*this);
  DefineArrayEntries(*this);
  DefineAppEntries(*this);
  DefineLangEntries(*this);
  DefineUiEntries(*this);
  DefineCryptEntries(*this);
  DefineCodecEntries(*this);
  DefineBase64Entries(*this);
  DefineSignatureEntries(*this);
  DefineXmlEntries(*this);
  DefinePluginsEntries(*this);
  DefineExtEntries(*this);
  DefineRegistrationEntries(*this);
  DefineDocumentEntries(*this);
  DefinePdfEntries(*this);
  DefineFileEntries(*this);
  DefineCoverEntries(*this);
  DefinePageContentEntries(*this);
  DefineRenderEntries(*this);
  DefineViewEntries(*this);
  DefineRibbonEntries(*this);
  DefineBarEntries(*this);
  DefineEventEntries(*this);
  DefineConvertEntries(*this);
  DefineConnectorEntries(*this);
  DefineLabelEntries(*this);
}

void Host::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (!started_) return;
  }
  // Quitting is announced and documents are closed while the plug-ins are still loaded and their
  // entries can be called.
  AnnounceQuitting();
  CloseAllDocuments();
  // No lock while plug-ins unload: they join threads that may call the host.
  for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) UnloadPlugin(it->get());
  // The UI goes after the unload loop, since UnloadPlugin still calls into the ribbon for each
  // plug-in.
  ui::ShutdownFrames();
  ui::ShutdownBars();
  std::lock_guard lock(mutex_);
  // A second pass, so that no module's code disappears until each plug-in has unloaded; one may
  // still hold a function table of another. Records from LoadPluginEntry have no module to free.
  for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) {
    if ((*it)->module) FreeLibrary((*it)->module);
  }
  plugins_.clear();
  registrations_.clear();
  openedPaths_.clear();
  hftTables_.clear();
  hftNames_.clear();
  entries_.clear();
  answers_.clear();
  boxResponder_ = nullptr;
  if (mainWindow_) DestroyWindow(mainWindow_);
  mainWindow_ = nullptr;
  // From here on the fields go back to fixed starting values, so a host started again numbers its
  // plug-ins from 1. The journal, the message box records and the handle counts are not reset here
  // and can still be read afterwards.
  nextPluginId_ = 1;
  appDataAvailable_ = true;
  pluginsFolderOverride_.clear();
  uiLanguage_ = 1033;
  quitting_ = false;
  fullScreen_ = false;
  requests_.clear();
  activeTool_ = "Hand";
  securityDialogDocument_ = nullptr;
  securityDialogPaneTable_ = nullptr;
  announcedActive_ = nullptr;
  started_ = false;
}

PluginRecord* Host::LoadPluginModule(const std::string& nativePath, std::string* error,
                                     const LoadOptions& options) {
  Start();
  // The error_code overloads report failures here instead of throwing.
  std::error_code ec;
  // The reasons name no path: callers put the module's path before them.
  if (!std::filesystem::exists(nativePath, ec)) {
    if (error) *error = "no such file";
    return nullptr;
  }
  if (!std::filesystem::is_regular_file(nativePath, ec)) {
    if (error) *error = "not a plug-in module: not a file";
    return nullptr;
  }
  const std::string absolute = std::filesystem::absolute(nativePath, ec).string();
  HMODULE module = LoadLibraryW(qw::NativePathToWin(absolute).c_str());
  if (!module) {
    // The loader's own words, without the path it begins with.
    std::string why = qw::LastModuleLoadError();
    // Cuts the prefix only if it is exactly this path: "/p/a.qpi: cannot open" becomes "cannot
    // open", and any other text is kept whole.
    if (const size_t colon = why.find(": "); colon != std::string::npos && why.compare(0, colon, absolute) == 0) {
      why.erase(0, colon + 2);
    }
    if (error) *error = "not a plug-in module: the loader refuses it (" + (why.empty() ? "no reason given" : why) + ")";
    return nullptr;
  }
  auto plugInMain = reinterpret_cast<PlugInMainProc>(GetProcAddress(module, kPlugInMainName));
  if (!plugInMain) {
    FreeLibrary(module);
    if (error) *error = std::string("not a plug-in: it exports no ") + kPlugInMainName;
    return nullptr;
  }
  auto plugin = std::make_unique<PluginRecord>();
  plugin->source = absolute;
  plugin->module = module;
  // Optional: a module without this export still loads, with an empty sdkVersion.
  if (auto sdk = reinterpret_cast<GetPluginSdkVersionProc>(GetProcAddress(module, kSdkVersionName))) {
    const char* text = sdk();
    plugin->sdkVersion = text ? text : "";
  }
  PluginRecord* bonded = Bond(std::move(plugin), plugInMain, error, options);
  // Bond has already dropped the record on failure, so nothing in plugins_ refers to the module
  // when it is freed.
  if (!bonded) FreeLibrary(module);
  return bonded;
}

// For an entry that is already in the process: there is no module handle, and the label stands in
// for the path in the journal.
PluginRecord* Host::LoadPluginEntry(PlugInMainProc plugInMain, const std::string& label,
                                    std::string* error, const LoadOptions& options) {
  Start();
  auto plugin = std::make_unique<PluginRecord>();
  plugin->source = label;
  return Bond(std::move(plugin), plugInMain, error, options);
}

PluginRecord* Host::Bond(std::unique_ptr<PluginRecord> plugin, PlugInMainProc plugInMain,
                         std::string* error, const LoadOptions& options) {
  // The plug-in's entries run without the host's lock held.
  auto fail = [&](const std::string& why) -> PluginRecord* {
    Note("plugin.Refused " + plugin->source + ": " + why);
    if (error) *error = why;
    return nullptr;
  };
  {
    std::lock_guard lock(mutex_);
    // Taken before the plug-in is accepted, so a refused one uses up its number and ids may have
    // gaps.
    plugin->id = nextPluginId_++;
  }
  // Lasts for all of Bond, so that calls made during handshake, setup and token check count as
  // this plug-in's.
  CurrentPluginScope scope(&currentPlugin_, plugin->id);

  int32_t version = options.offeredVersion;
  PluginHandshakeProc handshake = nullptr;
  Note("plugin.PlugInMain offered " + Hex32(static_cast<uint32_t>(version)));
  // The version goes in as the host's offer and may come back changed; the answered value is the
  // one passed to the handshake and the setup.
  if (!plugInMain(&version, &handshake) || !handshake) return fail("PlugInMain gave no handshake entry");
  plugin->offeredVersion = version;
  Note("plugin.PlugInMain answered " + Hex32(static_cast<uint32_t>(version)));

  BondContext context{this, plugin.get()};
  // Filled by position, so the order must match the fields of HostHandshake. Like the setup record
  // below, it lives on the stack and ends with Bond.
  HostHandshake hs{&context,         0,
                   &HsRegisterSetup, &HsGetCoreHft,
                   &HsGetPluginId,   &HsDeclareVersion,
                   &HsRegisterToken};
  if (!handshake(version, &hs)) {
    return fail("the plug-in refused the handshake at interface version " +
                Hex32(static_cast<uint32_t>(version)));
  }
  if (!plugin->setup) return fail("the plug-in registered no setup entry");

  HostSetup su{&context,          0, 0, &SuSetNames, &SuRegisterExport, &SuRegisterImport,
               &SuRegisterInit,   &SuRegisterLifecycle, &SuRegisterUnload};
  if (!plugin->setup(version, &su)) {
    return fail("the plug-in refused the setup at interface version " +
                Hex32(static_cast<uint32_t>(version)));
  }
  if (plugin->internalName.empty()) return fail("the plug-in gave no internal name");
  // FindPlugin also sees records that were unloaded, since they stay in plugins_ until Shutdown;
  // the same name cannot be loaded twice in between.
  if (FindPlugin(plugin->internalName)) return fail("a plug-in named " + plugin->internalName + " is already loaded");

  // The token proves the plug-in's origin: its answer must be our cipher of
  // a random challenge.
  if (!plugin->token) return fail("the plug-in registered no token callback");
  uint8_t challenge[32];
  uint8_t answer[32];
  uint8_t expected[32];
  RAND_bytes(challenge, sizeof challenge);
  // StreamCipher works in place, so the expected answer is computed on a copy and the plug-in
  // still gets the plain challenge.
  std::memcpy(expected, challenge, sizeof expected);
  const std::string key = TokenKey();
  StreamCipher(reinterpret_cast<const uint8_t*>(key.data()), key.size(), expected, sizeof expected);
  std::memset(answer, 0, sizeof answer);
  // The callback must both report success and have written all 32 bytes as expected.
  if (!plugin->token(challenge, answer, sizeof answer) ||
      std::memcmp(answer, expected, sizeof answer) != 0) {
    return fail("the plug-in failed the token check");
  }
  Note("plugin.TokenVerified " + plugin->internalName);

  // Stays valid after the move, because the object belongs to the unique_ptr and does not move
  // when plugins_ grows.
  PluginRecord* record = plugin.get();
  {
    std::lock_guard lock(mutex_);
    plugins_.push_back(std::move(plugin));
  }
  Note("plugin.Loaded " + record->internalName);
  // Runs after the record has joined plugins_, where RegisterHft looks for the current plug-in. If
  // it fails, the record is removed again; with runInit off, the caller has to call InitPlugin.
  if (options.runInit && !InitPlugin(record, error)) {
    std::lock_guard lock(mutex_);
    plugins_.erase(std::remove_if(plugins_.begin(), plugins_.end(), [record](const auto& p) { return p.get() == record; }),
                   plugins_.end());
    return nullptr;
  }
  return record;
}

// Exporting comes first, so a plug-in's own tables exist before its import and init entries run.
// Missing entries are skipped; only an init entry that returns false makes the call fail.
bool Host::InitPlugin(PluginRecord* plugin, std::string* error) {
  CurrentPluginScope scope(&currentPlugin_, plugin->id);
  if (plugin->exportHfts) {
    Note("plugin.ExportHfts " + plugin->internalName);
    plugin->exportHfts();
  }
  if (plugin->importHfts) {
    Note("plugin.ImportHfts " + plugin->internalName);
    plugin->importHfts();
  }
  if (plugin->init) {
    Note("plugin.Init " + plugin->internalName);
    if (!plugin->init()) {
      Note("plugin.InitFailed " + plugin->internalName);
      if (error) *error = plugin->internalName + " failed to initialise";
      return false;
    }
  }
  // UnloadPlugin calls the unload entry only when this is set, so a plug-in whose init failed or
  // never ran gets no unload call.
  plugin->initialized = true;
  return true;
}

// Works once per plug-in and returns false after that. The record and the module stay until
// Shutdown, so pointers into the plug-in's code do not dangle in the meantime.
bool Host::UnloadPlugin(PluginRecord* plugin) {
  if (!plugin || plugin->unloaded) return false;
  if (plugin->initialized && plugin->unload) {
    Note("plugin.Unload " + plugin->internalName);
    CurrentPluginScope scope(&currentPlugin_, plugin->id);
    plugin->unload();
  }
  // What the plug-in left on the ribbon goes while its code is still there.
  ui::ReleasePluginRibbon(plugin->id);
  std::lock_guard lock(mutex_);
  plugin->initialized = false;
  plugin->unloaded = true;
  // Marked inactive rather than erased; the list is emptied in Shutdown.
  for (auto& record : registrations_) {
    if (record.pluginId == plugin->id) record.active = false;
  }
  return true;
}

bool Host::CallLifecycleSlot(PluginRecord* plugin, int slot, void* argument) {
  if (!plugin) return false;
  const std::string name = "lifecycle slot " + std::to_string(slot) + " of " + plugin->internalName;
  if (plugin->unloaded) {
    Note("refused " + name + " after unload");
    return false;
  }
  // A slot outside 1 to the array's end counts as missing and is refused like a null entry.
  void* entry = slot >= 1 && static_cast<size_t>(slot) < plugin->lifecycle.size() ? plugin->lifecycle[slot] : nullptr;
  if (!plugin->hasLifecycle || !entry) {
    Note("refused " + name + ": no such entry");
    return false;
  }
  Note("call " + name);
  CurrentPluginScope scope(&currentPlugin_, plugin->id);
  // These two slots take one pointer argument and the others none; calling an entry through the
  // wrong type would be undefined behaviour.
  if (slot == 5 || slot == 8) {
    reinterpret_cast<void (*)(void*)>(entry)(argument);
  } else {
    reinterpret_cast<void (*)()>(entry)();
  }
  return true;
}

bool Host::LoadPluginByName(const std::string& internalName) {
  // A loaded plug-in counts as success at once. One that was unloaded gives false and is not
  // loaded a second time.
  if (PluginRecord* loaded = FindPlugin(internalName)) return !loaded->unloaded;
  Note("plugins.Load " + internalName);
  // The name comes from a plug-in: keep it to one file name in the plugins folder.
  if (internalName.empty() || internalName.find_first_of("/\\") != std::string::npos ||
      internalName == "." || internalName == "..") {
    return false;
  }
  // The file's name has to equal the internal name, which is compared below once the plug-in has
  // stated its own.
  const std::string path = PluginsFolderNative() + "/" + internalName + ".qpi";
  std::string error;
  PluginRecord* plugin = LoadPluginModule(path, &error);
  if (!plugin) return false;
  if (plugin->internalName != internalName) {
    Note("plugins.LoadNameMismatch " + plugin->internalName);
    return false;
  }
  return true;
}

PluginRecord* Host::FindPlugin(const std::string& internalName) {
  std::lock_guard lock(mutex_);
  for (auto& plugin : plugins_) {
    if (plugin->internalName == internalName) return plugin.get();
  }
  return nullptr;
}

void* Host::Resolve(int32_t category, int32_t selector, int32_t pluginId) {
  // Counts lookups, failed ones included. Relaxed order is enough for a number that guards no
  // other data.
  entryCalls_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  (void)pluginId;
  auto it = entries_.find(Key(category, selector));
  return it == entries_.end() ? nullptr : it->second;
}

Hft Host::CoreHft() { return reinterpret_cast<Hft>(coreTable_.data()); }

std::vector<std::string> Host::Journal() {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can read it while other threads go on adding notes.
  return journal_;
}
void Host::Note(const std::string& event) {
  std::lock_guard lock(mutex_);
  journal_.push_back(event);
}
void Host::ClearJournal() {
  std::lock_guard lock(mutex_);
  journal_.clear();
}

void Host::QueueMessageBoxAnswer(MessageBoxAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(answer);
}
std::vector<MessageBoxRecord> Host::MessageBoxes() {
  std::lock_guard lock(mutex_);
  return boxes_;
}
void Host::ClearMessageBoxes() {
  std::lock_guard lock(mutex_);
  boxes_.clear();
  // Drops queued answers along with the records, so an unused one cannot answer a later box.
  answers_.clear();
}
void Host::SetMessageBoxObserver(std::function<void(const MessageBoxRecord&)> observer) {
  std::lock_guard lock(mutex_);
  boxObserver_ = std::move(observer);
}
int32_t Host::ShowMessageBox(MessageBoxRecord record) {
  std::function<void(const MessageBoxRecord&)> observer;
  {
    std::lock_guard lock(mutex_);
    // Queued answers win, first in first out; the responder is asked only when the queue is empty,
    // and it runs with mutex_ held.
    if (answers_.empty() && boxResponder_) {
      record.answer = boxResponder_(record);
    } else if (answers_.empty()) {
      // Nobody prepared an answer: the box is cancelled and its record marked as unexpected.
      record.expected = false;
      record.answer = 2;  // IDCANCEL
    } else {
      record.answer = answers_.front().button;
      record.checked = answers_.front().check;
      answers_.pop_front();
    }
    boxes_.push_back(record);
    // Copied under the lock and called after it is released, so the observer may call the host or
    // replace itself.
    observer = boxObserver_;
  }
  if (observer) observer(record);
  return record.answer;
}

std::u16string Host::AppDataFolder() {
  return qw::RoamingAppDataFolder() + u"\\Quelt\\Quelt PDF Vavuzo";
}
std::u16string Host::UserDataFolder() { return qw::LocalAppDataFolder() + u"\\Quelt\\Quelt PDF Vavuzo"; }
std::u16string Host::ProgramFolder() {
  WCHAR path[1024] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, 1024);
  std::u16string text(path, length);
  const size_t cut = text.find_last_of(u'\\');
  // Drops the file name and the last backslash: "C:\App\host.exe" gives "C:\App".
  return cut == std::u16string::npos ? text : text.substr(0, cut);
}
std::u16string Host::PluginsFolder() {
  // The override is stored as a native path, so it is converted here and returned unchanged by
  // PluginsFolderNative.
  return pluginsFolderOverride_.empty() ? ProgramFolder() + u"\\plugins" : qw::NativePathToWin(pluginsFolderOverride_);
}
std::string Host::PluginsFolderNative() {
  if (!pluginsFolderOverride_.empty()) return pluginsFolderOverride_;
  std::string native;
  qw::WinPathToNative(PluginsFolder(), &native);
  return native;
}

Hft Host::NewHft(int32_t entryCount) {
  // Accepts 1 to 4096 entries; other counts give null.
  if (entryCount <= 0 || entryCount > 4096) return nullptr;
  std::lock_guard lock(mutex_);
  auto table = std::make_unique<HftTable>();
  table->entries.assign(static_cast<size_t>(entryCount), nullptr);
  // The handle is the address of the entries themselves, so a table can be read directly by index.
  // The entries must therefore not be resized once the handle is out; moving the unique_ptr into
  // the map leaves them in place.
  Hft handle = reinterpret_cast<Hft>(table->entries.data());
  hftTables_[handle] = std::move(table);
  return handle;
}
bool Host::RegisterHft(const std::string& name, int32_t version, Hft table) {
  std::lock_guard lock(mutex_);
  // Only tables made by NewHft can be registered; an unknown pointer is refused.
  if (name.empty() || !hftTables_.count(table)) return false;
  auto key = std::make_pair(name, version);
  // Name and version together form the key: version 2 can stand beside version 1, but a second
  // version 1 is refused.
  if (hftNames_.count(key)) return false;
  hftNames_[key] = table;
  // Finds the plug-in only once Bond has added it to plugins_, that is from its export entry on
  // and not during handshake or setup.
  for (auto& plugin : plugins_) {
    if (plugin->id == currentPlugin_) plugin->publishedHfts.push_back(name + " v" + std::to_string(version));
  }
  // Note locks mutex_ again while it is held here, which requires a recursive mutex.
  Note("hft.Register " + name + " v" + std::to_string(version));
  return true;
}
Hft Host::FindHft(const std::string& name, int32_t version) {
  std::lock_guard lock(mutex_);
  auto it = hftNames_.find({name, version});
  return it == hftNames_.end() ? nullptr : it->second;
}
bool Host::SetHftEntry(Hft table, int32_t index, void* entry) {
  std::lock_guard lock(mutex_);
  auto it = hftTables_.find(table);
  // The handle is looked up before use, and the negative test comes before the cast, which would
  // turn -1 into a huge index.
  if (it == hftTables_.end() || index < 0 || static_cast<size_t>(index) >= it->second->entries.size()) return false;
  it->second->entries[static_cast<size_t>(index)] = entry;
  return true;
}
void* Host::GetHftEntry(Hft table, int32_t index) {
  std::lock_guard lock(mutex_);
  auto it = hftTables_.find(table);
  if (it == hftTables_.end() || index < 0 || static_cast<size_t>(index) >= it->second->entries.size()) return nullptr;
  return it->second->entries[static_cast<size_t>(index)];
}

std::string Host::TokenKey() {
  HKEY key = nullptr;
  std::string result = kDefaultTokenKey;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTokenKeyRegistryPath, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    WCHAR buffer[256] = {};
    // Keeps one WCHAR back: at most 255 units are read into the zeroed buffer, so the text ends in
    // a zero even if the registry value does not. A longer value makes the query fail and the
    // default key stays.
    DWORD size = sizeof buffer - sizeof(WCHAR);
    DWORD type = 0;
    if (RegQueryValueExW(key, kTokenKeyValueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ && buffer[0]) {
      result = qw::WideToUtf8(buffer);
    }
    RegCloseKey(key);
  }
  return result;
}

bool Host::StreamCipher(const uint8_t* key, size_t keyLength, uint8_t* data, size_t length) {
  if (!data && length) return false;
  // ChaCha20 under SHA-256 of the key text, counter and nonce zero: XOR with
  // one key stream, so applying it twice gives the input back.
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(key, keyLength, digest);
  const uint8_t iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, digest, iv) == 1;
  size_t done = 0;
  while (ok && done < length) {
    // OpenSSL takes the length as an int, so data goes through in pieces of at most 1 MiB: 2.5 MiB
    // takes three. The context carries the key stream on between them, so the split does not
    // change the result.
    const int chunk = static_cast<int>(std::min<size_t>(length - done, 1 << 20));
    int out = 0;
    ok = EVP_EncryptUpdate(ctx, data + done, &out, data + done, chunk) == 1 && out == chunk;
    done += static_cast<size_t>(chunk);
  }
  EVP_CIPHER_CTX_free(ctx);
  // Wiped because the digest is the actual cipher key; EVP_CIPHER_CTX_free also accepts the null
  // of a failed allocation.
  OPENSSL_cleanse(digest, sizeof digest);
  return ok;
}

HandleStats Host::Handles() {
  std::lock_guard lock(mutex_);
  return handles_;
}
void Host::CountHandle(const char* kind, int delta) {
  std::lock_guard lock(mutex_);
  // The first use of a kind starts it at 0. Make adds one and Release takes one off, so a figure
  // above 0 is the number of objects still live.
  handles_.live[kind] += delta;
}
// HandleSet calls this with its own lock held, so the order is the set's lock first, then mutex_.
void Host::HandleError(const std::string& error) {
  std::lock_guard lock(mutex_);
  handles_.errors.push_back(error);
}

}  // namespace qhost
