// The Windows TUN's system side against a recording stand-in for the IP helper API and the
// filtering platform: the routes, DNS servers and filters each kind of plan installs, their
// removal (also after a crash and after a failure part-way), `intact`, and the binding of
// the core's own sockets to the interface around the tunnel.
#include "socket_mark.h"
#include "tun_route_record.h"
#include "tun_routes_windows.h"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace nimbra::ostrel;

namespace {

constexpr GUID kLayerV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
const std::map<std::string, GUID> kFields = {
    {"interface", {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}}},
    {"port", {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}}},
    {"address", {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}}},
    {"program", {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}}},
    {"flags", {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}}},
};
const std::wstring kProgram = L"C:\\Program Files\\Nimbra\\nimbra.exe";

// Copies each wide character into one char, which is enough for the ASCII aliases and paths these
// tests print and compare.
std::string narrow(const std::wstring &text) { return std::string(text.begin(), text.end()); }

std::string hostText(const SOCKADDR_INET &address) {
    IpPrefix prefix;
    prefix.v6 = address.si_family == AF_INET6;
    std::memcpy(prefix.address.data(), prefix.v6 ? static_cast<const void *>(&address.Ipv6.sin6_addr) : &address.Ipv4.sin_addr,
                prefix.addressSize());
    prefix.length = prefix.bits();
    std::string text = prefix.text();
    return text.substr(0, text.rfind('/'));
}

// Parses through IpPrefix::from, so the text may carry a length, which is dropped; only the family
// and address bytes are set, and port and scope stay zero.
SOCKADDR_INET sockaddrOf(const std::string &text) {
    const IpPrefix prefix = IpPrefix::from(text);
    SOCKADDR_INET address{};
    address.si_family = prefix.v6 ? AF_INET6 : AF_INET;
    std::memcpy(prefix.v6 ? static_cast<void *>(&address.Ipv6.sin6_addr) : &address.Ipv4.sin_addr, prefix.address.data(), prefix.addressSize());
    return address;
}

// The order of the first five fields is the order typical() relies on in its braced lists: alias,
// luid, interface index, interface metric, connected.
struct FakeAdapter {
    std::wstring alias;
    std::uint64_t luid = 0;
    NET_IFINDEX index = 0;
    ULONG metric = 0;
    bool connected = true;
    ULONG mtu = 1500;
    bool automaticMetric = true;
    std::vector<std::string> addresses = {};
};

// dynamic comes from the session flag when the engine was opened; closed engines stay in the
// vector, so filterTexts can still show a persistent engine's filters after it is closed.
struct FakeEngine {
    bool dynamic = false;
    bool open = true;
    std::vector<GUID> sublayers = {};
    std::vector<std::string> filters = {};
};

// A machine as the IP helper API and the filtering engine show it, changed only through
// the calls. Every call that returns a status is logged, and the failAt-th one fails.
class FakeMachine {
public:
    // Lookups take the first adapter with a matching luid or alias, so tests that change a luid in
    // place make the old luid unknown.
    std::vector<FakeAdapter> adapters;
    // Routes are kept as whole rows; find() matches them by luid, destination and next hop only,
    // never by metric.
    std::vector<MIB_IPFORWARD_ROW2> routes;
    std::map<std::pair<std::uint64_t, bool>, std::wstring> dns;  // (adapter, IPv6) -> servers
    // An engine handle is its 1-based position here, so engines are never erased and handles stay
    // valid after close.
    std::vector<FakeEngine> engines;
    // Names of the status-returning calls in call order, the failing one included; close, free and
    // the initializers are not logged.
    std::vector<std::string> log;
    // 1-based position in log of the call that fails with ERROR_ACCESS_DENIED; 0 means no call
    // fails.
    std::size_t failAt = 0;
    // App-id blobs handed out and not yet freed; every test expects it back at 0 after apply and
    // remove.
    int appIdsOut = 0;

    // Ethernet is the way out (route 10 + interface 25 beats Wi-Fi's 0 + 50); the cellular
    // adapter would win but is not connected; the TUN adapter's own default route is skipped.
    static FakeMachine typical() {
        // Ethernet wins IPv4 with 10 + 25 = 35 against Wi-Fi's 0 + 50 = 50; Cellular's 0 + 5 = 5
        // is lower but it is not connected, and the TUN adapter's 0 + 35 ties Ethernet but is
        // skipped by name. For IPv6, Ethernet's 0 + 25 beats Wi-Fi's 100 + 50.
        FakeMachine machine;
        machine.adapters = {{L"Ethernet", 1000, 1, 25}, {L"Wi-Fi", 2000, 9, 50}, {L"Cellular", 3000, 11, 5, false},
                            {L"nimbra-tun", 4000, 12, 35}};
        machine.route(1000, "0.0.0.0/0", "192.168.1.1", 10);
        machine.route(2000, "0.0.0.0/0", "10.9.0.1", 0);
        machine.route(3000, "0.0.0.0/0", "100.64.0.1", 0);
        machine.route(4000, "0.0.0.0/0", "0.0.0.0", 0);
        // An on-link route with a zero next hop; it is not a default route, so defaultRoute must
        // ignore it.
        machine.route(1000, "192.168.1.0/24", "0.0.0.0", 0);
        machine.route(1000, "::/0", "fe80::1", 0);
        machine.route(2000, "::/0", "fe80::2", 100);
        return machine;
    }

    // The interface index is looked up from the adapter, or left 0 for a luid no adapter has; the
    // destination goes through IpPrefix's text, so the row holds the address as IpPrefix prints
    // it.
    void route(std::uint64_t luid, const std::string &destination, const std::string &nextHop, ULONG metric) {
        MIB_IPFORWARD_ROW2 row{};
        row.InterfaceLuid.Value = luid;
        row.InterfaceIndex = adapter(luid) ? adapter(luid)->index : 0;
        const IpPrefix prefix = IpPrefix::from(destination);
        row.DestinationPrefix.Prefix = sockaddrOf(prefix.text().substr(0, prefix.text().rfind('/')));
        row.DestinationPrefix.PrefixLength = static_cast<UINT8>(prefix.length);
        row.NextHop = sockaddrOf(nextHop);
        row.Metric = metric;
        routes.push_back(row);
    }

