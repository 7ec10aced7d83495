/*
 * Implements the servers screen's event handlers: each one reads the state through its Context,
 * awaits repository, preference or VPN calls through ctx.guard, and emits a new ServersState.
 * Delays flow through the shared PingCache and are announced on the event bus. A whole-list test
 * is owned by a ServerPingSession held in pingSession_. Its timer posts DrainPartialQueueEvent,
 * onDrain applies the queued batches, and onPingAll finally merges the results through finish(). A
 * single-server test marks its identifier in pingingServerIps, and its progress comes back as
 * SingleServerPingProgressEvent until the final resolution clears the mark.
 */
#include "features/servers/servers_bloc.h"

#include "core/event_bus/event_bus.h"
#include "domain/connection_events.h"
#include "domain/server_events.h"
#include "features/servers/servers_events.h"
#include "core/logger/logger.h"
#include "core/platform/platform_channel.h"
#include "core/preferences/preferences.h"
#include "features/servers/ping_cache.h"
#include "features/servers/server_list_operations.h"
#include "features/servers/servers_repository.h"
#include "features/subscription/subscription_repository.h"
#include "features/vpn_connection/vpn_manager.h"

namespace nimbra {

using namespace servers_bloc;
using server_list::filterServers;
using server_list::sortedByPing;
using server_list::tagOf;

namespace {

// Applies `result` to the rows of `identifier` in both lists.
void applyToIdentifier(ServersState &state, const QString &identifier, const std::optional<PingResult> &result) {
    // Both lists hold their own copies of the row, so the search result would show a stale delay
    // if only the full list were updated.
    server_list::applyPingToServer(state.servers, identifier, result);
    server_list::applyPingToServer(state.filteredServers, identifier, result);
}

// A GET through the tunnel, bound to the VPN manager (no coroutine: nothing of the
// lambda lives across a suspension).
TunnelSubscriptionFetch::TunnelGet tunnelGetOf(std::shared_ptr<AbstractVpnManager> vpn) {
    // The manager is captured by value, so it stays alive as long as the fetcher holds this
    // getter, even if the bloc's own reference goes.
    return [vpn = std::move(vpn)](QString url, QMap<QString, QString> headers) {
        return vpn->fetchUrlViaVpn(std::move(url), std::move(headers));
    };
}

// A failure of the subscription request itself (its status or its transport): told to
// the user, not reported as a fault.
bool isRequestFailure(ErrorCode code) {
    // Any other code falls to false, so reportRefreshFailure sends that error to the error hook as
    // well as showing the generic message.
    switch (code) {
    case ErrorCode::httpStatus:
    case ErrorCode::timeout:
    case ErrorCode::connectionFailed:
    case ErrorCode::badCertificate:
    case ErrorCode::badResponse:
    case ErrorCode::networkUnknown: return true;
    default: return false;
    }
}

// Progress callbacks of a single test may come after the controller closed or went away.
PartialPingListener progressListener(ServersBloc *bloc, LifetimeToken alive, QString identifier, QString tag) {
    // bloc is a raw pointer, so the LifetimeToken is checked before each use. Every value in
    // `best` becomes one progress event for the tested server's identifier and tag; the map's keys
    // are not used. A map with two entries adds two events, both for the same tag.
    return [bloc, alive, identifier, tag](const QMap<QString, PingResult> &best) {
        if (alive.expired()) return;
        for (auto it = best.cbegin(); it != best.cend(); ++it) {
            bloc->add(SingleServerPingProgressEvent{identifier, tag, it.value()});
        }
    };
}

}  // namespace

QString pingTapSourceName(PingTapSource source) {
    switch (source) {
    case PingTapSource::list: return QStringLiteral("list");
    case PingTapSource::favorites: return QStringLiteral("favorites");
    case PingTapSource::manualConfig: return QStringLiteral("manualConfig");
    case PingTapSource::favoritesManualConfig: return QStringLiteral("favoritesManualConfig");
    }
    // Reached only for a value outside the four enumerators; the log then shows an empty source.
    return QString();
}

// tunnelFetch_ reads d_ in its initializer, which works because d_ is declared before it in the
// class.
ServersBloc::ServersBloc(Dependencies dependencies, ConnectionStatus vpnStatus)
    : Bloc(ServersState{}), d_(std::move(dependencies)), vpnStatus_(vpnStatus),
      tunnelFetch_(d_.subscriptionRepository, tunnelGetOf(d_.vpnManager), d_.logger) {
    on(&ServersBloc::onInitial);
    on(&ServersBloc::onSearch);
    on(&ServersBloc::onSort);
    on(&ServersBloc::onRefresh);
    on(&ServersBloc::onSelect);
    // Favourite toggles and drains are registered sequential, so one of each kind finishes before
    // the next starts; a toggle reads the row's current flag, and a drain takes from the shared
    // session.
    on(&ServersBloc::onToggleFavorite, EventTransformer::sequential);
    on(&ServersBloc::onPingAll);
    on(&ServersBloc::onCancelPing);
    on(&ServersBloc::onPingSingle);
    on(&ServersBloc::onSinglePingProgress);
    on(&ServersBloc::onExternalPings);
    on(&ServersBloc::onDrain, EventTransformer::sequential);
    // External delays are turned into an event, so they are applied on the handler queue like
    // everything else rather than from inside the cache's callback.
    own(d_.pingCache->externalPings().listen(
        [this](const QMap<QString, PingResult> &pings) { add(ExternalPingsReceivedEvent{pings}); }));
    own(d_.eventBus->on<OnServersUpdated>([this](const OnServersUpdated &) { add(InitialEvent{}); }));
    // The status is stored without an event; onRefresh and onSelect read it when they run.
    own(d_.eventBus->on<VpnStateChanged>([this](const VpnStateChanged &event) { vpnStatus_ = event.status; }));
    add(InitialEvent{});
}

ServersBloc::~ServersBloc() {
    // A run still ending keeps its session: its callback and drain timer end here.
    if (pingSession_) pingSession_->stop();
    // The session is stopped first so its drain timer cannot post DrainPartialQueueEvent into a
    // closing bloc.
    close();
}

QList<PingedVpnConfiguration> ServersBloc::makeRows(const QList<VpnConfiguration> &servers) const {
    // Delays come from the cache as it is now, so rows built later can show results that arrived
    // after an earlier build.
    return server_list::withPings(servers, d_.pingCache->results());
}

QCoro::Task<> ServersBloc::onInitial(InitialEvent, Context ctx) {
    // A fresh state is emitted, so search, sort and filter settings are dropped until the loaded
    // state brings back the stored sort and sections.
    ServersState loading;
    loading.isLoading = true;
    ctx.emit(loading);
    auto fetch = d_.serversRepository->getServers(false);
    const QList<VpnConfiguration> servers = co_await ctx.guard(std::move(fetch));
    QList<PingedVpnConfiguration> rows = makeRows(servers);
    auto readSections = d_.preferences->getClosedServerSections();
    const QStringList sections = co_await ctx.guard(std::move(readSections));
    auto readSort = d_.preferences->getServerSort();
    const ServerSortOption sort = co_await ctx.guard(std::move(readSort));
    // Only the by-ping sort reorders; any other option keeps the repository's order.
    if (sort == ServerSortOption::byPing) rows = sortedByPing(rows);
    ServersState loaded;
    loaded.variant = ServersState::Variant::loaded;
    loaded.servers = rows;
    loaded.filteredServers = rows;
    loaded.closedSections = sections;
    loaded.sortBy = sort;
    ctx.emit(loaded);
}

QCoro::Task<> ServersBloc::onSearch(SearchTextChangedEvent event, Context ctx) {
    ServersState next = ctx.state();
    // For example, "  DE " becomes "de"; a query of only spaces becomes empty and shows the whole
    // list.
    const QString query = event.text.trimmed().toLower();
    // Country names are kept even for an empty query, because later refilters in onSort and
    // onToggleFavorite reuse them.
    next.countryNames = event.countryNames;
    if (query.isEmpty()) {
        next.filteredServers = next.servers;
        next.isSearchActive = false;
        next.searchQuery.clear();
    } else {
        next.filteredServers = filterServers(next.servers, query, next.countryNames);
        next.isSearchActive = true;
        next.searchQuery = query;
    }
    ctx.emit(std::move(next));
    co_return;
}

QCoro::Task<> ServersBloc::onSort(ServerSortChangedEvent event, Context ctx) {
    // The choice is written before the list changes.
    auto store = d_.preferences->setServerSort(event.option);
    co_await ctx.guard(std::move(store));
    ServersState next = ctx.state();
    next.sortBy = event.option;
    if (event.option == ServerSortOption::byPing) {
        // Sorting by delay works on the rows already in the state.
        next.servers = sortedByPing(next.servers);
        next.filteredServers = sortedByPing(next.filteredServers);
    } else {
        // The state keeps no copy of the original order, so any other option re-reads the list
        // from the repository.
        auto fetch = d_.serversRepository->getServers(false);
        const QList<VpnConfiguration> servers = co_await ctx.guard(std::move(fetch));
        // The state is taken again after the await, since other handlers may have emitted
        // meanwhile.
        next = ctx.state();
        next.sortBy = event.option;
        next.servers = makeRows(servers);
        // The list order comes back; a running search keeps its filter.
        next.filteredServers = next.isSearchActive ? filterServers(next.servers, next.searchQuery, next.countryNames)
                                                   : next.servers;
    }
    ctx.emit(std::move(next));
}

void ServersBloc::reportRefreshFailure(std::exception_ptr error) {
    try {
        // Rethrowing the stored exception lets the catch clauses pick the message by the
        // exception's type.
        std::rethrow_exception(error);
    } catch (const PlatformChannelError &failure) {
        emitSideEffect(ShowSubscriptionRefreshError{failure.httpStatus()});
        return;
    } catch (const Error &failure) {
        if (isRequestFailure(failure.code())) {
            d_.logger->warning(QStringLiteral("Subscription refresh failed"), failure.message());
            emitSideEffect(ShowSubscriptionRefreshError{failure.httpStatus()});
            return;
        }
    } catch (const std::exception &) {
    }
    // Anything other than a channel error or a request failure reaches the error hook, and the
    // message carries no status code.
    onError(error);
    emitSideEffect(ShowSubscriptionRefreshError{});
}

QCoro::Task<> ServersBloc::onRefresh(RefreshSubscriptionEvent, Context ctx) {
    {
        ServersState next = ctx.state();
        next.isLoading = true;
        ctx.emit(std::move(next));
    }
    // The hash from before the fetch shows afterwards whether the subscription body actually
    // changed.
    const QString previousHash = d_.serversRepository->lastBodyHash();
    const bool connected = vpnStatus_ == ConnectionStatus::Connected;
    std::exception_ptr failure;
    try {
        QList<VpnConfiguration> servers;
        if (connected) {
            auto fetch = tunnelFetch_.fetch();
            const std::optional<TunnelSubscriptionFetch::Response> response = co_await ctx.guard(std::move(fetch));
            // With no response, loading just ends without a message; a failed response shows its
            // status code.
            if (!response || !response->succeeded()) {
                ServersState next = ctx.state();
                next.isLoading = false;
                ctx.emit(std::move(next));
                if (response) emitSideEffect(ShowSubscriptionRefreshError{response->statusCode});
                co_return;
            }
            auto update = d_.serversRepository->updateFromSubscriptionResponse(
                response->body, response->pingUrl, response->serverDescriptions, response->userinfo);
            servers = co_await ctx.guard(std::move(update));
        } else {
            auto fetch = d_.serversRepository->getServers(true);
            servers = co_await ctx.guard(std::move(fetch));
        }
        ServersState next = ctx.state();
        next.servers = makeRows(servers);
        if (next.sortBy == ServerSortOption::byPing) next.servers = sortedByPing(next.servers);
        next.filteredServers = next.servers;
        // The list is replaced, so a running search is ended rather than kept on rows it may no
        // longer match.
        next.isSearchActive = false;
        next.searchQuery.clear();
        next.isLoading = false;
        ctx.emit(std::move(next));
        d_.eventBus->fire(OnSubscriptionDataRefreshed());
        emitSideEffect(ShowSubscriptionRefreshedMessage{});

        // Only a tunnel refresh whose body changed can drop the current server. If its id is
        // missing from the new list, the first server becomes current; an empty list leaves the
        // preference untouched.
        if (connected && d_.serversRepository->lastBodyHash() != previousHash) {
            auto readCurrent = d_.preferences->currentServerId();
            const std::optional<QString> current = co_await ctx.guard(std::move(readCurrent));
            const bool stillThere = current && server_list::indexOfServer(servers, *current) >= 0;
            if (!stillThere && !servers.isEmpty()) {
                auto store = d_.preferences->setCurrentServerId(servers.first().ip());
                co_await ctx.guard(std::move(store));
                d_.eventBus->fire(OnCurrentServerUpdated(std::make_shared<const VpnConfiguration>(servers.first())));
            }
        }
    } catch (const Error &) {
        // The error is only stored here and handled after the try, so loading is cleared before
        // the message is chosen.
        failure = std::current_exception();
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    // A finished context gets no emit and no message.
    if (failure && !ctx.isDone()) {
        ServersState next = ctx.state();
        next.isLoading = false;
        ctx.emit(std::move(next));
        reportRefreshFailure(failure);
    }
}

QCoro::Task<> ServersBloc::onSelect(ServerSelectedEvent event, Context ctx) {
    const bool connected = event.connectionStatus == ConnectionStatus::Connected;
    // A missing current id compares unequal to any ip, so it counts as a different server.
    const bool differs = event.currentServerId != event.server.ip();
    // Switching servers while connected would restart the VPN under a running whole-list test, so
    // the tap is refused with a message.
    if (connected && differs && ctx.state().isPingLoading) {
        emitSideEffect(ShowPingInProgressMessage{});
        co_return;
    }
    auto store = d_.preferences->setCurrentServerId(event.server.ip());
    co_await ctx.guard(std::move(store));
    d_.eventBus->fire(OnCurrentServerUpdated(std::make_shared<const VpnConfiguration>(event.server)));
    if (connected && differs) {
        // The VPN is restarted only when connected and the selection changed; otherwise the new id
        // is just stored and announced.
        auto restart = d_.vpnManager->restartVpn();
        co_await ctx.guard(std::move(restart));
        d_.eventBus->fire(UpdateUserInfoOnServerSelection(vpnStatus_));
    }
}

QCoro::Task<> ServersBloc::onToggleFavorite(ToggleFavoriteServerEvent event, Context ctx) {
    ServersState next = ctx.state();
    const QString id = event.server.configuration.ip();
    const qsizetype index = server_list::indexOfServer(next.servers, id);
    // A row missing from the full list is ignored, and no preference is written.
    if (index < 0) co_return;
    // The new flag is the opposite of the list's row, not of the row in the event, which may be
    // stale.
    const bool favorite = !next.servers[index].configuration.user.isFavorite;
    if (favorite) {
        auto store = d_.preferences->addFavoriteVpnConfig(id);
        co_await ctx.guard(std::move(store));
        sendAnalyticsEvent(AnalyticsEventNames::serverAddedToFavorite, QMap<QString, QString>{{QStringLiteral("id"), id}});
    } else {
        auto store = d_.preferences->removeFavoriteVpnConfig(id);
        co_await ctx.guard(std::move(store));
        sendAnalyticsEvent(AnalyticsEventNames::serverRemovedFromFavorite,
                           QMap<QString, QString>{{QStringLiteral("id"), id}});
    }
    d_.logger->info(QStringLiteral("Server %1 favorite status changed to %2").arg(id, favorite ? "true" : "false"));
    // Other handlers may have changed the lists while the preference was written: the
    // row is flipped in the newest ones, keeping its delay.
    next = ctx.state();
    server_list::setFavorite(next.servers, id, favorite);
    if (next.isSearchActive) {
        next.filteredServers = filterServers(next.servers, next.searchQuery, next.countryNames);
    }
    ctx.emit(std::move(next));
}

void ServersBloc::startPingSession(const std::shared_ptr<ServerPingSession> &session,
                                   const QList<VpnConfiguration> &all, const ServersState &state) {
    // The callback captures `this`; the isClosed check and the destructor's stop keep it from
    // adding events after close.
    session->start(all, state.servers, state.filteredServers, [this] {
        if (!isClosed()) add(DrainPartialQueueEvent{});
    });
}

QCoro::Task<> ServersBloc::onPingAll(UpdatePingTappedEvent event, Context ctx) {
    // The session exists from the tap on, so a cancel during the list read counts; a
    // newer tap supersedes the test before it.
    auto session = std::make_shared<ServerPingSession>(
        ServerPingSession::Dependencies{d_.vpnManager, d_.scheduler, d_.pingCache}, event.favoritesOnly);
    // Cancelling the older session makes its handler return at its isCancelled checks without
    // touching the state.
    if (pingSession_) pingSession_->cancel();
    pingSession_ = session;
    {
        ServersState next = ctx.state();
        // The delays being retested are cleared, so stale values are not shown while results
        // arrive.
        server_list::clearPings(next.servers, event.favoritesOnly);
        server_list::clearPings(next.filteredServers, event.favoritesOnly);
        next.isPingLoading = true;
        ctx.emit(std::move(next));
    }
    sendAnalyticsEvent(AnalyticsEventNames::pingReloadTapped);

    auto fetch = d_.serversRepository->getServers(false);
    const QList<VpnConfiguration> all = co_await ctx.guard(std::move(fetch));
    // A cancel or a newer tap during the list read ends the handler before any collecting starts.
    if (session->isCancelled()) co_return;
    startPingSession(session, all, ctx.state());

    QMap<QString, PingResult> results;
    try {
        auto testing = session->run();
        // The local shared pointer keeps the session alive through the await, even if a newer tap
        // replaces pingSession_.
        results = co_await std::move(testing);
    } catch (const std::exception &) {
        // The failure belongs to the error hook, but the list must not stay in its
        // testing state with the drain running.
        if (!ctx.isDone() && !session->isCancelled()) {
            session->stop();
            ServersState next = ctx.state();
            next.isPingLoading = false;
            ctx.emit(std::move(next));
        }
        // Rethrown so the failure still reaches the error hook after the state has been restored.
        throw;
    }
    // A cancelled run's results are discarded; cancel() has already stopped the collecting.
    if (ctx.isDone() || session->isCancelled()) co_return;
    session->stop();

    ServersState next = ctx.state();
    // finish works on the rows as they are now, not on the rows the test started with.
    ServerPingSession::Outcome outcome = session->finish(results, next.servers);
    d_.eventBus->fire(OnServersPingUpdated(outcome.published));
    if (next.sortBy == ServerSortOption::byPing) outcome.rows = sortedByPing(outcome.rows);
    next.isPingLoading = false;
    next.servers = outcome.rows;
    // The finished list replaces both lists and ends any search, like a refresh.
    next.filteredServers = outcome.rows;
    next.isSearchActive = false;
    next.searchQuery.clear();
    ctx.emit(std::move(next));
}

QCoro::Task<> ServersBloc::onCancelPing(CancelPingTappedEvent, Context ctx) {
    // A cancel with no test running changes nothing.
    if (!ctx.state().isPingLoading) co_return;
    if (pingSession_) pingSession_->cancel();
    ServersState next = ctx.state();
    next.isPingLoading = false;
    ctx.emit(std::move(next));
}

QCoro::Task<> ServersBloc::onDrain(DrainPartialQueueEvent, Context ctx) {
    // The session may already be stopped; its queue is then empty, and the handler ends at the
    // empty-batch check.
    if (!pingSession_) co_return;
    const QMap<QString, PingResult> batch = pingSession_->takeBatch();
    if (batch.isEmpty()) co_return;
    // Other screens hear of the batch even when no row here takes a delay.
    d_.eventBus->fire(OnServersPingUpdated(batch));
    ServersState next = ctx.state();
    // The state is emitted only if a row changed, so a batch for servers that are not listed
    // causes no redraw.
    if (pingSession_->applyBatch(batch, next.servers, next.filteredServers)) ctx.emit(std::move(next));
}

QCoro::Task<> ServersBloc::onPingSingle(PingSingleServerEvent event, Context ctx) {
    const VpnConfiguration server = event.server.configuration;
    // The ip identifies the row and the duplicate guard; the tag keys the cache and the bus event.
    const QString id = server.ip();
    const QString tag = tagOf(server);
    d_.logger->info(QStringLiteral("[PingTap] source=%1 tag=%2 ip=%3 alreadyPinging=%4")
                        .arg(pingTapSourceName(event.source), tag, id)
                        .arg(ctx.state().pingingServerIps.size()));
    // A second tap on a server already being tested is dropped, so one server never has two
    // resolutions racing.
    if (ctx.state().pingingServerIps.contains(id)) {
        d_.logger->warning(QStringLiteral("[PingTap] duplicate ignored: tag=%1 ip=%2").arg(tag, id));
        co_return;
    }
    {
        ServersState next = ctx.state();
        next.pingingServerIps.insert(id);
        // The row's delay is reset while the test runs.
        applyToIdentifier(next, id, std::nullopt);
        ctx.emit(std::move(next));
    }
    QList<VpnConfiguration> all;
    // The whole list is passed along with the server, so the resolver can see every configuration;
    // memberPings comes back for other tags.
    for (const auto &row : ctx.state().servers) all.append(row.configuration);
    try {
        auto resolving = d_.vpnManager->resolveServerPing(server, all, progressListener(this, lifetime(), id, tag));
        const ServerPingResolution resolution = co_await ctx.guard(std::move(resolving));
        PingCache &cache = *d_.pingCache;
        cache.insert(resolution.memberPings);
        if (resolution.result) {
            cache.insert(tag, *resolution.result);
            QMap<QString, PingResult> single;
            single.insert(tag, *resolution.result);
            d_.eventBus->fire(OnServersPingUpdated(single));
        } else {
            // A test without a result also removes the old cached delay, so the row and the cache
            // agree.
            cache.remove(tag);
        }
        ServersState next = ctx.state();
        applyToIdentifier(next, id, resolution.result);
        next.pingingServerIps.remove(id);
        ctx.emit(std::move(next));
    } catch (const std::exception &error) {
        // A finished context rethrows; otherwise the error is logged and only the testing mark is
        // cleared, leaving the row's delay reset.
        if (ctx.isDone()) throw;
        d_.logger->error(QStringLiteral("Failed to ping server ") + id, QString::fromUtf8(error.what()));
        ServersState next = ctx.state();
        next.pingingServerIps.remove(id);
        ctx.emit(std::move(next));
    }
}

QCoro::Task<> ServersBloc::onSinglePingProgress(SingleServerPingProgressEvent event, Context ctx) {
    // Progress that arrives after the final result has cleared the mark is ignored, so it cannot
    // overwrite that result.
    if (!ctx.state().pingingServerIps.contains(event.identifier)) co_return;
    d_.pingCache->insert(event.tag, event.result);
    QMap<QString, PingResult> single;
    single.insert(event.tag, event.result);
    d_.eventBus->fire(OnServersPingUpdated(single));
    ServersState next = ctx.state();
    applyToIdentifier(next, event.identifier, event.result);
    ctx.emit(std::move(next));
}

QCoro::Task<> ServersBloc::onExternalPings(ExternalPingsReceivedEvent event, Context ctx) {
    const ServersState &current = ctx.state();
    // Outside delays are ignored during a whole-list test, whose batches own the rows, and before
    // any list is loaded.
    if (event.pings.isEmpty() || current.isPingLoading || current.servers.isEmpty()) co_return;
    ServersState next = current;
    server_list::applyPingsByTag(next.servers, event.pings);
    server_list::applyPingsByTag(next.filteredServers, event.pings);
    ctx.emit(std::move(next));
}

}  // namespace nimbra
