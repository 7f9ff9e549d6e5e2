/*
 * Brings the RMS client module into the process, binds its functions, judges its version and
 * offers its download page when it cannot be used. Verification runs through VerifyClient, which
 * calls LoadMsipcClientLibrary and relies on two flags of theApp: one marks a verified client, the
 * other a client this module loaded itself. The first verification that sets the mark also hands
 * the deployment's application identity to the client. Failures travel back as HRESULTs, and the
 * callers decide whether to show a message.
 */
#include "rms/RmsClientLoader.h"

#include <atomic>
#include <memory>
#include <new>

#include "rms/RmsClientApi.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/shell.h"
#include "win32/text.h"

namespace {

constexpr WCHAR kClientModuleName[] = u"MSIPC.dll";
// The version is read from the lower-case name, beside the loaded one.
constexpr WCHAR kClientVersionFileName[] = u"msipc.dll";
constexpr WCHAR kProgramFilesClientFolder[] = u"\\Active Directory Rights Management Services Client 2.1";
// Room for the file name after the registered folder.
constexpr DWORD kFileNameRoomBytes = 20;

constexpr UINT kClientMissingString = 1035;
constexpr UINT kSaveLocallyString = 1147;
constexpr UINT kYesNo = 0x4;
constexpr UINT kQuestionIcon = 0x20;
constexpr UINT kWarningIcon = 0x30;
constexpr int32_t kYes = 6;

constexpr WCHAR kLinkServiceName[] = u"app link service";
// The module is 64-bit, so the 64-bit client package is named.
constexpr WCHAR kDownloadPage[] = u"/go.php?title=ad_rms_sdk_x64&language=en_us&distributor=";

// The client module once it is in the process; the binding resolver has no
// context of its own.
std::atomic<HMODULE> g_clientModule{nullptr};

void* ResolveClientExport(const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(g_clientModule.load(std::memory_order_acquire), name));
}

void BindClient(HMODULE module) {
  // Stored first, because ResolveClientExport reads it while BindRmsClientApi looks up the names.
  g_clientModule.store(module, std::memory_order_release);
  BindRmsClientApi(&ResolveClientExport);
}

// Appends within `capacity` characters (terminator included); on overflow
// nothing is appended.
HRESULT AppendBounded(WCHAR* buffer, size_t capacity, const WCHAR* more) {
  // The scan stops at the capacity, so a buffer without a terminator is reported as too long
  // instead of being read past its end.
  size_t length = 0;
  while (length < capacity && buffer[length]) ++length;
  if (length == capacity) return kMsipcPathTooLong;
  const size_t extra = std::char_traits<char16_t>::length(more);
  if (length + extra + 1 > capacity) return kMsipcPathTooLong;
  std::char_traits<char16_t>::copy(buffer + length, more, extra + 1);
  return S_OK;
}

