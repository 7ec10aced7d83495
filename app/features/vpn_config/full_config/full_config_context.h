#pragma once

#include "features/vpn_config/full_config_builder.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace nimbra {

class Logger;

namespace full_config {

// The selector every rule, group and DNS detour of the rewritten body goes through.
inline constexpr char kMainSelector[] = "mainSelector";

// What the sections of one rewrite share: the body being rewritten, the user's settings,
// what follows from them, and what earlier sections decided for later ones.
struct FullConfigContext {
    FullConfigContext(Json &rewritten, const FullConfigInputs &inputs, Logger &logger);

    Json &body;
    const FullConfigInputs &in;
    Logger &log;

    // Derived from the settings alone.
    QString urlOutbound;            // where the split-tunnelling hosts and categories go
    bool autoRouting = false;       // the standard preset of the catalogue, not a custom profile
    bool profileRuleSets = false;   // a profile that adds the whitelist or the RU-direct set
    QString resolverHost;           // the host of the user's resolver address
    bool resolverHostIsName = false;

    // Set by resolveSelectedServerCategory.
    std::optional<ServerRoutingCategory> category;
    // Set by addUserRouteRules: the route's "final" is the user's, not the selector.
    bool finalSet = false;
    // What goes direct (addUserRouteRules, addRuleSetsToRoute); their names must be
    // resolved outside the tunnel.
    QStringList directHosts;
    QStringList directTags;
    QStringList directApps;
    // Set by bindDirectTrafficResolver: which DNS server resolves the direct traffic.
    bool localDirect = false;
    bool osBootstrap = false;
    QString directResolver;

    void addDirectTag(const QString &tag);
};

// Small helpers over the body's JSON that several sections use.
QString quoted(const QString &text);
bool hasAction(const Json &rule, const char *action);
// Index of the first rule with the action, or -1.
int firstWithAction(const Json &rules, const char *action);
void insertAt(Json &rules, int index, Json rule);
bool hasServerTag(const Json &servers, const char *tag);

}  // namespace full_config
}  // namespace nimbra
