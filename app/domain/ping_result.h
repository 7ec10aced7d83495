#pragma once

#include <QString>

namespace nimbra {

// The measured delay of one server: the delay text as the core reports it and
// the method that measured it.
struct PingResult {
    QString delay;
    QString method;
    bool operator==(const PingResult &) const = default;
};

}  // namespace nimbra
