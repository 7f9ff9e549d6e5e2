// What the host's tests share: an entry of the host's table by its type,
// whole-file reads and writes, PDF files written by hand, and the entry of a
// plug-in written in a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

// A classic PDF file of `objects` (numbered from 1) with a cross-reference
// table; `trailer` adds entries after /Size and /Root 1 0 R.
inline std::string ClassicPdf(const std::vector<std::string>& objects, const std::string& trailer) {
  std::string bytes = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(bytes.size());
    bytes += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = bytes.size();
  bytes += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    bytes += entry;
  }
  bytes += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " + trailer +
           " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return bytes;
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
