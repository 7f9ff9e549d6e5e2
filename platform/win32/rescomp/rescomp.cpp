// quelt_rescomp <manifest> <out.cpp>
//
// Compiles a resource manifest into a C++ source that holds the module's
// resource blob (layout in win32/resources.h) in the ".qwres" section and
// registers it when the module loads.
//
// Manifest lines ('#' starts a comment; file paths are relative to the
// manifest and may be quoted):
//   LANGUAGE <lcid>          language of the entries that follow (default 1033)
//   STRINGTABLE <file>       texts, one per line: <id> "text"
//   VERSION <a.b.c.d>        version resource (kind 16, id 1)
//   RCDATA <id> <file>       the file's bytes as kind 10
//   DIALOG <id> <file>       a dialog template (kind 5) compiled from a
//                            dialog file (format below, at DialogResource)
//   <KIND> <id> <file> [<encoding>]
//                            the file's bytes; KIND is a number or a name.
//                            With UTF16LE-BOM the file, UTF-8 text, is
//                            stored as FF FE and its UTF-16LE form (a UTF-8
//                            byte-order mark in the file is dropped).
// Ids are numbers (1-65535) or names. In string texts the escapes are
// \" \\ \r \n \t, \xHH (the character U+00HH) and \uXXXX (one UTF-16
// unit); any other text is UTF-8.

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "win32/dialog.h"
#include "win32/resources.h"

namespace {

struct Error {
  std::string message;
};

[[noreturn]] void Fail(const std::string& where, const std::string& message) {
  throw Error{where + ": " + message};
}

std::string Where(const std::string& file, int line) { return file + ":" + std::to_string(line); }

// A kind or an id: a number, or a name kept as written (compared in upper case).
struct Key {
  bool isId = true;
  uint32_t id = 0;
  std::string name;

  std::string Upper() const {
    std::string u = name;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }
  bool operator<(const Key& o) const {
    if (isId != o.isId) return isId < o.isId;
    return isId ? id < o.id : Upper() < o.Upper();
  }
  std::string Text() const { return isId ? std::to_string(id) : name; }
};

struct Resource {
  Key kind;
  Key id;
  uint32_t language = 1033;
  std::vector<unsigned char> data;
  std::string origin;  // where it was declared
};

std::optional<uint32_t> ParseNumber(const std::string& text, uint32_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  size_t at = 0;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    at = 2;
  }
  for (; at < text.size(); ++at) {
    const char c = text[at];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    if (value > max) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

bool IsName(const std::string& text) {
  if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_'))
    return false;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

Key ParseKey(const std::string& text, const std::string& where, const char* what) {
  Key key;
  if (auto number = ParseNumber(text, 0xFFFF)) {
    if (*number == 0) Fail(where, std::string(what) + " 0 is not allowed");
    key.id = *number;
    return key;
  }
  if (!IsName(text))
    Fail(where, std::string(what) + " \"" + text + "\" is neither a number (1-65535) nor a name");
  key.isId = false;
  key.name = text;
  return key;
}

// Splits a manifest line into words; a word may be double-quoted.
std::vector<std::string> Words(const std::string& line, const std::string& where) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    const char c = line[at];
    if (c == ' ' || c == '\t') {
      ++at;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      const size_t close = line.find('"', at + 1);
      if (close == std::string::npos) Fail(where, "unterminated quoted path");
      words.push_back(line.substr(at + 1, close - at - 1));
      at = close + 1;
    } else {
      const size_t end = line.find_first_of(" \t#", at);
      words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end == std::string::npos ? line.size() : end;
    }
  }
  return words;
}

std::string ReadFile(const std::string& path, const std::string& where) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(where, "cannot read " + path + ": " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) Fail(where, "cannot read " + path);
  return bytes;
}

void AppendUtf16(std::u16string* out, uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out->push_back(static_cast<char16_t>(cp));
  }
}

// Decodes one UTF-8 sequence at `at`; false for an invalid one.
bool DecodeUtf8(const std::string& s, size_t* at, uint32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[*at]);
  int extra;
  uint32_t value, min;
  if (b0 < 0x80) {
    extra = 0;
    value = b0;
    min = 0;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    value = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    value = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    value = b0 & 0x07;
    min = 0x10000;
  } else
    return false;
  if (*at + static_cast<size_t>(extra) >= s.size()) return false;
  for (int i = 1; i <= extra; ++i) {
    const auto b = static_cast<unsigned char>(s[*at + static_cast<size_t>(i)]);
    if ((b & 0xC0) != 0x80) return false;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *at += static_cast<size_t>(extra) + 1;
  *cp = value;
  return true;
}

