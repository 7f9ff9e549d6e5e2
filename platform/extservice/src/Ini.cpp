/*
 * Reads and writes the sectioned key = value text format. ParseIni cuts the text into lines,
 * collects entries under the latest section header and hands each value to ParseIniValue;
 * IniWriter builds the same format as a string through IniValue. The two value functions are a
 * pair: what one quotes or escapes the other must undo, so a change to either needs the matching
 * change in its partner. Syntax errors are thrown as IniError with a line number counted from 1.
 */
#include "Ini.h"

namespace extsvc {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

}  // namespace

IniError::IniError(int line, const std::string& message)
    : std::runtime_error("line " + std::to_string(line) + ": " + message), line(line) {}

std::string ParseIniValue(std::string_view text, int line) {
  text = Trim(text);
  // A value is in quoted form only when its first character is a quote. Elsewhere quotes and
  // backslashes are plain text, so C:\temp stays as it is.
  if (text.empty() || text.front() != '"') return std::string(text);
  std::string value;
  size_t i = 1;
  for (;; ++i) {
    if (i >= text.size()) throw IniError(line, "quoted value without closing quote");
    const char c = text[i];
    if (c == '"') break;
    if (c != '\\') {
      value += c;
      continue;
    }
    // Steps onto the character after the backslash; the loop's own ++i then moves past the pair.
    if (++i >= text.size()) throw IniError(line, "quoted value ends in a backslash");
    switch (text[i]) {
      case '\\':
        value += '\\';
        break;
      case '"':
        value += '"';
        break;
      case 'n':
        value += '\n';
        break;
      case 'r':
        value += '\r';
        break;
      case 't':
        value += '\t';
        break;
      default:
        throw IniError(line, std::string("unknown escape \\") + text[i]);
    }
  }
  // Blanks may follow the closing quote, but "a" b is refused rather than cut short.
  if (!Trim(text.substr(i + 1)).empty()) throw IniError(line, "text after the closing quote");
  return value;
}

std::vector<IniSection> ParseIni(std::string_view text) {
  std::vector<IniSection> sections;
  int line = 0;
  // The test on line lets the body run once for empty text, which then yields no sections.
  while (!text.empty() || line == 0) {
    ++line;
    const size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Files with CR LF line ends are read like those with LF.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view content = Trim(raw);
    if (content.empty() || content.front() == '#' || content.front() == ';') {
      if (text.empty()) break;
      continue;
    }
    if (content.front() == '[') {
      // A lone [ fails here, as its last character is not ]. The length below is therefore at
      // least 2 and the subtraction cannot wrap.
      if (content.back() != ']') throw IniError(line, "section header without closing ]");
      const std::string_view name = Trim(content.substr(1, content.size() - 2));
      if (name.empty()) throw IniError(line, "empty section name");
      sections.push_back({std::string(name), line, {}});
    } else {
      // The first = splits the line, so the value may hold more of them: a = b=c gives key a and
      // value b=c.
      const size_t eq = content.find('=');
      if (eq == std::string_view::npos) throw IniError(line, "expected key = value");
      const std::string_view key = Trim(content.substr(0, eq));
      if (key.empty()) throw IniError(line, "empty key");
      for (char c : key) {
        if (!IsKeyChar(c)) throw IniError(line, "bad key '" + std::string(key) + "'");
      }
      if (sections.empty()) throw IniError(line, "entry before the first [section]");
      // Each entry keeps its own line number, so that callers can report a bad value after parsing
      // has finished.
      sections.back().entries.push_back({std::string(key), ParseIniValue(content.substr(eq + 1), line), line});
    }
    if (text.empty()) break;
  }
  return sections;
}

std::string IniValue(std::string_view value) {
  // Quotes are needed where the reader would change the bare value: outer blanks would be trimmed
  // and a leading quote would start the quoted form.
  bool quote = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) || value.front() == '"');
  for (char c : value) {
    // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative
    // and count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) quote = true;
  }
  if (!quote) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      // Backslashes are doubled in the quoted form only. A value of C:\temp with a trailing blank
      // is written as "C:\\temp ", without the blank as C:\temp.
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

void IniWriter::Comment(std::string_view text) {
  text_ += "# ";
  text_ += text;
  text_ += '\n';
}

void IniWriter::Section(std::string_view name) {
  // A blank line sets sections apart, except at the very start of the text.
  if (!text_.empty()) text_ += '\n';
  text_ += '[';
  text_ += name;
  text_ += "]\n";
}

void IniWriter::Entry(std::string_view key, std::string_view value) {
  text_ += key;
  text_ += value.empty() ? " =" : " = ";
  text_ += IniValue(value);
  text_ += '\n';
}

void IniWriter::Entry(std::string_view key, long long value) { Entry(key, std::to_string(value)); }

}  // namespace extsvc
