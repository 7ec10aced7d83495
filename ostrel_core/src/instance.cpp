/*
 * Runs one started configuration. The constructor builds the outbounds, the router and the shared
 * forwarding context, plus a DNS service when a DNS section exists; the context's hooks reach that
 * service only through weak pointers. start opens the proxy inbounds, awaits each TUN inbound in
 * turn, stops everything if one fails, and only then spawns one URL test loop per urltest group.
 * stop closes DNS, drops the global host lookup and signals the stop source that ends those loops.
 */
#include "instance.h"

#include "dns_service.h"
#include "log.h"
#include "mixed_inbound.h"
#include "probe.h"
#include "tun_inbound.h"

namespace nimbra::ostrel {

namespace {

// Until the configuration's own DNS serves the resolve action, names go to the system's resolver.
awaitable<std::vector<asio::ip::address>> systemLookup(const std::string &name, const std::string &, const std::string &) {
    // The server and strategy arguments are ignored, and a resolve error gives an empty list
    // rather than an exception.
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [error, results] = co_await resolver.async_resolve(name, "0", noThrow);
    std::vector<asio::ip::address> addresses;
    if (!error) {
        for (const auto &entry : results) addresses.push_back(entry.endpoint().address());
    }
    co_return addresses;
}

}  // namespace

Instance::Instance(asio::io_context &io, const json &config, const singbox_config::Options &options, Traffic &traffic,
                   LostHandler lost)
    : io_(io), config_(config), lost_(std::move(lost)) {
    auto outbounds = std::make_unique<Outbounds>(config.value("outbounds", json::array()));
    auto router = std::make_unique<Router>(config.value("route", json::object()), *outbounds, options);
    // The router was built from *outbounds; moving the unique pointer into the context leaves that
    // object at the same address.
    context_ = std::make_shared<ForwardContext>(std::move(outbounds), std::move(router), traffic);
    context_->lookup = systemLookup;
    if (const auto section = config.find("dns"); section != config.end() && section->is_object()) {
        const json route = config.value("route", json::object());
        // DNS rules get the route section's rule_set list.
        dns_ = std::make_shared<DnsService>(*section, *context_->outbounds, options, route.value("rule_set", json::array()));
        // The coroutines hold the service, so a query in flight outlives a stop safely.
        std::weak_ptr<DnsService> weak = dns_;
        context_->lookup = [weak](const std::string &name, const std::string &server,
                                  const std::string &strategy) -> awaitable<std::vector<asio::ip::address>> {
            auto dns = weak.lock();
            if (!dns) throw DialError("the configuration has stopped");
            // Named: GCC 12 frees a defaulted argument's temporary wrongly inside co_await.
            const DnsQueryContext context;
            co_return co_await dns->lookup(name, server, strategy, context);
        };
        context_->exchangeDns = [weak](std::vector<std::uint8_t> query, std::string inbound) -> awaitable<std::vector<std::uint8_t>> {
            auto dns = weak.lock();
            // Unlike lookup, an exchange after the service is gone returns an empty message
            // instead of throwing.
            if (!dns) co_return std::vector<std::uint8_t>();
            DnsQueryContext context;
            context.inbound = std::move(inbound);
            co_return co_await dns->exchange(query, context);
        };
    }
}

Instance::~Instance() = default;

awaitable<void> Instance::start() {
    // Held across every suspension and copied into each URL test loop, so the instance lives while
    // they run; this needs the instance to be owned by a shared pointer.
    auto self = shared_from_this();
    if (dns_) {
        // The core's own dials resolve through the DNS section as lookups for outbounds.
        std::weak_ptr<DnsService> weak = dns_;
        setHostLookup([weak](const std::string &host) -> awaitable<std::vector<asio::ip::address>> {
            auto dns = weak.lock();
            if (!dns) throw DialError("the configuration has stopped");
            DnsQueryContext context;
            context.outbound = "any";
            const std::string none;
            co_return co_await dns->lookup(host, none, none, context);
        });
    }
    // The proxy inbounds open at once; the TUN ones prove their path, which takes the I/O
    // thread, so they are awaited. Failures are carried out of the handler before the
    // rethrow, as coroutine code generation has been found wrong with `throw;` there.
    std::exception_ptr failure;
    try {
        const std::vector<json> tunInbounds = openProxyInbounds();
        for (const json &inbound : tunInbounds) co_await openTun(inbound);
    } catch (...) {
        failure = std::current_exception();
    }
    // stop runs before the rethrow, so DNS closes and the stop source fires even though some
    // inbounds have already opened.
    if (failure) {
        stop();
        std::rethrow_exception(failure);
    }
    // Reached only when every inbound has opened.
    for (GroupOutbound *group : context_->outbounds->groups("urltest")) {
        asio::co_spawn(io_, [self, group]() { return self->urlTestLoop(group); }, asio::detached);
    }
}

std::vector<json> Instance::openProxyInbounds() {
    std::vector<json> tunInbounds;
    for (const json &inbound : config_.value("inbounds", json::array())) {
        const std::string type = inbound.value("type", std::string());
        const std::string tag = inbound.value("tag", type);
        if (type == "tun") {
            tunInbounds.push_back(inbound);
            continue;
        }
        if (type != "mixed" && type != "http" && type != "socks") {
            logWarn("inbound/" + type + "[" + tag + "]: inbound type not supported by this core; skipped");
            continue;
        }
        // Inbounds of type mixed, http and socks are all served by MixedInbound.
        auto mixed = std::make_shared<MixedInbound>(io_, inbound, context_);
        mixed->start();
        mixed_.push_back(std::move(mixed));
    }
    return tunInbounds;
}

awaitable<void> Instance::openTun(const json &inbound) {
    std::weak_ptr<Instance> weak = weak_from_this();
    // The weak pointer keeps the callback from holding the instance alive; a loss reported after
    // the instance is gone, or when there is no handler, does nothing.
    auto tun = std::make_shared<TunInbound>(io_, inbound, context_, [weak](const std::string &why) {
        if (auto instance = weak.lock(); instance && instance->lost_) instance->lost_(why);
    });
    // It is stored before start is awaited, so the instance holds it even if start throws.
    tun_.push_back(tun);
    co_await tun->start();
}

void Instance::stop() {
    if (dns_) {
        dns_->close();
        // Cleared so that the core's own dials stop reaching the closed service.
        setHostLookup({});
    }
    context_->stop.stop();
}

awaitable<void> Instance::urlTestLoop(GroupOutbound *group) {
    auto context = context_;
    while (!context_->stop.stopped()) {
        // Each round tests with a 5 second limit and ends early once a stop is requested.
        co_await urlTest(*group, 5s, [context] { return context->stop.stopped(); });
        if (context_->stop.stopped()) break;
        asio::steady_timer timer(io_, group->interval);
        // The registration cancels the wait on stop; noThrow turns that cancellation into a plain
        // return, and the loop condition then ends the loop.
        auto cancel = context_->stop.onStop([&timer] { timer.cancel(); });
        co_await timer.async_wait(noThrow);
    }
}

}  // namespace nimbra::ostrel
