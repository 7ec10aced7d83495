#include "features/subscription/subscription_use_case.h"

#include "core/async/clock.h"
#include "core/error.h"
#include "core/logger/logger.h"
#include "features/subscription/subscription_repository.h"

#include <QDate>
#include <QTime>
#include <QTimeZone>

#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

namespace nimbra {

namespace {

constexpr qint64 kCacheMs = SubscriptionUseCase::kCacheMinutes * 60 * 1000;

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// The unqualified class name of an exception, for error codes of failures that are not
// the HTTP client's ("Error", "runtime_error").
QString typeNameOf(const std::exception &error) {
    const char *mangled = typeid(error).name();
    int status = 0;
    char *demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled : mangled);
    std::free(demangled);
    const qsizetype colons = name.lastIndexOf(QLatin1String("::"));
    return colons >= 0 ? name.mid(colons + 2) : name;
}

}  // namespace

SubscriptionUseCase::SubscriptionUseCase(std::shared_ptr<Logger> logger,
                                         std::shared_ptr<AbstractSubscriptionRepository> repository,
                                         std::shared_ptr<const Clock> clock)
    : logger_(std::move(logger)), repository_(std::move(repository)), clock_(std::move(clock)) {}

SubscriptionUseCase::SharedState &SubscriptionUseCase::shared() {
    static SharedState state;
    return state;
}

bool SubscriptionUseCase::lastCheckFailed() { return shared().lastCheckFailed; }

std::optional<QString> SubscriptionUseCase::lastErrorCode() { return shared().lastErrorCode; }

void SubscriptionUseCase::resetForTests() {
    SharedState &state = shared();
    state.cachedStatus.reset();
    state.cachedAtMs.reset();
    state.pendingCheck.reset();
    state.lastCheckFailed = false;
    state.lastErrorCode.reset();
}

QString SubscriptionUseCase::extractErrorCode(const std::exception &error) {
    // The HTTP client already names its failures: "HTTP 500", "TIMEOUT", ...
    if (const auto *appError = dynamic_cast<const Error *>(&error); appError && appError->code()) {
        return *appError->code();
    }
    return typeNameOf(error);
}

void SubscriptionUseCase::cacheStatus(bool active, qint64 nowMs) {
    SharedState &state = shared();
    state.cachedStatus = active;
    state.cachedAtMs = nowMs;
}

QDateTime SubscriptionUseCase::expiryToLocal(qint64 expire) {
    if (expire == 0) return QDateTime(QDate(2099, 12, 31), QTime(0, 0));
    return QDateTime::fromSecsSinceEpoch(expire).toLocalTime();
}

QCoro::Task<bool> SubscriptionUseCase::isSubscribed() {
    SharedState &state = shared();
    if (state.cachedStatus && state.cachedAtMs && clock_->nowMs() - *state.cachedAtMs < kCacheMs) {
        logger_->info(QStringLiteral("Returning cached subscription status: ") + boolText(*state.cachedStatus));
        co_return bool(*state.cachedStatus);
    }

    std::shared_ptr<PendingCheck> check = state.pendingCheck;
    if (check) {
        logger_->info(QStringLiteral("Request already in progress, waiting for result"));
        co_await PendingCheckAwaiter{check.get()};
        if (check->error) std::rethrow_exception(check->error);
        co_return bool(check->result);
    }

    logger_->info(QStringLiteral("Checking subscription status via subscription URL"));
    check = std::make_shared<PendingCheck>();
    state.pendingCheck = check;
    try {
        check->result = co_await performSubscriptionCheck();
    } catch (...) {
        // Not swallowed: every waiter and this caller rethrow it below.
        check->error = std::current_exception();
    }
    check->done = true;
    // clearCache may have dropped it, or a newer check may have taken its place.
    if (shared().pendingCheck == check) shared().pendingCheck.reset();
    const std::vector<std::coroutine_handle<>> waiters = std::move(check->waiters);
    check->waiters.clear();
    for (std::coroutine_handle<> waiter : waiters) waiter.resume();
    if (check->error) std::rethrow_exception(check->error);
    co_return bool(check->result);
}

QCoro::Task<bool> SubscriptionUseCase::performSubscriptionCheck() {
    SharedState &state = shared();
    state.lastCheckFailed = false;
    state.lastErrorCode.reset();
    try {
        const std::optional<QString> url = co_await repository_->getSubscriptionUrl();
        if (!url || url->isEmpty()) {
            logger_->warning(QStringLiteral("Subscription URL not set"));
            cacheStatus(false, clock_->nowMs());
            co_return false;
        }
        const SubscriptionInfo info = co_await repository_->fetchSubscriptionInfo(*url);
        if (!info.expire) {
            cacheStatus(false, clock_->nowMs());
            co_return false;
        }
        const qint64 expire = *info.expire;
        co_await repository_->saveExpireTimestamp(expire);
        if (info.trafficUsed && info.trafficLimit) co_await repository_->saveTrafficInfo(*info.trafficUsed, *info.trafficLimit);
        if (info.announce) co_await repository_->saveAnnounce(*info.announce);

        // The service's clock decides, so a wrong device clock cannot revive an expired plan.
        const QDateTime reference =
            info.serverDate ? *info.serverDate : QDateTime::fromMSecsSinceEpoch(clock_->nowMs(), QTimeZone::utc());
        const bool active = expire == 0 || QDateTime::fromSecsSinceEpoch(expire, QTimeZone::utc()) > reference;
        cacheStatus(active, clock_->nowMs());

        const QString serverTime =
            info.serverDate ? info.serverDate->toLocalTime().toString(Qt::ISODate) : QStringLiteral("null");
        const QString expireText =
            expire == 0 ? QStringLiteral("never") : expiryToLocal(expire).toString(Qt::ISODate);
        logger_->info(QStringLiteral("Subscription status: %1 (server time: %2, cached for %3 minutes), expire=%4")
                          .arg(boolText(active), serverTime, QString::number(kCacheMinutes), expireText));
        co_return active;
    } catch (const std::exception &error) {
        state.lastCheckFailed = true;
        state.lastErrorCode = extractErrorCode(error);
        logger_->error(QStringLiteral("Failed to check subscription status"), describeException(std::current_exception()));
    }
    // The cache time is not renewed: the next call asks the service again.
    if (state.cachedStatus) {
        logger_->warning(QStringLiteral("Returning stale cached status due to error: ") + boolText(*state.cachedStatus));
        co_return bool(*state.cachedStatus);
    }
    co_return false;
}

void SubscriptionUseCase::clearCache() {
    logger_->info(QStringLiteral("Clearing subscription cache"));
    SharedState &state = shared();
    state.cachedStatus.reset();
    state.cachedAtMs.reset();
    // Waiters hold the check themselves and are still resumed with its result.
    state.pendingCheck.reset();
}

QCoro::Task<bool> SubscriptionUseCase::getCachedSubscriptionStatus() {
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
