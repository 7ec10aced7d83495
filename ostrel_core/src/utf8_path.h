#pragma once

// Paths cross the core's interface as UTF-8 text. A plain std::string would be read in
// the ANSI code page on Windows, so every conversion goes through these two.
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbra::ostrel {

inline std::filesystem::path pathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8Of(const std::filesystem::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace nimbra::ostrel
