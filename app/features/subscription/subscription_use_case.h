#pragma once

#include "features/subscription/subscription_info.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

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
    // The code reported for a failed check: the HTTP client's code, else the type's name.
    static QString extractErrorCode(const std::exception &error);
    // Forgets the process-wide state so that tests start from nothing.
    static void resetForTests();

private:
    // A running check that later callers join: they park their coroutine here and are
    // resumed with its result, without a nested event loop.
    struct PendingCheck {
        bool done = false;
        bool result = false;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };
    // Holds a plain pointer: the caller keeps the shared state alive across the wait.
    struct PendingCheckAwaiter {
        PendingCheck *check;
        bool await_ready() const noexcept { return check->done; }
        void await_suspend(std::coroutine_handle<> handle) const { check->waiters.push_back(handle); }
        void await_resume() const noexcept {}
    };
    struct SharedState {
        std::optional<bool> cachedStatus;
        std::optional<qint64> cachedAtMs;
        std::shared_ptr<PendingCheck> pendingCheck;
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
