#include "features/system_proxy/system_proxy_service.h"

#include "core/error.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "core/secure_storage/abstract_secure_storage.h"

namespace nimbra {

SystemProxyService::SystemProxyService(std::shared_ptr<AbstractSecureStorage> secureStorage, std::shared_ptr<Logger> logger)
    : secureStorage_(std::move(secureStorage)), logger_(std::move(logger)) {}

QCoro::Task<int> SystemProxyService::listenPort() {
    auto storage = secureStorage_;
    auto logger = logger_;
    const QString key = QString::fromLatin1(SecureStorageKeys::mixedInPort);
    try {
        const auto stored = co_await storage->read(key);
        bool ok = false;
        const int port = stored ? stored->toInt(&ok) : 0;
        if (ok && port > 0 && port < 65536) co_return port;  // a port out of range is as unusable as none
        co_await storage->write(key, QString::number(kDefaultPort));
    } catch (const std::exception &) {
        logger->warning(QStringLiteral("Could not persist the mixed-in port: ") + describeException(std::current_exception()));
    }
    co_return kDefaultPort;
}

}  // namespace nimbra
