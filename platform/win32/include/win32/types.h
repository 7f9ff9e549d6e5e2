// Basic Windows types of the stand-in platform. Integer types keep their
// Windows widths (32-bit BOOL/DWORD/LONG/UINT); wide text is UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#error "this stand-in is for Linux builds only"
#endif

// Keeps the symbol exported from a shared library even when the build hides symbols by default.
#define QW_API __attribute__((visibility("default")))

// Not wchar_t, which is 32 bits wide on Linux; wide literals therefore need the u"" prefix, not
// L"".
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef char CHAR;
typedef char* LPSTR;
typedef const char* LPCSTR;

typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
// Not long, which has 64 bits on 64-bit Linux and would change the layout of RECT, POINT and other
// records.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef DWORD LCID;
typedef WORD LANGID;
typedef LONG HRESULT;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HANDLE;
typedef DWORD* LPDWORD;
typedef BYTE* LPBYTE;

static_assert(sizeof(WCHAR) == 2);
static_assert(sizeof(BOOL) == 4 && sizeof(DWORD) == 4 && sizeof(LONG) == 4);
static_assert(sizeof(UINT) == 4 && sizeof(LCID) == 4 && sizeof(HRESULT) == 4);
// Message parameters must be able to carry a pointer, so a 32-bit build stops here.
static_assert(sizeof(LPARAM) == 8 && sizeof(WPARAM) == 8 && sizeof(HANDLE) == 8);

// Distinct handle kinds, as opaque pointers.
struct QwModule;
// Each kind points to its own incomplete struct, so the compiler rejects an HWND passed as an
// HKEY. HANDLE is void* and takes any of them without a cast.
typedef QwModule* HMODULE;
typedef HMODULE HINSTANCE;
struct QwWindow;
typedef QwWindow* HWND;
struct QwKey;
typedef QwKey* HKEY;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define MAX_PATH 260

// All bits set, so a test for null does not catch it.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// One 64-bit count in two halves: (high << 32) | low. The struct is aligned to 4 bytes only, so
// combine the halves instead of casting its address to a 64-bit pointer.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

struct POINT {
  LONG x;
  LONG y;
};

// HRESULT helpers.
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
// Only the sign bit decides: S_FALSE (1) succeeds too, though it differs from S_OK.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_POINTER ((HRESULT)0x80004003)
#define E_FAIL ((HRESULT)0x80004005)
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)

#define FACILITY_WIN32 7
// Sets the failure bit and the facility above the low 16 bits of the code: 5 gives 0x80070005.
// Zero is handled apart, as it would otherwise become the failure 0x80070000. Higher bits of the
// code are dropped.
inline HRESULT HRESULT_FROM_WIN32(DWORD err) {
  return err == 0 ? S_OK
                  : static_cast<HRESULT>((err & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

// System error codes used by the stand-in.
#define ERROR_SUCCESS 0L
// The L suffix makes these codes 64-bit where long is, so cast them before passing them to a
// variadic function that expects a DWORD.
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_NOT_LOCKED 158L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#define ERROR_NONE_MAPPED 1332L
#define ERROR_BADKEY 1010L

// Icons and cursors are one kind of handle.
struct HICON__;
typedef HICON__* HICON;
typedef HICON HCURSOR;
