// The system's "comctl32.dll", version 6 (the one with visual styles).
#include "win32/types.h"

struct DLLVERSIONINFO {
  DWORD cbSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformID;
};

extern "C" QW_API HRESULT DllGetVersion(DLLVERSIONINFO* info) {
  if (!info || info->cbSize < sizeof(DLLVERSIONINFO)) return E_INVALIDARG;
  info->dwMajorVersion = 6;
  info->dwMinorVersion = 10;
  info->dwBuildNumber = 19041;
  info->dwPlatformID = 2;  // DLLVER_PLATFORM_NT
  return S_OK;
}
