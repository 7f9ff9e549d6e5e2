// Built-in control classes of the window core, each keeping the state a user
// sees: "Button" (push buttons, check boxes, group boxes), "ComboBox" (items
// with data and a selection), "Static" (text or an icon), "Edit" (its text)
// and "tooltips_class32" (tools and their texts). Controls notify their
// parent with WM_COMMAND (MAKEWPARAM(id, code), control) as Windows does.
// Nothing is drawn.
#pragma once

#include <string>

#include "win32/window.h"

#define WC_BUTTONW u"Button"
#define WC_COMBOBOXW u"ComboBox"
#define WC_STATICW u"Static"
#define WC_EDITW u"Edit"
#define TOOLTIPS_CLASSW u"tooltips_class32"

// Button styles (the low four bits are the type).
#define BS_PUSHBUTTON 0x0u
#define BS_DEFPUSHBUTTON 0x1u
#define BS_CHECKBOX 0x2u
#define BS_AUTOCHECKBOX 0x3u
#define BS_RADIOBUTTON 0x4u
#define BS_3STATE 0x5u
#define BS_AUTO3STATE 0x6u
#define BS_GROUPBOX 0x7u
#define BS_AUTORADIOBUTTON 0x9u
#define BS_OWNERDRAW 0xBu
#define BS_TYPEMASK 0xFu

#define BST_UNCHECKED 0x0u
#define BST_CHECKED 0x1u
#define BST_INDETERMINATE 0x2u
#define BST_PUSHED 0x4u
#define BST_FOCUS 0x8u

// BM_GETCHECK/BM_SETCHECK work for check boxes and radio buttons (others
// stay unchecked). BM_CLICK on an enabled button toggles an automatic check
// box (an automatic three-state box cycles) and sends BN_CLICKED.
#define BM_GETCHECK 0x00F0u
#define BM_SETCHECK 0x00F1u
#define BM_CLICK 0x00F5u
// BM_SETSTATE holds a button down (drawn pushed, ODS_SELECTED when owner drawn).
#define BM_GETSTATE 0x00F2u
#define BM_SETSTATE 0x00F3u
#define BN_CLICKED 0

// Combo box styles.
#define CBS_DROPDOWN 0x0002u
#define CBS_DROPDOWNLIST 0x0003u
#define CBS_SORT 0x0100u

// Combo box messages. Items are texts with pointer-sized data; CB_ADDSTRING
// keeps a CBS_SORT box in order (ignoring case, a new item after its equals)
// and appends otherwise; CB_INSERTSTRING never sorts (index -1 appends).
// CB_SETCURSEL with -1 or a bad index clears the selection and gives CB_ERR.
// CB_FINDSTRINGEXACT looks after `wParam` (-1: from the start), ignoring
// case, and wraps around. No message notifies the parent: a user's choice
// does (CBN_SELCHANGE, see dialog_user.h).
#define CB_ERR (-1)
#define CB_ERRSPACE (-2)
#define CB_GETCOUNT 0x0146u
#define CB_GETCURSEL 0x0147u
#define CB_GETLBTEXT 0x0148u
#define CB_GETLBTEXTLEN 0x0149u
#define CB_ADDSTRING 0x0143u
#define CB_DELETESTRING 0x0144u
#define CB_INSERTSTRING 0x014Au
#define CB_RESETCONTENT 0x014Bu
#define CB_SETCURSEL 0x014Eu
#define CB_GETITEMDATA 0x0150u
#define CB_SETITEMDATA 0x0151u
#define CB_FINDSTRINGEXACT 0x0158u
#define CBN_SELCHANGE 1
// A drop-down box tells its parent what happens to its edit part: the user
// changed its text (CBN_EDITCHANGE), it got or lost the focus.
#define CBN_SETFOCUS 3
#define CBN_KILLFOCUS 4
#define CBN_EDITCHANGE 5
// CB_SETEDITSEL selects characters [LOWORD, HIWORD) of the edit part (-1:
// no selection, or to the end); CB_LIMITTEXT limits what can be typed in it.
#define CB_LIMITTEXT 0x0141u
#define CB_SETEDITSEL 0x0142u
// The parts: a drop-down box (CBS_DROPDOWN) has an edit child (id 1001);
// every combo box has a list part, a "ComboLBox" popup that it owns and
// shows below itself (CB_SHOWDROPDOWN, or a click on it), after telling its
// parent CBN_DROPDOWN. The list is never narrower than the box. Clicking an
// entry of the list selects it (CBN_SELCHANGE) and closes the list
// (CBN_CLOSEUP). A box's text is its edit's, or its selected entry's; the
// WM_CTLCOLOR* messages of its parts go on to its parent.
#define CB_GETDROPPEDSTATE 0x0157u
#define CB_SHOWDROPDOWN 0x014Fu
#define CB_GETITEMHEIGHT 0x0154u
#define CB_GETDROPPEDWIDTH 0x015Fu
#define CB_SETDROPPEDWIDTH 0x0160u
#define CBN_DROPDOWN 7
#define CBN_CLOSEUP 8
struct COMBOBOXINFO {
  DWORD cbSize;
  RECT rcItem;
  RECT rcButton;
  DWORD stateButton;
  HWND hwndCombo;
  HWND hwndItem;  // the edit part; null for a drop-down list
  HWND hwndList;
};

