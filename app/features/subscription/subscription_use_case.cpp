/*
 * Decides whether the subscription is active by fetching the saved URL's headers through the
 * repository and comparing the expiry with the server's date. The answer is kept for kCacheMinutes
 * in a function-local static SharedState that every instance shares. isSubscribed serves a fresh
 * cached status, and otherwise starts or joins the one SharedTask running
 * performSubscriptionCheck. That check also saves the expiry, traffic and announcement through the
 * repository. On failure it records lastCheckFailed and an error code, then falls back to the last
 * cached status.
 */
#include "features/subscription/subscription_use_case.h"

#include "core/async/clock.h"
#include "domain/error.h"
#include "core/logger/logger.h"
#include "features/subscription/subscription_repository.h"

#include <QDate>
#include <QTime>
#include <QTimeZone>

namespace nimbra {

namespace {

// 120 minutes gives 7,200,000 ms.
constexpr qint64 kCacheMs = SubscriptionUseCase::kCacheMinutes * 60 * 1000;

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace

SubscriptionUseCase::SubscriptionUseCase(std::shared_ptr<Logger> logger,
                                         std::shared_ptr<AbstractSubscriptionRepository> repository,
                                         std::shared_ptr<const Clock> clock)
    : logger_(std::move(logger)), repository_(std::move(repository)), clock_(std::move(clock)) {}

// Created on first use and outliving every instance, so all instances see one cache, one running
// check and one failure record.
SubscriptionUseCase::SharedState &SubscriptionUseCase::shared() {
    static SharedState state;
    return state;
}

bool SubscriptionUseCase::lastCheckFailed() { return shared().lastCheckFailed; }

std::optional<QString> SubscriptionUseCase::lastErrorCode() { return shared().lastErrorCode; }

// Clears the cache and failure fields and calls forget on the running check, as clearCache does.
void SubscriptionUseCase::resetForTests() {
    SharedState &state = shared();
    state.cachedStatus.reset();
    state.cachedAtMs.reset();
    state.check.forget();
    state.lastCheckFailed = false;
    state.lastErrorCode.reset();
}

QString SubscriptionUseCase::extractErrorCode(const std::exception &error) {
    return errorCodeText(Error::from(error));
}

// The stamp is the caller's device-clock reading; isSubscribed treats the status as fresh while
// now minus this stays below kCacheMs.
void SubscriptionUseCase::cacheStatus(bool active, qint64 nowMs) {
    SharedState &state = shared();
    state.cachedStatus = active;
    state.cachedAtMs = nowMs;
}

// Zero stands for no expiry and maps to a fixed far date, read as local time; any other value is
// seconds since the epoch, e.g. 86400 is 1970-01-02 00:00 UTC shown in local time.
QDateTime SubscriptionUseCase::expiryToLocal(qint64 expire) {
    if (expire == 0) return QDateTime(QDate(2099, 12, 31), QTime(0, 0));
    return QDateTime::fromSecsSinceEpoch(expire).toLocalTime();
}

QCoro::Task<bool> SubscriptionUseCase::isSubscribed() {
    SharedState &state = shared();
    // A status, a stamp and an age below kCacheMs must all hold. A status cached 7,199,999 ms ago
    // is returned; one cached 7,200,000 ms ago is not. A clock that went backwards gives a
    // negative age, which counts as fresh.
    if (state.cachedStatus && state.cachedAtMs && clock_->nowMs() - *state.cachedAtMs < kCacheMs) {
        logger_->info(QStringLiteral("Returning cached subscription status: ") + boolText(*state.cachedStatus));
        co_return bool(*state.cachedStatus);
    }

    // Only the log line depends on this; run below either joins the running check or starts one.
    if (state.check.running()) {
        logger_->info(QStringLiteral("Request already in progress, waiting for result"));
    } else {
        logger_->info(QStringLiteral("Checking subscription status via subscription URL"));
    }
    // A failure of the check reaches this caller and every one that joined it.
    auto checking = state.check.run([this] { return performSubscriptionCheck(); });
    co_return co_await std::move(checking);
}

QCoro::Task<bool> SubscriptionUseCase::performSubscriptionCheck() {
    SharedState &state = shared();
    // Cleared first so that the flags describe this check alone.
    state.lastCheckFailed = false;
    state.lastErrorCode.reset();
    try {
        const std::optional<QString> url = co_await repository_->getSubscriptionUrl();
        // An empty string counts as not set. The false result is cached like a real answer, so a
        // URL saved afterwards goes unnoticed until the cache expires or clearCache runs.
        if (!url || url->isEmpty()) {
            logger_->warning(QStringLiteral("Subscription URL not set"));
            cacheStatus(false, clock_->nowMs());
            co_return false;
        }
        const SubscriptionInfo info = co_await repository_->fetchSubscriptionInfo(*url);
        // No expiry, including the case of a missing user-info header, is cached as not subscribed
        // and saves nothing.
        if (!info.expire) {
            cacheStatus(false, clock_->nowMs());
            co_return false;
        }
        const qint64 expire = *info.expire;
        // Saved before the status is decided, so the stored expiry is updated even if a later save
        // throws.
        co_await repository_->saveExpireTimestamp(expire);
        // Traffic is saved only when both figures are present.
        if (info.trafficUsed && info.trafficLimit) co_await repository_->saveTrafficInfo(*info.trafficUsed, *info.trafficLimit);
        if (info.announce) co_await repository_->saveAnnounce(*info.announce);

        // The service's clock decides, so a wrong device clock cannot revive an expired plan.
        const QDateTime reference =
            info.serverDate ? *info.serverDate : QDateTime::fromMSecsSinceEpoch(clock_->nowMs(), QTimeZone::utc());
        // Zero means unlimited and is always active. Otherwise the expiry must be strictly later
        // than the reference, so an expiry equal to the server date counts as inactive.
        const bool active = expire == 0 || QDateTime::fromSecsSinceEpoch(expire, QTimeZone::utc()) > reference;
        // The cache stamp uses the device clock even when the server date decided the status.
        cacheStatus(active, clock_->nowMs());

        const QString serverTime =
            info.serverDate ? info.serverDate->toLocalTime().toString(Qt::ISODate) : QStringLiteral("null");
        const QString expireText =
            expire == 0 ? QStringLiteral("never") : expiryToLocal(expire).toString(Qt::ISODate);
        logger_->info(QStringLiteral("Subscription status: %1 (server time: %2, cached for %3 minutes), expire=%4")
                          .arg(boolText(active), serverTime, QString::number(kCacheMinutes), expireText));
        co_return active;
    } catch (const std::exception &error) {
        // Any std::exception from the repository, a failed fetch or a failed save, ends up here.
        state.lastCheckFailed = true;
        state.lastErrorCode = extractErrorCode(error);
        logger_->error(QStringLiteral("Failed to check subscription status"), describeException(std::current_exception()));
    }
    // The cache time is not renewed: the next call asks the service again.
    if (state.cachedStatus) {
        logger_->warning(QStringLiteral("Returning stale cached status due to error: ") + boolText(*state.cachedStatus));
        co_return bool(*state.cachedStatus);
    }
    // With no earlier status at all, a failure reads as not subscribed.
    co_return false;
}

void SubscriptionUseCase::clearCache() {
    logger_->info(QStringLiteral("Clearing subscription cache"));
    SharedState &state = shared();
    state.cachedStatus.reset();
    state.cachedAtMs.reset();
    // Callers of the running check still get its result.
    state.check.forget();
}

QCoro::Task<bool> SubscriptionUseCase::getCachedSubscriptionStatus() {
    // Uses only the stored expiry. None gives false and zero gives true. Otherwise seconds are
    // scaled to milliseconds and compared with the device clock, e.g. 1000 stays active until
    // nowMs reaches 1,000,000.
    const std::optional<qint64> expire = co_await repository_->getCachedExpireTimestamp();
    if (!expire) co_return false;
    if (*expire == 0) co_return true;
    co_return *expire * 1000 > clock_->nowMs();
}

QCoro::Task<std::optional<QDateTime>> SubscriptionUseCase::getExpireDate() {
    const std::optional<qint64> stored = co_await repository_->getCachedExpireTimestamp();
    if (stored) co_return expiryToLocal(*stored);
    const std::optional<QString> url = co_await repository_->getSubscriptionUrl();
    if (!url || url->isEmpty()) co_return std::nullopt;
    // Unlike isSubscribed, this neither caches a status nor catches errors, so a failed fetch
    // reaches the caller; traffic and announcement are not saved here.
    const SubscriptionInfo info = co_await repository_->fetchSubscriptionInfo(*url);
    if (!info.expire) co_return std::nullopt;
    const qint64 expire = *info.expire;
    co_await repository_->saveExpireTimestamp(expire);
    co_return expiryToLocal(expire);
}

QCoro::Task<std::optional<QString>> SubscriptionUseCase::getCachedAnnounce() {
    co_return co_await repository_->getCachedAnnounce();
}

QCoro::Task<TrafficInfo> SubscriptionUseCase::getCachedTrafficInfo() {
    co_return co_await repository_->getCachedTrafficInfo();
}

}  // namespace nimbra
