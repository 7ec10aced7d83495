#pragma once

#include "core/preferences/display_settings.h"
#include "core/preferences/dns_settings.h"
#include "core/preferences/routing_settings.h"
#include "domain/main_app_config.h"
#include "domain/vpn_configuration.h"
#include "domain/connection_status.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace nimbra {

// Which of the client's two colour sets is in effect.
enum class ColorSet { light, dark };

// The light set for `light`, or for `auto` while the system is light; the dark set
// otherwise.
ColorSet getThemeColors(ThemeType type, bool systemIsDark);

// The theme of the application state: the theme type and the colour set in effect.
// The colour values themselves live in the UI library (presentation/theme/app_theme.h),
// which this library must not include: the view maps `colors` to AppColors::light() or
// AppColors::dark() and the whole value to its AppTheme. The system's light/dark
// setting reaches the controller as an input (AppBlocInputs::systemIsDark and the
// SelectThemeEvent the view sends when the system changes).
struct ThemeSelection {
    ThemeType type = ThemeType::dark;
    ColorSet colors = ColorSet::dark;

    bool operator==(const ThemeSelection &) const = default;
};

// The whole application's state; every change is a new copy.
struct AppState {
    ConnectionStatus connectionStatus = ConnectionStatus::Disconnected;
    QString downloadSpeed = QStringLiteral("0 MB/S");
    QString uploadSpeed = QStringLiteral("0 MB/S");
    QString allTraffic = QStringLiteral("0 MB");
    bool enableSplitTunneling = false;
    ThemeSelection theme;
    Languages language = Languages::auto_;
    Protocols protocol = Protocols::auto_;
    IpStrategy ipStrategy = IpStrategy::auto_;
    TunnelMode tunnelMode = TunnelMode::tun;
    bool autoConnect = false;
    bool forceLandscapeOrientation = false;
    std::optional<VpnConfiguration> selectedServer;
    std::optional<MainAppConfig> mainAppConfig;
    int subscriptionDaysLeft = 0;  // 0 … 9999
    std::optional<QDateTime> subscriptionExpireDate;
    std::optional<qint64> trafficUsedBytes;
    std::optional<qint64> trafficLimitBytes;
    std::optional<QString> subscriptionAnnounce;  // the service's announcement

    bool operator==(const AppState &) const = default;

    // The state before the controller has read anything, with the view's start-up theme.
    static AppState initial(ThemeSelection theme);
};

}  // namespace nimbra
