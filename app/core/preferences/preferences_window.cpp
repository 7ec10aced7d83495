/*
 * Reads and writes the main window's position and size as four numeric entries of the preferences
 * store, read from one snapshot of the whole map and written in one update call.
 */
#include "core/preferences/preferences.h"

#include "core/preferences/preference_storage.h"

namespace nimbra {

namespace K = PreferenceKeys;
using namespace preference_storage;

// All four lookups must give a value or the result is std::nullopt, so a partly stored rectangle
// is never returned: x, y and width stored with no height gives nothing.
QCoro::Task<std::optional<WindowBounds>> Preferences::windowBounds() {
    const Json map = co_await store_->readAll();
    const auto x = KeyValueStore::doubleValue(map, keyText(K::windowX));
    const auto y = KeyValueStore::doubleValue(map, keyText(K::windowY));
    const auto width = KeyValueStore::doubleValue(map, keyText(K::windowWidth));
    const auto height = KeyValueStore::doubleValue(map, keyText(K::windowHeight));
    if (!x || !y || !width || !height) co_return std::nullopt;
    co_return WindowBounds{*x, *y, *width, *height};
}

QCoro::Task<> Preferences::setWindowBounds(double x, double y, double width, double height) {
    // The four keys are set inside one update callback, so they are stored by a single call rather
    // than four separate writes.
    return store_->update([x, y, width, height](Json &map) {
        map[K::windowX] = x;
        map[K::windowY] = y;
        map[K::windowWidth] = width;
        map[K::windowHeight] = height;
    });
}

}  // namespace nimbra
