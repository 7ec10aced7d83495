/*
 * Builds the shared state of one rewrite. The constructor derives the routing flags and the
 * resolver's host from the inputs once. The free helpers search and edit the rule and server
 * arrays of the JSON body for the sections that run after it.
 */
#include "features/vpn_config/full_config/full_config_context.h"

#include "core/utils/uri.h"

#include <QRegularExpression>

#include <algorithm>

namespace nimbra::full_config {

FullConfigContext::FullConfigContext(Json &rewritten, const FullConfigInputs &inputs, Logger &logger)
    : body(rewritten), in(inputs), log(logger) {
    // Split-tunnelling hosts go through the selector in include mode, and direct in any other
    // mode.
    urlOutbound = in.urlMode == PerAppProxyMode::include ? QStringLiteral("mainSelector") : QStringLiteral("direct");
    autoRouting = in.preset == ServerPreset::standard && !in.isCustom;
    // Profile rule sets only count when auto routing is off; with auto routing, the server's
    // category picks the sets instead.
    profileRuleSets = !autoRouting && (in.includesWhitelist || in.includesRuDirect);
    if (const auto uri = Uri::parse(in.resolver.address)) resolverHost = uri->host;
    static const QRegularExpression ipv4(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+$"));
    resolverHostIsName = !resolverHost.isEmpty() && !ipv4.match(resolverHost).hasMatch();
}

void FullConfigContext::addDirectTag(const QString &tag) {
    // Keeps the list free of duplicates, so a tag added by two sections is listed once.
    if (!directTags.contains(tag)) directTags.append(tag);
}

QString quoted(const QString &text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

bool hasAction(const Json &rule, const char *action) {
    const auto value = jsonString(rule, "action");
    return value && *value == QLatin1String(action);
}

int firstWithAction(const Json &rules, const char *action) {
    for (size_t i = 0; i < rules.size(); ++i) {
        if (hasAction(rules[i], action)) return static_cast<int>(i);
    }
    return -1;
}

void insertAt(Json &rules, int index, Json rule) { rules.insert(rules.begin() + index, std::move(rule)); }

bool hasServerTag(const Json &servers, const char *tag) {
    return std::any_of(servers.begin(), servers.end(), [&](const Json &server) {
        const auto value = jsonString(server, "tag");
        return value && *value == QLatin1String(tag);
    });
}

}  // namespace nimbra::full_config
