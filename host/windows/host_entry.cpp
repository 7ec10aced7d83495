/*
 * Runs the host program on the UI thread. It attaches a console, enters a single-threaded COM
 * apartment, builds the engine project from the executable's folder and command line, creates the
 * main window and then hands the thread to the engine's message loop. The window lives in an inner
 * scope, so it and the engine view it owns are destroyed before COM is uninitialized.
 */
#include "host_entry.h"

#include "main_window.h"
#include "utf8.h"
#include "windows_platform_services.h"

#include "common/native_log.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace nimbra::host::win {

namespace {

// A GUI program has no console: take the parent's (started from a shell) or, under a
// debugger, open a new one, so that standard output and errors are seen.
void attachConsole() {
    if (AttachConsole(ATTACH_PARENT_PROCESS)) return;
    // A new console is opened only under a debugger when there is no parent console to attach to.
    // Its standard streams are not yet bound, so they are reopened onto CONOUT$.
    if (!IsDebuggerPresent() || !AllocConsole()) return;
    FILE *unused = nullptr;
    freopen_s(&unused, "CONOUT$", "w", stdout);
    freopen_s(&unused, "CONOUT$", "w", stderr);
}

}  // namespace

EngineProject engineProjectForProcess() {
    EngineProject project;
    const std::filesystem::path executable(ownExecutablePathW());
    project.dataFolder = (executable.parent_path() / L"data").wstring();
    int count = 0;
    if (LPWSTR *arguments = CommandLineToArgvW(GetCommandLineW(), &count)) {
        // Index 0 is the program name and is skipped, so "app.exe --x" gives the arguments
        // {"--x"}. When CommandLineToArgvW fails, the project has no arguments.
        for (int i = 1; i < count; ++i) project.arguments.push_back(narrow(arguments[i]));
        LocalFree(arguments);
    }
    return project;
}

int EngineEmbedding::runMessageLoop() {
    MSG message;
    // GetMessageW returns 0 on WM_QUIT and -1 on error. Both end the loop, and the exit code is 0
    // either way.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

int runHost(EngineEmbedding &engine, std::shared_ptr<PlatformServices> services) {
    attachConsole();
    // The dialogs, the shell's icons and the engine expect a single-threaded apartment.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    NativeLog &log = NativeLog::process();
    int exitCode = 0;
    {
        MainWindow window(engine, engineProjectForProcess(), std::move(services));
        log.appendLine("runner: starting");
        if (!window.Create(kWindowTitle, {kWindowX, kWindowY}, {kWindowWidth, kWindowHeight})) {
            // The error is read right away, before the logging calls can overwrite it.
            const DWORD error = GetLastError();
            log.appendLine("runner: window creation failed, error " + std::to_string(error));
            exitCode = 1;
        } else {
            log.appendLine("runner: window created " + std::to_string(kWindowWidth) + "x" +
                           std::to_string(kWindowHeight));
            window.SetQuitOnClose(true);
            exitCode = engine.runMessageLoop();
            log.appendLine("runner: message loop finished, exiting");
        }
    }
    // CoUninitialize balances only a successful CoInitializeEx, which includes S_FALSE for an
    // apartment that was already initialized.
    if (SUCCEEDED(com)) CoUninitialize();
    return exitCode;
}

}  // namespace nimbra::host::win
