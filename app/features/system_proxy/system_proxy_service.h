#pragma once

#include <QCoro/QCoroTask>

#include <memory>

namespace nimbra {

class AbstractSecureStorage;
class Logger;

// The system proxy that points the machine at the core's mixed inbound.
class AbstractSystemProxyService {
public:
    virtual ~AbstractSystemProxyService() = default;
    // The port of the core's local mixed inbound, kept in secure storage.
    virtual QCoro::Task<int> listenPort() = 0;
};

class SystemProxyService : public AbstractSystemProxyService {
public:
    static constexpr int kDefaultPort = 16757;

    SystemProxyService(std::shared_ptr<AbstractSecureStorage> secureStorage, std::shared_ptr<Logger> logger);

    QCoro::Task<int> listenPort() override;

private:
    std::shared_ptr<AbstractSecureStorage> secureStorage_;
    std::shared_ptr<Logger> logger_;
};

}  // namespace nimbra
