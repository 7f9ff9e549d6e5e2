// The readable text format of the state, fault and usage-log files:
//   # comment            (a line whose first non-blank character is # or ;)
//   [section]
//   key = value          (the value runs to the end of the line, blanks trimmed)
//   key = "a \"quoted\" value\twith escapes"   (\\ \" \n \r \t)
// Sections and keys may repeat; the readers give repetitions their meaning.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace extsvc {

struct IniError : std::runtime_error {
  IniError(int line, const std::string& message);
  int line;
};

struct IniEntry {
  std::string key;
  std::string value;
  int line = 0;
};

struct IniSection {
  std::string name;
  int line = 0;
  std::vector<IniEntry> entries;
};

// Entries before the first section header are refused.
std::vector<IniSection> ParseIni(std::string_view text);

// The value as the writer puts it after "key = ": bare when that reads back
// unchanged, else quoted with escapes.
std::string IniValue(std::string_view value);

// Parses one value as written by IniValue (bare or quoted).
std::string ParseIniValue(std::string_view text, int line);

class IniWriter {
 public:
  void Comment(std::string_view text);
  void Section(std::string_view name);
  void Entry(std::string_view key, std::string_view value);
  void Entry(std::string_view key, long long value);
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace extsvc
