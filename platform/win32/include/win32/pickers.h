// The date and time picker ("SysDateTimePick32") and the IPv4 address
// control ("SysIPAddress32"), with the messages and notifications the
// dialogs use.
//
// A date and time picker holds one local calendar time, kept inside its
// range; its window text is that time in its format ("HH:mm" and the like:
// yyyy, MM, dd, HH, mm, ss; without a format the short date "yyyy-MM-dd").
// A person's choice (`DialogUser::SetDateTime`) tells the parent
// DTN_DATETIMECHANGE with the new value.
//
// An address control holds four fields, each blank or 0 to 255; its window
// text is the dotted address with blank fields empty ("10..3.4"), and
// setting the text reads the fields from dotted text (a field that is no
// number up to 255 stays blank). Typing (`DialogUser::Type`) tells the parent
// EN_CHANGE, as the control does for each field a person changes.
#pragma once

#include "win32/commctrl.h"

#define DATETIMEPICK_CLASSW u"SysDateTimePick32"
#define WC_IPADDRESSW u"SysIPAddress32"

#define DTS_SHORTDATEFORMAT 0x0000u
#define DTS_RIGHTALIGN 0x0020u
#define DTS_TIMEFORMAT 0x0009u

#define DTM_FIRST 0x1000u
#define DTM_GETSYSTEMTIME (DTM_FIRST + 1)
#define DTM_SETSYSTEMTIME (DTM_FIRST + 2)
#define DTM_GETRANGE (DTM_FIRST + 3)
#define DTM_SETRANGE (DTM_FIRST + 4)
#define DTM_SETFORMATW (DTM_FIRST + 50)

#define GDT_ERROR (-1)
#define GDT_VALID 0
#define GDT_NONE 1
#define GDTR_MIN 0x0001u
#define GDTR_MAX 0x0002u

#define DTN_FIRST (0U - 740U)
#define DTN_DATETIMECHANGE (DTN_FIRST - 6)

struct NMDATETIMECHANGE {
  NMHDR nmhdr;
  DWORD dwFlags;  // GDT_VALID
  SYSTEMTIME st;
};

#define IPM_CLEARADDRESS (WM_USER + 100)
#define IPM_SETADDRESS (WM_USER + 101)
#define IPM_GETADDRESS (WM_USER + 102)
#define IPM_ISBLANK (WM_USER + 105)

#define MAKEIPADDRESS(b1, b2, b3, b4) \
  ((LPARAM)(((DWORD)(b1) << 24) + ((DWORD)(b2) << 16) + ((DWORD)(b3) << 8) + ((DWORD)(b4))))
#define FIRST_IPADDRESS(x) (((x) >> 24) & 0xff)
#define SECOND_IPADDRESS(x) (((x) >> 16) & 0xff)
#define THIRD_IPADDRESS(x) (((x) >> 8) & 0xff)
#define FOURTH_IPADDRESS(x) ((x)&0xff)
