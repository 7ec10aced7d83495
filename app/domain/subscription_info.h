#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace nimbra {

// The parsed "subscription-userinfo" header: expiry in seconds since the epoch
// (0 means unlimited) and the traffic figures in bytes.
struct SubscriptionUserinfo {
    std::optional<qint64> expire;
    std::optional<qint64> trafficLimit;
    std::optional<qint64> trafficUsed;

    bool operator==(const SubscriptionUserinfo &) const = default;
};

// Splits "upload=…; download=…; total=…; expire=…" into its figures. Names are
// case-sensitive, a later piece overrides an earlier one, and a value that is no integer
// counts as absent. Used needs both upload and download.
SubscriptionUserinfo parseSubscriptionUserinfo(const QString &header);

// What one status request tells about the subscription.
struct SubscriptionInfo {
    std::optional<QString> announce;
    std::optional<qint64> expire;
    std::optional<QDateTime> serverDate;  // the service's clock, from its "date" header
    std::optional<qint64> trafficLimit;
    std::optional<qint64> trafficUsed;
};

struct TrafficInfo {
    std::optional<qint64> trafficLimit;
    std::optional<qint64> trafficUsed;

    bool operator==(const TrafficInfo &) const = default;
};

// Parses an HTTP date (IMF-fixdate, the obsolete RFC 850 form or asctime) as UTC;
// absent when the text is none of them.
std::optional<QDateTime> parseHttpDate(const QString &text);

}  // namespace nimbra
