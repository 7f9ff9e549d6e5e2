// The plug-in's binding to the RMS client library.
//
// The plug-in never links against the client: the client is loaded at run
// time from the folder it registered, and its functions are looked up by name
// into g_rmsClientApi. Plug-in code calls the client only through the
// wrappers in namespace rmsclient, which carry the client's own names and
// signatures and fail cleanly while a function is not bound.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>

#include "msipc/msipc.h"
#include "win32/types.h"

// Every client function the plug-in uses, by its exported name.
#define RMS_CLIENT_API_FUNCTIONS(X)     \
  X(IpcGetTemplateIssuerList)           \
  X(IpcGetTemplateList)                 \
  X(IpcCreateLicenseFromScratch)        \
  X(IpcCreateLicenseFromTemplateID)     \
  X(IpcSetLicenseProperty)              \
  X(IpcGetLicenseProperty)              \
  X(IpcGetSerializedLicenseProperty)    \
  X(IpcSerializeLicense)                \
  X(IpcGetKey)                          \
  X(IpcGetKeyProperty)                  \
  X(IpcAccessCheck)                     \
  X(IpcEncrypt)                         \
  X(IpcDecrypt)                         \
  X(IpcProtectWindow)                   \
  X(IpcUnprotectWindow)                 \
  X(IpcfIsFileEncrypted)                \
  X(IpcfGetSerializedLicenseFromFile)   \
  X(IpcfOpenFileOnHandle)               \
  X(IpcfReadFile)                       \
  X(IpcfWriteFile)                      \
  X(IpcfSetEndOfFile)                   \
  X(IpcfLogicalFileRangeToRawFileRange) \
  X(IpcfEncryptFile)                    \
  X(IpcSetGlobalProperty)               \
  X(IpcGetErrorMessageText)             \
  X(IpcFreeMemory)                      \
  X(IpcCloseHandle)

// One entry per client function, null while unbound. The entries are atomic
// because the client is loaded, and the table bound, by whichever thread
// verifies the client first (the user-interface thread or the template
// loader) while the other may already be calling through it.
struct RmsClientApi {
#define RMS_CLIENT_API_ENTRY(name) std::atomic<PFN_##name> name{nullptr};
  RMS_CLIENT_API_FUNCTIONS(RMS_CLIENT_API_ENTRY)
#undef RMS_CLIENT_API_ENTRY
};

// The process-wide table; the client, once loaded, is never unloaded.
extern RmsClientApi g_rmsClientApi;

// Looks up an exported function of the loaded client by name (GetProcAddress
// on the client's module); null when the client does not export it.
using RmsClientResolver = void* (*)(const char* name);

// Sets every entry from the resolver, so entries it does not know become
// unbound even when they were bound before. A null resolver unbinds all.
// Returns the number of entries bound.
size_t BindRmsClientApi(RmsClientResolver resolve);

// Resets every entry to null.
void UnbindRmsClientApi();

// The exported names, in table order.
std::span<const char* const> RmsClientExportNames();

// What a call of an unbound function returns: the result the system gives
// for a missing export. It is not a result the client itself produces, so a
// caller's failure path (and its log) shows that the client was never bound
// rather than a client decision; and IpcGetErrorMessageText, unbound with the
// rest, then yields no text instead of a misleading one.
inline constexpr HRESULT RMS_E_CLIENT_NOT_BOUND = static_cast<HRESULT>(0x8007007Fu);  // HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)

