#pragma once

// The HTTP/1.1 answer to a DNS-over-HTTPS POST (RFC 8484), read from the bytes a
// server has sent so far. A pure function of untrusted bytes, so it can be fuzzed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::ostrel {

struct DohAnswer {
    enum class State { NeedMore, Done, Failed } state = State::NeedMore;
    std::vector<std::uint8_t> message;  // Done: the DNS message of a 200 answer
    bool reusable = false;              // Done: the connection can carry another query
    std::string error;                  // Failed: why
};

// `ended` says the server closed the connection after `received`. Answers longer than a
// DNS message can be, or with oversized heads, fail.
DohAnswer parseDohAnswer(std::string_view received, bool ended);

}  // namespace nimbra::ostrel
