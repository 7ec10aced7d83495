/*
 * Builds the site-category list from the category index and the shipped metadata, and caches it
 * until a GeoSiteIndexUpdated event resets the cache. Selection is kept in preferences, and reads
 * drop duplicate ids.
 */
#include "features/geosite/geo_site_repository.h"

#include "domain/error.h"
#include "core/event_bus/event_bus.h"
#include "features/srs_files/srs_events.h"
#include "core/preferences/preferences.h"
#include "domain/json.h"
#include "features/srs_files/srs_paths.h"


#include <algorithm>

namespace nimbra {

GeoSiteRepository::GeoSiteRepository(std::shared_ptr<Preferences> preferences, std::shared_ptr<EventBus> eventBus,
                                     AppAssets assets)
    : preferences_(std::move(preferences)), assets_(std::move(assets)) {
    // The listener captures the shared cache, not this, so a reset never touches the repository
    // object itself.
    indexUpdated_ = eventBus->on<GeoSiteIndexUpdated>([cache = cache_](const GeoSiteIndexUpdated &) { cache->reset(); });
}

QCoro::Task<QList<GeoSiteCategory>> GeoSiteRepository::getCategories() {
    // A cached list is returned as a copy. After an index update the next call rebuilds the list.
    if (*cache_) co_return QList<GeoSiteCategory>(**cache_);
    // The cache pointer is copied before the first await, so the store at the end does not go
    // through the member.
    auto cache = cache_;
    const QString base = co_await srs::baseDirectory(preferences_);

    // A damaged installed index falls back to the shipped one.
    const auto ids = srs::readIndex(base, assets_);
    if (!ids) throw Error(QStringLiteral("The site-category index is not a list of texts"), ErrorCode::jsonDecode);

    const QByteArray metaText = assets_.load(QString::fromLatin1(srs::kMetaAsset));
    // With the last argument false the parser does not throw. Malformed text then fails the object
    // check below and raises the decode error instead.
    const Json meta = Json::parse(metaText.constBegin(), metaText.constEnd(), nullptr, false);
    if (!meta.is_object()) {
        throw Error(QStringLiteral("The site-category metadata is not a JSON object"), ErrorCode::jsonDecode);
    }

    QList<GeoSiteCategory> categories;
    categories.reserve(ids->size());
    for (const QString &id : *ids) {
        // Without metadata the id doubles as the title and there is no domain. With metadata, a
        // missing title keeps the id as the title.
        GeoSiteCategory category{id, id, std::nullopt, false};
        const auto entry = meta.find(toUtf8(id));
        if (entry != meta.end()) {
            category.hasMetadata = true;
            if (const auto title = jsonString(*entry, "title")) category.title = *title;
            category.domain = jsonString(*entry, "domain");
        }
        categories.append(std::move(category));
    }
    // Sorting by id makes the result independent of the index file's order.
    std::sort(categories.begin(), categories.end(),
              [](const GeoSiteCategory &a, const GeoSiteCategory &b) { return a.id < b.id; });
    *cache = categories;
    co_return categories;
}

QCoro::Task<QStringList> GeoSiteRepository::getSelected() {
    QStringList selected = co_await preferences_->selectedGeoSites();
    // removeDuplicates keeps the first occurrence, so the order of first selection survives.
    selected.removeDuplicates();
    co_return selected;
}

QCoro::Task<> GeoSiteRepository::setSelected(QString id, bool selected) {
    return preferences_->setGeoSiteSelected(std::move(id), selected);
}

}  // namespace nimbra
