// A proxy handshake comes from any program on the machine that reaches the mixed
// inbound: its parsers must take any bytes in any split without reading past them, and
// what they accept must be a usable destination.
#include "mixed_handshake.h"

#include <cstdint>
#include <cstdlib>
#include <span>

using namespace nimbra::ostrel;

namespace {

template <typename T>
void checkParsed(const Parsed<T> &parsed, std::size_t size) {
    if (parsed.status == ParseStatus::Done && parsed.consumed > size) std::abort();
    if (parsed.status == ParseStatus::Invalid && parsed.failure.empty()) std::abort();
}

void checkDestination(const Destination &destination) {
    if (destination.host.empty() || destination.port == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const Credentials users = {{"user", "secret"}};
    checkParsed(parseSocks5Greeting(bytes), size);
    checkParsed(parseSocks5Login(bytes), size);
    const auto request = parseSocks5Request(bytes);
    checkParsed(request, size);
    if (request.status == ParseStatus::Done) checkDestination(request.value.destination);
    for (const Credentials *asked : {&users, static_cast<const Credentials *>(nullptr)}) {
        const auto http = parseHttpProxyRequest(bytes, asked ? *asked : Credentials{});
        checkParsed(http, size);
        if (http.status == ParseStatus::Done) checkDestination(http.value.destination);
        // A request cut anywhere short of its blank line is never taken as complete.
        if (http.status == ParseStatus::Done && size > 0) {
            const auto shorter = parseHttpProxyRequest(bytes.first(size - 1), asked ? *asked : Credentials{});
            const std::string_view text(reinterpret_cast<const char *>(data), size - 1);
            if (shorter.status == ParseStatus::NeedMore && text.find("\r\n\r\n") != std::string_view::npos) std::abort();
        }
    }
    return 0;
}
