#pragma once

// The wide-character Simple MAPI records and call (Windows 8 and later), as the Windows
// SDK's mapi.h declares them; MinGW-w64's mapi.h has only the ANSI ones. Windows only.

#include <windows.h>

#include <mapi.h>

extern "C" {

struct MapiFileDescW {
    ULONG ulReserved;
    ULONG flFlags;
    ULONG nPosition;
    PWSTR lpszPathName;
    PWSTR lpszFileName;
    PVOID lpFileType;
};

struct MapiRecipDescW {
    ULONG ulReserved;
    ULONG ulRecipClass;
    PWSTR lpszName;
    PWSTR lpszAddress;
    ULONG ulEIDSize;
    PVOID lpEntryID;
};

struct MapiMessageW {
    ULONG ulReserved;
    PWSTR lpszSubject;
    PWSTR lpszNoteText;
    PWSTR lpszMessageType;
    PWSTR lpszDateReceived;
    PWSTR lpszConversationID;
    FLAGS flFlags;
    MapiRecipDescW *lpOriginator;
    ULONG nRecipCount;
    MapiRecipDescW *lpRecips;
    ULONG nFileCount;
    MapiFileDescW *lpFiles;
};

typedef ULONG(WINAPI MAPISENDMAILW)(LHANDLE lhSession, ULONG_PTR ulUIParam, MapiMessageW *lpMessage, FLAGS flFlags,
                                     ULONG ulReserved);
typedef MAPISENDMAILW *LPMAPISENDMAILW;

}  // extern "C"
