/*
 * Turns the cached server descriptions into a map of texts and back. Reading goes through
 * readAll() and inspects the raw member instead of the typed getters, so a missing, non-text or
 * undecodable value gives an empty map instead of an error. Writing encodes the whole map as one
 * JSON text and stores it with setString.
 */
#include "core/preferences/preference_settings.h"

namespace nimbra {

QCoro::Task<std::optional<QMap<QString, QString>>> ServerDescriptionsCodec::read(std::shared_ptr<KeyValueStore> store,
                                                                                   QString key) {
    const Json map = co_await store->readAll();
    QMap<QString, QString> descriptions;
    auto it = map.find(toUtf8(key));
    if (it == map.end() || !it->is_string()) co_return descriptions;
    Json object;
    try {
        object = Json::parse(it->get<std::string>());
    } catch (const Json::exception &) {
        co_return descriptions;
    }
    if (!object.is_object()) co_return descriptions;
    for (auto member = object.begin(); member != object.end(); ++member) {
        // Non-text members are kept as their JSON text, so {"a": 5} reads as "a" → "5".
        descriptions.insert(fromUtf8(member.key()),
                            member->is_string() ? fromUtf8(member->get<std::string>()) : dumpJson(*member));
    }
    co_return descriptions;
}

QCoro::Task<> ServerDescriptionsCodec::write(std::shared_ptr<KeyValueStore> store, QString key,
                                             QMap<QString, QString> descriptions) {
    Json object = Json::object();
    for (auto it = descriptions.cbegin(); it != descriptions.cend(); ++it) object[toUtf8(it.key())] = toUtf8(it.value());
    // The whole map replaces the stored text; keys absent from `descriptions` are dropped.
    return store->setString(std::move(key), dumpJson(object));
}

}  // namespace nimbra
