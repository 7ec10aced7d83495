/*
 * Sends one mail through Simple MAPI. The library is loaded from a full path and MAPISendMailW is
 * looked up by name. The wide MAPI records are built over writable copies of the mail's strings,
 * and the call runs inside a COM apartment. Its result is sorted into a MapiOutcome. After a
 * successful load, every return path frees the module again.
 */
#include "features/user_feedback/platform/windows/mapi_mail.h"

#include "features/user_feedback/platform/windows/mapi_wide.h"

#include <objbase.h>

namespace nimbra {

namespace {

// The part after the last separator: the name the composer shows for an attachment.
std::wstring fileNameOf(const std::wstring &path) {
    // For example "C:\Logs\app.log" gives "app.log"; a path with no separator is returned whole.
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Some mail programs' MAPI libraries use COM and expect the calling thread to have it.
class ComScope {
public:
    // Only a successful CoInitializeEx is balanced by CoUninitialize. S_FALSE (already
    // initialised) also counts as success and needs its matching call.
    ComScope() : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
    ~ComScope() {
        if (initialised_) CoUninitialize();
    }
    ComScope(const ComScope &) = delete;
    ComScope &operator=(const ComScope &) = delete;

private:
    bool initialised_;
};

}  // namespace

std::wstring systemMapiLibraryPath() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    // 0 means the call failed, and a value of MAX_PATH or more is the buffer size it would need.
    // Either way the empty result makes sendMailThroughMapi report noLibrary without loading
    // anything.
    if (length == 0 || length >= MAX_PATH) return {};
    return std::wstring(folder, length) + L"\\MAPI32.dll";
}

MapiOutcome sendMailThroughMapi(const MapiMail &mail, const std::wstring &library, std::uintptr_t parentWindow) {
    HMODULE module = library.empty() ? nullptr : LoadLibraryExW(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) return {MapiOutcome::Kind::noLibrary, GetLastError()};
    auto send = reinterpret_cast<LPMAPISENDMAILW>(reinterpret_cast<void *>(GetProcAddress(module, "MAPISendMailW")));
    if (!send) {
        // Read before FreeLibrary, which may overwrite the thread's last error.
        const DWORD error = GetLastError();
        FreeLibrary(module);
        return {MapiOutcome::Kind::noExport, error};
    }

    // MAPI takes writable strings; these copies live until the call returns.
    std::wstring subject = mail.subject;
    std::wstring body = mail.body;
    std::vector<std::wstring> names(mail.recipients);
    std::vector<std::wstring> addresses;
    // addresses is index-aligned with names: recipient i uses names[i] as display name and
    // addresses[i] as "SMTP:" + the same address.
    for (const std::wstring &recipient : mail.recipients) addresses.push_back(L"SMTP:" + recipient);
    std::vector<std::wstring> paths(mail.attachments);
    std::vector<std::wstring> fileNames;
    for (const std::wstring &path : mail.attachments) fileNames.push_back(fileNameOf(path));

    std::vector<MapiRecipDescW> recipients(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        recipients[i] = MapiRecipDescW{0, MAPI_TO, names[i].data(), addresses[i].data(), 0, nullptr};
    }
    std::vector<MapiFileDescW> files(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // nPosition -1 (0xFFFFFFFF) asks MAPI not to place the attachment inside the note text.
        files[i] = MapiFileDescW{0, 0, static_cast<ULONG>(-1), paths[i].data(), fileNames[i].data(), nullptr};
    }
    MapiMessageW message{};
    message.lpszSubject = subject.data();
    message.lpszNoteText = body.data();
    message.nRecipCount = static_cast<ULONG>(recipients.size());
    // An empty list is passed as a null pointer with count 0.
    message.lpRecips = recipients.empty() ? nullptr : recipients.data();
    message.nFileCount = static_cast<ULONG>(files.size());
    message.lpFiles = files.empty() ? nullptr : files.data();

    ULONG result = MAPI_E_FAILURE;
    {
        // The COM scope closes before FreeLibrary, so CoUninitialize runs while the MAPI library
        // is still loaded.
        const ComScope com;
        result = send(0, static_cast<ULONG_PTR>(parentWindow), &message, MAPI_DIALOG | MAPI_LOGON_UI, 0);
    }
    FreeLibrary(module);
    if (result == SUCCESS_SUCCESS) return {MapiOutcome::Kind::opened, 0};
    // The abort code is kept; success reports 0.
    if (result == MAPI_USER_ABORT) return {MapiOutcome::Kind::cancelled, result};
    return {MapiOutcome::Kind::failed, result};
}

}  // namespace nimbra
