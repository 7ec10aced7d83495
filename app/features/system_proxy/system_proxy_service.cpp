#include "features/system_proxy/system_proxy_service.h"

#include "core/error.h"
#include "core/logger/logger.h"
#include "core/platform/platform_channel.h"
#include "core/preferences/preferences.h"
#include "core/secure_storage/abstract_secure_storage.h"
#include "core/utils/utils.h"

namespace nimbra {

SystemProxyService::SystemProxyService(std::shared_ptr<AbstractSecureStorage> secureStorage,
                                       std::shared_ptr<Preferences> preferences, std::shared_ptr<Logger> logger,
                                       std::shared_ptr<AbstractPlatformChannel> platform)
    : secureStorage_(std::move(secureStorage)),
      preferences_(std::move(preferences)),
      logger_(std::move(logger)),
      platform_(std::move(platform)) {}

QCoro::Task<int> SystemProxyService::listenPort() {
    auto storage = secureStorage_;
    auto logger = logger_;
    const QString key = QString::fromLatin1(SecureStorageKeys::mixedInPort);
    try {
        const auto stored = co_await storage->read(key);
        // A port out of range is as unusable as none.
        const std::optional<int> port = stored ? Utils::parsePort(*stored) : std::nullopt;
        if (port) co_return *port;
        co_await storage->write(key, QString::number(kDefaultPort));
    } catch (const std::exception &) {
        logger->warning(QStringLiteral("Could not persist the mixed-in port: ") + describeException(std::current_exception()));
    }
    co_return kDefaultPort;
}

QCoro::Task<> SystemProxyService::enable() {
    auto preferences = preferences_;
    auto logger = logger_;
    auto platform = platform_;
    auto set = set_;
    const TunnelMode mode = (co_await preferences->currentTunnelMode()).value_or(TunnelMode::tun);
    if (!usesSystemProxy(mode)) {
        co_await disable();
        co_return;
    }
    if (*set == true) co_return;
    const int port = co_await listenPort();
    try {
        const QVariantMap arguments{{QStringLiteral("server"), QStringLiteral("127.0.0.1:%1").arg(port)},
                                    {QStringLiteral("bypass"), QString::fromLatin1(kBypass)}};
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
    if (*set == false) co_return;
    try {
        auto clearing = platform->invokeMethod(QStringLiteral("clear_system_proxy"));
        co_await std::move(clearing);
        *set = false;
        logger->info(QStringLiteral("System proxy cleared"));
    } catch (const std::exception &) {
        logger->error(QStringLiteral("Failed to clear the system proxy: ") + describeException(std::current_exception()));
    }
}

}  // namespace nimbra
