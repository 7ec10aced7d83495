#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace nimbra::test {

// A whole file as its bytes ("" when it cannot be read), such as one of the core's logs.
inline std::string readFileText(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace nimbra::test
