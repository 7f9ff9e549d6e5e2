/*
 * Fills in the system's file dialog record, runs the open or save dialog and takes the chosen
 * paths out of the buffer it leaves behind. The record holds bare pointers into strings owned by
 * the same object, so whatever replaces one of those strings must set its pointer again. A larger
 * buffer has to be asked for before DoModal, as the change clears the contents; the paths are
 * walked afterwards.
 */
#include "mfc/afxdlgs.h"

#include <algorithm>

namespace {
constexpr size_t kFileBufferLength = 1040;
}  // namespace

CFileDialog::CFileDialog(BOOL openFileDialog, LPCWSTR defaultExtension, LPCWSTR fileName, DWORD flags,
                         LPCWSTR filter, CWnd* parent, DWORD size, BOOL /*vistaStyle: one look here*/)
    : m_open(openFileDialog) {
  m_ofn.lStructSize = size ? size : sizeof(OPENFILENAMEW);
  m_ofn.hwndOwner = parent ? parent->GetSafeHwnd() : nullptr;
  m_ofn.Flags = flags | OFN_EXPLORER;
  if (defaultExtension) {
    m_defaultExt = defaultExtension;
    m_ofn.lpstrDefExt = m_defaultExt.c_str();
  }
  m_fileBuffer.assign(kFileBufferLength, u'\0');
  if (fileName) {
    const std::u16string name(fileName);
    name.copy(m_fileBuffer.data(), std::min(name.size(), kFileBufferLength - 1));
  }
  m_ofn.lpstrFile = m_fileBuffer.data();
  m_ofn.nMaxFile = static_cast<DWORD>(kFileBufferLength);
  if (filter) {
    m_filter = filter;
    // The system wants zero-separated pairs closed by an empty string. "Text|*.txt" becomes Text,
    // zero, *.txt, zero, and the terminator of c_str() supplies the closing zero.
    for (auto& c : m_filter) {
      if (c == u'|') c = u'\0';
    }
    m_filter.push_back(u'\0');
    m_ofn.lpstrFilter = m_filter.c_str();
  }
}

INT_PTR CFileDialog::DoModal() {
  // The owner is disabled while the dialog is up, as for any modal dialog.
  HWND owner = m_ofn.hwndOwner;
  // An owner that was already disabled is not enabled afterwards.
  const bool wasEnabled = owner && IsWindowEnabled(owner);
  if (wasEnabled) EnableWindow(owner, FALSE);
  const BOOL confirmed = m_open ? GetOpenFileNameW(&m_ofn) : GetSaveFileNameW(&m_ofn);
  if (wasEnabled) EnableWindow(owner, TRUE);
  return confirmed ? IDOK : IDCANCEL;
}

// Drops any preset file name along with the old buffer.
void CFileDialog::SetFileBufferLength(size_t length) {
  m_fileBuffer.assign(std::max<size_t>(length, 2), u'\0');
  m_ofn.lpstrFile = m_fileBuffer.data();
  m_ofn.nMaxFile = static_cast<DWORD>(m_fileBuffer.size());
}

// A position is the offset of the next name in the buffer, plus one.
POSITION CFileDialog::GetStartPosition() const {
  return m_fileBuffer[0] ? reinterpret_cast<POSITION>(static_cast<uintptr_t>(1)) : nullptr;
}

std::u16string CFileDialog::GetNextPathName(POSITION& position) const {
  // For a folder of four characters followed by a.txt and b.txt, nFileOffset is 5. Position 1
  // gives offset 0, which moves to 5 and yields a.txt; the next name is at 11, so position becomes
  // 12. After b.txt the buffer holds a zero at 17, and position becomes null.
  size_t at = reinterpret_cast<uintptr_t>(position) - 1;
  const std::u16string first(m_fileBuffer.c_str());
  const bool several = (m_ofn.Flags & OFN_ALLOWMULTISELECT) && m_ofn.nFileOffset > 0 &&
                       m_fileBuffer[m_ofn.nFileOffset - 1] == u'\0';
  if (!several) {
    position = nullptr;
    return first;
  }
  if (at == 0) at = m_ofn.nFileOffset;
  const std::u16string name(m_fileBuffer.c_str() + at);
  const size_t next = at + name.size() + 1;
  position = next < m_fileBuffer.size() && m_fileBuffer[next] ? reinterpret_cast<POSITION>(static_cast<uintptr_t>(next + 1))
                                                              : nullptr;
  return first + u"\\" + name;
}

std::u16string CFileDialog::GetFileName() const {
  const std::u16string path = GetPathName();
  const size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}
