#pragma once

#include <string>
#include <string_view>

namespace nimbra {

// Windows: appends `bytes` to the file, creating it, but never through a symbolic link
// or other reparse point planted where the file goes (what O_NOFOLLOW does on Linux);
// the file takes its permissions from its folder. False when nothing was written. Free
// of Qt, so the Windows tree tests it under Wine.
bool appendToFileNotFollowingLinks(const std::wstring &path, std::string_view bytes);

}  // namespace nimbra
