#pragma once

#include <string>
#include <string_view>

namespace nimbra::host {

// Appends `text` as a JSON string literal: \b \t \n \f \r, a backslash before a quotation
// mark and a backslash, "\u%04x" for any other byte below 0x20; every other byte (UTF-8
// included) is copied unchanged.
void appendJsonString(std::string &out, std::string_view text);
std::string jsonString(std::string_view text);

}  // namespace nimbra::host