std::optional<uint32_t> Hex(const std::string& s, size_t at, size_t digits) {
  if (at + digits > s.size()) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = s[at + i];
    value <<= 4;
    if (c >= '0' && c <= '9')
      value |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      value |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      value |= static_cast<uint32_t>(c - 'A' + 10);
    else
      return std::nullopt;
  }
  return value;
}

struct Text {
  std::u16string text;
  std::string origin;
};
// String tables by language, then by text id.
using StringTables = std::map<uint32_t, std::map<uint32_t, Text>>;

// Reads a double-quoted text starting at line[*at] (the opening quote) and
// moves *at past the closing quote. Escapes as in string tables.
std::u16string ParseQuoted(const std::string& line, size_t* at, const std::string& where) {
  if (*at >= line.size() || line[*at] != '"') Fail(where, "expected a quoted text");
  ++*at;
  std::u16string text;
  bool closed = false;
  while (*at < line.size()) {
    const char c = line[*at];
    if (c == '"') {
      closed = true;
      ++*at;
      break;
    }
    if (c != '\\') {
      uint32_t cp;
      if (!DecodeUtf8(line, at, &cp)) Fail(where, "invalid UTF-8 in the text");
      AppendUtf16(&text, cp);
      continue;
    }
    if (*at + 1 >= line.size()) Fail(where, "the text ends in a lone backslash");
    const char e = line[*at + 1];
    *at += 2;
    switch (e) {
      case '"':
        text.push_back(u'"');
        break;
      case '\\':
        text.push_back(u'\\');
        break;
      case 'r':
        text.push_back(u'\r');
        break;
      case 'n':
        text.push_back(u'\n');
        break;
      case 't':
        text.push_back(u'\t');
        break;
      case 'x': {
        const auto v = Hex(line, *at, 2);
        if (!v) Fail(where, "\\x needs two hex digits");
        text.push_back(static_cast<char16_t>(*v));
        *at += 2;
        break;
      }
      case 'u': {
        const auto v = Hex(line, *at, 4);
        if (!v) Fail(where, "\\u needs four hex digits");
        text.push_back(static_cast<char16_t>(*v));
        *at += 4;
        break;
      }
      default:
        Fail(where, std::string("unknown escape \\") + e);
    }
  }
  if (!closed) Fail(where, "the text has no closing quote");
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
    if (low || (high && (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)))
      Fail(where, "unpaired surrogate in the text");
    if (high) ++i;
  }
  if (text.size() > 0xFFFF) Fail(where, "the text is longer than 65535 characters");
  return text;
}

void ParseStringTable(const std::string& path, const std::string& from, uint32_t language,
                      StringTables* tables) {
  std::string content = ReadFile(path, from);
  if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);
  std::istringstream in(content);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = Where(path, number);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] == '#') continue;
    const size_t idEnd = line.find_first_not_of("0123456789", at);
    if (idEnd == at) Fail(where, "expected a string id at the start of the line");
    const std::string idText = line.substr(at, idEnd == std::string::npos ? idEnd : idEnd - at);
    const auto id = ParseNumber(idText, 0xFFFF);
    if (!id) Fail(where, "string id " + idText + " is out of range (0-65535)");
    at = idEnd == std::string::npos ? line.size() : line.find_first_not_of(" \t", idEnd);
    if (at == std::string::npos || at == idEnd || line[at] != '"')
      Fail(where, "expected white space and a quoted text after the id");
    const std::u16string text = ParseQuoted(line, &at, where);
    const size_t rest = line.find_first_not_of(" \t", at);
    if (rest != std::string::npos && line[rest] != '#')
      Fail(where, "unexpected characters after the closing quote");
    if (text.empty())
      Fail(where, "string " + idText + " is empty (an empty text reads as missing)");
    auto& table = (*tables)[language];
    auto [it, added] = table.emplace(*id, Text{text, where});
    if (!added)
      Fail(where,
           "duplicate string id " + idText + " (first defined at " + it->second.origin + ")");
  }
}

void PutU16(std::vector<unsigned char>* out, uint16_t v) {
  out->push_back(static_cast<unsigned char>(v & 0xFF));
  out->push_back(static_cast<unsigned char>(v >> 8));
}

