// A stand-in MAPI32.dll for tst_win_mapi_mail: MAPISendMailW keeps a copy of the message
// it is given and answers what the test asked for; the test reads the copy back through
// the stub's own exports.
#include "features/user_feedback/platform/windows/mapi_wide.h"

#include <string>
#include <vector>

namespace {

struct Recorded {
    ULONG calls = 0;
    ULONG flags = 0;
    ULONG_PTR uiParam = 0;
    LHANDLE session = 0;
    bool noteTypeOrDate = false;  // a message type, date, conversation or originator was set
    std::wstring subject;
    std::wstring body;
    std::vector<ULONG> recipientClasses;
    std::vector<std::wstring> recipientNames;
    std::vector<std::wstring> recipientAddresses;
    std::vector<ULONG> filePositions;
    std::vector<std::wstring> filePaths;
    std::vector<std::wstring> fileNames;
};

Recorded recorded;
ULONG answer = SUCCESS_SUCCESS;

std::wstring copy(PCWSTR text) { return text ? std::wstring(text) : std::wstring(L"(null)"); }

const std::vector<std::wstring> *listNamed(const char *name) {
    const std::string what(name);
    if (what == "recipientName") return &recorded.recipientNames;
    if (what == "recipientAddress") return &recorded.recipientAddresses;
    if (what == "filePath") return &recorded.filePaths;
    if (what == "fileName") return &recorded.fileNames;
    return nullptr;
}

}  // namespace

extern "C" {

__declspec(dllexport) ULONG WINAPI MAPISendMailW(LHANDLE session, ULONG_PTR uiParam, MapiMessageW *message, FLAGS flags,
                                                 ULONG) {
    recorded = Recorded{};
    recorded.calls = 1;
    recorded.flags = flags;
    recorded.uiParam = uiParam;
    recorded.session = session;
    if (!message) return MAPI_E_INVALID_MESSAGE;
    recorded.noteTypeOrDate = message->lpszMessageType || message->lpszDateReceived || message->lpszConversationID ||
                              message->lpOriginator || message->flFlags != 0;
    recorded.subject = copy(message->lpszSubject);
    recorded.body = copy(message->lpszNoteText);
    for (ULONG i = 0; i < message->nRecipCount; ++i) {
        const MapiRecipDescW &r = message->lpRecips[i];
        recorded.recipientClasses.push_back(r.ulRecipClass);
        recorded.recipientNames.push_back(copy(r.lpszName));
        recorded.recipientAddresses.push_back(copy(r.lpszAddress));
    }
    for (ULONG i = 0; i < message->nFileCount; ++i) {
        const MapiFileDescW &f = message->lpFiles[i];
        recorded.filePositions.push_back(f.nPosition);
        recorded.filePaths.push_back(copy(f.lpszPathName));
        recorded.fileNames.push_back(copy(f.lpszFileName));
    }
    return answer;
}

// What the next call answers.
__declspec(dllexport) void mapiStubAnswer(ULONG result) { answer = result; }

// "calls", "flags", "uiParam", "session", "extras", "recipients", "files"; the class or
// position of entry `index` for "recipientClass" and "filePosition".
__declspec(dllexport) ULONG_PTR mapiStubNumber(const char *name, ULONG index) {
    const std::string what(name);
    if (what == "calls") return recorded.calls;
    if (what == "flags") return recorded.flags;
    if (what == "uiParam") return recorded.uiParam;
    if (what == "session") return recorded.session;
    if (what == "extras") return recorded.noteTypeOrDate ? 1 : 0;
    if (what == "recipients") return recorded.recipientNames.size();
    if (what == "files") return recorded.filePaths.size();
    if (what == "recipientClass" && index < recorded.recipientClasses.size()) return recorded.recipientClasses[index];
    if (what == "filePosition" && index < recorded.filePositions.size()) return recorded.filePositions[index];
    return static_cast<ULONG_PTR>(-1);
}

// "subject", "body", or entry `index` of "recipientName", "recipientAddress", "filePath",
// "fileName"; null when there is none.
__declspec(dllexport) const wchar_t *mapiStubText(const char *name, ULONG index) {
    const std::string what(name);
    if (what == "subject") return recorded.subject.c_str();
    if (what == "body") return recorded.body.c_str();
    const std::vector<std::wstring> *list = listNamed(name);
    return list && index < list->size() ? (*list)[index].c_str() : nullptr;
}

}  // extern "C"

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