namespace rmsclient {

namespace detail {
// Calls through the entry, or fails without touching any output.
template <auto Entry, typename... Args>
inline HRESULT Call(Args... args) {
  const auto fn = (g_rmsClientApi.*Entry).load(std::memory_order_acquire);
  return fn ? fn(args...) : RMS_E_CLIENT_NOT_BOUND;
}
}  // namespace detail

inline HRESULT IpcGetTemplateIssuerList(const IPC_CONNECTION_INFO* connectionInfo, DWORD flags,
                                        const IPC_PROMPT_CONTEXT* promptContext,
                                        IPC_TEMPLATE_ISSUER_LIST** issuers) {
  return detail::Call<&RmsClientApi::IpcGetTemplateIssuerList>(connectionInfo, flags,
                                                               promptContext, issuers);
}

inline HRESULT IpcGetTemplateList(const IPC_CONNECTION_INFO* connectionInfo, DWORD flags, LCID lcid,
                                  const IPC_PROMPT_CONTEXT* promptContext,
                                  IPC_TEMPLATE_LIST** templates) {
  return detail::Call<&RmsClientApi::IpcGetTemplateList>(connectionInfo, flags, lcid,
                                                         promptContext, templates);
}

inline HRESULT IpcCreateLicenseFromScratch(const IPC_TEMPLATE_ISSUER* issuer, DWORD flags,
                                           IPC_LICENSE_HANDLE* license) {
  return detail::Call<&RmsClientApi::IpcCreateLicenseFromScratch>(issuer, flags, license);
}

inline HRESULT IpcCreateLicenseFromTemplateID(LPCWSTR templateId, DWORD flags,
                                              IPC_LICENSE_HANDLE* license) {
  return detail::Call<&RmsClientApi::IpcCreateLicenseFromTemplateID>(templateId, flags, license);
}

inline HRESULT IpcSetLicenseProperty(IPC_LICENSE_HANDLE license, DWORD propertyId, BOOL remove,
                                     LPCVOID value) {
  return detail::Call<&RmsClientApi::IpcSetLicenseProperty>(license, propertyId, remove, value);
}

inline HRESULT IpcGetLicenseProperty(IPC_LICENSE_HANDLE license, DWORD propertyId, LCID lcid,
                                     LPVOID* value) {
  return detail::Call<&RmsClientApi::IpcGetLicenseProperty>(license, propertyId, lcid, value);
}

inline HRESULT IpcGetSerializedLicenseProperty(const IPC_BUFFER* license, DWORD propertyId,
                                               IPC_KEY_HANDLE key, LCID lcid, LPVOID* value) {
  return detail::Call<&RmsClientApi::IpcGetSerializedLicenseProperty>(license, propertyId, key,
                                                                      lcid, value);
}

inline HRESULT IpcSerializeLicense(LPCVOID license, DWORD licenseType, DWORD flags,
                                   const IPC_PROMPT_CONTEXT* promptContext, IPC_KEY_HANDLE* key,
                                   IPC_BUFFER** licenseBytes) {
  return detail::Call<&RmsClientApi::IpcSerializeLicense>(license, licenseType, flags,
                                                          promptContext, key, licenseBytes);
}

inline HRESULT IpcGetKey(const IPC_BUFFER* license, DWORD flags,
                         const IPC_PROMPT_CONTEXT* promptContext, LPVOID reserved,
                         IPC_KEY_HANDLE* key) {
  return detail::Call<&RmsClientApi::IpcGetKey>(license, flags, promptContext, reserved, key);
}

inline HRESULT IpcGetKeyProperty(IPC_KEY_HANDLE key, DWORD propertyId, LCID lcid, LPVOID* value) {
  return detail::Call<&RmsClientApi::IpcGetKeyProperty>(key, propertyId, lcid, value);
}

inline HRESULT IpcAccessCheck(IPC_KEY_HANDLE key, LPCWSTR right, BOOL* granted) {
  return detail::Call<&RmsClientApi::IpcAccessCheck>(key, right, granted);
}

inline HRESULT IpcEncrypt(IPC_KEY_HANDLE key, DWORD firstBlock, BOOL isFinal, const BYTE* input,
                          DWORD inputSize, BYTE* output, DWORD outputCapacity, DWORD* written) {
  return detail::Call<&RmsClientApi::IpcEncrypt>(key, firstBlock, isFinal, input, inputSize,
                                                 output, outputCapacity, written);
}

inline HRESULT IpcDecrypt(IPC_KEY_HANDLE key, DWORD firstBlock, BOOL isFinal, const BYTE* input,
                          DWORD inputSize, BYTE* output, DWORD outputCapacity, DWORD* written) {
  return detail::Call<&RmsClientApi::IpcDecrypt>(key, firstBlock, isFinal, input, inputSize,
                                                 output, outputCapacity, written);
}

inline HRESULT IpcProtectWindow(HWND window) {
  return detail::Call<&RmsClientApi::IpcProtectWindow>(window);
}

inline HRESULT IpcUnprotectWindow(HWND window) {
  return detail::Call<&RmsClientApi::IpcUnprotectWindow>(window);
}

inline HRESULT IpcfIsFileEncrypted(LPCWSTR path, DWORD* status) {
  return detail::Call<&RmsClientApi::IpcfIsFileEncrypted>(path, status);
}

inline HRESULT IpcfGetSerializedLicenseFromFile(LPCWSTR path, IPC_BUFFER** license) {
  return detail::Call<&RmsClientApi::IpcfGetSerializedLicenseFromFile>(path, license);
}

inline HRESULT IpcfOpenFileOnHandle(HANDLE file, const IPC_PROMPT_CONTEXT* promptContext,
                                    DWORD flags, IPC_FILE_HANDLE* protectedFile) {
  return detail::Call<&RmsClientApi::IpcfOpenFileOnHandle>(file, promptContext, flags,
                                                           protectedFile);
}

inline HRESULT IpcfReadFile(IPC_FILE_HANDLE protectedFile, ULONGLONG offset, DWORD count,
                            LPVOID buffer, DWORD* read) {
  return detail::Call<&RmsClientApi::IpcfReadFile>(protectedFile, offset, count, buffer, read);
}

inline HRESULT IpcfWriteFile(IPC_FILE_HANDLE protectedFile, ULONGLONG offset, DWORD count,
                             LPCVOID data, DWORD* written) {
  return detail::Call<&RmsClientApi::IpcfWriteFile>(protectedFile, offset, count, data, written);
}

inline HRESULT IpcfSetEndOfFile(IPC_FILE_HANDLE protectedFile, ULONGLONG length) {
  return detail::Call<&RmsClientApi::IpcfSetEndOfFile>(protectedFile, length);
}

inline HRESULT IpcfLogicalFileRangeToRawFileRange(IPC_FILE_HANDLE protectedFile, ULONGLONG offset,
                                                  ULONGLONG length, ULONGLONG* rawStart,
                                                  ULONGLONG* rawEnd) {
  return detail::Call<&RmsClientApi::IpcfLogicalFileRangeToRawFileRange>(protectedFile, offset,
                                                                         length, rawStart, rawEnd);
}

inline HRESULT IpcfEncryptFile(LPCWSTR inputPath, LPCVOID license, DWORD licenseType, DWORD flags,
                               const IPC_PROMPT_CONTEXT* promptContext, LPCWSTR outputFolder,
                               LPWSTR* outputPath) {
  return detail::Call<&RmsClientApi::IpcfEncryptFile>(inputPath, license, licenseType, flags,
                                                      promptContext, outputFolder, outputPath);
}

inline HRESULT IpcSetGlobalProperty(DWORD propertyId, LPCVOID value) {
  return detail::Call<&RmsClientApi::IpcSetGlobalProperty>(propertyId, value);
}

inline HRESULT IpcGetErrorMessageText(HRESULT result, DWORD languageId, LPWSTR* text) {
  return detail::Call<&RmsClientApi::IpcGetErrorMessageText>(result, languageId, text);
}

inline HRESULT IpcFreeMemory(LPVOID memory) {
  return detail::Call<&RmsClientApi::IpcFreeMemory>(memory);
}

inline HRESULT IpcCloseHandle(IPC_HANDLE handle) {
  return detail::Call<&RmsClientApi::IpcCloseHandle>(handle);
}

}  // namespace rmsclient
