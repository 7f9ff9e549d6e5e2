// The common Open, Save As and Color dialogs on the window core's own templates.

#include "win32/commdlg.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "win32/dialog.h"
#include "win32/dialog_user.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/shobjidl.h"
#include "win32/text.h"

namespace {

constexpr int kHookTemplate = 1539;  // the blank child dialog a hook runs in

// Set to 0 at the start of each file or color dialog, so FALSE with 0 here means the user
// cancelled and FALSE with another value means a failure. Each thread has its own.
thread_local DWORD t_lastError = 0;

struct Entry {
  std::u16string name;
  bool folder = false;
};

// The state of one showing. It lives on ShowFileDialog's stack while the modal dialog runs, and
// OpenProc reaches it through DWLP_USER, so no pointer to it may outlast the dialog.
struct OpenRun {
  OPENFILENAMEW* ofn = nullptr;
  bool save = false;
  qw::FileDialogRecord record;  // what the user is offered
  std::u16string folder;
  // In the order of the list box rows: a row's index is used directly as an index here.
  std::vector<Entry> entries;
  std::u16string selection;  // the chosen entry's full path
  // Stays empty when something other than the OK branch ends the dialog with IDOK, such as a hook.
  // ShowFileDialog then falls back on `final`.
  std::u16string accepted;   // what OK accepted
  std::vector<std::u16string> acceptedMany;  // several files, with OFN_ALLOWMULTISELECT
  std::u16string final;      // the dialog's file path when it went
  HWND hook = nullptr;
};

// `folder` may be null, and is written only when the path exists. 0xFFFFFFFF is the failure value
// of GetFileAttributesW.
bool Exists(const std::u16string& path, bool* folder) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == 0xFFFFFFFFu) return false;
  if (folder) *folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return true;
}

// Adds a backslash only where one is missing: "C:\\" and "a" give "C:\\a", as the root already
// ends in one.
std::u16string Join(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty()) return name;
  return folder.back() == u'\\' ? folder + name : folder + u"\\" + name;
}

// Looks at the second character alone, so "C:" and "C:\\a" both count.
bool IsAbsolute(const std::u16string& name) { return name.size() > 1 && name[1] == u':'; }

// The folder of a path ("C:\\" for a file at the root); empty without one.
std::u16string FolderOf(const std::u16string& path) {
  const size_t slash = path.rfind(u'\\');
  if (slash == std::u16string::npos) return {};
  // A root keeps its backslash, since "C:" alone would not name the root folder: "C:\\a.txt" gives
  // "C:\\", while "C:\\d\\a.txt" gives "C:\\d".
  return slash == 2 && IsAbsolute(path) ? path.substr(0, 3) : path.substr(0, slash);
}

// The default extension goes to a saved name that has none.
std::u16string WithDefaultExtension(const std::u16string& path, const OPENFILENAMEW* ofn) {
  if (!ofn->lpstrDefExt || !*ofn->lpstrDefExt) return path;
  const size_t slash = path.rfind(u'\\');
  const size_t dot = path.rfind(u'.');
  // A dot counts only after the last backslash. In "C:\\a.b\\c" the dot is at 4 and the backslash
  // at 6, so the name still gets its extension.
  if (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash)) return path;
  return path + u"." + ofn->lpstrDefExt;
}

