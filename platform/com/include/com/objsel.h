// The directory object picker: the system's dialog for choosing users and
// groups of the joined domain, whose selection comes back as a data object
// holding a DS_SELECTION_LIST.
#pragma once

#include "win32/com.h"
#include "win32/window.h"

// Describes what a caller and the picker exchange. The caller points a DSOP_INIT_INFO at an array
// of scope records, each with its own filters, and passes it to Initialize before InvokeDialog. It
// then reads the DS_SELECTION_LIST from the returned data object under the clipboard format named
// at the end.
#define DSOP_SCOPE_TYPE_TARGET_COMPUTER 0x00000001u
#define DSOP_SCOPE_TYPE_UPLEVEL_JOINED_DOMAIN 0x00000002u
#define DSOP_SCOPE_TYPE_DOWNLEVEL_JOINED_DOMAIN 0x00000004u
#define DSOP_FLAG_MULTISELECT 0x00000001u
#define DSOP_FILTER_USERS 0x00000002u
#define DSOP_FILTER_UNIVERSAL_GROUPS_DL 0x00000010u
#define DSOP_FILTER_UNIVERSAL_GROUPS_SE 0x00000020u
#define DSOP_FILTER_GLOBAL_GROUPS_DL 0x00000040u
#define DSOP_FILTER_GLOBAL_GROUPS_SE 0x00000080u
#define DSOP_FILTER_DOMAIN_LOCAL_GROUPS_DL 0x00000100u
#define DSOP_FILTER_DOMAIN_LOCAL_GROUPS_SE 0x00000200u
// The top bit marks a downlevel filter, so this value belongs in flDownlevel, while
// DSOP_FILTER_USERS goes into the Uplevel flags.
#define DSOP_DOWNLEVEL_FILTER_USERS 0x80000001u

struct DSOP_UPLEVEL_FILTER_FLAGS {
  ULONG flBothModes;
  ULONG flMixedModeOnly;
  ULONG flNativeModeOnly;
};
struct DSOP_FILTER_FLAGS {
  DSOP_UPLEVEL_FILTER_FLAGS Uplevel;
  ULONG flDownlevel;
};
struct DSOP_SCOPE_INIT_INFO {
  ULONG cbSize;
  ULONG flType;
  ULONG flScope;
  DSOP_FILTER_FLAGS FilterFlags;
  LPCWSTR pwzDcName;
  LPCWSTR pwzADsPath;
  HRESULT hr;
};
struct DSOP_INIT_INFO {
  ULONG cbSize;
  LPCWSTR pwzTargetComputer;
  ULONG cDsScopeInfos;
  DSOP_SCOPE_INIT_INFO* aDsScopeInfos;
  ULONG flOptions;
  ULONG cAttributesToFetch;
  LPCWSTR* apwzAttributeNames;
};
struct DS_SELECTION {
  LPWSTR pwzName;
  LPWSTR pwzADsPath;
  LPWSTR pwzClass;
  LPWSTR pwzUPN;
  VARIANT* pvarFetchedAttributes;
  ULONG flScopeType;
};
// The array is declared with one element but runs on for cItems: three selections take 56 + 2 * 48
// = 152 bytes.
struct DS_SELECTION_LIST {
  ULONG cItems;
  ULONG cFetchedAttributes;
  DS_SELECTION aDsSelection[1];
};
// The 56 bytes include four of padding before pwzDcName (28 to 32) and four after hr.
static_assert(sizeof(DSOP_SCOPE_INIT_INFO) == 56 && sizeof(DSOP_INIT_INFO) == 48 && sizeof(DS_SELECTION) == 48);

struct IDsObjectPicker : IUnknown {
  virtual HRESULT Initialize(DSOP_INIT_INFO* info) = 0;
  // S_OK with the selection, S_FALSE when the user cancelled.
  virtual HRESULT InvokeDialog(HWND owner, IDataObject** selection) = 0;
};

inline constexpr CLSID CLSID_DsObjectPicker = {0x17D6CCD8, 0x3B7B, 0x11D2, {0xB9, 0xE0, 0x00, 0xC0, 0x4F, 0xD8, 0xDB, 0xF7}};
inline constexpr IID IID_IDsObjectPicker = {0x0C87E64E, 0x3B7A, 0x11D2, {0xB9, 0xE0, 0x00, 0xC0, 0x4F, 0xD8, 0xDB, 0xF7}};
#define CFSTR_DSOP_DS_SELECTION_LIST u"CFSTR_DSOP_DS_SELECTION_LIST"
