#include "tun_routes_windows.h"

#include "crypto.h"
#include "log.h"
#include "tun_route_record.h"
#include "utf8_path.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

// How traffic reaches the adapter. Windows picks the longest matching prefix, so:
//
//   0.0.0.0/1, 128.0.0.0/1 (and ::/1, 8000::/1 when the adapter carries IPv6), or each
//   route_address, on the adapter: more specific than any default route, less specific
//   than the LANs and other VPNs, whose routes still apply (as without strict_route on
//   Linux).
//   each excluded range through the original default route's interface and gateway: more
//   specific than the /1s.
//
// The core's own sockets are bound to that interface (socket_mark.h) and ignore the /1s.
// With strict_route a dynamic filtering session blocks DNS (port 53) that does not leave
// through the adapter, since Windows asks every adapter's DNS servers at once and would
// otherwise send each name past the tunnel; while routed the adapter's own DNS server is
// the stack's peer address, so names still resolve, through the core. When the adapter
// carries no IPv6, IPv6 is blocked as well (but for the link, multicast and the excluded
// ranges), so that programs fall back to IPv4 at once instead of leaking around the tunnel.
//
// After a crash: the adapter goes with the process, and its routes and DNS setting with
// it; the filters go with the process's dynamic session. Only the routes of the excluded
// ranges stay, so each is written to a record before it is added, and the next start
// removes what the record lists.

