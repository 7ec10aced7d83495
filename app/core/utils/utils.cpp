#include "core/utils/utils.h"

#include "core/utils/uri.h"

#include <QRegularExpression>

namespace nimbra {

namespace {

QString withHttpScheme(const QString &text) {
    if (text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://"))) return text;
    return QStringLiteral("http://") + text;
}

QString withoutWww(const QString &text) {
    return text.startsWith(QLatin1String("www.")) ? text.mid(4) : text;
}

}  // namespace

QString Utils::extractHost(const QString &text) {
    if (text.isEmpty()) return {};
    const auto uri = Uri::parse(withHttpScheme(text));
    if (!uri) return {};
    return uri->host.isEmpty() ? text : uri->host;
}

QString Utils::extractDomain(const QString &text) {
    if (const auto uri = Uri::parse(withHttpScheme(text))) return withoutWww(uri->host);
    static const QRegularExpression scheme(QStringLiteral("^https?:\\/\\/"));
    QString rest = text;
    rest.remove(scheme);
    return QStringLiteral("www.") + withoutWww(rest);
}

}  // namespace nimbra
