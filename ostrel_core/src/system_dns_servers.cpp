/*
 * Collects the DNS server addresses the operating system is set up with. On Windows it walks the
 * adapter list from GetAdaptersAddresses; elsewhere it parses the text of /etc/resolv.conf. Both
 * paths go through addOnce, which keeps the first-seen order and drops repeats. On Windows, while
 * outbound-interface bypass is active, only adapters whose IPv4 or IPv6 index matches a bypass
 * interface are read.
 */
#include "system_dns_servers.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#ifdef _WIN32
#include "socket_mark.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#endif

namespace nimbra::ostrel {

namespace {

// A linear search, so a repeated address keeps the position of its first occurrence.
void addOnce(std::vector<asio::ip::address> &list, const asio::ip::address &address) {
    if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

#ifdef _WIN32
std::vector<asio::ip::address> adapterDnsServers() {
    std::vector<asio::ip::address> out;
    // A starting guess. On overflow, GetAdaptersAddresses writes the size it needs back into size,
    // and the next round resizes the buffer to it.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the two calls; a few rounds settle it.
    for (int round = 0; round < 4 && result == ERROR_BUFFER_OVERFLOW; ++round) {
        buffer.resize(size);
        result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_FRIENDLY_NAME,
                                      nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()), &size);
    }
    // Any failure, or four rounds that all overflow, gives an empty list instead of an error.
    if (result != NO_ERROR) return out;
    // While the tunnel routes the machine, the core's sockets leave by the default
    // interfaces, so only their servers answer; the tunnel adapter's own server is us.
    const OutboundInterfaces &bypass = outboundInterfaces();
    const bool bypassing = bypass.active.load();
    for (auto *adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()); adapter; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        // An adapter is kept when either its IPv4 index or its IPv6 index matches the one the
        // bypass uses for that family.
        if (bypassing && adapter->IfIndex != bypass.v4.load() && adapter->Ipv6IfIndex != bypass.v6.load()) continue;
        for (auto *server = adapter->FirstDnsServerAddress; server; server = server->Next) {
            const sockaddr *socketAddress = server->Address.lpSockaddr;
            if (!socketAddress) continue;
            if (socketAddress->sa_family == AF_INET) {
                const auto *v4 = reinterpret_cast<const sockaddr_in *>(socketAddress);
                asio::ip::address_v4::bytes_type bytes;
                std::memcpy(bytes.data(), &v4->sin_addr, 4);
                addOnce(out, asio::ip::address_v4(bytes));
            } else if (socketAddress->sa_family == AF_INET6) {
                const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(socketAddress);
                asio::ip::address_v6::bytes_type bytes;
                std::memcpy(bytes.data(), &v6->sin6_addr, 16);
                // The scope id is kept so that a link-local server stays reachable through its own
                // interface.
                const asio::ip::address_v6 address(bytes, v6->sin6_scope_id);
                // fec0:0:0:ffff::1-3 are what Windows lists for an adapter without IPv6 DNS.
                if (bytes[0] == 0xfe && bytes[1] == 0xc0) continue;
                addOnce(out, address);
            }
        }
    }
    return out;
}
#endif

}  // namespace

std::vector<asio::ip::address> parseResolvConf(std::string_view text) {
    std::vector<asio::ip::address> out;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword, value;
        // A line with fewer than two words, or whose first word is not nameserver, is skipped;
        // words after the value are ignored. A commented-out line has a first word starting with #
        // and so is skipped too.
        if (!(words >> keyword >> value) || keyword != "nameserver") continue;
        asio::error_code error;
        const auto address = asio::ip::make_address(value, error);
        // A value that does not parse as an address is dropped silently.
        if (!error) addOnce(out, address);
    }
    return out;
}

std::vector<asio::ip::address> systemDnsServers() {
#ifdef _WIN32
    return adapterDnsServers();
#else
    // A missing or unreadable file gives empty text, and so an empty list.
    std::ifstream in("/etc/resolv.conf");
    std::stringstream text;
    text << in.rdbuf();
    return parseResolvConf(text.str());
#endif
}

}  // namespace nimbra::ostrel
