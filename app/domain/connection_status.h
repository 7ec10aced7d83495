/*
 * Defines the tunnel's four states and the English name each one prints as.
 */
#pragma once

#include <QString>

namespace nimbra {

// The tunnel's state everywhere in the application.
enum class ConnectionStatus { Connected, Connecting, Disconnected, Disconnecting };

inline QString connectionStatusName(ConnectionStatus status) {
    switch (status) {
    case ConnectionStatus::Connected: return QStringLiteral("Connected");
    case ConnectionStatus::Connecting: return QStringLiteral("Connecting");
    case ConnectionStatus::Disconnected: return QStringLiteral("Disconnected");
    case ConnectionStatus::Disconnecting: return QStringLiteral("Disconnecting");
    }
    // Reached only for a value outside the four enumerators, such as one cast from an integer,
    // which yields an empty string.
    return {};
}

}  // namespace nimbra
