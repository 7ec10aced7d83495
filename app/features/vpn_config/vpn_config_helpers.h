#pragma once

#include "domain/json.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace nimbra {

// Whether a configuration text is a complete configuration (or an outbound object)
// rather than a share link: its first non-blank character is "{".
bool isCompleteConfiguration(const QString &text);

// Paths written into a core configuration: relative to the base directory when inside
// it, always with forward slashes.
QString singboxPath(QString base, QString path);

// The outbound tag of a configuration entry: the "tag" (else "type") of an outbound
// object written as JSON, or the percent-decoded fragment of a share link.
std::optional<QString> tagFromUrl(const QString &text);

// An IPv4 literal (four groups of digits) or an IPv6 literal, as a URI host.
bool isIpAddress(const QString &text);

// Whether some interface other than our own TUN has a global IPv6 address. Failures
// are logged through `warn` and read as false.
bool hasRealIpv6(const std::function<void(const QString &)> &warn = {});

// The mixed inbound as the core must run it: on the given port, on loopback only, and
// never setting the system proxy itself.
Json patchedMixedInbound(const Json &inbound, int port);

// "12h" → 12 hours; anything else (or nothing) → 24 hours.
std::chrono::hours parseUpdateInterval(const std::optional<QString> &text);

// Where the selected server and the alphabetical divider sit among the outbounds.
struct OutboundLocation {
    std::optional<int> dividerIndex;
    std::optional<int> selectedIndex;
};
OutboundLocation locateInOutbounds(const Json &outbounds, const std::optional<QString> &selectedTag);

// How auto routing treats the selected server.
enum class ServerRoutingCategory { ruServer, unrouted, lte, ruDirect };
QString categoryName(ServerRoutingCategory category);
ServerRoutingCategory resolveServerRoutingCategory(const QString &countryCode, std::optional<int> dividerIndex,
                                                   const QString &title, std::optional<int> selectedIndex);

// A copy of a configuration for the log: the control-interface secret and every
// credential (passwords, user ids, private and pre-shared keys, at any depth) masked.
Json maskedConfigForLog(const Json &config);

}  // namespace nimbra