// A UTF-8 file as UTF-16LE text behind the byte-order mark FF FE, for data
// that its readers take as wide text. Invalid UTF-8 is refused with its line.
std::vector<unsigned char> Utf16LeWithBom(std::string bytes, const std::string& path) {
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  std::u16string text;
  int line = 1;
  for (size_t at = 0; at < bytes.size();) {
    if (bytes[at] == '\n') ++line;
    uint32_t cp;
    if (!DecodeUtf8(bytes, &at, &cp)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(bytes[at]));
      Fail(Where(path, line),
           std::string("invalid UTF-8 at byte ") + hex + "; UTF16LE-BOM needs UTF-8 text");
    }
    AppendUtf16(&text, cp);
  }
  std::vector<unsigned char> out = {0xFF, 0xFE};
  for (char16_t c : text) PutU16(&out, c);
  return out;
}
void PutU32(std::vector<unsigned char>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
}

std::vector<unsigned char> VersionResource(const std::string& text, const std::string& where) {
  uint32_t parts[4];
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = text.find('.', at);
    const bool last = i == 3;
    if (last != (dot == std::string::npos)) Fail(where, "VERSION needs four numbers a.b.c.d");
    const auto v = ParseNumber(text.substr(at, last ? std::string::npos : dot - at), 0xFFFF);
    if (!v) Fail(where, "VERSION numbers must be 0-65535");
    parts[i] = *v;
    at = dot + 1;
  }
  const uint32_t ms = parts[0] << 16 | parts[1], ls = parts[2] << 16 | parts[3];
  // VS_VERSIONINFO: length, value length, type, key, padding to 4, then VS_FIXEDFILEINFO.
  std::vector<unsigned char> out;
  PutU16(&out, 40 + 52);
  PutU16(&out, 52);
  PutU16(&out, 0);
  for (char c : std::string("VS_VERSION_INFO")) PutU16(&out, static_cast<uint16_t>(c));
  PutU16(&out, 0);
  PutU16(&out, 0);  // padding
  const uint32_t fixed[13] = {
      0xFEEF04BDu,     0x00010000u, ms, ls, ms, ls, 0x3Fu, 0, 0x00040004u /* VOS_NT_WINDOWS32 */,
      2 /* VFT_DLL */, 0,           0,  0};
  for (uint32_t v : fixed) PutU32(&out, v);
  return out;
}

std::vector<unsigned char> StringBlock(const std::map<uint32_t, Text>& texts, uint32_t block) {
  std::vector<unsigned char> out;
  for (uint32_t index = 0; index < 16; ++index) {
    auto it = texts.find((block - 1) * 16 + index);
    const std::u16string empty;
    const std::u16string& text = it == texts.end() ? empty : it->second.text;
    PutU16(&out, static_cast<uint16_t>(text.size()));
    for (char16_t c : text) PutU16(&out, c);
  }
  return out;
}

// ---- dialog templates ----
//
// A dialog file: header lines, then one control per line ('#' starts a
// comment outside quotes; numbers are decimal or 0x hex; coordinates are
// dialog units, -32768..32767):
//   CAPTION "text"            the dialog's title (default empty)
//   SIZE <cx> <cy>            required, both above 0
//   POSITION <x> <y>          default 0 0
//   STYLE <word|number>...    CHILD POPUP VISIBLE DISABLED CAPTION SYSMENU
//                             CONTROL, or numbers; OR'd (default POPUP
//                             CAPTION SYSMENU)
//   EXSTYLE <number>
//   <kind> <id> "text" <x> <y> <cx> <cy> [flag...]
// Kinds: button defbutton check group static icon edit combo list listview radio tree spin
// slider datetime time ipaddress richedit. Ids are
// -1..65535 and unique except -1. Flags: hidden disabled group sort
// (combo) dropdown (combo: editable instead of a list) style=<n> exstyle=<n>.

struct Token {
  bool quoted = false;
  std::string word;
  std::u16string text;
};

std::vector<Token> DialogTokens(const std::string& line, const std::string& where) {
  std::vector<Token> tokens;
  size_t at = 0;
  while (at < line.size()) {
    const char c = line[at];
    if (c == ' ' || c == '\t') {
      ++at;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      Token t;
      t.quoted = true;
      t.text = ParseQuoted(line, &at, where);
      tokens.push_back(std::move(t));
    } else {
      const size_t end = line.find_first_of(" \t#\"", at);
      Token t;
      t.word = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      tokens.push_back(std::move(t));
      at = end == std::string::npos ? line.size() : end;
    }
  }
  return tokens;
}

