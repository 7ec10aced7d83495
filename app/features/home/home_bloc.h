#pragma once

#include "core/async/scheduler.h"
#include "core/bloc/bloc.h"
#include "core/managers/analytics_manager.h"
#include "domain/vpn_configuration.h"
#include "domain/connection_status.h"
#include "domain/error_code.h"
#include "domain/ping_result.h"

#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace nimbra {

class AbstractServersRepository;
class AbstractSubscriptionRepository;
class AbstractSubscriptionUseCase;
class AbstractTunRights;
class AbstractVpnManager;
class EventBus;
class Logger;
class Preferences;

struct HomeState {
    QString timerValue = QStringLiteral("00:00:00");
    bool isLoading = false;
    QString selectedServerPing = QStringLiteral("---");
    std::optional<VpnConfiguration> selectedServer;
    bool isServerLoading = false;
    bool isSelectedServerPingLoading = false;
    int onboardingStep = -1;
    bool showOnboarding = false;

    bool operator==(const HomeState &) const = default;
};

// The home controller's events; their own namespace keeps the common names free.
namespace home_bloc {
struct InitialEvent { ConnectionStatus status; };
struct UpdateUserInfoEvent {
    ConnectionStatus status;
    bool fromServerSelection = false;
};
struct UpdateVpnStateEvent { ConnectionStatus status; };
struct UpdateTimer { QString text; };
struct UpdateSelectedServerEvent { std::optional<VpnConfiguration> server; };
struct UpdateSelectedServerPingDirectlyEvent { QString delay; };
struct PingSelectedServerTappedEvent {};
struct SelectedServerPingProgressEvent {
    QString tag;
    PingResult result;
};
struct ConnectVpnTappedEvent {};
// The user's answer to the question that the TUN mode needs administrator rights.
enum class TunRightsChoice { cancel, restartAsAdministrator, useSystemProxy };
struct TunRightsAnsweredEvent { TunRightsChoice choice = TunRightsChoice::cancel; };
struct SidebarManagePlansTappedEvent {};
struct DeleteSubscriptionConfirmedEvent {};
struct ServersTappedEvent {};
struct FavoriteServersTappedEvent {};
struct SidebarSettingsTappedEvent {};
struct SidebarSplitTunnelingTappedEvent {};
struct SidebarFeedbackTappedEvent {};
struct DnsTappedEvent {};
struct BlackListTappedEvent {};
struct OnboardingNextStepEvent {};
struct OnboardingSkipEvent {};
struct BackPressedEvent {};

// One-shot side effects for the view.
struct ShowVpnStartFailedMessage {
    ErrorCode code = ErrorCode::unspecified;
    bool operator==(const ShowVpnStartFailedMessage &) const = default;
};
// Ask before connecting: the TUN mode needs administrator rights this process lacks.
// `systemProxyHelps`: the system-proxy mode would connect without them (a complete
// configuration; share links always need the TUN device).
struct AskForTunRights {
    bool systemProxyHelps = false;
    bool operator==(const AskForTunRights &) const = default;
};
// The elevated instance has started and connects by itself: this one quits.
struct QuitForElevatedRestart { bool operator==(const QuitForElevatedRestart &) const = default; };
// No restart as administrator: the user said no at the system's prompt (`declined`), or
// the system could not start it.
struct ShowTunRightsNotGranted {
    bool declined = false;
    bool operator==(const ShowTunRightsNotGranted &) const = default;
};
struct OpenSubscriptionUrl {
    QString url;
    bool operator==(const OpenSubscriptionUrl &) const = default;
};
struct SubscriptionDeleted { bool operator==(const SubscriptionDeleted &) const = default; };
struct ShowExitToast { bool operator==(const ShowExitToast &) const = default; };
struct ExitApp { bool operator==(const ExitApp &) const = default; };
struct NavigateToServers { bool operator==(const NavigateToServers &) const = default; };
struct NavigateToFavoriteServers { bool operator==(const NavigateToFavoriteServers &) const = default; };
struct NavigateToSettings { bool operator==(const NavigateToSettings &) const = default; };
struct NavigateToSplitTunneling { bool operator==(const NavigateToSplitTunneling &) const = default; };
struct NavigateToFeedback { bool operator==(const NavigateToFeedback &) const = default; };
struct NavigateToDns { bool operator==(const NavigateToDns &) const = default; };
struct NavigateToBlackList { bool operator==(const NavigateToBlackList &) const = default; };
}  // namespace home_bloc

