/*
 * Lets the user pick a folder, first with the shell's item dialog and, when that cannot be set up,
 * with the older open-file dialog reshaped through a hook. Both put the path in m_chosenFolder,
 * but only the result 1 says that the user chose it. In the older dialog the object travels as
 * lCustData to HookProc, which stores it with the window and puts DialogProc in front of the
 * window's own procedure. The object must therefore outlive the dialog.
 */
#include "controls/FolderPicker.h"

#include <vector>

#include "shell/HostHft.h"
#include "win32/commdlg.h"
#include "win32/dialog.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/shobjidl.h"
#include "win32/text.h"

namespace {

// Each part ends with a null, and the literal's own terminator ends the list. The pattern has no
// wildcard, so ordinary files drop out of the view while folders remain.
constexpr WCHAR kFilter[] = u"Folders Only\0zzzzzzzzz.zzzzzzzzzzzzzzzzzzzzzz\0";
constexpr WCHAR kFolderNameLabel[] = u"Folder Name:";
constexpr WCHAR kMissingFolder[] = u"%s doesn't exist!\r\nPlease choose again!";
constexpr WCHAR kWarning[] = u"Warning";
constexpr int kFileNameBox = 1148;

bool Fits(const std::u16string& path) { return path.size() <= CXFolderDlg::kMaxPath; }

// The dialog's path of the moment, of any length the platform takes.
std::u16string FilePath(HWND dialog) {
  std::vector<WCHAR> buffer(CXFolderDlg::kMaxPath + 1, 0);
  const LRESULT needed = SendMessageW(dialog, CDM_GETFILEPATH, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()));
  // The message returns the size needed, terminator included, or a negative value on failure. A
  // path that did not fit counts as none, so no shortened path gets out.
  if (needed <= 0 || static_cast<size_t>(needed) > buffer.size()) return {};
  return std::u16string(buffer.data());
}

std::u16string LastComponent(const std::u16string& path) {
  const size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

std::u16string WithoutLastComponent(const std::u16string& path) {
  const size_t slash = path.find_last_of(u"\\/");
  if (slash == std::u16string::npos) return {};
  // A drive root keeps its slash: "C:\Docs" gives "C:\", because "C:" alone means the current
  // folder of that drive. "C:\a\b" gives "C:\a".
  return slash == 2 && path.size() > 1 && path[1] == u':' ? path.substr(0, 3) : path.substr(0, slash);
}

std::u16string Append(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty()) return name;
  return folder.back() == u'\\' ? folder + name : folder + u"\\" + name;
}

bool IsDirectory(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // The failure value has the directory bit set as well, so it is ruled out first.
  return attributes != 0xFFFFFFFFu && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

CXFolderDlg::CXFolderDlg(const WCHAR* initialFolder) {
  // A folder that is too long is ignored, and the dialogs then open without a starting folder.
  if (initialFolder && qw::WideLen(initialFolder) <= kMaxPath) m_initialFolder = initialFolder;
}

CXFolderDlg::~CXFolderDlg() {
  if (m_shell) FreeLibrary(m_shell);
}

int CXFolderDlg::Browse(HWND owner) {
  const int result = BrowseWithItemDialog(owner);
  // Only -1, for a dialog that could not be set up, leads on to the older one. A cancel is 2 and
  // ends here, so the user is not asked twice.
  if (result > 0) return result;
  return BrowseWithOpenDialog(owner);
}

int CXFolderDlg::BrowseWithItemDialog(HWND owner) {
  IFileOpenDialog* dialog = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_ALL, IID_IFileOpenDialog,
                              reinterpret_cast<void**>(&dialog))) ||
      !dialog)
    return -1;
  if (!m_shell) m_shell = HostAppLoadSystemLibrary(u"shell32.dll");
  if (!m_shell) {
    dialog->Release();
    return -1;
  }
  IShellItem* folder = nullptr;
  if (!m_initialFolder.empty()) {
    const auto create =
        reinterpret_cast<SHCreateItemFromParsingNameProc>(GetProcAddress(m_shell, "SHCreateItemFromParsingName"));
    // A starting folder that cannot be made into a shell item is skipped; the dialog still opens.
    if (create && SUCCEEDED(create(m_initialFolder.c_str(), nullptr, IID_IShellItem, reinterpret_cast<void**>(&folder))))
      dialog->SetFolder(folder);
  }
  dialog->SetOptions(FOS_PICKFOLDERS);
  int result = 2;
  if (dialog->Show(owner) == S_OK) {
    IShellItem* item = nullptr;
    if (SUCCEEDED(dialog->GetResult(&item)) && item) {
      result = 1;
      LPWSTR path = nullptr;
      if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) {
        const std::u16string chosen(path);
        if (Fits(chosen))
          m_chosenFolder = chosen;
        else
          result = 2;  // refused rather than cut
      }
      CoTaskMemFree(path);
      item->Release();
    }
  }
  if (folder) folder->Release();
  dialog->Release();
  return result;
}