// "*" and "?" of a filter pattern, without regard to case.
bool Matches(std::u16string_view pattern, std::u16string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern[0] == u'*') {
    // Tries each length the star could cover, from nothing to the whole name. For "*.txt" and
    // "a.TXT", skipping 0 fails on "a" and skipping 1 leaves ".TXT", which matches.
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
  // The filter is a run of zero-terminated pairs, a label and then its patterns, closed by an
  // empty string. Without a filter every name matches. An index past the last pair gives no
  // patterns, so only folders are listed.
  std::vector<std::u16string> patterns;
  if (!ofn->lpstrFilter) return {u"*"};
  const WCHAR* p = ofn->lpstrFilter;
  for (DWORD index = 1; *p; ++index) {
    const std::u16string name(p);
    p += name.size() + 1;
    const std::u16string patternList(p);
    p += patternList.size() + 1;
    // nFilterIndex counts from 1, and 0 is taken as the first pair.
    if (index == std::max<DWORD>(1, ofn->nFilterIndex)) {
      size_t start = 0;
      // Cuts the list at each semicolon: "*.c;*.h" has one at 3, giving "*.c", then `start` is 4
      // and the rest, "*.h", is the last pattern.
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

// Rebuilds `entries`, the list box and the folder box from run.folder, so callers set the folder
// first. The selection is cleared because it named an entry of the old list.
void Refill(HWND dialog, OpenRun& run) {
  run.entries.clear();
  run.selection.clear();
  std::string native;
  if (qw::WinPathToNative(run.folder, &native)) {
    std::error_code ec;
    std::vector<Entry> folders, files;
    const std::vector<std::u16string> patterns = Patterns(run.ofn);
    // With `ec`, a folder that cannot be opened gives an empty range instead of an exception, and
    // the list comes out empty.
    for (const auto& e : std::filesystem::directory_iterator(native, ec)) {
      const std::u16string name = qw::Utf8ToWide(e.path().filename().string());
      std::error_code typeError;
      // Folders pass whatever the filter says, or the user could not move through them. An entry
      // whose type cannot be read is treated as a file.
      if (e.is_directory(typeError)) {
        folders.push_back({name, true});
      } else if (std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return Matches(p, name); })) {
        files.push_back({name, false});
      }
    }
    auto byName = [](const Entry& a, const Entry& b) { return qw::CompareNoCase(a.name, b.name) < 0; };
    std::sort(folders.begin(), folders.end(), byName);
    std::sort(files.begin(), files.end(), byName);
    // Folders come first, then files, each group sorted without regard to case. The list box is
    // filled from this same vector, which keeps rows and indices in step.
    run.entries = folders;
    run.entries.insert(run.entries.end(), files.begin(), files.end());
  }
  HWND list = GetDlgItem(dialog, lst1);
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
  for (const Entry& e : run.entries) SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(e.name.c_str()));
  SetDlgItemTextW(dialog, cmb2, run.folder.c_str());
}

// Tells the hook's child dialog of an event. SendMessageW returns only after the hook has handled
// it, so the notification can live on the stack. Its answer is not used.
void NotifyHook(HWND dialog, OpenRun& run, UINT code) {
  if (!run.hook) return;
  OFNOTIFYW notify{{dialog, 0, code}, run.ofn, nullptr};
  SendMessageW(run.hook, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notify));
}