    FakeAdapter *adapter(std::uint64_t luid) {
        for (auto &adapter : adapters) {
            if (adapter.luid == luid) return &adapter;
        }
        return nullptr;
    }
    FakeAdapter *adapter(const std::wstring &alias) {
        for (auto &adapter : adapters) {
            if (adapter.alias == alias) return &adapter;
        }
        return nullptr;
    }

    std::string routeText(const MIB_IPFORWARD_ROW2 &row) {
        const FakeAdapter *owner = adapter(row.InterfaceLuid.Value);
        std::string text = (owner ? narrow(owner->alias) : "luid " + std::to_string(row.InterfaceLuid.Value)) + " " +
                           hostText(row.DestinationPrefix.Prefix) + "/" + std::to_string(row.DestinationPrefix.PrefixLength);
        const std::string nextHop = hostText(row.NextHop);
        if (nextHop != "0.0.0.0" && nextHop != "::") text += " via " + nextHop;
        return text;
    }
    // Sorted, so comparisons with expected lists and with the baseline do not depend on the order
    // of installation.
    std::vector<std::string> routeTexts() {
        std::vector<std::string> texts;
        for (const auto &row : routes) texts.push_back(routeText(row));
        std::sort(texts.begin(), texts.end());
        return texts;
    }
    // A filter counts while its engine is open, or after close if the engine was not dynamic. A
    // dynamic session's filters therefore vanish on close or on processEnded, as on Windows.
    std::vector<std::string> filterTexts() const {
        std::vector<std::string> texts;
        for (const auto &engine : engines) {
            if (engine.open || !engine.dynamic) texts.insert(texts.end(), engine.filters.begin(), engine.filters.end());
        }
        std::sort(texts.begin(), texts.end());
        return texts;
    }
    std::vector<std::string> dnsTexts() const {
        std::vector<std::string> texts;
        for (const auto &[key, servers] : dns) {
            if (!servers.empty()) texts.push_back(std::to_string(key.first) + (key.second ? " v6 " : " v4 ") + narrow(servers));
        }
        return texts;
    }

    // The process ended: its dynamic filter sessions close, and the adapter (Wintun's goes
    // with the process) takes its routes and settings along.
    void processEnded(const std::wstring &alias) {
        // Every engine closes, dynamic or not, and then everything keyed by the adapter's luid
        // goes: its routes, its DNS entries and the adapter itself. Exclusion routes on other
        // adapters stay, which is what the crash test checks.
        for (auto &engine : engines) engine.open = false;
        const FakeAdapter *gone = adapter(alias);
        // ASSERT_TRUE in a void function returns early, so with no such adapter nothing else is
        // removed.
        ASSERT_TRUE(gone);
        const std::uint64_t luid = gone->luid;
        std::erase_if(routes, [&](const MIB_IPFORWARD_ROW2 &row) { return row.InterfaceLuid.Value == luid; });
        std::erase_if(dns, [&](const auto &entry) { return entry.first.first == luid; });
        std::erase_if(adapters, [&](const FakeAdapter &adapter) { return adapter.luid == luid; });
    }

    WindowsNetCalls calls();

private:
    // The name is logged before deciding, so a failing call still takes its place in the log and
    // the positions in failAt count every logged call.
    bool fails(const char *name) {
        log.push_back(name);
        return failAt != 0 && log.size() == failAt;
    }
    // Compares destination and next hop as printed text and ignores the metric, so a create with
    // another metric still counts as a duplicate and a delete needs no metric.
    MIB_IPFORWARD_ROW2 *find(const MIB_IPFORWARD_ROW2 &key) {
        for (auto &row : routes) {
            if (row.InterfaceLuid.Value == key.InterfaceLuid.Value && hostText(row.DestinationPrefix.Prefix) == hostText(key.DestinationPrefix.Prefix) &&
                row.DestinationPrefix.PrefixLength == key.DestinationPrefix.PrefixLength && hostText(row.NextHop) == hostText(key.NextHop)) {
                return &row;
            }
        }
        return nullptr;
    }
    // Handle 0, a handle past the end, or one whose engine was closed gives nullptr, and the
    // callers then answer ERROR_INVALID_HANDLE.
    FakeEngine *engine(HANDLE handle) {
        const auto index = reinterpret_cast<std::uintptr_t>(handle);
        if (index == 0 || index > engines.size() || !engines[index - 1].open) return nullptr;
        return &engines[index - 1];
    }
    std::string filterText(const FakeEngine &engine, const FWPM_FILTER0 &filter);
};

