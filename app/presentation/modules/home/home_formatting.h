#pragma once

#include "domain/vpn_configuration.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

namespace nimbra {

// A translation lookup: key to text.
using Translate = std::function<QString(const QString &key)>;

// The home screen's texts of the account and the server card.
class HomeFormatting {
public:
    // "" without a date; "subscription_card_unlimited" for the year 2099; otherwise the
    // day, the month's text ("month_1" … "month_12") and the four-digit year.
    static QString expiryText(const std::optional<QDateTime> &expiry, const Translate &tr);
    // "∞" without a limit (absent or 0); otherwise used and limit in GiB with one
    // decimal: "1.5 / 5.0 GB".
    static QString trafficText(std::optional<qint64> usedBytes, std::optional<qint64> limitBytes);
    // The traffic text turns to the warning colour once the limit is used up.
    static bool trafficExhausted(std::optional<qint64> usedBytes, std::optional<qint64> limitBytes);
    // The server card's name: the title, else the country name, else the country's name
    // by its code in the language of `locale`, else "earth".
    static QString serverName(const VpnConfiguration &server, const Translate &tr, const QString &locale);
};

// Byte counts and speeds as the application controller puts them into its state.
class VpnStatsFormatter {
public:
    // Below 100: "<n> B"; otherwise the first of KB, MB, GB (1024-based) in which the
    // value is below 100, else TB, with one decimal: 100 bytes give "0.1 KB".
    static QString formatDataSize(qint64 bytes);
    // The same with " B/S", " KB/S", " MB/S", " GB/S" and " TB/S".
    static QString formatSpeed(qint64 bytesPerSecond);
};

}  // namespace nimbra
