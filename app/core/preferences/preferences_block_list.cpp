/*
 * Reads and edits the block list of URLs kept under one store key. Each change is one update of
 * the key-value store: it reads the list from the map it is given, edits it and writes it back, so
 * overlapping edits see each other's result. The reader takes a snapshot of the whole store.
 */
#include "core/preferences/preferences.h"

#include "core/preferences/preference_storage.h"

namespace nimbra {

namespace K = PreferenceKeys;
using namespace preference_storage;

QCoro::Task<UrlInfoSet> Preferences::blacklistedUrls() {
    co_return readUrlSet(co_await store_->readAll(), K::blacklistedUrlsList);
}

QCoro::Task<> Preferences::updateBlacklistedUrls(UrlListChange change) {
    return store_->update([change = std::move(change)](Json &map) {
        const UrlInfoSet stored = readUrlSet(map, K::blacklistedUrlsList);
        // The block list has no user catalogue, so the change gets an empty set as its first
        // argument; nothing is written when the entries come back the same.
        const UrlInfoSet updated = change(UrlInfoSet(), stored);
        if (!sameEntries(stored, updated)) writeUrlSet(map, K::blacklistedUrlsList, updated);
    });
}

QCoro::Task<> Preferences::setBlacklistedUrls(UrlInfoSet urls) {
    return store_->update([urls](Json &map) { writeUrlSet(map, K::blacklistedUrlsList, urls); });
}

QCoro::Task<> Preferences::addBlacklistedUrl(QString name, QString url) {
    return store_->update([name, url](Json &map) {
        UrlInfoSet list = readUrlSet(map, K::blacklistedUrlsList);
        // When insert reports false, the stored list is left untouched.
        if (list.insert(UrlInfo{url, name, true, false})) writeUrlSet(map, K::blacklistedUrlsList, list);
    });
}

QCoro::Task<> Preferences::updateBlacklistedUrl(QString oldUrl, QString name, QString newUrl) {
    return store_->update([oldUrl, name, newUrl](Json &map) {
        const UrlInfoSet list = readUrlSet(map, K::blacklistedUrlsList);
        // An unknown old URL is ignored, not added.
        if (list.contains(oldUrl)) writeUrlSet(map, K::blacklistedUrlsList, replaceUrl(list, oldUrl, name, newUrl));
    });
}

QCoro::Task<> Preferences::removeBlacklistedUrl(QString url) {
    return store_->update([url](Json &map) {
        UrlInfoSet list = readUrlSet(map, K::blacklistedUrlsList);
        if (list.removeIf([&](const UrlInfo &info) { return info.url == url; }) > 0) {
            writeUrlSet(map, K::blacklistedUrlsList, list);
        }
    });
}

}  // namespace nimbra
