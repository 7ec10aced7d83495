#pragma once

#include "dns_cache.h"
#include "dns_rules.h"
#include "outbound.h"

#include <singbox_config/validate.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace nimbra::ostrel {

// What tests turn; the defaults suit a running core.
struct DnsServiceTuning {
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(5);  // per exchange with a server
    DnsCache::Clock clock;  // steady_clock when empty
};

// The core's own DNS, built from the configuration's "dns" section: it answers the
// queries the TUN inbound hijacks and resolves names for the "resolve" action and for
// the core's own dials, through the section's servers and rules, never through the
// system's resolver. Lives on the I/O thread and must outlive the calls it serves.
class DnsService {
public:
    // `ruleSets` is route.rule_set, for DNS rules that name rule sets. Throws
    // std::runtime_error for a section it cannot build: a rule, "final" or resolver
    // naming an unknown server, a detour that does not exist.
    DnsService(const json &dnsSection, Outbounds &outbounds, const singbox_config::Options &options,
               const json &ruleSets = json::array(), DnsServiceTuning tuning = {});
    ~DnsService();
    DnsService(const DnsService &) = delete;
    DnsService &operator=(const DnsService &) = delete;

    // The response to a hijacked query, with the query's ID; SERVFAIL when every server
    // failed, nothing for a query that does not parse (it is dropped). Never throws.
    // The bytes must stay valid until it completes (co_await it at once).
    awaitable<std::vector<std::uint8_t>> exchange(std::span<const std::uint8_t> query, DnsQueryContext context);

    // The addresses of a name through the server `serverTag`, or through the rules when
    // it is empty. `strategy` as sing-box spells it ("prefer_ipv4", "prefer_ipv6",
    // "ipv4_only", "ipv6_only"; "" for the server's or the section's). An address
    // literal comes back as it is. Throws DialError when nothing resolves.
    // Taken by value: the call may be started from a temporary and awaited later.
    awaitable<std::vector<asio::ip::address>> lookup(std::string name, std::string serverTag, std::string strategy,
                                                     DnsQueryContext context = {});

    // Ends the pending exchanges; every later call fails (the configuration stops).
    void close();

    struct Server;

private:
    struct LookupPart;

    // The answer to a parsed query through the rules (or the server `forcedServer`),
    // falling through past servers that are unavailable or fail.
    awaitable<std::vector<std::uint8_t>> answer(const dns::Query &query, const std::vector<std::uint8_t> &bytes,
                                                const DnsQueryContext &context, const std::string &forcedServer,
                                                const std::string &forcedStrategy);
    awaitable<LookupPart> lookupType(const std::string &name, std::uint16_t type, const std::string &serverTag,
                                     const std::string &strategy, const DnsQueryContext &context);
    Server *find(const std::string &tag) const;
    void checkResolverChains();
    // One cache for all servers, or one per server with "independent_cache".
    DnsCache &cacheFor(const Server *server);

    std::vector<std::unique_ptr<Server>> servers_;
    std::map<std::string, Server *> byTag_;
    std::unique_ptr<Outbound> direct_;
    std::unique_ptr<DnsRules> rules_;
    Server *final_ = nullptr;
    std::string strategy_;
    bool disableCache_ = false;
    std::size_t cacheCapacity_ = 4096;
    DnsCache::Clock clock_;
    bool independentCache_ = false;
    std::map<const Server *, DnsCache> caches_;
    bool closed_ = false;
};

}  // namespace nimbra::ostrel
