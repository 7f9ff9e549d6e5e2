// The common Open and Color dialogs on the window core's own templates.

#include "win32/commdlg.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "win32/dialog.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/shobjidl.h"
#include "win32/text.h"

namespace {

constexpr int kHookTemplate = 1539;  // the blank child dialog a hook runs in

thread_local DWORD t_lastError = 0;

struct Entry {
  std::u16string name;
  bool folder = false;
};

struct OpenRun {
  OPENFILENAMEW* ofn = nullptr;
  std::u16string folder;
  std::vector<Entry> entries;
  std::u16string selection;  // the chosen entry's full path
  std::u16string accepted;   // what OK accepted
  std::u16string final;      // the dialog's file path when it went
  HWND hook = nullptr;
};

bool Exists(const std::u16string& path, bool* folder) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == 0xFFFFFFFFu) return false;
  if (folder) *folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return true;
}

std::u16string Join(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty()) return name;
  return folder.back() == u'\\' ? folder + name : folder + u"\\" + name;
}

bool IsAbsolute(const std::u16string& name) { return name.size() > 1 && name[1] == u':'; }

// "*" and "?" of a filter pattern, without regard to case.
bool Matches(std::u16string_view pattern, std::u16string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern[0] == u'*') {
    for (size_t skip = 0; skip <= name.size(); ++skip)
      if (Matches(pattern.substr(1), name.substr(skip))) return true;
    return false;
  }
  if (name.empty()) return false;
  if (pattern[0] != u'?' && qw::FoldCase(pattern[0]) != qw::FoldCase(name[0])) return false;
  return Matches(pattern.substr(1), name.substr(1));
}

// The patterns of the chosen filter ("a;b").
std::vector<std::u16string> Patterns(const OPENFILENAMEW* ofn) {
  std::vector<std::u16string> patterns;
  if (!ofn->lpstrFilter) return {u"*"};
  const WCHAR* p = ofn->lpstrFilter;
  for (DWORD index = 1; *p; ++index) {
    const std::u16string name(p);
    p += name.size() + 1;
    const std::u16string patternList(p);
    p += patternList.size() + 1;
    if (index == std::max<DWORD>(1, ofn->nFilterIndex)) {
      size_t start = 0;
      for (size_t semi = patternList.find(u';'); ; semi = patternList.find(u';', start)) {
        patterns.emplace_back(patternList.substr(start, semi == std::u16string::npos ? std::u16string::npos : semi - start));
        if (semi == std::u16string::npos) break;
        start = semi + 1;
      }
      break;
    }
  }
  return patterns;
}

void Refill(HWND dialog, OpenRun& run) {
  run.entries.clear();
  run.selection.clear();
  std::string native;
  if (qw::WinPathToNative(run.folder, &native)) {
    std::error_code ec;
    std::vector<Entry> folders, files;
    const std::vector<std::u16string> patterns = Patterns(run.ofn);
    for (const auto& e : std::filesystem::directory_iterator(native, ec)) {
      const std::u16string name = qw::Utf8ToWide(e.path().filename().string());
      std::error_code typeError;
      if (e.is_directory(typeError)) {
        folders.push_back({name, true});
      } else if (std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return Matches(p, name); })) {
        files.push_back({name, false});
      }
    }
    auto byName = [](const Entry& a, const Entry& b) { return qw::CompareNoCase(a.name, b.name) < 0; };
    std::sort(folders.begin(), folders.end(), byName);
    std::sort(files.begin(), files.end(), byName);
    run.entries = folders;
    run.entries.insert(run.entries.end(), files.begin(), files.end());
  }
  HWND list = GetDlgItem(dialog, lst1);
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
  for (const Entry& e : run.entries) SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(e.name.c_str()));
  SetDlgItemTextW(dialog, cmb2, run.folder.c_str());
}

void NotifyHook(HWND dialog, OpenRun& run, UINT code) {
  if (!run.hook) return;
  OFNOTIFYW notify{{dialog, 0, code}, run.ofn, nullptr};
  SendMessageW(run.hook, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notify));
}