// The full path of the client in its registered folder.
HRESULT RegisteredClientPath(std::u16string* path) {
  HKEY key = nullptr;
  LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMsipcRegistryKey, 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  struct KeyCloser {
    // Closes the key on each return path below.
    HKEY key;
    ~KeyCloser() { RegCloseKey(key); }
  } closer{key};

  DWORD type = 0;
  DWORD size = 0;
  status = RegQueryValueExW(key, kMsipcInstallLocationValue, nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  // Anything but plain text is refused, REG_EXPAND_SZ included, since nothing here expands
  // variables.
  if (type != REG_SZ) return kMsipcLocationNotText;

  // The registry counts bytes, the buffer characters. A folder of 5 characters stored with its
  // terminator has 12 bytes, giving (12 + 20) / 2 = 16 characters, of which the full path needs
  // 15. The zero fill keeps the text terminated even when the stored value has no terminator.
  const size_t capacity = (static_cast<size_t>(size) + kFileNameRoomBytes) / sizeof(WCHAR);
  std::unique_ptr<WCHAR[]> buffer(new (std::nothrow) WCHAR[capacity]());
  if (!buffer) return E_OUTOFMEMORY;
  DWORD read = static_cast<DWORD>(capacity * sizeof(WCHAR));
  status = RegQueryValueExW(key, kMsipcInstallLocationValue, nullptr, &type, reinterpret_cast<BYTE*>(buffer.get()),
                            &read);
  // A value that outgrew the buffer between the two reads ends here as an error and is not cut
  // short.
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  // The registered folder ends with its separator.
  const HRESULT appended = AppendBounded(buffer.get(), capacity, kClientModuleName);
  if (FAILED(appended)) return appended;
  *path = buffer.get();
  return S_OK;
}

// The application identity of the deployment; false when none is configured.
bool ReadAppIdentity(std::u16string* clientId, std::u16string* redirectUrl) {
  *clientId = ReadRegistryString(HKEY_LOCAL_MACHINE, kAppIdentityRegistryKey, kAppIdentityClientIdValue);
  *redirectUrl = ReadRegistryString(HKEY_LOCAL_MACHINE, kAppIdentityRegistryKey, kAppIdentityRedirectValue);
  return !clientId->empty();
}

void RegisterAppIdentityIfKnown() {
  if (!MsipcVersionTakesAppIdentity(ParseMsipcVersion(ReadMsipcClientVersionText()))) return;
  std::u16string clientId;
  std::u16string redirectUrl;
  if (!ReadAppIdentity(&clientId, &redirectUrl)) return;
  IPC_APP_IDENTITY identity{};
  identity.size = sizeof identity;
  // The structure points into the two local strings, so both must stay alive and unchanged until
  // IpcSetGlobalProperty has returned.
  identity.clientId = clientId.c_str();
  identity.redirectUrl = redirectUrl.c_str();
  rmsclient::IpcSetGlobalProperty(IPC_GLOBAL_PROP_APP_IDENTITY, &identity);
}

// Steps shared by both verifications, up to the failure handling.
HRESULT VerifyClient() {
  if (theApp.m_msipcVerified.load()) return S_OK;
  const HRESULT loaded = LoadMsipcClientLibrary();
  // "Already loaded" after our own load (entry 0 of the exported table, or a
  // verification that overlapped) is still our client: it gets the mark and
  // the identity. Only a client another component loaded is left alone.
  if (loaded == S_OK || (loaded == kMsipcAlreadyLoaded && theApp.m_msipcLoadedByUs.load())) {
    // The identity goes with the first mark only: at most once per process.
    if (!theApp.m_msipcVerified.exchange(true)) RegisterAppIdentityIfKnown();
    return S_OK;
  }
  // kMsipcAlreadyLoaded is a failing HRESULT, so it becomes S_OK here; passed on as it is, it
  // would make QVerifyMSIPCClient offer a download for a client that is present. The mark stays
  // unset, so the next verification goes through the load again.
  if (loaded == kMsipcAlreadyLoaded) return S_OK;
  return loaded;
}

void OfferDownload(HWND owner, const WCHAR* sourceTag) {
  if (ShowPluginMessageBoxById(kClientMissingString, kYesNo | kQuestionIcon, owner, FALSE) == kYes) {
    OpenMsipcDownloadPage(sourceTag);
  }
}

bool IsWebAddress(const std::u16string& url) {
  auto startsWith = [&](std::u16string_view scheme) {
    // The address must go on after the scheme, so a bare scheme is refused as well.
    return url.size() > scheme.size() && qw::EqualsNoCase(std::u16string_view(url).substr(0, scheme.size()), scheme);
  };
  return startsWith(u"http://") || startsWith(u"https://");
}

// Accepts leading white space and a sign. Without a digit it reports false and leaves the position
// alone, so ParseMsipcVersion stops at the bad part.
int ParsePart(const std::u16string& text, size_t* at, bool* ok) {
  size_t i = *at;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  const size_t digits = i;
  long long value = 0;
  while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
    // Past INT32_MAX the value stops growing while the digits are still consumed, so it cannot
    // overflow and the position ends after the number. Eleven nines grow to 9999999999 and are
    // then cut to 2147483647.
    if (value <= INT32_MAX) value = value * 10 + (text[i] - u'0');
    ++i;
  }
  *ok = i > digits;
  if (!*ok) return 0;
  *at = i;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int>(negative ? -value : value);
}

}  // namespace

HRESULT LoadMsipcClientLibrary() {
  if (HMODULE present = GetModuleHandleW(kClientModuleName)) {
    // Bound here too, because later client calls go through the bound functions whoever loaded the
    // module.
    BindClient(present);
    return kMsipcAlreadyLoaded;
  }
  std::u16string path;
  const HRESULT located = RegisteredClientPath(&path);
  if (FAILED(located)) return located;
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) {
    const DWORD error = GetLastError();
    // An error code of 0 would turn into S_OK and pass for a loaded client with nothing bound, so
    // "module not found" takes its place.
    return HRESULT_FROM_WIN32(error ? error : static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  }
  BindClient(module);
  theApp.m_msipcLoadedByUs.store(true);
  return S_OK;
}

HRESULT QVerifyMSIPCClient(HWND owner) {
  const HRESULT result = VerifyClient();
  if (FAILED(result)) OfferDownload(owner, u"RMS Plugin->QVerifyMSIPCClient");
  return result;
}

HRESULT VerifyMsipcClientWithoutPrompt() { return VerifyClient(); }

HRESULT VerifyMSIPCClientForDialogParent() { return QVerifyMSIPCClient(GetDialogParentWindow()); }

