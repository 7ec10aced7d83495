/*
 * Gives the servers screen tests a scriptable server list, a VPN manager whose delay tests take
 * virtual time on a shared scheduler, a fixed subscription store, and an analytics recorder that
 * flattens each event into one line. linkServer and groupServer build the entries. The ping double
 * reads each entry's tag from the URL of its first configuration, so every entry passed to it
 * needs at least one configuration. A refresh, forced or from a subscription body, moves the body
 * hash to hashAfterRefresh and replaces the list when `refreshed` is set.
 */
#pragma once

#include "core/async/scheduler.h"
#include "domain/error.h"
#include "core/managers/analytics_manager.h"
#include "core/utils/utils.h"
#include "features/servers/servers_repository.h"
#include "features/subscription/subscription_repository.h"
#include "features/vpn_connection/vpn_manager.h"

#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

// Doubles for the servers screen: a server list with a refresh, a VPN manager whose
// delay tests run on virtual time, and recorders of analytics and subscription reads.
namespace nimbra::test {

// A share-link server whose tag is `tag`.
inline VpnConfiguration linkServer(const QString &id, const QString &tag, const QString &country = QStringLiteral("DE"),
                                   const QString &description = QString(), bool favorite = false) {
    UserVpnConfiguration user;
    user.ip = id;
    user.title = tag;
    user.rawTitle = tag;
    user.region.countryCode = country;
    user.description = description;
    user.isFavorite = favorite;
    // The host is built from the id, so entries with different ids get different addresses; the
    // fragment after '#' carries the tag.
    user.configurations = {VpnConfigurationDetails{
        QStringLiteral("vless://00000000-0000-4000-8000-000000000000@%1.example:443#%2").arg(id, tag),
        ProtocolType::vless}};
    return VpnConfiguration(user);
}

// A group ("urltest" outbound) named `tag` over `members`.
inline VpnConfiguration groupServer(const QString &id, const QString &tag, const QStringList &members,
                                    bool favorite = false) {
    UserVpnConfiguration user;
    user.ip = id;
    user.title = tag;
    user.rawTitle = tag;
    user.region.countryCode = QStringLiteral("unknown");
    user.isFavorite = favorite;
    QString outbounds;
    // Quotes each member and joins them with commas: members {"A","B"} give "A","B", which the
    // link below wraps in brackets, and no members give an empty array.
    for (const QString &member : members) outbounds += (outbounds.isEmpty() ? "\"" : ",\"") + member + "\"";
    user.configurations = {VpnConfigurationDetails{
        QStringLiteral(R"({"type":"urltest","tag":"%1","outbounds":[%2]})").arg(tag, outbounds), ProtocolType::vless}};
    return VpnConfiguration(user);
}

class ScriptedServersRepository final : public AbstractServersRepository {
public:
    QList<VpnConfiguration> servers;
    // What a refresh (forced fetch or a body fetched through the tunnel) brings.
    std::optional<QList<VpnConfiguration>> refreshed;
    QString bodyHash;
    QString hashAfterRefresh = QStringLiteral("new-hash");
    std::exception_ptr refreshFailure;
    int forcedFetches = 0;
    struct Update {
        QString body;
        std::optional<QString> pingUrl, descriptions, userinfo;
    };
    QList<Update> updates;

    QCoro::Task<QList<VpnConfiguration>> getServers(bool forceRefresh) override {
        // Without forceRefresh, nothing is counted or refreshed; the current list is answered as
        // it stands.
        if (forceRefresh) {
            ++forcedFetches;
            // The failure is thrown before refresh() runs, so the list and the body hash stay as
            // they were and only forcedFetches moves.
            if (refreshFailure) std::rethrow_exception(refreshFailure);
            refresh();
        }
        co_return QList<VpnConfiguration>(servers);
    }
    QCoro::Task<std::optional<VpnConfiguration>> getSelectedServer() override { co_return std::nullopt; }
    QCoro::Task<std::optional<VpnConfiguration>> getServerById(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<VpnConfiguration>> prepare() override { co_return std::nullopt; }
    QCoro::Task<QList<VpnConfiguration>> updateFromSubscriptionResponse(QString body, std::optional<QString> pingUrl,
                                                                        std::optional<QString> descriptions,
                                                                        std::optional<QString> userinfo) override {
        // Each response is recorded in call order before the refresh; this path has no scripted
        // failure.
        updates.append(Update{body, pingUrl, descriptions, userinfo});
        refresh();
        co_return QList<VpnConfiguration>(servers);
    }
    QString lastBodyHash() const override { return bodyHash; }

    void setFavorite(const QString &id, bool favorite) {
        // Marks every entry whose ip matches; an unknown id changes nothing.
        for (auto &server : servers) {
            if (server.ip() == id) server.user.isFavorite = favorite;
        }
    }

private:
    void refresh() {
        // The hash moves even when `refreshed` is unset, so a refresh that brings no new list
        // still reads as a changed body.
        if (refreshed) servers = *refreshed;
        bodyHash = hashAfterRefresh;
    }
};

// Delay tests on virtual time: a whole-list test ends `pingDuration` after it starts,
// a single test reports its progress steps and then its resolution.
class PingVpnManager final : public AbstractVpnManager {
public:
    explicit PingVpnManager(std::shared_ptr<Scheduler> scheduler) : scheduler_(std::move(scheduler)) {}

    ConnectionStatus status = ConnectionStatus::Disconnected;
    Signal<StatusMessage> stats;

