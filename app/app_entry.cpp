#include "app_main.h"
#include "core/async/task_utils.h"
#include "core/constants/app_paths.h"
#include "core/constants/build_settings.h"
#include "domain/error.h"
#include "core/platform/host_platform_channel.h"
#include "core/platform/start_arguments.h"
#include "core/platform/tun_rights.h"
#include "core/utils/private_files.h"
#include "core/utils/startup_trace.h"
#include "di/screen_dependencies.h"
#include "engine/engine_abi.h"
#include "presentation/app/run_app.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTextStream>
#include <QTimer>
#include <QWidget>

// The C entry the host resolves after loading this library from data/ by absolute path.

namespace {

// The host's messenger as the application sees it: bytes through the C boundary.
class AbiMessenger final : public nimbra::HostMessenger {
public:
    explicit AbiMessenger(const NimbraEngineAbi *abi) : abi_(abi) {}

    void send(const std::string &channel, nimbra::host::EncodableBytes message, Reply reply) override {
        auto *pending = new Reply(std::move(reply));
        abi_->sendMessage(
            abi_->engine, channel.c_str(), message.data(), message.size(),
            [](void *context, const uint8_t *data, size_t size) {
                std::unique_ptr<Reply> owned(static_cast<Reply *>(context));
                if (*owned) (*owned)(nimbra::host::EncodableBytes(data, data + size));
            },
            pending);
    }

private:
    const NimbraEngineAbi *abi_;
};

nimbra::FrameHooks frameHooks(const NimbraEngineAbi *abi) {
    nimbra::FrameHooks hooks;
    hooks.topLevelWindow = abi->windowHandle;
    hooks.scheduleFrame = [abi] { abi->scheduleFrame(abi->engine); };
    hooks.addNextFrameCallback = [abi](std::function<void()> callback) {
        auto *owned = new std::function<void()>(std::move(callback));
        abi->addNextFrameCallback(
            abi->engine,
            [](void *context) {
                std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()> *>(context));
                (*f)();
            },
            owned);
    };
    return hooks;
}

// The command line as the host passed it, without the program's name.
QStringList startArgumentsOf(const NimbraEngineAbi *abi) {
    QStringList arguments;
    for (int i = 0; i < abi->argc; ++i) arguments.append(QString::fromUtf8(abi->argv[i]));
    return arguments;
}

QCoro::Task<> start(const NimbraEngineAbi *abi) {
    try {
        nimbra::DependencyOptions options;
        options.platformChannel =
            std::make_shared<nimbra::HostPlatformChannel>(std::make_shared<AbiMessenger>(abi));
        options.startArguments = startArgumentsOf(abi);
        // An instance restarted as administrator begins once the one before it has ended
        // and let go of the core's command port.
        auto handover =
            nimbra::awaitPreviousInstanceEnd(nimbra::StartArguments::parse(options.startArguments).previousInstance);
        co_await std::move(handover);
        auto &registry = nimbra::ServiceRegistry::instance();
        auto starting = nimbra::appMain(registry, options);
        co_await std::move(starting);
        QPointer<QWidget> view = static_cast<QWidget *>(abi->view);
        if (!view) throw nimbra::Error(QStringLiteral("the host gave no view"));
        auto running = nimbra::runApp(nimbra::appDependenciesFrom(registry), view.data(), frameHooks(abi));
        co_await std::move(running);
    } catch (...) {
        const QString text = nimbra::describeException(std::current_exception());
        nimbra::startupTrace(QStringLiteral("main: failed: ") + text);
        QTextStream(stderr) << "Nimbra VPN could not start: " << text << '\n';
        QCoreApplication::exit(1);
    }
}

QStringList argumentsOf(const NimbraEngineAbi *abi) {
    // Qt's own parser expects the program name first.
    return QStringList{QCoreApplication::applicationFilePath()} + startArgumentsOf(abi);
}

}  // namespace

extern "C" {

Q_DECL_EXPORT const char *nimbra_app_version() {
    static const QByteArray version = nimbra::projectVersion().toUtf8();
    return version.constData();
}

// Starts the application inside the host's running Qt application and returns at once;
// the host runs the event loop. The ABI stays valid for the life of the process.
Q_DECL_EXPORT int nimbra_app_main(const NimbraEngineAbi *abi) {
    if (!abi || abi->version != NIMBRA_ENGINE_ABI_VERSION || !abi->sendMessage || !abi->view) return 2;
    nimbra::keepNewFilesPrivate();
    nimbra::AppPaths::configureFromArguments(argumentsOf(abi));
    // The host may run from anywhere; what ships with us is where it found us.
    if (abi->projectPath && *abi->projectPath) nimbra::AppPaths::setProjectDir(QString::fromUtf8(abi->projectPath));
    // Services go while Qt is still up, not in static destruction after it.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                     [] { nimbra::ServiceRegistry::instance().clear(); });
    QTimer::singleShot(0, QCoreApplication::instance(), [abi] { nimbra::spawn(start(abi)); });
    return 0;
}

}
