// COM objects of the system: shell items and the item dialog, whose user is
// the scripted user (a modal dialog of the window core's own templates).

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "win32/dialog.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/shobjidl.h"
#include "win32/text.h"

namespace {

// Raised and lowered by the constructor and destructor of Object, so it counts the objects built
// on that template, whichever thread makes them.
std::atomic<size_t> g_live{0};

// Classes that CoCreateInstance must refuse. SetComClassAvailable edits the list, and mu guards it
// on both sides.
struct Unavailable {
  std::mutex mu;
  std::vector<CLSID> classes;
};
Unavailable& Blocked() {
  static auto* blocked = new Unavailable;
  return *blocked;
}

// Reference counting for the COM classes below. An object starts with one reference, held by its
// creator, and is deleted when the last is released. The destructor is protected, so outside code
// has to go through Release.
template <class Base>
class Object : public Base {
 public:
  Object() { ++g_live; }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because refs_ no longer exists after the delete.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ~Object() override { --g_live; }

 private:
  std::atomic<ULONG> refs_{1};
};

// An immutable name, either a file system path or a virtual "shell:" name, served through
// IShellItem.
class ShellItem final : public Object<IShellItem> {
 public:
  explicit ShellItem(std::u16string name) : name_(std::move(name)) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IShellItem) {
      // The pointer handed out carries its own reference, which the caller must release.
      AddRef();
      *out = static_cast<IShellItem*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetDisplayName(SIGDN kind, LPWSTR* name) override {
    if (!name) return E_POINTER;
    *name = nullptr;
    // Searching back from position 0 can match only at the start, and lowering the case first
    // makes "Shell:Desktop" count as virtual. Such a name has no file system path, so that kind is
    // refused.
    const bool virtualFolder = qw::ToLower(name_).rfind(u"shell:", 0) == 0;
    if (kind == SIGDN_FILESYSPATH && virtualFolder) return E_INVALIDARG;
    // The caller owns the copy and frees it with CoTaskMemFree. The extra unit holds the null.
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((name_.size() + 1) * sizeof(WCHAR)));
    if (!copy) return E_OUTOFMEMORY;
    std::memcpy(copy, name_.c_str(), (name_.size() + 1) * sizeof(WCHAR));
    *name = copy;
    return S_OK;
  }
  const std::u16string& Name() const { return name_; }

 private:
  std::u16string name_;
};

// The state of one Show, handed to the dialog's procedure.
struct PickerRun {
  std::u16string folder;  // shown first
  DWORD options = 0;
  std::u16string chosen;
  bool picked = false;
};

