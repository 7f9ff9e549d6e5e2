// Numeric settings (decimal, or hex with 0x): a value that is missing, not a number or out of range
// falls back to the default, so a typo never yields a nonsense machine fact.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <string>

#include "win32/settings.h"

namespace qw::detail {

inline bool ParseInteger(const std::string& text, long long* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const long long v = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || !end || *end != '\0') return false;
  *value = v;
  return true;
}

inline long long IntSetting(const char* name, long long fallback, long long min, long long max) {
  long long v;
  if (!ParseInteger(GetSetting(name), &v) || v < min || v > max) return fallback;
  return v;
}

}  // namespace qw::detail
