/*
 * Parses, masks and prints IPv4 and IPv6 address ranges, held as 16 network-order bytes (IPv4 in
 * the first 4) plus a prefix length. parse reads the host part through asio and the optional "/n"
 * by hand, and from turns a failed parse into an exception. normalized clears the host bits, and
 * text formats the address back through asio with the length appended.
 */
#include "ip_prefix.h"

#include <asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace nimbra::ostrel {

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
    const std::size_t slash = text.find('/');
    // A scope ("fe80::1%eth0") names an interface, not a range.
    if (text.find('%') != std::string_view::npos) return std::nullopt;
    asio::error_code error;
    const auto host = asio::ip::make_address(std::string(text.substr(0, slash)), error);
    if (error) return std::nullopt;
    IpPrefix prefix;
    prefix.v6 = host.is_v6();
    if (prefix.v6) {
        const auto bytes = host.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), prefix.address.begin());
    } else {
        const auto bytes = host.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), prefix.address.begin());
    }
    prefix.length = prefix.bits();
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        int length = -1;
        const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
        // The length must be one to three decimal digits and nothing else. "/08" reads as 8, while
        // "/", "/8x" and "/0008" are rejected, and a sign fails from_chars.
        if (digits.empty() || digits.size() > 3 || failure != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        if (length < 0 || length > prefix.bits()) return std::nullopt;
        prefix.length = length;
    }
    return prefix;
}

IpPrefix IpPrefix::from(std::string_view text) {
    auto prefix = parse(text);
    if (!prefix) throw std::invalid_argument("\"" + std::string(text.substr(0, 60)) + "\" is not an address range");
    return *prefix;
}

int IpPrefix::family() const { return v6 ? AF_INET6 : AF_INET; }

IpPrefix IpPrefix::normalized() const {
    IpPrefix out = *this;
    for (int bit = std::max(length, 0); bit < 128; ++bit) {
        out.address[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    }
    return out;
}

std::string IpPrefix::text() const {
    std::string host;
    if (v6) {
        asio::ip::address_v6::bytes_type bytes{};
        std::copy_n(address.begin(), 16, bytes.begin());
        host = asio::ip::address_v6(bytes).to_string();
    } else {
        asio::ip::address_v4::bytes_type bytes{};
        std::copy_n(address.begin(), 4, bytes.begin());
        host = asio::ip::address_v4(bytes).to_string();
    }
    return host + "/" + std::to_string(length);
}

}  // namespace nimbra::ostrel
