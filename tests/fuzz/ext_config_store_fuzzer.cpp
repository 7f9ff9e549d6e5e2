// The extended configuration store's reader on any "RMSSetting.xml": sealed
// for the user or in the earlier unsealed form, every server entry read and
// checked, and the store's queries answered from what was loaded.
#include <filesystem>

#include "FuzzSupport.h"
#include "extpolicy/ExtensionConfigStore.h"
#include "shell/Helpers.h"
#include "win32/paths.h"

namespace {

std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::BondPlugin();
  const std::u16string path = GetRMSSettingXmlPath();
  if (path.empty()) fuzz::Fail("no place for RMSSetting.xml");
  if (!qw::WinPathToNative(path, &g_path)) fuzz::Fail("RMSSetting.xml has no native path");
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(g_path).parent_path(), ec);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HandleCheck handles;
  fuzz::WriteFile(g_path, data, size);
  ExtensionConfigStore store;
  store.Load();
  const int32_t count = store.GetServerCount();
  for (int32_t i = 0; i < count; ++i) {
    ExtensionServerConfig* record = nullptr;
    if (!store.GetServerAt(i, &record) || !record) continue;
    const std::u16string url = record->url;
    ExtensionServerConfig* found = nullptr;
    store.FindServer(url.c_str(), &found);
    store.GetPrinterLimitStatus(url.c_str());
    store.IsPrinterListed(url.c_str(), u"Office Laser");
  }
  return 0;
}
