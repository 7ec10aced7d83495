#include "core/async/task_utils.h"
#include "core/constants/app_paths.h"
#include "core/constants/build_settings.h"
#include "ctl_commands.h"
#include "common/native_log.h"
#include "common/nimbra_platform_handler.h"
#include "core/platform/host_platform_channel.h"
#include "di/configure_dependencies.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "core/utils/private_files.h"
#include "features/app/start_steps.h"
#include "features/routing_profiles/routing_profiles_repository.h"
#include "features/singbox/singbox_service.h"
#include "features/srs_files/srs_files_service.h"
#include "common/platform_channel_dispatch.h"
#include "linux/linux_platform_services.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

using namespace nimbra;

namespace {

// The command line serves the platform channel's methods that need no window itself,
// with the same handler and Linux services as the windowed host, so "connect" in
// system-proxy mode sets the desktop's proxy for real.
std::shared_ptr<AbstractPlatformChannel> headlessPlatformChannel() {
    host::NativeLog::setProcessPath(host::linuxNativeLogPath());
    auto handler = std::make_shared<host::NimbraPlatformHandler>(std::make_shared<host::LinuxPlatformServices>());
    auto messenger = std::make_shared<InProcessMessenger>(
        [handler](const std::string &channel, const host::EncodableBytes &message) -> host::EncodableBytes {
            if (channel != host::kPlatformChannel) return {};
            return host::dispatchPlatformCall(*handler, message.data(), message.size());
        });
    return std::make_shared<HostPlatformChannel>(messenger);
}

QCoro::Task<> run(QStringList args) {
    QTextStream out(stdout);
    QTextStream err(stderr);
    int code = kExitError;
    try {
        auto &registry = ServiceRegistry::instance();
        DependencyOptions options;
        options.platformChannel = headlessPlatformChannel();
        auto dependencies = configureDependencies(registry, options);
        co_await std::move(dependencies);
        // The window's start steps that a configuration depends on: what a command builds
        // or starts is what the window would on the same data folder.
        auto preparing = prepareDataFolder(registry.get<AbstractRoutingProfilesRepository>(), registry.get<Preferences>(),
                                           registry.get<AbstractSrsFilesService>(), registry.get<Logger>());
        co_await std::move(preparing);
        auto command = runCtlCommand(registry, args, out, err);
        code = co_await std::move(command);
        auto telling = tellSecureStorageReset(registry, err);
        co_await std::move(telling);
        // A core the command brought up ends here, its threads joined, rather than in the
        // process's exit handlers while other state is already going away.
        auto ending = registry.get<SingboxService>()->teardown();
        co_await std::move(ending);
    } catch (const std::exception &e) {
        err << "nimbractl: " << e.what() << '\n';
    }
    out.flush();
    err.flush();
    QCoreApplication::exit(code);
}

}  // namespace

// nimbractl: the client's logic without widgets, sharing its services and storage.
int main(int argc, char **argv) {
    keepNewFilesPrivate();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Nimbra VPN"));
    const QStringList args = AppPaths::configureFromArguments(QCoreApplication::arguments()).mid(1);
    QTextStream out(stdout);

    if (args.isEmpty() || args.first() == QLatin1String("--help") || args.first() == QLatin1String("help")) {
        out << ctlUsage();
        return args.isEmpty() ? kExitUsage : kExitOk;
    }
    if (args.first() == QLatin1String("version") || args.first() == QLatin1String("--version")) {
        out << "nimbractl " << projectVersion() << '\n';
        return kExitOk;
    }
    if (args.first() == QLatin1String("data-dir")) {
        out << AppPaths::dataDir() << '\n';
        return kExitOk;
    }
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { ServiceRegistry::instance().clear(); });
    // Started from the event loop: a command that never suspends must still find a
    // running loop to exit.
    QTimer::singleShot(0, &app, [args] { spawn(run(args)); });
    return QCoreApplication::exec();
}
