// The record of the routes a TUN run added outside its adapter is read back at the next
// start, possibly cut short by a crash or damaged on disk: its reader must take any bytes,
// and what it reads must write and read back to the same routes.
#include "tun_route_record.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace nimbra::ostrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto routes = parseRouteRecord(std::string_view(reinterpret_cast<const char *>(data), size));
    for (const RecordedRoute &route : routes) {
        if (route.interfaceLuid == 0 || route.nextHop.v6 != route.destination.v6 || route.nextHop.length != route.nextHop.bits()) std::abort();
        if (!(route.destination == route.destination.normalized())) std::abort();
    }
    if (parseRouteRecord(formatRouteRecord(routes)) != routes) std::abort();
    return 0;
}
