// The common file dialog of MFC over the system's (win32/commdlg.h),
// answered by the scripted user there.
#pragma once

#include <string>

#include "mfc/afxwin.h"
#include "win32/commdlg.h"

// A position in a list of MFC, as GetNextPathName walks it.
typedef struct __POSITION* POSITION;

class CFileDialog {
 public:
  // `filter` is MFC's form: "description|pattern|...||".
  explicit CFileDialog(BOOL openFileDialog, LPCWSTR defaultExtension = nullptr, LPCWSTR fileName = nullptr,
                       DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCWSTR filter = nullptr,
                       CWnd* parent = nullptr, DWORD size = 0, BOOL vistaStyle = TRUE);
  virtual ~CFileDialog() = default;
  CFileDialog(const CFileDialog&) = delete;
  CFileDialog& operator=(const CFileDialog&) = delete;

  // IDOK when the user confirmed a name, IDCANCEL otherwise.
  virtual INT_PTR DoModal();
  std::u16string GetPathName() const { return m_fileBuffer.c_str(); }
  std::u16string GetFileName() const;
  // The chosen files one by one (several with OFN_ALLOWMULTISELECT): the
  // position starts at GetStartPosition and is null after the last.
  POSITION GetStartPosition() const;
  std::u16string GetNextPathName(POSITION& position) const;
  // Gives the dialog a buffer of `length` characters for the chosen names.
  void SetFileBufferLength(size_t length);

  OPENFILENAMEW m_ofn{};

 private:
  BOOL m_open;
  std::u16string m_filter;      // NUL-separated, as the system takes it
  std::u16string m_defaultExt;  // kept for m_ofn.lpstrDefExt
  std::u16string m_fileBuffer;  // the name in and out
};
