#pragma once

#include "core/async/shared_task.h"
#include "domain/subscription_info.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

namespace nimbra {

class AbstractSubscriptionRepository;
class Clock;
class Logger;

class AbstractSubscriptionUseCase {
public:
    virtual ~AbstractSubscriptionUseCase() = default;

    virtual QCoro::Task<bool> isSubscribed() = 0;
    virtual QCoro::Task<bool> getCachedSubscriptionStatus() = 0;
    virtual QCoro::Task<std::optional<QDateTime>> getExpireDate() = 0;
    virtual QCoro::Task<std::optional<QString>> getCachedAnnounce() = 0;
    virtual QCoro::Task<TrafficInfo> getCachedTrafficInfo() = 0;
    virtual void clearCache() = 0;
};

// Whether the subscription is active. Instances are created per requester, so the
// status cache, the running check and the last failure are process-wide.
class SubscriptionUseCase final : public AbstractSubscriptionUseCase {
public:
    static constexpr qint64 kCacheMinutes = 120;

    SubscriptionUseCase(std::shared_ptr<Logger> logger, std::shared_ptr<AbstractSubscriptionRepository> repository,
                        std::shared_ptr<const Clock> clock);

    // Cached for 120 minutes; concurrent callers share one request. A failed check gives
    // the previous status (false when none) and sets lastCheckFailed/lastErrorCode.
    QCoro::Task<bool> isSubscribed() override;
    // From the stored expiry and the clock; no network.
    QCoro::Task<bool> getCachedSubscriptionStatus() override;
    // Local time; an unlimited subscription gives 2099-12-31 00:00. Asks the service only
    // when no expiry is stored.
    QCoro::Task<std::optional<QDateTime>> getExpireDate() override;
    QCoro::Task<std::optional<QString>> getCachedAnnounce() override;
    QCoro::Task<TrafficInfo> getCachedTrafficInfo() override;
    // A caller already waiting on a running check still receives its result.
    void clearCache() override;

    static bool lastCheckFailed();
    static std::optional<QString> lastErrorCode();
    // The code reported for a failed check, as nimbractl shows it: "HTTP 500", "TIMEOUT",
    // the code's name, or the type's name of an error without a code ("Error",
    // "runtime_error").
    static QString extractErrorCode(const std::exception &error);
    // Forgets the process-wide state so that tests start from nothing.
    static void resetForTests();

private:
    struct SharedState {
        std::optional<bool> cachedStatus;
        std::optional<qint64> cachedAtMs;
        // The running check, which later callers join.
        SharedTask<bool> check;
        bool lastCheckFailed = false;
        std::optional<QString> lastErrorCode;
    };
    static SharedState &shared();

    QCoro::Task<bool> performSubscriptionCheck();
    static void cacheStatus(bool active, qint64 nowMs);
    static QDateTime expiryToLocal(qint64 expire);

    std::shared_ptr<Logger> logger_;
    std::shared_ptr<AbstractSubscriptionRepository> repository_;
    std::shared_ptr<const Clock> clock_;
};

}  // namespace nimbra