// List boxes ("ListBox"): entries with data and a selection, rows of one
// height (the font's, or LB_SETITEMHEIGHT). An owner-drawn box
// (LBS_OWNERDRAWFIXED) has its parent draw each row (WM_DRAWITEM).
#define WC_LISTBOXW u"ListBox"
#define LBS_NOTIFY 0x0001u
#define LBS_SORT 0x0002u
#define LBS_MULTIPLESEL 0x0008u
#define LBS_OWNERDRAWFIXED 0x0010u
#define LBS_OWNERDRAWVARIABLE 0x0020u
#define LBS_HASSTRINGS 0x0040u
#define LBS_EXTENDEDSEL 0x0800u
#define LB_ERR (-1)
#define LB_ADDSTRING 0x0180u
#define LB_INSERTSTRING 0x0181u
#define LB_DELETESTRING 0x0182u
#define LB_RESETCONTENT 0x0184u
#define LB_SETCURSEL 0x0186u
#define LB_GETCURSEL 0x0188u
#define LB_GETTEXT 0x0189u
#define LB_GETTEXTLEN 0x018Au
#define LB_GETCOUNT 0x018Bu
#define LB_GETTOPINDEX 0x018Eu
#define LB_GETITEMRECT 0x0198u
#define LB_GETITEMDATA 0x0199u
#define LB_SETITEMDATA 0x019Au
#define LB_SETITEMHEIGHT 0x01A0u
#define LB_GETITEMHEIGHT 0x01A1u
#define LB_ITEMFROMPOINT 0x01A9u
#define LB_GETHORIZONTALEXTENT 0x0193u
#define LB_SETHORIZONTALEXTENT 0x0194u
// A box with LBS_SORT adds entries in order of their text (letters of
// either case alike). A box of several selections (LBS_EXTENDEDSEL: a click
// selects one entry alone, a Ctrl click toggles one; LBS_MULTIPLESEL: a
// click toggles) keeps a selection flag per entry (LB_SETSEL with -1: all)
// and a caret, the entry last clicked (LB_GETCURSEL gives it there).
#define LB_GETSEL 0x0187u
#define LB_SETSEL 0x0185u
#define LB_FINDSTRINGEXACT 0x01A2u
#define LB_GETSELCOUNT 0x0190u
#define LB_GETSELITEMS 0x0191u
#define LB_SETCARETINDEX 0x019Eu
#define LB_GETCARETINDEX 0x019Fu
#define LBN_SELCHANGE 1
#define LBN_DBLCLK 2

// Static styles and messages.
#define SS_LEFT 0x0u
#define SS_CENTER 0x1u
#define SS_RIGHT 0x2u
#define SS_ICON 0x3u
#define SS_OWNERDRAW 0xDu
#define SS_TYPEMASK 0x1Fu
#define SS_NOPREFIX 0x80u
// A static with SS_NOTIFY tells its parent of clicks (STN_CLICKED on the
// button's press, STN_DBLCLK); without it the mouse passes through it.
#define SS_NOTIFY 0x100u
#define STN_CLICKED 0
#define STN_DBLCLK 1
#define STM_SETICON 0x0170u
#define STM_GETICON 0x0171u
#define STM_SETIMAGE 0x0172u
#define STM_GETIMAGE 0x0173u
#define IMAGE_BITMAP 0
#define IMAGE_ICON 1

