// The system's "shell32.dll": shell items by name.
#include "win32/shobjidl.h"

extern "C" QW_API HRESULT SHCreateItemFromParsingName(LPCWSTR name, void*, REFIID iid, void** item) {
  return qw::CreateShellItem(name, iid, item);
}
