#pragma once

// Pieces of the configurations the core's tests start it with.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace nimbra::test {

inline nlohmann::ordered_json mixedInbound(const std::string &tag, std::uint16_t port) {
    return {{"type", "mixed"}, {"tag", tag}, {"listen", "127.0.0.1"}, {"listen_port", port}};
}

// A complete configuration: the mixed inbound on `mixedPort`, everything sent directly.
inline std::string directConfig(std::uint16_t mixedPort) {
    return nlohmann::ordered_json{{"log", {{"level", "debug"}}},
                                  {"inbounds", nlohmann::ordered_json::array({mixedInbound("mixed-in", mixedPort)})},
                                  {"outbounds", nlohmann::ordered_json::array({{{"type", "direct"}, {"tag", "direct"}}})},
                                  {"route", {{"final", "direct"}}}}
        .dump();
}

// Standard base64 with padding, as share links carry their user parts.
inline std::string base64(const std::string &bytes) {
    static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) out += alphabet[(buffer >> (bits -= 6)) & 63];
    }
    if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 63];
    while (out.size() % 4) out += '=';
    return out;
}

}  // namespace nimbra::test
