// Automation texts and the servers registered under HKEY_CLASSES_ROOT: a
// class the system does not provide itself is created by the module its
// "InprocServer32" (or "LocalServer32") value names, through the module's
// DllGetClassObject. A local server runs in the caller's process here.
#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/com.h"
#include "win32/module.h"
#include "win32/shobjidl.h"
#include "win32/registry.h"
#include "win32/text.h"

namespace {

// Reads a key's default value as text. The result is empty when the key is missing, when the value
// is not REG_SZ, or when it does not fit in 1024 characters, so callers need only test for empty.
std::u16string RegistryDefault(const std::u16string& key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return {};
  WCHAR buffer[1024];
  DWORD size = sizeof buffer;
  DWORD type = 0;
  const LONG status = RegQueryValueExW(opened, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(opened);
  if (status != ERROR_SUCCESS || type != REG_SZ || size < sizeof(WCHAR)) return {};
  // The stored size is in bytes and may or may not count a terminator. Trailing zeros are dropped
  // so that the text can be joined to other text or compared.
  std::u16string text(buffer, size / sizeof(WCHAR));
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

int HexDigit(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Reads exactly `digits` hex digits, most significant first: "1F" gives 1, then 1 * 16 + 15 = 31.
// `value` is written only when every digit is good.
bool ReadHex(const WCHAR* text, int digits, uint64_t* value) {
  uint64_t v = 0;
  for (int i = 0; i < digits; ++i) {
    const int d = HexDigit(text[i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *value = v;
  return true;
}

// Classes the system serves from its own libraries (the "system" folder
// beside the window core) when the registry names no server for them.
struct SystemServer {
  CLSID clsid;
  const char16_t* library;
};
const SystemServer kSystemServers[] = {
    // The directory object picker.
    {{0x17D6CCD8, 0x3B7B, 0x11D2, {0xB9, 0xE0, 0x00, 0xC0, 0x4F, 0xD8, 0xDB, 0xF7}}, u"objsel.dll"},
};

// Builds the path from the folder of the window core's module: with that module in "C:\\app", the
// result is "C:\\app\\system\\objsel.dll". Empty for a class outside the table or a module path
// without a backslash.
std::u16string SystemServerPath(REFCLSID clsid) {
  for (const SystemServer& server : kSystemServers) {
    if (!(server.clsid == clsid)) continue;
    WCHAR path[1024];
    const DWORD length = GetModuleFileNameW(qw::SystemDialogsModule(), path, 1024);
    std::u16string folder(path, length);
    const size_t cut = folder.rfind(u'\\');
    if (cut == std::u16string::npos) return {};
    return folder.substr(0, cut) + u"\\system\\" + server.library;
  }
  return {};
}

}  // namespace

namespace qw {

// The server of a class registered under HKEY_CLASSES_ROOT; REGDB_E_CLASSNOTREG without one.
HRESULT CreateRegisteredInstance(REFCLSID clsid, REFIID iid, void** out) {
  // The braced form takes 38 characters and a terminator, so 40 is enough for StringFromGUID2,
  // which refuses fewer than 39.
  WCHAR name[40];
  StringFromGUID2(clsid, name, 40);
  const std::u16string key = u"CLSID\\" + std::u16string(name);
  // The order sets the precedence: an in-process server first, then a local one, and the built-in
  // table only when the registry names neither.
  std::u16string module = RegistryDefault(key + u"\\InprocServer32");
  if (module.empty()) module = RegistryDefault(key + u"\\LocalServer32");
  if (module.empty()) module = SystemServerPath(clsid);
  if (module.empty()) return REGDB_E_CLASSNOTREG;
  // The module stays loaded for the process, as COM keeps a server it loaded.
  HMODULE library = LoadLibraryW(module.c_str());
  if (!library) return REGDB_E_CLASSNOTREG;
  auto getClassObject = reinterpret_cast<DllGetClassObjectProc>(GetProcAddress(library, "DllGetClassObject"));
  if (!getClassObject) return REGDB_E_CLASSNOTREG;
  IClassFactory* factory = nullptr;
  HRESULT hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  // A factory that reports success but hands back no object counts as an unregistered class, so
  // the call below never goes through null.
  if (FAILED(hr) || !factory) return FAILED(hr) ? hr : REGDB_E_CLASSNOTREG;
  hr = factory->CreateInstance(nullptr, iid, out);
  // The factory is needed for this one object only. Its reference is given back whether or not
  // CreateInstance succeeded, and `hr` keeps that result.
  factory->Release();
  return hr;
}

}  // namespace qw

extern "C" {

// A BSTR points just past a four-byte length in bytes. For three characters the block is 4 + 4 * 2
// = 12 bytes and the prefix holds 6. The terminator is not counted, and the text may hold zeros of
// its own.
BSTR SysAllocStringLen(LPCOLESTR text, UINT length) {
  auto* block = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) + (length + 1) * sizeof(WCHAR)));
  if (!block) return nullptr;
  *block = length * sizeof(WCHAR);
  BSTR result = reinterpret_cast<BSTR>(block + 1);
  if (text) std::memcpy(result, text, length * sizeof(WCHAR));
  else std::memset(result, 0, length * sizeof(WCHAR));
  result[length] = u'\0';
  return result;
}

BSTR SysAllocString(LPCOLESTR text) {
  return text ? SysAllocStringLen(text, static_cast<UINT>(qw::WideLen(text))) : nullptr;
}

// The block starts at the length prefix, one uint32_t before the text, and that is the address
// malloc gave. Only strings from the two allocators above may come here.
void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<uint32_t*>(text) - 1);
}

// Divides the byte count in the prefix by the character size, so zeros inside the text do not end
// the count. Null has length 0.
UINT SysStringLen(BSTR text) { return text ? *(reinterpret_cast<uint32_t*>(text) - 1) / sizeof(WCHAR) : 0; }

// Nothing is set up or counted here, so a repeated call gets S_OK as well.
HRESULT CoInitialize(void*) { return S_OK; }

// Takes only the braced form of 38 characters, with dashes at 9, 14, 19 and 24. The parts are
// gathered in a local, so `clsid` stays as it was when a digit is bad.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
  if (!text || !clsid) return E_INVALIDARG;
  if (qw::WideLen(text) != 38 || text[0] != u'{' || text[37] != u'}' || text[9] != u'-' || text[14] != u'-' ||
      text[19] != u'-' || text[24] != u'-')
    return E_INVALIDARG;
  uint64_t v = 0;
  CLSID g{};
  if (!ReadHex(text + 1, 8, &v)) return E_INVALIDARG;
  g.Data1 = static_cast<uint32_t>(v);
  if (!ReadHex(text + 10, 4, &v)) return E_INVALIDARG;
  g.Data2 = static_cast<uint16_t>(v);
  if (!ReadHex(text + 15, 4, &v)) return E_INVALIDARG;
  g.Data3 = static_cast<uint16_t>(v);
  // Where each Data4 byte starts. The step from 22 to 25 passes over the dash at 24.
  const int offsets[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text + offsets[i], 2, &v)) return E_INVALIDARG;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  *clsid = g;
  return S_OK;
}

// Returns the characters written with the terminator, 39 for this format, or 0 when the buffer is
// missing or too small.
int StringFromGUID2(REFIID g, LPWSTR buffer, int size) {
  if (!buffer || size < 39) return 0;
  const std::u16string text = qw::FormatWide(u"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                                             g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                                             g.Data4[5], g.Data4[6], g.Data4[7]);
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return static_cast<int>(text.size() + 1);
}

// Two lookups in one: the default value of "progId\\CLSID" is the class in braced form, which is
// then parsed. A name without that key gives REGDB_E_CLASSNOTREG, a malformed value E_INVALIDARG.
HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
  if (!progId || !clsid) return E_INVALIDARG;
  const std::u16string text = RegistryDefault(std::u16string(progId) + u"\\CLSID");
  if (text.empty()) return REGDB_E_CLASSNOTREG;
  return CLSIDFromString(text.c_str(), clsid);
}

// A local server already runs in this process, so there is nothing left to start.
HRESULT OleRun(IUnknown* object) { return object ? S_OK : E_INVALIDARG; }

}  // extern "C"
