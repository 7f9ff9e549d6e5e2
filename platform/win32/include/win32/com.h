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

namespace qw {
// Test seam: makes a class of the system unavailable to CoCreateInstance.
void SetComClassAvailable(REFCLSID clsid, bool available);
// Live COM objects of the system's classes, for leak checks.
size_t LiveComObjects();
}  // namespace qw
