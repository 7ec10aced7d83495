/*
 * Bridges QString text and the ordered nlohmann JSON used for stored data. It dumps compact text,
 * maps parse failures to nimbra::Error, and offers lenient readers that turn absent or mistyped
 * members into empty results instead of exceptions.
 */
#include "domain/json.h"

#include "domain/error.h"

namespace nimbra {

QString dumpJson(const Json &value) {
    // Replace invalid UTF-8 rather than throw: stored texts come from QString and are valid.
    return fromUtf8(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Json parseJson(const QString &text) {
    try {
        return Json::parse(toUtf8(text));
    } catch (const Json::exception &e) {
        throw Error(QString::fromUtf8(e.what()), ErrorCode::jsonDecode);
    }
}

std::optional<QString> jsonString(const Json &object, const char *key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return fromUtf8(it->get<std::string>());
}

QStringList jsonStringList(const Json &array) {
    QStringList result;
    if (!array.is_array()) return result;
    for (const auto &item : array) {
        // Non-string items are dropped silently, so ["a", 1, "b"] yields two entries.
        if (item.is_string()) result.append(fromUtf8(item.get<std::string>()));
    }
    return result;
}

Json toJsonArray(const QStringList &list) {
    Json array = Json::array();
    for (const auto &item : list) array.push_back(toUtf8(item));
    return array;
}

}  // namespace nimbra