int QSCheckMSIPCClientValid(HWND owner) {
  // A client that does not load ends here with 1 and no message; the offer below is for one that
  // loads but is too old.
  if (!theApp.m_msipcVerified.load() && FAILED(VerifyMsipcClientWithoutPrompt())) return 1;
  if (IsMsipcVersionValid(ParseMsipcVersion(ReadMsipcClientVersionText()))) return 0;
  OfferDownload(owner, u"RMS Plugin->QSCheckMSIPCClientValid");
  return 1;
}

int RequireLocalDocument(HostDocument doc, HWND owner) {
  if (!doc) return 1;
  if (!HostDocIsRemote(doc)) return 0;
  ShowPluginMessageBoxById(kSaveLocallyString, kWarningIcon, owner, FALSE);
  return 1;
}

MsipcVersion ParseMsipcVersion(const std::u16string& text) {
  MsipcVersion version;
  int* parts[] = {&version.major, &version.minor, &version.build, &version.revision};
  size_t at = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != u'.') break;
      ++at;
    }
    bool ok = false;
    const int value = ParsePart(text, &at, &ok);
    if (!ok) break;
    *parts[i] = value;
  }
  return version;
}

std::u16string ReadMsipcClientVersionText() {
  const std::u16string installed =
      qw::ProgramFilesFolder() + kProgramFilesClientFolder + u"\\" + kClientVersionFileName;
  std::u16string version = GetFileVersionString(installed.c_str());
  if (qw::EqualsNoCase(version, u"0.0.0.0")) {
    const std::u16string folder =
        ReadRegistryString(HKEY_LOCAL_MACHINE, kMsipcRegistryKey, kMsipcInstallLocationValue);
    // The registered folder ends with its separator, so none is added here, unlike for the Program
    // Files path above.
    const std::u16string registered = folder + kClientVersionFileName;
    version = GetFileVersionString(registered.c_str());
  }
  return version;
}

bool IsMsipcVersionValid(const MsipcVersion& v) {
  if (v.major > 1) return true;
  if (v.major != 1) return false;
  if (v.minor != 0) return true;
  return v.build > 623 || (v.build == 623 && v.revision >= 20);
}

bool MsipcVersionTakesAppIdentity(const MsipcVersion& v) {
  return !(v.major == 1 && v.minor == 0 && v.build < 2191);
}

std::u16string MsipcDownloadUrl() {
  CHostWideString base;
  HostExtGetServiceUrl(kLinkServiceName, base);
  CHostWideString distributor;
  HostExtGetDistributor(distributor);
  // Either host text may be null. Without a base the address starts with the path, and
  // OpenMsipcDownloadPage logs it but does not open it.
  std::u16string url = base.Text() ? base.Text() : u"";
  url += kDownloadPage;
  if (distributor.Text()) url += distributor.Text();
  return url;
}

void OpenMsipcDownloadPage(const WCHAR* sourceTag) {
  const std::u16string url = MsipcDownloadUrl();
  HostExtLogUrl(url.c_str(), sourceTag);
  // Without the host's link service the address is no web address; the shell
  // would take it for a local file or program.
  if (IsWebAddress(url)) ShellExecuteW(nullptr, u"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void ExportRmsExtensionHft() {
  Hft table = HostHftNew(kRmsExtensionHftEntryCount);
  if (!table) return;
  HostHftRegister(kRmsExtensionHftName, kRmsExtensionHftVersion, table);
  // The index is all that ties an entry to its signature, since the table holds untyped pointers;
  // the order must match the procedure types in the header.
  HostHftSetEntry(table, 0, reinterpret_cast<void*>(&RmsExtHftEnsureMsipc));
  HostHftSetEntry(table, 1, reinterpret_cast<void*>(&RmsExtHftProtectWindow));
  HostHftSetEntry(table, 2, reinterpret_cast<void*>(&RmsExtHftUnprotectWindow));
}

BOOL RmsExtHftEnsureMsipc() { return theApp.EnsureMsipcLoaded() ? TRUE : FALSE; }

void RmsExtHftProtectWindow(HWND window) { theApp.ProtectWindowFromCapture(window); }

void RmsExtHftUnprotectWindow(HWND window) { theApp.UnprotectWindowFromCapture(window); }

void ShowRmsClientError(HRESULT result, UINT icon, HWND owner) {
  LPWSTR text = nullptr;
  if (SUCCEEDED(rmsclient::IpcGetErrorMessageText(result, 0, &text)) && text && *text)
    ShowPluginMessageBox(text, nullptr, icon, owner);
  // The client allocated the text, so it goes back to the client, also when it was empty or the
  // call reported a failure.
  if (text) rmsclient::IpcFreeMemory(text);
}
