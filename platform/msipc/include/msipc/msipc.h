// Public interface of the RMS client library: template issuers and templates,
// publishing licences, content keys, the block cipher, screen-capture
// protection and whole-file protection.
//
// Conventions of every call:
// - The result is an HRESULT; outputs are written only on success, so callers
//   initialise them.
// - Every buffer, list, text or property value the client hands out is one
//   allocation owned by the caller and released with IpcFreeMemory; every
//   handle is released with IpcCloseHandle.
// - Texts are UTF-16 (WCHAR), NUL-terminated.
// - An LCID or language of 0 means the user's default.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "win32/types.h"

// ---------------------------------------------------------------------------
// Handles. Distinct opaque types, so a key cannot be passed where a licence is
// expected; IpcCloseHandle takes any of them.

struct IpcLicenseObject;
struct IpcKeyObject;
struct IpcFileObject;
typedef IpcLicenseObject* IPC_LICENSE_HANDLE;  // a publishing licence being built or read
typedef IpcKeyObject* IPC_KEY_HANDLE;          // a content key granted to the user
typedef IpcFileObject* IPC_FILE_HANDLE;        // an open protected file
typedef const void* IPC_HANDLE;                // any of the above, for IpcCloseHandle

// ---------------------------------------------------------------------------
// Records.

// Asks the client how it may talk to the user. The client may show sign-in
// and consent dialogs owned by parentWindow unless the silent flag is set.
inline constexpr DWORD IPC_PROMPT_FLAG_SILENT = 0x1;  // never show anything

struct IPC_PROMPT_CONTEXT {
  DWORD size;              // sizeof(IPC_PROMPT_CONTEXT), 40
  DWORD flags;             // IPC_PROMPT_FLAG_*
  HWND parentWindow;       // owner of the client's dialogs, or null
  HANDLE cancelEvent;      // when signalled, a pending server call gives up; or null
  LPCVOID credential;      // a credential to sign in with instead of asking; or null
  LPVOID reserved;         // null
};
static_assert(sizeof(IPC_PROMPT_CONTEXT) == 40);
static_assert(offsetof(IPC_PROMPT_CONTEXT, size) == 0);
static_assert(offsetof(IPC_PROMPT_CONTEXT, flags) == 4);
static_assert(offsetof(IPC_PROMPT_CONTEXT, parentWindow) == 8);

// Licence bytes with their length.
struct IPC_BUFFER {
  LPVOID data;
  DWORD size;  // bytes
};

// Where a licensing server is reached, inside and outside the organisation.
// Either address may be null or empty.
struct IPC_CONNECTION_INFO {
  LPCWSTR intranetUrl;
  LPCWSTR extranetUrl;
};

// A licensing server through which the user may publish.
struct IPC_TEMPLATE_ISSUER {
  IPC_CONNECTION_INFO connectionInfo;  // first, so a record can stand for its address
  LPCWSTR displayName;
};
static_assert(offsetof(IPC_TEMPLATE_ISSUER, connectionInfo) == 0);

// An official rights-policy template, and the descriptor of a licence
// (licence property IPC_LICENSE_PROP_DESCRIPTOR), which has the same parts.
struct IPC_TEMPLATE_INFO {
  LPCWSTR templateId;         // empty in a descriptor written to a licence
  LCID lcid;
  LPCWSTR name;
  LPCWSTR description;
  LPCWSTR issuerDisplayName;
  BOOL fromTemplate;          // the licence was made from an official template
};

// The lists below are one allocation each: a header followed by `count`
// entries laid out in place (the declared array of one is the first of them).
// IpcListSize gives the bytes to allocate for a list of a given count.

struct IPC_TEMPLATE_ISSUER_LIST {
  DWORD count;
  IPC_TEMPLATE_ISSUER entries[1];
};

struct IPC_TEMPLATE_LIST {
  DWORD count;
  IPC_TEMPLATE_INFO entries[1];
};

