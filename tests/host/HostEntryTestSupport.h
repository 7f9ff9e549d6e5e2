// What the host's tests share: an entry of the host's table by its type,
// whole-file reads and writes, the decoded data of a stream, and the entry
// of a plug-in written in a test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "HandWrittenPdf.h"
#include "host/entries.h"
#include "host/host.h"
#include "host/plugin_abi.h"

namespace hosttest {

// The host's implementation of an entry, as a plug-in resolves it.
template <class Entry>
typename Entry::Fn Get() {
  auto fn = reinterpret_cast<typename Entry::Fn>(qhost::Host::Instance().Resolve(Entry::category, Entry::selector, 0));
  EXPECT_NE(fn, nullptr) << Entry::text;
  return fn;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

using qtest::PdfFromObjects;

// The decoded data of a stream of the host's, or "" when it cannot be had.
inline std::string StreamData(PdfStream stream) {
  if (!stream) return {};
  PdfStreamAcc acc = Get<qhost::entries::HostPdfStreamAccNew>()();
  std::string data;
  if (Get<qhost::entries::HostPdfStreamAccLoadAllData>()(acc, stream, 0, 0, 0)) {
    data.assign(reinterpret_cast<const char*>(Get<qhost::entries::HostPdfStreamAccGetData>()(acc)),
                Get<qhost::entries::HostPdfStreamAccGetSize>()(acc));
  }
  Get<qhost::entries::HostPdfStreamAccDestroy>()(acc);
  return data;
}

// A plug-in of a test: it answers the host's token challenge as the host
// expects and hands over `Setup`, which names it and registers its entries.
inline int32_t PluginToken(const uint8_t* source, uint8_t* destination, uint32_t count) {
  std::memcpy(destination, source, count);
  const std::string key = qhost::Host::TokenKey();
  return qhost::Host::StreamCipher(reinterpret_cast<const uint8_t*>(key.data()), key.size(), destination, count);
}
template <PluginSetupProc Setup>
int32_t PluginHandshake(int32_t, HostHandshake* handshake) {
  handshake->RegisterTokenCallback(handshake, &PluginToken);
  handshake->RegisterSetup(handshake, Setup);
  return 1;
}
// The value for Host::LoadPluginEntry.
template <PluginSetupProc Setup>
int32_t PlugInMain(int32_t*, PluginHandshakeProc* entry) {
  *entry = &PluginHandshake<Setup>;
  return 1;
}

}  // namespace hosttest
