#pragma once

#include "core/preferences/dns_settings.h"
#include "core/preferences/routing_settings.h"
#include "domain/json.h"
#include "domain/vpn_configuration.h"
#include "features/vpn_config/vpn_config_helpers.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

class Logger;

// Everything the rewrite of a subscription's own configuration depends on, gathered
// beforehand so that the rewrite itself is a deterministic function of its inputs.
struct FullConfigInputs {
    QString base;                  // the base directory
    QStringList hosts;             // active split-tunnelling hosts
    PerAppProxyMode urlMode = PerAppProxyMode::exclude;
    QStringList blockedHosts;      // empty while the block list is off
    QStringList applications;
    PerAppProxyMode appMode = PerAppProxyMode::exclude;
    QStringList siteCategories;
    QString ruleSetDir;            // base + "/srs"
    std::optional<QString> strategy;  // the core's strategy value; none for auto
    ServerPreset preset = ServerPreset::standard;
    bool isCustom = false;
    bool includesWhitelist = false;
    bool includesRuDirect = false;
    bool encrypt = false;
    bool allowLocal = true;
    ActiveDns resolver;
    std::optional<VpnConfiguration> selectedServer;
    std::optional<QString> clashApiToken;
    std::optional<QString> clashApiPort;
    int mixedPort = 16757;
    TunnelMode tunnelMode = TunnelMode::tun;
    bool hasRealIpv6 = false;
};

// Turns the remote entries of a "rule_set" list into local ones (see RemoteRuleSets).
using RemoteRuleSetResolver = std::function<QCoro::Task<Json>(Json entries, QString base)>;

// Rewrites a subscription's complete core configuration to the user's settings: route
// rules, the main selector, the control interface, the log, the inbounds, the preset and
// remote rule sets, DNS, and the outbounds, in that order; each step sees the changes
// of the earlier ones (the steps are in full_config/, listed in full_config_sections.h).
// Throws on a body it cannot work with, and for an empty base directory.
class FullConfigBuilder {
public:
    FullConfigBuilder(std::shared_ptr<Logger> logger, RemoteRuleSetResolver remoteRuleSets);

    QCoro::Task<Json> build(Json body, FullConfigInputs inputs);

private:
    std::shared_ptr<Logger> logger_;
    RemoteRuleSetResolver remoteRuleSets_;
};

}  // namespace nimbra
