#pragma once

#include "features/vpn_config/full_config/full_config_context.h"

#include <QCoro/QCoroTask>

// The sections of the rewrite, in the order FullConfigBuilder runs them; each sees the
// changes and the decisions of the ones before it.
namespace nimbra::full_config {

// Auto routing only: how the selected server is routed (Russian, LTE, RU-direct or
// unrouted), from its country and its place among the subscription's outbounds.
void resolveSelectedServerCategory(FullConfigContext &context);

// Route rules (route_user_rules.cpp): the subscription's own domain and rule-set rules
// give way to the user's; then the block list, the applications, the split-tunnelling
// hosts and the site categories become rules around the subscription's sniff rule.
void stripSubscriptionDomainRules(FullConfigContext &context);
void addUserRouteRules(FullConfigContext &context);

// The subscription's selector becomes "mainSelector", with the selected server first and
// as its default; every reference to its old tag follows.
void adoptMainSelector(FullConfigContext &context);

// The local control interface (clash_api) on our port and secret, and the cache file
// under the base directory.
void configureControlInterface(FullConfigContext &context);

// The core's log goes to singbox.log in the base directory.
void redirectCoreLog(FullConfigContext &context);

// The inbounds the tunnel mode asks for: the TUN device and/or the mixed proxy on
// loopback, made if the body has none.
void applyTunnelModeToInbounds(FullConfigContext &context);

// The preset and category rule sets, remote rule sets made local, rules of missing sets
// dropped, the IP-check domains kept on the VPN, "final", the strategy's resolve rule and
// the local-network block.
QCoro::Task<> addRuleSetsToRoute(FullConfigContext &context, const RemoteRuleSetResolver &remoteRuleSets);

// Picks the DNS server for the traffic that goes direct and binds it: resolve rules
// before the route's first resolve rule, and the direct outbounds' domain resolver.
void bindDirectTrafficResolver(FullConfigContext &context);

// The DNS section: the user's resolver, the bootstrap, proxy and block servers, the
// direct hosts' rules, fake IPs bypassed, and the strategy.
void rewriteDnsSection(FullConfigContext &context);

// The strategy on the proxy outbounds, and urltest groups that drop connections of a
// server they leave.
void tuneOutbounds(FullConfigContext &context);

}  // namespace nimbra::full_config