// Edit controls: the text and a selection. A typed character (WM_CHAR)
// replaces the selection (the backspace deletes it, or the character before
// the caret) and sends EN_UPDATE, then EN_CHANGE; setting the text puts the
// caret at 0. Getting and losing the focus send EN_SETFOCUS and
// EN_KILLFOCUS. A typed Enter (WM_CHAR 13) starts a new line (CR LF) in a
// multi-line edit that wants it (ES_MULTILINE | ES_WANTRETURN); elsewhere it
// is the dialog's. EM_LIMITTEXT caps what typing (and EM_REPLACESEL) may
// make, in characters (0: no limit; a key dropped there tells the parent
// EN_MAXTEXT); text set by program is never cut. A read-only edit
// (EM_SETREADONLY) takes no keys; with ES_NUMBER a key that is not a digit
// beeps and is dropped.
#define ES_MULTILINE 0x0004u
#define ES_AUTOVSCROLL 0x0040u
#define ES_AUTOHSCROLL 0x0080u
#define ES_READONLY 0x0800u
#define ES_NUMBER 0x2000u  // typed characters other than digits are refused (a beep)
#define ES_WANTRETURN 0x1000u
#define ES_NUMBER 0x2000u
#define EN_SETFOCUS 0x0100
#define EN_KILLFOCUS 0x0200
#define EN_CHANGE 0x0300
#define EN_UPDATE 0x0400
#define EN_MAXTEXT 0x0501
#define EM_GETSEL 0x00B0u
#define EM_SETSEL 0x00B1u
// Replaces the selection by the text (lParam) and puts the caret after it.
#define EM_REPLACESEL 0x00C2u
#define EM_LIMITTEXT 0x00C5u  // wParam: the most characters typing may give; 0 none
#define EM_SETLIMITTEXT EM_LIMITTEXT
#define EM_GETLIMITTEXT 0x00D5u
#define EM_SETREADONLY 0x00CFu

// Tooltips: a popup owned by the window it serves. A tool is a window
// (TTF_IDISHWND: uId is the window) or an id within `hwnd`. A text given as
// MAKEINTRESOURCE is loaded from `hinst`'s string table when the tool is
// added; LPSTR_TEXTCALLBACKW tools have no text here.
#define TTS_ALWAYSTIP 0x01u
#define TTS_NOPREFIX 0x02u
#define TTF_IDISHWND 0x0001u
#define TTF_SUBCLASS 0x0010u
#define TTDT_AUTOMATIC 0
#define TTDT_RESHOW 1
#define TTDT_AUTOPOP 2
#define TTDT_INITIAL 3
#define TTM_ACTIVATE (WM_USER + 1)
#define TTM_SETDELAYTIME (WM_USER + 3)
#define TTM_RELAYEVENT (WM_USER + 7)
#define TTM_GETTOOLCOUNT (WM_USER + 13)
#define TTM_GETDELAYTIME (WM_USER + 21)
#define TTM_SETMAXTIPWIDTH (WM_USER + 24)
#define TTM_GETMAXTIPWIDTH (WM_USER + 25)
#define TTM_ADDTOOLW (WM_USER + 50)
#define TTM_DELTOOLW (WM_USER + 51)
#define TTM_GETTEXTW (WM_USER + 56)
#define TTM_ENUMTOOLSW (WM_USER + 58)
#define TTM_SETTITLEW (WM_USER + 33)
#define TTM_GETTITLE (WM_USER + 35)
// A tooltip's title (TTM_GETTITLE).
struct TTGETTITLE {
  DWORD dwSize;
  UINT uTitleBitmap;
  UINT cch;
  WCHAR* pszTitle;
};
#define LPSTR_TEXTCALLBACKW (reinterpret_cast<LPWSTR>(static_cast<intptr_t>(-1)))

// A tool whose text is LPSTR_TEXTCALLBACKW is asked for it when it is
// shown: the tooltip sends WM_NOTIFY TTN_GETDISPINFOW to the tool's window
// (`hwnd`), idFrom being the tool's uId. TTM_RELAYEVENT of a WM_MOUSEMOVE
// shows the tool the pointer is in (a window tool, or an id tool whose
// rectangle holds the point); qw::ShownToolTipText reads it.
#define TTN_FIRST (0U - 520U)
#define TTN_GETDISPINFOW (TTN_FIRST - 10)
// The header of every WM_NOTIFY.
struct NMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
};
typedef NMHDR* LPNMHDR;

struct TOOLINFOW {
  UINT cbSize;
  UINT uFlags;
  HWND hwnd;
  UINT_PTR uId;
  RECT rect;
  HINSTANCE hinst;
  LPWSTR lpszText;
  LPARAM lParam;
  void* lpReserved;
};
static_assert(sizeof(TOOLINFOW) == 72 && offsetof(TOOLINFOW, lpszText) == 48);

struct NMTTDISPINFOW {
  NMHDR hdr;
  LPWSTR lpszText;
  WCHAR szText[80];
  HINSTANCE hinst;
  UINT uFlags;
  LPARAM lParam;
};

namespace qw {
// The text of the tool a tooltip shows now (the pointer is in it); empty
// when no active tooltip shows one.
std::u16string ShownToolTipText();
}  // namespace qw

extern "C" {
BOOL GetComboBoxInfo(HWND combo, COMBOBOXINFO* info);
// BM_SETCHECK / BM_GETCHECK on a dialog's item.
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);
}
