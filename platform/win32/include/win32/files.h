// Files and folders with Windows semantics: creation dispositions, share
// modes enforced within the process, exact existence tests.
#pragma once

#include <cstdint>
#include <string>

#include "win32/types.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define FILE_SHARE_DELETE 0x4u

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x1u
#define FILE_ATTRIBUTE_HIDDEN 0x2u
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_ARCHIVE 0x20u
#define FILE_ATTRIBUTE_NORMAL 0x80u
// In CreateFileW's flags: a file the call creates is readable and writable
// by its owner only (mode 0600), as a working file of sensitive content.
#define FILE_ATTRIBUTE_TEMPORARY 0x100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x400u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

#define MOVEFILE_REPLACE_EXISTING 0x1u
// Across volumes the file is copied and the source deleted.
#define MOVEFILE_COPY_ALLOWED 0x2u

// Further system error codes the file functions report.
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_GEN_FAILURE 31L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_DISK_FULL 112L
#define ERROR_INVALID_NAME 123L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_FILE_TOO_LARGE 223L
#define ERROR_DIRECTORY 267L
#define ERROR_CANT_RESOLVE_FILENAME 1921L

struct SECURITY_ATTRIBUTES;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

extern "C" {
DWORD GetLastError();
void SetLastError(DWORD error);

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, void* overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, void* overlapped);
BOOL CloseHandle(HANDLE handle);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method);
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);

BOOL DeleteFileW(LPCWSTR path);
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists);
BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES* security);
BOOL RemoveDirectoryW(LPCWSTR path);
DWORD GetFileAttributesW(LPCWSTR path);
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);

// Exact match of one name; wildcard characters are ordinary characters here,
// so a "*" never matches other files, except that a path ending in "\\*.*"
// lists every entry of its folder ("." and ".." first, then by name; a
// symbolic link has FILE_ATTRIBUTE_REPARSE_POINT).
HANDLE FindFirstFileW(LPCWSTR path, WIN32_FIND_DATAW* data);
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE find);

// Temporary folder of the current user, with a trailing "\"; length in characters.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);
// prefix (first three characters) + hex number + ".tmp" in the folder; with
// unique 0 the file is created empty and the number chosen so that it is new.
UINT GetTempFileNameW(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR tempFile);
DWORD GetFullPathNameW(LPCWSTR path, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);
}

// Faults tests inject into the file functions of this process.
namespace qw {

// While held, the file is taken to be open in another program that shares
// nothing: every CreateFileW on that path fails with ERROR_SHARING_VIOLATION,
// and so do DeleteFileW of it and MoveFileExW from it; MoveFileExW onto it
// fails with ERROR_ACCESS_DENIED, as for any file open elsewhere.
void SetHeldByOtherProgram(const std::u16string& winPath, bool held);
// WriteFile on a handle opened on that path (an empty path: on any path)
// fails with ERROR_DISK_FULL once `afterBytes` bytes were written through
// that handle; a write that crosses the limit writes up to it and fails.
void InjectWriteFailure(const std::u16string& winPathOrEmpty, uint64_t afterBytes);
// ReadFile on a handle opened on that path (an empty path: on any path)
// fails with ERROR_READ_FAULT once `afterBytes` bytes were read through that
// handle; a read that crosses the limit reads up to it and fails.
void InjectReadFailure(const std::u16string& winPathOrEmpty, uint64_t afterBytes);
// Removes every held path and injected write and read failure.
void ClearFileFaults();

}  // namespace qw
