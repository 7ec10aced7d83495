/*
 * Converts the compact core configuration and its routes to and from JSON. Reading goes through
 * small checkers that throw a jsonDecode Error naming the offending key. A template with a missing
 * or mistyped required member is therefore rejected whole rather than partly filled. Writing
 * always emits every key. Reading treats mainSelector, ruleSetPath, routingMode and ruleSets as
 * optional and leaves them empty when absent or null.
 */
#include "features/vpn_config/ostrel_config.h"

#include "domain/error.h"

#include <cmath>

namespace nimbra {

namespace {

[[noreturn]] void invalid(const char *what) {
    throw Error(QStringLiteral("Invalid core configuration template: %1").arg(QLatin1String(what)), ErrorCode::jsonDecode);
}

// A key that is present but null counts as missing, so callers never receive a null value.
const Json &required(const Json &json, const char *key) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) invalid(key);
    return *it;
}

// Optional texts come back empty when absent or null, but a present value that is not a string
// still throws.
QString text(const Json &json, const char *key, bool isRequired) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) {
        if (isRequired) invalid(key);
        return {};
    }
    if (!it->is_string()) invalid(key);
    return fromUtf8(it->get<std::string>());
}

// Every element must be a string; a single number in the array rejects the whole list.
QStringList texts(const Json &value, const char *key) {
    if (!value.is_array()) invalid(key);
    QStringList list;
    for (const auto &item : value) {
        if (!item.is_string()) invalid(key);
        list.append(fromUtf8(item.get<std::string>()));
    }
    return list;
}

// Any JSON number, taken as an integer.
qint64 integer(const Json &json, const char *key) {
    const Json &value = required(json, key);
    if (!value.is_number()) invalid(key);
    // Floats are truncated toward zero, so 30.9 becomes 30 and -1.5 becomes -1.
    return value.is_number_float() ? static_cast<qint64>(std::trunc(value.get<double>())) : value.get<qint64>();
}

}  // namespace

Json Routes::toJson() const {
    return Json{{"direct", toJsonArray(direct)}, {"block", toJsonArray(block)}, {"mainSelector", toJsonArray(proxy)}};
}

Routes Routes::fromJson(const Json &json) {
    if (!json.is_object()) invalid("routes");
    Routes routes;
    routes.direct = texts(required(json, "direct"), "routes.direct");
    routes.block = texts(required(json, "block"), "routes.block");
    const auto proxy = json.find("mainSelector");
    // An absent or null mainSelector leaves proxy empty instead of throwing.
    if (proxy != json.end() && !proxy->is_null()) routes.proxy = texts(*proxy, "routes.mainSelector");
    return routes;
}

Json OstrelConfig::toJson() const {
    Json json = Json::object();
    json["remoteDns"] = toUtf8(remoteDns);
    json["routes"] = routes.toJson();
    json["outboundsLinks"] = toJsonArray(outboundsLinks);
    json["logLevel"] = toUtf8(logLevel);
    json["logsPath"] = toUtf8(logsPath);
    json["directDns"] = toUtf8(directDns);
    json["tunImplementation"] = toUtf8(tunImplementation);
    json["urlTestInterval"] = urlTestInterval;
    json["clashApiToken"] = toUtf8(clashApiToken);
    json["clashApiPort"] = clashApiPort;
    json["isMobile"] = isMobile;
    json["ruleSetPath"] = toUtf8(ruleSetPath);
    json["ruleSets"] = ruleSets;
    json["routingMode"] = toUtf8(routingMode);
    return json;
}

OstrelConfig OstrelConfig::fromJson(const Json &json) {
    if (!json.is_object()) invalid("not an object");
    OstrelConfig config;
    config.remoteDns = text(json, "remoteDns", true);
    config.routes = Routes::fromJson(required(json, "routes"));
    config.outboundsLinks = texts(required(json, "outboundsLinks"), "outboundsLinks");
    config.logLevel = text(json, "logLevel", true);
    config.logsPath = text(json, "logsPath", true);
    config.directDns = text(json, "directDns", true);
    config.tunImplementation = text(json, "tunImplementation", true);
    config.urlTestInterval = integer(json, "urlTestInterval");
    config.clashApiToken = text(json, "clashApiToken", true);
    config.clashApiPort = integer(json, "clashApiPort");
    // Must be a real JSON boolean; 0 or the string "false" throws.
    const Json &mobile = required(json, "isMobile");
    if (!mobile.is_boolean()) invalid("isMobile");
    config.isMobile = mobile.get<bool>();
    config.ruleSetPath = text(json, "ruleSetPath", false);
    config.routingMode = text(json, "routingMode", false);
    const auto sets = json.find("ruleSets");
    if (sets != json.end() && !sets->is_null()) {
        if (!sets->is_object()) invalid("ruleSets");
        // Each value must be an array of strings; the converted lists are discarded and the JSON
        // itself is kept.
        for (auto it = sets->begin(); it != sets->end(); ++it) texts(it.value(), "ruleSets");  // checks the shape
        config.ruleSets = *sets;
    }
    return config;
}

}  // namespace nimbra