int64_t SignedNumber(const Token& t, int64_t min, int64_t max, const std::string& where, const std::string& what) {
  std::string text = t.quoted ? std::string() : t.word;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.erase(0, 1);
  const auto magnitude = ParseNumber(text, 0xFFFFFFFFu);
  const int64_t value = negative ? -static_cast<int64_t>(magnitude.value_or(0)) : magnitude.value_or(0);
  if (!magnitude || value < min || value > max)
    Fail(where, what + " \"" + (t.quoted ? std::string("(a text)") : t.word) + "\" is not a number " +
                    std::to_string(min) + ".." + std::to_string(max));
  return value;
}

constexpr uint32_t kWsChild = 0x40000000u, kWsPopup = 0x80000000u, kWsVisible = 0x10000000u,
                   kWsDisabled = 0x08000000u, kWsCaption = 0x00C00000u, kWsSysMenu = 0x00080000u,
                   kWsGroup = 0x00020000u, kWsTabStop = 0x00010000u, kWsVScroll = 0x00200000u,
                   kDsControl = 0x0400u, kCbsSort = 0x0100u, kCbsTypeMask = 0x3u, kCbsDropDown = 0x2u;

struct ControlKind {
  const char* name;
  qw::DialogItemKind kind;
  uint32_t style;
};
const ControlKind kControlKinds[] = {
    {"button", qw::DialogItemKind::Button, 0x0u | kWsTabStop},
    {"defbutton", qw::DialogItemKind::Button, 0x1u | kWsTabStop},
    {"check", qw::DialogItemKind::Button, 0x3u | kWsTabStop},
    {"group", qw::DialogItemKind::Button, 0x7u},
    {"static", qw::DialogItemKind::Static, 0x0u},
    {"icon", qw::DialogItemKind::Static, 0x3u},
    {"edit", qw::DialogItemKind::Edit, 0x80u | kWsTabStop},
    {"combo", qw::DialogItemKind::ComboBox, 0x3u | kWsVScroll | kWsTabStop},
    {"list", qw::DialogItemKind::ListBox, 0x1u | kWsVScroll | kWsTabStop},        // LBS_NOTIFY
    {"listview", qw::DialogItemKind::ListView, 0x1u | kWsTabStop},                // LVS_REPORT
    {"radio", qw::DialogItemKind::Button, 0x9u | kWsTabStop},                     // BS_AUTORADIOBUTTON
    // TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_EDITLABELS | TVS_SHOWSELALWAYS
    {"tree", qw::DialogItemKind::TreeView, 0x2Fu | kWsTabStop},
    {"spin", qw::DialogItemKind::Spin, 0x26u},                                    // UDS_SETBUDDYINT | ALIGNRIGHT | ARROWKEYS
    {"slider", qw::DialogItemKind::Slider, 0x0u | kWsTabStop},
    {"datetime", qw::DialogItemKind::DateTime, 0x0u | kWsTabStop},                // short date
    {"time", qw::DialogItemKind::DateTime, 0x9u | kWsTabStop},                    // DTS_TIMEFORMAT
    {"ipaddress", qw::DialogItemKind::IpAddress, 0x0u | kWsTabStop},
    // ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, with a vertical scroll bar
    {"richedit", qw::DialogItemKind::RichEdit, 0x1044u | kWsVScroll | kWsTabStop},
};

struct DialogItem {
  qw::DialogItemTemplate item{};
  std::u16string text;
};

