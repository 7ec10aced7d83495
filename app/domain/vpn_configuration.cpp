/*
 * Serialises the server types to JSON and reads them back strictly. Helpers in the anonymous
 * namespace turn any missing or mistyped member into nimbra::Error with code jsonDecode, quoting a
 * label and the whole offending object; optional members accept absence or null. Reading nests:
 * PingedVpnConfiguration reads a VpnConfiguration, which checks its "type" discriminator and then
 * reads a UserVpnConfiguration. That in turn reads its region and each detail entry through their
 * own fromJson.
 */
#include "domain/vpn_configuration.h"

#include "domain/error.h"

namespace nimbra {

namespace {

// The entire object is dumped into the message, so a large server entry produces a long error
// text.
[[noreturn]] void invalid(const char *what, const Json &json) {
    throw Error(QStringLiteral("Invalid %1: %2").arg(QLatin1String(what), dumpJson(json)),
                ErrorCode::jsonDecode);
}

QString requiredString(const Json &json, const char *key, const char *what) {
    const auto value = jsonString(json, key);
    // Also fails when json is not an object, since jsonString returns nullopt then.
    if (!value) invalid(what, json);
    return *value;
}

std::optional<QString> optionalString(const Json &json, const char *key, const char *what) {
    const auto it = json.find(key);
    // Null counts as absent, so the nulls that toJson writes for missing values read back as
    // nullopt.
    if (it == json.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) invalid(what, json);
    return fromUtf8(it->get<std::string>());
}

const Json &requiredMember(const Json &json, const char *key, const char *what) {
    const auto it = json.find(key);
    if (it == json.end()) invalid(what, json);
    return *it;
}

// The inverse of optionalString: an absent value becomes JSON null rather than a missing member.
Json optionalText(const std::optional<QString> &value) { return value ? Json(toUtf8(*value)) : Json(nullptr); }

}  // namespace

Json VpnConfigurationDetails::toJson() const {
    return Json{{"url", toUtf8(url)}, {"protocol", toUtf8(key(protocol))}};
}

VpnConfigurationDetails VpnConfigurationDetails::fromJson(const Json &json) {
    if (!json.is_object()) invalid("configuration details", json);
    // A protocol text that fromKey does not match fails the same way as a missing one.
    const auto protocol = fromKey<ProtocolType>(requiredString(json, "protocol", "configuration details"));
    if (!protocol) invalid("configuration details", json);
    return {requiredString(json, "url", "configuration details"), *protocol};
}

Json RegionResponse::toJson() const {
    return Json{{"countryCode", toUtf8(countryCode)}, {"flagImage", toUtf8(flagImage)}};
}

RegionResponse RegionResponse::fromJson(const Json &json) {
    if (!json.is_object()) invalid("region", json);
    return {requiredString(json, "countryCode", "region"), requiredString(json, "flagImage", "region")};
}

UserVpnConfiguration UserVpnConfiguration::withFavorite(bool favorite) const {
    UserVpnConfiguration copy = *this;
    copy.isFavorite = favorite;
    return copy;
}

Json UserVpnConfiguration::toJson() const {
    Json list = Json::array();
    for (const auto &details : configurations) list.push_back(details.toJson());
    return Json{{"ip", toUtf8(ip)},
                {"region", region.toJson()},
                {"configurations", std::move(list)},
                {"title", toUtf8(title)},
                {"rawTitle", toUtf8(rawTitle)},
                {"countryName", optionalText(countryName)},
                {"description", toUtf8(description)},
                {"isFavorite", isFavorite}};
}

UserVpnConfiguration UserVpnConfiguration::fromJson(const Json &json) {
    constexpr const char *what = "server";
    if (!json.is_object()) invalid(what, json);
    UserVpnConfiguration result;
    result.ip = requiredString(json, "ip", what);
    result.region = RegionResponse::fromJson(requiredMember(json, "region", what));
    const Json &list = requiredMember(json, "configurations", what);
    if (!list.is_array()) invalid(what, json);
    // Each entry is read strictly, so one bad entry rejects the whole server; an empty array is
    // accepted.
    for (const auto &item : list) result.configurations.append(VpnConfigurationDetails::fromJson(item));
    result.title = requiredString(json, "title", what);
    result.rawTitle = requiredString(json, "rawTitle", what);
    result.countryName = optionalString(json, "countryName", what);
    result.description = requiredString(json, "description", what);
    const auto favorite = json.find("isFavorite");
    // A missing or null isFavorite keeps the default false.
    if (favorite != json.end() && !favorite->is_null()) {
        if (!favorite->is_boolean()) invalid(what, json);
        result.isFavorite = favorite->get<bool>();
    }
    return result;
}

Json VpnConfiguration::toJson() const {
    Json json = user.toJson();
    // Because this is assigned after user.toJson(), "type" comes last, since ordered JSON keeps
    // insertion order.
    json["type"] = "user";
    return json;
}

VpnConfiguration VpnConfiguration::fromJson(const Json &json) {
    // A missing or non-string type compares nullopt with "user" and fails the same way as a wrong
    // value.
    if (jsonString(json, "type") != QStringLiteral("user")) invalid("server type", json);
    // Converts implicitly through the single-variant constructor.
    return UserVpnConfiguration::fromJson(json);
}

Json PingedVpnConfiguration::toJson() const {
    return Json{{"configuration", configuration.toJson()}, {"ping", optionalText(ping)},
                {"pingMethod", optionalText(pingMethod)}};
}

PingedVpnConfiguration PingedVpnConfiguration::fromJson(const Json &json) {
    constexpr const char *what = "pinged server";
    if (!json.is_object()) invalid(what, json);
    return {VpnConfiguration::fromJson(requiredMember(json, "configuration", what)),
            optionalString(json, "ping", what), optionalString(json, "pingMethod", what)};
}

}  // namespace nimbra
