#include "core/platform/windows/windows_tun_rights.h"

#if defined(_WIN32)

#include "core/async/workers.h"
#include "core/platform/windows/elevation.h"

#include <QCoreApplication>

#include <string>
#include <vector>

namespace nimbra {

WindowsTunRights::WindowsTunRights(StartArguments start) : start_(std::move(start)) {
    // A token that cannot be read counts as not elevated: asking costs a question, a
    // wrong "yes" a failed connect.
    elevated_ = win::isProcessElevated();
}

QCoro::Task<ElevatedRelaunchResult> WindowsTunRights::relaunchElevated(bool connectAfterStart) {
    std::vector<std::wstring> arguments;
    for (const QString &argument : start_.relaunchArguments(connectAfterStart, QCoreApplication::applicationPid())) {
        arguments.push_back(argument.toStdWString());
    }
    // The prompt belongs to the window the user is looking at, taken here on the UI
    // thread; the wait for the user's answer runs off it, so the window keeps painting.
    HWND owner = GetActiveWindow();
    auto starting = runInWorker([arguments = std::move(arguments), owner] {
        const win::ElevatedStart started = win::relaunchElevated(arguments, owner);
        return started.error;
    });
    const DWORD error = co_await std::move(starting);
    if (error == ERROR_SUCCESS) co_return ElevatedRelaunchResult{ElevatedRelaunch::started, QString()};
    if (error == ERROR_CANCELLED) co_return ElevatedRelaunchResult{ElevatedRelaunch::declined, QString()};
    co_return ElevatedRelaunchResult{ElevatedRelaunch::failed, QStringLiteral("ShellExecuteExW failed, error %1").arg(error)};
}

}  // namespace nimbra

#endif