std::vector<unsigned char> DialogResource(const std::string& path, const std::string& from) {
  std::string content = ReadFile(path, from);
  if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);
  qw::DialogTemplateHeader header{};
  std::memcpy(header.magic, qw::kDialogTemplateMagic, sizeof header.magic);
  header.style = kWsPopup | kWsCaption | kWsSysMenu;
  std::u16string caption;
  bool sized = false;
  std::vector<DialogItem> items;
  std::map<int32_t, std::string> ids;  // where each id was first used
  std::istringstream in(content);
  std::string line;
  int number = 0;
  auto coordinate = [](const Token& t, const std::string& where, const char* what) {
    return static_cast<int16_t>(SignedNumber(t, -32768, 32767, where, what));
  };
  while (std::getline(in, line)) {
    const std::string where = Where(path, ++number);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<Token> t = DialogTokens(line, where);
    if (t.empty()) continue;
    if (t[0].quoted) Fail(where, "a line starts with a keyword or a control kind, not a text");
    const std::string& key = t[0].word;
    const bool headerLine =
        key == "CAPTION" || key == "SIZE" || key == "POSITION" || key == "STYLE" || key == "EXSTYLE";
    if (headerLine && !items.empty()) Fail(where, key + " must come before the first control");
    if (key == "CAPTION") {
      if (t.size() != 2 || !t[1].quoted) Fail(where, "expected CAPTION \"text\"");
      caption = t[1].text;
    } else if (key == "SIZE" || key == "POSITION") {
      if (t.size() != 3) Fail(where, "expected " + key + " <x> <y>");
      const int16_t a = coordinate(t[1], where, "coordinate"), b = coordinate(t[2], where, "coordinate");
      if (key == "SIZE") {
        if (a <= 0 || b <= 0) Fail(where, "the dialog's size must be above 0");
        header.cx = a;
        header.cy = b;
        sized = true;
      } else {
        header.x = a;
        header.y = b;
      }
    } else if (key == "STYLE") {
      if (t.size() < 2) Fail(where, "expected STYLE <word|number>...");
      uint32_t style = 0;
      for (size_t i = 1; i < t.size(); ++i) {
        const std::string& w = t[i].word;
        if (t[i].quoted) Fail(where, "a style is a word or a number");
        if (w == "CHILD") style |= kWsChild;
        else if (w == "POPUP") style |= kWsPopup;
        else if (w == "VISIBLE") style |= kWsVisible;
        else if (w == "DISABLED") style |= kWsDisabled;
        else if (w == "CAPTION") style |= kWsCaption;
        else if (w == "SYSMENU") style |= kWsSysMenu;
        else if (w == "CONTROL") style |= kDsControl;
        else style |= static_cast<uint32_t>(SignedNumber(t[i], 0, 0xFFFFFFFFLL, where, "style"));
      }
      if ((style & kWsChild) && (style & kWsPopup)) Fail(where, "a dialog is either CHILD or POPUP");
      header.style = style;
    } else if (key == "EXSTYLE") {
      if (t.size() != 2) Fail(where, "expected EXSTYLE <number>");
      header.exStyle = static_cast<uint32_t>(SignedNumber(t[1], 0, 0xFFFFFFFFLL, where, "extended style"));
    } else {
      const ControlKind* kind = nullptr;
      for (const ControlKind& k : kControlKinds)
        if (key == k.name) kind = &k;
      if (!kind)
        Fail(where, "\"" + key +
                        "\" is neither a header keyword (CAPTION SIZE POSITION STYLE EXSTYLE) nor a control kind "
                        "(button defbutton check group static icon edit combo list listview radio tree spin slider datetime time ipaddress)");
      if (t.size() < 7 || !t[2].quoted || t[1].quoted)
        Fail(where, "expected " + key + " <id> \"text\" <x> <y> <cx> <cy> [flags]");
      DialogItem item;
      item.item.id = static_cast<int32_t>(SignedNumber(t[1], -1, 0xFFFF, where, "control id"));
      item.item.kind = static_cast<uint32_t>(kind->kind);
      item.text = t[2].text;
      item.item.x = coordinate(t[3], where, "coordinate");
      item.item.y = coordinate(t[4], where, "coordinate");
      item.item.cx = coordinate(t[5], where, "size");
      item.item.cy = coordinate(t[6], where, "size");
      if (item.item.cx < 0 || item.item.cy < 0) Fail(where, "a control's size cannot be negative");
      uint32_t style = kWsChild | kWsVisible | kind->style;
      const bool combo = kind->kind == qw::DialogItemKind::ComboBox;
      for (size_t i = 7; i < t.size(); ++i) {
        const std::string& f = t[i].word;
        if (t[i].quoted) Fail(where, "unexpected text after the control's size");
        if (f == "hidden") style &= ~kWsVisible;
        else if (f == "disabled") style |= kWsDisabled;
        else if (f == "group") style |= kWsGroup;
        else if (f == "sort" && combo) style |= kCbsSort;
        else if (f == "dropdown" && combo) style = (style & ~kCbsTypeMask) | kCbsDropDown;
        else if (f.rfind("style=", 0) == 0) {
          Token n;
          n.word = f.substr(6);
          style |= static_cast<uint32_t>(SignedNumber(n, 0, 0xFFFFFFFFLL, where, "style"));
        } else if (f.rfind("exstyle=", 0) == 0) {
          Token n;
          n.word = f.substr(8);
          item.item.exStyle |= static_cast<uint32_t>(SignedNumber(n, 0, 0xFFFFFFFFLL, where, "extended style"));
        } else {
          Fail(where, "unknown flag \"" + f + "\" for " + key +
                          " (hidden disabled group style=<n> exstyle=<n>" + (combo ? " sort dropdown" : "") + ")");
        }
      }
      item.item.style = style;
      if (item.item.id != -1) {
        auto [it, added] = ids.emplace(item.item.id, where);
        if (!added)
          Fail(where, "duplicate control id " + std::to_string(item.item.id) + " (first used at " + it->second + ")");
      }
      items.push_back(std::move(item));
    }
  }
  if (!sized) Fail(path, "the dialog has no SIZE line");

  // Header, items, then the texts.
  std::vector<unsigned char> out(sizeof(qw::DialogTemplateHeader) + items.size() * sizeof(qw::DialogItemTemplate));
  std::vector<unsigned char> texts;
  auto place = [&](const std::u16string& text, uint32_t* offset, uint32_t* length) {
    *offset = static_cast<uint32_t>(out.size() + texts.size());
    *length = static_cast<uint32_t>(text.size());
    for (char16_t c : text) PutU16(&texts, c);
  };
  header.itemCount = static_cast<uint32_t>(items.size());
  place(caption, &header.captionOffset, &header.captionLength);
  for (DialogItem& item : items) place(item.text, &item.item.textOffset, &item.item.textLength);
  std::memcpy(out.data(), &header, sizeof header);
  for (size_t i = 0; i < items.size(); ++i)
    std::memcpy(out.data() + sizeof header + i * sizeof(qw::DialogItemTemplate), &items[i].item,
                sizeof(qw::DialogItemTemplate));
  out.insert(out.end(), texts.begin(), texts.end());
  return out;
}

