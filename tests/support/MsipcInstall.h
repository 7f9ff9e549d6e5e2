// Installs the built RMS client where the plug-in looks for it: the
// registry value "InstallLocation" of the client's machine key.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ClientInstall.h"

namespace qtest {

// `nativeFolder` holds the client library; failures are test failures.
inline void RegisterClientInstallLocation(const std::string& nativeFolder) {
  EXPECT_TRUE(SetClientInstallLocation(nativeFolder)) << nativeFolder;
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
