// The date and time picker ("SysDateTimePick32") and the IP address
// control ("SysIPAddress32").
//
// A date and time picker holds one moment (SYSTEMTIME) and an optional
// range; its text is the moment in its format (DTM_SETFORMATW: yyyy, yy,
// MM, M, dd, d, HH, H, hh, h, mm, ss, tt; default "M/d/yyyy", or "H:mm:ss"
// with DTS_TIMEFORMAT). As on Windows, the program's DTM_SETSYSTEMTIME fails
// (0) for a moment outside the range or no real day and keeps the value; it
// tells nobody. DTM_SETRANGE does not move the value into the new range. A
// user's choice (DialogUser::PickDate, PickTime, SetDateTime) must lie in
// the range too and tells the parent DTN_DATETIMECHANGE.
//
// An IP address control holds four fields of 0 to 255, each of which may be
// blank; its text is the fields joined by "." (empty when all are blank).
// The program sets it with IPM_SETADDRESS or IPM_CLEARADDRESS and tells
// nobody; a user types it (DialogUser::Type, digits and dots only, a field
// above 255 becomes 255) and the parent gets EN_CHANGE.
#pragma once

#include "win32/controls.h"
#include "win32/types.h"
#include "win32/window.h"

#define DATETIMEPICK_CLASSW u"SysDateTimePick32"
#define DTS_UPDOWN 0x0001u
#define DTS_SHOWNONE 0x0002u
#define DTS_SHORTDATEFORMAT 0x0000u
#define DTS_LONGDATEFORMAT 0x0004u
#define DTS_TIMEFORMAT 0x0009u
#define DTS_RIGHTALIGN 0x0020u

#define DTM_FIRST 0x1000u
#define DTM_GETSYSTEMTIME (DTM_FIRST + 1u)  // lParam SYSTEMTIME*: GDT_VALID, GDT_NONE or GDT_ERROR
#define DTM_SETSYSTEMTIME (DTM_FIRST + 2u)  // wParam GDT_VALID or GDT_NONE, lParam SYSTEMTIME*
#define DTM_GETRANGE (DTM_FIRST + 3u)       // lParam SYSTEMTIME[2]: GDTR_* of the limits set
#define DTM_SETRANGE (DTM_FIRST + 4u)       // wParam GDTR_*, lParam SYSTEMTIME[2]
#define DTM_SETFORMATW (DTM_FIRST + 50u)
#define GDT_ERROR (-1)
#define GDT_VALID 0
#define GDT_NONE 1
#define GDTR_MIN 0x0001u
#define GDTR_MAX 0x0002u

#define DTN_FIRST2 (0u - 753u)
#define DTN_DATETIMECHANGE (DTN_FIRST2 - 6u)
struct NMDATETIMECHANGE {
  NMHDR nmhdr;
  DWORD dwFlags;  // GDT_VALID or GDT_NONE
  SYSTEMTIME st;
};

#define WC_IPADDRESSW u"SysIPAddress32"
#define IPM_CLEARADDRESS (WM_USER + 100u)
#define IPM_SETADDRESS (WM_USER + 101u)  // lParam MAKEIPADDRESS(...)
#define IPM_GETADDRESS (WM_USER + 102u)  // lParam DWORD*: the count of fields not blank
#define IPM_ISBLANK (WM_USER + 105u)
#define MAKEIPADDRESS(b1, b2, b3, b4) \
  ((static_cast<DWORD>(b1) << 24) + (static_cast<DWORD>(b2) << 16) + (static_cast<DWORD>(b3) << 8) + static_cast<DWORD>(b4))
#define FIRST_IPADDRESS(x) ((static_cast<DWORD>(x) >> 24) & 0xffu)
#define SECOND_IPADDRESS(x) ((static_cast<DWORD>(x) >> 16) & 0xffu)
#define THIRD_IPADDRESS(x) ((static_cast<DWORD>(x) >> 8) & 0xffu)
#define FOURTH_IPADDRESS(x) (static_cast<DWORD>(x) & 0xffu)
