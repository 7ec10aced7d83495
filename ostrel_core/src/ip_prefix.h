#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::ostrel {

// An address range such as 10.0.0.0/8 or ::/0; a bare address is a host range.
struct IpPrefix {
    bool v6 = false;
    std::array<std::uint8_t, 16> address{};  // network order; the first 4 bytes for IPv4
    int length = 0;

    // Kept as written, host bits included (an interface address needs them); nothing when
    // the text is not an address with an optional prefix length.
    static std::optional<IpPrefix> parse(std::string_view text);
    // Throws std::invalid_argument naming the text.
    static IpPrefix from(std::string_view text);
    static IpPrefix everything(bool v6) { return IpPrefix{v6, {}, 0}; }

    int family() const;  // AF_INET or AF_INET6
    int bits() const { return v6 ? 128 : 32; }
    std::size_t addressSize() const { return v6 ? 16 : 4; }
    IpPrefix normalized() const;  // host bits cleared: "10.1.2.3/8" gives 10.0.0.0/8
    std::string text() const;
    friend bool operator==(const IpPrefix &, const IpPrefix &) = default;
};

}  // namespace nimbra::ostrel
