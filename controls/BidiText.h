// Left-to-right samples inside right-to-left texts.
#pragma once

#include <string>
#include <string_view>

#include "win32/types.h"

inline constexpr WCHAR kLeftToRightMark = 0x200E;

// A copy of `text` with U+200E in front of every occurrence of `marker`, so a
// left-to-right sample (such as the page-range sample "1-3, 5, 9-*") keeps
// its order inside a right-to-left label. An empty text or marker gives the
// text unchanged.
std::u16string InsertLrmBefore(std::u16string_view text, std::u16string_view marker);
