/*
 * Sends usage events through an optional analytics client. sendEvent turns every failure into a
 * debug line instead of an exception. AnalyticsEventSender starts a send in a spawned task without
 * waiting for it.
 */
#include "core/managers/analytics_manager.h"

#include "core/async/task_utils.h"
#include "domain/error.h"
#include "core/logger/logger.h"

namespace nimbra {

AnalyticsManager::AnalyticsManager(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

QCoro::Task<> AnalyticsManager::sendEvent(AnalyticsEventNames name, AnalyticsParams params) {
    // Hold the client for the whole send: setClient may replace it meanwhile.
    auto client = client_;
    // With no client set, the event is dropped without any log line.
    if (!client) co_return;
    const QString eventName = analyticsEventName(name);
    try {
        // Events without parameters are sent with an empty map.
        co_await client->logEvent(eventName, params.value_or(QMap<QString, QString>{}));
        logger_->debug(QStringLiteral("Analytics event sent: ") + eventName);
    } catch (...) {
        logger_->debug(QStringLiteral("Analytics sendEvent error: ") + describeException(std::current_exception()));
    }
}

namespace {
QCoro::Task<> sendDetached(std::shared_ptr<AbstractAnalyticsManager> manager, AnalyticsEventNames name,
                           AnalyticsParams params) {
    // The shared_ptr parameter lives in the coroutine frame, which keeps the manager alive while
    // the spawned send runs after sendAnalyticsEvent has returned.
    co_await manager->sendEvent(name, std::move(params));
}
}  // namespace

void AnalyticsEventSender::sendAnalyticsEvent(AnalyticsEventNames name, AnalyticsParams params) const {
    // When analyticsManager() gives null, nothing is sent.
    if (auto manager = analyticsManager()) spawn(sendDetached(std::move(manager), name, std::move(params)));
}

}  // namespace nimbra
