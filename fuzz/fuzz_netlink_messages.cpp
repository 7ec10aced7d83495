// The kernel's routing answers are read by length fields inside them: a dump of rules or
// routes and an error acknowledgement must be decoded without reading past the datagram,
// and whatever they yield must be a well-formed range. Address ranges from configuration
// text go through the same checks.
#include "netlink_linux.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

using namespace nimbra::ostrel::netlink;

namespace {

void checkPrefix(const IpPrefix &prefix) {
    if (prefix.length < 0 || prefix.length > prefix.bits()) std::abort();
    if (prefix.normalized().normalized() != prefix.normalized()) std::abort();
    if (prefix.text().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::span<const std::uint8_t> datagram(data, size);
    for (const auto message : splitMessages(datagram)) {
        if (message.data() < data || message.data() + message.size() > data + size) std::abort();
        if (const auto rule = decodeRuleMessage(message)) {
            if (rule->destination) {
                checkPrefix(*rule->destination);
                if (rule->destination->v6 != rule->v6) std::abort();
            }
            if (rule->text().empty()) std::abort();
        }
        if (const auto route = decodeRouteMessage(message)) checkPrefix(route->destination);
        if (decodeErrorExplanation(message).size() > message.size()) std::abort();
    }
    if (size <= 64) {
        const std::string_view text(reinterpret_cast<const char *>(data), size);
        if (const auto prefix = IpPrefix::parse(text)) {
            checkPrefix(*prefix);
            // What it prints reads back as the same range.
            const auto again = IpPrefix::parse(prefix->text());
            if (!again || *again != *prefix) std::abort();
        }
    }
    return 0;
}
