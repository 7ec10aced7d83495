/*
 * Sends one query as an HTTP/1.1 POST, then reads until the answer parser settles, parsing the
 * whole received buffer again after each read. The ID is zeroed on the way out, and the query's
 * own ID is written back into the answer.
 */
#include "doh_exchange.h"

#include "dns_message.h"
#include "doh_answer.h"

namespace nimbra::ostrel {

awaitable<std::vector<std::uint8_t>> dohExchange(ProxyStream &stream, const std::string &authority, const std::string &path,
                                                 const std::vector<std::uint8_t> &query, bool &reusable) {
    std::vector<std::uint8_t> body = query;
    dns::setId(body, 0);
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + authority +
                          "\r\nContent-Type: application/dns-message\r\nAccept: application/dns-message\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n";
    request.append(body.begin(), body.end());
    co_await stream.writeAll(asio::buffer(request));

    std::string received;
    bool ended = false;
    std::vector<char> chunk(16 * 1024);
    while (true) {
        DohAnswer answer = parseDohAnswer(received, ended);
        if (answer.state == DohAnswer::State::Failed) throw DialError(answer.error);
        if (answer.state == DohAnswer::State::Done) {
            reusable = answer.reusable;
            dns::setId(answer.message, dns::idOf(query));
            co_return std::move(answer.message);
        }
        const std::size_t size = co_await stream.readSome(asio::buffer(chunk));
        // A zero-byte read marks end of stream; the next parse then either finishes or fails, so
        // the loop stops.
        if (size == 0) ended = true;
        received.append(chunk.data(), size);
    }
}

}  // namespace nimbra::ostrel
