// Shared by the extended-policy tests: the bonded plug-in, a check that every
// host handle a test made is released exactly once, and text helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "PluginFixture.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"

namespace exttest {

inline constexpr char16_t kDeclaration[] = u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// The declaration followed by a document.
inline std::u16string Doc(const std::u16string& body) { return kDeclaration + body; }

inline std::u16string TextOf(WStr text) { return HostWideStringGetBuffer(text); }

class ExtPolicyTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    before_ = host().Handles();
  }
  void TearDown() override {
    auto after = host().Handles();
    for (const auto& [kind, count] : after.live)
      EXPECT_EQ(count, before_.live[kind]) << "live " << kind << " handles changed";
    EXPECT_EQ(after.errors.size(), before_.errors.size()) << "a handle was released twice or never made";
    qtest::PluginTest::TearDown();
  }

  qhost::HandleStats before_;
};

}  // namespace exttest
