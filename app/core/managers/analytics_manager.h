#pragma once

#include "core/managers/analytics_event_names.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace nimbra {

class Logger;

// The analytics service's client (a Measurement Protocol client in production).
class AbstractAnalyticsClient {
public:
    virtual ~AbstractAnalyticsClient() = default;
    virtual QCoro::Task<> logEvent(QString name, QMap<QString, QString> params) = 0;
};

class AbstractAnalyticsManager {
public:
    virtual ~AbstractAnalyticsManager() = default;
    // Never throws: every failure ends in a debug line.
    virtual QCoro::Task<> sendEvent(AnalyticsEventNames name, AnalyticsParams params = std::nullopt) = 0;
};

// Forwards events to the client once it is initialised; before that, or when its
// initialisation failed, events are dropped without error.
class AnalyticsManager final : public AbstractAnalyticsManager {
public:
    explicit AnalyticsManager(std::shared_ptr<Logger> logger);

    void setClient(std::shared_ptr<AbstractAnalyticsClient> client) { client_ = std::move(client); }
    bool isInitialized() const { return static_cast<bool>(client_); }

    QCoro::Task<> sendEvent(AnalyticsEventNames name, AnalyticsParams params = std::nullopt) override;

private:
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<AbstractAnalyticsClient> client_;
};

// Mix-in for anything that reports usage events: sendAnalyticsEvent starts the send
// and returns at once.
class AnalyticsEventSender {
public:
    virtual ~AnalyticsEventSender() = default;

protected:
    virtual std::shared_ptr<AbstractAnalyticsManager> analyticsManager() const = 0;
    void sendAnalyticsEvent(AnalyticsEventNames name, AnalyticsParams params = std::nullopt) const;
};

}  // namespace nimbra
