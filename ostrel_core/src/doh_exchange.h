#pragma once

#include "net.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nimbra::ostrel {

// One DNS query over HTTP/1.1 (RFC 8484): a POST of the query, as
// application/dns-message, to `path`, and the message of the 200 answer. The query goes
// out with ID 0, as the RFC asks for cache-friendliness; the answer comes back with the
// query's own ID. `reusable` tells whether the connection can carry another query.
// Throws DialError.
awaitable<std::vector<std::uint8_t>> dohExchange(ProxyStream &stream, const std::string &authority, const std::string &path,
                                                 const std::vector<std::uint8_t> &query, bool &reusable);

}  // namespace nimbra::ostrel
