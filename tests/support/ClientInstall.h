// Installs the built RMS client where the plug-in looks for it: the
// registry value "InstallLocation" of the client's machine key.
#pragma once

#include <string>

#include "rms/RmsClientLoader.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"

namespace qtest {

// `nativeFolder` holds the client library; false when the value cannot be written.
inline bool SetClientInstallLocation(const std::string& nativeFolder) {
  const std::u16string folder = qw::NativePathToWin(nativeFolder) + u"\\";
  qw::SetSetting("MACHINE_WRITABLE", "1");
  HKEY key = nullptr;
  bool written =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMsipcRegistryKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) ==
      ERROR_SUCCESS;
  if (key) {
    written = written && RegSetValueExW(key, kMsipcInstallLocationValue, 0, REG_SZ,
                                        reinterpret_cast<const BYTE*>(folder.c_str()),
                                        static_cast<DWORD>((folder.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS;
    RegCloseKey(key);
  }
  qw::ClearSetting("MACHINE_WRITABLE");
  return written;
}

}  // namespace qtest
