// Simple MAPI as a program calls it through "MAPI32.dll" (loaded at run
// time): the message and recipient records, the flags and the results.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/types.h"

// Fixes the record layouts and the function type through which a program hands a mail message to a
// send function it finds at run time. The caller fills a MapiMessage whose recipient and file
// arrays each travel as a count and a pointer, calls through LPMAPISENDMAIL with the flags, and
// compares the returned ULONG with the result codes.
typedef ULONG_PTR LHANDLE;
typedef ULONG FLAGS;

struct MapiRecipDesc {
  ULONG ulReserved;
  ULONG ulRecipClass;  // MAPI_ORIG, MAPI_TO, MAPI_CC, MAPI_BCC
  LPSTR lpszName;
  LPSTR lpszAddress;
  ULONG ulEIDSize;
  LPVOID lpEntryID;
};
typedef MapiRecipDesc* lpMapiRecipDesc;

struct MapiFileDesc {
  ULONG ulReserved;
  ULONG flFlags;
  ULONG nPosition;
  LPSTR lpszPathName;
  LPSTR lpszFileName;
  LPVOID lpFileType;
};
typedef MapiFileDesc* lpMapiFileDesc;

struct MapiMessage {
  ULONG ulReserved;
  LPSTR lpszSubject;
  LPSTR lpszNoteText;
  LPSTR lpszMessageType;
  LPSTR lpszDateReceived;
  LPSTR lpszConversationID;
  FLAGS flFlags;
  lpMapiRecipDesc lpOriginator;
  ULONG nRecipCount;
  lpMapiRecipDesc lpRecips;
  ULONG nFileCount;
  lpMapiFileDesc lpFiles;
};
typedef MapiMessage* lpMapiMessage;

// Holds only with a 4-byte ULONG and 8-byte pointers: two ULONGs put lpszName at 8, and four bytes
// of padding after ulEIDSize at 24 move lpEntryID to 32.
static_assert(sizeof(MapiRecipDesc) == 40 && offsetof(MapiRecipDesc, lpszName) == 8 &&
              offsetof(MapiRecipDesc, lpEntryID) == 32);
static_assert(sizeof(MapiMessage) == 96 && offsetof(MapiMessage, flFlags) == 48 &&
              offsetof(MapiMessage, nRecipCount) == 64 && offsetof(MapiMessage, lpRecips) == 72 &&
              offsetof(MapiMessage, lpFiles) == 88);

#define MAPI_ORIG 0u
#define MAPI_TO 1u
#define MAPI_CC 2u
#define MAPI_BCC 3u

#define MAPI_LOGON_UI 0x00000001u
#define MAPI_DIALOG 0x00000008u

#define SUCCESS_SUCCESS 0u
#define MAPI_USER_ABORT 1u
#define MAPI_E_FAILURE 2u
#define MAPI_E_LOGIN_FAILURE 3u
#define MAPI_E_UNKNOWN_RECIPIENT 14u
#define MAPI_E_AMBIGUOUS_RECIPIENT 21u
#define MAPI_E_INVALID_RECIPS 25u

typedef ULONG (*LPMAPISENDMAIL)(LHANDLE session, ULONG_PTR uiParam, lpMapiMessage message, FLAGS flags,
                                ULONG reserved);
