/*
 * Free functions that build and query URL catalogues held in UrlInfoSet values. loadBuiltInUrls
 * reads the bundled list, and mergeCatalogue lays the stored switches over the built-in and user
 * entries. withActive flips switches, while activeHosts and activeUrls reduce a catalogue to what
 * routing needs. Each returns a new set and leaves its inputs as they were.
 */
#include "features/per_app_proxy/url_catalogue.h"

#include "domain/error.h"
#include "domain/json.h"
#include "core/utils/utils.h"

namespace nimbra {

UrlInfoSet loadBuiltInUrls(const AppAssets &assets) {
    const QByteArray text = assets.load(QString::fromLatin1(kBuiltInUrlsAsset));
    // Parsing runs with exceptions off, so text that does not parse gives a value that is not an
    // object and ends in the same Error as a missing list. The ternary keeps find off non-objects.
    const Json root = Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
    const auto urls = root.is_object() ? root.find("urls") : root.end();
    if (urls == root.end() || !urls->is_array()) {
        throw Error(QStringLiteral("%1 has no \"urls\" list").arg(QLatin1String(kBuiltInUrlsAsset)), ErrorCode::jsonDecode);
    }
    UrlInfoSet set;
    for (const auto &entry : *urls) {
        const auto name = jsonString(entry, "name");
        const auto url = jsonString(entry, "url");
        if (!name || !url) {
            throw Error(QStringLiteral("Invalid entry in %1: %2").arg(QLatin1String(kBuiltInUrlsAsset), dumpJson(entry)),
                        ErrorCode::jsonDecode);
        }
        set.insert(UrlInfo{*url, *name, false, false});
    }
    return set;
}

UrlInfoSet mergeCatalogue(const UrlInfoSet &first, const UrlInfoSet &second, const UrlInfoSet &stored) {
    QHash<QString, bool> active;
    for (const UrlInfo &info : stored) active.insert(info.url, info.isActive);
    UrlInfoSet merged;
    for (const UrlInfoSet *source : {&first, &second}) {
        // Active flags come only from stored, matched by url. With stored {a on}, first {a, b} and
        // second {c}, the result is a on and b and c off. A URL found only in stored is dropped.
        for (const UrlInfo &info : *source) merged.insert(UrlInfo{info.url, info.name, info.isUsersUrl, active.value(info.url, false)});
    }
    return merged;
}

UrlInfoSet withActive(const UrlInfoSet &catalogue, const QSet<QString> &urls, bool active) {
    UrlInfoSet result;
    for (UrlInfo info : catalogue) {
        if (urls.contains(info.url)) info.isActive = active;
        result.insert(info);
    }
    return result;
}

QStringList activeHosts(const UrlInfoSet &urls) {
    QStringList hosts;
    for (const UrlInfo &info : urls) {
        if (!info.isActive) continue;
        const QString host = Utils::extractHost(info.url);
        // An entry whose url yields no host is skipped, and two URLs on one host give that host
        // once.
        if (!host.isEmpty() && !hosts.contains(host)) hosts.append(host);
    }
    return hosts;
}

QStringList activeUrls(const UrlInfoSet &urls) {
    QStringList result;
    for (const UrlInfo &info : urls) {
        if (info.isActive) result.append(info.url);  // urls are unique in a set already
    }
    return result;
}

}  // namespace nimbra
