#pragma once

#include "domain/protocol_type.h"
#include "domain/vpn_configuration.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace nimbra {

class Logger;

// Server name -> the description the service shows under it.
using ServerDescriptions = QMap<QString, QString>;

// Turns what the VPN service delivers (a list of share links, the same list in Base64,
// or a JSON document of core outbounds) into server records. Malformed entries are
// logged and skipped; nothing here throws except parseJsonSubscription.
class ServerListParser {
public:
    explicit ServerListParser(std::shared_ptr<Logger> logger);

    // The servers of a subscription body, in body order.
    QList<UserVpnConfiguration> parseSubscriptionBody(const QString &body, const ServerDescriptions &descriptions) const;
    // The servers of a JSON document's "outbounds"; throws nimbra::Error when the text is
    // no JSON object (or "outbounds" is no list).
    QList<UserVpnConfiguration> parseJsonSubscription(const QString &trimmedBody,
                                                      const ServerDescriptions &descriptions) const;
    // One trimmed share link; std::nullopt (and a warning) when it cannot be parsed.
    std::optional<UserVpnConfiguration> parseVpnUrl(const QString &line, const ServerDescriptions &descriptions) const;
    // The "x-server-descriptions" header value ("base64:" + Base64 of a JSON object);
    // an empty map (and a warning) on any failure.
    ServerDescriptions decodeServerDescriptions(const QString &header) const;
    // Servers added by the user: none are ever stored, so always empty.
    QList<UserVpnConfiguration> getMappedUserVpnConfigs() const;

    static bool isVpnUrl(const QString &trimmedLine);
    // The identifier of a share link: djb2 of "<name> <code>" from its fragment, or of
    // host:port when the fragment has no name. Throws nimbra::Error on a malformed escape.
    static QString urlToId(const QString &line);
    static quint32 djb2(const QString &text);
    // "host:port" (port 0 when the link has none), or std::nullopt without a host.
    static std::optional<QString> extractStableKey(const QString &linkWithoutFragment);
    static QString stripDecorativeEmojis(const QString &text);
    static ProtocolType typeToProtocol(const QString &outboundType);
    static QString descriptionFor(const QString &fragment, const ServerDescriptions &descriptions);

    // Subscription servers then user-added ones, each marked favourite when its ip is in
    // `favoriteIps`; with `deduplicate`, only the first record of each ip is kept.
    static QList<UserVpnConfiguration> assembleServerList(const QList<UserVpnConfiguration> &subscriptionServers,
                                                          const QList<UserVpnConfiguration> &userServers,
                                                          const QStringList &favoriteIps, bool deduplicate);

private:
    std::shared_ptr<Logger> logger_;
};

}  // namespace nimbra