namespace nimbra::ostrel {

namespace {

// Key values from fwpmu.h, which MinGW's headers lack.
constexpr GUID kLayerAleAuthConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerAleAuthConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kConditionIpLocalInterface = {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kConditionIpRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kConditionIpRemoteAddress = {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kConditionAleAppId = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kConditionFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr UINT32 kSessionFlagDynamic = 0x00000001;
constexpr UINT32 kAuthnDefault = 0xffffffff;  // RPC_C_AUTHN_DEFAULT

// Within the sublayer the heaviest matching filter decides.
constexpr std::uint8_t kWeightPermitOwn = 15;     // the adapter, this program, loopback
constexpr std::uint8_t kWeightBlockDns = 12;      // port 53 anywhere else
constexpr std::uint8_t kWeightPermitLocal6 = 10;  // link, multicast, excluded IPv6 ranges
constexpr std::uint8_t kWeightBlockV6 = 8;        // IPv6 the adapter does not carry

void check(DWORD status, const std::string &what) {
    if (status != NO_ERROR) throw std::system_error(static_cast<int>(status), std::system_category(), what);
}

bool gone(DWORD status) { return status == ERROR_NOT_FOUND || status == ERROR_FILE_NOT_FOUND; }

SOCKADDR_INET socketAddress(const IpPrefix &prefix) {
    SOCKADDR_INET address{};
    if (prefix.v6) {
        address.Ipv6.sin6_family = AF_INET6;
        std::memcpy(&address.Ipv6.sin6_addr, prefix.address.data(), 16);
    } else {
        address.Ipv4.sin_family = AF_INET;
        std::memcpy(&address.Ipv4.sin_addr, prefix.address.data(), 4);
    }
    return address;
}

IpPrefix hostOf(const SOCKADDR_INET &address) {
    IpPrefix prefix;
    prefix.v6 = address.si_family == AF_INET6;
    if (prefix.v6) {
        std::memcpy(prefix.address.data(), &address.Ipv6.sin6_addr, 16);
    } else {
        std::memcpy(prefix.address.data(), &address.Ipv4.sin_addr, 4);
    }
    prefix.length = prefix.bits();
    return prefix;
}

IpPrefix destinationOf(const MIB_IPFORWARD_ROW2 &row) {
    IpPrefix prefix = hostOf(row.DestinationPrefix.Prefix);
    prefix.length = row.DestinationPrefix.PrefixLength;
    return prefix;
}

bool sameRoute(const MIB_IPFORWARD_ROW2 &a, const MIB_IPFORWARD_ROW2 &b) {
    return a.InterfaceLuid.Value == b.InterfaceLuid.Value && destinationOf(a) == destinationOf(b) && hostOf(a.NextHop) == hostOf(b.NextHop);
}

std::string addressText(const IpPrefix &host) {
    std::string text = host.text();
    text.erase(text.rfind('/'));
    return text;
}

std::string describe(const MIB_IPFORWARD_ROW2 &row) {
    std::string text = destinationOf(row).text();
    const IpPrefix nextHop = hostOf(row.NextHop);
    if (nextHop.address != std::array<std::uint8_t, 16>{}) text += " via " + addressText(nextHop);
    return text + " on interface " + std::to_string(row.InterfaceLuid.Value);
}

std::vector<IpPrefix> distinctRanges(const std::vector<IpPrefix> &ranges, bool v6, const char *what) {
    std::vector<IpPrefix> out;
    for (const IpPrefix &range : ranges) {
        if (range.v6 != v6) throw std::invalid_argument(std::string(what) + " " + range.text() + " is not " + (v6 ? "IPv6" : "IPv4"));
        const IpPrefix normalized = range.normalized();
        if (std::find(out.begin(), out.end(), normalized) == out.end()) out.push_back(normalized);
    }
    return out;
}

// The default routes, split in two so that they are more specific than the machine's own
// default route without replacing it.
std::vector<IpPrefix> tunnelDestinations(const TunRoutePlan &plan, bool v6) {
    std::vector<IpPrefix> destinations;
    for (const IpPrefix &range : plan.routeAddresses) {
        if (range.v6 == v6) destinations.push_back(range);
    }
    if (plan.routeAddresses.empty()) {
        destinations.push_back(IpPrefix::from(v6 ? "::/1" : "0.0.0.0/1"));
        destinations.push_back(IpPrefix::from(v6 ? "8000::/1" : "128.0.0.0/1"));
    }
    return distinctRanges(destinations, v6, "route address");
}

// The stack's peer on the adapter's subnet (172.19.0.1/30 gives 172.19.0.2): an address
// routed into the adapter whatever the plan, whose DNS queries the core answers.
IpPrefix peerOf(IpPrefix address) {
    for (std::size_t i = address.addressSize(); i-- > 0;) {
        if (++address.address[i] != 0) break;
    }
    address.length = address.bits();
    return address;
}

GUID randomGuid() {
    GUID guid;
    crypto::randomBytes(reinterpret_cast<std::uint8_t *>(&guid), sizeof guid);
    return guid;
}

FWPM_FILTER_CONDITION0 condition(const GUID &field, FWP_MATCH_TYPE match) {
    FWPM_FILTER_CONDITION0 condition{};
    condition.fieldKey = field;
    condition.matchType = match;
    return condition;
}

}  // namespace

WindowsTunRoutes::WindowsTunRoutes(WindowsNetCalls calls, std::filesystem::path recordDirectory, std::wstring program)
    : calls_(std::move(calls)), recordDirectory_(std::move(recordDirectory)), program_(std::move(program)) {}

WindowsTunRoutes::~WindowsTunRoutes() { closeFilters(); }

std::filesystem::path WindowsTunRoutes::recordFile(const std::string &interfaceName) const {
    std::string name;
    for (const char c : interfaceName) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        name += plain ? c : '_';
    }
    return recordDirectory_ / pathFromUtf8("tun-routes-" + name + ".txt");
}

NET_LUID WindowsTunRoutes::interfaceLuid(const std::string &name) const {
    NET_LUID luid{};
    check(calls_.convertInterfaceAliasToLuid(pathFromUtf8(name).wstring().c_str(), &luid), "no network adapter \"" + name + "\"");
    return luid;
}

void WindowsTunRoutes::configureInterface(const std::string &name, const std::vector<IpPrefix> &addresses, std::uint32_t mtu) {
    const NET_LUID luid = interfaceLuid(name);
    const bool carriesV6 = std::any_of(addresses.begin(), addresses.end(), [](const IpPrefix &address) { return address.v6; });
    for (const bool v6 : {false, true}) {
        if (v6 && !carriesV6) continue;
        MIB_IPINTERFACE_ROW row;
        calls_.initializeIpInterfaceEntry(&row);
        row.Family = v6 ? AF_INET6 : AF_INET;
        row.InterfaceLuid = luid;
        check(calls_.getIpInterfaceEntry(&row), "cannot read the settings of " + name);
        if (mtu) row.NlMtu = mtu;
        row.UseAutomaticMetric = FALSE;
        row.Metric = 0;
        if (!v6) row.SitePrefixLength = 0;  // SetIpInterfaceEntry refuses an IPv4 row with any other
        check(calls_.setIpInterfaceEntry(&row), "cannot set the MTU and metric of " + name);
    }
    dnsServer4_.reset();
    dnsServer6_.reset();
    for (const IpPrefix &address : addresses) {
        MIB_UNICASTIPADDRESS_ROW row;
        calls_.initializeUnicastIpAddressEntry(&row);
        row.InterfaceLuid = luid;
        row.Address = socketAddress(address);
        row.OnLinkPrefixLength = static_cast<UINT8>(address.length);
        row.DadState = IpDadStatePreferred;  // usable at once, no duplicate detection on a link of its own
        const DWORD status = calls_.createUnicastIpAddressEntry(&row);
        if (status != ERROR_OBJECT_ALREADY_EXISTS) check(status, "cannot give " + name + " the address " + address.text());
        auto &server = address.v6 ? dnsServer6_ : dnsServer4_;
        if (!server && address.length < address.bits()) server = peerOf(address);
    }
}

std::optional<DefaultRoute> WindowsTunRoutes::defaultRoute(bool v6, const std::string &tunnelInterface) const {
    NET_LUID tunnel{};
    const bool haveTunnel = calls_.convertInterfaceAliasToLuid(pathFromUtf8(tunnelInterface).wstring().c_str(), &tunnel) == NO_ERROR;
    const ADDRESS_FAMILY family = v6 ? AF_INET6 : AF_INET;
    MIB_IPFORWARD_TABLE2 *table = nullptr;
    if (calls_.getIpForwardTable2(family, &table) != NO_ERROR || !table) return std::nullopt;
    const std::unique_ptr<MIB_IPFORWARD_TABLE2, std::function<void(void *)>> owner(table, calls_.freeMibTable);
    std::optional<DefaultRoute> best;
    std::uint64_t bestMetric = std::numeric_limits<std::uint64_t>::max();
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_IPFORWARD_ROW2 &route = table->Table[i];
        if (route.DestinationPrefix.PrefixLength != 0 || route.DestinationPrefix.Prefix.si_family != family || route.Loopback) continue;
        if (haveTunnel && route.InterfaceLuid.Value == tunnel.Value) continue;
        MIB_IPINTERFACE_ROW interfaceRow;
        calls_.initializeIpInterfaceEntry(&interfaceRow);
        interfaceRow.Family = family;
        interfaceRow.InterfaceLuid = route.InterfaceLuid;
        if (calls_.getIpInterfaceEntry(&interfaceRow) != NO_ERROR || !interfaceRow.Connected) continue;
        // What Windows itself compares: the route's metric plus its interface's.
        const std::uint64_t metric = std::uint64_t(route.Metric) + interfaceRow.Metric;
        if (metric < bestMetric) {
            bestMetric = metric;
            best = DefaultRoute{route.InterfaceLuid, route.InterfaceIndex, route.NextHop};
        }
    }
    return best;
}

std::string WindowsTunRoutes::readRecord(const TunRoutePlan &plan) const {
    // Closed before the record is rewritten: Windows does not delete a file that is open.
    std::ifstream in(recordFile(plan.interfaceName), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WindowsTunRoutes::writeRecord(const TunRoutePlan &plan, const std::vector<MIB_IPFORWARD_ROW2> &rows) const {
    const std::filesystem::path file = recordFile(plan.interfaceName);
    std::error_code ignored;
    if (rows.empty()) {
        std::filesystem::remove(file, ignored);
        return;
    }
    std::vector<RecordedRoute> routes;
    for (const auto &row : rows) routes.push_back({row.InterfaceLuid.Value, destinationOf(row), hostOf(row.NextHop)});
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << formatRouteRecord(routes);
    out.flush();
    if (!out) logWarn("tun routes: cannot write " + utf8Of(file) + "; after a crash the excluded ranges' routes would stay");
}

void WindowsTunRoutes::addRoute(const TunRoutePlan &plan, const NET_LUID &luid, const IpPrefix &destination, const SOCKADDR_INET &nextHop,
                                bool outside) {
    MIB_IPFORWARD_ROW2 row;
    calls_.initializeIpForwardEntry(&row);
    row.InterfaceLuid = luid;
    row.DestinationPrefix.Prefix = socketAddress(destination);
    row.DestinationPrefix.PrefixLength = static_cast<UINT8>(destination.length);
    row.NextHop = nextHop;
    row.Metric = 0;
    row.Protocol = RouteProtocolNetMgmt;  // a static route, as "route add" makes
    std::vector<MIB_IPFORWARD_ROW2> outsideRows;
    if (outside) {
        // Recorded before it exists: a crash in between leaves a record of a route that
        // is not there, which removal skips, never a route without a record.
        for (const AddedRoute &added : added_) {
            if (added.outside) outsideRows.push_back(added.row);
        }
        outsideRows.push_back(row);
        writeRecord(plan, outsideRows);
    }
    const DWORD status = calls_.createIpForwardEntry2(&row);
    if (status == NO_ERROR) {
        added_.push_back({row, outside});
        return;
    }
    if (outside) {
        outsideRows.pop_back();
        writeRecord(plan, outsideRows);
    }
    // The same route set up by someone else: it serves, and stays theirs.
    if (status == ERROR_OBJECT_ALREADY_EXISTS) return;
    check(status, "cannot add the route " + describe(row));
}

void WindowsTunRoutes::setAdapterDns(const NET_LUID &luid, bool v6, const std::wstring &servers) {
    GUID guid;
    check(calls_.convertInterfaceLuidToGuid(&luid, &guid), "cannot find the adapter's GUID");
    DnsInterfaceSettings settings{};
    settings.Version = kDnsInterfaceSettingsVersion1;
    settings.Flags = kDnsSettingNameServer | (v6 ? kDnsSettingIpv6 : 0);
    std::wstring text = servers;
    settings.NameServer = text.data();
    check(calls_.setInterfaceDnsSettings(guid, &settings), "cannot set the adapter's DNS server");
}

void WindowsTunRoutes::addDnsFilters(const TunRoutePlan &plan, const NET_LUID &tunnel, const std::vector<IpPrefix> &excludeV6) {
    FWPM_SESSION0 session{};
    session.flags = kSessionFlagDynamic;  // the filters go when the session closes or the process ends
    session.displayData.name = const_cast<wchar_t *>(L"Nimbra VPN tunnel");
    check(calls_.fwpmEngineOpen0(nullptr, kAuthnDefault, nullptr, &session, &engine_), "cannot open the filtering engine");
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = randomGuid();
    sublayer.displayData.name = const_cast<wchar_t *>(L"Nimbra VPN strict route");
    sublayer.weight = 0xffff;
    check(calls_.fwpmSubLayerAdd0(engine_, &sublayer, nullptr), "cannot add the filter sublayer");

    FWP_BYTE_BLOB *appId = nullptr;
    check(calls_.fwpmGetAppIdFromFileName0(program_.c_str(), &appId), "cannot identify this program to the filtering engine");
    struct FreeAppId {
        const WindowsNetCalls &calls;
        FWP_BYTE_BLOB *&blob;
        ~FreeAppId() { calls.fwpmFreeMemory0(reinterpret_cast<void **>(&blob)); }
    } freeAppId{calls_, appId};

    UINT64 tunnelLuid = tunnel.Value;
    auto add = [&](const GUID &layer, FWP_ACTION_TYPE action, std::uint8_t weight, std::vector<FWPM_FILTER_CONDITION0> conditions,
                   const wchar_t *name) {
        FWPM_FILTER0 filter{};
        filter.displayData.name = const_cast<wchar_t *>(name);
        filter.layerKey = layer;
        filter.subLayerKey = sublayer.subLayerKey;
        filter.weight.type = FWP_UINT8;
        filter.weight.uint8 = weight;
        filter.numFilterConditions = static_cast<UINT32>(conditions.size());
        filter.filterCondition = conditions.empty() ? nullptr : conditions.data();
        filter.action.type = action;
        UINT64 id = 0;
        check(calls_.fwpmFilterAdd0(engine_, &filter, nullptr, &id), std::string("cannot add a strict_route filter"));
    };

    FWPM_FILTER_CONDITION0 onTunnel = condition(kConditionIpLocalInterface, FWP_MATCH_EQUAL);
    onTunnel.conditionValue.type = FWP_UINT64;
    onTunnel.conditionValue.uint64 = &tunnelLuid;
    FWPM_FILTER_CONDITION0 ownProgram = condition(kConditionAleAppId, FWP_MATCH_EQUAL);
    ownProgram.conditionValue.type = FWP_BYTE_BLOB_TYPE;
    ownProgram.conditionValue.byteBlob = appId;
    FWPM_FILTER_CONDITION0 loopback = condition(kConditionFlags, FWP_MATCH_FLAGS_ALL_SET);
    loopback.conditionValue.type = FWP_UINT32;
    loopback.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
    FWPM_FILTER_CONDITION0 dns = condition(kConditionIpRemotePort, FWP_MATCH_EQUAL);
    dns.conditionValue.type = FWP_UINT16;
    dns.conditionValue.uint16 = 53;

    std::vector<IpPrefix> local6 = {IpPrefix::from("fe80::/10"), IpPrefix::from("ff00::/8")};
    local6.insert(local6.end(), excludeV6.begin(), excludeV6.end());
    std::vector<FWP_V6_ADDR_AND_MASK> masks(local6.size());
    for (std::size_t i = 0; i < local6.size(); ++i) {
        std::memcpy(masks[i].addr, local6[i].address.data(), 16);
        masks[i].prefixLength = static_cast<UINT8>(local6[i].length);
    }

    for (const bool v6 : {false, true}) {
        const GUID &layer = v6 ? kLayerAleAuthConnectV6 : kLayerAleAuthConnectV4;
        add(layer, FWP_ACTION_PERMIT, kWeightPermitOwn, {onTunnel}, L"Nimbra VPN: through the tunnel");
        add(layer, FWP_ACTION_PERMIT, kWeightPermitOwn, {ownProgram}, L"Nimbra VPN: the VPN's own connections");
        add(layer, FWP_ACTION_PERMIT, kWeightPermitOwn, {loopback}, L"Nimbra VPN: loopback");
        add(layer, FWP_ACTION_BLOCK, kWeightBlockDns, {dns}, L"Nimbra VPN: DNS past the tunnel");
        if (!v6 || plan.ipv6) continue;
        for (auto &mask : masks) {
            FWPM_FILTER_CONDITION0 range = condition(kConditionIpRemoteAddress, FWP_MATCH_EQUAL);
            range.conditionValue.type = FWP_V6_ADDR_MASK;
            range.conditionValue.v6AddrMask = &mask;
            add(layer, FWP_ACTION_PERMIT, kWeightPermitLocal6, {range}, L"Nimbra VPN: IPv6 on the link or kept off the tunnel");
        }
        add(layer, FWP_ACTION_BLOCK, kWeightBlockV6, {}, L"Nimbra VPN: IPv6 the tunnel does not carry");
    }
}

void WindowsTunRoutes::closeFilters() noexcept {
    if (!engine_) return;
    const DWORD status = calls_.fwpmEngineClose0(engine_);
    if (status != NO_ERROR) logWarn("tun routes: cannot close the filtering session: " + std::system_category().message(static_cast<int>(status)));
    engine_ = nullptr;
}

void WindowsTunRoutes::apply(const TunRoutePlan &plan) {
    const auto excludeV4 = distinctRanges(plan.excludeV4, false, "excluded range");
    const auto excludeV6 = distinctRanges(plan.excludeV6, true, "excluded range");
    remove(plan);
    try {
        const NET_LUID tunnel = interfaceLuid(plan.interfaceName);
        // The ways around first, so that traffic only turns to the tunnel once they exist.
        for (const bool v6 : {false, true}) {
            const auto &excluded = v6 ? excludeV6 : excludeV4;
            if (excluded.empty() || (v6 && !plan.ipv6)) continue;  // IPv6 the tunnel does not take needs no way around it
            const auto way = defaultRoute(v6, plan.interfaceName);
            if (!way) {
                logDebug(std::string("tun routes: no ") + (v6 ? "IPv6" : "IPv4") + " default route to keep the excluded ranges on");
                continue;
            }
            for (const IpPrefix &range : excluded) addRoute(plan, way->luid, range, way->nextHop, true);
        }
        if (!calls_.setInterfaceDnsSettings) {
            logWarn("tun routes: this Windows cannot set an adapter's DNS servers; names resolve as before");
        } else {
            for (const bool v6 : {false, true}) {
                const auto &server = v6 ? dnsServer6_ : dnsServer4_;
                if (!server || (v6 && !plan.ipv6)) continue;
                dnsSetOn_ = tunnel;
                dnsSetV6_ = dnsSetV6_ || v6;
                setAdapterDns(tunnel, v6, pathFromUtf8(addressText(*server)).wstring());
            }
        }
        if (plan.strictRoute) addDnsFilters(plan, tunnel, excludeV6);
        for (const bool v6 : {false, true}) {
            if (v6 && !plan.ipv6) continue;
            SOCKADDR_INET onLink{};
            onLink.si_family = v6 ? AF_INET6 : AF_INET;
            for (const IpPrefix &destination : tunnelDestinations(plan, v6)) addRoute(plan, tunnel, destination, onLink, false);
        }
    } catch (...) {
        remove(plan);
        throw;
    }
}

void WindowsTunRoutes::remove(const TunRoutePlan &plan) noexcept {
    try {
        closeFilters();
        if (dnsSetOn_) {
            // The adapter keeps its settings in the registry under its GUID; a later run
            // without auto_route must not find our DNS server there.
            for (const bool v6 : {false, true}) {
                if (v6 && !dnsSetV6_) continue;
                try {
                    setAdapterDns(*dnsSetOn_, v6, L"");
                } catch (const std::system_error &error) {
                    if (!gone(static_cast<DWORD>(error.code().value()))) logWarn(std::string("tun routes: ") + error.what());
                }
            }
            dnsSetOn_.reset();
            dnsSetV6_ = false;
        }
        std::vector<AddedRoute> routes = added_;
        for (const RecordedRoute &recorded : parseRouteRecord(readRecord(plan))) {
            MIB_IPFORWARD_ROW2 row;
            calls_.initializeIpForwardEntry(&row);
            row.InterfaceLuid.Value = recorded.interfaceLuid;
            row.DestinationPrefix.Prefix = socketAddress(recorded.destination);
            row.DestinationPrefix.PrefixLength = static_cast<UINT8>(recorded.destination.length);
            row.NextHop = socketAddress(recorded.nextHop);
            const bool known = std::any_of(routes.begin(), routes.end(), [&](const AddedRoute &added) { return sameRoute(added.row, row); });
            if (!known) routes.push_back({row, true});
        }
        std::vector<MIB_IPFORWARD_ROW2> left;
        for (const AddedRoute &route : routes) {
            const DWORD status = calls_.deleteIpForwardEntry2(&route.row);
            if (status == NO_ERROR || gone(status)) continue;
            logWarn("tun routes: cannot remove " + describe(route.row) + ": " + std::system_category().message(static_cast<int>(status)));
            if (route.outside) left.push_back(route.row);
        }
        added_.clear();
        writeRecord(plan, left);  // what could not go is tried again at the next start
    } catch (const std::exception &error) {
        logWarn(std::string("tun routes: cannot remove: ") + error.what());
    }
}

bool WindowsTunRoutes::intact(const TunRoutePlan &plan, bool routed) const noexcept {
    try {
        NET_LUID luid{};
        if (calls_.convertInterfaceAliasToLuid(pathFromUtf8(plan.interfaceName).wstring().c_str(), &luid) != NO_ERROR) return false;
        if (!routed) return true;
        for (const AddedRoute &added : added_) {
            if (added.outside) continue;  // a lost exclusion sends a range into the tunnel, it leaks nothing
            if (added.row.InterfaceLuid.Value != luid.Value) return false;  // another adapter by that name
            MIB_IPFORWARD_ROW2 row = added.row;
            if (gone(calls_.getIpForwardEntry2(&row))) return false;
        }
        return true;
    } catch (const std::exception &) {
        return true;
    }
}

}  // namespace nimbra::ostrel
