#pragma once

#include <QCoro/QCoroTask>
#include <QString>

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
    // The port of the core's local mixed inbound, kept in secure storage: chosen free and
    // at random the first time, then kept.
    virtual QCoro::Task<int> listenPort() = 0;
    // Sets the system proxy when the tunnel mode uses it, clears it otherwise.
    virtual QCoro::Task<> enable() = 0;
    // Puts the desktop's own proxy settings back unless this service knows ours are not
    // in place; the first call of a process also undoes what a crashed run left.
    virtual QCoro::Task<> disable() = 0;
};

class SystemProxyService final : public AbstractSystemProxyService {
public:
    // Only when no free port could be found for a first start.
    static constexpr int kDefaultPort = 16757;
    static constexpr char kBypass[] = "localhost;127.*;<local>";

    // `restoreFile`: where the host keeps the desktop's own proxy settings while ours are
    // in place (in the data folder), so that clearing puts them back, after a crash too.
    SystemProxyService(std::shared_ptr<AbstractSecureStorage> secureStorage, std::shared_ptr<Preferences> preferences,
                       std::shared_ptr<Logger> logger, std::shared_ptr<AbstractPlatformChannel> platform,
                       QString restoreFile = QString());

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
    QString restoreFile_;
    std::shared_ptr<std::optional<bool>> set_ = std::make_shared<std::optional<bool>>();
    std::shared_ptr<std::optional<int>> drawnPort_ = std::make_shared<std::optional<int>>();
};

}  // namespace nimbra
