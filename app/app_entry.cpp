#include "app_main.h"
#include "core/async/task_utils.h"
#include "core/constants/app_paths.h"
#include "core/constants/build_settings.h"
#include "core/error.h"
#include "core/utils/startup_trace.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

// The C entry points the host resolves after loading this library from data/.

namespace {

QCoro::Task<> start() {
    try {
        // Named options and task: nothing temporary lives across the suspension (GCC 12).
        const nimbra::DependencyOptions options;
        auto starting = nimbra::appMain(nimbra::ServiceRegistry::instance(), options);
        co_await std::move(starting);
        QTextStream(stdout) << "Nimbra VPN " << nimbra::projectVersion() << " started (data: "
                            << nimbra::AppPaths::dataDir() << ")\n";
        // Until the main window exists the start ends here.
        QCoreApplication::exit(0);
    } catch (...) {
        const QString text = nimbra::describeException(std::current_exception());
        nimbra::startupTrace(QStringLiteral("main: failed: ") + text);
        QTextStream(stderr) << "Nimbra VPN could not start: " << text << '\n';
        QCoreApplication::exit(1);
    }
}

}  // namespace

extern "C" {

Q_DECL_EXPORT const char *nimbra_app_version() {
    static const QByteArray version = nimbra::projectVersion().toUtf8();
    return version.constData();
}

// Starts the application on the host's running Qt application; returns at once.
// The host then runs its event loop.
Q_DECL_EXPORT int nimbra_app_start() {
    nimbra::AppPaths::configureFromArguments(QCoreApplication::arguments());
    // Services go while Qt is still up, not in static destruction after it.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                     [] { nimbra::ServiceRegistry::instance().clear(); });
    // From the event loop, so that QCoreApplication::exit always has a loop to end.
    QTimer::singleShot(0, QCoreApplication::instance(), [] { nimbra::spawn(start()); });
    return 0;
}

}
