// Loading and verifying the RMS client, the offer of its download page, and
// the function table "RMS Extension HFT" through which sibling plug-ins ask
// this module for the client.
//
// Every road into the client passes one of the verifications (or entry 0 of
// the exported table) before its first client call.
#pragma once

#include <string>

#include "host/host_types.h"
#include "win32/types.h"

// Results of the loader.
inline constexpr HRESULT kMsipcAlreadyLoaded = static_cast<HRESULT>(0x800704DFu);  // ERROR_ALREADY_INITIALIZED
inline constexpr HRESULT kMsipcLocationNotText = static_cast<HRESULT>(0x8007065Eu);  // ERROR_UNSUPPORTED_TYPE
inline constexpr HRESULT kMsipcPathTooLong = static_cast<HRESULT>(0x8007007Au);      // the bounded append's error

// Where the client registers its folder (HKEY_LOCAL_MACHINE).
inline constexpr const WCHAR* kMsipcRegistryKey = u"SOFTWARE\\Microsoft\\MSIPC\\CurrentVersion";
inline constexpr const WCHAR* kMsipcInstallLocationValue = u"InstallLocation";

// The application identity handed to the client. Both texts are settings of
// the deployment, written by the administrator under this machine key
// (REG_SZ, at most 129 characters each); without a client identifier no
// identity is registered and the client keeps its own default.
inline constexpr const WCHAR* kAppIdentityRegistryKey = u"SOFTWARE\\Policies\\Quelt\\Vavuzo\\RMS";
inline constexpr const WCHAR* kAppIdentityClientIdValue = u"ClientId";
inline constexpr const WCHAR* kAppIdentityRedirectValue = u"RedirectUri";

// 0 when this call loaded the client; kMsipcAlreadyLoaded when a module
// named "MSIPC.dll" was in the process already; else the failure. Either
// success binds the client's functions (g_rmsClientApi). Never unloads.
HRESULT LoadMsipcClientLibrary();

// 0 when the client is usable; otherwise the load failure, after offering
// the download page (message 1035, owned by `owner`).
HRESULT QVerifyMSIPCClient(HWND owner);
// The same without showing anything.
HRESULT VerifyMsipcClientWithoutPrompt();
HRESULT VerifyMSIPCClientForDialogParent();
// 0 when the installed client is at least 1.0.623.20; else 1, after
// offering the download page.
int QSCheckMSIPCClientValid(HWND owner);

// Shows the client's text for `result` in the host's message box with the
// host's title (nothing when the client has no text for it).
void ShowRmsClientError(HRESULT result, UINT icon, HWND owner);

// 0 when the document is a local file; else 1 (a remote one after message
// 1147, owned by `owner`).
int RequireLocalDocument(HostDocument doc, HWND owner);

// The client's file version.
struct MsipcVersion {
  int major = 0;
  int minor = 0;
  int build = 0;
  int revision = 0;
};
// "%d.%d.%d.%d"; parts that do not parse, and all after them, stay 0.
MsipcVersion ParseMsipcVersion(const std::u16string& text);
// The installed client's version text: the copy under the 64-bit Program
// Files folder, else the registered folder's; "0.0.0.0" when neither has one.
std::u16string ReadMsipcClientVersionText();
// At least 1.0.623.20.
bool IsMsipcVersionValid(const MsipcVersion& version);
// Clients 1.0.x with x below 2191 know no application identity.
bool MsipcVersionTakesAppIdentity(const MsipcVersion& version);

// The address of the client's download page at the host's link service.
std::u16string MsipcDownloadUrl();
// Logs the address with the tag and opens it in the shell, when it is a web
// address (http or https).
void OpenMsipcDownloadPage(const WCHAR* sourceTag);

// The exported table: its name, version and entries.
inline constexpr char kRmsExtensionHftName[] = "RMS Extension HFT";
inline constexpr int32_t kRmsExtensionHftVersion = 1;
inline constexpr int32_t kRmsExtensionHftEntryCount = 3;
using RmsExtHftEnsureMsipcProc = BOOL (*)();
using RmsExtHftWindowProc = void (*)(HWND window);

// Creates and registers the table, then fills its three entries.
void ExportRmsExtensionHft();
// Entry 0: true when the client is loaded.
BOOL RmsExtHftEnsureMsipc();
// Entries 1 and 2.
void RmsExtHftProtectWindow(HWND window);
void RmsExtHftUnprotectWindow(HWND window);
