#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::host {

struct ProxyServer {
    std::string host;  // without brackets, as GNOME's host keys hold it ("::1")
    int port = 0;
};

// "host:port" or "[ipv6]:port"; none when the host is empty or malformed, an IPv6
// address is not bracketed, or the port is not a number in 1..65535.
std::optional<ProxyServer> parseProxyServer(const std::string &server);

// The Windows-style bypass list ("localhost;127.*;<local>") in the form GNOME's
// ignore-hosts understands: "<local>" becomes the loopback names and ranges, an IPv4
// prefix with "*" becomes its CIDR range; empty items and repeats are dropped.
std::vector<std::string> gnomeIgnoreHosts(const std::string &bypass);

// org.gnome.system.proxy: manual mode with HTTP, HTTPS and SOCKS at `server` and the
// translated bypass list, written through before returning. False when the server does
// not parse, the schemas are not installed, or the settings are not kept anywhere.
bool setGnomeProxy(const std::string &server, const std::string &bypass);
// The proxy settings that setGnomeProxy changes, plus autoconfig-url, that the user set
// ("org.gnome.system.proxy.http port" -> "3128", values in GVariant text); a key at its
// default is absent. None when the schemas or a persistent back end are missing.
std::optional<std::map<std::string, std::string>> readGnomeProxy();
// Writes back what readGnomeProxy returned, resetting the keys it lacks, the mode last.
// False as above, or when a value does not parse or the back end did not keep it.
bool writeGnomeProxy(const std::map<std::string, std::string> &settings);

}  // namespace nimbra::host
