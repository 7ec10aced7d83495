/*
 * Turns the "tun" inbound's configuration into a TUN device, a route plan and a stack, then hands
 * the stack's TCP and UDP flows to the forwarding code. The constructor parses and checks every
 * option, so bad input fails before anything is created. start() clears routes left by a crashed
 * run, opens and configures the device, builds the TunStack with handlers that hold only weak
 * references, applies the routes, and then proves capture: it connects to a probe address and
 * expects serveTcp to answer with a random token. After that, watch() checks the system once a
 * second and reports through lost_. stop() undoes the routes and the bypass, and a second call
 * does nothing.
 */
#include "tun_inbound.h"

#include "crypto.h"
#include "domain_matcher.h"
#include "log.h"
#include "tun_system.h"
#include "udp_forward.h"

namespace nimbra::ostrel {

namespace {

// The probe's connect and its token read share this one limit; if it is exceeded, start() fails.
constexpr auto kProbeTimeout = 3s;
constexpr auto kWatchInterval = 1s;
// An address of the documentation range (RFC 5737): routed into the tunnel by the default
// routes, never a real host, and answered by the core itself while it proves the path.
const asio::ip::address_v4 kProbeAddress = asio::ip::make_address_v4("192.0.2.1");

// A missing key gives an empty list, and any entry that is not a range throws. With onlyV6 set,
// entries of the other family are dropped silently rather than rejected. Every result is
// normalized.
std::vector<IpPrefix> prefixes(const json &config, const char *key, std::optional<bool> onlyV6) {
    std::vector<IpPrefix> out;
    if (const auto it = config.find(key); it != config.end()) {
        for (const std::string &text : textList(*it)) {
            const auto prefix = IpPrefix::parse(text);
            if (!prefix) throw std::runtime_error(std::string(key) + ": \"" + text + "\" is not an address range");
            if (!onlyV6 || prefix->v6 == *onlyV6) out.push_back(prefix->normalized());
        }
    }
    return out;
}

// The peer of the device's own address on its small subnet: the address NAT'd connections
// come from. 172.19.0.1/30 gives 172.19.0.2.
template <typename Bytes>
Bytes nextAddress(Bytes bytes) {
    for (std::size_t i = bytes.size(); i-- > 0;) {
        if (++bytes[i] != 0) break;
    }
    return bytes;
}

}  // namespace

TunInbound::TunInbound(asio::io_context &io, const json &config, std::shared_ptr<ForwardContext> context,
                       std::function<void(const std::string &)> lost, std::unique_ptr<TunSystem> system)
    : io_(io), context_(std::move(context)), lost_(std::move(lost)), system_(system ? std::move(system) : makeTunSystem()),
      plan_(std::make_unique<TunRoutePlan>()) {
    tag_ = config.value("tag", std::string("tun-in"));
    name_ = config.value("interface_name", std::string("nimbra-tun"));
    // A non-integer "mtu" keeps the default of 1400. Integers are clamped, so 100 becomes 576 and
    // 70000 becomes 65535.
    if (const auto it = config.find("mtu"); it != config.end() && it->is_number_integer()) {
        mtu_ = static_cast<std::uint32_t>(std::clamp<long long>(it->get<long long>(), 576, 65535));
    }
    // The typed "address" list, or the older separate lists.
    for (const char *key : {"address", "inet4_address", "inet6_address"}) {
        if (const auto it = config.find(key); it != config.end()) {
            for (std::string &text : textList(*it)) addresses_.push_back(std::move(text));
        }
    }
    if (addresses_.empty()) addresses_.push_back("172.19.0.1/30");
    // Only the first IPv4 address and the first IPv6 address set the gateway and NAT peer; any
    // later addresses are only assigned to the interface.
    bool haveV4 = false;
    for (const std::string &text : addresses_) {
        const auto prefix = IpPrefix::parse(text);
        if (!prefix) throw std::runtime_error("inbound/tun[" + tag_ + "]: \"" + text + "\" is not an interface address");
        // Without a '/', find returns npos and the whole text is taken as the address.
        const asio::ip::address address = asio::ip::make_address(text.substr(0, text.find('/')));
        if (address.is_v4() && !haveV4) {
            // A prefix longer than /30 is refused. The peer is simply the next address, and it is
            // not checked against the subnet.
            if (prefix->length > 30) throw std::runtime_error("inbound/tun[" + tag_ + "]: " + text + " leaves no room for the stack's peer address");
            haveV4 = true;
            tunAddresses_.gateway4 = address.to_v4();
            tunAddresses_.nat4 = asio::ip::address_v4(nextAddress(address.to_v4().to_bytes()));
        } else if (address.is_v6() && !tunAddresses_.gateway6) {
            if (prefix->length > 126) throw std::runtime_error("inbound/tun[" + tag_ + "]: " + text + " leaves no room for the stack's peer address");
            tunAddresses_.gateway6 = address.to_v6();
            tunAddresses_.nat6 = asio::ip::address_v6(nextAddress(address.to_v6().to_bytes()));
        }
    }
    if (!haveV4) throw std::runtime_error("inbound/tun[" + tag_ + "]: an IPv4 interface address is needed");
    const std::string stack = config.value("stack", std::string("system"));
    if (stack != "system" && stack != "gvisor" && stack != "mixed") {
        throw std::runtime_error("inbound/tun[" + tag_ + "]: unknown stack \"" + stack + "\"");
    }
    // "gvisor" and "mixed" are accepted but only logged; all three values run the same stack.
    if (stack != "system") logInfo("inbound/tun[" + tag_ + "]: stack \"" + stack + "\" is served by this core's system stack");
    autoRoute_ = config.value("auto_route", false);
    plan_->interfaceName = name_;
    plan_->ipv6 = tunAddresses_.gateway6.has_value();
    plan_->strictRoute = config.value("strict_route", false);
    // Route addresses from all three keys are merged without filtering by family. The exclusions
    // are split by family, and the family-specific keys drop entries of the wrong family.
    plan_->routeAddresses = prefixes(config, "route_address", std::nullopt);
    for (const char *key : {"inet4_route_address", "inet6_route_address"}) {
        for (auto &prefix : prefixes(config, key, std::nullopt)) plan_->routeAddresses.push_back(prefix);
    }
    plan_->excludeV4 = prefixes(config, "inet4_route_exclude_address", false);
    plan_->excludeV6 = prefixes(config, "inet6_route_exclude_address", true);
    for (auto &prefix : prefixes(config, "route_exclude_address", std::nullopt)) {
        (prefix.v6 ? plan_->excludeV6 : plan_->excludeV4).push_back(prefix);
    }
    // Each of the 16 random bytes gives one hex digit from its low nibble, so 0xA7 becomes '7',
    // and the token is 16 characters long.
    std::uint8_t token[16];
    crypto::randomBytes(token, sizeof token);
    for (std::uint8_t byte : token) probeToken_ += "0123456789abcdef"[byte & 15];
}

// stop() returns at once when it has already run.
TunInbound::~TunInbound() { stop(); }

awaitable<void> TunInbound::start() {
    // Holds the object alive across every suspension in this coroutine.
    auto self = shared_from_this();
    // What a crashed run left (rules in our block, routes in our table) goes first.
    if (autoRoute_) system_->removeRoutes(*plan_);
    auto device = system_->openDevice(io_, name_);
    std::vector<IpPrefix> interfaceAddresses;
    // IpPrefix::from is reached only with texts the constructor already parsed successfully.
    for (const std::string &text : addresses_) interfaceAddresses.push_back(IpPrefix::from(text));
    try {
        system_->configureInterface(name_, interfaceAddresses, mtu_);
    } catch (const std::exception &error) {
        throw std::runtime_error("inbound/tun[" + tag_ + "]: cannot set up " + name_ + ": " + error.what());
    }
    // The stack owns these handlers and the inbound owns the stack, so the handlers capture a weak
    // pointer to avoid a reference cycle.
    auto weak = weak_from_this();
    TunStack::Handlers handlers;
    handlers.tcp = [weak](tcp::socket socket, FlowKey flow) -> awaitable<void> {
        if (auto inbound = weak.lock()) co_await inbound->serveTcp(std::move(socket), flow);
    };
    handlers.udp = [weak](const FlowKey &flow, std::vector<std::uint8_t> payload) {
        if (auto inbound = weak.lock(); inbound && inbound->udp_) inbound->udp_->datagram(flow, std::move(payload));
    };
    handlers.deviceLost = [weak](const std::string &why) {
        // A loss reported after stop() is an intended shutdown, so it is not passed on.
        if (auto inbound = weak.lock(); inbound && !inbound->stopped_ && inbound->lost_) inbound->lost_(why);
    };
    // The aliasing shared_ptr points at context_->stop while sharing ownership of the whole
    // context, so the stack keeps the context alive.
    stack_ = std::make_shared<TunStack>(io_, std::move(device), tunAddresses_, std::move(handlers),
                                        std::shared_ptr<StopSignal>(context_, &context_->stop));
    // UDP replies go back into the device through the stack.
    udp_ = std::make_shared<UdpForwarder>(io_, context_, tag_, [weak](const FlowKey &flow, std::span<const std::uint8_t> payload) -> awaitable<void> {
        if (auto inbound = weak.lock()) co_await inbound->stack_->sendUdp(flow, payload);
    });
    // Registered before routing and the probe, so a configuration stop during either still tears
    // everything down.
    registration_ = context_->stop.onStop([this] { stop(); });
    stack_->start();
    logInfo("inbound/tun[" + tag_ + "]: started at " + name_ + " (" + addresses_.front() + ", MTU " + std::to_string(mtu_) + ")");

    if (autoRoute_) {
        try {
            // The bypass goes in before the routes, and stop() turns it off again.
            system_->bypassTunnel(*plan_, true);
            system_->applyRoutes(*plan_);
            routed_ = true;
        } catch (const std::exception &error) {
            // Tearing down before rethrowing leaves nothing behind, as start() promises.
            stop();
            throw std::runtime_error("inbound/tun[" + tag_ + "]: cannot route through " + name_ + ": " + error.what());
        }
        logInfo("inbound/tun[" + tag_ + "]: auto_route on" + std::string(plan_->strictRoute ? ", strict" : "") +
                (plan_->excludeV4.empty() && plan_->excludeV6.empty() ? std::string() :
                 ", " + std::to_string(plan_->excludeV4.size() + plan_->excludeV6.size()) + " range(s) kept off the tunnel"));
    }
    if (!co_await proveCapture()) {
        stop();
        throw std::runtime_error("inbound/tun[" + tag_ + "]: traffic sent into " + name_ +
                                 " does not come back out of the core; a firewall (firewalld, nftables, "
                                 "NetworkManager's policies) may be dropping packets on the interface");
    }
    logInfo("inbound/tun[" + tag_ + "]: capture path checked");
    // Detached; watch() keeps its own reference to the object.
    asio::co_spawn(io_, watch(), asio::detached);
}

awaitable<bool> TunInbound::proveCapture() {
    // With the default routes, an outside address proves the routes too; otherwise the
    // device's own subnet proves at least the device and the stack.
    probeAddress_ = autoRoute_ && plan_->routeAddresses.empty() ? asio::ip::address(kProbeAddress)
                                                                : asio::ip::address(tunAddresses_.nat4);
    tcp::socket probe(io_);
    auto attempt = [&]() -> awaitable<bool> {
        co_await probe.async_connect(tcp::endpoint(probeAddress_, probePort_), useAwaitable);
        std::string answer(probeToken_.size(), '\0');
        co_await asio::async_read(probe, asio::buffer(answer), useAwaitable);
        co_return answer == probeToken_;
    };
    bool proven = false;
    try {
        // A timeout yields an empty optional, which counts as false. A refused or reset connection
        // throws, is logged and also counts as false.
        proven = (co_await withTimeout(attempt(), kProbeTimeout)).value_or(false);
    } catch (const std::exception &error) {
        logWarn("inbound/tun[" + tag_ + "]: capture check failed: " + error.what());
    }
    asio::error_code ignored;
    probe.close(ignored);
    // Cleared so that later real traffic to the same address and port is forwarded normally
    // instead of answered.
    probeAddress_ = asio::ip::address();
    co_return proven;
}

awaitable<void> TunInbound::serveTcp(tcp::socket socket, FlowKey flow) {
    auto self = shared_from_this();
    // Only while a probe is running does serveTcp answer the probe's flow itself, with the token.
    if (!probeAddress_.is_unspecified() && flow.destination == probeAddress_ && flow.destinationPort == probePort_) {
        co_await asio::async_write(socket, asio::buffer(probeToken_), noThrow);
        co_return;
    }
    const InboundConnection accepted(*context_, socket);
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    TcpRequest request;
    // nextId_ numbers connections in the log only.
    request.logPrefix = "[" + std::to_string(nextId_++) + "] inbound/tun[" + tag_ + "]: ";
    request.inbound = tag_;
    request.destination = Destination{flow.destination.to_string(), flow.destinationPort};
    logDebug(request.logPrefix + "inbound connection from " + Destination{flow.source.to_string(), flow.sourcePort}.text() +
             " to " + request.destination.text());
    co_await forwardTcp(*context_, socket, std::move(request));
}

awaitable<void> TunInbound::watch() {
    auto self = shared_from_this();
    asio::steady_timer timer(io_);
    // The stop registration cancels the timer, so watch() ends at once instead of after up to a
    // second.
    auto cancel = context_->stop.onStop([&timer] { timer.cancel(); });
    while (!stopped_ && !context_->stop.stopped()) {
        timer.expires_after(kWatchInterval);
        co_await timer.async_wait(noThrow);
        if (stopped_ || context_->stop.stopped()) break;
        // Breaks after the first report, so lost_ is called at most once from here.
        if (!system_->intact(*plan_, routed_)) {
            if (lost_) lost_("the interface " + name_ + " or its routes were removed by another program");
            break;
        }
    }
}

void TunInbound::stop() {
    if (stopped_) return;
    stopped_ = true;
    // Routes are removed whenever auto_route is set, even if applyRoutes failed partway, because
    // removal clears the whole block.
    if (routed_ || autoRoute_) system_->removeRoutes(*plan_);
    system_->bypassTunnel(*plan_, false);
    routed_ = false;
    if (stack_) stack_->close();
    logInfo("inbound/tun[" + tag_ + "]: stopped; routes removed");
}

}  // namespace nimbra::ostrel
