// Sets a stand-in setting for one scope and clears it afterwards.
#pragma once

#include <string>

#include "win32/settings.h"

namespace qtest {

class ScopedSetting {
 public:
  ScopedSetting(std::string name, const std::string& value) : name_(std::move(name)) { qw::SetSetting(name_, value); }
  ~ScopedSetting() { qw::ClearSetting(name_); }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  std::string name_;
};

}  // namespace qtest
