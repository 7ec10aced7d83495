#include "core/preferences/preferences.h"

// The operations beyond one value under one key are in the topic files beside this one:
// preferences_servers.cpp, preferences_dns.cpp, preferences_split_tunneling.cpp,
// preferences_block_list.cpp, preferences_routing_profiles.cpp, preferences_account.cpp,
// preferences_window.cpp and preferences_security.cpp.
namespace nimbra {

Preferences::Preferences(std::shared_ptr<KeyValueStore> store, std::shared_ptr<AbstractSecureStorage> secureStorage,
                         std::shared_ptr<const Clock> clock)
    : store_(std::move(store)), secureStorage_(std::move(secureStorage)), clock_(std::move(clock)) {}

}  // namespace nimbra
