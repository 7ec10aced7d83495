#pragma once

// The feedback e-mail's hand-over to the user's mail program on Windows through Simple
// MAPI. Free of Qt, so the Windows tree builds it and tests it under Wine.

#include <cstdint>
#include <string>
#include <vector>

namespace nimbra {

struct MapiMail {
    std::wstring subject;
    std::wstring body;
    std::vector<std::wstring> recipients;   // addresses, each sent as "SMTP:" + address
    std::vector<std::wstring> attachments;  // absolute paths
};

struct MapiOutcome {
    enum class Kind {
        opened,     // the mail program took the message
        cancelled,  // it showed the message and the user closed it unsent
        noLibrary,  // the library could not be loaded (code: GetLastError)
        noExport,   // the library has no MAPISendMailW (code: GetLastError)
        failed,     // MAPISendMailW refused (code: its MAPI error)
    };
    Kind kind = Kind::failed;
    unsigned long code = 0;
};

// The full path of System32's MAPI32.dll, which hands the call to the default mail
// program's own MAPI library; empty when the system folder cannot be read. A full path,
// so that a MAPI32.dll planted beside the program or in the current folder is never taken.
std::wstring systemMapiLibraryPath();

// Loads `library` (a full path), finds MAPISendMailW by name and opens the mail in the
// composer (MAPI_DIALOG | MAPI_LOGON_UI), owned by `parentWindow` (an HWND, 0 for none).
// Blocks until the mail program returns, which may be when the user closes its window:
// run it off the UI thread.
MapiOutcome sendMailThroughMapi(const MapiMail &mail, const std::wstring &library, std::uintptr_t parentWindow = 0);

}  // namespace nimbra
