/*
 * Keeps one server list for the whole process, filled from the subscription service or, when a
 * fetch fails, rebuilt from the cached subscription body. A fetch goes through
 * loadSubscriptionConfigs, which stores the ping-url, userinfo, announce and description headers
 * in preferences, caches the body and its hash, and then parses the body. getServers combines the
 * parsed servers with the mapped configs and the favorites, wraps them, and saves the result in
 * the shared list. getServerById, getSelectedServer and prepare all build on getServers, and
 * updateFromSubscriptionResponse applies a response fetched by the caller in the same way.
 */
#include "features/servers/servers_repository.h"

#include "domain/error.h"
#include "core/logger/log_masking.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "core/utils/text_codecs.h"
#include "domain/subscription_info.h"

#include <QCryptographicHash>

namespace nimbra {

namespace {

// Function-local static, created on first use: one list shared by every ServersRepository in the
// process. getServers and updateFromSubscriptionResponse replace it, and resetPreloadedForTests
// empties it.
QList<VpnConfiguration> &preloadedConfigs() {
    static QList<VpnConfiguration> configs;
    return configs;
}

// Converts each parsed server into a VpnConfiguration and keeps their order.
QList<VpnConfiguration> wrap(const QList<UserVpnConfiguration> &servers) {
    QList<VpnConfiguration> result;
    result.reserve(servers.size());
    for (const auto &server : servers) result.append(VpnConfiguration(server));
    return result;
}

// Log text for a server: the title passed through maskServerName, followed by the IP in
// parentheses.
QString describe(const VpnConfiguration &server) {
    return maskServerName(server.user.title) + QStringLiteral(" (") + server.ip() + QLatin1Char(')');
}

}  // namespace

// The logger parameter is copied rather than moved because parser_ is built from that same
// parameter afterwards; moving it would leave parser_ with an empty pointer.
ServersRepository::ServersRepository(std::shared_ptr<Preferences> preferences, std::shared_ptr<Logger> logger,
                                     SubscriptionHttpClient http)
    : preferences_(std::move(preferences)), logger_(logger), http_(http), parser_(logger) {}

void ServersRepository::resetPreloadedForTests() { preloadedConfigs().clear(); }

QCoro::Task<> ServersRepository::storeBody(QString body) {
    // SHA-256 of the body's UTF-8 bytes, as hex text. It is set before the preferences write is
    // awaited.
    lastBodyHash_ = QString::fromLatin1(QCryptographicHash::hash(body.toUtf8(), QCryptographicHash::Sha256).toHex());
    co_await preferences_->setCachedSubscriptionBody(body);
}

QCoro::Task<> ServersRepository::applySubscriptionUserinfo(std::optional<QString> header) {
    // A missing or empty header changes nothing that is stored.
    if (!header || header->isEmpty()) co_return;
    const SubscriptionUserinfo info = parseSubscriptionUserinfo(*header);
    // Traffic is written only when both used and limit were parsed, so a header with just one of
    // them leaves both stored values as they were. The expiry is handled on its own.
    if (info.trafficUsed && info.trafficLimit) {
        co_await preferences_->setTrafficUsedBytes(*info.trafficUsed);
        co_await preferences_->setTrafficLimitBytes(*info.trafficLimit);
        logger_->info(QStringLiteral("[Subscription] traffic updated: %1 / %2 bytes")
                          .arg(*info.trafficUsed)
                          .arg(*info.trafficLimit));
    }
    if (info.expire) {
        co_await preferences_->setSubscriptionExpireTimestamp(*info.expire);
        logger_->info(QStringLiteral("[Subscription] expire updated: %1").arg(*info.expire));
    }
}

QCoro::Task<ServerDescriptions> ServersRepository::resolveServerDescriptions(std::optional<QString> header) {
    // A header that is absent or only whitespace falls back to the descriptions cached from an
    // earlier response. Otherwise the decoded descriptions replace that cache.
    if (!header || header->trimmed().isEmpty()) co_return co_await preferences_->cachedServerDescriptions();
    ServerDescriptions descriptions = parser_.decodeServerDescriptions(*header);
    co_await preferences_->setCachedServerDescriptions(descriptions);
    logger_->info(QStringLiteral("[Subscription] server descriptions updated: %1 entries").arg(descriptions.size()));
    co_return descriptions;
}

QCoro::Task<QList<UserVpnConfiguration>> ServersRepository::loadSubscriptionConfigs(QString url) {
    // Any exception from here on propagates to getServers.
    const HttpResponse response = co_await http_.get(QUrl(url));
    const QString body = QString::fromUtf8(response.body);

    // Unlike the announce header, a missing or empty ping-url clears the stored one, so the URL
    // from an earlier response does not survive a response without it.
    const std::optional<QString> pingUrl = response.header("ping-url");
    if (pingUrl && !pingUrl->isEmpty()) {
        co_await preferences_->setSubscriptionPingUrl(*pingUrl);
        logger_->info(QStringLiteral("[Subscription] ping-url header: ") + *pingUrl);
    } else {
        co_await preferences_->clearSubscriptionPingUrl();
        logger_->info(QStringLiteral("[Subscription] ping-url header not found, cleared"));
    }

    co_await applySubscriptionUserinfo(response.header("subscription-userinfo"));

    const std::optional<QString> announce = response.header("announce");
    if (announce && !announce->isEmpty()) {
        QString text = *announce;
        // A "base64:" prefix (7 characters) marks encoded text. When decoding fails, the raw
        // header is stored as is, prefix included.
        if (text.startsWith(QLatin1String("base64:"))) {
            if (const std::optional<QString> decoded = decodeBase64Utf8(text.mid(7))) {
                text = *decoded;
            } else {
                logger_->warning(QStringLiteral("Failed to base64-decode announce header: not Base64 of UTF-8 text"));
            }
        }
        co_await preferences_->setSubscriptionAnnounce(text);
        logger_->info(QStringLiteral("[Subscription] announce updated"));
    }

    // The body is cached only after the headers are applied and before it is parsed, so
    // loadFromCache can later re-parse it with the descriptions stored just above.
    const ServerDescriptions descriptions = co_await resolveServerDescriptions(response.header("x-server-descriptions"));
    co_await storeBody(body);
    co_return parser_.parseSubscriptionBody(body, descriptions);
}

// Rebuilds the list from the cached body and descriptions. It returns nullopt when nothing is
// cached, or when parsing throws, in which case it first logs the error.
QCoro::Task<std::optional<QList<VpnConfiguration>>> ServersRepository::loadFromCache() {
    try {
        const std::optional<QString> body = co_await preferences_->cachedSubscriptionBody();
        if (!body || body->isEmpty()) co_return std::nullopt;
        const ServerDescriptions descriptions = co_await preferences_->cachedServerDescriptions();
        const QStringList favorites = co_await preferences_->getFavoriteVpnConfigs();
        co_return wrap(ServerListParser::assembleServerList(parser_.parseSubscriptionBody(*body, descriptions),
                                                            parser_.getMappedUserVpnConfigs(), favorites, false));
    } catch (const std::exception &) {
        logger_->error(QStringLiteral("Failed to parse cached subscription body"),
                       describeException(std::current_exception()));
    }
    co_return std::nullopt;
}

QCoro::Task<QList<VpnConfiguration>> ServersRepository::getServers(bool forceRefresh) {
    logger_->info(QStringLiteral("Try to get VPN servers"));
    // Fast path: the shared list is reused, but the favorite flags are recomputed by IP from
    // preferences, so a favorite toggled since loading shows up.
    if (!preloadedConfigs().isEmpty() && !forceRefresh) {
        logger_->info(QStringLiteral("Servers already preloaded"));
        const QStringList favorites = co_await preferences_->getFavoriteVpnConfigs();
        QList<VpnConfiguration> copy;
        for (const auto &server : preloadedConfigs()) {
            copy.append(VpnConfiguration(server.user.withFavorite(favorites.contains(server.ip()))));
        }
        co_return copy;
    }

    const std::optional<QString> url = co_await preferences_->subscriptionUrl();
    // Without a subscription URL there is neither a fetch nor a fallback to the cache.
    if (!url || url->isEmpty()) {
        logger_->warning(QStringLiteral("Subscription URL not set, returning empty server list"));
        co_return QList<VpnConfiguration>{};
    }

    // The exception is kept and handled after the try block because C++ does not allow co_await
    // inside a catch handler, and the cache fallback below must await.
    std::exception_ptr failure;
    try {
        logger_->info(QStringLiteral("Loading configs from subscription URL"));
        const QList<UserVpnConfiguration> servers = co_await loadSubscriptionConfigs(*url);
        const QStringList favorites = co_await preferences_->getFavoriteVpnConfigs();
        QList<VpnConfiguration> list =
            wrap(ServerListParser::assembleServerList(servers, parser_.getMappedUserVpnConfigs(), favorites, true));
        // Only a successful fetch replaces the shared list here.
        preloadedConfigs() = list;
        logger_->info(QStringLiteral("Got %1 VPN servers").arg(list.size()));
        co_return list;
    } catch (const std::exception &) {
        failure = std::current_exception();
    }

    logger_->error(QStringLiteral("Failed to load configs from subscription URL"), describeException(failure));
    // A forced refresh passes the failure to its caller instead of serving the cache.
    if (forceRefresh) std::rethrow_exception(failure);
    const std::optional<QList<VpnConfiguration>> cached = co_await loadFromCache();
    // With no cache either, the result is an empty list, and the shared list keeps whatever it
    // held.
    if (!cached) co_return QList<VpnConfiguration>{};
    logger_->info(QStringLiteral("Loaded %1 configs from disk cache").arg(cached->size()));
    preloadedConfigs() = *cached;
    co_return QList<VpnConfiguration>(*cached);
}

// Looks the server up by IP in the list from getServers(false). When the id is not found it falls
// back to the first server, and it returns nullopt only when the list is empty.
QCoro::Task<std::optional<VpnConfiguration>> ServersRepository::getServerById(QString id) {
    logger_->info(QStringLiteral("Searching for VPN server with ID: ") + id);
    const QList<VpnConfiguration> servers = co_await getServers(false);
    for (const auto &server : servers) {
        if (server.ip() == id) {
            logger_->info(QStringLiteral("Server found: ") + describe(server));
            co_return server;
        }
    }
    logger_->info(QStringLiteral("Server with ID: ") + id + QStringLiteral(" not found"));
    if (servers.isEmpty()) {
        logger_->warning(QStringLiteral("No servers available"));
        co_return std::nullopt;
    }
    co_return servers.first();
}

QCoro::Task<std::optional<VpnConfiguration>> ServersRepository::getSelectedServer() {
    logger_->info(QStringLiteral("Try to get current server"));
    const std::optional<QString> id = co_await preferences_->currentServerId();
    // A stored id is used even if it no longer matches any server; getServerById then returns the
    // first server.
    if (id) co_return co_await getServerById(*id);
    logger_->info(QStringLiteral("Current server not found, try to get default server"));
    const QList<VpnConfiguration> servers = co_await getServers(false);
    if (servers.isEmpty()) co_return std::nullopt;
    logger_->info(QStringLiteral("Default server found: ") + describe(servers.first()));
    co_return servers.first();
}

QCoro::Task<std::optional<VpnConfiguration>> ServersRepository::prepare() {
    logger_->info(QStringLiteral("Try to prefetch servers"));
    // forceRefresh is true, so a failed fetch throws out of prepare instead of falling back to the
    // cache. The selection below then reads the list that was just stored.
    co_await getServers(true);
    std::optional<VpnConfiguration> selected = co_await getSelectedServer();
    logger_->info(QStringLiteral("Servers prefetched"));
    co_return selected;
}

// Applies a subscription response that the caller obtained. It stores and assembles the list as a
// fetch does, but it does not handle the announce header, and it caches the body before applying
// the headers.
QCoro::Task<QList<VpnConfiguration>> ServersRepository::updateFromSubscriptionResponse(
    QString body, std::optional<QString> pingUrl, std::optional<QString> descriptionsHeader,
    std::optional<QString> userinfoHeader) {
    co_await storeBody(body);
    co_await applySubscriptionUserinfo(userinfoHeader);
    if (pingUrl && !pingUrl->isEmpty()) co_await preferences_->setSubscriptionPingUrl(*pingUrl);
    else co_await preferences_->clearSubscriptionPingUrl();
    const ServerDescriptions descriptions = co_await resolveServerDescriptions(descriptionsHeader);
    const QStringList favorites = co_await preferences_->getFavoriteVpnConfigs();
    QList<VpnConfiguration> list = wrap(ServerListParser::assembleServerList(
        parser_.parseSubscriptionBody(body, descriptions), parser_.getMappedUserVpnConfigs(), favorites, true));
    preloadedConfigs() = list;
    logger_->info(QStringLiteral("updateFromSubscriptionResponse: %1 servers").arg(list.size()));
    co_return list;
}

}  // namespace nimbra
