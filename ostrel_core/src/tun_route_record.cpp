#include "tun_route_record.h"

#include <charconv>
#include <optional>

namespace nimbra::ostrel {

namespace {

// A line is rejected unless it has exactly three fields: a decimal LUID that fills its whole field
// and is not zero, a destination range, and a next hop of the same family whose length equals its
// full bit width, meaning a single address.
std::optional<RecordedRoute> parseLine(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const std::size_t space = line.find(' ');
        // A space at position 0 means an empty field, so repeated spaces are skipped.
        if (space != 0) fields.push_back(line.substr(0, space));
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    if (fields.size() != 3) return std::nullopt;
    RecordedRoute route;
    const auto [end, failure] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), route.interfaceLuid);
    if (failure != std::errc() || end != fields[0].data() + fields[0].size() || route.interfaceLuid == 0) return std::nullopt;
    const auto destination = IpPrefix::parse(fields[1]);
    const auto nextHop = IpPrefix::parse(fields[2]);
    if (!destination || !nextHop || nextHop->v6 != destination->v6 || nextHop->length != nextHop->bits()) return std::nullopt;
    route.destination = destination->normalized();
    route.nextHop = *nextHop;
    return route;
}

}  // namespace

std::string formatRouteRecord(const std::vector<RecordedRoute> &routes) {
    std::string text;
    for (const RecordedRoute &route : routes) {
        std::string address = route.nextHop.text();
        // Strips the "/length" suffix, so the next hop is written as a bare address.
        address.erase(address.rfind('/'));  // an address, not a range
        text += std::to_string(route.interfaceLuid) + " " + route.destination.normalized().text() + " " + address + "\n";
    }
    return text;
}

std::vector<RecordedRoute> parseRouteRecord(std::string_view text) {
    std::vector<RecordedRoute> routes;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto route = parseLine(line)) routes.push_back(*route);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return routes;
}

}  // namespace nimbra::ostrel