std::u16string BoxText(HWND dialog, int id) {
  HWND box = GetDlgItem(dialog, id);
  if (!box) return {};
  const int n = GetWindowTextLengthW(box);
  // One extra character makes room for the terminator GetWindowTextW writes. The resize then cuts
  // the text to the count really copied.
  std::u16string text(static_cast<size_t>(n) + 1, u'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(box, text.data(), n + 1)));
  return text;
}

// What the dialog would open now: the typed name, else the chosen entry,
// else the folder itself.
std::u16string CurrentPath(HWND dialog, const OpenRun& run) {
  const std::u16string name(qw::Trim(BoxText(dialog, cmb13)));
  // A typed name wins over the list. A relative one is taken from the folder shown: "a.txt" in
  // "C:\\d" gives "C:\\d\\a.txt".
  if (!name.empty()) return IsAbsolute(name) ? name : Join(run.folder, name);
  return run.selection.empty() ? run.folder : run.selection;
}

// A dialog procedure returns only whether it handled the message. The value SendMessageW should
// give its caller has to go through DWLP_MSGRESULT.
INT_PTR Answer(HWND dialog, LRESULT value) {
  SetWindowLongPtrW(dialog, DWLP_MSGRESULT, value);
  return TRUE;
}

// Copies into a caller's buffer of `size` characters; the size needed
// (with the terminator) either way, nothing copied when it does not fit.
LRESULT CopyOut(const std::u16string& text, WPARAM size, LPARAM buffer) {
  const size_t needed = text.size() + 1;
  // A null buffer asks for the size alone. "C:\\d" needs 5 characters, so a buffer of 4 is left
  // untouched and the caller still gets 5.
  if (buffer && size >= needed) std::memcpy(reinterpret_cast<LPWSTR>(buffer), text.c_str(), needed * sizeof(WCHAR));
  return static_cast<LRESULT>(needed);
}

// Several names in quotes in the name box: each a file that is there, all in
// one folder. True when the dialog took them (and ended).
bool QuotedNames(HWND dialog, OpenRun& run) {
  WCHAR text[32768] = {};
  GetDlgItemTextW(dialog, cmb13, text, 32768);
  const std::u16string box(text);
  std::vector<std::u16string> paths;
  size_t at = box.find(u'"');
  // Takes the text between each pair of quotes and passes over what lies between pairs. A quote
  // without a partner rejects the whole box.
  while (at != std::u16string::npos) {
    const size_t end = box.find(u'"', at + 1);
    if (end == std::u16string::npos) return false;
    const std::u16string name = box.substr(at + 1, end - at - 1);
    paths.push_back(IsAbsolute(name) ? name : Join(run.folder, name));
    at = box.find(u'"', end + 1);
  }
  // With fewer than two names, OpenProc goes on to treat the box as a single path.
  if (paths.size() < 2) return false;
  const std::u16string folder = FolderOf(paths[0]);
  for (const std::u16string& path : paths) {
    bool isFolder = false;
    // The result has room for one folder followed by bare names, so files from different folders
    // cannot be returned together. They must exist even without OFN_FILEMUSTEXIST.
    if (!Exists(path, &isFolder) || isFolder || FolderOf(path) != folder) return false;
  }
  run.acceptedMany = paths;
  EndDialog(dialog, IDOK);
  return true;
}

// Handles three kinds of traffic: setup, the CDM_ messages a hook sends to ask about or change the
// dialog, and the user's commands. `run` is null until WM_INITDIALOG stores it, so the branches
// that use it test it first.
INT_PTR OpenProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* run = reinterpret_cast<OpenRun*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG: {
      SetWindowLongPtrW(dialog, DWLP_USER, lParam);
      run = reinterpret_cast<OpenRun*>(lParam);
      OPENFILENAMEW* ofn = run->ofn;
      if (ofn->lpstrTitle) {
        SetWindowTextW(dialog, ofn->lpstrTitle);
      } else if (run->save) {
        SetWindowTextW(dialog, u"Save As");
      }
      if (run->save) {
        SetDlgItemTextW(dialog, IDOK, u"&Save");
        ShowWindow(GetDlgItem(dialog, chx1), SW_HIDE);
      }
      // The starting folder when the initial name brings none of its own. Without lpstrInitialDir
      // it is the root of C:.
      run->folder = ofn->lpstrInitialDir && *ofn->lpstrInitialDir ? ofn->lpstrInitialDir : u"C:\\";
      // The initial name, in its own folder when it names one.
      const std::u16string initial = run->record.initialName;
      // A full path overrides lpstrInitialDir: "C:\\d\\a.txt" opens "C:\\d" with "a.txt" in the
      // name box. Any other name goes into the box unchanged.
      if (const std::u16string folder = FolderOf(initial); !folder.empty() && IsAbsolute(initial)) {
        run->folder = folder;
        SetDlgItemTextW(dialog, cmb13, initial.substr(initial.rfind(u'\\') + 1).c_str());
      } else if (!initial.empty()) {
        SetDlgItemTextW(dialog, cmb13, initial.c_str());
      }
      // Adds only the labels. The first step below passes the label and its zero, the second the
      // patterns, and the empty string after the last pair ends the loop.
      for (const WCHAR* p = ofn->lpstrFilter; p && *p;) {
        SendDlgItemMessageW(dialog, cmb1, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(p));
        p += qw::WideLen(p) + 1;
        p += qw::WideLen(p) + 1;
      }
      // nFilterIndex counts from 1 and the combo box from 0.
      SendDlgItemMessageW(dialog, cmb1, CB_SETCURSEL, std::max<DWORD>(1, ofn->nFilterIndex) - 1, 0);
      Refill(dialog, *run);
      // A hook needs both flags and a function. It is created after the list is filled, so it
      // finds a complete dialog when it starts asking.
      if ((ofn->Flags & OFN_ENABLEHOOK) && (ofn->Flags & OFN_EXPLORER) && ofn->lpfnHook) {
        run->hook = CreateDialogParamW(qw::SystemDialogsModule(), MAKEINTRESOURCEW(kHookTemplate), dialog,
                                       reinterpret_cast<DLGPROC>(ofn->lpfnHook), reinterpret_cast<LPARAM>(ofn));
        // CreateDialogParamW has returned by now, so the hook has already had its own
        // WM_INITDIALOG.
        NotifyHook(dialog, *run, CDN_INITDONE);
      }
      return TRUE;
    }
    case CDM_GETFILEPATH:
      // The hook gets what OK would act on at this moment, worked out afresh from the name box and
      // the selection.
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
        // LB_GETCURSEL gives a negative value when no row is chosen.
        if (index < 0 || index >= static_cast<int>(run->entries.size())) return TRUE;
        // A copy, because Refill clears `entries`.
        const Entry entry = run->entries[static_cast<size_t>(index)];
        if (code == LBN_SELCHANGE) {
          run->selection = Join(run->folder, entry.name);
          // Only a file's name goes into the name box. A chosen folder is kept in `selection`
          // alone, which CurrentPath uses while the box is empty.
          if (!entry.folder) SetDlgItemTextW(dialog, cmb13, entry.name.c_str());
          // Sent after the selection and the box are updated, so a hook that asks for the path in
          // reply gets the new one.
          NotifyHook(dialog, *run, CDN_SELCHANGE);
        } else if (entry.folder) {
          // A double click on a folder enters it. The hook hears of it only once the new list is
          // in place.
          run->folder = Join(run->folder, entry.name);
          Refill(dialog, *run);
          NotifyHook(dialog, *run, CDN_FOLDERCHANGE);
        }
        return TRUE;
      }
      // Has to come before the single-name branch, which would read several quoted names as one
      // path. On true the dialog has already been ended.
      if (id == IDOK && !run->save && (run->ofn->Flags & OFN_ALLOWMULTISELECT) && QuotedNames(dialog, *run)) return TRUE;
      if (id == IDOK) {
        std::u16string path = CurrentPath(dialog, *run);
        bool folder = false;
        if (Exists(path, &folder) && folder) {
          // A folder is opened, not returned.
          run->folder = path;
          // A name left in the box would be joined to the new folder at the next OK.
          SetDlgItemTextW(dialog, cmb13, u"");
          Refill(dialog, *run);
          NotifyHook(dialog, *run, CDN_FOLDERCHANGE);
          return TRUE;
        }
        if (run->save) {
          // Done before the checks below, so they and the overwrite question concern the file
          // really returned: "report" with "txt" is tested as "report.txt".
          path = WithDefaultExtension(path, run->ofn);
          bool parentIsFolder = false;
          // From here on, a refused name returns TRUE without EndDialog: the dialog stays open and
          // the user can correct it.
          if (!Exists(FolderOf(path), &parentIsFolder) || !parentIsFolder) return TRUE;
          if (Exists(path, &folder)) {
            if (folder) return TRUE;
            // Any answer but Yes goes back to the dialog with the name still in the box.
            if (run->ofn->Flags & OFN_OVERWRITEPROMPT) {
              const size_t slash = path.rfind(u'\\');
              const std::u16string text =
                  path.substr(slash == std::u16string::npos ? 0 : slash + 1) +
                  u" already exists.\nDo you want to replace it?";
              if (MessageBoxW(dialog, text.c_str(), u"Confirm Save As", MB_YESNO | MB_ICONEXCLAMATION) != IDYES)
                return TRUE;
            }
          }
        } else if (!Exists(path, nullptr) && (run->ofn->Flags & OFN_FILEMUSTEXIST)) {
          return TRUE;
        }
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
      // WM_DESTROY reaches the dialog before its child windows are destroyed, so the name box can
      // still be read. This is the last chance to do so.
      if (run) run->final = CurrentPath(dialog, *run);
      return FALSE;
    default:
      return FALSE;
  }
}

