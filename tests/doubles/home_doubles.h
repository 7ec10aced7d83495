/*
 * Stands in for the home screen's account check, server repository, analytics and bloc observer,
 * and builds server entries. Each double counts or records what it is asked, so tests can assert
 * on it. The subscription double shares a scheduler with its test: a delayed check resumes only
 * when the test moves that scheduler's clock.
 */
#pragma once

#include "core/async/scheduler.h"
#include "core/bloc/bloc_observer.h"
#include "core/managers/analytics_manager.h"
#include "features/servers/servers_repository.h"
#include "features/subscription/subscription_use_case.h"

#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

// Doubles of the home screen's collaborators, shared by its controller and view tests and
// by the screenshot gallery.
namespace nimbra::test::home {

// The account check: active unless `subscribed` says otherwise, answered at once or after
// `checkDelay` on the scheduler's virtual clock.
class RecordingSubscriptionUseCase final : public AbstractSubscriptionUseCase {
public:
    // Leave the scheduler null only while checkDelay stays unset, since a delayed check waits
    // through it.
    explicit RecordingSubscriptionUseCase(std::shared_ptr<Scheduler> scheduler = nullptr)
        : scheduler_(std::move(scheduler)) {}

    bool subscribed = true;
    std::optional<Milliseconds> checkDelay;
    bool checkFails = false;
    bool lastCheckFailed = false;
    int checks = 0;
    int cacheClears = 0;

    QCoro::Task<bool> isSubscribed() override {
        ++checks;
        // Copied at the start of each check, so it reflects checkFails as it was when the latest
        // call began, even while that call still waits.
        lastCheckFailed = checkFails;
        if (checkDelay) {
            auto wait = scheduler_->delay(*checkDelay);
            co_await std::move(wait);
        }
        // Read after the wait, so flipping `subscribed` while a check is pending changes its
        // answer: with checkDelay 500 ms, call, set subscribed to false, advance 500 ms, and the
        // check answers false.
        co_return bool(subscribed);
    }
    QCoro::Task<bool> getCachedSubscriptionStatus() override { co_return bool(subscribed); }
    QCoro::Task<std::optional<QDateTime>> getExpireDate() override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> getCachedAnnounce() override { co_return std::nullopt; }
    QCoro::Task<TrafficInfo> getCachedTrafficInfo() override { co_return TrafficInfo{}; }
    void clearCache() override { ++cacheClears; }

private:
    std::shared_ptr<Scheduler> scheduler_;
};

class FixedServersRepository final : public AbstractServersRepository {
public:
    std::optional<VpnConfiguration> selected;
    QList<VpnConfiguration> all;
    QCoro::Task<QList<VpnConfiguration>> getServers(bool) override { co_return QList<VpnConfiguration>(all); }
    int lookups = 0;
    QCoro::Task<std::optional<VpnConfiguration>> getSelectedServer() override {
        // Each call counts one lookup and answers `selected` as it is at that moment.
        ++lookups;
        co_return std::optional<VpnConfiguration>(selected);
    }
    QCoro::Task<std::optional<VpnConfiguration>> getServerById(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<VpnConfiguration>> prepare() override { co_return std::nullopt; }
    QCoro::Task<QList<VpnConfiguration>> updateFromSubscriptionResponse(QString, std::optional<QString>,
                                                                       std::optional<QString>,
                                                                       std::optional<QString>) override {
        co_return QList<VpnConfiguration>();
    }
    QString lastBodyHash() const override { return {}; }
};

class RecordingAnalytics final : public AbstractAnalyticsManager {
public:
    QStringList events;
    QCoro::Task<> sendEvent(AnalyticsEventNames name, AnalyticsParams) override {
        // Only the event's name is kept; its parameters are dropped.
        events << analyticsEventName(name);
        co_return;
    }
};

class RecordingObserver final : public BlocObserver {
public:
    QStringList errors;
    // Keeps the exception's text as describeException renders it, one entry per reported error.
    void onError(const BlocBase &, std::exception_ptr error) override { errors << describeException(error); }
};

inline VpnConfiguration server(const QString &id, const QString &link) {
    // The id serves as both the entry's ip and its title, with a single ss configuration holding
    // `link`.
    UserVpnConfiguration user;
    user.ip = id;
    user.title = id;
    user.configurations.append(VpnConfigurationDetails{link, ProtocolType::ss});
    return VpnConfiguration(user);
}

inline VpnConfiguration shadowsocks(const QString &tag) {
    // The tag follows the '#', so the link's fragment carries `tag`.
    return server(tag, QStringLiteral("ss://YWVzLTEyOC1nY206cGFzcw@127.0.0.1:8388#") + tag);
}

// A urltest group of members A, B and C.
inline VpnConfiguration group() {
    return server(QStringLiteral("auto"),
                  QStringLiteral(R"({"type":"urltest","tag":"Auto","outbounds":["A","B","C"]})"));
}

}  // namespace nimbra::test::home
