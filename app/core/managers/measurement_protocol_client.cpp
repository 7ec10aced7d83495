/*
 * Queues usage events and posts them in batches to a collector over HTTP. logEvent strips
 * parameter values that look like addresses or links, appends the event to queue_, trims it to
 * capacity_ and arms a zero-delay timer through scheduleSend. The timer spawns sendQueue, which
 * loops until the queue is empty. Each pass checks the usage statistics preference, gets the
 * client id once, takes a batch, posts it with postBatch, and on a retry outcome puts the batch
 * back and re-arms the timer with a doubling delay. sending_ and waitingToRetry_ keep a single
 * send loop at a time, and lifetime_ tokens stop a destroyed client's timer from starting a new
 * send.
 */
#include "core/managers/measurement_protocol_client.h"

#include "core/async/io_activity.h"
#include "core/async/task_utils.h"
#include "core/constants/build_settings.h"
#include "core/logger/log_masking.h"
#include "core/logger/logger.h"
#include "core/managers/analytics_param_guard.h"
#include "core/preferences/preferences.h"
#include "domain/error.h"
#include "domain/json.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>
#include <QUuid>

#include <algorithm>
#include <iterator>

namespace nimbra {

namespace {

// sent means a 2xx answer. retry means no HTTP status, a 5xx or a 429, and the batch goes back in
// the queue. refused means any other status, and the batch's events are dropped.
enum class Outcome { sent, retry, refused };

struct PostResult {
    Outcome outcome = Outcome::retry;
    QString reason;  // why it was not sent, for the log
};

// Formats a delay for the log in seconds, so 2500 ms becomes "2.5".
QString seconds(Milliseconds delay) { return QString::number(double(delay.count()) / 1000.0); }

// The answer of the collector, or why there was none. Never throws: every failure is an
// outcome. Each request has its own access manager, gone with the request.
QCoro::Task<PostResult> postBatch(QUrl url, QByteArray body) {
    IoActivity::Scope busy;
    auto network = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    request.setTransferTimeout(MeasurementProtocolClient::kTransferTimeoutMs);
    std::unique_ptr<QNetworkReply> reply(network->post(request, body));
    // The await itself never times out; a stalled transfer is ended by the 30000 ms transfer
    // timeout set above.
    co_await qCoro(reply.get()).waitForFinished(std::chrono::milliseconds(-1));

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status attribute means no HTTP answer arrived at all, as with a refused connection or a
    // timeout, so the batch is always retried.
    if (!status.isValid()) {
        // Qt's message names the URL, whose query holds the API secret.
        QString message = reply->errorString();
        // Both the decoded and the fully encoded form of the URL are replaced, because the message
        // may quote either one.
        message.replace(url.toString(), maskUrl(url.toString()));
        message.replace(url.toString(QUrl::FullyEncoded), maskUrl(url.toString()));
        co_return PostResult{Outcome::retry, message};
    }
    const int code = status.toInt();
    // Any 2xx counts as delivered; the response body is not read.
    if (code >= 200 && code <= 299) co_return PostResult{Outcome::sent, {}};
    const QString reason = QStringLiteral("HTTP %1").arg(code);
    // The collector is busy or broken: the same events may go through later.
    if (code >= 500 || code == 429) co_return PostResult{Outcome::retry, reason};
    // Any other status, such as 400 or 403, is final: retrying the same events would get the same
    // answer.
    co_return PostResult{Outcome::refused, reason};
}

// False when the user turned usage statistics off, or when the setting cannot be read.
QCoro::Task<bool> usageStatisticsAllowed(std::shared_ptr<Preferences> preferences, std::shared_ptr<Logger> logger) {
    QString failure;
    try {
        auto reading = preferences->analyticsEnabled();
        // Only std::exception is caught; an exception of any other type propagates to the caller.
        const bool enabled = co_await std::move(reading);
        co_return enabled;
    } catch (const std::exception &) {
        failure = describeException(std::current_exception());
    }
    logger->debug(QStringLiteral("Analytics: the usage statistics setting cannot be read, nothing is sent: ") + failure);
    co_return false;
}

// A random UUID in its 36-character form without braces.
QString newClientId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// The stored client id, made (random) and stored on the first send. When the preferences
// fail, an id for this run alone: still random, only not kept.
QCoro::Task<QString> storedClientId(std::shared_ptr<Preferences> preferences, std::shared_ptr<Logger> logger) {
    QString failure;
    try {
        auto reading = preferences->analyticsClientId();
        const std::optional<QString> stored = co_await std::move(reading);
        // A stored but empty id is treated like no id, and a new one is made.
        if (stored && !stored->isEmpty()) co_return *stored;
        const QString made = newClientId();
        // If storing throws, the catch below returns yet another fresh id, not made.
        auto storing = preferences->setAnalyticsClientId(made);
        co_await std::move(storing);
        co_return made;
    } catch (const std::exception &) {
        failure = describeException(std::current_exception());
    }
    logger->debug(QStringLiteral("Analytics: the client id cannot be kept, one for this run is used: ") + failure);
    co_return newClientId();
}

}  // namespace

MeasurementProtocolSettings MeasurementProtocolSettings::fromBuild() {
    return {QUrl(buildSetting(BuildSetting::analyticsEndpoint)), buildSetting(BuildSetting::analyticsMeasurementId),
            buildSetting(BuildSetting::analyticsApiSecret)};
}

MeasurementProtocolClient::MeasurementProtocolClient(MeasurementProtocolSettings settings,
                                                     std::shared_ptr<Preferences> preferences,
                                                     std::shared_ptr<Scheduler> scheduler,
                                                     std::shared_ptr<Logger> logger, int capacity)
    : settings_(std::move(settings)),
      preferences_(std::move(preferences)),
      scheduler_(std::move(scheduler)),
      logger_(std::move(logger)),
      capacity_(std::max(capacity, kMaxEventsPerRequest)) {
    // A measurement id made of whitespace alone counts as missing.
    if (settings_.measurementId.trimmed().isEmpty()) throw Error(QStringLiteral("no measurement identifier configured"));
    const QString scheme = settings_.endpoint.scheme();
    if (!settings_.endpoint.isValid() || settings_.endpoint.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        throw Error(QStringLiteral("the analytics endpoint is not an http(s) address: ") +
                    maskUrl(settings_.endpoint.toString()));
    }
}

// Ending lifetime_ makes every token taken from it read as expired, so a pending timer callback
// does not spawn sendQueue on a destroyed client.
MeasurementProtocolClient::~MeasurementProtocolClient() { lifetime_.end(); }

QCoro::Task<> MeasurementProtocolClient::logEvent(QString name, QMap<QString, QString> params) {
    // Values are filtered before queuing, so a dropped parameter never reaches the queue, the
    // retry path or the request body.
    QMap<QString, QString> safe = withoutSensitiveValues(name, std::move(params));
    queue_.push_back(QueuedEvent{std::move(name), std::move(safe)});
    trimToCapacity();
    // While a request is under way or waits to be tried again, the event joins the next one.
    if (!sending_ && !waitingToRetry_) scheduleSend(Milliseconds(0));
    co_return;
}

QMap<QString, QString> MeasurementProtocolClient::withoutSensitiveValues(const QString &name,
                                                                         QMap<QString, QString> params) const {
    // erase returns the next iterator, so the loop advances either by erase or by ++it, never
    // both.
    for (auto it = params.begin(); it != params.end();) {
        const std::optional<QString> kind = sensitiveAnalyticsValue(it.value());
        if (!kind) {
            ++it;
            continue;
        }
        logger_->warning(QStringLiteral("Analytics: parameter \"%1\" of %2 dropped, it looks like %3 (%4)")
                             .arg(it.key(), name, *kind, maskedAnalyticsValue(it.value())));
        it = params.erase(it);
    }
    return params;
}

void MeasurementProtocolClient::trimToCapacity() {
    // The front of the queue holds the oldest events, so those are dropped first.
    while (queue_.size() > static_cast<size_t>(capacity_)) {
        queue_.pop_front();
        ++dropped_;
        // Only the first drop of a run is logged here; the rest are counted and reported by
        // sendQueue after the next answered request.
        if (droppedInRun_++ == 0) {
            logger_->debug(QStringLiteral("Analytics queue full (%1 events): dropping the oldest").arg(capacity_));
        }
    }
}

void MeasurementProtocolClient::scheduleSend(Milliseconds delay) {
    // An armed timer is kept as it is, so a later call with another delay neither restarts nor
    // shortens it.
    if (sendTimer_.isActive()) return;
    sendTimer_ = scheduler_->singleShot(delay, [this, token = lifetime_.token()] {
        if (!token.expired()) spawn(sendQueue());
    });
}

std::vector<MeasurementProtocolClient::QueuedEvent> MeasurementProtocolClient::takeBatch() {
    // At most 25 events go in one batch: with 30 queued, 25 are taken and 5 stay.
    const auto count = static_cast<std::ptrdiff_t>(std::min<size_t>(queue_.size(), kMaxEventsPerRequest));
    std::vector<QueuedEvent> batch(std::make_move_iterator(queue_.begin()),
                                   std::make_move_iterator(queue_.begin() + count));
    queue_.erase(queue_.begin(), queue_.begin() + count);
    return batch;
}

void MeasurementProtocolClient::putBack(std::vector<QueuedEvent> batch) {
    // Oldest first again; when the queue filled up meanwhile, these are the first to go.
    queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    trimToCapacity();
}

void MeasurementProtocolClient::dropQueue(const QString &why) {
    // The message is logged only when something was actually queued.
    if (!queue_.empty()) logger_->debug(QStringLiteral("Analytics: %1 queued events dropped, %2").arg(queue_.size()).arg(why));
    queue_.clear();
}

QUrl MeasurementProtocolClient::requestUrl() const {
    QUrl url = settings_.endpoint;
    // The query starts from the endpoint's own query, and the two parameters are added to it.
    // api_secret is left out when it is empty.
    QUrlQuery query(url);
    query.addQueryItem(QStringLiteral("measurement_id"), settings_.measurementId);
    if (!settings_.apiSecret.isEmpty()) query.addQueryItem(QStringLiteral("api_secret"), settings_.apiSecret);
    url.setQuery(query);
    return url;
}

namespace {
// Produces {"client_id": ..., "events": [...]}, with every event already built as a JSON object.
QByteArray requestBody(const QString &clientId, const std::vector<Json> &events) {
    Json body = Json::object();
    body["client_id"] = toUtf8(clientId);
    body["events"] = Json(events);
    return QByteArray::fromStdString(body.dump());
}
}  // namespace

QCoro::Task<> MeasurementProtocolClient::sendQueue() {
    const LifetimeToken token = lifetime_.token();
    // Entering while a loop is already running returns at once; the running loop picks up the new
    // events.
    if (sending_) co_return;
    sending_ = true;
    // The retry wait is over once a send starts, so logEvent may schedule sends again once this
    // loop ends.
    waitingToRetry_ = false;
    // Local copies keep the preferences and logger alive for the helper coroutines, independent of
    // the members.
    const std::shared_ptr<Preferences> preferences = preferences_;
    const std::shared_ptr<Logger> logger = logger_;
    while (!queue_.empty()) {
        // Asked before every request, so turning statistics off stops the very next one.
        auto asking = usageStatisticsAllowed(preferences, logger);
        const bool allowed = co_await guard(token, std::move(asking));
        if (!allowed) {
            dropQueue(QStringLiteral("usage statistics are off"));
            break;
        }
        // The id is fetched at most once per client object and then reused for every batch.
        if (clientId_.isEmpty()) {
            auto identifying = storedClientId(preferences, logger);
            clientId_ = co_await guard(token, std::move(identifying));
        }
        std::vector<QueuedEvent> batch = takeBatch();
        std::vector<Json> events;
        for (const QueuedEvent &event : batch) {
            Json params = Json::object();
            // Every parameter value is sent as a JSON string, numbers included.
            for (auto it = event.params.cbegin(); it != event.params.cend(); ++it) params[toUtf8(it.key())] = toUtf8(it.value());
            events.push_back(Json{{"name", toUtf8(event.name)}, {"params", std::move(params)}});
        }
        auto posting = postBatch(requestUrl(), requestBody(clientId_, events));
        const PostResult result = co_await guard(token, std::move(posting));
        if (result.outcome == Outcome::retry) {
            const Milliseconds delay = nextRetryDelay_;
            // The delay doubles on each failure, from 1000 ms to 2000, 4000 and so on, capped at
            // 300000 ms.
            nextRetryDelay_ = std::min(nextRetryDelay_ * 2, kMaxRetryDelay);
            logger->debug(QStringLiteral("Analytics request of %1 events failed (%2), next try in %3 s")
                              .arg(batch.size())
                              .arg(result.reason, seconds(delay)));
            // The loop stops here; the timer armed with delay resumes sending with the same batch
            // at the front.
            putBack(std::move(batch));
            sending_ = false;
            waitingToRetry_ = true;
            scheduleSend(delay);
            co_return;
        }
        // Any HTTP answer, refused or sent, resets the backoff to 1000 ms.
        nextRetryDelay_ = kFirstRetryDelay;
        if (result.outcome == Outcome::refused) {
            logger->debug(QStringLiteral("Analytics request of %1 events refused (%2), its events dropped")
                              .arg(batch.size())
                              .arg(result.reason));
        }
        // Reports the events dropped by trimToCapacity since the last report, then starts a new
        // count.
        if (droppedInRun_ > 0) {
            logger->debug(QStringLiteral("Analytics dropped %1 events while its queue was full (%2 since the start)")
                              .arg(droppedInRun_)
                              .arg(dropped_));
            droppedInRun_ = 0;
        }
    }
    // Reached when the queue is empty or has been dropped because statistics are off.
    sending_ = false;
}

}  // namespace nimbra
