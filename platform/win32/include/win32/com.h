// The least of COM the plug-in needs: interfaces with reference counts, and
// CoCreateInstance of the classes the system provides here (the shell's item
// dialog). A test can make a class unavailable, as on a system without it.
#pragma once

#include <cstdint>
#include <cstring>

#include "win32/types.h"

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFIID;
typedef const GUID& REFCLSID;
inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_ALL 0x17u
#define COINIT_APARTMENTTHREADED 0x2u
#ifndef REGDB_E_CLASSNOTREG
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)
#endif
#ifndef E_NOINTERFACE
#define E_NOINTERFACE ((HRESULT)0x80004002)
#endif

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

extern "C" {
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();
// REGDB_E_CLASSNOTREG for a class the system does not provide (or a test
// made unavailable), E_NOINTERFACE for an interface the class lacks.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out);
void* CoTaskMemAlloc(size_t size);
void CoTaskMemFree(void* memory);
}

// ---- Automation texts, class factories and registered servers

typedef WCHAR* BSTR;
typedef const WCHAR* LPCOLESTR;

extern "C" {
// A BSTR keeps its length before its first character; null is the empty text.
BSTR SysAllocString(LPCOLESTR text);
BSTR SysAllocStringLen(LPCOLESTR text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

HRESULT CoInitialize(void* reserved);
// The class a ProgID names: HKEY_CLASSES_ROOT\<ProgID>\CLSID; REGDB_E_CLASSNOTREG without one.
HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; E_INVALIDARG for anything else.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
int StringFromGUID2(REFIID guid, LPWSTR buffer, int size);
// Objects here run in the caller's process: running one is nothing to do.
HRESULT OleRun(IUnknown* object);
}

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// A server module's export: its class factory for a class it serves.
typedef HRESULT (*DllGetClassObjectProc)(REFCLSID clsid, REFIID iid, void** out);

// ---- Data objects, global memory and automation values (the directory picker's selection)

typedef void* HGLOBAL;
typedef WORD CLIPFORMAT;
typedef unsigned short VARTYPE;
#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define DVASPECT_CONTENT 1u
#define TYMED_HGLOBAL 1u
#define VT_EMPTY 0
#define VT_BSTR 8
#define DV_E_FORMATETC ((HRESULT)0x80040064)

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1, wReserved2, wReserved3;
  union {
    BSTR bstrVal;
    int64_t llVal;
    void* pointers[2];
  };
};
static_assert(sizeof(VARIANT) == 24);

struct FORMATETC {
  CLIPFORMAT cfFormat;
  void* ptd;
  DWORD dwAspect;
  LONG lindex;
  DWORD tymed;
};
struct STGMEDIUM {
  DWORD tymed;
  HGLOBAL hGlobal;
  IUnknown* pUnkForRelease;
};
struct IDataObject : IUnknown {
  virtual HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
};
inline constexpr IID IID_IDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

extern "C" {
// A fixed block's handle is its address; a movable block's handle is not,
// and its bytes are reached only between GlobalLock and GlobalUnlock.
// Anything that is not a live block is an invalid handle.
HGLOBAL GlobalAlloc(UINT flags, size_t bytes);
HGLOBAL GlobalFree(HGLOBAL block);
LPVOID GlobalLock(HGLOBAL block);
// Non-zero while locks remain; zero when the last went, or for a fixed block.
BOOL GlobalUnlock(HGLOBAL block);
size_t GlobalSize(HGLOBAL block);
// One number per name (letter case aside), from 0xC000, the same for the
// process's life.
UINT RegisterClipboardFormatW(LPCWSTR name);
void ReleaseStgMedium(STGMEDIUM* medium);
void VariantInit(VARIANT* value);
HRESULT VariantClear(VARIANT* value);
}

namespace qw {
// Test seam: makes a class of the system unavailable to CoCreateInstance.
void SetComClassAvailable(REFCLSID clsid, bool available);
// Live COM objects of the system's classes, for leak checks.
size_t LiveComObjects();
// A class the registry names a server for (or one of the system's own
// libraries serves); REGDB_E_CLASSNOTREG without one.
HRESULT CreateRegisteredInstance(REFCLSID clsid, REFIID iid, void** out);
}  // namespace qw
