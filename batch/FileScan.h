// What the batch file list knows about files, apart from the list itself:
// the extension filters, and the size and date texts of its columns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Whether `extension` stands in `filter` as a whole word, ignoring case,
// its characters taken literally.
bool FilterNamesExtension(const std::u16string& filter, const std::u16string& extension);

// The size in bytes of a size text: its leading number times 1024 per unit
// ("KB", "MB", "GB", any case).
double ParseSizeText(const std::u16string& text);

// The file's modification time in local time, in the form the user
// interface language `language` reads dates (the time origin for a file
// whose status cannot be read).
std::u16string FormatModifiedDate(const std::u16string& path, int32_t language);
