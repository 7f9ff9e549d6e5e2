// Document-management connectors of the host's file dialog. A connector
// fetches the documents the user picks in its store as local copies in the
// temporary folder; whoever used a copy hands it back, with its content
// uploaded to the store or not. Tests and the command line play the store.
#include <filesystem>
#include <mutex>

#include "Handles.h"
#include "win32/paths.h"
#include "win32/text.h"

namespace qhost {
namespace {

namespace fs = std::filesystem;

struct Model {
  std::mutex mutex;
  std::u16string pendingConnector;  // the connector of the dialog's next answer
  std::vector<ConnectorFileRecord> files;
  int serial = 0;
};

Model& TheModel() {
  static auto* model = new Model;
  return *model;
}

void ReleaseFile(const WCHAR* path, const WCHAR* text, int32_t kind, BOOL upload) {
  if (!path) return;
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  for (auto& file : m.files) {
    if (file.localCopy != path || file.released) continue;
    file.released = true;
    file.uploaded = upload != 0;
    file.kind = kind;
    file.text = text ? text : u"";
    if (upload) {
      std::string native;
      std::error_code ec;
      if (qw::WinPathToNative(file.localCopy, &native)) fs::copy_file(native, file.storePath, fs::copy_options::overwrite_existing, ec);
    }
    Host::Instance().Note("connector.Release " + qw::WideToUtf8(path) + (upload ? " uploaded" : ""));
    return;
  }
  Host::Instance().Note("connector.Release of a file no connector fetched: " + qw::WideToUtf8(path));
}

void AddConnector(void*, const WCHAR* pluginId) {
  Host::Instance().Note("connector.Add " + qw::WideToUtf8(pluginId ? pluginId : u""));
}
void EnableConnectors(void*, int32_t flags) { Host::Instance().Note("connector.Enable " + std::to_string(flags)); }
void ForwardEvent(const WCHAR*, void*, void*, DWORD, DWORD, int32_t, int32_t) {}

// Answered once per fetch: the dialog's answer came through that connector.
void GetConnector(void*, WStr out) {
  Model& m = TheModel();
  std::u16string name;
  {
    std::lock_guard lock(m.mutex);
    name.swap(m.pendingConnector);
  }
  if (auto* s = WideStrings().Get(out, "HostAppFileDialogGetConnector")) s->text = name;
}

}  // namespace

std::vector<std::u16string> Host::FetchConnectorFiles(const std::u16string& connector,
                                                      const std::vector<std::string>& storeFiles) {
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  std::vector<std::u16string> copies;
  std::string temp;
  if (!qw::WinPathToNative(qw::TempFolder(), &temp)) return copies;
  for (const std::string& file : storeFiles) {
    const fs::path folder = fs::path(temp) / ("connector-" + std::to_string(++m.serial));
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path copy = folder / fs::path(file).filename();
    if (!fs::copy_file(file, copy, ec)) continue;
    ConnectorFileRecord record;
    record.connector = connector;
    record.storePath = file;
    record.localCopy = qw::NativePathToWin(copy.string());
    m.files.push_back(record);
    copies.push_back(record.localCopy);
  }
  m.pendingConnector = connector;
  return copies;
}

std::vector<ConnectorFileRecord> Host::ConnectorFiles() {
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  return m.files;
}

void DefineConnectorEntries(Host& host) {
  using namespace entries;
  host.Define<HostAppConnectorReleaseFile>(&ReleaseFile);
  host.Define<HostAppFileDialogAddConnector>(&AddConnector);
  host.Define<HostAppFileDialogEnableConnectors>(&EnableConnectors);
  host.Define<HostAppFileDialogForwardEvent>(&ForwardEvent);
  host.Define<HostAppFileDialogGetConnector>(&GetConnector);
}

}  // namespace qhost