// Renders a filter as "layer action weight conditions", for example "v4 permit 15 interface=<TUN
// alias>". Layers, weights, sublayers, names and conditions it does not recognise are written into
// the text, so any difference shows up as a mismatch with the expected lists.
std::string FakeMachine::filterText(const FakeEngine &engine, const FWPM_FILTER0 &filter) {
    // The two layer keys above are the only ones that print as v4 or v6; any other shows as
    // "unknown layer".
    std::string text = IsEqualGUID(filter.layerKey, kLayerV4) ? "v4" : IsEqualGUID(filter.layerKey, kLayerV6) ? "v6" : "unknown layer";
    text += filter.action.type == FWP_ACTION_PERMIT ? " permit" : filter.action.type == FWP_ACTION_BLOCK ? " block" : " other action";
    text += filter.weight.type == FWP_UINT8 ? " " + std::to_string(filter.weight.uint8) : " unweighted";
    // The sublayer must have been added through the same engine handle as the filter; a sublayer
    // added on another engine does not count.
    const bool known = std::any_of(engine.sublayers.begin(), engine.sublayers.end(), [&](const GUID &key) { return IsEqualGUID(key, filter.subLayerKey); });
    if (!known) text += " (not in our sublayer)";
    if (!filter.displayData.name) text += " (no name)";
    for (UINT32 i = 0; i < filter.numFilterConditions; ++i) {
        const FWPM_FILTER_CONDITION0 &condition = filter.filterCondition[i];
        const FWP_CONDITION_VALUE0 &value = condition.conditionValue;
        std::string field = "unknown field";
        for (const auto &[name, key] : kFields) {
            if (IsEqualGUID(key, condition.fieldKey)) field = name;
        }
        // The interface value is a luid and is mapped back to its adapter's alias, which is why
        // expected filters name the adapter rather than a number.
        if (field == "interface" && value.type == FWP_UINT64 && condition.matchType == FWP_MATCH_EQUAL) {
            const FakeAdapter *owner = adapter(*value.uint64);
            text += " interface=" + (owner ? narrow(owner->alias) : std::to_string(*value.uint64));
        } else if (field == "port" && value.type == FWP_UINT16 && condition.matchType == FWP_MATCH_EQUAL) {
            text += " port=" + std::to_string(value.uint16);
        } else if (field == "program" && value.type == FWP_BYTE_BLOB_TYPE && condition.matchType == FWP_MATCH_EQUAL) {
            // The blob is read as wide characters, byte size divided by sizeof(wchar_t), matching
            // fwpmGetAppIdFromFileName0 below, which copies the path without its terminator.
            text += " program=" + narrow(std::wstring(reinterpret_cast<const wchar_t *>(value.byteBlob->data), value.byteBlob->size / sizeof(wchar_t)));
        } else if (field == "flags" && value.type == FWP_UINT32 && condition.matchType == FWP_MATCH_FLAGS_ALL_SET &&
                   value.uint32 == FWP_CONDITION_FLAG_IS_LOOPBACK) {
            text += " loopback";
        } else if (field == "address" && value.type == FWP_V6_ADDR_MASK && condition.matchType == FWP_MATCH_EQUAL) {
            IpPrefix prefix;
            prefix.v6 = true;
            std::memcpy(prefix.address.data(), value.v6AddrMask->addr, 16);
            prefix.length = value.v6AddrMask->prefixLength;
            text += " address=" + prefix.text();
        } else {
            text += " " + field + "=(unexpected form)";
        }
    }
    return text;
}

