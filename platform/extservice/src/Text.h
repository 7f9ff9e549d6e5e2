// Small text helpers: UTF-8 checks, ASCII case folding, strict integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace extsvc {

// Well-formed UTF-8 whose every character XML 1.0 can carry (TAB, LF and CR
// are the only control characters allowed).
bool IsXmlText(std::string_view text);

std::string AsciiLower(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);

// A decimal 32-bit integer with optional surrounding blanks; nothing else.
std::optional<int32_t> ParseInt32(std::string_view text);

}  // namespace extsvc
