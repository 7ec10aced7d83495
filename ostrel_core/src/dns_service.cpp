/*
 * The core's DNS answers hijacked queries and resolves names, using the servers and rules of the
 * "dns" section. The constructor parses every server and binds its detour and its address
 * resolver. It builds a transport only for usable servers, then removes resolver loops, and
 * finally builds the rules and the final server. exchange parses a query and hands it to answer.
 * answer walks the rules in order and falls through past servers that are missing, unusable,
 * already tried or failing, ending at the final server. It applies the cache, the TTL rewrites and
 * the address strategy on the way. lookup issues A and AAAA queries through answer with a forced
 * server. close sets closed_, which makes pending and later calls give up.
 */
#include "dns_service.h"

#include "dns_message.h"
#include "dns_server_config.h"
#include "dns_transport.h"
#include "domain_matcher.h"
#include "log.h"

#include <algorithm>
#include <set>

namespace nimbra::ostrel {

// Owned by servers_ and reached by tag through byTag_. `transport` stays null for unserved kinds,
// for entries with a problem, and for servers on a resolver loop.
struct DnsService::Server {
    DnsServerConfig config;
    std::string resolver;  // the tag that resolves its host name, when it has one
    std::unique_ptr<DnsTransport> transport;  // none when it cannot be used
    bool failing = false;  // a failure was logged and no answer came since
};

// The outcome of one A or AAAA query, used by lookup. `failure` explains why it yielded nothing.
struct DnsService::LookupPart {
    std::vector<asio::ip::address> addresses;
    std::string failure;
};

namespace {

using Bytes = std::vector<std::uint8_t>;

enum class Strategy { AsIs, PreferIpv4, PreferIpv6, Ipv4Only, Ipv6Only };

// Empty or unknown text means AsIs, so both address types are asked and kept in their answer
// order.
Strategy strategyFrom(const std::string &text) {
    if (text == "prefer_ipv4") return Strategy::PreferIpv4;
    if (text == "prefer_ipv6") return Strategy::PreferIpv6;
    if (text == "ipv4_only") return Strategy::Ipv4Only;
    if (text == "ipv6_only") return Strategy::Ipv6Only;
    return Strategy::AsIs;
}

// The first strategy that is set.
std::string firstSet(std::initializer_list<const std::string *> choices) {
    // Earlier choices win. If every choice is empty, the result is empty, which strategyFrom reads
    // as AsIs.
    for (const std::string *choice : choices) {
        if (!choice->empty()) return *choice;
    }
    return {};
}

// An address query the strategy rules out is answered with an empty success.
bool filteredOut(std::uint16_t type, Strategy strategy) {
    // For example, an AAAA query under ipv4_only is answered empty without asking a server. The
    // prefer strategies never filter.
    return (type == dns::kTypeAaaa && strategy == Strategy::Ipv4Only) || (type == dns::kTypeA && strategy == Strategy::Ipv6Only);
}

// Only non-zero rcodes reach here; codes without a name show their number, such as "rcode 9".
std::string rcodeText(std::uint8_t rcode) {
    switch (rcode) {
        case 1: return "format error";
        case 2: return "server failure";
        case 3: return "no such name";
        case 4: return "not implemented";
        case 5: return "refused";
        default: return "rcode " + std::to_string(rcode);
    }
}

}  // namespace

DnsService::DnsService(const json &dnsSection, Outbounds &outbounds, const singbox_config::Options &options, const json &ruleSets,
                       DnsServiceTuning tuning)
    : direct_(makeOutbound(json{{"type", "direct"}}, "direct")), clock_(tuning.clock) {
    // A missing or non-object section is read as empty, which yields one "local" server, no rules
    // and the default flags.
    const json section = dnsSection.is_object() ? dnsSection : json::object();
    json entries = section.value("servers", json::array());
    // Without servers, names go to the system's DNS servers, as sing-box does.
    if (!entries.is_array() || entries.empty()) entries = json::array({{{"tag", "local"}, {"type", "local"}}});
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto server = std::make_unique<Server>();
        // A non-object entry is parsed as {}, which gives tag "dns-server-<i>" and kind "(none)".
        // It is then warned about as unserved.
        server->config = parseDnsServer(entries[i].is_object() ? entries[i] : json::object(), i);
        // std::map::emplace keeps an existing key, so with duplicate tags the first server owns
        // the tag.
        byTag_.emplace(server->config.tag, server.get());
        servers_.push_back(std::move(server));
    }
    // Safe to take front(): the fallback above guarantees at least one server. This first server
    // is the default resolver and the default final.
    const std::string defaultTag = servers_.front()->config.tag;
    for (std::size_t i = 0; i < servers_.size(); ++i) {
        Server &server = *servers_[i];
        const DnsServerConfig &config = server.config;
        const std::string place = "dns.servers[" + std::to_string(i) + "]";
        Outbound *outbound = direct_.get();
        if (!config.detour.empty()) {
            outbound = outbounds.find(config.detour);
            if (!outbound) throw std::runtime_error(place + ": detour \"" + config.detour + "\" does not exist");
        }
        // The resolver is checked even for servers that get no transport, so a bad resolver tag
        // fails the whole section.
        if (config.needsResolver()) {
            server.resolver = config.resolver.empty() ? defaultTag : config.resolver;
            if (!find(server.resolver)) throw std::runtime_error(place + ": resolver \"" + server.resolver + "\" does not exist");
        }
        // A server skipped here keeps a null transport, and answer passes over it to the next
        // rule.
        if (!config.served()) {
            logWarn("dns: server \"" + config.tag + "\" (" + config.kind + ") is not served by this core; its rules fall through");
            continue;
        }
        if (!config.problem.empty()) {
            logWarn("dns: server \"" + config.tag + "\" cannot be used: " + config.problem + "; its rules fall through");
            continue;
        }
        DnsDialer dialer;
        dialer.outbound = outbound;
        dialer.timeout = tuning.timeout;
        // The server resolves its own host through `lookup`, forced to its resolver server. That
        // call can re-enter this service, which is why loops are removed below.
        dialer.resolve = [this, tag = server.resolver, strategy = config.resolverStrategy](const std::string &host) {
            return lookup(host, tag, strategy);
        };
        server.transport = makeDnsTransport(config, std::move(dialer));
    }
    // Must run after the transports are built, because it resets the transports of the servers it
    // drops.
    checkResolverChains();

