// Lets the user choose a folder: the shell's item dialog in folder mode,
// or, where that cannot be made, the Open dialog adapted to show and accept
// folders only. A plain object on the caller's stack for one run.
#pragma once

#include <string>

#include "win32/window.h"

class CXFolderDlg {
 public:
  // The longest path the platform takes (in characters, without the
  // terminator); longer ones are refused, never cut.
  static constexpr size_t kMaxPath = 32767;

  explicit CXFolderDlg(const WCHAR* initialFolder);
  virtual ~CXFolderDlg();
  CXFolderDlg(const CXFolderDlg&) = delete;
  CXFolderDlg& operator=(const CXFolderDlg&) = delete;

  // 1 when a folder was chosen (in m_chosenFolder), 2 otherwise.
  int Browse(HWND owner);
  // 1 chosen, 2 cancelled or failed after the dialog was shown, -1 when the
  // item dialog cannot be used.
  int BrowseWithItemDialog(HWND owner);

  std::u16string m_initialFolder;
  WNDPROC m_previousProc = nullptr;  // of the fallback dialog while it is subclassed
  std::u16string m_chosenFolder;     // empty until a folder is chosen
  HMODULE m_shell = nullptr;         // "shell32.dll", loaded through the host

 private:
  int BrowseWithOpenDialog(HWND owner);
  static UINT_PTR HookProc(HWND hook, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
};
