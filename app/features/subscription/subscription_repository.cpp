/*
 * Reads and writes the subscription's saved URL, expiry, announcement and traffic figures through
 * Preferences, and turns one HTTP GET of the subscription URL into a SubscriptionInfo built from
 * the response headers. fetchSubscriptionInfo reads the date, announce and subscription-userinfo
 * headers in that order. It decodes the announcement with decodeAnnounce and hands the user-info
 * text to parseUserinfo. A response without user-info still carries the date and the announcement.
 * getCachedAnnounce runs the same decoding on stored text and writes the decoded form back when it
 * differs.
 */
#include "features/subscription/subscription_repository.h"

#include "core/logger/log_masking.h"
#include "core/logger/logger.h"
#include "core/utils/text_codecs.h"
#include "core/preferences/preferences.h"

#include <QByteArray>
#include <QRegularExpression>

namespace nimbra {

SubscriptionRepository::SubscriptionRepository(std::shared_ptr<Preferences> preferences,
                                               std::shared_ptr<Logger> logger, SubscriptionHttpClient client)
    : preferences_(std::move(preferences)), logger_(std::move(logger)), client_(client) {}

QCoro::Task<std::optional<QString>> SubscriptionRepository::getSubscriptionUrl() {
    co_return co_await preferences_->subscriptionUrl();
}

QCoro::Task<> SubscriptionRepository::setSubscriptionUrl(QString url) {
    co_await preferences_->setSubscriptionUrl(std::move(url));
}

QCoro::Task<SubscriptionInfo> SubscriptionRepository::fetchSubscriptionInfo(QString url) {
    // The path is the user's access code: it never reaches the log.
    logger_->info(QStringLiteral("Fetching subscription info from: ") + maskUrl(url));
    // The body is only read to completion and dropped; the status lives in the headers.
    const HttpResponse response = co_await client_.get(QUrl(url));

    // Stays empty when the header is absent or cannot be parsed; the use case then falls back to
    // the device clock.
    std::optional<QDateTime> serverDate;
    const std::optional<QString> dateHeader = response.header("date");
    if (dateHeader) {
        serverDate = parseHttpDate(*dateHeader);
        if (!serverDate) logger_->warning(QStringLiteral("Failed to parse server date header: ") + *dateHeader);
    }

    std::optional<QString> announce;
    const std::optional<QString> announceHeader = response.header("announce");
    // An announce header holding only whitespace, or only the prefix, is kept exactly as sent.
    if (announceHeader) announce = decodeAnnounce(*announceHeader);

    const std::optional<QString> userinfo = response.header("subscription-userinfo");
    // Without user-info the result has no expire, trafficLimit or trafficUsed, which the use case
    // treats as not subscribed.
    if (!userinfo) {
        logger_->warning(QStringLiteral("subscription-userinfo header not found"));
        SubscriptionInfo info;
        info.announce = announce;
        info.serverDate = serverDate;
        co_return info;
    }
    co_return parseUserinfo(*userinfo, serverDate, announce);
}

SubscriptionInfo SubscriptionRepository::parseUserinfo(const QString &header, std::optional<QDateTime> serverDate,
                                                       std::optional<QString> announce) const {
    const SubscriptionUserinfo parsed = parseSubscriptionUserinfo(header);
    // A missing expiry is logged with the whole header text; the traffic figures are copied as
    // parsed and may each be empty.
    if (!parsed.expire) logger_->warning(QStringLiteral("expire field not found in subscription-userinfo: ") + header);
    SubscriptionInfo info;
    info.announce = std::move(announce);
    info.expire = parsed.expire;
    info.serverDate = std::move(serverDate);
    info.trafficLimit = parsed.trafficLimit;
    info.trafficUsed = parsed.trafficUsed;
    return info;
}

QString SubscriptionRepository::decodeAnnounce(const QString &text) {
    static const QLatin1String kPrefix("base64:");
    // The prefix is optional and matched case-sensitively, so prefixed and bare Base64 both
    // decode.
    QString payload = text.startsWith(kPrefix) ? text.mid(kPrefix.size()) : text;
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    // Line breaks and spaces anywhere inside the payload are removed before decoding.
    payload.remove(whitespace);
    // Nothing to decode is no announcement either: keep what the service sent.
    if (payload.isEmpty()) return text;
    // On a failed decode the original text comes back, prefix and whitespace included, not the
    // stripped payload.
    return decodeBase64Utf8(payload).value_or(text);
}

QCoro::Task<std::optional<qint64>> SubscriptionRepository::getCachedExpireTimestamp() {
    co_return co_await preferences_->subscriptionExpireTimestamp();
}

QCoro::Task<> SubscriptionRepository::saveExpireTimestamp(qint64 seconds) {
    co_await preferences_->setSubscriptionExpireTimestamp(seconds);
}

QCoro::Task<std::optional<QString>> SubscriptionRepository::getCachedAnnounce() {
    const std::optional<QString> stored = co_await preferences_->subscriptionAnnounce();
    if (!stored) co_return std::nullopt;
    const QString decoded = decodeAnnounce(*stored);
    // Writes back only when decoding changed the text, so an already readable announcement costs
    // no write.
    if (decoded != *stored) co_await preferences_->setSubscriptionAnnounce(decoded);
    co_return decoded;
}

QCoro::Task<> SubscriptionRepository::saveAnnounce(QString text) {
    co_await preferences_->setSubscriptionAnnounce(std::move(text));
}

QCoro::Task<TrafficInfo> SubscriptionRepository::getCachedTrafficInfo() {
    TrafficInfo info;
    // Each figure is read on its own and may be empty independently of the other.
    info.trafficLimit = co_await preferences_->trafficLimitBytes();
    info.trafficUsed = co_await preferences_->trafficUsedBytes();
    co_return info;
}

QCoro::Task<> SubscriptionRepository::saveTrafficInfo(qint64 used, qint64 limit) {
    // Used is written before limit; the use case calls this only when both figures are known.
    co_await preferences_->setTrafficUsedBytes(used);
    co_await preferences_->setTrafficLimitBytes(limit);
}

}  // namespace nimbra
