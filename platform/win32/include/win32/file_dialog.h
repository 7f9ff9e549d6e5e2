// The common file dialogs (Open and Save As). Nobody sits at this machine:
// the answer of each showing comes from a queue that a test or the
// command-line host fills, as the scripted user answers modal dialogs. A
// dialog shown with no answer queued is recorded as unexpected and
// cancelled.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "win32/types.h"

#define OFN_READONLY 0x00000001u
#define OFN_OVERWRITEPROMPT 0x00000002u
#define OFN_HIDEREADONLY 0x00000004u
#define OFN_NOCHANGEDIR 0x00000008u
#define OFN_PATHMUSTEXIST 0x00000800u
#define OFN_FILEMUSTEXIST 0x00001000u
#define OFN_ALLOWMULTISELECT 0x00000200u
#define OFN_EXPLORER 0x00080000u
#define OFN_ENABLESIZING 0x00800000u

typedef UINT_PTR (*LPOFNHOOKPROC)(HWND, UINT, WPARAM, LPARAM);

// 152 bytes, as the 64-bit system lays it out.
struct OPENFILENAMEW {
  DWORD lStructSize;
  HWND hwndOwner;
  HINSTANCE hInstance;
  LPCWSTR lpstrFilter;  // pairs of zero-terminated texts, ending in an empty one
  LPWSTR lpstrCustomFilter;
  DWORD nMaxCustFilter;
  DWORD nFilterIndex;
  LPWSTR lpstrFile;  // in: the initial name; out: the chosen path
  DWORD nMaxFile;
  LPWSTR lpstrFileTitle;
  DWORD nMaxFileTitle;
  LPCWSTR lpstrInitialDir;
  LPCWSTR lpstrTitle;
  DWORD Flags;
  WORD nFileOffset;
  WORD nFileExtension;
  LPCWSTR lpstrDefExt;
  LPARAM lCustData;
  LPOFNHOOKPROC lpfnHook;
  LPCWSTR lpTemplateName;
  void* pvReserved;
  DWORD dwReserved;
  DWORD FlagsEx;
};
static_assert(sizeof(OPENFILENAMEW) == 152, "OPENFILENAMEW is 152 bytes");

// True with the chosen path in lpstrFile; false when cancelled (or the
// buffer is too small for the answer).
BOOL GetSaveFileNameW(OPENFILENAMEW* ofn);
BOOL GetOpenFileNameW(OPENFILENAMEW* ofn);

namespace qw {

// One showing of a file dialog, as the user saw it.
struct FileDialogRecord {
  bool save = false;
  std::u16string initialName;
  std::vector<std::u16string> filter;  // description, pattern, description, ...
  std::u16string defaultExtension;
  DWORD flags = 0;
  DWORD structSize = 0;
  bool unexpected = false;
  std::optional<std::u16string> answer;  // none: cancelled
  std::vector<std::u16string> more;      // the further files of a choice of several
};

// The user's answer to the next file dialog: a path (Windows form) to
// confirm, or none to cancel. `check` (may be empty) sees the dialog first.
void QueueFileDialogAnswer(std::optional<std::u16string> path,
                           std::function<void(const FileDialogRecord&)> check = {});
// The user's choice of several files of one folder in a dialog that allows
// it (OFN_ALLOWMULTISELECT): the buffer gets the folder and the names; a
// dialog that does not allow it takes the first alone. None cancels.
void QueueFileDialogAnswers(std::vector<std::u16string> paths,
                            std::function<void(const FileDialogRecord&)> check = {});
size_t PendingFileDialogAnswers();
std::vector<FileDialogRecord> FileDialogRecords();
void ClearFileDialogs();
void SetFileDialogObserver(std::function<void(const FileDialogRecord&)> observer);

}  // namespace qw