using HomeEvent =
    std::variant<home_bloc::InitialEvent, home_bloc::UpdateUserInfoEvent, home_bloc::UpdateVpnStateEvent,
                 home_bloc::UpdateTimer, home_bloc::UpdateSelectedServerEvent,
                 home_bloc::UpdateSelectedServerPingDirectlyEvent, home_bloc::PingSelectedServerTappedEvent,
                 home_bloc::SelectedServerPingProgressEvent, home_bloc::ConnectVpnTappedEvent,
                 home_bloc::TunRightsAnsweredEvent, home_bloc::SidebarManagePlansTappedEvent, home_bloc::DeleteSubscriptionConfirmedEvent,
                 home_bloc::ServersTappedEvent, home_bloc::FavoriteServersTappedEvent,
                 home_bloc::SidebarSettingsTappedEvent, home_bloc::SidebarSplitTunnelingTappedEvent,
                 home_bloc::SidebarFeedbackTappedEvent, home_bloc::DnsTappedEvent, home_bloc::BlackListTappedEvent,
                 home_bloc::OnboardingNextStepEvent, home_bloc::OnboardingSkipEvent, home_bloc::BackPressedEvent>;

using HomeSideEffect =
    std::variant<home_bloc::ShowVpnStartFailedMessage, home_bloc::AskForTunRights, home_bloc::QuitForElevatedRestart,
                 home_bloc::ShowTunRightsNotGranted, home_bloc::OpenSubscriptionUrl, home_bloc::SubscriptionDeleted,
                 home_bloc::ShowExitToast, home_bloc::ExitApp, home_bloc::NavigateToServers,
                 home_bloc::NavigateToFavoriteServers, home_bloc::NavigateToSettings,
                 home_bloc::NavigateToSplitTunneling, home_bloc::NavigateToFeedback, home_bloc::NavigateToDns,
                 home_bloc::NavigateToBlackList>;

// The home screen's controller: the connection timer's text and the loading state, the
// selected server and its delay (from the shared results, or measured anew), connecting
// (asking first when the TUN mode lacks administrator rights), the back-press exit rule,
// the onboarding tour and the side menu's actions.
class HomeBloc final : public Bloc<HomeEvent, HomeState, HomeSideEffect>, private AnalyticsEventSender {
public:
    static constexpr Milliseconds kExitWindow{2000};
    static constexpr Milliseconds kServerSelectionSettle{500};
    static constexpr int kOnboardingSteps = 2;

    struct Dependencies {
        std::shared_ptr<AbstractAnalyticsManager> analytics;
        std::shared_ptr<EventBus> eventBus;
        std::shared_ptr<Logger> logger;
        std::shared_ptr<Preferences> preferences;
        std::shared_ptr<AbstractServersRepository> serversRepository;
        std::shared_ptr<AbstractSubscriptionRepository> subscriptionRepository;
        std::shared_ptr<AbstractSubscriptionUseCase> subscriptionUseCase;
        std::shared_ptr<AbstractVpnManager> vpnManager;
        std::shared_ptr<Scheduler> scheduler;
        // Whether TUN needs rights this process lacks, and the restart that gets them; none
        // never lacks them.
        std::shared_ptr<AbstractTunRights> tunRights;
        // Whether the account check failed for lack of network; none reads
        // SubscriptionUseCase::lastCheckFailed().
        std::function<bool()> subscriptionCheckFailed;
        // Hands delays measured here to the servers lists' shared cache (PingCache's
        // mergeExternal); none keeps them to this screen.
        std::function<void(const QMap<QString, PingResult> &)> shareServerPings;
    };

