#include "core/platform/windows/elevation.h"

#if defined(_WIN32)

#include <objbase.h>
#include <shellapi.h>

namespace nimbra::win {

bool isProcessElevated(DWORD *error) {
    DWORD failure = ERROR_SUCCESS;
    bool elevated = false;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        failure = GetLastError();
    } else {
        TOKEN_ELEVATION elevation{};
        DWORD size = 0;
        if (GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) {
            elevated = elevation.TokenIsElevated != 0;
        } else {
            failure = GetLastError();
        }
        CloseHandle(token);
    }
    if (error) *error = failure;
    return elevated;
}

std::wstring quoteArgument(std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        return std::wstring(argument);
    }
    std::wstring quoted(1, L'"');
    auto it = argument.begin();
    for (;;) {
        // Backslashes are literal unless a quote follows them, so they are doubled only
        // before an escaped quote and before the closing one.
        std::size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            quoted.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        quoted.push_back(*it);
        ++it;
    }
    quoted.push_back(L'"');
    return quoted;
}

std::wstring joinArguments(const std::vector<std::wstring> &arguments) {
    std::wstring line;
    for (const std::wstring &argument : arguments) {
        if (!line.empty()) line.push_back(L' ');
        line += quoteArgument(argument);
    }
    return line;
}

std::wstring currentExecutablePath() {
    // Long paths are allowed (the manifest says so): grow until the name fits.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

namespace {

std::wstring currentDirectory() {
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return {};
    std::wstring directory(size, L'\0');
    const DWORD length = GetCurrentDirectoryW(size, directory.data());
    if (length == 0 || length >= size) return {};
    directory.resize(length);
    return directory;
}

}  // namespace

ElevatedStart startElevated(const std::wstring &executable, const std::vector<std::wstring> &arguments, HWND owner) {
    // The shell may hand a verb to COM objects, so the calling thread needs COM; a worker
    // thread has none of its own yet.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::wstring parameters = joinArguments(arguments);
    // An elevated program otherwise starts in the system folder, where relative
    // arguments (a data folder, say) would point elsewhere.
    const std::wstring directory = currentDirectory();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // No message box of the shell's own on failure: the caller tells the user.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.hwnd = owner;
    info.lpVerb = L"runas";
    info.lpFile = executable.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.lpDirectory = directory.empty() ? nullptr : directory.c_str();
    info.nShow = SW_SHOWNORMAL;
    ElevatedStart result;
    if (ShellExecuteExW(&info)) {
        result.process.reset(info.hProcess);
    } else {
        result.error = GetLastError();
        if (result.error == ERROR_SUCCESS) result.error = ERROR_GEN_FAILURE;
    }
    if (SUCCEEDED(com)) CoUninitialize();
    return result;
}

ElevatedStart relaunchElevated(const std::vector<std::wstring> &arguments, HWND owner) {
    const std::wstring executable = currentExecutablePath();
    if (executable.empty()) {
        const DWORD error = GetLastError();
        ElevatedStart failed;
        failed.error = error ? error : ERROR_FILE_NOT_FOUND;
        return failed;
    }
    return startElevated(executable, arguments, owner);
}

bool waitForProcessEnd(DWORD id, DWORD timeoutMs) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (!process) return true;
    const DWORD waited = WaitForSingleObject(process, timeoutMs);
    CloseHandle(process);
    return waited != WAIT_TIMEOUT;
}

}  // namespace nimbra::win

#endif
