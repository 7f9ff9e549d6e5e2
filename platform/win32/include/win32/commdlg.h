// The common dialogs: Open (explorer style, with a hook) and Color. Both are
// modal dialogs of the window core's own templates (shobjidl.h gives their
// ids), so the scripted user plays them like any dialog.
//
// Open lists the folder's subfolders and the files that match the filter
// in lst1 (a list box); choosing an entry (DialogUser::ChooseInList) selects
// it (CDN_SELCHANGE to the hook), double-clicking a folder opens it
// (CDN_FOLDERCHANGE). The file name box is cmb13 (1148); CDM_SETCONTROLTEXT
// of edt1 writes it too, as explorer-style dialogs do. OK, unless the
// dialog's procedure takes it, accepts a typed or chosen name that exists
// (OFN_FILEMUSTEXIST) and is not a folder; the path goes to lpstrFile when
// it fits nMaxFile (else FNERR_BUFFERTOOSMALL).
#pragma once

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
#define OFN_ENABLEHOOK 0x00000020u
#define OFN_FILEMUSTEXIST 0x00001000u
#define OFN_EXPLORER 0x00080000u

typedef UINT_PTR (*LPOFNHOOKPROC)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

struct OPENFILENAMEW {
  DWORD lStructSize;
  HWND hwndOwner;
  HINSTANCE hInstance;
  LPCWSTR lpstrFilter;  // pairs of texts, each ended by a zero; a second zero ends the list
  LPWSTR lpstrCustomFilter;
  DWORD nMaxCustFilter;
  DWORD nFilterIndex;
  LPWSTR lpstrFile;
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
// The Color dialog's boxes: red, green and blue from 0 to 255.
#define COLOR_RED_BOX 706
#define COLOR_GREEN_BOX 707
#define COLOR_BLUE_BOX 708

extern "C" {
// TRUE when the user pressed OK; FALSE on cancel or failure (CommDlgExtendedError).
BOOL GetOpenFileNameW(OPENFILENAMEW* ofn);
// TRUE with rgbResult when the user pressed OK on numbers from 0 to 255.
BOOL ChooseColorW(CHOOSECOLORW* choose);
DWORD CommDlgExtendedError();
}