bool IsFolder(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // The failure value has all bits set, so without the first test a missing path would pass as a
  // directory.
  return attributes != 0xFFFFFFFFu && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::u16string BoxText(HWND dialog, int id) {
  HWND box = GetDlgItem(dialog, id);
  const int n = box ? GetWindowTextLengthW(box) : 0;
  // One unit more than the length leaves room for the null that GetWindowTextW writes. For "C:\A"
  // the buffer is 5 units, then cut to the 4 reported as copied.
  std::u16string text(static_cast<size_t>(n) + 1, u'\0');
  if (box) text.resize(static_cast<size_t>(GetWindowTextW(box, text.data(), n + 1)));
  else text.clear();
  return text;
}

// Dialog procedure shared by SHBrowseForFolderW and FileOpenDialog::Show. The caller's PickerRun
// arrives with WM_INITDIALOG and is kept in DWLP_USER. It lives on the caller's stack, which is
// enough because DialogBoxParamW returns only after the dialog has ended.
INT_PTR PickerProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* run = reinterpret_cast<PickerRun*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(dialog, DWLP_USER, lParam);
      SetDlgItemTextW(dialog, qw::kFolderPickerPathBox, reinterpret_cast<PickerRun*>(lParam)->folder.c_str());
      return TRUE;
    case WM_COMMAND:
      // The run pointer is null until WM_INITDIALOG has stored it.
      if (LOWORD(wParam) == IDOK && run) {
        const std::u16string path(qw::TrimRight(qw::Trim(BoxText(dialog, qw::kFolderPickerPathBox)), u"\\"));
        const bool virtualFolder = qw::ToLower(path).rfind(u"shell:", 0) == 0;
        // A folder picker takes only folders that exist (or virtual ones).
        if (path.empty() || (!virtualFolder && (run->options & FOS_PICKFOLDERS) && !IsFolder(path))) return TRUE;
        run->chosen = path;
        run->picked = true;
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

// Runs the folder picker and returns the chosen path as a null-terminated string behind the
// LPITEMIDLIST type, not as a real item list. SHGetPathFromIDListW reads that form back, and the
// caller frees it with CoTaskMemFree.
extern "C" LPITEMIDLIST SHBrowseForFolderW(BROWSEINFOW* info) {
  if (!info) return nullptr;
  PickerRun run;
  run.options = FOS_PICKFOLDERS | FOS_PATHMUSTEXIST;
  const INT_PTR answer = DialogBoxParamW(qw::SystemDialogsModule(), MAKEINTRESOURCEW(qw::kFolderPickerTemplate),
                                         info->hwndOwner, &PickerProc, reinterpret_cast<LPARAM>(&run));
  if (answer != IDOK || !run.picked) return nullptr;
  const std::u16string& path = run.chosen;
  if (info->pszDisplayName) {
    const size_t slash = path.find_last_of(u'\\');
    // The display name is the last part of the path: "C:\Data\Photos" gives "Photos", and a name
    // without a backslash is used whole.
    const std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
    // The caller's buffer must hold MAX_PATH units. Longer names are cut to leave one for the
    // null.
    const size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
    std::memcpy(info->pszDisplayName, name.c_str(), n * sizeof(WCHAR));
    info->pszDisplayName[n] = 0;
  }
  auto* list = static_cast<WCHAR*>(CoTaskMemAlloc((path.size() + 1) * sizeof(WCHAR)));
  if (!list) return nullptr;
  std::memcpy(list, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  return reinterpret_cast<LPITEMIDLIST>(list);
}

extern "C" BOOL SHGetPathFromIDListW(LPCITEMIDLIST list, LPWSTR path) {
  if (!list || !path) return FALSE;
  // Works only on lists in the form SHBrowseForFolderW makes, since it reads units up to a null.
  const std::u16string text(reinterpret_cast<const WCHAR*>(list));
  // A path that would not fit in MAX_PATH units with its null is refused, not cut.
  if (text.size() >= MAX_PATH) return FALSE;
  std::memcpy(path, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

namespace {

// SetOptions and SetFolder store what the next Show hands to the picker. Show keeps the choice in
// result_, and GetResult gives it out.
class FileOpenDialog final : public Object<IFileOpenDialog> {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IFileDialog || iid == IID_IFileOpenDialog) {
      AddRef();
      *out = static_cast<IFileOpenDialog*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT Show(HWND owner) override {
    // The old result goes first, so after a cancelled or failed Show, GetResult reports
    // E_UNEXPECTED instead of an earlier choice.
    if (result_) {
      result_->Release();
      result_ = nullptr;
    }
    PickerRun run;
    run.folder = folder_;
    run.options = options_;
    const INT_PTR answer = DialogBoxParamW(qw::SystemDialogsModule(), MAKEINTRESOURCEW(qw::kFolderPickerTemplate),
                                           owner, &PickerProc, reinterpret_cast<LPARAM>(&run));
    // DialogBoxParamW returns -1 when it could not run the dialog, which callers must be able to
    // tell from a cancel.
    if (answer == -1) return E_FAIL;
    if (answer != IDOK || !run.picked) return HRESULT_FROM_WIN32(ERROR_CANCELLED);
    // The dialog holds the item's first reference until the next Show or its own destruction.
    result_ = new ShellItem(run.chosen);
    return S_OK;
  }
  HRESULT SetOptions(DWORD options) override {
    options_ = options;
    return S_OK;
  }
  HRESULT GetOptions(DWORD* options) override {
    if (!options) return E_POINTER;
    *options = options_;
    return S_OK;
  }
  HRESULT SetFolder(IShellItem* folder) override {
    if (!folder) return E_INVALIDARG;
    LPWSTR path = nullptr;
    // A virtual ShellItem refuses this kind, so folder_ keeps its earlier value and the call still
    // succeeds.
    if (SUCCEEDED(folder->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) folder_ = path;
    CoTaskMemFree(path);
    return S_OK;
  }
  HRESULT SetTitle(LPCWSTR) override { return S_OK; }
  HRESULT GetResult(IShellItem** item) override {
    if (!item) return E_POINTER;
    *item = result_;
    if (!result_) return E_UNEXPECTED;
    // The caller gets a reference of its own, so the item can outlive the dialog.
    result_->AddRef();
    return S_OK;
  }

 protected:
  ~FileOpenDialog() override {
    if (result_) result_->Release();
  }

 private:
  DWORD options_ = FOS_PATHMUSTEXIST | FOS_FILEMUSTEXIST;
  std::u16string folder_;
  ShellItem* result_ = nullptr;
};

}  // namespace

extern "C" {

HRESULT CoInitializeEx(void*, DWORD) { return S_OK; }
void CoUninitialize() {}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return E_INVALIDARG;
  {
    Unavailable& u = Blocked();
    // The lock ends with this block, so creating the object, which may run other code, happens
    // without it.
    std::lock_guard<std::mutex> lock(u.mu);
    for (const CLSID& c : u.classes)
      if (c == clsid) return REGDB_E_CLASSNOTREG;
  }
  if (!(clsid == CLSID_FileOpenDialog)) return qw::CreateRegisteredInstance(clsid, iid, out);
  auto* dialog = new FileOpenDialog;
  const HRESULT hr = dialog->QueryInterface(iid, out);
  // Drops the creator's reference. After a successful query the count goes from 2 to 1, held by
  // the caller; after a failed one it reaches 0 and the dialog is deleted.
  dialog->Release();
  return hr;
}

// Size 0 is raised to 1 so that null means only that memory ran out.
void* CoTaskMemAlloc(size_t size) { return std::malloc(size ? size : 1); }
void CoTaskMemFree(void* memory) { std::free(memory); }

}  // extern "C"

namespace qw {

// Rebuilds the list without the class, then adds it once if it is to be unavailable, so repeated
// calls leave no duplicates.
void SetComClassAvailable(REFCLSID clsid, bool available) {
  Unavailable& u = Blocked();
  std::lock_guard<std::mutex> lock(u.mu);
  std::vector<CLSID> kept;
  for (const CLSID& c : u.classes)
    if (!(c == clsid)) kept.push_back(c);
  if (!available) kept.push_back(clsid);
  u.classes = kept;
}

size_t LiveComObjects() { return g_live.load(); }

HMODULE SystemDialogsModule() {
  HMODULE module = nullptr;
  // The function's own address identifies the module holding the dialog templates. The reference
  // count is left alone, so callers must not free the handle.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&SystemDialogsModule), &module);
  return module;
}

HRESULT CreateShellItem(LPCWSTR name, REFIID iid, void** item) {
  if (!item) return E_POINTER;
  *item = nullptr;
  if (!name || !*name) return E_INVALIDARG;
  const std::u16string path(name);
  const bool virtualFolder = qw::ToLower(path).rfind(u"shell:", 0) == 0;
  // Virtual names skip this test because they are not files, while other names must exist when the
  // item is made.
  if (!virtualFolder && GetFileAttributesW(name) == 0xFFFFFFFFu) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  auto* shellItem = new ShellItem(path);
  const HRESULT hr = shellItem->QueryInterface(iid, item);
  shellItem->Release();
  return hr;
}

}  // namespace qw