// A user as licences name it. Special users are named by id: IPC_USER_ANYONE
// (every authenticated user) and IPC_USER_OWNER (the licence's owner).
inline constexpr DWORD IPC_USER_TYPE_EMAIL = 1;
inline constexpr DWORD IPC_USER_TYPE_SPECIAL = 2;
inline constexpr const WCHAR* IPC_USER_ANYONE = u"ANYONE";
inline constexpr const WCHAR* IPC_USER_OWNER = u"OWNER";

struct IPC_USER {
  DWORD type;   // IPC_USER_TYPE_*
  LPCWSTR id;   // e-mail address or special user id
};

// One user and the names of the rights granted to it ("VIEW", "PRINT", ...).
struct IPC_USER_RIGHTS {
  IPC_USER user;
  DWORD rightCount;
  LPCWSTR* rights;  // rightCount names
};

// Licence property IPC_LICENSE_PROP_USER_RIGHTS. `size` holds
// sizeof(IPC_USER_RIGHTS_LIST), 40, whatever the count: it versions the
// record, it is not the allocation's length.
struct IPC_USER_RIGHTS_LIST {
  DWORD size;
  DWORD count;
  IPC_USER_RIGHTS entries[1];
};
static_assert(sizeof(IPC_USER_RIGHTS_LIST) == 40);
static_assert(offsetof(IPC_USER_RIGHTS_LIST, size) == 0);
static_assert(offsetof(IPC_USER_RIGHTS_LIST, count) == 4);
static_assert(offsetof(IPC_USER_RIGHTS_LIST, entries) == 8);

// Application-specific data a licence carries without interpreting it.
struct IPC_NAME_VALUE {
  LPCWSTR name;
  LCID lcid;
  LPCWSTR value;
};

struct IPC_NAME_VALUE_LIST {
  DWORD count;
  IPC_NAME_VALUE entries[1];
};

// Licence validity: from `start` (UTC) for `duration` 100-nanosecond units.
struct IPC_TERM {
  FILETIME start;
  ULONGLONG duration;
};

// Global property IPC_GLOBAL_PROP_APP_IDENTITY: the application as it is
// registered with the cloud sign-in service.
struct IPC_APP_IDENTITY {
  DWORD size;            // sizeof(IPC_APP_IDENTITY), 24
  LPCWSTR clientId;
  LPCWSTR redirectUrl;
};
static_assert(sizeof(IPC_APP_IDENTITY) == 24);
static_assert(offsetof(IPC_APP_IDENTITY, size) == 0);
static_assert(offsetof(IPC_APP_IDENTITY, clientId) == 8);
static_assert(offsetof(IPC_APP_IDENTITY, redirectUrl) == 16);

// Bytes to allocate for one of the lists above holding `count` entries; never
// less than the record itself, so its header can always be read.
template <typename List>
constexpr size_t IpcListSize(DWORD count) {
  using Entry = std::remove_extent_t<decltype(List::entries)>;
  return std::max(sizeof(List), offsetof(List, entries) + size_t{count} * sizeof(Entry));
}

// ---------------------------------------------------------------------------
// Property ids and their value layouts. A property value read from the client
// is released with IpcFreeMemory.

