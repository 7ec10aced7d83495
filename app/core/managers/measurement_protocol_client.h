#pragma once

#include "core/async/lifetime.h"
#include "core/async/scheduler.h"
#include "core/managers/analytics_manager.h"

#include <QString>
#include <QUrl>

#include <deque>
#include <memory>
#include <vector>

namespace nimbra {

class Logger;
class Preferences;

// Where and as what the events go: the collector's address and the stream's credentials,
// sent as the query parameters measurement_id and api_secret.
struct MeasurementProtocolSettings {
    QUrl endpoint;
    QString measurementId;
    QString apiSecret;

    // From the build settings ANALYTICS_ENDPOINT, ANALYTICS_MEASUREMENT_ID and
    // ANALYTICS_API_SECRET.
    static MeasurementProtocolSettings fromBuild();
};

// Sends usage events to a Google Analytics 4 collector over its Measurement Protocol:
// POST <endpoint>?measurement_id=..&api_secret=.. with {"client_id", "events": [{name,
// params}]}. logEvent only queues; the queue goes out on the next turn of the event loop,
// and whatever arrives while a request is under way waits for it and goes in the next one,
// at most kMaxEventsPerRequest a request. A request that fails on the network or with HTTP
// 5xx or 429 is tried again after 1 s, 2 s, 4 s, ... (at most kMaxRetryDelay); any other
// refusal drops its events. The queue keeps the newest `capacity` events.
//
// Every send first reads the preference analyticsEnabled: while it is off the queue is
// dropped and nothing is sent. Parameters that look like an address or a link
// (analytics_param_guard.h) are dropped before they are queued.
class MeasurementProtocolClient final : public AbstractAnalyticsClient {
public:
    static constexpr int kMaxEventsPerRequest = 25;
    static constexpr int kDefaultCapacity = 500;
    static constexpr Milliseconds kFirstRetryDelay{1000};
    static constexpr Milliseconds kMaxRetryDelay{5 * 60 * 1000};
    static constexpr int kTransferTimeoutMs = 30'000;

    // Throws nimbra::Error when the settings cannot work (no measurement id, no http(s)
    // endpoint): the start reports it and leaves analytics off.
    MeasurementProtocolClient(MeasurementProtocolSettings settings, std::shared_ptr<Preferences> preferences,
                              std::shared_ptr<Scheduler> scheduler, std::shared_ptr<Logger> logger,
                              int capacity = kDefaultCapacity);
    ~MeasurementProtocolClient() override;

    QCoro::Task<> logEvent(QString name, QMap<QString, QString> params) override;

    int queuedEvents() const { return static_cast<int>(queue_.size()); }
    // Events dropped because the queue was full, since the start.
    int droppedEvents() const { return dropped_; }

private:
    struct QueuedEvent {
        QString name;
        QMap<QString, QString> params;
    };

    QMap<QString, QString> withoutSensitiveValues(const QString &name, QMap<QString, QString> params) const;
    void trimToCapacity();
    void scheduleSend(Milliseconds delay);
    QCoro::Task<> sendQueue();
    std::vector<QueuedEvent> takeBatch();
    void putBack(std::vector<QueuedEvent> batch);
    void dropQueue(const QString &why);
    QUrl requestUrl() const;

    MeasurementProtocolSettings settings_;
    std::shared_ptr<Preferences> preferences_;
    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<Logger> logger_;
    const int capacity_;
    std::deque<QueuedEvent> queue_;
    QString clientId_;
    TimerHandle sendTimer_;
    bool sending_ = false;
    bool waitingToRetry_ = false;
    Milliseconds nextRetryDelay_ = kFirstRetryDelay;
    int dropped_ = 0;
    int droppedInRun_ = 0;
    Lifetime lifetime_;
};

}  // namespace nimbra
