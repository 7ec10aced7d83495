#pragma once

#include "core/logger/logger.h"

#include <string>

namespace nimbra::test {

// A logger's history as one text, a record a line, for failure messages.
inline std::string logText(const Logger &logger) {
    std::string text;
    for (const auto &record : logger.history()) {
        text += record.message.toStdString() + " | " + record.error.value_or(QString()).toStdString() + "\n";
    }
    return text;
}

}  // namespace nimbra::test
