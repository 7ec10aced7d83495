#include "features/servers/servers_bloc.h"

#include "core/event_bus/event_bus.h"
#include "core/event_bus_events/app_events.h"
#include "core/logger/logger.h"
#include "core/platform/platform_channel.h"
#include "core/preferences/preferences.h"
#include "core/utils/utils.h"
#include "features/servers/servers_repository.h"
#include "features/singbox/command_clients.h"
#include "features/subscription/subscription_repository.h"
#include "features/vpn_connection/vpn_manager.h"

#include <algorithm>
#include <limits>

namespace nimbra {

using namespace servers_bloc;

namespace {

QMap<QString, PingResult> &sharedPingCache() {
    static QMap<QString, PingResult> cache;
    return cache;
}

std::set<ServersBloc *> &liveBlocs() {
    static std::set<ServersBloc *> blocs;
    return blocs;
}

void insertAll(QMap<QString, PingResult> &into, const QMap<QString, PingResult> &from) {
    for (auto it = from.cbegin(); it != from.cend(); ++it) into.insert(it.key(), it.value());
}

void applyPing(PingedVpnConfiguration &row, const std::optional<PingResult> &result) {
    if (result) {
        row.ping = result->delay;
        row.pingMethod = result->method;
    } else {
        row.ping.reset();
        row.pingMethod.reset();
    }
}

// Applies `result` to the row of `identifier` in both lists.
void applyToIdentifier(ServersState &state, const QString &identifier, const std::optional<PingResult> &result) {
    for (auto *list : {&state.servers, &state.filteredServers}) {
        for (auto &row : *list) {
            if (row.configuration.ip() == identifier) applyPing(row, result);
        }
    }
}

// Every row of both lists whose tag has an entry takes it.
void applyByTag(ServersState &state, const QMap<QString, PingResult> &pings) {
    for (auto *list : {&state.servers, &state.filteredServers}) {
        for (auto &row : *list) {
            const auto it = pings.constFind(ServersBloc::tagOf(row.configuration));
            if (it != pings.cend()) applyPing(row, *it);
        }
    }
}

// Clears the delays a whole-list test is about to measure again.
void clearPings(ServersState &state, bool favoritesOnly) {
    for (auto *list : {&state.servers, &state.filteredServers}) {
        for (auto &row : *list) {
            if (!favoritesOnly || row.configuration.user.isFavorite) applyPing(row, std::nullopt);
        }
    }
}

void setFavorite(QList<PingedVpnConfiguration> &rows, const QString &identifier, bool favorite) {
    for (auto &row : rows) {
        if (row.configuration.ip() == identifier) row.configuration.user.isFavorite = favorite;
    }
}

qsizetype indexOfRow(const QList<PingedVpnConfiguration> &rows, const QString &identifier) {
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (rows[i].configuration.ip() == identifier) return i;
    }
    return -1;
}

qsizetype indexOfServer(const QList<VpnConfiguration> &servers, const QString &identifier) {
    for (qsizetype i = 0; i < servers.size(); ++i) {
        if (servers[i].ip() == identifier) return i;
    }
    return -1;
}

// The HTTP status of a subscription client failure ("HTTP 503"), if it carries one.
std::optional<int> httpStatusOf(const QString &code) {
    if (!code.startsWith(QStringLiteral("HTTP "))) return std::nullopt;
    bool ok = false;
    const int status = code.mid(5).toInt(&ok);
    return ok ? std::optional<int>(status) : std::nullopt;
}

bool isHttpFailureCode(const QString &code) {
    static const QStringList transport{QStringLiteral("TIMEOUT"), QStringLiteral("CONNECTION_ERROR"),
                                       QStringLiteral("BADCERTIFICATE"), QStringLiteral("BADRESPONSE"),
                                       QStringLiteral("CANCEL"), QStringLiteral("UNKNOWN")};
    return httpStatusOf(code).has_value() || transport.contains(code);
}

std::optional<QString> headerOf(const QMap<QString, QString> &headers, const QString &name, const QString &lower) {
    if (headers.contains(name)) return headers.value(name);
    if (headers.contains(lower)) return headers.value(lower);
    return std::nullopt;
}

// The partial-results callback: only queues, so results are applied in drain batches.
// It holds the queue weakly: the VPN manager may call it after the controller is gone.
PartialPingListener queueingListener(std::weak_ptr<std::deque<std::pair<QString, PingResult>>> weakQueue) {
    return [weakQueue](const QMap<QString, PingResult> &partial) {
        auto queue = weakQueue.lock();
        if (!queue) return;
        for (auto it = partial.cbegin(); it != partial.cend(); ++it) {
            if (it.value().delay != QStringLiteral("0")) queue->emplace_back(it.key(), it.value());
        }
    };
}

PartialPingListener progressListener(ServersBloc *bloc, std::shared_ptr<bool> alive, QString identifier, QString tag) {
    return [bloc, alive, identifier, tag](const QMap<QString, PingResult> &best) {
        if (!*alive || bloc->isClosed()) return;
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
    return QString();
}

ServersBloc::ServersBloc(Dependencies dependencies, ConnectionStatus vpnStatus)
    : Bloc(ServersState{}), d_(std::move(dependencies)), vpnStatus_(vpnStatus) {
    on(&ServersBloc::onInitial);
    on(&ServersBloc::onSearch);
    on(&ServersBloc::onSort);
    on(&ServersBloc::onRefresh);
    on(&ServersBloc::onSelect);
    on(&ServersBloc::onToggleFavorite, EventTransformer::sequential);
    on(&ServersBloc::onPingAll);
    on(&ServersBloc::onCancelPing);
    on(&ServersBloc::onPingSingle);
    on(&ServersBloc::onSinglePingProgress);
    on(&ServersBloc::onExternalPings);
    on(&ServersBloc::onDrain, EventTransformer::sequential);
    liveBlocs().insert(this);
    own(d_.eventBus->on<OnServersUpdated>([this](const OnServersUpdated &) { add(InitialEvent{}); }));
    own(d_.eventBus->on<VpnStateChanged>([this](const VpnStateChanged &event) { vpnStatus_ = event.status; }));
    add(InitialEvent{});
}

ServersBloc::~ServersBloc() {
    liveBlocs().erase(this);
    if (drainTimer_.isActive()) d_.vpnManager->setPartialPingListener({});
    *alive_ = false;
    close();
}

void ServersBloc::mergeExternalPings(const QMap<QString, PingResult> &pings) {
    if (pings.isEmpty()) return;
    insertAll(sharedPingCache(), pings);
    for (ServersBloc *bloc : liveBlocs()) {
        if (!bloc->isClosed()) bloc->add(ExternalPingsReceivedEvent{pings});
    }
}

const QMap<QString, PingResult> &ServersBloc::pingCache() { return sharedPingCache(); }
void ServersBloc::clearPingCacheForTests() { sharedPingCache().clear(); }

QString ServersBloc::tagOf(const VpnConfiguration &server) {
    const auto &configurations = server.user.configurations;
    return configurations.isEmpty() ? QString() : Utils::extractTagFromUrl(configurations.first().url);
}

QStringList ServersBloc::groupMembersOf(const VpnConfiguration &server) {
    const auto &configurations = server.user.configurations;
    return configurations.isEmpty() ? QStringList() : Utils::extractGroupMembers(configurations.first().url);
}

QList<PingedVpnConfiguration> ServersBloc::makeRows(const QList<VpnConfiguration> &servers) {
    const auto &cache = sharedPingCache();
    QList<PingedVpnConfiguration> rows;
    rows.reserve(servers.size());
    for (const auto &server : servers) {
        PingedVpnConfiguration row{server, std::nullopt, std::nullopt};
        const auto it = cache.constFind(tagOf(server));
        if (it != cache.cend()) applyPing(row, *it);
        rows.append(std::move(row));
    }
    return rows;
}

QList<PingedVpnConfiguration> ServersBloc::filterServers(const QList<PingedVpnConfiguration> &servers,
                                                         const QString &query,
                                                         const QMap<QString, QString> &countryNames) {
    QList<PingedVpnConfiguration> result;
    for (const auto &row : servers) {
        const auto &user = row.configuration.user;
        bool matches = user.title.toLower().contains(query);
        if (!matches && !countryNames.isEmpty()) {
            const auto name = countryNames.constFind(user.ip);
            matches = name != countryNames.cend() && name->toLower().contains(query);
        }
        if (matches) result.append(row);
    }
    return result;
}

int ServersBloc::delaySortValue(const std::optional<QString> &delay) {
    // pingDelaySortValue without its regular expression: the first run of decimal digits,
    // 999999 for none, for 0, or for digits that are not ASCII or do not fit an int. A
    // whole-list sort reads 10,000 of these.
    if (!delay) return 999999;
    const QString &text = *delay;
    qsizetype i = 0;
    while (i < text.size() && !text[i].isDigit()) ++i;
    if (i == text.size()) return 999999;
    qint64 value = 0;
    for (; i < text.size() && text[i].isDigit(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9') return 999999;
        value = value * 10 + (c - u'0');
        if (value > std::numeric_limits<int>::max()) return 999999;
    }
    return value == 0 ? 999999 : static_cast<int>(value);
}

QList<PingedVpnConfiguration> ServersBloc::sortedByPing(const QList<PingedVpnConfiguration> &servers) {
    // Keys are computed once and the rows are placed once: sorting the rows themselves
    // would move every field on each exchange.
    std::vector<std::pair<int, qsizetype>> keys;
    keys.reserve(servers.size());
    for (qsizetype i = 0; i < servers.size(); ++i) keys.emplace_back(delaySortValue(servers[i].ping), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QList<PingedVpnConfiguration> sorted;
    sorted.reserve(servers.size());
    for (const auto &key : keys) sorted.append(servers[key.second]);
    return sorted;
}

QList<VpnConfiguration> ServersBloc::orderedForGroupPing(const QList<VpnConfiguration> &servers) {
    QHash<QString, qsizetype> indexByTag;
    QList<QStringList> members;
    members.reserve(servers.size());
    // The first server of each tag counts.
    for (qsizetype i = 0; i < servers.size(); ++i) {
        const QString tag = tagOf(servers[i]);
        if (!indexByTag.contains(tag)) indexByTag.insert(tag, i);
        members.append(groupMembersOf(servers[i]));
    }
    std::vector<bool> claimed(servers.size(), false);
    QHash<qsizetype, QList<qsizetype>> claimedBy;
    bool any = false;
    for (qsizetype i = 0; i < servers.size(); ++i) {
        if (members[i].isEmpty()) continue;
        QList<qsizetype> own;
        for (const QString &member : members[i]) {
            const auto it = indexByTag.constFind(member);
            if (it == indexByTag.cend()) continue;
            const qsizetype index = *it;
            if (!members[index].isEmpty() || claimed[index]) continue;
            claimed[index] = true;
            own.append(index);
        }
        if (own.isEmpty()) continue;
        std::sort(own.begin(), own.end());
        claimedBy.insert(i, own);
        any = true;
    }
    if (!any) return servers;
    QList<VpnConfiguration> ordered;
    ordered.reserve(servers.size());
    for (qsizetype i = 0; i < servers.size(); ++i) {
        if (claimed[i]) continue;
        ordered.append(servers[i]);
        for (qsizetype member : claimedBy.value(i)) ordered.append(servers[member]);
    }
    return ordered;
}

QCoro::Task<> ServersBloc::onInitial(InitialEvent, Context ctx) {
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
    const QString query = event.text.trimmed().toLower();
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
    auto store = d_.preferences->setServerSort(event.option);
    co_await ctx.guard(std::move(store));
    ServersState next = ctx.state();
    next.sortBy = event.option;
    if (event.option == ServerSortOption::byPing) {
        next.servers = sortedByPing(next.servers);
        next.filteredServers = sortedByPing(next.filteredServers);
    } else {
        auto fetch = d_.serversRepository->getServers(false);
        const QList<VpnConfiguration> servers = co_await ctx.guard(std::move(fetch));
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
        std::rethrow_exception(error);
    } catch (const PlatformChannelError &failure) {
        bool ok = false;
        const int code = failure.code().value_or(QString()).toInt(&ok);
        emitSideEffect(ShowSubscriptionRefreshError{ok ? std::optional<int>(code) : std::nullopt});
        return;
    } catch (const Error &failure) {
        const QString code = failure.code().value_or(QString());
        if (isHttpFailureCode(code)) {
            d_.logger->warning(QStringLiteral("Subscription refresh failed"), failure.message());
            emitSideEffect(ShowSubscriptionRefreshError{httpStatusOf(code)});
            return;
        }
    } catch (const std::exception &) {
    }
    onError(error);
    emitSideEffect(ShowSubscriptionRefreshError{});
}

QCoro::Task<> ServersBloc::onRefresh(RefreshSubscriptionEvent, Context ctx) {
    {
        ServersState next = ctx.state();
        next.isLoading = true;
        ctx.emit(std::move(next));
    }
    const QString previousHash = d_.serversRepository->lastBodyHash();
    const bool connected = vpnStatus_ == ConnectionStatus::Connected;
    std::exception_ptr failure;
    try {
        QList<VpnConfiguration> servers;
        if (connected) {
            auto readUrl = d_.subscriptionRepository->getSubscriptionUrl();
            const std::optional<QString> url = co_await ctx.guard(std::move(readUrl));
            if (!url || url->isEmpty()) {
                ServersState next = ctx.state();
                next.isLoading = false;
                ctx.emit(std::move(next));
                co_return;
            }
            QMap<QString, QString> headers;
            headers.insert(QStringLiteral("User-Agent"), QString::fromLatin1(kUserAgent));
            auto fetch = d_.vpnManager->fetchUrlViaVpn(*url, headers);
            const FetchedUrl response = co_await ctx.guard(std::move(fetch));
            d_.logger->info(QStringLiteral("Subscription refresh via VPN — status: %1, body length: %2")
                                .arg(response.statusCode)
                                .arg(response.body.size()));
            if (response.statusCode < 200 || response.statusCode > 299) {
                ServersState next = ctx.state();
                next.isLoading = false;
                ctx.emit(std::move(next));
                emitSideEffect(ShowSubscriptionRefreshError{response.statusCode});
                co_return;
            }
            const auto &h = response.responseHeaders;
            auto update = d_.serversRepository->updateFromSubscriptionResponse(
                response.body, headerOf(h, QStringLiteral("Ping-Url"), QStringLiteral("ping-url")),
                headerOf(h, QStringLiteral("X-Server-Descriptions"), QStringLiteral("x-server-descriptions")),
                headerOf(h, QStringLiteral("Subscription-Userinfo"), QStringLiteral("subscription-userinfo")));
            servers = co_await ctx.guard(std::move(update));
        } else {
            auto fetch = d_.serversRepository->getServers(true);
            servers = co_await ctx.guard(std::move(fetch));
        }
        ServersState next = ctx.state();
        next.servers = makeRows(servers);
        if (next.sortBy == ServerSortOption::byPing) next.servers = sortedByPing(next.servers);
        next.filteredServers = next.servers;
        next.isSearchActive = false;
        next.searchQuery.clear();
        next.isLoading = false;
        ctx.emit(std::move(next));
        d_.eventBus->fire(OnSubscriptionDataRefreshed());
        emitSideEffect(ShowSubscriptionRefreshedMessage{});

        if (connected && d_.serversRepository->lastBodyHash() != previousHash) {
            auto readCurrent = d_.preferences->currentServerId();
            const std::optional<QString> current = co_await ctx.guard(std::move(readCurrent));
            const bool stillThere = current && indexOfServer(servers, *current) >= 0;
            if (!stillThere && !servers.isEmpty()) {
                auto store = d_.preferences->setCurrentServerId(servers.first().ip());
                co_await ctx.guard(std::move(store));
                d_.eventBus->fire(OnCurrentServerUpdated(std::make_shared<const VpnConfiguration>(servers.first())));
            }
        }
    } catch (const Error &) {
        failure = std::current_exception();
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    if (failure && !ctx.isDone()) {
        ServersState next = ctx.state();
        next.isLoading = false;
        ctx.emit(std::move(next));
        reportRefreshFailure(failure);
    }
}

QCoro::Task<> ServersBloc::onSelect(ServerSelectedEvent event, Context ctx) {
    const bool connected = event.connectionStatus == ConnectionStatus::Connected;
    const bool differs = event.currentServerId != event.server.ip();
    if (connected && differs && ctx.state().isPingLoading) {
        emitSideEffect(ShowPingInProgressMessage{});
        co_return;
    }
    auto store = d_.preferences->setCurrentServerId(event.server.ip());
    co_await ctx.guard(std::move(store));
    d_.eventBus->fire(OnCurrentServerUpdated(std::make_shared<const VpnConfiguration>(event.server)));
    if (connected && differs) {
        auto restart = d_.vpnManager->restartVpn();
        co_await ctx.guard(std::move(restart));
        d_.eventBus->fire(UpdateUserInfoOnServerSelection(vpnStatus_));
    }
}

QCoro::Task<> ServersBloc::onToggleFavorite(ToggleFavoriteServerEvent event, Context ctx) {
    ServersState next = ctx.state();
    const QString id = event.server.configuration.ip();
    const qsizetype index = indexOfRow(next.servers, id);
    if (index < 0) co_return;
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
    setFavorite(next.servers, id, favorite);
    if (next.isSearchActive) {
        next.filteredServers = filterServers(next.servers, next.searchQuery, next.countryNames);
    }
    ctx.emit(std::move(next));
}

void ServersBloc::startPartialResults() {
    partialQueue_->clear();
    d_.vpnManager->setPartialPingListener(queueingListener(partialQueue_));
    drainTimer_ = d_.scheduler->periodic(kDrainInterval, [this] {
        if (!isClosed()) add(DrainPartialQueueEvent{});
    });
}

void ServersBloc::stopPartialResults() {
    d_.vpnManager->setPartialPingListener({});
    drainTimer_.cancel();
    partialQueue_->clear();
}

void ServersBloc::rebuildIndexes(const ServersState &state, const QList<VpnConfiguration> &all) {
    serverIndexByTag_.clear();
    filteredIndexByTag_.clear();
    groupMembersByTag_.clear();
    groupsByMemberTag_.clear();
    cycleResults_.clear();
    for (int i = 0; i < state.servers.size(); ++i) serverIndexByTag_.insert(tagOf(state.servers[i].configuration), i);
    for (int i = 0; i < state.filteredServers.size(); ++i) {
        filteredIndexByTag_.insert(tagOf(state.filteredServers[i].configuration), i);
    }
    for (const auto &server : all) {
        const QStringList members = groupMembersOf(server);
        if (members.isEmpty()) continue;
        const QString tag = tagOf(server);
        groupMembersByTag_.insert(tag, members);
        for (const QString &member : members) groupsByMemberTag_[member].append(tag);
    }
}

QCoro::Task<> ServersBloc::onPingAll(UpdatePingTappedEvent event, Context ctx) {
    pingCancelled_ = false;
    {
        ServersState next = ctx.state();
        clearPings(next, event.favoritesOnly);
        next.isPingLoading = true;
        ctx.emit(std::move(next));
    }
    sendAnalyticsEvent(AnalyticsEventNames::pingReloadTapped);

    auto fetch = d_.serversRepository->getServers(false);
    const QList<VpnConfiguration> all = co_await ctx.guard(std::move(fetch));
    QList<VpnConfiguration> toTest;
    if (event.favoritesOnly) {
        QSet<QString> favoriteTags;
        QStringList memberTags;
        for (const auto &server : all) {
            if (!server.user.isFavorite) continue;
            toTest.append(server);
            favoriteTags.insert(tagOf(server));
            memberTags += groupMembersOf(server);
        }
        QSet<QString> wanted(memberTags.cbegin(), memberTags.cend());
        wanted.subtract(favoriteTags);
        if (!wanted.isEmpty()) {
            for (const auto &server : all) {
                if (wanted.contains(tagOf(server))) toTest.append(server);
            }
        }
    } else {
        toTest = all;
    }
    rebuildIndexes(ctx.state(), all);
    startPartialResults();

    const QList<VpnConfiguration> ordered = orderedForGroupPing(toTest);
    QMap<QString, PingResult> results;
    try {
        auto testing = d_.vpnManager->getServersPing(ordered);
        results = co_await std::move(testing);
    } catch (const std::exception &) {
        // The failure belongs to the error hook, but the list must not stay in its
        // testing state with the drain running.
        if (!ctx.isDone() && !pingCancelled_) {
            stopPartialResults();
            ServersState next = ctx.state();
            next.isPingLoading = false;
            ctx.emit(std::move(next));
        }
        throw;
    }
    if (ctx.isDone() || pingCancelled_) co_return;
    stopPartialResults();

    QList<PingedVpnConfiguration> tested;
    tested.reserve(ordered.size());
    QMap<QString, PingResult> map;
    auto &cache = sharedPingCache();
    for (const auto &server : ordered) {
        const QString tag = tagOf(server);
        PingedVpnConfiguration row{server, std::nullopt, std::nullopt};
        const auto it = results.constFind(tag);
        if (it != results.cend()) {
            applyPing(row, *it);
            map.insert(tag, *it);
        } else {
            cache.remove(tag);
        }
        tested.append(std::move(row));
    }
    insertAll(cache, map);

    ServersState next = ctx.state();
    QMap<QString, PingResult> groupPings;
    for (const auto &row : next.servers) {
        const QStringList members = groupMembersOf(row.configuration);
        if (members.isEmpty()) continue;
        if (const auto fastest = fastestMemberPing(members, cache)) groupPings.insert(tagOf(row.configuration), *fastest);
    }
    insertAll(map, groupPings);
    insertAll(cache, groupPings);
    d_.eventBus->fire(OnServersPingUpdated(map));

    QList<PingedVpnConfiguration> list;
    if (event.favoritesOnly) {
        QHash<QString, qsizetype> testedById;
        for (qsizetype i = 0; i < tested.size(); ++i) testedById.insert(tested[i].configuration.ip(), i);
        list = next.servers;
        for (auto &row : list) {
            const auto it = testedById.constFind(row.configuration.ip());
            if (it != testedById.cend()) row = tested[*it];
        }
    } else {
        list = tested;
    }
    for (auto &row : list) {
        const auto it = groupPings.constFind(tagOf(row.configuration));
        if (it != groupPings.cend()) applyPing(row, *it);
    }
    if (next.sortBy == ServerSortOption::byPing) list = sortedByPing(list);
    next.isPingLoading = false;
    next.servers = list;
    next.filteredServers = list;
    next.isSearchActive = false;
    next.searchQuery.clear();
    ctx.emit(std::move(next));
}

QCoro::Task<> ServersBloc::onCancelPing(CancelPingTappedEvent, Context ctx) {
    if (!ctx.state().isPingLoading) co_return;
    pingCancelled_ = true;
    stopPartialResults();
    ServersState next = ctx.state();
    next.isPingLoading = false;
    ctx.emit(std::move(next));
}

QCoro::Task<> ServersBloc::onDrain(DrainPartialQueueEvent, Context ctx) {
    if (partialQueue_->empty()) co_return;
    QMap<QString, PingResult> map;
    while (!partialQueue_->empty()) {
        auto [tag, result] = std::move(partialQueue_->front());
        partialQueue_->pop_front();
        map.insert(tag, result);
        cycleResults_.insert(tag, result);
    }
    QSet<QString> touchedGroups;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        for (const QString &group : groupsByMemberTag_.value(it.key())) touchedGroups.insert(group);
    }
    for (const QString &group : touchedGroups) {
        const auto fastest = fastestMemberPing(groupMembersByTag_.value(group), cycleResults_);
        if (!fastest) continue;
        const auto current = cycleResults_.constFind(group);
        if (current == cycleResults_.cend() || pingDelaySortValue(fastest->delay) < pingDelaySortValue(current->delay)) {
            cycleResults_.insert(group, *fastest);
            map.insert(group, *fastest);
        }
    }
    insertAll(sharedPingCache(), map);
    d_.eventBus->fire(OnServersPingUpdated(map));

    ServersState next = ctx.state();
    bool changed = false;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const auto index = serverIndexByTag_.constFind(it.key());
        if (index != serverIndexByTag_.cend() && *index < next.servers.size()) {
            applyPing(next.servers[*index], *it);
            changed = true;
        }
        const auto filtered = filteredIndexByTag_.constFind(it.key());
        if (filtered != filteredIndexByTag_.cend() && *filtered < next.filteredServers.size()) {
            applyPing(next.filteredServers[*filtered], *it);
            changed = true;
        }
    }
    if (changed) ctx.emit(std::move(next));
}

QCoro::Task<> ServersBloc::onPingSingle(PingSingleServerEvent event, Context ctx) {
    const VpnConfiguration server = event.server.configuration;
    const QString id = server.ip();
    const QString tag = tagOf(server);
    d_.logger->info(QStringLiteral("[PingTap] source=%1 tag=%2 ip=%3 alreadyPinging=%4")
                        .arg(pingTapSourceName(event.source), tag, id)
                        .arg(ctx.state().pingingServerIps.size()));
    if (ctx.state().pingingServerIps.contains(id)) {
        d_.logger->warning(QStringLiteral("[PingTap] duplicate ignored: tag=%1 ip=%2").arg(tag, id));
        co_return;
    }
    {
        ServersState next = ctx.state();
        next.pingingServerIps.insert(id);
        applyToIdentifier(next, id, std::nullopt);
        ctx.emit(std::move(next));
    }
    QList<VpnConfiguration> all;
    for (const auto &row : ctx.state().servers) all.append(row.configuration);
    try {
        auto resolving = d_.vpnManager->resolveServerPing(server, all, progressListener(this, alive_, id, tag));
        const ServerPingResolution resolution = co_await ctx.guard(std::move(resolving));
        auto &cache = sharedPingCache();
        insertAll(cache, resolution.memberPings);
        if (resolution.result) {
            cache.insert(tag, *resolution.result);
            QMap<QString, PingResult> single;
            single.insert(tag, *resolution.result);
            d_.eventBus->fire(OnServersPingUpdated(single));
        } else {
            cache.remove(tag);
        }
        ServersState next = ctx.state();
        applyToIdentifier(next, id, resolution.result);
        next.pingingServerIps.remove(id);
        ctx.emit(std::move(next));
    } catch (const std::exception &error) {
        if (ctx.isDone()) throw;
        d_.logger->error(QStringLiteral("Failed to ping server ") + id, QString::fromUtf8(error.what()));
        ServersState next = ctx.state();
        next.pingingServerIps.remove(id);
        ctx.emit(std::move(next));
    }
}

QCoro::Task<> ServersBloc::onSinglePingProgress(SingleServerPingProgressEvent event, Context ctx) {
    if (!ctx.state().pingingServerIps.contains(event.identifier)) co_return;
    sharedPingCache().insert(event.tag, event.result);
    QMap<QString, PingResult> single;
    single.insert(event.tag, event.result);
    d_.eventBus->fire(OnServersPingUpdated(single));
    ServersState next = ctx.state();
    applyToIdentifier(next, event.identifier, event.result);
    ctx.emit(std::move(next));
}

QCoro::Task<> ServersBloc::onExternalPings(ExternalPingsReceivedEvent event, Context ctx) {
    const ServersState &current = ctx.state();
    if (event.pings.isEmpty() || current.isPingLoading || current.servers.isEmpty()) co_return;
    ServersState next = current;
    applyByTag(next, event.pings);
    ctx.emit(std::move(next));
}

}  // namespace nimbra