// A menu file: "popup "<text>"" opens a submenu, "end" closes it, "item <id>
// "<text>"" and "separator" add entries. Binary (win32/menu.h): "QMN1", the
// entry count, then per entry the depth, the kind (0 item, 1 popup, 2
// separator), the id and the UTF-16 text.
std::vector<unsigned char> MenuResource(const std::string& path, const std::string& from) {
  std::istringstream in(ReadFile(path, from));
  std::vector<unsigned char> out = {'Q', 'M', 'N', '1', 0, 0, 0, 0};
  uint32_t count = 0;
  uint16_t depth = 0;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string where = Where(path, number);
    const std::vector<Token> t = DialogTokens(line, where);
    if (t.empty()) continue;
    const std::string word = t[0].quoted ? std::string() : t[0].word;
    uint16_t kind = 0;
    uint32_t id = 0;
    std::u16string text;
    if (word == "end") {
      if (t.size() != 1) Fail(where, "expected end");
      if (depth == 0) Fail(where, "end without popup");
      --depth;
      continue;
    } else if (word == "popup") {
      if (t.size() != 2 || !t[1].quoted) Fail(where, "expected popup \"<text>\"");
      kind = 1;
      text = t[1].text;
    } else if (word == "item") {
      if (t.size() != 3 || !t[2].quoted) Fail(where, "expected item <id> \"<text>\"");
      id = static_cast<uint32_t>(SignedNumber(t[1], 0, 0xFFFF, where, "id"));
      text = t[2].text;
    } else if (word == "separator") {
      if (t.size() != 1) Fail(where, "expected separator");
      kind = 2;
    } else {
      Fail(where, "expected popup, item, separator or end");
    }
    PutU16(&out, depth);
    PutU16(&out, kind);
    PutU32(&out, id);
    PutU32(&out, static_cast<uint32_t>(text.size()));
    for (char16_t c : text) PutU16(&out, c);
    ++count;
    if (kind == 1) ++depth;
  }
  if (depth != 0) Fail(Where(path, 0), "a popup is not closed with end");
  std::memcpy(out.data() + 4, &count, 4);
  return out;
}

