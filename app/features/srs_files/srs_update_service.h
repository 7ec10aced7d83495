#pragma once

#include "core/utils/app_assets.h"
#include "domain/connection_status.h"
#include "core/network/subscription_http_client.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

class Clock;
class EventBus;
class Logger;
class Preferences;

// What one download-and-stage run hands back from the worker.
struct SrsStageResult {
    bool changed = false;
    std::optional<QString> error;
    std::optional<QString> newEtag;
    int stagedCount = 0;
    QStringList steps;
};

// Bounds on a downloaded archive: a hostile or broken one must fail the check, never
// fill the disk or the memory.
struct SrsArchiveLimits {
    qint64 maxDownloadBytes = 64LL * 1024 * 1024;
    qint64 maxEntries = 10'000;
    qint64 maxInflatedTotal = 64LL * 1024 * 1024;
    qint64 maxInflatedPerFile = 8LL * 1024 * 1024;
};

// Decodes the ZIP bytes and writes its "geosite-*.srs" entries into staging + "/rulessite"
// (emptied first), once every one of them has decoded as a rule set. Blocking: run it on
// a worker. Throws nimbra::Error (naming the file that does not decode).
int stageArchive(const QByteArray &zip, const QString &staging, const SrsArchiveLimits &limits, QStringList &steps);

class AbstractSrsUpdateService {
public:
    virtual ~AbstractSrsUpdateService() = default;
    // Fetches, checks and applies a newer site-category bundle; never fails.
    virtual QCoro::Task<> checkForUpdate() = 0;
};

class SrsUpdateService final : public AbstractSrsUpdateService {
public:
    static constexpr qint64 kMinCheckIntervalMs = 7LL * 24 * 60 * 60 * 1000;
    static constexpr char kBundlePath[] = "/SagerNet/sing-geosite/zip/refs/heads/rule-set";

    using VpnStatusSource = std::function<ConnectionStatus()>;

    struct Options {
        QUrl bundleUrl;  // the download host's address + kBundlePath
        SrsArchiveLimits limits;
        SubscriptionHttpClient::Options http;
        // The bundle is megabytes, not a subscription's kilobytes: its overall deadline
        // (which replaces http.deadline) leaves a slow link the time to fetch it.
        std::chrono::milliseconds bundleDeadline{std::chrono::minutes(10)};
    };
    // The bundle address from the build setting of the download host.
    static QUrl defaultBundleUrl();

    SrsUpdateService(std::shared_ptr<Preferences> preferences, VpnStatusSource vpnStatus,
                     std::shared_ptr<EventBus> eventBus, std::shared_ptr<Logger> logger,
                     std::shared_ptr<const Clock> clock, AppAssets assets, Options options);

    QCoro::Task<> checkForUpdate() override;

    // The minimum number of staged files for `known` identifiers: half, rounded half
    // away from zero.
    static int minimumStaged(qsizetype known) { return static_cast<int>((known + 1) / 2); }

private:
    QCoro::Task<SrsStageResult> downloadAndStage(std::optional<QString> etag, QString staging);

    std::shared_ptr<Preferences> preferences_;
    VpnStatusSource vpnStatus_;
    std::shared_ptr<EventBus> eventBus_;
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<const Clock> clock_;
    AppAssets assets_;
    Options options_;
};

}  // namespace nimbra
