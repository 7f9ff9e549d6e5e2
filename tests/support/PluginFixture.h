// Bonds the plug-in linked into the test program with the host stand-in
// through the real handshake and setup, once per test program, so plug-in
// code under test reaches the host's function table.
#pragma once

#include <gtest/gtest.h>

#include "host/host.h"

namespace qtest {

// The bonded plug-in's record; bonds it on first use.
qhost::PluginRecord* BondPlugin();

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_ = BondPlugin();
    ASSERT_NE(plugin_, nullptr);
    host().ClearMessageBoxes();
    host().ClearJournal();
  }
  void TearDown() override {
    // Every box a test caused must have been answered by the test.
    for (const auto& box : host().MessageBoxes()) EXPECT_TRUE(box.expected) << "unexpected message box";
  }
  static qhost::Host& host() { return qhost::Host::Instance(); }
  qhost::PluginRecord* plugin_ = nullptr;
};

}  // namespace qtest
