#pragma once

#include <string>
#include <string_view>

namespace nimbra::host::win {

// Texts cross the platform channel as UTF-8 and Windows takes UTF-16: the one place
// that converts. Invalid sequences become U+FFFD rather than failing the call.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace nimbra::host::win
