/*
 * Stands in for the VPN manager in tests that drive a manual scheduler. Each lifecycle call
 * appends its name to `calls` before any wait, so the order of requests shows even for a call that
 * is still waiting or never resumes. Fields set by the test choose the delays, the failures, the
 * reported status and the outcome of the single-server delay test. restartVpn, the whole-list
 * delay test and the link calls answer at once with empty values.
 */
#pragma once

#include "core/async/scheduler.h"
#include "domain/error.h"
#include "features/vpn_connection/vpn_manager.h"

#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

namespace nimbra::test {

// Records what is asked of the VPN manager. init and disableVpn can wait on virtual time
// (or never finish) and fail; the status is what the test sets.
class RecordingVpnManager final : public AbstractVpnManager {
public:
    explicit RecordingVpnManager(std::shared_ptr<ManualScheduler> scheduler) : scheduler_(std::move(scheduler)) {}

    QStringList calls;
    std::optional<Milliseconds> initDelay;
    bool initFails = false;
    bool followFails = false;
    std::optional<Milliseconds> disableDelay;
    bool disableFails = false;
    ConnectionStatus status = ConnectionStatus::Disconnected;
    Signal<StatusMessage> stats;
    bool pendingTileConnect = false;
    // A single server's delay test: each progress map goes to the listener at once, then
    // the result comes after `pingDelay` of virtual time, or the test fails.
    QList<QMap<QString, PingResult>> pingProgress;
    std::optional<Milliseconds> pingDelay;
    bool pingFails = false;
    ServerPingResolution pingResolution;
    int pingCalls = 0;

    QCoro::Task<> init() override {
        calls << QStringLiteral("init");
        if (initDelay) {
            auto wait = scheduler_->delay(*initDelay);
            co_await std::move(wait);
        }
        // The failure comes only after the delay, so a test first sees the manager waiting and
        // sees the error once virtual time has passed.
        if (initFails) throw Error(QStringLiteral("core library missing"));
    }
    QCoro::Task<> enableVpn() override {
        calls << QStringLiteral("enableVpn");
        co_return;
    }
    QCoro::Task<> disableVpn() override {
        calls << QStringLiteral("disableVpn");
        if (disableDelay) {
            auto wait = scheduler_->delay(*disableDelay);
            co_await std::move(wait);
        }
        if (disableFails) throw Error(QStringLiteral("core did not answer"));
        // Only a disable that got past its delay without failing sets the status back; a failed
        // one leaves `status` as the test set it.
        status = ConnectionStatus::Disconnected;
    }
    QCoro::Task<> restartVpn() override { co_return; }
    QCoro::Task<> subscribeToVpnState() override {
        calls << QStringLiteral("subscribeToVpnState");
        // Fails at once, with no wait.
        if (followFails) throw Error(QStringLiteral("state stream refused"));
        co_return;
    }
    QCoro::Task<> reconcileRunningState() override {
        calls << QStringLiteral("reconcileRunningState");
        co_return;
    }
    Signal<StatusMessage> &subscribeToStats() override { return stats; }
    void resumeTimer() override { calls << QStringLiteral("resumeTimer"); }
    ConnectionStatus currentStatus() const override { return status; }
    QCoro::Task<QMap<QString, PingResult>> getServersPing(QList<VpnConfiguration>, PartialPingListener) override {
        co_return QMap<QString, PingResult>();
    }
    QCoro::Task<ServerPingResolution> resolveServerPing(VpnConfiguration, QList<VpnConfiguration>,
                                                        PartialPingListener onBest) override {
        ++pingCalls;
        // Progress maps reach the listener synchronously, inside this call and before the wait, so
        // they always arrive before the result, even when the test then fails.
        if (onBest)
            for (const auto &partial : pingProgress) onBest(partial);
        if (pingDelay) {
            auto wait = scheduler_->delay(*pingDelay);
            co_await std::move(wait);
        }
        if (pingFails) throw Error(QStringLiteral("delay test refused"));
        co_return ServerPingResolution(pingResolution);
    }
    void setPartialPingListener(PartialPingListener) override {}
    QCoro::Task<QString> getLinkHost(QString) override { co_return QString(); }
    QCoro::Task<> testLink(QString) override { co_return; }
    QCoro::Task<FetchedUrl> fetchUrlViaVpn(QString, QMap<QString, QString>) override { co_return FetchedUrl(); }
    // Answers the flag and clears it, so a pending tile connect is taken only once: true on the
    // first call after a test sets it, false after that.
    bool consumePendingTileConnect() override { return std::exchange(pendingTileConnect, false); }

private:
    std::shared_ptr<ManualScheduler> scheduler_;
};

}  // namespace nimbra::test
