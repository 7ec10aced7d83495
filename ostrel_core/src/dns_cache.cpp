/*
 * Caches DNS responses in a list kept in storage order, plus a map from (name, type, class) to
 * list positions. Lookups and replacements go through the map, and eviction takes the list front.
 * store decides what may be kept and for how long, find ages a hit before handing it out, and
 * erase keeps both containers in step.
 */
#include "dns_cache.h"

#include <algorithm>

namespace nimbra::ostrel {

// A capacity of 0 is raised to 1, so store always has room for the entry it adds.
DnsCache::DnsCache(std::size_t capacity, Clock clock) : capacity_(std::max<std::size_t>(capacity, 1)), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::optional<std::vector<std::uint8_t>> DnsCache::find(const dns::Question &question, std::uint16_t id) {
    const auto it = byKey_.find(Key{question.name, question.type, question.klass});
    if (it == byKey_.end()) return std::nullopt;
    const Entry &entry = *it->second;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_() - entry.stored);
    // An expired entry is dropped on lookup; entries that are never looked up stay until eviction.
    if (age >= entry.ttl) {
        erase(it->second);
        return std::nullopt;
    }
    std::vector<std::uint8_t> response = entry.response;
    const auto elapsed = static_cast<std::uint32_t>(std::max<std::chrono::seconds::rep>(age.count(), 0));
    // The clamp guards against a clock that goes backwards. For example, records with TTLs 300 and
    // 60, read 120 s after storing, come back with 180 and 0.
    dns::rewriteTtls(response, [elapsed](std::uint32_t ttl) { return ttl > elapsed ? ttl - elapsed : 0; });
    dns::setId(response, id);
    return response;
}

void DnsCache::store(const dns::Question &question, const std::vector<std::uint8_t> &response) {
    const auto parsed = dns::parseResponse(response);
    if (!parsed || parsed->truncated() || !parsed->ttl || *parsed->ttl == 0) return;
    if (parsed->rcode() != std::uint8_t(dns::Rcode::NoError) && parsed->rcode() != std::uint8_t(dns::Rcode::NameError)) return;
    if (!parsed->question || !parsed->question->sameAs(question)) return;
    Key key{question.name, question.type, question.klass};
    if (const auto it = byKey_.find(key); it != byKey_.end()) erase(it->second);
    while (order_.size() >= capacity_) erase(order_.begin());
    order_.push_back(Entry{key, response, clock_(), std::chrono::seconds(*parsed->ttl)});
    byKey_.emplace(std::move(key), std::prev(order_.end()));
}

void DnsCache::clear() {
    byKey_.clear();
    order_.clear();
}

void DnsCache::erase(std::list<Entry>::iterator entry) {
    byKey_.erase(entry->key);
    order_.erase(entry);
}

}  // namespace nimbra::ostrel
