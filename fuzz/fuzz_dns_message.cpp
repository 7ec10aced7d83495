// DNS messages reach the core from any program on the machine (hijacked queries) and
// from any server on the way (answers): every reader must take anything without reading
// past the bytes, and what the core writes back must read again as what it answers.
#include "dns_message.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace dns = nimbra::ostrel::dns;

namespace {

void checkQuery(const dns::Query &query) {
    for (const char c : query.question.name) {
        if (c >= 'A' && c <= 'Z') std::abort();  // names come back in lower case
    }
    for (const dns::Rcode rcode : {dns::Rcode::NoError, dns::Rcode::Refused, dns::Rcode::ServerFailure}) {
        const auto answer = dns::buildAnswer(query, rcode);
        const auto reread = dns::parseResponse(answer);
        if (!reread || reread->id != query.id || reread->rcode() != std::uint8_t(rcode) || !reread->addresses.empty()) std::abort();
        if (!reread->question || !reread->question->sameAs(query.question) || reread->question->wire != query.question.wire) std::abort();
    }
    // A name the core read can be asked for again, unless it holds bytes a name cannot.
    if (query.question.name.find('\\') == std::string::npos && !query.question.name.empty()) {
        const auto asked = dns::buildQuery(query.question.name, query.question.type);
        const auto reread = dns::parseQuery(asked);
        if (!reread || reread->question.name != query.question.name || reread->question.type != query.question.type) std::abort();
    }
}

void checkResponse(const dns::Response &response, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    if (!dns::rewriteTtls(copy, [](std::uint32_t ttl) { return ttl; })) std::abort();
    if (!std::equal(copy.begin(), copy.end(), bytes.begin(), bytes.end())) std::abort();
    // A name may point into a TTL field, so a rewritten message need not read the same.
    if (!dns::rewriteTtls(copy, [](std::uint32_t) { return 0u; })) std::abort();
    const auto reread = dns::parseResponse(copy);
    if (reread && reread->rcode() != response.rcode()) std::abort();
    dns::setId(copy, std::uint16_t(response.id + 1));
    if (dns::idOf(copy) != std::uint16_t(response.id + 1)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (const auto query = dns::parseQuery(bytes)) checkQuery(*query);
    if (const auto response = dns::parseResponse(bytes)) checkResponse(*response, bytes);
    return 0;
}
