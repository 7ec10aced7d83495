/*
 * Combines the built-in URL catalogue from the app assets with the user's stored entries kept in
 * preferences. Reads merge the two each time. Adding writes the merged catalogue back with the
 * targets switched on, while removing switches targets off in the stored set only. Blocked hosts
 * are reported only while the block-list switch is on.
 */
#include "features/black_list/black_list_repository.h"

#include "core/preferences/preferences.h"
#include "features/per_app_proxy/url_catalogue.h"

namespace nimbra {

BlackListRepository::BlackListRepository(std::shared_ptr<Preferences> preferences, AppAssets assets)
    : preferences_(std::move(preferences)), assets_(std::move(assets)) {}

QCoro::Task<UrlInfoSet> BlackListRepository::getUrls() {
    const UrlInfoSet builtIn = loadBuiltInUrls(assets_);
    const UrlInfoSet stored = co_await preferences_->blacklistedUrls();
    co_return mergeCatalogue(builtIn, stored, stored);
}

QCoro::Task<> BlackListRepository::addBlockedUrls(QStringList urls) {
    const UrlInfoSet builtIn = loadBuiltInUrls(assets_);
    const QSet<QString> targets(urls.begin(), urls.end());
    // The merge runs inside the update callback on the stored value it receives, so the built-in
    // entries are written into storage together with the user's entries.
    auto update = preferences_->updateBlacklistedUrls([builtIn, targets](const UrlInfoSet &, const UrlInfoSet &stored) {
        return withActive(mergeCatalogue(builtIn, stored, stored), targets, true);
    });
    co_await std::move(update);
}

QCoro::Task<> BlackListRepository::removeBlockedUrls(QStringList urls) {
    const QSet<QString> targets(urls.begin(), urls.end());
    auto update = preferences_->updateBlacklistedUrls(
        [targets](const UrlInfoSet &, const UrlInfoSet &stored) { return withActive(stored, targets, false); });
    co_await std::move(update);
}

QCoro::Task<QStringList> BlackListRepository::currentBlockedUrls() {
    co_return activeUrls(co_await preferences_->blacklistedUrls());
}

QCoro::Task<QStringList> BlackListRepository::currentBlockedHosts() {
    auto preferences = preferences_;
    const std::optional<bool> enabled = co_await preferences->enableBlackList();
    // An unset switch counts as off and gives an empty list.
    if (!enabled.value_or(false)) co_return QStringList();
    co_return activeHosts(co_await preferences->blacklistedUrls());
}

}  // namespace nimbra