    // The callback lets the rules check that the server tags they name exist.
    rules_ = std::make_unique<DnsRules>(section.value("rules", json::array()), ruleSets, options,
                                        [this](const std::string &tag) { return find(tag) != nullptr; });
    const std::string finalTag = textOf(section, "final");
    final_ = finalTag.empty() ? servers_.front().get() : find(finalTag);
    if (!final_) throw std::runtime_error("dns.final: server \"" + finalTag + "\" does not exist");
    strategy_ = textOf(section, "strategy");
    disableCache_ = flagOf(section, "disable_cache");
    independentCache_ = flagOf(section, "independent_cache");
    if (const auto it = section.find("cache_capacity"); it != section.end() && it->is_number_integer()) {
        // The capacity is clamped: 100 becomes 1024, and 5000000 becomes 1048576. A value that is
        // not an integer keeps 4096.
        cacheCapacity_ = static_cast<std::size_t>(std::clamp<long long>(it->get<long long>(), 1024, 1 << 20));
    }
}

DnsService::~DnsService() = default;

DnsService::Server *DnsService::find(const std::string &tag) const {
    const auto it = byTag_.find(tag);
    return it == byTag_.end() ? nullptr : it->second;
}

// A server whose name is resolved by a server whose name is resolved by the first one
// would ask itself for ever: every server on such a ring is left out, the ring named once.
void DnsService::checkResolverChains() {
    // The walk follows resolver tags from each server and stops at a server without one. On a
    // repeat, only the part of the path from the repeated server onward is the ring. For A→B→C→B
    // the path is [A,B,C], the ring is B and C, and A keeps its transport. `reported` stops a
    // second start from logging the same ring again.
    std::set<const Server *> reported;
    for (const auto &start : servers_) {
        if (start->resolver.empty() || reported.count(start.get())) continue;
        std::vector<Server *> path = {start.get()};
        for (Server *next = find(start->resolver); next; next = next->resolver.empty() ? nullptr : find(next->resolver)) {
            const auto ring = std::find(path.begin(), path.end(), next);
            if (ring == path.end()) {
                path.push_back(next);
                continue;
            }
            std::string chain;
            bool fresh = false;
            for (auto it = ring; it != path.end(); ++it) {
                chain += "\"" + (*it)->config.tag + "\" -> ";
                // The insert comes before the `||`, so every ring member is recorded even after
                // `fresh` is already true.
                fresh = reported.insert(*it).second || fresh;
                (*it)->transport.reset();
            }
            if (fresh) logError("dns: servers " + chain + "\"" + next->config.tag + "\" cannot be used: their address resolvers form a loop");
            break;
        }
    }
}

