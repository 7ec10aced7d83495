#pragma once

#include "domain/json.h"

#include <QString>
#include <QStringList>

namespace nimbra {

// The routes of the compact configuration: hosts that go direct, are blocked, or go
// through the main selector.
struct Routes {
    QStringList direct;
    QStringList block;
    QStringList proxy;  // "mainSelector"

    bool operator==(const Routes &) const = default;
    Json toJson() const;  // {"direct", "block", "mainSelector"}
    // "direct" and "block" required, "mainSelector" defaults to empty.
    static Routes fromJson(const Json &json);
};

// The compact configuration the core expands itself: the servers as share links plus
// the user's DNS and routing choices.
struct OstrelConfig {
    QString remoteDns;
    Routes routes;
    QStringList outboundsLinks;
    QString logLevel;
    QString logsPath;
    QString directDns;
    QString tunImplementation;
    qint64 urlTestInterval = 0;
    QString clashApiToken;
    qint64 clashApiPort = 0;
    bool isMobile = false;
    QString ruleSetPath;
    Json ruleSets = Json::object();  // name → list of texts, in the template's order
    QString routingMode;

    bool operator==(const OstrelConfig &) const = default;
    // The keys in the order above.
    Json toJson() const;
    // Throws nimbra::Error (code jsonDecode) when a required key is missing or mistyped.
    static OstrelConfig fromJson(const Json &json);
};

}  // namespace nimbra
