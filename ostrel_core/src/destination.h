#pragma once

#include <asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace nimbra::ostrel {

// Where a connection wants to go: a host name or an address literal, and a port.
struct Destination {
    std::string host;
    std::uint16_t port = 0;

    std::optional<asio::ip::address> address() const {
        asio::error_code error;
        auto parsed = asio::ip::make_address(host, error);
        if (error) return std::nullopt;
        return parsed;
    }
    std::string text() const {
        return host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port) : host + ":" + std::to_string(port);
    }
};

}  // namespace nimbra::ostrel
