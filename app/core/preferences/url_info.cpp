/*
 * Decodes and encodes domain list entries. The entries are kept in an insertion-ordered list
 * paired with a set of their urls; insert and removeIf keep the two in step, so contains is a hash
 * lookup.
 */
#include "core/preferences/url_info.h"

#include "domain/error.h"

namespace nimbra {

namespace {

[[noreturn]] void invalid(const Json &json) {
    throw Error(QStringLiteral("Invalid URL entry: %1").arg(dumpJson(json)), ErrorCode::jsonDecode);
}

// A missing or null flag reads as false; any other non-boolean value fails the whole entry.
bool optionalFlag(const Json &json, const char *key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return false;
    if (!it->is_boolean()) invalid(json);
    return it->get<bool>();
}

}  // namespace

Json UrlInfo::toJson() const {
    return Json{{"url", toUtf8(url)}, {"name", toUtf8(name)}, {"isUsersUrl", isUsersUrl}, {"isActive", isActive}};
}

UrlInfo UrlInfo::fromJson(const Json &json) {
    const auto url = jsonString(json, "url");
    const auto name = jsonString(json, "name");
    if (!url || !name) invalid(json);
    return UrlInfo{*url, *name, optionalFlag(json, "isUsersUrl"), optionalFlag(json, "isActive")};
}

UrlInfoSet::UrlInfoSet(std::initializer_list<UrlInfo> values) {
    for (const auto &value : values) insert(value);
}

UrlInfoSet::UrlInfoSet(const QList<UrlInfo> &values) {
    for (const auto &value : values) insert(value);
}

// The url set is checked first, so of two entries with the same url only the first inserted is
// kept.
bool UrlInfoSet::insert(const UrlInfo &info) {
    if (urls_.contains(info.url)) return false;
    urls_.insert(info.url);
    values_.append(info);
    return true;
}

// After any removal, the url set is rebuilt from the remaining list rather than patched, so it
// matches values_ again.
qsizetype UrlInfoSet::removeIf(const std::function<bool(const UrlInfo &)> &predicate) {
    const qsizetype removed = values_.removeIf(predicate);
    if (removed > 0) {
        urls_.clear();
        for (const auto &value : values_) urls_.insert(value.url);
    }
    return removed;
}

Json UrlInfoSet::toJson() const {
    Json array = Json::array();
    for (const auto &value : values_) array.push_back(value.toJson());
    return array;
}

// Items with a url already seen are dropped by insert, so two objects with url "a" decode to one
// entry. A malformed item throws from UrlInfo::fromJson, and no set is returned.
UrlInfoSet UrlInfoSet::fromJson(const Json &json) {
    if (!json.is_array()) {
        throw Error(QStringLiteral("A URL list is not a JSON array: %1").arg(dumpJson(json)), ErrorCode::jsonDecode);
    }
    UrlInfoSet set;
    for (const auto &item : json) set.insert(UrlInfo::fromJson(item));
    return set;
}

}  // namespace nimbra
