// Data protection for the current user, with the Windows signatures.
//
// Data are sealed with AES-256-GCM under the user's own key: 32 random bytes
// in the file "dpapi.key" of the user's state folder, made on first
// protection, readable and writable by its owner only (mode 0600). A key
// file that others may read, or that another user owns, is refused.
//
// Protected blob (integers little-endian):
//   0   4  "QDPB"
//   4   1  format version, 1
//   5   3  zero
//   8   4  byte count D of the description
//   12  D  description, UTF-16LE without terminator
//   ..  12 nonce, random per call
//   ..  N  ciphertext, as long as the data
//   ..  16 tag
// Everything before the nonce, followed by the optional entropy (which is
// not stored), is authenticated with the data. A blob never begins with the
// UTF-16LE byte-order mark FF FE, so readers can tell it from a plain text
// file. A changed blob, a different key or different entropy fails to
// unprotect with ERROR_INVALID_DATA.
#pragma once

#include "win32/memory.h"
#include "win32/types.h"

#ifndef ERROR_INVALID_DATA
#define ERROR_INVALID_DATA 13L
#endif

// Flags. UI_FORBIDDEN and AUDIT are accepted (the stand-in never prompts or
// audits); LOCAL_MACHINE fails with ERROR_NOT_SUPPORTED.
#define CRYPTPROTECT_UI_FORBIDDEN 0x1u
#define CRYPTPROTECT_LOCAL_MACHINE 0x4u
#define CRYPTPROTECT_AUDIT 0x10u
#define CRYPTPROTECT_VERIFY_PROTECTION 0x40u

#define CRYPTPROTECT_PROMPT_ON_UNPROTECT 0x1u
#define CRYPTPROTECT_PROMPT_ON_PROTECT 0x2u

struct DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
typedef DATA_BLOB CRYPT_INTEGER_BLOB;
static_assert(sizeof(DATA_BLOB) == 16 && offsetof(DATA_BLOB, pbData) == 8);

// A prompt with nonzero flags fails with ERROR_NOT_SUPPORTED: there is no one
// to ask.
struct CRYPTPROTECT_PROMPTSTRUCT {
  DWORD cbSize;
  DWORD dwPromptFlags;
  HWND hwndApp;
  LPCWSTR szPrompt;
};
static_assert(sizeof(CRYPTPROTECT_PROMPTSTRUCT) == 24);

extern "C" {
// The protected blob goes into `dataOut`, allocated with LocalAlloc; the
// caller frees it with LocalFree. `description` may be null. False, with
// the last error set and `dataOut` emptied, on failure.
BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR description, DATA_BLOB* optionalEntropy, void* reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut);
// The data go into `dataOut` and, when `description` is given, the stored
// description into a zero-terminated text there; both allocated with
// LocalAlloc. Never creates a key: without one nothing unprotects.
BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* description, DATA_BLOB* optionalEntropy, void* reserved,
                        CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut);
}
