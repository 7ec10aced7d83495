#pragma once

#include <QRandomGenerator>

#include <optional>

namespace nimbra {

// Where a first start places the mixed inbound: below the ranges Linux (32768-60999) and
// Windows (49152-65535) hand out for outgoing connections, and clear of the control
// port 16756.
inline constexpr int kFirstChosenMixedPort = 20000;
inline constexpr int kLastChosenMixedPort = 32767;

// A port of that range that nothing listens on at 127.0.0.1 right now, tried in the
// generator's order; none when every try found the port taken.
std::optional<int> chooseFreeLocalPort(QRandomGenerator &random, int attempts = 64);

}  // namespace nimbra
