#pragma once

#include "core/async/scheduler.h"
#include "core/bloc/bloc.h"
#include "core/managers/analytics_manager.h"
#include "features/app/app_state.h"
#include "features/app/handler_turns.h"
#include "domain/status_message.h"
#include "domain/subscription_info.h"

#include <QDateTime>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace nimbra {

class AbstractServersRepository;
class AbstractSrsFilesService;
class AbstractSrsUpdateService;
class AbstractSubscriptionUseCase;
class AbstractVpnManager;
class EventBus;
class Logger;
class Preferences;

// The events of the application controller. Their own namespace keeps the common names
// (InitialEvent, SelectThemeEvent) free for the screen controllers.
namespace app_bloc {
struct InitialEvent {};
struct OnAppPauseEvent {};
struct OnAppResumeEvent {};
struct SelectThemeEvent {
    ThemeType type = ThemeType::dark;
    bool fromSystem = false;  // sent by the view when the system's light/dark setting changed
};
struct SelectLanguageEvent { Languages language; };
struct SelectProtocolEvent { Protocols protocol; };
struct SelectIpStrategyEvent { IpStrategy ipStrategy; };
struct SelectTunnelModeEvent { TunnelMode tunnelMode; };
struct AutoConnectChangedEvent { bool enabled; };
struct ForceLandscapeOrientationChangedEvent { bool enabled; };
struct OnConfigLoadEvent { std::optional<MainAppConfig> config; };
struct SubscriptionStatusChangedEvent { bool active; };
struct SubscriptionDataRefreshedEvent {};
struct SubscriptionCheckRequestedEvent {};
struct CurrentServerUpdatedEvent { std::optional<VpnConfiguration> server; };
struct UpdateVpnStateEvent { ConnectionStatus status; };
struct TurnOffVpnTappedEvent {};
// Internal: a frame of the VPN manager's traffic statistics.
struct TrafficStatsEvent { StatusMessage stats; };
}  // namespace app_bloc

using AppBlocEvent =
    std::variant<app_bloc::InitialEvent, app_bloc::OnAppPauseEvent, app_bloc::OnAppResumeEvent,
                 app_bloc::SelectThemeEvent, app_bloc::SelectLanguageEvent, app_bloc::SelectProtocolEvent,
                 app_bloc::SelectIpStrategyEvent, app_bloc::SelectTunnelModeEvent, app_bloc::AutoConnectChangedEvent,
                 app_bloc::ForceLandscapeOrientationChangedEvent, app_bloc::OnConfigLoadEvent,
                 app_bloc::SubscriptionStatusChangedEvent, app_bloc::SubscriptionDataRefreshedEvent,
                 app_bloc::SubscriptionCheckRequestedEvent, app_bloc::CurrentServerUpdatedEvent,
                 app_bloc::UpdateVpnStateEvent, app_bloc::TurnOffVpnTappedEvent, app_bloc::TrafficStatsEvent>;

// What the root view gives the controller besides its collaborators.
struct AppBlocInputs {
    // The start-up theme the view resolved.
    ThemeSelection initialTheme;
    // Whether the system is in dark mode now; decides the colours of `auto`. None reads as dark.
    std::function<bool()> systemIsDark;
    // The force-landscape default when nothing is stored: the first view's shortest
    // side, in logical pixels, is at least 600 (see forceLandscapeDefaultFor).
    bool forceLandscapeDefault = false;
    // Whether the subscription use case's last check failed; none reads
    // SubscriptionUseCase::lastCheckFailed().
    std::function<bool()> subscriptionCheckFailed;
};

// The controller of the whole application: brings the VPN core up at start, keeps the
// subscription figures fresh (every two hours, on resume and on request), turns the VPN
// off on request, persists the settings the settings screens change and follows the
// system theme. Every event is handled to completion before the next one starts, in
// arrival order, whatever its type.
class AppBloc final : public Bloc<AppBlocEvent, AppState>, private AnalyticsEventSender {
public:
    static constexpr Milliseconds kSubscriptionCheckInterval{7'200'000};