// The lambdas capture this, so they act on this object for as long as the routes object uses them.
// The tests assign a fresh typical() to the same member, which keeps its address, and then call
// make() again.
WindowsNetCalls FakeMachine::calls() {
    WindowsNetCalls calls;
    calls.convertInterfaceAliasToLuid = [this](const WCHAR *alias, NET_LUID *luid) -> DWORD {
        // An alias no adapter has gives ERROR_INVALID_PARAMETER, which configureInterface has to
        // turn into the std::system_error the first test expects.
        if (fails("ConvertInterfaceAliasToLuid")) return ERROR_ACCESS_DENIED;
        const FakeAdapter *found = adapter(std::wstring(alias));
        if (!found) return ERROR_INVALID_PARAMETER;
        luid->Value = found->luid;
        return NO_ERROR;
    };
    calls.convertInterfaceLuidToGuid = [this](const NET_LUID *luid, GUID *guid) -> DWORD {
        if (fails("ConvertInterfaceLuidToGuid")) return ERROR_ACCESS_DENIED;
        if (!adapter(luid->Value)) return ERROR_FILE_NOT_FOUND;
        *guid = GUID{};
        // The fake GUID carries the luid in Data1 with the rest zero, and setInterfaceDnsSettings
        // reads it back as the luid: luid 4000 gives Data1 4000, which gives the DNS key 4000.
        guid->Data1 = static_cast<unsigned long>(luid->Value);
        return NO_ERROR;
    };
    calls.initializeUnicastIpAddressEntry = [](MIB_UNICASTIPADDRESS_ROW *row) {
        *row = {};
        row->ValidLifetime = row->PreferredLifetime = 0xffffffff;
        // OnLinkPrefixLength starts at 0xff, above 32 and 128, so create rejects the row unless
        // the caller sets the length.
        row->OnLinkPrefixLength = 0xff;
    };
    calls.createUnicastIpAddressEntry = [this](const MIB_UNICASTIPADDRESS_ROW *row) -> DWORD {
        if (fails("CreateUnicastIpAddressEntry")) return ERROR_ACCESS_DENIED;
        FakeAdapter *owner = adapter(row->InterfaceLuid.Value);
        if (!owner || row->OnLinkPrefixLength > (row->Address.si_family == AF_INET6 ? 128 : 32)) return ERROR_INVALID_PARAMETER;
        if (row->DadState != IpDadStatePreferred) return ERROR_INVALID_PARAMETER;  // what the test wants to see
        const std::string text = hostText(row->Address) + "/" + std::to_string(row->OnLinkPrefixLength);
        // Adding an address that is already there returns ERROR_OBJECT_ALREADY_EXISTS, and the
        // repeated configureInterface in the first test must still not throw.
        if (std::find(owner->addresses.begin(), owner->addresses.end(), text) != owner->addresses.end()) return ERROR_OBJECT_ALREADY_EXISTS;
        owner->addresses.push_back(text);
        return NO_ERROR;
    };
    calls.initializeIpInterfaceEntry = [](MIB_IPINTERFACE_ROW *row) {
        *row = {};
        // SitePrefixLength starts at 0xff, and set rejects an IPv4 row with a nonzero value. A
        // caller must read the row with getIpInterfaceEntry, which sets it to 0 for IPv4, or clear
        // it itself.
        row->SitePrefixLength = 0xff;
    };
    calls.getIpInterfaceEntry = [this](MIB_IPINTERFACE_ROW *row) -> DWORD {
        if (fails("GetIpInterfaceEntry")) return ERROR_ACCESS_DENIED;
        const FakeAdapter *found = adapter(row->InterfaceLuid.Value);
        if (!found || (row->Family != AF_INET && row->Family != AF_INET6)) return ERROR_NOT_FOUND;
        row->InterfaceIndex = found->index;
        row->Metric = found->metric;
        row->NlMtu = found->mtu;
        row->UseAutomaticMetric = found->automaticMetric;
        row->Connected = found->connected;
        // IPv6 rows come back with 64 and IPv4 rows with 0, so a read-then-write round trip passes
        // the IPv4 check in set.
        row->SitePrefixLength = row->Family == AF_INET6 ? 64 : 0;
        return NO_ERROR;
    };
    calls.setIpInterfaceEntry = [this](MIB_IPINTERFACE_ROW *row) -> DWORD {
        if (fails("SetIpInterfaceEntry")) return ERROR_ACCESS_DENIED;
        FakeAdapter *found = adapter(row->InterfaceLuid.Value);
        if (!found) return ERROR_NOT_FOUND;
        if (row->Family == AF_INET && row->SitePrefixLength != 0) return ERROR_INVALID_PARAMETER;  // as Windows does
        // Only MTU, metric and the automatic-metric switch are stored; the first test expects
        // 1400, 0 and false after configureInterface.
        found->mtu = row->NlMtu;
        found->metric = row->Metric;
        found->automaticMetric = row->UseAutomaticMetric;
        return NO_ERROR;
    };
    calls.initializeIpForwardEntry = [](MIB_IPFORWARD_ROW2 *row) {
        *row = {};
        row->ValidLifetime = row->PreferredLifetime = 0xffffffff;
        // A metric of 0xffffffff is rejected by create, so every route the code adds must carry an
        // explicit metric.
        row->Metric = 0xffffffff;
    };
    calls.createIpForwardEntry2 = [this](const MIB_IPFORWARD_ROW2 *row) -> DWORD {
        if (fails("CreateIpForwardEntry2")) return ERROR_ACCESS_DENIED;
        if (!adapter(row->InterfaceLuid.Value)) return ERROR_NOT_FOUND;
        // The destination and the next hop must share a family; a route with the default zero hop
        // must therefore set that hop's family too.
        if (row->DestinationPrefix.Prefix.si_family != row->NextHop.si_family || row->Metric == 0xffffffff) return ERROR_INVALID_PARAMETER;
        // A route that already exists gives ERROR_OBJECT_ALREADY_EXISTS.
        // ARouteSomeoneElseAddedStaysTheirs relies on this to keep a route that was already there
        // out of the record.
        if (find(*row)) return ERROR_OBJECT_ALREADY_EXISTS;
        routes.push_back(*row);
        return NO_ERROR;
    };
    calls.deleteIpForwardEntry2 = [this](const MIB_IPFORWARD_ROW2 *row) -> DWORD {
        if (fails("DeleteIpForwardEntry2")) return ERROR_ACCESS_DENIED;
        const MIB_IPFORWARD_ROW2 *found = find(*row);
        // Deleting a missing route gives ERROR_NOT_FOUND; a second remove, or one after a crash,
        // has to accept it.
        if (!found) return ERROR_NOT_FOUND;
        // The pointer difference from data() is the row's index, since find returns a pointer into
        // routes.
        routes.erase(routes.begin() + (found - routes.data()));
        return NO_ERROR;
    };
    calls.getIpForwardEntry2 = [this](MIB_IPFORWARD_ROW2 *row) -> DWORD {
        if (fails("GetIpForwardEntry2")) return ERROR_ACCESS_DENIED;
        const MIB_IPFORWARD_ROW2 *found = find(*row);
        if (!found) return ERROR_NOT_FOUND;
        *row = *found;
        return NO_ERROR;
    };
    calls.getIpForwardTable2 = [this](ADDRESS_FAMILY family, MIB_IPFORWARD_TABLE2 **table) -> DWORD {
        if (fails("GetIpForwardTable2")) return ERROR_ACCESS_DENIED;
        std::vector<MIB_IPFORWARD_ROW2> rows;
        for (const auto &row : routes) {
            if (row.DestinationPrefix.Prefix.si_family == family) rows.push_back(row);
        }
        // Allocated as one block for the header plus every row and freed by freeMibTable with
        // std::free, so the two must stay a matching pair.
        auto *out = static_cast<MIB_IPFORWARD_TABLE2 *>(std::calloc(1, sizeof(MIB_IPFORWARD_TABLE2) + rows.size() * sizeof(MIB_IPFORWARD_ROW2)));
        out->NumEntries = static_cast<ULONG>(rows.size());
        std::copy(rows.begin(), rows.end(), out->Table);
        *table = out;
        return NO_ERROR;
    };
    calls.freeMibTable = [](void *memory) { std::free(memory); };
    calls.setInterfaceDnsSettings = [this](GUID guid, const DnsInterfaceSettings *settings) -> DWORD {
        if (fails("SetInterfaceDnsSettings")) return ERROR_ACCESS_DENIED;
        // Needs a known adapter (the luid is taken from Data1), version 1, the name-server flag
        // and a non-null server string; the IPv6 flag picks the v4 or v6 entry.
        if (!adapter(guid.Data1) || settings->Version != kDnsInterfaceSettingsVersion1 || !(settings->Flags & kDnsSettingNameServer) ||
            !settings->NameServer) {
            return ERROR_INVALID_PARAMETER;
        }
        // An empty string overwrites the entry, and dnsTexts hides empty entries, so clearing the
        // servers counts as removal.
        dns[{guid.Data1, (settings->Flags & kDnsSettingIpv6) != 0}] = settings->NameServer;
        return NO_ERROR;
    };
    calls.fwpmEngineOpen0 = [this](const wchar_t *server, UINT32, SEC_WINNT_AUTH_IDENTITY_W *, const FWPM_SESSION0 *session, HANDLE *handle) -> DWORD {
        if (fails("FwpmEngineOpen0")) return ERROR_ACCESS_DENIED;
        if (server) return ERROR_INVALID_PARAMETER;  // only the local engine
        // Flag bit 1 of the session marks the engine as dynamic; the test expects every engine
        // opened by apply to be dynamic.
        engines.push_back({session && (session->flags & 1) != 0});
        *handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(engines.size()));
        return NO_ERROR;
    };
    // Closing is not logged and cannot be made to fail, so failAt never lands on it; the engine's
    // filters stay in its vector.
    calls.fwpmEngineClose0 = [this](HANDLE handle) -> DWORD {
        FakeEngine *found = engine(handle);
        if (!found) return ERROR_INVALID_HANDLE;
        found->open = false;
        return NO_ERROR;
    };
    calls.fwpmSubLayerAdd0 = [this](HANDLE handle, const FWPM_SUBLAYER0 *sublayer, PSECURITY_DESCRIPTOR) -> DWORD {
        if (fails("FwpmSubLayerAdd0")) return ERROR_ACCESS_DENIED;
        FakeEngine *found = engine(handle);
        if (!found) return ERROR_INVALID_HANDLE;
        found->sublayers.push_back(sublayer->subLayerKey);
        return NO_ERROR;
    };
    calls.fwpmFilterAdd0 = [this](HANDLE handle, const FWPM_FILTER0 *filter, PSECURITY_DESCRIPTOR, UINT64 *id) -> DWORD {
        if (fails("FwpmFilterAdd0")) return ERROR_ACCESS_DENIED;
        FakeEngine *found = engine(handle);
        if (!found) return ERROR_INVALID_HANDLE;
        found->filters.push_back(filterText(*found, *filter));
        // Filter ids are the 1-based count of filters on that engine.
        if (id) *id = found->filters.size();
        return NO_ERROR;
    };
    calls.fwpmGetAppIdFromFileName0 = [this](const wchar_t *file, FWP_BYTE_BLOB **appId) -> DWORD {
        if (fails("FwpmGetAppIdFromFileName0")) return ERROR_ACCESS_DENIED;
        const std::size_t size = std::wcslen(file) * sizeof(wchar_t);
        // The blob holds the path's bytes without a terminator, which filterText decodes as the
        // program condition; each blob adds one to appIdsOut.
        auto *blob = new FWP_BYTE_BLOB{static_cast<UINT32>(size), new UINT8[size]};
        std::memcpy(blob->data, file, size);
        *appId = blob;
        ++appIdsOut;
        return NO_ERROR;
    };
    calls.fwpmFreeMemory0 = [this](void **memory) {
        // Every pointer freed here is taken as an app-id blob from the call above, and a null one
        // is ignored; each free takes one from appIdsOut.
        auto *blob = static_cast<FWP_BYTE_BLOB *>(*memory);
        if (!blob) return;
        delete[] blob->data;
        delete blob;
        *memory = nullptr;
        --appIdsOut;
    };
    return calls;
}