std::u16string BoxText(HWND dialog, int id) {
  HWND box = GetDlgItem(dialog, id);
  if (!box) return {};
  const int n = GetWindowTextLengthW(box);
  std::u16string text(static_cast<size_t>(n) + 1, u'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(box, text.data(), n + 1)));
  return text;
}

// What the dialog would open now: the typed name, else the chosen entry,
// else the folder itself.
std::u16string CurrentPath(HWND dialog, const OpenRun& run) {
  const std::u16string name(qw::Trim(BoxText(dialog, cmb13)));
  if (!name.empty()) return IsAbsolute(name) ? name : Join(run.folder, name);
  return run.selection.empty() ? run.folder : run.selection;
}

INT_PTR Answer(HWND dialog, LRESULT value) {
  SetWindowLongPtrW(dialog, DWLP_MSGRESULT, value);
  return TRUE;
}

// Copies into a caller's buffer of `size` characters; the size needed
// (with the terminator) either way, nothing copied when it does not fit.
LRESULT CopyOut(const std::u16string& text, WPARAM size, LPARAM buffer) {
  const size_t needed = text.size() + 1;
  if (buffer && size >= needed) std::memcpy(reinterpret_cast<LPWSTR>(buffer), text.c_str(), needed * sizeof(WCHAR));
  return static_cast<LRESULT>(needed);
}

INT_PTR OpenProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* run = reinterpret_cast<OpenRun*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG: {
      SetWindowLongPtrW(dialog, DWLP_USER, lParam);
      run = reinterpret_cast<OpenRun*>(lParam);
      OPENFILENAMEW* ofn = run->ofn;
      if (ofn->lpstrTitle) SetWindowTextW(dialog, ofn->lpstrTitle);
      run->folder = ofn->lpstrInitialDir && *ofn->lpstrInitialDir ? ofn->lpstrInitialDir : u"C:\\";
      for (const WCHAR* p = ofn->lpstrFilter; p && *p;) {
        SendDlgItemMessageW(dialog, cmb1, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(p));
        p += qw::WideLen(p) + 1;
        p += qw::WideLen(p) + 1;
      }
      SendDlgItemMessageW(dialog, cmb1, CB_SETCURSEL, std::max<DWORD>(1, ofn->nFilterIndex) - 1, 0);
      Refill(dialog, *run);
      if ((ofn->Flags & OFN_ENABLEHOOK) && (ofn->Flags & OFN_EXPLORER) && ofn->lpfnHook) {
        run->hook = CreateDialogParamW(qw::SystemDialogsModule(), MAKEINTRESOURCEW(kHookTemplate), dialog,
                                       reinterpret_cast<DLGPROC>(ofn->lpfnHook), reinterpret_cast<LPARAM>(ofn));
        NotifyHook(dialog, *run, CDN_INITDONE);
      }
      return TRUE;
    }
    case CDM_GETFILEPATH:
      return run ? Answer(dialog, CopyOut(CurrentPath(dialog, *run), wParam, lParam)) : FALSE;
    case CDM_GETFOLDERPATH:
      return run ? Answer(dialog, CopyOut(run->folder, wParam, lParam)) : FALSE;
    case CDM_GETSPEC:
      return Answer(dialog, CopyOut(BoxText(dialog, cmb13), wParam, lParam));
    case CDM_HIDECONTROL:
      ShowWindow(GetDlgItem(dialog, static_cast<int>(wParam)), SW_HIDE);
      return Answer(dialog, 0);
    case CDM_SETCONTROLTEXT:
      // edt1 stands for the file name box, as in every explorer-style dialog.
      SetDlgItemTextW(dialog, static_cast<int>(wParam) == edt1 ? cmb13 : static_cast<int>(wParam),
                      reinterpret_cast<LPCWSTR>(lParam));
      return Answer(dialog, 0);
    case WM_COMMAND: {
      if (!run) return FALSE;
      const int id = LOWORD(wParam);
      const int code = HIWORD(wParam);
      if (id == lst1 && (code == LBN_SELCHANGE || code == LBN_DBLCLK)) {
        const int index = static_cast<int>(SendDlgItemMessageW(dialog, lst1, LB_GETCURSEL, 0, 0));
        if (index < 0 || index >= static_cast<int>(run->entries.size())) return TRUE;
        const Entry entry = run->entries[static_cast<size_t>(index)];
        if (code == LBN_SELCHANGE) {
          run->selection = Join(run->folder, entry.name);
          if (!entry.folder) SetDlgItemTextW(dialog, cmb13, entry.name.c_str());
          NotifyHook(dialog, *run, CDN_SELCHANGE);
        } else if (entry.folder) {
          run->folder = Join(run->folder, entry.name);
          Refill(dialog, *run);
          NotifyHook(dialog, *run, CDN_FOLDERCHANGE);
        }
        return TRUE;
      }
      if (id == IDOK) {
        const std::u16string path = CurrentPath(dialog, *run);
        bool folder = false;
        const bool exists = Exists(path, &folder);
        if (exists && folder) {
          // A folder is opened, not returned.
          run->folder = path;
          SetDlgItemTextW(dialog, cmb13, u"");
          Refill(dialog, *run);
          NotifyHook(dialog, *run, CDN_FOLDERCHANGE);
          return TRUE;
        }
        if (!exists && (run->ofn->Flags & OFN_FILEMUSTEXIST)) return TRUE;
        run->accepted = path;
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      if (id == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    }
    case WM_DESTROY:
      if (run) run->final = CurrentPath(dialog, *run);
      return FALSE;
    default:
      return FALSE;
  }
}

INT_PTR ColorProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* choose = reinterpret_cast<CHOOSECOLORW*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG: {
      SetWindowLongPtrW(dialog, DWLP_USER, lParam);
      choose = reinterpret_cast<CHOOSECOLORW*>(lParam);
      const COLORREF start = (choose->Flags & CC_RGBINIT) ? choose->rgbResult : 0;
      const int values[] = {GetRValue(start), GetGValue(start), GetBValue(start)};
      const int boxes[] = {COLOR_RED_BOX, COLOR_GREEN_BOX, COLOR_BLUE_BOX};
      for (int i = 0; i < 3; ++i) SetDlgItemTextW(dialog, boxes[i], qw::Utf8ToWide(std::to_string(values[i])).c_str());
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK && choose) {
        int values[3] = {};
        const int boxes[] = {COLOR_RED_BOX, COLOR_GREEN_BOX, COLOR_BLUE_BOX};
        for (int i = 0; i < 3; ++i) {
          const std::u16string text(qw::Trim(BoxText(dialog, boxes[i])));
          if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), [](WCHAR c) {
                return c >= u'0' && c <= u'9';
              }))
            return TRUE;  // not a number from 0 to 255: the dialog stays
          values[i] = std::stoi(qw::WideToUtf8(text));
          if (values[i] > 255) return TRUE;
        }
        choose->rgbResult = RGB(values[0], values[1], values[2]);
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

