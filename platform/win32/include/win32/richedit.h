// The rich edit control ("RichEdit20W"): text with a character format per
// character, a selection, and the messages and notifications of the real
// control that the plug-in's recipient box uses.
//
// As in the real control:
// - a line break is one character (CR); WM_GETTEXT gives CR LF for it, and
//   text set or inserted may use CR LF, CR or LF;
// - typed text takes the insertion format: after the caret is placed, the
//   format of the character before it (at 0, the one after it), until
//   EM_SETCHARFORMAT with SCF_SELECTION on an empty selection sets it;
//   text replacing a selection takes the format of its first character;
// - EN_CHANGE (WM_COMMAND) only with ENM_CHANGE in the event mask, after
//   every change of the text (also EM_REPLACESEL and WM_SETTEXT), not after
//   a change of format;
// - with ENM_PROTECTED, an edit that would change characters with
//   CFE_PROTECTED (or insert with a protected insertion format) first asks
//   the parent with EN_PROTECTED (WM_NOTIFY, ENPROTECTED); a non-zero
//   answer refuses it. WM_SETTEXT and changes of format are not asked for.
//   WM_COPY over protected text is asked for too;
// - EM_GETMODIFY is set by every change of the text and cleared by WM_SETTEXT;
// - keys act on WM_KEYDOWN: Left, Right, Up, Down, Home, End (Shift extends
//   the selection), Backspace, Delete, Enter (with ES_WANTRETURN), Ctrl+A,
//   Ctrl+C, Ctrl+X, Ctrl+V; WM_CHAR inserts printable characters only;
// - the mouse: a press places the caret at the nearest character boundary
//   and, while the button is down, moves extend the selection from there;
//   a double click selects the word under the pointer with the blanks after it.
// Where it differs: text is laid out in fixed cells, kRichEditCellWidth by
// kRichEditLineHeight pixels from (1, 1), one line per paragraph, no
// wrapping; there is no undo (EM_SETUNDOLIMIT is kept and answered).
#pragma once

#include "win32/controls.h"
#include "win32/input.h"
#include "win32/window.h"

#define RICHEDIT_CLASSW u"RichEdit20W"

inline constexpr int kRichEditCellWidth = 7;
inline constexpr int kRichEditLineHeight = 16;

#define ES_MULTILINE 0x0004u
#define ES_AUTOVSCROLL 0x0040u
#define ES_WANTRETURN 0x1000u

#define VK_SHIFT 0x10u
#define VK_END 0x23u
#define VK_HOME 0x24u
#define VK_LEFT 0x25u
#define VK_UP 0x26u
#define VK_RIGHT 0x27u
#define VK_DOWN 0x28u

#define WM_CUT 0x0300u
#define WM_COPY 0x0301u
#define WM_PASTE 0x0302u
#define WM_CLEAR 0x0303u
#define WM_GETDLGCODE 0x0087u
#define DLGC_WANTARROWS 0x0001u
#define DLGC_WANTCHARS 0x0080u
#define DLGC_WANTMESSAGE 0x0004u
#define DLGC_WANTALLKEYS 0x0004u
#define DLGC_HASSETSEL 0x0008u

#define EM_REPLACESEL 0x00C2u
#define EM_CANUNDO 0x00C6u
#define EM_GETMODIFY 0x00B8u
#define EM_SETMODIFY 0x00B9u
#define EM_POSFROMCHAR 0x00D6u
#define EM_CHARFROMPOS 0x00D7u
#define EM_EXGETSEL (WM_USER + 52)
#define EM_EXSETSEL (WM_USER + 55)
#define EM_GETCHARFORMAT (WM_USER + 58)
#define EM_GETEVENTMASK (WM_USER + 59)
#define EM_GETSELTEXT (WM_USER + 62)
#define EM_HIDESELECTION (WM_USER + 63)
#define EM_PASTESPECIAL (WM_USER + 64)
#define EM_SETCHARFORMAT (WM_USER + 68)
#define EM_SETEVENTMASK (WM_USER + 69)
#define EM_GETTEXTRANGE (WM_USER + 75)
#define EM_SETUNDOLIMIT (WM_USER + 82)
#define EM_GETTEXTLENGTHEX (WM_USER + 95)

#define EN_PROTECTED 0x0704

#define ENM_NONE 0x00000000u
#define ENM_CHANGE 0x00000001u
#define ENM_PROTECTED 0x00200000u

#define SCF_DEFAULT 0x0000u
#define SCF_SELECTION 0x0001u
#define SCF_ALL 0x0004u

#define CFM_BOLD 0x00000001u
#define CFM_ITALIC 0x00000002u
#define CFM_UNDERLINE 0x00000004u
#define CFM_STRIKEOUT 0x00000008u
#define CFM_PROTECTED 0x00000010u
#define CFM_LINK 0x00000020u
#define CFM_WEIGHT 0x00400000u
#define CFM_BACKCOLOR 0x04000000u
#define CFM_CHARSET 0x08000000u
#define CFM_OFFSET 0x10000000u
#define CFM_FACE 0x20000000u
#define CFM_COLOR 0x40000000u
#define CFM_SIZE 0x80000000u
#define CFM_EFFECTS (CFM_BOLD | CFM_ITALIC | CFM_UNDERLINE | CFM_COLOR | CFM_STRIKEOUT | CFM_PROTECTED | CFM_LINK)
#define CFM_ALL2 0xFEFFFFFFu

#define CFE_BOLD 0x00000001u
#define CFE_ITALIC 0x00000002u
#define CFE_UNDERLINE 0x00000004u
#define CFE_STRIKEOUT 0x00000008u
#define CFE_PROTECTED 0x00000010u
#define CFE_LINK 0x00000020u
#define CFE_AUTOBACKCOLOR 0x04000000u
#define CFE_AUTOCOLOR 0x40000000u

#define GTL_DEFAULT 0u
#define GTL_PRECISE 2u
#define GTL_NUMCHARS 8u

struct CHARRANGE {
  LONG cpMin;
  LONG cpMax;
};

struct TEXTRANGEW {
  CHARRANGE chrg;
  LPWSTR lpstrText;  // room for the range and a terminator
};

struct GETTEXTLENGTHEX {
  DWORD flags;
  UINT codepage;
};

struct POINTL {
  LONG x;
  LONG y;
};

struct CHARFORMAT2W {
  UINT cbSize;
  DWORD dwMask;
  DWORD dwEffects;
  LONG yHeight;
  LONG yOffset;
  DWORD crTextColor;
  BYTE bCharSet;
  BYTE bPitchAndFamily;
  WCHAR szFaceName[32];
  WORD wWeight;
  int16_t sSpacing;
  DWORD crBackColor;
  LCID lcid;
  DWORD dwReserved;
  int16_t sStyle;
  WORD wKerning;
  BYTE bUnderlineType;
  BYTE bAnimation;
  BYTE bRevAuthor;
  BYTE bUnderlineColor;
};
static_assert(sizeof(CHARFORMAT2W) == 116);

struct ENPROTECTED {
  NMHDR nmhdr;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  CHARRANGE chrg;
};

struct REPASTESPECIAL {
  DWORD dwAspect;
  DWORD_PTR dwParam;
};
