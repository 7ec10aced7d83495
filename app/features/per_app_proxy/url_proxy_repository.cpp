/*
 * Serves the split-tunnelling URL list from Preferences and the bundled asset, combining them with
 * the catalogue functions. Reads merge the built-in list, the user catalogue and the stored
 * switches. Writes hand updateSplitTunnelingUrls a function from the user catalogue and the stored
 * list to a new list.
 */
#include "features/per_app_proxy/url_proxy_repository.h"

#include "core/preferences/preferences.h"
#include "features/per_app_proxy/url_catalogue.h"

namespace nimbra {

UrlProxyRepository::UrlProxyRepository(std::shared_ptr<Preferences> preferences, AppAssets assets)
    : preferences_(std::move(preferences)), assets_(std::move(assets)) {}

QCoro::Task<UrlInfoSet> UrlProxyRepository::getUserUrls() { return preferences_->userSplitTunnelingUrls(); }

QCoro::Task<UrlInfoSet> UrlProxyRepository::getUrls() {
    // The copy keeps Preferences alive in the coroutine frame across both awaits.
    auto preferences = preferences_;
    const UrlInfoSet builtIn = loadBuiltInUrls(assets_);
    const UrlInfoSet user = co_await preferences->userSplitTunnelingUrls();
    const UrlInfoSet stored = co_await preferences->splitTunnelingUrls();
    co_return mergeCatalogue(builtIn, user, stored);
}

QCoro::Task<> UrlProxyRepository::addExcludeUrls(QStringList urls) {
    // The catalogue is rebuilt inside the transaction, so two quick switches never
    // overwrite each other.
    const UrlInfoSet builtIn = loadBuiltInUrls(assets_);
    const QSet<QString> targets(urls.begin(), urls.end());
    auto update = preferences_->updateSplitTunnelingUrls([builtIn, targets](const UrlInfoSet &user, const UrlInfoSet &stored) {
        return withActive(mergeCatalogue(builtIn, user, stored), targets, true);
    });
    co_await std::move(update);
}

QCoro::Task<> UrlProxyRepository::removeExcludeUrls(QStringList urls) {
    const QSet<QString> targets(urls.begin(), urls.end());
    auto update = preferences_->updateSplitTunnelingUrls(
        [targets](const UrlInfoSet &, const UrlInfoSet &stored) { return withActive(stored, targets, false); });
    co_await std::move(update);
}

QCoro::Task<PerAppProxyMode> UrlProxyRepository::currentMode() { return preferences_->urlsSplitTunnelingMode(); }

QCoro::Task<QStringList> UrlProxyRepository::currentSplitTunnelingHosts() {
    // Only stored entries that are switched on count, each host appearing once.
    co_return activeHosts(co_await preferences_->splitTunnelingUrls());
}

QCoro::Task<QStringList> UrlProxyRepository::currentExcludeUrls() {
    co_return activeUrls(co_await preferences_->splitTunnelingUrls());
}

}  // namespace nimbra