    // A whole-list test waits this long once; a single test waits it after its last progress step.
    Milliseconds pingDuration{1000};
    QMap<QString, PingResult> results;
    std::optional<Error> pingFailure;
    QList<QStringList> testedTags;  // one entry per whole-list or single test
    PartialPingListener listener;

    // `after` is measured from the previous step, not from the start of the test.
    struct Progress {
        Milliseconds after;
        QMap<QString, PingResult> best;
    };
    QList<Progress> progress;
    ServerPingResolution resolution;
    std::optional<Error> resolveFailure;

    FetchedUrl fetched;
    QString fetchedUrl;
    QMap<QString, QString> fetchedHeaders;
    int restarts = 0;

    // The core reporting partial results of the running test.
    void report(const QMap<QString, PingResult> &partial) const {
        // Goes to the listener set through setPartialPingListener; getServersPing ignores the
        // listener passed to it.
        if (listener) listener(partial);
    }

    QCoro::Task<> init() override { co_return; }
    QCoro::Task<> enableVpn() override { co_return; }
    QCoro::Task<> disableVpn() override { co_return; }
    QCoro::Task<> restartVpn() override {
        ++restarts;
        co_return;
    }
    QCoro::Task<> subscribeToVpnState() override { co_return; }
    QCoro::Task<> reconcileRunningState() override { co_return; }
    Signal<StatusMessage> &subscribeToStats() override { return stats; }
    void resumeTimer() override {}
    ConnectionStatus currentStatus() const override { return status; }

    QCoro::Task<QMap<QString, PingResult>> getServersPing(QList<VpnConfiguration> configurations,
                                                          PartialPingListener) override {
        QStringList tags;
        for (const auto &server : configurations) {
            tags << Utils::extractTagFromUrl(server.user.configurations.first().url);
        }
        // Tags are recorded at the start, so a test can see which servers are under test while the
        // wait is still running.
        testedTags.append(tags);
        auto wait = scheduler_->delay(pingDuration);
        co_await std::move(wait);
        // Like the results, the failure arrives only once pingDuration has passed.
        if (pingFailure) throw *pingFailure;
        co_return QMap<QString, PingResult>(results);
    }
    QCoro::Task<ServerPingResolution> resolveServerPing(VpnConfiguration configuration, QList<VpnConfiguration>,
                                                        PartialPingListener onBest) override {
        testedTags.append(QStringList{Utils::extractTagFromUrl(configuration.user.configurations.first().url)});
        // Copied so that a test changing `progress` while the steps wait does not alter the steps
        // of a test already running.
        const QList<Progress> steps = progress;
        for (const auto &step : steps) {
            // Steps wait one after another: with steps of 200 and 300 ms and a pingDuration of
            // 1000, the best maps reach onBest at 200 and 500 ms and the resolution comes at 1500
            // ms.
            auto wait = scheduler_->delay(step.after);
            co_await std::move(wait);
            if (onBest) onBest(step.best);
        }
        auto wait = scheduler_->delay(pingDuration);
        co_await std::move(wait);
        // resolveFailure is separate from pingFailure, so a single test can fail while whole-list
        // tests succeed.
        if (resolveFailure) throw *resolveFailure;
        co_return ServerPingResolution(resolution);
    }
    void setPartialPingListener(PartialPingListener next) override { listener = std::move(next); }
    QCoro::Task<QString> getLinkHost(QString) override { co_return QString(); }
    QCoro::Task<> testLink(QString) override { co_return; }
    QCoro::Task<FetchedUrl> fetchUrlViaVpn(QString url, QMap<QString, QString> headers) override {
        // Keeps only the latest request's url and headers, and answers `fetched` whatever the url.
        fetchedUrl = url;
        fetchedHeaders = headers;
        co_return FetchedUrl(fetched);
    }
    bool consumePendingTileConnect() override { return false; }

private:
    std::shared_ptr<Scheduler> scheduler_;
};

class FixedSubscriptionRepository final : public AbstractSubscriptionRepository {
public:
    std::optional<QString> url = QStringLiteral("https://sub.example/u/secret");
    QCoro::Task<std::optional<QString>> getSubscriptionUrl() override { co_return std::optional<QString>(url); }
    QCoro::Task<> setSubscriptionUrl(QString value) override {
        // Overwrites the stored url, so the next getSubscriptionUrl returns the new value.
        url = value;
        co_return;
    }
    QCoro::Task<SubscriptionInfo> fetchSubscriptionInfo(QString) override { co_return SubscriptionInfo(); }
    QCoro::Task<std::optional<qint64>> getCachedExpireTimestamp() override { co_return std::nullopt; }
    QCoro::Task<> saveExpireTimestamp(qint64) override { co_return; }
    QCoro::Task<std::optional<QString>> getCachedAnnounce() override { co_return std::nullopt; }
    QCoro::Task<> saveAnnounce(QString) override { co_return; }
    QCoro::Task<TrafficInfo> getCachedTrafficInfo() override { co_return TrafficInfo(); }
    QCoro::Task<> saveTrafficInfo(qint64, qint64) override { co_return; }
};

class EventRecordingAnalytics final : public AbstractAnalyticsManager {
public:
    QStringList events;  // "name key=value ..."
    QCoro::Task<> sendEvent(AnalyticsEventNames name, AnalyticsParams params) override {
        QString line = analyticsEventName(name);
        if (params) {
            // Each parameter is appended as " key=value" in the params' iteration order: event "x"
            // with a=1 gives "x a=1". With no params the line is just the event name.
            for (auto it = params->cbegin(); it != params->cend(); ++it) line += ' ' + it.key() + '=' + it.value();
        }
        events << line;
        co_return;
    }
};

}  // namespace nimbra::test
