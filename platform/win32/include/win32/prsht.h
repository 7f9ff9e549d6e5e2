// Property sheets and wizards (PropertySheetW) and the tab control
// ("SysTabControl32") a sheet shows its pages' titles on.
//
// A sheet is a modal dialog of the window core's own resources
// (qw::kPropertySheetTemplate, qw::kWizardTemplate), so a scripted user is
// queued for those ids; the shown page's controls are reached through the
// sheet's DialogUser as a person sees them, inside the sheet. Pages are
// child dialogs made from their templates when first shown, and they are
// told what happens with WM_NOTIFY (PSN_*), whose answer is the page's
// result for the message (a dialog procedure's DWLP_MSGRESULT). Every page
// is sized to the largest page (WM_SIZE tells it):
//
// - PSN_SETACTIVE before a page is shown: 0 shows it, -1 skips to the next
//   page in the direction of travel, a template id goes to that page.
// - PSN_KILLACTIVE before the shown page is left (another page, OK, Apply):
//   nonzero keeps it.
// - PSN_APPLY (OK and Apply) to every page made so far, in order:
//   PSNRET_INVALID makes that page the shown one and stops,
//   PSNRET_INVALID_NOCHANGEPAGE stops; OK ends the sheet only when every
//   page agreed.
// - PSN_WIZBACK and PSN_WIZNEXT: 0 goes on, -1 stays, a template id jumps;
//   PSN_WIZFINISH: nonzero keeps the wizard open (no PSN_KILLACTIVE first).
// - PSN_QUERYCANCEL: nonzero keeps the sheet; then PSN_RESET to every page
//   made so far.
//
// PropertySheetW returns 1 when OK or Finish ended the sheet, 0 when it was
// cancelled, -1 when it cannot be made. Modeless sheets are not modelled.
#pragma once

#include "win32/controls.h"
#include "win32/dialog.h"
#include "win32/window.h"

struct PROPSHEETPAGEW;
typedef UINT (*LPFNPSPCALLBACKW)(HWND hwnd, UINT message, PROPSHEETPAGEW* page);
typedef int (*PFNPROPSHEETCALLBACK)(HWND sheet, UINT message, LPARAM lParam);
typedef struct QwPropSheetPage* HPROPSHEETPAGE;

#define PSP_DEFAULT 0x0000u
#define PSP_USETITLE 0x0008u
#define PSP_USECALLBACK 0x0080u
#define PSPCB_ADDREF 0u
#define PSPCB_RELEASE 1u
#define PSPCB_CREATE 2u

// Only the template form of a page (pszTemplate) is modelled.
struct PROPSHEETPAGEW {
  DWORD dwSize;
  DWORD dwFlags;
  HINSTANCE hInstance;
  LPCWSTR pszTemplate;
  HICON hIcon;
  LPCWSTR pszTitle;  // with PSP_USETITLE: the tab's text (else the template's caption)
  DLGPROC pfnDlgProc;
  LPARAM lParam;  // handed on in WM_INITDIALOG (a pointer to this record)
  LPFNPSPCALLBACKW pfnCallback;  // with PSP_USECALLBACK: PSPCB_CREATE before the page is made
  UINT* pcRefParent;
};

#define PSH_DEFAULT 0x00000000u
#define PSH_PROPTITLE 0x00000001u
#define PSH_PROPSHEETPAGE 0x00000008u
#define PSH_WIZARD 0x00000020u
#define PSH_USEPSTARTPAGE 0x00000040u
#define PSH_NOAPPLYNOW 0x00000080u
#define PSH_USECALLBACK 0x00000100u
#define PSH_HASHELP 0x00000200u
#define PSH_MODELESS 0x00000400u
#define PSH_WIZARD97 0x01000000u

// Pages are given as an array (PSH_PROPSHEETPAGE); nStartPage is an index.
struct PROPSHEETHEADERW {
  DWORD dwSize;
  DWORD dwFlags;
  HWND hwndParent;
  HINSTANCE hInstance;
  HICON hIcon;
  LPCWSTR pszCaption;
  UINT nPages;
  UINT nStartPage;
  const PROPSHEETPAGEW* ppsp;
  PFNPROPSHEETCALLBACK pfnCallback;  // PSCB_INITIALIZED once the sheet is made
};
#define PSCB_INITIALIZED 1u

