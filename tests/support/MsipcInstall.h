// Installs the built RMS client where the plug-in looks for it: the
// registry value "InstallLocation" of the client's machine key.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "rms/RmsClientLoader.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"

namespace qtest {

// `nativeFolder` holds the client library; failures are test failures.
inline void RegisterClientInstallLocation(const std::string& nativeFolder) {
  const std::u16string folder = qw::NativePathToWin(nativeFolder) + u"\\";
  qw::SetSetting("MACHINE_WRITABLE", "1");
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMsipcRegistryKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (key) {
    EXPECT_EQ(RegSetValueExW(key, kMsipcInstallLocationValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                             static_cast<DWORD>((folder.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  qw::ClearSetting("MACHINE_WRITABLE");
}

// Runs the client's administration command `program` on the service in
// `serviceDir`; its output, trailing line ends removed. A failing command
// is a test failure.
inline std::string RunMsipcAdmin(const std::string& program, const std::string& serviceDir, const std::string& args) {
  const std::string cmd = program + " --dir " + serviceDir + " " + args + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  EXPECT_EQ(pclose(p), 0) << cmd << "\n" << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace qtest
