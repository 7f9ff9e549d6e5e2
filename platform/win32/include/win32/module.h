// Modules over dlopen, and the resources embedded in them. A module's
// resources are one blob in its ".qwres" section (see resources.h); a loaded
// module registers it from a static constructor, and a file on disk can be
// read for its resources without running any of its code.
#pragma once

#include <string>

#include "win32/types.h"

typedef void (*FARPROC)();

#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x2u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x4u
#define LOAD_LIBRARY_AS_DATAFILE 0x2u

#ifndef ERROR_BAD_EXE_FORMAT
#define ERROR_BAD_EXE_FORMAT 193L
#endif
#ifndef ERROR_DLL_INIT_FAILED
#define ERROR_DLL_INIT_FAILED 1114L
#endif

#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u

// Resource ids and kinds: small integers travel in a name pointer, as on Windows.
#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(p) ((reinterpret_cast<uintptr_t>(p) >> 16) == 0)
#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_VERSION MAKEINTRESOURCEW(16)

struct QwResInfo;
typedef QwResInfo* HRSRC;
typedef void* HGLOBAL;

extern "C" {
// `path` is a Windows-form path, or a bare file name searched beside the
// program and then in the folder named by the setting SYSTEM_DIR (a native
// path). Loads are counted per module, as on Windows; each FreeLibrary
// undoes one. Errors: ERROR_MOD_NOT_FOUND (no such file, or a dependency is
// missing), ERROR_PROC_NOT_FOUND (a symbol it needs is missing),
// ERROR_BAD_EXE_FORMAT (not a loadable module).
// LOAD_LIBRARY_AS_DATAFILE maps nothing and runs nothing: the handle serves
// only the file's resources.
// When the first load maps the module, its entries (qw::RegisterModuleEntry)
// run with DLL_PROCESS_ATTACH after its static constructors; one that
// returns FALSE fails the load with ERROR_DLL_INIT_FAILED (the entries that
// attached get DLL_PROCESS_DETACH and the module is unmapped).
HMODULE LoadLibraryW(LPCWSTR path);
HMODULE LoadLibraryExW(LPCWSTR path, HANDLE reserved, DWORD flags);
// Only symbols defined by the module itself, not by the libraries it uses.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// The last FreeLibrary of a module runs its entries with DLL_PROCESS_DETACH
// before unmapping it.
BOOL FreeLibrary(HMODULE module);
// Null name: the program itself. Otherwise a loaded module by file name or path.
HMODULE GetModuleHandleW(LPCWSTR name);
// With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, nameOrAddress is any address
// inside the module. Without GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT the
// module's count goes up and the caller owes a FreeLibrary.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR nameOrAddress, HMODULE* module);
// The Windows-form path. A buffer that is too small receives the truncated,
// terminated path; the result is then `size` with ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

// Resources: kind and name are integers (MAKEINTRESOURCEW, or a text "#123")
// or texts compared without regard to case. Language 0 means the user's UI
// language; an exact match is preferred, then language neutral, then 1033,
// then any. A null module is the program.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);
// With max 0, buffer receives a pointer to the read-only text (not terminated)
// and the result is its length; otherwise at most max-1 characters are
// copied and terminated. 0 when the string does not exist. The text comes
// from the block of 16 in the user's UI language, as on Windows: a block of
// that language hides the 1033 texts of the same block.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int max);
}

namespace qw {
// A module's entry, as DllMain: called with DLL_PROCESS_ATTACH once the
// module is loaded (FALSE refuses the load) and with DLL_PROCESS_DETACH
// before it is unloaded.
typedef BOOL (*ModuleEntry)(HMODULE module, DWORD reason);
// Called from a static constructor of code linked into a module; `anchor` is
// any address inside that module. The unregistration runs from the matching
// static destructor.
QW_API void RegisterModuleEntry(const void* anchor, ModuleEntry entry);
QW_API void UnregisterModuleEntry(ModuleEntry entry);
// Nobody loads the program itself: it runs the entries linked into it with
// this (a test program that links a plug-in's code does so before using it).
// Attach runs them once (later calls return the first answer); detach runs
// them only after an attach.
QW_API BOOL RunProgramModuleEntries(DWORD reason);

// Why the calling thread's last LoadLibrary failed (the loader's message),
// for the host's diagnostics.
std::string LastModuleLoadError();
}  // namespace qw
