#include "features/system_proxy/system_proxy_service.h"

#include "domain/error.h"
#include "core/logger/logger.h"
#include "core/platform/platform_channel.h"
#include "core/preferences/preferences.h"
#include "core/secure_storage/abstract_secure_storage.h"
#include "core/utils/utils.h"
#include "features/system_proxy/free_local_port.h"

namespace nimbra {

SystemProxyService::SystemProxyService(std::shared_ptr<AbstractSecureStorage> secureStorage,
                                       std::shared_ptr<Preferences> preferences, std::shared_ptr<Logger> logger,
                                       std::shared_ptr<AbstractPlatformChannel> platform, QString restoreFile)
    : secureStorage_(std::move(secureStorage)),
      preferences_(std::move(preferences)),
      logger_(std::move(logger)),
      platform_(std::move(platform)),
      restoreFile_(std::move(restoreFile)) {}

QCoro::Task<int> SystemProxyService::listenPort() {
    // The members are copied into locals before the first suspension, so the coroutine keeps them
    // alive by itself.
    auto storage = secureStorage_;
    auto logger = logger_;
    auto drawn = drawnPort_;
    const QString key = QString::fromLatin1(SecureStorageKeys::mixedInPort);
    try {
        const auto stored = co_await storage->read(key);
        // A port out of range is as unusable as none.
        const std::optional<int> port = stored ? Utils::parsePort(*stored) : std::nullopt;
        if (port) co_return *port;
    } catch (const std::exception &) {
        // A read error falls through to the drawn port, just as a missing value does.
        logger->warning(QStringLiteral("Could not read the mixed-in port: ") + describeException(std::current_exception()));
    }
    // A fixed number would let any program that got there first receive what the system
    // proxy sends, so each profile draws its own, once.
    // Drawn once per process: a storage that cannot keep it must not make the configuration
    // and the system proxy name different ports.
    if (!*drawn) *drawn = chooseFreeLocalPort(*QRandomGenerator::system()).value_or(kDefaultPort);
    const int chosen = **drawn;
    try {
        // Written on every call that reaches here, so a later call in the same process retries a
        // write that failed before.
        co_await storage->write(key, QString::number(chosen));
    } catch (const std::exception &) {
        logger->warning(QStringLiteral("Could not persist the mixed-in port: ") + describeException(std::current_exception()));
    }
    co_return chosen;
}

QCoro::Task<> SystemProxyService::enable() {
    auto preferences = preferences_;
    auto logger = logger_;
    auto platform = platform_;
    auto set = set_;
    const QString restoreFile = restoreFile_;
    // A missing stored mode counts as tun.
    const TunnelMode mode = (co_await preferences->currentTunnelMode()).value_or(TunnelMode::tun);
    // A mode that does not use the system proxy clears ours instead.
    if (!usesSystemProxy(mode)) {
        co_await disable();
        co_return;
    }
    // Only a known true skips; an unknown or false flag goes on to set the proxy.
    if (*set == true) co_return;
    const int port = co_await listenPort();
    try {
        const QVariantMap arguments{{QStringLiteral("server"), QStringLiteral("127.0.0.1:%1").arg(port)},
                                    {QStringLiteral("bypass"), QString::fromLatin1(kBypass)},
                                    {QStringLiteral("restore_file"), restoreFile}};
        auto setting = platform->invokeMethod(QStringLiteral("set_system_proxy"), arguments);
        co_await std::move(setting);
        *set = true;
        logger->info(QStringLiteral("System proxy set to 127.0.0.1:%1").arg(port));
    } catch (const std::exception &) {
        logger->error(QStringLiteral("Failed to set the system proxy: ") + describeException(std::current_exception()));
    }
}

QCoro::Task<> SystemProxyService::disable() {
    auto logger = logger_;
    auto platform = platform_;
    auto set = set_;
    const QString restoreFile = restoreFile_;
    // Only a known false skips, so the first disable of a process, with the flag still unknown,
    // always asks the host to clear.
    if (*set == false) co_return;
    try {
        auto clearing = platform->invokeMethod(QStringLiteral("clear_system_proxy"),
                                               QVariantMap{{QStringLiteral("restore_file"), restoreFile}});
        co_await std::move(clearing);
        *set = false;
        logger->info(QStringLiteral("System proxy cleared (the desktop's own settings put back)"));
    } catch (const std::exception &) {
        logger->error(QStringLiteral("Failed to clear the system proxy: ") + describeException(std::current_exception()));
    }
}

}  // namespace nimbra
