/*
 * String helpers that hide credentials before text reaches a log. maskSecret shortens any string.
 * maskUrl keeps the scheme and host part, minus any user info, and hides whatever follows it.
 * maskServerName builds on maskUrl for share links and JSON outbounds, and maskUuids rewrites each
 * UUID in place.
 */
#include "core/logger/log_masking.h"

#include <QRegularExpression>

namespace nimbra {

QString maskSecret(const QString &secret) {
    // A 7-character secret gives "***"; the 8-character "abcdefgh" gives "ab***gh".
    if (secret.size() < 8) return QStringLiteral("***");
    return secret.left(2) + QStringLiteral("***") + secret.right(2);
}

QString maskUrl(const QString &url) {
    const QString trimmed = url.trimmed();
    const qsizetype schemeEnd = trimmed.indexOf(QStringLiteral("://"));
    // Text without "://" is treated as a secret as a whole.
    if (schemeEnd < 0) return maskSecret(trimmed);
    const qsizetype authorityStart = schemeEnd + 3;
    qsizetype authorityEnd = trimmed.size();
    for (const QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = trimmed.indexOf(stop, authorityStart);
        if (at >= 0 && at < authorityEnd) authorityEnd = at;
    }
    QString authority = trimmed.mid(authorityStart, authorityEnd - authorityStart);
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    // lastIndexOf is used, so user info that itself contains '@' is hidden whole.
    if (at >= 0) authority = QStringLiteral("***@") + authority.mid(at + 1);
    QString result = trimmed.left(authorityStart) + authority;
    if (authorityEnd < trimmed.size()) result += QStringLiteral("/***");
    return result;
}

QString maskServerName(const QString &name) {
    const QString trimmed = name.trimmed();
    if (trimmed.startsWith(QLatin1Char('{'))) return QStringLiteral("{***}");
    const qsizetype schemeEnd = trimmed.indexOf(QStringLiteral("://"));
    // Plain names come back untrimmed, exactly as passed.
    if (schemeEnd < 0) return name;
    const QString masked = maskUrl(trimmed);
    // vmess and the older ss links carry everything Base64-encoded where the host would be.
    if (!masked.contains(QLatin1Char('@'))) {
        const QString scheme = trimmed.left(schemeEnd).toLower();
        if (scheme == QLatin1String("vmess") || scheme == QLatin1String("ss")) return trimmed.left(schemeEnd + 3) + QStringLiteral("***");
    }
    return masked;
}

QString maskUuids(const QString &text) {
    static const QRegularExpression uuid(
        QStringLiteral("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"));
    QString result = text;
    QRegularExpressionMatch match;
    qsizetype from = 0;
    while ((match = uuid.match(result, from)).hasMatch()) {
        const QString masked = match.captured().left(4) + QStringLiteral("****-****");
        result.replace(match.capturedStart(), match.capturedLength(), masked);
        // The search resumes after the inserted text, so the masked form is never matched again. A
        // UUID starting "1234abcd-" becomes "1234****-****".
        from = match.capturedStart() + masked.size();
    }
    return result;
}

}  // namespace nimbra
