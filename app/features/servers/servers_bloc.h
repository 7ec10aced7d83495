#pragma once

#include "core/async/scheduler.h"
#include "core/bloc/bloc.h"
#include "core/managers/analytics_manager.h"
#include "core/preferences/display_settings.h"
#include "domain/vpn_configuration.h"
#include "domain/connection_status.h"
#include "domain/ping_result.h"
#include "features/servers/server_ping_session.h"
#include "features/subscription/tunnel_subscription_fetch.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <variant>

namespace nimbra {

class AbstractServersRepository;
class AbstractSubscriptionRepository;
class AbstractVpnManager;
class EventBus;
class Logger;
class PingCache;
class Preferences;

// Where a single delay test was started; it only shows in the log.
enum class PingTapSource { list, favorites, manualConfig, favoritesManualConfig };
QString pingTapSourceName(PingTapSource source);

struct ServersState {
    // `initial` shows a full-screen loader; `loaded` shows the lists.
    enum class Variant { initial, loaded };

    Variant variant = Variant::initial;
    QList<PingedVpnConfiguration> servers;          // the full list, in display order
    QList<PingedVpnConfiguration> filteredServers;  // the search result
    bool isLoading = false;
    bool isSearchActive = false;
    QStringList closedSections;
    QString searchQuery;  // trimmed and lower-cased
    bool isPingLoading = false;
    QMap<QString, QString> countryNames;  // identifier to extra searchable name
    QSet<QString> pingingServerIps;
    ServerSortOption sortBy = ServerSortOption::byDefault;

    bool isInitial() const { return variant == Variant::initial; }
    // What the all tab lists: the search result while searching.
    const QList<PingedVpnConfiguration> &shownServers() const { return isSearchActive ? filteredServers : servers; }
    bool operator==(const ServersState &) const = default;
};

// Events of the servers screen; their own namespace keeps the common names free.
namespace servers_bloc {
struct InitialEvent {};
struct SearchTextChangedEvent {
    QString text;
    QMap<QString, QString> countryNames;
};
struct ServerSortChangedEvent { ServerSortOption option; };
struct RefreshSubscriptionEvent {};
struct ServerSelectedEvent {
    std::optional<QString> currentServerId;
    ConnectionStatus connectionStatus = ConnectionStatus::Disconnected;
    VpnConfiguration server;
};
struct ToggleFavoriteServerEvent { PingedVpnConfiguration server; };
struct UpdatePingTappedEvent { bool favoritesOnly = false; };
struct CancelPingTappedEvent {};
struct PingSingleServerEvent {
    PingedVpnConfiguration server;
    PingTapSource source = PingTapSource::list;
};
struct ExternalPingsReceivedEvent { QMap<QString, PingResult> pings; };
// Internal: a progress report of a single test, and the 300 ms drain of queued results.
struct SingleServerPingProgressEvent {
    QString identifier;
    QString tag;
    PingResult result;
};
struct DrainPartialQueueEvent {};
}  // namespace servers_bloc

using ServersEvent =
    std::variant<servers_bloc::InitialEvent, servers_bloc::SearchTextChangedEvent, servers_bloc::ServerSortChangedEvent,
                 servers_bloc::RefreshSubscriptionEvent, servers_bloc::ServerSelectedEvent,
                 servers_bloc::ToggleFavoriteServerEvent, servers_bloc::UpdatePingTappedEvent,
                 servers_bloc::CancelPingTappedEvent, servers_bloc::PingSingleServerEvent,
                 servers_bloc::SingleServerPingProgressEvent, servers_bloc::ExternalPingsReceivedEvent,
                 servers_bloc::DrainPartialQueueEvent>;

struct ShowSubscriptionRefreshError {
    std::optional<int> code;
    bool operator==(const ShowSubscriptionRefreshError &) const = default;
};
struct ShowSubscriptionRefreshedMessage {
    bool operator==(const ShowSubscriptionRefreshedMessage &) const = default;
};
struct ShowPingInProgressMessage {
    bool operator==(const ShowPingInProgressMessage &) const = default;
};
using ServersSideEffect =
    std::variant<ShowSubscriptionRefreshError, ShowSubscriptionRefreshedMessage, ShowPingInProgressMessage>;

// The servers screen's controller: the list with search, sort and favourites, the
// delay tests (one server, or the whole list with results applied in 300 ms batches),
// selection and the subscription refresh. Delays live in the injected PingCache, which
// every instance (routed or docked) and the home screen share.
class ServersBloc final : public Bloc<ServersEvent, ServersState, ServersSideEffect>, private AnalyticsEventSender {
public:
    static constexpr Milliseconds kDrainInterval = ServerPingSession::kDrainInterval;

    struct Dependencies {
        std::shared_ptr<AbstractVpnManager> vpnManager;
        std::shared_ptr<AbstractServersRepository> serversRepository;
        std::shared_ptr<AbstractSubscriptionRepository> subscriptionRepository;
        std::shared_ptr<Preferences> preferences;
        std::shared_ptr<EventBus> eventBus;
        std::shared_ptr<Logger> logger;
        std::shared_ptr<AbstractAnalyticsManager> analytics;
        std::shared_ptr<Scheduler> scheduler;
        std::shared_ptr<PingCache> pingCache;
    };

    // `vpnStatus` is the application controller's connection status as the screen opens.
    ServersBloc(Dependencies dependencies, ConnectionStatus vpnStatus);
    ~ServersBloc() override;

protected:
    std::shared_ptr<AbstractAnalyticsManager> analyticsManager() const override { return d_.analytics; }

private:
    QCoro::Task<> onInitial(servers_bloc::InitialEvent event, Context ctx);
    QCoro::Task<> onSearch(servers_bloc::SearchTextChangedEvent event, Context ctx);
    QCoro::Task<> onSort(servers_bloc::ServerSortChangedEvent event, Context ctx);
    QCoro::Task<> onRefresh(servers_bloc::RefreshSubscriptionEvent event, Context ctx);
    QCoro::Task<> onSelect(servers_bloc::ServerSelectedEvent event, Context ctx);
    QCoro::Task<> onToggleFavorite(servers_bloc::ToggleFavoriteServerEvent event, Context ctx);
    QCoro::Task<> onPingAll(servers_bloc::UpdatePingTappedEvent event, Context ctx);
    QCoro::Task<> onCancelPing(servers_bloc::CancelPingTappedEvent event, Context ctx);
    QCoro::Task<> onPingSingle(servers_bloc::PingSingleServerEvent event, Context ctx);
    QCoro::Task<> onSinglePingProgress(servers_bloc::SingleServerPingProgressEvent event, Context ctx);
    QCoro::Task<> onExternalPings(servers_bloc::ExternalPingsReceivedEvent event, Context ctx);
    QCoro::Task<> onDrain(servers_bloc::DrainPartialQueueEvent event, Context ctx);

    // The rows of `servers` with their cached delays.
    QList<PingedVpnConfiguration> makeRows(const QList<VpnConfiguration> &servers) const;
    // Starts `session` collecting partial results, drained through DrainPartialQueueEvent.
    void startPingSession(const std::shared_ptr<ServerPingSession> &session, const QList<VpnConfiguration> &all,
                          const ServersState &state);
    // Maps a refresh failure to its message; anything unexpected also reaches the error hook.
    void reportRefreshFailure(std::exception_ptr error);

    Dependencies d_;
    ConnectionStatus vpnStatus_;
    TunnelSubscriptionFetch tunnelFetch_;
    // The latest whole-list test; the handler running it holds it too.
    std::shared_ptr<ServerPingSession> pingSession_;
};

}  // namespace nimbra
