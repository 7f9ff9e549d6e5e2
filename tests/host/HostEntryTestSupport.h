// What the host's tests share: an entry of the host's table by its type,
// and whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "host/entries.h"
#include "host/host.h"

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

}  // namespace hosttest