    AppBloc(std::shared_ptr<AbstractAnalyticsManager> analytics, std::shared_ptr<EventBus> eventBus,
            std::shared_ptr<Logger> logger, std::shared_ptr<Preferences> preferences,
            std::shared_ptr<AbstractServersRepository> serversRepository,
            std::shared_ptr<AbstractSrsFilesService> srsFilesService,
            std::shared_ptr<AbstractSrsUpdateService> srsUpdateService,
            std::shared_ptr<AbstractSubscriptionUseCase> subscriptionUseCase,
            std::shared_ptr<AbstractVpnManager> vpnManager, std::shared_ptr<Scheduler> scheduler,
            AppBlocInputs inputs);
    ~AppBloc() override;

    // Whole days from now to the expiry, truncated and clamped to 0 … 9999; none gives 0.
    static int daysUntilExpiry(const std::optional<QDateTime> &expiry, qint64 nowMs);
    static bool forceLandscapeDefaultFor(double width, double height);

protected:
    std::shared_ptr<AbstractAnalyticsManager> analyticsManager() const override { return analytics_; }

private:
    template <typename E>
    QCoro::Task<> inTurn(E event, Context ctx);

    QCoro::Task<> handle(app_bloc::InitialEvent event, Context ctx);
    QCoro::Task<> handle(app_bloc::OnAppPauseEvent event, Context ctx);
    QCoro::Task<> handle(app_bloc::OnAppResumeEvent event, Context ctx);
    QCoro::Task<> handle(app_bloc::SelectThemeEvent event, Context ctx);
    QCoro::Task<> handle(app_bloc::SelectLanguageEvent event, Context ctx);
    QCoro::Task<> handle(app_bloc::SelectProtocolEvent event, Context ctx);
    QCoro::Task<> handle(app_bloc::SelectIpStrategyEvent event, Context ctx);
    QCoro::Task<> handle(app_bloc::SelectTunnelModeEvent event, Context ctx);
    QCoro::Task<> handle(app_bloc::AutoConnectChangedEvent event, Context ctx);
    QCoro::Task<> handle(app_bloc::ForceLandscapeOrientationChangedEvent event, Context ctx);
    QCoro::Task<> handle(app_bloc::OnConfigLoadEvent event, Context ctx);
    QCoro::Task<> handle(app_bloc::SubscriptionStatusChangedEvent event, Context ctx);
    QCoro::Task<> handle(app_bloc::SubscriptionDataRefreshedEvent event, Context ctx);
    QCoro::Task<> handle(app_bloc::SubscriptionCheckRequestedEvent event, Context ctx);
    QCoro::Task<> handle(app_bloc::CurrentServerUpdatedEvent event, Context ctx);
    QCoro::Task<> handle(app_bloc::UpdateVpnStateEvent event, Context ctx);
    QCoro::Task<> handle(app_bloc::TurnOffVpnTappedEvent event, Context ctx);
    QCoro::Task<> handle(app_bloc::TrafficStatsEvent event, Context ctx);

    // Stores one setting, shows it in the state and logs the change.
    template <typename Value>
    QCoro::Task<> storeSetting(Context ctx, QCoro::Task<> store, Value AppState::*field, Value value, QString logLine);
    QCoro::Task<> bringVpnUp(Context ctx);
    QCoro::Task<> checkSubscription(Context ctx, QString reason, bool force);
    QCoro::Task<> emitFreshSubscriptionData(Context ctx);
    void emitSubscription(const Context &ctx, std::optional<QDateTime> expiry, TrafficInfo traffic,
                          std::optional<QString> announce) const;
    ColorSet colorsFor(ThemeType type) const;
    void subscribeToBus();
    static QCoro::Task<> prepareRuleSets(std::shared_ptr<AbstractSrsFilesService> files,
                                         std::shared_ptr<AbstractSrsUpdateService> updates,
                                         std::shared_ptr<Logger> logger, QString basePath);

    std::shared_ptr<AbstractAnalyticsManager> analytics_;
    std::shared_ptr<EventBus> eventBus_;
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<Preferences> preferences_;
    std::shared_ptr<AbstractServersRepository> serversRepository_;
    std::shared_ptr<AbstractSrsFilesService> srsFilesService_;
    std::shared_ptr<AbstractSrsUpdateService> srsUpdateService_;
    std::shared_ptr<AbstractSubscriptionUseCase> subscriptionUseCase_;
    std::shared_ptr<AbstractVpnManager> vpnManager_;
    std::shared_ptr<Scheduler> scheduler_;
    AppBlocInputs inputs_;
    std::shared_ptr<HandlerTurns> turns_ = std::make_shared<HandlerTurns>();
};

}  // namespace nimbra
