#pragma once

#include "dns_message.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace nimbra::ostrel {

// Responses by question, each kept for its smallest TTL: a hit comes back with its TTLs
// lowered by its age. Bounded: the oldest entry leaves when a new one would not fit.
class DnsCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Without a clock it reads steady_clock; tests pass their own.
    explicit DnsCache(std::size_t capacity = 4096, Clock clock = {});

    // The cached response for the question, with `id`; nothing when absent or expired.
    std::optional<std::vector<std::uint8_t>> find(const dns::Question &question, std::uint16_t id);
    // Keeps a successful or negative response for as long as it says; a truncated one,
    // a failure or one without a TTL is not kept.
    void store(const dns::Question &question, const std::vector<std::uint8_t> &response);
    std::size_t size() const { return order_.size(); }
    void clear();

private:
    using Key = std::tuple<std::string, std::uint16_t, std::uint16_t>;
    struct Entry {
        Key key;
        std::vector<std::uint8_t> response;
        std::chrono::steady_clock::time_point stored;
        std::chrono::seconds ttl;
    };

    void erase(std::list<Entry>::iterator entry);

    std::size_t capacity_;
    Clock clock_;
    std::list<Entry> order_;  // oldest first
    std::map<Key, std::list<Entry>::iterator> byKey_;
};

}  // namespace nimbra::ostrel
