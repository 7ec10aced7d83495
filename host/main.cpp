#include "common/native_log.h"
#include "engine/engine.h"
#include "linux/linux_desktop_platform_services.h"
#include "linux/linux_main_window.h"

#include <QApplication>
#include <QLibrary>
#include <QTextStream>

#include <sys/stat.h>

using namespace nimbra::host;

namespace {

constexpr QSize kWindowSize(932, 685);
constexpr QPoint kWindowOrigin(10, 10);

// "--version": the application library's version, without starting anything.
int printVersion(const EngineProject &project) {
    QLibrary library(project.appLibraryPath());
    auto version = library.load() ? reinterpret_cast<const char *(*)()>(library.resolve("nimbra_app_version")) : nullptr;
    if (!version) {
        QTextStream(stderr) << "runner: cannot load the application library: " << library.errorString() << '\n';
        return 1;
    }
    QTextStream(stdout) << "Nimbra VPN " << version() << '\n';
    return 0;
}

}  // namespace

// The host: starts Qt, opens the hidden main window with the engine's view in it, runs
// the application library from "data" beside the executable and the event loop.
int main(int argc, char **argv) {
    // The host's log and everything the application writes are the user's alone,
    // whatever umask the desktop started us with.
    ::umask(077);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Nimbra VPN"));
    QApplication::setOrganizationName(QStringLiteral("Nimbra"));
    const EngineProject project = EngineProject::forExecutable();
    if (QApplication::arguments().contains(QStringLiteral("--version"))) return printVersion(project);

    NativeLog::setProcessPath(linuxNativeLogPath());
    NativeLog &log = NativeLog::process();
    log.appendLine("runner: starting");

    LinuxMainWindow window(project, std::make_shared<LinuxDesktopPlatformServices>());
    if (!window.create(QStringLiteral("Nimbra VPN"), kWindowOrigin, kWindowSize)) {
        const QString cause = window.creationError();
        log.appendLine("runner: window creation failed (" + cause.toStdString() + ")");
        QTextStream(stderr) << "runner: the window could not be created (" << cause << "); see " << log.path().c_str()
                            << '\n';
        return 1;
    }
    log.appendLine("runner: window created " + std::to_string(kWindowSize.width()) + "x" +
                   std::to_string(kWindowSize.height()));
    if (Engine *engine = window.engine()) {
        engine->onEntryFailed = [](int code) {
            NativeLog::process().appendLine("runner: the application refused to start, code " + std::to_string(code));
            QApplication::exit(1);
        };
    }
    // The application closes the window for good once it has handled the close request;
    // the last window closing ends the loop.
    QApplication::setQuitOnLastWindowClosed(true);
    const int code = QApplication::exec();
    log.appendLine("runner: message loop finished, exiting");
    return code;
}
