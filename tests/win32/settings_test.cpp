/*
 * Checks the order in which a setting is looked up (override, then the QUELT_ environment
 * variable, then the caller's fallback) and the state folders derived from settings. Both sources
 * are process-wide, so the tests put a SavedSetting in place before changing anything, and its
 * destructor puts the old values back.
 */
#include "win32/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "StateDir.h"

namespace {

// Restores a setting's override and environment variable after a test.
class SavedSetting {
 public:
  explicit SavedSetting(std::string name) : name_(std::move(name)) {
    const char* env = getenv(("QUELT_" + name_).c_str());
    if (env) env_ = env;
    override_ = qw::GetSetting(name_, "\x01unset");
    unsetenv(("QUELT_" + name_).c_str());
    // With the variable removed, anything but the marker can only come from an override. This
    // tells an override apart from an environment value, which the first lookup cannot do.
    overridden_ = qw::GetSetting(name_, "\x01unset") != "\x01unset";
    if (env) setenv(("QUELT_" + name_).c_str(), env, 1);
  }
  ~SavedSetting() {
    if (overridden_) qw::SetSetting(name_, override_);
    else qw::ClearSetting(name_);
    if (env_) setenv(("QUELT_" + name_).c_str(), env_->c_str(), 1);
    else unsetenv(("QUELT_" + name_).c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> env_;
  std::string override_;
  bool overridden_ = false;
};

TEST(Settings, OverrideThenEnvironmentThenFallback) {
  SavedSetting saved("TEST_SETTING");
  unsetenv("QUELT_TEST_SETTING");
  qw::ClearSetting("TEST_SETTING");
  EXPECT_EQ(qw::GetSetting("TEST_SETTING", "fallback"), "fallback");
  EXPECT_EQ(qw::GetSetting("TEST_SETTING"), "");

  setenv("QUELT_TEST_SETTING", "from env", 1);
  EXPECT_EQ(qw::GetSetting("TEST_SETTING", "fallback"), "from env");

  qw::SetSetting("TEST_SETTING", "");
  // Present but empty must win over both "from env" and the fallback.
  EXPECT_EQ(qw::GetSetting("TEST_SETTING", "fallback"), "") << "an empty override is a value";

  qw::ClearSetting("TEST_SETTING");
  EXPECT_EQ(qw::GetSetting("TEST_SETTING", "fallback"), "from env");
}

TEST(Settings, StateFoldersFollowTheirSettings) {
  SavedSetting state("STATE_DIR");
  SavedSetting machine("MACHINE_DIR");
  qw::SetSetting("STATE_DIR", "/tmp/some/state//");
  qw::ClearSetting("MACHINE_DIR");
  unsetenv("QUELT_MACHINE_DIR");
  EXPECT_EQ(qw::UserStateDir(), "/tmp/some/state");
  // With no folder of its own, the machine state goes below the user state folder, after that path
  // has lost its trailing slashes.
  EXPECT_EQ(qw::MachineStateDir(), "/tmp/some/state/machine");

  qw::SetSetting("MACHINE_DIR", "/tmp/elsewhere/./m");
  EXPECT_EQ(qw::MachineStateDir(), "/tmp/elsewhere/m");
}

TEST(Settings, DefaultStateFolderIsBelowHome) {
  SavedSetting state("STATE_DIR");
  qw::ClearSetting("STATE_DIR");
  unsetenv("QUELT_STATE_DIR");
  const char* home = getenv("HOME");
  const std::string savedHome = home ? home : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(qw::UserStateDir(), "/home/someone/.local/state/quelt");
  unsetenv("HOME");
  // Without HOME the folder moves to a /tmp/quelt- path; only the prefix is checked.
  EXPECT_EQ(qw::UserStateDir().rfind("/tmp/quelt-", 0), 0u);
  if (home) setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
