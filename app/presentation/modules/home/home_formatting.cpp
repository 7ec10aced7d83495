/*
 * Turns subscription and traffic values into display text for the home screen: expiry dates, used
 * and limit traffic in GiB, server names with fallbacks, and byte sizes or speeds scaled to a
 * unit.
 */
#include "presentation/modules/home/home_formatting.h"

#include "core/localization/country_names.h"

namespace nimbra {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Values under 100 stay in bytes. Otherwise the value is divided by 1024 for each unit until it
// drops under 100. 500 bytes gives "0.5 KB", 150000 gives "0.1 MB", and anything still 100 or more
// in GB is shown in TB.
QString formatScaled(qint64 bytes, const QString &suffix) {
    if (bytes < 100) return QString::number(bytes) + QStringLiteral(" B") + suffix;
    static const char *const units[] = {"KB", "MB", "GB"};
    double value = double(bytes);
    for (const char *unit : units) {
        value /= 1024.0;
        if (value < 100) return QString::number(value, 'f', 1) + QLatin1Char(' ') + QLatin1String(unit) + suffix;
    }
    return QString::number(value / 1024.0, 'f', 1) + QStringLiteral(" TB") + suffix;
}

}  // namespace

QString HomeFormatting::expiryText(const std::optional<QDateTime> &expiry, const Translate &tr) {
    if (!expiry || !expiry->isValid()) return {};
    const QDate date = expiry->date();
    // An expiry in the year 2099 shows the unlimited text instead of a date.
    if (date.year() == 2099) return tr(QStringLiteral("subscription_card_unlimited"));
    return QStringLiteral("%1 %2 %3")
        .arg(date.day())
        .arg(tr(QStringLiteral("month_%1").arg(date.month())))
        .arg(date.year(), 4, 10, QLatin1Char('0'));
}

QString HomeFormatting::trafficText(std::optional<qint64> usedBytes, std::optional<qint64> limitBytes) {
    // A missing or zero limit reads as unlimited, whatever has been used. Otherwise a missing used
    // amount counts as zero.
    if (!limitBytes || *limitBytes == 0) return QStringLiteral("∞");
    return QStringLiteral("%1 / %2 GB")
        .arg(QString::number(double(usedBytes.value_or(0)) / kGiB, 'f', 1),
             QString::number(double(*limitBytes) / kGiB, 'f', 1));
}

// Exhausted only when there is a positive limit and usage has reached it, so a zero or missing
// limit never counts.
bool HomeFormatting::trafficExhausted(std::optional<qint64> usedBytes, std::optional<qint64> limitBytes) {
    return limitBytes && *limitBytes > 0 && usedBytes.value_or(0) >= *limitBytes;
}

// The fallbacks run title, then country name, then the name from the region's country code in the
// given locale, then the translated "earth" text.
QString HomeFormatting::serverName(const VpnConfiguration &server, const Translate &tr, const QString &locale) {
    const UserVpnConfiguration &user = server.user;
    if (!user.title.isEmpty()) return user.title;
    if (user.countryName && !user.countryName->isEmpty()) return *user.countryName;
    const QString byCode = countryName(user.region.countryCode, locale);
    if (!byCode.isEmpty()) return byCode;
    return tr(QStringLiteral("earth"));
}

QString VpnStatsFormatter::formatDataSize(qint64 bytes) { return formatScaled(bytes, QString()); }

QString VpnStatsFormatter::formatSpeed(qint64 bytesPerSecond) { return formatScaled(bytesPerSecond, QStringLiteral("/S")); }

}  // namespace nimbra