// The boxes' colour; false unless each holds a number from 0 to 255.
bool BoxesColor(HWND dialog, COLORREF* color) {
  int values[3] = {};
  const int boxes[] = {COLOR_RED_BOX, COLOR_GREEN_BOX, COLOR_BLUE_BOX};
  for (int i = 0; i < 3; ++i) {
    const std::u16string text(qw::Trim(BoxText(dialog, boxes[i])));
    // The tests keep std::stoi from throwing: there is at least one digit, nothing but digits, and
    // at most three, so the number is 999 or less. `color` is written only when all three boxes
    // pass.
    if (text.empty() || text.size() > 3 ||
        !std::all_of(text.begin(), text.end(), [](WCHAR c) { return c >= u'0' && c <= u'9'; }))
      return false;
    values[i] = std::stoi(qw::WideToUtf8(text));
    if (values[i] > 255) return false;
  }
  *color = RGB(values[0], values[1], values[2]);
  return true;
}

// A COLORREF keeps red in its lowest byte, so 0x000080FF shows as 255, 128 and 0.
void ShowBoxes(HWND dialog, COLORREF color) {
  const int values[] = {GetRValue(color), GetGValue(color), GetBValue(color)};
  const int boxes[] = {COLOR_RED_BOX, COLOR_GREEN_BOX, COLOR_BLUE_BOX};
  for (int i = 0; i < 3; ++i) SetDlgItemTextW(dialog, boxes[i], qw::Utf8ToWide(std::to_string(values[i])).c_str());
}

