#pragma once

#include "domain/json.h"
#include "domain/protocol_type.h"

#include <QList>
#include <QString>

#include <optional>

namespace nimbra {

// Every fromJson below throws nimbra::Error (code jsonDecode) on a missing or
// mistyped member; optional members may be missing or null.

// One connection entry: a share link, or an outbound object as compact JSON text
// (consumers tell them apart by a leading "{").
struct VpnConfigurationDetails {
    QString url;
    ProtocolType protocol = ProtocolType::vless;

    bool operator==(const VpnConfigurationDetails &) const = default;
    Json toJson() const;  // {"url", "protocol"}, the protocol by name
    static VpnConfigurationDetails fromJson(const Json &json);
};

struct RegionResponse {
    QString countryCode;  // two upper-case letters, or "unknown"
    QString flagImage;

    bool operator==(const RegionResponse &) const = default;
    Json toJson() const;  // {"countryCode", "flagImage"}
    static RegionResponse fromJson(const Json &json);
};

// A server. `ip` is its identifier (a hash, no address): favourites and the current
// server store it.
struct UserVpnConfiguration {
    QString ip;
    RegionResponse region;
    QList<VpnConfigurationDetails> configurations;
    QString title;
    QString rawTitle;
    std::optional<QString> countryName;
    QString description;
    bool isFavorite = false;

    bool operator==(const UserVpnConfiguration &) const = default;
    UserVpnConfiguration withFavorite(bool favorite) const;

    // Members in field order: "ip", "region", "configurations", "title", "rawTitle",
    // "countryName" (null when absent), "description", "isFavorite".
    Json toJson() const;
    static UserVpnConfiguration fromJson(const Json &json);
};

// The server union. It has a single variant, `user`; the JSON form is the variant's
// members followed by the discriminator "type": "user".
struct VpnConfiguration {
    UserVpnConfiguration user;

    VpnConfiguration() = default;
    VpnConfiguration(UserVpnConfiguration user) : user(std::move(user)) {}  // NOLINT: every server is this variant

    const QString &ip() const { return user.ip; }
    bool operator==(const VpnConfiguration &) const = default;
    Json toJson() const;
    // Fails unless "type" is "user".
    static VpnConfiguration fromJson(const Json &json);
};

// A server with its last measured delay, as the command channel reported it.
struct PingedVpnConfiguration {
    VpnConfiguration configuration;
    std::optional<QString> ping;
    std::optional<QString> pingMethod;

    bool operator==(const PingedVpnConfiguration &) const = default;
    Json toJson() const;  // {"configuration", "ping", "pingMethod"}, absent values as null
    static PingedVpnConfiguration fromJson(const Json &json);
};

}  // namespace nimbra
