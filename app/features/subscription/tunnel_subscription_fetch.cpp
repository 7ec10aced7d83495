/*
 * Fetches the saved subscription URL through a caller-supplied tunnel GET and packs the status,
 * the body and three response headers into a TunnelSubscriptionFetch::Response. The work lives in
 * a free coroutine that takes the repository, the GET function and the logger as by-value
 * parameters. The running task therefore holds them itself rather than reaching through the
 * object's members.
 */
#include "features/subscription/tunnel_subscription_fetch.h"

#include "core/logger/logger.h"
#include "core/network/subscription_http_client.h"
#include "features/subscription/subscription_repository.h"

#include <utility>

namespace nimbra {

namespace {

// The tunnel hands headers as the service spelt them: the usual form or lower case.
std::optional<QString> headerOf(const QMap<QString, QString> &headers, const QString &name) {
    // The exact name is tried first, then its all-lower-case form; any other casing is not found,
    // e.g. "ping-url" matches for "Ping-Url" but "PING-URL" does not.
    if (headers.contains(name)) return headers.value(name);
    const QString lower = name.toLower();
    if (headers.contains(lower)) return headers.value(lower);
    return std::nullopt;
}

QCoro::Task<std::optional<TunnelSubscriptionFetch::Response>> fetchThroughTunnel(
    std::shared_ptr<AbstractSubscriptionRepository> subscriptions, TunnelSubscriptionFetch::TunnelGet get,
    std::shared_ptr<Logger> logger) {
    auto readUrl = subscriptions->getSubscriptionUrl();
    const std::optional<QString> url = co_await std::move(readUrl);
    // With no URL, or an empty one, no request is made.
    if (!url || url->isEmpty()) co_return std::nullopt;
    QMap<QString, QString> headers;
    // Sends the same User-Agent as the direct HTTP client.
    headers.insert(QStringLiteral("User-Agent"), QString::fromLatin1(SubscriptionHttpClient::kUserAgent));
    // A non-2xx reply still comes back as a Response; the caller decides with succeeded().
    auto fetching = get(*url, headers);
    const FetchedUrl fetched = co_await std::move(fetching);
    // Only the status and the body length are logged, never the URL.
    logger->info(QStringLiteral("Subscription refresh via VPN — status: %1, body length: %2")
                     .arg(fetched.statusCode)
                     .arg(fetched.body.size()));
    TunnelSubscriptionFetch::Response response;
    response.statusCode = fetched.statusCode;
    response.body = fetched.body;
    const auto &h = fetched.responseHeaders;
    response.pingUrl = headerOf(h, QStringLiteral("Ping-Url"));
    response.serverDescriptions = headerOf(h, QStringLiteral("X-Server-Descriptions"));
    response.userinfo = headerOf(h, QStringLiteral("Subscription-Userinfo"));
    co_return response;
}

}  // namespace

TunnelSubscriptionFetch::TunnelSubscriptionFetch(std::shared_ptr<AbstractSubscriptionRepository> subscriptions,
                                                 TunnelGet get, std::shared_ptr<Logger> logger)
    : subscriptions_(std::move(subscriptions)), get_(std::move(get)), logger_(std::move(logger)) {}

QCoro::Task<std::optional<TunnelSubscriptionFetch::Response>> TunnelSubscriptionFetch::fetch() const {
    return fetchThroughTunnel(subscriptions_, get_, logger_);
}

}  // namespace nimbra