DnsCache &DnsService::cacheFor(const Server *server) {
    // The key nullptr holds the shared cache. try_emplace builds a cache on first use, with the
    // section's capacity and clock.
    return caches_.try_emplace(independentCache_ ? server : nullptr, cacheCapacity_, clock_).first->second;
}

awaitable<std::vector<std::uint8_t>> DnsService::exchange(std::span<const std::uint8_t> query, DnsQueryContext context) {
    // The coroutine copies the span, so `answer` and the transports work on bytes it owns.
    const Bytes bytes(query.begin(), query.end());
    const auto parsed = dns::parseQuery(bytes);
    if (!parsed) {
        logDebug("dns: dropped a query that does not parse (" + std::to_string(bytes.size()) + " bytes)");
        // An empty response means the query is dropped: nothing is sent back.
        co_return Bytes();
    }
    // Only standard queries (opcode 0) are forwarded; anything else is answered NOTIMP.
    if (parsed->opcode() != 0) co_return dns::buildAnswer(*parsed, dns::Rcode::NotImplemented);
    // Named rather than temporaries of the co_await, which GCC 12 mishandles.
    const std::string byRules, noStrategy;
    try {
        // The empty server and strategy let the rules decide; a thrown error becomes SERVFAIL
        // below.
        co_return co_await answer(*parsed, bytes, context, byRules, noStrategy);
    } catch (const std::exception &error) {
        logWarn(std::string("dns: query ") + parsed->question.name + " failed: " + error.what());
    }
    co_return dns::buildAnswer(*parsed, dns::Rcode::ServerFailure);
}

