#pragma once

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace nimbra {

class AbstractPlatformChannel;
class AbstractSecureStorage;
class Logger;
class Preferences;

// The system proxy that points the machine at the core's mixed inbound.
class AbstractSystemProxyService {
public:
    virtual ~AbstractSystemProxyService() = default;
    // The port of the core's local mixed inbound, kept in secure storage.
    virtual QCoro::Task<int> listenPort() = 0;
    // Sets the system proxy when the tunnel mode uses it, clears it otherwise.
    virtual QCoro::Task<> enable() = 0;
    // Clears the system proxy unless this service knows it is not set.
    virtual QCoro::Task<> disable() = 0;
};

class SystemProxyService final : public AbstractSystemProxyService {
public:
    static constexpr int kDefaultPort = 16757;
    static constexpr char kBypass[] = "localhost;127.*;<local>";

    SystemProxyService(std::shared_ptr<AbstractSecureStorage> secureStorage, std::shared_ptr<Preferences> preferences,
                       std::shared_ptr<Logger> logger, std::shared_ptr<AbstractPlatformChannel> platform);

    QCoro::Task<int> listenPort() override;
    QCoro::Task<> enable() override;
    QCoro::Task<> disable() override;

    // Whether this service set the proxy: unknown at start, so the first disable()
    // clears a proxy that an earlier run may have left behind.
    std::optional<bool> isSet() const { return *set_; }

private:
    std::shared_ptr<AbstractSecureStorage> secureStorage_;
    std::shared_ptr<Preferences> preferences_;
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<AbstractPlatformChannel> platform_;
    std::shared_ptr<std::optional<bool>> set_ = std::make_shared<std::optional<bool>>();
};

}  // namespace nimbra
