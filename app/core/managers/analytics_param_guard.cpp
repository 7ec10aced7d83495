#include "core/managers/analytics_param_guard.h"

#include "core/logger/log_masking.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace nimbra {

namespace {

const QString kLink = QStringLiteral("a link");
const QString kAddress = QStringLiteral("an address");

// scheme://authority followed by whatever path, query or fragment comes with it.
bool hasRevealingLink(const QString &value) {
    static const QRegularExpression link(QStringLiteral(R"(([A-Za-z][A-Za-z0-9+.\-]*)://([^\s/?#]*)(\S*))"));
    for (auto it = link.globalMatch(value); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString scheme = match.captured(1).toLower();
        // Anything but a web link is a share link or an import link: credentials inside.
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return true;
        if (match.captured(2).contains(QLatin1Char('@'))) return true;
        const QString rest = match.captured(3);
        if (!rest.isEmpty() && rest != QLatin1String("/")) return true;
    }
    // A subscription link written without its scheme: "host.tld/sub/<code>".
    static const QRegularExpression domainPath(
        QStringLiteral(R"((?<![\w.\-/@:])(?:[A-Za-z0-9\-]+\.)+[A-Za-z]{2,}(?::\d+)?/[^\s/]\S*)"));
    return domainPath.match(value).hasMatch();
}

bool hasIpv4(const QString &value) {
    static const QRegularExpression ipv4(QStringLiteral(R"((?<![\d.])(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?!\d))"));
    for (auto it = ipv4.globalMatch(value); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        bool inRange = true;
        for (int part = 1; part <= 4; ++part) inRange = inRange && match.captured(part).toInt() <= 255;
        if (inRange) return true;
    }
    return false;
}

bool hasIpv6(const QString &value) {
    // Runs of hex digits, colons and dots with at least two colons; Qt decides the rest.
    static const QRegularExpression candidate(QStringLiteral(R"([0-9A-Fa-f.]*:[0-9A-Fa-f.]*:[0-9A-Fa-f:.]*)"));
    for (auto it = candidate.globalMatch(value); it.hasNext();) {
        QHostAddress address;
        if (address.setAddress(it.next().captured()) && address.protocol() == QAbstractSocket::IPv6Protocol) return true;
    }
    return false;
}

bool hasHostAndPort(const QString &value) {
    static const QRegularExpression hostPort(QStringLiteral(
        R"((?<![\w.\-@])(?:(?:[A-Za-z0-9\-]+\.)+[A-Za-z0-9\-]+|localhost|\[[0-9A-Fa-f:.%\w]+\]):(\d{1,5})(?!\d))"));
    for (auto it = hostPort.globalMatch(value); it.hasNext();) {
        const int port = it.next().captured(1).toInt();
        if (port >= 1 && port <= 65535) return true;
    }
    return false;
}

}  // namespace

std::optional<QString> sensitiveAnalyticsValue(const QString &value) {
    if (hasRevealingLink(value)) return kLink;
    if (hasIpv4(value) || hasIpv6(value) || hasHostAndPort(value)) return kAddress;
    return std::nullopt;
}

QString maskedAnalyticsValue(const QString &value) {
    // A link's host is a server address too: only its scheme stays.
    const qsizetype schemeEnd = value.indexOf(QStringLiteral("://"));
    if (schemeEnd >= 0) return value.left(schemeEnd + 3).trimmed() + QStringLiteral("***");
    return maskSecret(value);
}

}  // namespace nimbra