// Licence properties (IpcSetLicenseProperty, IpcGetLicenseProperty,
// IpcGetSerializedLicenseProperty).
inline constexpr DWORD IPC_LICENSE_PROP_VALIDITY = 1;         // IPC_TERM
inline constexpr DWORD IPC_LICENSE_PROP_INTERVAL = 2;         // DWORD: days a use licence may be used offline; 0 = ask the server every time
inline constexpr DWORD IPC_LICENSE_PROP_OWNER = 3;            // IPC_USER
inline constexpr DWORD IPC_LICENSE_PROP_USER_RIGHTS = 4;      // IPC_USER_RIGHTS_LIST
inline constexpr DWORD IPC_LICENSE_PROP_APP_DATA = 5;         // IPC_NAME_VALUE_LIST
inline constexpr DWORD IPC_LICENSE_PROP_CONNECTION_INFO = 7;  // IPC_CONNECTION_INFO of the licensing server
inline constexpr DWORD IPC_LICENSE_PROP_DESCRIPTOR = 8;       // IPC_TEMPLATE_INFO; setting it adds one descriptor per language
inline constexpr DWORD IPC_LICENSE_PROP_REFERRAL_URL = 10;    // WCHAR text: where a user without rights asks for them
inline constexpr DWORD IPC_LICENSE_PROP_CONTENT_ID = 12;      // WCHAR text: identifier of the protected content

// Key properties (IpcGetKeyProperty).
inline constexpr DWORD IPC_KEY_PROP_BLOCK_SIZE = 2;  // DWORD: cipher block size in bytes
inline constexpr DWORD IPC_KEY_PROP_USER_ID = 7;     // WCHAR text: the user the key was granted to

// Global properties (IpcSetGlobalProperty).
inline constexpr DWORD IPC_GLOBAL_PROP_APP_IDENTITY = 5;  // IPC_APP_IDENTITY

// ---------------------------------------------------------------------------
// Flags and kinds.

// IpcGetTemplateList: fetch the server's templates now instead of answering
// from the client's cache.
inline constexpr DWORD IPC_TEMPLATE_LIST_FLAG_DOWNLOAD = 0x1;

// IpcSerializeLicense: what its `license` argument is.
inline constexpr DWORD IPC_SERIALIZE_SOURCE_LICENSE_HANDLE = 2;  // an IPC_LICENSE_HANDLE
// IpcSerializeLicense: write the policy as a rights-policy template; no
// content key is made.
inline constexpr DWORD IPC_SERIALIZE_FLAG_TEMPLATE = 0x8;

// IpcfEncryptFile: what its `license` argument is.
inline constexpr DWORD IPCF_ENCRYPT_SOURCE_LICENSE_HANDLE = 1;  // an IPC_LICENSE_HANDLE
// IpcfEncryptFile: remove the plain input once the protected file is
// written, so that no plain copy outlives the call.
inline constexpr DWORD IPCF_ENCRYPT_FLAG_REMOVE_PLAIN_INPUT = 0x20;

// IpcfIsFileEncrypted status. Other values are reserved.
inline constexpr DWORD IPCF_FILE_STATUS_PLAIN = 0;      // not protected by the client
inline constexpr DWORD IPCF_FILE_STATUS_PROTECTED = 2;  // a protected file the file functions open

// ---------------------------------------------------------------------------
// Results the callers tell apart. Everything else is shown to the user with
// IpcGetErrorMessageText.

inline constexpr HRESULT IPC_E_NO_RIGHTS = static_cast<HRESULT>(0x80040211u);             // the user holds no right to the content
inline constexpr HRESULT IPC_E_CANCELLED = static_cast<HRESULT>(0x800704C7u);             // the user cancelled a dialog of the client
inline constexpr HRESULT IPC_E_SERVER_UNREACHABLE = static_cast<HRESULT>(0x800704CFu);    // the licensing server cannot be reached
inline constexpr HRESULT IPC_E_TEMPLATE_EXPIRED = static_cast<HRESULT>(0x80070216u);      // the template's validity has ended

// ---------------------------------------------------------------------------
// Functions. Each is declared once here, as the library exports it (C
// linkage, the name below) and as a pointer type PFN_<name> for callers that
// bind the library at run time.

