#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbra::host::win {

// A string of a file's version resource: for each language/code-page pair listed under
// "\VarFileInfo\Translation", in order, "\StringFileInfo\<pair>\<name>"; the first value
// that is not blank after trimming, trimmed. None when the file has no such value.
std::optional<std::string> versionString(const std::wstring &file, std::wstring_view name);

}  // namespace nimbra::host::win