std::u16string CustomColorText(COLORREF color) {
  return qw::Utf8ToWide(std::to_string(GetRValue(color)) + ", " + std::to_string(GetGValue(color)) + ", " +
                        std::to_string(GetBValue(color)));
}

// Refills the list from the caller's 16 colors and selects one row. A `selected` of -1 leaves none
// selected.
void FillCustomColors(HWND dialog, const CHOOSECOLORW& choose, int selected) {
  HWND list = GetDlgItem(dialog, COLOR_CUSTOM1);
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
  // Each text is a temporary that lives until its SendMessageW returns, long enough for a list box
  // that keeps its own strings.
  for (int i = 0; i < 16; ++i)
    SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(CustomColorText(choose.lpCustColors[i]).c_str()));
  // Setting the selection by message raises no LBN_SELCHANGE, so the number boxes keep what the
  // user typed.
  SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(selected), 0);
}

// Works straight on the caller's CHOOSECOLORW, stored in DWLP_USER by WM_INITDIALOG. rgbResult
// changes only on OK.
INT_PTR ColorProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* choose = reinterpret_cast<CHOOSECOLORW*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG: {
      SetWindowLongPtrW(dialog, DWLP_USER, lParam);
      choose = reinterpret_cast<CHOOSECOLORW*>(lParam);
      // Without CC_RGBINIT the caller's rgbResult is not meant as input, so the boxes start at
      // black.
      ShowBoxes(dialog, (choose->Flags & CC_RGBINIT) ? choose->rgbResult : 0);
      FillCustomColors(dialog, *choose, -1);
      return TRUE;
    }
    case WM_COMMAND: {
      if (!choose) return FALSE;
      const int id = LOWORD(wParam);
      if (id == COLOR_CUSTOM1 && HIWORD(wParam) == LBN_SELCHANGE) {
        const auto index = SendDlgItemMessageW(dialog, COLOR_CUSTOM1, LB_GETCURSEL, 0, 0);
        if (index >= 0 && index < 16) ShowBoxes(dialog, choose->lpCustColors[index]);
        return TRUE;
      }
      if (id == COLOR_ADD) {
        COLORREF color = 0;
        if (!BoxesColor(dialog, &color)) return TRUE;
        auto index = SendDlgItemMessageW(dialog, COLOR_CUSTOM1, LB_GETCURSEL, 0, 0);
        // With no row selected the color goes into the first slot.
        if (index < 0 || index >= 16) index = 0;
        // Written to the caller's array at once, so an added color stays even if the dialog is
        // then cancelled.
        choose->lpCustColors[index] = color;
        // Moves on to the next slot so that repeated adds fill the list in turn. After index 15,
        // (15 + 1) % 16 returns to 0.
        FillCustomColors(dialog, *choose, static_cast<int>((index + 1) % 16));
        return TRUE;
      }
      if (id == IDOK) {
        COLORREF color = 0;
        if (!BoxesColor(dialog, &color)) return TRUE;  // not a number from 0 to 255: the dialog stays
        choose->rgbResult = color;
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      if (id == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// What MessageBoxW passes to BoxProc. The strings are the caller's and are only read during
// WM_INITDIALOG.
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
      // The type packs several choices: MB_YESNO | MB_ICONEXCLAMATION is 0x34, where 0x30 picks
      // the icon and the low four bits, 4, the buttons.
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
      // The template holds all four buttons, and each is shown or hidden to suit the type.
      ShowWindow(GetDlgItem(dialog, IDOK), ok ? SW_SHOW : SW_HIDE);
      ShowWindow(GetDlgItem(dialog, IDYES), yesNo ? SW_SHOW : SW_HIDE);
      ShowWindow(GetDlgItem(dialog, IDNO), yesNo ? SW_SHOW : SW_HIDE);
      ShowWindow(GetDlgItem(dialog, IDCANCEL), cancel ? SW_SHOW : SW_HIDE);
      return TRUE;
    }
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      if (id == IDOK || id == IDCANCEL || id == IDYES || id == IDNO) {
        // The button's id is itself the answer MessageBoxW returns.
        EndDialog(dialog, id);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// The answers queued for file dialogs, and what each showing offered.
struct FileDialogState {
  // Guards the three members below. It is not recursive, so no callback may run while it is held.
  std::mutex mutex;
  // Queued answers that no dialog has used yet. It is counted here, beside the script queue that
  // holds the answers themselves.
  size_t pending = 0;
  std::vector<qw::FileDialogRecord> records;
  std::function<void(const qw::FileDialogRecord&)> observer;
};

// Made on first use and never deleted, so it can still be used while other static objects are
// being destroyed.
FileDialogState& FileDialogs() {
  static auto* state = new FileDialogState;
  return *state;
}

std::vector<std::u16string> SplitFilter(LPCWSTR filter) {
  std::vector<std::u16string> parts;
  if (!filter) return parts;
  // Each step passes the string just added and its zero, so labels and patterns alternate in the
  // result. The empty string at the end stops the loop.
  for (const WCHAR* at = filter; *at; at += parts.back().size() + 1) parts.emplace_back(at);
  return parts;
}

// Runs one Open or Save As dialog: records what the caller offered, shows the dialog, writes the
// result into the caller's buffer, then stores the record and tells the observer. Arguments
// refused at the start leave no record.
BOOL ShowFileDialog(OPENFILENAMEW* ofn, bool save) {
  t_lastError = 0;
  if (!ofn || ofn->lStructSize < sizeof(OPENFILENAMEW)) {
    t_lastError = CDERR_DIALOGFAILURE;
    return FALSE;
  }
  OpenRun run;
  run.ofn = ofn;
  run.save = save;
  run.record.save = save;
  run.record.structSize = ofn->lStructSize;
  // Copied before the dialog runs, since the result is written over the same buffer.
  if (ofn->lpstrFile) run.record.initialName = ofn->lpstrFile;
  run.record.filter = SplitFilter(ofn->lpstrFilter);
  if (ofn->lpstrDefExt) run.record.defaultExtension = ofn->lpstrDefExt;
  run.record.flags = ofn->Flags;
  const INT_PTR answer = DialogBoxParamW(qw::SystemDialogsModule(), MAKEINTRESOURCEW(qw::kOpenFileTemplate),
                                         ofn->hwndOwner, &OpenProc, reinterpret_cast<LPARAM>(&run));
  const std::vector<qw::DialogRecord> shown = qw::DialogRecords();
  // The last dialog record is used only if it belongs to this template, so another dialog's flag
  // is not taken for this one's.
  run.record.unexpected = !shown.empty() && shown.back().templateId == qw::kOpenFileTemplate && shown.back().unexpected;
  BOOL confirmed = FALSE;
  if (answer == -1) {
    t_lastError = CDERR_DIALOGFAILURE;
  } else if (answer == IDOK && run.acceptedMany.size() > 1) {
    // The folder, then each name, each ending in a zero, and one more zero.
    const std::u16string folder = FolderOf(run.acceptedMany[0]);
    std::u16string list = folder + u'\0';
    for (const std::u16string& path : run.acceptedMany) list += path.substr(folder.size() + 1) + u'\0';
    list += u'\0';
    // `list` already counts its closing zeros, so its size is compared with nMaxFile as it stands.
    // If it does not fit, nothing is copied.
    if (ofn->lpstrFile && list.size() <= ofn->nMaxFile) {
      std::memcpy(ofn->lpstrFile, list.data(), list.size() * sizeof(WCHAR));
      // The first name starts after the folder and its zero: with "C:\\d" that is index 5.
      ofn->nFileOffset = static_cast<WORD>(folder.size() + 1);
      ofn->nFileExtension = 0;
      run.record.answer = run.acceptedMany[0];
      run.record.more.assign(run.acceptedMany.begin() + 1, run.acceptedMany.end());
      confirmed = TRUE;
    } else {
      t_lastError = FNERR_BUFFERTOOSMALL;
    }
  } else if (answer == IDOK) {
    const std::u16string path = run.accepted.empty() ? run.final : run.accepted;
    // One more than the text, for the terminator.
    if (ofn->lpstrFile && path.size() + 1 <= ofn->nMaxFile) {
      std::memcpy(ofn->lpstrFile, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
      const size_t slash = path.rfind(u'\\');
      ofn->nFileOffset = static_cast<WORD>(slash == std::u16string::npos ? 0 : slash + 1);
      const size_t dot = path.rfind(u'.');
      // For "C:\\d\\a.txt" the name starts at 5 and the extension at 7, just after the dot. A dot
      // before the name belongs to a folder, and then, as with no dot, the offset points at the
      // terminator.
      ofn->nFileExtension =
          static_cast<WORD>(dot == std::u16string::npos || dot < ofn->nFileOffset ? path.size() : dot + 1);
      run.record.answer = path;
      confirmed = TRUE;
    } else if (ofn->lpstrFile) {
      t_lastError = FNERR_BUFFERTOOSMALL;
    } else {
      // Without a buffer the user's OK still counts, but no path is returned or recorded.
      confirmed = TRUE;
    }
  }
  FileDialogState& state = FileDialogs();
  std::function<void(const qw::FileDialogRecord&)> observer;
  {
    std::lock_guard lock(state.mutex);
    // Cancelled and failed showings are recorded too, with no answer set.
    state.records.push_back(run.record);
    observer = state.observer;
  }
  // Called from a copy after the lock is released, so the observer may itself call
  // FileDialogRecords or the other functions that take the mutex.
  if (observer) observer(run.record);
  return confirmed;
}

}  // namespace

namespace qw {

// Queues the answer for one later file dialog. The script runs when that dialog is shown: it
// checks the record, then types the path and presses OK, or cancels when there is no path.
void QueueFileDialogAnswer(std::optional<std::u16string> path, std::function<void(const FileDialogRecord&)> check) {
  {
    std::lock_guard lock(FileDialogs().mutex);
    ++FileDialogs().pending;
  }
  QueueDialogScript(kOpenFileTemplate, [path = std::move(path), check = std::move(check)](DialogUser& user) {
    {
      std::lock_guard lock(FileDialogs().mutex);
      // ClearFileDialogs may have set the count to 0 already, and an unsigned count must not go
      // below it.
      if (FileDialogs().pending) --FileDialogs().pending;
    }
    const auto* run = reinterpret_cast<const OpenRun*>(GetWindowLongPtrW(user.Dialog(), DWLP_USER));
    // Comes before anything is typed. The record holds what the caller offered, not the answer.
    if (check && run) check(run->record);
    if (!path) {
      user.Cancel();
      return;
    }
    user.Type(cmb13, *path);
    // Who names a file that is there to save over means to replace it.
    if (run && run->save && (run->ofn->Flags & OFN_OVERWRITEPROMPT) &&
        Exists(WithDefaultExtension(*path, run->ofn), nullptr)) {
      // Queued before OK is pressed, because OK brings up the modal question inside that very
      // call. The path is tested with its default extension, as OpenProc will test it.
      QueueDialogScript(kMessageBoxTemplate, [](DialogUser& box) { box.Click(IDYES); });
    }
    user.Ok();
  });
}

void QueueFileDialogAnswers(std::vector<std::u16string> paths, std::function<void(const FileDialogRecord&)> check) {
  // One path needs no quotes, and an empty list means the user cancels.
  if (paths.size() < 2) {
    QueueFileDialogAnswer(paths.empty() ? std::nullopt : std::optional<std::u16string>(paths[0]), std::move(check));
    return;
  }
  std::u16string names;
  // Builds the form QuotedNames reads: "C:\\d\\a" and "C:\\d\\b" become two quoted paths with a
  // space between. The dialog accepts it only with OFN_ALLOWMULTISELECT and when all the files
  // exist in one folder.
  for (const std::u16string& path : paths) names += (names.empty() ? u"\"" : u" \"") + path + u"\"";
  QueueFileDialogAnswer(names, std::move(check));
}

size_t PendingFileDialogAnswers() {
  std::lock_guard lock(FileDialogs().mutex);
  return FileDialogs().pending;
}

// Returns a copy made under the lock, so later dialogs do not change what the caller holds.
std::vector<FileDialogRecord> FileDialogRecords() {
  std::lock_guard lock(FileDialogs().mutex);
  return FileDialogs().records;
}

// Drops the waiting scripts and the records but keeps the observer.
void ClearFileDialogs() {
  ClearDialogScripts(kOpenFileTemplate);
  std::lock_guard lock(FileDialogs().mutex);
  FileDialogs().pending = 0;
  FileDialogs().records.clear();
}

// Replaces the earlier observer, and an empty function turns it off. A dialog that has already
// taken its copy still calls the old one.
void SetFileDialogObserver(std::function<void(const FileDialogRecord&)> observer) {
  std::lock_guard lock(FileDialogs().mutex);
  FileDialogs().observer = std::move(observer);
}

}  // namespace qw

extern "C" {

// Shows the box modally and returns the id of the button pressed, or 0 when the dialog could not
// be created.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  BoxRun run{text, caption, type};
  const INT_PTR answer = DialogBoxParamW(qw::SystemDialogsModule(), MAKEINTRESOURCEW(qw::kMessageBoxTemplate), owner,
                                         &BoxProc, reinterpret_cast<LPARAM>(&run));
  // A box nobody answered was cancelled (or, with OK alone, closed).
  if (answer == IDCANCEL && (type & 0xFu) == MB_OK) return IDOK;
  return answer == -1 ? 0 : static_cast<int>(answer);
}

BOOL GetOpenFileNameW(OPENFILENAMEW* ofn) { return ShowFileDialog(ofn, false); }

BOOL GetSaveFileNameW(OPENFILENAMEW* ofn) { return ShowFileDialog(ofn, true); }

BOOL ChooseColorW(CHOOSECOLORW* choose) {
  t_lastError = 0;
  // The array of custom colors is required, as ColorProc reads and writes it without a further
  // test.
  if (!choose || choose->lStructSize < sizeof(CHOOSECOLORW) || !choose->lpCustColors) {
    t_lastError = CDERR_DIALOGFAILURE;
    return FALSE;
  }
  const INT_PTR answer = DialogBoxParamW(qw::SystemDialogsModule(), MAKEINTRESOURCEW(qw::kChooseColorTemplate),
                                         choose->hwndOwner, &ColorProc, reinterpret_cast<LPARAM>(choose));
  if (answer == -1) t_lastError = CDERR_DIALOGFAILURE;
  // Cancel and failure both give FALSE, and CommDlgExtendedError tells them apart.
  return answer == IDOK ? TRUE : FALSE;
}

DWORD CommDlgExtendedError() { return t_lastError; }

}  // extern "C"
