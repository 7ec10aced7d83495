#pragma once

#include <array>

namespace nimbra {

// Public services that report the caller's address. Routing keeps them on the VPN even
// when their category goes direct, so a user checking "which IP do I have" sees the
// tunnel's. Both belong to the checker most used in Russia, whose ".ru" site the
// Russian presets would otherwise send direct.
inline constexpr std::array<const char *, 2> kIpCheckDomains{"2ip.ru", "2ip.io"};

}  // namespace nimbra