awaitable<std::vector<std::uint8_t>> DnsService::answer(const dns::Query &query, const Bytes &bytes, const DnsQueryContext &context,
                                                        const std::string &forcedServer, const std::string &forcedStrategy) {
    const dns::Question &question = query.question;
    const std::string asked = (question.name.empty() ? std::string(".") : question.name) + " " + dns::typeName(question.type);
    const DnsRuleInput input{question.name, question.type, context};
    // Each server is asked at most once per query, so a rule and the final that name the same
    // server do not ask it twice.
    std::set<Server *> tried;
    // route-options rules set these for the rules after them.
    bool optionsDisableCache = false;
    std::optional<std::uint32_t> optionsTtl;
    std::string optionsStrategy;
    // The rule index to resume matching from after a rule's server fell through.
    std::size_t from = 0;
    bool last = false;
    while (!last && !closed_) {
        Server *server = nullptr;
        std::string via;
        // Each pass starts from the section flag and from what route-options rules have collected
        // so far. Settings from a routing rule apply only to its own server.
        bool disableCache = disableCache_ || optionsDisableCache;
        std::optional<std::uint32_t> rewriteTtl = optionsTtl;
        std::string ruleStrategy = optionsStrategy;
        if (!forcedServer.empty()) {
            server = find(forcedServer);
            via = "by name";
            last = true;
            // Only lookup forces a server. An unknown tag throws, and lookupType turns that into
            // its failure text.
            if (!server) throw DialError("DNS server \"" + forcedServer + "\" does not exist");
        } else if (const auto index = rules_->match(input, from)) {
            const DnsRuleAction &action = rules_->action(*index);
            from = *index + 1;
            via = "rule " + std::to_string(*index);
            if (action.kind == DnsRuleAction::Kind::Reject || action.kind == DnsRuleAction::Kind::Drop) {
                logDebug("dns: query " + asked + " rejected (" + via + ")");
                // Drop returns no bytes, which exchange passes on as silence and lookupType
                // reports as "dropped by the rules". Reject returns REFUSED.
                co_return action.kind == DnsRuleAction::Kind::Drop ? Bytes() : dns::buildAnswer(query, dns::Rcode::Refused);
            }
            if (action.disableCache) (action.kind == DnsRuleAction::Kind::RouteOptions ? optionsDisableCache : disableCache) = true;
            if (action.rewriteTtl) (action.kind == DnsRuleAction::Kind::RouteOptions ? optionsTtl : rewriteTtl) = action.rewriteTtl;
            if (!action.strategy.empty()) (action.kind == DnsRuleAction::Kind::RouteOptions ? optionsStrategy : ruleStrategy) = action.strategy;
            // A route-options rule picks no server; matching continues with the next rule.
            if (action.kind == DnsRuleAction::Kind::RouteOptions) continue;
            server = find(action.server);
        } else {
            server = final_;
            via = "final";
            last = true;
        }
        // The final server counts too: if an earlier rule already tried it, the loop ends and the
        // query gets SERVFAIL.
        if (!server || !server->transport || !tried.insert(server).second) {
            if (server && !server->transport) logDebug("dns: query " + asked + ": server \"" + server->config.tag + "\" (" + via + ") is unavailable");
            continue;
        }
        // The strategy comes from, in order, the forced strategy, the rule's, the server's and the
        // section's.
        const Strategy strategy = strategyFrom(firstSet({&forcedStrategy, &ruleStrategy, &server->config.strategy, &strategy_}));
        if (filteredOut(question.type, strategy)) {
            logDebug("dns: query " + asked + " answered empty by the strategy of " + via);
            co_return dns::buildAnswer(query, dns::Rcode::NoError);
        }
        logDebug("dns: query " + asked + " via " + server->config.tag + " (" + via + ")");
        if (!disableCache) {
            if (auto cached = cacheFor(server).find(question, query.id)) {
                // The TTL is rewritten on the copy being served, so the cached entry keeps the
                // server's TTLs.
                if (rewriteTtl) dns::rewriteTtls(*cached, [&](std::uint32_t) { return *rewriteTtl; });
                co_return std::move(*cached);
            }
        }
        Bytes response;
        std::string failure;
        try {
            response = co_await server->transport->exchange(bytes);
            // A response that does not parse counts as a failure and falls through, just like an
            // error.
            if (!dns::parseResponse(response)) failure = "the answer does not parse";
        } catch (const std::exception &error) {
            failure = error.what();
        }
        // Once close() has run, the response is discarded, and the loop ends with SERVFAIL.
        if (closed_) break;
        if (!failure.empty()) {
            // Logged once for a server that keeps failing; the next answer resets it.
            const std::string text = "dns: server \"" + server->config.tag + "\" (" + via + ") failed for " + asked + ": " + failure +
                                     (last ? "" : "; falling through");
            if (!server->failing) logWarn(text);
            else logDebug(text);
            server->failing = true;
            continue;
        }
        if (server->failing) logInfo("dns: server \"" + server->config.tag + "\" answers again");
        server->failing = false;
        // The cache is stored before the TTL rewrite, so each hit applies the rewrite of whichever
        // rule serves it.
        if (!disableCache) cacheFor(server).store(question, response);
        if (rewriteTtl) dns::rewriteTtls(response, [&](std::uint32_t) { return *rewriteTtl; });
        // The caller's query ID is put on the response before it is returned.
        dns::setId(response, query.id);
        co_return response;
    }
    logDebug("dns: no server answered " + asked);
    co_return dns::buildAnswer(query, dns::Rcode::ServerFailure);
}

