#pragma once

// The DNS servers the operating system is set up with, for the "local" server: asked
// directly over sockets, so that no name goes through the system's resolver library.
#include <asio/ip/address.hpp>

#include <string_view>
#include <vector>

namespace nimbra::ostrel {

// Linux: the nameservers of /etc/resolv.conf. Windows: the DNS servers of the network
// adapters that are up. In the order the system lists them, without duplicates.
std::vector<asio::ip::address> systemDnsServers();

// The "nameserver" lines of a resolv.conf text.
std::vector<asio::ip::address> parseResolvConf(std::string_view text);

}  // namespace nimbra::ostrel
