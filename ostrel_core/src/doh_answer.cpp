/*
 * Parses a DNS-over-HTTPS answer from the bytes received so far, so the caller can run it again on
 * the whole growing buffer until it is done or has failed. The head ends at the first blank line,
 * and its status must be 200. Its fields choose how the body ends: chunked framing first, then
 * Content-Length, or else the connection closing. Each limit is checked before more bytes are
 * awaited, and `ended` turns any wait into a failure.
 */
#include "doh_answer.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace nimbra::ostrel {

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxMessage = 65535;
// Head, message and the framing of a chunked body: nothing honest needs more.
constexpr std::size_t kMaxReceived = kMaxHead + 2 * kMaxMessage;

DohAnswer failed(const std::string &why) {
    DohAnswer answer;
    answer.state = DohAnswer::State::Failed;
    answer.error = "DNS over HTTPS: " + why;
    return answer;
}

// Once the server has closed, no more bytes can come, so an incomplete answer fails instead of
// waiting, and the read loop calling this cannot spin after end of stream.
DohAnswer waiting(bool ended) { return ended ? failed("connection closed before the whole answer") : DohAnswer{}; }

// The line that starts at `at`, without its line end, moving `at` past it; nothing while
// its end has not arrived.
std::optional<std::string_view> lineAt(std::string_view text, std::size_t &at) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // A bare '\n' also ends a line, because only the '\r' is optional here.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// A decimal or hexadecimal size no larger than a DNS message.
std::optional<std::size_t> sizeFrom(std::string_view text, int base) {
    // Eight characters bound the loop well before overflow, and the check below caps the value:
    // hex "ffff" gives 65535, but "10000" (65536) is refused.
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::size_t value = 0;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        int digit = -1;
        if (std::isdigit(u)) digit = c - '0';
        else if (base == 16 && std::isxdigit(u)) digit = std::tolower(u) - 'a' + 10;
        if (digit < 0) return std::nullopt;
        value = value * std::size_t(base) + std::size_t(digit);
    }
    if (value > kMaxMessage) return std::nullopt;
    return value;
}

}  // namespace

DohAnswer parseDohAnswer(std::string_view received, bool ended) {
    if (received.size() > kMaxReceived) return failed("answer too long");
    const std::size_t headEnd = received.find("\r\n\r\n");
    // A head end found past 16 KiB means the buffer is already longer than that, so it fails; a
    // buffer of up to 16 KiB with no blank line yet only waits.
    if (headEnd == std::string_view::npos || headEnd > kMaxHead) {
        return received.size() > kMaxHead ? failed("answer head too long") : waiting(ended);
    }
    // Keeping the "\r\n" of the last field line lets lineAt return every head line, so the status
    // line below always has a value to dereference.
    const std::string_view head = received.substr(0, headEnd + 2);
    std::size_t at = 0;
    const std::string_view status = *lineAt(head, at);
    // Needs "HTTP/1.x", a space and a three-character code: in "HTTP/1.1 200 OK" the space is at
    // index 8 and "200" at 9 to 11.
    if (!status.starts_with("HTTP/1.") || status.size() < 12 || status[8] != ' ') return failed("not an HTTP answer");
    if (status.substr(9, 3) != "200") return failed("status " + std::string(status.substr(9, 3)));
    DohAnswer answer;
    // Only HTTP/1.1 starts out reusable; an HTTP/1.0 answer stays single-use whatever its fields
    // say.
    answer.reusable = status.starts_with("HTTP/1.1");
    std::optional<std::size_t> length;
    bool chunked = false;
    while (const auto line = lineAt(head, at)) {
        const std::size_t colon = line->find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = lower(trimmed(line->substr(0, colon)));
        const std::string value = lower(trimmed(line->substr(colon + 1)));
        if (name == "content-length") {
            const auto size = sizeFrom(value, 10);
            // A repeated Content-Length is accepted only with the same value.
            if (!size || (length && *length != *size)) return failed("invalid Content-Length");
            length = size;
        } else if (name == "transfer-encoding") {
            chunked = value.find("chunked") != std::string::npos;
        } else if (name == "connection" && value.find("close") != std::string::npos) {
            answer.reusable = false;
        } else if (name == "content-type" && !value.starts_with("application/dns-message")) {
            return failed("answer of type " + value.substr(0, 60));
        }
    }

    const std::string_view body = received.substr(headEnd + 4);
    std::size_t used = 0;
    // Chunked framing wins when both it and Content-Length are present.
    if (chunked) {
        while (true) {
            const auto sizeLine = lineAt(body, used);
            if (!sizeLine) return waiting(ended);
            const auto size = sizeFrom(trimmed(sizeLine->substr(0, sizeLine->find(';'))), 16);
            // The running total is checked before copying, so chunks of 40000 and 30000 bytes fail
            // at the second one (70000 > 65535).
            if (!size || answer.message.size() + *size > kMaxMessage) return failed("invalid chunk");
            if (*size == 0) break;
            // Waits until both the chunk's data and its closing CRLF have arrived.
            if (body.size() - used < *size + 2) return waiting(ended);
            answer.message.insert(answer.message.end(), body.begin() + std::ptrdiff_t(used), body.begin() + std::ptrdiff_t(used + *size));
            used += *size;
            if (body.substr(used, 2) != "\r\n") return failed("broken chunk");
            used += 2;
        }
        // Trailer fields, up to an empty line.
        while (true) {
            const auto trailer = lineAt(body, used);
            if (!trailer) return waiting(ended);
            if (trailer->empty()) break;
        }
    } else if (length) {
        if (body.size() < *length) return waiting(ended);
        answer.message.assign(body.begin(), body.begin() + std::ptrdiff_t(*length));
        used = *length;
    } else {
        // Without a length the answer ends with the connection.
        if (body.size() > kMaxMessage) return failed("answer too long");
        if (!ended) return DohAnswer{};
        answer.message.assign(body.begin(), body.end());
        used = body.size();
        answer.reusable = false;
    }
    // Bytes nobody asked for mean the two sides no longer agree where a message ends.
    if (used != body.size()) answer.reusable = false;
    answer.state = DohAnswer::State::Done;
    return answer;
}

}  // namespace nimbra::ostrel