awaitable<DnsService::LookupPart> DnsService::lookupType(const std::string &name, std::uint16_t type, const std::string &serverTag,
                                                         const std::string &strategy, const DnsQueryContext &context) {
    LookupPart part;
    try {
        const Bytes bytes = dns::buildQuery(name, type);
        // The query was just built by buildQuery, so parseQuery is relied on to succeed here.
        const dns::Query query = *dns::parseQuery(bytes);
        const Bytes response = co_await answer(query, bytes, context, serverTag, strategy);
        const auto parsed = dns::parseResponse(response);
        if (!parsed) {
            // Addresses are still collected when the rcode is non-zero, but the failure text is
            // kept for lookup's error.
            part.failure = response.empty() ? "dropped by the rules" : "the answer does not parse";
        } else if (parsed->rcode() != 0) {
            part.failure = rcodeText(parsed->rcode());
        }
        if (parsed) {
            for (const auto &address : parsed->addresses) {
                // Only addresses of the asked family are kept, so an A answer contributes IPv4
                // addresses only.
                if (address.is_v4() == (type == dns::kTypeA)) part.addresses.push_back(address);
            }
        }
    } catch (const std::invalid_argument &) {
        part.failure = "not a host name";
    } catch (const std::exception &error) {
        part.failure = error.what();
    }
    co_return part;
}

awaitable<std::vector<asio::ip::address>> DnsService::lookup(std::string name, std::string serverTag, std::string strategy,
                                                              DnsQueryContext context) {
    // An address literal comes back at once, even after close().
    if (const auto literal = Destination{name, 0}.address()) co_return std::vector<asio::ip::address>{*literal};
    if (closed_) throw DialError("cannot resolve " + name + ": DNS is stopped");
    const Server *server = serverTag.empty() ? nullptr : find(serverTag);
    if (!serverTag.empty() && !server) throw DialError("cannot resolve " + name + ": DNS server \"" + serverTag + "\" does not exist");
    const std::string none;
    // Unlike answer, rule strategies are not consulted here. They still apply inside answer, below
    // the passed strategy.
    const Strategy chosen = strategyFrom(firstSet({&strategy, server ? &server->config.strategy : &none, &strategy_}));
    const std::string host = normalizedDomain(name);
    LookupPart v4, v6;
    if (chosen == Strategy::Ipv4Only) {
        v4 = co_await lookupType(host, dns::kTypeA, serverTag, strategy, context);
    } else if (chosen == Strategy::Ipv6Only) {
        v6 = co_await lookupType(host, dns::kTypeAaaa, serverTag, strategy, context);
    } else {
        // Both queries run at once. lookupType catches every exception, so the && waits for both
        // results instead of cancelling one.
        auto both = co_await (lookupType(host, dns::kTypeA, serverTag, strategy, context) &&
                              lookupType(host, dns::kTypeAaaa, serverTag, strategy, context));
        v4 = std::move(std::get<0>(both));
        v6 = std::move(std::get<1>(both));
    }
    std::vector<asio::ip::address> addresses;
    // Only prefer_ipv6 puts IPv6 first; every other strategy lists IPv4 first.
    const bool v6First = chosen == Strategy::PreferIpv6;
    for (const LookupPart *part : {v6First ? &v6 : &v4, v6First ? &v4 : &v6}) {
        addresses.insert(addresses.end(), part->addresses.begin(), part->addresses.end());
    }
    if (addresses.empty()) {
        // The A failure is reported first. If the A query returned an empty success and AAAA got
        // "no such name", the error reads "no such name".
        const std::string failure = !v4.failure.empty() ? v4.failure : !v6.failure.empty() ? v6.failure : "no address";
        throw DialError("cannot resolve " + name + ": " + failure);
    }
    std::string list;
    for (const auto &address : addresses) list += (list.empty() ? "" : ", ") + address.to_string();
    logDebug("dns: lookup " + host + (serverTag.empty() ? "" : " via " + serverTag) + ": " + list);
    co_return addresses;
}

void DnsService::close() {
    // Setting closed_ first makes the answer loops stop after their current exchange. Closing the
    // transports then ends those exchanges.
    closed_ = true;
    for (const auto &server : servers_) {
        if (server->transport) server->transport->close();
    }
    caches_.clear();
}

}  // namespace nimbra::ostrel
