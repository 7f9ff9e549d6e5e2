// What the protect, open and cipher benchmarks share: the licensing service
// of the RMS client stand-in and the extended-policy service, the plug-in
// bonded with the host, the client loaded, and one licence with the
// author's content key. Made once for the program.
#pragma once

#include <string>

#include "BenchPlugin.h"
#include "MsipcInstall.h"
#include "ProtectTestSupport.h"
#include "rms/RmsClientLoader.h"
#include "shell/QIPCPlgApp.h"

namespace qbench {

struct Session {
  std::string error;
  rmstest::Services services;
  rmstest::Licence licence;
  IPC_KEY_HANDLE key = nullptr;

  Session() {
    if (!services.Start("protect-bench", MSIPCADMIN_BIN)) {
      error = "the extended-policy service did not start";
      return;
    }
    qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
    if (!BondPlugin()) {
      error = "the plug-in did not bond with the host";
      return;
    }
    const HRESULT loaded = LoadMsipcClientLibrary();
    if (loaded != S_OK && loaded != kMsipcAlreadyLoaded) {
      error = "the RMS client did not load";
      return;
    }
    if (!theApp.LoadWebServiceLibrary()) {
      error = "the transport library is not in the plugins folder";
      return;
    }
    rmstest::MakeLicence(services.licensingUrl, {u"VIEW"}, licence);
    if (!licence.bytes) {
      error = "no licence";
      return;
    }
    key = rmstest::AuthorKey(licence.bytes);
    if (!key) error = "no author's key";
  }
  ~Session() {
    if (key) rmsclient::IpcCloseHandle(key);
    services.Stop();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

inline Session& TheSession() {
  static Session session;
  return session;
}

}  // namespace qbench
