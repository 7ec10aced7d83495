/*
 * Parses two kinds of HTTP header text without throwing: the subscription-userinfo figures and
 * HTTP dates. On text they cannot read, both return empty or partly empty results, so callers must
 * check each optional.
 */
#include "domain/subscription_info.h"

#include <QLocale>
#include <QStringList>
#include <QTimeZone>

namespace nimbra {

SubscriptionUserinfo parseSubscriptionUserinfo(const QString &header) {
    std::optional<qint64> expire;
    std::optional<qint64> upload;
    std::optional<qint64> download;
    std::optional<qint64> total;
    // Skips the name and its '=' by length and reads the rest as a 64-bit integer: "expire= 1700"
    // still parses after trimming, while "1.5" becomes absent.
    const auto valueOf = [](const QString &piece, qsizetype nameLength) -> std::optional<qint64> {
        bool ok = false;
        const qint64 value = piece.mid(nameLength).trimmed().toLongLong(&ok);
        return ok ? std::optional<qint64>(value) : std::nullopt;
    };
    for (const QString &raw : header.split(QLatin1Char(';'))) {
        const QString piece = raw.trimmed();
        if (piece.startsWith(QLatin1String("expire="))) expire = valueOf(piece, 7);
        else if (piece.startsWith(QLatin1String("upload="))) upload = valueOf(piece, 7);
        else if (piece.startsWith(QLatin1String("download="))) download = valueOf(piece, 9);
        else if (piece.startsWith(QLatin1String("total="))) total = valueOf(piece, 6);
    }
    SubscriptionUserinfo info;
    info.expire = expire;
    info.trafficLimit = total;
    // upload=10 and download=5 give trafficUsed 15; if either is missing, trafficUsed stays absent
    // even when the other is present.
    if (upload && download) info.trafficUsed = *upload + *download;
    return info;
}

std::optional<QDateTime> parseHttpDate(const QString &text) {
    const QString trimmed = text.simplified();
    if (trimmed.isEmpty()) return std::nullopt;
    // HTTP dates are always English and always GMT, whatever the device's locale.
    static const char *const kFormats[] = {
        "ddd, dd MMM yyyy HH:mm:ss 'GMT'",
        "dddd, dd-MMM-yy HH:mm:ss 'GMT'",
        "ddd MMM d HH:mm:ss yyyy",
    };
    const QLocale c = QLocale::c();
    for (const char *format : kFormats) {
        QDateTime parsed = c.toDateTime(trimmed, QString::fromLatin1(format));
        if (!parsed.isValid()) continue;
        // Two-digit years of the RFC 850 form belong to this century.
        if (parsed.date().year() < 1970) parsed = parsed.addYears(100);
        // Rebuilding from the parsed date and time stamps the result as UTC without shifting the
        // clock reading.
        return QDateTime(parsed.date(), parsed.time(), QTimeZone::utc());
    }
    // Fallback for other RFC 2822 forms, such as one with a numeric offset like +0100, converted
    // to UTC.
    QDateTime parsed = QDateTime::fromString(trimmed, Qt::RFC2822Date);
    if (parsed.isValid()) return parsed.toUTC();
    return std::nullopt;
}

}  // namespace nimbra
