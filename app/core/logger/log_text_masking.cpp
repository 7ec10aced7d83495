#include "core/logger/log_text_masking.h"

#include "core/logger/log_masking.h"

#include <QRegularExpression>

#include <algorithm>

namespace nimbra {

namespace {

// The text with every match of `pattern` replaced by what `replacement` makes of it.
template <typename Replacement>
QString replaceEach(const QString &text, const QRegularExpression &pattern, Replacement replacement) {
    QRegularExpressionMatchIterator matches = pattern.globalMatch(text);
    if (!matches.hasNext()) return text;
    QString result;
    result.reserve(text.size());
    qsizetype copied = 0;
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        result += QStringView(text).mid(copied, match.capturedStart() - copied);
        result += replacement(match);
        copied = match.capturedEnd();
    }
    result += QStringView(text).mid(copied);
    return result;
}

QString maskPrivateKeyBlocks(const QString &text) {
    // A log tail may cut a block after its first line: the rest of the text goes with it.
    static const QRegularExpression block(
        QStringLiteral("-----BEGIN ([A-Z0-9 ]*)PRIVATE KEY-----(?:.*?-----END [A-Z0-9 ]*PRIVATE KEY-----|.*)"),
        QRegularExpression::DotMatchesEverythingOption);
    return replaceEach(text, block, [](const QRegularExpressionMatch &m) {
        return QStringLiteral("-----BEGIN %1PRIVATE KEY-----***-----END %1PRIVATE KEY-----").arg(m.captured(1));
    });
}

QString maskAuthorizations(const QString &text) {
    // The whole header value: "Basic <credentials>" and "Bearer <token>" alike.
    static const QRegularExpression header(
        QStringLiteral("\\b((?:proxy-)?authorization[\"']?\\s*[:=]\\s*[\"']?)[^\"'\\r\\n]*"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression bearer(QStringLiteral("\\b(bearer\\s+)[A-Za-z0-9._~+/=-]+"),
                                           QRegularExpression::CaseInsensitiveOption);
    const QString headersMasked = replaceEach(text, header, [](const QRegularExpressionMatch &m) {
        return m.captured(1) + QStringLiteral("***");
    });
    return replaceEach(headersMasked, bearer,
                       [](const QRegularExpressionMatch &m) { return m.captured(1) + QStringLiteral("***"); });
}

QString maskLinks(const QString &text) {
    static const QRegularExpression link(QStringLiteral("\\b[A-Za-z][A-Za-z0-9+.-]*://[^\\s\"'<>\\\\]+"));
    return replaceEach(text, link, [](const QRegularExpressionMatch &m) { return maskServerName(m.captured()); });
}

QString maskCredentialMembers(const QString &text) {
    // A member or parameter whose name says it holds a credential, in JSON ("password": "x"),
    // in key=value lists and in "name: value" lines; the members the core and the
    // configuration builder mask, and the account's own tokens and codes.
    static const QRegularExpression member(
        QStringLiteral("([\"']?)\\b([A-Za-z_-]*(?:password|passwd|secret|token|uuid|key|psk|auth|obfs|short_id|"
                       "username|user_?id|(?:access|auth|activation|invite)[_-]?code)[A-Za-z0-9_-]*)\\1"
                       "(\\s*[:=]\\s*)(\"(?:[^\"\\\\]|\\\\.)*\"|'[^']*'|[^\\s,;&}\\])\"']+)"),
        QRegularExpression::CaseInsensitiveOption);
    return replaceEach(text, member, [](const QRegularExpressionMatch &m) {
        const QString value = m.captured(4);
        const bool quoted = value.startsWith(QLatin1Char('"')) || value.startsWith(QLatin1Char('\''));
        if (quoted && value.size() == 2) return m.captured();  // an empty value hides nothing
        const QString masked = quoted ? value.front() + QStringLiteral("***") + value.front() : QStringLiteral("***");
        return m.captured(1) + m.captured(2) + m.captured(1) + m.captured(3) + masked;
    });
}

}  // namespace

LogTextMasker::LogTextMasker(QStringList knownSecrets) {
    for (const QString &secret : knownSecrets) {
        const QString trimmed = secret.trimmed();
        if (trimmed.size() >= kMinKnownSecretLength && !knownSecrets_.contains(trimmed)) knownSecrets_.append(trimmed);
    }
    std::sort(knownSecrets_.begin(), knownSecrets_.end(),
              [](const QString &a, const QString &b) { return a.size() > b.size(); });
}

QString LogTextMasker::mask(const QString &text) const {
    QString result = text;
    for (const QString &secret : knownSecrets_) result.replace(secret, maskSecret(secret), Qt::CaseInsensitive);
    result = maskPrivateKeyBlocks(result);
    result = maskAuthorizations(result);
    result = maskLinks(result);
    result = maskCredentialMembers(result);
    return maskUuids(result);
}

}  // namespace nimbra
