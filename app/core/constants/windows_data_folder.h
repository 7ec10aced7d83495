#pragma once

#include <string>

namespace nimbra {

// Windows: "<local application data>\Nimbra\Nimbra VPN" (what Qt names the application's
// local data folder), created; the known folder lies in the user's profile, whose
// permissions keep other users out. Empty when the known folder cannot be had. Free of
// Qt, so the Windows tree can test it under Wine.
std::wstring windowsUserDataFolder();

}  // namespace nimbra
