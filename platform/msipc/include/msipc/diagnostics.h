// Inspection entries of the RMS client stand-in, for tests and tools: what
// the client has handed out and not yet had back, and which windows it
// withholds from screen capture. Not part of the client's interface.
#pragma once

#include "win32/types.h"

extern "C" {
// Buffers handed out and not yet released with IpcFreeMemory, and handles
// not yet closed with IpcCloseHandle.
QW_API HRESULT MsipcGetOutstanding(DWORD* buffers, DWORD* handles);
typedef HRESULT (*PFN_MsipcGetOutstanding)(DWORD* buffers, DWORD* handles);
// Whether the window is withheld from screen capture, and how many are.
QW_API HRESULT MsipcIsWindowProtected(HWND window, BOOL* isProtected, DWORD* protectedCount);
typedef HRESULT (*PFN_MsipcIsWindowProtected)(HWND window, BOOL* isProtected, DWORD* protectedCount);
// The application identity last set with IpcSetGlobalProperty, and how
// often one was set; the texts are released with IpcFreeMemory.
QW_API HRESULT MsipcGetAppIdentity(DWORD* registrations, LPWSTR* clientId, LPWSTR* redirectUrl);
typedef HRESULT (*PFN_MsipcGetAppIdentity)(DWORD* registrations, LPWSTR* clientId, LPWSTR* redirectUrl);
// Consent prompts the client has shown (setting MSIPC_CONSENT scripts the answer).
QW_API HRESULT MsipcGetPromptCount(DWORD* prompts);
typedef HRESULT (*PFN_MsipcGetPromptCount)(DWORD* prompts);
}
