// The common dialogs: Open and Save As (explorer style, with a hook) and
// Color. All are modal dialogs of the window core's own templates
// (shobjidl.h gives their ids), so the scripted user plays them like any
// dialog.
//
// Open and Save As share one template. They list the folder's subfolders
// and the files that match the filter in lst1 (a list box); choosing an
// entry (DialogUser::ChooseInList) selects it (CDN_SELCHANGE to the hook),
// double-clicking a folder opens it (CDN_FOLDERCHANGE). The file name box
// is cmb13 (1148), filled with lpstrFile's name, and opened in its folder
// when it names one; CDM_SETCONTROLTEXT of edt1 writes it too, as
// explorer-style dialogs do. OK, unless the dialog's procedure takes it,
// opens a folder that is named; else Open accepts a typed or chosen name
// that exists (or any with OFN_FILEMUSTEXIST off), Save As one in a folder
// that exists, given lpstrDefExt when it has no extension and, with
// OFN_OVERWRITEPROMPT, asking before it names a file that exists (a message
// box with Yes and No). The path goes to lpstrFile when it fits nMaxFile
// (else FNERR_BUFFERTOOSMALL). With OFN_ALLOWMULTISELECT the name box may
// hold several names in quotes, all of one folder and all there.
//
// qw::QueueFileDialogAnswer plays the next Open or Save As dialog as a
// user who types a path and presses OK (or cancels); qw::FileDialogRecords
// lists what each showing offered and what it answered.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "win32/controls.h"
#include "win32/gdi.h"
#include "win32/input.h"
#include "win32/window.h"

// Control ids of the Open dialog.
#define chx1 0x0410
#define stc2 0x0441
#define stc3 0x0442
#define stc4 0x0443
#define lst1 0x0460
#define cmb1 0x0470
#define cmb2 0x0471
#define cmb13 0x047C
#define edt1 0x0480

#define OFN_READONLY 0x00000001u
#define OFN_OVERWRITEPROMPT 0x00000002u
#define OFN_HIDEREADONLY 0x00000004u
#define OFN_NOCHANGEDIR 0x00000008u
#define OFN_ENABLEHOOK 0x00000020u
#define OFN_PATHMUSTEXIST 0x00000800u
#define OFN_FILEMUSTEXIST 0x00001000u
#define OFN_ALLOWMULTISELECT 0x00000200u
#define OFN_EXPLORER 0x00080000u
#define OFN_ENABLESIZING 0x00800000u

typedef UINT_PTR (*LPOFNHOOKPROC)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

struct OPENFILENAMEW {
  DWORD lStructSize;
  HWND hwndOwner;
  HINSTANCE hInstance;
  LPCWSTR lpstrFilter;  // pairs of texts, each ended by a zero; a second zero ends the list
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
static_assert(sizeof(OPENFILENAMEW) == 152, "OPENFILENAMEW is 152 bytes, as the 64-bit system lays it out");

// Notifications to the hook (WM_NOTIFY, an OFNOTIFYW) and messages to the
// dialog (sent to the hook's parent).
#define CDN_FIRST (0U - 601U)
#define CDN_INITDONE (CDN_FIRST - 0)
#define CDN_SELCHANGE (CDN_FIRST - 1)
#define CDN_FOLDERCHANGE (CDN_FIRST - 2)
#define CDM_FIRST (WM_USER + 100)
#define CDM_GETSPEC (CDM_FIRST + 0)
#define CDM_GETFILEPATH (CDM_FIRST + 1)
#define CDM_GETFOLDERPATH (CDM_FIRST + 2)
#define CDM_SETCONTROLTEXT (CDM_FIRST + 4)
#define CDM_HIDECONTROL (CDM_FIRST + 5)

struct OFNOTIFYW {
  NMHDR hdr;  // from the dialog
  OPENFILENAMEW* lpOFN;
  LPWSTR pszFile;
};

#define FNERR_BUFFERTOOSMALL 0x3003u
#define CDERR_DIALOGFAILURE 0xFFFFu

#define CC_RGBINIT 0x00000001u
#define CC_FULLOPEN 0x00000002u
struct CHOOSECOLORW {
  DWORD lStructSize;
  HWND hwndOwner;
  HWND hInstance;
  COLORREF rgbResult;
  COLORREF* lpCustColors;
  DWORD Flags;
  LPARAM lCustData;
  void* lpfnHook;
  LPCWSTR lpTemplateName;
};
// The Color dialog's boxes: red, green and blue from 0 to 255. Its custom
// colours are lpCustColors' 16 (required): the list COLOR_CUSTOM1 shows each
// as "R, G, B"; choosing one puts it into the boxes, and COLOR_ADD writes
// the boxes' colour into the chosen one (the first when none is chosen,
// then the chosen one moves on), into lpCustColors at once, as Windows does,
// whether the dialog then ends with OK or not.
#define COLOR_RED_BOX 706
#define COLOR_GREEN_BOX 707
#define COLOR_BLUE_BOX 708
#define COLOR_ADD 712
#define COLOR_CUSTOM1 721

extern "C" {
// TRUE when the user pressed OK; FALSE on cancel or failure (CommDlgExtendedError).
BOOL GetOpenFileNameW(OPENFILENAMEW* ofn);
BOOL GetSaveFileNameW(OPENFILENAMEW* ofn);
// TRUE with rgbResult when the user pressed OK on numbers from 0 to 255.
BOOL ChooseColorW(CHOOSECOLORW* choose);
DWORD CommDlgExtendedError();
}

namespace qw {

// One showing of an Open or Save As dialog, as the user saw it.
struct FileDialogRecord {
  bool save = false;
  std::u16string initialName;
  std::vector<std::u16string> filter;  // description, pattern, description, ...
  std::u16string defaultExtension;
  DWORD flags = 0;
  DWORD structSize = 0;
  bool unexpected = false;               // no script played it: cancelled
  std::optional<std::u16string> answer;  // none: cancelled
  std::vector<std::u16string> more;      // the further files of a choice of several
};

// The user's answer to the next Open or Save As dialog, played on the
// dialog: a path (Windows form) typed into the name box and confirmed, or
// none to cancel. `check` (may be empty) sees the dialog first.
void QueueFileDialogAnswer(std::optional<std::u16string> path,
                           std::function<void(const FileDialogRecord&)> check = {});
// The user's choice of several files of one folder in an Open dialog that
// allows it (OFN_ALLOWMULTISELECT): their paths typed in the name box, each
// in quotes. lpstrFile gets the folder and each name, each ending in a zero,
// and one more zero. Empty cancels.
void QueueFileDialogAnswers(std::vector<std::u16string> paths,
                            std::function<void(const FileDialogRecord&)> check = {});
size_t PendingFileDialogAnswers();
std::vector<FileDialogRecord> FileDialogRecords();
// Forgets the records and every script queued for the Open and Save As dialogs.
void ClearFileDialogs();
void SetFileDialogObserver(std::function<void(const FileDialogRecord&)> observer);

}  // namespace qw