// Notifications to the pages (WM_NOTIFY with a PSHNOTIFY).
#define PSN_FIRST (0u - 200u)
#define PSN_SETACTIVE (PSN_FIRST - 0u)
#define PSN_KILLACTIVE (PSN_FIRST - 1u)
#define PSN_APPLY (PSN_FIRST - 2u)
#define PSN_RESET (PSN_FIRST - 3u)
#define PSN_HELP (PSN_FIRST - 5u)
#define PSN_WIZBACK (PSN_FIRST - 6u)
#define PSN_WIZNEXT (PSN_FIRST - 7u)
#define PSN_WIZFINISH (PSN_FIRST - 8u)
#define PSN_QUERYCANCEL (PSN_FIRST - 9u)
struct PSHNOTIFY {
  NMHDR hdr;
  LPARAM lParam;  // PSN_APPLY: TRUE for OK, FALSE for Apply
};
#define PSNRET_NOERROR 0
#define PSNRET_INVALID 1
#define PSNRET_INVALID_NOCHANGEPAGE 2

// Messages to the sheet.
#define PSM_SETCURSEL (WM_USER + 101u)  // wParam index, lParam page (0: by index); FALSE when refused
#define PSM_CHANGED (WM_USER + 104u)    // wParam the page: enables Apply
#define PSM_CANCELTOCLOSE (WM_USER + 107u)
#define PSM_UNCHANGED (WM_USER + 109u)
#define PSM_APPLY (WM_USER + 110u)
#define PSM_SETWIZBUTTONS (WM_USER + 112u)  // lParam PSWIZB_*; posted, as PropSheet_SetWizButtons does
#define PSM_PRESSBUTTON (WM_USER + 113u)    // wParam PSBTN_*
#define PSM_GETTABCONTROL (WM_USER + 116u)
#define PSM_GETCURRENTPAGEHWND (WM_USER + 118u)  // null once the sheet has ended
#define PSM_SETTITLEW (WM_USER + 120u)
#define PSM_HWNDTOINDEX (WM_USER + 129u)
#define PSM_INDEXTOHWND (WM_USER + 130u)
#define PSM_IDTOINDEX (WM_USER + 133u)
#define PSM_GETRESULT (WM_USER + 135u)

#define PSWIZB_BACK 0x1u
#define PSWIZB_NEXT 0x2u
#define PSWIZB_FINISH 0x4u
#define PSWIZB_DISABLEDFINISH 0x8u
// Accepted and ignored: the Cancel button stays enabled.
#define PSWIZB_CANCEL 0x10u

#define PSBTN_BACK 0
#define PSBTN_NEXT 1
#define PSBTN_FINISH 2
#define PSBTN_OK 3
#define PSBTN_APPLYNOW 4
#define PSBTN_CANCEL 5
#define PSBTN_HELP 6

// The sheet's own controls.
#define IDHELP 9
#define IDC_TABCONTROL 12320
#define IDC_APPLY_BUTTON 12321
#define IDC_BACK_BUTTON 12323
#define IDC_NEXT_BUTTON 12324
#define IDC_FINISH_BUTTON 12325

// The tab control.
#define WC_TABCONTROLW u"SysTabControl32"
#define TCM_FIRST 0x1300u
#define TCM_GETITEMCOUNT (TCM_FIRST + 4u)
#define TCM_DELETEITEM (TCM_FIRST + 8u)
#define TCM_DELETEALLITEMS (TCM_FIRST + 9u)
#define TCM_GETITEMRECT (TCM_FIRST + 10u)
#define TCM_GETCURSEL (TCM_FIRST + 11u)
#define TCM_SETCURSEL (TCM_FIRST + 12u)  // no notification, as on Windows
#define TCM_ADJUSTRECT (TCM_FIRST + 40u)
#define TCM_GETITEMW (TCM_FIRST + 60u)
#define TCM_SETITEMW (TCM_FIRST + 61u)
#define TCM_INSERTITEMW (TCM_FIRST + 62u)
#define TCIF_TEXT 0x0001u
#define TCIF_PARAM 0x0008u
struct TCITEMW {
  UINT mask;
  DWORD dwState;
  DWORD dwStateMask;
  LPWSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
};
// A click on a tab: TCN_SELCHANGING (nonzero keeps the old tab), then TCN_SELCHANGE.
#define TCN_FIRST (0u - 550u)
#define TCN_SELCHANGE (TCN_FIRST - 1u)
#define TCN_SELCHANGING (TCN_FIRST - 2u)

extern "C" {
INT_PTR PropertySheetW(const PROPSHEETHEADERW* header);
}

namespace qw {
inline constexpr int kPropertySheetTemplate = 1542;
inline constexpr int kWizardTemplate = 1543;
}  // namespace qw
