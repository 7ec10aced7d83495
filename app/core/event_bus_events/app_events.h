#pragma once

#include "core/event_bus/event_bus.h"
#include "features/singbox/connection_status.h"
#include "features/singbox/ping_result.h"

#include <QMap>
#include <QString>

#include <memory>
#include <optional>

namespace nimbra {

// Defined by the features that own them; events carry them by shared pointer.
struct VpnConfiguration;
struct MainAppConfig;

// The tunnel's new state (also fired on a failed start and by the disconnect watchdog).
struct VpnStateChanged final : AppEvent {
    explicit VpnStateChanged(ConnectionStatus status) : status(status) {}
    ConnectionStatus status;
};

// A start failed; the platform error code when there was one, and the error's own text
// (the core's words for a start it refused; empty when there was none).
struct VpnStartFailed final : AppEvent {
    explicit VpnStartFailed(std::optional<QString> errorCode = std::nullopt, QString detail = QString())
        : errorCode(std::move(errorCode)), detail(std::move(detail)) {}
    std::optional<QString> errorCode;
    QString detail;
};

// The core stopped a running tunnel on its own because its device or routes went away;
// `cause` is the core's own words for what was removed.
struct VpnTunnelLost final : AppEvent {
    explicit VpnTunnelLost(QString cause) : cause(std::move(cause)) {}
    QString cause;
};

// The core service finished its initialisation (also after a failed one).
struct OnVpnCoreReady final : AppEvent {};

// The connection timer's text, "HH:MM:SS" with at least two digits per field.
struct OnTimerTick final : AppEvent {
    explicit OnTimerTick(QString time) : time(std::move(time)) {}
    QString time;
};

// The application's life cycle; listeners of LifecycleEvent get both subclasses.
struct LifecycleEvent : AppEvent {};
struct OnResumeLifecycleEvent final : LifecycleEvent {};
struct OnPauseLifecycleEvent final : LifecycleEvent {};

// The selected server changed (or there is none).
struct OnCurrentServerUpdated final : AppEvent {
    explicit OnCurrentServerUpdated(std::shared_ptr<const VpnConfiguration> server) : server(std::move(server)) {}
    std::shared_ptr<const VpnConfiguration> server;
};

struct OnServersUpdated final : AppEvent {};

// Delay results by server tag.
struct OnServersPingUpdated final : AppEvent {
    explicit OnServersPingUpdated(QMap<QString, PingResult> pings) : pings(std::move(pings)) {}
    QMap<QString, PingResult> pings;
};

// A server switch restarted the tunnel; carries the connection status at that moment.
struct UpdateUserInfoOnServerSelection final : AppEvent {
    explicit UpdateUserInfoOnServerSelection(ConnectionStatus status) : status(status) {}
    ConnectionStatus status;
};

// The splash screen loaded the account status and the built-in main configuration.
struct OnAppConfigLoad final : AppEvent {
    OnAppConfigLoad(bool subscriptionActive, std::shared_ptr<const MainAppConfig> config)
        : subscriptionActive(subscriptionActive), config(std::move(config)) {}
    bool subscriptionActive;
    std::shared_ptr<const MainAppConfig> config;
};

// The account check's result after an access code was accepted.
struct OnSubscriptionStatusChanged final : AppEvent {
    explicit OnSubscriptionStatusChanged(bool active) : active(active) {}
    bool active;
};

struct OnSubscriptionDataRefreshed final : AppEvent {};

struct OnAuthCodeReceived final : AppEvent {
    explicit OnAuthCodeReceived(QString code) : code(std::move(code)) {}
    QString code;
};

struct OnTileConnectRequested final : AppEvent {};
struct OnBlackListUpdated final : AppEvent {};
struct OnCustomDnsUpdated final : AppEvent {};
struct OnSplitTunnelingAppsUpdated final : AppEvent {};
struct OnSplitTunnelingUrlsUpdated final : AppEvent {};
struct GeoSiteIndexUpdated final : AppEvent {};

}  // namespace nimbra
