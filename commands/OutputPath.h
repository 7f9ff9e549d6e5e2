// Where a protected file goes: over the document, beside it as a copy named
// "...(protected)", or under a ".ppdf" or ".pdf" name when the format
// changes; an existing file is replaced only when the user agrees.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_types.h"

// 0 with `outPath` chosen; 1 without a document, in the host's no-UI mode
// (after message 1039), or when the user cancelled the save dialog.
// `suggested` (may be null or empty) replaces the document's own path as
// the starting point; `confirm` checks for an existing file even when the
// name did not change.
int32_t ChooseProtectedOutputPath(HostDocument doc, int32_t saveAsCopy, std::u16string* outPath, int32_t keepPdf,
                                  const WCHAR* suggested, int32_t confirm);
// 0 when the user agrees to replace the file at `path`, 1 otherwise.
int32_t ConfirmOverwrite(const std::u16string& path);
// 0 with the save dialog's full path, 1 when cancelled.
int32_t ChooseProtectedSavePath(HWND owner, const WCHAR* initialName, std::u16string* outPath, int32_t ppdf);
// The save dialog's filter for ".pdf" or ".ppdf" files; 0.
int32_t BuildProtectedFileFilter(std::u16string* out, int32_t ppdf);
// "PDF Files (*.pdf)|*.pdf||", with an all-files entry when asked; 0. A
// missing argument leaves the output untouched.
int32_t BuildFileFilter(const WCHAR* typeName, const WCHAR* extension, std::u16string* out, int32_t withAllFiles);
// The path without its ".pdf" or ".ppdf" suffix (any letter case), or
// without its extension when it has another one.
std::u16string CutDocumentSuffix(const std::u16string& path);
