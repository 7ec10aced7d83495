/*
 * Rewrites the body's inbound list for the chosen tunnel mode. Mixed inbounds are rebuilt on the
 * user's mixed port, and socks and http inbounds are bound to loopback. TUN inbounds are dropped
 * or patched through patchedTun, and other inbounds pass through unchanged. When the mode needs a
 * TUN device or the system proxy and the body has none, one is built from defaults and patched the
 * same way. The new list replaces the old one in a single assignment at the end.
 */
#include "features/vpn_config/full_config/full_config_sections.h"

#include "core/logger/logger.h"

namespace nimbra::full_config {

namespace {

// Private, link-local, multicast and broadcast IPv4 ranges, kept off the tunnel when local access
// is allowed.
const QStringList kLocalIpv4Ranges{"10.0.0.0/8",      "172.16.0.0/12", "192.168.0.0/16",
                                   "169.254.0.0/16",  "224.0.0.0/4",   "255.255.255.255/32"};
const QStringList kLocalIpv6Ranges{"fc00::/7", "fe80::/10", "ff00::/8"};

// A TUN inbound as the client runs it: our device name and MTU, the gVisor stack, no
// IPv6 address without IPv6, and the local network kept off the tunnel when allowed.
Json patchedTun(FullConfigContext &context, const Json &inbound, bool ipv6) {
    const FullConfigInputs &in = context.in;
    Logger &log = context.log;
    Json copy = inbound;
    // These keys are removed so none of the subscription's values for them remain; interface_name
    // is then set anew below.
    for (const char *key : {"interface_name", "platform", "gso", "gso_max_size", "override_android_vpn", "auto_detect_interface"}) {
        copy.erase(key);
    }
    copy["stack"] = "gvisor";
    if (!ipv6 && copy.contains("address") && copy["address"].is_array()) {
        Json kept = Json::array();
        for (const auto &address : copy["address"]) {
            if (!(address.is_string() && address.get<std::string>().find(':') != std::string::npos)) kept.push_back(address);
        }
        if (kept.size() != copy["address"].size()) {
            log.info(QStringLiteral("Tun patched: stripped IPv6 address(es) from tun inbound"));
        }
        copy["address"] = std::move(kept);
    }
    copy["interface_name"] = "nimbra-tun";
    copy["mtu"] = 1400;
    if (in.allowLocal) {
        copy["inet4_route_exclude_address"] = toJsonArray(kLocalIpv4Ranges);
        // The IPv6 ranges are excluded only when IPv6 is kept; otherwise the tunnel has no IPv6
        // address to route.
        if (ipv6) copy["inet6_route_exclude_address"] = toJsonArray(kLocalIpv6Ranges);
        log.info(QStringLiteral("Tun patched: local network kept off the tunnel (") +
                 kLocalIpv4Ranges.join(QStringLiteral(", ")) + QLatin1Char(')'));
    }
    return copy;
}

}  // namespace

void applyTunnelModeToInbounds(FullConfigContext &context) {
    const FullConfigInputs &in = context.in;
    Json &body = context.body;
    Logger &log = context.log;
    auto inbounds = body.find("inbounds");
    if (inbounds == body.end() || !inbounds->is_array()) {
        // A body without inbounds would connect with nothing capturing traffic.
        if (!usesTun(in.tunnelMode)) return;
        body["inbounds"] = Json::array();
        inbounds = body.find("inbounds");
    }
    // IPv6 stays only with a real IPv6 connection and a strategy other than ipv4_only. A missing
    // strategy compares unequal, so it allows IPv6.
    const bool ipv6 = in.hasRealIpv6 && in.strategy != QStringLiteral("ipv4_only");
    Json patched = Json::array();
    bool hasMixed = false;
    bool hasTun = false;
    for (const auto &inbound : *inbounds) {
        const QString type = jsonString(inbound, "type").value_or(QString());
        if (type == QLatin1String("mixed")) {
            patched.push_back(patchedMixedInbound(inbound, in.mixedPort));
            log.info(QStringLiteral("Inbound patched: mixed-in listens on %1").arg(in.mixedPort));
            hasMixed = true;
        } else if (type == QLatin1String("tun")) {
            // In a mode without TUN, a tun inbound of the body is removed rather than patched.
            if (!usesTun(in.tunnelMode)) {
                log.info(QStringLiteral("Inbound dropped: tun is off in ") + key(in.tunnelMode));
                continue;
            }
            patched.push_back(patchedTun(context, inbound, ipv6));
            hasTun = true;
        } else if (type == QLatin1String("socks") || type == QLatin1String("http")) {
            // Another local proxy of the body: as the mixed one, never for the network.
            Json copy = inbound;
            copy["listen"] = "127.0.0.1";
            patched.push_back(std::move(copy));
        } else {
            patched.push_back(inbound);
        }
    }
    if (usesTun(in.tunnelMode) && !hasTun) {
        // The mode asks for the tunnel: without a device "Connected" would capture nothing.
        Json tun = {{"type", "tun"}, {"tag", "tun-in"}, {"address", Json::array({"172.19.0.1/30"})},
                    {"auto_route", true}, {"strict_route", true}};
        if (ipv6) tun["address"].push_back("fdfe:dcba:9876::1/126");
        patched.push_back(patchedTun(context, tun, ipv6));
        log.info(QStringLiteral("Inbound added: tun-in on nimbra-tun (the configuration had no tun inbound)"));
    }
    // System-proxy modes need the mixed listener, so one is created only when no mixed inbound was
    // seen.
    if (usesSystemProxy(in.tunnelMode) && !hasMixed) {
        patched.push_back(patchedMixedInbound(Json{{"type", "mixed"}, {"tag", "mixed-in"}}, in.mixedPort));
        log.info(QStringLiteral("Inbound added: mixed-in on %1").arg(in.mixedPort));
    }
    *inbounds = std::move(patched);
}

}  // namespace nimbra::full_config