std::vector<IpPrefix> prefixes(const std::vector<std::string> &texts) {
    std::vector<IpPrefix> out;
    for (const auto &text : texts) out.push_back(IpPrefix::from(text));
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Keeps the order of texts and drops every element equal to any in removed; set against the
// baseline, it leaves only the routes apply added.
std::vector<std::string> without(const std::vector<std::string> &texts, const std::vector<std::string> &removed) {
    std::vector<std::string> out;
    for (const auto &text : texts) {
        if (std::find(removed.begin(), removed.end(), text) == removed.end()) out.push_back(text);
    }
    return out;
}

// Two halves of the IPv4 space on the TUN adapter; by longest-prefix match they win over any /0
// default route without replacing it. The IPv6 pair below does the same.
const std::vector<std::string> kTunnelV4 = {"nimbra-tun 0.0.0.0/1", "nimbra-tun 128.0.0.0/1"};
const std::vector<std::string> kTunnelV6 = {"nimbra-tun ::/1", "nimbra-tun 8000::/1"};
const std::string kProgramText = "program=" + narrow(kProgram);
// The strict_route filters expected for both families: weight 15 permits the TUN interface, the
// program and loopback, and weight 12 blocks port 53. Order does not matter because both sides are
// sorted.
const std::vector<std::string> kStrictFilters = {"v4 permit 15 interface=nimbra-tun", "v4 permit 15 " + kProgramText, "v4 permit 15 loopback",
                                                 "v4 block 12 port=53",
                                                 "v6 permit 15 interface=nimbra-tun", "v6 permit 15 " + kProgramText, "v6 permit 15 loopback",
                                                 "v6 block 12 port=53"};

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class TunRoutesTest : public ::testing::Test {
protected:
    // The process id and the counter give each fixture its own record directory, so record files
    // do not carry over between tests.
    static std::filesystem::path freshDirectory() {
        static int counter = 0;
        const auto path = std::filesystem::temp_directory_path() /
                          ("tst_tun_routes_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++counter));
        std::filesystem::create_directories(path);
        return path;
    }
    ~TunRoutesTest() override {
        std::error_code ignored;
        // Errors are ignored, so cleanup never fails a test.
        std::filesystem::remove_all(records_, ignored);
    }

    // Each call builds a new routes object over this machine's calls, the fixture's record
    // directory and the program path; the crash test uses this for the "next run".
    std::unique_ptr<WindowsTunRoutes> make() { return std::make_unique<WindowsTunRoutes>(machine.calls(), records_, kProgram); }
    void withIpv6() {
        // Adds the IPv6 address to whatever is in addresses, so the case loop resets addresses
        // before calling this again.
        plan.ipv6 = true;
        addresses.push_back(IpPrefix::from("fdfe:dcba:9876::1/126"));
    }
    std::vector<RecordedRoute> record() {
        std::ifstream in(routes->recordFile(plan.interfaceName), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return parseRouteRecord(text.str());
    }
    // The record file exists only while a plan is applied; every successful remove and every
    // failed apply must leave it gone.
    bool recordExists() { return std::filesystem::exists(routes->recordFile(plan.interfaceName)); }

    // Members initialise in declaration order: records_ and machine exist before routes = make()
    // uses them, and baseline is taken from the untouched typical machine.
    std::filesystem::path records_ = freshDirectory();
    FakeMachine machine = FakeMachine::typical();
    const std::vector<std::string> baseline = machine.routeTexts();
    std::unique_ptr<WindowsTunRoutes> routes = make();
    TunRoutePlan plan;
    std::vector<IpPrefix> addresses = {IpPrefix::from("172.19.0.1/30")};
};

TEST_F(TunRoutesTest, ConfiguresTheAdapterAndRefusesAMissingOne) {
    withIpv6();
    routes->configureInterface("nimbra-tun", addresses, 1400);
    const FakeAdapter &tun = *machine.adapter(L"nimbra-tun");
    EXPECT_EQ(tun.mtu, 1400u);
    // Interface metric 0 with automatic metric off is what configureInterface must leave on the
    // adapter.
    EXPECT_EQ(tun.metric, 0u);
    EXPECT_FALSE(tun.automaticMetric);
    EXPECT_EQ(tun.addresses, (std::vector<std::string>{"172.19.0.1/30", "fdfe:dcba:9876::1/126"}));
    // Again, as after a restart on the same adapter: the addresses are already there.
    EXPECT_NO_THROW(routes->configureInterface("nimbra-tun", addresses, 1400));
    EXPECT_THROW(routes->configureInterface("missing-tun", addresses, 1400), std::system_error);
}

TEST_F(TunRoutesTest, DefaultRouteSkipsTheTunnelAndDisconnectedAdaptersAndAddsTheMetrics) {
    // Expects Ethernet (luid 1000, index 1) through its gateway, which follows from the metric
    // sums traced in typical().
    const auto v4 = routes->defaultRoute(false, "nimbra-tun");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->luid.Value, 1000u);
    EXPECT_EQ(v4->index, 1u);
    EXPECT_EQ(hostText(v4->nextHop), "192.168.1.1");
    const auto v6 = routes->defaultRoute(true, "nimbra-tun");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->luid.Value, 1000u);
    EXPECT_EQ(hostText(v6->nextHop), "fe80::1");
    // With every IPv6 route gone there is no IPv6 default route, and defaultRoute returns an empty
    // value instead of throwing.
    std::erase_if(machine.routes, [](const MIB_IPFORWARD_ROW2 &row) { return row.DestinationPrefix.Prefix.si_family == AF_INET6; });
    EXPECT_FALSE(routes->defaultRoute(true, "nimbra-tun"));
}

// Each plan's routes, DNS servers and filters, and that removal takes exactly those out.
TEST_F(TunRoutesTest, InstallsEachPlanAndRemovesExactlyIt) {
    struct Case {
        const char *name;
        bool ipv6;
        bool strict;
        std::vector<std::string> routeAddresses, excludeV4, excludeV6;
        std::vector<std::string> addedRoutes, filters, dns;
    };
    // Both DNS entries are on luid 4000, the TUN adapter, at the address after the adapter's own
    // in each family.
    const std::string dns4 = "4000 v4 172.19.0.2", dns6 = "4000 v6 fdfe:dcba:9876::2";
    const std::vector<Case> cases = {
        {"IPv4 only", false, false, {}, {}, {}, kTunnelV4, {}, {dns4}},
        {"IPv6 too", true, false, {}, {}, {}, plus(kTunnelV4, kTunnelV6), {}, {dns4, dns6}},
        {"route_address", true, false, {"1.1.1.0/24", "8.8.8.8", "1.1.1.9/24", "2001:db8::/32"}, {}, {},
         {"nimbra-tun 1.1.1.0/24", "nimbra-tun 8.8.8.8/32", "nimbra-tun 2001:db8::/32"}, {}, {dns4, dns6}},
        {"route_address, adapter without IPv6", false, false, {"1.1.1.0/24", "2001:db8::/32"}, {}, {},
         {"nimbra-tun 1.1.1.0/24"}, {}, {dns4}},
        {"exclusions", true, false, {}, {"192.168.0.0/16", "10.0.0.0/8", "10.1.2.3/8"}, {"fc00::/7"},
         plus(plus(kTunnelV4, kTunnelV6), {"Ethernet 10.0.0.0/8 via 192.168.1.1", "Ethernet 192.168.0.0/16 via 192.168.1.1",
                                           "Ethernet fc00::/7 via fe80::1"}),
         {}, {dns4, dns6}},
        {"exclusions, adapter without IPv6", false, false, {}, {"10.0.0.0/8"}, {"fc00::/7"},
         plus(kTunnelV4, {"Ethernet 10.0.0.0/8 via 192.168.1.1"}), {}, {dns4}},
        {"strict_route without IPv6", false, true, {}, {}, {"fc00::/7"}, kTunnelV4,
         plus(kStrictFilters, {"v6 permit 10 address=fe80::/10", "v6 permit 10 address=ff00::/8", "v6 permit 10 address=fc00::/7",
                               "v6 block 8"}),
         {dns4}},
        {"strict_route with IPv6", true, true, {}, {}, {}, plus(kTunnelV4, kTunnelV6), kStrictFilters, {dns4, dns6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh machine and a fresh routes object, so nothing from an
        // earlier case is left installed.
        machine = FakeMachine::typical();
        routes = make();
        plan.ipv6 = false;
        addresses = {IpPrefix::from("172.19.0.1/30")};
        if (c.ipv6) withIpv6();
        plan.strictRoute = c.strict;
        plan.routeAddresses = prefixes(c.routeAddresses);
        plan.excludeV4 = prefixes(c.excludeV4);
        plan.excludeV6 = prefixes(c.excludeV6);
        routes->configureInterface("nimbra-tun", addresses, 1400);

        routes->apply(plan);
        EXPECT_EQ(without(machine.routeTexts(), baseline), sorted(c.addedRoutes));
        EXPECT_EQ(machine.filterTexts(), sorted(c.filters));
        EXPECT_EQ(machine.dnsTexts(), c.dns);
        // Every filter must sit in a dynamic session, so the filters go away if the process ends.
        for (const auto &engine : machine.engines) EXPECT_TRUE(engine.dynamic);
        // Right after apply, with routing checked, intact must hold.
        EXPECT_TRUE(routes->intact(plan, true));

        routes->remove(plan);
        EXPECT_EQ(machine.routeTexts(), baseline);
        EXPECT_EQ(machine.filterTexts(), std::vector<std::string>{});
        EXPECT_EQ(machine.dnsTexts(), std::vector<std::string>{});
        EXPECT_FALSE(recordExists());
        // Every app-id blob fetched for the program filters must have been freed by now.
        EXPECT_EQ(machine.appIdsOut, 0);
        // Idempotent: again, nothing to do and nothing breaks.
        routes->remove(plan);
        EXPECT_EQ(machine.routeTexts(), baseline);
    }
}

TEST_F(TunRoutesTest, ARouteSomeoneElseAddedStaysTheirs) {
    machine.route(1000, "10.0.0.0/8", "192.168.1.1", 0);
    const auto before = machine.routeTexts();
    plan.excludeV4 = prefixes({"10.0.0.0/8", "172.16.0.0/12"});
    routes->configureInterface("nimbra-tun", addresses, 1400);
    routes->apply(plan);
    ASSERT_EQ(record().size(), 1u);
    EXPECT_EQ(record()[0].destination.text(), "172.16.0.0/12");
    routes->remove(plan);
    EXPECT_EQ(machine.routeTexts(), before);
}

TEST_F(TunRoutesTest, AStartAfterACrashRemovesTheExcludedRangesRoutes) {
    withIpv6();
    plan.strictRoute = true;
    plan.excludeV4 = prefixes({"10.0.0.0/8", "192.168.0.0/16"});
    plan.excludeV6 = prefixes({"fc00::/7"});
    routes->configureInterface("nimbra-tun", addresses, 1400);
    routes->apply(plan);
    // Three exclusion routes are recorded: two IPv4 and one IPv6.
    EXPECT_EQ(record().size(), 3u);

    routes.reset();  // the process ends without stopping
    machine.processEnded(L"nimbra-tun");
    EXPECT_EQ(machine.filterTexts(), std::vector<std::string>{});
    // The exclusion routes on Ethernet outlive the process; only the record can find them now.
    EXPECT_EQ(without(machine.routeTexts(), baseline),
              (std::vector<std::string>{"Ethernet 10.0.0.0/8 via 192.168.1.1", "Ethernet 192.168.0.0/16 via 192.168.1.1", "Ethernet fc00::/7 via fe80::1"}));
    // A line the crash cut short is skipped; the rest still counts.
    std::ofstream(make()->recordFile(plan.interfaceName), std::ios::app) << "1000 172.16";

    // The next run, on a new adapter.
    machine.adapters.push_back({L"nimbra-tun", 5000, 13, 35});
    // The new adapter has another luid and no routes. The recorded routes name Ethernet's luid, so
    // remove can still delete them, and only the old adapter's own default route is missing from
    // the baseline.
    routes = make();
    routes->remove(plan);
    EXPECT_EQ(machine.routeTexts(), without(baseline, {"nimbra-tun 0.0.0.0/0"}));
    EXPECT_FALSE(recordExists());
}

// Whichever call fails, the plan is either wholly in or wholly out: a failed apply leaves
// the routes, the DNS servers, the filters and the record as they were.
TEST_F(TunRoutesTest, AFailureAnywhereLeavesNothingBehind) {
    auto shape = [&] {
        plan.strictRoute = true;
        plan.excludeV4 = prefixes({"10.0.0.0/8"});
        plan.excludeV6 = prefixes({"fc00::/7"});
    };
    withIpv6();
    shape();
    routes->configureInterface("nimbra-tun", addresses, 1400);
    // Log size after configureInterface, so applyCalls holds only the calls apply makes.
    const std::size_t first = machine.log.size();
    routes->apply(plan);
    const std::vector<std::string> applyCalls(machine.log.begin() + static_cast<std::ptrdiff_t>(first), machine.log.end());
    const std::set<std::string> mustFail = {"CreateIpForwardEntry2", "SetInterfaceDnsSettings", "ConvertInterfaceLuidToGuid", "FwpmEngineOpen0",
                                            "FwpmSubLayerAdd0", "FwpmFilterAdd0", "FwpmGetAppIdFromFileName0"};
    ASSERT_GT(applyCalls.size(), 20u);
    for (std::size_t k = 0; k < applyCalls.size(); ++k) {
        SCOPED_TRACE("failing call " + std::to_string(k + 1) + ": " + applyCalls[k]);
        machine = FakeMachine::typical();
        routes = make();
        routes->configureInterface("nimbra-tun", addresses, 1400);
        const auto routesBefore = machine.routeTexts();
        // Makes the k-th call of apply fail, counted from zero. This holds only if apply makes the
        // same calls in the same order on every fresh machine.
        machine.failAt = machine.log.size() + k + 1;
        bool threw = false;
        try {
            routes->apply(plan);
        } catch (const std::system_error &) {
            threw = true;
        }
        // A failure in one of these calls must make apply throw; any other failed call may only
        // narrow what apply installs.
        if (mustFail.count(applyCalls[k])) {
            EXPECT_TRUE(threw);
        }
        if (!threw) {
            // A run that did not throw must still be fully undone by remove.
            routes->remove(plan);  // a lookup that failed is only a lesser install
        }
        EXPECT_EQ(machine.routeTexts(), routesBefore);
        EXPECT_EQ(machine.filterTexts(), std::vector<std::string>{});
        EXPECT_EQ(machine.dnsTexts(), std::vector<std::string>{});
        EXPECT_FALSE(recordExists());
        EXPECT_EQ(machine.appIdsOut, 0);
    }
}

TEST_F(TunRoutesTest, IntactUntilTheAdapterOrOneOfItsRoutesGoes) {
    struct Case {
        const char *name;
        std::function<void(FakeMachine &)> change;
        bool routed;
        bool intact;
    };
    auto deleteRoute = [](const std::string &text) {
        return [text](FakeMachine &machine) {
            std::erase_if(machine.routes, [&](const MIB_IPFORWARD_ROW2 &row) { return machine.routeText(row) == text; });
        };
    };
    // Removing the adapter from the list leaves its routes, so intact has to notice the adapter
    // itself and not only its routes.
    auto adapterGone = [](FakeMachine &machine) { std::erase_if(machine.adapters, [](const FakeAdapter &a) { return a.alias == L"nimbra-tun"; }); };
    // With routed false the tunnel routes are not checked, but the adapter still is. A deleted
    // exclusion route never breaks intact, and an adapter under the same alias with another luid
    // counts as gone.
    const std::vector<Case> cases = {
        {"untouched", [](FakeMachine &) {}, true, true},
        {"adapter removed", adapterGone, true, false},
        {"adapter removed, not routed", adapterGone, false, false},
        {"a tunnel route deleted", deleteRoute("nimbra-tun 128.0.0.0/1"), true, false},
        {"a tunnel route deleted, not routed", deleteRoute("nimbra-tun 128.0.0.0/1"), false, true},
        {"an excluded range's route deleted", deleteRoute("Ethernet 10.0.0.0/8 via 192.168.1.1"), true, true},
        {"another adapter by the name", [](FakeMachine &machine) { machine.adapter(L"nimbra-tun")->luid = 6000; }, true, false},
    };
    plan.excludeV4 = prefixes({"10.0.0.0/8"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        machine = FakeMachine::typical();
        routes = make();
        routes->configureInterface("nimbra-tun", addresses, 1400);
        routes->apply(plan);
        c.change(machine);
        EXPECT_EQ(routes->intact(plan, c.routed), c.intact);
    }
}

TEST(RouteRecord, RoundTripsAndSkipsWhatItCannotRead) {
    // Record lines are "luid destination gateway"; an all-zero gateway stands for a route with no
    // next hop.
    const std::vector<RecordedRoute> routes = {{1000, IpPrefix::from("10.0.0.0/8"), IpPrefix::from("192.168.1.1")},
                                               {1000, IpPrefix::from("fc00::/7"), IpPrefix::from("fe80::1")},
                                               {2000, IpPrefix::from("172.16.0.0/12"), IpPrefix::from("0.0.0.0")}};
    EXPECT_EQ(parseRouteRecord(formatRouteRecord(routes)), routes);
    // Only the first line and the one with the doubled space parse: CRLF line ends are accepted,
    // and lines with luid 0, mixed families, a range as gateway, extra fields, a non-numeric luid,
    // an empty line or a cut-off line are skipped.
    const std::string damaged = "1000 10.0.0.0/8 192.168.1.1\r\n"
                                "0 10.0.0.0/8 192.168.1.1\n"          // no interface
                                "1000 10.0.0.0/8 fe80::1\n"            // families differ
                                "1000 10.0.0.0/8 192.168.1.0/24\n"     // a range for a gateway
                                "1000 10.0.0.0/8 192.168.1.1 extra\n"  // too many fields
                                "x 10.0.0.0/8 192.168.1.1\n"
                                "\n"
                                "1000 fc00::/7  fe80::1\n"  // a doubled space is still one separator
                                "1000 172.16";
    EXPECT_EQ(parseRouteRecord(damaged), (std::vector<RecordedRoute>{routes[0], routes[1]}));
}

// Wine's ntdll exports wine_get_version and Windows' does not, so its presence tells the two
// apart.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

DWORD option(SOCKET socket, int level, int name) {
    // Filled in beforehand, so a value getsockopt does not write stays visible in the result.
    DWORD value = 0xdeadbeef;
    int size = sizeof value;
    EXPECT_EQ(::getsockopt(socket, level, name, reinterpret_cast<char *>(&value), &size), 0);
    return value;
}

// The core's sockets of both families and both protocols leave by the interface around the
// tunnel. Index 1 is one Wine knows (it passes the host's interfaces through).
TEST(BypassTunnel, BindsTheCoresSocketsToTheInterfaceAroundTheTunnel) {
    asio::io_context io;
    // Its destructor clears the outbound interfaces on every way out of the test, including an
    // early return from a failed ASSERT.
    struct Clear {
        ~Clear() { clearOutboundInterfaces(); }
    } clear;
    asio::ip::tcp::socket tcp4(io), tcp6(io);
    asio::ip::udp::socket udp4(io), udp6(io);
    // Opens the socket and marks it for the way out. Any std::system_error from markOutbound
    // reaches the caller, which the IPv6 branches and the refusal check depend on.
    auto marked = [](auto &socket, auto protocol) -> SOCKET {
        socket.open(protocol);
        markOutbound(socket);
        return socket.native_handle();
    };
    // Index 1 for both families, as the later call with 0 for IPv6 shows.
    setOutboundInterfaces(1, 1);
    for (const SOCKET handle : {marked(tcp4, asio::ip::tcp::v4()), marked(udp4, asio::ip::udp::v4())}) {
        // IP_UNICAST_IF takes the interface index in network byte order, IPV6_UNICAST_IF in host
        // order.
        EXPECT_EQ(option(handle, IPPROTO_IP, IP_UNICAST_IF), htonl(1));  // network byte order
    }
    for (const bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP over IPv6" : "TCP over IPv6");
        try {
            const SOCKET handle = udp ? marked(udp6, asio::ip::udp::v6()) : marked(tcp6, asio::ip::tcp::v6());
            EXPECT_EQ(option(handle, IPPROTO_IPV6, IPV6_UNICAST_IF), 1u);    // host byte order
            EXPECT_EQ(option(handle, IPPROTO_IP, IP_UNICAST_IF), htonl(1));  // its IPv4, when dual-stack
        } catch (const std::system_error &error) {
            // Wine takes IPV6_UNICAST_IF only with index 0: the IPv4 part is set, and the
            // index the core would set is its record.
            ASSERT_TRUE(underWine()) << error.what();
            // Under Wine the IPv6 option is refused with WSAEINVAL; the IPv4 part on the same
            // socket must still be set, and the stored IPv6 index must still be 1.
            EXPECT_EQ(error.code().value(), WSAEINVAL);
            EXPECT_EQ(option(udp ? udp6.native_handle() : tcp6.native_handle(), IPPROTO_IP, IP_UNICAST_IF), htonl(1));
            EXPECT_EQ(outboundInterfaces().v6.load(), 1u);
        }
    }

    // No IPv6 way out: an IPv6 socket is refused rather than sent into the tunnel.
    setOutboundInterfaces(1, 0);
    try {
        asio::ip::udp::socket refused(io);
        marked(refused, asio::ip::udp::v6());
        ADD_FAILURE() << "an IPv6 socket without a way around the tunnel was opened";
    } catch (const std::system_error &error) {
        EXPECT_EQ(error.code(), std::errc::network_unreachable);
    }

    // Off: sockets are left as they are.
    clearOutboundInterfaces();
    asio::ip::udp::socket plain(io);
    // With the interfaces cleared, marking leaves IP_UNICAST_IF at its default of 0.
    EXPECT_EQ(option(marked(plain, asio::ip::udp::v4()), IPPROTO_IP, IP_UNICAST_IF), 0u);
}

}  // namespace