int CXFolderDlg::BrowseWithOpenDialog(HWND owner) {
  // The result buffer holds any path the platform takes, so a long folder
  // never fails the dialog.
  std::vector<WCHAR> file(kMaxPath + 1, 0);
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = kFilter;
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrInitialDir = m_initialFolder.empty() ? nullptr : m_initialFolder.c_str();
  ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_ENABLEHOOK;
  ofn.lCustData = reinterpret_cast<LPARAM>(this);
  ofn.lpfnHook = &CXFolderDlg::HookProc;
  // The folder is taken from m_chosenFolder and not from lpstrFile, as DialogProc stores it and
  // ends the dialog itself.
  return GetOpenFileNameW(&ofn) && !m_chosenFolder.empty() ? 1 : 2;
}

UINT_PTR CXFolderDlg::HookProc(HWND hook, UINT message, WPARAM, LPARAM lParam) {
  if (message != WM_NOTIFY || !lParam) return 0;
  const auto* notify = reinterpret_cast<const OFNOTIFYW*>(lParam);
  auto* picker = reinterpret_cast<CXFolderDlg*>(notify->lpOFN ? notify->lpOFN->lCustData : 0);
  // With OFN_EXPLORER the hook gets a child window; the dialog with the controls is its parent.
  HWND dialog = GetParent(hook);
  if (!picker || !dialog) return 0;
  switch (notify->hdr.code) {
    case CDN_INITDONE: {
      for (int id : {stc2, cmb1, edt1, chx1}) SendMessageW(dialog, CDM_HIDECONTROL, static_cast<WPARAM>(id), 0);
      SendMessageW(dialog, CDM_SETCONTROLTEXT, stc3, reinterpret_cast<LPARAM>(kFolderNameLabel));
      RECT r;
      GetWindowRect(dialog, &r);
      SetWindowPos(dialog, nullptr, 0, 0, r.right - r.left, r.bottom - r.top - 30,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      // Set before the procedure is replaced, because DialogProc finds the object here and passes
      // no message on without it.
      SetWindowLongPtrW(dialog, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(picker));
      picker->m_previousProc = reinterpret_cast<WNDPROC>(
          SetWindowLongPtrW(dialog, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CXFolderDlg::DialogProc)));
      break;
    }
    case CDN_SELCHANGE: {
      const std::u16string path = FilePath(dialog);
      if (!path.empty()) picker->m_chosenFolder = path;
      SendMessageW(dialog, CDM_SETCONTROLTEXT, edt1, reinterpret_cast<LPARAM>(LastComponent(path).c_str()));
      break;
    }
    case CDN_FOLDERCHANGE:
      SendMessageW(dialog, CDM_SETCONTROLTEXT, edt1, reinterpret_cast<LPARAM>(u""));
      break;
    default:
      break;
  }
  return 0;
}

LRESULT CXFolderDlg::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* picker = reinterpret_cast<CXFolderDlg*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
  if (!picker) return -1;
  // wParam is compared whole, so its high word must be 0, as for a button click. This branch never
  // calls the previous procedure, which would treat OK as the choice of a file.
  if (message == WM_COMMAND && wParam == IDOK) {
    std::u16string path = FilePath(dialog);
    std::u16string name(GetWindowTextLengthW(GetDlgItem(dialog, kFileNameBox)) + 1, u'\0');
    name.resize(static_cast<size_t>(GetDlgItemTextW(dialog, kFileNameBox, name.data(), static_cast<int>(name.size()))));
    // A typed name replaces the path's last part; no name keeps the folder
    // the dialog is in (rather than its parent).
    if (!name.empty() && !qw::EqualsNoCase(name, LastComponent(path))) path = Append(WithoutLastComponent(path), name);
    // With "C:\Docs\Old" selected and "New" typed, the path is now "C:\Docs\New". If that is no
    // folder, the dialog stays open for another try.
    if (!path.empty() && Fits(path) && IsDirectory(path)) {
      picker->m_chosenFolder = path;
      EndDialog(dialog, IDOK);
    } else {
      const std::u16string shown = path.size() > 2000 ? path.substr(0, 2000) + u"..." : path;
      MessageBoxW(dialog, qw::FormatWide(kMissingFolder, shown.c_str()).c_str(), kWarning, MB_ICONEXCLAMATION);
    }
    return 0;
  }
  return CallWindowProcW(picker->m_previousProc, dialog, message, wParam, lParam);
}