struct BoxRun {
  LPCWSTR text;
  LPCWSTR caption;
  UINT type;
};

INT_PTR BoxProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      const auto* run = reinterpret_cast<const BoxRun*>(lParam);
      SetWindowTextW(dialog, run->caption ? run->caption : u"Error");
      SetDlgItemTextW(dialog, qw::kMessageBoxText, run->text ? run->text : u"");
      const UINT icon = run->type & 0xF0u;
      SetDlgItemTextW(dialog, qw::kMessageBoxIcon,
                      icon == MB_ICONERROR         ? u"error"
                      : icon == MB_ICONQUESTION    ? u"question"
                      : icon == MB_ICONEXCLAMATION ? u"exclamation"
                      : icon == MB_ICONINFORMATION ? u"information"
                                                   : u"");
      const UINT buttons = run->type & 0xFu;
      const bool ok = buttons == MB_OK || buttons == MB_OKCANCEL;
      const bool yesNo = buttons == MB_YESNO || buttons == MB_YESNOCANCEL;
      const bool cancel = buttons == MB_OKCANCEL || buttons == MB_YESNOCANCEL;
      ShowWindow(GetDlgItem(dialog, IDOK), ok ? SW_SHOW : SW_HIDE);
      ShowWindow(GetDlgItem(dialog, IDYES), yesNo ? SW_SHOW : SW_HIDE);
      ShowWindow(GetDlgItem(dialog, IDNO), yesNo ? SW_SHOW : SW_HIDE);
      ShowWindow(GetDlgItem(dialog, IDCANCEL), cancel ? SW_SHOW : SW_HIDE);
      return TRUE;
    }
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      if (id == IDOK || id == IDCANCEL || id == IDYES || id == IDNO) {
        EndDialog(dialog, id);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

extern "C" {

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  BoxRun run{text, caption, type};
  const INT_PTR answer = DialogBoxParamW(qw::SystemDialogsModule(), MAKEINTRESOURCEW(qw::kMessageBoxTemplate), owner,
                                         &BoxProc, reinterpret_cast<LPARAM>(&run));
  // A box nobody answered was cancelled (or, with OK alone, closed).
  if (answer == IDCANCEL && (type & 0xFu) == MB_OK) return IDOK;
  return answer == -1 ? 0 : static_cast<int>(answer);
}

BOOL GetOpenFileNameW(OPENFILENAMEW* ofn) {
  t_lastError = 0;
  if (!ofn || ofn->lStructSize < sizeof(OPENFILENAMEW)) {
    t_lastError = CDERR_DIALOGFAILURE;
    return FALSE;
  }
  OpenRun run;
  run.ofn = ofn;
  const INT_PTR answer = DialogBoxParamW(qw::SystemDialogsModule(), MAKEINTRESOURCEW(qw::kOpenFileTemplate),
                                         ofn->hwndOwner, &OpenProc, reinterpret_cast<LPARAM>(&run));
  if (answer == -1) {
    t_lastError = CDERR_DIALOGFAILURE;
    return FALSE;
  }
  if (answer != IDOK) return FALSE;
  const std::u16string path = run.accepted.empty() ? run.final : run.accepted;
  if (ofn->lpstrFile) {
    if (path.size() + 1 > ofn->nMaxFile) {
      t_lastError = FNERR_BUFFERTOOSMALL;
      return FALSE;
    }
    std::memcpy(ofn->lpstrFile, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    const size_t slash = path.rfind(u'\\');
    ofn->nFileOffset = static_cast<WORD>(slash == std::u16string::npos ? 0 : slash + 1);
  }
  return TRUE;
}

BOOL ChooseColorW(CHOOSECOLORW* choose) {
  t_lastError = 0;
  if (!choose || choose->lStructSize < sizeof(CHOOSECOLORW)) {
    t_lastError = CDERR_DIALOGFAILURE;
    return FALSE;
  }
  const INT_PTR answer = DialogBoxParamW(qw::SystemDialogsModule(), MAKEINTRESOURCEW(qw::kChooseColorTemplate),
                                         choose->hwndOwner, &ColorProc, reinterpret_cast<LPARAM>(choose));
  if (answer == -1) t_lastError = CDERR_DIALOGFAILURE;
  return answer == IDOK ? TRUE : FALSE;
}

DWORD CommDlgExtendedError() { return t_lastError; }

}  // extern "C"