#define MSIPC_FUNCTION(name, params)           \
  extern "C" QW_API HRESULT name params;       \
  typedef HRESULT(*PFN_##name) params

// Templates.

// The template issuers known to the server named by `connectionInfo`, or to
// the user's default server when it is null. `flags` is 0.
MSIPC_FUNCTION(IpcGetTemplateIssuerList,
               (const IPC_CONNECTION_INFO* connectionInfo, DWORD flags,
                const IPC_PROMPT_CONTEXT* promptContext, IPC_TEMPLATE_ISSUER_LIST** issuers));

// The official templates of one server (the default one when
// `connectionInfo` is null), named in language `lcid`.
MSIPC_FUNCTION(IpcGetTemplateList,
               (const IPC_CONNECTION_INFO* connectionInfo, DWORD flags, LCID lcid,
                const IPC_PROMPT_CONTEXT* promptContext, IPC_TEMPLATE_LIST** templates));

// Licences. `flags` is 0 for both creators.

MSIPC_FUNCTION(IpcCreateLicenseFromScratch,
               (const IPC_TEMPLATE_ISSUER* issuer, DWORD flags, IPC_LICENSE_HANDLE* license));

MSIPC_FUNCTION(IpcCreateLicenseFromTemplateID,
               (LPCWSTR templateId, DWORD flags, IPC_LICENSE_HANDLE* license));

// Sets property `propertyId` to `value` (layout by property id), or, with
// `remove` TRUE, deletes it (`value` is then ignored).
MSIPC_FUNCTION(IpcSetLicenseProperty,
               (IPC_LICENSE_HANDLE license, DWORD propertyId, BOOL remove, LPCVOID value));

MSIPC_FUNCTION(IpcGetLicenseProperty,
               (IPC_LICENSE_HANDLE license, DWORD propertyId, LCID lcid, LPVOID* value));

// Reads a property from licence bytes. `key` is the content key granted for
// this licence; without one only the properties every reader may see (owner
// and referral address among them) are returned.
MSIPC_FUNCTION(IpcGetSerializedLicenseProperty,
               (const IPC_BUFFER* license, DWORD propertyId, IPC_KEY_HANDLE key, LCID lcid,
                LPVOID* value));

// Signs the licence described by `license` (of kind `licenseType`, an
// IPC_SERIALIZE_SOURCE_* value) into licence bytes. With flags 0 it also makes
// the content key, handed out when `key` is given; with
// IPC_SERIALIZE_FLAG_TEMPLATE it writes a template and makes no key.
MSIPC_FUNCTION(IpcSerializeLicense,
               (LPCVOID license, DWORD licenseType, DWORD flags,
                const IPC_PROMPT_CONTEXT* promptContext, IPC_KEY_HANDLE* key,
                IPC_BUFFER** licenseBytes));

// Keys and the block cipher.

// The content key the licence grants the current user; may ask the server
// and show dialogs as the prompt context allows. `flags` is 0, `reserved`
// null. Fails with IPC_E_NO_RIGHTS when the user holds no right.
MSIPC_FUNCTION(IpcGetKey,
               (const IPC_BUFFER* license, DWORD flags, const IPC_PROMPT_CONTEXT* promptContext,
                LPVOID reserved, IPC_KEY_HANDLE* key));

MSIPC_FUNCTION(IpcGetKeyProperty,
               (IPC_KEY_HANDLE key, DWORD propertyId, LCID lcid, LPVOID* value));

// Whether the key grants the right named `right`.
MSIPC_FUNCTION(IpcAccessCheck, (IPC_KEY_HANDLE key, LPCWSTR right, BOOL* granted));

// Encrypt or decrypt a run of whole key blocks starting at block number
// `firstBlock` of a stream. `isFinal` marks the stream's last call, which may
// carry a partial block; the output may then exceed the input by padding, so
// `outputCapacity` is given and `written` receives the bytes produced.
MSIPC_FUNCTION(IpcEncrypt,
               (IPC_KEY_HANDLE key, DWORD firstBlock, BOOL isFinal, const BYTE* input,
                DWORD inputSize, BYTE* output, DWORD outputCapacity, DWORD* written));

MSIPC_FUNCTION(IpcDecrypt,
               (IPC_KEY_HANDLE key, DWORD firstBlock, BOOL isFinal, const BYTE* input,
                DWORD inputSize, BYTE* output, DWORD outputCapacity, DWORD* written));

// Screen capture.

// Withholds the window's content from screen capture, or releases it again.
MSIPC_FUNCTION(IpcProtectWindow, (HWND window));
MSIPC_FUNCTION(IpcUnprotectWindow, (HWND window));

// Whole-file protection. File offsets are 64-bit; the ranges of the reading
// and writing calls are (offset, count) in the plain content.

MSIPC_FUNCTION(IpcfIsFileEncrypted, (LPCWSTR path, DWORD* status));

MSIPC_FUNCTION(IpcfGetSerializedLicenseFromFile, (LPCWSTR path, IPC_BUFFER** license));

// Opens the protected file behind the open system file `file` (which stays
// the caller's). Without a prompt context nothing is shown. `flags` is 0.
// Fails with IPC_E_NO_RIGHTS when the user holds no right.
MSIPC_FUNCTION(IpcfOpenFileOnHandle,
               (HANDLE file, const IPC_PROMPT_CONTEXT* promptContext, DWORD flags,
                IPC_FILE_HANDLE* protectedFile));

// Reads up to `count` plain bytes at `offset` into `buffer` (room for
// `count` bytes); `read` receives the bytes read, fewer at the content's end.
MSIPC_FUNCTION(IpcfReadFile,
               (IPC_FILE_HANDLE protectedFile, ULONGLONG offset, DWORD count, LPVOID buffer,
                DWORD* read));

// Writes `count` plain bytes at `offset`, zeros filling any gap after the
// content's end; `written` may be null. This and IpcfSetEndOfFile need the
// system file open for writing.
MSIPC_FUNCTION(IpcfWriteFile,
               (IPC_FILE_HANDLE protectedFile, ULONGLONG offset, DWORD count, LPCVOID data,
                DWORD* written));

// Cuts or extends the plain content to `length` bytes.
MSIPC_FUNCTION(IpcfSetEndOfFile, (IPC_FILE_HANDLE protectedFile, ULONGLONG length));

// The bytes of the protected file, from `rawStart` to `rawEnd` (exclusive),
// that hold the plain range (offset, length), the range cut to the content.
// Asking for (0, the file's length) therefore gives a span as long as the
// plain content.
MSIPC_FUNCTION(IpcfLogicalFileRangeToRawFileRange,
               (IPC_FILE_HANDLE protectedFile, ULONGLONG offset, ULONGLONG length,
                ULONGLONG* rawStart, ULONGLONG* rawEnd));

// Protects the plain file `inputPath` with the licence `license` (of kind
// `licenseType`, an IPCF_ENCRYPT_SOURCE_* value). The protected file is
// written into `outputFolder`, or beside the input when it is null, under the
// input's name with its extension replaced by ".ppdf"; an existing file of
// that name is replaced. `outputPath` receives its full path.
MSIPC_FUNCTION(IpcfEncryptFile,
               (LPCWSTR inputPath, LPCVOID license, DWORD licenseType, DWORD flags,
                const IPC_PROMPT_CONTEXT* promptContext, LPCWSTR outputFolder,
                LPWSTR* outputPath));

// Process-wide settings, errors and releasing.

MSIPC_FUNCTION(IpcSetGlobalProperty, (DWORD propertyId, LPCVOID value));

// The client's text for a failed result in language `languageId`. Fails, with
// no text, when the client has none for it.
MSIPC_FUNCTION(IpcGetErrorMessageText, (HRESULT result, DWORD languageId, LPWSTR* text));

// Releases memory the client handed out; null is accepted.
MSIPC_FUNCTION(IpcFreeMemory, (LPVOID memory));

MSIPC_FUNCTION(IpcCloseHandle, (IPC_HANDLE handle));

#undef MSIPC_FUNCTION
