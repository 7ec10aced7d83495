#pragma once

// The routes a TUN run added outside its own device (the excluded ranges through the
// machine's own way out). They outlive a crash, so the run keeps a record of them in a
// file and the next start takes out what it lists.

#include "ip_prefix.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::ostrel {

struct RecordedRoute {
    std::uint64_t interfaceLuid = 0;  // the interface's locally unique id (NET_LUID)
    IpPrefix destination;
    IpPrefix nextHop;  // a single address; the unspecified one: on the link
    friend bool operator==(const RecordedRoute &, const RecordedRoute &) = default;
};

// One line per route: "<luid> <destination> <next hop>".
std::string formatRouteRecord(const std::vector<RecordedRoute> &routes);
// Lines it cannot read are skipped: a record cut short by a crash still gives the rest.
std::vector<RecordedRoute> parseRouteRecord(std::string_view text);

}  // namespace nimbra::ostrel
