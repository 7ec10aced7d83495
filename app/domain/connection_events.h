#pragma once

#include "domain/app_event.h"
#include "domain/connection_status.h"
#include "domain/error_code.h"

#include <QString>

namespace nimbra {

// The tunnel's events. The connection manager fires them, and so do the blocs that
// announce a connect or disconnect the moment the user asks for it.

// The tunnel's new state (also fired on a failed start and by the disconnect watchdog).
struct VpnStateChanged final : AppEvent {
    explicit VpnStateChanged(ConnectionStatus status) : status(status) {}
    ConnectionStatus status;
};

// A start failed: the error's code (unspecified when it had none), and the error's own
// text (the core's words for a start it refused; empty when there was none).
struct VpnStartFailed final : AppEvent {
    explicit VpnStartFailed(ErrorCode errorCode = ErrorCode::unspecified, QString detail = QString())
        : errorCode(errorCode), detail(std::move(detail)) {}
    ErrorCode errorCode;
    QString detail;
};

// A running tunnel ended without the user asking for it (the core stopped on its own,
// whatever the cause); fired once for each such end, before the cause is looked for.
struct VpnConnectionDropped final : AppEvent {};

// The core stopped a running tunnel on its own because its device or routes went away;
// `cause` is the core's own words for what was removed.
struct VpnTunnelLost final : AppEvent {
    explicit VpnTunnelLost(QString cause) : cause(std::move(cause)) {}
    QString cause;
};

}  // namespace nimbra