    // Starts with InitialEvent(initialStatus), the application's connection status now.
    HomeBloc(Dependencies dependencies, ConnectionStatus initialStatus);
    ~HomeBloc() override;

    // The delay shown for `server` given the known results: its own tag's result, else
    // for a group the fastest member's; "---" when unknown.
    static QString cachedPingOf(const std::optional<VpnConfiguration> &server,
                                const QMap<QString, PingResult> &pingResults);

    const QMap<QString, PingResult> &pingResults() const { return pingResults_; }

protected:
    std::shared_ptr<AbstractAnalyticsManager> analyticsManager() const override { return d_.analytics; }

private:
    QCoro::Task<> onInitial(home_bloc::InitialEvent event, Context ctx);
    QCoro::Task<> onUpdateUserInfo(home_bloc::UpdateUserInfoEvent event, Context ctx);
    QCoro::Task<> onUpdateVpnState(home_bloc::UpdateVpnStateEvent event, Context ctx);
    QCoro::Task<> onUpdateTimer(home_bloc::UpdateTimer event, Context ctx);
    QCoro::Task<> onUpdateSelectedServer(home_bloc::UpdateSelectedServerEvent event, Context ctx);
    QCoro::Task<> onPingDirectly(home_bloc::UpdateSelectedServerPingDirectlyEvent event, Context ctx);
    QCoro::Task<> onPingSelectedServer(home_bloc::PingSelectedServerTappedEvent event, Context ctx);
    QCoro::Task<> onPingProgress(home_bloc::SelectedServerPingProgressEvent event, Context ctx);
    QCoro::Task<> onConnect(home_bloc::ConnectVpnTappedEvent event, Context ctx);
    QCoro::Task<> onTunRightsAnswered(home_bloc::TunRightsAnsweredEvent event, Context ctx);
    QCoro::Task<> onManagePlans(home_bloc::SidebarManagePlansTappedEvent event, Context ctx);
    QCoro::Task<> onDeleteSubscription(home_bloc::DeleteSubscriptionConfirmedEvent event, Context ctx);
    QCoro::Task<> onServers(home_bloc::ServersTappedEvent event, Context ctx);
    QCoro::Task<> onFavoriteServers(home_bloc::FavoriteServersTappedEvent event, Context ctx);
    QCoro::Task<> onSettings(home_bloc::SidebarSettingsTappedEvent event, Context ctx);
    QCoro::Task<> onSplitTunneling(home_bloc::SidebarSplitTunnelingTappedEvent event, Context ctx);
    QCoro::Task<> onFeedback(home_bloc::SidebarFeedbackTappedEvent event, Context ctx);
    QCoro::Task<> onDns(home_bloc::DnsTappedEvent event, Context ctx);
    QCoro::Task<> onBlackList(home_bloc::BlackListTappedEvent event, Context ctx);
    QCoro::Task<> onOnboardingNext(home_bloc::OnboardingNextStepEvent event, Context ctx);
    QCoro::Task<> onOnboardingSkip(home_bloc::OnboardingSkipEvent event, Context ctx);
    QCoro::Task<> onBackPressed(home_bloc::BackPressedEvent event, Context ctx);

    void subscribeToBus();
    void emitSelectedServerPingFromCache(const Context &ctx, const std::optional<VpnConfiguration> &server) const;
    void rememberPings(const QMap<QString, PingResult> &pings);
    // Emits AskForTunRights and gives true when the next connection needs TUN rights that
    // this process lacks; false when connecting may go ahead.
    QCoro::Task<bool> askedForTunRights(Context ctx);
    QCoro::Task<> startConnecting();
    QCoro::Task<> finishOnboarding(Context ctx);

    Dependencies d_;
    QMap<QString, PingResult> pingResults_;
    bool isPingingSelected_ = false;
    std::optional<qint64> lastBackPressMs_;
};

}  // namespace nimbra
