/*
 * Holds what the qhost subcommands share: the table they are registered in and looked up by name,
 * error messages paired with exit statuses, the Session that runs the host with its plug-ins, and
 * helpers for paths and protection texts. A Session's constructor starts the host, then loads the
 * modules and collects their errors, which a caller checks before using the host. Its destructor
 * closes the documents, unloads the plug-ins and shuts the host down.
 */
#include "Cli.h"

#include <cstdio>
#include <filesystem>

#include "win32/diagnostics.h"
#include "win32/paths.h"
#include "win32/text.h"

namespace qhost::cli {

namespace {
constexpr DWORD kStartupWaitMs = 10000;

std::vector<Subcommand>& Table() {
  // Built on the first call, so a registration that runs while other globals are still being
  // initialised finds it ready.
  static std::vector<Subcommand> table;
  return table;
}
}  // namespace

int Failed(const std::string& word, const std::string& reason) {
  std::fprintf(stderr, "qhost: %s: %s\n", word.c_str(), reason.c_str());
  return kExitFailed;
}

// For the subcommand batch the hint reads qhost batch --help; an empty one gives qhost --help.
int UsageError(const std::string& word, const std::string& reason, const std::string& subcommand) {
  std::fprintf(stderr, "qhost: %s: %s (see `qhost %s--help`)\n", word.c_str(), reason.c_str(),
               subcommand.empty() ? "" : (subcommand + " ").c_str());
  return kExitUsage;
}

bool AsksForHelp(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

bool RegisterSubcommand(const Subcommand& subcommand) {
  Table().push_back(subcommand);
  return true;
}

const std::vector<Subcommand>& Subcommands() { return Table(); }

// The result points into the table, so a later registration can move the entries and leave it
// dangling. Of two entries with one name, the first registered is found.
const Subcommand* FindSubcommand(const std::string& name) {
  for (const auto& subcommand : Table()) {
    if (name == subcommand.name) return &subcommand;
  }
  return nullptr;
}

Session::Session(std::vector<std::string> modules, Host::LoadOptions options) : host_(Host::Instance()) {
  // Taken before the host starts, so that the wait below also covers threads begun by the start
  // itself.
  const DWORD mark = qw::ThreadMark();
  host_.Start();
  host_.SetMessageBoxObserver([](const MessageBoxRecord& box) {
    std::printf("[message box] %s: %s -> %d\n", qw::WideToUtf8(box.caption).c_str(),
                qw::WideToUtf8(box.text).c_str(), box.answer);
  });
  if (modules.empty()) modules.push_back(host_.PluginsFolderNative() + "/" + kDefaultPlugin);
  for (const auto& module : modules) {
    std::string error;
    // A module that fails does not stop the others from loading, but a single error keeps the
    // start from being announced.
    if (!host_.LoadPluginModule(module, &error, options)) errors_.push_back(module + ": " + error);
  }
  // A person starts the viewer and then acts: what the modules began as they
  // initialised (the template lists, the servers' configurations) ends
  // first, so a command does not race it. A server that does not answer
  // holds the user up no longer than this.
  qw::WaitForThreadsSince(mark, kStartupWaitMs);
  if (errors_.empty()) host_.AnnounceStarted();
}

void Session::UnloadAll() {
  if (unloaded_) return;
  // Set before the work, so that the destructor does not unload a second time after an explicit
  // call.
  unloaded_ = true;
  // Documents close while their modules are there to hear of it, as when
  // the host quits.
  host_.AnnounceQuitting();
  for (HostDocument document : host_.OpenDocuments()) host_.CloseDocument(document);
  const auto& plugins = host_.Plugins();
  // Walks the host's list backwards, the plug-ins at its end going first.
  for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) host_.UnloadPlugin(it->get());
}

Session::~Session() {
  UnloadAll();
  host_.Shutdown();
}

std::u16string UserPathToHost(const std::string& path) {
  std::error_code ec;
  // If no absolute path can be formed, the path is converted as the user typed it.
  const std::string absolute = std::filesystem::absolute(path, ec).string();
  return qw::NativePathToWin(ec ? path : absolute);
}

std::string DescribeProtection(const DocumentProtection& protection) {
  char permissions[16];
  std::snprintf(permissions, sizeof permissions, "0x%08X", protection.permissions);
  std::string text;
  // Tested before the filter's name, so a plug-in's handler is described as such even when the
  // filter is Standard.
  if (protection.throughSecurityHandler) {
    text = "protected by " +
           (protection.securityHandlerPlugin.empty() ? std::string("a plug-in")
                                                     : "the plug-in " + protection.securityHandlerPlugin) +
           " (its security handler of the filter " + protection.filter + "; permissions " + permissions + ")";
  } else if (protection.filter == "Standard") {
    // It opened without asking for a password: only an owner password is set.
    text = "protected by a standard password security handler (revision " +
           std::to_string(protection.standardRevision) +
           "): it opens without a password, and an owner password limits it to permissions " + permissions;
  } else if (!protection.filter.empty()) {
    text = "encrypted with the filter " + protection.filter;
  }
  // A file handler can come on top of a filter, so its text is appended to what the branches above
  // gave; alone, it starts the description.
  if (!protection.fileHandlerPlugin.empty()) {
    const std::string taken = "read through the file handler of the plug-in " + protection.fileHandlerPlugin;
    text = text.empty() ? "protected as a whole, " + taken : text + ", " + taken;
  }
  return text.empty() ? "not protected" : text;
}

}  // namespace qhost::cli
