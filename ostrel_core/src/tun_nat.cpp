/*
 * Maps TCP flows to NAT ports in a fixed range. A vector indexed by port minus firstPort_ holds
 * each port's flow and last use, and a hash map finds a flow's port, so both lookups take constant
 * time. portFor assigns ports in turn starting from next_, and flowFor resolves a port back to its
 * flow; both refresh lastSeen. expire frees idle entries from both structures together.
 */
#include "tun_nat.h"

#include <functional>

namespace nimbra::ostrel {

// Combines the four fields by repeatedly multiplying by 31 and adding the next field.
std::size_t FlowKeyHash::operator()(const FlowKey &key) const {
    std::size_t hash = std::hash<asio::ip::address>()(key.source);
    hash = hash * 31 + std::hash<asio::ip::address>()(key.destination);
    hash = hash * 31 + key.sourcePort;
    return hash * 31 + key.destinationPort;
}

// The range is inclusive: 10000 to 65535 gives 55536 slots.
TcpNatTable::TcpNatTable(std::uint16_t firstPort, std::uint16_t lastPort)
    : firstPort_(firstPort), ports_(static_cast<std::size_t>(lastPort) - firstPort + 1) {}

std::optional<std::uint16_t> TcpNatTable::portFor(const FlowKey &flow, bool create, Clock::time_point now) {
    if (const auto it = byFlow_.find(flow); it != byFlow_.end()) {
        ports_[it->second - firstPort_].lastSeen = now;
        return it->second;
    }
    // Returning when every slot is taken guarantees that the search loop below finds a free slot
    // and ends.
    if (!create || byFlow_.size() == ports_.size()) return std::nullopt;
    // Ports are handed out in turn, so a port comes back only after all others were used:
    // a late segment of an old flow then finds nothing rather than a stranger's flow.
    while (ports_[next_].used) next_ = (next_ + 1) % ports_.size();
    Entry &entry = ports_[next_];
    entry = Entry{flow, now, true};
    const auto port = static_cast<std::uint16_t>(firstPort_ + next_);
    next_ = (next_ + 1) % ports_.size();
    byFlow_.emplace(flow, port);
    return port;
}

const FlowKey *TcpNatTable::flowFor(std::uint16_t port, Clock::time_point now) {
    // Ports outside the range, such as 9999 with the defaults, give null rather than indexing out
    // of bounds.
    if (port < firstPort_ || static_cast<std::size_t>(port - firstPort_) >= ports_.size()) return nullptr;
    Entry &entry = ports_[port - firstPort_];
    if (!entry.used) return nullptr;
    entry.lastSeen = now;
    return &entry.flow;
}

void TcpNatTable::expire(Clock::time_point now, Clock::duration idle) {
    for (auto it = byFlow_.begin(); it != byFlow_.end();) {
        Entry &entry = ports_[it->second - firstPort_];
        if (now - entry.lastSeen > idle) {
            entry.used = false;
            it = byFlow_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace nimbra::ostrel