std::vector<unsigned char> BuildBlob(const std::vector<Resource>& resources) {
  auto align = [](std::vector<unsigned char>* v, size_t to) {
    while (v->size() % to) v->push_back(0);
  };
  std::vector<unsigned char> names;  // relative to the names area
  std::map<std::string, uint32_t> nameOffsets;
  auto nameOffset = [&](const Key& key) -> uint32_t {
    if (key.isId) return 0;
    auto [it, added] = nameOffsets.emplace(key.Upper(), static_cast<uint32_t>(names.size()));
    if (added) {
      for (char c : key.name) PutU16(&names, static_cast<uint16_t>(c));
      PutU16(&names, 0);
    }
    return it->second;
  };
  struct Pending {
    uint32_t kindName, idName;
  };
  std::vector<Pending> pending;
  for (const Resource& r : resources) pending.push_back({nameOffset(r.kind), nameOffset(r.id)});

  const size_t namesStart =
      sizeof(qw::ResourceBlobHeader) + resources.size() * sizeof(qw::ResourceBlobEntry);
  size_t dataStart = namesStart + names.size();
  dataStart = (dataStart + 7) & ~size_t{7};
  std::vector<unsigned char> data;
  std::vector<std::pair<uint32_t, uint32_t>> placed;
  for (const Resource& r : resources) {
    align(&data, 8);
    placed.emplace_back(static_cast<uint32_t>(dataStart + data.size()),
                        static_cast<uint32_t>(r.data.size()));
    data.insert(data.end(), r.data.begin(), r.data.end());
  }
  size_t total = dataStart + data.size();
  total = (total + 15) & ~size_t{15};
  if (total > 0xFFFFFFFFu) throw Error{"the resources exceed 4 GiB"};

  std::vector<unsigned char> blob(qw::kResourceMagic, qw::kResourceMagic + 8);
  PutU32(&blob, static_cast<uint32_t>(resources.size()));
  PutU32(&blob, static_cast<uint32_t>(total));
  for (size_t i = 0; i < resources.size(); ++i) {
    const Resource& r = resources[i];
    PutU32(&blob, r.kind.isId ? r.kind.id : 0);
    PutU32(&blob, r.kind.isId ? 0 : static_cast<uint32_t>(namesStart + pending[i].kindName));
    PutU32(&blob, r.id.isId ? r.id.id : 0);
    PutU32(&blob, r.id.isId ? 0 : static_cast<uint32_t>(namesStart + pending[i].idName));
    PutU32(&blob, r.language);
    PutU32(&blob, placed[i].first);
    PutU32(&blob, placed[i].second);
    PutU32(&blob, 0);
  }
  blob.insert(blob.end(), names.begin(), names.end());
  align(&blob, 8);
  blob.insert(blob.end(), data.begin(), data.end());
  blob.resize(total, 0);
  return blob;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string Resolve(const std::string& folder, const std::string& path) {
  return !path.empty() && path[0] == '/' ? path : folder + path;
}

std::vector<Resource> Compile(const std::string& manifest) {
  const std::string folder = FolderOf(manifest);
  std::istringstream in(ReadFile(manifest, manifest));
  uint32_t language = 1033;
  StringTables strings;
  std::vector<Resource> resources;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string where = Where(manifest, number);
    const std::vector<std::string> w = Words(line, where);
    if (w.empty()) continue;
    if (w[0] == "LANGUAGE") {
      if (w.size() != 2) Fail(where, "expected LANGUAGE <lcid>");
      const auto v = ParseNumber(w[1], 0xFFFF);
      if (!v) Fail(where, "language \"" + w[1] + "\" is not a number 0-65535");
      language = *v;
    } else if (w[0] == "STRINGTABLE") {
      if (w.size() != 2) Fail(where, "expected STRINGTABLE <file>");
      ParseStringTable(Resolve(folder, w[1]), where, language, &strings);
    } else if (w[0] == "DIALOG") {
      if (w.size() != 3) Fail(where, "expected DIALOG <id> <file>");
      Resource r;
      r.kind.id = 5;
      r.id = ParseKey(w[1], where, "id");
      r.language = language;
      r.data = DialogResource(Resolve(folder, w[2]), where);
      r.origin = where;
      resources.push_back(std::move(r));
    } else if (w[0] == "MENU") {
      if (w.size() != 3) Fail(where, "expected MENU <id> <file>");
      Resource r;
      r.kind.id = 4;
      r.id = ParseKey(w[1], where, "id");
      r.language = language;
      r.data = MenuResource(Resolve(folder, w[2]), where);
      r.origin = where;
      resources.push_back(std::move(r));
    } else if (w[0] == "VERSION") {
      if (w.size() != 2) Fail(where, "expected VERSION <a.b.c.d>");
      Resource r;
      r.kind.id = 16;
      r.id.id = 1;
      r.language = language;
      r.data = VersionResource(w[1], where);
      r.origin = where;
      resources.push_back(std::move(r));
    } else {
      if (w.size() != 3 && w.size() != 4)
        Fail(where,
             "expected <KIND> <id> <file> [<encoding>], STRINGTABLE, VERSION or LANGUAGE");
      if (w.size() == 4 && w[3] != "UTF16LE-BOM")
        Fail(where, "unknown encoding \"" + w[3] + "\" (the one known is UTF16LE-BOM)");
      Resource r;
      if (w[0] == "RCDATA")
        r.kind.id = 10;
      else if (w[0] == "BITMAP")
        r.kind.id = 2;  // RT_BITMAP: PNG data here
      else if (w[0] == "ICON")
        r.kind.id = 3;  // RT_ICON: PNG data here
      else
        r.kind = ParseKey(w[0], where, "kind");
      r.id = ParseKey(w[1], where, "id");
      r.language = language;
      const std::string path = Resolve(folder, w[2]);
      const std::string bytes = ReadFile(path, where);
      if (w.size() == 4)
        r.data = Utf16LeWithBom(bytes, path);
      else
        r.data.assign(bytes.begin(), bytes.end());
      r.origin = where;
      resources.push_back(std::move(r));
    }
  }
  for (const auto& [lang, texts] : strings) {
    std::map<uint32_t, std::string> blocks;  // block id -> where its first text came from
    for (const auto& [id, text] : texts) blocks.emplace(id / 16 + 1, text.origin);
    for (const auto& [block, origin] : blocks) {
      Resource r;
      r.kind.id = 6;
      r.id.id = block;
      r.language = lang;
      r.data = StringBlock(texts, block);
      r.origin = origin + " (string block " + std::to_string(block) + ")";
      resources.push_back(std::move(r));
    }
  }
  std::map<std::tuple<Key, Key, uint32_t>, const Resource*> seen;
  for (const Resource& r : resources) {
    auto [it, added] = seen.emplace(std::make_tuple(r.kind, r.id, r.language), &r);
    if (!added)
      Fail(r.origin, "duplicate resource (kind " + r.kind.Text() + ", id " + r.id.Text() +
                         ", language " + std::to_string(r.language) + "); first defined at " +
                         it->second->origin);
  }
  std::vector<Resource> sorted;
  for (const auto& [key, r] : seen) sorted.push_back(*r);
  return sorted;
}

