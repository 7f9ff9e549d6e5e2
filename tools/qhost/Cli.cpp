#include "Cli.h"

#include <cstdio>
#include <filesystem>

#include "win32/paths.h"
#include "win32/text.h"

namespace qhost::cli {

namespace {
std::vector<Subcommand>& Table() {
  static std::vector<Subcommand> table;
  return table;
}
}  // namespace

bool RegisterSubcommand(const Subcommand& subcommand) {
  Table().push_back(subcommand);
  return true;
}

const std::vector<Subcommand>& Subcommands() { return Table(); }

const Subcommand* FindSubcommand(const std::string& name) {
  for (const auto& subcommand : Table()) {
    if (name == subcommand.name) return &subcommand;
  }
  return nullptr;
}

Session::Session(std::vector<std::string> modules, Host::LoadOptions options) : host_(Host::Instance()) {
  host_.Start();
  host_.SetMessageBoxObserver([](const MessageBoxRecord& box) {
    std::printf("[message box] %s: %s -> %d\n", qw::WideToUtf8(box.caption).c_str(),
                qw::WideToUtf8(box.text).c_str(), box.answer);
  });
  if (modules.empty()) modules.push_back(host_.PluginsFolderNative() + "/" + kDefaultPlugin);
  for (const auto& module : modules) {
    std::string error;
    if (!host_.LoadPluginModule(module, &error, options)) errors_.push_back(module + ": " + error);
  }
}

void Session::UnloadAll() {
  if (unloaded_) return;
  unloaded_ = true;
  // Documents close while their modules are there to hear of it, as when
  // the host closes.
  for (HostDocument document : host_.OpenDocuments()) host_.CloseDocument(document);
  const auto& plugins = host_.Plugins();
  for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) host_.UnloadPlugin(it->get());
}

Session::~Session() {
  UnloadAll();
  host_.Shutdown();
}

std::u16string UserPathToHost(const std::string& path) {
  std::error_code ec;
  const std::string absolute = std::filesystem::absolute(path, ec).string();
  return qw::NativePathToWin(ec ? path : absolute);
}

}  // namespace qhost::cli
