// The shell's items and its item dialog (the file-open dialog, here used to
// pick folders). The dialog's user is the scripted user: Show runs a modal
// "Select Folder" dialog (template qw::kFolderPickerTemplate of the window
// core's own resources) with the folder's path in edit 1148.
#pragma once

#include "win32/com.h"
#include "win32/window.h"

enum SIGDN : int32_t { SIGDN_NORMALDISPLAY = 0, SIGDN_FILESYSPATH = static_cast<int32_t>(0x80058000) };

#define FOS_PICKFOLDERS 0x00000020u
#define FOS_FORCEFILESYSTEM 0x00000040u
#define FOS_PATHMUSTEXIST 0x00000800u
#define FOS_FILEMUSTEXIST 0x00001000u

// A place in the shell: a file-system path, or a virtual folder ("shell:"
// names, such as "shell:MyComputerFolder") that has none.
struct IShellItem : IUnknown {
  // SIGDN_FILESYSPATH: the path as a new CoTaskMemAlloc text; E_INVALIDARG
  // for an item without one.
  virtual HRESULT GetDisplayName(SIGDN kind, LPWSTR* name) = 0;
};

struct IFileDialog : IUnknown {
  // S_OK when the user chose, HRESULT_FROM_WIN32(ERROR_CANCELLED) when not.
  virtual HRESULT Show(HWND owner) = 0;
  virtual HRESULT SetOptions(DWORD options) = 0;
  virtual HRESULT GetOptions(DWORD* options) = 0;
  virtual HRESULT SetFolder(IShellItem* folder) = 0;
  virtual HRESULT SetTitle(LPCWSTR title) = 0;
  virtual HRESULT GetResult(IShellItem** item) = 0;
};
struct IFileOpenDialog : IFileDialog {};

inline constexpr CLSID CLSID_FileOpenDialog = {0xDC1C5A9C, 0xE88A, 0x4DDE, {0xA5, 0xA1, 0x60, 0xF8, 0x2A, 0x20, 0xAE, 0xF7}};
inline constexpr IID IID_IFileOpenDialog = {0xD57C7288, 0xD4AD, 0x4768, {0xBE, 0x02, 0x9D, 0x96, 0x95, 0x32, 0xD9, 0x60}};
inline constexpr IID IID_IFileDialog = {0x42F85136, 0xDB7E, 0x439C, {0x85, 0xF1, 0xE4, 0x07, 0x5D, 0x13, 0x5F, 0xC8}};
inline constexpr IID IID_IShellItem = {0x43826D1E, 0xE718, 0x42EE, {0xBC, 0x55, 0xA1, 0xE2, 0x61, 0xC3, 0x7B, 0xFE}};

#ifndef ERROR_CANCELLED
#define ERROR_CANCELLED 1223L
#endif

// Exported by the system's "shell32.dll" (bin/system): a shell item for a
// path or a "shell:" name.
typedef HRESULT (*SHCreateItemFromParsingNameProc)(LPCWSTR name, void* bindContext, REFIID iid, void** item);

// The shell's older folder browser, answered on the "Select Folder" dialog
// as the item dialog is. Its item list holds the folder's path; free it with
// CoTaskMemFree.
struct ITEMIDLIST;
typedef ITEMIDLIST* LPITEMIDLIST;
typedef const ITEMIDLIST* LPCITEMIDLIST;
typedef int (*BFFCALLBACK)(HWND window, UINT message, LPARAM lParam, LPARAM data);
#define BIF_RETURNONLYFSDIRS 0x0001u
#define BIF_DONTGOBELOWDOMAIN 0x0002u
struct BROWSEINFOW {
  HWND hwndOwner;
  LPCITEMIDLIST pidlRoot;  // null: the desktop
  LPWSTR pszDisplayName;   // MAX_PATH characters: the folder's name
  LPCWSTR lpszTitle;
  UINT ulFlags;
  BFFCALLBACK lpfn;
  LPARAM lParam;
  int iImage;
};
extern "C" {
// Null when cancelled.
LPITEMIDLIST SHBrowseForFolderW(BROWSEINFOW* info);
// The folder of an item list into a buffer of MAX_PATH characters.
BOOL SHGetPathFromIDListW(LPCITEMIDLIST list, LPWSTR path);
}

namespace qw {
// Template ids of the system's dialogs in the window core's resources.
inline constexpr int kOpenFileTemplate = 1536;
inline constexpr int kFolderPickerTemplate = 1538;
inline constexpr int kChooseColorTemplate = 10;
// The folder-picker dialog's path box.
inline constexpr int kFolderPickerPathBox = 1148;
// The window core's own module (its resources hold the system's dialogs).
HMODULE SystemDialogsModule();
// What "shell32.dll" exports, implemented by the window core.
HRESULT CreateShellItem(LPCWSTR name, REFIID iid, void** item);
}  // namespace qw
