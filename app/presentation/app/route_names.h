#pragma once

#include <QLatin1String>

// The names the navigator opens screens by. Every route in the client is named here, so
// a screen, the route table and the tests cannot drift apart over a typo.

namespace nimbra::routes {

inline constexpr QLatin1String kSplash("/splash");
inline constexpr QLatin1String kCodeEntry("/code_entry");
inline constexpr QLatin1String kActivation("/activation");
inline constexpr QLatin1String kHome("/home");
inline constexpr QLatin1String kServers("/servers");
inline constexpr QLatin1String kFeedback("/feedback");
inline constexpr QLatin1String kSettings("/settings");
inline constexpr QLatin1String kRoutingProfiles("/routing_profiles");
inline constexpr QLatin1String kDns("/dns");
inline constexpr QLatin1String kBlackList("/black_list");

}  // namespace nimbra::routes
