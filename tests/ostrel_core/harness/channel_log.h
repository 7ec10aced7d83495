#pragma once

// The core's recent log as the channel's `log` command answers it (a JSON array of lines).
#include "command_channel.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nimbra::test {

inline std::vector<std::string> commandLogLines() {
    std::vector<std::string> lines;
    if (const auto frame = readFrame(openCommand(kLogCommand))) {
        for (const auto &line : nlohmann::json::parse(*frame)) lines.push_back(line.get<std::string>());
    }
    return lines;
}

// The same lines as one text, each ending in a newline.
inline std::string commandLogText() {
    std::string text;
    for (const std::string &line : commandLogLines()) text += line + "\n";
    return text;
}

}  // namespace nimbra::test
