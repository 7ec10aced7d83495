#pragma once

// Administrator rights on Windows: whether this process holds them, and starting a
// program (this one again) with them through the system's consent prompt. Free of Qt, so
// the Windows tree tests it under Wine.

#if defined(_WIN32)

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::win {

// True when this process's token is elevated. False when it is not, or cannot be read;
// `error`, when given, receives the system's error code in that case and 0 otherwise.
bool isProcessElevated(DWORD *error = nullptr);

// One argument written so that CommandLineToArgvW and the C runtime read it back
// unchanged: as it is when it has no blank, tab, newline or quote and is not empty;
// otherwise in quotes, a quote escaped with a backslash and the backslashes before a
// quote (or before the closing quote) doubled.
std::wstring quoteArgument(std::wstring_view argument);
// The arguments, each quoted as above, separated by one blank.
std::wstring joinArguments(const std::vector<std::wstring> &arguments);

// The full path of this process's executable; empty when it cannot be had.
std::wstring currentExecutablePath();

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle) CloseHandle(handle);
    }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// What starting a program elevated gave: no error and the new process (which may be
// none, when the shell did not hand one back), or the system's error, ERROR_CANCELLED
// when the user declined the consent prompt.
struct ElevatedStart {
    DWORD error = ERROR_SUCCESS;
    OwnedHandle process;
};

// Starts `executable` with `arguments` through the shell's "runas" verb, in the current
// folder, with the consent prompt owned by `owner` (none: no owner). Returns once the
// program has started or the user declined. Usable from any thread: it sets COM up for
// the call when the thread has none.
ElevatedStart startElevated(const std::wstring &executable, const std::vector<std::wstring> &arguments,
                            HWND owner = nullptr);
// This process's own executable, started elevated as above.
ElevatedStart relaunchElevated(const std::vector<std::wstring> &arguments, HWND owner = nullptr);

// Waits at most `timeoutMs` for process `id` to end. True when it has ended, or when it
// cannot be watched (gone already, or not ours to open); false when it still runs.
bool waitForProcessEnd(DWORD id, DWORD timeoutMs);

}  // namespace nimbra::win

#endif