std::string Source(const std::string& manifest, const std::vector<unsigned char>& blob) {
  std::string out;
  out += "// Generated by quelt_rescomp from " + manifest + "; do not edit.\n";
  out += "#include \"win32/resources.h\"\n\nnamespace {\n\n";
  out +=
      "static const unsigned char kBlob[] __attribute__((section(\".qwres\"), used, aligned(16))) "
      "= {";
  char hex[8];
  for (size_t i = 0; i < blob.size(); ++i) {
    if (i % 16 == 0) out += "\n   ";
    std::snprintf(hex, sizeof hex, " 0x%02x,", blob[i]);
    out += hex;
  }
  out += "\n};\n\n";
  out += "struct Registration {\n";
  out += "  Registration() { qw::RegisterModuleResources(&kBlob, kBlob, sizeof kBlob); }\n";
  out += "  ~Registration() { qw::UnregisterModuleResources(kBlob); }\n";
  out += "};\n";
  out += "const Registration kRegistration;\n\n}  // namespace\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quelt_rescomp <manifest> <out.cpp>\n");
    return 2;
  }
  const std::string manifest = argv[1], output = argv[2];
  try {
    const std::vector<unsigned char> blob = BuildBlob(Compile(manifest));
    // Written beside the target and renamed, so a failed run leaves no half file.
    const std::string temp = output + ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << Source(manifest, blob);
      out.close();
      if (!out) {
        std::remove(temp.c_str());
        throw Error{"cannot write " + output};
      }
    }
    if (std::rename(temp.c_str(), output.c_str()) != 0) {
      std::remove(temp.c_str());
      throw Error{"cannot write " + output + ": " + std::strerror(errno)};
    }
  } catch (const Error& e) {
    std::fprintf(stderr, "quelt_rescomp: %s\n", e.message.c_str());
    return 1;
  }
  return 0;
}
